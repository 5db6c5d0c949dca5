// Internal calls of the encoder core shared between its files: parameter
// validation and the opening and closing of NAL units in the output buffer.
#pragma once
#include "common/common.h"

// Checks and completes h->param (see validate.cpp); 0, or -1 after logging
// an error. Also sets the macroblock settings that follow from the
// parameters, and for an automatic level fills h->sps. A second run on its
// own output changes nothing.
int ovik_validate_parameters(ovik_encoder *h);

// Reconfiguration of one context: its run-time changeable parameters taken
// from param and validated again; 0, or -1 after logging, the context then
// as it was. A zone's parameters reach the context coding the zone's frame
// this way, as that frame starts, while the context's slice thread is idle.
int ovik_encoder_reconfig_context(ovik_encoder *h, const ovik_param *param);
// As a frame of h starts (and at the close): the record of the caller's
// last ovik_encoder_reconfig, when h has not taken it yet.
void ovik_encoder_reconfig_take(ovik_encoder *h);

// NAL unit records of the current frame: start opens record output.i_nal at
// the writer's byte position, end sets its size and counts it. The payload
// writer flushes (ends with its trailing bits) before end.
void ovik_nal_start(ovik_encoder *h, int i_type, int i_ref_idc);
void ovik_nal_end(ovik_encoder *h);

// Slice writing: the slice header (its values for each frame and its
// syntax), the macroblock walk that writes the frame's one slice, and the
// row filter that finishes the reconstructed rows one macroblock row behind.
#pragma once
#include "common/common.h"

// Fills the header of the frame about to be coded (slice type, QP and the
// context's frame number, reference counts and reordering flags) for h's
// SPS and PPS. i_idr_pic_id is -1 for a frame that is not IDR.
void ovik_slice_header_init(ovik_encoder *h, ovik_slice_header *sh, const ovik_sps *sps, const ovik_pps *pps,
                            int i_slice_type, int i_idr_pic_id, int i_frame_num, int i_qp);
// The slice header syntax, for a NAL unit of reference priority i_nal_ref_idc.
void ovik_slice_header_write(ovik_bitstream *s, const ovik_slice_header *sh, int i_nal_ref_idc);

// Writes the frame's slice NAL unit into the output buffer; 0, or -1 after
// logging when the buffer cannot grow (the frame is then lost, the buffer kept).
int ovik_slice_write(ovik_encoder *h);
// Finishes the reconstructed rows above macroblock row mb_y: called at the
// start of every row and once with the macroblock height after the last one.
void ovik_fdec_filter_row(ovik_encoder *h, int mb_y);

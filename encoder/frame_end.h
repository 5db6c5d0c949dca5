// The end of a frame (its NAL units and reconstruction handed out, rate
// control and the statistics totals updated, the per-frame line, the
// reconstruction dump) and the statistics summary printed at close.
#pragma once
#include "common/common.h"

// Finishes the frame of context h, if it holds one: joins its slice thread,
// hands out its NAL units (*pp_nal, *pi_nal) and reconstruction (pic_out;
// type 0 when h holds no frame). `current` is the context of the caller's
// turn. 0, or -1 when the frame's slice could not be written (it is dropped).
int ovik_encoder_frame_end(ovik_encoder *h, ovik_encoder *current, ovik_nal **pp_nal, int *pi_nal,
                           ovik_picture *pic_out);
// PSNR of a squared 8-bit error summed over `size` samples; 100 for a
// (nearly) exact picture. Both the per-frame figures and the summary's
// global ones use it.
double ovik_psnr(int64_t sqe, int64_t size);
// The summary of the encode, at the info level; run by the close after every
// slice thread is joined.
void ovik_encoder_summary(ovik_encoder *h);

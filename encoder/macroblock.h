// Macroblock encoding: prediction residual to levels and reconstruction for
// every macroblock type, the block encoders the intra analysis shares, the
// lossless predictors, the skip probe and the noise-reduction update.
//
// Everything works on the encoder context: the prediction stands in (or is
// made into) the reconstruction scratch mb.pic.p_fdec, the source in
// mb.pic.p_fenc; levels go to h->dct in transmission order and the
// reconstruction overwrites the prediction.
#pragma once
#include <cstdint>

struct ovik_encoder;

// Residual block categories, as the entropy coders and the trellis tell
// blocks apart.
enum {
    DCT_LUMA_DC = 0, // Intra 16x16 DC
    DCT_LUMA_AC = 1, // Intra 16x16 AC
    DCT_LUMA_4x4 = 2,
    DCT_CHROMA_DC = 3,
    DCT_CHROMA_AC = 4,
    DCT_LUMA_8x8 = 5,
};

// Lossless predictors: vertical and horizontal prediction copy the source
// samples above / left of the block (transform bypass predicts from the
// source, which the reconstruction equals); other modes are the normal ones.
void ovik_predict_lossless_4x4(ovik_encoder *h, uint8_t *p_dst, int idx, int i_mode);
void ovik_predict_lossless_8x8(ovik_encoder *h, uint8_t *p_dst, int idx, int i_mode, const uint8_t edge[33]);
void ovik_predict_lossless_16x16(ovik_encoder *h, int i_mode);
void ovik_predict_lossless_8x8_chroma(ovik_encoder *h, int i_mode);

// Block encoders, prediction in place: intra 4x4 block idx and 8x8 block
// idx (coding order) at luma QP i_qp; both chroma planes at chroma QP i_qp,
// b_inter for the types above I_PCM (their chroma may be decimated). The
// chroma encoder also sets mb.i_cbp_chroma and the chroma entries of
// mb.cache.nnz (0/1).
void ovik_mb_encode_i4x4(ovik_encoder *h, int idx, int i_qp);
void ovik_mb_encode_i8x8(ovik_encoder *h, int idx, int i_qp);
void ovik_mb_encode_8x8_chroma(ovik_encoder *h, int b_inter, int i_qp);

// Encodes the current macroblock as the analysis decided it: levels,
// reconstruction, mb.i_cbp_luma / i_cbp_chroma, the 0/1 flags of
// mb.cache.nnz and the mb.cbp entry; a P_L0 16x16 or B_DIRECT macroblock
// left without residual becomes P_SKIP / B_SKIP where the stream allows it.
void ovik_macroblock_encode(ovik_encoder *h);
// Motion compensation and residual of inter 8x8 partition i8 (luma and the
// chroma AC blocks at its place), for the partition costs: sets bit i8 of
// mb.i_cbp_luma and mb.i_cbp_chroma to 2.
void ovik_macroblock_encode_p8x8(ovik_encoder *h, int i8);
// The same for the luma of 4x4 block i4 alone; no pattern changes.
void ovik_macroblock_encode_p4x4(ovik_encoder *h, int i4);

// 1 when the macroblock would code no residual with its skip prediction (the
// prediction is then in the reconstruction scratch and mb.b_skip_mc is set),
// else 0. b_bidir 0 probes P_SKIP and predicts from mb.cache.pskip_mv itself;
// 1 probes B_SKIP on the prediction the caller put in place. The coefficient
// store is left as it was.
int ovik_macroblock_probe_skip(ovik_encoder *h, int b_bidir);

// Once per frame: new denoise offsets from the gathered residual statistics.
void ovik_noise_reduction_update(ovik_encoder *h);

// Rate-distortion costs and trellis quantisation.
//
// An RD cost encodes a candidate for real and prices it as distortion (SSD
// of source and reconstruction, plus a psychovisual term on luma) plus
// lambda times the bits the macroblock writers count for it. The counts run
// on copies of the entropy coder's state, so the slice's coder is never
// moved. The trellis quantiser picks the levels of one block that minimise
// distortion plus lambda times their CABAC bits (trellis.cpp).
#pragma once
#include <cstdint>

struct ovik_encoder;

// ---- CABAC size tables (filled by ovik_rdo_init) ----
// For a prefix p (0..14) and a starting state s: the cost in 1/256 bit, and
// the end state, of coding p - 1 bins 1 and then, when 0 < p < 14, one bin 0
// in one context, plus 256 for the bypass sign bin that follows a level.
namespace ovik {
extern uint16_t cabac_size_unary[15][128];
extern uint8_t cabac_transition_unary[15][128];
// Five bins 1 in one context plus a bypass sign bin.
extern uint16_t cabac_size_5ones[128];
extern uint8_t cabac_transition_5ones[128];
} // namespace ovik
using ovik::cabac_size_unary;
using ovik::cabac_transition_unary;
using ovik::cabac_size_5ones;
using ovik::cabac_transition_5ones;

// Fills the size tables on its first call (later calls find them filled);
// the encoder open calls it before anything is encoded. Safe from any thread.
void ovik_rdo_init();

// ---- RD costs ----
// i_lambda2 is the SSD-domain lambda with 8 fraction bits: a bit costs
// i_lambda2 / 256 SSD units.
//
// The whole current macroblock as the macroblock state describes it: encodes
// it and returns D + bits * lambda2 / 256. The encode may turn a P_L0 or
// B_DIRECT candidate into P_SKIP / B_SKIP, and mb.i_type is left so;
// mb.b_transform_8x8 is restored.
int ovik_rd_cost_mb(ovik_encoder *h, int i_lambda2);
// The chroma of an intra macroblock with chroma mode i_mode (prediction in
// place): encoded first when b_dct, else the coefficients in place are
// priced. Sets mb.i_chroma_pred_mode. Returns (D << 8) + bits * lambda2.
uint64_t ovik_rd_cost_i8x8_chroma(ovik_encoder *h, int i_lambda2, int i_mode, int b_dct);
// Inter partition i_pixel (PIXEL_16x16 .. PIXEL_4x4) whose first 4x4 block
// is i4: (D << 8) + bits * lambda2, except PIXEL_16x16, which returns the
// whole-macroblock cost of ovik_rd_cost_mb (with mb.i_type restored).
// Compare only costs of one partition size.
uint64_t ovik_rd_cost_part(ovik_encoder *h, int i_lambda2, int i4, int i_pixel);
// Intra 4x4 block idx / 8x8 block idx coded with mode i_mode (prediction in
// place): encodes it at mb.i_qp and returns (D << 8) + bits * lambda2. Sets
// the block's non-zero cache entries as the count needs them.
uint64_t ovik_rd_cost_i4x4(ovik_encoder *h, int i_lambda2, int idx, int i_mode);
uint64_t ovik_rd_cost_i8x8(ovik_encoder *h, int i_lambda2, int idx, int i_mode);

// Luma distortion of block size i_pixel at pixel (x, y) of the macroblock:
// SSD plus the psy term when mb.i_psy_rd is set.
int ovik_rd_luma_distortion(ovik_encoder *h, int i_pixel, int x, int y);

// ---- Trellis quantisation (trellis.cpp) ----
// Lambda of the trellis by [intra][qp].
namespace ovik {
extern const int32_t lambda2_tab[2][52];
} // namespace ovik
using ovik::lambda2_tab;
// Psychovisual weights by transform position.
extern const uint16_t ovik_dct4_weight_tab[16];
extern const uint16_t ovik_dct8_weight_tab[64];

// Replace the quantisation primitives when mb.i_trellis is set. `dct` is the
// block in the transform's layout, rewritten with signed levels. i_quant_cat
// is the quantisation category (CQM_*), i_ctx_block_cat the residual
// category (DCT_*), idx the block's place in the psy source caches.
void ovik_quant_4x4_trellis(ovik_encoder *h, int16_t dct[16], int i_quant_cat, int i_qp, int i_ctx_block_cat,
                            int b_intra, int idx);
void ovik_quant_8x8_trellis(ovik_encoder *h, int16_t dct[64], int i_quant_cat, int i_qp, int b_intra, int idx);
// A DC block: 4 chroma DCs (DCT_CHROMA_DC) or 16 luma DCs (DCT_LUMA_DC).
void ovik_quant_dc_trellis(ovik_encoder *h, int16_t *dct, int i_quant_cat, int i_qp, int i_ctx_block_cat,
                           int b_intra);

// The CABAC macroblock writer and its bit-counting twin.
//
// The writer binarises one coded macroblock (field flag, type, modes,
// sub-types, references, vector differences, pattern, 8x8-transform flag,
// QP difference, residual, or I_PCM samples) and codes every bin with the
// context the neighbours select. The counting routines produce the same bins
// in the same order with the same contexts, but price them in 1/256 bit into
// the coder's i_bits_q8 and only move the context states; they store no byte
// and touch no statistics, yet write mb.cache.mvd as coding does, because
// later vector differences take their contexts from it.
#pragma once
#include <cstdint>

#include "encoder/macroblock.h" // the residual categories DCT_*

struct ovik_encoder;
struct ovik_cabac;

// First context of the significance and last flags by [field][category],
// and of the level bins by category; shared with the trellis.
namespace ovik {
extern const uint16_t significant_coeff_flag_offset[2][6];
extern const uint16_t last_coeff_flag_offset[2][6];
extern const uint16_t coeff_abs_level_m1_offset[6];
// ctxIdxInc of each position of an 8x8 block (generated, encoder/cabac_mb_tables.h).
extern const uint8_t significant_coeff_flag_offset_8x8[2][63];
extern const uint8_t last_coeff_flag_offset_8x8[63];
// Level contexts by node state: 0 nothing coded yet, 1-3 one, two, three or
// more levels of magnitude 1 and none larger, 4-7 one to four or more larger
// levels; the state after a level of magnitude 1 ([0]) or larger ([1]).
extern const uint8_t coeff_abs_level1_ctx[8];
extern const uint8_t coeff_abs_levelgt1_ctx[8];
extern const uint8_t coeff_abs_level_transition[2][8];
} // namespace ovik
using ovik::significant_coeff_flag_offset;
using ovik::last_coeff_flag_offset;
using ovik::coeff_abs_level_m1_offset;
using ovik::significant_coeff_flag_offset_8x8;
using ovik::last_coeff_flag_offset_8x8;
using ovik::coeff_abs_level1_ctx;
using ovik::coeff_abs_levelgt1_ctx;
using ovik::coeff_abs_level_transition;

// mb_skip_flag of the current macroblock of a P or B slice, coded with the
// slice's coder h->cabac_coder.
void ovik_cabac_mb_skip(ovik_encoder *h, int b_skip);

// Codes the current macroblock; never called for P_SKIP or B_SKIP. Sets
// mb.i_qp to mb.i_last_qp for an Intra 16x16 macroblock without any
// residual, writes mb.cache.mvd of every coded difference, for I_PCM writes
// the samples after a flush and copies the source into the reconstruction,
// and adds to stat.frame.i_mv_bits / i_tex_bits.
void ovik_macroblock_write_cabac(ovik_encoder *h, ovik_cabac *cb);

// One residual block of category i_cat: `l` is its first coefficient to code
// (transmission order), i_count 16, 15 (AC lists from their position 1), 4
// (chroma DC) or 64 (8x8). i_idx is the block (0..15 luma, 16..23 chroma AC;
// the plane 0/1 for chroma DC; ignored for luma DC).
namespace ovik {
void block_residual_write_cabac(ovik_encoder *h, ovik_cabac *cb, int i_cat, int i_idx, const int16_t *l,
                                int i_count);
void block_residual_size_cabac(ovik_encoder *h, ovik_cabac *cb, int i_cat, int i_idx, const int16_t *l,
                               int i_count);
} // namespace ovik
using ovik::block_residual_write_cabac;
using ovik::block_residual_size_cabac;

// Bit-counting mode. Every count adds to cb->i_bits_q8 on a coder that is
// only priced (the counter and states of a copy of the slice's coder). Runs
// of bins in one context are priced from the size tables of encoder/rdo.h,
// which ovik_rdo_init must have filled (the encoder open does).
//
// The whole current macroblock as ovik_macroblock_write_cabac would code it;
// does not set mb.i_qp. I_PCM, which the mode decision prices on its own,
// counts its type bins and its 384 samples.
void ovik_macroblock_size_cabac(ovik_encoder *h, ovik_cabac *cb);
// - an inter partition of size i_pixel (PIXEL_16x8, PIXEL_8x16, PIXEL_8x8)
//   whose first 8x8 block is i8: its vector differences, then for each 8x8
//   block it covers its luma residual (when its pattern bit is set) and its
//   Cb and Cr AC blocks; an unknown macroblock type logs an error and counts 0;
void ovik_partition_size_cabac(ovik_encoder *h, ovik_cabac *cb, int i8, int i_pixel);
// - a sub-partition (PIXEL_8x4, PIXEL_4x8, PIXEL_4x4) of a P_8x8 whose first
//   4x4 block is i4: its list-0 vector difference and its luma blocks;
void ovik_subpartition_size_cabac(ovik_encoder *h, ovik_cabac *cb, int i4, int i_pixel);
// - an intra 4x4 / 8x8 block coded with i_mode: its mode bins and residual;
void ovik_partition_i4x4_size_cabac(ovik_encoder *h, ovik_cabac *cb, int i4, int i_mode);
void ovik_partition_i8x8_size_cabac(ovik_encoder *h, ovik_cabac *cb, int i8, int i_mode);
// - the chroma of an intra macroblock: the mode bins, the chroma pattern
//   bins and the blocks the pattern holds.
void ovik_i8x8_chroma_size_cabac(ovik_encoder *h, ovik_cabac *cb);

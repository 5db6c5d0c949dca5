// The CAVLC macroblock writer and its bit-counting twin.
//
// The writer appends one coded macroblock (type, modes, references, vector
// differences, pattern, QP difference, residual, or I_PCM samples) to a bit
// writer. The counting routines follow the same syntax in the same order but
// only add code lengths to the bit writer's i_bits_encoded; they store no
// byte and touch no statistics, yet update mb.cache.nnz (and split 8x8 blocks
// into their four lists) exactly as writing does, because later blocks take
// their code tables from those counts.
#pragma once
#include <cstdint>

struct ovik_encoder;
struct ovik_bitstream;

// A variable-length code: its value in its i_size low bits.
struct ovik_vlc {
    uint16_t i_bits;
    uint8_t i_size;
};

// Code tables, generated from the standard's tables (encoder/cavlc_tables.h).
// coeff_token by nC class (0: nC 0-1, 1: 2-3, 2: 4-7, 3: 8 and more, 4: the
// chroma DC block) and total_coeff * 4 + trailing_ones (length 0: impossible).
extern const ovik_vlc ovik_coeff_token[5][17 * 4];
extern const ovik_vlc ovik_total_zeros[15][16]; // [total_coeff - 1][total_zeros]
extern const ovik_vlc ovik_total_zeros_dc[3][4]; // chroma DC block
extern const ovik_vlc ovik_run_before[7][15]; // [min(zeros_left, 7) - 1][run_before]
// Code number of coded_block_pattern by (chroma << 4) | luma.
namespace ovik {
extern const uint8_t intra4x4_cbp_to_golomb[48];
extern const uint8_t inter_cbp_to_golomb[48];
// B mb_type by partition (PART_16x8, PART_8x16, PART_16x16) and type - B_L0_L0.
extern const uint8_t mb_type_b_to_golomb[3][9];
extern const uint8_t sub_mb_type_p_to_golomb[4]; // by SUB_L0_4x4 .. SUB_L0_8x8
extern const uint8_t sub_mb_type_b_to_golomb[13]; // by SUB_*
} // namespace ovik
using ovik::intra4x4_cbp_to_golomb;
using ovik::inter_cbp_to_golomb;
using ovik::mb_type_b_to_golomb;
using ovik::sub_mb_type_p_to_golomb;
using ovik::sub_mb_type_b_to_golomb;
// nC class of nC 0..16.
extern const uint8_t ovik_cavlc_ct_index[17];

// Block indices of the residual coder: 0..15 luma 4x4 blocks (coding order),
// 16..19 Cb and 20..23 Cr AC blocks, and these two:
enum {
    CAVLC_BLOCK_CHROMA_DC = -1, // its own code table
    CAVLC_BLOCK_LUMA_DC = -2, // Intra 16x16 DC: the neighbour counts of block 0
};

// Writes the current macroblock; never called for P_SKIP or B_SKIP. Updates
// mb.cache.nnz of the blocks it writes, sets mb.i_qp to mb.i_last_qp for an
// Intra 16x16 macroblock without any residual, copies the source into the
// reconstruction for I_PCM, and adds to stat.frame.i_mv_bits / i_tex_bits.
void ovik_macroblock_write_cavlc(ovik_encoder *h, ovik_bitstream *s);

// One residual block: `l` is its first coefficient to code, in transmission
// order, `i_count` the coefficients it holds (4 chroma DC, 15 AC, 16 full).
namespace ovik {
void block_residual_write_cavlc(ovik_encoder *h, ovik_bitstream *s, int i_idx, const int16_t *l, int i_count);
// The same, counted into s->i_bits_encoded. A level the stream cannot carry
// (see ovik_cavlc_level_fit) counts 1000000 bits more than its clamped code.
void block_residual_size_cavlc(ovik_encoder *h, ovik_bitstream *s, int i_idx, const int16_t *l, int i_count);
} // namespace ovik
using ovik::block_residual_write_cavlc;
using ovik::block_residual_size_cavlc;

// Bits of the whole current macroblock as the writer would write it at the
// position of the slice's bit writer h->output.bs (I_PCM included; that
// position only matters for its alignment). Does not set mb.i_qp. A slice
// type other than I, P or B logs an error and counts 0.
int ovik_macroblock_size_cavlc(ovik_encoder *h);

// Partial counts for the rate-distortion costs, on the current macroblock:
// - an inter partition of size i_pixel (PIXEL_16x8, PIXEL_8x16, PIXEL_8x8)
//   whose first 8x8 block is i8: its vector differences, then for each 8x8
//   block it covers its luma residual (when its pattern bit is set) and its
//   Cb and Cr AC blocks; an unknown macroblock type logs an error and counts 0;
int ovik_partition_size_cavlc(ovik_encoder *h, int i8, int i_pixel);
// - a sub-partition (PIXEL_8x4, PIXEL_4x8, PIXEL_4x4) of a P_8x8 whose first
//   4x4 block is i4: its list-0 vector difference and its luma blocks;
int ovik_subpartition_size_cavlc(ovik_encoder *h, int i4, int i_pixel);
// - an intra 4x4 / 8x8 block coded with i_mode: its mode code and residual;
int ovik_partition_i4x4_size_cavlc(ovik_encoder *h, int i4, int i_mode);
int ovik_partition_i8x8_size_cavlc(ovik_encoder *h, int i8, int i_mode);
// - the chroma of an intra macroblock: the mode code and the blocks its
//   pattern holds.
int ovik_i8x8_chroma_size_cavlc(ovik_encoder *h);

// Largest level magnitudes the stream can carry. Below High profile a level
// code must fit the 12-bit escape; the limit depends on the code state the
// block reaches at that level, so the check walks the block as the writer
// does. Lowers every level that would not fit to the largest one that does
// (logging "OVERFLOW levelcode=%d is only allowed in High Profile" once per
// call) and returns the number of levels changed; 0 and nothing touched with
// CABAC or in High profiles, where any level fits. Macroblock encoding runs it on every
// block before reconstruction, so the decoder's picture is the encoder's.
int ovik_cavlc_level_fit(ovik_encoder *h, int16_t *l, int i_count);

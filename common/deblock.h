// In-loop deblocking filter: the edge kernels, reached through one table of
// operations per encoder context, their threshold tables, and the row driver
// that derives the boundary strengths of a macroblock row and calls them.
#pragma once
#include <cstdint>
#include <type_traits>

struct ovik_encoder;

// Kernel call layout: pix addresses q0 of the first line, the first sample
// below a horizontal edge (v kernels) or right of a vertical edge (h kernels).
// v kernels step across the edge by `stride` and along it by one byte; h
// kernels the other way round. Luma kernels filter 16 lines, chroma kernels 8.
//
// Strengths 1 to 3: the lines fall into four equal segments, segment i using
// tc0[i]. Luma skips a segment whose tc0 is negative; chroma receives the
// clipping value itself (the table's value + 1) and skips one that is <= 0.
typedef void (*ovik_deblock_inter_t)(uint8_t *pix, int stride, int alpha, int beta, const int8_t *tc0);
// Strength 4.
typedef void (*ovik_deblock_intra_t)(uint8_t *pix, int stride, int alpha, int beta);

struct ovik_deblock_functions {
    // Filled by ovik_deblock_init (the processor-specific init may replace
    // the two luma strength 1-3 slots).
    ovik_deblock_inter_t deblock_v_luma;         // luma, horizontal edge, bS 1-3
    ovik_deblock_inter_t deblock_h_luma;         // luma, vertical edge, bS 1-3
    ovik_deblock_inter_t deblock_v_chroma;       // chroma, horizontal edge, bS 1-3
    ovik_deblock_inter_t deblock_h_chroma;       // chroma, vertical edge, bS 1-3
    ovik_deblock_intra_t deblock_v_luma_intra;   // luma, horizontal edge, bS 4
    ovik_deblock_intra_t deblock_h_luma_intra;   // luma, vertical edge, bS 4
    ovik_deblock_intra_t deblock_v_chroma_intra; // chroma, horizontal edge, bS 4
    ovik_deblock_intra_t deblock_h_chroma_intra; // chroma, vertical edge, bS 4
};
static_assert(std::is_trivially_copyable_v<ovik_deblock_functions>, "copied with the encoder context");

// Stores the portable kernels, then lets the processor-specific init replace
// the slots it has faster versions of. Cannot fail.
void ovik_deblock_init(uint32_t cpu, ovik_deblock_functions *df);

// Threshold tables, indexed by an average QP (0..51) plus the slice's filter
// offset (-12..12) plus 12. Rows 12..63 hold the values for index 0..51; the
// twelve rows at either end repeat the first or last of those, so a lookup
// equals clipping the index to 0..51 and needs no clip of its own.
namespace ovik {
extern const uint8_t i_alpha_table[76];
extern const uint8_t i_beta_table[76];
// Column 0 (strength 0) is -1 in every row, so a strength-0 segment is
// skipped by the luma kernels and, after the +1 of chroma, by the chroma ones.
extern const int8_t i_tc0_table[76][4];
} // namespace ovik
using ovik::i_alpha_table;
using ovik::i_beta_table;
using ovik::i_tc0_table;

// Filters one macroblock row of h->fdec in place (with field pairs, mb_y is
// even and the call filters the pair of rows mb_y, mb_y + 1). Leaves the
// macroblock state as it found it.
void ovik_frame_deblock_row(ovik_encoder *h, int mb_y);

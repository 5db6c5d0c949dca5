// Coefficient scans: frame (zig-zag) and field orders for 4x4 and 8x8 blocks,
// the difference scans of lossless coding, the split of an 8x8 block's levels
// into the four lists CAVLC codes, and the trellis distortion weights in scan
// order.
#pragma once
#include <cstdint>

// [0] frame scan, [1] field scan: entry [s][i] is the coefficient-layout index
// (4 * u + v, 8 * u + v for 8x8) that scan s visits at position i.
extern const uint8_t ovik_zigzag_scan4[2][16];
extern const uint8_t ovik_zigzag_scan8[2][64];
// The chroma DC block is coded in its stored order.
extern const uint8_t ovik_zigzag_scan2[4];

// Trellis distortion weights by coefficient-layout index.
extern const uint16_t ovik_dct4_weight2_tab[16];
extern const uint16_t (&ovik_dct8_weight2_tab)[64];
// The same read through each scan: entry [s][i] is the weight of the
// coefficient at position i of scan s (0 frame, 1 field). Built at compile
// time (hence references to the arrays), so no encoder open writes them.
extern const int (&ovik_dct4_weight2_zigzag)[2][16];
extern const int (&ovik_dct8_weight2_zigzag)[2][64];
// Kept for the open sequence; there is nothing left to fill.
void ovik_dct_init_weights();

struct ovik_zigzag_functions {
    // level[i] = dct[scan[i]]; the arrays must not overlap.
    void (*scan_8x8)(int16_t level[64], const int16_t dct[64]);
    void (*scan_4x4)(int16_t level[16], const int16_t dct[16]);
    // Lossless: the residual (encode minus reconstruction, rows 16 and 32 bytes
    // apart) in scan order, then the source copied into the reconstruction.
    void (*sub_8x8)(int16_t level[64], const uint8_t *p_src, uint8_t *p_dst);
    void (*sub_4x4)(int16_t level[16], const uint8_t *p_src, uint8_t *p_dst);
    // dst[k][i] = src[4 * i + k]: the four 16-level CAVLC lists of an 8x8 block.
    void (*interleave_8x8_cavlc)(int16_t dst[4][16], const int16_t src[64]);
};

// Field scans when b_interlaced is non-zero, else frame scans; in ovik with
// OVIK_CPU_ALTIVEC the vector 4x4 scan replaces scan_4x4. Cannot fail.
void ovik_zigzag_init(uint32_t cpu, ovik_zigzag_functions *pf, int b_interlaced);

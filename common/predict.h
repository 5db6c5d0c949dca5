// Intra predictors. Every predictor writes one block of the reconstruction
// scratch (rows exactly 32 bytes apart) from the reconstructed samples around
// it in that scratch; the 8x8 luma predictors read a filtered edge instead.
#pragma once
#include <cstdint>

// Neighbour bits of the macroblock state and of the 8x8 edge filter.
enum {
    NB_LEFT = 1,
    NB_TOP = 2,
    NB_TOPRIGHT = 4,
    NB_TOPLEFT = 8,
};

// 16x16 luma modes; the DC variants after PLANE are written to the stream as DC.
enum {
    I_PRED_16x16_V = 0,
    I_PRED_16x16_H = 1,
    I_PRED_16x16_DC = 2,
    I_PRED_16x16_P = 3,
    I_PRED_16x16_DC_LEFT = 4,
    I_PRED_16x16_DC_TOP = 5,
    I_PRED_16x16_DC_128 = 6,
};

// 8x8 chroma modes (one plane per call).
enum {
    I_PRED_CHROMA_DC = 0,
    I_PRED_CHROMA_H = 1,
    I_PRED_CHROMA_V = 2,
    I_PRED_CHROMA_P = 3,
    I_PRED_CHROMA_DC_LEFT = 4,
    I_PRED_CHROMA_DC_TOP = 5,
    I_PRED_CHROMA_DC_128 = 6,
};

// 4x4 and 8x8 luma modes.
enum {
    I_PRED_4x4_V = 0,
    I_PRED_4x4_H = 1,
    I_PRED_4x4_DC = 2,
    I_PRED_4x4_DDL = 3,
    I_PRED_4x4_DDR = 4,
    I_PRED_4x4_VR = 5,
    I_PRED_4x4_HD = 6,
    I_PRED_4x4_VL = 7,
    I_PRED_4x4_HU = 8,
    I_PRED_4x4_DC_LEFT = 9,
    I_PRED_4x4_DC_TOP = 10,
    I_PRED_4x4_DC_128 = 11,
};
enum {
    I_PRED_8x8_V = 0,
    I_PRED_8x8_H = 1,
    I_PRED_8x8_DC = 2,
    I_PRED_8x8_DDL = 3,
    I_PRED_8x8_DDR = 4,
    I_PRED_8x8_VR = 5,
    I_PRED_8x8_HD = 6,
    I_PRED_8x8_VL = 7,
    I_PRED_8x8_HU = 8,
    I_PRED_8x8_DC_LEFT = 9,
    I_PRED_8x8_DC_TOP = 10,
    I_PRED_8x8_DC_128 = 11,
};

// The neighbours each 4x4 / 8x8 mode reads (NB_* bits), by mode number; the
// encoder passes the chosen 8x8 mode's entry as the edge filter's filter mask.
extern const uint8_t ovik_pred_i4x4_neighbors[12];

// A predictor for 16x16, 8x8 chroma and 4x4 blocks: src is the block's
// top-left sample, with rows 32 bytes apart and its neighbours in place. The
// block address is a multiple of 4.
typedef void (*ovik_predict_t)(uint8_t *src);
// An 8x8 luma predictor: reads only the 33-byte edge built by
// ovik_predict_8x8_filter and writes the 64 samples of the block.
typedef void (*ovik_predict8x8_t)(uint8_t *src, const uint8_t edge[33]);

// Each init fills its table in mode order; none can fail.
void ovik_predict_16x16_init(uint32_t cpu, ovik_predict_t pf[7]);
void ovik_predict_8x8c_init(uint32_t cpu, ovik_predict_t pf[7]);
void ovik_predict_8x8_init(uint32_t cpu, ovik_predict8x8_t pf[12]);
void ovik_predict_4x4_init(uint32_t cpu, ovik_predict_t pf[12]);

// Builds the [1 2 1]-smoothed edge of the 8x8 block at src (rows 32 bytes
// apart). Edge layout: [7..14] left column bottom first, [15] corner,
// [16..23] top, [24..31] top-right, [32] a copy of [31]; [0..6] unused.
// `neighbors` says which neighbours exist (only NB_TOPLEFT and NB_TOPRIGHT
// are read); `filters` says which parts to compute (NB_LEFT: left and corner,
// NB_TOP: top, NB_TOPRIGHT with NB_TOP: top-right). Parts not asked for keep
// what the array held.
void ovik_predict_8x8_filter(const uint8_t *src, uint8_t edge[33], int neighbors, int filters);

// Integer transforms of the encoder: forward and inverse 4x4 and 8x8 residual
// transforms, their compositions over 8x8 and 16x16 areas, and the 4x4
// Hadamard transform of the luma DC coefficients, reached through one table of
// operations per encoder context.
//
// Coefficient blocks are int16 in a transposed layout: entry 4 * u + v of a
// 4x4 block (8 * u + v of an 8x8 block) is the coefficient of horizontal
// frequency u and vertical frequency v. No transform takes a stride: the
// encode block (source) has rows 16 bytes apart, the reconstruction block
// (prediction in, reconstruction out) rows 32 bytes apart.
#pragma once
#include <cstdint>

struct ovik_dct_functions {
    // Residual (encode minus reconstruction) of a 4x4 block, transformed.
    void (*sub4x4_dct)(int16_t dct[16], const uint8_t *pix1, const uint8_t *pix2);
    // Inverse transform added onto the prediction, clipped to 0..255. What the
    // coefficient array holds afterwards is unspecified (variants differ).
    void (*add4x4_idct)(uint8_t *p_dst, int16_t dct[16]);
    // Four 4x4 blocks of an 8x8 area, block k at (4 * (k & 1), 4 * (k >> 1)).
    void (*sub8x8_dct)(int16_t dct[4][16], const uint8_t *pix1, const uint8_t *pix2);
    void (*add8x8_idct)(uint8_t *p_dst, int16_t dct[4][16]);
    // Sixteen 4x4 blocks of a 16x16 area: 8x8 quadrants in raster order, the
    // 4x4 blocks of each in raster order.
    void (*sub16x16_dct)(int16_t dct[16][16], const uint8_t *pix1, const uint8_t *pix2);
    void (*add16x16_idct)(uint8_t *p_dst, int16_t dct[16][16]);

    // The 8x8 transform; the inverse leaves intermediate values in its input.
    void (*sub8x8_dct8)(int16_t dct[64], const uint8_t *pix1, const uint8_t *pix2);
    void (*add8x8_idct8)(uint8_t *p_dst, int16_t dct[64]);
    // Four 8x8 blocks of a 16x16 area, quadrants in raster order.
    void (*sub16x16_dct8)(int16_t dct[4][64], const uint8_t *pix1, const uint8_t *pix2);
    void (*add16x16_idct8)(uint8_t *p_dst, int16_t dct[4][64]);

    // Luma DC Hadamard in place: forward halves with rounding, inverse does not scale.
    void (*dct4x4dc)(int16_t d[16]);
    void (*idct4x4dc)(int16_t d[16]);
};

// Stores the portable transforms; in ovik with OVIK_CPU_ALTIVEC the vector
// variants then replace the first ten slots. Cannot fail.
void ovik_dct_init(uint32_t cpu, ovik_dct_functions *dctf);

// Quantisation kernels on int16 coefficient blocks in the transform layout:
// forward quantisation with per-QP multipliers and rounding offsets,
// dequantisation, transform-domain noise reduction and the decimation scores.
#pragma once
#include <cstdint>

struct ovik_encoder;

struct ovik_quant_functions {
    // v > 0: ((bias + v) * mf) >> 16, else -(((bias - v) * mf) >> 16), in place.
    // mf and bias are rows quant_mf[list][qp] and quant_bias[list][qp].
    void (*quant_8x8)(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64]);
    void (*quant_4x4)(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16]);
    // One multiplier and offset for every coefficient (the callers pass the
    // position-0 multiplier halved and its offset doubled).
    void (*quant_4x4_dc)(int16_t dct[16], int mf, int bias);
    void (*quant_2x2_dc)(int16_t dct[4], int mf, int bias);
    // Scaling by dequant_mf[list][qp % 6], shifted by qp / 6 - 4 (- 6 for 8x8),
    // a right shift rounding half up.
    void (*dequant_4x4)(int16_t dct[16], const int dequant_mf[6][16], int i_qp);
    void (*dequant_8x8)(int16_t dct[64], const int dequant_mf[6][64], int i_qp);

    // From index 1: sum[i] += |dct[i]|, then |dct[i]| shrinks by offset[i],
    // never past 0.
    void (*denoise_dct)(int16_t *dct, uint32_t *sum, const uint16_t *offset, int size);
    // Levels in scan order: 9 when any magnitude exceeds 1, else the sum of the
    // decimation table over the zero runs below each +-1. score15 skips level 0.
    int (*decimate_score15)(const int16_t *dct);
    int (*decimate_score16)(const int16_t *dct);
    int (*decimate_score64)(const int16_t *dct);
};

// Decimation score by the length of the run of zeros below a level of 1.
extern const uint8_t ovik_decimate_table4[16];
extern const uint8_t ovik_decimate_table8[64];

// Stores the portable kernels; in ovik with OVIK_CPU_ALTIVEC the vector
// variants then replace the six quantisation and dequantisation slots.
void ovik_quant_init(ovik_encoder *h, uint32_t cpu, ovik_quant_functions *qf);

// The sixteen luma DC coefficients of an Intra 16x16 macroblock, after the
// inverse Hadamard transform: factor dequant_mf[qp % 6][0], shift qp / 6 - 6.
void ovik_mb_dequant_4x4_dc(int16_t dct[16], const int dequant_mf[6][16], int i_qp);

void ovik_denoise_dct(int16_t *dct, uint32_t *sum, const uint16_t *offset, int size);
int ovik_decimate_score15(const int16_t *dct);
int ovik_decimate_score16(const int16_t *dct);
int ovik_decimate_score64(const int16_t *dct);

// AltiVec 16x16 plane prediction: the gradients are scalar, the 256 samples
// are two 8-lane ramps stepped down the block.
#include "common/altivec/predict.h"

#include "common/altivec/vec.h"
#include "common/macroblock.h"

void ovik_predict_16x16_p_altivec(uint8_t *src)
{
    const uint8_t *top = src - FDEC_STRIDE; // top[-1] is the corner
    const uint8_t *left = src - 1;          // left[-FDEC_STRIDE] is the corner
    int h = 0, v = 0;
    for (int i = 1; i <= 8; i++) {
        h += i * (top[7 + i] - top[7 - i]);
        v += i * (left[(7 + i) * FDEC_STRIDE] - left[(7 - i) * FDEC_STRIDE]);
    }
    const int a = 16 * (left[15 * FDEC_STRIDE] + top[15]);
    const int b = (5 * h + 32) >> 6;
    const int c = (5 * v + 32) >> 6;

    // Every value stays within about +-20000, so the 16-bit lanes and their
    // saturating adds are exact.
    const vec_s16_t ramp = {0, 1, 2, 3, 4, 5, 6, 7};
    const vec_s16_t vb = vec_splats((short)b);
    const vec_s16_t vc = vec_splats((short)c);
    const vec_u16_t five = vec_splat_u16(5);
    vec_s16_t row0 = vec_mladd(ramp, vb, vec_splats((short)(a + 16 - 7 * b - 7 * c)));
    vec_s16_t row1 = vec_adds(row0, vec_splats((short)(8 * b)));
    for (int y = 0; y < 16; y++) {
        vec_st(vec_packsu(vec_sra(row0, five), vec_sra(row1, five)), 0, src);
        row0 = vec_adds(row0, vc);
        row1 = vec_adds(row1, vc);
        src += FDEC_STRIDE;
    }
}

void ovik_predict_16x16_init_altivec(ovik_predict_t pf[7])
{
    pf[I_PRED_16x16_P] = ovik_predict_16x16_p_altivec;
}

// AltiVec block metrics: vector twins of 24 slots of the pixel metric table,
// each returning exactly the value of the portable member it replaces. They
// take any alignment and any stride: where the rows of an operand keep one
// or two alignments (a stride that is a multiple of 16 or of 8) the permute
// controls of the loads are computed once per call, otherwise once per row.
// A row is read only through the aligned 16-byte blocks that hold its bytes.
//
// This header holds no vector types, so the portable init may include it;
// the definitions exist only in the PowerPC ovik flavour (HAVE_ALTIVEC).
#pragma once
#include <cstdint>

#include "common/pixel.h"

// Stores the 24 variants: sad, sad_x3 and sad_x4 of 16x16, 16x8, 8x16 and 8x8;
// ssd of 16x16 and 8x8; satd of every size; sa8d of 16x16 and 8x8; and
// ssim_4x4x2_core. Every other slot keeps what it held.
void ovik_pixel_init_altivec(ovik_pixel_functions *pf);

#define OVIK_PIXEL_ALTIVEC_DECLARE(name, size)                                                             \
    int ovik_pixel_##name##_##size##_altivec(const uint8_t *pix1, int stride1, const uint8_t *pix2,        \
                                             int stride2);
#define OVIK_PIXEL_ALTIVEC_DECLARE_X(size)                                                                 \
    void ovik_pixel_sad_x3_##size##_altivec(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1, \
                                            const uint8_t *pix2, int stride, int scores[3]);               \
    void ovik_pixel_sad_x4_##size##_altivec(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1, \
                                            const uint8_t *pix2, const uint8_t *pix3, int stride,          \
                                            int scores[4]);
#define OVIK_PIXEL_ALTIVEC_DECLARE_LARGE(name)                                                             \
    OVIK_PIXEL_ALTIVEC_DECLARE(name, 16x16)                                                                \
    OVIK_PIXEL_ALTIVEC_DECLARE(name, 16x8)                                                                 \
    OVIK_PIXEL_ALTIVEC_DECLARE(name, 8x16)                                                                 \
    OVIK_PIXEL_ALTIVEC_DECLARE(name, 8x8)
OVIK_PIXEL_ALTIVEC_DECLARE_LARGE(sad)
OVIK_PIXEL_ALTIVEC_DECLARE_LARGE(satd)
OVIK_PIXEL_ALTIVEC_DECLARE(satd, 8x4)
OVIK_PIXEL_ALTIVEC_DECLARE(satd, 4x8)
OVIK_PIXEL_ALTIVEC_DECLARE(satd, 4x4)
OVIK_PIXEL_ALTIVEC_DECLARE(ssd, 16x16)
OVIK_PIXEL_ALTIVEC_DECLARE(ssd, 8x8)
OVIK_PIXEL_ALTIVEC_DECLARE(sa8d, 16x16)
OVIK_PIXEL_ALTIVEC_DECLARE(sa8d, 8x8)
OVIK_PIXEL_ALTIVEC_DECLARE_X(16x16)
OVIK_PIXEL_ALTIVEC_DECLARE_X(16x8)
OVIK_PIXEL_ALTIVEC_DECLARE_X(8x16)
OVIK_PIXEL_ALTIVEC_DECLARE_X(8x8)
#undef OVIK_PIXEL_ALTIVEC_DECLARE_LARGE
#undef OVIK_PIXEL_ALTIVEC_DECLARE_X
#undef OVIK_PIXEL_ALTIVEC_DECLARE

// The raw sum of the magnitudes of the 8x8 Hadamard transform of the
// difference block, neither rounded nor scaled (no slot of its own).
int ovik_pixel_sa8d_8x8_core_altivec(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);

void ovik_ssim_4x4x2_core_altivec(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2,
                                  int sums[2][4]);

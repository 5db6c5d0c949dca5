// AltiVec quantisation kernels, eight coefficients per vector. Coefficient
// arrays, multiplier and offset rows and dequantisation rows are 16-byte
// aligned.
//
// They equal the portable kernels of common/quant.cpp for the values the
// encoder produces: magnitude plus offset below 65536, levels below 32768
// (the quantisation tables keep offset x multiplier at or below 32768), and
// dequantised coefficients inside int16.
#include "common/altivec/quant.h"

#include "common/altivec/vec.h"

namespace {

// One vector of the quantiser: magnitude, plus offset, times multiplier,
// high half of the product, sign restored. The per-coefficient kernels
// saturate the offset add (at 65535) and the sign restore; the DC kernels
// wrap both, as their 16-bit scalar multiplier and offset let them.
template <bool saturate>
inline vec_s16_t quant8(vec_s16_t x, vec_u16_t mf, vec_u16_t bias)
{
    const vec_s16_t zero = vec_splat_s16(0);
    const vec_s16_t sign = (vec_s16_t)vec_cmplt(x, zero);
    // -32768 has no positive twin in int16 but reads as 32768 unsigned.
    const vec_u16_t mag = (vec_u16_t)vec_max(x, vec_sub(zero, x));
    const vec_u16_t t = saturate ? vec_adds(mag, bias) : vec_add(mag, bias);
    const vec_u32_t sixteen = vec_splats(16u);
    const vec_u32_t even = vec_sr(vec_mule(t, mf), sixteen); // coefficients 0, 2, 4, 6
    const vec_u32_t odd = vec_sr(vec_mulo(t, mf), sixteen);  // coefficients 1, 3, 5, 7
    const vec_u16_t q = vec_packs(vec_mergeh(even, odd), vec_mergel(even, odd));
    // (q XOR m) + (m AND 1) is q for m = 0 and -q for m = all ones.
    const vec_s16_t flipped = vec_xor((vec_s16_t)q, sign);
    const vec_s16_t carry = vec_and(sign, vec_splat_s16(1));
    return saturate ? vec_adds(flipped, carry) : vec_add(flipped, carry);
}

template <int n>
inline void quant_nxn(int16_t *dct, const uint16_t *mf, const uint16_t *bias)
{
    for (int i = 0; i < n; i += 8) {
        const vec_s16_t x = vec_ld(0, dct + i);
        vec_st(quant8<true>(x, vec_ld(0, mf + i), vec_ld(0, bias + i)), 0, dct + i);
    }
}

void ovik_quant_8x8_altivec(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64])
{
    quant_nxn<64>(dct, mf, bias);
}

void ovik_quant_4x4_altivec(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16])
{
    quant_nxn<16>(dct, mf, bias);
}

void ovik_quant_4x4_dc_altivec(int16_t dct[16], int mf, int bias)
{
    const vec_u16_t vmf = vec_splats((unsigned short)mf);
    const vec_u16_t vbias = vec_splats((unsigned short)bias);
    vec_st(quant8<false>(vec_ld(0, dct), vmf, vbias), 0, dct);
    vec_st(quant8<false>(vec_ld(16, dct), vmf, vbias), 16, dct);
}

// The four coefficients are the first half of the aligned vector at dct; the
// second half is written back as it was read.
void ovik_quant_2x2_dc_altivec(int16_t dct[4], int mf, int bias)
{
    const vec_u16_t vmf = vec_splats((unsigned short)mf);
    const vec_u16_t vbias = vec_splats((unsigned short)bias);
    const vec_u8_t first_half = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
    const vec_s16_t x = vec_ld(0, dct);
    vec_st(vec_sel(x, quant8<false>(x, vmf, vbias), (vec_u16_t)first_half), 0, dct);
}

// Dequantisation rows hold ints, but every factor fits int16 (at most 58 x
// 255), so the products are exact 16 x 16 to 32-bit ones. A left shift is
// applied to the product packed (with saturation) to int16; a right shift to
// the 32-bit product plus half a step.
template <int n, int base>
inline void dequant_nxn(int16_t *dct, const int (*dequant_mf)[n], int i_qp)
{
    const int shift = i_qp / 6 - base;
    const int *d = dequant_mf[i_qp % 6];
    if (shift >= 0) {
        const vec_u16_t vshift = vec_splats((unsigned short)shift);
        for (int i = 0; i < n; i += 8) {
            const vec_s16_t f = vec_packs(vec_ld(0, d + i), vec_ld(16, d + i));
            const vec_s16_t x = vec_ld(0, dct + i);
            const vec_s32_t even = vec_mule(x, f), odd = vec_mulo(x, f);
            const vec_s16_t p = vec_packs(vec_mergeh(even, odd), vec_mergel(even, odd));
            vec_st(vec_sl(p, vshift), 0, dct + i);
        }
    } else {
        const vec_s32_t round = vec_splats(1 << (-shift - 1));
        const vec_u32_t vshift = vec_splats((unsigned int)-shift);
        for (int i = 0; i < n; i += 8) {
            const vec_s16_t f = vec_packs(vec_ld(0, d + i), vec_ld(16, d + i));
            const vec_s16_t x = vec_ld(0, dct + i);
            const vec_s32_t even = vec_sra(vec_add(vec_mule(x, f), round), vshift);
            const vec_s32_t odd = vec_sra(vec_add(vec_mulo(x, f), round), vshift);
            vec_st(vec_packs(vec_mergeh(even, odd), vec_mergel(even, odd)), 0, dct + i);
        }
    }
}

void ovik_dequant_4x4_altivec(int16_t dct[16], const int dequant_mf[6][16], int i_qp)
{
    dequant_nxn<16, 4>(dct, dequant_mf, i_qp);
}

void ovik_dequant_8x8_altivec(int16_t dct[64], const int dequant_mf[6][64], int i_qp)
{
    dequant_nxn<64, 6>(dct, dequant_mf, i_qp);
}

} // namespace

void ovik_quant_init_altivec(ovik_quant_functions *qf)
{
    qf->quant_8x8 = ovik_quant_8x8_altivec;
    qf->quant_4x4 = ovik_quant_4x4_altivec;
    qf->quant_4x4_dc = ovik_quant_4x4_dc_altivec;
    qf->quant_2x2_dc = ovik_quant_2x2_dc_altivec;
    qf->dequant_4x4 = ovik_dequant_4x4_altivec;
    qf->dequant_8x8 = ovik_dequant_8x8_altivec;
}

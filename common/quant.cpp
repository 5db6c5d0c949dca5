// Portable quantisation kernels. Products are formed in unsigned 32-bit
// arithmetic where the stored result only keeps the low 16 bits anyway, so no
// input is undefined behaviour, and every result equals the signed 32-bit
// computation wherever that one is defined.
#include "common/quant.h"

#include <cstdlib>

#include "common/cpu.h"

#if HAVE_ALTIVEC
#include "common/altivec/quant.h"
#endif

const uint8_t ovik_decimate_table4[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const uint8_t ovik_decimate_table8[64] = {
    3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

namespace {

// The tables keep bias * mf at or below 32768, so 0 stays 0 and the product
// of a 16-bit magnitude never leaves 32 bits.
inline int16_t quant_one(int v, uint32_t mf, uint32_t bias)
{
    if (v > 0)
        return (int16_t)(((bias + (uint32_t)v) * mf) >> 16);
    return (int16_t)-(int32_t)(((bias - (uint32_t)v) * mf) >> 16);
}

// quant_one in 16-bit lanes, for 16-bit multipliers and offsets: the sum
// s = bias + |v| is below 2^17, so s * mf >> 16 is (low 16 bits of s) * mf
// >> 16, the high half of a 16-bit product, plus mf when s carried; only the
// low 16 bits of the result are stored, so the sum may wrap there exactly
// as the 32-bit product wraps in quant_one.
template <int n>
void quant_nxn(int16_t *dct, const uint16_t *mf, const uint16_t *bias)
{
    for (int i = 0; i < n; i++) {
        const int v = dct[i];
        const uint32_t s = (uint32_t)bias[i] + (uint32_t)(v > 0 ? v : -v);
        const uint16_t q = (uint16_t)((uint16_t)(((uint32_t)(uint16_t)s * mf[i]) >> 16) +
                                      (uint16_t)((uint16_t)(s >> 16) * mf[i]));
        dct[i] = (int16_t)(v > 0 ? q : (uint16_t)-q);
    }
}

template <int n>
void quant_dc(int16_t *dct, int mf, int bias)
{
    for (int i = 0; i < n; i++)
        dct[i] = quant_one(dct[i], (uint32_t)mf, (uint32_t)bias);
}

void quant_8x8(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64])
{
    quant_nxn<64>(dct, mf, bias);
}
void quant_4x4(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16])
{
    quant_nxn<16>(dct, mf, bias);
}
void quant_4x4_dc(int16_t dct[16], int mf, int bias)
{
    quant_dc<16>(dct, mf, bias);
}
void quant_2x2_dc(int16_t dct[4], int mf, int bias)
{
    quant_dc<4>(dct, mf, bias);
}

// Left shift: the low 16 bits of v * d << s do not depend on the bits above
// 32, so unsigned wrapping gives the stored value exactly. Right shift:
// rounding half up, the sum formed in 64 bits.
template <int n, int base>
void dequant_nxn(int16_t *dct, const int (*dequant_mf)[n], int i_qp)
{
    const int shift = i_qp / 6 - base;
    const int *d = dequant_mf[i_qp % 6];
    if (shift >= 0) {
        for (int i = 0; i < n; i++)
            dct[i] = (int16_t)(int32_t)(((uint32_t)dct[i] * (uint32_t)d[i]) << shift);
    } else {
        const int64_t round = (int64_t)1 << (-shift - 1);
        for (int i = 0; i < n; i++)
            dct[i] = (int16_t)(((int64_t)dct[i] * d[i] + round) >> -shift);
    }
}

void dequant_4x4(int16_t dct[16], const int dequant_mf[6][16], int i_qp)
{
    dequant_nxn<16, 4>(dct, dequant_mf, i_qp);
}
void dequant_8x8(int16_t dct[64], const int dequant_mf[6][64], int i_qp)
{
    dequant_nxn<64, 6>(dct, dequant_mf, i_qp);
}

// Walks down from the last non-zero level; each level of magnitude 1 adds the
// table entry for the run of zeros below it.
template <int n>
int decimate_score(const int16_t *dct, const uint8_t *table)
{
    int idx = n - 1;
    while (idx >= 0 && dct[idx] == 0)
        idx--;
    int score = 0;
    while (idx >= 0) {
        if ((unsigned)(dct[idx] + 1) > 2u)
            return 9;
        int run = 0;
        for (idx--; idx >= 0 && dct[idx] == 0; idx--)
            run++;
        score += table[run];
    }
    return score;
}

} // namespace

void ovik_mb_dequant_4x4_dc(int16_t dct[16], const int dequant_mf[6][16], int i_qp)
{
    const int shift = i_qp / 6 - 6;
    const int d = dequant_mf[i_qp % 6][0];
    if (shift >= 0) {
        const uint32_t f = (uint32_t)d << shift;
        for (int i = 0; i < 16; i++)
            dct[i] = (int16_t)(int32_t)((uint32_t)dct[i] * f);
    } else {
        const int64_t round = (int64_t)1 << (-shift - 1);
        for (int i = 0; i < 16; i++)
            dct[i] = (int16_t)(((int64_t)dct[i] * d + round) >> -shift);
    }
}

// Index 0 (the DC, or the first coefficient) is neither counted nor changed.
void ovik_denoise_dct(int16_t *dct, uint32_t *sum, const uint16_t *offset, int size)
{
    for (int i = 1; i < size; i++) {
        const int v = dct[i];
        int a = std::abs(v);
        sum[i] += (uint32_t)a;
        a -= offset[i];
        dct[i] = (int16_t)(a < 0 ? 0 : v < 0 ? -a : a);
    }
}

int ovik_decimate_score15(const int16_t *dct)
{
    return decimate_score<15>(dct + 1, ovik_decimate_table4);
}
int ovik_decimate_score16(const int16_t *dct)
{
    return decimate_score<16>(dct, ovik_decimate_table4);
}
int ovik_decimate_score64(const int16_t *dct)
{
    return decimate_score<64>(dct, ovik_decimate_table8);
}

void ovik_quant_init(ovik_encoder *h, uint32_t cpu, ovik_quant_functions *qf)
{
    (void)h;
    qf->quant_8x8 = quant_8x8;
    qf->quant_4x4 = quant_4x4;
    qf->quant_4x4_dc = quant_4x4_dc;
    qf->quant_2x2_dc = quant_2x2_dc;
    qf->dequant_4x4 = dequant_4x4;
    qf->dequant_8x8 = dequant_8x8;
    qf->denoise_dct = ovik_denoise_dct;
    qf->decimate_score15 = ovik_decimate_score15;
    qf->decimate_score16 = ovik_decimate_score16;
    qf->decimate_score64 = ovik_decimate_score64;

#if HAVE_ALTIVEC
    // Denoising and the decimation scores stay portable.
    if (cpu & OVIK_CPU_ALTIVEC)
        ovik_quant_init_altivec(qf);
#endif
    (void)cpu;
}

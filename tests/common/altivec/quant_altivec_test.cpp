// The AltiVec quantisation and dequantisation kernels against their portable
// twins, inside the ranges the encoder's tables and coefficients keep:
// offset x multiplier at most 32768, magnitudes up to 32767, dequantised
// values inside int16.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "common/quant.h"
#include "support/coef_support.h"
#include "tests/common/altivec/altivec_support.h"

namespace {

// Holds two kernel tables filled by the same init call, c with no CPU flags and v with the AltiVec
// flag, so that a test can run both on equal input and compare.
struct quant_tables {
    ovik_quant_functions c{}, v{};
    quant_tables()
    {
        ovik_quant_init(nullptr, 0, &c);
        ovik_quant_init(nullptr, OVIK_CPU_ALTIVEC, &v);
    }
};

TEST(QuantAltivec, InitReplacesTheSixKernelsOnly)
{
    SKIP_WITHOUT_ALTIVEC();
    quant_tables t;
    EXPECT_NE(t.c.quant_8x8, t.v.quant_8x8);
    EXPECT_NE(t.c.quant_4x4, t.v.quant_4x4);
    EXPECT_NE(t.c.quant_4x4_dc, t.v.quant_4x4_dc);
    EXPECT_NE(t.c.quant_2x2_dc, t.v.quant_2x2_dc);
    EXPECT_NE(t.c.dequant_4x4, t.v.dequant_4x4);
    EXPECT_NE(t.c.dequant_8x8, t.v.dequant_8x8);
    // These four entries must stay the same function under the AltiVec flag. Giving one of them a
    // vector version means moving its line up to the EXPECT_NE group.
    EXPECT_EQ(t.c.denoise_dct, t.v.denoise_dct);
    EXPECT_EQ(t.c.decimate_score15, t.v.decimate_score15);
    EXPECT_EQ(t.c.decimate_score16, t.v.decimate_score16);
    EXPECT_EQ(t.c.decimate_score64, t.v.decimate_score64);
}

// A multiplier and an offset the tables could hold (offset x mf <= 32768).
void pick_mf_bias(coef_rng &rng, uint16_t *mf, uint16_t *bias)
{
    // One draw takes the largest multiplier, whose offset can only be 0 (32768 / 65535). Another
    // takes 1 to 16, which leaves room for large offsets, up to 32768 at multiplier 1. Other draws
    // use the full range. The integer division keeps the product in bounds: multiplier 3 allows
    // 10922, and 3 x 10922 = 32766.
    const int kind = rng.range(0, 3);
    *mf = (uint16_t)(kind == 0 ? 65535 : kind == 1 ? rng.range(1, 16) : rng.range(1, 65535));
    *bias = (uint16_t)rng.range(0, 32768 / *mf);
}

int16_t pick_coef(coef_rng &rng)
{
    // Zero, both extremes and small values get cases of their own because a uniform draw would
    // seldom hit them. -32768 stays out, as its magnitude does not fit int16.
    switch (rng.range(0, 5)) {
    case 0: return 0;
    case 1: return (int16_t)(rng.next() & 1 ? 32767 : -32767);
    case 2: return (int16_t)rng.range(-40, 40);
    default: return (int16_t)rng.range(-32767, 32767);
    }
}

TEST(QuantAltivec, QuantisersEqualPortable)
{
    SKIP_WITHOUT_ALTIVEC();
    quant_tables t;
    coef_rng rng(31);
    for (int rep = 0; rep < 300; rep++) {
        alignas(16) int16_t c[64], v[64];
        alignas(16) uint16_t mf[64], bias[64];
        for (int i = 0; i < 64; i++) {
            c[i] = pick_coef(rng);
            pick_mf_bias(rng, &mf[i], &bias[i]);
        }
        // The kernels work in place, so the copy has to be taken before the portable one
        // overwrites c.
        memcpy(v, c, sizeof c);
        t.c.quant_8x8(c, mf, bias);
        t.v.quant_8x8(v, mf, bias);
        ASSERT_EQ(memcmp(c, v, sizeof c), 0) << "quant_8x8 rep " << rep;

        // Only the first 16 coefficients are drawn anew; mf and bias keep the first 16 entries of
        // the 8x8 round.
        for (int i = 0; i < 16; i++)
            c[i] = pick_coef(rng);
        memcpy(v, c, sizeof c);
        t.c.quant_4x4(c, mf, bias);
        t.v.quant_4x4(v, mf, bias);
        ASSERT_EQ(memcmp(c, v, 16 * sizeof(int16_t)), 0) << "quant_4x4 rep " << rep;

        // The DC forms: one multiplier and offset; the 2x2 block sits in the
        // first half of an aligned vector whose second half must survive.
        uint16_t dmf, dbias;
        pick_mf_bias(rng, &dmf, &dbias);
        for (int i = 0; i < 16; i++)
            c[i] = pick_coef(rng);
        memcpy(v, c, sizeof c);
        t.c.quant_4x4_dc(c, dmf, dbias);
        t.v.quant_4x4_dc(v, dmf, dbias);
        ASSERT_EQ(memcmp(c, v, 16 * sizeof(int16_t)), 0) << "quant_4x4_dc rep " << rep;

        for (int i = 0; i < 8; i++)
            c[i] = pick_coef(rng);
        memcpy(v, c, sizeof c);
        t.c.quant_2x2_dc(c, dmf, dbias);
        t.v.quant_2x2_dc(v, dmf, dbias);
        // Eight values are compared although the block has four, so a store that spills into the
        // second half is caught.
        ASSERT_EQ(memcmp(c, v, 8 * sizeof(int16_t)), 0) << "quant_2x2_dc rep " << rep;
    }
}

TEST(QuantAltivec, QuantiserEdgeValues)
{
    SKIP_WITHOUT_ALTIVEC();
    quant_tables t;
    alignas(16) int16_t d[16] = {-32767, 32767, 0, 0, 1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    alignas(16) uint16_t mf[16], bias[16];
    for (int i = 0; i < 16; i++) {
        mf[i] = 65535;
        bias[i] = 0;
    }
    mf[2] = 1, bias[2] = 32768; // zero stays zero at the largest offset x mf
    mf[3] = 65535, bias[3] = 0;
    mf[4] = mf[5] = 40000, bias[4] = bias[5] = 0;
    t.v.quant_4x4(d, mf, bias);
    // The extremes follow from (32767 x 65535) >> 16 = 32766, with the sign put back afterwards.
    // Entry 2 gives (0 + 32768) x 1 >> 16 = 0.
    const int16_t want[4] = {-32766, 32766, 0, 0};
    EXPECT_EQ(memcmp(d, want, sizeof want), 0);
    EXPECT_EQ(d[4], 0);
    EXPECT_EQ(d[5], 0);

    alignas(16) int16_t dc[8] = {-300, 300, 7, 0, 11, -22, 33, -44};
    t.v.quant_2x2_dc(dc, 30000, 1);
    // With offset 1, (300 + 1) x 30000 >> 16 = 137 and (7 + 1) x 30000 >> 16 = 3. The last four
    // values lie outside the 2x2 block and must come back as they were.
    const int16_t want_dc[8] = {-137, 137, 3, 0, 11, -22, 33, -44};
    EXPECT_EQ(memcmp(dc, want_dc, sizeof want_dc), 0);
}

// Plain dequantisation: x * f shifted left, or rounded half up to the right.
int64_t dequant_ref(int x, int f, int shift)
{
    // Multiplying by the power of two avoids a left shift of a negative product.
    if (shift >= 0)
        return (int64_t)x * f * ((int64_t)1 << shift);
    // Half the divisor is added before the shift, so ties go up for both signs: at shift -1 a
    // product of 3 gives 2 and -3 gives -1.
    return ((int64_t)x * f + ((int64_t)1 << (-shift - 1))) >> -shift;
}

// Every QP, factors up to 58 x 255, coefficients halved until the result fits int16.
TEST(QuantAltivec, DequantisersEqualPortableAtEveryQp)
{
    SKIP_WITHOUT_ALTIVEC();
    quant_tables t;
    coef_rng rng(32);
    // There is one row of factors for each value of qp % 6, while qp / 6 only changes the shift.
    alignas(16) int mf4[6][16], mf8[6][64];
    for (int r = 0; r < 6; r++) {
        for (int i = 0; i < 16; i++)
            mf4[r][i] = rng.range(1, 25 * 255);
        for (int i = 0; i < 64; i++)
            mf8[r][i] = rng.range(1, 58 * 255);
    }
    // Halving truncates towards zero, so the loop ends at 0 at the latest, and 0 fits at any shift
    // used here. With factor 6375 and shift 4 one step is already 102000, and only 0 is left.
    auto fit = [&](int16_t *c, int n, const int *f, int shift) {
        for (int i = 0; i < n; i++) {
            int x = pick_coef(rng);
            while (dequant_ref(x, f[i], shift) > 32767 || dequant_ref(x, f[i], shift) < -32768)
                x /= 2;
            c[i] = (int16_t)x;
        }
    };
    for (int qp = 0; qp <= 51; qp++) {
        for (int rep = 0; rep < 6; rep++) {
            alignas(16) int16_t c[64], v[64];
            // Over QP 0 to 51, s4 runs from -4 to 4 and s8 from -6 to 2, so both branches of
            // dequant_ref are used.
            const int s4 = qp / 6 - 4, s8 = qp / 6 - 6;
            fit(c, 16, mf4[qp % 6], s4);
            memcpy(v, c, sizeof c);
            t.c.dequant_4x4(c, mf4, qp);
            t.v.dequant_4x4(v, mf4, qp);
            ASSERT_EQ(memcmp(c, v, 16 * sizeof(int16_t)), 0) << "dequant_4x4 qp " << qp;

            // The input is kept apart in x because both kernels overwrite their block and the
            // reference check below needs the original values.
            alignas(16) int16_t x[64];
            fit(x, 64, mf8[qp % 6], s8);
            memcpy(c, x, sizeof x);
            memcpy(v, x, sizeof x);
            t.c.dequant_8x8(c, mf8, qp);
            t.v.dequant_8x8(v, mf8, qp);
            ASSERT_EQ(memcmp(c, v, sizeof c), 0) << "dequant_8x8 qp " << qp;
            // Comparing with the plain formula as well catches a mistake that both kernels share.
            for (int i = 0; i < 64; i++)
                ASSERT_EQ(v[i], dequant_ref(x[i], mf8[qp % 6][i], s8)) << "qp " << qp << " i " << i;
        }
    }
}

} // namespace

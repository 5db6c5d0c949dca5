// Quantisation kernels against plain reference code: quantisation with the
// per-QP tables, dequantisation against the standard's scaling equations,
// noise reduction and decimation scores; and a round trip through transform,
// quantisation, dequantisation and inverse transform.
#include "common/quant.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/common.h"
#include "support/coef_support.h"

namespace {

// Checks the quantisation kernels by running them in place on coefficient blocks and comparing the
// result with scalar models written here. A test takes its function pointers from kernels(), and
// where it needs real factors it builds a context through the tables struct, whose rows are
// selected by list and QP. The models must be applied to the input before the kernel overwrites
// it, so expected blocks are filled in the same loop that draws the random coefficients. Later
// tests check noise reduction and decimation scores, and the last one chains the kernels with the
// transforms, where a mismatch between stages shows up as pixel error.
ovik_quant_functions kernels()
{
    ovik_quant_functions q;
    ovik_quant_init(nullptr, 0, &q);
    return q;
}

// Per-QP tables of a context with the given lists (flat when null), 8x8 on.
// Lossless coding lets small weights build although their multipliers
// overflow at the lowest QPs (the dequantisation factors are whole).
struct tables {
    // Value-initialised by the parentheses, then owned on the heap, so the address that h->pps
    // takes inside the context stays valid even though pps points into the same object.
    std::unique_ptr<ovik_encoder> h{new ovik_encoder()};
    // Lists 0 to 3 are 4x4 and 4 and 5 are 8x8. The pointers are stored in the parameter set as
    // given, so the caller's arrays must be alive while ovik_cqm_init reads them.
    explicit tables(const uint8_t *const lists[6] = nullptr)
    {
        ovik_param_default(&h->param);
        h->param.i_log_level = OVIK_LOG_NONE;
        h->param.analyse.b_8x8dct = 1;
        h->param.rc.i_qpmin = 0;
        h->mb.b_lossless = 1;
        h->pps = &h->pps_array[0];
        for (int i = 0; i < 6; i++)
            h->pps->scaling_list[i] = lists ? lists[i] : ovik_cqm_flat16;
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor. On failure the test is marked failed but carries on.
        EXPECT_EQ(ovik_cqm_init(h.get()), 0);
    }
    // The destructor body runs before the members are destroyed, so the tables are released while
    // the context that h owns still exists.
    ~tables() { ovik_cqm_delete(h.get()); }
};

// Adds the offset to the magnitude before multiplying, then restores the sign: with mf 16384 and
// bias 1, level 7 gives (8 * 16384) >> 16 = 2 and -7 gives -2. Zero takes the negative branch, so
// it stays zero only while bias * mf is below 65536. The cast keeps the low 16 bits, so a result
// too large for the block wraps.
int16_t ref_quant(int v, int mf, int bias)
{
    return (int16_t)(v > 0 ? ((bias + v) * (int64_t)mf) >> 16 : -(((bias - v) * (int64_t)mf) >> 16));
}

// Mixes four kinds of input: tiny levels, where the rounding offset decides between zero and one;
// moderate ones; the full range; and the two end values. -32768 matters because its magnitude does
// not fit in a signed 16-bit value.
int16_t random_coef(coef_rng &rng)
{
    switch (rng.range(0, 3)) {
    case 0:
        return (int16_t)rng.range(-3, 3);
    case 1:
        return (int16_t)rng.range(-600, 600);
    case 2:
        return (int16_t)rng.range(-32768, 32767);
    default:
        return (int16_t)(rng.range(0, 1) ? 32767 : -32768);
    }
}

TEST(Quant, ForwardKernelsEqualTheReferenceOnEveryTableRow)
{
    const ovik_quant_functions q = kernels();
    tables t;
    coef_rng rng(2109);
    for (int list = 0; list < 6; list++) {
        const int n = list < 4 ? 16 : 64;
        for (int qp = 0; qp < 52; qp++) {
            // Rows lie one after another, n entries per QP, so list 4 at QP 2 starts at entry 128.
            const uint16_t *mf = t.h->quant_mf[list] + qp * n;
            const uint16_t *bias = t.h->quant_bias[list] + qp * n;
            for (int rep = 0; rep < 4; rep++) {
                alignas(16) int16_t dct[64], want[64];
                for (int i = 0; i < n; i++) {
                    dct[i] = random_coef(rng);
                    want[i] = ref_quant(dct[i], mf[i], bias[i]);
                }
                (n == 16 ? q.quant_4x4 : q.quant_8x8)(dct, mf, bias);
                ASSERT_EQ(0, memcmp(dct, want, n * sizeof(int16_t))) << list << " qp " << qp;
            }
            if (n == 16) {
                // The DC kernels get the position-0 multiplier halved and its offset doubled.
                alignas(16) int16_t dc[16], want[16];
                for (int i = 0; i < 16; i++) {
                    dc[i] = random_coef(rng);
                    // The halved multiplier drops its low bit, so the reference must be given the
                    // same already shifted values as the kernel, not the originals.
                    want[i] = ref_quant(dc[i], mf[0] >> 1, bias[0] << 1);
                }
                q.quant_4x4_dc(dc, mf[0] >> 1, bias[0] << 1);
                ASSERT_EQ(0, memcmp(dc, want, sizeof dc)) << list << " qp " << qp;
                // Only the first four entries are chroma DCs. The other four hold a marker value,
                // which has to survive the call.
                alignas(16) int16_t c2[8];
                for (int i = 0; i < 8; i++)
                    c2[i] = (int16_t)(i < 4 ? random_coef(rng) : 0x5555);
                for (int i = 0; i < 4; i++)
                    want[i] = ref_quant(c2[i], mf[0] >> 1, bias[0] << 1);
                q.quant_2x2_dc(c2, mf[0] >> 1, bias[0] << 1);
                ASSERT_EQ(0, memcmp(c2, want, 4 * sizeof(int16_t))) << list << " qp " << qp;
                for (int i = 4; i < 8; i++)
                    ASSERT_EQ(c2[i], 0x5555) << "written past the four chroma DCs";
            }
        }
    }
}

// Multipliers and offsets anywhere in 16 bits, beyond the rows the tables
// hold: bias + |v| then passes 2^16 and the product passes 2^32.
TEST(Quant, ForwardKernelsEqualTheReferenceForAnySixteenBitFactors)
{
    const ovik_quant_functions q = kernels();
    coef_rng rng(77);
    // Values on both sides of the 16-bit sign bit: 32768 and 65535 become negative if a kernel
    // treats a factor as signed.
    const int extremes[] = {0, 1, 32767, 32768, 65535};
    for (int rep = 0; rep < 200; rep++) {
        alignas(16) int16_t dct[64], want[64];
        uint16_t mf[64], bias[64];
        for (int i = 0; i < 64; i++) {
            // The two low bits of rep choose independently between extreme and uniform factors, so
            // four successive rounds cover each pairing of multiplier and offset: rep 1 has
            // extreme multipliers only, rep 2 extreme offsets only, rep 3 both.
            mf[i] = (uint16_t)(rep & 1 ? extremes[rng.range(0, 4)] : rng.range(0, 65535));
            bias[i] = (uint16_t)(rep & 2 ? extremes[rng.range(0, 4)] : rng.range(0, 65535));
            dct[i] = random_coef(rng);
            want[i] = ref_quant(dct[i], mf[i], bias[i]);
        }
        int16_t dct4[16];
        // The 4x4 kernel works on a copy, leaving dct untouched for the 8x8 call. Both use the
        // same factors, so the first 16 entries of want serve as the 4x4 reference.
        memcpy(dct4, dct, sizeof dct4);
        q.quant_4x4(dct4, mf, bias);
        ASSERT_EQ(0, memcmp(dct4, want, sizeof dct4)) << rep;
        q.quant_8x8(dct, mf, bias);
        ASSERT_EQ(0, memcmp(dct, want, sizeof dct)) << rep;
    }
}

// This constrains the table rows as well as the kernel: by the reference formula, zero maps to
// zero only if bias * mf stays below 65536 at that position. The levels 1 and -1 sit closest to
// that threshold.
TEST(Quant, ZeroStaysZeroAndSignsAreSymmetric)
{
    const ovik_quant_functions q = kernels();
    tables t;
    for (int list = 0; list < 4; list++)
        for (int qp = 0; qp < 52; qp++) {
            const uint16_t *mf = t.h->quant_mf[list] + qp * 16;
            const uint16_t *bias = t.h->quant_bias[list] + qp * 16;
            alignas(16) int16_t zero[16] = {}, plus[16], minus[16];
            for (int i = 0; i < 16; i++) {
                plus[i] = 1;
                minus[i] = -1;
            }
            q.quant_4x4(zero, mf, bias);
            q.quant_4x4(plus, mf, bias);
            q.quant_4x4(minus, mf, bias);
            for (int i = 0; i < 16; i++) {
                ASSERT_EQ(zero[i], 0) << list << " qp " << qp;
                ASSERT_EQ(minus[i], -plus[i]) << list << " qp " << qp;
            }
        }
}

// ---- Dequantisation against the standard's scaling ----

// Residual 4x4 and 8x8 blocks: (c * LevelScale) << (qP / 6 - 4), or with
// rounding >> (4 - qP / 6) below QP 24 (8x8: 6 and 36).
int ref_scale(int c, int ls, int qp, int base)
{
    // From this QP on the scaling is exact. A multiplication by a power of two replaces the left
    // shift because c may be negative, and shifting a negative value left is undefined before
    // C++20.
    if (qp >= 6 * base)
        return c * ls * (1 << (qp / 6 - base));
    // Adds half the divisor and shifts arithmetically, so ties go upwards: c * ls = 13 with a
    // shift of 1 gives 7, while -13 gives -6, not -7.
    return (c * ls + (1 << (base - 1 - qp / 6))) >> (base - qp / 6);
}

// The largest level magnitude whose scaled value stays within 16 bits.
int level_limit(int ls, int qp, int base)
{
    // For ls 160, QP 51 and base 4 the scale is 160 << 8 = 40960, and 524272 / 40960 - 1 = 11;
    // level 11 then scales to 28160. Taking one off leaves room for the rounding term. A scale too
    // large for any level gives 0, and ls must not be zero because it is part of the divisor.
    const int64_t scale = (int64_t)ls << (qp / 6);
    const int64_t limit = (32767LL << base) / scale - 1;
    return (int)(limit < 0 ? 0 : limit > 32767 ? 32767 : limit);
}

TEST(Quant, DequantisationIsTheStandardsScaling)
{
    const ovik_quant_functions q = kernels();
    static const norm_adjust_ref ls;
    ASSERT_TRUE(ls.ok);
    coef_rng rng(812);
    // Weights differ by position and by list, so picking the wrong list or transposing an index
    // tends to change the result. For the 4x4 lists this test reads only the first 16 of the 64
    // entries.
    uint8_t custom[6][64];
    for (auto &l : custom)
        for (auto &w : l)
            w = (uint8_t)rng.range(4, 255);
    const uint8_t *const lists[6] = {custom[0], custom[1], custom[2], custom[3], custom[4], custom[5]};
    tables t(lists);
    for (int list = 0; list < 6; list++) {
        const int n = list < 4 ? 4 : 8;
        for (int qp = 0; qp < 52; qp++)
            for (int rep = 0; rep < 4; rep++) {
                // Levels whose scaled values a legal stream allows (16 bits).
                alignas(16) int16_t dct[64];
                // Wider than the kernel's output, so a result that wrapped to 16 bits would differ
                // from the expected value instead of matching it.
                int want[64];
                for (int u = 0; u < n; u++)
                    for (int v = 0; v < n; v++) {
                        const int i = n * u + v;
                        // Storage is transposed against the reference, which takes the row first:
                        // u is the column and v the row. For n = 4, index 4 means u = 1 and v = 0,
                        // so the factor comes from row 0, column 1.
                        const int s = lists[list][i] * (n == 4 ? ls.at4(qp % 6, v, u) : ls.at8(qp % 6, v, u));
                        const int limit = level_limit(s, qp, n == 4 ? 4 : 6);
                        // The last repetition puts levels at plus or minus the limit, where the
                        // scaled values come closest to the 16-bit range; the others spread over
                        // the interval.
                        const int level = rep == 3 ? (rng.range(0, 1) ? limit : -limit) : rng.range(-limit, limit);
                        dct[i] = (int16_t)level;
                        want[i] = ref_scale(level, s, qp, n == 4 ? 4 : 6);
                    }
                // The 8x8 factors have an array of their own that starts at zero, so lists 4 and 5
                // become 0 and 1 there.
                if (n == 4)
                    q.dequant_4x4(dct, t.h->dequant4_mf[list], qp);
                else
                    q.dequant_8x8(dct, t.h->dequant8_mf[list - 4], qp);
                for (int i = 0; i < n * n; i++)
                    ASSERT_EQ(dct[i], want[i]) << list << " qp " << qp << " i " << i;
            }
    }
}

TEST(Quant, DequantisationShiftCases)
{
    const ovik_quant_functions q = kernels();
    int factors[6][16];
    // An odd factor makes the rounding visible, since halving it leaves a remainder.
    for (auto &row : factors)
        for (int &f : row)
            f = 13;
    // Around the change of direction at QP 24. At QP 23 the shift is right by 1: (13 + 1) >> 1 = 7
    // and (-13 + 1) >> 1 = -6. At QP 24 there is no shift, so 3 * 13 = 39. At QP 51 the shift is
    // left by 4, so 13 becomes 208.
    const struct {
        int qp, in, want;
    } cases[] = {
        {23, 1, 7}, {23, -1, -6}, {24, 3, 39}, {24, -3, -39}, {51, 1, 13 << 4}, {51, -2, -26 * 16},
    };
    for (const auto &c : cases) {
        alignas(16) int16_t d[16];
        for (auto &v : d)
            v = (int16_t)c.in;
        q.dequant_4x4(d, factors, c.qp);
        for (int v : d)
            ASSERT_EQ(v, c.want) << "qp " << c.qp << " of " << c.in;
    }
}

// Intra 16x16 luma DC, after its inverse Hadamard transform: the position-0
// LevelScale, << (qP / 6 - 6) from QP 36, else rounded >> (6 - qP / 6).
TEST(Quant, LumaDcDequantisationIsTheStandardsScaling)
{
    static const norm_adjust_ref ls;
    ASSERT_TRUE(ls.ok);
    coef_rng rng(1610);
    const uint8_t w[6] = {16, 6, 40, 255, 1, 99};
    for (int k = 0; k < 6; k++) {
        // A uniform list is enough, because the expected value depends on the weight at position 0
        // alone. The array is declared before the tables built from it, so it outlives them.
        uint8_t list[16];
        memset(list, w[k], 16);
        const uint8_t *const lists[6] = {list, list, list, list, ovik_cqm_flat16, ovik_cqm_flat16};
        tables t(lists);
        for (int qp = 0; qp < 52; qp++) {
            const int s = w[k] * ls.at4(qp % 6, 0, 0);
            const int limit = level_limit(s, qp, 6);
            alignas(16) int16_t dc[16];
            int want[16];
            for (int i = 0; i < 16; i++) {
                dc[i] = (int16_t)(i == 0 ? limit : i == 1 ? -limit : rng.range(-limit, limit));
                // Base 6 scales the DCs by a quarter of what base 4 would: with s = 160 at QP 0,
                // level 1 gives (160 + 32) >> 6 = 3.
                want[i] = ref_scale(dc[i], s, qp, 6);
            }
            ovik_mb_dequant_4x4_dc(dc, t.h->dequant4_mf[CQM_4IY], qp);
            for (int i = 0; i < 16; i++)
                ASSERT_EQ(dc[i], want[i]) << "weight " << (int)w[k] << " qp " << qp << " i " << i;
        }
    }
}

// ---- Noise reduction ----

TEST(Quant, DenoiseShrinksFromIndexOneAndSumsMagnitudes)
{
    const ovik_quant_functions q = kernels();
    coef_rng rng(55);
    for (int n : {16, 64}) {
        for (int rep = 0; rep < 50; rep++) {
            alignas(16) int16_t dct[64], want[64];
            uint32_t sum[64], want_sum[64];
            uint16_t offset[64];
            for (int i = 0; i < n; i++) {
                dct[i] = random_coef(rng);
                // In the first round the offset exceeds the largest possible magnitude, 32768, so
                // each coefficient after index 0 must become zero.
                offset[i] = (uint16_t)(rep == 0 ? 65535 : rng.range(0, 700));
                // The second round starts the sums 16 below 2^32, so larger magnitudes make them
                // wrap. Unsigned arithmetic defines that wrap, and the kernel has to reproduce it.
                sum[i] = want_sum[i] = rep == 1 ? 0xFFFFFFF0u : rng.next();
            }
            for (int i = 0; i < n; i++) {
                const int a = std::abs(dct[i]);
                // With offset 4, 10 becomes 6, -10 becomes -6, and 3 or 4 become 0, so the sign
                // never flips. Index 0 keeps its value and its sum. The sums take the magnitude
                // from before the shrinking.
                want[i] = i == 0 ? dct[i] : (int16_t)(a <= offset[i] ? 0 : dct[i] < 0 ? -(a - offset[i]) : a - offset[i]);
                if (i)
                    want_sum[i] += (uint32_t)a;
            }
            q.denoise_dct(dct, sum, offset, n);
            ASSERT_EQ(0, memcmp(dct, want, n * sizeof(int16_t))) << n << " " << rep;
            ASSERT_EQ(0, memcmp(sum, want_sum, n * sizeof(uint32_t))) << n << " " << rep;
        }
    }
}

// ---- Decimation ----

// Runs counted upwards from the first coefficient: each non-zero level scores
// the table entry of the zeros just before it.
int ref_decimate(const int16_t *l, int n, const uint8_t *table)
{
    int score = 0, run = 0;
    for (int i = 0; i < n; i++) {
        if (l[i] == 0) {
            run++;
            continue;
        }
        // One level beyond plus or minus 1 settles the block: the score so far is dropped and 9 is
        // returned.
        if (l[i] > 1 || l[i] < -1)
            return 9;
        // Levels at 0 and 3 have runs of 0 and 2 and score 3 + 2 = 5 with the 4x4 table. Zeros
        // after the last level add nothing.
        score += table[run];
        run = 0;
    }
    return score;
}

TEST(Quant, DecimationScoresEqualTheReference)
{
    const ovik_quant_functions q = kernels();
    coef_rng rng(9);
    for (int rep = 0; rep < 3000; rep++) {
        alignas(16) int16_t l[64];
        // Larger values thin out the non-zero levels, so the rounds range from short runs to long
        // ones.
        const int density = rng.range(2, 24);
        for (int i = 0; i < 64; i++) {
            const int r = rng.range(0, density);
            // Levels that may exceed 1 are drawn seldom; otherwise nearly each block would score 9
            // and the run table would hardly be tested.
            l[i] = (int16_t)(r == 0 ? (rng.range(0, 1) ? 1 : -1) : r == 1 && rng.range(0, 7) == 0 ? rng.range(-300, 300) : 0);
        }
        ASSERT_EQ(q.decimate_score16(l), ref_decimate(l, 16, ovik_decimate_table4)) << rep;
        // The 15-coefficient kernel receives the whole block and skips index 0 itself, so the
        // reference starts one entry later.
        ASSERT_EQ(q.decimate_score15(l), ref_decimate(l + 1, 15, ovik_decimate_table4)) << rep;
        ASSERT_EQ(q.decimate_score64(l), ref_decimate(l, 64, ovik_decimate_table8)) << rep;
    }
}

TEST(Quant, DecimationCases)
{
    const ovik_quant_functions q = kernels();
    struct score_case {
        int n; // 15, 16 or 64
        // The -1 terminator is required: omitted pairs are zero-initialised, and the loop below
        // would read them as level 0 at index 0.
        int levels[8][2]; // index, level; {-1} ends
        int want;
    };
    // Indices count from the start of the block even for the 15-coefficient kernel. So its level 7
    // at index 0 is ignored and scores 0, and its level at index 1 has a run of 0 and scores 3.
    const score_case cases[] = {
        {16, {{0, 1}, {-1}}, 3},          {16, {{0, -1}, {-1}}, 3},
        {16, {{5, 1}, {-1}}, 1},          {16, {{6, -1}, {-1}}, 0},
        {16, {{15, 1}, {-1}}, 0},         {16, {{0, 1}, {3, 1}, {-1}}, 5},
        {16, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {-1}}, 12},
        {16, {{9, 2}, {-1}}, 9},          {16, {{0, 1}, {12, -5}, {-1}}, 9},
        {16, {{-1}}, 0},                  {15, {{0, 7}, {-1}}, 0},
        {15, {{1, 1}, {-1}}, 3},          {64, {{3, 1}, {-1}}, 3},
        {64, {{30, 1}, {-1}}, 0},         {64, {{63, 2}, {-1}}, 9},
    };
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        alignas(16) int16_t l[64] = {};
        for (int k = 0; cases[c].levels[k][0] >= 0; k++)
            l[cases[c].levels[k][0]] = (int16_t)cases[c].levels[k][1];
        const int got = cases[c].n == 15 ? q.decimate_score15(l) : cases[c].n == 16 ? q.decimate_score16(l)
                                                                                   : q.decimate_score64(l);
        EXPECT_EQ(got, cases[c].want) << "case " << c;
    }
}

TEST(Quant, InitFillsThePortableKernels)
{
    ovik_quant_functions q;
    // Cleared first, so that an entry the init function leaves unset reads as null in the check
    // below.
    memset(&q, 0, sizeof q);
    // Even with this CPU flag passed in, the noise reduction and decimation entries must be the
    // portable functions. The other six are checked only for being set.
    ovik_quant_init(nullptr, OVIK_CPU_ALTIVEC, &q);
    EXPECT_TRUE(q.quant_8x8 && q.quant_4x4 && q.quant_4x4_dc && q.quant_2x2_dc && q.dequant_4x4 && q.dequant_8x8);
    EXPECT_EQ(q.denoise_dct, ovik_denoise_dct);
    EXPECT_EQ(q.decimate_score15, ovik_decimate_score15);
    EXPECT_EQ(q.decimate_score16, ovik_decimate_score16);
    EXPECT_EQ(q.decimate_score64, ovik_decimate_score64);
}

// ---- Round trip ----

// Transform, quantise, dequantise and inverse-transform random residuals at
// the finest QPs: the reconstruction comes back within a step of the source.
// A wrong layout, class or scale anywhere on the way shows as a large error.
TEST(Quant, RoundTripThroughTransformAndQuantisation)
{
    ovik_dct_functions d;
    ovik_dct_init(0, &d);
    const ovik_quant_functions q = kernels();
    coef_rng rng(7);
    uint8_t custom[64];
    for (auto &w : custom)
        w = (uint8_t)rng.range(8, 24);
    // The lists looped over below pair a random list with a fixed one for each block size: 0 and 1
    // for 4x4, 4 and 5 for 8x8.
    const uint8_t *const lists[6] = {custom, ovik_cqm_flat16, custom, ovik_cqm_flat16, custom, ovik_cqm_jvt8p};
    tables t(lists);
    for (int list : {0, 1, 4, 5}) {
        const int n = list < 4 ? 4 : 8;
        for (int qp = 0; qp < 4; qp++)
            for (int rep = 0; rep < 30; rep++) {
                // The two buffers have different strides, 16 for the source and 32 for the
                // reconstruction. rec starts as a random prediction and is turned into the
                // reconstruction in place.
                alignas(16) uint8_t enc[8 * 16], rec[8 * 32];
                for (int y = 0; y < 8; y++)
                    for (int x = 0; x < 8; x++) {
                        enc[y * 16 + x] = (uint8_t)rng.range(0, 255);
                        rec[y * 32 + x] = (uint8_t)rng.range(0, 255);
                    }
                alignas(16) int16_t dct[64];
                if (n == 4) {
                    // The coefficients describe enc minus rec, so rec must stay unchanged until
                    // the inverse transform adds the decoded residual back to it.
                    d.sub4x4_dct(dct, enc, rec);
                    q.quant_4x4(dct, t.h->quant_mf[list] + qp * 16, t.h->quant_bias[list] + qp * 16);
                    q.dequant_4x4(dct, t.h->dequant4_mf[list], qp);
                    d.add4x4_idct(rec, dct);
                } else {
                    d.sub8x8_dct8(dct, enc, rec);
                    q.quant_8x8(dct, t.h->quant_mf[list] + qp * 64, t.h->quant_bias[list] + qp * 64);
                    q.dequant_8x8(dct, t.h->dequant8_mf[list - 4], qp);
                    d.add8x8_idct8(rec, dct);
                }
                // Only the n by n block that was coded is compared; for 4x4 the rest of the random
                // 8x8 area is unrelated data. The pixels are promoted to int, so the difference
                // can be negative before abs.
                for (int y = 0; y < n; y++)
                    for (int x = 0; x < n; x++)
                        ASSERT_LE(std::abs(rec[y * 32 + x] - enc[y * 16 + x]), 2)
                            << "list " << list << " qp " << qp << " at " << x << "," << y;
            }
    }
}

} // namespace

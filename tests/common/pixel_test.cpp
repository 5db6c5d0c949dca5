// Block metrics against plain references: the Hadamard metrics through
// explicit matrix products, SSIM through its formula, and the whole-area
// metrics and candidate filters through sample-by-sample loops.
#include "common/pixel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/rng.h"

namespace {

using rng = test_rng; // fixed-seed: identical on every platform

// A plane of samples with a given pattern; blocks are read from it at any offset.
enum pattern { RANDOM, ZERO, FULL, ALTERNATING, RANDOM_EXTREME };
// Indexed by the pattern enum for failure messages, so its entries must stay in the enum's order.
const char *pattern_names[] = {"random", "zero", "full", "alternating", "random_extreme"};

// The stride equals the width, with no padding, so a test sizes its planes to hold the offset plus
// the largest block it reads. The same pattern, size and seed give the same samples.
struct plane {
    int stride;
    std::vector<uint8_t> buf;
    plane(int w, int h, pattern p, uint32_t seed) : stride(w), buf(w * h)
    {
        rng r(seed);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                uint8_t &v = buf[y * w + x];
                switch (p) {
                case RANDOM: v = (uint8_t)r.byte(); break;
                case ZERO: v = 0; break;
                case FULL: v = 255; break;
                case ALTERNATING: v = ((x + y) & 1) ? 255 : 0; break;
                // One drawn bit picks black or white, which gives differences of -255, 0 and 255
                // in random order and so drives the transforms towards their largest intermediate
                // values.
                case RANDOM_EXTREME: v = (r.next() >> 31) ? 255 : 0; break;
                }
            }
    }
    // There is no bounds check. With 16x16 blocks, x + 16 must not exceed the width, nor y + 16
    // the height.
    uint8_t *at(int x, int y) { return buf.data() + y * stride + x; }
};

// Both samples are promoted to int before the subtraction, so the result is signed, from -255 to
// 255, and does not wrap.
int diff(const uint8_t *a, int sa, const uint8_t *b, int sb, int x, int y)
{
    return a[y * sa + x] - b[y * sb + x];
}

int ref_sad(const uint8_t *a, int sa, const uint8_t *b, int sb, int w, int h)
{
    int s = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            s += std::abs(diff(a, sa, b, sb, x, y));
    return s;
}

int64_t ref_ssd(const uint8_t *a, int sa, const uint8_t *b, int sb, int w, int h)
{
    int64_t s = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            s += diff(a, sa, b, sb, x, y) * diff(a, sa, b, sb, x, y);
    return s;
}

// Sylvester Hadamard matrix of order n (1, 2, 4, 8): entry (i, j) is
// (-1)^popcount(i & j).
int hadamard_entry(int i, int j)
{
    // Only the parity of the common bits matters. For (3, 5), 3 & 5 = 1 has one bit, so the entry
    // is -1; for (3, 7), 3 & 7 = 3 has two, so it is 1.
    int v = i & j, bits = 0;
    while (v) {
        bits += v & 1;
        v >>= 1;
    }
    return (bits & 1) ? -1 : 1;
}

// Sum of |H * D * H'| for the n x n matrix D.
int64_t hadamard_abs_sum(const std::vector<int> &d, int n)
{
    // t receives H * D and u receives t * H'. The second product reads entry (j, k), which is H'
    // at (k, j). A constant block of value v leaves one non-zero coefficient, n * n * v, so a 4x4
    // block of ones sums to 16.
    std::vector<int64_t> t(n * n, 0), u(n * n, 0);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            for (int k = 0; k < n; k++)
                t[i * n + j] += hadamard_entry(i, k) * d[k * n + j];
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            for (int k = 0; k < n; k++)
                u[i * n + j] += t[i * n + k] * hadamard_entry(j, k);
    int64_t s = 0;
    for (int64_t v : u)
        s += v < 0 ? -v : v;
    return s;
}

// Total of the n x n Hadamard magnitudes over every n x n sub-block of the
// w x h difference (or of the samples of a alone when b is null).
int64_t hadamard_total(const uint8_t *a, int sa, const uint8_t *b, int sb, int w, int h, int n)
{
    // w and h must be multiples of n, since the loops step by whole sub-blocks and would read past
    // the area otherwise. The raw magnitudes are returned unscaled, so each caller applies its own
    // shift once, over the whole area.
    int64_t total = 0;
    for (int by = 0; by < h; by += n)
        for (int bx = 0; bx < w; bx += n) {
            std::vector<int> d(n * n);
            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++)
                    d[y * n + x] = b ? diff(a, sa, b, sb, bx + x, by + y) : a[(by + y) * sa + bx + x];
            total += hadamard_abs_sum(d, n);
        }
    return total;
}

// The halving loses nothing: the 16 coefficients of a 4x4 block share the parity of the sum of its
// differences, so their magnitudes add up to an even number.
int ref_satd(const uint8_t *a, int sa, const uint8_t *b, int sb, int w, int h)
{
    return (int)(hadamard_total(a, sa, b, sb, w, h, 4) / 2);
}

// Rounding is applied to the total of the whole partition, not per 8x8 block; the two can differ
// by one, as Sa8dRoundsOnceOverThePartition shows.
int ref_sa8d(const uint8_t *a, int sa, const uint8_t *b, int sb, int w, int h)
{
    return (int)((hadamard_total(a, sa, b, sb, w, h, 8) + 2) >> 2);
}

// The table is rebuilt before each test, so a test may alter its own copy without affecting the
// others.
struct PixelTest : ::testing::Test {
    ovik_pixel_functions pf;
    void SetUp() override
    {
        std::memset(&pf, 0xA5, sizeof pf);  // init must clear what it does not fill
        ovik_pixel_init(0, &pf);
    }
};

// Pairs of patterns for the two blocks, and the offsets that make them unaligned.
struct pair_case {
    pattern p1, p2;
};
// ZERO against FULL and its reverse reach the extreme differences of both signs, while FULL
// against FULL must cancel to zero even though the samples are at their maximum.
const pair_case pair_cases[] = {
    {RANDOM, RANDOM}, {ZERO, FULL}, {FULL, ZERO}, {ALTERNATING, ZERO}, {ALTERNATING, FULL},
    {RANDOM_EXTREME, RANDOM_EXTREME}, {RANDOM, ZERO}, {FULL, FULL},
};
// The second block uses the pair swapped, with 2 added to its x. For {13, 5} the blocks start at
// (13, 5) and (7, 13), so their alignments differ from each other.
const int offsets[][2] = {{0, 0}, {1, 3}, {7, 2}, {13, 5}};

TEST_F(PixelTest, BlockComparesEqualReferenceAtEverySize)
{
    // Each plane takes a fresh seed; with a shared one, two RANDOM planes would hold the same
    // sample sequence.
    int seed = 1;
    for (const pair_case &pc : pair_cases) {
        for (const auto &off : offsets) {
            // The widths differ, 48 and 37, so a function that uses one stride for both blocks
            // gives a wrong result. The odd width also changes the alignment from row to row.
            plane a(48, 40, pc.p1, seed++), b(37, 41, pc.p2, seed++);
            const uint8_t *p1 = a.at(off[0], off[1]);
            const uint8_t *p2 = b.at(off[1] + 2, off[0]);
            for (int i = 0; i < 7; i++) {
                int w = ovik_pixel_size[i].w, h = ovik_pixel_size[i].h;
                SCOPED_TRACE(::testing::Message() << pattern_names[pc.p1] << "/" << pattern_names[pc.p2]
                                                  << " offset " << off[0] << " size " << w << "x" << h);
                EXPECT_EQ(pf.sad[i](p1, a.stride, p2, b.stride), ref_sad(p1, a.stride, p2, b.stride, w, h));
                EXPECT_EQ(pf.mbcmp_sad[i](p1, a.stride, p2, b.stride), ref_sad(p1, a.stride, p2, b.stride, w, h));
                EXPECT_EQ(pf.ssd[i](p1, a.stride, p2, b.stride), ref_ssd(p1, a.stride, p2, b.stride, w, h));
                EXPECT_EQ(pf.satd[i](p1, a.stride, p2, b.stride), ref_satd(p1, a.stride, p2, b.stride, w, h));
                // Symmetric in the two blocks: callers pass both orders.
                EXPECT_EQ(pf.satd[i](p2, b.stride, p1, a.stride), pf.satd[i](p1, a.stride, p2, b.stride));
                // sa8d is built from 8x8 transforms, so it is checked only for the sizes that
                // whole 8x8 blocks can tile.
                if (i <= PIXEL_8x8) {
                    EXPECT_EQ(pf.sa8d[i](p1, a.stride, p2, b.stride), ref_sa8d(p1, a.stride, p2, b.stride, w, h));
                    EXPECT_EQ(pf.sa8d[i](p2, b.stride, p1, a.stride), pf.sa8d[i](p1, a.stride, p2, b.stride));
                }
            }
        }
    }
}

TEST_F(PixelTest, ZeroBlockWithStrideZero)
{
    // The psychovisual costs compare against one zero row read with stride 0.
    plane a(16, 16, RANDOM, 99);
    // Sixteen bytes are enough for a block of up to 16 columns, because with stride 0 each row
    // rereads the same ones. A metric must therefore take its row step from the argument and not
    // assume it is at least the block width.
    static const uint8_t zero[16] = {};
    for (int i = 0; i < 7; i++) {
        int w = ovik_pixel_size[i].w, h = ovik_pixel_size[i].h;
        EXPECT_EQ(pf.satd[i](a.at(0, 0), 16, zero, 0), ref_satd(a.at(0, 0), 16, zero, 0, w, h));
        if (i <= PIXEL_8x8) {
            EXPECT_EQ(pf.sa8d[i](a.at(0, 0), 16, zero, 0), ref_sa8d(a.at(0, 0), 16, zero, 0, w, h));
        }
    }
}

TEST_F(PixelTest, ConstantDifferences)
{
    // The sign decides which block holds the value, so the difference is exactly v: for -7, a is 0
    // and b is 7.
    for (int v : {1, 7, -7, 255, -255}) {
        uint8_t a[16 * 16], b[16 * 16];
        std::memset(a, v > 0 ? v : 0, sizeof a);
        std::memset(b, v > 0 ? 0 : -v, sizeof b);
        // A constant 4x4 block has the single coefficient 16 * v, halved to 8 * |v|. For 8x8 it is
        // 64 * v, and (64 * |v| + 2) >> 2 gives 16 * |v|. The 16x16 satd adds up sixteen 4x4
        // blocks.
        EXPECT_EQ(pf.satd[PIXEL_4x4](a, 16, b, 16), 8 * std::abs(v)) << v;
        EXPECT_EQ(pf.sa8d[PIXEL_8x8](a, 16, b, 16), 16 * std::abs(v)) << v;
        EXPECT_EQ(pf.satd[PIXEL_16x16](a, 16, b, 16), 16 * 8 * std::abs(v)) << v;
        for (int i = 0; i < 7; i++) {
            EXPECT_EQ(pf.sad[i](a, 16, a, 16), 0);
            EXPECT_EQ(pf.ssd[i](a, 16, a, 16), 0);
            EXPECT_EQ(pf.satd[i](a, 16, a, 16), 0);
        }
    }
}

// With both totals equal to 6, the partition gives (12 + 2) >> 2 = 3, while each block alone gives
// (6 + 2) >> 2 = 2, together 4. Hence the "- 1" in the second check.
TEST_F(PixelTest, Sa8dRoundsOnceOverThePartition)
{
    // Find random 16x8 pairs whose two 8x8 totals both leave 2 modulo 4: the
    // partition result is one less than the sum of per-block roundings.
    rng r(5);
    int found = 0;
    for (int tries = 0; tries < 2000 && found < 3; tries++) {
        uint8_t a[16 * 8], b[16 * 8];
        for (int i = 0; i < 16 * 8; i++) {
            a[i] = (uint8_t)r.byte();
            b[i] = (uint8_t)r.byte();
        }
        int64_t t1 = hadamard_total(a, 16, b, 16, 8, 8, 8), t2 = hadamard_total(a + 8, 16, b + 8, 16, 8, 8, 8);
        if (t1 % 4 != 2 || t2 % 4 != 2)
            continue;
        found++;
        int got = pf.sa8d[PIXEL_16x8](a, 16, b, 16);
        EXPECT_EQ(got, (t1 + t2 + 2) >> 2);
        EXPECT_EQ(got, pf.sa8d[PIXEL_8x8](a, 16, b, 16) + pf.sa8d[PIXEL_8x8](a + 8, 16, b + 8, 16) - 1);
    }
    // Without this check the test would pass without comparing anything if no pair met the
    // condition.
    EXPECT_EQ(found, 3);
}

TEST_F(PixelTest, Variance)
{
    for (pattern p : {RANDOM, ZERO, FULL, ALTERNATING, RANDOM_EXTREME}) {
        for (int idx : {PIXEL_16x16, PIXEL_8x8}) {
            plane a(35, 20, p, 11 + p);
            // The width serves as the height too, because both tested sizes are square.
            int n = ovik_pixel_size[idx].w;
            const uint8_t *pix = a.at(3, 1);
            // 32 bits are enough: a full 16x16 block has s = 65280, and s * s = 4261478400 still
            // fits in an unsigned 32-bit value.
            uint32_t s = 0, q = 0;
            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++) {
                    s += pix[y * a.stride + x];
                    q += pix[y * a.stride + x] * pix[y * a.stride + x];
                }
            // The preset value makes the test fail if the function returns the variance but leaves
            // the sum unwritten.
            uint32_t sum = 12345;
            uint32_t var = pf.var[idx](pix, a.stride, &sum);
            EXPECT_EQ(sum, s) << pattern_names[p] << " " << n;
            EXPECT_EQ(var, q - (s * s) / (n * n)) << pattern_names[p] << " " << n;
            if (p == FULL) {
                EXPECT_EQ(sum, 255u * n * n);
                EXPECT_EQ(var, 0u);
            }
        }
    }
}

// Samples are not negative, so the DC coefficient of each sub-block equals its sample sum, and
// over the area these add up to s. Subtracting s leaves the AC magnitudes. The 8x8 energy, shifted
// by 2, goes in the upper 32 bits and the 4x4 energy, shifted by 1, in the lower.
uint64_t ref_hadamard_ac(const uint8_t *pix, int stride, int w, int h)
{
    int64_t s = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            s += pix[y * stride + x];
    int64_t ac4 = hadamard_total(pix, stride, nullptr, 0, w, h, 4) - s;
    int64_t ac8 = hadamard_total(pix, stride, nullptr, 0, w, h, 8) - s;
    return ((uint64_t)(ac8 >> 2) << 32) + (uint64_t)(ac4 >> 1);
}

TEST_F(PixelTest, HadamardAcEnergy)
{
    for (pattern p : {RANDOM, ZERO, FULL, ALTERNATING, RANDOM_EXTREME}) {
        plane a(40, 40, p, 21 + p);
        // Only the first four sizes are used, since the 8x8 half of the result needs whole 8x8
        // blocks.
        for (int i = 0; i < 4; i++) {
            const uint8_t *pix = a.at(5, 3);
            EXPECT_EQ(pf.hadamard_ac[i](pix, a.stride),
                      ref_hadamard_ac(pix, a.stride, ovik_pixel_size[i].w, ovik_pixel_size[i].h))
                << pattern_names[p] << " size " << i;
            // Flat blocks have no coefficient besides DC, so both halves must vanish whatever the
            // brightness.
            if (p == ZERO || p == FULL) {
                EXPECT_EQ(pf.hadamard_ac[i](pix, a.stride), 0u);
            }
        }
    }
    // The checkerboard has 32 samples of 255, so s = 8160. Each transform size yields a DC total
    // and one equal AC total of 8160. After s is subtracted, 8160 >> 2 = 2040 for 8x8 and 8160 >>
    // 1 = 4080 for 4x4.
    plane checker(8, 8, ALTERNATING, 0);
    uint64_t r = pf.hadamard_ac[PIXEL_8x8](checker.at(0, 0), 8);
    EXPECT_EQ(r >> 32, 2040u);
    EXPECT_EQ(r & 0xffffffffu, 4080u);
}

TEST_F(PixelTest, TableLayoutAfterInit)
{
    // SetUp fills the table with 0xA5 bytes first, so a null here proves that init cleared the
    // entry and did not just leave it alone.
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(pf.mbcmp[i], nullptr);
        EXPECT_EQ(pf.subpel_cmp[i], nullptr);
        EXPECT_EQ(pf.fullpel_cmp[i], nullptr);
        EXPECT_EQ(pf.fullpel_cmp_x3[i], nullptr);
        EXPECT_EQ(pf.fullpel_cmp_x4[i], nullptr);
        EXPECT_NE(pf.sad_x3[i], nullptr);
        EXPECT_NE(pf.sad_x4[i], nullptr);
        EXPECT_NE(pf.satd_x3[i], nullptr);
        EXPECT_NE(pf.satd_x4[i], nullptr);
    }
    EXPECT_EQ(pf.var[PIXEL_16x8], nullptr);
    EXPECT_EQ(pf.var[PIXEL_8x16], nullptr);
    EXPECT_EQ(pf.intra_cmp_x3_16x16, nullptr);
    EXPECT_EQ(pf.intra_satd_x3_16x16, nullptr);
    EXPECT_EQ(pf.intra_sad_x3_8x8, nullptr);
    // Addresses are compared, so a size must share exactly the listed function. CandidateFilters
    // relies on this layout when it picks the one-, two- and four-sum filters by block size.
    const ovik_pixel_ads_t ads[7] = {ovik_pixel_ads4, ovik_pixel_ads2, ovik_pixel_ads2, ovik_pixel_ads1,
                                     ovik_pixel_ads2, ovik_pixel_ads2, ovik_pixel_ads1};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(pf.ads[i], ads[i]) << i;
}

// ---- SSIM ----

void ref_ssim_core(const uint8_t *a, int sa, const uint8_t *b, int sb, int out[4])
{
    // The four outputs are the sum of a, the sum of b, the sum of both squares together and the
    // sum of products. They are plain sums, so adding those of four 4x4 blocks gives those of the
    // 8x8 window.
    out[0] = out[1] = out[2] = out[3] = 0;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            int p = a[y * sa + x], q = b[y * sb + x];
            out[0] += p;
            out[1] += q;
            out[2] += p * p + q * q;
            out[3] += p * q;
        }
}

// SSIM of one 8x8 window from its sums, as single-precision operations.
float ref_window(const int s[4])
{
    // Scaling by the 64 samples of the window avoids a division and keeps these terms exact
    // integers. For identical blocks vars equals 2 * covar and s[0] equals s[1], so num equals den
    // and the result is exactly 1.
    int vars = 64 * s[2] - s[0] * s[0] - s[1] * s[1];
    int covar = 64 * s[3] - s[0] * s[1];
    float num = (float)(2 * s[0] * s[1] + 416) * (float)(2 * covar + 235963);
    float den = (float)(s[0] * s[0] + s[1] * s[1] + 416) * (float)(vars + 235963);
    return num / den;
}

TEST_F(PixelTest, SsimCoreAndEnd)
{
    for (pattern p : {RANDOM, ALTERNATING, FULL}) {
        plane a(30, 12, p, 31), b(33, 12, RANDOM, 32);
        int sums[2][4];
        // One call covers two 4x4 blocks side by side, so sums[z] belongs to the block that starts
        // 4 * z samples further right.
        pf.ssim_4x4x2_core(a.at(1, 2), a.stride, b.at(3, 1), b.stride, sums);
        for (int z = 0; z < 2; z++) {
            int r[4];
            ref_ssim_core(a.at(1 + 4 * z, 2), a.stride, b.at(3 + 4 * z, 1), b.stride, r);
            for (int k = 0; k < 4; k++)
                EXPECT_EQ(sums[z][k], r[k]) << pattern_names[p] << " z " << z << " k " << k;
        }
    }

    // Two rows of five block sums: count windows from four pairs of blocks.
    // Dark blocks (samples 0..3) make the stabilising constants matter.
    rng r(7);
    for (int dark = 0; dark < 2; dark++) {
        int row0[5][4], row1[5][4];
        for (int i = 0; i < 5; i++) {
            plane a(8, 4, RANDOM, r.next()), b(8, 4, RANDOM, r.next());
            if (dark)
                for (auto *pl : {&a, &b})
                    for (auto &v : pl->buf)
                        v &= 3;
            // The two halves of one plane supply the upper and lower block. They need not be real
            // neighbours, as ssim_end4 receives only sums.
            ref_ssim_core(a.at(0, 0), 8, b.at(0, 0), 8, row0[i]);
            ref_ssim_core(a.at(4, 0), 8, b.at(4, 0), 8, row1[i]);
        }
        EXPECT_EQ(pf.ssim_end4(row0, row1, 0), 0.0f);
        for (int count = 1; count <= 4; count++) {
            // The sum is kept in float and added from left to right, because the comparison below
            // is exact and another order or precision could round differently.
            float acc = 0.0f;
            for (int i = 0; i < count; i++) {
                int s[4];
                for (int k = 0; k < 4; k++)
                    s[k] = row0[i][k] + row0[i + 1][k] + row1[i][k] + row1[i + 1][k];
                acc += ref_window(s);
            }
            EXPECT_EQ(pf.ssim_end4(row0, row1, count), acc) << count;
        }
    }
}

// The sum of the SSIM of every 8x8 window whose corners are 4 samples apart.
double ref_ssim_wxh(const uint8_t *a, int sa, const uint8_t *b, int sb, int w, int h)
{
    // Each window is summed directly from its 64 samples, without going through 4x4 blocks, so an
    // error in combining block sums cannot cancel out. A 30x22 area has 7 x 5 whole blocks and so
    // 6 x 4 = 24 windows; leftover columns and rows are ignored.
    double acc = 0;
    for (int y = 0; y + 1 < h / 4; y++)
        for (int x = 0; x + 1 < w / 4; x++) {
            int s[4] = {0, 0, 0, 0};
            for (int j = 0; j < 8; j++)
                for (int i = 0; i < 8; i++) {
                    int p = a[(4 * y + j) * sa + 4 * x + i], q = b[(4 * y + j) * sb + 4 * x + i];
                    s[0] += p;
                    s[1] += q;
                    s[2] += p * p + q * q;
                    s[3] += p * q;
                }
            acc += ref_window(s);
        }
    return acc;
}

TEST_F(PixelTest, SsimOfAnArea)
{
    struct {
        int w, h;
    } sizes[] = {{64, 48}, {36, 20}, {30, 22}, {8, 8}, {7, 40}, {40, 7}, {0, 0}};
    for (const auto &sz : sizes) {
        // Planes are padded: the last core call of a row with an odd block
        // count reads 4 samples beyond the area.
        plane a(sz.w + 8 + 3, sz.h + 2, RANDOM, 41), b(sz.w + 8 + 1, sz.h + 1, RANDOM, 42);
        plane c = a;
        rng r(43);
        for (auto &v : c.buf)  // a slightly distorted copy of a
            v = (uint8_t)std::min(255, std::max(0, v + (int)(r.next() % 9) - 4));
        int w4 = sz.w / 4, h4 = sz.h / 4;
        // The guard is needed for tiny areas: for 0x0 the bare product would be (-1) * (-1) = 1
        // window instead of none.
        int windows = w4 > 1 && h4 > 1 ? (w4 - 1) * (h4 - 1) : 0;
        SCOPED_TRACE(::testing::Message() << sz.w << "x" << sz.h);

        // An area against itself scores exactly 1 per window, so the unnormalised total equals the
        // window count, 15 * 11 = 165 for 64x48, and can be compared without a tolerance.
        EXPECT_EQ(ovik_pixel_ssim_wxh(&pf, a.at(1, 1), a.stride, a.at(1, 1), a.stride, sz.w, sz.h), (float)windows);
        float got = ovik_pixel_ssim_wxh(&pf, a.at(2, 1), a.stride, b.at(1, 0), b.stride, sz.w, sz.h);
        double want = ref_ssim_wxh(a.at(2, 1), a.stride, b.at(1, 0), b.stride, sz.w, sz.h);
        // The tolerance grows with the number of windows because the function returns a float
        // while the reference accumulates in double.
        EXPECT_NEAR(got, want, 1e-5 * (windows + 1));
        got = ovik_pixel_ssim_wxh(&pf, a.at(0, 0), a.stride, c.at(0, 0), c.stride, sz.w, sz.h);
        want = ref_ssim_wxh(a.at(0, 0), a.stride, c.at(0, 0), c.stride, sz.w, sz.h);
        EXPECT_NEAR(got, want, 1e-5 * (windows + 1));
        if (windows == 0) {
            EXPECT_EQ(got, 0.0f);
        }
    }
}

// ---- Whole-area SSD ----

TEST_F(PixelTest, SsdOfAnAreaCoversEverySampleOnce)
{
    // The list mixes exact multiples of 16 with sizes that leave a remainder in one or both
    // directions, areas smaller than any block, and empty ones, which must give 0.
    struct {
        int w, h;
    } sizes[] = {{64, 48}, {7, 5}, {33, 17}, {16, 16}, {24, 40}, {15, 31}, {8, 8}, {1, 1}, {0, 9}, {9, 0}};
    // 64-byte aligned backing store so the aligned case really is aligned.
    alignas(64) static uint8_t buf1[80 * 64], buf2[80 * 64];
    rng r(51);
    for (auto &v : buf1)
        v = (uint8_t)r.byte();
    for (auto &v : buf2)
        v = (uint8_t)r.byte();
    for (const auto &sz : sizes) {
        SCOPED_TRACE(::testing::Message() << sz.w << "x" << sz.h);
        int64_t aligned = ovik_pixel_ssd_wxh(&pf, buf1, 80, buf2, 80, sz.w, sz.h);
        EXPECT_EQ(aligned, ref_ssd(buf1, 80, buf2, 80, sz.w, sz.h));
        // The odd stride of 79 moves each row of the first area to another alignment, whereas the
        // stride of 80 above keeps the rows 16-byte aligned.
        int64_t unaligned = ovik_pixel_ssd_wxh(&pf, buf1 + 3, 79, buf2 + 1, 80, sz.w, sz.h);
        EXPECT_EQ(unaligned, ref_ssd(buf1 + 3, 79, buf2 + 1, 80, sz.w, sz.h));
    }
    // Equal areas aligned and not: the tiling never changes the sum.
    std::memcpy(buf2 + 5, buf1, 64 * 50);
    // Both areas are read with stride 64 here, matching the contiguous copy of 64 * 50 bytes, of
    // which 48 rows are compared.
    EXPECT_EQ(ovik_pixel_ssd_wxh(&pf, buf1, 64, buf2 + 5, 64, 64, 48), 0);
}

TEST_F(PixelTest, SsdOfAnAreaGoesThroughTheTable)
{
    // The whole-area sums reach their tiles through the given table, so a
    // vector variant stored there is used; a table of doubled 16x16 tiles shows it.
    alignas(16) static uint8_t a[32 * 32], b[32 * 32];
    std::memset(b, 1, sizeof b);
    // The replacement goes into a copy, which is also the table passed to the call, so a tile
    // reached by a direct call would not be doubled.
    ovik_pixel_functions t = pf;
    t.ssd[PIXEL_16x16] = [](const uint8_t *p1, int s1, const uint8_t *p2, int s2) {
        return 2 * ovik_pixel_ssd_16x16(p1, s1, p2, s2);
    };
    // Each sample differs by 1, so the true sum is 1024; four doubled 16x16 tiles give 2048. In
    // the unaligned call below, the undoubled 256 shows that the replaced entry was not used.
    EXPECT_EQ(ovik_pixel_ssd_wxh(&t, a, 32, b, 32, 32, 32), 2 * 32 * 32);
    EXPECT_EQ(ovik_pixel_ssd_wxh(&t, a + 1, 32, b, 32, 16, 16), 16 * 16);  // unaligned: no 16x16 tile
}

// ---- Candidate filters ----

TEST_F(PixelTest, CandidateFilters)
{
    rng r(61);
    const int count = 40, delta = 50;
    // The furthest sum read by the reference is at i + delta + 8, which is 97 for i = 39, inside
    // the 106 entries.
    uint16_t sums[count + delta + 8 + 8];
    uint16_t cost[count];
    for (auto &s : sums)
        s = (uint16_t)(r.next() % 4096);
    for (auto &c : cost)
        c = (uint16_t)(r.next() % 64);
    const int dc[4] = {2000, 1000, 3000, 500};

    // This is the full cost of candidate i: its entry in cost plus one absolute difference per DC.
    // Kind 2 pairs the second DC with the sum delta entries on; kind 4 also uses the sums 8
    // entries on, in both rows.
    auto ref_cost = [&](int kind, int i) {
        int c = std::abs(dc[0] - sums[i]) + cost[i];
        if (kind == 2)
            c += std::abs(dc[1] - sums[i + delta]);
        if (kind == 4)
            c += std::abs(dc[1] - sums[i + 8]) + std::abs(dc[2] - sums[i + delta]) +
                 std::abs(dc[3] - sums[i + delta + 8]);
        return c;
    };
    struct {
        int kind;
        ovik_pixel_ads_t f;
    } kinds[] = {{1, pf.ads[PIXEL_8x8]}, {2, pf.ads[PIXEL_16x8]}, {4, pf.ads[PIXEL_16x16]}};
    for (const auto &k : kinds) {
        for (int pick : {0, 7, 20, 39}) {
            // Taking the threshold from a real candidate tests the strict comparison: that
            // candidate's cost equals the threshold, so it must be left out.
            int threshold = ref_cost(k.kind, pick);  // exactly this cost is not listed
            // The extra last element is a guard that must keep its value even if nearly every
            // candidate passes.
            int16_t list[count + 1];
            list[count] = -7;
            int n = k.f(dc, sums, delta, cost, list, count, threshold);
            std::vector<int16_t> want;
            for (int i = 0; i < count; i++)
                if (ref_cost(k.kind, i) < threshold)
                    want.push_back((int16_t)i);
            // This must stop the test on failure, since the loop below indexes want with n.
            ASSERT_EQ(n, (int)want.size()) << k.kind;
            for (int i = 0; i < n; i++)
                EXPECT_EQ(list[i], want[i]);
            for (int i = 0; i < n; i++)
                EXPECT_NE(list[i], pick);
            EXPECT_EQ(list[count], -7);
            // A zero or negative count must list nothing, even with a threshold that any candidate
            // would meet.
            EXPECT_EQ(k.f(dc, sums, delta, cost, list, 0, 1 << 30), 0);
            EXPECT_EQ(k.f(dc, sums, delta, cost, list, -3, 1 << 30), 0);
        }
    }
}

// ---- Multi-candidate forms ----

TEST_F(PixelTest, MultiCandidateFormsEqualSingleCalls)
{
    alignas(16) static uint8_t src[16 * 16];
    plane ref(61, 40, RANDOM, 71);
    rng r(72);
    for (auto &v : src)
        v = (uint8_t)r.byte();
    // Candidate 1 is the source itself, candidates 2 and 3 share a pointer.
    for (int y = 0; y < 16; y++)
        std::memcpy(ref.at(20, 10 + y), src + 16 * y, 16);
    const uint8_t *cand[4] = {ref.at(3, 1), ref.at(20, 10), ref.at(37, 17), ref.at(37, 17)};
    for (int i = 0; i < 7; i++) {
        // Each row ties the multi-candidate functions to the single compare they must reproduce.
        // The x3 and x4 forms take no source stride: the source rows are 16 bytes apart, which is
        // why the single calls pass 16.
        struct {
            ovik_pixel_cmp_t single;
            ovik_pixel_cmp_x3_t x3;
            ovik_pixel_cmp_x4_t x4;
        } fam[] = {{pf.sad[i], pf.sad_x3[i], pf.sad_x4[i]}, {pf.satd[i], pf.satd_x3[i], pf.satd_x4[i]}};
        for (const auto &f : fam) {
            // The spare slots detect overruns: x3 may fill only three results, so res[3] must stay
            // -1, and x4 only four, so res[4] must.
            int res[5] = {-1, -1, -1, -1, -1};
            f.x3(src, cand[0], cand[1], cand[2], ref.stride, res);
            for (int k = 0; k < 3; k++)
                EXPECT_EQ(res[k], f.single(src, 16, cand[k], ref.stride)) << "size " << i << " cand " << k;
            EXPECT_EQ(res[1], 0);
            EXPECT_EQ(res[3], -1);
            f.x4(src, cand[0], cand[1], cand[2], cand[3], ref.stride, res);
            for (int k = 0; k < 4; k++)
                EXPECT_EQ(res[k], f.single(src, 16, cand[k], ref.stride)) << "size " << i << " cand " << k;
            // Equal pointers must give equal results, so no candidate's outcome may depend on its
            // position in the argument list.
            EXPECT_EQ(res[2], res[3]);
            EXPECT_EQ(res[4], -1);
        }
    }
}

}  // namespace

// Loop filter kernels against the filtering equations written out plainly,
// one line at a time, and the threshold tables against their data files.
#include "common/deblock.h"
#include "tests/common/deblock_reference.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace deblock_ref;

// --- A small plane around one edge. The edge runs between sample 15 and 16
// across it; the kernel's lines start at sample 8 along it.
constexpr int W = 32, STRIDE = 40;

struct Kernel {
    const char *name;
    bool chroma, vertical_step, intra; // vertical_step: a v kernel (horizontal edge)
};
const Kernel kernels[8] = {
    {"v_luma", false, true, false},        {"h_luma", false, false, false},
    {"v_chroma", true, true, false},       {"h_chroma", true, false, false},
    {"v_luma_intra", false, true, true},   {"h_luma_intra", false, false, true},
    {"v_chroma_intra", true, true, true},  {"h_chroma_intra", true, false, true},
};

// Offset of sample `k` across (k = 0 is q0, -1 is p0) on line `j`.
int at(const Kernel &k, int j, int across)
{
    int x = k.vertical_step ? 8 + j : 16 + across;
    int y = k.vertical_step ? 16 + across : 8 + j;
    return y * STRIDE + x;
}

void call(const ovik_deblock_functions &df, int slot, uint8_t *plane, int alpha, int beta, const int8_t tc0[4])
{
    uint8_t *pix = plane + at(kernels[slot], 0, 0);
    switch (slot) {
    case 0: df.deblock_v_luma(pix, STRIDE, alpha, beta, tc0); break;
    case 1: df.deblock_h_luma(pix, STRIDE, alpha, beta, tc0); break;
    case 2: df.deblock_v_chroma(pix, STRIDE, alpha, beta, tc0); break;
    case 3: df.deblock_h_chroma(pix, STRIDE, alpha, beta, tc0); break;
    case 4: df.deblock_v_luma_intra(pix, STRIDE, alpha, beta); break;
    case 5: df.deblock_h_luma_intra(pix, STRIDE, alpha, beta); break;
    case 6: df.deblock_v_chroma_intra(pix, STRIDE, alpha, beta); break;
    case 7: df.deblock_h_chroma_intra(pix, STRIDE, alpha, beta); break;
    }
}

// Runs one kernel call and the reference on the same plane; the whole plane
// must agree, so a write outside the filtered samples shows too.
// tc0 holds the table values per segment; bs the strength of each segment.
void check(const ovik_deblock_functions &df, int slot, const uint8_t *plane, int alpha, int beta,
           const int bs[4], const int tc0[4], const char *what)
{
    const Kernel &k = kernels[slot];
    std::vector<uint8_t> got(plane, plane + W * STRIDE), want(got);
    int8_t arg[4];
    for (int i = 0; i < 4; i++)
        arg[i] = (int8_t)(k.chroma ? tc0[i] + 1 : tc0[i]);
    call(df, slot, got.data(), alpha, beta, arg);

    const int lines = k.chroma ? 8 : 16, per_segment = lines / 4;
    for (int j = 0; j < lines; j++) {
        int p[4], q[4];
        for (int n = 0; n < 4; n++) {
            p[n] = want[at(k, j, -1 - n)];
            q[n] = want[at(k, j, n)];
        }
        reference_line(p, q, bs[j / per_segment], alpha, beta, tc0[j / per_segment], k.chroma);
        for (int n = 0; n < 4; n++) {
            want[at(k, j, -1 - n)] = (uint8_t)p[n];
            want[at(k, j, n)] = (uint8_t)q[n];
        }
    }
    for (int i = 0; i < W * STRIDE; i++)
        if (got[i] != want[i]) {
            ADD_FAILURE() << k.name << " " << what << ": alpha " << alpha << " beta " << beta << " bS " << bs[0]
                          << bs[1] << bs[2] << bs[3] << ", row " << i / STRIDE << " col " << i % STRIDE
                          << ": got " << (int)got[i] << " want " << (int)want[i];
            return;
        }
}

// Fills the lines of one kernel with samples that sit near the thresholds:
// each step away from the edge is within a little more than beta, the step
// across it within a little more than alpha, on any base level.
void fill_near_thresholds(Rng &r, const Kernel &k, uint8_t *plane, int alpha, int beta)
{
    for (int i = 0; i < W * STRIDE; i++)
        plane[i] = (uint8_t)r.range(0, 255);
    const int lines = k.chroma ? 8 : 16;
    for (int j = 0; j < lines; j++) {
        int mode = r.range(0, 7);
        if (mode == 0)
            continue; // plain noise
        int base = mode == 1 ? r.range(0, 6) : mode == 2 ? r.range(249, 255) : r.range(0, 255);
        int a = alpha + 1, b = beta + 1;
        int p0 = base, q0 = clip1(base + r.range(-a, a));
        int p1 = clip1(p0 + r.range(-b, b)), q1 = clip1(q0 + r.range(-b, b));
        int p2 = clip1(p0 + r.range(-b, b)), q2 = clip1(q0 + r.range(-b, b));
        int p3 = clip1(p2 + r.range(-b, b)), q3 = clip1(q2 + r.range(-b, b));
        const int ps[4] = {p0, p1, p2, p3}, qs[4] = {q0, q1, q2, q3};
        for (int n = 0; n < 4; n++) {
            plane[at(k, j, -1 - n)] = (uint8_t)ps[n];
            plane[at(k, j, n)] = (uint8_t)qs[n];
        }
    }
}

ovik_deblock_functions portable()
{
    ovik_deblock_functions df;
    ovik_deblock_init(0, &df);
    return df;
}

} // namespace

TEST(DeblockTables, MatchDataFiles)
{
    auto ab = read_rows("deblock_alpha_beta.txt");
    auto tc = read_rows("deblock_tc0.txt");
    ASSERT_EQ(ab.size(), 52u);
    ASSERT_EQ(tc.size(), 52u);
    for (int row = 0; row < 76; row++) {
        // Rows outside 12..63 repeat the nearest end, as a clip of the index would.
        int n = row < 12 ? 0 : row > 63 ? 51 : row - 12;
        ASSERT_EQ(ab[n][0], n);
        ASSERT_EQ(tc[n][0], n);
        EXPECT_EQ(i_alpha_table[row], ab[n][1]) << row;
        EXPECT_EQ(i_beta_table[row], ab[n][2]) << row;
        EXPECT_EQ(i_tc0_table[row][0], -1) << row;
        for (int b = 1; b <= 3; b++)
            EXPECT_EQ(i_tc0_table[row][b], tc[n][b]) << row << " bS " << b;
    }
}

TEST(DeblockKernels, InitFillsEverySlotAndIgnoresOtherFlags)
{
    ovik_deblock_functions a = portable(), b;
    ovik_deblock_init(0x3, &b); // cache-line flags only: nothing to choose
    const void *const *pa = (const void *const *)&a, *const *pb = (const void *const *)&b;
    for (size_t i = 0; i < sizeof a / sizeof(void *); i++) {
        EXPECT_NE(pa[i], nullptr) << i;
        EXPECT_EQ(pa[i], pb[i]) << i;
    }
}

// Every kernel, every strength, on random lines near the thresholds, with
// alpha and beta taken from the tables over their whole index range.
TEST(DeblockKernels, MatchEquationsOnRandomEdges)
{
    const ovik_deblock_functions df = portable();
    Rng r(0x5eed1113);
    std::vector<uint8_t> plane(W * STRIDE);
    for (int slot = 0; slot < 8; slot++) {
        const Kernel &k = kernels[slot];
        for (int iter = 0; iter < 1500 && !::testing::Test::HasFailure(); iter++) {
            int ia = r.range(0, 75), ib = r.range(0, 75);
            int alpha = i_alpha_table[ia], beta = i_beta_table[ib];
            if (iter % 16 == 0) { // thresholds the tables never give
                alpha = r.range(0, 255);
                beta = r.range(0, 40);
            }
            int bs[4], tc0[4];
            for (int i = 0; i < 4; i++) {
                bs[i] = k.intra ? 4 : r.range(0, 3);
                tc0[i] = i_tc0_table[ia][k.intra ? 3 : bs[i]];
            }
            fill_near_thresholds(r, k, plane.data(), alpha, beta);
            check(df, slot, plane.data(), alpha, beta, bs, tc0, "random");
        }
    }
}

// Lines placed exactly on the decisions that are easiest to get wrong.
TEST(DeblockKernels, MatchEquationsOnChosenLines)
{
    const ovik_deblock_functions df = portable();
    struct Case {
        const char *what;
        int slot, alpha, beta, tc0; // tc0: table value for all segments
        int p[4], q[4];             // p0..p3, q0..q3
    } cases[] = {
        // Strength 4: a gap of (alpha >> 2) + 1 is still small, + 2 is not.
        {"strong at gap alpha/4+1", 4, 40, 10, 0, {100, 100, 100, 100}, {111, 111, 111, 111}},
        {"weak at gap alpha/4+2", 4, 40, 10, 0, {100, 100, 100, 100}, {112, 112, 112, 112}},
        {"strong p side only", 5, 40, 10, 0, {100, 101, 120, 120}, {105, 106, 105, 105}},
        {"strong q side only", 4, 40, 10, 0, {100, 101, 100, 100}, {105, 106, 125, 125}},
        // Strengths 1-3 with tc0 0: p1, q1 written back unchanged, p0/q0 move by <= 2.
        {"tc0 zero", 0, 40, 10, 0, {100, 104, 101, 0}, {110, 106, 109, 0}},
        {"tc0 zero h", 1, 40, 10, 0, {100, 104, 101, 0}, {110, 106, 109, 0}},
        // Saturation of p0 + delta and q0 - delta.
        {"clip high", 0, 255, 18, 25, {250, 250, 250, 0}, {255, 255, 255, 0}},
        {"clip low", 1, 255, 18, 25, {5, 0, 0, 0}, {0, 0, 0, 0}},
        {"clip chroma", 2, 255, 18, 25, {252, 255, 0, 0}, {255, 250, 0, 0}},
        // Equal to a threshold fails it.
        {"gap equals alpha", 0, 20, 10, 5, {100, 100, 100, 100}, {120, 120, 120, 120}},
        {"step equals beta", 3, 20, 10, 5, {100, 110, 100, 100}, {105, 105, 105, 105}},
        {"alpha zero", 4, 0, 10, 0, {100, 100, 100, 100}, {100, 100, 100, 100}},
        {"beta zero", 6, 40, 0, 0, {100, 100, 100, 100}, {100, 100, 100, 100}},
    };
    std::vector<uint8_t> plane(W * STRIDE);
    Rng r(7);
    for (const Case &c : cases) {
        const Kernel &k = kernels[c.slot];
        for (auto &v : plane)
            v = (uint8_t)r.range(0, 255);
        for (int j = 0; j < (k.chroma ? 8 : 16); j++)
            for (int n = 0; n < 4; n++) {
                plane[at(k, j, -1 - n)] = (uint8_t)c.p[n];
                plane[at(k, j, n)] = (uint8_t)c.q[n];
            }
        int bs[4] = {k.intra ? 4 : 2, k.intra ? 4 : 2, k.intra ? 4 : 2, k.intra ? 4 : 2};
        int tc0[4] = {c.tc0, c.tc0, c.tc0, c.tc0};
        check(df, c.slot, plane.data(), c.alpha, c.beta, bs, tc0, c.what);
    }
}

// A skipped segment (tc0 -1 for luma, tc 0 for chroma) stays bit-exact even
// between filtered ones, and when all four are skipped nothing is touched.
TEST(DeblockKernels, SkippedSegmentsStayUnchanged)
{
    const ovik_deblock_functions df = portable();
    Rng r(99);
    std::vector<uint8_t> plane(W * STRIDE);
    const int8_t luma_patterns[2][4] = {{5, -1, 5, -1}, {-1, -1, -1, -1}};
    const int8_t chroma_patterns[2][4] = {{6, 0, -3, 6}, {0, 0, 0, 0}};
    for (int slot = 0; slot < 4; slot++) {
        const Kernel &k = kernels[slot];
        const int per_segment = k.chroma ? 2 : 4;
        for (int pat = 0; pat < 2; pat++) {
            const int8_t *tc = k.chroma ? chroma_patterns[pat] : luma_patterns[pat];
            // A smooth ramp with a small step: every line would be filtered.
            for (int i = 0; i < W * STRIDE; i++)
                plane[i] = (uint8_t)(100 + r.range(0, 1));
            for (int j = 0; j < 16; j++)
                for (int n = 0; n < 4; n++)
                    plane[at(k, j, n)] = (uint8_t)(106 + r.range(0, 1));
            std::vector<uint8_t> before(plane);
            call(df, slot, plane.data(), 40, 10, tc);
            for (int j = 0; j < (k.chroma ? 8 : 16); j++) {
                bool filtered = tc[j / per_segment] > (k.chroma ? 0 : -1);
                bool changed = false;
                for (int n = -4; n < 4; n++)
                    changed |= plane[at(k, j, n)] != before[at(k, j, n)];
                EXPECT_EQ(changed, filtered) << k.name << " pattern " << pat << " line " << j;
            }
        }
    }
}

// Each h kernel is its v kernel on the transposed plane.
TEST(DeblockKernels, HorizontalEqualsVerticalOnTransposedInput)
{
    const ovik_deblock_functions df = portable();
    Rng r(4242);
    std::vector<uint8_t> a(W * STRIDE), t(W * STRIDE);
    for (int pair = 0; pair < 4; pair++) {
        const Kernel &kv = kernels[2 * pair];
        for (int iter = 0; iter < 200; iter++) {
            int ia = r.range(20, 75);
            int alpha = i_alpha_table[ia], beta = i_beta_table[r.range(20, 75)];
            fill_near_thresholds(r, kv, a.data(), alpha, beta);
            for (int y = 0; y < W; y++)
                for (int x = 0; x < W; x++)
                    t[x * STRIDE + y] = a[y * STRIDE + x];
            int8_t tc0[4];
            for (int i = 0; i < 4; i++)
                tc0[i] = (int8_t)(i_tc0_table[ia][r.range(0, 3)] + (kv.chroma ? 1 : 0));
            call(df, 2 * pair, a.data(), alpha, beta, tc0);
            call(df, 2 * pair + 1, t.data(), alpha, beta, tc0);
            for (int y = 0; y < W; y++)
                for (int x = 0; x < W; x++)
                    ASSERT_EQ(t[x * STRIDE + y], a[y * STRIDE + x]) << kv.name << " iter " << iter;
        }
    }
}

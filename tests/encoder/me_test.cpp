// Motion search on synthetic pictures: every method finds a known
// displacement of a smooth reference, the exhaustive searches reach the true
// minimum of their window, the subpel refinement lands where an exhaustive
// quarter-pel search on the same cost does, and the results respect the
// vector bounds.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "common/common.h"
#include "common/macroblock_fixture.h"
#include "encoder/analyse.h"
#include "encoder/me.h"

using mbtest::Rng;

namespace {

constexpr int S = 256; // luma stride and rows of the test planes
constexpr int BX = 112, BY = 112; // the searched block, in the middle

// A reference picture with its half-pel planes, chroma and box sums, and a
// context whose search settings the tests set.
struct Bench {
    std::vector<uint8_t> luma[4]; // full-pel, H, V, HV
    std::vector<uint8_t> chroma[2];
    std::vector<uint16_t> integral; // 8x8 sums, then the 4x4 sums
    ovik_frame fenc_frame{};
    ovik_encoder *h;
    alignas(16) uint8_t fenc[24 * 16]; // luma, then Cb | Cr side by side

    // grid: the spacing of the random levels; wider is smoother.
    explicit Bench(uint32_t seed = 7, int G = 6)
    {
        h = static_cast<ovik_encoder *>(ovik_malloc(sizeof(ovik_encoder)));
        std::memset(h, 0, sizeof(*h));
        ovik_param_default(&h->param);
        ovik_pixel_init(0, &h->pixel_ops);
        ovik_mc_init(0, &h->mc_ops);
        set_metrics(false);
        h->sh.i_type = SLICE_TYPE_P;
        h->param.analyse.i_me_range = 16;
        set_bounds(-32, 32, -32, 32);
        set_qp(12);

        // Smooth texture: random levels on a grid, interpolated.
        Rng r(seed);
        const int N = S / G + 2;
        std::vector<int> grid(N * N);
        for (int &g : grid)
            g = r.range(16, 240);
        for (auto &p : luma)
            p.assign(S * S, 0);
        for (int y = 0; y < S; y++)
            for (int x = 0; x < S; x++) {
                const int gx = x / G, gy = y / G, fx = x % G, fy = y % G;
                const int a = grid[gy * N + gx], b = grid[gy * N + gx + 1];
                const int c = grid[(gy + 1) * N + gx], d = grid[(gy + 1) * N + gx + 1];
                luma[0][y * S + x] =
                    (uint8_t)(((G - fx) * (G - fy) * a + fx * (G - fy) * b + (G - fx) * fy * c + fx * fy * d +
                               G * G / 2) / (G * G));
            }
        const int o = 8 * S + 8;
        ovik_hpel_filter(&luma[1][o], &luma[2][o], &luma[3][o], &luma[0][o], S, S - 16, S - 16);
        for (int k = 0; k < 2; k++) {
            chroma[k].assign(S / 2 * S / 2, 0);
            for (int y = 0; y < S / 2; y++)
                for (int x = 0; x < S / 2; x++)
                    chroma[k][y * (S / 2) + x] = luma[0][(2 * y + k) * S + 2 * x + 1 - k];
        }
        // Box sums at every position, the 4x4 plane S * (lines + 64) entries on.
        fenc_frame.i_lines[0] = S - 64;
        integral.assign(2 * S * S, 0);
        for (int y = 0; y + 8 <= S; y++)
            for (int x = 0; x + 8 <= S; x++) {
                int s8 = 0, s4 = 0;
                for (int j = 0; j < 8; j++)
                    for (int i = 0; i < 8; i++) {
                        s8 += luma[0][(y + j) * S + x + i];
                        s4 += (i < 4 && j < 4) ? luma[0][(y + j) * S + x + i] : 0;
                    }
                integral[y * S + x] = (uint16_t)s8;
                integral[S * S + y * S + x] = (uint16_t)s4;
            }
        h->fenc = &fenc_frame;
    }
    ~Bench() { ovik_free(h); }
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    // SATD as the subpel metric; SAD (or SATD, as with the Hadamard
    // exhaustive search) as the full-pel one.
    void set_metrics(bool b_satd_fullpel)
    {
        ovik_pixel_functions &pf = h->pixel_ops;
        for (int i = 0; i < 7; i++) {
            pf.mbcmp[i] = pf.subpel_cmp[i] = pf.satd[i];
            pf.fullpel_cmp[i] = b_satd_fullpel ? pf.satd[i] : pf.sad[i];
            pf.fullpel_cmp_x3[i] = b_satd_fullpel ? pf.satd_x3[i] : pf.sad_x3[i];
            pf.fullpel_cmp_x4[i] = b_satd_fullpel ? pf.satd_x4[i] : pf.sad_x4[i];
        }
    }
    // Full-pel bounds, and the quarter-pel ones five pels further out.
    void set_bounds(int xmin, int xmax, int ymin, int ymax)
    {
        ovik_mb &mb = h->mb;
        mb.mv_min_fpel[0] = xmin;
        mb.mv_max_fpel[0] = xmax;
        mb.mv_min_fpel[1] = ymin;
        mb.mv_max_fpel[1] = ymax;
        mb.mv_min_spel[0] = 4 * (xmin - 5);
        mb.mv_max_spel[0] = 4 * (xmax + 5);
        mb.mv_min_spel[1] = 4 * (ymin - 5);
        mb.mv_max_spel[1] = 4 * (ymax + 5);
    }
    void set_qp(int qp)
    {
        h->mb.i_qp = qp;
        ASSERT_NE(ovik_cost_mv_table(h, qp), nullptr);
        for (int k = 0; k < 4; k++)
            ASSERT_NE(ovik_cost_mv_fpel_table(h, qp, k), nullptr);
    }
    const int16_t *cost_mv() { return ovik_cost_mv_table(h, h->mb.i_qp); }

    uint8_t *ref_at(int k, int x, int y) { return &luma[k][(BY + y) * S + BX + x]; }

    // The source: the reference's prediction at quarter-pel vector (mvx,
    // mvy) for the block at (BX, BY), chroma from the same vector.
    void make_source(int mvx, int mvy)
    {
        uint8_t *planes[4] = {ref_at(0, 0, 0), ref_at(1, 0, 0), ref_at(2, 0, 0), ref_at(3, 0, 0)};
        ovik_mc_luma(fenc, 16, planes, S, mvx, mvy, 16, 16);
        for (int k = 0; k < 2; k++)
            ovik_mc_chroma(fenc + 256 + 8 * k, 16, &chroma[k][BY / 2 * (S / 2) + BX / 2], S / 2, mvx, mvy, 8, 8);
    }

    // A search record for block size i_pixel at (0, 0) of the macroblock.
    ovik_me record(int i_pixel, int mvpx = 0, int mvpy = 0)
    {
        ovik_me m;
        std::memset(&m, 0, sizeof(m));
        m.i_pixel = i_pixel;
        m.p_cost_mv = cost_mv();
        for (int k = 0; k < 4; k++)
            m.p_fref[k] = ref_at(k, 0, 0);
        for (int k = 0; k < 2; k++)
            m.p_fref[4 + k] = &chroma[k][BY / 2 * (S / 2) + BX / 2];
        m.p_fenc[0] = fenc;
        m.p_fenc[1] = fenc + 256;
        m.p_fenc[2] = fenc + 264;
        m.integral = &integral[BY * S + BX];
        m.i_stride[0] = S;
        m.i_stride[1] = S / 2;
        m.mvp[0] = (int16_t)mvpx;
        m.mvp[1] = (int16_t)mvpy;
        return m;
    }

    // Full-pel cost of (mx, my) as the searches price it.
    int fpel_cost(const ovik_me &m, int mx, int my)
    {
        return h->pixel_ops.fullpel_cmp[m.i_pixel](fenc, 16, ref_at(0, mx, my), S) +
               m.p_cost_mv[4 * mx - m.mvp[0]] + m.p_cost_mv[4 * my - m.mvp[1]];
    }
    // Quarter-pel cost as the subpel refinement prices it, chroma included
    // when chroma takes part.
    int qpel_cost(const ovik_me &m, int mx, int my)
    {
        const ovik_pixel_dim d = ovik_pixel_size[m.i_pixel];
        uint8_t *planes[4] = {ref_at(0, 0, 0), ref_at(1, 0, 0), ref_at(2, 0, 0), ref_at(3, 0, 0)};
        alignas(16) uint8_t pix[16 * 16];
        ovik_mc_luma(pix, 16, planes, S, mx, my, d.w, d.h);
        int cost = h->pixel_ops.subpel_cmp[m.i_pixel](fenc, 16, pix, 16) + m.p_cost_mv[mx - m.mvp[0]] +
                   m.p_cost_mv[my - m.mvp[1]];
        if (h->mb.b_chroma_me && m.i_pixel <= PIXEL_8x8)
            for (int k = 0; k < 2; k++) {
                ovik_mc_chroma(pix, 8, m.p_fref[4 + k], S / 2, mx, my, d.w / 2, d.h / 2);
                cost += h->pixel_ops.mbcmp[m.i_pixel + 3](m.p_fenc[1 + k], 16, pix, 8);
            }
        return cost;
    }
};

const char *method_name(int me) { return ovik_motion_est_names[me]; }

// ---- Integer-pel searches ----

TEST(MotionSearch, EveryMethodFindsAKnownDisplacement)
{
    struct Case {
        int me;
        int dx, dy; // full pels
        int i_pixel;
    };
    const Case cases[] = {
        {OVIK_ME_DIA, 2, -1, PIXEL_16x16}, {OVIK_ME_DIA, -3, 2, PIXEL_8x8},    {OVIK_ME_HEX, 3, 2, PIXEL_16x16},
        {OVIK_ME_HEX, -5, -4, PIXEL_16x8}, {OVIK_ME_HEX, 2, -1, PIXEL_4x4},    {OVIK_ME_UMH, 9, -7, PIXEL_16x16},
        {OVIK_ME_UMH, -6, 3, PIXEL_8x16},  {OVIK_ME_UMH, 2, 5, PIXEL_4x4},
        {OVIK_ME_ESA, 11, -9, PIXEL_16x16}, {OVIK_ME_ESA, -13, 14, PIXEL_16x8}, {OVIK_ME_ESA, 7, 12, PIXEL_8x16},
        {OVIK_ME_ESA, -4, -15, PIXEL_8x8}, {OVIK_ME_ESA, 9, 3, PIXEL_8x4},     {OVIK_ME_ESA, -8, 6, PIXEL_4x8},
        {OVIK_ME_ESA, 5, -10, PIXEL_4x4},  {OVIK_ME_TESA, -14, 8, PIXEL_16x16}, {OVIK_ME_TESA, 10, 10, PIXEL_8x8},
        {OVIK_ME_TESA, 3, -12, PIXEL_4x8},
    };
    Bench b;
    b.h->mb.i_subme = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << method_name(c.me) << " " << c.dx << "," << c.dy << " size " << c.i_pixel);
        b.set_metrics(c.me == OVIK_ME_TESA);
        b.h->mb.i_me = c.me;
        b.make_source(4 * c.dx, 4 * c.dy);
        ovik_me m = b.record(c.i_pixel);
        ovik_me_search_ref(b.h, &m, nullptr, 0, nullptr);
        EXPECT_EQ(m.mv[0], 4 * c.dx);
        EXPECT_EQ(m.mv[1], 4 * c.dy);
        EXPECT_EQ(m.cost, b.fpel_cost(m, c.dx, c.dy));
        EXPECT_EQ(m.cost_mv, m.p_cost_mv[4 * c.dx] + m.p_cost_mv[4 * c.dy]);
    }

    // Far displacements need content that is smooth at their scale.
    Bench smooth(21, 16);
    smooth.h->mb.i_subme = 0;
    const Case far[] = {{OVIK_ME_UMH, 10, 9, PIXEL_16x16}, {OVIK_ME_UMH, 1, -15, PIXEL_16x8},
                        {OVIK_ME_HEX, 10, 9, PIXEL_16x16}};
    for (const Case &c : far) {
        SCOPED_TRACE(testing::Message() << method_name(c.me) << " " << c.dx << "," << c.dy << " size " << c.i_pixel);
        smooth.h->mb.i_me = c.me;
        smooth.make_source(4 * c.dx, 4 * c.dy);
        ovik_me m = smooth.record(c.i_pixel);
        ovik_me_search_ref(smooth.h, &m, nullptr, 0, nullptr);
        EXPECT_EQ(m.mv[0], 4 * c.dx);
        EXPECT_EQ(m.mv[1], 4 * c.dy);
    }
}

// With a real vector cost the exhaustive search is the true minimum of its
// window, whatever the content.
TEST(MotionSearch, ExhaustiveFindsTheMinimumOfItsWindow)
{
    struct Case {
        int i_pixel, mvpx, mvpy, qp;
    };
    const Case cases[] = {{PIXEL_16x16, 6, -3, 30}, {PIXEL_16x8, -10, 4, 36}, {PIXEL_8x16, 0, 0, 40},
                          {PIXEL_8x8, 17, 9, 34},   {PIXEL_8x4, -5, -22, 38}, {PIXEL_4x8, 3, 1, 32},
                          {PIXEL_4x4, -1, 14, 42}};
    Bench b(99);
    b.h->mb.i_subme = 0;
    b.h->mb.i_me = OVIK_ME_ESA;
    b.h->param.analyse.i_me_range = 8;
    // A source unlike any block of the reference: the minimum is not zero.
    Rng r(5);
    for (auto &p : b.fenc)
        p = (uint8_t)r.range(0, 255);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.i_pixel);
        b.set_qp(c.qp);
        ovik_me m = b.record(c.i_pixel, c.mvpx, c.mvpy);
        ovik_me_search_ref(b.h, &m, nullptr, 0, nullptr);
        // As the search scores them: the rounded predictor on its metric alone.
        const int px = (c.mvpx + 2) >> 2, py = (c.mvpy + 2) >> 2;
        const int pvec = m.p_cost_mv[4 * px - c.mvpx] + m.p_cost_mv[4 * py - c.mvpy];
        auto scored = [&](int x, int y) { return b.fpel_cost(m, x, y) - (x == px && y == py ? pvec : 0); };
        // The window is centred on the better of the predictor and the zero
        // vector; its rows are rounded to a multiple of 4 columns.
        int cx = px, cy = py;
        if (scored(0, 0) < scored(px, py))
            cx = cy = 0;
        const int width = (2 * 8 + 3) & ~3;
        int best = INT_MAX;
        for (int y = cy - 8; y <= cy + 8; y++)
            for (int x = cx - 8; x < cx - 8 + width; x++)
                best = std::min(best, scored(x, y));
        ASSERT_EQ(m.mv[0] % 4, 0);
        ASSERT_EQ(m.mv[1] % 4, 0);
        EXPECT_EQ(scored(m.mv[0] / 4, m.mv[1] / 4), best);
        const bool on_predictor = m.mv[0] == 4 * px && m.mv[1] == 4 * py;
        EXPECT_EQ(m.cost, best + (on_predictor ? pvec : 0));
    }
}

// Flat content: every position has the same metric, so the rounded
// predictor (scored on its metric alone) wins, and its vector cost comes
// back into the reported cost.
TEST(MotionSearch, FlatContentKeepsThePredictorAndPaysItsVector)
{
    Bench b;
    for (auto &p : b.luma)
        std::fill(p.begin(), p.end(), 90);
    std::memset(b.fenc, 90, sizeof(b.fenc));
    for (int me = OVIK_ME_DIA; me <= OVIK_ME_TESA; me++)
        for (int subme : {0, 1, 3}) {
            SCOPED_TRACE(testing::Message() << method_name(me) << " subme " << subme);
            b.h->mb.i_me = me;
            b.h->mb.i_subme = subme;
            int16_t mvc[2][2] = {{0, 0}, {-20, 12}};
            ovik_me m = b.record(PIXEL_16x16, 9, -6);
            ovik_me_search_ref(b.h, &m, mvc, 2, nullptr);
            if (subme >= 3) {
                // The quarter-pel predictor itself: metric 0, vector cost of a zero difference.
                EXPECT_EQ(m.mv[0], 9);
                EXPECT_EQ(m.mv[1], -6);
            } else {
                EXPECT_EQ(m.mv[0], 8); // (9 + 2) >> 2 = 2 pels
                EXPECT_EQ(m.mv[1], -4); // (-6 + 2) >> 2 = -1 pel
            }
            EXPECT_EQ(m.cost_mv, m.p_cost_mv[m.mv[0] - 9] + m.p_cost_mv[m.mv[1] + 6]);
            EXPECT_EQ(m.cost, m.cost_mv);
        }
}

TEST(MotionSearch, ResultsStayInsideTheSearchBounds)
{
    struct Case {
        int me;
        int xmin, xmax, ymin, ymax;
    };
    // The source lies at (10, -9): outside every window below.
    const Case cases[] = {
        {OVIK_ME_DIA, -3, 4, -5, 6},   {OVIK_ME_HEX, -3, 4, -5, 6},   {OVIK_ME_UMH, -3, 4, -5, 6},
        {OVIK_ME_ESA, -3, 4, -5, 6},   {OVIK_ME_TESA, -3, 4, -5, 6},  {OVIK_ME_UMH, 0, 2, 0, 1},
        {OVIK_ME_HEX, -20, 6, -4, 20}, {OVIK_ME_ESA, -20, 6, -4, 20},
    };
    Bench b;
    b.make_source(40, -36);
    for (const Case &c : cases)
        for (int subme : {0, 1}) {
            SCOPED_TRACE(testing::Message() << method_name(c.me) << " subme " << subme << " x " << c.xmin << ".."
                                            << c.xmax << " y " << c.ymin << ".." << c.ymax);
            b.set_metrics(c.me == OVIK_ME_TESA);
            b.h->mb.i_me = c.me;
            b.h->mb.i_subme = subme;
            b.set_bounds(c.xmin, c.xmax, c.ymin, c.ymax);
            // A predictor and a candidate far outside.
            int16_t mvc[1][2] = {{-900, 700}};
            ovik_me m = b.record(PIXEL_16x16, 2000, -3000);
            ovik_me_search_ref(b.h, &m, mvc, 1, nullptr);
            // The steps may end a few pels past the full-pel bounds, never
            // past the quarter-pel ones that the reference padding covers.
            const ovik_mb &mb = b.h->mb;
            EXPECT_GE(m.mv[0], mb.mv_min_spel[0]);
            EXPECT_LE(m.mv[0], mb.mv_max_spel[0]);
            EXPECT_GE(m.mv[1], mb.mv_min_spel[1]);
            EXPECT_LE(m.mv[1], mb.mv_max_spel[1]);
            EXPECT_TRUE(m.mv[0] % 4 == 0 && m.mv[1] % 4 == 0);
        }
}

// ---- Subpel refinement ----

// On smooth content the refinement from the integer result lands on the
// quarter-pel vector that an exhaustive quarter-pel search on the same
// cost finds, chroma included when it takes part.
TEST(SubpelRefinement, MatchesAnExhaustiveQuarterPelSearch)
{
    struct Case {
        int mvx, mvy; // quarter pels of the source
        int i_pixel;
        int b_chroma;
    };
    const Case cases[] = {
        {1, 0, PIXEL_16x16, 0},  {2, 3, PIXEL_16x16, 0}, {-5, 7, PIXEL_16x16, 1}, {13, -6, PIXEL_16x8, 0},
        {-9, -11, PIXEL_8x16, 1}, {3, 3, PIXEL_8x8, 0},  {-2, 1, PIXEL_8x8, 1},   {7, -1, PIXEL_8x4, 0},
        {-3, -3, PIXEL_4x8, 0},  {5, 2, PIXEL_4x4, 0},
    };
    Bench b;
    b.h->mb.i_me = OVIK_ME_HEX;
    for (const Case &c : cases)
        for (int subme : {8, 9}) {
            SCOPED_TRACE(testing::Message() << c.mvx << "," << c.mvy << " size " << c.i_pixel << " chroma "
                                            << c.b_chroma << " subme " << subme);
            b.h->mb.i_subme = subme;
            b.h->mb.b_chroma_me = c.b_chroma;
            b.make_source(c.mvx, c.mvy);
            ovik_me m = b.record(c.i_pixel, 2, -1);
            ovik_me_search_ref(b.h, &m, nullptr, 0, nullptr);
            int best = INT_MAX, bx = 0, by = 0;
            for (int y = c.mvy - 12; y <= c.mvy + 12; y++)
                for (int x = c.mvx - 12; x <= c.mvx + 12; x++) {
                    const int cost = b.qpel_cost(m, x, y);
                    if (cost < best) {
                        best = cost;
                        bx = x;
                        by = y;
                    }
                }
            EXPECT_EQ(m.mv[0], bx);
            EXPECT_EQ(m.mv[1], by);
            EXPECT_EQ(m.cost, best);
            EXPECT_EQ(m.cost_mv, m.p_cost_mv[m.mv[0] - 2] + m.p_cost_mv[m.mv[1] + 1]);
        }
}

TEST(SubpelRefinement, IterationTable)
{
    const int32_t expect[10][4] = {{0, 0, 0, 0}, {1, 1, 0, 0}, {0, 1, 1, 0}, {0, 2, 1, 0}, {0, 2, 1, 1},
                                   {0, 2, 1, 2}, {0, 0, 2, 2}, {0, 0, 2, 2}, {0, 0, 4, 10}, {0, 0, 4, 10}};
    EXPECT_EQ(std::memcmp(expect, ovik_subpel_iterations, sizeof(expect)), 0);
}

// subme 2: one half-pel step and no quarter-pel one; the half-pel result is
// measured again with the subpel metric.
TEST(SubpelRefinement, HalfPelOnlyRemeasuresItsResult)
{
    Bench b;
    b.h->mb.i_me = OVIK_ME_HEX;
    b.h->mb.i_subme = 2;
    b.make_source(14, -8); // (3.5, -2) pels: one half-pel step from either integer neighbour
    ovik_me m = b.record(PIXEL_16x16);
    ovik_me_search_ref(b.h, &m, nullptr, 0, nullptr);
    EXPECT_EQ(m.mv[0], 14);
    EXPECT_EQ(m.mv[1], -8);
    EXPECT_EQ(m.cost, b.qpel_cost(m, 14, -8));
}

// The vertical limit: a result above the upper quarter-pel bound is clamped
// and measured again there; one below it is left alone.
TEST(SubpelRefinement, UpperVerticalBoundClampsAndRescores)
{
    Bench b;
    b.h->mb.i_me = OVIK_ME_HEX;
    b.h->mb.i_subme = 9;
    b.make_source(5, 23);
    b.set_bounds(-32, 32, -32, 32);
    for (int limit : {30, 20, 19}) {
        SCOPED_TRACE(limit);
        b.h->mb.mv_max_spel[1] = limit;
        ovik_me m = b.record(PIXEL_16x16);
        ovik_me_search_ref(b.h, &m, nullptr, 0, nullptr);
        if (limit >= 23) {
            EXPECT_EQ(m.mv[1], 23);
        } else {
            EXPECT_EQ(m.mv[1], limit);
        }
        EXPECT_EQ(m.cost, b.qpel_cost(m, m.mv[0], m.mv[1]));
    }
}

// The half-pel threshold shared by the references of one block: a search
// that passes lowers it; one whose half-pel cost is too high stops there,
// keeping the vector cost of its integer result.
TEST(SubpelRefinement, HalfPelThresholdStopsWorseReferences)
{
    Bench b;
    b.h->mb.i_me = OVIK_ME_HEX;
    b.h->mb.i_subme = 5;
    b.make_source(6, 5);
    int thresh = INT_MAX;
    ovik_me good = b.record(PIXEL_16x16);
    ovik_me_search_ref(b.h, &good, nullptr, 0, &thresh);
    EXPECT_LT(thresh, INT_MAX);
    EXPECT_GE(good.cost, 0);
    EXPECT_LE(good.cost, thresh);

    // Against the wrong picture the half-pel cost is far above it.
    Bench other(1234);
    for (int k = 0; k < 4; k++)
        std::memcpy(b.luma[k].data(), other.luma[k].data(), S * S);
    const int before = thresh;
    ovik_me bad = b.record(PIXEL_16x16);
    ovik_me_search_ref(b.h, &bad, nullptr, 0, &thresh);
    EXPECT_EQ(thresh, before);
    EXPECT_GT((bad.cost * 7) >> 3, thresh);
    // Stopped with the half-pel result measured again.
    EXPECT_EQ(bad.cost, b.qpel_cost(bad, bad.mv[0], bad.mv[1]));
}

// Both iteration counts 0: nothing is scored, the reference cost comes off
// blocks of 8x8 and up in P slices, and the vector cost is recomputed.
TEST(SubpelRefinement, QpelRefinementAtSubmeZero)
{
    Bench b;
    b.h->mb.i_subme = 0;
    b.make_source(0, 0);
    for (int i_pixel : {PIXEL_16x16, PIXEL_8x8, PIXEL_8x4}) {
        ovik_me m = b.record(i_pixel, 3, 1);
        m.mv[0] = 8;
        m.mv[1] = -4;
        m.cost = 1000;
        m.cost_mv = 0;
        m.i_ref_cost = 40;
        ovik_me_refine_qpel(b.h, &m);
        EXPECT_EQ(m.mv[0], 8);
        EXPECT_EQ(m.mv[1], -4);
        EXPECT_EQ(m.cost, i_pixel <= PIXEL_8x8 ? 960 : 1000);
        EXPECT_EQ(m.cost_mv, m.p_cost_mv[8 - 3] + m.p_cost_mv[-4 - 1]);
    }
}

// ---- Bidirectional refinement ----

TEST(BidirRefinement, FindsBothVectorsOfAnAverage)
{
    Bench b0(11), b1(12);
    // The source: the mean of the two references' predictions.
    b0.make_source(9, -6);
    b1.make_source(-3, 5);
    Bench &b = b0;
    for (int i = 0; i < 16 * 16; i++)
        b.fenc[i] = (uint8_t)((b0.fenc[i] + b1.fenc[i] + 1) >> 1);
    ovik_me m0 = b.record(PIXEL_16x16), m1 = b1.record(PIXEL_16x16);
    m0.p_fenc[0] = m1.p_fenc[0] = b.fenc;
    m0.mv[0] = 10, m0.mv[1] = -5; // one quarter pel off in each component
    m1.mv[0] = -4, m1.mv[1] = 4;
    ovik_me_refine_bidir_satd(b.h, &m0, &m1, 32);
    EXPECT_EQ(m0.mv[0], 9);
    EXPECT_EQ(m0.mv[1], -6);
    EXPECT_EQ(m1.mv[0], -3);
    EXPECT_EQ(m1.mv[1], 5);

    // Within 8 quarter pels of the upper vertical bound nothing moves.
    b.h->mb.mv_max_spel[1] = 4 + 7;
    m0.mv[0] = 10, m0.mv[1] = -5;
    m1.mv[0] = -4, m1.mv[1] = 4;
    ovik_me_refine_bidir_satd(b.h, &m0, &m1, 32);
    EXPECT_EQ(m0.mv[0], 10);
    EXPECT_EQ(m1.mv[1], 4);
}

} // namespace

// B-macroblock analysis on crafted macroblocks: each region of the source is
// taken from the forward reference, the backward one or the rounded mean of
// both, moved by known whole-sample motion, so the decision (type,
// partitions, sub-partitions, vectors) is known; the direct prediction
// matches the source exactly where it should end as B_SKIP.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "common/macroblock_fixture.h"
#include "encoder/analyse.h"
#include "encoder/macroblock.h"
#include "encoder/me.h"
#include "encoder/ratecontrol.h"
#include "encoder/rdo.h"
#include "encoder/inter_analysis_fixture.h"

using namespace mbtest;

namespace {

// How one sample of the source is made: from list 0, list 1 or both
// (SUB_L0_8x8, SUB_L1_8x8, SUB_BI_8x8), each moved by whole luma samples
// (even, so chroma follows exactly).
struct Pred {
    int use;
    int dx0, dy0, dx1, dy1;
};
using Source = std::function<Pred(int, int)>;

// Motion of the scene from the forward to the backward reference: list-1
// vector d1 = d0 - D sees what list-0 vector d0 sees, with other noise.
constexpr int D[2] = {4, -2};

struct BAnalyser {
    TestEncoder e;
    ovik_encoder *h;
    ovik_ratecontrol rc{};
    uint8_t chroma_qp[52];
    TestFrame *ref[2];

    explicit BAnalyser(int i_direct = OVIK_DIRECT_PRED_SPATIAL) : e(2, 2, /*cabac*/ 0), h(e.h)
    {
        init_inter_analysis_tables(h, chroma_qp, &rc);
        ovik_param &p = h->param;
        p.i_threads = 1;
        p.i_bframes = 1;
        p.analyse.i_me = OVIK_ME_HEX;
        p.analyse.i_me_range = 16;
        p.analyse.i_subme = 5;
        p.analyse.i_trellis = 0;
        p.analyse.i_nr = 0;
        p.analyse.f_psy_rd = 0;
        p.analyse.f_psy_trellis = 0;
        p.analyse.intra = OVIK_ANALYSE_I4X4;
        p.analyse.inter = OVIK_ANALYSE_P8X8 | OVIK_ANALYSE_B8X8;
        p.analyse.b_8x8dct = 0;
        p.analyse.b_weightb = 0; // plain rounded mean
        p.analyse.i_direct = i_direct;
        p.analyse.i_mvrange = 512;
        p.analyse.i_mvrange_thread = 24;
        h->mb.i_psy_rd = 0;
        h->mb.i_psy_trellis = 0;
        h->sps->b_direct8x8_inference = 1;
        for (int i = 0; i < 6; i++)
            h->pps->scaling_list[i] = ovik_cqm_flat16;
        EXPECT_EQ(ovik_cqm_init(h), 0);
        ovik_quant_init(h, 0, &h->quant_ops);

        // Forward reference at POC 0, backward at 4, the B frame between;
        // the scene moves by D from one reference to the other.
        for (int l = 0; l < 2; l++) {
            ref[l] = e.new_frame();
            texture(ref[l], l * D[0], l * D[1], 7 + 5 * (uint32_t)l);
            ref[l]->f.i_poc = 4 * l;
        }
        h->fref0[0] = &ref[0]->f;
        h->fref1[0] = &ref[1]->f;
        h->i_ref0 = h->i_ref1 = 1;
        h->mb.pic.i_fref[0] = h->mb.pic.i_fref[1] = 1;
        h->fdec->i_poc = 2;
        h->sh.i_type = SLICE_TYPE_B;
        h->sh.i_first_mb = 0;
        h->sh.i_num_ref_idx_l0_active = h->sh.i_num_ref_idx_l1_active = 1;
        h->sh.b_direct_spatial_mv_pred = i_direct != OVIK_DIRECT_PRED_TEMPORAL;
        // The co-located macroblock is intra unless a test moves it.
        ref[1]->f.mb_type[0] = I_16x16;
        ref[1]->f.i_ref[0] = 1;
        ref[1]->f.i_ref_poc[0][0] = 0;
        slice_init();
    }
    ~BAnalyser() { ovik_cqm_delete(h); }

    void slice_init()
    {
        ovik_macroblock_bipred_init(h);
        ovik_macroblock_slice_init(h);
    }

    // The co-located macroblock (0, 0) as P_L0 with reference 0 and vector mv.
    void col_moves(int mvx, int mvy)
    {
        ovik_frame &col = ref[1]->f;
        col.mb_type[0] = P_L0;
        const int b8_stride = 2 * h->mb.i_mb_stride, b4_stride = 4 * h->mb.i_mb_stride;
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 2; x++)
                col.ref[0][x + y * b8_stride] = 0;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                col.mv[0][x + y * b4_stride][0] = (int16_t)mvx;
                col.mv[0][x + y * b4_stride][1] = (int16_t)mvy;
            }
        slice_init();
    }

    // Waves of fixed phases in integers (the same samples on every target),
    // periods of 15 to 30 samples so a few samples of motion stay in one
    // basin of the metric, seen moved by (dx, dy) luma samples, plus noise
    // of up to 6 of its own seed; then the half-pel planes.
    static int wave(int t, int a)
    {
        const int p = ((t % 628) + 628) % 628, half = 314;
        const int q = p < half ? p : p - half;
        const int v = a * 4 * q * (half - q) / (half * half);
        return p < half ? v : -v;
    }
    static void texture(TestFrame *f, int dx, int dy, uint32_t noise_seed)
    {
        Rng r(noise_seed);
        const int p0[3] = {101, 347, 523}, p1[3] = {211, 59, 433};
        for (int k = 0; k < 3; k++) {
            const int s = f->f.i_stride[k];
            const int lines = (int)f->planes[k].size() / s;
            const int sc = k ? 2 : 1;
            const int ox = k ? dx / 2 : dx, oy = k ? dy / 2 : dy;
            for (int y = 0; y < lines; y++)
                for (int x = 0; x < s; x++) {
                    const int u = x + ox, v = y + oy;
                    f->planes[k][y * s + x] = (uint8_t)(128 + wave(sc * (31 * u + 17 * v) + p0[k], 55) +
                                                        wave(sc * (23 * u - 29 * v) + p1[k] + 157, 45) +
                                                        r.range(-6, 6));
                }
        }
        const int s = f->f.i_stride[0];
        const int lines = (int)f->planes[0].size() / s;
        const int o = 3 * s + 3;
        uint8_t *base = f->planes[0].data();
        const ptrdiff_t d = f->f.plane[0] - base;
        ovik_hpel_filter(f->f.filtered[1] - d + o, f->f.filtered[2] - d + o, f->f.filtered[3] - d + o, base + o, s,
                         s - 6, lines - 6);
    }

    // Loads macroblock (0, 0) and makes its source sample by sample.
    void load(const Source &src)
    {
        ovik_macroblock_cache_load(h, 0, 0);
        ovik_mb &mb = h->mb;
        auto sample = [&](int k, int x, int y, const Pred &p) {
            const int sh = k ? 1 : 0;
            const ovik_frame &f0 = ref[0]->f, &f1 = ref[1]->f;
            const int a = f0.plane[k][(y + (p.dy0 >> sh)) * f0.i_stride[k] + x + (p.dx0 >> sh)];
            const int b = f1.plane[k][(y + (p.dy1 >> sh)) * f1.i_stride[k] + x + (p.dx1 >> sh)];
            return (uint8_t)(p.use == SUB_L0_8x8 ? a : p.use == SUB_L1_8x8 ? b : (a + b + 1) >> 1);
        };
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                mb.pic.p_fenc[0][16 * y + x] = sample(0, x, y, src(x, y));
        for (int k = 1; k < 3; k++)
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    mb.pic.p_fenc[k][16 * y + x] = sample(k, x, y, src(2 * x, 2 * y));
    }

    // The B path with the driver's set-up, and the decision written into
    // the caches; the record stays for inspection.
    int analyse(ovik_analysis *a)
    {
        std::memset(a, 0, sizeof(*a));
        h->mb.i_qp = rc.i_qp_row;
        ovik_analysis_init(h, a, h->mb.i_qp);
        const int r = ovik_mb_analyse_b(h, a);
        ovik_analyse_update_cache(h, a);
        return r;
    }

    // Sum of absolute differences between the source and the prediction
    // that the caches now describe, luma and chroma.
    int prediction_error()
    {
        ovik_mb &mb = h->mb;
        ovik_mb_mc(h);
        int sad = 0;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                sad += std::abs(mb.pic.p_fenc[0][16 * y + x] - mb.pic.p_fdec[0][32 * y + x]);
        for (int k = 1; k < 3; k++)
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    sad += std::abs(mb.pic.p_fenc[k][16 * y + x] - mb.pic.p_fdec[k][32 * y + x]);
        return sad;
    }
};

Pred l0(int dx, int dy) { return {SUB_L0_8x8, dx, dy, 0, 0}; }
Pred l1(int dx, int dy) { return {SUB_L1_8x8, 0, 0, dx, dy}; }
Pred bi(int dx0, int dy0, int dx1, int dy1) { return {SUB_BI_8x8, dx0, dy0, dx1, dy1}; }

// The vectors of every 4x4 block in the caches are the motion of its region,
// and the lists it does not use have reference -1.
void expect_vectors(const ovik_mb &mb, const Source &src)
{
    for (int b = 0; b < 16; b++) {
        const Pred p = src(4 * block_idx_x[b], 4 * block_idx_y[b]);
        for (int l = 0; l < 2; l++) {
            const int s8 = ovik_scan8[b];
            if (!ovik_mb_partition_listX_table[l][p.use]) {
                EXPECT_EQ(mb.cache.ref[l][s8], -1) << "block " << b << " list " << l;
                continue;
            }
            EXPECT_EQ(mb.cache.ref[l][s8], 0) << "block " << b << " list " << l;
            EXPECT_EQ(mb.cache.mv[l][s8][0], 4 * (l ? p.dx1 : p.dx0)) << "block " << b << " list " << l;
            EXPECT_EQ(mb.cache.mv[l][s8][1], 4 * (l ? p.dy1 : p.dy0)) << "block " << b << " list " << l;
        }
    }
}

TEST(BAnalysis, DecisionFollowsTheSource)
{
    struct Case {
        const char *name;
        Source src;
        int type, partition;
        int sub[4]; // for B_8x8
    };
    const Case cases[] = {
        {"list 0", [](int, int) { return l0(4, -2); }, B_L0_L0, PART_16x16, {}},
        {"list 1", [](int, int) { return l1(-2, 4); }, B_L1_L1, PART_16x16, {}},
        {"mean of both", [](int, int) { return bi(4, 2, 0, 4); }, B_BI_BI, PART_16x16, {}},
        {"upper list 0, lower list 1", [](int, int y) { return y < 8 ? l0(4, 2) : l1(-2, -4); }, B_L0_L1,
         PART_16x8, {}},
        {"left list 1, right both", [](int x, int) { return x < 8 ? l1(2, 4) : bi(-4, 2, -8, 4); }, B_L1_BI,
         PART_8x16, {}},
        {"upper both, lower list 0", [](int, int y) { return y < 8 ? bi(2, -2, -2, 0) : l0(-2, 4); }, B_BI_L0,
         PART_16x8, {}},
        {"quadrants of every kind",
         [](int x, int y) {
             // The last quadrant is the direct prediction: the still mean.
             const Pred q[4] = {l0(2, 2), l1(-4, 2), bi(4, -2, 0, 0), bi(0, 0, 0, 0)};
             return q[(x >> 3) + 2 * (y >> 3)];
         },
         B_8x8, PART_8x8, {SUB_L0_8x8, SUB_L1_8x8, SUB_BI_8x8, SUB_DIRECT_8x8}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BAnalyser t;
        t.load(c.src);
        ovik_analysis a;
        EXPECT_EQ(t.analyse(&a), 0);
        const ovik_mb &mb = t.h->mb;
        ASSERT_EQ(mb.i_type, c.type);
        ASSERT_EQ(mb.i_partition, c.partition);
        if (c.type == B_8x8) {
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(mb.i_sub_partition[i], c.sub[i]) << "8x8 " << i;
        } else
            expect_vectors(mb, c.src);
        // The caches describe a prediction equal to the source.
        EXPECT_EQ(t.prediction_error(), 0);
    }
}

// The source equals the direct prediction: B_SKIP before any search, with
// the direct references and vectors in the caches; the same source with
// direct prediction off is searched and found as the mean of both lists.
TEST(BAnalysis, DirectPredictionSkips)
{
    struct Case {
        const char *name;
        int i_direct;
        int col_mv[2]; // co-located motion (quarter pels); 0, 0 keeps it intra
        Pred src;
    };
    const Case cases[] = {
        {"spatial, no neighbours", OVIK_DIRECT_PRED_SPATIAL, {0, 0}, bi(0, 0, 0, 0)},
        {"temporal, intra co-located", OVIK_DIRECT_PRED_TEMPORAL, {0, 0}, bi(0, 0, 0, 0)},
        // Halfway between the references: half the co-located vector forward,
        // the other half backward.
        {"temporal, moving co-located", OVIK_DIRECT_PRED_TEMPORAL, {16, -16}, bi(2, -2, -2, 2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BAnalyser t(c.i_direct);
        if (c.col_mv[0] || c.col_mv[1])
            t.col_moves(c.col_mv[0], c.col_mv[1]);
        const Pred p = c.src;
        t.load([p](int, int) { return p; });
        ovik_analysis a;
        EXPECT_EQ(t.analyse(&a), 0); // the driver's closing steps still run
        EXPECT_EQ(t.h->mb.i_type, B_SKIP);
        EXPECT_EQ(t.h->mb.i_partition, PART_16x16);
        EXPECT_EQ(a.b_direct_available, 1);
        EXPECT_EQ(a.l0.me16x16.cost, COST_UNTRIED); // no search ran
        expect_vectors(t.h->mb, [p](int, int) { return p; });
        EXPECT_EQ(t.prediction_error(), 0);
    }
    {
        SCOPED_TRACE("direct prediction off");
        BAnalyser t(OVIK_DIRECT_PRED_NONE);
        t.load([](int, int) { return bi(2, -2, -2, 0); });
        ovik_analysis a;
        t.analyse(&a);
        EXPECT_EQ(a.b_direct_available, 0);
        EXPECT_EQ(a.i_cost_direct16x16, COST_UNTRIED);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(a.i_cost_direct8x8[i], COST_UNTRIED);
                EXPECT_EQ(t.h->mb.i_type, B_BI_BI);
        EXPECT_EQ(t.prediction_error(), 0);
    }
    {
        SCOPED_TRACE("a residual prevents the skip; direct is the cheapest candidate");
        BAnalyser t;
        t.load([](int, int) { return bi(0, 0, 0, 0); });
        for (int i = 0; i < 256; i += 5)
            t.h->mb.pic.p_fenc[0][i] ^= 0x20;
        ovik_analysis a;
        t.analyse(&a);
        EXPECT_NE(t.h->mb.i_type, B_SKIP);
        EXPECT_LT(a.i_cost_direct16x16, COST_UNTRIED);
        int d = 0;
        for (int i = 0; i < 4; i++)
            d += a.i_cost_direct8x8[i] - a.i_lambda;
        EXPECT_EQ(a.i_cost_direct16x16, d + a.i_lambda);
    }
}

// With the automatic direct choice each macroblock scores both modes by
// whether they would skip; the slice keeps its own mode and decides by it.
TEST(BAnalysis, AutomaticDirectScores)
{
    struct Case {
        const char *name;
        int b_spatial; // mode of the slice
        Pred src;
        int score[2]; // temporal, spatial
        bool b_skip;
    };
    // Co-located motion (16, -16): temporal direct predicts the mean of
    // (2, -2) forward and (-2, 2) backward; spatial direct (no neighbours,
    // moving co-located block) the still mean.
    const Case cases[] = {
        {"temporal fits, slice temporal", 0, bi(2, -2, -2, 2), {1, 0}, true},
        {"temporal fits, slice spatial", 1, bi(2, -2, -2, 2), {1, 0}, false},
        {"spatial fits, slice temporal", 0, bi(0, 0, 0, 0), {0, 1}, false},
        {"spatial fits, slice spatial", 1, bi(0, 0, 0, 0), {0, 1}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BAnalyser t(OVIK_DIRECT_PRED_AUTO);
        t.h->mb.b_direct_auto_write = 1;
        t.col_moves(16, -16);
        t.h->sh.b_direct_spatial_mv_pred = c.b_spatial;
        const Pred p = c.src;
        t.load([p](int, int) { return p; });
        ovik_analysis a;
        t.analyse(&a);
        EXPECT_EQ(t.h->sh.b_direct_spatial_mv_pred, c.b_spatial);
        EXPECT_EQ(t.h->stat.frame.i_direct_score[0], c.score[0]);
        EXPECT_EQ(t.h->stat.frame.i_direct_score[1], c.score[1]);
        EXPECT_EQ(t.h->mb.i_type == B_SKIP, c.b_skip);
        if (c.b_skip) {
            EXPECT_EQ(t.prediction_error(), 0);
        }
    }
}

// Lossless coding: a residual too small for the skip probe's quantiser must
// still be coded, so the macroblock never ends as B_SKIP, whether the
// automatic direct choice gathers its scores or not; the scores count the
// probe's verdict as in any frame.
TEST(BAnalysis, LosslessNeverSkips)
{
    struct Case {
        const char *name;
        int i_direct;
        bool b_gather;
    };
    const Case cases[] = {
        {"spatial", OVIK_DIRECT_PRED_SPATIAL, false},
        {"automatic, scores gathered", OVIK_DIRECT_PRED_AUTO, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BAnalyser t(c.i_direct);
        t.h->mb.b_direct_auto_write = c.b_gather;
        t.h->mb.b_lossless = 1;
        t.rc.i_qp_row = 0;
        // The still mean that spatial direct predicts, off by one in a few
        // scattered luma samples.
        t.load([](int, int) { return bi(0, 0, 0, 0); });
        for (int i = 0; i < 256; i += 37)
            t.h->mb.pic.p_fenc[0][i] += t.h->mb.pic.p_fenc[0][i] < 255 ? 1 : -1;
        ovik_analysis a;
        t.analyse(&a);
        EXPECT_EQ(a.b_direct_available, 1);
        EXPECT_NE(t.h->mb.i_type, B_SKIP);
        EXPECT_EQ(t.h->mb.b_skip_mc, 0);
        if (c.b_gather) {
            // The probe rounds the residual away: spatial direct scores.
            EXPECT_EQ(t.h->stat.frame.i_direct_score[1], 1);
            EXPECT_EQ(t.h->sh.b_direct_spatial_mv_pred, 1);
        }
    }
}

// Equal candidates: list 0 before list 1 (both references hold the same
// picture), and 8x8 blocks with the same choice along a split try the
// halves.
TEST(BAnalysis, TiesAndSplits)
{
    {
        SCOPED_TRACE("identical references");
        BAnalyser t(OVIK_DIRECT_PRED_NONE);
        t.ref[1]->planes[0] = t.ref[0]->planes[0];
        for (int k = 1; k < 6; k++)
            t.ref[1]->planes[k] = t.ref[0]->planes[k];
        t.load([](int, int) { return l0(2, -4); });
        ovik_analysis a;
        t.analyse(&a);
        EXPECT_EQ(a.l0.me16x16.cost, a.l1.me16x16.cost);
        EXPECT_EQ(t.h->mb.i_type, B_L0_L0);
    }
    {
        SCOPED_TRACE("four 8x8 choices that agree nowhere: no halves");
        BAnalyser t;
        t.load([](int x, int y) {
            const Pred q[4] = {l0(2, 2), l1(-4, 2), bi(4, -2, 0, 0), bi(0, 0, 0, 0)};
            return q[(x >> 3) + 2 * (y >> 3)];
        });
        ovik_analysis a;
        t.analyse(&a);
        EXPECT_EQ(a.i_cost_bi16x8, COST_UNTRIED);
        EXPECT_EQ(a.i_cost_bi8x16, COST_UNTRIED);
    }
    {
        SCOPED_TRACE("without the 8x8 bit only 16x16 and direct");
        BAnalyser t;
        t.h->param.analyse.inter = 0;
        t.load([](int, int y) { return y < 8 ? l0(4, 2) : l1(-2, -4); });
        ovik_analysis a;
        t.analyse(&a);
        EXPECT_EQ(t.h->mb.i_partition, PART_16x16);
        EXPECT_EQ(a.i_cost_bi8x8, COST_UNTRIED);
    }
}

TEST(BAnalysis, IntraWinsWhereNoReferenceFits)
{
    BAnalyser t;
    t.load([](int, int) { return l0(0, 0); });
    for (int y = 0; y < 16; y++)
        std::memset(t.h->mb.pic.p_fenc[0] + 16 * y, 128, 16);
    for (int k = 1; k < 3; k++)
        for (int y = 0; y < 8; y++)
            std::memset(t.h->mb.pic.p_fenc[k] + 16 * y, 128, 8);
    ovik_analysis a;
    t.analyse(&a);
    EXPECT_TRUE(ovik_mb_is_intra(t.h->mb.i_type));
}

// The two-part types: pairs of halves in the order L0_L0 .. BI_BI, and the
// type bits of each.
TEST(BAnalysis, TwoPartTypes)
{
    const int p[3] = {SUB_L0_8x8, SUB_L1_8x8, SUB_BI_8x8};
    const int bits[9] = {5, 7, 7, 7, 5, 7, 9, 9, 9};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            const int type = ovik_mb_b_pair_type(p[i], p[j]);
            EXPECT_EQ(type, B_L0_L0 + 3 * i + j);
            EXPECT_EQ(ovik_mb_type_list0_table[type][0], i != 1);
            EXPECT_EQ(ovik_mb_type_list1_table[type][1], j != 0);
            EXPECT_EQ(ovik_mb_b16x8_cost_table[type], bits[3 * i + j]);
        }
    EXPECT_EQ(ovik_mb_b_pair_type(SUB_BI_8x8, SUB_L0_8x8), B_BI_L0);
}

} // namespace

// With RD (subme 7 in a B slice): the skip test is the distortion of the
// direct prediction, and the candidates within reach are priced by RD cost.
TEST(BAnalysis, RateDistortionDecision)
{
    {
        SCOPED_TRACE("the direct prediction fits: skipped by its distortion");
        BAnalyser t;
        t.h->param.analyse.i_subme = 7;
        t.load([](int, int) { return bi(0, 0, 0, 0); });
        ovik_analysis a;
        EXPECT_EQ(t.analyse(&a), 0);
        EXPECT_EQ(a.i_rd_level, 1);
        EXPECT_EQ(t.h->mb.i_type, B_SKIP);
        EXPECT_EQ(t.h->mb.b_skip_mc, 1); // the prediction is in place
        EXPECT_EQ(a.l0.me16x16.cost, COST_UNTRIED);
    }
    {
        SCOPED_TRACE("no direct prediction: never a skip, the SATD winner is priced");
        BAnalyser t(OVIK_DIRECT_PRED_NONE);
        t.h->param.analyse.i_subme = 7;
        t.load([](int, int) { return bi(2, -2, -2, 0); });
        ovik_analysis a;
        EXPECT_EQ(t.analyse(&a), 0);
        EXPECT_EQ(t.h->mb.i_type, B_BI_BI);
        EXPECT_LT(a.i_rd_bi16x16, COST_UNTRIED);
        EXPECT_EQ(a.i_rd_direct16x16, COST_UNTRIED);
    }
    {
        SCOPED_TRACE("list 1 fits: priced and chosen");
        BAnalyser t;
        t.h->param.analyse.i_subme = 7;
        t.load([](int, int) { return l1(-2, 4); });
        ovik_analysis a;
        EXPECT_EQ(t.analyse(&a), 0);
        EXPECT_EQ(t.h->mb.i_type, B_L1_L1);
        EXPECT_LT(a.l1.i_rd16x16, COST_UNTRIED);
        EXPECT_EQ(t.prediction_error(), 0);
    }
    {
        SCOPED_TRACE("nothing fits: intra by its RD cost");
        BAnalyser t;
        t.h->param.analyse.i_subme = 7;
        t.load([](int, int) { return l0(0, 0); });
        for (int y = 0; y < 16; y++)
            std::memset(t.h->mb.pic.p_fenc[0] + 16 * y, 128, 16);
        for (int k = 1; k < 3; k++)
            for (int y = 0; y < 8; y++)
                std::memset(t.h->mb.pic.p_fenc[k] + 16 * y, 128, 8);
        ovik_analysis a;
        EXPECT_EQ(t.analyse(&a), 0);
        EXPECT_TRUE(ovik_mb_is_intra(t.h->mb.i_type));
        EXPECT_LT(a.i_cost_i16x16, COST_UNTRIED);
    }
}

// The RD branch of the bidirectional refinement ends on the pair of least RD
// cost among all it priced (on ties the first), as pricing each of them
// again shows. Both vectors start a quarter pel off the motion.
TEST(BAnalysis, BidirRdRefinementEndsOnTheCheapestPairItPriced)
{
    const struct {
        const char *name;
        int type, partition, i_pixel, i8;
    } cases[] = {
        {"16x16", B_BI_BI, PART_16x16, PIXEL_16x16, 0},
        {"last 8x8", B_8x8, PART_8x8, PIXEL_8x8, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BAnalyser t(OVIK_DIRECT_PRED_NONE);
        ovik_encoder *h = t.h;
        h->param.analyse.i_subme = 7;
        t.load([](int, int) { return bi(4, 2, 0, 4); });
        add_luma_noise(h, 12, 7);
        ovik_analysis a;
        t.analyse(&a);
        ovik_mb &mb = h->mb;
        mb.i_type = c.type;
        mb.i_partition = c.partition;
        for (int i = 0; i < 4; i++)
            mb.i_sub_partition[i] = SUB_BI_8x8;
        ovik_me *m0 = c.i_pixel == PIXEL_16x16 ? &a.l0.me16x16 : &a.l0.me8x8[c.i8];
        ovik_me *m1 = c.i_pixel == PIXEL_16x16 ? &a.l1.me16x16 : &a.l1.me8x8[c.i8];
        ASSERT_EQ(m0->i_pixel, c.i_pixel);
        ASSERT_EQ(m1->i_pixel, c.i_pixel);
        ovik_analyse_update_cache(h, &a);

        const int x4 = 2 * (c.i8 & 1), y4 = 2 * (c.i8 >> 1), n4 = c.i_pixel == PIXEL_16x16 ? 4 : 2;
        auto price = [&](const std::array<int, 4> &v) {
            const int16_t v0[2] = {(int16_t)v[0], (int16_t)v[1]}, v1[2] = {(int16_t)v[2], (int16_t)v[3]};
            ovik_macroblock_cache_mv(h, x4, y4, n4, n4, 0, v0);
            ovik_macroblock_cache_mv(h, x4, y4, n4, n4, 1, v1);
            return ovik_rd_cost_part(h, a.i_lambda2, 4 * c.i8, c.i_pixel);
        };
        const std::array<int, 4> start = {m0->mv[0] + 1, m0->mv[1] - 1, m1->mv[0] - 1, m1->mv[1] + 1};
        m0->mv[0] = (int16_t)start[0];
        m0->mv[1] = (int16_t)start[1];
        m1->mv[0] = (int16_t)start[2];
        m1->mv[1] = (int16_t)start[3];

        std::vector<std::array<int, 4>> seen;
        {
            RdVisits visits(h, ovik_scan8[4 * c.i8]);
            ovik_me_refine_bidir_rd(h, m0, m1, 32, c.i8, a.i_lambda2);
            seen = visits.seen;
        }
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[0], start);
        uint64_t best = UINT64_MAX;
        std::array<int, 4> kept{};
        for (const auto &v : seen) {
            const uint64_t cost = price(v);
            if (cost < best) {
                best = cost;
                kept = v;
            }
        }
        const std::array<int, 4> result = {m0->mv[0], m0->mv[1], m1->mv[0], m1->mv[1]};
        EXPECT_EQ(result, kept);
        EXPECT_NE(result, start);
    }
}

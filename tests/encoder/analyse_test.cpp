// Mode decision: the lambda and vector-cost tables against their equations,
// the per-macroblock set-up (RD level, PCM price, intra reuse, vector limits
// with frame threads), and the intra decisions on crafted macroblocks.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "common/macroblock_fixture.h"
#include "encoder/analyse.h"
#include "encoder/macroblock.h"
#include "encoder/ratecontrol.h"

using namespace mbtest;

namespace {

// ---- Tables ----

TEST(AnalyseTables, LambdasFollowTheQuantiserStep)
{
    for (int qp = 0; qp < 52; qp++) {
        const double step = std::pow(2.0, (qp - 12) / 6.0);
        EXPECT_EQ(ovik_lambda_tab[qp], std::max(1, (int)std::floor(step + 0.5))) << qp;
        EXPECT_EQ(ovik_lambda2_tab[qp], (int)std::floor(0.9 * 256 * step * step)) << qp;
    }
    EXPECT_EQ(ovik_lambda_tab[15], 1);
    EXPECT_EQ(ovik_lambda_tab[16], 2);
    EXPECT_EQ(ovik_lambda_tab[40], 25);
    EXPECT_EQ(ovik_lambda_tab[51], 91);
    EXPECT_EQ(ovik_lambda2_tab[0], 14);
    EXPECT_EQ(ovik_lambda2_tab[26], 5851);
    EXPECT_EQ(ovik_lambda2_tab[51], 1887436);
}

// Length of the signed Exp-Golomb code of d, counted the plain way.
int se_bits(int d)
{
    const unsigned code = d > 0 ? 2u * (unsigned)d - 1 : 2u * (unsigned)-d; // ue code number
    int len = 0;
    while ((code + 1) >> (len + 1))
        len++;
    return 2 * len + 1;
}

TEST(AnalyseTables, VectorCostsAreLambdaTimesCodeLength)
{
    TestEncoder e(1, 1, 0);
    for (int qp : {0, 12, 26, 51}) {
        const int16_t *t = ovik_cost_mv_table(e.h, qp);
        ASSERT_NE(t, nullptr);
        const int lambda = ovik_lambda_tab[qp];
        EXPECT_EQ(t[0], lambda);
        EXPECT_EQ(t[1], 3 * lambda);
        EXPECT_EQ(t[16384], 31 * lambda);
        for (int d = -16384; d <= 16384; d++)
            ASSERT_EQ(t[d], lambda * se_bits(d)) << qp << " " << d;
        EXPECT_EQ(ovik_cost_mv_table(e.h, qp), t); // built once
        for (int k = 0; k < 4; k++) {
            const int16_t *f = ovik_cost_mv_fpel_table(e.h, qp, k);
            ASSERT_NE(f, nullptr);
            for (int j = -4096; j <= 4095; j++)
                ASSERT_EQ(f[j], t[4 * j + k]) << qp << " " << k << " " << j;
        }
    }
}

TEST(AnalyseTables, ThreadsBuildingOneQpTogetherShareOneTable)
{
    TestEncoder e(1, 1, 0);
    const int qp = 37; // built by no other test
    std::vector<const int16_t *> got(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&, i] {
            if (ovik_cost_mv_fpel_table(e.h, qp, i & 3))
                got[i] = ovik_cost_mv_table(e.h, qp);
        });
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(got[i], got[0]);
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(got[0][-5], ovik_lambda_tab[qp] * se_bits(5));
}

// ---- An encoder context that analyses crafted macroblocks ----

struct Analyser {
    TestEncoder e;
    ovik_encoder *h;
    ovik_ratecontrol rc{};
    uint8_t chroma_qp[52];

    explicit Analyser(int mb_w = 3, int mb_h = 3) : e(mb_w, mb_h, /*cabac*/ 0), h(e.h)
    {
        ovik_predict_16x16_init(0, h->predict_16x16);
        ovik_predict_8x8c_init(0, h->predict_8x8c);
        ovik_predict_8x8_init(0, h->predict_8x8);
        ovik_predict_4x4_init(0, h->predict_4x4);
        ovik_pixel_init(0, &h->pixel_ops);
        ovik_dct_init(0, &h->dct_ops);
        ovik_zigzag_init(0, &h->zigzag_ops, 0);
        for (int i = 0; i < 7; i++) {
            h->pixel_ops.mbcmp[i] = h->pixel_ops.satd[i];
            h->pixel_ops.mbcmp_sad[i] = h->pixel_ops.sad[i];
        }
        for (int q = 0; q < 52; q++)
            chroma_qp[q] = (uint8_t)q;
        h->chroma_qp_table = chroma_qp;
        h->rc = &rc;
        rc.i_qp_row = 26;
        h->sh.i_type = SLICE_TYPE_I;
        h->sh.i_first_mb = 0;
        ovik_macroblock_slice_init(h); // B slices here reuse it: no list-1 reference is read
        ovik_param &p = h->param;
        p.analyse.i_subme = 5;
        p.rc.i_aq_mode = 0; // constant QP, as the open leaves it
        p.analyse.i_trellis = 0;
        p.analyse.i_nr = 0;
        p.analyse.f_psy_rd = 0;
        p.analyse.f_psy_trellis = 0;
        p.analyse.intra = OVIK_ANALYSE_I4X4 | OVIK_ANALYSE_I8X8;
        p.analyse.b_8x8dct = 1;
        p.analyse.i_mvrange = 512;
        p.analyse.i_mvrange_thread = 24;
        h->pps->b_transform_8x8_mode = 1;
        h->mb.i_psy_rd = 0;
        h->mb.i_psy_trellis = 0;
        for (int i = 0; i < 6; i++)
            h->pps->scaling_list[i] = ovik_cqm_flat16;
        EXPECT_EQ(ovik_cqm_init(h), 0);
        ovik_quant_init(h, 0, &h->quant_ops);
    }
    ~Analyser() { ovik_cqm_delete(h); }

    // Loads macroblock (x, y) and then replaces its source and the
    // neighbouring reconstruction by the given functions of the sample
    // position relative to the macroblock (-1 is the row / column outside).
    void load(int x, int y, const std::function<int(int, int)> &src, const std::function<int(int, int)> &nb)
    {
        ovik_macroblock_cache_load(h, x, y);
        ovik_mb &mb = h->mb;
        for (int j = 0; j < 16; j++)
            for (int i = 0; i < 16; i++)
                mb.pic.p_fenc[0][16 * j + i] = (uint8_t)src(i, j);
        for (int i = -1; i < 24; i++)
            mb.pic.p_fdec[0][i - 32] = (uint8_t)nb(i, -1);
        for (int j = 0; j < 16; j++)
            mb.pic.p_fdec[0][32 * j - 1] = (uint8_t)nb(-1, j);
        for (int k = 1; k < 3; k++) {
            for (int j = 0; j < 8; j++)
                std::memset(mb.pic.p_fenc[k] + 16 * j, 128, 8);
            for (int i = -1; i < 8; i++)
                mb.pic.p_fdec[k][i - 32] = 128;
            for (int j = 0; j < 8; j++)
                mb.pic.p_fdec[k][32 * j - 1] = 128;
        }
        // Neighbours coded as I_16x16: their 4x4 modes read as DC.
        int8_t *m = mb.cache.intra4x4_pred_mode;
        for (int i = 0; i < 4; i++) {
            m[ovik_scan8[0] - 8 + i] = (mb.i_neighbor & NB_TOP) ? I_PRED_4x4_DC : -1;
            m[ovik_scan8[0] - 1 + 8 * i] = (mb.i_neighbor & NB_LEFT) ? I_PRED_4x4_DC : -1;
        }
    }

    // The intra search alone, with the set-up of the driver.
    ovik_analysis search(int qp = 26, int i_cost_inter = COST_UNTRIED, int b_fast_intra = 0)
    {
        ovik_analysis a;
        std::memset(&a, 0xff, sizeof a); // costs never written read as -1
        h->mb.i_qp = qp;
        ovik_analysis_init(h, &a, qp);
        a.b_fast_intra = b_fast_intra;
        ovik_mb_analyse_intra(h, &a, i_cost_inter);
        return a;
    }
};

int flat(int, int) { return 128; }
// Every column its own level: predicted exactly from the row above.
int columns(int x, int) { return 20 + 13 * ((x + 16) % 16); }
// Every row its own level: predicted exactly from the column on the left.
int rows(int, int y) { return 20 + 13 * ((y + 16) % 16); }

// Sixteen flat 4x4 blocks, each a copy of the block above it or of the one
// on its left (picked at random), the outside blocks at random levels: every
// 4x4 block is predicted exactly, no 8x8 or 16x16 block is.
std::function<int(int, int)> copied_blocks(uint32_t seed)
{
    Rng rng(seed);
    std::vector<int> level(5 * 7); // [by + 1][bx + 1]: rows -1..3, columns -1..5 (the top-right reaches 4, 5)
    for (int by = -1; by < 4; by++)
        for (int bx = -1; bx < 6; bx++) {
            int &l = level[7 * (by + 1) + bx + 1];
            if (by < 0 || bx < 0 || bx > 3)
                l = rng.range(0, 255);
            else
                l = (rng.next() & 1) ? level[7 * by + bx + 1] : level[7 * (by + 1) + bx];
        }
    return [level](int x, int y) { return level[7 * ((y + 16) / 4 - 3) + (x + 16) / 4 - 3]; };
}

TEST(IntraCandidates, FollowTheNeighboursPresent)
{
    struct Case {
        unsigned nb;
        std::vector<int> i16, chroma, i4;
    };
    const unsigned ALL = NB_LEFT | NB_TOP | NB_TOPLEFT | NB_TOPRIGHT;
    const Case cases[] = {
        {ALL, {0, 1, 2, 3}, {0, 1, 2, 3}, {2, 1, 0, 3, 4, 5, 6, 7, 8}},
        // Top and left without the corner (a slice starting at the top
        // neighbour): full DC, but no plane and no corner modes.
        {NB_LEFT | NB_TOP, {0, 1, 2}, {0, 1, 2}, {2, 1, 0, 3, 7, 8}},
        {NB_LEFT, {4, 1}, {4, 1}, {9, 1, 8}},
        {NB_LEFT | NB_TOPLEFT | NB_TOPRIGHT, {4, 1}, {4, 1}, {9, 1, 8}},
        {NB_TOP | NB_TOPRIGHT, {5, 0}, {5, 2}, {10, 0, 3, 7}},
        {0, {6}, {6}, {11}},
    };
    for (const Case &c : cases) {
        int m[9];
        int n = ovik_intra_modes_16x16(c.nb, m);
        EXPECT_EQ(std::vector<int>(m, m + n), c.i16) << c.nb;
        n = ovik_intra_modes_chroma(c.nb, m);
        EXPECT_EQ(std::vector<int>(m, m + n), c.chroma) << c.nb;
        n = ovik_intra_modes_4x4(c.nb, m);
        EXPECT_EQ(std::vector<int>(m, m + n), c.i4) << c.nb;
    }
}

TEST(IntraAnalysis, DirectionalContentPicksItsDirection)
{
    struct Case {
        int (*src)(int, int);
        int mode16;
    };
    // A flat block costs nothing in any mode, so the mode bits decide: V
    // (one bit) before H, DC (three) and plane (five).
    const Case cases[] = {{flat, I_PRED_16x16_V}, {columns, I_PRED_16x16_V}, {rows, I_PRED_16x16_H}};
    for (const Case &c : cases) {
        Analyser t;
        t.load(1, 1, c.src, c.src);
        const ovik_analysis a = t.search();
        EXPECT_EQ(a.i_mode_i16x16, c.mode16);
        const int lambda = ovik_lambda_tab[26];
        EXPECT_EQ(a.i_cost_i16x16, a.i_cost_i16x16_mode[c.mode16]);
        EXPECT_EQ(a.i_cost_i16x16_mode[c.mode16], lambda * (c.mode16 == I_PRED_16x16_V ? 1 : 3));
        // 16x16 is exact and cheapest, so the 4x4 stage is cut short.
        EXPECT_EQ(a.i_cost_i4x4, COST_UNTRIED);
        EXPECT_EQ(ovik_intra_type_decide(&a), I_16x16);
    }
}

TEST(IntraAnalysis, PictureEdgesOfferOnlyWhatIsThere)
{
    struct Case {
        int x, y;
        int (*src)(int, int);
        int mode16, chroma;
        std::vector<int> tried16; // in mode order
    };
    const Case cases[] = {
        {0, 0, flat, I_PRED_16x16_DC_128, I_PRED_CHROMA_DC_128, {I_PRED_16x16_DC_128}},
        {1, 0, rows, I_PRED_16x16_H, I_PRED_CHROMA_DC_LEFT, {I_PRED_16x16_H, I_PRED_16x16_DC_LEFT}},
        {0, 1, columns, I_PRED_16x16_V, I_PRED_CHROMA_DC_TOP, {I_PRED_16x16_V, I_PRED_16x16_DC_TOP}},
        {2, 2, rows, I_PRED_16x16_H, I_PRED_CHROMA_DC, {0, 1, 2, 3}},
    };
    for (const Case &c : cases) {
        Analyser t;
        t.load(c.x, c.y, c.src, c.src);
        ovik_analysis a;
        ovik_analysis_init(t.h, &a, 26);
        for (int m = 0; m < 7; m++)
            a.i_cost_i16x16_mode[m] = -1;
        ovik_mb_analyse_intra(t.h, &a, COST_UNTRIED);
        std::vector<int> tried;
        for (int m = 0; m < 7; m++)
            if (a.i_cost_i16x16_mode[m] >= 0)
                tried.push_back(m);
        EXPECT_EQ(tried, c.tried16) << c.x << "," << c.y;
        EXPECT_EQ(a.i_mode_i16x16, c.mode16) << c.x << "," << c.y;
        ovik_mb_analyse_intra_chroma(t.h, &a);
        EXPECT_EQ(t.h->mb.i_chroma_pred_mode, c.chroma) << c.x << "," << c.y;
        EXPECT_EQ(a.i_cost_chroma, a.i_cost_chroma_mode[0]) << "flat chroma: the first candidate";
    }
}

TEST(IntraAnalysis, DetailedBlocksChooseFourByFour)
{
    const auto blocks = copied_blocks(7);
    Analyser t;
    t.load(1, 1, blocks, blocks);
    const ovik_analysis a = t.search(12);
    EXPECT_EQ(ovik_intra_type_decide(&a), I_4x4);
    // Every block exact: only the mode bits are paid.
    EXPECT_LE(a.i_cost_i4x4, (24 + 16 * 4) * ovik_lambda_tab[12]);
    EXPECT_LT(a.i_cost_i4x4, a.i_cost_i16x16);
}

TEST(IntraAnalysis, QuadrantsChooseEightByEightWhenTheTransformIsOn)
{
    // Four flat quadrants at QP 51: the mode bits of sixteen 4x4 blocks cost
    // more than the little residual the four 8x8 predictions leave, and no
    // 16x16 mode predicts all four levels.
    auto quads = [](int x, int y) { return ((x + 16) / 8 + (y + 16) / 8) & 1 ? 180 : 60; };
    Analyser t;
    t.load(1, 1, quads, quads);
    ovik_analysis a = t.search(51);
    EXPECT_LT(a.i_cost_i8x8, a.i_cost_i16x16);
    EXPECT_EQ(ovik_intra_type_decide(&a), I_8x8);

    // Without the 8x8 partition in the flags the stage is not run.
    t.h->param.analyse.intra = OVIK_ANALYSE_I4X4;
    t.load(1, 1, quads, quads);
    a = t.search(51);
    EXPECT_EQ(a.i_cost_i8x8, COST_UNTRIED);
    EXPECT_NE(ovik_intra_type_decide(&a), I_8x8);

    // With no partition flags only 16x16 is analysed.
    t.h->param.analyse.intra = 0;
    t.load(1, 1, quads, quads);
    a = t.search(51);
    EXPECT_EQ(a.i_cost_i8x8, COST_UNTRIED);
    EXPECT_EQ(a.i_cost_i4x4, COST_UNTRIED);
    EXPECT_EQ(ovik_intra_type_decide(&a), I_16x16);
}

TEST(IntraAnalysis, FastIntraStopsAfterSixteenBySixteen)
{
    auto board = [](int x, int y) { return (((x + 16) / 4 + (y + 16) / 4) & 1) ? 200 : 40; };
    Analyser t;
    t.load(1, 1, board, board);
    // An inter cost far below half the 16x16 cost ends the search.
    ovik_analysis a = t.search(26, 10, 1);
    EXPECT_LT(a.i_cost_i16x16, COST_UNTRIED);
    EXPECT_EQ(a.i_cost_i8x8, COST_UNTRIED);
    EXPECT_EQ(a.i_cost_i4x4, COST_UNTRIED);
    // Without the guess the same inter cost still lets 8x8 be tried.
    t.load(1, 1, board, board);
    a = t.search(26, 10, 0);
    EXPECT_GE(a.i_cost_i8x8_mode[I_PRED_4x4_DC][0], 0);
}

TEST(IntraAnalysis, BSlicesPayForTheTypeOnEveryIntraCandidate)
{
    Analyser t;
    t.load(1, 1, flat, flat);
    const ovik_analysis ai = t.search(30);
    t.h->sh.i_type = SLICE_TYPE_B;
    t.h->param.analyse.inter = t.h->param.analyse.intra;
    t.load(1, 1, flat, flat);
    ovik_analysis ab;
    t.h->mb.i_qp = 30;
    ovik_analysis_init(t.h, &ab, 30);
    ovik_mb_analyse_intra(t.h, &ab, COST_UNTRIED);
    EXPECT_EQ(ab.i_cost_i16x16, ai.i_cost_i16x16 + 9 * ovik_lambda_tab[30]);
}

// ---- Set-up ----

TEST(AnalysisInit, RdLevelPcmPriceAndIntraReuse)
{
    struct Case {
        int slice, subme, trellis, nr, lossless, psy;
        int rd, reuse;
        bool pcm;
    };
    const Case cases[] = {
        {SLICE_TYPE_I, 5, 0, 0, 0, 0, 0, 1, false},
        {SLICE_TYPE_I, 6, 0, 0, 0, 0, 1, 2, true},
        {SLICE_TYPE_I, 6, 0, 0, 0, 256, 1, 2, false}, // psy RD: no PCM
        {SLICE_TYPE_I, 8, 0, 0, 0, 0, 2, 2, true},
        {SLICE_TYPE_B, 8, 0, 0, 0, 0, 1, 2, true}, // B slices count one level lower
        {SLICE_TYPE_I, 5, 1, 0, 0, 0, 0, 0, false}, // trellis re-encodes
        {SLICE_TYPE_I, 5, 0, 100, 0, 0, 0, 0, false}, // as does noise reduction
        {SLICE_TYPE_I, 9, 0, 0, 1, 0, 2, 0, true}, // lossless never reuses
    };
    for (const Case &c : cases) {
        Analyser t;
        t.h->sh.i_type = c.slice;
        t.h->param.analyse.i_subme = c.subme;
        t.h->param.analyse.i_trellis = c.trellis;
        t.h->param.analyse.i_nr = c.nr;
        t.h->mb.b_lossless = c.lossless;
        t.h->mb.i_psy_rd = c.psy;
        ovik_macroblock_cache_load(t.h, 1, 1);
        ovik_analysis a;
        ovik_analysis_init(t.h, &a, 51);
        EXPECT_EQ(a.i_rd_level, c.rd) << c.subme;
        EXPECT_EQ(t.h->mb.i_reuse_intra, c.reuse) << c.subme;
        EXPECT_EQ(a.i_cost_pcm, c.pcm ? (int)((3088LL * 1887436 + 128) >> 8) : COST_UNTRIED) << c.subme;
        EXPECT_EQ(a.i_lambda, 91);
        EXPECT_EQ(a.i_lambda2, 1887436);
    }
}

} // namespace

namespace {

TEST(IntraDecision, TiesKeepTheLargerBlockAndPcmNeedsToBeCheaper)
{
    struct Case {
        int i16, i4, i8, pcm, type;
    };
    const int U = COST_UNTRIED;
    const Case cases[] = {
        {100, 100, 100, U, I_16x16}, // all equal: 16x16
        {100, 90, 90, U, I_4x4},     // 4x4 and 8x8 equal: 4x4
        {100, 90, 89, U, I_8x8},
        {100, U, 99, U, I_8x8},
        {100, 90, 95, 90, I_4x4},    // PCM must be strictly cheaper
        {100, 90, 95, 89, I_PCM},
        {100, U, U, U, I_16x16},
    };
    for (const Case &c : cases) {
        ovik_analysis a{};
        a.i_cost_i16x16 = c.i16;
        a.i_cost_i4x4 = c.i4;
        a.i_cost_i8x8 = c.i8;
        a.i_cost_pcm = c.pcm;
        EXPECT_EQ(ovik_intra_type_decide(&a), c.type) << c.i16 << " " << c.i4 << " " << c.i8 << " " << c.pcm;
    }
}

TEST(AnalysisInit, VectorLimitsAtThePictureEdgeAndBetweenFrameThreads)
{
    Analyser t(4, 4);
    ovik_encoder *h = t.h;
    TestFrame *ref = t.e.new_frame();
    pthread_mutex_init(&ref->f.mutex, nullptr);
    pthread_cond_init(&ref->f.cond, nullptr);
    ref->f.i_lines_done = 48;
    h->fref0[0] = &ref->f;
    h->i_ref0 = 1;
    h->sh.i_type = SLICE_TYPE_P;
    h->param.analyse.i_mvrange = 512; // F = 2048 quarter pels

    ovik_analysis a;
    ovik_macroblock_cache_load(h, 0, 0);
    ovik_analysis_init(h, &a, 26);
    const ovik_mb &mb = h->mb;
    EXPECT_EQ(mb.mv_min[0], -96);
    EXPECT_EQ(mb.mv_min[1], -96);
    EXPECT_EQ(mb.mv_max[0], 64 * 4 + 32);
    EXPECT_EQ(mb.mv_max[1], 64 * 4 + 32);
    EXPECT_EQ(mb.mv_min_spel[1], -96);
    EXPECT_EQ(mb.mv_min_fpel[1], -19);
    EXPECT_EQ(mb.mv_max_fpel[0], ((64 * 4 + 32) >> 2) - 5);
    // One thread: only the picture limits the vertical reach.
    EXPECT_EQ(mb.mv_max_spel[1], 64 * 4 + 32);
    EXPECT_EQ(a.l0.i_cost8x8, COST_UNTRIED);

    // Two threads, row 2 (pix_y 32): the reference has finished 48 rows, so
    // the search may reach 16 rows down, as long as timing may decide.
    h->param.i_threads = 2;
    h->param.analyse.i_mvrange_thread = 16;
    h->param.b_deterministic = 0;
    ovik_macroblock_cache_load(h, 0, 2);
    ovik_analysis_init(h, &a, 26);
    EXPECT_EQ(mb.mv_max_spel[1], 64);
    // Deterministic: the fixed thread range whatever the reference got to.
    h->param.b_deterministic = 1;
    h->param.analyse.i_mvrange_thread = 8;
    ovik_analysis_init(h, &a, 26);
    EXPECT_EQ(mb.mv_max_spel[1], 32);
    // Only the first macroblock of a row sets the vertical limits.
    h->param.analyse.i_mvrange_thread = 4;
    ovik_macroblock_cache_load(h, 1, 2);
    ovik_analysis_init(h, &a, 26);
    EXPECT_EQ(mb.mv_max_spel[1], 32);
    EXPECT_EQ(mb.mv_min[0], -64 - 96);
    pthread_mutex_destroy(&ref->f.mutex);
    pthread_cond_destroy(&ref->f.cond);
}

TEST(MacroblockAnalyse, IntraDecisionReachesTheMacroblockState)
{
    Analyser t;
    ovik_encoder *h = t.h;
    t.rc.i_qp_row = 30;
    h->param.analyse.i_nr = 0;
    t.load(1, 1, rows, rows);
    ovik_macroblock_analyse(h);
    const ovik_mb &mb = h->mb;
    EXPECT_EQ(mb.i_qp, 30);
    EXPECT_EQ(mb.i_type, I_16x16);
    EXPECT_EQ(mb.i_intra16x16_pred_mode, I_PRED_16x16_H);
    EXPECT_EQ(mb.i_chroma_pred_mode, I_PRED_CHROMA_DC);
    EXPECT_EQ(mb.b_transform_8x8, 0);
    EXPECT_EQ(mb.i_reuse_intra, 1);
    EXPECT_EQ(mb.i_trellis, 0);
    EXPECT_EQ(mb.b_noise_reduction, 0);

    const auto blocks = copied_blocks(11);
    t.rc.i_qp_row = 12;
    t.load(1, 1, blocks, blocks);
    ovik_macroblock_analyse(h);
    ASSERT_EQ(mb.i_type, I_4x4);
    // Every block is a flat copy of a neighbour: the modes written to the
    // cache predict it exactly, so the encoded macroblock is the source.
    ovik_macroblock_encode(h);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            ASSERT_EQ(mb.pic.p_fdec[0][32 * y + x], blocks(x, y)) << x << "," << y;

    // Noise reduction re-encodes every intra block: no reuse.
    h->param.analyse.i_nr = 50;
    t.load(1, 1, rows, rows);
    ovik_macroblock_analyse(h);
    EXPECT_EQ(mb.b_noise_reduction, 1);
    EXPECT_EQ(mb.i_reuse_intra, 0);
}

} // namespace

namespace {

// A source of random samples around a level, so that every partition size
// leaves a residual to code.
std::function<int(int, int)> noise(uint32_t seed, int spread)
{
    return [seed, spread](int x, int y) {
        Rng r(seed + 977u * (uint32_t)(x + 1) + 31u * (uint32_t)(y + 1));
        r.next();
        return 128 + (int)(r.next() % (uint32_t)(2 * spread + 1)) - spread;
    };
}

struct Coded {
    int type;
    std::vector<uint8_t> recon;
    std::vector<int16_t> levels;
};

// Decides and encodes macroblock (1, 1) of t with the given source; reuse
// >= 0 overrides the intra reuse chosen by the set-up, before the search.
Coded decide_and_encode(Analyser &t, const std::function<int(int, int)> &src, int qp, int reuse)
{
    ovik_encoder *h = t.h;
    t.load(1, 1, src, src);
    ovik_analysis a;
    std::memset(&a, 0, sizeof a);
    h->mb.i_qp = qp;
    ovik_analysis_init(h, &a, qp);
    if (reuse >= 0)
        h->mb.i_reuse_intra = reuse;
    ovik_mb_analyse_intra(h, &a, COST_UNTRIED);
    h->mb.i_type = ovik_intra_type_decide(&a);
    ovik_analyse_update_cache(h, &a);
    ovik_macroblock_encode(h);
    Coded c;
    c.type = h->mb.i_type;
    for (int y = 0; y < 16; y++)
        c.recon.insert(c.recon.end(), h->mb.pic.p_fdec[0] + 32 * y, h->mb.pic.p_fdec[0] + 32 * y + 16);
    const int16_t *l = c.type == I_8x8 ? &h->dct.luma8x8[0][0] : &h->dct.luma4x4[0][0];
    c.levels.assign(l, l + 256);
    return c;
}

TEST(IntraAnalysis, ReusedBlocksEncodeAsIfCodedAgain)
{
    // Noise picks 4x4; flat quadrants with a little noise pick 8x8 (see
    // QuadrantsChooseEightByEightWhenTheTransformIsOn).
    auto noisy_quads = [](uint32_t seed) {
        const auto n = noise(seed, 3);
        return std::function<int(int, int)>([n](int x, int y) {
            return n(x, y) - 128 + (((x + 16) / 8 + (y + 16) / 8) & 1 ? 180 : 60);
        });
    };
    struct Case {
        std::function<int(int, int)> src;
        int qp, type;
    };
    const Case cases[] = {
        {noise(1, 40), 20, I_4x4}, {noise(3, 50), 12, I_4x4}, {noisy_quads(2), 51, I_8x8}, {noisy_quads(4), 51, I_8x8}};
    int n = 0;
    for (const Case &c : cases) {
        n++;
        for (int reuse : {1, 2}) {
            Analyser t;
            const Coded kept = decide_and_encode(t, c.src, c.qp, reuse);
            const Coded again = decide_and_encode(t, c.src, c.qp, 0);
            ASSERT_EQ(kept.type, c.type) << "case " << n;
            EXPECT_EQ(again.type, kept.type);
            EXPECT_EQ(kept.recon, again.recon) << "case " << n << " reuse " << reuse;
            EXPECT_EQ(kept.levels, again.levels) << "case " << n << " reuse " << reuse;
        }
    }
}

} // namespace

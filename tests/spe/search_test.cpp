// The offloaded search against the main processor's: on synthetic pictures
// with known displacements, flat areas full of equal costs, tight bounds and
// short ranges, an SPE job followed by the subpel step here leaves the same
// record as the search run here from start to end.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/common.h"
#include "common/macroblock_fixture.h"
#include "encoder/analyse.h"
#include "encoder/me.h"
#include "spe/spe.h"

using mbtest::Rng;

namespace {

constexpr int S = 192; // stride and rows of the test planes
constexpr int BX = 88, BY = 88; // the searched block

struct Bench {
    std::vector<uint8_t> luma[4]; // full-pel, H, V, centre
    ovik_encoder *h;
    alignas(16) uint8_t fenc[16 * 16];

    // flat: 0 for a smooth random texture, else the height of a flat band
    // at the top of the block, where many vectors cost the same.
    Bench(uint32_t seed, int flat)
    {
        h = static_cast<ovik_encoder *>(ovik_malloc(sizeof(ovik_encoder)));
        std::memset(h, 0, sizeof(*h));
        ovik_param_default(&h->param);
        ovik_pixel_init(0, &h->pixel_ops);
        ovik_mc_init(0, &h->mc_ops);
        ovik_pixel_functions &pf = h->pixel_ops;
        for (int i = 0; i < 7; i++) {
            pf.mbcmp[i] = pf.subpel_cmp[i] = pf.satd[i];
            pf.fullpel_cmp[i] = pf.sad[i];
            pf.fullpel_cmp_x3[i] = pf.sad_x3[i];
            pf.fullpel_cmp_x4[i] = pf.sad_x4[i];
        }
        h->sh.i_type = SLICE_TYPE_P;
        h->mb.i_qp = 20;
        EXPECT_NE(ovik_cost_mv_table(h, h->mb.i_qp), nullptr);

        constexpr int G = 5;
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
                int v = ((G - fx) * (G - fy) * a + fx * (G - fy) * b + (G - fx) * fy * c + fx * fy * d + G * G / 2) /
                        (G * G);
                if (flat && y < BY + flat)
                    v = 128;
                luma[0][y * S + x] = (uint8_t)v;
            }
        const int o = 8 * S + 8;
        ovik_hpel_filter(&luma[1][o], &luma[2][o], &luma[3][o], &luma[0][o], S, S - 16, S - 16);
    }
    ~Bench() { ovik_free(h); }
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    uint8_t *ref_at(int k) { return &luma[k][BY * S + BX]; }

    void make_source(int mvx, int mvy)
    {
        uint8_t *planes[4] = {ref_at(0), ref_at(1), ref_at(2), ref_at(3)};
        ovik_mc_luma(fenc, 16, planes, S, mvx, mvy, 16, 16);
    }

    void set_bounds(int lo, int hi)
    {
        ovik_mb &mb = h->mb;
        mb.mv_min_fpel[0] = mb.mv_min_fpel[1] = lo;
        mb.mv_max_fpel[0] = mb.mv_max_fpel[1] = hi;
        mb.mv_min_spel[0] = mb.mv_min_spel[1] = 4 * (lo - 5);
        mb.mv_max_spel[0] = mb.mv_max_spel[1] = 4 * (hi + 5);
    }

    ovik_me record(int mvpx, int mvpy)
    {
        alignas(16) ovik_me m;
        std::memset(&m, 0, sizeof(m));
        m.i_pixel = PIXEL_16x16;
        m.p_cost_mv = ovik_cost_mv_table(h, h->mb.i_qp);
        for (int k = 0; k < 4; k++)
            m.p_fref[k] = ref_at(k);
        m.p_fenc[0] = fenc;
        m.i_stride[0] = S;
        m.i_stride[1] = S / 2;
        m.mvp[0] = (int16_t)mvpx;
        m.mvp[1] = (int16_t)mvpy;
        return m;
    }
};

struct PoolGuard {
    PoolGuard() { ovik_spe_pool_start(nullptr); }
    ~PoolGuard() { ovik_spe_pool_stop(); }
};

TEST(SpeSearch, EqualsTheHexagonSearchOfTheMainProcessor)
{
    PoolGuard pool;
    struct Case {
        int flat; // rows of flat content in the block
        int shift_x, shift_y; // quarter pels
        int mvp_x, mvp_y;
        int range, lo, hi; // search range, full-pel bounds
    } cases[] = {
        {0, 26, -13, 0, 0, 16, -24, 24}, // a clear displacement, far from the predictor
        {0, -9, 6, -8, 4, 16, -24, 24}, // near the predictor
        {0, 41, 37, 3, -2, 16, -8, 8}, // beyond the bounds: the search runs into them
        {0, 18, 10, 400, -400, 16, -24, 24}, // predictor far outside, clipped
        {0, 14, -6, 0, 0, 1, -24, 24}, // range 1: one hexagon, then the square
        {0, 22, 9, 0, 0, 4, -24, 24},
        {10, 4, 0, 0, 0, 16, -24, 24}, // flat band: ties everywhere
        {16, 0, 0, 5, 7, 16, -24, 24}, // all flat
    };
    int16_t mvc[9][2] = {{12, -7}, {0, 0}, {-30, 22}, {95, 95}, {3, 3}, {-4, 0}, {1, -1}, {8, 8}, {-16, 40}};
    for (const Case &k : cases) {
        Bench b(31 + k.shift_x, k.flat);
        b.make_source(k.shift_x, k.shift_y);
        b.set_bounds(k.lo, k.hi);
        b.h->param.analyse.i_me_range = k.range;
        b.h->mb.i_me = OVIK_ME_HEX;
        for (int subme = 0; subme <= 7; subme++)
            for (int i_mvc : {0, 4, 9}) {
                b.h->mb.i_subme = subme;
                alignas(16) ovik_me here = b.record(k.mvp_x, k.mvp_y);
                alignas(16) ovik_me there = here;
                int thresh_here = 1 << 30, thresh_there = 1 << 30;
                ovik_me_search_ref(b.h, &here, mvc, i_mvc, &thresh_here);
                ovik_spe_search_ref(b.h, &there, mvc, i_mvc, &thresh_there);
                SCOPED_TRACE(testing::Message() << "shift " << k.shift_x << "," << k.shift_y << " flat " << k.flat
                                                << " range " << k.range << " subme " << subme << " mvc " << i_mvc);
                EXPECT_EQ(there.mv[0], here.mv[0]);
                EXPECT_EQ(there.mv[1], here.mv[1]);
                EXPECT_EQ(there.cost, here.cost);
                EXPECT_EQ(there.cost_mv, here.cost_mv);
                EXPECT_EQ(std::memcmp(&there, &here, sizeof(here)), 0);
                EXPECT_EQ(thresh_there, thresh_here);
            }
    }
}

// The SPEs search with the hexagon only: every other method runs on the
// main processor, posts no job and prints nothing. The SPU program, given
// such a job anyway, says so on stderr (standard output may carry the
// stream) and returns the predictor result.
TEST(SpeSearch, OtherMethodsSearchOnTheMainProcessor)
{
    PoolGuard pool;
    Bench b(3, 0);
    b.make_source(30, -22);
    b.set_bounds(-24, 24);
    b.h->param.analyse.i_me_range = 16;
    b.h->mb.i_subme = 5;
    int16_t mvc[9][2] = {{12, -7}, {-30, 22}};
    for (int me : {OVIK_ME_DIA, OVIK_ME_UMH}) {
        b.h->mb.i_me = me;
        alignas(16) ovik_me here = b.record(6, 2);
        alignas(16) ovik_me there = here;
        const int jobs = handle_ctr;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ovik_me_search_ref(b.h, &here, mvc, 2, nullptr);
        ovik_spe_search_ref(b.h, &there, mvc, 2, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << me;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << me;
        EXPECT_EQ(std::memcmp(&there, &here, sizeof(here)), 0) << me;
        EXPECT_EQ(handle_ctr, jobs) << me;
    }

    b.h->mb.i_me = 99; // runs no integer search on the main processor
    alignas(16) ovik_me none = b.record(6, 2);
    ovik_me_search_ref(b.h, &none, mvc, 2, nullptr);
    b.h->mb.i_me = OVIK_ME_UMH;
    alignas(16) ovik_me spe = b.record(6, 2);
    alignas(64) ovik_spe_request req{};
    req.i_opcode = OVIK_SPE_OP_ME_SEARCH;
    req.p_h = ovik_ea(b.h);
    req.p_me = ovik_ea(&spe);
    req.p_mvc = ovik_ea(mvc);
    req.i_mvc = 2;
    req.i_slot = 1;
    ovik_spe_request *r = &req;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    spu_wait_completion(hypervize(&r, 1, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unsupported search mode OVIK_ME_UMH in me_search_ref()\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The full-pel part of the predictor result, before any refinement.
    ovik_me_refine_subpel(b.h, &spe, ovik_subpel_iterations[5][2], ovik_subpel_iterations[5][3], nullptr, 0);
    EXPECT_EQ(std::memcmp(&spe, &none, sizeof(spe)), 0);
}

// Without a pool (the library outside the program) the search runs here.
TEST(SpeSearch, WithoutAPoolTheMainProcessorSearches)
{
    Bench b(9, 0);
    b.make_source(-17, 11);
    b.set_bounds(-24, 24);
    b.h->param.analyse.i_me_range = 16;
    b.h->mb.i_me = OVIK_ME_HEX;
    b.h->mb.i_subme = 6;
    alignas(16) ovik_me here = b.record(0, 0);
    alignas(16) ovik_me there = here;
    ovik_me_search_ref(b.h, &here, nullptr, 0, nullptr);
    ovik_spe_search_ref(b.h, &there, nullptr, 0, nullptr);
    EXPECT_EQ(std::memcmp(&there, &here, sizeof(here)), 0);
}

} // namespace

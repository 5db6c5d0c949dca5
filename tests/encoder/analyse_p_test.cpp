// P-macroblock analysis on crafted macroblocks: the partitioning follows
// the motion of the regions of the source, sub-blocks are tried only where
// 4x4 beats the 8x8, references pay their index, and static content ends as
// P_SKIP before or inside the 16x16 search.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <functional>
#include <vector>

#include "common/macroblock_fixture.h"
#include "encoder/analyse.h"
#include "encoder/macroblock.h"
#include "encoder/me.h"
#include "encoder/ratecontrol.h"
#include "encoder/cavlc.h"
#include "encoder/rdo.h"
#include "encoder/inter_analysis_fixture.h"

using namespace mbtest;

namespace {

struct PAnalyser {
    TestEncoder e;
    ovik_encoder *h;
    ovik_ratecontrol rc{};
    uint8_t chroma_qp[52];
    std::vector<TestFrame *> refs;

    // n_refs references, each its own smooth texture (seed + r).
    explicit PAnalyser(int n_refs = 1, uint32_t seed = 3) : e(2, 2, /*cabac*/ 0), h(e.h)
    {
        init_inter_analysis_tables(h, chroma_qp, &rc);
        ovik_param &p = h->param;
        p.i_threads = 1;
        p.analyse.i_me = OVIK_ME_HEX;
        p.analyse.i_me_range = 16;
        p.analyse.i_subme = 5;
        p.analyse.i_trellis = 0;
        p.analyse.i_nr = 0;
        p.analyse.f_psy_rd = 0;
        p.analyse.f_psy_trellis = 0;
        p.analyse.intra = OVIK_ANALYSE_I4X4;
        p.analyse.inter = OVIK_ANALYSE_P8X8 | OVIK_ANALYSE_P4X4;
        p.analyse.b_8x8dct = 0;
        p.analyse.b_fast_pskip = 0;
        p.analyse.b_mixed_refs = 0;
        p.analyse.b_chroma_me = 1;
        p.analyse.i_mvrange = 512;
        p.analyse.i_mvrange_thread = 24;
        h->mb.i_psy_rd = 0;
        h->mb.i_psy_trellis = 0;
        for (int i = 0; i < 6; i++)
            h->pps->scaling_list[i] = ovik_cqm_flat16;
        EXPECT_EQ(ovik_cqm_init(h), 0);
        ovik_quant_init(h, 0, &h->quant_ops);

        for (int r = 0; r < n_refs; r++) {
            TestFrame *f = e.new_frame();
            texture(f, seed + (uint32_t)r);
            f->f.i_poc = 2 * (n_refs - 1 - r);
            h->fref0[r] = &f->f;
            refs.push_back(f);
        }
        h->i_ref0 = n_refs;
        h->mb.pic.i_fref[0] = n_refs;
        h->fdec->i_poc = 2 * n_refs;
        h->sh.i_type = SLICE_TYPE_P;
        h->sh.i_first_mb = 0;
        h->sh.i_num_ref_idx_l0_active = n_refs;
        ovik_macroblock_slice_init(h);
    }
    ~PAnalyser() { ovik_cqm_delete(h); }

    // A wave of period 628 phase units made of parabolas, amplitude a: in
    // integers, so the same samples come out on every target.
    static int wave(int t, int a)
    {
        const int p = ((t % 628) + 628) % 628, half = 314;
        const int q = p < half ? p : p - half;
        const int v = a * 4 * q * (half - q) / (half * half);
        return p < half ? v : -v;
    }

    // Smooth waves of random phases over the whole padded planes (periods
    // of 15 to 30 samples, so a few samples of motion stay in one basin of
    // the metric), then the half-pel planes.
    static void texture(TestFrame *f, uint32_t seed)
    {
        Rng r(seed);
        for (int k = 0; k < 3; k++) {
            const int s = f->f.i_stride[k];
            const int lines = (int)f->planes[k].size() / s;
            const int p0 = r.range(0, 627), p1 = r.range(0, 627);
            const int sc = k ? 2 : 1;
            for (int y = 0; y < lines; y++)
                for (int x = 0; x < s; x++)
                    f->planes[k][y * s + x] = (uint8_t)(128 + wave(sc * (31 * x + 17 * y) + p0, 55) +
                                                        wave(sc * (23 * x - 29 * y) + p1 + 157, 45));
        }
        const int s = f->f.i_stride[0];
        const int lines = (int)f->planes[0].size() / s;
        const int o = 3 * s + 3;
        uint8_t *base = f->planes[0].data();
        const ptrdiff_t d = f->f.plane[0] - base;
        ovik_hpel_filter(f->f.filtered[1] - d + o, f->f.filtered[2] - d + o, f->f.filtered[3] - d + o, base + o, s,
                         s - 6, lines - 6);
    }

    // Loads macroblock (0, 0) and makes its source: each luma sample (and
    // the chroma samples at its half position) taken from reference `ref`
    // moved by motion(x, y) in whole luma samples (even, so chroma follows
    // exactly).
    void load(const std::function<std::pair<int, int>(int, int)> &motion, int ref = 0)
    {
        ovik_macroblock_cache_load(h, 0, 0);
        const ovik_frame &f = refs[ref]->f;
        ovik_mb &mb = h->mb;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) {
                const auto [dx, dy] = motion(x, y);
                mb.pic.p_fenc[0][16 * y + x] = f.plane[0][(y + dy) * f.i_stride[0] + x + dx];
            }
        for (int k = 1; k < 3; k++)
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) {
                    const auto [dx, dy] = motion(2 * x, 2 * y);
                    mb.pic.p_fenc[k][16 * y + x] = f.plane[k][(y + dy / 2) * f.i_stride[k] + x + dx / 2];
                }
    }

    // The P path with the driver's set-up; the record stays for inspection.
    int analyse(ovik_analysis *a)
    {
        std::memset(a, 0, sizeof(*a));
        h->mb.i_qp = rc.i_qp_row;
        ovik_analysis_init(h, a, h->mb.i_qp);
        return ovik_mb_analyse_p(h, a);
    }
};

using Motion = std::function<std::pair<int, int>(int, int)>;

TEST(PAnalysis, PartitioningFollowsTheMotion)
{
    struct Case {
        const char *name;
        Motion motion;
        int type, partition;
        int sub[4]; // for P_8x8
    };
    const Case cases[] = {
        {"whole", [](int, int) { return std::make_pair(4, -2); }, P_L0, PART_16x16, {}},
        {"upper and lower halves", [](int, int y) { return y < 8 ? std::make_pair(4, 2) : std::make_pair(-2, -4); },
         P_L0, PART_16x8, {}},
        {"left and right halves", [](int x, int) { return x < 8 ? std::make_pair(2, 4) : std::make_pair(-4, -2); },
         P_L0, PART_8x16, {}},
        {"four quadrants",
         [](int x, int y) {
             const int q = (x >> 3) + 2 * (y >> 3);
             const int d[4][2] = {{2, 2}, {-4, 2}, {4, -2}, {-2, -4}};
             return std::make_pair(d[q][0], d[q][1]);
         },
         P_8x8, PART_8x8, {SUB_L0_8x8, SUB_L0_8x8, SUB_L0_8x8, SUB_L0_8x8}},
        {"sub-blocks",
         [](int x, int y) {
             // 8x8 0: four 4x4 of their own; 1: upper and lower 8x4; 2: left
             // and right 4x8; 3: one motion.
             const int q = (x >> 3) + 2 * (y >> 3);
             const int d4[4][2] = {{2, 2}, {-2, 4}, {4, -2}, {-4, -4}};
             if (q == 0)
                 return std::make_pair(d4[((x >> 2) & 1) + 2 * ((y >> 2) & 1)][0],
                                       d4[((x >> 2) & 1) + 2 * ((y >> 2) & 1)][1]);
             if (q == 1)
                 return (y & 7) < 4 ? std::make_pair(4, 2) : std::make_pair(-2, 2);
             if (q == 2)
                 return (x & 7) < 4 ? std::make_pair(-4, 2) : std::make_pair(2, -2);
             return std::make_pair(2, 4);
         },
         P_8x8, PART_8x8, {SUB_L0_4x4, SUB_L0_8x4, SUB_L0_4x8, SUB_L0_8x8}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PAnalyser t;
        t.load(c.motion);
        ovik_analysis a;
        EXPECT_EQ(t.analyse(&a), 0);
        const ovik_mb &mb = t.h->mb;
        ASSERT_EQ(mb.i_type, c.type);
        ASSERT_EQ(mb.i_partition, c.partition);
        // Every vector the decision holds is the exact motion of its region.
        ovik_analyse_update_cache(t.h, &a);
        for (int b = 0; b < 16; b++) {
            const int x = 4 * block_idx_x[b], y = 4 * block_idx_y[b];
            const auto [dx, dy] = c.motion(x, y);
            const int16_t *mv = mb.cache.mv[0][ovik_scan8[b]];
            EXPECT_EQ(mv[0], 4 * dx) << "block " << b;
            EXPECT_EQ(mv[1], 4 * dy) << "block " << b;
            EXPECT_EQ(mb.cache.ref[0][ovik_scan8[b]], 0);
        }
        if (c.type == P_8x8)
            for (int i = 0; i < 4; i++) {
                EXPECT_EQ(mb.i_sub_partition[i], c.sub[i]) << "8x8 " << i;
                // 8x4 and 4x8 are searched only where 4x4 beat the 8x8.
                if (c.sub[i] == SUB_L0_8x8) {
                    EXPECT_EQ(a.l0.i_cost8x4[i], COST_UNTRIED);
                }
            }
        EXPECT_EQ(t.h->stat.frame.i_mbs_analysed, 1);
    }
}

TEST(PAnalysis, WithoutThe8x8BitOnly16x16IsSearched)
{
    PAnalyser t;
    t.h->param.analyse.inter = 0;
    t.load([](int x, int) { return x < 8 ? std::make_pair(2, 4) : std::make_pair(-4, -2); });
    ovik_analysis a;
    t.analyse(&a);
    EXPECT_EQ(t.h->mb.i_type, P_L0);
    EXPECT_EQ(t.h->mb.i_partition, PART_16x16);
    EXPECT_EQ(a.l0.i_cost8x8, COST_UNTRIED);
    EXPECT_EQ(a.l0.i_cost8x16, COST_UNTRIED);
}

// The reference index is paid by its bits: none with one reference, one
// bit with two, its ue length with more; the single-reference 8x8 search
// pays it once for the four blocks, the mixed-reference one per block.
TEST(PAnalysis, ReferenceIndexCosts)
{
    struct Case {
        int n_refs, match; // the reference the source comes from
        int bits; // of that index
        int b_mixed;
    };
    const Case cases[] = {{1, 0, 0, 0}, {2, 1, 1, 0}, {3, 2, 3, 0}, {3, 1, 3, 1}, {3, 0, 1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.n_refs << " references, match " << c.match << " mixed " << c.b_mixed);
        PAnalyser t(c.n_refs);
        t.h->param.analyse.b_mixed_refs = c.b_mixed;
        t.load([](int, int) { return std::make_pair(2, -2); }, c.match);
        ovik_analysis a;
        std::memset(&a, 0, sizeof a);
        t.h->mb.i_qp = 30; // lambda 6
        ovik_analysis_init(t.h, &a, 30);
        ASSERT_EQ(ovik_analysis_load_costs(t.h, &a), 0);
        ovik_mb_analyse_inter_p16x16(t.h, &a);
        ASSERT_EQ(a.l0.me16x16.i_ref, c.match);
        EXPECT_EQ(a.l0.me16x16.i_ref_cost, c.bits * a.i_lambda);
        EXPECT_EQ(a.l0.me16x16.mv[0], 8);
        EXPECT_EQ(a.l0.me16x16.mv[1], -8);
        if (c.b_mixed)
            ovik_mb_analyse_inter_p8x8_mixed_ref(t.h, &a);
        else
            ovik_mb_analyse_inter_p8x8(t.h, &a);
        int sum = 0;
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(a.l0.me8x8[i].i_ref, c.match);
            sum += a.l0.me8x8[i].cost;
        }
        // Each 8x8 cost holds its reference cost and the type bit.
        EXPECT_EQ(a.l0.i_cost8x8, c.b_mixed ? sum : sum - c.bits * a.i_lambda);
    }
}

TEST(PAnalysis, StaticContentIsSkipped)
{
    auto still = [](int, int) { return std::make_pair(0, 0); };
    {
        SCOPED_TRACE("inside the 16x16 search");
        PAnalyser t;
        t.h->param.analyse.b_fast_pskip = 1;
        t.load(still);
        ovik_analysis a;
        EXPECT_EQ(t.analyse(&a), 1);
        EXPECT_EQ(t.h->mb.i_type, P_SKIP);
        EXPECT_EQ(t.h->mb.cache.ref[0][ovik_scan8[0]], 0);
        EXPECT_EQ(t.h->stat.frame.i_mbs_analysed, 0);
    }
    {
        SCOPED_TRACE("before any search, from a skipped neighbour");
        PAnalyser t;
        t.h->param.analyse.b_fast_pskip = 1;
        t.h->param.analyse.i_subme = 2;
        t.load(still);
        t.h->mb.i_mb_type_left = P_SKIP;
        ovik_analysis a;
        EXPECT_EQ(t.analyse(&a), 0); // the driver's closing steps still run
        EXPECT_EQ(t.h->mb.i_type, P_SKIP);
        EXPECT_EQ(a.l0.me16x16.cost, COST_UNTRIED); // no search ran
    }
    {
        SCOPED_TRACE("no skipped neighbour at a low subpel level: searched");
        PAnalyser t;
        t.h->param.analyse.b_fast_pskip = 1;
        t.h->param.analyse.i_subme = 2;
        t.load(still);
        ovik_analysis a;
        EXPECT_EQ(t.analyse(&a), 0);
        EXPECT_EQ(t.h->mb.i_type, P_L0);
        EXPECT_EQ(a.l0.me16x16.mv[0], 0);
        EXPECT_EQ(a.l0.me16x16.mv[1], 0);
    }
    {
        SCOPED_TRACE("a residual prevents the early skip");
        PAnalyser t;
        t.h->param.analyse.b_fast_pskip = 1;
        t.load(still);
        for (int i = 0; i < 256; i += 3)
            t.h->mb.pic.p_fenc[0][i] ^= 0x40;
        ovik_analysis a;
        EXPECT_EQ(t.analyse(&a), 0);
        EXPECT_NE(t.h->mb.i_type, P_SKIP);
    }
}

// Content the reference does not hold at all: intra wins, and the frame's
// statistics count the winner's cost as the macroblock's.
TEST(PAnalysis, IntraWinsWhereNoReferenceFits)
{
    PAnalyser t;
    t.load([](int, int) { return std::make_pair(0, 0); });
    // Flat mid-grey: the only intra prediction without neighbours predicts
    // it exactly, the waves of the reference nowhere.
    for (int y = 0; y < 16; y++)
        std::memset(t.h->mb.pic.p_fenc[0] + 16 * y, 128, 16);
    for (int k = 1; k < 3; k++)
        for (int y = 0; y < 8; y++)
            std::memset(t.h->mb.pic.p_fenc[k] + 16 * y, 128, 8);
    ovik_analysis a;
    t.analyse(&a);
    EXPECT_TRUE(ovik_mb_is_intra(t.h->mb.i_type));
    const int intra = std::min({a.i_cost_i16x16, a.i_cost_i4x4, a.i_cost_i8x8});
    EXPECT_EQ(t.h->stat.frame.i_intra_cost, intra);
    EXPECT_EQ(t.h->stat.frame.i_inter_cost, intra);
}

// ---- Rate-distortion decisions ----

// SSD of source and reconstruction plus lambda2 / 256 per bit that the
// CAVLC writer writes for the macroblock as the caches describe it (one bit
// when its encode found a skip).
int64_t measured_rd(ovik_encoder *h, int lambda2)
{
    ovik_mb &mb = h->mb;
    const int i_type = mb.i_type;
    ovik_macroblock_encode(h);
    int64_t d = 0;
    for (int k = 0; k < 3; k++) {
        const int n = k ? 8 : 16;
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++) {
                const int e = mb.pic.p_fenc[k][16 * y + x] - mb.pic.p_fdec[k][32 * y + x];
                d += e * e;
            }
    }
    int bits = 1;
    if (!ovik_mb_is_skip(mb.i_type)) {
        std::vector<uint8_t> buf(4096);
        ovik_bitstream s;
        ovik_bitstream_init(&s, buf.data(), (int)buf.size());
        ovik_macroblock_write_cavlc(h, &s);
        bits = ovik_bitstream_pos(&s);
    }
    mb.i_type = i_type;
    return d + (((int64_t)bits * lambda2 + 128) >> 8);
}

// With RD (subme 7): every candidate within reach gets the RD cost that
// measuring its encode gives, and the decision is the cheapest of them (on
// ties the first of 16x16, 16x8, 8x16, 8x8).
TEST(PAnalysisRd, DecisionIsTheCandidateOfLeastMeasuredRdCost)
{
    const struct {
        const char *name;
        Motion motion;
    } cases[] = {
        {"whole", [](int, int) { return std::make_pair(4, -2); }},
        {"halves a sample apart", [](int, int y) { return y < 8 ? std::make_pair(4, 2) : std::make_pair(4, 0); }},
        {"left and right halves", [](int x, int) { return x < 8 ? std::make_pair(2, 4) : std::make_pair(-4, -2); }},
        {"three quadrants alike",
         [](int x, int y) { return x >= 8 && y >= 8 ? std::make_pair(-2, 2) : std::make_pair(2, 0); }},
        {"four quadrants",
         [](int x, int y) {
             const int d[4][2] = {{2, 2}, {-4, 2}, {4, -2}, {-2, -4}};
             const int q = (x >> 3) + 2 * (y >> 3);
             return std::make_pair(d[q][0], d[q][1]);
         }},
    };
    int most_priced = 0;
    for (const auto &c : cases)
        for (const int b_sub : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (b_sub ? ", sub-blocks" : ""));
            PAnalyser t;
            ovik_encoder *h = t.h;
            h->param.analyse.i_subme = 7;
            h->param.analyse.inter = OVIK_ANALYSE_P8X8 | (b_sub ? OVIK_ANALYSE_P4X4 : 0);
            t.load(c.motion);
            add_luma_noise(h, 12, 11);
            ovik_analysis a;
            EXPECT_EQ(t.analyse(&a), 0);
            ASSERT_EQ(a.i_rd_level, 1);
            ovik_mb &mb = h->mb;
            const int type = mb.i_type, partition = mb.i_partition;
            ASSERT_FALSE(ovik_mb_is_intra(type));

            const struct {
                int cost, type, partition;
            } cands[] = {
                {a.l0.me16x16.cost, P_L0, PART_16x16},
                {a.l0.i_cost16x8, P_L0, PART_16x8},
                {a.l0.i_cost8x16, P_L0, PART_8x16},
                {a.l0.i_cost8x8, P_8x8, PART_8x8},
            };
            int64_t best = INT64_MAX;
            int best_type = -1, best_partition = -1, priced = 0;
            for (const auto &k : cands) {
                if (k.cost >= COST_UNTRIED)
                    continue;
                priced++;
                mb.i_type = k.type;
                mb.i_partition = k.partition;
                ovik_analyse_update_cache(h, &a);
                const int64_t rd = measured_rd(h, a.i_lambda2);
                EXPECT_EQ(k.cost, rd) << "partition " << k.partition;
                if (rd < best) {
                    best = rd;
                    best_type = k.type;
                    best_partition = k.partition;
                }
            }
            EXPECT_GE(priced, 1);
            most_priced = std::max(most_priced, priced);
            EXPECT_EQ(type, best_type);
            EXPECT_EQ(partition, best_partition);
        }
    // The cases put several candidates within reach.
    EXPECT_GE(most_priced, 2);
}

// The RD quarter-pel refinement ends on the vector of least RD cost among
// the start and all it priced (on ties the first), as pricing each of them
// again shows,
// and leaves that vector and its difference from the predictor in the
// caches. It starts three quarter pels right and two up of the motion.
TEST(PAnalysisRd, QpelRefinementEndsOnTheCheapestVectorItPriced)
{
    const Motion quadrants = [](int x, int y) {
        const int d[4][2] = {{2, 2}, {-4, 2}, {4, -2}, {-2, -4}};
        const int q = (x >> 3) + 2 * (y >> 3);
        return std::make_pair(d[q][0], d[q][1]);
    };
    const Motion halves = [](int, int y) { return y < 8 ? std::make_pair(4, 2) : std::make_pair(-2, 4); };
    const struct {
        const char *name;
        Motion motion;
        int type, partition, i_pixel, i4;
        std::function<ovik_me *(ovik_analysis *)> record;
    } cases[] = {
        {"16x16", [](int, int) { return std::make_pair(4, -2); }, P_L0, PART_16x16, PIXEL_16x16, 0,
         [](ovik_analysis *a) { return &a->l0.me16x16; }},
        {"lower 16x8", halves, P_L0, PART_16x8, PIXEL_16x8, 8, [](ovik_analysis *a) { return &a->l0.me16x8[1]; }},
        {"first 8x8", quadrants, P_8x8, PART_8x8, PIXEL_8x8, 0, [](ovik_analysis *a) { return &a->l0.me8x8[0]; }},
        {"last 8x8", quadrants, P_8x8, PART_8x8, PIXEL_8x8, 12, [](ovik_analysis *a) { return &a->l0.me8x8[3]; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PAnalyser t;
        ovik_encoder *h = t.h;
        h->param.analyse.i_subme = 7;
        h->param.analyse.inter = OVIK_ANALYSE_P8X8;
        t.load(c.motion);
        add_luma_noise(h, 12, 5);
        ovik_analysis a;
        t.analyse(&a);
        ovik_mb &mb = h->mb;
        mb.i_type = c.type;
        mb.i_partition = c.partition;
        for (int i = 0; i < 4; i++)
            mb.i_sub_partition[i] = SUB_L0_8x8;
        ovik_me *m = c.record(&a);
        if (c.partition == PART_16x8) {
            ASSERT_LT(a.l0.i_cost16x8, COST_UNTRIED) << "the halves were searched";
        }
        ovik_analyse_update_cache(h, &a);

        const int x4 = block_idx_x[c.i4], y4 = block_idx_y[c.i4];
        const int w4 = ovik_pixel_size[c.i_pixel].w / 4, h4 = ovik_pixel_size[c.i_pixel].h / 4;
        auto price = [&](int mx, int my) {
            const int16_t v[2] = {(int16_t)mx, (int16_t)my};
            ovik_macroblock_cache_mv(h, x4, y4, w4, h4, 0, v);
            return ovik_rd_cost_part(h, a.i_lambda2, c.i4, c.i_pixel);
        };
        const int sx = m->mv[0] + 3, sy = m->mv[1] - 2;
        const uint64_t start_cost = price(sx, sy);
        m->mv[0] = (int16_t)sx;
        m->mv[1] = (int16_t)sy;
        m->cost = c.i_pixel == PIXEL_16x16 ? (int)start_cost : COST_UNTRIED;

        std::vector<std::array<int, 4>> seen;
        {
            RdVisits visits(h, ovik_scan8[c.i4]);
            ovik_me_refine_qpel_rd(h, m, a.i_lambda2, c.i4, 0);
            seen = visits.seen;
        }
        const int16_t rx = m->mv[0], ry = m->mv[1];
        const int32_t rcost = m->cost;
        const int16_t pmx = m->mvp[0], pmy = m->mvp[1];
        for (int b = 0; b < 16; b++) {
            const int bx = block_idx_x[b], by = block_idx_y[b];
            if (bx < x4 || bx >= x4 + w4 || by < y4 || by >= y4 + h4)
                continue;
            EXPECT_EQ(mb.cache.mv[0][ovik_scan8[b]][0], rx);
            EXPECT_EQ(mb.cache.mv[0][ovik_scan8[b]][1], ry);
            EXPECT_EQ(mb.cache.mvd[0][ovik_scan8[b]][0], rx - pmx);
            EXPECT_EQ(mb.cache.mvd[0][ovik_scan8[b]][1], ry - pmy);
        }

        // The start is priced first, except a 16x16 one, which arrives
        // with its RD cost and is not encoded again.
        const bool b_start_priced = c.i_pixel != PIXEL_16x16;
        ASSERT_GE(seen.size(), 3u);
        EXPECT_EQ(seen[0][0] == sx && seen[0][1] == sy, b_start_priced);
        if (!b_start_priced)
            seen.insert(seen.begin(), {sx, sy, 0, 0});
        uint64_t best = UINT64_MAX;
        int bx = 0, by = 0;
        for (const auto &v : seen) {
            const uint64_t cost = price(v[0], v[1]);
            if (cost < best) {
                best = cost;
                bx = v[0];
                by = v[1];
            }
        }
        EXPECT_EQ(rx, bx);
        EXPECT_EQ(ry, by);
        EXPECT_EQ(rcost, (int32_t)(uint32_t)best);
        EXPECT_LE(best, start_cost);
        // It walked back towards the motion.
        const auto [dx, dy] = c.motion(4 * x4, 4 * y4);
        EXPECT_LE(std::abs(rx - 4 * dx) + std::abs(ry - 4 * dy), 2);
    }
}

} // namespace

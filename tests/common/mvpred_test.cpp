// Motion-vector prediction against the standard's derivations written out
// plainly here: neighbouring partitions by position and decoding order, the
// median and directional rules, spatial and temporal direct prediction, the
// implicit weights; and the candidates of the 16x16 search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/macroblock_fixture.h"

using namespace mbtest;

namespace {

// ---- A model of one list around the macroblock, in 4x4 blocks ----
//
// Positions x = -1..4, y = -1..3 relative to the macroblock. Neighbour
// macroblocks exist or not as a whole; blocks inside the macroblock exist once
// their partition is decoded.
struct Block {
    bool avail = false;
    int ref = -1;
    int mv[2] = {0, 0};
};

struct Model {
    Block g[5][6]; // [y + 1][x + 1]
    bool left = false, top = false, topleft = false, topright = false;
    Block &at(int x, int y) { return g[y + 1][x + 1]; }

    // Neighbour blocks: each 8x8 of a neighbour macroblock has one reference;
    // a reference of -1 (intra, or the other list only) comes with a zero vector.
    void randomise_neighbours(Rng &rng, int max_ref)
    {
        left = rng.range(0, 3) != 0;
        top = rng.range(0, 3) != 0;
        topleft = rng.range(0, 2) != 0;
        topright = rng.range(0, 2) != 0;
        auto fill = [&](int x, int y, bool there, int ref) {
            Block &b = at(x, y);
            b.avail = there;
            b.ref = there ? ref : -1;
            for (int j = 0; j < 2; j++)
                b.mv[j] = there && ref >= 0 ? rng.range(-64, 64) : 0;
        };
        int r[4];
        for (int &v : r)
            v = rng.range(-1, max_ref);
        for (int i = 0; i < 4; i++) {
            fill(i, -1, top, r[i / 2]);
            fill(-1, i, left, r[2 + i / 2]);
        }
        fill(-1, -1, topleft, rng.range(-1, max_ref));
        fill(4, -1, topright, rng.range(-1, max_ref));
        for (int y = 0; y < 4; y++)
            at(4, y) = Block{}; // right of the macroblock: never there
    }

    // Writes the neighbours into the cache the way loading does.
    void to_cache(ovik_mb &mb, int l)
    {
        for (int y = -1; y < 4; y++)
            for (int x = -1; x <= 4; x++) {
                if (x >= 0 && x < 4 && y >= 0)
                    continue;
                if (x == 4 && y >= 0)
                    continue; // the permanent "absent" entries
                const Block &b = at(x, y);
                const int e = 12 + x + 8 * y;
                mb.cache.ref[l][e] = (int8_t)(b.avail ? b.ref : -2);
                mb.cache.mv[l][e][0] = (int16_t)b.mv[0];
                mb.cache.mv[l][e][1] = (int16_t)b.mv[1];
            }
    }
};

int median3(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// The standard's luma vector prediction for the partition at (x, y) of w x h
// blocks with reference ref; shape 1 for 16x8, 2 for 8x16, else 0;
// part the partition index of those shapes.
void reference_predict(Model &m, int x, int y, int w, int ref, int shape, int part, int out[2])
{
    Block a = m.at(x - 1, y), b = m.at(x, y - 1), c = m.at(x + w, y - 1);
    if (!c.avail)
        c = m.at(x - 1, y - 1);
    auto norm = [](Block &n) {
        if (!n.avail || n.ref < 0) {
            n.ref = -1;
            n.mv[0] = n.mv[1] = 0;
        }
    };
    // Only the left neighbour present: it stands for all three.
    if (!b.avail && !c.avail && a.avail)
        b = c = a;
    norm(a);
    norm(b);
    norm(c);
    const Block *pick = nullptr;
    if (shape == 1)
        pick = part == 0 ? (b.ref == ref ? &b : nullptr) : (a.ref == ref ? &a : nullptr);
    if (shape == 2)
        pick = part == 0 ? (a.ref == ref ? &a : nullptr) : (c.ref == ref ? &c : nullptr);
    if (!pick) {
        const int n = (a.ref == ref) + (b.ref == ref) + (c.ref == ref);
        if (n == 1)
            pick = a.ref == ref ? &a : b.ref == ref ? &b : &c;
    }
    for (int j = 0; j < 2; j++)
        out[j] = pick ? pick->mv[j] : median3(a.mv[j], b.mv[j], c.mv[j]);
}

// Partitions in decoding order: (first block, x, y, w, h).
struct Part {
    int idx, x, y, w, h;
};
std::vector<Part> partitions(int i_partition, const int sub[4])
{
    auto first = [](int x, int y) { return 4 * (y / 2 * 2 + x / 2) + 2 * (y % 2) + x % 2; };
    std::vector<Part> parts;
    if (i_partition == PART_16x16)
        parts = {{0, 0, 0, 4, 4}};
    else if (i_partition == PART_16x8)
        parts = {{0, 0, 0, 4, 2}, {8, 0, 2, 4, 2}};
    else if (i_partition == PART_8x16)
        parts = {{0, 0, 0, 2, 4}, {4, 2, 0, 2, 4}};
    else
        for (int n8 = 0; n8 < 4; n8++) {
            const int x0 = 2 * (n8 & 1), y0 = 2 * (n8 >> 1);
            const int w = sub[n8] == SUB_L0_8x8 || sub[n8] == SUB_L0_8x4 ? 2 : 1;
            const int h = sub[n8] == SUB_L0_8x8 || sub[n8] == SUB_L0_4x8 ? 2 : 1;
            for (int y = y0; y < y0 + 2; y += h)
                for (int x = x0; x < x0 + 2; x += w)
                    parts.push_back({first(x, y), x, y, w, h});
        }
    return parts;
}

TEST(MvPredict, MedianAndDirectionalRulesOnRandomNeighbourhoods)
{
    TestEncoder e(3, 3);
    ovik_mb &mb = e.h->mb;
    Rng rng(99);
    const int shapes[4] = {PART_16x16, PART_16x8, PART_8x16, PART_8x8};
    const int subs[4] = {SUB_L0_8x8, SUB_L0_8x4, SUB_L0_4x8, SUB_L0_4x4};
    int checked = 0;
    for (int iter = 0; iter < 3000; iter++) {
        Model m;
        m.randomise_neighbours(rng, 2);
        const int i_partition = shapes[iter % 4];
        int sub[4];
        for (int &s : sub)
            s = subs[rng.range(0, 3)];
        mb.i_partition = i_partition;
        m.to_cache(mb, 0);
        // Blocks not decoded yet hold leftovers of earlier macroblocks.
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                mb.cache.ref[0][12 + x + 8 * y] = (int8_t)rng.range(-2, 2);
                mb.cache.mv[0][12 + x + 8 * y][0] = (int16_t)rng.range(-999, 999);
                mb.cache.mv[0][12 + x + 8 * y][1] = (int16_t)rng.range(-999, 999);
            }
        const std::vector<Part> parts = partitions(i_partition, sub);
        for (size_t p = 0; p < parts.size(); p++) {
            const Part &pt = parts[p];
            const int ref = rng.range(0, 2);
            ovik_macroblock_cache_ref(e.h, pt.x, pt.y, pt.w, pt.h, 0, ref);
            int16_t got[2];
            ovik_mb_predict_mv(e.h, 0, pt.idx, pt.w, got);
            int want[2];
            const int shape = i_partition == PART_16x8 ? 1 : i_partition == PART_8x16 ? 2 : 0;
            reference_predict(m, pt.x, pt.y, pt.w, ref, shape, (int)p, want);
            ASSERT_EQ(got[0], want[0]) << "iteration " << iter << " partition " << p << " idx " << pt.idx;
            ASSERT_EQ(got[1], want[1]) << "iteration " << iter << " partition " << p << " idx " << pt.idx;
            checked++;

            // The partition is decoded: later ones see its reference and vector.
            int16_t mv[2] = {(int16_t)rng.range(-64, 64), (int16_t)rng.range(-64, 64)};
            ovik_macroblock_cache_mv(e.h, pt.x, pt.y, pt.w, pt.h, 0, mv);
            for (int y = pt.y; y < pt.y + pt.h; y++)
                for (int x = pt.x; x < pt.x + pt.w; x++) {
                    Block &b = m.at(x, y);
                    b.avail = true;
                    b.ref = ref;
                    b.mv[0] = mv[0];
                    b.mv[1] = mv[1];
                }
        }
        // The 16x16 prediction reads the neighbours only, whatever the partition.
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                m.at(x, y) = Block{};
        const int ref = rng.range(0, 2);
        int16_t got[2];
        ovik_mb_predict_mv_16x16(e.h, 0, ref, got);
        int want[2];
        reference_predict(m, 0, 0, 4, ref, 0, 0, want);
        ASSERT_EQ(got[0], want[0]) << "16x16, iteration " << iter;
        ASSERT_EQ(got[1], want[1]) << "16x16, iteration " << iter;
    }
    EXPECT_GT(checked, 10000);
}

TEST(MvPredict, EdgeCases)
{
    TestEncoder e(3, 3);
    ovik_mb &mb = e.h->mb;
    int8_t *r = mb.cache.ref[0];
    int16_t (*v)[2] = mb.cache.mv[0];
    auto set = [&](int entry, int ref, int x, int y) {
        r[entry] = (int8_t)ref;
        v[entry][0] = (int16_t)x;
        v[entry][1] = (int16_t)y;
    };
    int16_t got[2];

    // Nothing around: (0, 0).
    for (int entry : {3, 4, 5, 6, 7, 8, 11, 19, 27, 35})
        set(entry, -2, 0, 0);
    mb.i_partition = PART_16x16;
    ovik_mb_predict_mv_16x16(e.h, 0, 0, got);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[1], 0);

    // Only the left neighbour: its vector whatever its reference.
    set(11, 2, 7, -3);
    ovik_mb_predict_mv_16x16(e.h, 0, 0, got);
    EXPECT_EQ(got[0], 7);
    EXPECT_EQ(got[1], -3);

    // 16x8 lower partition with the left reference equal: the left vector.
    for (int entry : {3, 4, 5, 6, 7, 8})
        set(entry, 0, 1, 1);
    set(27, 1, 40, 41);
    mb.i_partition = PART_16x8;
    ovik_macroblock_cache_ref(e.h, 0, 2, 4, 2, 0, 1);
    ovik_mb_predict_mv(e.h, 0, 8, 4, got);
    EXPECT_EQ(got[0], 40);
    EXPECT_EQ(got[1], 41);

    // 8x16 right partition with the top-right reference equal: its vector.
    set(8, 2, -9, 9);
    mb.i_partition = PART_8x16;
    ovik_macroblock_cache_ref(e.h, 2, 0, 2, 4, 0, 2);
    ovik_mb_predict_mv(e.h, 0, 4, 2, got);
    EXPECT_EQ(got[0], -9);
    EXPECT_EQ(got[1], 9);

    // Block 3 takes the top-left neighbour (block 0) even where block 4's entry holds a match.
    mb.i_partition = PART_8x8;
    set(13, 1, 60, 60); // block 1: top
    set(20, 1, 6, 6);   // block 2: left
    set(12, 1, 50, 50); // block 0: top-left
    set(14, 1, 90, 90); // block 4, not coded yet
    r[21] = 1;
    ovik_mb_predict_mv(e.h, 0, 3, 1, got);
    EXPECT_EQ(got[0], 50); // median of 6, 60, 50 (with block 4 it would be 60)
    EXPECT_EQ(got[1], 50);
}

// ---- Direct prediction ----

struct DirectScene {
    TestEncoder e{3, 3};
    ovik_encoder *h = e.h;
    TestFrame *col;
    const int mbx = 1, mby = 1;
    int poc0[3] = {6, 4, 2}; // list 0, before the current POC 8
    Model nb[2];

    explicit DirectScene(int b_spatial, int b_inference)
    {
        h->sh.i_type = SLICE_TYPE_B;
        h->sh.b_direct_spatial_mv_pred = b_spatial;
        h->sps->b_direct8x8_inference = b_inference;
        h->param.analyse.i_direct = b_spatial ? OVIK_DIRECT_PRED_SPATIAL : OVIK_DIRECT_PRED_TEMPORAL;
        h->param.analyse.b_weightb = 1;
        h->fdec->i_poc = 8;
        h->i_ref0 = 3;
        for (int i = 0; i < 3; i++) {
            TestFrame *f = e.new_frame();
            f->f.i_poc = poc0[i];
            h->fref0[i] = &f->f;
        }
        col = e.new_frame();
        col->f.i_poc = 12;
        h->i_ref1 = 1;
        h->fref1[0] = &col->f;
        // The co-located picture referred to POCs 6, 3 (gone) and 2.
        col->f.i_ref[0] = 3;
        col->f.i_ref_poc[0][0] = 6;
        col->f.i_ref_poc[0][1] = 3;
        col->f.i_ref_poc[0][2] = 2;
        ovik_macroblock_bipred_init(h);
        ovik_macroblock_slice_init(h);
        ovik_mb &mb = h->mb;
        mb.i_mb_x = mbx;
        mb.i_mb_y = mby;
        mb.i_mb_xy = mbx + mby * 3;
        mb.i_b8_xy = 2 * (mbx + mby * mb.i_b8_stride);
        mb.i_b4_xy = 4 * (mbx + mby * mb.i_b4_stride);
        mb.mv_max_spel[1] = 1 << 14;
    }

    // Random neighbours and co-located macroblock; col_type and its motion follow the type.
    void randomise(Rng &rng)
    {
        for (int l = 0; l < 2; l++) {
            nb[l].randomise_neighbours(rng, l ? 0 : 2);
            nb[l].to_cache(h->mb, l);
        }
        const int types[] = {I_4x4, I_16x16, P_L0, P_SKIP, P_8x8, B_L0_L0, B_BI_BI, B_8x8, B_DIRECT, B_SKIP};
        const int type = types[rng.range(0, 9)];
        ovik_frame &c = col->f;
        ovik_mb &mb = h->mb;
        c.mb_type[mb.i_mb_xy] = (int8_t)type;
        const bool split = type == P_8x8 || type == B_8x8 || type == B_DIRECT || type == B_SKIP;
        const bool intra = type <= I_PCM;
        int common_mv[2][2];
        for (auto &m : common_mv)
            for (int &v : m)
                v = rng.range(0, 3) == 0 ? rng.range(-1, 1) : rng.range(-200, 200);
        for (int n8 = 0; n8 < 4; n8++) {
            const int b8 = mb.i_b8_xy + (n8 & 1) + (n8 >> 1) * mb.i_b8_stride;
            int r0 = intra ? -1 : rng.range(-1, 2);
            int r1 = intra ? -1 : rng.range(-1, 0);
            if (!intra && r0 < 0 && r1 < 0)
                r1 = 0;
            if (type == P_L0 || type == P_SKIP || type == P_8x8)
                r0 = std::max(r0, 0), r1 = -1;
            c.ref[0][b8] = (int8_t)r0;
            c.ref[1][b8] = (int8_t)r1;
            for (int j = 0; j < 4; j++) {
                const int x4 = 2 * (n8 & 1) + (j & 1), y4 = 2 * (n8 >> 1) + (j >> 1);
                const int b4 = mb.i_b4_xy + x4 + y4 * mb.i_b4_stride;
                for (int l = 0; l < 2; l++)
                    for (int k = 0; k < 2; k++) {
                        const int r = l ? r1 : r0;
                        int v = split ? (rng.range(0, 3) == 0 ? rng.range(-1, 1) : rng.range(-200, 200))
                                      : common_mv[l][k];
                        c.mv[l][b4][k] = (int16_t)(r < 0 ? 0 : v);
                    }
            }
        }
    }
};

// Co-located motion of 4x4 block (x4, y4): reference and vector of list 0,
// or of list 1 when list 0 is not used; reference -1 for intra.
void colocated(const DirectScene &s, int x4, int y4, int *ref, int mv[2], bool *l1)
{
    const ovik_frame &c = s.col->f;
    const ovik_mb &mb = s.h->mb;
    if (s.h->sps->b_direct8x8_inference) {
        x4 = x4 < 2 ? 0 : 3;
        y4 = y4 < 2 ? 0 : 3;
    }
    const int b8 = mb.i_b8_xy + x4 / 2 + y4 / 2 * mb.i_b8_stride;
    const int b4 = mb.i_b4_xy + x4 + y4 * mb.i_b4_stride;
    *l1 = false;
    if (c.mb_type[mb.i_mb_xy] <= I_PCM) {
        *ref = -1;
        mv[0] = mv[1] = 0;
    } else if (c.ref[0][b8] >= 0) {
        *ref = c.ref[0][b8];
        mv[0] = c.mv[0][b4][0];
        mv[1] = c.mv[0][b4][1];
    } else {
        *l1 = true;
        *ref = c.ref[1][b8];
        mv[0] = c.mv[1][b4][0];
        mv[1] = c.mv[1][b4][1];
    }
}

int min_positive(int a, int b) { return a >= 0 && b >= 0 ? std::min(a, b) : std::max(a, b); }

void expect_cache(const ovik_mb &mb, const int ref[2][16], const int mv[2][16][2], int iter)
{
    for (int l = 0; l < 2; l++)
        for (int k = 0; k < 16; k++) {
            const int e = 12 + k % 4 + 8 * (k / 4);
            ASSERT_EQ(mb.cache.ref[l][e], ref[l][k]) << "iteration " << iter << " list " << l << " block " << k;
            ASSERT_EQ(mb.cache.mv[l][e][0], mv[l][k][0]) << "iteration " << iter << " list " << l << " block " << k;
            ASSERT_EQ(mb.cache.mv[l][e][1], mv[l][k][1]) << "iteration " << iter << " list " << l << " block " << k;
        }
}

class DirectPrediction : public ::testing::TestWithParam<int> {}; // direct_8x8_inference

TEST_P(DirectPrediction, SpatialFollowsTheStandard)
{
    DirectScene s(1, GetParam());
    Rng rng(7 + GetParam());
    for (int iter = 0; iter < 1500; iter++) {
        s.randomise(rng);
        int ref[2];
        for (int l = 0; l < 2; l++) {
            Model &m = s.nb[l];
            Block a = m.at(-1, 0), b = m.at(0, -1), c = m.at(4, -1);
            if (!c.avail)
                c = m.at(-1, -1);
            auto r = [](const Block &n) { return n.avail ? n.ref : -1; };
            ref[l] = min_positive(r(a), min_positive(r(b), r(c)));
        }
        const bool zero_pred = ref[0] < 0 && ref[1] < 0;
        if (zero_pred)
            ref[0] = ref[1] = 0;
        int pred[2][2] = {{0, 0}, {0, 0}};
        for (int l = 0; l < 2; l++)
            if (!zero_pred && ref[l] >= 0)
                reference_predict(s.nb[l], 0, 0, 4, ref[l], 0, 0, pred[l]);

        int want_ref[2][16], want_mv[2][16][2];
        for (int k = 0; k < 16; k++) {
            int cref, cmv[2];
            bool l1;
            colocated(s, k % 4, k / 4, &cref, cmv, &l1);
            const bool col_zero = cref == 0 && std::abs(cmv[0]) <= 1 && std::abs(cmv[1]) <= 1;
            for (int l = 0; l < 2; l++) {
                want_ref[l][k] = ref[l];
                const bool z = zero_pred || ref[l] < 0 || (ref[l] == 0 && col_zero);
                want_mv[l][k][0] = z ? 0 : pred[l][0];
                want_mv[l][k][1] = z ? 0 : pred[l][1];
            }
        }
        ASSERT_EQ(ovik_mb_predict_mv_direct16x16(s.h, nullptr), 1) << iter;
        expect_cache(s.h->mb, want_ref, want_mv, iter);
        if (HasFatalFailure())
            return;
    }
}

TEST_P(DirectPrediction, TemporalFollowsTheStandard)
{
    DirectScene s(0, GetParam());
    Rng rng(17 + GetParam());
    int usable = 0;
    for (int iter = 0; iter < 1500; iter++) {
        s.randomise(rng);
        int want_ref[2][16], want_mv[2][16][2];
        bool expect_usable = true;
        for (int k = 0; k < 16; k++) {
            int cref, cmv[2];
            bool l1;
            colocated(s, k % 4, k / 4, &cref, cmv, &l1);
            int ref0 = 0;
            if (cref >= 0) {
                // The picture the co-located block referred to, in the current list 0.
                const int poc = s.col->f.i_ref_poc[0][cref];
                ref0 = -1;
                for (int j = 2; j >= 0; j--)
                    if (s.poc0[j] == poc)
                        ref0 = j;
                // A block predicted from list 1 only, or from a picture no
                // longer in list 0, is not predicted.
                if (l1 || ref0 < 0) {
                    expect_usable = false;
                    break;
                }
            }
            const int tb = std::clamp(8 - s.poc0[ref0], -128, 127);
            const int td = std::clamp(12 - s.poc0[ref0], -128, 127);
            const int tx = (16384 + std::abs(td / 2)) / td;
            const int dsf = std::clamp((tb * tx + 32) >> 6, -1024, 1023);
            want_ref[0][k] = ref0;
            want_ref[1][k] = 0;
            for (int j = 0; j < 2; j++) {
                want_mv[0][k][j] = (dsf * cmv[j] + 128) >> 8;
                want_mv[1][k][j] = want_mv[0][k][j] - cmv[j];
            }
        }
        const int got = ovik_mb_predict_mv_direct16x16(s.h, nullptr);
        ASSERT_EQ(got, expect_usable ? 1 : 0) << iter;
        if (got) {
            usable++;
            expect_cache(s.h->mb, want_ref, want_mv, iter);
            if (HasFatalFailure())
                return;
        }
    }
    EXPECT_GT(usable, 300);
}

INSTANTIATE_TEST_SUITE_P(Inference, DirectPrediction, ::testing::Values(0, 1));

TEST(DirectPredictionState, ChangeTestSavingAndRestoring)
{
    DirectScene s(1, 1);
    Rng rng(5);
    do
        s.randomise(rng);
    while (s.col->f.mb_type[s.h->mb.i_mb_xy] <= I_PCM);
    ovik_mb &mb = s.h->mb;
    int changed = -1;
    ASSERT_EQ(ovik_mb_predict_mv_direct16x16(s.h, &changed), 1);
    ASSERT_EQ(ovik_mb_predict_mv_direct16x16(s.h, &changed), 1);
    EXPECT_EQ(changed, 0);
    int8_t ref_before[2][OVIK_CACHE_SIZE];
    int16_t mv_before[2][OVIK_CACHE_SIZE][2];
    std::memcpy(ref_before, mb.cache.ref, sizeof(ref_before));
    std::memcpy(mv_before, mb.cache.mv, sizeof(mv_before));

    // The temporal prediction differs from the spatial one here.
    s.h->sh.b_direct_spatial_mv_pred = 0;
    for (int n8 = 0; n8 < 4; n8++) {
        s.col->f.ref[0][mb.i_b8_xy + (n8 & 1) + (n8 >> 1) * mb.i_b8_stride] = 0;
        for (int j = 0; j < 4; j++) {
            const int b4 = mb.i_b4_xy + 2 * (n8 & 1) + (j & 1) + (2 * (n8 >> 1) + (j >> 1)) * mb.i_b4_stride;
            s.col->f.mv[0][b4][0] = 77;
        }
    }
    ASSERT_EQ(ovik_mb_predict_mv_direct16x16(s.h, &changed), 1);
    EXPECT_EQ(changed, 1);

    // Scribble over the cache, then bring back 8x8 block 2 of the saved prediction.
    std::memset(mb.cache.ref, 9, sizeof(mb.cache.ref));
    std::memset(mb.cache.mv, 9, sizeof(mb.cache.mv));
    ovik_mb_load_mv_direct8x8(s.h, 2);
    for (int l = 0; l < 2; l++)
        for (int e : {28, 29, 36, 37}) {
            EXPECT_EQ(mb.cache.ref[l][e], 0);
            EXPECT_EQ(mb.cache.mv[0][e][0], (77 * mb.dist_scale_factor[0][0] + 128) >> 8);
        }
    EXPECT_EQ(mb.cache.ref[0][30], 9);
    (void)ref_before;
    (void)mv_before;
}

TEST(DirectPredictionState, FrameThreadsRefuseVectorsBelowTheFinishedRows)
{
    for (int spatial = 0; spatial < 2; spatial++) {
        DirectScene s(spatial, 1);
        s.h->param.i_threads = 2;
        ovik_mb &mb = s.h->mb;
        Rng rng(3);
        int refused = 0, usable = 0;
        for (int iter = 0; iter < 300; iter++) {
            s.randomise(rng);
            mb.mv_max_spel[1] = 1 << 14;
            if (!ovik_mb_predict_mv_direct16x16(s.h, nullptr))
                continue;
            int max_y = -32768;
            for (int l = 0; l < 2; l++)
                for (int k = 0; k < 16; k++)
                    max_y = std::max<int>(max_y, mb.cache.mv[l][12 + k % 4 + 8 * (k / 4)][1]);
            if (s.col->f.mb_type[mb.i_mb_xy] <= I_PCM || max_y <= 0)
                continue;
            mb.mv_max_spel[1] = max_y - 1;
            // Spatial mode checks the two predicted vectors, which the stored ones never exceed.
            if (ovik_mb_predict_mv_direct16x16(s.h, nullptr) == 0)
                refused++;
            mb.mv_max_spel[1] = max_y;
            usable += ovik_mb_predict_mv_direct16x16(s.h, nullptr);
        }
        EXPECT_GT(refused, 20) << "spatial " << spatial;
        // Spatial prediction checks the predicted vectors, which a still
        // co-located block may have zeroed in the cache.
        if (spatial)
            EXPECT_LE(usable, refused);
        else
            EXPECT_EQ(usable, refused);
    }
}

TEST(DirectPredictionState, OffWhenDirectPredictionIsOff)
{
    DirectScene s(1, 1);
    s.h->param.analyse.i_direct = OVIK_DIRECT_PRED_NONE;
    EXPECT_EQ(ovik_mb_predict_mv_direct16x16(s.h, nullptr), 0);
}

// ---- Implicit weights and scale factors ----

TEST(BipredInit, WeightsFollowThePictureDistances)
{
    TestEncoder e(2, 2);
    ovik_encoder *h = e.h;
    TestFrame *f0 = e.new_frame(), *f1 = e.new_frame();
    h->i_ref0 = h->i_ref1 = 1;
    h->fref0[0] = &f0->f;
    h->fref1[0] = &f1->f;
    struct Case {
        int poc0, poc1, cur, b_weightb, dsf, w;
    };
    const Case cases[] = {
        {0, 4, 2, 1, 128, 32}, {0, 4, 1, 1, 64, 48}, {0, 4, 1, 0, 64, 32}, {4, 4, 2, 1, 256, 32},
    };
    for (const Case &c : cases) {
        f0->f.i_poc = c.poc0;
        f1->f.i_poc = c.poc1;
        h->fdec->i_poc = c.cur;
        h->param.analyse.b_weightb = c.b_weightb;
        ovik_macroblock_bipred_init(h);
        EXPECT_EQ(h->mb.dist_scale_factor[0][0], c.dsf);
        EXPECT_EQ(h->mb.bipred_weight[0][0], c.w);
    }

    // Every arrangement of distances against the standard's implicit weights.
    h->param.analyse.b_weightb = 1;
    for (int poc0 = -150; poc0 <= 150; poc0 += 7)
        for (int poc1 = -150; poc1 <= 150; poc1 += 5)
            for (int cur = -40; cur <= 40; cur += 3) {
                f0->f.i_poc = poc0;
                f1->f.i_poc = poc1;
                h->fdec->i_poc = cur;
                ovik_macroblock_bipred_init(h);
                const int tb = std::clamp(cur - poc0, -128, 127), td = std::clamp(poc1 - poc0, -128, 127);
                int w0 = 32;
                if (td != 0) {
                    const int tx = (16384 + std::abs(td / 2)) / td;
                    const int dsf = std::clamp((tb * tx + 32) >> 6, -1024, 1023);
                    if ((dsf >> 2) >= -64 && (dsf >> 2) <= 128)
                        w0 = 64 - (dsf >> 2);
                }
                ASSERT_EQ(h->mb.bipred_weight[0][0], w0) << poc0 << " " << poc1 << " " << cur;
            }
}

TEST(BipredInit, FieldReferencesShareTheirFramesWeight)
{
    TestEncoder e(2, 2, 1, 1);
    ovik_encoder *h = e.h;
    h->i_ref0 = 2;
    h->i_ref1 = 2;
    const int poc0[2] = {0, -4}, poc1[2] = {8, 12};
    for (int i = 0; i < 2; i++) {
        TestFrame *a = e.new_frame(), *b = e.new_frame();
        a->f.i_poc = poc0[i];
        b->f.i_poc = poc1[i];
        h->fref0[i] = &a->f;
        h->fref1[i] = &b->f;
    }
    h->fdec->i_poc = 2;
    h->param.analyse.b_weightb = 1;
    h->sh.b_mbaff = 0;
    ovik_macroblock_bipred_init(h);
    int16_t frame_w[2][2];
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++)
            frame_w[i][j] = h->mb.bipred_weight[i][j];
    h->sh.b_mbaff = 1;
    ovik_macroblock_bipred_init(h);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            EXPECT_EQ(h->mb.bipred_weight[i][j], frame_w[i >> 1][j >> 1]) << i << " " << j;
}

// ---- Candidates of the 16x16 search ----

TEST(SearchCandidates, NoneWithoutNeighboursOrHistory)
{
    TestEncoder e(2, 2);
    ovik_encoder *h = e.h;
    TestFrame *r = e.new_frame();
    r->f.i_poc = 0;
    h->fdec->i_poc = 2;
    h->sh.i_type = SLICE_TYPE_P;
    h->i_ref0 = 1;
    h->fref0[0] = &r->f;
    h->mb.pic.i_fref[0] = 1;
    ovik_macroblock_slice_init(h);
    ovik_macroblock_cache_load(h, 0, 0);
    int16_t mvc[9][2];
    int n = -1;
    ovik_mb_predict_mv_ref16x16(h, 0, 0, mvc, &n);
    EXPECT_EQ(n, 0);
}

TEST(SearchCandidates, WhatAnEarlierFrameLeftIsNeverOffered)
{
    // With field pairs a neighbour may not have searched the reference asked
    // for yet (or at all) in this frame; it then offers the zero vector, not
    // an earlier frame's result, which would also differ between threads.
    TestEncoder e(3, 3);
    ovik_encoder *h = e.h;
    ovik_mb &mb = h->mb;
    TestFrame *r = e.new_frame();
    r->f.i_poc = 0;
    h->fdec->i_poc = 2;
    h->sh.i_type = SLICE_TYPE_P;
    h->i_ref0 = 1;
    h->fref0[0] = &r->f;
    h->mb.pic.i_fref[0] = 1;
    for (int i = 0; i < 9; i++) {
        mb.ref_mv16x16[0][0][i][0] = (int16_t)(7 + i);
        mb.ref_mv16x16[0][0][i][1] = -5;
    }
    ovik_macroblock_slice_init(h);
    for (int i = 0; i < 9; i++)
        mb.type[i] = P_L0;
    ovik_macroblock_cache_load(h, 1, 1);
    int16_t mvc[9][2];
    int n = 0;
    ovik_mb_predict_mv_ref16x16(h, 0, 0, mvc, &n);
    ASSERT_EQ(n, 4); // left, top, top-left, top-right
    for (int i = 0; i < n; i++)
        EXPECT_TRUE(mvc[i][0] == 0 && mvc[i][1] == 0) << i << ": " << mvc[i][0] << "," << mvc[i][1];
}

TEST(SearchCandidates, AnIntraReferenceOffersNoMotion)
{
    // An I frame after other frames has reference lists built for it, but
    // stores no reference indices or vectors: the P frame after it must not
    // read its arrays as motion. 48 is what an array never written may hold,
    // an index past the table of inverse distances.
    TestEncoder e(3, 3);
    ovik_encoder *h = e.h;
    TestFrame *idr = e.new_frame(), *intra = e.new_frame();
    idr->f.i_poc = 0;
    intra->f.i_poc = 4;
    std::fill(intra->ref[0].begin(), intra->ref[0].end(), (int8_t)48);
    std::fill(intra->mv[0].begin(), intra->mv[0].end(), (int16_t)300);
    ovik_frame *const p_frame = h->fdec;
    p_frame->i_poc = 6;

    h->fdec = &intra->f;
    h->sh.i_type = SLICE_TYPE_I;
    h->i_ref0 = 1;
    h->fref0[0] = &idr->f;
    ovik_macroblock_slice_init(h);
    EXPECT_EQ(intra->f.i_ref[0], 0);
    EXPECT_EQ(intra->f.i_ref[1], 0);

    h->fdec = p_frame;
    h->sh.i_type = SLICE_TYPE_P;
    h->fref0[0] = &intra->f;
    h->mb.pic.i_fref[0] = 1;
    ovik_macroblock_slice_init(h);
    ovik_macroblock_cache_load(h, 0, 0);
    int16_t mvc[9][2];
    int n = -1;
    ovik_mb_predict_mv_ref16x16(h, 0, 0, mvc, &n);
    EXPECT_EQ(n, 0);
}

TEST(SearchCandidates, AllSourcesInOrder)
{
    TestEncoder e(3, 3);
    ovik_encoder *h = e.h;
    ovik_mb &mb = h->mb;
    TestFrame *r0 = e.new_frame(), *r1 = e.new_frame();
    r0->f.i_poc = 4;
    r0->f.i_frame = 2;
    r1->f.i_poc = 12;
    r1->f.i_frame = 6;
    h->fdec->i_poc = 8;
    h->fenc->i_frame = 4;
    h->sh.i_type = SLICE_TYPE_B;
    h->i_ref0 = h->i_ref1 = 1;
    h->fref0[0] = &r0->f;
    h->fref1[0] = &r1->f;
    h->mb.pic.i_fref[0] = h->mb.pic.i_fref[1] = 1;
    ovik_macroblock_slice_init(h);

    // Half-resolution search results of distance 2 (list 0).
    std::vector<int16_t> lowres(2 * 9, 0);
    lowres[0] = 1; // searched
    lowres[2 * 4] = 5;
    lowres[2 * 4 + 1] = -6;
    h->frames.b_have_lowres = 1;
    h->fenc->lowres_motion[0][1] = reinterpret_cast<int16_t(*)[2]>(lowres.data());

    // The neighbours' 16x16 results; the top-left one was skipped.
    for (int i = 0; i < 9; i++) {
        mb.ref_mv16x16[0][0][i][0] = (int16_t)(10 * i);
        mb.ref_mv16x16[0][0][i][1] = (int16_t)(-10 * i);
        mb.type[i] = P_L0;
    }
    mb.type[0] = B_SKIP;

    // The first list-0 reference had references: scaled by its distances.
    r0->f.i_ref[0] = 1;
    r0->f.i_inv_ref_distance[0] = 64; // 1 / 4 in 1/256 units
    const int b8 = 2 * (1 + 1 * 6), b4 = 4 * (1 + 1 * 12);
    r0->f.ref[0][b8] = 0;
    r0->f.mv[0][b4][0] = 40;
    r0->f.mv[0][b4][1] = -8;
    r0->f.ref[0][b8 + 2] = -1; // intra to the right: no candidate
    r0->f.ref[0][b8 + 2 * 6] = 0;
    r0->f.mv[0][b4 + 4 * 12][0] = 100;
    r0->f.mv[0][b4 + 4 * 12][1] = 3;

    ovik_macroblock_cache_load(h, 1, 1);
    ovik_macroblock_cache_ref(h, 2, 2, 2, 2, 0, 0);
    const int16_t direct[2] = {-3, 4};
    ovik_macroblock_cache_mv(h, 2, 2, 2, 2, 0, direct);

    int16_t mvc[9][2];
    int n = 0;
    ovik_mb_predict_mv_ref16x16(h, 0, 0, mvc, &n);
    // scale = (8 - 4) * 64 = 256: the vectors as they are.
    const int16_t want[][2] = {{-3, 4}, {10, -12}, {30, -30}, {10, -10}, {20, -20}, {40, -8}, {100, 3}};
    ASSERT_EQ(n, 7);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(mvc[i][0], want[i][0]) << i;
        EXPECT_EQ(mvc[i][1], want[i][1]) << i;
    }
}

} // namespace

// Motion compensation of a macroblock against the primitives called block by
// block: every 4x4 luma block and 2x2 chroma block predicted on its own with
// the vector, reference and list use its macroblock type gives it. A
// prediction depends only on the sample position and the vector, so the two
// must agree exactly, whatever rectangles the macroblock code forms.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/cpu.h"
#include "common/macroblock_fixture.h"

using namespace mbtest;

namespace {

struct McScene {
    TestEncoder e;
    ovik_encoder *h;
    Rng rng;

    McScene(int b_interlaced, uint32_t cpu, uint32_t seed) : e(2, 2, 1, b_interlaced), h(e.h), rng(seed)
    {
        ovik_mc_init(cpu, &h->mc_ops);
        h->sh.i_type = SLICE_TYPE_B;
        h->i_ref0 = h->i_ref1 = 2;
        for (int i = 0; i < 4; i++) {
            TestFrame *f = e.new_frame();
            for (auto &p : f->planes)
                for (auto &b : p)
                    b = (uint8_t)rng.next();
            f->f.i_poc = i < 2 ? -2 - 2 * i : 2 + 2 * i;
            (i < 2 ? h->fref0[i] : h->fref1[i - 2]) = &f->f;
        }
        h->mb.pic.i_fref[0] = h->mb.pic.i_fref[1] = 2;
        ovik_macroblock_slice_init(h);
        // The bottom macroblock of the right column (of a pair with fields).
        ovik_macroblock_cache_load(h, 1, 1);
        // Inside the padding; field rows lie twice as far apart.
        h->mb.mv_min[0] = -70;
        h->mb.mv_max[0] = 60;
        h->mb.mv_min[1] = b_interlaced ? -30 : -70;
        h->mb.mv_max[1] = b_interlaced ? 30 : 60;
        rerandomise();
    }
    void rerandomise()
    {
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < 32; i++)
                for (int j = 0; j < 4; j++)
                    h->mb.bipred_weight[i][j] = (int16_t)(rng.range(0, 1) ? 32 : rng.range(-10, 74));
        for (auto &b : h->mb.pic.fdec_buf)
            b = (uint8_t)rng.next();
    }
    int refs_per_list() const { return h->mb.pic.i_fref[0]; }
};

// List use of a partition: 1 list 0, 2 list 1, 3 both.
int sub_lists(int sub) { return sub < 4 ? 1 : sub < 8 ? 2 : 3; }
int b_type_lists(int type, int part)
{
    const int code = type - B_L0_L0; // B_<first>_<second>: L0, L1, BI
    const int which = part == 0 ? code / 3 : code % 3;
    return which + 1;
}

// What each 4x4 block of the macroblock predicts from: list use (0 none),
// the block whose cache entry holds its reference and vectors.
struct BlockUse {
    int lists = 0;
    int from = 0; // cache entry
};

void fill_rect(ovik_encoder *h, Rng &rng, int x, int y, int w, int hgt, int lists, int n_refs)
{
    for (int l = 0; l < 2; l++) {
        // An unused list holds leftovers that must not matter.
        const int ref = (lists >> l) & 1 ? rng.range(0, n_refs - 1) : rng.range(-1, n_refs - 1);
        ovik_macroblock_cache_ref(h, x, y, w, hgt, l, ref);
        const int16_t mv[2] = {(int16_t)rng.range(-90, 90), (int16_t)rng.range(-90, 90)};
        ovik_macroblock_cache_mv(h, x, y, w, hgt, l, mv);
    }
}

// Random decision of the given type; returns the use of every block.
void decide(McScene &s, int type, int partition, BlockUse use[16])
{
    ovik_mb &mb = s.h->mb;
    Rng &rng = s.rng;
    const int n = s.refs_per_list();
    mb.i_type = type;
    mb.i_partition = partition;
    for (int k = 0; k < 16; k++)
        use[k] = BlockUse{0, 12 + k % 4 + 8 * (k / 4)};
    auto mark = [&](int x, int y, int w, int hgt, int lists) {
        for (int j = y; j < y + hgt; j++)
            for (int i = x; i < x + w; i++)
                use[i + 4 * j] = BlockUse{lists, 12 + x + 8 * y};
    };
    auto direct8x8 = [&](int x, int y) {
        // As the direct prediction leaves it: one pair of references per 8x8,
        // at least one used; vectors per 4x4.
        int r0 = rng.range(-1, n - 1), r1 = rng.range(-1, n - 1);
        if (r0 < 0 && r1 < 0)
            r1 = 0;
        ovik_macroblock_cache_ref(s.h, x, y, 2, 2, 0, r0);
        ovik_macroblock_cache_ref(s.h, x, y, 2, 2, 1, r1);
        for (int j = 0; j < 2; j++)
            for (int i = 0; i < 2; i++)
                for (int l = 0; l < 2; l++) {
                    const int16_t mv[2] = {(int16_t)rng.range(-90, 90), (int16_t)rng.range(-90, 90)};
                    ovik_macroblock_cache_mv(s.h, x + i, y + j, 1, 1, l, mv);
                }
        const int lists = r0 < 0 ? 2 : r1 < 0 ? 1 : 3;
        if (s.h->sps->b_direct8x8_inference)
            mark(x, y, 2, 2, lists);
        else
            for (int j = 0; j < 2; j++)
                for (int i = 0; i < 2; i++)
                    mark(x + i, y + j, 1, 1, lists);
    };
    auto sub8x8 = [&](int i8, int sub) {
        const int x = 2 * (i8 & 1), y = 2 * (i8 >> 1);
        mb.i_sub_partition[i8] = sub;
        if (sub == SUB_DIRECT_8x8) {
            direct8x8(x, y);
            return;
        }
        const int shape = sub & 3; // 4x4, 8x4, 4x8, 8x8
        const int w = shape == 1 || shape == 3 ? 2 : 1, hgt = shape >= 2 ? 2 : 1;
        for (int j = 0; j < 2; j += hgt)
            for (int i = 0; i < 2; i += w) {
                fill_rect(s.h, rng, x + i, y + j, w, hgt, sub_lists(sub), n);
                mark(x + i, y + j, w, hgt, sub_lists(sub));
            }
    };
    // Leftovers everywhere first.
    fill_rect(s.h, rng, 0, 0, 4, 4, 0, n);

    if (type == P_8x8 || type == B_8x8) {
        for (int i8 = 0; i8 < 4; i8++)
            sub8x8(i8, type == P_8x8 ? rng.range(0, 3) : rng.range(0, 12));
    } else if (type == B_DIRECT || type == B_SKIP) {
        for (int i8 = 0; i8 < 4; i8++)
            direct8x8(2 * (i8 & 1), 2 * (i8 >> 1));
    } else if (type >= P_L0 && type != B_8x8) {
        const int rects[3][2][4] = {{{0, 0, 4, 4}, {0, 0, 0, 0}}, {{0, 0, 4, 2}, {0, 2, 4, 2}}, {{0, 0, 2, 4}, {2, 0, 2, 4}}};
        const int shape = partition == PART_16x16 ? 0 : partition == PART_16x8 ? 1 : partition == PART_8x16 ? 2 : -1;
        if (shape < 0)
            return; // no prediction for other partitions
        for (int p = 0; p < (shape ? 2 : 1); p++) {
            const int *r = rects[shape][p];
            const int lists = type == P_L0 || type == P_SKIP ? 1 : b_type_lists(type, shape ? p : 0);
            // A 16x16 B type is listed with the two lists of its first partition.
            fill_rect(s.h, rng, r[0], r[1], r[2], r[3], lists, n);
            mark(r[0], r[1], r[2], r[3], lists);
        }
    }
}

// The expected scratch: every 4x4 luma and 2x2 chroma block on its own.
void predict_by_blocks(McScene &s, const BlockUse use[16], uint8_t *fdec_buf)
{
    const ovik_mb &mb = s.h->mb;
    const ovik_mc_functions &mc = s.h->mc_ops;
    uint8_t *fdec[3] = {fdec_buf + 64, fdec_buf + 608, fdec_buf + 624};
    for (int k = 0; k < 16; k++) {
        const int x = k % 4, y = k / 4;
        const BlockUse &u = use[k];
        if (!u.lists)
            continue;
        alignas(16) uint8_t pred[2][3][16];
        int ref[2] = {0, 0};
        for (int l = 0; l < 2; l++) {
            if (!((u.lists >> l) & 1))
                continue;
            ref[l] = mb.cache.ref[l][u.from];
            const int mvx = std::clamp<int>(mb.cache.mv[l][u.from][0], mb.mv_min[0], mb.mv_max[0]);
            const int mvy = std::clamp<int>(mb.cache.mv[l][u.from][1], mb.mv_min[1], mb.mv_max[1]);
            uint8_t *const *fref = mb.pic.p_fref[l][ref[l]];
            mc.mc_luma(pred[l][0], 4, fref, mb.pic.i_stride[0], mvx + 16 * x, mvy + 16 * y, 4, 4);
            // A field referring to the field of the other parity.
            const int cmvy = mb.b_interlaced && (ref[l] & 1) ? mvy + ((mb.i_mb_y & 1) ? 2 : -2) : mvy;
            for (int c = 1; c < 3; c++) {
                const int st = mb.pic.i_stride[c];
                mc.mc_chroma(pred[l][c], 2, fref[c + 3] + 2 * x + 2 * y * st, st, mvx, cmvy, 2, 2);
            }
        }
        const int w = mb.bipred_weight[ref[0]][ref[1]];
        for (int c = 0; c < 3; c++) {
            const int bw = c ? 2 : 4;
            uint8_t *dst = fdec[c] + (c ? 2 : 4) * x + (c ? 2 : 4) * y * 32;
            if (u.lists == 3)
                mc.avg[c ? 9 : PIXEL_4x4](dst, 32, pred[0][c], bw, pred[1][c], bw, w);
            else
                for (int j = 0; j < bw; j++)
                    std::memcpy(dst + 32 * j, pred[u.lists - 1][c] + bw * j, bw);
        }
    }
}

struct McCase {
    const char *name;
    int b_interlaced;
    int b_inference;
};
void PrintTo(const McCase &c, std::ostream *os) { *os << c.name; }
class MacroblockMc : public ::testing::TestWithParam<McCase> {};

void run_all_types(const McCase &c, uint32_t cpu, bool whole_buffer)
{
    const int partitions[4] = {PART_16x16, PART_16x8, PART_8x16, PART_8x8};
    McScene s(c.b_interlaced, cpu, 77 + c.b_interlaced + 2 * c.b_inference);
    s.h->sps->b_direct8x8_inference = c.b_inference;
    for (int iter = 0; iter < 40; iter++)
        for (int type = 0; type < OVIK_MB_TYPE_COUNT; type++)
            for (int part : partitions) {
                if ((type == P_SKIP || type < P_L0 || type == B_DIRECT || type == B_SKIP || type == P_8x8 ||
                     type == B_8x8) &&
                    part != PART_16x16)
                    continue;
                s.rerandomise();
                BlockUse use[16];
                decide(s, type, part == PART_16x16 && (type == P_8x8 || type == B_8x8) ? PART_8x8 : part, use);
                alignas(16) uint8_t want[sizeof(s.h->mb.pic.fdec_buf)];
                std::memcpy(want, s.h->mb.pic.fdec_buf, sizeof(want));
                predict_by_blocks(s, use, want);
                ovik_mb_mc(s.h);
                const uint8_t *got = s.h->mb.pic.fdec_buf;
                if (whole_buffer) {
                    ASSERT_EQ(std::memcmp(got, want, sizeof(want)), 0) << "type " << type << " partition " << part
                                                                       << " iteration " << iter;
                } else {
                    for (int r = 0; r < 16; r++)
                        ASSERT_EQ(std::memcmp(got + 64 + 32 * r, want + 64 + 32 * r, 16), 0) << type;
                    for (int r = 0; r < 8; r++) {
                        ASSERT_EQ(std::memcmp(got + 608 + 32 * r, want + 608 + 32 * r, 8), 0) << type;
                        ASSERT_EQ(std::memcmp(got + 624 + 32 * r, want + 624 + 32 * r, 8), 0) << type;
                    }
                }
            }
}

TEST_P(MacroblockMc, EveryTypeAndPartitionEqualsBlockByBlockPrediction)
{
    run_all_types(GetParam(), 0, true);
}

// With the processor's own primitives only the predicted samples are
// compared: a vector chroma primitive may write spare bytes beside a block.
TEST_P(MacroblockMc, SameWithTheProcessorsPrimitives)
{
    run_all_types(GetParam(), ovik_cpu_detect(), false);
}

INSTANTIATE_TEST_SUITE_P(Layouts, MacroblockMc,
                         ::testing::Values(McCase{"frame", 0, 0}, McCase{"frame_inference", 0, 1},
                                           McCase{"field", 1, 1}),
                         [](const ::testing::TestParamInfo<McCase> &info) { return std::string(info.param.name); });

TEST(MacroblockMcEdges, ClippedVectorsAndSingle8x8)
{
    // A vector beyond the limits predicts as the limit itself.
    McScene s(0, 0, 5);
    ovik_mb &mb = s.h->mb;
    mb.i_type = P_L0;
    mb.i_partition = PART_16x16;
    ovik_macroblock_cache_ref(s.h, 0, 0, 4, 4, 0, 1);
    const int16_t far[2] = {500, -500}, bound[2] = {60, -70};
    ovik_macroblock_cache_mv(s.h, 0, 0, 4, 4, 0, far);
    ovik_mb_mc(s.h);
    alignas(16) uint8_t first[sizeof(mb.pic.fdec_buf)];
    std::memcpy(first, mb.pic.fdec_buf, sizeof(first));
    std::memset(mb.pic.fdec_buf, 0, sizeof(mb.pic.fdec_buf));
    ovik_macroblock_cache_mv(s.h, 0, 0, 4, 4, 0, bound);
    ovik_mb_mc(s.h);
    EXPECT_EQ(std::memcmp(first + 64, mb.pic.fdec_buf + 64, 16), 0);
    EXPECT_EQ(std::memcmp(first + 608 + 32 * 7, mb.pic.fdec_buf + 608 + 32 * 7, 8), 0);

    // One 8x8 alone writes only its own samples.
    std::memset(mb.pic.fdec_buf, 0, sizeof(mb.pic.fdec_buf));
    mb.i_type = B_8x8;
    mb.i_sub_partition[3] = SUB_BI_8x4;
    ovik_macroblock_cache_ref(s.h, 2, 2, 2, 2, 0, 0);
    ovik_macroblock_cache_ref(s.h, 2, 2, 2, 2, 1, 1);
    ovik_mb_mc_8x8(s.h, 3);
    int written_outside = 0, written_inside = 0;
    for (int r = 0; r < 16; r++)
        for (int x = 0; x < 16; x++) {
            const bool inside = r >= 8 && x >= 8;
            (inside ? written_inside : written_outside) += mb.pic.p_fdec[0][32 * r + x] != 0;
        }
    EXPECT_EQ(written_outside, 0);
    EXPECT_GT(written_inside, 48);
}

} // namespace

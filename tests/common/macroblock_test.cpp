// Macroblock state: set-up and release, per-frame set-up, cache load and save
// (a whole picture coded with random decisions, every load checked against
// what its neighbours saved), the save rules, and the vocabulary tables
// against the standard's macroblock type tables.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/macroblock_fixture.h"
#include "support/table_file.h"

using namespace mbtest;

namespace {

// The values asserted here follow from a picture 5 macroblocks wide: 5 macroblocks, 10 blocks of
// 8x8 and 20 blocks of 4x4 per row. The other neighbour expectations concern blocks whose
// neighbours do not depend on where the macroblock lies.
TEST(MacroblockInit, SetsStridesPointersAndFixedNeighbours)
{
    TestEncoder e(5, 3);
    ovik_mb &mb = e.h->mb;
    EXPECT_EQ(mb.i_mb_stride, 5);
    EXPECT_EQ(mb.i_b8_stride, 10);
    EXPECT_EQ(mb.i_b4_stride, 20);
    EXPECT_EQ(mb.pic.p_fenc[0] - mb.pic.fenc_buf, 0);
    // The source buffer has 16 bytes per row, so chroma starts after 16 luma rows at 16 * 16 =
    // 256, and the second chroma block lies 8 bytes to the right of the first.
    EXPECT_EQ(mb.pic.p_fenc[1] - mb.pic.fenc_buf, 256);
    EXPECT_EQ(mb.pic.p_fenc[2] - mb.pic.fenc_buf, 264);
    EXPECT_EQ(mb.pic.p_fdec[0] - mb.pic.fdec_buf, 64);
    // Rows are 32 bytes here. Luma starts two rows in, at 64, which leaves space for the row above
    // it, and chroma starts 17 rows later at 64 + 17 * 32 = 608, again with a row free for its
    // upper neighbours.
    EXPECT_EQ(mb.pic.p_fdec[1] - mb.pic.fdec_buf, 608);
    EXPECT_EQ(mb.pic.p_fdec[2] - mb.pic.fdec_buf, 624);
    for (int l = 0; l < 2; l++)
        for (int i = 0; i < OVIK_CACHE_SIZE; i++)
            EXPECT_EQ(mb.cache.ref[l][i], -2);
    // These blocks see left, top, top-left and top-right inside the macroblock or in blocks coded
    // earlier, so the four bits 1 + 2 + 4 + 8 give 15. Block 6 at (2, 1), for example, has block 5
    // at its top right.
    for (int k : {6, 9, 12, 14})
        EXPECT_EQ(mb.i_neighbor4[k], 15u);
    // For these blocks the top-right one is coded later or lies to the right of the macroblock, so
    // bit 4 is missing and 11 remains. Block 3, for example, would need block 4.
    for (int k : {3, 7, 11, 13, 15})
        EXPECT_EQ(mb.i_neighbor4[k], 11u);
    EXPECT_EQ(mb.i_neighbor8[3], 11u);
    // ref_frames 3, no pyramid: three list-0 arrays, one list-1 array.
    EXPECT_NE(mb.ref_mv16x16[0][2], nullptr);
    EXPECT_EQ(mb.ref_mv16x16[0][3], nullptr);
    EXPECT_NE(mb.ref_mv16x16[1][0], nullptr);
    EXPECT_EQ(mb.ref_mv16x16[1][1], nullptr);
    EXPECT_NE(mb.mvd[1], nullptr);
    EXPECT_EQ(mb.intra_row_backup[1][0], nullptr);
}

TEST(MacroblockInit, FieldCodingAndCavlcChangeWhatIsAllocated)
{
    TestEncoder e(4, 4, /*cabac*/ 0, /*interlaced*/ 1);
    ovik_mb &mb = e.h->mb;
    EXPECT_EQ(mb.b_interlaced, 1);
    EXPECT_EQ(mb.mvd[0], nullptr);
    EXPECT_EQ(mb.chroma_pred_mode, nullptr);
    EXPECT_NE(mb.ref_mv16x16[0][5], nullptr); // 3 references as 6 fields
    EXPECT_EQ(mb.ref_mv16x16[0][6], nullptr);
    // List 1 holds one frame, which field coding turns into two entries, so index 1 is now in use
    // where the frame-coded test above expects null.
    EXPECT_NE(mb.ref_mv16x16[1][1], nullptr);
    for (int k = 0; k < 3; k++)
        EXPECT_NE(mb.intra_row_backup[1][k], nullptr);
}

// A failed allocation leaves nothing allocated and nothing dangling (the leak
// checker of the sanitizer build sees the rest).
TEST(MacroblockInit, FailureReleasesWhatWasTaken)
{
    struct Case {
        const char *what;
        int mb_count;
        int bad_stride_plane; // -1: none
    };
    // The cases fail at different depths: at the very first array, at the first row backup, and at
    // the last one when everything else is already taken. 12 is the true count for 4 x 3
    // macroblocks, so in the last two cases the negative stride alone is what makes the call fail.
    const Case cases[] = {
        {"first array too large", 1 << 30, -1},
        {"last row backup", 12, 2},
        {"first row backup", 12, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The last argument is false because the test calls ovik_macroblock_cache_init itself,
        // after it has spoiled the count or a stride.
        TestEncoder e(4, 3, 1, 0, false);
        e.h->param.i_log_level = OVIK_LOG_NONE;
        e.h->mb.i_mb_count = c.mb_count;
        if (c.bad_stride_plane >= 0)
            e.h->fdec->i_stride[c.bad_stride_plane] = -1;
        EXPECT_EQ(ovik_macroblock_cache_init(e.h), -1);
        const ovik_mb &mb = e.h->mb;
        EXPECT_EQ(mb.qp, nullptr);
        EXPECT_EQ(mb.nnz, nullptr);
        EXPECT_EQ(mb.mvd[1], nullptr);
        EXPECT_EQ(mb.ref_mv16x16[0][0], nullptr);
        EXPECT_EQ(mb.intra_row_backup[0][0], nullptr);
        EXPECT_EQ(mb.intra_row_backup[0][1], nullptr);
    }
}

// The first part checks how reference indices stored with the co-located picture are translated
// into the current list 0 by comparing POCs, the second how a POC distance turns into a rounded
// reciprocal.
TEST(MacroblockSliceInit, MapsColocatedReferencesAndInverseDistances)
{
    TestEncoder e(2, 2);
    ovik_encoder *h = e.h;
    TestFrame *r[4];
    const int poc[4] = {8, 4, 0, 16};
    for (int i = 0; i < 4; i++) {
        r[i] = e.new_frame();
        r[i]->f.i_poc = poc[i];
    }
    h->fdec->i_poc = 12;
    h->sh.i_type = SLICE_TYPE_B;
    h->i_ref0 = 3;
    h->fref0[0] = &r[0]->f;
    h->fref0[1] = &r[1]->f;
    h->fref0[2] = &r[2]->f;
    h->i_ref1 = 1;
    h->fref1[0] = &r[3]->f;
    // The co-located picture referred to POCs 8, 2 (gone) and 0.
    r[3]->f.i_ref[0] = 3;
    r[3]->f.i_ref_poc[0][0] = 8;
    r[3]->f.i_ref_poc[0][1] = 2;
    r[3]->f.i_ref_poc[0][2] = 0;
    ovik_macroblock_slice_init(h);

    EXPECT_EQ(h->mb.type, h->fdec->mb_type);
    EXPECT_EQ(h->mb.mv[1], h->fdec->mv[1]);
    EXPECT_EQ(h->mb.ref[0], h->fdec->ref[0]);
    EXPECT_EQ(h->fdec->i_ref[0], 3);
    EXPECT_EQ(h->fdec->i_ref[1], 1);
    EXPECT_EQ(h->fdec->i_ref_poc[0][1], 4);
    EXPECT_EQ(h->fdec->i_ref_poc[1][0], 16);
    // List 0 holds POCs 8, 4 and 0. Co-located index 0 (POC 8) maps to 0, index 1 (POC 2) has no
    // match and gives -2, and index 2 (POC 0) maps to 2. The negative inputs -2 and -1 must come
    // back unchanged, so callers can look up a stored index without testing its sign first.
    const int expect_map[5] = {-2, -1, 0, -2, 2}; // indices -2 .. 2
    for (int i = -2; i <= 2; i++)
        EXPECT_EQ(ovik_mb_col_ref_to_list0(&h->mb, i), expect_map[i + 2]) << i;

    // 256 / d rounded to nearest, for every distance a reference can have.
    for (int d = 1; d <= 32; d++) {
        // Moving the reference instead of the current picture keeps fdec as it is. A distance of 3
        // gives 85.33 and so 85, a distance of 6 gives 42.67 and so 43.
        r[0]->f.i_poc = h->fdec->i_poc - d;
        h->i_ref0 = 1;
        ovik_macroblock_slice_init(h);
        EXPECT_EQ(h->fdec->i_inv_ref_distance[0], (int)std::floor(256.0 / d + 0.5)) << d;
    }
}

// ---- Load and save over a whole picture ----

struct MbTruth {
    int type = -1; // as saved
    // With raster order the macroblock below reads entries 12 to 15, the bottom row, and the one
    // to the right reads 3, 7, 11 and 15, the right column.
    int8_t modes[16]; // raster
    // Entries 0 to 15 are luma in raster order, 16 to 19 and 20 to 23 are the 2x2 blocks of the
    // two chroma planes.
    uint8_t nnz[24];
    int8_t ref[2][4]; // raster 8x8
    int16_t mv[2][16][2]; // raster 4x4
    int16_t mvd[2][16][2];
    // Bit n is set when 8x8 block n was coded as direct, or when the whole macroblock is B_SKIP or
    // B_DIRECT.
    int skip_pattern = 0;
    int transform = 0;
};

const int i_types[] = {I_4x4, I_8x8, I_16x16, I_PCM};
const int p_types[] = {I_4x4, I_16x16, I_PCM, P_L0, P_8x8, P_SKIP};
const int b_types[] = {I_4x4, I_16x16, B_DIRECT, B_L0_L1, B_BI_BI, B_L1_L1, B_8x8, B_SKIP};

struct RoundTripCase {
    const char *name;
    int slice_type;
    int b_cabac;
    int b_interlaced;
    int first_mb; // the earlier macroblocks belong to another slice
};

// googletest finds this function through the namespace of its argument, so it has to stay beside
// RoundTripCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const RoundTripCase &c, std::ostream *os) { *os << c.name; }

class MacroblockRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Neighbour bits of the block of width w (in 4x4 blocks) at (x4, y4), from
// the macroblock neighbours, as the coding order defines them: a block inside
// the macroblock is there when it is coded before this one.
unsigned expected_neighbors(int x4, int y4, int w, bool left, bool top, bool topleft, bool topright)
{
    // Turns a 4x4 position into its place in the coding order, 8x8 block first and then the block
    // inside it: (2, 1) gives 4 * 1 + 2 * 1 + 0 = 6.
    auto coded_index = [](int x, int y) { return 4 * (y / 2 * 2 + x / 2) + 2 * (y % 2) + x % 2; };
    unsigned n = 0;
    if (x4 > 0 || left)
        n |= NB_LEFT;
    if (y4 > 0 || top)
        n |= NB_TOP;
    // The corner comes from inside the macroblock, from the left one, from the top one or from the
    // top-left one, depending on which edges the block touches.
    const bool tl = x4 > 0 && y4 > 0 ? true : x4 == 0 && y4 > 0 ? left : x4 > 0 ? top : topleft;
    if (tl)
        n |= NB_TOPLEFT;
    const int xr = x4 + w;
    // In the top row the answer comes from the macroblocks above. Further down, the block must lie
    // inside this macroblock and come earlier in the order: the 8x8 block at (0, 2) finds 4x4
    // block 6 at (2, 1), before its own 8, while the one at (2, 2) would reach x = 4 and has none.
    const bool tr = y4 == 0 ? (xr < 4 ? top : topright) : xr < 4 && coded_index(xr, y4 - 1) < coded_index(x4, y4);
    if (tr)
        n |= NB_TOPRIGHT;
    return n;
}

// Walks the picture in coding order. For each macroblock it loads the cache, compares the borders
// with the truth recorded for the neighbours, fills the cache with random decisions, saves, and
// records what the save should have stored. A wrong save therefore shows up in the load of a later
// macroblock.
TEST_P(MacroblockRoundTrip, LoadGivesBackWhatTheNeighboursSaved)
{
    const RoundTripCase &tc = GetParam();
    const int W = 4, H = 4;
    TestEncoder e(W, H, tc.b_cabac, tc.b_interlaced);
    ovik_encoder *h = e.h;
    ovik_mb &mb = h->mb;
    const int field = tc.b_interlaced;
    // The seed depends on nothing but the case's parameters, so a failing case is run again from
    // the same seed.
    Rng rng(1234 + tc.slice_type * 7 + tc.b_cabac * 3 + field + tc.first_mb);

    h->sh.i_type = tc.slice_type;
    h->pps->b_transform_8x8_mode = 1;
    TestFrame *refs[2] = {e.new_frame(), e.new_frame()};
    refs[0]->f.i_poc = 0;
    refs[1]->f.i_poc = 8;
    h->fdec->i_poc = 4;
    if (tc.slice_type != SLICE_TYPE_I) {
        h->i_ref0 = 1;
        h->fref0[0] = &refs[0]->f;
    }
    if (tc.slice_type == SLICE_TYPE_B) {
        h->i_ref1 = 1;
        h->fref1[0] = &refs[1]->f;
    }
    h->mb.pic.i_fref[0] = h->i_ref0;
    h->mb.pic.i_fref[1] = h->i_ref1;
    ovik_macroblock_slice_init(h);
    // Random source pictures.
    for (int k = 0; k < 3; k++)
        for (auto &b : e.frames[0]->planes[k])
            b = (uint8_t)rng.next();

    std::vector<MbTruth> truth(W * H);
    const int *types = tc.slice_type == SLICE_TYPE_I ? i_types : tc.slice_type == SLICE_TYPE_P ? p_types : b_types;
    // These counts are the lengths of the three arrays, written by hand. A type added to an array
    // is not drawn until its count is raised too.
    const int n_types = tc.slice_type == SLICE_TYPE_I ? 4 : tc.slice_type == SLICE_TYPE_P ? 6 : 8;
    const int i_lists = tc.slice_type == SLICE_TYPE_B ? 2 : tc.slice_type == SLICE_TYPE_P ? 1 : 0;

    // Coding order: raster, or with field pairs top then bottom, column by column.
    std::vector<std::pair<int, int>> order;
    // With field pairs and W = 4 the order of addresses is 0, 4, 1, 5, 2, 6 and so on. A left
    // neighbour is then coded before its right one in both rows of the pair.
    for (int y = 0; y < H; y += 1 + field)
        for (int x = 0; x < W; x++)
            for (int p = 0; p <= field; p++)
                order.push_back({x, y + p});

    h->sh.i_first_mb = 0;
    for (auto [x, y] : order) {
        const int xy = x + y * W;
        // The picture starts as a slice from macroblock 0 and changes over once the walk reaches
        // first_mb. With first_mb 6 and four columns, the new slice starts in the middle of row 1,
        // at (2, 1).
        if (xy >= tc.first_mb)
            h->sh.i_first_mb = tc.first_mb;
        SCOPED_TRACE(testing::Message() << "mb " << x << "," << y);

        // What the row filter leaves: the last unfiltered line above the row,
        // per parity with field pairs.
        if (x == 0 && (y & field) == 0)
            for (int p = 0; p <= field; p++)
                for (int k = 0; k < 3; k++) {
                    const int B = k ? 8 : 16, S = h->fdec->i_stride[k];
                    const int line = B * y - (field ? 2 - p : 1);
                    std::memcpy(mb.intra_row_backup[p][k] - 8, h->fdec->plane[k] + line * S - 8, S);
                }

        ovik_macroblock_cache_load(h, x, y);

        // Availability: inside the picture and in the slice.
        const int yt = y - 1 - field;
        // With field pairs the upper neighbour is the macroblock of the same parity in the pair
        // above, two rows up. The address is compared below even when it is negative, so the load
        // has to compute it whether or not the neighbour exists.
        const int top = x + yt * W;
        const int s = h->sh.i_first_mb;
        const bool has_top = yt >= 0 && top >= s;
        const bool has_left = x > 0 && xy - 1 >= s;
        const bool has_tl = x > 0 && yt >= 0 && top - 1 >= s;
        // Top-right is tested separately from top, as a slice edge can split them. With first_mb
        // 6, macroblock (1, 2) has 5 above it in the old slice and 6 at its top right in the new
        // one.
        const bool has_tr = x < W - 1 && yt >= 0 && top + 1 >= s;
        const MbTruth *T = has_top ? &truth[top] : nullptr;
        const MbTruth *L = has_left ? &truth[xy - 1] : nullptr;
        const MbTruth *TL = has_tl ? &truth[top - 1] : nullptr;
        const MbTruth *TR = has_tr ? &truth[top + 1] : nullptr;

        EXPECT_EQ(mb.i_mb_xy, xy);
        EXPECT_EQ(mb.i_mb_top_xy, top);
        EXPECT_EQ(mb.i_neighbor, (has_left ? (unsigned)NB_LEFT : 0u) | (has_top ? (unsigned)NB_TOP : 0u) |
                                     (has_tl ? (unsigned)NB_TOPLEFT : 0u) | (has_tr ? (unsigned)NB_TOPRIGHT : 0u));
        EXPECT_EQ(mb.i_mb_type_top, T ? T->type : -1);
        EXPECT_EQ(mb.i_mb_type_left, L ? L->type : -1);
        EXPECT_EQ(mb.i_mb_type_topleft, TL ? TL->type : -1);
        EXPECT_EQ(mb.i_mb_type_topright, TR ? TR->type : -1);
        for (int k = 0; k < 16; k++)
            EXPECT_EQ(mb.i_neighbor4[k],
                      expected_neighbors(block_idx_x[k], block_idx_y[k], 1, has_left, has_top, has_tl, has_tr))
                << "block " << k;
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(mb.i_neighbor8[k],
                      expected_neighbors(2 * (k & 1), 2 * (k >> 1), 2, has_left, has_top, has_tl, has_tr))
                << "8x8 " << k;

        // Cache rows are 8 entries wide and block 0 sits at 12. Entries 4 to 7 are therefore the
        // row above, and 11, 19, 27 and 35 the column to the left.
        const int8_t *i4 = mb.cache.intra4x4_pred_mode;
        const uint8_t *nz = mb.cache.nnz;
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(i4[4 + i], T ? T->modes[12 + i] : -1);
            EXPECT_EQ(i4[11 + 8 * i], L ? L->modes[3 + 4 * i] : -1);
            // A missing neighbour is marked 0x80, which cannot be confused with a stored count,
            // since those run from 0 to 16.
            EXPECT_EQ(nz[4 + i], T ? T->nnz[12 + i] : 0x80);
            EXPECT_EQ(nz[11 + 8 * i], L ? L->nnz[3 + 4 * i] : 0x80);
        }
        // Chroma uses the free columns of the same array. Entries 1 and 2 lie above the first
        // plane and 8 and 16 to its left; 25, 26, 32 and 40 do the same for the second plane. They
        // take the bottom row or right column of the neighbour's 2x2 blocks.
        EXPECT_EQ(nz[1], T ? T->nnz[18] : 0x80);
        EXPECT_EQ(nz[2], T ? T->nnz[19] : 0x80);
        EXPECT_EQ(nz[25], T ? T->nnz[22] : 0x80);
        EXPECT_EQ(nz[26], T ? T->nnz[23] : 0x80);
        EXPECT_EQ(nz[8], L ? L->nnz[17] : 0x80);
        EXPECT_EQ(nz[16], L ? L->nnz[19] : 0x80);
        EXPECT_EQ(nz[32], L ? L->nnz[21] : 0x80);
        EXPECT_EQ(nz[40], L ? L->nnz[23] : 0x80);
        if (h->pps->b_transform_8x8_mode) {
            // This is a count from 0 to 2 of the left and top neighbours that use the 8x8
            // transform, not a flag.
            EXPECT_EQ(mb.cache.i_neighbor_transform_size, (L && L->transform) + (T && T->transform));
        }
        if (field) {
            EXPECT_EQ(mb.cache.i_neighbor_interlaced, (int)has_left + (int)has_top);
        }

        for (int l = 0; l < i_lists; l++) {
            const int8_t *r = mb.cache.ref[l];
            const int16_t (*v)[2] = mb.cache.mv[l];
            auto expect_mv = [](const int16_t *got, const MbTruth *t, const int16_t (*src)[16][2], int l2,
                                int blk) {
                // A missing neighbour has a zero vector, so only its reference -2 tells it from a
                // block that really has zero motion. An intra neighbour also has zero vectors but
                // a reference of -1.
                const int16_t want0 = t ? src[l2][blk][0] : 0, want1 = t ? src[l2][blk][1] : 0;
                EXPECT_EQ(got[0], want0);
                EXPECT_EQ(got[1], want1);
            };
            EXPECT_EQ(r[3], TL ? TL->ref[l][3] : -2);
            expect_mv(v[3], TL, TL ? TL->mv : nullptr, l, 15);
            for (int i = 0; i < 4; i++) {
                // References are stored per 8x8 block, so two 4x4 columns share one: i = 0 and 1
                // read entry 2, i = 2 and 3 read entry 3.
                EXPECT_EQ(r[4 + i], T ? T->ref[l][2 + i / 2] : -2);
                expect_mv(v[4 + i], T, T ? T->mv : nullptr, l, 12 + i);
                EXPECT_EQ(r[11 + 8 * i], L ? L->ref[l][1 + 2 * (i / 2)] : -2);
                expect_mv(v[11 + 8 * i], L, L ? L->mv : nullptr, l, 3 + 4 * i);
                if (tc.b_cabac) {
                    expect_mv(mb.cache.mvd[l][4 + i], T, T ? T->mvd : nullptr, l, 12 + i);
                    expect_mv(mb.cache.mvd[l][11 + 8 * i], L, L ? L->mvd : nullptr, l, 3 + 4 * i);
                }
            }
            // Entry 8 follows the four above and stands for the top-right macroblock, of which its
            // bottom-left block counts: 2 among the 8x8 blocks and 12 among the 4x4 blocks.
            EXPECT_EQ(r[8], TR ? TR->ref[l][2] : -2);
            expect_mv(v[8], TR, TR ? TR->mv : nullptr, l, 12);
        }
        if (tc.slice_type == SLICE_TYPE_B && tc.b_cabac) {
            // The cached values are the masked bits themselves, such as 2 or 8, so they may be
            // tested for non-zero but not compared with 1.
            EXPECT_EQ(mb.cache.skip[11], L ? (L->skip_pattern & 2) : 0);
            EXPECT_EQ(mb.cache.skip[27], L ? (L->skip_pattern & 8) : 0);
            EXPECT_EQ(mb.cache.skip[4], T ? (T->skip_pattern & 4) : 0);
            EXPECT_EQ(mb.cache.skip[6], T ? (T->skip_pattern & 8) : 0);
        }
        if (tc.slice_type == SLICE_TYPE_P) {
            // The skip vector is zero when a neighbour is missing or still with reference 0.
            const int8_t *r = mb.cache.ref[0];
            const int16_t (*v)[2] = mb.cache.mv[0];
            int16_t want[2] = {0, 0};
            const bool zero = !L || !T || (r[11] == 0 && !v[11][0] && !v[11][1]) ||
                              (r[4] == 0 && !v[4][0] && !v[4][1]);
            // The expected vector comes from the encoder's own predictor, so this checks when the
            // zero rule applies and not the prediction itself. It has to run before the random
            // motion below overwrites the cache.
            if (!zero)
                ovik_mb_predict_mv_16x16(h, 0, 0, want);
            EXPECT_EQ(mb.cache.pskip_mv[0], want[0]);
            EXPECT_EQ(mb.cache.pskip_mv[1], want[1]);
        }

        // Pixels: the source block, the row above from the backup and (with a
        // left neighbour inside the picture) the column to the left.
        for (int k = 0; k < 3; k++) {
            const int B = k ? 8 : 16, S = h->fdec->i_stride[k];
            const int line0 = field ? B * (y & ~1) + (y & 1) : B * y;
            const int step = S << field;
            EXPECT_EQ(mb.pic.i_stride[k], step);
            const uint8_t *src = h->fenc->plane[k] + line0 * S + B * x;
            const uint8_t *rec = h->fdec->plane[k] + line0 * S + B * x;
            EXPECT_EQ(mb.pic.p_fenc_plane[k], src);
            for (int j = 0; j < B; j++)
                EXPECT_EQ(std::memcmp(mb.pic.p_fenc[k] + 16 * j, src + j * step, B), 0) << "plane " << k;
            if (yt >= 0) {
                // Going back 33 bytes in rows of 32 reaches the pixel above and to the left. Luma
                // compares that corner, 16 pixels above and 8 to the top right, 25 in all; chroma
                // compares the corner and 8. The condition is the picture edge and not the slice,
                // so these pixels must be loaded even when the neighbour counts as unavailable.
                EXPECT_EQ(std::memcmp(mb.pic.p_fdec[k] - 33, rec - step - 1, k ? 9 : 25), 0) << "plane " << k;
            }
            if (x > 0) {
                for (int j = 0; j < B; j++)
                    EXPECT_EQ(mb.pic.p_fdec[k][32 * j - 1], rec[j * step - 1]) << "plane " << k << " row " << j;
            }
            for (int l = 0; l < i_lists; l++) {
                const ovik_frame *f = l ? h->fref1[0] : h->fref0[0];
                // Luma of a reference is at index 0 and the chroma planes are at 4 and 5.
                EXPECT_EQ(mb.pic.p_fref[l][0][k ? k + 3 : 0], f->plane[k] + line0 * S + B * x);
                if (field) {
                    EXPECT_EQ(mb.pic.p_fref[l][1][k ? k + 3 : 0],
                              f->plane[k] + (line0 + 1 - 2 * (y & 1)) * S + B * x);
                }
            }
        }

        // Decide something and save it.
        MbTruth &t = truth[xy];
        const int type = types[rng.range(0, n_types - 1)];
        mb.i_type = type;
        mb.i_partition = PART_16x16;
        for (int i = 0; i < 4; i++)
            mb.i_sub_partition[i] = type == B_8x8 ? (rng.range(0, 1) ? SUB_DIRECT_8x8 : SUB_BI_8x8) : SUB_L0_8x8;
        mb.i_cbp_luma = rng.range(0, 15);
        mb.i_cbp_chroma = rng.range(0, 2);
        mb.b_transform_8x8 = type == I_8x8 ? 1 : rng.range(0, 1);
        mb.i_chroma_pred_mode = rng.range(0, 6);
        mb.i_qp = rng.range(10, 40);
        for (int k = 0; k < 16; k++) {
            // Computes the cache position from the raster index, because the truth is kept in
            // raster order while ovik_scan8 is indexed in coding order. Raster 6 is column 2 of
            // row 1, so 12 + 2 + 8 = 22.
            const int c = ovik_scan8[0] + k % 4 + 8 * (k / 4);
            mb.cache.intra4x4_pred_mode[c] = (int8_t)rng.range(0, 8);
            mb.cache.nnz[c] = (uint8_t)rng.range(0, 16);
        }
        for (int k = 16; k < 24; k++)
            mb.cache.nnz[ovik_scan8[k]] = (uint8_t)rng.range(0, 15);
        for (int l = 0; l < 2; l++)
            for (int k = 0; k < 16; k++) {
                const int c = ovik_scan8[0] + k % 4 + 8 * (k / 4);
                for (int j = 0; j < 2; j++) {
                    mb.cache.mv[l][c][j] = (int16_t)rng.range(-300, 300);
                    mb.cache.mvd[l][c][j] = (int16_t)rng.range(-300, 300);
                }
            }
        for (int l = 0; l < 2; l++)
            for (int n8 = 0; n8 < 4; n8++) {
                // With one reference per list, 0 is the sole valid index and -1 means the list is
                // unused. Intra macroblocks get these values too, so the save has to ignore them
                // and store -1.
                const int ref = l == 0 && tc.slice_type == SLICE_TYPE_P ? 0 : rng.range(-1, 0);
                ovik_macroblock_cache_ref(h, 2 * (n8 & 1), 2 * (n8 >> 1), 2, 2, l, ref);
            }
        for (int k = 0; k < 3; k++)
            for (int j = 0; j < (k ? 8 : 16); j++)
                for (int i = 0; i < (k ? 8 : 16); i++)
                    mb.pic.p_fdec[k][32 * j + i] = (uint8_t)rng.next();

        ovik_macroblock_cache_save(h);

        // The rules of saving, written out.
        const bool intra = type <= I_PCM;
        // I_8x8 is stored as I_4x4, and the transform flag is what still tells the two apart for
        // later neighbours.
        t.type = type == I_8x8 ? I_4x4 : type;
        for (int k = 0; k < 16; k++) {
            const int c = ovik_scan8[0] + k % 4 + 8 * (k / 4);
            // Macroblocks without 4x4 or 8x8 intra modes count as mode 2, DC, when a neighbour
            // predicts its own mode.
            t.modes[k] = (type == I_4x4 || type == I_8x8) ? mb.cache.intra4x4_pred_mode[c] : 2;
            t.nnz[k] = type == I_PCM ? 16 : mb.cache.nnz[c];
            for (int l = 0; l < 2; l++)
                for (int j = 0; j < 2; j++) {
                    t.mv[l][k][j] = intra ? 0 : mb.cache.mv[l][c][j];
                    // Skip and direct macroblocks keep their vectors for prediction, but no vector
                    // difference is coded for them, so neighbours must see zero.
                    const bool no_mvd = intra || type == P_SKIP || type == B_SKIP || type == B_DIRECT;
                    t.mvd[l][k][j] = no_mvd ? 0 : mb.cache.mvd[l][c][j];
                }
        }
        for (int k = 16; k < 24; k++)
            t.nnz[k] = type == I_PCM ? 16 : mb.cache.nnz[ovik_scan8[k]];
        for (int l = 0; l < 2; l++)
            for (int n8 = 0; n8 < 4; n8++)
                t.ref[l][n8] = intra ? -1 : mb.cache.ref[l][ovik_scan8[4 * n8]];
        t.skip_pattern = 0;
        if (type == B_SKIP || type == B_DIRECT)
            t.skip_pattern = 0xF;
        if (type == B_8x8) {
            for (int n8 = 0; n8 < 4; n8++)
                t.skip_pattern |= (mb.i_sub_partition[n8] == SUB_DIRECT_8x8) << n8;
        }
        // The flag survives only with luma residual or for I_8x8: a P_L0 with the flag set and
        // i_cbp_luma 0 is stored as 0. I_PCM has to be excluded by type, because the save sets its
        // i_cbp_luma to 0xF.
        t.transform = type == I_8x8 || (type != I_PCM && mb.i_cbp_luma) ? mb.b_transform_8x8 : 0;
        EXPECT_EQ(h->mb.transform_8x8[xy], t.transform);

        for (int k = 0; k < 3; k++) {
            const int B = k ? 8 : 16, S = h->fdec->i_stride[k];
            const int line0 = field ? B * (y & ~1) + (y & 1) : B * y;
            for (int j = 0; j < B; j++)
                EXPECT_EQ(std::memcmp(h->fdec->plane[k] + (line0 + (j << field)) * S + B * x,
                                      mb.pic.p_fdec[k] + 32 * j, B),
                          0);
        }
    }
}

// The slices starting at 6 and 5 begin inside a row, which splits the neighbours of one macroblock
// between two slices. The field case starts at 8, a whole pair of rows, so its first slice is
// complete before the change.
INSTANTIATE_TEST_SUITE_P(
    Slices, MacroblockRoundTrip,
    ::testing::Values(RoundTripCase{"I_cavlc", SLICE_TYPE_I, 0, 0, 0}, RoundTripCase{"P_cavlc", SLICE_TYPE_P, 0, 0, 0},
                      RoundTripCase{"P_cabac_slice6", SLICE_TYPE_P, 1, 0, 6},
                      RoundTripCase{"B_cabac", SLICE_TYPE_B, 1, 0, 0}, RoundTripCase{"B_cavlc", SLICE_TYPE_B, 0, 0, 0},
                      RoundTripCase{"B_cabac_slice5", SLICE_TYPE_B, 1, 0, 5},
                      RoundTripCase{"P_cabac_fields", SLICE_TYPE_P, 1, 1, 0},
                      RoundTripCase{"B_cabac_fields_slice8", SLICE_TYPE_B, 1, 1, 8}),
    [](const ::testing::TestParamInfo<RoundTripCase> &info) { return std::string(info.param.name); });

// ---- Saving rules that the picture above does not reach ----

struct SaveFixture {
    TestEncoder e{3, 2};
    // Members are initialised in the order of their declaration, so e must stay above h, which
    // copies a pointer from it.
    ovik_encoder *h = e.h;
    SaveFixture(int slice_type)
    {
        h->sh.i_type = slice_type;
        TestFrame *r = e.new_frame();
        r->f.i_poc = 0;
        h->fdec->i_poc = 2;
        h->i_ref0 = 1;
        h->fref0[0] = &r->f;
        if (slice_type == SLICE_TYPE_B) {
            TestFrame *r1 = e.new_frame();
            r1->f.i_poc = 4;
            h->i_ref1 = 1;
            h->fref1[0] = &r1->f;
        }
        h->mb.pic.i_fref[0] = h->i_ref0;
        h->mb.pic.i_fref[1] = h->i_ref1;
        ovik_macroblock_slice_init(h);
    }
};

TEST(MacroblockSave, PcmAndEmptyMacroblocksKeepTheQpChain)
{
    SaveFixture f(SLICE_TYPE_P);
    ovik_mb &mb = f.h->mb;
    // The three saves below form one chain and depend on their order. Starting values that are
    // neither zero nor equal to a macroblock's own QP show which step changed them.
    mb.i_last_qp = 30;
    mb.i_last_dqp = 5;

    ovik_macroblock_cache_load(f.h, 0, 0);
    mb.i_type = I_PCM;
    mb.i_qp = 22;
    mb.b_transform_8x8 = 1;
    ovik_macroblock_cache_save(f.h);
    EXPECT_EQ(mb.qp[0], 0);
    // The low byte holds the coded block pattern, luma 0xF in the lower four bits and chroma 2
    // above them, as the next two checks confirm.
    EXPECT_EQ(mb.cbp[0], 0x72F);
    EXPECT_EQ(mb.i_cbp_luma, 0xF);
    EXPECT_EQ(mb.i_cbp_chroma, 2);
    EXPECT_EQ(mb.i_last_dqp, 0);
    EXPECT_EQ(mb.i_last_qp, 30);
    EXPECT_EQ(mb.transform_8x8[0], 0);
    for (int k = 0; k < 24; k++)
        EXPECT_EQ(mb.nnz[0][k], 16);

    // No residual and not I_16x16: coded with the previous QP.
    ovik_macroblock_cache_load(f.h, 1, 0);
    mb.i_type = P_L0;
    mb.i_qp = 35;
    mb.i_cbp_luma = mb.i_cbp_chroma = 0;
    ovik_macroblock_cache_save(f.h);
    // The chosen 35 is dropped for the 30 that was in force before the I_PCM macroblock, since
    // without residual no QP change is sent.
    EXPECT_EQ(mb.qp[1], 30);
    EXPECT_EQ(mb.i_last_dqp, 0);

    // I_16x16 always carries its QP.
    ovik_macroblock_cache_load(f.h, 2, 0);
    mb.i_type = I_16x16;
    mb.i_qp = 27;
    ovik_macroblock_cache_save(f.h);
    EXPECT_EQ(mb.qp[2], 27);
    // The difference is 27 - 30. Had either macroblock before it replaced the last QP, it would be
    // 27 - 22 = 5 or 27 - 35 = -8.
    EXPECT_EQ(mb.i_last_dqp, -3);
    EXPECT_EQ(mb.i_last_qp, 27);
    EXPECT_EQ(mb.i_mb_prev_xy, 2);
}

TEST(MacroblockSave, Intra8x8KeepsItsTransformAndListsStayAsTheSliceAllows)
{
    SaveFixture f(SLICE_TYPE_P);
    ovik_mb &mb = f.h->mb;
    // The 7 is a marker that no save in this test would write, so finding it again proves the
    // entry was left alone; the 5 below serves the same purpose.
    mb.ref[1][0] = 7; // list 1 is not touched in a P slice
    ovik_macroblock_cache_load(f.h, 0, 0);
    mb.i_type = I_8x8;
    mb.b_transform_8x8 = 1;
    mb.i_cbp_luma = 0;
    ovik_macroblock_cache_save(f.h);
    EXPECT_EQ(mb.type[0], I_4x4);
    EXPECT_EQ(mb.transform_8x8[0], 1);
    EXPECT_EQ(mb.ref[0][0], -1);
    EXPECT_EQ(mb.ref[1][0], 7);

    SaveFixture g(SLICE_TYPE_I);
    g.h->mb.ref[0][0] = 5; // I slices store no motion
    ovik_macroblock_cache_load(g.h, 0, 0);
    g.h->mb.i_type = I_16x16;
    ovik_macroblock_cache_save(g.h);
    EXPECT_EQ(g.h->mb.ref[0][0], 5);
}

TEST(MacroblockSave, SkipPatternReachesTheRightNeighbour)
{
    SaveFixture f(SLICE_TYPE_B);
    ovik_mb &mb = f.h->mb;
    ovik_macroblock_cache_load(f.h, 0, 0);
    mb.i_type = B_8x8;
    // Blocks 0 and 3 are direct, which gives 1 + 8 = 9. The right neighbour looks at blocks 1 and
    // 3, so it gets 9 & 2 = 0 beside its upper half and 9 & 8 = 8 beside its lower half.
    const int subs[4] = {SUB_DIRECT_8x8, SUB_L0_8x8, SUB_BI_8x8, SUB_DIRECT_8x8};
    std::memcpy(mb.i_sub_partition, subs, sizeof(subs));
    ovik_macroblock_cache_save(f.h);
    EXPECT_EQ(mb.skip_pattern[0], 0x9);
    ovik_macroblock_cache_load(f.h, 1, 0);
    EXPECT_EQ(mb.cache.skip[11], 0);
    EXPECT_EQ(mb.cache.skip[27], 8);
}

TEST(MacroblockLoad, TopRightWithoutTopAndTheFirstMacroblock)
{
    SaveFixture f(SLICE_TYPE_P);
    ovik_mb &mb = f.h->mb;
    // Everything before macroblock 2 lies in another slice: (1, 1) has its
    // top-right neighbour (2, 0) but not its top (1, 0).
    f.h->sh.i_first_mb = 2;
    ovik_macroblock_cache_load(f.h, 1, 1);
    EXPECT_EQ(mb.i_neighbor, (unsigned)(NB_LEFT | NB_TOPRIGHT));
    // Block 5 is the top-right corner block. Its left neighbour is inside the macroblock (1) and
    // its top-right one is macroblock (2, 0) (4), while the two others would come from the missing
    // top macroblock.
    EXPECT_EQ(mb.i_neighbor4[5], 5u);
    EXPECT_EQ(mb.i_neighbor4[0] & NB_TOPRIGHT, 0u);

    f.h->sh.i_first_mb = 0;
    ovik_macroblock_cache_load(f.h, 0, 0);
    EXPECT_EQ(mb.i_neighbor, 0u);
    // With no macroblock neighbours, what remains is what the macroblock provides itself. Block 2
    // at (0, 1) has block 0 above and block 1 at its top right, so 2 + 4 = 6.
    const unsigned n4[16] = {0, 1, 6, 11, 1, 1, 15, 11, 6, 15, 6, 11, 15, 11, 15, 11};
    for (int k = 0; k < 16; k++)
        EXPECT_EQ(mb.i_neighbor4[k], n4[k]) << k;
    EXPECT_EQ(mb.i_neighbor8[0], 0u);
    EXPECT_EQ(mb.i_neighbor8[1], 1u);
    EXPECT_EQ(mb.i_neighbor8[2], 6u);
    EXPECT_EQ(mb.cache.pskip_mv[0], 0);
    EXPECT_EQ(mb.cache.pskip_mv[1], 0);
}

// The prediction is the smaller of the two neighbouring modes, but an absent neighbour overrides
// this and gives DC: -1 and 5 yield 2, not -1. A result above 8 becomes 2 as well, as with 10 and
// 11.
TEST(MacroblockPredicates, PredictedIntraMode)
{
    TestEncoder e(2, 2);
    struct Case {
        int left, top, want;
    };
    // -1: neighbour absent; 9..11: the DC variants, coded as DC.
    const Case cases[] = {{-1, -1, 2}, {-1, 5, 2}, {6, -1, 2}, {3, 7, 3}, {8, 0, 0}, {9, 1, 1}, {10, 11, 2}, {4, 4, 4}};
    for (const Case &c : cases) {
        // Block 6 has its left and top neighbours inside the macroblock.
        e.h->mb.cache.intra4x4_pred_mode[ovik_scan8[6] - 1] = (int8_t)c.left;
        // Block 6 is at 22 in the cache, so its left neighbour is at 21 and the one above, a row
        // of 8 earlier, at 14.
        e.h->mb.cache.intra4x4_pred_mode[ovik_scan8[6] - 8] = (int8_t)c.top;
        EXPECT_EQ(ovik_mb_pred_intra_mode(e.h, 6), c.want) << c.left << " " << c.top;
    }
}

TEST(MacroblockPredicates, Transform8x8Allowed)
{
    TestEncoder e(2, 2);
    ovik_encoder *h = e.h;
    struct Case {
        int pps_8x8, type, inference, p4x4;
        int sub[4];
        int want;
    };
    const int L08 = SUB_L0_8x8, DIR = SUB_DIRECT_8x8;
    // The rows differ in few inputs so that one rule shows at a time. Direct blocks need the
    // inference flag, whether as a whole macroblock or as one part of B_8x8. Sub-partitions of
    // P_8x8 matter only when P4X4 analysis is on: with it off, even SUB_L0_4x4 gives 1.
    const Case cases[] = {
        {0, P_L0, 1, 0, {L08, L08, L08, L08}, 0},
        {1, I_4x4, 1, 0, {L08, L08, L08, L08}, 0},
        {1, I_16x16, 1, 0, {L08, L08, L08, L08}, 0},
        {1, P_SKIP, 1, 0, {L08, L08, L08, L08}, 0},
        {1, B_SKIP, 1, 0, {L08, L08, L08, L08}, 0},
        {1, P_L0, 0, 0, {L08, L08, L08, L08}, 1},
        {1, B_BI_L1, 0, 0, {L08, L08, L08, L08}, 1},
        {1, B_DIRECT, 1, 0, {L08, L08, L08, L08}, 1},
        {1, B_DIRECT, 0, 0, {L08, L08, L08, L08}, 0},
        {1, P_8x8, 0, 0, {SUB_L0_4x4, L08, L08, L08}, 1},
        {1, P_8x8, 0, 1, {L08, L08, L08, L08}, 1},
        {1, P_8x8, 0, 1, {L08, L08, SUB_L0_4x8, L08}, 0},
        {1, B_8x8, 1, 0, {DIR, SUB_BI_8x8, L08, DIR}, 1},
        {1, B_8x8, 0, 0, {DIR, SUB_BI_8x8, L08, L08}, 0},
        {1, B_8x8, 0, 0, {SUB_L1_8x8, SUB_BI_8x8, L08, L08}, 1},
    };
    for (const Case &c : cases) {
        h->pps->b_transform_8x8_mode = c.pps_8x8;
        h->mb.i_type = c.type;
        h->sps->b_direct8x8_inference = c.inference;
        h->param.analyse.inter = c.p4x4 ? OVIK_ANALYSE_P8X8 | OVIK_ANALYSE_P4X4 : OVIK_ANALYSE_P8X8;
        std::memcpy(h->mb.i_sub_partition, c.sub, sizeof(c.sub));
        EXPECT_EQ(ovik_mb_transform_8x8_allowed(h), c.want) << "type " << c.type;
    }
}

// ---- Vocabulary tables against the standard's macroblock type tables ----

int list_bits(const std::string &mode) { return mode == "Pred_L0" ? 1 : mode == "Pred_L1" ? 2 : mode == "BiPred" ? 3 : 0; }

TEST(MacroblockTables, ListUseAndSizesMatchTheStandardTypes)
{
    // Two-partition B types: B_<part0>_<part1>_<shape>.
    const char *names[3] = {"L0", "L1", "Bi"};
    // The counts make sure that rows were really compared, because an empty table or a changed row
    // layout would otherwise pass unnoticed. Three by three list choices in two shapes give 18,
    // and three lists by four shapes give the 12 below.
    int checked = 0;
    for (const auto &row : load_table_words("mb_type_B.txt")) {
        if (row.size() < 5 || row[2] != "2")
            continue;
        const std::string &name = row[1];
        int a = -1, b = -1;
        for (int i = 0; i < 3; i++) {
            if (name.compare(2, 2, names[i]) == 0)
                a = i;
            // The second partition's name starts after the next underscore. In B_L0_Bi_16x8 that
            // underscore is at 4, so the comparison starts at 5 and finds Bi.
            const size_t second = name.find('_', 2) + 1;
            if (name.compare(second, 2, names[i]) == 0)
                b = i;
        }
        // These stop the test before a name that was not recognised leads to a wrong or negative
        // table index.
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        // Relies on the nine types being numbered in a row, first partition slowest, in the order
        // L0, L1, Bi. B_L0_Bi, with a = 0 and b = 2, is B_L0_L0 + 2.
        const int type = B_L0_L0 + 3 * a + b;
        for (int part = 0; part < 2; part++) {
            const int want = list_bits(row[3 + part]);
            EXPECT_EQ(ovik_mb_type_list0_table[type][part], want & 1) << name;
            EXPECT_EQ(ovik_mb_type_list1_table[type][part], want >> 1) << name;
        }
        checked++;
    }
    EXPECT_EQ(checked, 18);

    // Sub-partitions: B_<list>_<w>x<h>.
    checked = 0;
    for (const auto &row : load_table_words("sub_mb_type_B.txt")) {
        if (row.size() < 6 || row[3] == "Direct")
            continue;
        const int want = list_bits(row[3]);
        const int w = std::stoi(row[4]), hgt = std::stoi(row[5]);
        const int shape = w == 8 && hgt == 8 ? 3 : w == 8 ? 1 : hgt == 8 ? 2 : 0;
        // Sub-partition types run in groups of four per list use, with the shapes 4x4, 8x4, 4x8
        // and 8x8 as 0 to 3. A bi-predicted 8x8 block is 4 * (3 - 1) + 3 = 11.
        const int sub = 4 * (want - 1) + shape;
        EXPECT_EQ(ovik_mb_partition_listX_table[0][sub], want & 1) << row[1];
        EXPECT_EQ(ovik_mb_partition_listX_table[1][sub], want >> 1) << row[1];
        const int size_w[7] = {16, 16, 8, 8, 8, 4, 4}, size_h[7] = {16, 8, 16, 8, 4, 8, 4};
        EXPECT_EQ(size_w[ovik_mb_partition_pixel_table[sub]], w) << row[1];
        EXPECT_EQ(size_h[ovik_mb_partition_pixel_table[sub]], hgt) << row[1];
        checked++;
    }
    EXPECT_EQ(checked, 12);
}

TEST(MacroblockTables, BlockPositionsFollowTheCodingOrder)
{
    for (int k = 0; k < 16; k++) {
        // The upper bits of k choose the 8x8 block and the lower two the block inside it. For k =
        // 6 this gives x = 2 and y = 1, hence 22 in the cache, 8 + 64 = 72 in the source buffer, 8
        // + 128 = 136 in the reconstruction buffer, and 6 and 9 in the two linear orders.
        const int x = 2 * (k / 4 % 2) + k % 2, y = 2 * (k / 8) + k / 2 % 2;
        EXPECT_EQ(block_idx_x[k], x);
        EXPECT_EQ(block_idx_y[k], y);
        EXPECT_EQ(ovik_scan8[k], 12 + x + 8 * y);
        EXPECT_EQ(block_idx_xy_fenc[k], 4 * x + 64 * y);
        EXPECT_EQ(block_idx_xy_fdec[k], 4 * x + 128 * y);
        EXPECT_EQ(block_idx_xy_1d[k], x + 4 * y);
        EXPECT_EQ(block_idx_yx_1d[k], y + 4 * x);
    }
}

} // namespace

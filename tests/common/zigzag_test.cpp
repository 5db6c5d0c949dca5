// Scans against the standard's scan tables (the data files, transposed into the
// coefficient layout), the lossless difference scans, the CAVLC 8x8
// interleave and the scan-order trellis weights.
#include "common/zigzag.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "support/coef_support.h"

namespace {

// Checks the coefficient scans in frame and field order against tables read from data files,
// literal sequences and direct index arithmetic. The function table comes from scans(), while the
// exported scan tables are first verified on their own and then used to predict what the scan
// functions produce. Blocks are stored column by column, so index n * x + y also names a pixel
// position in the difference scans, which read the source at a stride of 16 and the reconstruction
// at 32. The remaining tests cover the CAVLC interleave and the weights reordered by scan.
constexpr int FENC = 16, FDEC = 32;

ovik_zigzag_functions scans(int b_interlaced)
{
    ovik_zigzag_functions f;
    ovik_zigzag_init(0, &f, b_interlaced);
    return f;
}

// The files hold raster positions W * row + column (row = vertical frequency);
// the layout index of that coefficient is W * column + row.
TEST(Zigzag, TablesAreTheStandardScansTransposed)
{
    const struct {
        const char *file;
        int w;
        const uint8_t *frame;
        const uint8_t *field;
    } tables[] = {
        {"scan_4x4.txt", 4, ovik_zigzag_scan4[0], ovik_zigzag_scan4[1]},
        {"scan_8x8.txt", 8, ovik_zigzag_scan8[0], ovik_zigzag_scan8[1]},
    };
    for (const auto &t : tables) {
        const auto rows = read_table_rows(t.file);
        // Fatal on purpose: the loop below indexes rows by position and would run past the end of
        // a short table.
        ASSERT_EQ((int)rows.size(), t.w * t.w) << t.file;
        for (int i = 0; i < t.w * t.w; i++) {
            // The first column of a row must equal its position, which catches missing or
            // reordered rows; the next two are the frame and field positions.
            ASSERT_EQ(rows[i][0], i);
            const int zig = rows[i][1], fld = rows[i][2];
            // Swaps row and column: for width 4, raster position 1 is row 0, column 1, and becomes
            // index 4 * 1 + 0 = 4.
            EXPECT_EQ(t.frame[i], t.w * (zig % t.w) + zig / t.w) << t.file << " frame " << i;
            EXPECT_EQ(t.field[i], t.w * (fld % t.w) + fld / t.w) << t.file << " field " << i;
        }
    }
    const uint8_t chroma_dc[4] = {0, 1, 2, 3};
    EXPECT_EQ(0, memcmp(ovik_zigzag_scan2, chroma_dc, 4));
}

TEST(Zigzag, ScansFollowTheirTables)
{
    // Any non-zero flag selects the field scans.
    for (int flag : {0, 1, 7}) {
        const ovik_zigzag_functions f = scans(flag);
        // The flag may be any non-zero value but the tables have two rows, so 7 has to be reduced
        // to 1 before it is used as an index.
        const int s = flag != 0;
        coef_rng rng(5 + flag);
        for (int t = 0; t < 20; t++) {
            alignas(16) int16_t c4[16], l4[16], c8[64], l8[64];
            for (int i = 0; i < 16; i++)
                c4[i] = (int16_t)rng.range(-32768, 32767);
            for (int i = 0; i < 64; i++)
                c8[i] = (int16_t)rng.range(-32768, 32767);
            f.scan_4x4(l4, c4);
            f.scan_8x8(l8, c8);
            for (int i = 0; i < 16; i++)
                ASSERT_EQ(l4[i], c4[ovik_zigzag_scan4[s][i]]) << flag << " " << i;
            for (int i = 0; i < 64; i++)
                ASSERT_EQ(l8[i], c8[ovik_zigzag_scan8[s][i]]) << flag << " " << i;
        }
    }
}

TEST(Zigzag, Scan4x4OfItsIndices)
{
    // Written out as literals, so this test does not depend on the exported tables or the data
    // files. Because each coefficient holds its own index, the scanned output is the scan order
    // itself.
    const int16_t frame[16] = {0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15};
    const int16_t field[16] = {0, 1, 4, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    alignas(16) int16_t c[16], l[16];
    for (int i = 0; i < 16; i++)
        c[i] = (int16_t)i;
    scans(0).scan_4x4(l, c);
    EXPECT_EQ(0, memcmp(l, frame, sizeof l));
    scans(1).scan_4x4(l, c);
    EXPECT_EQ(0, memcmp(l, field, sizeof l));
    // Second level: horizontal frequency 1 for the frame scans, vertical for the field ones.
    EXPECT_EQ(ovik_zigzag_scan8[0][1], 8);
    EXPECT_EQ(ovik_zigzag_scan8[1][1], 1);
}

// Level i is the residual at the pixel that takes the place of coefficient
// scan[i] = n * x + y; afterwards the reconstruction equals the source, and
// nothing beside the block changed.
TEST(Zigzag, DifferenceScansCodeTheResidualAndCopyTheSource)
{
    for (int flag : {0, 1}) {
        const ovik_zigzag_functions f = scans(flag);
        for (int n : {4, 8}) {
            coef_rng rng(40 + n + flag);
            for (int t = 0; t < 20; t++) {
                // The reconstruction has 12 rows and the block starts at row 2, column 4. Even an
                // 8x8 block therefore has two spare rows above and below and spare columns at both
                // sides, where stray writes would show.
                alignas(16) uint8_t enc[8 * FENC], rec[12 * FDEC], want[12 * FDEC];
                for (auto &v : enc)
                    v = (uint8_t)rng.range(0, 255);
                for (auto &v : rec)
                    v = (uint8_t)rng.range(0, 255);
                if (t == 0) // equal blocks
                    for (int y = 0; y < n; y++)
                        memcpy(rec + (y + 2) * FDEC + 4, enc + y * FENC, n);
                // The expected picture is the old reconstruction with the source block pasted in.
                // It has to be built before the call, which changes rec.
                memcpy(want, rec, sizeof rec);
                for (int y = 0; y < n; y++)
                    memcpy(want + (y + 2) * FDEC + 4, enc + y * FENC, n);
                uint8_t *block = rec + 2 * FDEC + 4;

                alignas(16) int16_t level[64];
                int16_t expect[64];
                const uint8_t *scan = n == 4 ? ovik_zigzag_scan4[flag] : ovik_zigzag_scan8[flag];
                // Computed ahead of the call as well, since the kernel overwrites the prediction
                // that the residual is taken from.
                for (int i = 0; i < n * n; i++) {
                    // For n = 4, scan entry 4 gives x = 1 and y = 0, the pixel to the right of the
                    // corner.
                    const int x = scan[i] / n, y = scan[i] % n;
                    expect[i] = (int16_t)(enc[y * FENC + x] - block[y * FDEC + x]);
                }
                if (n == 4)
                    f.sub_4x4(level, enc, block);
                else
                    f.sub_8x8(level, enc, block);
                for (int i = 0; i < n * n; i++)
                    ASSERT_EQ(level[i], t == 0 ? 0 : expect[i]) << n << " " << flag << " " << i;
                // Compares the whole buffer, so it covers both the copy of the source and the
                // untouched surroundings.
                ASSERT_EQ(0, memcmp(rec, want, sizeof rec)) << n << " " << flag;
            }
        }
    }
}

TEST(Zigzag, DifferenceScan8x8PlacesAPixelAsItsFrequency)
{
    // Source above the reconstruction by 1 only at x = 1, y = 0.
    for (int flag : {0, 1}) {
        alignas(16) uint8_t enc[8 * FENC], rec[8 * FDEC];
        memset(enc, 50, sizeof enc);
        memset(rec, 50, sizeof rec);
        enc[1] = 51;
        alignas(16) int16_t level[64];
        scans(flag).sub_8x8(level, enc, rec);
        // Pixel x = 1, y = 0 has layout index 8, which the frame scan visits second and the field
        // scan fourth.
        const int at = flag ? 3 : 1;
        for (int i = 0; i < 64; i++)
            EXPECT_EQ(level[i], i == at ? 1 : 0) << flag << " " << i;
    }
}

TEST(Zigzag, InterleaveSplitsEveryFourthLevel)
{
    for (int flag : {0, 1}) {
        alignas(16) int16_t src[64], dst[4][16];
        // Each level holds its own index, so a value in the output tells where it came from:
        // dst[1][2] must be 4 * 2 + 1 = 9.
        for (int i = 0; i < 64; i++)
            src[i] = (int16_t)i;
        // The fill makes each entry 0x5555, far above the largest source value of 63, so an entry
        // left unwritten fails the comparison.
        memset(dst, 0x55, sizeof dst);
        scans(flag).interleave_8x8_cavlc(dst, src);
        for (int k = 0; k < 4; k++)
            for (int i = 0; i < 16; i++)
                ASSERT_EQ(dst[k][i], 4 * i + k);
    }
}

TEST(Zigzag, TrellisWeightsInScanOrder)
{
    ovik_dct_init_weights();
    // Each entry is the weight of the coefficient visited at that step. Frame step 4 visits index
    // 5, where both frequencies are odd, so it holds 128; step 3 visits index 2, where both are
    // even, so it holds 800.
    const int frame[16] = {800, 320, 320, 800, 128, 800, 320, 320, 320, 320, 128, 800, 128, 320, 320, 128};
    const int field[16] = {800, 320, 320, 800, 320, 128, 320, 128, 800, 320, 800, 320, 320, 128, 320, 128};
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(ovik_dct4_weight2_zigzag[0][i], frame[i]) << i;
        EXPECT_EQ(ovik_dct4_weight2_zigzag[1][i], field[i]) << i;
    }
    // 8x8: by the frequency class of u and v (0 and 4; odd; 2 and 6).
    const int w[3][3] = {{256, 227, 410}, {227, 201, 363}, {410, 363, 656}};
    // Maps a frequency to its class. Index 10 has frequencies 1 and 2, classes 1 and 2, and so
    // weight 363. The class matrix is symmetric, so swapping u and v makes no difference.
    const int q[8] = {0, 1, 2, 1, 0, 1, 2, 1};
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(ovik_dct8_weight2_tab[i], w[q[i / 8]][q[i % 8]]) << i;
        for (int s = 0; s < 2; s++)
            EXPECT_EQ(ovik_dct8_weight2_zigzag[s][i], ovik_dct8_weight2_tab[ovik_zigzag_scan8[s][i]]) << s << " " << i;
    }
    // Counts the odd frequencies of the position: none gives 800, one gives 320, two give 128.
    // Index 1 has one and index 5 has two.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(ovik_dct4_weight2_tab[i], ((i >> 2) & 1) + (i & 1) == 0 ? 800 : ((i >> 2) & 1) + (i & 1) == 1 ? 320 : 128);
}

} // namespace

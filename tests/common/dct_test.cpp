// Transforms against the standard's inverse equations written out plainly, the
// forward transforms against their matrices, and the compositions against
// their single-block forms.
#include "common/dct.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "support/coef_support.h"

namespace {

// Checks the function table that ovik_dct_init fills against plain reference arithmetic kept in
// this document. Random or hand-picked blocks go both through a table entry and through a
// reference, and the results must match exactly, rounding and clipping included. The inverse
// transforms add their residual in place, so each test saves the prediction before the call.
// Coefficients are stored transposed, with the horizontal frequency selecting the group of four or
// eight entries, and every reference loop maps its indices accordingly. Composed forms for 8x8 and
// 16x16 areas are then compared with their single-block forms, which the earlier tests have
// checked against the references.
constexpr int FENC = 16, FDEC = 32;

// Every test takes its table from here, so the argument 0 alone decides which implementations are
// under test. The table is returned by value, which gives each test its own copy.
ovik_dct_functions portable()
{
    ovik_dct_functions f;
    ovik_dct_init(0, &f);
    return f;
}

// Takes an int so that the sum of prediction and residual arrives unwrapped: 252 + 5 = 257 gives
// 255, and 3 - 5 = -2 gives 0.
int clip255(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// Set when an intermediate value of a reference falls outside what a legal
// stream allows (16 bits, with room for the rounding offset).
struct range_check {
    // Sticky: one bad value clears it and nothing sets it again, so each attempt at a block needs
    // a fresh object.
    bool ok = true;
    // Returns its argument unchanged so that a call can wrap an expression in place. The upper
    // limit is 32735 rather than 32767 because 32 is still to be added before the final shift by
    // 6.
    int64_t operator()(int64_t v)
    {
        if (v < -32768 || v > 32767 - 32)
            ok = false;
        return v;
    }
};

// ---- The standard's inverse transforms, c[i][j] = row i (vertical
// frequency), column j (horizontal frequency); the encoder stores c[i][j] at
// entry 4 * j + i (8 * j + i). Results r[y][x] are the residual samples.

void ref_idct4(const int16_t dct[16], int r[4][4], range_check &chk)
{
    // Wider than the 16 bits being checked, so an illegal sum reaches chk with its true value
    // instead of a wrapped one.
    int64_t d[4][4], f[4][4], h[4][4];
    // Undoes the transposed storage: entry 1 becomes d[1][0], the second vertical frequency of the
    // first column.
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            d[i][j] = dct[4 * j + i];
    // Rows must come before columns. The halving shifts round downwards (-3 >> 1 is -2), so
    // swapping the passes could change the low bits of the result.
    for (int i = 0; i < 4; i++) { // rows
        const int64_t e0 = d[i][0] + d[i][2], e1 = d[i][0] - d[i][2];
        const int64_t e2 = (d[i][1] >> 1) - d[i][3], e3 = d[i][1] + (d[i][3] >> 1);
        f[i][0] = chk(e0 + e3);
        f[i][1] = chk(e1 + e2);
        f[i][2] = chk(e1 - e2);
        f[i][3] = chk(e0 - e3);
    }
    for (int j = 0; j < 4; j++) { // columns
        const int64_t g0 = f[0][j] + f[2][j], g1 = f[0][j] - f[2][j];
        const int64_t g2 = (f[1][j] >> 1) - f[3][j], g3 = f[1][j] + (f[3][j] >> 1);
        h[0][j] = chk(g0 + g3);
        h[1][j] = chk(g1 + g2);
        h[2][j] = chk(g1 - g2);
        h[3][j] = chk(g0 - g3);
    }
    // Divides by 64 and rounds to nearest, with ties going up: 32 gives 1, 31 gives 0, -32 gives 0
    // and -33 gives -1.
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            r[y][x] = (int)((h[y][x] + 32) >> 6);
}

// One 8-point pass, used for rows and columns alike. The even inputs form b0, b2, b4 and b6, the
// odd ones b1, b3, b5 and b7; each output pair out[k] and out[7 - k] is then the sum and the
// difference of one even and one odd term.
void ref_idct8_1d(const int64_t d[8], int64_t out[8], range_check &chk)
{
    const int64_t a0 = d[0] + d[4], a4 = d[0] - d[4];
    const int64_t a2 = (d[2] >> 1) - d[6], a6 = d[2] + (d[6] >> 1);
    const int64_t b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
    // Each x + (x >> 1) is a factor of 1.5 with the half rounded down, so 3 gives 4. Rewriting it
    // as (3 * x) >> 1 would agree, but merging shifts of different terms would not.
    const int64_t a1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
    const int64_t a3 = d[1] + d[7] - d[3] - (d[3] >> 1);
    const int64_t a5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
    const int64_t a7 = d[3] + d[5] + d[1] + (d[1] >> 1);
    const int64_t b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2);
    const int64_t b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
    // The intermediate terms are gathered here only to be range-checked. A block can have legal
    // outputs while a partial sum leaves 16 bits, and such a block must be rejected too.
    const int64_t v[8] = {a0, a4, a2, a6, b0, b2, b4, b6};
    const int64_t w[8] = {a1, a3, a5, a7, b1, b3, b5, b7};
    for (int k = 0; k < 8; k++) {
        chk(v[k]);
        chk(w[k]);
    }
    out[0] = chk(b0 + b7);
    out[1] = chk(b2 + b5);
    out[2] = chk(b4 + b3);
    out[3] = chk(b6 + b1);
    out[4] = chk(b6 - b1);
    out[5] = chk(b4 - b3);
    out[6] = chk(b2 - b5);
    out[7] = chk(b0 - b7);
}

void ref_idct8(const int16_t dct[64], int r[8][8], range_check &chk)
{
    int64_t g[8][8], m[8][8];
    // With i fixed, stepping j by 8 entries collects one row across all horizontal frequencies.
    // Each finished row goes to g[i], ready for the column pass.
    for (int i = 0; i < 8; i++) {
        int64_t d[8];
        for (int j = 0; j < 8; j++)
            d[j] = dct[8 * j + i];
        ref_idct8_1d(d, g[i], chk);
    }
    for (int j = 0; j < 8; j++) {
        int64_t col[8], out[8];
        for (int i = 0; i < 8; i++)
            col[i] = g[i][j];
        ref_idct8_1d(col, out, chk);
        for (int i = 0; i < 8; i++)
            m[i][j] = out[i];
    }
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            r[y][x] = (int)((m[y][x] + 32) >> 6);
}

// A random coefficient block: dense or sparse, of small, medium or extreme
// magnitudes; halved until every intermediate value is legal, so the
// extreme ones sit just inside the 16-bit limits.
template <int N>
void random_legal_block(coef_rng &rng, int16_t *dct, void (*ref)(const int16_t *, int (*)[N], range_check &))
{
    // The range is drawn once for the whole block, so small blocks exercise the rounding and large
    // ones the limits.
    static const int mags[] = {4, 64, 2048, 32767};
    const int mag = mags[rng.range(0, 3)];
    // A density of 1 makes the test below true for every coefficient; a density of 4 keeps about
    // one in four.
    const int density = rng.range(1, 4); // 1 in density coefficients non-zero
    for (int i = 0; i < N * N; i++)
        dct[i] = rng.range(1, density) == 1 ? (int16_t)rng.range(-mag, mag) : 0;
    // About one block in eight gets a 16-bit extreme at a random place. This is the only source of
    // -32768, since the ranges above stop at -32767.
    if (rng.range(0, 7) == 0)
        dct[rng.range(0, N * N - 1)] = (int16_t)(rng.range(0, 1) ? 32767 : -32768);
    // Always ends: division by 2 truncates towards zero, so after at most 16 rounds every
    // coefficient is 0, and an all-zero block passes the check. A right shift would not do, as it
    // leaves -1 at -1 for ever.
    for (;;) {
        range_check chk;
        int r[N][N];
        ref(dct, r, chk);
        if (chk.ok)
            return;
        for (int i = 0; i < N * N; i++)
            dct[i] = (int16_t)(dct[i] / 2);
    }
}

void random_pixels(coef_rng &rng, uint8_t *p, int stride, int n)
{
    // Kinds 0 and 1 give flat blocks of 0 or 255, on which a residual of the right sign must clip;
    // the other two kinds, half of the draws, are noise.
    const int kind = rng.range(0, 3); // extremes make the clipping work
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++)
            p[y * stride + x] = (uint8_t)(kind == 0 ? 0 : kind == 1 ? 255 : rng.range(0, 255));
}

void ref_idct4_adapter(const int16_t *d, int (*r)[4], range_check &c)
{
    ref_idct4(d, r, c);
}
void ref_idct8_adapter(const int16_t *d, int (*r)[8], range_check &c)
{
    ref_idct8(d, r, c);
}

TEST(Dct, Inverse4x4MatchesStandardOnRandomAndExtremeBlocks)
{
    const ovik_dct_functions f = portable();
    coef_rng rng(4);
    for (int t = 0; t < 3000; t++) {
        alignas(16) int16_t dct[16], copy[16];
        // Only legal blocks are compared, because outside the 16-bit limits the wide reference and
        // a 16-bit implementation may differ.
        random_legal_block<4>(rng, dct, ref_idct4_adapter);
        alignas(16) uint8_t rec[4 * FDEC];
        random_pixels(rng, rec, FDEC, 4);
        // The inverse reads its prediction from rec and writes the result over it, so the
        // prediction has to be saved for the expected value.
        uint8_t pred[4 * FDEC];
        memcpy(pred, rec, sizeof rec);
        memcpy(copy, dct, sizeof dct);

        // Needed only to satisfy the signature; the block has already passed this check in
        // random_legal_block.
        range_check chk;
        int r[4][4];
        ref_idct4(dct, r, chk);
        f.add4x4_idct(rec, dct);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                ASSERT_EQ(rec[y * FDEC + x], clip255(pred[y * FDEC + x] + r[y][x])) << t << " " << x << "," << y;
        ASSERT_EQ(0, memcmp(copy, dct, sizeof dct)) << "the portable 4x4 inverse only reads its coefficients";
    }
}

TEST(Dct, Inverse8x8MatchesStandardOnRandomAndExtremeBlocks)
{
    const ovik_dct_functions f = portable();
    coef_rng rng(8);
    for (int t = 0; t < 1500; t++) {
        alignas(16) int16_t dct[64];
        random_legal_block<8>(rng, dct, ref_idct8_adapter);
        alignas(16) uint8_t rec[8 * FDEC];
        random_pixels(rng, rec, FDEC, 8);
        uint8_t pred[8 * FDEC];
        memcpy(pred, rec, sizeof rec);

        range_check chk;
        int r[8][8];
        // The reference has to run before the call under test, because add8x8_idct8 overwrites the
        // coefficients that both of them read.
        ref_idct8(dct, r, chk);
        f.add8x8_idct8(rec, dct);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                ASSERT_EQ(rec[y * FDEC + x], clip255(pred[y * FDEC + x] + r[y][x])) << t << " " << x << "," << y;
    }
}

// The 8x8 inverse rounds through entry 0 of its input and leaves its
// horizontal pass (rounding included) in the array, so a second call on the
// same array does not add the same residual again.
TEST(Dct, Inverse8x8LeavesItsHorizontalPassInItsInput)
{
    const ovik_dct_functions f = portable();
    alignas(16) int16_t dct[64] = {};
    // 192 + 32 = 224, and 224 >> 6 = 3. A lone DC reaches every sample with the same weight, so
    // all 64 rise from 100 to 103.
    dct[0] = 64 * 3; // residual 3 everywhere
    alignas(16) uint8_t rec[8 * FDEC];
    memset(rec, 100, sizeof rec);
    f.add8x8_idct8(rec, dct);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            ASSERT_EQ(rec[y * FDEC + x], 103);
    // The horizontal pass spread entry 0 (now 192 + 32) over row 0 of every column.
    for (int x = 0; x < 8; x++)
        EXPECT_EQ(dct[8 * x], 224) << x;
    // Entries 0, 8, ..., 56 now all hold 224, a full row of horizontal frequencies. By the
    // reference equations that yields 1652 at sample 0, and (1652 + 32) >> 6 = 26, so 103 becomes
    // 129 and not 106.
    f.add8x8_idct8(rec, dct);
    EXPECT_NE(rec[0], 106) << "the same residual added twice";
}

// The standard's worked facts about a lone DC and the clipping.
TEST(Dct, Inverse4x4DcRoundingAndClipping)
{
    const ovik_dct_functions f = portable();
    // Each residual is (dc + 32) >> 6. Ties go up: 96 is 1.5 and adds 2, while -32 is -0.5 and
    // adds 0. Just past the tie, -97 gives -2. The last two cases have residuals of -5 and 5,
    // which would take 3 to -2 and 252 to 257 without clipping.
    const struct {
        int dc;
        int pred;
        int want;
    } cases[] = {
        {31, 100, 100}, {32, 100, 101}, {-32, 100, 100}, {-33, 100, 99},
        {96, 100, 102}, {-97, 100, 98}, {-64 * 5, 3, 0},  {64 * 5, 252, 255},
    };
    for (const auto &c : cases) {
        alignas(16) int16_t dct[16] = {};
        dct[0] = (int16_t)c.dc;
        alignas(16) uint8_t rec[4 * FDEC];
        memset(rec, c.pred, sizeof rec);
        f.add4x4_idct(rec, dct);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                ASSERT_EQ(rec[y * FDEC + x], c.want) << c.dc << " on " << c.pred;
    }
}

// ---- Forward transforms ----

const int T4[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
// The 8x8 forward matrix, times 8.
const int T8[8][8] = {
    {8, 8, 8, 8, 8, 8, 8, 8},        {12, 10, 6, 3, -3, -6, -10, -12}, {8, 4, -4, -8, -8, -4, 4, 8},
    {10, -3, -12, -6, 6, 12, 3, -10}, {8, -8, -8, 8, 8, -8, -8, 8},     {6, -12, 3, 10, -10, -3, 12, -6},
    {4, -8, 8, -4, -4, 8, -8, 4},    {3, -6, 10, -12, 12, -10, 6, -3},
};

TEST(Dct, Forward4x4IsTheCoreTransformMatrixTransposed)
{
    const ovik_dct_functions f = portable();
    coef_rng rng(44);
    for (int t = 0; t < 2000; t++) {
        alignas(16) uint8_t enc[4 * FENC], rec[4 * FDEC];
        random_pixels(rng, enc, FENC, 4);
        random_pixels(rng, rec, FDEC, 4);
        alignas(16) int16_t dct[16];
        f.sub4x4_dct(dct, enc, rec);
        for (int u = 0; u < 4; u++)
            for (int v = 0; v < 4; v++) {
                // v picks the matrix row applied down the columns and u the one applied along the
                // rows, so u lands in the high part of the index 4 * u + v. The largest possible
                // sum is 6 * 6 * 255 = 9180, well within int16_t.
                int sum = 0;
                for (int y = 0; y < 4; y++)
                    for (int x = 0; x < 4; x++)
                        sum += T4[v][y] * T4[u][x] * (enc[y * FENC + x] - rec[y * FDEC + x]);
                ASSERT_EQ(dct[4 * u + v], sum) << t << " u " << u << " v " << v;
            }
    }
}

TEST(Dct, Forward4x4Layout)
{
    const ovik_dct_functions f = portable();
    alignas(16) uint8_t enc[4 * FENC] = {}, rec[4 * FDEC] = {};
    alignas(16) int16_t dct[16];
    // Constant down the column, so only v = 0 survives, with a sum of 4. Along the row only x = 0
    // counts, whose factors 1, 2, 1, 1 give 4, 8, 4, 4 at entries 0, 4, 8 and 12. A transposed
    // layout would put them at 0 to 3.
    for (int y = 0; y < 4; y++)
        enc[y * FENC] = 1; // left column
    f.sub4x4_dct(dct, enc, rec);
    const int16_t left[16] = {4, 0, 0, 0, 8, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0};
    EXPECT_EQ(0, memcmp(dct, left, sizeof dct));

    memset(enc, 0, sizeof enc);
    // A single sample shows both factors: 1, 1, -1, -2 for u from x = 1, and 1, 2, 1, 1 for v from
    // y = 0. The last group is therefore -2 times 1, 2, 1, 1.
    enc[1] = 1; // x = 1, y = 0
    f.sub4x4_dct(dct, enc, rec);
    const int16_t one[16] = {1, 2, 1, 1, 1, 2, 1, 1, -1, -2, -1, -1, -2, -4, -2, -2};
    EXPECT_EQ(0, memcmp(dct, one, sizeof dct));
}

// The 8x8 forward transform shifts inside its butterflies, so it equals its
// matrix exactly only where every shift is exact: residuals that are
// multiples of 64 make them so.
TEST(Dct, Forward8x8IsItsMatrixWhereTheShiftsAreExact)
{
    const ovik_dct_functions f = portable();
    coef_rng rng(88);
    for (int t = 0; t < 500; t++) {
        alignas(16) uint8_t enc[8 * FENC], rec[8 * FDEC];
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) {
                // Keeping rec at 63 or below leaves room for the largest step: 63 + 64 * 3 = 255
                // still fits a byte. The residual is then 0, 64, 128 or 192.
                rec[y * FDEC + x] = (uint8_t)rng.range(0, 63);
                enc[y * FENC + x] = (uint8_t)(rec[y * FDEC + x] + 64 * rng.range(0, 3));
            }
        alignas(16) int16_t dct[64];
        f.sub8x8_dct8(dct, enc, rec);
        for (int u = 0; u < 8; u++)
            for (int v = 0; v < 8; v++) {
                // T8 carries a factor of 8 and is applied twice, so the sum is 64 times the
                // coefficient. The remainder check confirms that the division below loses nothing.
                int sum = 0;
                for (int y = 0; y < 8; y++)
                    for (int x = 0; x < 8; x++)
                        sum += T8[v][y] * T8[u][x] * (enc[y * FENC + x] - rec[y * FDEC + x]);
                ASSERT_EQ(sum % 64, 0);
                ASSERT_EQ(dct[8 * u + v], sum / 64) << t << " u " << u << " v " << v;
            }
    }
}

// Elsewhere the shifts round, and the order of the passes (down the columns
// first) decides the result: the butterfly as the encoder defines it.
void ref_dct8_1d(int s[8])
{
    // Works in place: every input is read into these sums before the last loop writes s. Sums of
    // mirrored samples feed the even outputs, and differences the odd ones. For s = {64, 0, ...}
    // the odd outputs are 96, 80, 48 and 24, which is 64 times 12, 10, 6 and 3 over 8, as in T8.
    const int d07 = s[0] - s[7], d16 = s[1] - s[6], d25 = s[2] - s[5], d34 = s[3] - s[4];
    const int a0 = s[0] + s[7] + s[3] + s[4], a1 = s[1] + s[6] + s[2] + s[5];
    const int a2 = s[0] + s[7] - s[3] - s[4], a3 = s[1] + s[6] - s[2] - s[5];
    const int a4 = d16 + d25 + (d07 + (d07 >> 1));
    const int a5 = d07 - d34 - (d25 + (d25 >> 1));
    const int a6 = d07 + d34 - (d16 + (d16 >> 1));
    const int a7 = d16 - d25 + (d34 + (d34 >> 1));
    const int t[8] = {a0 + a1,        a4 + (a7 >> 2), a2 + (a3 >> 1), a5 + (a6 >> 2),
                      a0 - a1,        a6 - (a5 >> 2), (a2 >> 1) - a3, (a4 >> 2) - a7};
    for (int k = 0; k < 8; k++)
        s[k] = t[k];
}

TEST(Dct, Forward8x8ColumnsThenRowsOnRandomResiduals)
{
    const ovik_dct_functions f = portable();
    coef_rng rng(808);
    for (int t = 0; t < 1000; t++) {
        alignas(16) uint8_t enc[8 * FENC], rec[8 * FDEC];
        random_pixels(rng, enc, FENC, 8);
        random_pixels(rng, rec, FDEC, 8);
        int m[8][8]; // [y][x], then [v][x], then [v][u]
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                m[y][x] = enc[y * FENC + x] - rec[y * FDEC + x];
        // A column of m is not contiguous, so it is copied out and back; the rows that follow can
        // be transformed where they lie.
        for (int x = 0; x < 8; x++) {
            int col[8];
            for (int y = 0; y < 8; y++)
                col[y] = m[y][x];
            ref_dct8_1d(col);
            for (int v = 0; v < 8; v++)
                m[v][x] = col[v];
        }
        for (int v = 0; v < 8; v++)
            ref_dct8_1d(m[v]);
        alignas(16) int16_t dct[64];
        f.sub8x8_dct8(dct, enc, rec);
        for (int u = 0; u < 8; u++)
            for (int v = 0; v < 8; v++)
                ASSERT_EQ(dct[8 * u + v], m[v][u]) << t << " u " << u << " v " << v;
    }
}

TEST(Dct, EqualBlocksGiveZeroAndZeroLeavesThePrediction)
{
    const ovik_dct_functions f = portable();
    coef_rng rng(1);
    alignas(16) uint8_t enc[16 * FENC], rec[16 * FDEC], before[16 * FDEC];
    // Both buffers get the same value at each position, whatever their strides, so every residual
    // is 0.
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            enc[y * FENC + x] = rec[y * FDEC + x] = (uint8_t)rng.range(0, 255);
    alignas(16) int16_t d4[16][16], d8[4][64];
    f.sub16x16_dct(d4, enc, rec);
    f.sub16x16_dct8(d8, enc, rec);
    // One counter serves both layouts, since 16 blocks of 16 and 4 blocks of 64 both hold 256
    // coefficients.
    for (int i = 0; i < 256; i++) {
        ASSERT_EQ(d4[i / 16][i % 16], 0);
        ASSERT_EQ(d8[i / 64][i % 64], 0);
    }
    memcpy(before, rec, sizeof rec);
    f.add16x16_idct(rec, d4);
    f.add16x16_idct8(rec, d8);
    EXPECT_EQ(0, memcmp(before, rec, sizeof rec));
}

// ---- Compositions: each block as its single-block form, at its place, and
// nothing outside the area written.

TEST(Dct, CompositionsEqualTheirBlocksInOrder)
{
    const ovik_dct_functions f = portable();
    // Block offsets of the sixteen 4x4 blocks of a macroblock.
    const int bx[16] = {0, 4, 0, 4, 8, 12, 8, 12, 0, 4, 0, 4, 8, 12, 8, 12};
    // Read together with bx: blocks 4q to 4q + 3 fill quadrant q, left to right and then down, and
    // the quadrants follow the same order. Block 6, for example, sits at x = 8, y = 4.
    const int by[16] = {0, 0, 4, 4, 0, 0, 4, 4, 8, 8, 12, 12, 8, 8, 12, 12};
    coef_rng rng(16);
    for (int t = 0; t < 50; t++) {
        alignas(16) uint8_t enc[16 * FENC], rec[16 * FDEC];
        random_pixels(rng, enc, FENC, 16);
        random_pixels(rng, rec, FDEC, 16);

        alignas(16) int16_t d16[16][16], d8[4][16], one[16];
        f.sub16x16_dct(d16, enc, rec);
        for (int i = 0; i < 16; i++) {
            f.sub4x4_dct(one, enc + by[i] * FENC + bx[i], rec + by[i] * FDEC + bx[i]);
            ASSERT_EQ(0, memcmp(one, d16[i], sizeof one)) << "block " << i;
        }
        // Because a quadrant's four blocks are adjacent in d16, one memcmp of 64 coefficients
        // starting at d16[4 * q] compares them all.
        for (int q = 0; q < 4; q++) {
            const int x = 8 * (q & 1), y = 8 * (q >> 1);
            f.sub8x8_dct(d8, enc + y * FENC + x, rec + y * FDEC + x);
            ASSERT_EQ(0, memcmp(d8, d16[4 * q], sizeof d8)) << "quadrant " << q;
        }
        alignas(16) int16_t e16[4][64], e8[64];
        f.sub16x16_dct8(e16, enc, rec);
        for (int q = 0; q < 4; q++) {
            const int x = 8 * (q & 1), y = 8 * (q >> 1);
            f.sub8x8_dct8(e8, enc + y * FENC + x, rec + y * FDEC + x);
            ASSERT_EQ(0, memcmp(e8, e16[q], sizeof e8)) << "quadrant " << q;
        }

        // Inverse: random small coefficients, composed versus block by block.
        for (int i = 0; i < 16; i++)
            for (int k = 0; k < 16; k++)
                d16[i][k] = (int16_t)rng.range(-300, 300);
        for (int q = 0; q < 4; q++)
            for (int k = 0; k < 64; k++)
                e16[q][k] = (int16_t)rng.range(-300, 300);
        alignas(16) uint8_t a[16 * FDEC], b[16 * FDEC];
        memcpy(a, rec, sizeof a);
        memcpy(b, rec, sizeof b);
        // The composed and the block-by-block calls get separate arrays, so anything an inverse
        // leaves in its input cannot affect the other side.
        alignas(16) int16_t d16_copy[16][16];
        memcpy(d16_copy, d16, sizeof d16);
        f.add16x16_idct(a, d16);
        for (int i = 0; i < 16; i++)
            f.add4x4_idct(b + by[i] * FDEC + bx[i], d16_copy[i]);
        ASSERT_EQ(0, memcmp(a, b, sizeof a));
        // Restores the coefficients, so the next comparison does not depend on what add16x16_idct
        // did to them. The pixels are not reset: a and b were just found equal, and the next
        // residuals are added on top.
        memcpy(d16, d16_copy, sizeof d16);
        for (int q = 0; q < 4; q++) {
            const int x = 8 * (q & 1), y = 8 * (q >> 1);
            f.add8x8_idct(a + y * FDEC + x, &d16[4 * q]);
            f.add4x4_idct(b + y * FDEC + x, d16_copy[4 * q]);
            f.add4x4_idct(b + y * FDEC + x + 4, d16_copy[4 * q + 1]);
            f.add4x4_idct(b + (y + 4) * FDEC + x, d16_copy[4 * q + 2]);
            f.add4x4_idct(b + (y + 4) * FDEC + x + 4, d16_copy[4 * q + 3]);
        }
        ASSERT_EQ(0, memcmp(a, b, sizeof a));
        alignas(16) int16_t e16_copy[4][64];
        // Here the copy is essential, as the 8x8 inverse leaves its horizontal pass in the array.
        memcpy(e16_copy, e16, sizeof e16);
        f.add16x16_idct8(a, e16);
        for (int q = 0; q < 4; q++)
            f.add8x8_idct8(b + 8 * (q >> 1) * FDEC + 8 * (q & 1), e16_copy[q]);
        ASSERT_EQ(0, memcmp(a, b, sizeof a));
    }
}

TEST(Dct, InverseTransformsWriteOnlyTheirArea)
{
    const ovik_dct_functions f = portable();
    // Each form with its area size; the area sits at (8, 8) of a 32-wide,
    // 40-row reconstruction cache filled with a guard pattern.
    struct form {
        const char *name;
        int n;
        // A common signature with a flat coefficient pointer. The lambdas below capture nothing,
        // so they convert to plain function pointers, and each one casts to the array type its
        // entry expects.
        void (*run)(const ovik_dct_functions &, uint8_t *, int16_t *);
    };
    const form forms[] = {
        {"add4x4_idct", 4, [](const ovik_dct_functions &f, uint8_t *p, int16_t *d) { f.add4x4_idct(p, d); }},
        {"add8x8_idct", 8,
         [](const ovik_dct_functions &f, uint8_t *p, int16_t *d) { f.add8x8_idct(p, (int16_t(*)[16])d); }},
        {"add16x16_idct", 16,
         [](const ovik_dct_functions &f, uint8_t *p, int16_t *d) { f.add16x16_idct(p, (int16_t(*)[16])d); }},
        {"add8x8_idct8", 8, [](const ovik_dct_functions &f, uint8_t *p, int16_t *d) { f.add8x8_idct8(p, d); }},
        {"add16x16_idct8", 16,
         [](const ovik_dct_functions &f, uint8_t *p, int16_t *d) { f.add16x16_idct8(p, (int16_t(*)[64])d); }},
    };
    coef_rng rng(3);
    for (const form &fm : forms) {
        alignas(16) uint8_t cache[40 * FDEC];
        // Neighbouring bytes differ by 7 and neighbouring rows by 224 (mod 256), so a row or a few
        // samples copied to the wrong place shows up.
        for (int i = 0; i < (int)sizeof cache; i++)
            cache[i] = (uint8_t)(i * 7);
        uint8_t before[sizeof cache];
        memcpy(before, cache, sizeof cache);
        // Sized for the 16x16 forms; the smaller ones read only the start of it.
        alignas(16) int16_t dct[256];
        for (int k = 0; k < 256; k++)
            dct[k] = (int16_t)rng.range(-2000, 2000);
        // Even the 16x16 area, at rows and columns 8 to 23, keeps at least 8 guard samples on
        // every side.
        fm.run(f, cache + 8 * FDEC + 8, dct);
        int changed = 0;
        for (int y = 0; y < 40; y++)
            for (int x = 0; x < FDEC; x++) {
                const bool inside = y >= 8 && y < 8 + fm.n && x >= 8 && x < 8 + fm.n;
                if (!inside)
                    ASSERT_EQ(cache[y * FDEC + x], before[y * FDEC + x]) << fm.name << " " << x << "," << y;
                else
                    changed += cache[y * FDEC + x] != before[y * FDEC + x];
            }
        // Guards against a form that writes too little or nothing, which the outside check alone
        // would accept. Only more than half must change, as a residual may round to 0 or be
        // clipped away.
        EXPECT_GT(changed, fm.n * fm.n / 2) << fm.name;
    }
}

// ---- Luma DC Hadamard ----

const int H4[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};

// The column l of the input is paired with i, the high part of the output index, so the result is
// transposed. A lone 1 at in[1] gives H4[i][1]: 1 in entries 0 to 7 and -1 in entries 8 to 15.
int hadamard_closed_form(const int16_t in[16], int i, int j)
{
    int sum = 0;
    for (int k = 0; k < 4; k++)
        for (int l = 0; l < 4; l++)
            sum += H4[j][k] * H4[i][l] * in[4 * k + l];
    return sum;
}

TEST(Dct, LumaDcHadamardClosedForms)
{
    const ovik_dct_functions f = portable();
    coef_rng rng(1616);
    for (int t = 0; t < 2000; t++) {
        // Forward: DCs of 8-bit residual blocks; inverse: quantised levels.
        const int mag = t & 1 ? 4080 : 2047;
        // Both ranges keep the results in 16 bits: 16 * 4080 = 65280 is halved to 32640 by the
        // forward transform, and 16 * 2047 = 32752 fits the inverse, which does not halve.
        alignas(16) int16_t in[16], out[16];
        for (int k = 0; k < 16; k++)
            in[k] = (int16_t)rng.range(-mag, mag);
        // The transforms work in place, so in keeps the original values for the closed form.
        memcpy(out, in, sizeof in);
        if (t & 1) {
            f.dct4x4dc(out);
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    ASSERT_EQ(out[4 * i + j], (hadamard_closed_form(in, i, j) + 1) >> 1);
        } else {
            f.idct4x4dc(out);
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    ASSERT_EQ(out[4 * i + j], hadamard_closed_form(in, i, j));
        }
    }
}

TEST(Dct, LumaDcHadamardCases)
{
    const ovik_dct_functions f = portable();
    struct dc_case {
        bool forward;
        int16_t in[16];
        int16_t want[16];
    };
    // Entries not listed are zero, so {8 * 4080} also demands 15 zeros. Forward results are (sum +
    // 1) >> 1: 3 gives 2, -3 gives -1, and the -1 signs from a lone 1 become 0, where the inverse
    // keeps them as -1.
    const dc_case cases[] = {
        {true,
         {4080, 4080, 4080, 4080, 4080, 4080, 4080, 4080, 4080, 4080, 4080, 4080, 4080, 4080, 4080, 4080},
         {8 * 4080}},
        {true,
         {-4080, -4080, -4080, -4080, -4080, -4080, -4080, -4080, -4080, -4080, -4080, -4080, -4080, -4080, -4080,
          -4080},
         {-8 * 4080}},
        {true, {1}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {true, {3}, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
        {true, {-3}, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
        {true, {0, 0, 0, 0, 0, 1}, {1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1}},
        {false, {0, 0, 0, 0, 0, 1}, {1, 1, -1, -1, 1, 1, -1, -1, -1, -1, 1, 1, -1, -1, 1, 1}},
        {false, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {16}},
    };
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        alignas(16) int16_t d[16];
        // The table is const and the transform overwrites its argument, so each case runs on an
        // aligned copy.
        memcpy(d, cases[c].in, sizeof d);
        (cases[c].forward ? f.dct4x4dc : f.idct4x4dc)(d);
        for (int k = 0; k < 16; k++)
            EXPECT_EQ(d[k], cases[c].want[k]) << "case " << c << " entry " << k;
    }
}

} // namespace

// The AltiVec transforms and 4x4 scans against their portable twins: forward
// transforms on random and extreme residuals at every block position of the
// caches, inverse transforms on coefficient blocks whose intermediates stay in
// 16 bits (the range conforming streams keep), scans on any coefficients.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "common/dct.h"
#include "common/zigzag.h"
#include "support/coef_support.h"
#include "tests/common/altivec/altivec_support.h"

namespace {

// Bytes from one row to the next in the encode and reconstruction caches; a block at (x, y) starts
// at y * stride + x, so the same block has different offsets in the two.
constexpr int FENC = 16, FDEC = 32;

// Two function tables side by side: c from flags 0, v from the AltiVec flag. The flag is passed
// without asking the processor, so each test skips before it builds one.
struct dct_tables {
    ovik_dct_functions c{}, v{};
    dct_tables()
    {
        ovik_dct_init(0, &c);
        ovik_dct_init(OVIK_CPU_ALTIVEC, &v);
    }
};

TEST(DctAltivec, InitReplacesTheTenTransformsOnly)
{
    SKIP_WITHOUT_ALTIVEC();
    dct_tables t;
    // Both tables are read as plain arrays of function pointers, which holds only while the struct
    // has nothing but function pointers in it.
    void (*const *pc)() = reinterpret_cast<void (*const *)()>(&t.c);
    void (*const *pv)() = reinterpret_cast<void (*const *)()>(&t.v);
    constexpr int n = sizeof(ovik_dct_functions) / sizeof(void (*)());
    static_assert(n == 12, "ten transforms and the Hadamard pair");
    // Slots 0 to 9 must differ and slots 10 and 11 must match, so the check depends on the
    // Hadamard pair staying last in the struct.
    for (int i = 0; i < n; i++)
        EXPECT_EQ(pc[i] == pv[i], i >= 10) << "slot " << i;

    for (int interlaced = 0; interlaced < 2; interlaced++) {
        // The braces zero both tables, so a slot that neither init call fills compares as null
        // with null rather than as stack garbage.
        ovik_zigzag_functions zc{}, zv{};
        ovik_zigzag_init(0, &zc, interlaced);
        ovik_zigzag_init(OVIK_CPU_ALTIVEC, &zv, interlaced);
        EXPECT_NE(zc.scan_4x4, zv.scan_4x4);
        EXPECT_EQ(zc.scan_8x8, zv.scan_8x8);
        EXPECT_EQ(zc.sub_8x8, zv.sub_8x8);
        EXPECT_EQ(zc.sub_4x4, zv.sub_4x4);
        EXPECT_EQ(zc.interleave_8x8_cavlc, zv.interleave_8x8_cavlc);
    }
}

// Encode and reconstruction caches of one macroblock.
struct caches {
    // Both strides are multiples of 16, so every row starts aligned and a block's x alone sets its
    // misalignment.
    alignas(16) uint8_t enc[16 * FENC];
    alignas(16) uint8_t dec[16 * FDEC];
};

// Encode and reconstruction bytes get opposite extremes for kinds 1 and 2. For kind 3 each is
// drawn separately as 0 or 255, which gives residuals of -255, 0 and 255. Any other kind is random
// over the full byte range.
void fill_caches(caches &k, int kind, coef_rng &rng)
{
    for (int i = 0; i < 16 * FENC; i++)
        k.enc[i] = kind == 1 ? 255 : kind == 2 ? 0 : kind == 3 ? (rng.next() & 1) * 255 : (uint8_t)rng.range(0, 255);
    for (int i = 0; i < 16 * FDEC; i++)
        k.dec[i] = kind == 1 ? 0 : kind == 2 ? 255 : kind == 3 ? (rng.next() & 1) * 255 : (uint8_t)rng.range(0, 255);
}

// Kinds: random, residual +255 everywhere, -255 everywhere, random +-255 and 0.
TEST(DctAltivec, ForwardTransformsEqualPortable)
{
    SKIP_WITHOUT_ALTIVEC();
    dct_tables t;
    coef_rng rng(21);
    for (int kind = 0; kind < 4; kind++) {
        // Kinds 1 and 2 are constant, so repeating them would test nothing new.
        for (int rep = 0; rep < (kind == 0 || kind == 3 ? 8 : 1); rep++) {
            caches k;
            fill_caches(k, kind, rng);
            SCOPED_TRACE(testing::Message() << "kind " << kind << " rep " << rep);
            for (int b = 0; b < 16; b++) {
                // Blocks go in raster order: b = 6 gives x = 8, y = 4, which is offset 72 in enc
                // and 136 in dec.
                const int x = 4 * (b & 3), y = 4 * (b >> 2);
                alignas(16) int16_t c[16], v[16];
                t.c.sub4x4_dct(c, k.enc + y * FENC + x, k.dec + y * FDEC + x);
                t.v.sub4x4_dct(v, k.enc + y * FENC + x, k.dec + y * FDEC + x);
                ASSERT_EQ(memcmp(c, v, sizeof c), 0) << "4x4 at " << x << "," << y;
            }
            for (int b = 0; b < 4; b++) {
                const int x = 8 * (b & 1), y = 8 * (b >> 1);
                // The 8x8 call yields four 4x4 blocks, and comparing the whole array checks their
                // order as well as their values.
                alignas(16) int16_t c[4][16], v[4][16], c8[64], v8[64];
                t.c.sub8x8_dct(c, k.enc + y * FENC + x, k.dec + y * FDEC + x);
                t.v.sub8x8_dct(v, k.enc + y * FENC + x, k.dec + y * FDEC + x);
                ASSERT_EQ(memcmp(c, v, sizeof c), 0) << "8x8 at " << x << "," << y;
                t.c.sub8x8_dct8(c8, k.enc + y * FENC + x, k.dec + y * FDEC + x);
                t.v.sub8x8_dct8(v8, k.enc + y * FENC + x, k.dec + y * FDEC + x);
                ASSERT_EQ(memcmp(c8, v8, sizeof c8), 0) << "dct8 at " << x << "," << y;
                if (kind == 1) {
                    // With a flat residual the DC is a scaled sum: 64 pixels of 255 give 16320.
                    // This fixes the scale independently of the portable code.
                    EXPECT_EQ(v8[0], 4 * 16 * 255);
                }
            }
            alignas(16) int16_t c16[16][16], v16[16][16], c8[4][64], v8[4][64];
            t.c.sub16x16_dct(c16, k.enc, k.dec);
            t.v.sub16x16_dct(v16, k.enc, k.dec);
            ASSERT_EQ(memcmp(c16, v16, sizeof c16), 0);
            t.c.sub16x16_dct8(c8, k.enc, k.dec);
            t.v.sub16x16_dct8(v8, k.enc, k.dec);
            ASSERT_EQ(memcmp(c8, v8, sizeof c8), 0);
            if (kind == 1) {
                // Each 4x4 DC sums 16 pixels of 255, giving 4080; the residual is flat, so any of
                // the sixteen blocks would do.
                EXPECT_EQ(v16[5][0], 16 * 255);
            }
        }
    }
}

// Coefficients within +-bound keep every intermediate of the inverse
// transform in 16 bits (4x4: 12.25 x bound + 32; 8x8: about 62 x bound).
// Patterns: random, all +bound, alternating signs, DC only near the limit.
void fill_coefs(int16_t *c, int n, int bound, int pattern, coef_rng &rng)
{
    // The callers' bounds follow from the factors above: 12.25 x 2600 + 32 = 31882 and 62 x 500 =
    // 31000, both under 32767.
    for (int i = 0; i < n; i++) {
        switch (pattern) {
        case 1: c[i] = (int16_t)bound; break;
        // The i >> 3 term flips the sign phase every eight entries, making a checkerboard on
        // 8-wide rows: entry 0 is -bound, entries 7 and 8 are both +bound, entry 9 is -bound.
        case 2: c[i] = (int16_t)((i * 5 + (i >> 3)) & 1 ? bound : -bound); break;
        // Only entry 0 of the whole array is set, so when several blocks are filled in one call
        // the others stay zero. 30000 leaves room for the rounding 32.
        case 3: c[i] = (int16_t)(i ? 0 : (rng.next() & 1 ? 30000 : -30000)); break;
        default: c[i] = (int16_t)rng.range(-bound, bound); break;
        }
    }
}

TEST(DctAltivec, InverseTransformsEqualPortable)
{
    SKIP_WITHOUT_ALTIVEC();
    dct_tables t;
    coef_rng rng(22);
    for (int pattern = 0; pattern < 4; pattern++) {
        // Two repetitions are the least that cover both pixel fills chosen below by the parity of
        // rep.
        for (int rep = 0; rep < (pattern == 0 ? 12 : 2); rep++) {
            SCOPED_TRACE(testing::Message() << "pattern " << pattern << " rep " << rep);
            caches k;
            fill_caches(k, rep & 1 ? 3 : 0, rng);
            // Each variant reconstructs into its own copy of the same pixels. The copies are never
            // reset within a repetition, so later calls add onto earlier results and a difference
            // carries forward.
            caches kc = k, kv = k;

            // 4x4 at every block offset: the array's DC comes back raised by 32.
            for (int b = 0; b < 16; b++) {
                alignas(16) int16_t c[16], v[16];
                fill_coefs(c, 16, 2600, pattern, rng);
                // The vector call writes to its coefficients, so it needs its own copy.
                memcpy(v, c, sizeof c);
                const int off = 4 * (b & 3) + 4 * (b >> 2) * FDEC;
                t.c.add4x4_idct(kc.dec + off, c);
                t.v.add4x4_idct(kv.dec + off, v);
                ASSERT_EQ(v[0], (int16_t)(c[0] + 32));
                ASSERT_EQ(memcmp(c + 1, v + 1, 15 * sizeof(int16_t)), 0) << "other entries only read";
            }
            // The whole cache is compared, including the 16 columns right of the macroblock, so a
            // stray write outside a block shows too.
            ASSERT_EQ(memcmp(kc.dec, kv.dec, sizeof kc.dec), 0) << "add4x4_idct";

            alignas(16) int16_t c16[16][16], v16[16][16];
            // Sixteen blocks are filled as one run; the 8x8 call takes the first four and adds
            // them at row 8, then the 16x16 call uses all of them.
            fill_coefs(&c16[0][0], 256, 2600, pattern, rng);
            memcpy(v16, c16, sizeof c16);
            t.c.add8x8_idct(kc.dec + 8 * FDEC, &c16[0]);
            t.v.add8x8_idct(kv.dec + 8 * FDEC, &v16[0]);
            memcpy(v16, c16, sizeof c16); // the vector form raised four DCs
            t.c.add16x16_idct(kc.dec, c16);
            t.v.add16x16_idct(kv.dec, v16);
            ASSERT_EQ(memcmp(kc.dec, kv.dec, sizeof kc.dec), 0) << "add8x8_idct, add16x16_idct";

            // The 8x8 inverse at any byte of the cache row.
            for (int off : {0, 8, 3, 5, 11}) {
                alignas(16) int16_t c8[64], v8[64];
                fill_coefs(c8, 64, 500, pattern, rng);
                memcpy(v8, c8, sizeof c8);
                // Saved before either call, so the expected value does not depend on what the
                // portable inverse leaves in c8.
                const int dc = c8[0];
                // Starting at row 4, the block ends at row 11; the largest offset, 11, reaches
                // column 18, still inside the 32-byte row.
                t.c.add8x8_idct8(kc.dec + 4 * FDEC + off, c8);
                t.v.add8x8_idct8(kv.dec + 4 * FDEC + off, v8);
                ASSERT_EQ(v8[0], (int16_t)(dc + 32));
                ASSERT_EQ(memcmp(kc.dec, kv.dec, sizeof kc.dec), 0) << "add8x8_idct8 at " << off;
            }
            alignas(16) int16_t c48[4][64], v48[4][64];
            fill_coefs(&c48[0][0], 256, 500, pattern, rng);
            memcpy(v48, c48, sizeof c48);
            t.c.add16x16_idct8(kc.dec, c48);
            t.v.add16x16_idct8(kv.dec, v48);
            ASSERT_EQ(memcmp(kc.dec, kv.dec, sizeof kc.dec), 0) << "add16x16_idct8";
        }
    }
}

TEST(DctAltivec, Scans4x4EqualPortable)
{
    SKIP_WITHOUT_ALTIVEC();
    coef_rng rng(23);
    for (int interlaced = 0; interlaced < 2; interlaced++) {
        ovik_zigzag_functions zc{}, zv{};
        ovik_zigzag_init(0, &zc, interlaced);
        ovik_zigzag_init(OVIK_CPU_ALTIVEC, &zv, interlaced);
        for (int rep = 0; rep < 20; rep++) {
            alignas(16) int16_t dct[16], lc[16], lv[16];
            // Repetition 0 gives every position a distinct value, so a misplaced entry names its
            // source. Repetition 1 alternates the two 16-bit extremes, and the rest are random. A
            // scan only moves values, so no bound is needed here.
            for (int i = 0; i < 16; i++)
                dct[i] = (int16_t)(rep == 0 ? i + 1 : rep == 1 ? (i & 1 ? -32768 : 32767) : rng.range(-32768, 32767));
            zc.scan_4x4(lc, dct);
            zv.scan_4x4(lv, dct);
            ASSERT_EQ(memcmp(lc, lv, sizeof lc), 0) << "interlaced " << interlaced << " rep " << rep;
        }
    }
}

} // namespace

// The AltiVec motion-compensation variants and the 16x16 plane predictor
// against their portable twins, on random planes and on planes of only 0 and
// 255, at every fractional position, width and destination alignment the
// encoder uses; bytes around each written block must stay untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "common/mc.h"
#include "common/predict.h"
#include "support/coef_support.h"
#include "tests/common/altivec/altivec_support.h"

namespace {

// With extremes set, the low bit of each draw picks 255 or 0, so neighbouring samples often differ
// by the full range and filter sums swing much further than on uniform noise.
void fill_plane(uint8_t *p, size_t n, coef_rng &rng, bool extremes)
{
    for (size_t i = 0; i < n; i++)
        p[i] = extremes ? (uint8_t)(rng.next() & 1 ? 255 : 0) : (uint8_t)rng.range(0, 255);
}

// Each test calls the same slot through c, filled with no cpu flags, and through v, filled with
// the AltiVec flag, then compares what the two wrote.
struct mc_tables {
    ovik_mc_functions c{}, v{};
    mc_tables()
    {
        ovik_mc_init(0, &c);
        ovik_mc_init(OVIK_CPU_ALTIVEC, &v);
    }
};

// Four reference planes with one stride, the block's full-pel position far
// enough inside for vectors of a few pels either way.
constexpr int PLANE_STRIDE = 80, PLANE_ROWS = 48;
struct ref_planes {
    aligned_bytes buf[4] = {{PLANE_STRIDE * PLANE_ROWS, 0, 0}, {PLANE_STRIDE * PLANE_ROWS, 0, 0},
                            {PLANE_STRIDE * PLANE_ROWS, 0, 0}, {PLANE_STRIDE * PLANE_ROWS, 0, 0}};
    // These point into this object's own buffers, so they are valid only while it lives and must
    // not be carried over by a member-wise copy.
    uint8_t *at[4];
    ref_planes(coef_rng &rng, bool extremes, int x0)
    {
        for (int i = 0; i < 4; i++) {
            fill_plane(buf[i].data, PLANE_STRIDE * PLANE_ROWS, rng, extremes);
            // Row 12 leaves room for the vectors used below: their full-pel part runs from -2 to 3
            // rows and blocks are at most 16 high, so blocks start no higher than row 10 and end
            // by row 30 of 48.
            at[i] = buf[i].data + 12 * PLANE_STRIDE + x0;
        }
    }
};

TEST(McAltivec, InitReplacesOnlyTheFourSlots)
{
    SKIP_WITHOUT_ALTIVEC();
    mc_tables t;
    EXPECT_NE(t.v.mc_luma, t.c.mc_luma);
    EXPECT_NE(t.v.get_ref, t.c.get_ref);
    EXPECT_NE(t.v.mc_chroma, t.c.mc_chroma);
    EXPECT_NE(t.v.hpel_filter, t.c.hpel_filter);
    // Putting the four portable pointers back into a copy of the vector table must give the
    // portable table again. A fifth replaced slot then fails the byte compare without being named
    // here; a newly vectorised slot has to be added to both lists.
    ovik_mc_functions rest = t.v;
    rest.mc_luma = t.c.mc_luma;
    rest.get_ref = t.c.get_ref;
    rest.mc_chroma = t.c.mc_chroma;
    rest.hpel_filter = t.c.hpel_filter;
    EXPECT_EQ(memcmp(&rest, &t.c, sizeof rest), 0);
}

// Every quarter-pel phase, vectors pointing left, right, up and down, every
// width and four destination alignments; mc_luma and get_ref alike.
TEST(McAltivec, LumaAndGetRefEqualPortable)
{
    SKIP_WITHOUT_ALTIVEC();
    mc_tables t;
    coef_rng rng(11);
    // 12 and 20 go through get_ref only; the mc_luma call below is limited to 4, 8 and 16.
    const int widths[] = {4, 8, 12, 16, 20};
    const int offsets[] = {0, 3, 4, 8};
    const int bases[][2] = {{-2, -1}, {1, 2}, {-3, 3}, {2, -2}};
    // 18 rows hold one guard row above the tallest block, its 16 rows, and one guard row below.
    constexpr int DST_STRIDE = 48, DST_ROWS = 18;
    for (int extremes = 0; extremes < 2; extremes++) {
        for (int x0 : {16, 21}) {
            ref_planes planes(rng, extremes, x0);
            for (auto &b : bases) {
                for (int q = 0; q < 16; q++) {
                    // The low two bits of q are the horizontal quarter-pel phase, the high two the
                    // vertical one. With base {-2, -1} and q = 6 the vector is (-8 + 2, -4 + 1) =
                    // (-6, -3). Adding the phase to a negative base keeps the base as the full-pel
                    // part under an arithmetic shift.
                    const int mvx = 4 * b[0] + (q & 3), mvy = 4 * b[1] + (q >> 2);
                    for (int w : widths) {
                        const int h = w == 4 ? 8 : 16;
                        for (int off : offsets) {
                            aligned_bytes dc(DST_STRIDE * DST_ROWS, off, 0xAA), dv(DST_STRIDE * DST_ROWS, off, 0xAA);
                            uint8_t *bc = dc.data + DST_STRIDE, *bv = dv.data + DST_STRIDE;
                            SCOPED_TRACE(testing::Message() << "mv " << mvx << "," << mvy << " w " << w << " off "
                                                            << off << " x0 " << x0 << " extremes " << extremes);
                            if (w == 4 || w == 8 || w == 16) {
                                t.c.mc_luma(bc, DST_STRIDE, planes.at, PLANE_STRIDE, mvx, mvy, w, h);
                                t.v.mc_luma(bv, DST_STRIDE, planes.at, PLANE_STRIDE, mvx, mvy, w, h);
                                // The whole store is compared, not just the block, so a stray
                                // write by one kernel into the guard bytes also fails.
                                ASSERT_EQ(memcmp(dc.store.data(), dv.store.data(), dc.store.size()), 0) << "mc_luma";
                            }
                            // get_ref takes the destination stride in and hands back the stride of
                            // whatever pointer it returns, so each call needs its own variable,
                            // reset every time.
                            int sc = DST_STRIDE, sv = DST_STRIDE;
                            uint8_t *rc = t.c.get_ref(bc, &sc, planes.at, PLANE_STRIDE, mvx, mvy, w, h);
                            uint8_t *rv = t.v.get_ref(bv, &sv, planes.at, PLANE_STRIDE, mvx, mvy, w, h);
                            ASSERT_EQ(sc, sv);
                            // The portable result decides which contract applies: a pointer to its
                            // own destination means the block was written there, and the vector
                            // version must then have written to its destination too.
                            if (rc == bc) {
                                ASSERT_EQ(rv, bv);
                                ASSERT_EQ(memcmp(dc.store.data(), dv.store.data(), dc.store.size()), 0) << "get_ref";
                            } else {
                                // An even vector: the plane itself, nothing copied.
                                ASSERT_EQ(rv, rc);
                                ASSERT_EQ(sv, PLANE_STRIDE);
                            }
                        }
                    }
                }
            }
        }
    }
}

// Covers all 64 eighth-pel phases for the nine block sizes from 2x2 to 8x8.
TEST(McAltivec, ChromaEqualsPortableAndWritesOnlyItsBlock)
{
    SKIP_WITHOUT_ALTIVEC();
    mc_tables t;
    coef_rng rng(12);
    constexpr int SRC_STRIDE = 48, DST_STRIDE = 32;
    for (int extremes = 0; extremes < 2; extremes++) {
        aligned_bytes src(SRC_STRIDE * 32, 0, 0);
        fill_plane(src.data, SRC_STRIDE * 32, rng, extremes);
        for (int w : {2, 4, 8}) {
            for (int h : {2, 4, 8}) {
                for (int mx = 0; mx < 8; mx++) {
                    for (int my = 0; my < 8; my++) {
                        const int src_x = 13 + (mx + my) % 4; // varies the source alignment
                        // The low three bits carry the phase and the multiple of 8 moves whole
                        // pels, with each axis's direction set by the other's parity. For mx = 3,
                        // my = 1 this gives mvx = 3 - 8 = -5 and mvy = 1 + 8 = 9.
                        const int mvx = mx + 8 * ((my & 1) ? -1 : 2), mvy = my + 8 * ((mx & 1) ? 1 : -1);
                        // An odd phase sum uses offset 3; even sums use 4 or 0 by bit 1 of mx, so
                        // (1, 0) gives 3, (2, 0) gives 4 and (0, 0) gives 0.
                        const int off = (mx + my) & 1 ? 3 : (mx & 2) ? 4 : 0;
                        aligned_bytes dc(DST_STRIDE * 10, off, 0x5C), dv(DST_STRIDE * 10, off, 0x5C);
                        const uint8_t *s = src.data + 10 * SRC_STRIDE + src_x;
                        t.c.mc_chroma(dc.data + DST_STRIDE, DST_STRIDE, s, SRC_STRIDE, mvx, mvy, w, h);
                        t.v.mc_chroma(dv.data + DST_STRIDE, DST_STRIDE, s, SRC_STRIDE, mvx, mvy, w, h);
                        ASSERT_EQ(memcmp(dc.store.data(), dv.store.data(), dc.store.size()), 0)
                            << "w " << w << " h " << h << " mv " << mvx << "," << mvy << " off " << off;
                    }
                }
            }
        }
    }
}

// The three planes of areas 16, 32 and 48 wide, starting at several
// alignments. The portable filter also writes two V columns either side of
// the area; the vector one writes only the area, so V is compared there and
// its surroundings must keep the guard.
TEST(McAltivec, HpelFilterEqualsPortableOverTheArea)
{
    SKIP_WITHOUT_ALTIVEC();
    mc_tables t;
    coef_rng rng(13);
    // The area covers rows 4 to 10 of 16, which leaves rows above and below for the vertical taps
    // to read and for the guard check.
    constexpr int STRIDE = 96, ROWS = 16, Y0 = 4, H = 7;
    // With the H.264 six-tap weights 1, -5, 20, 20, -5, 1, one pass over 0 and 255 spans -2550 to
    // 10710, and a second pass can reach 42 * 10710 + 10 * 2550 = 475320, beyond 16 bits. The
    // extreme planes push the centre filter towards that range.
    for (int extremes = 0; extremes < 2; extremes++) {
        aligned_bytes src(STRIDE * ROWS, 0, 0);
        fill_plane(src.data, STRIDE * ROWS, rng, extremes);
        for (int w : {16, 32, 48}) {
            for (int x0 : {8, 16, 5, 27}) {
                constexpr size_t N = STRIDE * ROWS;
                // First index: 0 portable, 1 vector. Every output starts as 0x33, the guard value
                // tested outside the area.
                aligned_bytes out[2][3] = {{{N, 0, 0x33}, {N, 0, 0x33}, {N, 0, 0x33}},
                                           {{N, 0, 0x33}, {N, 0, 0x33}, {N, 0, 0x33}}};
                const int at = Y0 * STRIDE + x0;
                t.c.hpel_filter(out[0][0].data + at, out[0][1].data + at, out[0][2].data + at, src.data + at,
                                STRIDE, w, H);
                t.v.hpel_filter(out[1][0].data + at, out[1][1].data + at, out[1][2].data + at, src.data + at,
                                STRIDE, w, H);
                SCOPED_TRACE(testing::Message() << "w " << w << " x0 " << x0 << " extremes " << extremes);
                for (int plane = 0; plane < 3; plane++) {
                    for (int y = 0; y < ROWS; y++) {
                        for (int x = 0; x < STRIDE; x++) {
                            // For w = 16 and x0 = 5 this is columns 5 to 20 of rows 4 to 10.
                            const bool inside = y >= Y0 && y < Y0 + H && x >= x0 && x < x0 + w;
                            const uint8_t got = out[1][plane].data[y * STRIDE + x];
                            if (inside)
                                ASSERT_EQ(got, out[0][plane].data[y * STRIDE + x]) << plane << " " << x << "," << y;
                            else
                                ASSERT_EQ(got, 0x33) << "outside, plane " << plane << " " << x << "," << y;
                        }
                    }
                }
            }
        }
    }
}

// Edges: random, a top row rising 0..255 with a constant left column, both
// constant, and the steepest gradients (one side 0, the other 255).
TEST(PredictAltivec, Plane16x16EqualsPortable)
{
    SKIP_WITHOUT_ALTIVEC();
    ovik_predict_t c[7] = {}, v[7] = {};
    ovik_predict_16x16_init(0, c);
    ovik_predict_16x16_init(OVIK_CPU_ALTIVEC, v);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(c[i] == v[i], i != I_PRED_16x16_P) << i;

    coef_rng rng(14);
    // The predictors take no stride argument, so S must equal the row pitch they have built in.
    constexpr int S = 32;
    for (int kind = 0; kind < 8; kind++) {
        aligned_bytes bc(S * 18, 0, 0), bv(S * 18, 0, 0);
        for (int i = 0; i < S * 18; i++)
            bc.data[i] = (uint8_t)rng.range(0, 255);
        // One row down and 16 columns in, so the top row, left column and corner that prediction
        // reads all lie inside the buffer.
        uint8_t *dc = bc.data + S + 16;
        for (int i = -1; i < 16; i++) {
            // At i = -1 both pointers name the same corner byte, and left is assigned last, so its
            // value stands: the corner is 90 in case 1 and 200 in case 2.
            uint8_t *top = &dc[i - S], *left = &dc[i * S - 1];
            switch (kind) {
            // 17 steps the 16 top samples exactly from 0 to 15 * 17 = 255.
            case 1: *top = (uint8_t)(i < 0 ? 0 : i * 17); *left = 90; break;
            case 2: *top = 40; *left = 200; break;
            // The corner ends up 255 here, so the horizontal gradient sum is 255 * (1 + ... + 7) =
            // 7140 and the vertical one -255 * (1 + ... + 8) = -9180; case 4 flips both signs.
            case 3: *top = i < 8 ? 0 : 255; *left = i < 8 ? 255 : 0; break;
            case 4: *top = i < 8 ? 255 : 0; *left = i < 8 ? 0 : 255; break;
            case 5: *top = 255; *left = 0; break;
            default: break; // random
            }
        }
        // Copied once the edges are set, so both predictors start from identical bytes and any
        // later difference comes from the prediction itself.
        memcpy(bv.store.data(), bc.store.data(), bc.store.size());
        uint8_t *dv = bv.data + S + 16;
        c[I_PRED_16x16_P](dc);
        v[I_PRED_16x16_P](dv);
        EXPECT_EQ(memcmp(bc.store.data(), bv.store.data(), bc.store.size()), 0) << "kind " << kind;
    }
}

} // namespace

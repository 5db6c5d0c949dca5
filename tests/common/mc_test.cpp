// The motion-compensation primitives against the interpolation equations of
// H.264 written plainly, on random and extreme pictures.
#include "common/mc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/pixel.h"
#include "ovik.h"
#include "support/rng.h"

namespace {

using Rng = test_rng; // fixed-seed: the same numbers on every platform

int clip255(int x)
{
    return x < 0 ? 0 : x > 255 ? 255 : x;
}

// A picture with a margin on every side, addressed by (x, y) from its origin.
struct Picture {
    int w, h, margin, stride;
    std::vector<uint8_t> buf;
    Picture(int w_, int h_, int margin_) : w(w_), h(h_), margin(margin_), stride(w_ + 2 * margin_)
    {
        buf.assign((size_t)stride * (h + 2 * margin), 0);
    }
    uint8_t *at(int x, int y) { return &buf[(size_t)(y + margin) * stride + x + margin]; }
    int operator()(int x, int y) const { return buf[(size_t)(y + margin) * stride + x + margin]; }
};

// Fills the whole buffer: mostly random, with runs of 0 and 255 so that the
// filters reach their extremes and clip.
void fill(Picture &p, Rng &rng)
{
    for (auto &v : p.buf) {
        int r = rng.below(8);
        v = r == 0 ? 0 : r == 1 ? 255 : (uint8_t)rng.below(256);
    }
}

// Luma sample interpolation of H.264 from full-pel samples only: G at (x, y),
// the six-tap sums b1 (horizontal), h1 (vertical), j1 (from the b1 sums).
struct LumaRef {
    const Picture &p;
    int tap(int e, int f, int g, int h, int i, int j) const { return e - 5 * f + 20 * g + 20 * h - 5 * i + j; }
    int b1(int x, int y) const { return tap(p(x - 2, y), p(x - 1, y), p(x, y), p(x + 1, y), p(x + 2, y), p(x + 3, y)); }
    int h1(int x, int y) const { return tap(p(x, y - 2), p(x, y - 1), p(x, y), p(x, y + 1), p(x, y + 2), p(x, y + 3)); }
    int b(int x, int y) const { return clip255((b1(x, y) + 16) >> 5); }
    int h(int x, int y) const { return clip255((h1(x, y) + 16) >> 5); }
    int j(int x, int y) const
    {
        int j1 = tap(b1(x, y - 2), b1(x, y - 1), b1(x, y), b1(x, y + 1), b1(x, y + 2), b1(x, y + 3));
        return clip255((j1 + 512) >> 10);
    }
    // The sample at quarter-pel position (4 x + fx, 4 y + fy).
    int sample(int x, int y, int fx, int fy) const
    {
        auto avg = [](int a, int c) { return (a + c + 1) >> 1; };
        const int G = p(x, y);
        switch (fx * 4 + fy) {
        case 0: return G;
        case 1: return avg(G, h(x, y)); // d
        case 2: return h(x, y);
        case 3: return avg(p(x, y + 1), h(x, y)); // n
        case 4: return avg(G, b(x, y)); // a
        case 5: return avg(b(x, y), h(x, y)); // e
        case 6: return avg(h(x, y), j(x, y)); // i
        case 7: return avg(h(x, y), b(x, y + 1)); // p
        case 8: return b(x, y);
        case 9: return avg(b(x, y), j(x, y)); // f
        case 10: return j(x, y);
        case 11: return avg(j(x, y), b(x, y + 1)); // q
        case 12: return avg(p(x + 1, y), b(x, y)); // c
        case 13: return avg(b(x, y), h(x + 1, y)); // g
        case 14: return avg(j(x, y), h(x + 1, y)); // k
        default: return avg(h(x + 1, y), b(x, y + 1)); // r
        }
    }
};

// The four planes of a random picture: the half-pel planes come from the
// filter over every position whose taps stay inside the picture's buffer.
struct Planes {
    Picture full, hh, hv, hc;
    uint8_t *planes[4];
    Planes(int w, int h, int margin, Rng &rng)
        : full(w, h, margin), hh(w, h, margin), hv(w, h, margin), hc(w, h, margin)
    {
        fill(full, rng);
        int m = margin - 5;
        ovik_hpel_filter(hh.at(-m, -m), hv.at(-m, -m), hc.at(-m, -m), full.at(-m, -m), full.stride, w + 2 * m,
                         h + 2 * m);
    }
    // The planes at full-pel position (x, y).
    void at(int x, int y, uint8_t *out[4])
    {
        out[0] = full.at(x, y);
        out[1] = hh.at(x, y);
        out[2] = hv.at(x, y);
        out[3] = hc.at(x, y);
    }
};

}  // namespace

TEST(Mc, HalfPelFilterMatchesSixTap)
{
    Rng rng(1);
    Picture src(40, 20, 8);
    fill(src, rng);
    Picture h(40, 20, 8), v(40, 20, 8), c(40, 20, 8);
    // Mark the destinations so that the columns written can be checked.
    std::fill(v.buf.begin(), v.buf.end(), 7);
    std::fill(h.buf.begin(), h.buf.end(), 7);
    ovik_hpel_filter(h.at(1, 0), v.at(1, 0), c.at(1, 0), src.at(1, 0), src.stride, 36, 20);
    LumaRef ref{src};
    for (int y = 0; y < 20; y++) {
        for (int x = 1; x < 37; x++) {
            ASSERT_EQ(h(x, y), ref.b(x, y)) << x << "," << y;
            ASSERT_EQ(v(x, y), ref.h(x, y)) << x << "," << y;
            ASSERT_EQ(c(x, y), ref.j(x, y)) << x << "," << y;
        }
        // V is also written two columns left and three right of the span.
        for (int x : {-1, 0, 37, 38, 39})
            EXPECT_EQ(v(x, y), ref.h(x, y)) << x << "," << y;
        EXPECT_EQ(v(-2, y), 7);
        EXPECT_EQ(v(40, y), 7);
        EXPECT_EQ(h(0, y), 7);
        EXPECT_EQ(h(37, y), 7);
    }
}

TEST(Mc, HalfPelFilterWideRows)
{
    // Wider than one pass of the centre filter's stack buffer, so the passes
    // must join seamlessly.
    Rng rng(2);
    const int w = 700;
    Picture src(w, 3, 8), h(w, 3, 8), v(w, 3, 8), c(w, 3, 8);
    fill(src, rng);
    ovik_hpel_filter(h.at(0, 0), v.at(0, 0), c.at(0, 0), src.at(0, 0), src.stride, w, 3);
    LumaRef ref{src};
    for (int y = 0; y < 3; y++)
        for (int x = -2; x < w + 3; x++) {
            ASSERT_EQ(v(x, y), ref.h(x, y)) << x;
            if (x >= 0 && x < w) {
                ASSERT_EQ(h(x, y), ref.b(x, y)) << x;
                ASSERT_EQ(c(x, y), ref.j(x, y)) << x;
            }
        }
}

TEST(Mc, HalfPelStepEdge)
{
    // Rows 0 left of column 8 and 255 from column 8 on.
    Picture src(16, 1, 8), h(16, 1, 8), v(16, 1, 8), c(16, 1, 8);
    for (int y = -8; y < 9; y++)
        for (int x = -8; x < 24; x++)
            *src.at(x, y) = x < 8 ? 0 : 255;
    ovik_hpel_filter(h.at(0, 0), v.at(0, 0), c.at(0, 0), src.at(0, 0), src.stride, 16, 1);
    EXPECT_EQ(h(7, 0), 128);
    EXPECT_EQ(h(6, 0), 0);
    EXPECT_EQ(h(8, 0), 255);
    for (int x = 0; x < 16; x++)
        EXPECT_EQ(v(x, 0), src(x, 0)) << x;
}

TEST(Mc, LumaEveryPhaseAndSize)
{
    Rng rng(3);
    Planes pl(48, 48, 24, rng);
    LumaRef ref{pl.full};
    ovik_mc_functions mc{};
    ovik_mc_init(0, &mc);
    uint8_t dst[32 * 20];
    uint8_t *src[4];
    // Block sizes of the partition size index, and the widths of the subpel search.
    const int sizes[][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}, {20, 20}, {12, 12}};
    for (auto sz : sizes) {
        const int bw = sz[0], bh = sz[1];
        for (int trial = 0; trial < 40; trial++) {
            // Block positions and vectors, negative ones included, that keep
            // every read inside the filtered area.
            const int bx = rng.below(8), by = rng.below(8);
            const int mvx = rng.below(8 * 16 + 1) - 64, mvy = rng.below(8 * 16 + 1) - 64;
            pl.at(bx, by, src);
            memset(dst, 0xAA, sizeof(dst));
            mc.mc_luma(dst, 32, src, pl.full.stride, mvx, mvy, bw, bh);
            int stride = 32;
            uint8_t gr_dst[32 * 20];
            uint8_t *p = mc.get_ref(gr_dst, &stride, src, pl.full.stride, mvx, mvy, bw, bh);
            const bool hpel_only = !(mvx & 1) && !(mvy & 1);
            EXPECT_EQ(p == gr_dst, !hpel_only);
            EXPECT_EQ(stride, hpel_only ? pl.full.stride : 32);
            for (int y = 0; y < bh; y++) {
                for (int x = 0; x < bw; x++) {
                    const int fx = bx * 4 + mvx + 4 * x, fy = by * 4 + mvy + 4 * y;
                    // Split into the full-pel sample and the phase with floor division.
                    const int xi = fx >> 2, yi = fy >> 2;
                    const int want = ref.sample(xi, yi, fx & 3, fy & 3);
                    ASSERT_EQ(dst[y * 32 + x], want) << bw << "x" << bh << " mv " << mvx << "," << mvy;
                    ASSERT_EQ(p[y * stride + x], want) << bw << "x" << bh << " mv " << mvx << "," << mvy;
                }
                // Nothing beyond the block.
                for (int x = bw; x < 32; x++)
                    ASSERT_EQ(dst[y * 32 + x], 0xAA);
            }
        }
    }
}

TEST(Mc, LumaPhaseTable)
{
    // Every phase of the 16 at one block, vectors -1..-4 and 0..3 of either sign,
    // so each phase is met with a negative and a positive integer part.
    Rng rng(4);
    Planes pl(24, 24, 16, rng);
    LumaRef ref{pl.full};
    uint8_t *src[4];
    pl.at(4, 4, src);
    uint8_t dst[8 * 8];
    for (int mvy = -8; mvy < 8; mvy++)
        for (int mvx = -8; mvx < 8; mvx++) {
            ovik_mc_luma(dst, 8, src, pl.full.stride, mvx, mvy, 8, 8);
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) {
                    const int fx = 16 + mvx + 4 * x, fy = 16 + mvy + 4 * y;
                    ASSERT_EQ(dst[y * 8 + x], ref.sample(fx >> 2, fy >> 2, fx & 3, fy & 3)) << mvx << "," << mvy;
                }
        }
    // Full-pel: get_ref hands out the plane itself.
    int stride = 8;
    EXPECT_EQ(ovik_mc_get_ref(dst, &stride, src, pl.full.stride, 0, 0, 8, 8), src[0]);
    EXPECT_EQ(stride, pl.full.stride);
    stride = 8;
    EXPECT_EQ(ovik_mc_get_ref(dst, &stride, src, pl.full.stride, 2, 0, 8, 8), src[1]);
    stride = 8;
    EXPECT_EQ(ovik_mc_get_ref(dst, &stride, src, pl.full.stride, 0, 2, 8, 8), src[2]);
    stride = 8;
    EXPECT_EQ(ovik_mc_get_ref(dst, &stride, src, pl.full.stride, 2, 2, 8, 8), src[3]);
    stride = 8;
    EXPECT_EQ(ovik_mc_get_ref(dst, &stride, src, pl.full.stride, -4, -4, 8, 8), src[0] - pl.full.stride - 1);
}

TEST(Mc, ChromaEveryPhase)
{
    Rng rng(5);
    Picture p(24, 24, 16);
    fill(p, rng);
    ovik_mc_functions mc{};
    ovik_mc_init(0, &mc);
    uint8_t dst[16 * 16];
    const int sizes[][2] = {{8, 8}, {8, 4}, {4, 8}, {4, 4}, {4, 2}, {2, 4}, {2, 2}};
    for (auto sz : sizes)
        for (int mvy = -12; mvy < 12; mvy++)
            for (int mvx = -12; mvx < 12; mvx++) {
                memset(dst, 0xAA, sizeof(dst));
                mc.mc_chroma(dst, 16, p.at(6, 6), p.stride, mvx, mvy, sz[0], sz[1]);
                const int dx = mvx & 7, dy = mvy & 7;
                for (int y = 0; y < sz[1]; y++)
                    for (int x = 0; x < 16; x++) {
                        if (x >= sz[0]) {
                            ASSERT_EQ(dst[y * 16 + x], 0xAA);
                            continue;
                        }
                        const int xi = 6 + x + (mvx >> 3), yi = 6 + y + (mvy >> 3);
                        const int want = ((8 - dx) * (8 - dy) * p(xi, yi) + dx * (8 - dy) * p(xi + 1, yi) +
                                          (8 - dx) * dy * p(xi, yi + 1) + dx * dy * p(xi + 1, yi + 1) + 32) >>
                                         6;
                        ASSERT_EQ(dst[y * 16 + x], want) << sz[0] << "x" << sz[1] << " mv " << mvx << "," << mvy;
                    }
            }
    // The centre phase of a 2-wide block: (16 (s0 + s1 + t0 + t1) + 32) >> 6.
    Picture q(4, 4, 4);
    *q.at(0, 0) = 10;
    *q.at(1, 0) = 20;
    *q.at(0, 1) = 30;
    *q.at(1, 1) = 41;
    mc.mc_chroma(dst, 16, q.at(0, 0), q.stride, 4, 4, 2, 1);
    EXPECT_EQ(dst[0], (16 * (10 + 20 + 30 + 41) + 32) >> 6);
}

TEST(Mc, AverageWeights)
{
    ovik_mc_functions mc{};
    ovik_mc_init(0, &mc);
    const int dims[10][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}, {4, 2}, {2, 4}, {2, 2}};
    Rng rng(6);
    uint8_t a[16 * 24], b[16 * 24], dst[32 * 17];
    for (int i = 0; i < 10; i++) {
        for (int w : {32, 0, 64, 16, 48, 80, -16, 100, -40, 21}) {
            for (auto &v : a)
                v = rng.below(4) ? (uint8_t)rng.below(256) : 255;
            for (auto &v : b)
                v = rng.below(4) ? (uint8_t)rng.below(256) : 0;
            memset(dst, 0xAA, sizeof(dst));
            mc.avg[i](dst, 32, a, 16, b, 16, w);
            for (int y = 0; y < dims[i][1] + 1; y++)
                for (int x = 0; x < 32; x++) {
                    uint8_t got = dst[y * 32 + x];
                    if (x >= dims[i][0] || y >= dims[i][1]) {
                        ASSERT_EQ(got, 0xAA);
                        continue;
                    }
                    int pa = a[y * 16 + x], pb = b[y * 16 + x];
                    int want = w == 32 ? (pa + pb + 1) >> 1 : clip255((pa * w + pb * (64 - w) + 32) >> 6);
                    ASSERT_EQ(got, want) << "size " << i << " weight " << w;
                }
        }
    }
    // The extremes of the weights: the first source carries the weight.
    uint8_t white[16 * 16], black[16 * 16];
    memset(white, 255, sizeof(white));
    memset(black, 0, sizeof(black));
    struct { int w, want; } cases[] = {{32, 128}, {64, 255}, {80, 255}, {-16, 0}, {0, 0}};
    for (auto c : cases) {
        mc.avg[PIXEL_16x16](dst, 32, white, 16, black, 16, c.w);
        EXPECT_EQ(dst[0], c.want) << c.w;
        EXPECT_EQ(dst[15 * 32 + 15], c.want) << c.w;
    }
}

TEST(Mc, CopiesAndTableSlots)
{
    ovik_mc_functions mc{};
    ovik_mc_init(0, &mc);
    EXPECT_EQ(mc.copy[PIXEL_16x8], nullptr);
    EXPECT_EQ(mc.copy[PIXEL_8x16], nullptr);
    EXPECT_EQ(mc.copy[PIXEL_8x4], nullptr);
    EXPECT_EQ(mc.copy[PIXEL_4x8], nullptr);
    EXPECT_EQ(mc.mc_luma, &ovik_mc_luma);
    EXPECT_EQ(mc.hpel_filter, &ovik_hpel_filter);
    // The AltiVec flag changes only the four slots that have vector variants,
    // and only in a build that has them.
    ovik_mc_functions with_flag{};
    ovik_mc_init(OVIK_CPU_ALTIVEC, &with_flag);
    EXPECT_EQ(with_flag.mc_luma != mc.mc_luma, HAVE_ALTIVEC == 1);
    with_flag.mc_luma = mc.mc_luma;
    with_flag.get_ref = mc.get_ref;
    with_flag.mc_chroma = mc.mc_chroma;
    with_flag.hpel_filter = mc.hpel_filter;
    EXPECT_EQ(memcmp(&mc, &with_flag, sizeof(mc)), 0);

    Rng rng(7);
    uint8_t src[40 * 20];
    for (auto &v : src)
        v = (uint8_t)rng.below(256);
    struct { ovik_mc_copy_t f; int w; } copies[] = {
        {mc.copy[PIXEL_16x16], 16}, {mc.copy[PIXEL_8x8], 8}, {mc.copy[PIXEL_4x4], 4}, {mc.copy_16x16_any, 16}};
    for (auto c : copies) {
        uint8_t dst[32 * 18];
        memset(dst, 0xAA, sizeof(dst));
        c.f(dst, 32, src + 3, 40, 17);
        for (int y = 0; y < 18; y++)
            for (int x = 0; x < 32; x++)
                ASSERT_EQ(dst[y * 32 + x], x < c.w && y < 17 ? src[y * 40 + 3 + x] : 0xAA) << c.w;
    }

    // A flipped plane copy: negative source stride from the last row.
    uint8_t dst[24 * 20];
    memset(dst, 0, sizeof(dst));
    mc.plane_copy(dst, 24, src + 19 * 40, -40, 21, 20);
    for (int y = 0; y < 20; y++)
        for (int x = 0; x < 24; x++)
            ASSERT_EQ(dst[y * 24 + x], x < 21 ? src[(19 - y) * 40 + x] : 0);

    uint8_t z[48];
    memset(z, 9, sizeof(z));
    mc.memzero_aligned(z, 32);
    for (int i = 0; i < 48; i++)
        EXPECT_EQ(z[i], i < 32 ? 0 : 9);
    mc.memcpy_aligned(z, src, 48);
    EXPECT_EQ(memcmp(z, src, 48), 0);
    mc.prefetch_fenc(src, 40, src, 20, 0);
    mc.prefetch_ref(src, 40, 1);
}

TEST(Mc, LowresCore)
{
    // The 2x2 example: m(m(10, 12), m(11, 13)) = m(11, 12) = 12.
    uint8_t tiny[3 * 4] = {10, 11, 0, 0, 12, 13, 0, 0, 0, 0, 0, 0};
    uint8_t o[4];
    ovik_frame_init_lowres_core(tiny, o, o + 1, o + 2, o + 3, 4, 4, 1, 1);
    EXPECT_EQ(o[0], 12);

    Rng rng(8);
    Picture src(2 * 20 + 1, 2 * 12 + 1, 0);
    fill(src, rng);
    Picture d0(20, 12, 0), dh(20, 12, 0), dv(20, 12, 0), dc(20, 12, 0);
    ovik_frame_init_lowres_core(src.at(0, 0), d0.at(0, 0), dh.at(0, 0), dv.at(0, 0), dc.at(0, 0), src.stride,
                                d0.stride, 20, 12);
    auto m = [](int a, int b) { return (a + b + 1) >> 1; };
    Picture *planes[4] = {&d0, &dh, &dv, &dc};
    for (int k = 0; k < 4; k++) {
        const int dx = k & 1, dy = k >> 1;
        for (int y = 0; y < 12; y++)
            for (int x = 0; x < 20; x++) {
                const int sx = 2 * x + dx, sy = 2 * y + dy;
                const int want = m(m(src(sx, sy), src(sx, sy + 1)), m(src(sx + 1, sy), src(sx + 1, sy + 1)));
                ASSERT_EQ((*planes[k])(x, y), want) << k << " " << x << "," << y;
            }
    }
}

TEST(Mc, SizeToPartition)
{
    const int dims[7][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(ovik_size2pixel[dims[i][1] / 4][dims[i][0] / 4], i);
}

// The AltiVec luma loop-filter kernels (strengths 1 to 3) against the
// portable ones, on edges that the filter takes (smooth sides, small steps),
// edges it refuses, steps that clip at 0 and 255, and every threshold and tc0
// the tables hold; the vertical-edge kernel at every edge column of a
// macroblock and at strides that move the rows' alignment.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/deblock.h"
#include "support/coef_support.h"
#include "tests/common/altivec/altivec_support.h"

namespace {

struct deblock_tables {
    ovik_deblock_functions c{}, v{};
    deblock_tables()
    {
        ovik_deblock_init(0, &c);
        ovik_deblock_init(OVIK_CPU_ALTIVEC, &v);
    }
};

TEST(DeblockAltivec, InitReplacesTheTwoLumaKernelsOnly)
{
    SKIP_WITHOUT_ALTIVEC();
    deblock_tables t;
    EXPECT_NE(t.c.deblock_v_luma, t.v.deblock_v_luma);
    EXPECT_NE(t.c.deblock_h_luma, t.v.deblock_h_luma);
    EXPECT_EQ(t.c.deblock_v_chroma, t.v.deblock_v_chroma);
    EXPECT_EQ(t.c.deblock_h_chroma, t.v.deblock_h_chroma);
    EXPECT_EQ(t.c.deblock_v_luma_intra, t.v.deblock_v_luma_intra);
    EXPECT_EQ(t.c.deblock_h_luma_intra, t.v.deblock_h_luma_intra);
    EXPECT_EQ(t.c.deblock_v_chroma_intra, t.v.deblock_v_chroma_intra);
    EXPECT_EQ(t.c.deblock_h_chroma_intra, t.v.deblock_h_chroma_intra);
}

// One line across the edge (p3 .. q3 at across * -4 .. 3). Kinds: smooth
// sides with a small step (the filter runs), random (it mostly refuses), and
// smooth near 0 or 255 with a large step (the clip of p0 and q0).
void fill_line(uint8_t *q0, int across, int kind, coef_rng &rng)
{
    int base = rng.range(0, 255), step = rng.range(-12, 12), noise = rng.range(0, 6);
    if (kind == 2) {
        base = rng.next() & 1 ? rng.range(0, 6) : rng.range(249, 255);
        step = base < 128 ? rng.range(20, 120) : -rng.range(20, 120);
    }
    for (int k = -4; k < 4; k++) {
        int v = kind == 1 ? rng.range(0, 255) : base + (k >= 0 ? step : 0) + rng.range(-noise, noise);
        q0[k * across] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

struct edge_params {
    int alpha, beta;
    int8_t tc0[4];
};

edge_params pick_params(coef_rng &rng, int rep)
{
    edge_params e;
    e.alpha = rep % 7 == 0 ? 255 : rng.range(0, 255);
    e.beta = rep % 5 == 0 ? 18 : rng.range(0, 18);
    for (auto &t : e.tc0)
        t = (int8_t)(rng.range(0, 5) == 0 ? -1 : rng.range(0, 27));
    if (rep == 1)
        e.tc0[0] = e.tc0[1] = e.tc0[2] = e.tc0[3] = -1;
    if (rep == 2) {
        const int8_t mixed[4] = {0, -1, 25, 3};
        memcpy(e.tc0, mixed, 4);
    }
    return e;
}

TEST(DeblockAltivec, HorizontalEdgeEqualsPortable)
{
    SKIP_WITHOUT_ALTIVEC();
    deblock_tables t;
    coef_rng rng(41);
    int filtered = 0;
    for (int stride : {16, 32, 48, 64}) {
        for (int rep = 0; rep < 150; rep++) {
            const size_t n = (size_t)stride * 10;
            aligned_bytes a(n, 0, 0), b(n, 0, 0);
            for (size_t i = 0; i < n; i++)
                a.data[i] = (uint8_t)rng.range(0, 255);
            uint8_t *pix = a.data + 4 * stride;
            for (int x = 0; x < 16; x++)
                fill_line(pix + x, stride, rep % 3, rng);
            memcpy(b.data, a.data, n);
            const std::vector<uint8_t> before(a.data, a.data + n);
            const edge_params e = pick_params(rng, rep);
            t.c.deblock_v_luma(pix, stride, e.alpha, e.beta, e.tc0);
            t.v.deblock_v_luma(b.data + 4 * stride, stride, e.alpha, e.beta, e.tc0);
            ASSERT_EQ(memcmp(a.data, b.data, n), 0) << "stride " << stride << " rep " << rep;
            filtered += memcmp(a.data, before.data(), n) != 0;
            if (rep == 2) {
                // tc0 {0, -1, 25, 3}: samples 4..7 of every line keep their values.
                for (int y = 0; y < 10; y++)
                    ASSERT_EQ(memcmp(b.data + y * stride + 4, &before[y * stride + 4], 4), 0) << "line " << y;
            }
        }
    }
    EXPECT_GT(filtered, 200) << "the fixtures must make the filter run";
}

TEST(DeblockAltivec, VerticalEdgeEqualsPortableAtEveryColumnAndStride)
{
    SKIP_WITHOUT_ALTIVEC();
    deblock_tables t;
    coef_rng rng(42);
    int filtered = 0;
    for (int stride : {24, 32, 40, 48}) {
        for (int col : {4, 8, 12, 16}) {
            for (int rep = 0; rep < 60; rep++) {
                std::vector<uint8_t> a((size_t)stride * 20 + 32), b;
                for (auto &v : a)
                    v = (uint8_t)rng.range(0, 255);
                // Rows start at stride * y + 16 of a buffer the vector code may
                // only read in whole aligned blocks: it has slack either side.
                uint8_t *pix = a.data() + 2 * stride + 16 + col;
                const int kind = rep % 3;
                for (int y = 0; y < 16; y++)
                    fill_line(pix + y * stride, 1, kind, rng);
                const std::vector<uint8_t> before = a;
                b = a;
                // (b's rows have their own alignment: the kernel accepts any.)
                const edge_params e = pick_params(rng, rep);
                t.c.deblock_h_luma(pix, stride, e.alpha, e.beta, e.tc0);
                t.v.deblock_h_luma(b.data() + (pix - a.data()), stride, e.alpha, e.beta, e.tc0);
                ASSERT_EQ(a, b) << "stride " << stride << " col " << col << " rep " << rep;
                filtered += a != before;
                if (rep == 1) {
                    ASSERT_EQ(b, before) << "all tc0 negative";
                }
                if (rep == 2) {
                    for (int y = 4; y < 8; y++) {
                        const size_t at = (size_t)(pix - a.data()) + (size_t)(y * stride) - 4;
                        ASSERT_EQ(memcmp(&b[at], &before[at], 8), 0) << "segment with tc0 -1, row " << y;
                    }
                }
            }
        }
    }
    EXPECT_GT(filtered, 300) << "the fixtures must make the filter run";
}

} // namespace

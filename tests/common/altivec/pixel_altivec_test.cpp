// The AltiVec block metrics against their portable twins: which slots the
// vector init replaces, and equal values on random and extreme samples at
// every byte offset of either operand, with strides that keep one, two or
// sixteen row alignments (and negative and zero strides).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/cpu.h"
#include "common/pixel.h"
#include "ovik.h"
#include "support/rng.h"
#if HAVE_ALTIVEC
#include "common/altivec/pixel.h"
#endif

namespace {

using rng = test_rng; // fixed-seed: identical on every platform

enum pattern { RANDOM, ZERO, FULL, COLUMNS, COLUMNS_INVERTED, BANDS, RANDOM_EXTREME };

// A 16-byte aligned field of samples; blocks start near its middle, so rows
// may lie either side of the start (negative strides).
struct field {
    static constexpr int size = 4096, middle = 2048;
    std::vector<uint8_t> storage;
    uint8_t *base;
    field(pattern p, uint32_t seed) : storage(size + 16)
    {
        base = storage.data() + ((16 - ((uintptr_t)storage.data() & 15)) & 15);
        fill(p, seed);
    }
    void fill(pattern p, uint32_t seed)
    {
        rng r(seed);
        for (int i = 0; i < size; i++) {
            uint8_t v = 0;
            switch (p) {
            case RANDOM: v = (uint8_t)(r.next() >> 24); break;
            case ZERO: v = 0; break;
            case FULL: v = 255; break;
            case COLUMNS: v = (i & 1) ? 255 : 0; break;
            case COLUMNS_INVERTED: v = (i & 1) ? 0 : 255; break;
            case BANDS: v = ((i >> 4) & 1) ? 255 : 0; break;
            case RANDOM_EXTREME: v = (r.next() >> 31) ? 255 : 0; break;
            }
            base[i] = v;
        }
    }
    uint8_t *at(int offset) { return base + middle + offset; }
};

bool vector_unit()
{
#if HAVE_ALTIVEC
    return (ovik_cpu_detect() & OVIK_CPU_ALTIVEC) != 0;
#else
    return false;
#endif
}

struct PixelAltivec : ::testing::Test {
    ovik_pixel_functions c, v;  // portable and vector tables
    void SetUp() override
    {
        if (!vector_unit())
            GTEST_SKIP() << "no AltiVec on this processor or in this build";
        ovik_pixel_init(0, &c);
        ovik_pixel_init(OVIK_CPU_ALTIVEC, &v);
    }
};

// The 15 single-block variants, found through the slots they fill.
struct single {
    std::string name;
    int w, h;
    ovik_pixel_cmp_t ref, vec;
};

std::vector<single> single_variants(const ovik_pixel_functions &c, const ovik_pixel_functions &v)
{
    std::vector<single> out;
    const char *names[] = {"16x16", "16x8", "8x16", "8x8", "8x4", "4x8", "4x4"};
    auto add = [&](const char *family, const ovik_pixel_cmp_t *cs, const ovik_pixel_cmp_t *vs, int i) {
        out.push_back({std::string(family) + " " + names[i], ovik_pixel_size[i].w, ovik_pixel_size[i].h,
                       cs[i], vs[i]});
    };
    for (int i : {PIXEL_16x16, PIXEL_16x8, PIXEL_8x16, PIXEL_8x8})
        add("sad", c.sad, v.sad, i);
    for (int i = 0; i < 7; i++)
        add("satd", c.satd, v.satd, i);
    for (int i : {PIXEL_16x16, PIXEL_8x8}) {
        add("ssd", c.ssd, v.ssd, i);
        add("sa8d", c.sa8d, v.sa8d, i);
    }
    return out;
}

// Stride pairs: both a multiple of 16; multiples of 8 only (two alignments of
// rows); odd (a new alignment every row); negative; zero (a flat block read
// over and over, as the psychovisual costs do against zero).
const int stride_pairs[][2] = {{16, 16}, {32, 64}, {24, 40}, {72, 24}, {17, 35}, {-32, 24}, {19, 0}, {0, 16}};

struct pattern_pair {
    pattern a, b;
    bool all_offsets;  // every pair of offsets, else offsets o and (5o + 7) & 15
};
const pattern_pair pattern_pairs[] = {
    {RANDOM, RANDOM, true},          {FULL, ZERO, false},         {ZERO, FULL, false},
    {COLUMNS, COLUMNS_INVERTED, false}, {BANDS, COLUMNS, false},     {RANDOM_EXTREME, RANDOM_EXTREME, false},
};

TEST(PixelAltivecSlots, TwentyFourSlotsReplacedOthersPortable)
{
#if HAVE_ALTIVEC
    // Storing pointers runs no vector code: this holds on any PowerPC model.
    ovik_pixel_functions c, v, expected;
    ovik_pixel_init(0, &c);
    ovik_pixel_init(OVIK_CPU_ALTIVEC, &v);
    expected = c;
    expected.sad[PIXEL_16x16] = ovik_pixel_sad_16x16_altivec;
    expected.sad[PIXEL_16x8] = ovik_pixel_sad_16x8_altivec;
    expected.sad[PIXEL_8x16] = ovik_pixel_sad_8x16_altivec;
    expected.sad[PIXEL_8x8] = ovik_pixel_sad_8x8_altivec;
    expected.ssd[PIXEL_16x16] = ovik_pixel_ssd_16x16_altivec;
    expected.ssd[PIXEL_8x8] = ovik_pixel_ssd_8x8_altivec;
    expected.satd[PIXEL_16x16] = ovik_pixel_satd_16x16_altivec;
    expected.satd[PIXEL_16x8] = ovik_pixel_satd_16x8_altivec;
    expected.satd[PIXEL_8x16] = ovik_pixel_satd_8x16_altivec;
    expected.satd[PIXEL_8x8] = ovik_pixel_satd_8x8_altivec;
    expected.satd[PIXEL_8x4] = ovik_pixel_satd_8x4_altivec;
    expected.satd[PIXEL_4x8] = ovik_pixel_satd_4x8_altivec;
    expected.satd[PIXEL_4x4] = ovik_pixel_satd_4x4_altivec;
    expected.sa8d[PIXEL_16x16] = ovik_pixel_sa8d_16x16_altivec;
    expected.sa8d[PIXEL_8x8] = ovik_pixel_sa8d_8x8_altivec;
    expected.ssim_4x4x2_core = ovik_ssim_4x4x2_core_altivec;
    expected.sad_x3[PIXEL_16x16] = ovik_pixel_sad_x3_16x16_altivec;
    expected.sad_x3[PIXEL_16x8] = ovik_pixel_sad_x3_16x8_altivec;
    expected.sad_x3[PIXEL_8x16] = ovik_pixel_sad_x3_8x16_altivec;
    expected.sad_x3[PIXEL_8x8] = ovik_pixel_sad_x3_8x8_altivec;
    expected.sad_x4[PIXEL_16x16] = ovik_pixel_sad_x4_16x16_altivec;
    expected.sad_x4[PIXEL_16x8] = ovik_pixel_sad_x4_16x8_altivec;
    expected.sad_x4[PIXEL_8x16] = ovik_pixel_sad_x4_8x16_altivec;
    expected.sad_x4[PIXEL_8x8] = ovik_pixel_sad_x4_8x8_altivec;
    // Byte for byte: mbcmp_sad, the ads copies and every unlisted slot stay portable.
    EXPECT_EQ(std::memcmp(&v, &expected, sizeof v), 0);
    EXPECT_EQ(std::memcmp(v.mbcmp_sad, c.sad, sizeof v.mbcmp_sad), 0);
    // The flag is the only thing the init looks at.
    ovik_pixel_functions other;
    ovik_pixel_init(~(uint32_t)OVIK_CPU_ALTIVEC, &other);
    EXPECT_EQ(std::memcmp(&other, &c, sizeof c), 0);
#else
    GTEST_SKIP() << "no AltiVec variants in this build";
#endif
}

TEST_F(PixelAltivec, SingleBlockMetricsEqualPortableAtEveryOffsetAndStride)
{
    for (const single &f : single_variants(c, v))
        for (const pattern_pair &pp : pattern_pairs) {
            field a(pp.a, 11), b(pp.b, 23);
            for (const auto &sp : stride_pairs)
                for (int o1 = 0; o1 < 16; o1++)
                    for (int k = 0; k < (pp.all_offsets ? 16 : 2); k++) {
                        int o2 = pp.all_offsets ? k : k ? (5 * o1 + 7) & 15 : o1;
                        const uint8_t *p1 = a.at(o1), *p2 = b.at(o2);
                        int want = f.ref(p1, sp[0], p2, sp[1]);
                        int got = f.vec(p1, sp[0], p2, sp[1]);
                        ASSERT_EQ(got, want) << f.name << " patterns " << pp.a << "/" << pp.b << " strides "
                                             << sp[0] << "/" << sp[1] << " offsets " << o1 << "/" << o2;
                    }
        }
}

// All the energy in the DC coefficients: the values the metrics' formulas give.
TEST_F(PixelAltivec, FullAgainstZeroGivesTheDcValues)
{
    field full(FULL, 1), zero(ZERO, 1);
    struct {
        ovik_pixel_cmp_t f, ref;
        int expected;
    } cases[] = {
        {v.sad[PIXEL_16x16], c.sad[PIXEL_16x16], 255 * 256},
        {v.sad[PIXEL_8x8], c.sad[PIXEL_8x8], 255 * 64},
        {v.ssd[PIXEL_16x16], c.ssd[PIXEL_16x16], 255 * 255 * 256},
        {v.ssd[PIXEL_8x8], c.ssd[PIXEL_8x8], 255 * 255 * 64},
        {v.satd[PIXEL_4x4], c.satd[PIXEL_4x4], 2040},
        {v.satd[PIXEL_8x4], c.satd[PIXEL_8x4], 2 * 2040},
        {v.satd[PIXEL_16x16], c.satd[PIXEL_16x16], 16 * 2040},
        {v.sa8d[PIXEL_8x8], c.sa8d[PIXEL_8x8], 4080},
        {v.sa8d[PIXEL_16x16], c.sa8d[PIXEL_16x16], 4 * 4080},
    };
    for (auto &t : cases) {
        EXPECT_EQ(t.f(full.at(0), 16, zero.at(3), 24), t.expected);
        EXPECT_EQ(t.f(zero.at(5), 32, full.at(0), 16), t.expected);
        EXPECT_EQ(t.ref(full.at(0), 16, zero.at(3), 24), t.expected);
    }
}

// The unaligned loads pick up bytes before and after every row; they must
// not reach the result.
TEST_F(PixelAltivec, BytesAroundTheBlockDoNotCount)
{
    for (const single &f : single_variants(c, v))
        for (int o = 0; o < 16; o += 5) {
            field a(RANDOM, 5), b(RANDOM, 6);
            const int stride = 48;
            int first = f.vec(a.at(o), stride, b.at(o + 1), stride);
            // Everything outside the block's own bytes of both operands changes.
            for (field *fl : {&a, &b}) {
                int off = fl == &a ? o : o + 1;
                std::vector<uint8_t> keep(f.h * f.w);
                for (int y = 0; y < f.h; y++)
                    std::memcpy(&keep[y * f.w], fl->at(off + y * stride), f.w);
                fl->fill(fl == &a ? FULL : ZERO, 0);
                for (int y = 0; y < f.h; y++)
                    std::memcpy(fl->at(off + y * stride), &keep[y * f.w], f.w);
            }
            EXPECT_EQ(f.vec(a.at(o), stride, b.at(o + 1), stride), first) << f.name << " offset " << o;
        }
}

TEST_F(PixelAltivec, MultiCandidateSadEqualsPortable)
{
    // The encode block has rows 16 bytes apart: 0 and 8 are the offsets the
    // encoder uses, the others are accepted too.
    const int fenc_offsets[] = {0, 8, 3, 13};
    const int strides[] = {16, 32, 24, 40, 72, 17, -24, 0};
    const pattern_pair pairs[] = {{RANDOM, RANDOM, true}, {FULL, ZERO, true}, {COLUMNS, BANDS, true}};
    for (const pattern_pair &pp : pairs) {
        field enc(pp.a, 3), ref(pp.b, 4);
        for (int i : {PIXEL_16x16, PIXEL_16x8, PIXEL_8x16, PIXEL_8x8})
            for (int fo : fenc_offsets)
                for (int stride : strides)
                    for (int o = 0; o < 16; o++) {
                        const uint8_t *fenc = enc.at(fo);
                        // Candidates at different offsets, spread over the field.
                        const uint8_t *p[4];
                        for (int k = 0; k < 4; k++)
                            p[k] = ref.at(((o + 5 * k) & 15) + 16 * (3 * k - 5) * (k & 1));
                        int want3[3], got3[3] = {-1, -1, -1}, want4[4], got4[5] = {-1, -1, -1, -1, -7};
                        c.sad_x3[i](fenc, p[0], p[1], p[2], stride, want3);
                        v.sad_x3[i](fenc, p[0], p[1], p[2], stride, got3);
                        c.sad_x4[i](fenc, p[0], p[1], p[2], p[3], stride, want4);
                        v.sad_x4[i](fenc, p[0], p[1], p[2], p[3], stride, got4);
                        std::string where = "size " + std::to_string(i) + " fenc offset " + std::to_string(fo) +
                                            " stride " + std::to_string(stride) + " offset " + std::to_string(o);
                        for (int k = 0; k < 3; k++)
                            ASSERT_EQ(got3[k], want3[k]) << where << " candidate " << k;
                        for (int k = 0; k < 4; k++)
                            ASSERT_EQ(got4[k], want4[k]) << where << " candidate " << k;
                        ASSERT_EQ(got4[4], -7) << "wrote past the fourth score";
                    }
    }
}

TEST_F(PixelAltivec, SsimSumsEqualPortable)
{
    const int stride_list[][2] = {{16, 16}, {32, 24}, {17, 35}, {-40, 64}};
    const pattern_pair pairs[] = {{RANDOM, RANDOM, true}, {FULL, FULL, true}, {FULL, ZERO, true},
                                  {COLUMNS, COLUMNS_INVERTED, true}};
    for (const pattern_pair &pp : pairs) {
        field a(pp.a, 8), b(pp.b, 9);
        for (const auto &sp : stride_list)
            for (int o1 = 0; o1 < 16; o1++)
                for (int o2 = 0; o2 < 16; o2 += 3) {
                    int want[2][4], got[2][4];
                    c.ssim_4x4x2_core(a.at(o1), sp[0], b.at(o2), sp[1], want);
                    v.ssim_4x4x2_core(a.at(o1), sp[0], b.at(o2), sp[1], got);
                    ASSERT_EQ(std::memcmp(got, want, sizeof got), 0)
                        << "strides " << sp[0] << "/" << sp[1] << " offsets " << o1 << "/" << o2;
                }
    }
}

// The whole-area SSD tiles with the 16x16 and 8x8 slots; chroma planes have
// strides that are multiples of 8 only.
TEST_F(PixelAltivec, WholeAreaSsdEqualsPortable)
{
    field a(RANDOM, 31), b(RANDOM, 32);
    for (int stride : {48, 40, 56})
        for (int o : {0, 8, 5})
            EXPECT_EQ(ovik_pixel_ssd_wxh(&v, a.at(o), stride, b.at(o), stride, 37, 21),
                      ovik_pixel_ssd_wxh(&c, a.at(o), stride, b.at(o), stride, 37, 21))
                << stride << " " << o;
}

}  // namespace

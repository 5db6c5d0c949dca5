// Frames: geometry, picture copy, lists and pool, border expansion, the
// half-pel, integral and half-resolution planes, and row synchronisation.
#include "common/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "common/common.h"
#include "frame_fixture.h"

using frame_fixture::Ctx;
using frame_fixture::Rng;
using frame_fixture::FrameSetup;

namespace {

int clampi(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

int clip255(int x)
{
    return x < 0 ? 0 : x > 255 ? 255 : x;
}

// One draw in eight gives 0 and one in eight gives 255; the other draws are random bytes.
// Neighbouring extremes push the six-tap filters past both ends of the byte range, so their
// clipping is exercised as well as their sums. Only w samples of each row are written, so the
// padding keeps whatever the caller put there.
void fill_plane(uint8_t *p, int stride, int w, int h, Rng &rng)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int r = rng.below(8);
            p[(ptrdiff_t)y * stride + x] = r == 0 ? 0 : r == 1 ? 255 : (uint8_t)rng.below(256);
        }
}

// A frame from a new context, released with it.
struct TestFrame {
    // Members are built in declaration order, and the frame is created from ctx.h, so ctx has to
    // stay ahead of f. On the way out the destructor body deletes the frame first, and ctx frees
    // the encoder record after that.
    Ctx ctx;
    ovik_frame *f;
    explicit TestFrame(const FrameSetup &s) : ctx(s), f(ovik_frame_new(ctx.h)) {}
    ~TestFrame()
    {
        // Creation may have returned null, and the destructor still runs when a test stops at its
        // ASSERT_NE on f.
        if (f)
            ovik_frame_delete(f);
    }
    int mbw() const { return ctx.sps.i_mb_width; }
    int mbh() const { return ctx.sps.i_mb_height; }
    // What the row filter does for a reference frame: each macroblock row
    // once it is final, the last one (with macroblock pairs, the last pair)
    // in the call after the last row.
    void run_row_filter(bool b_filter)
    {
        ovik_encoder *h = ctx.h;
        // The index that carries b_end. A 144-line frame has 9 macroblock rows, so end_y is 8.
        // With macroblock pairs a 128-line frame has 8 rows and end_y is 6, the upper row of the
        // last pair.
        const int end_y = mbh() - (1 << h->sh.b_mbaff);
        for (int mb_y = 0; mb_y <= end_y; mb_y++) {
            const int b_end = mb_y == end_y;
            // The luma border has to be there before the filter runs, because the half-pel taps
            // read up to two samples before and three after a position. The filtered planes get
            // their own border last, since it is copied from what the filter has just written.
            ovik_frame_expand_border(h, f, mb_y, b_end);
            if (b_filter) {
                ovik_frame_filter(h, f, mb_y, b_end);
                ovik_frame_expand_border_filtered(h, f, mb_y, b_end);
            }
        }
    }
};

}  // namespace

// ---- Geometry ----

TEST(FrameNew, Geometry)
{
    // The stride is the coded width plus 32 samples on each side, rounded up for the cpu flags:
    // 176 + 64 = 240 stays 240 without flags and becomes 256 with either cache-line flag. The
    // half-resolution stride works the same way: 88 + 64 = 152 becomes 160, or 192 with the
    // 64-byte flag. Heights go up to whole macroblocks, or to whole pairs when interlaced: 1080
    // becomes 68 rows, or 1088 lines, and the vertical padding doubles to 64.
    struct Case {
        int w, h, interlaced;
        uint32_t cpu;
        int stride, width, lines, padv, stride_lowres;
    } cases[] = {
        {176, 144, 0, 0, 240, 176, 144, 32, 160},
        {176, 144, 0, OVIK_CPU_CACHE32, 256, 176, 144, 32, 160},
        {176, 144, 0, OVIK_CPU_CACHE64, 256, 176, 144, 32, 192},
        {176, 144, 0, OVIK_CPU_CACHE32 | OVIK_CPU_CACHE64, 256, 176, 144, 32, 192},
        {1920, 1080, 1, 0, 1984, 1920, 1088, 64, 1024},
        {100, 50, 0, 0, 176, 112, 64, 32, 128},
    };
    for (const Case &c : cases) {
        FrameSetup s;
        s.w = c.w;
        s.h = c.h;
        s.b_interlaced = c.interlaced;
        s.cpu = c.cpu;
        s.b_lowres = 1;
        s.i_bframes = 2;
        s.i_aq_mode = 1;
        // The fixture turns the integral image on for searches above UMH, and not for interlaced
        // input. The interlaced case therefore uses UMH and expects a null integral further down.
        s.i_me = c.interlaced ? OVIK_ME_UMH : OVIK_ME_ESA;
        TestFrame t(s);
        ovik_frame *f = t.f;
        ASSERT_NE(f, nullptr) << c.w << "x" << c.h;
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " cpu " << c.cpu);
        // Bytes of one padded luma plane, including the rows above and below: 240 * (144 + 64) =
        // 49920 for the first case. The luma plane and the three half-pel planes lie this far
        // apart in a single allocation.
        const int P = c.stride * (c.lines + 2 * c.padv);
        EXPECT_EQ(f->i_plane, 3);
        EXPECT_EQ(f->i_stride[0], c.stride);
        EXPECT_EQ(f->i_width[0], c.width);
        EXPECT_EQ(f->i_lines[0], c.lines);
        for (int i = 1; i < 3; i++) {
            EXPECT_EQ(f->i_stride[i], c.stride / 2);
            EXPECT_EQ(f->i_width[i], c.width / 2);
            EXPECT_EQ(f->i_lines[i], c.lines / 2);
            // Half the luma padding in both directions. With stride 240 and padding 32 this is
            // (3840 + 32) / 2 = 1936, which is 16 rows of 120 bytes plus 16 samples.
            EXPECT_EQ(f->plane[i] - (uint8_t *)f->alloc[i], (c.padv * c.stride / 2 + 32) / 2);
        }
        EXPECT_EQ(f->plane[0] - (uint8_t *)f->alloc[0], c.padv * c.stride + 32);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(f->filtered[i], f->plane[0] + i * P);
        EXPECT_EQ(f->i_width_lowres, c.width / 2);
        EXPECT_EQ(f->i_lines_lowres, c.lines / 2);
        EXPECT_EQ(f->i_stride_lowres, c.stride_lowres);
        // The half-resolution planes keep the full 32 or 64 padding rows although their height is
        // halved, so the first case gives 160 * (72 + 64) = 21760 bytes for each of the four
        // planes.
        const int PL = c.stride_lowres * (c.lines / 2 + 2 * c.padv);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(f->lowres[i], (uint8_t *)f->alloc_lowres[0] + i * PL + c.padv * c.stride_lowres + 32);
        if (c.interlaced) {
            EXPECT_EQ(f->integral, nullptr);
        } else {
            ASSERT_NE(f->integral, nullptr);
            // Integral entries are two bytes wide, hence the factor 2 on the same origin offset as
            // luma: 32 rows down and 32 entries in. The constant 32 is enough here because the
            // interlaced case took the other branch.
            EXPECT_EQ((uint8_t *)f->integral - (uint8_t *)f->alloc[3], 2 * (32 * c.stride + 32));
        }
        // Alignment of every plane origin and luma row.
        for (int i = 0; i < 3; i++)
            EXPECT_EQ((uintptr_t)f->plane[i] % 16, 0u);
        EXPECT_EQ(c.stride % 16, 0);

        // Creation values.
        EXPECT_EQ(f->i_poc, -1);
        EXPECT_EQ(f->i_pts, -1);
        EXPECT_EQ(f->i_frame, -1);
        EXPECT_EQ(f->i_frame_num, -1);
        EXPECT_EQ(f->i_lines_done, -1);
        EXPECT_EQ(f->i_reference_count, 0);
        EXPECT_EQ(f->i_type, 0);

        // Sample buffers start zeroed, the stride's slack beyond the padding
        // included, so nothing that reads them depends on old memory.
        auto all_zero = [](const void *p, size_t n) {
            const uint8_t *b = (const uint8_t *)p;
            return std::all_of(b, b + n, [](uint8_t v) { return v == 0; });
        };
        // Four planes of P bytes in one buffer. The chroma buffers checked next are P / 4 each,
        // half the stride times half the rows. The integral buffer also takes 4 * P, being two
        // tables of P two-byte entries.
        EXPECT_TRUE(all_zero(f->alloc[0], 4 * (size_t)P));
        EXPECT_TRUE(all_zero(f->alloc[1], P / 4));
        EXPECT_TRUE(all_zero(f->alloc_lowres[0], 4 * (size_t)PL));
        if (f->integral) {
            EXPECT_TRUE(all_zero(f->alloc[3], 4 * (size_t)P));
        }

        // Every buffer at its full size (the sanitizer build catches a short one).
        const int N = t.ctx.h->mb.i_mb_count;
        // Row statistics have one four-byte entry per macroblock row, while the macroblock arrays
        // below are sized by N, the macroblock count. Mixing the two up would make a buffer too
        // short, which the fills are there to expose.
        const int rows = c.lines / 16;
        memset(f->alloc[0], 1, 4 * (size_t)P);
        memset(f->alloc[1], 1, P / 4);
        memset(f->alloc[2], 1, P / 4);
        memset(f->alloc_lowres[0], 1, 4 * (size_t)PL);
        if (f->integral)
            memset(f->alloc[3], 1, 4 * (size_t)P);
        memset(f->mb_type, 1, N);
        for (int l = 0; l < 2; l++) {
            memset(f->mv[l], 1, 64 * (size_t)N);
            memset(f->ref[l], 1, 4 * (size_t)N);
            // With two B-frames the distances run from 0 to 2, and index 3 must stay null. The
            // vectors are checked for zero rather than filled, since their starting value matters
            // as well as their size.
            for (int d = 0; d <= 2; d++) {
                for (int k = 0; k < N; k++)
                    ASSERT_EQ(f->lowres_motion[l][d][k][0] | f->lowres_motion[l][d][k][1], 0);
                memset(f->lowres_motion_cost[l][d], 1, 4 * (size_t)N);
            }
            EXPECT_EQ(f->lowres_motion[l][3], nullptr);
        }
        memset(f->i_mb_intra_cost, 1, 2 * (size_t)N);
        memset(f->i_row_bits_coded, 1, 4 * (size_t)rows);
        memset(f->i_row_qp_coded, 1, 4 * (size_t)rows);
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                memset(f->i_row_cost[i][j], 1, 4 * (size_t)rows);
        // Row costs form a square table with i_bframes + 2 entries a side, so two B-frames use
        // indices 0 to 3 and index 4 has no buffer.
        EXPECT_EQ(f->i_row_cost[4][0], nullptr);
        memset(f->f_mb_qp_offset, 1, 4 * (size_t)N);
        memset(f->i_mb_inv_qscale, 1, 2 * (size_t)N);
    }
}

// Each optional buffer hangs on a setting of its own, so code that uses one has to test the
// pointer or the setting first. The buffers for list 0 and the small row cost table exist whatever
// the settings here.
TEST(FrameNew, OptionalBuffers)
{
    // Without subpel refinement, look-ahead, exhaustive search, B-frames or
    // adaptive quantisation, none of their buffers exists.
    FrameSetup s;
    // Refinement level 0 removes the whole filtered array, index 0 included, although that entry
    // is otherwise just another name for the luma plane.
    s.i_subme = 0;
    TestFrame t(s);
    ASSERT_NE(t.f, nullptr);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(t.f->filtered[i], nullptr);
        EXPECT_EQ(t.f->lowres[i], nullptr);
    }
    EXPECT_EQ(t.f->integral, nullptr);
    EXPECT_EQ(t.f->mv[1], nullptr);
    EXPECT_EQ(t.f->ref[1], nullptr);
    EXPECT_EQ(t.f->lowres_motion[0][0], nullptr);
    EXPECT_EQ(t.f->f_mb_qp_offset, nullptr);
    EXPECT_EQ(t.f->i_mb_inv_qscale, nullptr);
    EXPECT_NE(t.f->mv[0], nullptr);
    // No B-frames leaves a two by two row cost table, so [1][1] is the last entry present and
    // [2][0] the first one missing.
    EXPECT_NE(t.f->i_row_cost[1][1], nullptr);
    EXPECT_EQ(t.f->i_row_cost[2][0], nullptr);

    // Adaptive quantisation without look-ahead: the offsets but no inverse scales.
    FrameSetup a;
    a.i_aq_mode = 1;
    TestFrame ta(a);
    EXPECT_NE(ta.f->f_mb_qp_offset, nullptr);
    EXPECT_EQ(ta.f->i_mb_inv_qscale, nullptr);
}

// 30000x30000 needs 4 * 30064 * 30064 bytes, about 3.6 billion, which is past the signed 32-bit
// limit. The long thin sizes would take some 22 million bytes and are still refused, so a check of
// the total alone would not satisfy this test. For 65536x65536 the plain product of the sides is 2
// to the 32nd, which wraps to zero in 32 bits, so the arithmetic itself must be wide enough or the
// sides checked first.
TEST(FrameNew, RefusesSizesBeyond32BitGeometry)
{
    // The four luma planes must fit one signed 32-bit allocation.
    const int sizes[][2] = {{30000, 30000}, {70000, 16}, {16, 70000}, {65536, 65536}};
    for (auto sz : sizes) {
        FrameSetup s;
        s.w = sz[0];
        s.h = sz[1];
        Ctx ctx(s);
        ctx.h->mb.i_mb_count = 1;  // keep the arrays small should the size pass
        EXPECT_EQ(ovik_frame_new(ctx.h), nullptr) << sz[0] << "x" << sz[1];
        EXPECT_NE(ctx.log.find("too large"), std::string::npos) << ctx.log;
    }
}

// ---- Picture copy ----

TEST(FrameCopy, Yv12FlippedAndVisibleAreaOnly)
{
    // The coded size is 112x64, so 12 columns and 14 rows of luma lie inside the frame but outside
    // the picture. The copy has to leave those alone; filling them is the job of
    // ovik_frame_expand_border_mod16.
    FrameSetup s;
    s.w = 100;
    s.h = 50;
    TestFrame t(s);
    ovik_frame *f = t.f;
    Rng rng(11);
    // Picture planes with strides of their own, larger than the rows.
    std::vector<uint8_t> y(120 * 50), a(64 * 25), b(56 * 25);
    for (auto *v : {&y, &a, &b})
        for (auto &p : *v)
            p = (uint8_t)rng.below(256);
    // The three source strides differ, 120, 64 and 56, so a plane read with the stride of another
    // gives wrong samples. Between them the formats cover plain order, swapped chroma with a flip,
    // and a flip on its own.
    for (int csp : {OVIK_CSP_I420, OVIK_CSP_YV12 | OVIK_CSP_FLIP, OVIK_CSP_I420 | OVIK_CSP_FLIP}) {
        ovik_picture pic{};
        pic.i_csp = csp;
        pic.i_type = 3;
        pic.i_qpplus1 = 27;
        pic.i_pts = 1234567890123LL;
        pic.i_plane = 3;
        pic.plane[0] = y.data();
        pic.i_stride[0] = 120;
        pic.plane[1] = a.data();
        pic.i_stride[1] = 64;
        pic.plane[2] = b.data();
        pic.i_stride[2] = 56;
        for (int i = 0; i < 3; i++) {
            // The marker covers the allocations from their first byte, padding included. Index 0
            // has a factor of 4 because its buffer also holds the three half-pel planes. Refilling
            // on each pass keeps samples of the previous format from passing as freshly copied
            // ones.
            const int bytes = i ? f->i_stride[i] * (f->i_lines[i] + 32) : 4 * f->i_stride[0] * (f->i_lines[0] + 64);
            memset(f->alloc[i], 0xEE, bytes);
        }
        ASSERT_EQ(ovik_frame_copy_picture(t.ctx.h, f, &pic), 0);
        EXPECT_EQ(f->i_type, 3);
        EXPECT_EQ(f->i_qpplus1, 27);
        EXPECT_EQ(f->i_pts, 1234567890123LL);
        const bool yv12 = (csp & OVIK_CSP_MASK) == OVIK_CSP_YV12;
        const bool flip = csp & OVIK_CSP_FLIP;
        // YV12 stores V ahead of U while the frame keeps U in plane 1. Frame plane 1 must then
        // come from the picture's third plane, with that plane's stride of 56, and frame plane 2
        // from its second.
        struct { const std::vector<uint8_t> *src; int stride, w, h; } planes[3] = {
            {&y, 120, 100, 50}, {yv12 ? &b : &a, yv12 ? 56 : 64, 50, 25}, {yv12 ? &a : &b, yv12 ? 64 : 56, 50, 25}};
        for (int i = 0; i < 3; i++) {
            const auto &p = planes[i];
            // One row above and below and a few columns to the sides are visited too, and they
            // must still hold the marker, which catches a copy that runs past the visible size.
            for (int r = -1; r <= p.h; r++)
                for (int x = -1; x <= p.w + 2; x++) {
                    const uint8_t got = f->plane[i][(ptrdiff_t)r * f->i_stride[i] + x];
                    if (r < 0 || r >= p.h || x < 0 || x >= p.w) {
                        ASSERT_EQ(got, 0xEE) << "plane " << i << " " << x << "," << r;
                        continue;
                    }
                    // A flipped picture is stored bottom row first: in luma, frame row 0 comes
                    // from source row 49 and frame row 49 from source row 0.
                    const int sr = flip ? p.h - 1 - r : r;
                    ASSERT_EQ(got, (*p.src)[(size_t)sr * p.stride + x]) << "csp " << csp << " plane " << i;
                }
        }
    }

    // An unknown colour space leaves the frame as it was.
    ovik_picture bad{};
    // The type differs from the one already in the frame, so a refusal that came after the fields
    // were copied would show. The picture's plane pointers are null here, so the format has to be
    // rejected before any sample is read.
    bad.i_csp = 2;
    bad.i_type = 5;
    f->i_type = 1;
    EXPECT_EQ(ovik_frame_copy_picture(t.ctx.h, f, &bad), -1);
    EXPECT_EQ(f->i_type, 1);
    EXPECT_NE(t.ctx.log.find("Arg invalid CSP\n"), std::string::npos);
}

// ---- Lists and pool ----

namespace {

// Frames without any buffers, for calls that work on pointers, sort keys and reference counts.
// They live inside this object and did not come from ovik_frame_new, so they must not go to
// ovik_frame_delete.
struct FakeFrames {
    ovik_frame f[6];
    FakeFrames()
    {
        memset(f, 0, sizeof(f));
        for (int i = 0; i < 6; i++)
            f[i].i_frame = i;
    }
};

}  // namespace

// A list is a plain array of pointers ended by null, with no stored length. Push and pop work at
// the end, unshift and shift at the front, and each has to keep the terminator right behind the
// last frame. The array therefore needs one slot more than the frames it holds.
TEST(FrameList, PushPopShiftUnshift)
{
    FakeFrames ff;
    ovik_frame *list[8] = {};
    ovik_frame_push(list, &ff.f[0]);
    ovik_frame_push(list, &ff.f[1]);
    ovik_frame_unshift(list, &ff.f[2]);
    ovik_frame_push(list, &ff.f[3]);
    // 2 0 1 3
    ovik_frame *want[] = {&ff.f[2], &ff.f[0], &ff.f[1], &ff.f[3], nullptr};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(list[i], want[i]) << i;
    EXPECT_EQ(ovik_frame_pop(list), &ff.f[3]);
    EXPECT_EQ(ovik_frame_shift(list), &ff.f[2]);
    EXPECT_EQ(list[0], &ff.f[0]);
    EXPECT_EQ(list[1], &ff.f[1]);
    EXPECT_EQ(list[2], nullptr);
    // Two frames are left at this point. Taking one from the front and one from the back empties
    // the list, and the unshift below then has to work on an empty list as well.
    EXPECT_EQ(ovik_frame_shift(list), &ff.f[0]);
    EXPECT_EQ(ovik_frame_pop(list), &ff.f[1]);
    EXPECT_EQ(list[0], nullptr);
    ovik_frame_unshift(list, &ff.f[4]);
    EXPECT_EQ(list[0], &ff.f[4]);
    EXPECT_EQ(list[1], nullptr);
}

TEST(FrameList, SortIsStable)
{
    FakeFrames ff;
    // Display order with a repeated key: the two frames numbered 2 keep their order.
    ff.f[4].i_frame = 2;
    // Frames 2 and 4 now share the key 2, and frame 2 stands first in the list, so it has to come
    // out first.
    ovik_frame *list[8] = {&ff.f[3], &ff.f[2], &ff.f[0], &ff.f[4], &ff.f[1], nullptr};
    ovik_frame_sort(list, 0);
    ovik_frame *want[] = {&ff.f[0], &ff.f[1], &ff.f[2], &ff.f[4], &ff.f[3], nullptr};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(list[i], want[i]) << i;

    // Decoding order: type first (IDR 1, I 2, P 3, B-ref 4, B 5), then display number.
    const int types[6] = {5, 3, 5, 3, 1, 4};
    for (int i = 0; i < 6; i++) {
        ff.f[i].i_type = types[i];
        ff.f[i].i_frame = i;
    }
    ff.f[2].i_frame = 0;  // same key as frame 0, after it in the list
    // The keys as (type, number) are (5,0), (3,1), (5,0), (3,3), (1,4), (4,5) for frames 0 to 5.
    // Sorted, that gives frame 4, then 1 and 3 of type 3, then 5, and last 0 and 2, whose equal
    // keys keep their list order.
    ovik_frame *dl[8] = {&ff.f[0], &ff.f[1], &ff.f[2], &ff.f[3], &ff.f[4], &ff.f[5], nullptr};
    ovik_frame_sort(dl, 1);
    ovik_frame *dwant[] = {&ff.f[4], &ff.f[1], &ff.f[3], &ff.f[5], &ff.f[0], &ff.f[2], nullptr};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(dl[i], dwant[i]) << i;

    // An empty list and a list of one have no pair to compare; the sort must stop at the
    // terminator without looking beyond it.
    ovik_frame *empty[2] = {};
    ovik_frame_sort(empty, 0);
    EXPECT_EQ(empty[0], nullptr);
    ovik_frame *one[2] = {&ff.f[5], nullptr};
    ovik_frame_sort(one, 1);
    EXPECT_EQ(one[0], &ff.f[5]);
    EXPECT_EQ(one[1], nullptr);
}

// Input and reconstruction frames never trade places: an input frame has no
// half-pel planes or integral image to be filtered or searched, and released
// it goes back to its own pool, whatever kind of frame is asked for next.
TEST(FramePool, InputFramesKeepTheirOwnPool)
{
    FrameSetup s;
    s.w = 32;
    s.h = 32;
    s.i_me = OVIK_ME_ESA;
    s.b_lowres = 1;
    Ctx ctx(s);
    ovik_encoder *h = ctx.h;
    // Both settings that give a frame its extra planes are on, yet the input frame has to come
    // without half-pel and integral buffers. What differs is the call that creates it, which also
    // sets b_input, the flag the checks below read.
    ovik_frame *in = ovik_frame_pop_unused_input(h);
    ovik_frame *rec = ovik_frame_pop_unused(h);
    ASSERT_TRUE(in && rec);
    EXPECT_TRUE(in->b_input);
    EXPECT_EQ(in->filtered[1], nullptr);
    EXPECT_EQ(in->integral, nullptr);
    EXPECT_NE(in->lowres[0], nullptr); // the look-ahead reads it on every input
    EXPECT_FALSE(rec->b_input);
    EXPECT_NE(rec->filtered[3], nullptr);
    EXPECT_NE(rec->integral, nullptr);

    ovik_frame_push_unused(h, in);
    ovik_frame_push_unused(h, rec);
    EXPECT_EQ(h->frames.unused_input[0], in);
    EXPECT_EQ(h->frames.unused[0], rec);
    EXPECT_EQ(h->frames.unused[1], nullptr);
    EXPECT_EQ(ovik_frame_pop_unused(h), rec);
    // The reconstruction pool was emptied by the line before, while the input frame is still idle
    // in its own pool. This call must create a new frame rather than fall back on that one.
    ovik_frame *fresh = ovik_frame_pop_unused(h);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, in);
    EXPECT_EQ(ovik_frame_pop_unused_input(h), in);

    // All three are out of the pools again, so each is deleted once. The context frees only the
    // encoder record, so a frame still sitting in a pool would be left behind.
    for (ovik_frame *f : {in, rec, fresh})
        ovik_frame_delete(f);
}

TEST(FramePool, ReferenceCountsAndOrder)
{
    FrameSetup s;
    s.w = 32;
    s.h = 32;
    Ctx ctx(s);
    ovik_encoder *h = ctx.h;
    // The pool starts empty, so these calls create frames, and each is handed out with one
    // reference held by the caller.
    ovik_frame *a = ovik_frame_pop_unused(h);
    ovik_frame *b = ovik_frame_pop_unused(h);
    ovik_frame *c = ovik_frame_pop_unused(h);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->i_reference_count, 1);

    // A second holder: the first release leaves it out of the pool.
    b->i_reference_count++;
    ovik_frame_push_unused(h, b);
    EXPECT_EQ(b->i_reference_count, 1);
    EXPECT_EQ(h->frames.unused[0], nullptr);

    // The pool works as a stack: returned as a, b, c, the frames come out as c, b, a. This is the
    // second release of b, the one that takes its count from 1 to 0 and really puts it in the
    // pool.
    ovik_frame_push_unused(h, a);
    ovik_frame_push_unused(h, b);
    ovik_frame_push_unused(h, c);
    EXPECT_EQ(c->i_reference_count, 0);
    // The frame returned last comes out first, with one reference and the
    // intra cost flag cleared; nothing else is reset.
    c->b_intra_cost_done = 1;
    // A marker value that has to survive the trip. Whoever takes a frame from the pool sees its
    // old fields and must set the ones it depends on.
    c->i_frame = 42;
    EXPECT_EQ(ovik_frame_pop_unused(h), c);
    EXPECT_EQ(c->i_reference_count, 1);
    EXPECT_EQ(c->b_intra_cost_done, 0);
    EXPECT_EQ(c->i_frame, 42);
    EXPECT_EQ(ovik_frame_pop_unused(h), b);
    EXPECT_EQ(ovik_frame_pop_unused(h), a);
    EXPECT_EQ(h->frames.unused[0], nullptr);

    for (ovik_frame *f : {a, b, c})
        ovik_frame_delete(f);
}

// EXPECT_DEATH runs its statement in a child process, so the list and the encoder here are
// unchanged after each one. That is why the empty list can be used again at the end. The patterns
// tie each message to its function and to the condition that failed.
TEST(FramePoolDeathTest, BrokenInvariantsStop)
{
    FakeFrames ff;
    ovik_frame *list[4] = {};
    EXPECT_DEATH(ovik_frame_pop(list), "frame.*ovik_frame_pop.*list\\[0\\]");
    EXPECT_DEATH(ovik_frame_shift(list), "frame.*ovik_frame_shift.*frame");

    FrameSetup s;
    s.w = 32;
    s.h = 32;
    Ctx ctx(s);
    ovik_encoder *h = ctx.h;
    // Releasing a frame that nobody holds: its count is already 0, and a further release would
    // take it below.
    EXPECT_DEATH(ovik_frame_push_unused(h, &ff.f[0]), "ovik_frame_push_unused.*frame->i_reference_count > 0");
    ff.f[1].i_reference_count = 1;
    // A frame planted in the pool while its count is still 1. Handing it out would give one buffer
    // to two owners, so the pop has to stop instead.
    h->frames.unused[0] = &ff.f[1];
    EXPECT_DEATH(ovik_frame_pop_unused(h), "frame_pop_unused.*frame->i_reference_count == 0");
    // A full pool: the last slot would be taken.
    const int n = sizeof(h->frames.unused) / sizeof(*h->frames.unused);
    // All slots but the last are filled, and the last one must stay null because it ends the list.
    // The push then drops the count of frame 3 from 1 to 0 and finds no slot it may use. Repeating
    // one frame is enough, since just the occupancy matters.
    for (int i = 0; i < n - 1; i++)
        h->frames.unused[i] = &ff.f[2];
    ff.f[3].i_reference_count = 1;
    EXPECT_DEATH(ovik_frame_push_unused(h, &ff.f[3]), "ovik_frame_push_unused.*h->frames.unused");
#if OVIK_SPE
    const char *name = "frame";
#else
    const char *name = "common/frame";
#endif
    EXPECT_DEATH(ovik_frame_pop(list), std::string(": ") + name + ":");
}

// ---- Border expansion ----

namespace {

// Sets every byte of a padded plane to `v`; chroma planes have half the
// padding of luma planes.
void mark_plane(uint8_t *origin, int stride, int lines, int padv, uint8_t v, int padh = 32)
{
    // The start lies padv rows up and padh samples left of the origin, which is the first byte of
    // the allocation for index 0 and chroma planes. Running over whole strides from there also
    // covers the slack to the right of the padding. Chroma callers have to pass both halved
    // paddings, or the fill would begin before the buffer.
    memset(origin - (ptrdiff_t)padv * stride - padh, v, (size_t)stride * (lines + 2 * padv));
}

}  // namespace

TEST(FrameBorder, RowRangesOfEachCall)
{
    FrameSetup s;  // 176x144: 11x9 macroblocks
    TestFrame t(s);
    ovik_frame *f = t.f;
    ovik_encoder *h = t.ctx.h;
    Rng rng(21);
    // Rows padded by each call, luma and chroma, and the bands.
    struct Call { int mb_y, b_end, first[2], last[2], top, bottom; } calls[] = {
        {0, 0, {0, 0}, {15, 7}, 1, 0}, {4, 0, {60, 30}, {75, 37}, 0, 0}, {8, 1, {124, 62}, {143, 71}, 0, 1}};
    // A middle call starts four luma lines above its macroblock row: row 4 covers 4 * 16 - 4 = 60
    // to 75, and half of that in chroma. The first call has nothing above it and pads 0 to 15 plus
    // the top band. The last one starts at 124 and runs through 143, the end of the picture, plus
    // the bottom band.
    for (const Call &c : calls) {
        for (int i = 0; i < 3; i++) {
            // The marker goes in before the picture, since it covers the whole buffer. Afterwards
            // 0x55 in the padding columns means that no call has reached that row.
            mark_plane(f->plane[i], f->i_stride[i], f->i_lines[i], i ? 16 : 32, 0x55, i ? 16 : 32);
            fill_plane(f->plane[i], f->i_stride[i], f->i_width[i], f->i_lines[i], rng);
        }
        ovik_frame_expand_border(h, f, c.mb_y, c.b_end);
        for (int i = 0; i < 3; i++) {
            const int s = i ? 1 : 0, pad = 32 >> s, w = 176 >> s, lines = 144 >> s;
            const int first = c.first[s], last = c.last[s];
            const uint8_t *p = f->plane[i];
            const int st = f->i_stride[i];
            for (int y = -pad; y < lines + pad; y++) {
                const bool row_padded = (y >= first && y <= last) || (c.top && y < 0) || (c.bottom && y >= lines);
                // The outermost and innermost padding column on each side. For the band rows these
                // include the corners, which must repeat the picture's corner samples.
                for (int x : {-pad, -1, w, w + pad - 1}) {
                    const uint8_t got = p[(ptrdiff_t)y * st + x];
                    if (!row_padded) {
                        ASSERT_EQ(got, 0x55) << "plane " << i << " mb_y " << c.mb_y << " row " << y;
                    } else {
                        const int yy = clampi(y, 0, lines - 1), xx = clampi(x, 0, w - 1);
                        ASSERT_EQ(got, p[(ptrdiff_t)yy * st + xx]) << "plane " << i << " row " << y;
                    }
                }
            }
        }
    }
}

TEST(FrameBorder, WholeFrameEqualsClampedEdges)
{
    // The pair case uses 128 lines, a multiple of 32, so the picture divides into whole macroblock
    // pairs. Its vertical padding is 64 rows, 32 for each field.
    for (int mbaff : {0, 1}) {
        FrameSetup s;
        s.w = 176;
        s.h = mbaff ? 128 : 144;
        s.b_interlaced = mbaff;
        s.b_mbaff = mbaff;
        TestFrame t(s);
        ovik_frame *f = t.f;
        Rng rng(22);
        const int padv = 32 << mbaff;
        for (int i = 0; i < 3; i++) {
            mark_plane(f->plane[i], f->i_stride[i], f->i_lines[i], padv >> (i ? 1 : 0), 0x55, i ? 16 : 32);
            fill_plane(f->plane[i], f->i_stride[i], f->i_width[i], f->i_lines[i], rng);
        }
        // Odd rows do nothing with macroblock pairs.
        if (mbaff) {
            const uint8_t *luma = (const uint8_t *)f->alloc[0];
            // A copy of the luma plane with its padding above and below. Row 1 is the lower half
            // of the first pair, and the call for it must not change a byte, as pairs are handled
            // in the call for their even row.
            std::vector<uint8_t> before(luma, luma + f->i_stride[0] * (f->i_lines[0] + 2 * padv));
            ovik_frame_expand_border(t.ctx.h, f, 1, 0);
            EXPECT_EQ(memcmp(before.data(), f->alloc[0], before.size()), 0);
        }
        t.run_row_filter(false);
        for (int i = 0; i < 3; i++) {
            const int sh = i ? 1 : 0;
            const int w = f->i_width[i], lines = f->i_lines[i], pad = 32 >> sh, pv = padv >> sh;
            const uint8_t *p = f->plane[i];
            const int st = f->i_stride[i];
            for (int y = -pv; y < lines + pv; y++)
                for (int x = -pad; x < w + pad; x++) {
                    int yy;
                    if (!mbaff) {
                        yy = clampi(y, 0, lines - 1);
                    } else {
                        // Each field is padded on its own.
                        const int par = y & 1;
                        // Maps a row to the nearest row of its own field. Row -1 is odd, (-1 - 1)
                        // / 2 = -1 clamps to 0, and the result is row 1; row -2 gives row 0. Below
                        // a 128-line picture, row 128 gives 2 * 63 = 126. Taking the parity off
                        // first keeps the division exact for negative rows.
                        yy = 2 * clampi((y - par) / 2, 0, lines / 2 - 1) + par;
                    }
                    const int xx = clampi(x, 0, w - 1);
                    ASSERT_EQ(p[(ptrdiff_t)y * st + x], p[(ptrdiff_t)yy * st + xx])
                        << "mbaff " << mbaff << " plane " << i << " at " << x << "," << y;
                }
        }
    }
}

// Fills the gap between the visible and the coded size, 100x50 to 112x64 in luma and 50x25 to
// 56x32 in chroma, by repeating the last column and row. Two samples around the coded area are
// checked too and must keep the marker, as the real border is added later by another call.
TEST(FrameBorder, Mod16FillsUpToCodedSize)
{
    FrameSetup s;
    s.w = 100;
    s.h = 50;
    TestFrame t(s);
    ovik_frame *f = t.f;
    Rng rng(23);
    for (int i = 0; i < 3; i++) {
        mark_plane(f->plane[i], f->i_stride[i], f->i_lines[i], i ? 16 : 32, 0x55, i ? 16 : 32);
        fill_plane(f->plane[i], f->i_stride[i], 100 >> (i ? 1 : 0), 50 >> (i ? 1 : 0), rng);
    }
    ovik_frame_expand_border_mod16(t.ctx.h, f);
    for (int i = 0; i < 3; i++) {
        const int sh = i ? 1 : 0;
        const int w = 100 >> sh, h = 50 >> sh, cw = 112 >> sh, ch = 64 >> sh;
        const uint8_t *p = f->plane[i];
        const int st = f->i_stride[i];
        for (int y = -2; y < ch + 2; y++)
            for (int x = -2; x < cw + 2; x++) {
                const uint8_t got = p[(ptrdiff_t)y * st + x];
                if (y < 0 || x < 0 || y >= ch || x >= cw)
                    ASSERT_EQ(got, 0x55) << i << " " << x << "," << y;
                else
                    ASSERT_EQ(got, p[(ptrdiff_t)clampi(y, 0, h - 1) * st + clampi(x, 0, w - 1)]) << i;
            }
    }
}

// ---- Half-pel, integral and half-resolution planes ----

namespace {

// Luma interpolation of H.264 from the visible samples only, with the
// picture's edges extended by clamping coordinates.
struct ClampedLuma {
    // Points at the first visible sample. Since px clamps its coordinates, the padding that the
    // code under test relies on is never read here, and a wrong border cannot make both sides
    // agree. For a single field the caller passes a doubled stride and half the height.
    const uint8_t *p;
    int stride, w, h;
    int px(int x, int y) const { return p[(ptrdiff_t)clampi(y, 0, h - 1) * stride + clampi(x, 0, w - 1)]; }
    // The weights add up to 32, so one pass is scaled back with + 16 and a shift by 5. On a flat
    // area of 100 the sum is 3200, and (3200 + 16) >> 5 gives 100 again.
    static int tap(int a, int b, int c, int d, int e, int f) { return a - 5 * b + 20 * c + 20 * d - 5 * e + f; }
    int b1(int x, int y) const
    {
        return tap(px(x - 2, y), px(x - 1, y), px(x, y), px(x + 1, y), px(x + 2, y), px(x + 3, y));
    }
    int h1(int x, int y) const
    {
        return tap(px(x, y - 2), px(x, y - 1), px(x, y), px(x, y + 1), px(x, y + 2), px(x, y + 3));
    }
    int b(int x, int y) const { return clip255((b1(x, y) + 16) >> 5); }
    int hh(int x, int y) const { return clip255((h1(x, y) + 16) >> 5); }
    int j(int x, int y) const
    {
        // The second pass runs on the raw sums of b1, not on the rounded and clipped samples of b.
        // Two passes scale by 32 * 32 = 1024, hence + 512 and a shift by 10. Rounding in between
        // would give other values in some places.
        const int j1 = tap(b1(x, y - 2), b1(x, y - 1), b1(x, y), b1(x, y + 1), b1(x, y + 2), b1(x, y + 3));
        return clip255((j1 + 512) >> 10);
    }
    int sample(int x4, int y4) const
    {
        // The shift rounds down for negative positions as well, which goes with the masks below:
        // quarter position -1 becomes sample -1 with fraction 3.
        const int x = x4 >> 2, y = y4 >> 2;
        auto avg = [](int a, int c) { return (a + c + 1) >> 1; };
        // The index is four times the horizontal fraction plus the vertical one. Cases 2, 8 and 10
        // are the half-pel samples themselves, and the quarter positions average two neighbours
        // with rounding up. Position (1, 3), for example, is case 7 and takes the vertical
        // half-pel sample here and the horizontal one a row below.
        switch ((x4 & 3) * 4 + (y4 & 3)) {
        case 0: return px(x, y);
        case 1: return avg(px(x, y), hh(x, y));
        case 2: return hh(x, y);
        case 3: return avg(px(x, y + 1), hh(x, y));
        case 4: return avg(px(x, y), b(x, y));
        case 5: return avg(b(x, y), hh(x, y));
        case 6: return avg(hh(x, y), j(x, y));
        case 7: return avg(hh(x, y), b(x, y + 1));
        case 8: return b(x, y);
        case 9: return avg(b(x, y), j(x, y));
        case 10: return j(x, y);
        case 11: return avg(j(x, y), b(x, y + 1));
        case 12: return avg(px(x + 1, y), b(x, y));
        case 13: return avg(b(x, y), hh(x + 1, y));
        case 14: return avg(j(x, y), hh(x + 1, y));
        default: return avg(hh(x + 1, y), b(x, y + 1));
        }
    }
};

}  // namespace

TEST(FrameFilter, HalfPelPlanesOverThePaddedFrame)
{
    for (int mbaff : {0, 1}) {
        FrameSetup s;
        s.w = 64;
        s.h = 64;
        s.b_interlaced = mbaff;
        s.b_mbaff = mbaff;
        TestFrame t(s);
        ovik_frame *f = t.f;
        Rng rng(31);
        const int W = 64, L = 64, S = f->i_stride[0], padv = 32 << mbaff;
        // The half-pel planes are marked after the picture is filled, and the row filter runs over
        // both with borders, so the comparison can cover all 32 padding columns and rows and not
        // just the picture.
        fill_plane(f->plane[0], S, W, L, rng);
        for (int i = 1; i < 4; i++)
            mark_plane(f->filtered[i], S, L, padv, 0x55);
        t.run_row_filter(true);
        // Frames: one picture; macroblock pairs: two fields, each on its own.
        for (int par = 0; par <= mbaff; par++) {
            // Doubling the stride makes one field look like a picture of its own, 32 lines high,
            // starting at row par. The 64 padding rows of the pair case split into 32 per field,
            // which is why rows is the same in both modes.
            const int fs = S << mbaff;
            ClampedLuma ref{f->plane[0] + par * S, fs, W, L >> mbaff};
            const int rows = 32;  // padding rows of a field or frame
            for (int y = -rows; y < (L >> mbaff) + rows; y++)
                for (int x = -32; x < W + 32; x++) {
                    const ptrdiff_t o = (ptrdiff_t)y * fs + par * S + x;
                    ASSERT_EQ(f->filtered[1][o], ref.b(x, y)) << "mbaff " << mbaff << " H " << x << "," << y;
                    ASSERT_EQ(f->filtered[2][o], ref.hh(x, y)) << "mbaff " << mbaff << " V " << x << "," << y;
                    ASSERT_EQ(f->filtered[3][o], ref.j(x, y)) << "mbaff " << mbaff << " HV " << x << "," << y;
                }
        }
    }
}

TEST(FrameFilter, FirstAndLastCallRows)
{
    // 176x144: the first call computes half-pel rows -8 to 7, the last 120 to 151.
    FrameSetup s;
    TestFrame t(s);
    ovik_frame *f = t.f;
    ovik_encoder *h = t.ctx.h;
    const int S = f->i_stride[0];
    Rng rng(32);
    fill_plane(f->plane[0], S, 176, 144, rng);
    // Just the border call that belongs to row 0 runs first. It leaves luma rows 0 to 15 and the
    // top band padded, enough for half-pel rows up to 7, whose vertical taps reach three rows
    // further, to row 10.
    ovik_frame_expand_border(h, f, 0, 0);
    mark_plane(f->filtered[1], S, 144, 32, 0x55);
    ovik_frame_filter(h, f, 0, 0);
    auto row_written = [&](int y) {
        const uint8_t *row = f->filtered[1] + (ptrdiff_t)y * S;
        // Two columns are looked at because a filtered sample may happen to equal the marker; the
        // row counts as untouched just when both still hold it.
        return row[10] != 0x55 || row[11] != 0x55;
    };
    // The filter works eight rows behind the macroblock row: row 0 gives -8 to 7, and row 8 starts
    // at 8 * 16 - 8 = 120. The last call goes on to 151, eight rows below the picture, to finish
    // the frame.
    for (int y = -32; y < 176; y++)
        EXPECT_EQ(row_written(y), y >= -8 && y <= 7) << y;
    t.run_row_filter(false);
    // The run before this line pads the whole luma plane without filtering. Marking the plane
    // again and making the last filter call alone shows exactly which rows that call writes.
    mark_plane(f->filtered[1], S, 144, 32, 0x55);
    ovik_frame_filter(h, f, 8, 1);
    for (int y = -32; y < 176; y++)
        EXPECT_EQ(row_written(y), y >= 120 && y <= 151) << y;
}

TEST(FrameFilter, LumaPredictionReachesIntoThePadding)
{
    // Blocks at vectors up to the padding's edge see the picture extended by
    // its edge samples, as the interpolation of H.264 defines it.
    FrameSetup s;
    s.w = 48;
    s.h = 32;
    TestFrame t(s);
    ovik_frame *f = t.f;
    const int W = 48, L = 32, S = f->i_stride[0];
    Rng rng(33);
    fill_plane(f->plane[0], S, W, L, rng);
    t.run_row_filter(true);
    ClampedLuma ref{f->plane[0], S, W, L};
    ovik_mc_functions &mc = t.ctx.h->mc_ops;
    uint8_t dst[16 * 16];
    const int sizes[][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
    for (auto sz : sizes)
        for (int trial = 0; trial < 150; trial++) {
            const int bw = sz[0], bh = sz[1];
            // Full-pel block corners from -30 to past the far edge, so that the
            // block and the one extra sample it reads stay inside the band.
            const int x4 = rng.below(4 * (W + 30 - bw - 1 + 30)) - 4 * 30;
            // For a 16x16 block the range is -120 to 179 in quarter samples, so the block starts
            // at full row -30 to 44. Its last row is then at most 59, and the extra row for
            // interpolation 60, still inside the 32 padding rows that end at 63.
            const int y4 = rng.below(4 * (L + 30 - bh - 1 + 30)) - 4 * 30;
            uint8_t *planes[4];
            for (int i = 0; i < 4; i++)
                planes[i] = f->filtered[i];
            mc.mc_luma(dst, 16, planes, S, x4, y4, bw, bh);
            // The block lies at whole sample steps from its corner, so all its samples share one
            // fraction, and the position moves by 4 quarter units per sample.
            for (int y = 0; y < bh; y++)
                for (int x = 0; x < bw; x++)
                    ASSERT_EQ(dst[y * 16 + x], ref.sample(x4 + 4 * x, y4 + 4 * y)) << x4 << "," << y4;
            // Chroma from the padded U plane at eighth-pel positions.
            const int cw = bw / 2, chh = bh / 2;
            const int cx8 = clampi(x4, -8 * 14, 8 * (24 + 14 - cw - 1));
            const int cy8 = clampi(y4, -8 * 14, 8 * (16 + 14 - chh - 1));
            t.ctx.h->mc_ops.mc_chroma(dst, 16, f->plane[1], f->i_stride[1], cx8, cy8, cw, chh);
            for (int y = 0; y < chh; y++)
                for (int x = 0; x < cw; x++) {
                    auto c = [&](int xx, int yy) {
                        return f->plane[1][(ptrdiff_t)clampi(yy, 0, 15) * f->i_stride[1] + clampi(xx, 0, 23)];
                    };
                    const int xi = (cx8 >> 3) + x, yi = (cy8 >> 3) + y, dx = cx8 & 7, dy = cy8 & 7;
                    const int want = ((8 - dx) * (8 - dy) * c(xi, yi) + dx * (8 - dy) * c(xi + 1, yi) +
                                      (8 - dx) * dy * c(xi, yi + 1) + dx * dy * c(xi + 1, yi + 1) + 32) >> 6;
                    ASSERT_EQ(dst[y * 16 + x], want) << cx8 << "," << cy8;
                }
        }
}

TEST(FrameFilter, IntegralBoxSums)
{
    struct { int w, h; bool flat; } cases[] = {{64, 48, false}, {48, 32, true}};
    for (auto c : cases) {
        FrameSetup s;
        s.w = c.w;
        s.h = c.h;
        s.i_me = OVIK_ME_ESA;
        TestFrame t(s);
        ovik_frame *f = t.f;
        const int S = f->i_stride[0], L = f->i_lines[0];
        Rng rng(34);
        if (c.flat)
            for (int y = 0; y < L; y++)
                memset(f->plane[0] + (ptrdiff_t)y * S, 100, c.w);
        else
            fill_plane(f->plane[0], S, c.w, L, rng);
        t.run_row_filter(true);
        const uint16_t *sum8 = f->integral;
        // The second table follows the first in the same buffer, one full padded plane of S * (L +
        // 64) entries later. An entry holds the sum of the box whose top left sample is at that
        // position, 8x8 in the first table and 4x4 in the second.
        const uint16_t *sum4 = f->integral + (ptrdiff_t)S * (L + 64);
        // Adds the samples up one by one, reading the padded plane. The largest 8x8 sum is 64 *
        // 255 = 16320, so the 16-bit entries hold it without wrapping.
        auto box = [&](int x0, int y0, int n) {
            int sum = 0;
            for (int y = y0; y < y0 + n; y++)
                for (int x = x0; x < x0 + n; x++)
                    sum += f->plane[0][(ptrdiff_t)y * S + x];
            return sum;
        };
        // The limits keep the 8x8 boxes inside the padded plane: the lowest one starts at L + 24
        // and ends at L + 31, the last padding row. With a width of 64 the stride is 128, so x
        // goes to 87 and the box ends at column 94, while the padding ends at 95.
        for (int y = -30; y <= L + 24; y++)
            for (int x = -31; x <= S - 41; x++) {
                ASSERT_EQ(sum8[(ptrdiff_t)y * S + x], box(x, y, 8)) << c.w << " 8x8 at " << x << "," << y;
                ASSERT_EQ(sum4[(ptrdiff_t)y * S + x], box(x, y, 4)) << c.w << " 4x4 at " << x << "," << y;
            }
        if (c.flat) {
            // On a flat plane of 100 the sums are known without the box helper: 64 * 100 and 16 *
            // 100. The half-pel planes must also stay at 100, since the filter weights add up to
            // one after scaling.
            EXPECT_EQ(sum8[0], 6400);
            EXPECT_EQ(sum4[5 * S + 7], 1600);
            for (int i = 1; i < 4; i++)
                EXPECT_EQ(f->filtered[i][3 * S + 5], 100);
        }
    }
}

TEST(FrameLowres, PlanesPaddingAndCacheReset)
{
    FrameSetup s;
    s.w = 100;
    s.h = 50;
    s.b_lowres = 1;
    s.i_bframes = 3;
    TestFrame t(s);
    ovik_frame *f = t.f;
    const int W = f->i_width[0], L = f->i_lines[0], S = f->i_stride[0];
    Rng rng(41);
    fill_plane(f->plane[0], S, W, L, rng);
    // Stale values that could pass for real costs. The call below has to replace them with -1
    // throughout, or a reused frame would keep costs of the picture it held before.
    for (int i = 0; i < 18; i++)
        for (int j = 0; j < 18; j++)
            f->i_lowres_cost[i][j] = 7;
    ovik_frame_init_lowres(t.ctx.h, f);

    const uint8_t *p = f->plane[0];
    // One extra column and row are copied from the edge before scaling down. The shifted planes
    // need them: in planes 1 and 3 the last output column, 55, starts at source column 111 and
    // also reads column 112, one past the coded width.
    for (int y = 0; y < L; y++)
        ASSERT_EQ(p[(ptrdiff_t)y * S + W], p[(ptrdiff_t)y * S + W - 1]);
    EXPECT_EQ(p[(ptrdiff_t)L * S + W], p[(ptrdiff_t)(L - 1) * S + W - 1]);

    const int wl = f->i_width_lowres, ll = f->i_lines_lowres, sl = f->i_stride_lowres;
    EXPECT_EQ(wl, 56);
    EXPECT_EQ(ll, 32);
    // Rounds up at each step, so the order of averaging counts. Samples 0 and 1 in one column and
    // 0 and 0 in the other give 1, then 0, then 1, where a single four-way average with rounding
    // would give 0.
    auto m = [](int a, int b) { return (a + b + 1) >> 1; };
    // Clamps to L and W rather than one less, because the extra row and column checked above are
    // real samples by now.
    auto px = [&](int x, int y) { return (int)p[(ptrdiff_t)clampi(y, 0, L) * S + clampi(x, 0, W)]; };
    for (int k = 0; k < 4; k++)
        for (int y = -32; y < ll + 32; y++)
            for (int x = -32; x < wl + 32; x++) {
                const int cx = clampi(x, 0, wl - 1), cy = clampi(y, 0, ll - 1);
                // Bit 0 of the plane number shifts the source by one sample to the right and bit 1
                // by one row down, which makes half-sample offsets at half resolution. The clamp
                // is applied to output coordinates first, so the border repeats the plane's own
                // edge samples instead of scaling the luma border.
                const int sx = 2 * cx + (k & 1), sy = 2 * cy + (k >> 1);
                const int want = m(m(px(sx, sy), px(sx, sy + 1)), m(px(sx + 1, sy), px(sx + 1, sy + 1)));
                ASSERT_EQ(f->lowres[k][(ptrdiff_t)y * sl + x], want) << k << " " << x << "," << y;
            }

    for (int i = 0; i < 18; i++)
        for (int j = 0; j < 18; j++)
            ASSERT_EQ(f->i_lowres_cost[i][j], -1);
    // Three B-frames give five entries a side, 0 to 4, and the first row cost in each of them must
    // be reset.
    for (int i = 0; i <= 4; i++)
        for (int j = 0; j <= 4; j++)
            EXPECT_EQ(f->i_row_cost[i][j][0], -1);
    for (int l = 0; l < 2; l++)
        for (int d = 0; d <= 3; d++) {
            // The reset puts 0x7FFF in the first component of entry 0, for both lists and
            // distances 0 to 3. Entry 1 still holds the zero from creation, so the rest of the
            // vector field is not rewritten.
            EXPECT_EQ(f->lowres_motion[l][d][0][0], 0x7FFF);
            EXPECT_EQ(f->lowres_motion[l][d][1][0], 0);
        }
}

// ---- Row synchronisation ----

TEST(FrameSync, WaiterSeesPublishedRows)
{
    // One thread writes the rows of a frame and publishes them as the row
    // filter does; another waits for rows and reads them. Under the thread
    // sanitizer any read of an unpublished row is a reported race.
    FrameSetup s;
    s.w = 64;
    s.h = 160;
    TestFrame t(s);
    ovik_frame *f = t.f;
    const int S = f->i_stride[0], rows = 10;
    memset(f->plane[0], 0, (size_t)S * 160);
    // Kept beside the frame's own counter, so the waiter can check what it was told against a
    // value that the frame code does not touch.
    std::atomic<int> highest_published{-1};

    std::thread waiter([&] {
        for (int r = 0; r < rows; r++) {
            // The first wait is for 8 rows, which the writer announces in its third pass, 16 * 2 -
            // 24. The last is for 152, more than the 120 of the final ordinary broadcast, so it is
            // released by the closing one.
            const int need = 16 * r + 8;
            ovik_frame_cond_wait(f, need);
            EXPECT_GE(highest_published.load(), need);
            // Every row below `need` is final: row y holds y + 1.
            for (int y = 0; y < need && y < 160; y++)
                ASSERT_EQ(f->plane[0][(ptrdiff_t)y * S], (uint8_t)(y + 1)) << y;
        }
    });
    // Pass r writes the 16 rows before 16 * r, so pass 0 writes nothing, which the y >= 0 test
    // takes care of, and the extra pass at r == rows writes rows 144 to 159. Row y is filled with
    // y + 1, at most 160, which fits a byte and differs from the zero the plane started with.
    for (int r = 0; r <= rows; r++) {
        for (int y = 16 * (r - 1); y < 16 * r; y++)
            if (y >= 0)
                memset(f->plane[0] + (ptrdiff_t)y * S, y + 1, 64);
        // Rows are published 24 behind the last written one.
        const int published = r < rows ? 16 * r - 24 : 16 * rows + 10000;
        // Stored ahead of the broadcast. The other way round, the waiter could wake and read the
        // older value, and its check would fail although the frame code did nothing wrong.
        highest_published.store(published);
        ovik_frame_cond_broadcast(f, published);
        if (r == rows / 2) {
            // The last written rows stay unpublished for a while.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    waiter.join();
    // A frame that no thread codes any more answers at once.
    ovik_frame_cond_wait(f, 16 * rows + 9999);
    // The closing value is 160 + 10000 = 10160, above any row that can be asked for. The wait just
    // before asks for 10159 and must return although no other broadcast will follow; otherwise the
    // test would hang there.
    EXPECT_EQ(f->i_lines_done, 16 * rows + 10000);
}

TEST(FrameSync, WaitBlocksUntilEnoughRows)
{
    FrameSetup s;
    s.w = 32;
    s.h = 32;
    TestFrame t(s);
    ovik_frame *f = t.f;
    // Published before the waiter starts, so the wait meets a counter that is already set but too
    // low, and has to block rather than take any earlier broadcast as its signal.
    ovik_frame_cond_broadcast(f, 24);
    std::atomic<int> stage{0};
    std::thread waiter([&] {
        ovik_frame_cond_wait(f, 40);
        // Only the broadcast of 40 or more may release the wait.
        EXPECT_GE(stage.load(), 2);
    });
    // The pauses give the waiter time to reach its wait and to wake wrongly if it is going to. The
    // verdict does not rest on them: stage is 2 before 40 is published, so a slow machine can hide
    // an early wake-up but cannot make a correct wait fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stage.store(1);
    // One row short of the request. A wait that returned on the wake-up alone, without checking
    // the count again, would see stage 1 here.
    ovik_frame_cond_broadcast(f, 39);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stage.store(2);
    ovik_frame_cond_broadcast(f, 40);
    waiter.join();
}

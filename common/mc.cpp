#include "common/mc.h"

#include <cstring>

#include "common/pixel.h"
#include "ovik.h"

const uint8_t ovik_hpel_ref0[16] = {0, 1, 1, 1, 0, 1, 1, 1, 2, 3, 3, 3, 0, 1, 1, 1};
const uint8_t ovik_hpel_ref1[16] = {0, 0, 0, 0, 2, 2, 3, 2, 2, 2, 3, 2, 2, 2, 3, 2};

const uint8_t ovik_size2pixel[5][5] = {
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    {0xFF, PIXEL_4x4, PIXEL_8x4, 0xFF, 0xFF},
    {0xFF, PIXEL_4x8, PIXEL_8x8, 0xFF, PIXEL_16x8},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    {0xFF, 0xFF, PIXEL_8x16, 0xFF, PIXEL_16x16},
};

// Clamp with comparisons rather than a bit test: the compiler turns these
// into packed minimum and maximum.
static inline uint8_t clamp_uint8(int x)
{
    return (uint8_t)(x < 0 ? 0 : x > 255 ? 255 : x);
}

// Each row is formed in a local array and then copied out: the local array
// overlaps nothing, so the compiler vectorises the arithmetic without
// checking the pointers against each other, and averaging in place still
// reads a row before it writes it.
template <int W>
static inline void pixel_avg_w(uint8_t *dst, int i_dst, const uint8_t *src1, int i_src1, const uint8_t *src2,
                               int i_src2, int i_height)
{
    for (int y = 0; y < i_height; y++) {
        uint8_t row[W];
        for (int x = 0; x < W; x++)
            row[x] = (uint8_t)((src1[x] + src2[x] + 1) >> 1);
        memcpy(dst, row, W);
        dst += i_dst;
        src1 += i_src1;
        src2 += i_src2;
    }
}

static inline void pixel_avg_wxh(uint8_t *dst, int i_dst, const uint8_t *src1, int i_src1, const uint8_t *src2,
                                 int i_src2, int i_width, int i_height)
{
    for (int y = 0; y < i_height; y++) {
        for (int x = 0; x < i_width; x++)
            dst[x] = (uint8_t)((src1[x] + src2[x] + 1) >> 1);
        dst += i_dst;
        src1 += i_src1;
        src2 += i_src2;
    }
}

// The block widths the encoder passes get a fixed-width loop; other widths
// (the subpel search's 12 and 20) take the general one.
static inline void pixel_avg_any(uint8_t *dst, int i_dst, const uint8_t *src1, int i_src1, const uint8_t *src2,
                                 int i_src2, int i_width, int i_height)
{
    switch (i_width) {
    case 16: pixel_avg_w<16>(dst, i_dst, src1, i_src1, src2, i_src2, i_height); break;
    case 8: pixel_avg_w<8>(dst, i_dst, src1, i_src1, src2, i_src2, i_height); break;
    case 4: pixel_avg_w<4>(dst, i_dst, src1, i_src1, src2, i_src2, i_height); break;
    default: pixel_avg_wxh(dst, i_dst, src1, i_src1, src2, i_src2, i_width, i_height); break;
    }
}

template <int W, int H>
static void pixel_avg(uint8_t *dst, int i_dst, const uint8_t *src1, int i_src1, const uint8_t *src2, int i_src2,
                      int i_weight)
{
    if (i_weight == 32) {
        pixel_avg_w<W>(dst, i_dst, src1, i_src1, src2, i_src2, H);
        return;
    }
    // Implicit bi-prediction weights may lie outside 0..64, hence the clamp.
    const int w1 = i_weight, w2 = 64 - i_weight;
    // The weights the encoder derives lie within -64..128, where every sum
    // fits int16 (at most 255 * 128 + 32), so 16-bit lanes give it exactly.
    const bool narrow = w1 >= -64 && w1 <= 128;
    for (int y = 0; y < H; y++) {
        uint8_t row[W];
        if (narrow)
#pragma GCC unroll 1
            for (int x = 0; x < W; x++)
                row[x] = clamp_uint8((int16_t)(src1[x] * w1 + src2[x] * w2 + 32) >> 6);
        else
            for (int x = 0; x < W; x++)
                row[x] = clamp_uint8((src1[x] * w1 + src2[x] * w2 + 32) >> 6);
        memcpy(dst, row, W);
        dst += i_dst;
        src1 += i_src1;
        src2 += i_src2;
    }
}

static inline void mc_copy(uint8_t *dst, int i_dst, const uint8_t *src, int i_src, int i_width, int i_height)
{
    for (int y = 0; y < i_height; y++) {
        memcpy(dst, src, (size_t)i_width);
        dst += i_dst;
        src += i_src;
    }
}

template <int W>
static void mc_copy_w(uint8_t *dst, int i_dst, const uint8_t *src, int i_src, int i_height)
{
    mc_copy(dst, i_dst, src, i_src, W, i_height);
}

void ovik_mc_luma(uint8_t *dst, int i_dst_stride, uint8_t *const src[4], int i_src_stride, int mvx, int mvy,
                  int i_width, int i_height)
{
    const int qpel_idx = ((mvy & 3) << 2) + (mvx & 3);
    // Arithmetic shifts: a vector of -1 is one sample left at phase 3.
    const int offset = (mvy >> 2) * i_src_stride + (mvx >> 2);
    const uint8_t *src1 = src[ovik_hpel_ref0[qpel_idx]] + offset + ((mvy & 3) == 3) * i_src_stride;

    if (qpel_idx & 5) {
        const uint8_t *src2 = src[ovik_hpel_ref1[qpel_idx]] + offset + ((mvx & 3) == 3);
        pixel_avg_any(dst, i_dst_stride, src1, i_src_stride, src2, i_src_stride, i_width, i_height);
    } else {
        mc_copy(dst, i_dst_stride, src1, i_src_stride, i_width, i_height);
    }
}

uint8_t *ovik_mc_get_ref(uint8_t *dst, int *i_dst_stride, uint8_t *const src[4], int i_src_stride, int mvx,
                         int mvy, int i_width, int i_height)
{
    const int qpel_idx = ((mvy & 3) << 2) + (mvx & 3);
    const int offset = (mvy >> 2) * i_src_stride + (mvx >> 2);
    uint8_t *src1 = src[ovik_hpel_ref0[qpel_idx]] + offset + ((mvy & 3) == 3) * i_src_stride;

    if (qpel_idx & 5) {
        const uint8_t *src2 = src[ovik_hpel_ref1[qpel_idx]] + offset + ((mvx & 3) == 3);
        pixel_avg_any(dst, *i_dst_stride, src1, i_src_stride, src2, i_src_stride, i_width, i_height);
        return dst;
    }
    *i_dst_stride = i_src_stride;
    return src1;
}

// One row of the bilinear chroma filter at a fixed width. The weights sum
// to 64, so every product and sum fits 16 bits and the result stays within
// 0..255.
template <int W>
static void mc_chroma_w(uint8_t *dst, int i_dst_stride, const uint8_t *src, int i_src_stride, int w00, int w10,
                        int w01, int w11, int i_height)
{
    const uint8_t *srcp = src + i_src_stride;
    for (int y = 0; y < i_height; y++) {
        uint8_t row[W];
        // Kept a loop for the vectoriser rather than unrolled into scalars.
#pragma GCC unroll 1
        for (int x = 0; x < W; x++)
            row[x] = (uint8_t)((uint16_t)(w00 * src[x] + w10 * src[x + 1] + w01 * srcp[x] + w11 * srcp[x + 1] + 32) >> 6);
        memcpy(dst, row, W);
        dst += i_dst_stride;
        src = srcp;
        srcp += i_src_stride;
    }
}

void ovik_mc_chroma(uint8_t *dst, int i_dst_stride, const uint8_t *src, int i_src_stride, int mvx, int mvy,
                    int i_width, int i_height)
{
    const int d8x = mvx & 7;
    const int d8y = mvy & 7;
    const int w00 = (8 - d8x) * (8 - d8y);
    const int w10 = d8x * (8 - d8y);
    const int w01 = (8 - d8x) * d8y;
    const int w11 = d8x * d8y;

    src += (mvy >> 3) * i_src_stride + (mvx >> 3);
    switch (i_width) {
    case 8: mc_chroma_w<8>(dst, i_dst_stride, src, i_src_stride, w00, w10, w01, w11, i_height); return;
    case 4: mc_chroma_w<4>(dst, i_dst_stride, src, i_src_stride, w00, w10, w01, w11, i_height); return;
    case 2: mc_chroma_w<2>(dst, i_dst_stride, src, i_src_stride, w00, w10, w01, w11, i_height); return;
    default: break;
    }
    const uint8_t *srcp = src + i_src_stride;
    for (int y = 0; y < i_height; y++) {
        for (int x = 0; x < i_width; x++)
            dst[x] = (uint8_t)((w00 * src[x] + w10 * src[x + 1] + w01 * srcp[x] + w11 * srcp[x + 1] + 32) >> 6);
        dst += i_dst_stride;
        src = srcp;
        srcp += i_src_stride;
    }
}

static void plane_copy(uint8_t *dst, int i_dst, const uint8_t *src, int i_src, int i_width, int i_height)
{
    mc_copy(dst, i_dst, src, i_src, i_width, i_height);
}


// Columns per pass of the centre filter. The unrounded vertical sums of a
// pass are kept on the stack, so the filter allocates nothing and cannot fail.
enum { HPEL_CHUNK = 256 };

// The three filters of one row, each a plain loop over contiguous samples
// without branches, so that each vectorises on its own. The planes never
// overlap one another.
static void hpel_row_vertical(uint8_t *__restrict dstv, int16_t *__restrict t, const uint8_t *__restrict src,
                              int stride, int n)
{
    // Each sum lies in -2550..10710, so 16-bit lanes hold it exactly.
    for (int k = 0; k < n; k++) {
        const int v = src[k - 2 * stride] + src[k + 3 * stride] - 5 * (src[k - stride] + src[k + 2 * stride]) +
                      20 * (src[k] + src[k + stride]);
        t[k] = (int16_t)v;
        dstv[k] = clamp_uint8((v + 16) >> 5);
    }
}

static void hpel_row_centre(uint8_t *__restrict dstc, const int16_t *__restrict t, int n)
{
    for (int k = 0; k < n; k++) {
        const int v = t[k - 2] + t[k + 3] - 5 * (t[k - 1] + t[k + 2]) + 20 * (t[k] + t[k + 1]);
        dstc[k] = clamp_uint8((v + 512) >> 10);
    }
}

static void hpel_row_horizontal(uint8_t *__restrict dsth, const uint8_t *__restrict src, int n)
{
    for (int k = 0; k < n; k++) {
        const int v = src[k - 2] + src[k + 3] - 5 * (src[k - 1] + src[k + 2]) + 20 * (src[k] + src[k + 1]);
        dsth[k] = clamp_uint8((v + 16) >> 5);
    }
}

void ovik_hpel_filter(uint8_t *dsth, uint8_t *dstv, uint8_t *dstc, const uint8_t *src, int i_stride, int i_width,
                      int i_height)
{
    // Vertical sums of columns x0 - 2 .. x0 + n + 2 for a pass of n columns.
    int16_t buf[HPEL_CHUNK + 5];
    int16_t *t = buf + 2; // t[k] is the sum of column x0 + k, k from -2 to n + 2
    for (int y = 0; y < i_height; y++) {
        for (int x0 = 0; x0 < i_width; x0 += HPEL_CHUNK) {
            const int n = i_width - x0 < HPEL_CHUNK ? i_width - x0 : HPEL_CHUNK;
            // V is also written two columns left and three right of the span.
            hpel_row_vertical(dstv + x0 - 2, buf, src + x0 - 2, i_stride, n + 5);
            hpel_row_centre(dstc + x0, t, n);
        }
        hpel_row_horizontal(dsth, src, i_width);
        dsth += i_stride;
        dstv += i_stride;
        dstc += i_stride;
        src += i_stride;
    }
}

// Output columns per pass of the half-resolution filter.
enum { LOWRES_CHUNK = 128 };

// Vertical pairs are rounded first, then their horizontal mean. The two
// vertical means of a pass are formed once per source column into local rows,
// and the four outputs are then plain loops over those.
void ovik_frame_init_lowres_core(const uint8_t *src0, uint8_t *dst0, uint8_t *dsth, uint8_t *dstv,
                                 uint8_t *dstc, int i_src_stride, int i_dst_stride, int i_width, int i_height)
{
    for (int y = 0; y < i_height; y++) {
        const uint8_t *src1 = src0 + i_src_stride;
        const uint8_t *src2 = src1 + i_src_stride;
        for (int x0 = 0; x0 < i_width; x0 += LOWRES_CHUNK) {
            const int n = i_width - x0 < LOWRES_CHUNK ? i_width - x0 : LOWRES_CHUNK;
            uint8_t top[2 * LOWRES_CHUNK + 1], bot[2 * LOWRES_CHUNK + 1];
            const uint8_t *a = src0 + 2 * x0, *b = src1 + 2 * x0, *c = src2 + 2 * x0;
            for (int k = 0; k < 2 * n + 1; k++) {
                top[k] = (uint8_t)((a[k] + b[k] + 1) >> 1);
                bot[k] = (uint8_t)((b[k] + c[k] + 1) >> 1);
            }
            for (int x = 0; x < n; x++) {
                dst0[x0 + x] = (uint8_t)((top[2 * x] + top[2 * x + 1] + 1) >> 1);
                dsth[x0 + x] = (uint8_t)((top[2 * x + 1] + top[2 * x + 2] + 1) >> 1);
                dstv[x0 + x] = (uint8_t)((bot[2 * x] + bot[2 * x + 1] + 1) >> 1);
                dstc[x0 + x] = (uint8_t)((bot[2 * x + 1] + bot[2 * x + 2] + 1) >> 1);
            }
        }
        src0 += 2 * i_src_stride;
        dst0 += i_dst_stride;
        dsth += i_dst_stride;
        dstv += i_dst_stride;
        dstc += i_dst_stride;
    }
}

static void prefetch_fenc_null(const uint8_t *, int, const uint8_t *, int, int) {}
static void prefetch_ref_null(const uint8_t *, int, int) {}

static void memzero_aligned(void *dst, int n)
{
    memset(dst, 0, (size_t)n);
}

void ovik_mc_init(uint32_t cpu, ovik_mc_functions *pf)
{
    pf->mc_luma = ovik_mc_luma;
    pf->get_ref = ovik_mc_get_ref;
    pf->mc_chroma = ovik_mc_chroma;

    pf->avg[PIXEL_16x16] = pixel_avg<16, 16>;
    pf->avg[PIXEL_16x8] = pixel_avg<16, 8>;
    pf->avg[PIXEL_8x16] = pixel_avg<8, 16>;
    pf->avg[PIXEL_8x8] = pixel_avg<8, 8>;
    pf->avg[PIXEL_8x4] = pixel_avg<8, 4>;
    pf->avg[PIXEL_4x8] = pixel_avg<4, 8>;
    pf->avg[PIXEL_4x4] = pixel_avg<4, 4>;
    pf->avg[7] = pixel_avg<4, 2>;
    pf->avg[8] = pixel_avg<2, 4>;
    pf->avg[9] = pixel_avg<2, 2>;

    pf->copy[PIXEL_16x16] = mc_copy_w<16>;
    pf->copy[PIXEL_8x8] = mc_copy_w<8>;
    pf->copy[PIXEL_4x4] = mc_copy_w<4>;
    pf->copy_16x16_any = mc_copy_w<16>;
    pf->plane_copy = plane_copy;

    pf->hpel_filter = ovik_hpel_filter;

    pf->prefetch_fenc = prefetch_fenc_null;
    pf->prefetch_ref = prefetch_ref_null;

    pf->memcpy_aligned = memcpy;
    pf->memzero_aligned = memzero_aligned;

    pf->frame_init_lowres_core = ovik_frame_init_lowres_core;

#if HAVE_ALTIVEC
    if (cpu & OVIK_CPU_ALTIVEC)
        ovik_mc_init_altivec(pf);
#endif
}

// AltiVec motion compensation: quarter-pel luma prediction and fetch, eighth-pel
// chroma prediction and the six-tap half-pel filter. Each writes what its
// portable twin in common/mc.cpp writes, except where common/mc.h says the
// portable member writes more (the V plane's side columns).
#include "common/altivec/vec.h"
#include "common/mc.h"

namespace {

// The two source rows of a quarter-pel position. The second is null when
// both components are even and the first plane holds the prediction itself.
struct qpel_sources {
    uint8_t *src1;
    const uint8_t *src2;
};

// Both reads go down and right of the half-pel planes' sample: y1 and y2 pick
// the row phase, the plane index bit 1 is the vertical half, bit 0 the
// horizontal half. (3, 1) and (1, 3) take the diagonal pair of planes.
inline qpel_sources qpel_select(uint8_t *const planes[4], int stride, int mvx, int mvy)
{
    const int qx = mvx & 3, qy = mvy & 3;
    const int corr = (qx == 3 && qy == 1) || (qx == 1 && qy == 3);
    const int y1 = mvy + 1 - corr;
    qpel_sources s;
    s.src1 = planes[(y1 & 2) + ((mvx >> 1) & 1)] + (y1 >> 2) * stride + (mvx >> 2);
    s.src2 = nullptr;
    if ((mvx | mvy) & 1) {
        const int y2 = mvy + corr;
        s.src2 = planes[(y2 & 2) + (((mvx + 1) >> 1) & 1)] + (y2 >> 2) * stride + ((mvx + 1) >> 2);
    }
    return s;
}

// Rounded average of two rows of `width` bytes (any width), 16 at a time;
// a shorter tail reads only the blocks that hold its bytes.
inline void avg_row(uint8_t *dst, const uint8_t *a, const uint8_t *b, int width)
{
    int x = 0;
    for (; width - x >= 16; x += 16) {
        const vec_u8_t va = ovik_vec_load_row(a + x, 15);
        const vec_u8_t vb = ovik_vec_load_row(b + x, 15);
        ovik_vec_store16(vec_avg(va, vb), dst + x);
    }
    const int n = width - x;
    if (n > 0) {
        const vec_u8_t va = ovik_vec_load_row(a + x, n - 1);
        const vec_u8_t vb = ovik_vec_load_row(b + x, n - 1);
        ovik_vec_store_partial(vec_avg(va, vb), dst + x, n);
    }
}

inline void avg_block(uint8_t *dst, int i_dst, const uint8_t *a, const uint8_t *b, int i_src, int width,
                      int height)
{
    for (int y = 0; y < height; y++, dst += i_dst, a += i_src, b += i_src)
        avg_row(dst, a, b, width);
}

void ovik_mc_luma_altivec(uint8_t *dst, int i_dst_stride, uint8_t *const src[4], int i_src_stride, int mvx, int mvy,
                          int i_width, int i_height)
{
    const qpel_sources s = qpel_select(src, i_src_stride, mvx, mvy);
    if (s.src2) {
        avg_block(dst, i_dst_stride, s.src1, s.src2, i_src_stride, i_width, i_height);
        return;
    }
    // A plain copy: word moves at any alignment.
    const uint8_t *p = s.src1;
    for (int y = 0; y < i_height; y++, dst += i_dst_stride, p += i_src_stride)
        __builtin_memcpy(dst, p, (size_t)i_width);
}

uint8_t *ovik_get_ref_altivec(uint8_t *dst, int *i_dst_stride, uint8_t *const src[4], int i_src_stride, int mvx,
                              int mvy, int i_width, int i_height)
{
    const qpel_sources s = qpel_select(src, i_src_stride, mvx, mvy);
    if (!s.src2) {
        *i_dst_stride = i_src_stride;
        return s.src1;
    }
    avg_block(dst, *i_dst_stride, s.src1, s.src2, i_src_stride, i_width, i_height);
    return dst;
}

// Bilinear chroma filter; the widest sum, 64 x 255 + 32, fits the 16-bit lanes.
void ovik_mc_chroma_altivec(uint8_t *dst, int i_dst_stride, const uint8_t *src, int i_src_stride, int mvx, int mvy,
                            int i_width, int i_height)
{
    const int d = mvx & 7, e = mvy & 7;
    const vec_u16_t w00 = vec_splats((unsigned short)((8 - d) * (8 - e)));
    const vec_u16_t w01 = vec_splats((unsigned short)(d * (8 - e)));
    const vec_u16_t w10 = vec_splats((unsigned short)((8 - d) * e));
    const vec_u16_t w11 = vec_splats((unsigned short)(d * e));
    const vec_u16_t round = vec_splats((unsigned short)32);
    const vec_u16_t six = vec_splat_u16(6);
    const vec_u8_t one = vec_splat_u8(1);
    // The last source byte a row needs: byte width of the row (8, or 4 for
    // widths 4 and 2).
    const int last = i_width == 8 ? 8 : 4;

    src += (mvy >> 3) * i_src_stride + (mvx >> 3);

    // A row and its copy one byte further, both from the same two blocks.
    auto load = [&](const uint8_t *p, vec_u16_t *cur, vec_u16_t *right) {
        const vec_u8_t a = vec_ld(0, p);
        const vec_u8_t b = vec_ld(last, p);
        const vec_u8_t perm = vec_lvsl(0, p);
        *cur = (vec_u16_t)ovik_vec_widen_hi(vec_perm(a, b, perm));
        *right = (vec_u16_t)ovik_vec_widen_hi(vec_perm(a, b, vec_add(perm, one)));
    };

    vec_u16_t cur, cur_r;
    load(src, &cur, &cur_r);
    for (int y = 0; y < i_height; y++) {
        src += i_src_stride;
        vec_u16_t next, next_r;
        load(src, &next, &next_r);
        vec_u16_t sum = vec_mladd(w00, cur, round);
        sum = vec_mladd(w01, cur_r, sum);
        sum = vec_mladd(w10, next, sum);
        sum = vec_mladd(w11, next_r, sum);
        sum = vec_sr(sum, six);
        ovik_vec_store_partial(vec_packsu(sum, sum), dst, i_width);
        dst += i_dst_stride;
        cur = next;
        cur_r = next_r;
    }
}

// Tap k of 16 consecutive outputs, from the 21 bytes x - 2 .. x + 18 held as
// a = bytes x - 2 .. x + 13 and b = bytes x + 3 .. x + 18: byte k + i of a,
// or byte k + i - 5 of b past its end.
template <int k>
inline vec_u8_t tap_bytes(vec_u8_t a, vec_u8_t b)
{
    const vec_u8_t ctl = {
        (unsigned char)(k + 0 < 16 ? k + 0 : 11 + k + 0),    (unsigned char)(k + 1 < 16 ? k + 1 : 11 + k + 1),
        (unsigned char)(k + 2 < 16 ? k + 2 : 11 + k + 2),    (unsigned char)(k + 3 < 16 ? k + 3 : 11 + k + 3),
        (unsigned char)(k + 4 < 16 ? k + 4 : 11 + k + 4),    (unsigned char)(k + 5 < 16 ? k + 5 : 11 + k + 5),
        (unsigned char)(k + 6 < 16 ? k + 6 : 11 + k + 6),    (unsigned char)(k + 7 < 16 ? k + 7 : 11 + k + 7),
        (unsigned char)(k + 8 < 16 ? k + 8 : 11 + k + 8),    (unsigned char)(k + 9 < 16 ? k + 9 : 11 + k + 9),
        (unsigned char)(k + 10 < 16 ? k + 10 : 11 + k + 10), (unsigned char)(k + 11 < 16 ? k + 11 : 11 + k + 11),
        (unsigned char)(k + 12 < 16 ? k + 12 : 11 + k + 12), (unsigned char)(k + 13 < 16 ? k + 13 : 11 + k + 13),
        (unsigned char)(k + 14 < 16 ? k + 14 : 11 + k + 14), (unsigned char)(k + 15 < 16 ? k + 15 : 11 + k + 15),
    };
    return vec_perm(a, b, ctl);
}

// t0 - 5 t1 + 20 t2 + 20 t3 - 5 t4 + t5 in 16-bit lanes: at most 40 x 255 and
// at least -10 x 255, and exact also for the signed inputs of the centre
// filter's first stage (the vertical sums never exceed 42 x 255).
inline vec_s16_t six_tap(vec_s16_t t0, vec_s16_t t1, vec_s16_t t2, vec_s16_t t3, vec_s16_t t4, vec_s16_t t5)
{
    const vec_s16_t m5 = vec_splats((short)-5);
    const vec_s16_t p20 = vec_splats((short)20);
    vec_s16_t s = vec_add(t0, t5);
    s = vec_mladd(vec_add(t1, t4), m5, s);
    return vec_mladd(vec_add(t2, t3), p20, s);
}

// clip((s + 16) >> 5) of two 8-lane halves, packed to 16 bytes.
inline vec_u8_t round5(vec_s16_t hi, vec_s16_t lo)
{
    const vec_s16_t r = vec_splats((short)16);
    const vec_u16_t five = vec_splat_u16(5);
    return vec_packsu(vec_sra(vec_add(hi, r), five), vec_sra(vec_add(lo, r), five));
}

// Vertical six-tap sums of the 16 columns from p (rows -2 .. 3), as two
// 8-lane halves; the row loads read only the blocks holding p .. p + 15.
inline void vertical_sums(const uint8_t *p, int stride, vec_s16_t *hi, vec_s16_t *lo)
{
    vec_u8_t r[6];
    for (int i = 0; i < 6; i++)
        r[i] = ovik_vec_load_row(p + (i - 2) * stride, 15);
    *hi = six_tap(ovik_vec_widen_hi(r[0]), ovik_vec_widen_hi(r[1]), ovik_vec_widen_hi(r[2]),
                  ovik_vec_widen_hi(r[3]), ovik_vec_widen_hi(r[4]), ovik_vec_widen_hi(r[5]));
    *lo = six_tap(ovik_vec_widen_lo(r[0]), ovik_vec_widen_lo(r[1]), ovik_vec_widen_lo(r[2]),
                  ovik_vec_widen_lo(r[3]), ovik_vec_widen_lo(r[4]), ovik_vec_widen_lo(r[5]));
}

// Lanes shifted across a pair of 8-lane vectors: lanes n .. n + 7 of a : b.
template <int n>
inline vec_s16_t lanes(vec_s16_t a, vec_s16_t b)
{
    if constexpr (n == 0)
        return a;
    else if constexpr (n == 8)
        return b;
    else
        return vec_sld(a, b, 2 * n);
}

// (p1 - 5 p2 + 20 p3 + 512) >> 10 clipped, for four lanes widened to 32 bits:
// the sum reaches about 26 x 21420, beyond the 16-bit lanes.
inline vec_s32_t centre_quarter(vec_s32_t p1, vec_s32_t p2, vec_s32_t p3)
{
    const vec_u32_t two = vec_splat_u32(2), four = vec_splat_u32(4), ten = vec_splat_u32(10);
    const vec_s32_t round = vec_splats(512);
    vec_s32_t s = vec_add(p1, round);
    s = vec_sub(s, vec_add(vec_sl(p2, two), p2));
    s = vec_add(s, vec_add(vec_sl(p3, four), vec_sl(p3, two)));
    return vec_sra(s, ten);
}

inline vec_s16_t centre_half(vec_s16_t t0, vec_s16_t t1, vec_s16_t t2, vec_s16_t t3, vec_s16_t t4, vec_s16_t t5)
{
    // Each pair sum lies within 2 x 42 x 255: still 16-bit.
    const vec_s16_t p1 = vec_add(t0, t5), p2 = vec_add(t1, t4), p3 = vec_add(t2, t3);
    const vec_s32_t h = centre_quarter(vec_unpackh(p1), vec_unpackh(p2), vec_unpackh(p3));
    const vec_s32_t l = centre_quarter(vec_unpackl(p1), vec_unpackl(p2), vec_unpackl(p3));
    return vec_packs(h, l);
}

void ovik_hpel_filter_altivec(uint8_t *dsth, uint8_t *dstv, uint8_t *dstc, const uint8_t *src, int i_stride,
                              int i_width, int i_height)
{
    for (int y = 0; y < i_height; y++) {
        for (int x = 0; x < i_width; x += 16) {
            const uint8_t *p = src + x;

            // Horizontal: the bytes x - 2 .. x + 18 of this row.
            const vec_u8_t a = ovik_vec_load_row(p - 2, 15);
            const vec_u8_t b = ovik_vec_load_row(p + 3, 15);
            const vec_u8_t t1 = tap_bytes<1>(a, b), t2 = tap_bytes<2>(a, b);
            const vec_u8_t t3 = tap_bytes<3>(a, b), t4 = tap_bytes<4>(a, b);
            const vec_s16_t h_hi = six_tap(ovik_vec_widen_hi(a), ovik_vec_widen_hi(t1), ovik_vec_widen_hi(t2),
                                           ovik_vec_widen_hi(t3), ovik_vec_widen_hi(t4), ovik_vec_widen_hi(b));
            const vec_s16_t h_lo = six_tap(ovik_vec_widen_lo(a), ovik_vec_widen_lo(t1), ovik_vec_widen_lo(t2),
                                           ovik_vec_widen_lo(t3), ovik_vec_widen_lo(t4), ovik_vec_widen_lo(b));
            ovik_vec_store16(round5(h_hi, h_lo), dsth + x);

            // Vertical sums of columns x - 2 .. x + 13 (a0: -2..5, a1: 6..13)
            // and x + 3 .. x + 18 (b0: 3..10, b1: 11..18). Columns left of
            // the area come from the source itself, so the centre plane
            // matches the portable filter whatever the border holds.
            vec_s16_t a0, a1, b0, b1;
            vertical_sums(p - 2, i_stride, &a0, &a1);
            vertical_sums(p + 3, i_stride, &b0, &b1);
            const vec_s16_t v_hi = lanes<2>(a0, a1); // columns 0..7
            const vec_s16_t v_lo = lanes<5>(b0, b1); // columns 8..15
            ovik_vec_store16(round5(v_hi, v_lo), dstv + x);

            // Centre: tap k of column c is the vertical sum of column c - 2 + k.
            const vec_s16_t c_hi =
                centre_half(a0, lanes<1>(a0, a1), v_hi, lanes<3>(a0, a1), lanes<4>(a0, a1), lanes<5>(a0, a1));
            const vec_s16_t c_lo =
                centre_half(lanes<3>(b0, b1), lanes<4>(b0, b1), v_lo, lanes<6>(b0, b1), lanes<7>(b0, b1), b1);
            ovik_vec_store16(vec_packsu(c_hi, c_lo), dstc + x);
        }
        dsth += i_stride;
        dstv += i_stride;
        dstc += i_stride;
        src += i_stride;
    }
}

} // namespace

void ovik_mc_init_altivec(ovik_mc_functions *pf)
{
    pf->mc_luma = ovik_mc_luma_altivec;
    pf->get_ref = ovik_get_ref_altivec;
    pf->mc_chroma = ovik_mc_chroma_altivec;
    pf->hpel_filter = ovik_hpel_filter_altivec;
}

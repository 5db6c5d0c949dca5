// AltiVec luma loop filter for edge strengths 1 to 3, sixteen lines at once,
// all in unsigned bytes (averages and saturating arithmetic). Both kernels
// give the samples of the portable kernels in common/deblock.cpp for every
// input, and return without touching memory when no segment is filtered.
#include "common/altivec/deblock.h"

#include <cstring>

#include "common/altivec/vec.h"

namespace {

inline vec_u8_t absdiff(vec_u8_t a, vec_u8_t b)
{
    return vec_or(vec_subs(a, b), vec_subs(b, a));
}

inline bool nothing_filtered(const int8_t *tc0)
{
    return (tc0[0] & tc0[1] & tc0[2] & tc0[3]) < 0;
}

// The filter on six lines across the edge, each a vector of 16 samples along
// it; rewrites p1, p0, q0, q1 (samples outside the filter mask keep their
// values).
inline void luma_filter(vec_u8_t p2, vec_u8_t &p1, vec_u8_t &p0, vec_u8_t &q0, vec_u8_t &q1, vec_u8_t q2,
                        int alpha, int beta, const int8_t *tc0)
{
    const vec_u8_t valpha = vec_splats((unsigned char)alpha);
    const vec_u8_t vbeta = vec_splats((unsigned char)beta);
    const vec_u8_t one = vec_splat_u8(1);

    // tc0 of each segment over its four samples; a negative one is excluded.
    alignas(16) int8_t tc_bytes[16];
    for (int i = 0; i < 16; i++)
        tc_bytes[i] = tc0[i >> 2];
    const vec_s8_t tc_signed = vec_ld(0, tc_bytes);
    vec_u8_t mask = (vec_u8_t)vec_cmpgt(tc_signed, vec_splat_s8(-1));
    mask = vec_and(mask, (vec_u8_t)vec_cmplt(absdiff(p0, q0), valpha));
    mask = vec_and(mask, (vec_u8_t)vec_cmplt(absdiff(p1, p0), vbeta));
    mask = vec_and(mask, (vec_u8_t)vec_cmplt(absdiff(q1, q0), vbeta));
    const vec_u8_t tc0v = vec_and((vec_u8_t)tc_signed, mask);
    const vec_u8_t ap = vec_and((vec_u8_t)vec_cmplt(absdiff(p2, p0), vbeta), mask);
    const vec_u8_t aq = vec_and((vec_u8_t)vec_cmplt(absdiff(q2, q0), vbeta), mask);

    // (x + ((p0 + q0 + 1) >> 1)) >> 1 as the rounding average minus the
    // rounding bit, clipped to within tc0 of the old sample (tc 0 where the
    // side is not flat, which keeps it).
    const vec_u8_t avg_pq = vec_avg(p0, q0);
    auto outer = [&](vec_u8_t x2, vec_u8_t x1, vec_u8_t side) {
        const vec_u8_t tc = vec_and(tc0v, side);
        const vec_u8_t v = vec_sub(vec_avg(x2, avg_pq), vec_and(vec_xor(x2, avg_pq), one));
        return vec_min(vec_max(v, vec_subs(x1, tc)), vec_adds(x1, tc));
    };
    const vec_u8_t p1_new = outer(p2, p1, ap);
    const vec_u8_t q1_new = outer(q2, q1, aq);

    // tc0 plus one per flat side (the compare masks are -1 in bytes).
    const vec_u8_t tc = vec_and(vec_sub(vec_sub(tc0v, ap), aq), mask);

    // delta = (4 (q0 - p0) + (p1 - q1) + 4) >> 3, formed biased by 160:
    // avg(q0, ~p0) = 128 + floor((q0 - p0) / 2), avg(p1, ~q1) >> 1 = 64 +
    // floor((p1 - q1) / 4), and the average with the parity of q0 - p0 adds
    // the last rounding step. The add saturates only where delta > 95, far
    // beyond any tc (at most 27).
    const vec_u8_t bias160 = vec_splats((unsigned char)160);
    const vec_u8_t t1 = vec_avg(q0, vec_nor(p0, p0));
    const vec_u8_t t2 = vec_sr(vec_avg(p1, vec_nor(q1, q1)), one);
    const vec_u8_t v = vec_adds(t1, vec_avg(t2, vec_and(vec_xor(p0, q0), one)));
    const vec_u8_t pos = vec_min(vec_subs(v, bias160), tc);
    const vec_u8_t neg = vec_min(vec_subs(bias160, v), tc);

    p0 = vec_adds(vec_subs(p0, neg), pos);
    q0 = vec_adds(vec_subs(q0, pos), neg);
    p1 = p1_new;
    q1 = q1_new;
}

// Horizontal edge: pix and the stride are multiples of 16, so every line is
// one aligned vector.
void ovik_deblock_v_luma_altivec(uint8_t *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    if (nothing_filtered(tc0))
        return;
    const vec_u8_t p2 = vec_ld(-3 * stride, pix);
    vec_u8_t p1 = vec_ld(-2 * stride, pix);
    vec_u8_t p0 = vec_ld(-1 * stride, pix);
    vec_u8_t q0 = vec_ld(0, pix);
    vec_u8_t q1 = vec_ld(stride, pix);
    const vec_u8_t q2 = vec_ld(2 * stride, pix);
    luma_filter(p2, p1, p0, q0, q1, q2, alpha, beta, tc0);
    vec_st(p1, -2 * stride, pix);
    vec_st(p0, -1 * stride, pix);
    vec_st(q0, 0, pix);
    vec_st(q1, stride, pix);
}

// Sixteen byte vectors transposed in four rounds of merges.
inline void transpose16(vec_u8_t r[16])
{
    for (int round = 0; round < 4; round++) {
        vec_u8_t t[16];
        for (int i = 0; i < 8; i++) {
            t[2 * i] = vec_mergeh(r[i], r[i + 8]);
            t[2 * i + 1] = vec_mergel(r[i], r[i + 8]);
        }
        for (int i = 0; i < 16; i++)
            r[i] = t[i];
    }
}

// Vertical edge: the 16 lines are rows at any alignment. Columns pix - 3 ..
// pix + 2 become six vectors; the four rewritten columns go back as one
// 4-byte store per row at pix - 2.
void ovik_deblock_h_luma_altivec(uint8_t *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    if (nothing_filtered(tc0))
        return;
    vec_u8_t r[16];
    for (int y = 0; y < 16; y++)
        r[y] = ovik_vec_load_row(pix - 3 + y * stride, 15);
    transpose16(r);
    vec_u8_t p1 = r[1], p0 = r[2], q0 = r[3], q1 = r[4];
    luma_filter(r[0], p1, p0, q0, q1, r[5], alpha, beta, tc0);

    // Interleave back: bytes 4y .. 4y + 3 of the four results are row y's
    // p1, p0, q0, q1.
    const vec_u8_t a = vec_mergeh(p1, q0), b = vec_mergel(p1, q0);
    const vec_u8_t c = vec_mergeh(p0, q1), d = vec_mergel(p0, q1);
    alignas(16) uint8_t out[64];
    vec_st(vec_mergeh(a, c), 0, out);
    vec_st(vec_mergel(a, c), 16, out);
    vec_st(vec_mergeh(b, d), 32, out);
    vec_st(vec_mergel(b, d), 48, out);
    for (int y = 0; y < 16; y++)
        memcpy(pix - 2 + y * stride, out + 4 * y, 4);
}

} // namespace

void ovik_deblock_init_altivec(ovik_deblock_functions *df)
{
    df->deblock_v_luma = ovik_deblock_v_luma_altivec;
    df->deblock_h_luma = ovik_deblock_h_luma_altivec;
}

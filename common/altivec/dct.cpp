// AltiVec residual transforms and 4x4 scans, equal to the portable ones in
// common/dct.cpp and common/zigzag.cpp.
//
// Every value is held in 16-bit lanes and wraps there. The forward transforms
// of 8-bit residuals never leave that range; the inverse ones equal the
// portable transforms whenever every intermediate value of the portable
// computation fits in int16, which holds for every conforming stream.
//
// Pixel rows are read with one aligned load each: every 4- or 8-pixel row of
// the 16-byte-aligned encode and reconstruction caches lies inside one aligned
// block. Coefficient arrays are 16-byte aligned.
#include "common/altivec/dct.h"

#include "common/altivec/vec.h"
#include "common/macroblock.h"

namespace {

const vec_u16_t one_u16 = {1, 1, 1, 1, 1, 1, 1, 1};
const vec_u16_t two_u16 = {2, 2, 2, 2, 2, 2, 2, 2};
const vec_u16_t six_u16 = {6, 6, 6, 6, 6, 6, 6, 6};

inline vec_s16_t shr1(vec_s16_t v)
{
    return vec_sra(v, one_u16);
}
inline vec_s16_t shr2(vec_s16_t v)
{
    return vec_sra(v, two_u16);
}

// Lanes 0..3 of a then lanes 0..3 of b; lanes 4..7 of a then lanes 4..7 of b.
inline vec_s16_t half_merge_hi(vec_s16_t a, vec_s16_t b)
{
    const vec_u8_t ctl = {0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23};
    return vec_perm(a, b, ctl);
}
inline vec_s16_t half_merge_lo(vec_s16_t a, vec_s16_t b)
{
    const vec_u8_t ctl = {8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31};
    return vec_perm(a, b, ctl);
}

// Encode row minus reconstruction row, 8 pixels in 16-bit lanes (lanes past
// the end of the aligned block are zero on both sides).
inline vec_s16_t diff_row(const uint8_t *enc, const uint8_t *dec)
{
    return vec_sub(ovik_vec_widen_hi(ovik_vec_load_single(enc)), ovik_vec_widen_hi(ovik_vec_load_single(dec)));
}

// Two 4x4 blocks side by side (lanes 0..3 and 4..7): r[i] lane j becomes
// r[j] lane i within each block.
inline void transpose4x4_pair(vec_s16_t r[4])
{
    const vec_s16_t al = vec_mergeh(r[0], r[2]), bl = vec_mergeh(r[1], r[3]);
    const vec_s16_t ar = vec_mergel(r[0], r[2]), br = vec_mergel(r[1], r[3]);
    const vec_s16_t cl = vec_mergeh(al, bl), dl = vec_mergel(al, bl); // columns 0, 1 | 2, 3 of the left block
    const vec_s16_t cr = vec_mergeh(ar, br), dr = vec_mergel(ar, br);
    r[0] = half_merge_hi(cl, cr);
    r[1] = half_merge_lo(cl, cr);
    r[2] = half_merge_hi(dl, dr);
    r[3] = half_merge_lo(dl, dr);
}

inline void transpose8x8(vec_s16_t r[8])
{
    vec_s16_t a[8], b[8];
    for (int i = 0; i < 4; i++) {
        a[2 * i] = vec_mergeh(r[i], r[i + 4]);
        a[2 * i + 1] = vec_mergel(r[i], r[i + 4]);
    }
    for (int i = 0; i < 4; i++) {
        b[2 * i] = vec_mergeh(a[i], a[i + 4]);
        b[2 * i + 1] = vec_mergel(a[i], a[i + 4]);
    }
    for (int i = 0; i < 4; i++) {
        r[2 * i] = vec_mergeh(b[i], b[i + 4]);
        r[2 * i + 1] = vec_mergel(b[i], b[i + 4]);
    }
}

// Forward 4x4 core butterflies across four vectors, lane by lane.
inline void fdct4(vec_s16_t d[4])
{
    const vec_s16_t s03 = vec_add(d[0], d[3]), d03 = vec_sub(d[0], d[3]);
    const vec_s16_t s12 = vec_add(d[1], d[2]), d12 = vec_sub(d[1], d[2]);
    d[0] = vec_add(s03, s12);
    d[1] = vec_add(vec_add(d03, d03), d12);
    d[2] = vec_sub(s03, s12);
    d[3] = vec_sub(d03, vec_add(d12, d12));
}

inline void idct4(vec_s16_t c[4])
{
    const vec_s16_t e0 = vec_add(c[0], c[2]), e1 = vec_sub(c[0], c[2]);
    const vec_s16_t e2 = vec_sub(shr1(c[1]), c[3]), e3 = vec_add(c[1], shr1(c[3]));
    c[0] = vec_add(e0, e3);
    c[1] = vec_add(e1, e2);
    c[2] = vec_sub(e1, e2);
    c[3] = vec_sub(e0, e3);
}

// Two horizontally adjacent 4x4 blocks: rows of 8 pixels in, block `left`
// and block `right` out. The 4x4 transform has no shifts, so passing over
// the rows first gives the portable coefficients exactly (both orders agree
// modulo 2^16).
inline void sub4x4_pair(int16_t *left, int16_t *right, const uint8_t *enc, const uint8_t *dec)
{
    vec_s16_t d[4];
    for (int y = 0; y < 4; y++)
        d[y] = diff_row(enc + y * FENC_STRIDE, dec + y * FDEC_STRIDE);
    fdct4(d); // vertical frequencies v, lanes x
    transpose4x4_pair(d);
    fdct4(d); // horizontal frequencies u, lanes v: entries 4u .. 4u + 3
    vec_st(half_merge_hi(d[0], d[1]), 0, left);
    vec_st(half_merge_hi(d[2], d[3]), 16, left);
    if (right) {
        vec_st(half_merge_lo(d[0], d[1]), 0, right);
        vec_st(half_merge_lo(d[2], d[3]), 16, right);
    }
}

void ovik_sub4x4_dct_altivec(int16_t dct[16], const uint8_t *pix1, const uint8_t *pix2)
{
    sub4x4_pair(dct, nullptr, pix1, pix2);
}

void ovik_sub8x8_dct_altivec(int16_t dct[4][16], const uint8_t *pix1, const uint8_t *pix2)
{
    sub4x4_pair(dct[0], dct[1], pix1, pix2);
    sub4x4_pair(dct[2], dct[3], pix1 + 4 * FENC_STRIDE, pix2 + 4 * FDEC_STRIDE);
}

void ovik_sub16x16_dct_altivec(int16_t dct[16][16], const uint8_t *pix1, const uint8_t *pix2)
{
    ovik_sub8x8_dct_altivec(&dct[0], pix1, pix2);
    ovik_sub8x8_dct_altivec(&dct[4], pix1 + 8, pix2 + 8);
    ovik_sub8x8_dct_altivec(&dct[8], pix1 + 8 * FENC_STRIDE, pix2 + 8 * FDEC_STRIDE);
    ovik_sub8x8_dct_altivec(&dct[12], pix1 + 8 * FENC_STRIDE + 8, pix2 + 8 * FDEC_STRIDE + 8);
}

// The rounding term rides on the DC coefficient, which reaches every output
// unshifted: 32 added once there rounds all sixteen results, and the array
// keeps DC + 32. Each row goes out as one word store (dst is 4-byte aligned).
void ovik_add4x4_idct_altivec(uint8_t *p_dst, int16_t dct[16])
{
    dct[0] = (int16_t)(dct[0] + 32);
    const vec_s16_t v0 = vec_ld(0, dct), v1 = vec_ld(16, dct);
    vec_s16_t c[4] = {v0, vec_sld(v0, v0, 8), v1, vec_sld(v1, v1, 8)}; // rows u, lanes v
    idct4(c); // columns x, lanes v
    transpose4x4_pair(c);
    idct4(c); // rows y, lanes x
    for (int y = 0; y < 4; y++) {
        uint8_t *p = p_dst + y * FDEC_STRIDE;
        const vec_s16_t pix = ovik_vec_widen_hi(ovik_vec_load_single(p));
        const vec_s16_t sum = vec_adds(vec_sra(c[y], six_u16), pix);
        const vec_u32_t word = vec_splat((vec_u32_t)vec_packsu(sum, sum), 0);
        vec_ste(word, 0, (unsigned int *)p);
    }
}

void ovik_add8x8_idct_altivec(uint8_t *p_dst, int16_t dct[4][16])
{
    ovik_add4x4_idct_altivec(p_dst, dct[0]);
    ovik_add4x4_idct_altivec(p_dst + 4, dct[1]);
    ovik_add4x4_idct_altivec(p_dst + 4 * FDEC_STRIDE, dct[2]);
    ovik_add4x4_idct_altivec(p_dst + 4 * FDEC_STRIDE + 4, dct[3]);
}

void ovik_add16x16_idct_altivec(uint8_t *p_dst, int16_t dct[16][16])
{
    ovik_add8x8_idct_altivec(p_dst, &dct[0]);
    ovik_add8x8_idct_altivec(p_dst + 8, &dct[4]);
    ovik_add8x8_idct_altivec(p_dst + 8 * FDEC_STRIDE, &dct[8]);
    ovik_add8x8_idct_altivec(p_dst + 8 * FDEC_STRIDE + 8, &dct[12]);
}

// The 8x8 butterflies with the halved and quartered terms of the portable
// dct8_1d and idct8_1d, lane by lane.
inline void fdct8(vec_s16_t s[8])
{
    const vec_s16_t s07 = vec_add(s[0], s[7]), s16 = vec_add(s[1], s[6]);
    const vec_s16_t s25 = vec_add(s[2], s[5]), s34 = vec_add(s[3], s[4]);
    const vec_s16_t d07 = vec_sub(s[0], s[7]), d16 = vec_sub(s[1], s[6]);
    const vec_s16_t d25 = vec_sub(s[2], s[5]), d34 = vec_sub(s[3], s[4]);
    const vec_s16_t a0 = vec_add(s07, s34), a1 = vec_add(s16, s25);
    const vec_s16_t a2 = vec_sub(s07, s34), a3 = vec_sub(s16, s25);
    const vec_s16_t a4 = vec_add(vec_add(d16, d25), vec_add(d07, shr1(d07)));
    const vec_s16_t a5 = vec_sub(vec_sub(d07, d34), vec_add(d25, shr1(d25)));
    const vec_s16_t a6 = vec_sub(vec_add(d07, d34), vec_add(d16, shr1(d16)));
    const vec_s16_t a7 = vec_add(vec_sub(d16, d25), vec_add(d34, shr1(d34)));
    s[0] = vec_add(a0, a1);
    s[1] = vec_add(a4, shr2(a7));
    s[2] = vec_add(a2, shr1(a3));
    s[3] = vec_add(a5, shr2(a6));
    s[4] = vec_sub(a0, a1);
    s[5] = vec_sub(a6, shr2(a5));
    s[6] = vec_sub(shr1(a2), a3);
    s[7] = vec_sub(shr2(a4), a7);
}

inline void idct8(vec_s16_t c[8])
{
    const vec_s16_t a0 = vec_add(c[0], c[4]), a2 = vec_sub(c[0], c[4]);
    const vec_s16_t a4 = vec_sub(shr1(c[2]), c[6]), a6 = vec_add(shr1(c[6]), c[2]);
    const vec_s16_t b0 = vec_add(a0, a6), b2 = vec_add(a2, a4);
    const vec_s16_t b4 = vec_sub(a2, a4), b6 = vec_sub(a0, a6);
    const vec_s16_t a1 = vec_sub(vec_sub(c[5], c[3]), vec_add(c[7], shr1(c[7])));
    const vec_s16_t a3 = vec_sub(vec_add(c[1], c[7]), vec_add(c[3], shr1(c[3])));
    const vec_s16_t a5 = vec_add(vec_sub(c[7], c[1]), vec_add(c[5], shr1(c[5])));
    const vec_s16_t a7 = vec_add(vec_add(c[3], c[5]), vec_add(c[1], shr1(c[1])));
    const vec_s16_t b1 = vec_add(shr2(a7), a1), b3 = vec_add(a3, shr2(a5));
    const vec_s16_t b5 = vec_sub(shr2(a3), a5), b7 = vec_sub(a7, shr2(a1));
    c[0] = vec_add(b0, b7);
    c[1] = vec_add(b2, b5);
    c[2] = vec_add(b4, b3);
    c[3] = vec_add(b6, b1);
    c[4] = vec_sub(b6, b1);
    c[5] = vec_sub(b4, b3);
    c[6] = vec_sub(b2, b5);
    c[7] = vec_sub(b0, b7);
}

// Vertical pass first, as the portable transform (the shifts make the order
// matter), then the horizontal one; rows of the result are entries 8u .. 8u + 7.
void ovik_sub8x8_dct8_altivec(int16_t dct[64], const uint8_t *pix1, const uint8_t *pix2)
{
    vec_s16_t d[8];
    for (int y = 0; y < 8; y++)
        d[y] = diff_row(pix1 + y * FENC_STRIDE, pix2 + y * FDEC_STRIDE);
    fdct8(d); // v, lanes x
    transpose8x8(d);
    fdct8(d); // u, lanes v
    for (int u = 0; u < 8; u++)
        vec_st(d[u], 16 * u, dct);
}

void ovik_sub16x16_dct8_altivec(int16_t dct[4][64], const uint8_t *pix1, const uint8_t *pix2)
{
    ovik_sub8x8_dct8_altivec(dct[0], pix1, pix2);
    ovik_sub8x8_dct8_altivec(dct[1], pix1 + 8, pix2 + 8);
    ovik_sub8x8_dct8_altivec(dct[2], pix1 + 8 * FENC_STRIDE, pix2 + 8 * FDEC_STRIDE);
    ovik_sub8x8_dct8_altivec(dct[3], pix1 + 8 * FENC_STRIDE + 8, pix2 + 8 * FDEC_STRIDE + 8);
}

// Horizontal pass first, as the portable one; the DC carries the rounding as
// in the 4x4 form. The 8-pixel rows may sit at any byte of the cache row, so
// each is merged into its aligned blocks by read-modify-write.
void ovik_add8x8_idct8_altivec(uint8_t *p_dst, int16_t dct[64])
{
    dct[0] = (int16_t)(dct[0] + 32);
    vec_s16_t c[8];
    for (int u = 0; u < 8; u++)
        c[u] = vec_ld(16 * u, dct);
    idct8(c); // x, lanes v
    transpose8x8(c);
    idct8(c); // y, lanes x
    for (int y = 0; y < 8; y++) {
        uint8_t *p = p_dst + y * FDEC_STRIDE;
        const vec_s16_t pix = ovik_vec_widen_hi(ovik_vec_load_row(p, 7));
        const vec_s16_t sum = vec_adds(vec_sra(c[y], six_u16), pix);
        ovik_vec_store_partial(vec_packsu(sum, sum), p, 8);
    }
}

void ovik_add16x16_idct8_altivec(uint8_t *p_dst, int16_t dct[4][64])
{
    ovik_add8x8_idct8_altivec(p_dst, dct[0]);
    ovik_add8x8_idct8_altivec(p_dst + 8, dct[1]);
    ovik_add8x8_idct8_altivec(p_dst + 8 * FDEC_STRIDE, dct[2]);
    ovik_add8x8_idct8_altivec(p_dst + 8 * FDEC_STRIDE + 8, dct[3]);
}

// Scans as byte permutes over the two coefficient vectors (coefficient n is
// bytes 2n, 2n + 1 of the pair). Frame order: 0 4 1 2 5 8 12 9 | 6 3 7 10 13
// 14 11 15; field order: 0 1 4 2 3 5 6 7 | 8 .. 15 as they stand.
void ovik_zigzag_scan_4x4_frame_altivec(int16_t level[16], const int16_t dct[16])
{
    const vec_u8_t first = {0, 1, 8, 9, 2, 3, 4, 5, 10, 11, 16, 17, 24, 25, 18, 19};
    const vec_u8_t second = {12, 13, 6, 7, 14, 15, 20, 21, 26, 27, 28, 29, 22, 23, 30, 31};
    const vec_s16_t a = vec_ld(0, dct), b = vec_ld(16, dct);
    vec_st(vec_perm(a, b, first), 0, level);
    vec_st(vec_perm(a, b, second), 16, level);
}

void ovik_zigzag_scan_4x4_field_altivec(int16_t level[16], const int16_t dct[16])
{
    const vec_u8_t first = {0, 1, 2, 3, 8, 9, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15};
    const vec_s16_t a = vec_ld(0, dct), b = vec_ld(16, dct);
    vec_st(vec_perm(a, a, first), 0, level);
    vec_st(b, 16, level);
}

} // namespace

void ovik_dct_init_altivec(ovik_dct_functions *dctf)
{
    dctf->sub4x4_dct = ovik_sub4x4_dct_altivec;
    dctf->add4x4_idct = ovik_add4x4_idct_altivec;
    dctf->sub8x8_dct = ovik_sub8x8_dct_altivec;
    dctf->add8x8_idct = ovik_add8x8_idct_altivec;
    dctf->sub16x16_dct = ovik_sub16x16_dct_altivec;
    dctf->add16x16_idct = ovik_add16x16_idct_altivec;
    dctf->sub8x8_dct8 = ovik_sub8x8_dct8_altivec;
    dctf->add8x8_idct8 = ovik_add8x8_idct8_altivec;
    dctf->sub16x16_dct8 = ovik_sub16x16_dct8_altivec;
    dctf->add16x16_idct8 = ovik_add16x16_idct8_altivec;
}

void ovik_zigzag_init_altivec(ovik_zigzag_functions *pf, int b_interlaced)
{
    pf->scan_4x4 = b_interlaced ? ovik_zigzag_scan_4x4_field_altivec : ovik_zigzag_scan_4x4_frame_altivec;
}

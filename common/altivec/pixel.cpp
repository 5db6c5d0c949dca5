// AltiVec block metrics. Every variant returns the value of its portable twin
// in common/pixel.cpp for all 8-bit inputs; the sums below cannot reach the
// saturation bound of the instructions that form them.
#include "common/altivec/pixel.h"

#include <altivec.h>

namespace {

// The helpers work on arrays of vectors; fully inlined and unrolled, those
// arrays live in registers.
#define OVIK_ALWAYS_INLINE inline __attribute__((always_inline))

typedef __vector unsigned char vu8;
typedef __vector signed short vs16;
typedef __vector unsigned int vu32;
typedef __vector signed int vs32;

// How the rows of one operand are loaded, chosen per call from its address
// and stride.
enum row_mode {
    ROWS_ALIGNED,  // every row starts on a 16-byte boundary: one load per row
    ROWS_PAIRED,   // stride a multiple of 8: one shift control serves the even
                   // rows, one the odd rows
    ROWS_ANY,      // a shift control per row
};

OVIK_ALWAYS_INLINE int row_mode_of(uintptr_t address_bits, int stride)
{
    if (!((address_bits | (uint32_t)stride) & 15))
        return ROWS_ALIGNED;
    return (stride & 7) ? ROWS_ANY : ROWS_PAIRED;
}

// The rows of a block of which N bytes per row are needed (4, 8 or 16). An
// unaligned row is the aligned block at its first byte and the one at its
// last needed byte, merged by the row's shift control: no block that holds
// none of the row's bytes is touched. Bytes N to 15 of a row vector are
// whatever follows the row.
template <int N, int M>
struct rows {
    const uint8_t *p;
    int stride;
    vu8 ctl[2];  // shift controls of rows 0 and 1 (ROWS_PAIRED)

    rows() = default;
    rows(const uint8_t *p_, int stride_) : p(p_), stride(stride_)
    {
        if constexpr (M == ROWS_PAIRED) {
            ctl[0] = vec_lvsl(0, p_);
            ctl[1] = vec_lvsl(stride_, p_);
        }
    }
    // Row y, of which `odd` says whether it is an odd row (a constant where
    // the controls are shared, so that they stay in registers).
    OVIK_ALWAYS_INLINE vu8 row(int y, int odd) const
    {
        const uint8_t *r = p + y * stride;
        if constexpr (M == ROWS_ALIGNED) {
            return vec_ld(0, r);
        } else {
            vu8 c;
            if constexpr (M == ROWS_PAIRED)
                c = odd ? ctl[1] : ctl[0];
            else
                c = vec_lvsl(0, r);
            return vec_perm(vec_ld(0, r), vec_ld(N - 1, r), c);
        }
    }
    OVIK_ALWAYS_INLINE vu8 row(int y) const { return row(y, y & 1); }
};

// Calls F::run<M1, M2>(args) for run-time row modes m1 and m2.
template <class F, int M1, class... A>
OVIK_ALWAYS_INLINE auto with_mode2(int m2, A... args)
{
    switch (m2) {
    case ROWS_ALIGNED: return F::template run<M1, ROWS_ALIGNED>(args...);
    case ROWS_PAIRED: return F::template run<M1, ROWS_PAIRED>(args...);
    default: return F::template run<M1, ROWS_ANY>(args...);
    }
}
template <class F, class... A>
OVIK_ALWAYS_INLINE auto with_modes(int m1, int m2, A... args)
{
    switch (m1) {
    case ROWS_ALIGNED: return with_mode2<F, ROWS_ALIGNED>(m2, args...);
    case ROWS_PAIRED: return with_mode2<F, ROWS_PAIRED>(m2, args...);
    default: return with_mode2<F, ROWS_ANY>(m2, args...);
    }
}

OVIK_ALWAYS_INLINE vu8 absdiff(vu8 a, vu8 b)
{
    return vec_sub(vec_max(a, b), vec_min(a, b));
}

OVIK_ALWAYS_INLINE vs16 vabs(vs16 x)
{
    return vec_max(x, vec_sub(vec_splat_s16(0), x));
}

// Unsigned bytes 0 to 7 (hi) or 8 to 15 (lo) as 16-bit lanes.
OVIK_ALWAYS_INLINE vs16 widen_hi(vu8 v)
{
    return (vs16)vec_mergeh(vec_splat_u8(0), v);
}
OVIK_ALWAYS_INLINE vs16 widen_lo(vu8 v)
{
    return (vs16)vec_mergel(vec_splat_u8(0), v);
}

OVIK_ALWAYS_INLINE int lane(vs32 v, int i)
{
    alignas(16) int t[4];
    vec_st(v, 0, t);
    return t[i];
}

// Total of four 32-bit lanes.
OVIK_ALWAYS_INLINE int sum_lanes(vs32 acc)
{
    return lane(vec_sums(acc, vec_splat_s32(0)), 3);
}
// Total of lanes 0 and 1: the bytes 0 to 7 of 8-wide rows.
OVIK_ALWAYS_INLINE int sum_half_lanes(vs32 acc)
{
    return lane(vec_sum2s(acc, vec_splat_s32(0)), 1);
}

template <int W>
OVIK_ALWAYS_INLINE int sum_row_lanes(vu32 acc)
{
    return W == 16 ? sum_lanes((vs32)acc) : sum_half_lanes((vs32)acc);
}

// --- SAD ---

template <int W, int H>
int sad(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2)
{
    rows<W, ROWS_ANY> a(pix1, stride1), b(pix2, stride2);
    vu32 acc = vec_splat_u32(0);
    for (int y = 0; y < H; y++)
        acc = vec_sum4s(absdiff(a.row(y), b.row(y)), acc);
    return sum_row_lanes<W>(acc);
}

// N candidates against one encode block (rows 16 bytes apart); each encode
// row is loaded once for all of them. The scores go to `scores`; run returns
// 0 only so that the mode dispatch has one result type.
template <int W, int H, int N>
struct sad_xn {
    template <int MF, int MC>
    static int run(const uint8_t *fenc, const uint8_t *const *cand, int stride, int *scores)
    {
        rows<W, MF> f(fenc, 16);
        rows<W, MC> c[N];
        vu32 acc[N];
#pragma GCC unroll 8
        for (int i = 0; i < N; i++) {
            c[i] = rows<W, MC>(cand[i], stride);
            acc[i] = vec_splat_u32(0);
        }
        for (int y = 0; y < H; y += 2)
#pragma GCC unroll 2
            for (int k = 0; k < 2; k++) {
                vu8 e = f.row(y + k, k);
#pragma GCC unroll 4
                for (int i = 0; i < N; i++)
                    acc[i] = vec_sum4s(absdiff(e, c[i].row(y + k, k)), acc[i]);
            }
#pragma GCC unroll 8
        for (int i = 0; i < N; i++)
            scores[i] = sum_row_lanes<W>(acc[i]);
        return 0;
    }
};

template <int W, int H, int N>
void sad_x(const uint8_t *fenc, const uint8_t *const *cand, int stride, int *scores)
{
    uintptr_t bits = 0;
    for (int i = 0; i < N; i++)
        bits |= (uintptr_t)cand[i];
    with_modes<sad_xn<W, H, N>>(row_mode_of((uintptr_t)fenc, 16), row_mode_of(bits, stride), fenc, cand,
                                stride, scores);
}

// --- SSD ---

// Squares of the byte differences are summed four to a lane by the unsigned
// multiply-sum; 16 * 16 * 255 * 255 is far below its modulus.
template <int W, int H>
struct ssd_wh {
    template <int M1, int M2>
    static int run(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2)
    {
        rows<W, M1> a(pix1, stride1);
        rows<W, M2> b(pix2, stride2);
        vu32 acc = vec_splat_u32(0);
        for (int y = 0; y < H; y += 2)
#pragma GCC unroll 2
            for (int k = 0; k < 2; k++) {
                vu8 d = absdiff(a.row(y + k, k), b.row(y + k, k));
                acc = vec_msum(d, d, acc);
            }
        return sum_row_lanes<W>(acc);
    }
};

template <int W, int H>
int ssd(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2)
{
    return with_modes<ssd_wh<W, H>>(row_mode_of((uintptr_t)pix1, stride1), row_mode_of((uintptr_t)pix2, stride2),
                                    pix1, stride1, pix2, stride2);
}

// --- Hadamard metrics ---

// 4-point Hadamard across four vectors, lane by lane (outputs in any order:
// only magnitudes are summed).
OVIK_ALWAYS_INLINE void hadamard4(vs16 &a, vs16 &b, vs16 &c, vs16 &d)
{
    vs16 s = vec_add(a, b), t = vec_sub(a, b);
    vs16 u = vec_add(c, d), w = vec_sub(c, d);
    a = vec_add(s, u);
    b = vec_sub(s, u);
    c = vec_add(t, w);
    d = vec_sub(t, w);
}

// 8-point Hadamard across eight vectors, three butterfly stages.
OVIK_ALWAYS_INLINE void hadamard8(vs16 v[8])
{
#pragma GCC unroll 8
    for (int k = 0; k < 4; k++) {
        vs16 s = vec_add(v[k], v[k + 4]), t = vec_sub(v[k], v[k + 4]);
        v[k] = s;
        v[k + 4] = t;
    }
#pragma GCC unroll 8
    for (int j = 0; j < 4; j++) {
        int k = j + (j & 2);  // 0, 1, 4, 5
        vs16 s = vec_add(v[k], v[k + 2]), t = vec_sub(v[k], v[k + 2]);
        v[k] = s;
        v[k + 2] = t;
    }
#pragma GCC unroll 8
    for (int k = 0; k < 8; k += 2) {
        vs16 s = vec_add(v[k], v[k + 1]), t = vec_sub(v[k], v[k + 1]);
        v[k] = s;
        v[k + 1] = t;
    }
}

// Rows of an 8x8 block of 16-bit lanes become its columns: three rounds of
// merges, each interleaving vectors four apart.
OVIK_ALWAYS_INLINE void transpose8(vs16 v[8])
{
    vs16 t[8];
#pragma GCC unroll 8
    for (int round = 0; round < 3; round++) {
#pragma GCC unroll 8
        for (int k = 0; k < 4; k++) {
            t[2 * k] = vec_mergeh(v[k], v[k + 4]);
            t[2 * k + 1] = vec_mergel(v[k], v[k + 4]);
        }
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++)
            v[k] = t[k];
    }
}

// Adds to acc the magnitudes of the 4x4 Hadamard transforms of the 8x8
// difference block d (one row per vector; rows a block lacks are zero).
// Only the first COLS columns count: 4 for blocks 4 wide, whose row vectors
// carry the bytes past the row in lanes 4 to 7. A coefficient is at most
// 16 * 255 = 4080, so eight of them still fit a signed 16-bit lane.
template <int COLS>
OVIK_ALWAYS_INLINE vs32 satd_8x8_add(vs16 d[8], vs32 acc)
{
    hadamard4(d[0], d[1], d[2], d[3]);
    hadamard4(d[4], d[5], d[6], d[7]);
    transpose8(d);  // d[k] = column k: rows 0-3 in lanes 0-3, rows 4-7 in lanes 4-7
    hadamard4(d[0], d[1], d[2], d[3]);
    if constexpr (COLS == 8)
        hadamard4(d[4], d[5], d[6], d[7]);
    vs16 s = vabs(d[0]);
#pragma GCC unroll 8
    for (int k = 1; k < COLS; k++)
        s = vec_add(s, vabs(d[k]));
    return vec_sum4s(s, acc);
}

// Differences of bytes 0 to 7 (and 8 to 15 for 16-wide rows) of rows y0 to
// y0 + R - 1 into l and r; rows R to 7 are zero.
template <int W, int R, class A>
OVIK_ALWAYS_INLINE void diff_rows(const A &a, const A &b, int y0, vs16 l[8], vs16 r[8])
{
#pragma GCC unroll 8
    for (int y = 0; y < 8; y++) {
        if (y < R) {
            vu8 x = a.row(y0 + y), z = b.row(y0 + y);
            l[y] = vec_sub(widen_hi(x), widen_hi(z));
            if constexpr (W == 16)
                r[y] = vec_sub(widen_lo(x), widen_lo(z));
        } else {
            l[y] = vec_splat_s16(0);
            if constexpr (W == 16)
                r[y] = vec_splat_s16(0);
        }
    }
}

template <int W, int H>
int satd(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2)
{
    constexpr int R = H < 8 ? H : 8;  // rows per band
    rows<W, ROWS_ANY> a(pix1, stride1), b(pix2, stride2);
    vs32 acc = vec_splat_s32(0);
    for (int y0 = 0; y0 < H; y0 += 8) {
        vs16 l[8], r[8];
        diff_rows<W, R>(a, b, y0, l, r);
        acc = satd_8x8_add<W == 4 ? 4 : 8>(l, acc);
        if constexpr (W == 16)
            acc = satd_8x8_add<8>(r, acc);
    }
    // Every coefficient of a 4x4 transform has the parity of its DC: the total is even.
    return sum_lanes(acc) >> 1;
}

// A coefficient of the 8x8 transform is at most 64 * 255 = 16320, so two of
// them fit a signed 16-bit lane before the widening sum.
int sa8d_core(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2)
{
    rows<8, ROWS_ANY> a(pix1, stride1), b(pix2, stride2);
    vs16 d[8];
    diff_rows<8, 8>(a, b, 0, d, d);
    hadamard8(d);
    transpose8(d);
    hadamard8(d);
    vs32 acc = vec_splat_s32(0);
#pragma GCC unroll 8
    for (int k = 0; k < 8; k += 2)
        acc = vec_sum4s(vec_add(vabs(d[k]), vabs(d[k + 1])), acc);
    return sum_lanes(acc);
}

}  // namespace

// --- named variants ---

#define OVIK_PIXEL_ALTIVEC_DEFINE(name, w, h)                                                              \
    int ovik_pixel_##name##_##w##x##h##_altivec(const uint8_t *pix1, int stride1, const uint8_t *pix2,     \
                                                int stride2)                                               \
    {                                                                                                      \
        return name<w, h>(pix1, stride1, pix2, stride2);                                                   \
    }
#define OVIK_PIXEL_ALTIVEC_DEFINE_X(w, h)                                                                  \
    void ovik_pixel_sad_x3_##w##x##h##_altivec(const uint8_t *fenc, const uint8_t *pix0,                   \
                                               const uint8_t *pix1, const uint8_t *pix2, int stride,       \
                                               int scores[3])                                              \
    {                                                                                                      \
        const uint8_t *cand[3] = {pix0, pix1, pix2};                                                       \
        sad_x<w, h, 3>(fenc, cand, stride, scores);                                                        \
    }                                                                                                      \
    void ovik_pixel_sad_x4_##w##x##h##_altivec(const uint8_t *fenc, const uint8_t *pix0,                   \
                                               const uint8_t *pix1, const uint8_t *pix2,                   \
                                               const uint8_t *pix3, int stride, int scores[4])             \
    {                                                                                                      \
        const uint8_t *cand[4] = {pix0, pix1, pix2, pix3};                                                 \
        sad_x<w, h, 4>(fenc, cand, stride, scores);                                                        \
    }
#define OVIK_PIXEL_ALTIVEC_DEFINE_LARGE(name)                                                              \
    OVIK_PIXEL_ALTIVEC_DEFINE(name, 16, 16)                                                                \
    OVIK_PIXEL_ALTIVEC_DEFINE(name, 16, 8)                                                                 \
    OVIK_PIXEL_ALTIVEC_DEFINE(name, 8, 16)                                                                 \
    OVIK_PIXEL_ALTIVEC_DEFINE(name, 8, 8)
OVIK_PIXEL_ALTIVEC_DEFINE_LARGE(sad)
OVIK_PIXEL_ALTIVEC_DEFINE_LARGE(satd)
OVIK_PIXEL_ALTIVEC_DEFINE(satd, 8, 4)
OVIK_PIXEL_ALTIVEC_DEFINE(satd, 4, 8)
OVIK_PIXEL_ALTIVEC_DEFINE(satd, 4, 4)
OVIK_PIXEL_ALTIVEC_DEFINE(ssd, 16, 16)
OVIK_PIXEL_ALTIVEC_DEFINE(ssd, 8, 8)
OVIK_PIXEL_ALTIVEC_DEFINE_X(16, 16)
OVIK_PIXEL_ALTIVEC_DEFINE_X(16, 8)
OVIK_PIXEL_ALTIVEC_DEFINE_X(8, 16)
OVIK_PIXEL_ALTIVEC_DEFINE_X(8, 8)
#undef OVIK_PIXEL_ALTIVEC_DEFINE_LARGE
#undef OVIK_PIXEL_ALTIVEC_DEFINE_X
#undef OVIK_PIXEL_ALTIVEC_DEFINE

int ovik_pixel_sa8d_8x8_core_altivec(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2)
{
    return sa8d_core(pix1, stride1, pix2, stride2);
}

int ovik_pixel_sa8d_8x8_altivec(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2)
{
    return (sa8d_core(pix1, stride1, pix2, stride2) + 2) >> 2;
}

// Rounded once over the four quadrants, as the portable metric does.
int ovik_pixel_sa8d_16x16_altivec(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2)
{
    int sum = sa8d_core(pix1, stride1, pix2, stride2) + sa8d_core(pix1 + 8, stride1, pix2 + 8, stride2) +
              sa8d_core(pix1 + 8 * stride1, stride1, pix2 + 8 * stride2, stride2) +
              sa8d_core(pix1 + 8 * stride1 + 8, stride1, pix2 + 8 * stride2 + 8, stride2);
    return (sum + 2) >> 2;
}

// Lane 0 of each sum covers bytes 0 to 3 of the rows (the left block), lane 1
// bytes 4 to 7 (the right block); only those 8 bytes of a row are loaded.
void ovik_ssim_4x4x2_core_altivec(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2,
                                  int sums[2][4])
{
    rows<8, ROWS_ANY> a(pix1, stride1), b(pix2, stride2);
    vu32 s1 = vec_splat_u32(0), s2 = s1, ss = s1, s12 = s1;
#pragma GCC unroll 8
    for (int y = 0; y < 4; y++) {
        vu8 x = a.row(y), z = b.row(y);
        s1 = vec_sum4s(x, s1);
        s2 = vec_sum4s(z, s2);
        ss = vec_msum(x, x, ss);
        ss = vec_msum(z, z, ss);
        s12 = vec_msum(x, z, s12);
    }
    alignas(16) unsigned int t[4][4];
    vec_st(s1, 0, t[0]);
    vec_st(s2, 0, t[1]);
    vec_st(ss, 0, t[2]);
    vec_st(s12, 0, t[3]);
    for (int z = 0; z < 2; z++)
        for (int k = 0; k < 4; k++)
            sums[z][k] = (int)t[k][z];
}

void ovik_pixel_init_altivec(ovik_pixel_functions *pf)
{
#define OVIK_PIXEL_ALTIVEC_SET_LARGE(slot, name)                                                           \
    pf->slot[PIXEL_16x16] = ovik_pixel_##name##_16x16_altivec;                                             \
    pf->slot[PIXEL_16x8] = ovik_pixel_##name##_16x8_altivec;                                               \
    pf->slot[PIXEL_8x16] = ovik_pixel_##name##_8x16_altivec;                                               \
    pf->slot[PIXEL_8x8] = ovik_pixel_##name##_8x8_altivec;
    OVIK_PIXEL_ALTIVEC_SET_LARGE(sad, sad)
    OVIK_PIXEL_ALTIVEC_SET_LARGE(satd, satd)
    OVIK_PIXEL_ALTIVEC_SET_LARGE(sad_x3, sad_x3)
    OVIK_PIXEL_ALTIVEC_SET_LARGE(sad_x4, sad_x4)
#undef OVIK_PIXEL_ALTIVEC_SET_LARGE
    pf->satd[PIXEL_8x4] = ovik_pixel_satd_8x4_altivec;
    pf->satd[PIXEL_4x8] = ovik_pixel_satd_4x8_altivec;
    pf->satd[PIXEL_4x4] = ovik_pixel_satd_4x4_altivec;
    pf->ssd[PIXEL_16x16] = ovik_pixel_ssd_16x16_altivec;
    pf->ssd[PIXEL_8x8] = ovik_pixel_ssd_8x8_altivec;
    pf->sa8d[PIXEL_16x16] = ovik_pixel_sa8d_16x16_altivec;
    pf->sa8d[PIXEL_8x8] = ovik_pixel_sa8d_8x8_altivec;
    pf->ssim_4x4x2_core = ovik_ssim_4x4x2_core_altivec;
}

// Portable intra predictors and the 8x8 edge filter.
//
// Every predictor works on the reconstruction scratch, whose rows are exactly
// FDEC_STRIDE bytes apart, so no stride is passed. The directional predictors
// of 4x4 and 8x8 blocks share one body: they read the neighbours as a line
// E(k) through the corner, k = 0 the corner, k > 0 the top row (E(1) is the
// sample above the first column), k < 0 the left column (E(-1) is the sample
// left of the first row). The 8x8 edge array is laid out as exactly that line
// (E(k) = edge[15 + k]); the 4x4 predictors first copy the neighbours they
// need into a small line of the same form.
#include "common/predict.h"

#include <cstring>

#include "ovik.h"
#include "common/macroblock.h"

#if HAVE_ALTIVEC
#include "common/altivec/predict.h"
#endif

namespace {

inline uint8_t clip_pixel(int v)
{
    return (uint8_t)((v & ~255) ? (-v) >> 31 & 255 : v);
}

inline uint32_t splat4(int v)
{
    return 0x01010101u * (uint32_t)v;
}

inline void store32(uint8_t *p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}

inline uint32_t load32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Fills a W x H block with one value, one 32-bit word at a time.
template <int W, int H>
inline void fill(uint8_t *src, int v)
{
    uint32_t w = splat4(v);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x += 4)
            store32(src + y * FDEC_STRIDE + x, w);
}

template <int N>
inline int sum_top(const uint8_t *src)
{
    int s = 0;
    for (int x = 0; x < N; x++)
        s += src[x - FDEC_STRIDE];
    return s;
}

template <int N>
inline int sum_left(const uint8_t *src)
{
    int s = 0;
    for (int y = 0; y < N; y++)
        s += src[y * FDEC_STRIDE - 1];
    return s;
}

template <int N>
void predict_v(uint8_t *src)
{
    for (int x = 0; x < N; x += 4) {
        uint32_t w = load32(src - FDEC_STRIDE + x);
        for (int y = 0; y < N; y++)
            store32(src + y * FDEC_STRIDE + x, w);
    }
}

template <int N>
void predict_h(uint8_t *src)
{
    for (int y = 0; y < N; y++) {
        uint32_t w = splat4(src[y * FDEC_STRIDE - 1]);
        for (int x = 0; x < N; x += 4)
            store32(src + y * FDEC_STRIDE + x, w);
    }
}

// Square blocks: DC with both neighbours, one of them, or none. SHIFT is log2 N.
template <int N, int SHIFT>
void predict_dc(uint8_t *src)
{
    fill<N, N>(src, (sum_top<N>(src) + sum_left<N>(src) + N) >> (SHIFT + 1));
}
template <int N, int SHIFT>
void predict_dc_left(uint8_t *src)
{
    fill<N, N>(src, (sum_left<N>(src) + N / 2) >> SHIFT);
}
template <int N, int SHIFT>
void predict_dc_top(uint8_t *src)
{
    fill<N, N>(src, (sum_top<N>(src) + N / 2) >> SHIFT);
}
template <int N>
void predict_dc_128(uint8_t *src)
{
    fill<N, N>(src, 128);
}

// Plane prediction of an N x N block: one running sum per row, growing by b
// per sample; the shift is taken per sample.
template <int N>
inline void plane_fill(uint8_t *src, int a, int b, int c)
{
    int row = a - (N / 2 - 1) * (b + c) + 16;
    for (int y = 0; y < N; y++, row += c) {
        int v = row;
        for (int x = 0; x < N; x++, v += b)
            src[y * FDEC_STRIDE + x] = clip_pixel(v >> 5);
    }
}

// H and V gradients over the neighbours; index -1 of either line is the corner.
template <int N>
inline void plane_gradients(const uint8_t *src, int *h, int *v)
{
    const uint8_t *top = src - FDEC_STRIDE;
    const uint8_t *left = src - 1;
    int hs = 0, vs = 0;
    for (int i = 1; i <= N / 2; i++) {
        hs += i * (top[N / 2 - 1 + i] - top[N / 2 - 1 - i]);
        vs += i * (left[(N / 2 - 1 + i) * FDEC_STRIDE] - left[(N / 2 - 1 - i) * FDEC_STRIDE]);
    }
    *h = hs;
    *v = vs;
}

void predict_16x16_p(uint8_t *src)
{
    int h, v;
    plane_gradients<16>(src, &h, &v);
    int a = 16 * (src[15 * FDEC_STRIDE - 1] + src[15 - FDEC_STRIDE]);
    plane_fill<16>(src, a, (5 * h + 32) >> 6, (5 * v + 32) >> 6);
}

void predict_8x8c_p(uint8_t *src)
{
    int h, v;
    plane_gradients<8>(src, &h, &v);
    int a = 16 * (src[7 * FDEC_STRIDE - 1] + src[7 - FDEC_STRIDE]);
    plane_fill<8>(src, a, (17 * h + 16) >> 5, (17 * v + 16) >> 5);
}

// Chroma DC works per 4x4 quadrant: the top-right quadrant uses only the top,
// the bottom-left only the left, the other two both.
void predict_8x8c_dc(uint8_t *src)
{
    int t0 = sum_top<4>(src), t1 = sum_top<4>(src + 4);
    int l0 = sum_left<4>(src), l1 = sum_left<4>(src + 4 * FDEC_STRIDE);
    fill<4, 4>(src, (t0 + l0 + 4) >> 3);
    fill<4, 4>(src + 4, (t1 + 2) >> 2);
    fill<4, 4>(src + 4 * FDEC_STRIDE, (l1 + 2) >> 2);
    fill<4, 4>(src + 4 * FDEC_STRIDE + 4, (t1 + l1 + 4) >> 3);
}

void predict_8x8c_dc_left(uint8_t *src)
{
    fill<8, 4>(src, (sum_left<4>(src) + 2) >> 2);
    fill<8, 4>(src + 4 * FDEC_STRIDE, (sum_left<4>(src + 4 * FDEC_STRIDE) + 2) >> 2);
}

void predict_8x8c_dc_top(uint8_t *src)
{
    int t0 = (sum_top<4>(src) + 2) >> 2, t1 = (sum_top<4>(src + 4) + 2) >> 2;
    uint32_t w0 = splat4(t0), w1 = splat4(t1);
    for (int y = 0; y < 8; y++) {
        store32(src + y * FDEC_STRIDE, w0);
        store32(src + y * FDEC_STRIDE + 4, w1);
    }
}

// ---- Directional modes of 4x4 and 8x8 luma, on the line E (see above) ----

inline int f2(int a, int b, int c)
{
    return (a + 2 * b + c + 2) >> 2;
}
inline int avg2(int a, int b)
{
    return (a + b + 1) >> 1;
}

// The plain forms, position by position: for 4x4 blocks -O3 makes these
// faster than the tables below. e points at E(0); out has rows FDEC_STRIDE
// apart.
template <int N>
void plain_ddl(uint8_t *out, const uint8_t *e)
{
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++) {
            int k = x + y + 1;  // E(k) is top[x + y]
            out[y * FDEC_STRIDE + x] =
                (uint8_t)(x + y == 2 * N - 2 ? (e[2 * N - 1] + 3 * e[2 * N] + 2) >> 2 : f2(e[k], e[k + 1], e[k + 2]));
        }
}

template <int N>
void plain_ddr(uint8_t *out, const uint8_t *e)
{
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++) {
            int d = x - y;
            out[y * FDEC_STRIDE + x] = (uint8_t)f2(e[d - 1], e[d], e[d + 1]);
        }
}

template <int N>
void plain_vr(uint8_t *out, const uint8_t *e)
{
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++) {
            int z = 2 * x - y, k = x - (y >> 1);
            int v;
            if (z >= 0 && !(z & 1))
                v = avg2(e[k], e[k + 1]);
            else if (z >= -1)
                v = f2(e[k - 1], e[k], e[k + 1]);
            else
                v = f2(e[-(y - 2 * x)], e[-(y - 2 * x - 1)], e[-(y - 2 * x - 2)]);
            out[y * FDEC_STRIDE + x] = (uint8_t)v;
        }
}

template <int N>
void plain_hd(uint8_t *out, const uint8_t *e)
{
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++) {
            int z = 2 * y - x, k = -(y - (x >> 1));  // E(k) is left[y - (x >> 1) - 1]
            int v;
            if (z >= 0 && !(z & 1))
                v = avg2(e[k], e[k - 1]);
            else if (z >= -1)
                v = f2(e[k + 1], e[k], e[k - 1]);
            else
                v = f2(e[x - 2 * y], e[x - 2 * y - 1], e[x - 2 * y - 2]);
            out[y * FDEC_STRIDE + x] = (uint8_t)v;
        }
}

template <int N>
void plain_vl(uint8_t *out, const uint8_t *e)
{
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++) {
            int k = x + (y >> 1) + 1;  // E(k) is top[x + (y >> 1)]
            out[y * FDEC_STRIDE + x] = (uint8_t)((y & 1) ? f2(e[k], e[k + 1], e[k + 2]) : avg2(e[k], e[k + 1]));
        }
}

template <int N>
void plain_hu(uint8_t *out, const uint8_t *e)
{
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++) {
            int z = x + 2 * y, j = y + (x >> 1);  // left[j] is E(-j - 1)
            int v;
            if (z > 2 * N - 3)
                v = e[-N];
            else if (z == 2 * N - 3)
                v = (e[-(N - 1)] + 3 * e[-N] + 2) >> 2;
            else if (z & 1)
                v = f2(e[-j - 1], e[-j - 2], e[-j - 3]);
            else
                v = avg2(e[-j - 1], e[-j - 2]);
            out[y * FDEC_STRIDE + x] = (uint8_t)v;
        }
}

// For 8x8 blocks: every sample of a directional mode is one of a few values
// of the line:
// the three-tap value centred on E(j), the mean of E(j) and E(j + 1), or an
// end value. Which one, per position, is fixed by the mode, so it is worked
// out at compile time into a table of indices; at run time each needed value
// of the line is formed once and the block is a branch-free copy through
// the table.
enum dir_kind { DIR_F2, DIR_AVG, DIR_END_TOP, DIR_END_LEFT, DIR_LAST_LEFT };
struct dir_source {
    int kind;
    int j;
};

template <int N>
constexpr dir_source src_ddl(int x, int y)
{
    // The last sample weighs the final top neighbour three times.
    return x + y == 2 * N - 2 ? dir_source{DIR_END_TOP, 0} : dir_source{DIR_F2, x + y + 2};
}
template <int N>
constexpr dir_source src_ddr(int x, int y)
{
    return {DIR_F2, x - y};
}
template <int N>
constexpr dir_source src_vr(int x, int y)
{
    const int z = 2 * x - y, k = x - (y >> 1);
    if (z >= 0 && !(z & 1))
        return {DIR_AVG, k};
    if (z >= -1)
        return {DIR_F2, k};
    return {DIR_F2, 2 * x - y + 1};
}
template <int N>
constexpr dir_source src_hd(int x, int y)
{
    const int z = 2 * y - x, k = -(y - (x >> 1)); // E(k) is left[y - (x >> 1) - 1]
    if (z >= 0 && !(z & 1))
        return {DIR_AVG, k - 1};
    if (z >= -1)
        return {DIR_F2, k};
    return {DIR_F2, x - 2 * y - 1};
}
template <int N>
constexpr dir_source src_vl(int x, int y)
{
    const int k = x + (y >> 1) + 1; // E(k) is top[x + (y >> 1)]
    return (y & 1) ? dir_source{DIR_F2, k + 1} : dir_source{DIR_AVG, k};
}
template <int N>
constexpr dir_source src_hu(int x, int y)
{
    const int z = x + 2 * y, j = y + (x >> 1); // left[j] is E(-j - 1)
    if (z > 2 * N - 3)
        return {DIR_LAST_LEFT, 0};
    if (z == 2 * N - 3)
        return {DIR_END_LEFT, 0};
    return {(z & 1) ? DIR_F2 : DIR_AVG, -j - 2};
}

// The line's values by slot: three-tap values for E(-N) .. E(2N), then the
// means, then the three end values. Only the slots a mode's table names
// are formed, so nothing outside the neighbours the mode reads is touched.
template <int N>
struct dir_table {
    static constexpr int SPAN = 3 * N + 1;
    static constexpr int END_TOP = 2 * SPAN, END_LEFT = 2 * SPAN + 1, LAST_LEFT = 2 * SPAN + 2;
    uint8_t idx[N][N] = {};
    int f2_lo = 2 * N + 1, f2_hi = -N - 1, avg_lo = 2 * N + 1, avg_hi = -N - 1;
    bool end_top = false, end_left = false, last_left = false;

    constexpr explicit dir_table(dir_source (*src)(int, int))
    {
        for (int y = 0; y < N; y++)
            for (int x = 0; x < N; x++) {
                const dir_source d = src(x, y);
                int slot = 0;
                switch (d.kind) {
                case DIR_F2:
                    slot = d.j + N;
                    f2_lo = d.j < f2_lo ? d.j : f2_lo;
                    f2_hi = d.j > f2_hi ? d.j : f2_hi;
                    break;
                case DIR_AVG:
                    slot = SPAN + d.j + N;
                    avg_lo = d.j < avg_lo ? d.j : avg_lo;
                    avg_hi = d.j > avg_hi ? d.j : avg_hi;
                    break;
                case DIR_END_TOP: slot = END_TOP; end_top = true; break;
                case DIR_END_LEFT: slot = END_LEFT; end_left = true; break;
                default: slot = LAST_LEFT; last_left = true; break;
                }
                idx[y][x] = (uint8_t)slot;
            }
    }
};

template <int N, dir_source (*SRC)(int, int)>
struct dir_mode {
    static constexpr dir_table<N> t{SRC};

    // e points at E(0); out has rows FDEC_STRIDE apart.
    static void apply(uint8_t *out, const uint8_t *e)
    {
        uint8_t v[2 * dir_table<N>::SPAN + 3];
        for (int j = t.f2_lo; j <= t.f2_hi; j++)
            v[j + N] = (uint8_t)f2(e[j - 1], e[j], e[j + 1]);
        for (int j = t.avg_lo; j <= t.avg_hi; j++)
            v[dir_table<N>::SPAN + j + N] = (uint8_t)avg2(e[j], e[j + 1]);
        if (t.end_top)
            v[dir_table<N>::END_TOP] = (uint8_t)((e[2 * N - 1] + 3 * e[2 * N] + 2) >> 2);
        if (t.end_left)
            v[dir_table<N>::END_LEFT] = (uint8_t)((e[-(N - 1)] + 3 * e[-N] + 2) >> 2);
        if (t.last_left)
            v[dir_table<N>::LAST_LEFT] = e[-N];
        // Unrolled whole, every index is a constant offset.
#pragma GCC unroll 8
        for (int y = 0; y < N; y++)
#pragma GCC unroll 8
            for (int x = 0; x < N; x++)
                out[y * FDEC_STRIDE + x] = v[t.idx[y][x]];
    }
};

template <int N>
void dir_ddl(uint8_t *out, const uint8_t *e)
{
    if constexpr (N == 4)
        plain_ddl<N>(out, e);
    else
        dir_mode<N, src_ddl<N>>::apply(out, e);
}
template <int N>
void dir_ddr(uint8_t *out, const uint8_t *e)
{
    if constexpr (N == 4)
        plain_ddr<N>(out, e);
    else
        dir_mode<N, src_ddr<N>>::apply(out, e);
}
template <int N>
void dir_vr(uint8_t *out, const uint8_t *e)
{
    if constexpr (N == 4)
        plain_vr<N>(out, e);
    else
        dir_mode<N, src_vr<N>>::apply(out, e);
}
template <int N>
void dir_hd(uint8_t *out, const uint8_t *e)
{
    if constexpr (N == 4)
        plain_hd<N>(out, e);
    else
        dir_mode<N, src_hd<N>>::apply(out, e);
}
template <int N>
void dir_vl(uint8_t *out, const uint8_t *e)
{
    if constexpr (N == 4)
        plain_vl<N>(out, e);
    else
        dir_mode<N, src_vl<N>>::apply(out, e);
}
template <int N>
void dir_hu(uint8_t *out, const uint8_t *e)
{
    if constexpr (N == 4)
        plain_hu<N>(out, e);
    else
        dir_mode<N, src_hu<N>>::apply(out, e);
}

// 4x4: copy the neighbours a mode reads into a line of the E form.
struct line4 {
    uint8_t b[13];  // E(-4) .. E(8)
    const uint8_t *e() const { return b + 4; }
};
inline void line4_left(line4 &l, const uint8_t *src)
{
    for (int y = 0; y < 4; y++)
        l.b[3 - y] = src[y * FDEC_STRIDE - 1];
}
inline void line4_top(line4 &l, const uint8_t *src, int n)
{
    for (int x = 0; x < n; x++)
        l.b[5 + x] = src[x - FDEC_STRIDE];
}
inline void line4_corner(line4 &l, const uint8_t *src)
{
    l.b[4] = src[-1 - FDEC_STRIDE];
}

void predict_4x4_ddl(uint8_t *src)
{
    line4 l;
    line4_top(l, src, 8);
    dir_ddl<4>(src, l.e());
}
void predict_4x4_vl(uint8_t *src)
{
    line4 l;
    line4_top(l, src, 7);
    dir_vl<4>(src, l.e());
}
void predict_4x4_hu(uint8_t *src)
{
    line4 l;
    line4_left(l, src);
    dir_hu<4>(src, l.e());
}
template <void (*DIR)(uint8_t *, const uint8_t *)>
void predict_4x4_corner(uint8_t *src)
{
    line4 l;
    line4_left(l, src);
    line4_corner(l, src);
    line4_top(l, src, 4);
    DIR(src, l.e());
}

// ---- 8x8 luma on the filtered edge ----

void predict_8x8_v(uint8_t *src, const uint8_t edge[33])
{
    uint32_t w0 = load32(edge + 16), w1 = load32(edge + 20);
    for (int y = 0; y < 8; y++) {
        store32(src + y * FDEC_STRIDE, w0);
        store32(src + y * FDEC_STRIDE + 4, w1);
    }
}
void predict_8x8_h(uint8_t *src, const uint8_t edge[33])
{
    for (int y = 0; y < 8; y++) {
        uint32_t w = splat4(edge[14 - y]);
        store32(src + y * FDEC_STRIDE, w);
        store32(src + y * FDEC_STRIDE + 4, w);
    }
}
inline int sum8(const uint8_t *p)
{
    int s = 0;
    for (int i = 0; i < 8; i++)
        s += p[i];
    return s;
}
void predict_8x8_dc(uint8_t *src, const uint8_t edge[33])
{
    fill<8, 8>(src, (sum8(edge + 7) + sum8(edge + 16) + 8) >> 4);
}
void predict_8x8_dc_left(uint8_t *src, const uint8_t edge[33])
{
    fill<8, 8>(src, (sum8(edge + 7) + 4) >> 3);
}
void predict_8x8_dc_top(uint8_t *src, const uint8_t edge[33])
{
    fill<8, 8>(src, (sum8(edge + 16) + 4) >> 3);
}
void predict_8x8_dc_128(uint8_t *src, const uint8_t edge[33])
{
    fill<8, 8>(src, 128);
}
template <void (*DIR)(uint8_t *, const uint8_t *)>
void predict_8x8_dir(uint8_t *src, const uint8_t edge[33])
{
    DIR(src, edge + 15);
}

}  // namespace

// Neighbours read by each 4x4 / 8x8 mode: V, H, DC, DDL, DDR, VR, HD, VL, HU,
// DC left, DC top, DC 128.
const uint8_t ovik_pred_i4x4_neighbors[12] = {
    NB_TOP,
    NB_LEFT,
    NB_LEFT | NB_TOP,
    NB_TOP | NB_TOPRIGHT,
    NB_LEFT | NB_TOP | NB_TOPLEFT,
    NB_LEFT | NB_TOP | NB_TOPLEFT,
    NB_LEFT | NB_TOP | NB_TOPLEFT,
    NB_TOP | NB_TOPRIGHT,
    NB_LEFT,
    NB_LEFT,
    NB_TOP,
    0,
};

void ovik_predict_8x8_filter(const uint8_t *src, uint8_t edge[33], int neighbors, int filters)
{
    const uint8_t *top = src - FDEC_STRIDE;
    auto left = [src](int y) { return (int)src[y * FDEC_STRIDE - 1]; };
    int corner = src[-1 - FDEC_STRIDE];
    bool have_tl = neighbors & NB_TOPLEFT;

    if (filters & NB_LEFT) {
        // The corner always mixes both neighbours; only modes that have all
        // three (DDR, VR, HD) read it.
        edge[15] = (uint8_t)f2(left(0), corner, top[0]);
        edge[14] = (uint8_t)(have_tl ? f2(corner, left(0), left(1)) : f2(left(0), left(0), left(1)));
        for (int y = 1; y < 7; y++)
            edge[14 - y] = (uint8_t)f2(left(y - 1), left(y), left(y + 1));
        edge[7] = (uint8_t)((left(6) + 3 * left(7) + 2) >> 2);
    }
    if (filters & NB_TOP) {
        bool have_tr = neighbors & NB_TOPRIGHT;
        edge[16] = (uint8_t)(have_tl ? f2(corner, top[0], top[1]) : f2(top[0], top[0], top[1]));
        for (int x = 1; x < 7; x++)
            edge[16 + x] = (uint8_t)f2(top[x - 1], top[x], top[x + 1]);
        edge[23] = (uint8_t)f2(top[6], top[7], have_tr ? top[8] : top[7]);
        if (filters & NB_TOPRIGHT) {
            if (have_tr) {
                for (int x = 8; x < 15; x++)
                    edge[16 + x] = (uint8_t)f2(top[x - 1], top[x], top[x + 1]);
                edge[31] = edge[32] = (uint8_t)((top[14] + 3 * top[15] + 2) >> 2);
            } else {
                // A missing top-right repeats top[7]; filtering a flat run keeps it.
                std::memset(edge + 24, top[7], 9);
            }
        }
    }
}

void ovik_predict_16x16_init(uint32_t cpu, ovik_predict_t pf[7])
{
    pf[I_PRED_16x16_V] = predict_v<16>;
    pf[I_PRED_16x16_H] = predict_h<16>;
    pf[I_PRED_16x16_DC] = predict_dc<16, 4>;
    pf[I_PRED_16x16_P] = predict_16x16_p;
    pf[I_PRED_16x16_DC_LEFT] = predict_dc_left<16, 4>;
    pf[I_PRED_16x16_DC_TOP] = predict_dc_top<16, 4>;
    pf[I_PRED_16x16_DC_128] = predict_dc_128<16>;
#if HAVE_ALTIVEC
    // Only the plane predictor has a vector variant.
    if (cpu & OVIK_CPU_ALTIVEC)
        ovik_predict_16x16_init_altivec(pf);
#endif
    (void)cpu;
}

void ovik_predict_8x8c_init(uint32_t cpu, ovik_predict_t pf[7])
{
    pf[I_PRED_CHROMA_DC] = predict_8x8c_dc;
    pf[I_PRED_CHROMA_H] = predict_h<8>;
    pf[I_PRED_CHROMA_V] = predict_v<8>;
    pf[I_PRED_CHROMA_P] = predict_8x8c_p;
    pf[I_PRED_CHROMA_DC_LEFT] = predict_8x8c_dc_left;
    pf[I_PRED_CHROMA_DC_TOP] = predict_8x8c_dc_top;
    pf[I_PRED_CHROMA_DC_128] = predict_dc_128<8>;
    (void)cpu;
}

void ovik_predict_8x8_init(uint32_t cpu, ovik_predict8x8_t pf[12])
{
    pf[I_PRED_8x8_V] = predict_8x8_v;
    pf[I_PRED_8x8_H] = predict_8x8_h;
    pf[I_PRED_8x8_DC] = predict_8x8_dc;
    pf[I_PRED_8x8_DDL] = predict_8x8_dir<dir_ddl<8>>;
    pf[I_PRED_8x8_DDR] = predict_8x8_dir<dir_ddr<8>>;
    pf[I_PRED_8x8_VR] = predict_8x8_dir<dir_vr<8>>;
    pf[I_PRED_8x8_HD] = predict_8x8_dir<dir_hd<8>>;
    pf[I_PRED_8x8_VL] = predict_8x8_dir<dir_vl<8>>;
    pf[I_PRED_8x8_HU] = predict_8x8_dir<dir_hu<8>>;
    pf[I_PRED_8x8_DC_LEFT] = predict_8x8_dc_left;
    pf[I_PRED_8x8_DC_TOP] = predict_8x8_dc_top;
    pf[I_PRED_8x8_DC_128] = predict_8x8_dc_128;
    (void)cpu;
}

void ovik_predict_4x4_init(uint32_t cpu, ovik_predict_t pf[12])
{
    pf[I_PRED_4x4_V] = predict_v<4>;
    pf[I_PRED_4x4_H] = predict_h<4>;
    pf[I_PRED_4x4_DC] = predict_dc<4, 2>;
    pf[I_PRED_4x4_DDL] = predict_4x4_ddl;
    pf[I_PRED_4x4_DDR] = predict_4x4_corner<dir_ddr<4>>;
    pf[I_PRED_4x4_VR] = predict_4x4_corner<dir_vr<4>>;
    pf[I_PRED_4x4_HD] = predict_4x4_corner<dir_hd<4>>;
    pf[I_PRED_4x4_VL] = predict_4x4_vl;
    pf[I_PRED_4x4_HU] = predict_4x4_hu;
    pf[I_PRED_4x4_DC_LEFT] = predict_dc_left<4, 2>;
    pf[I_PRED_4x4_DC_TOP] = predict_dc_top<4, 2>;
    pf[I_PRED_4x4_DC_128] = predict_dc_128<4>;
    (void)cpu;
}

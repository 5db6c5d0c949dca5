// Portable block metrics and the pixel metric table.
#include "common/pixel.h"

#include <cstdlib>

#include "common/base.h"
#include "ovik.h"
#if HAVE_ALTIVEC
#include "common/altivec/pixel.h"
#endif

const ovik_pixel_dim ovik_pixel_size[7] = {
    {16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4},
};

namespace {

template <int W, int H>
int pixel_sad(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2)
{
    int sum = 0;
    for (int y = 0; y < H; y++, pix1 += stride1, pix2 += stride2)
        for (int x = 0; x < W; x++)
            sum += std::abs(pix1[x] - pix2[x]);
    return sum;
}

template <int W, int H>
int pixel_ssd(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2)
{
    int sum = 0;
    for (int y = 0; y < H; y++, pix1 += stride1, pix2 += stride2)
        for (int x = 0; x < W; x++) {
            int d = pix1[x] - pix2[x];
            sum += d * d;
        }
    return sum;
}

// Sum of the magnitudes of the 4x4 Hadamard transform of a 4x4 block whose
// sample (x, y) is get(x, y): a difference or the samples themselves.
template <class G>
inline int hadamard4_abs(G get)
{
    int t[4][4];  // first pass, |value| <= 4 * 255 (fits int16; int is faster here)
    for (int y = 0; y < 4; y++) {
        int d0 = get(0, y), d1 = get(1, y), d2 = get(2, y), d3 = get(3, y);
        int a0 = d0 + d1, a1 = d0 - d1;
        int a2 = d2 + d3, a3 = d2 - d3;
        t[y][0] = a0 + a2;
        t[y][1] = a1 + a3;
        t[y][2] = a0 - a2;
        t[y][3] = a1 - a3;
    }
    int sum = 0;
    for (int x = 0; x < 4; x++) {
        int a0 = t[0][x] + t[1][x], a1 = t[0][x] - t[1][x];
        int a2 = t[2][x] + t[3][x], a3 = t[2][x] - t[3][x];
        sum += std::abs(a0 + a2) + std::abs(a1 + a3) + std::abs(a0 - a2) + std::abs(a1 - a3);
    }
    return sum;
}

inline int hadamard4_abs(const int *d, int stride)
{
    return hadamard4_abs([d, stride](int x, int y) { return d[y * stride + x]; });
}

// One-dimensional 8-point Hadamard transform in place (order of outputs is
// immaterial: only magnitudes are summed).
inline void hadamard8_1d(int d[8])
{
    int a0 = d[0] + d[4], a4 = d[0] - d[4], a1 = d[1] + d[5], a5 = d[1] - d[5];
    int a2 = d[2] + d[6], a6 = d[2] - d[6], a3 = d[3] + d[7], a7 = d[3] - d[7];
    int b0 = a0 + a2, b2 = a0 - a2, b1 = a1 + a3, b3 = a1 - a3;
    int b4 = a4 + a6, b6 = a4 - a6, b5 = a5 + a7, b7 = a5 - a7;
    d[0] = b0 + b1;
    d[1] = b0 - b1;
    d[2] = b2 + b3;
    d[3] = b2 - b3;
    d[4] = b4 + b5;
    d[5] = b4 - b5;
    d[6] = b6 + b7;
    d[7] = b6 - b7;
}

// The same for an 8x8 block.
template <class G>
inline int hadamard8_abs(G get)
{
    int t[8][8];  // first pass by rows, stored transposed; |value| <= 8 * 255
    for (int y = 0; y < 8; y++) {
        int r[8];
        for (int x = 0; x < 8; x++)
            r[x] = get(x, y);
        hadamard8_1d(r);
        for (int x = 0; x < 8; x++)
            t[x][y] = r[x];
    }
    int sum = 0;
    for (int x = 0; x < 8; x++) {
        hadamard8_1d(t[x]);
        for (int y = 0; y < 8; y++)
            sum += std::abs(t[x][y]);
    }
    return sum;
}

inline int hadamard8_abs(const int *d, int stride)
{
    return hadamard8_abs([d, stride](int x, int y) { return d[y * stride + x]; });
}

// Wider blocks: two 8x4 tiles of differences side by side in 16-bit lanes,
// so that each stage is one plain loop over whole rows. The vertical stages
// combine rows lane by lane; a horizontal stage splits each row into the
// sums and differences of neighbouring lanes. The last stage needs no
// split: |a + b| + |a - b| is 2 * max(|a|, |b|). Lanes stay within 16 * 255
// in magnitude (8 * 1020 for the 8x8 transform).
typedef int16_t tile16[4][16];

inline void load_tile16(tile16 d, const uint8_t *p1a, const uint8_t *p2a, const uint8_t *p1b, const uint8_t *p2b,
                        int stride1, int stride2)
{
    for (int y = 0; y < 4; y++) {
        for (int x = 0; x < 8; x++)
            d[y][x] = (int16_t)(p1a[y * stride1 + x] - p2a[y * stride2 + x]);
        for (int x = 0; x < 8; x++)
            d[y][x + 8] = (int16_t)(p1b[y * stride1 + x] - p2b[y * stride2 + x]);
    }
}

// The 4-point vertical transform of each column, in place.
inline void tile16_vertical4(tile16 d)
{
    for (int x = 0; x < 16; x++) {
        const int a0 = d[0][x] + d[1][x], a1 = d[0][x] - d[1][x];
        const int a2 = d[2][x] + d[3][x], a3 = d[2][x] - d[3][x];
        d[0][x] = (int16_t)(a0 + a2);
        d[1][x] = (int16_t)(a0 - a2);
        d[2][x] = (int16_t)(a1 + a3);
        d[3][x] = (int16_t)(a1 - a3);
    }
}

// One horizontal stage of a row of N lanes: sums of neighbours to the first
// half, differences to the second (the order of outputs is immaterial). The
// row stays a loop, which the vectoriser turns into packed operations on the
// even and odd lanes; unrolled, it becomes scalar code.
template <int N>
inline void row_split(int16_t *out, const int16_t *in)
{
#pragma GCC unroll 1
    for (int k = 0; k < N / 2; k++) {
        out[k] = (int16_t)(in[2 * k] + in[2 * k + 1]);
        out[k + N / 2] = (int16_t)(in[2 * k] - in[2 * k + 1]);
    }
}

// Half the magnitudes of the last stage: sum of max(|a|, |b|) over neighbours.
template <int N>
inline int row_last_half(const int16_t *in)
{
    int sum = 0;
#pragma GCC unroll 1
    for (int k = 0; k < N / 2; k++) {
        const int a = std::abs(in[2 * k]), b = std::abs(in[2 * k + 1]);
        sum += a > b ? a : b;
    }
    return sum;
}

// Half the magnitude sum of the four 4x4 transforms of a tile.
inline int satd_tile16_half(tile16 d)
{
    tile16_vertical4(d);
    int sum = 0;
    for (int y = 0; y < 4; y++) {
        int16_t e[16];
        row_split<16>(e, d[y]);
        sum += row_last_half<16>(e);
    }
    return sum;
}

// Half the magnitude sum of the 8x8 transform of a block whose rows 0-3 are
// the tile's left half and rows 4-7 its right half.
inline int sa8d_tile16_half(tile16 d)
{
    tile16_vertical4(d);
    int sum = 0;
    for (int y = 0; y < 4; y++) {
        int16_t f[16], e[16], g[16];
        for (int x = 0; x < 8; x++) {
            f[x] = (int16_t)(d[y][x] + d[y][x + 8]);
            f[x + 8] = (int16_t)(d[y][x] - d[y][x + 8]);
        }
        // Neighbouring lanes never straddle a group of eight, and each split
        // keeps every group's outputs next to each other, so whole-row splits
        // apply the 8-point stages to all four groups at once.
        row_split<16>(e, f);
        row_split<16>(g, e);
        sum += row_last_half<16>(g);
    }
    return sum;
}

// Narrow blocks: two 16-bit lanes in one 32-bit word, so the transforms of
// two 4x4 blocks take the operations of one. The words wrap modulo 2^32, so a
// negative low lane borrows from the high one; abs2 undoes that borrow while
// it takes both magnitudes, and the magnitudes themselves are non-negative,
// so their lanes add without carries as long as each lane's total stays
// below 2^16 (16 coefficients of at most 16 * 255 each).
typedef uint32_t sum2_t;

inline sum2_t pack2(int lo, int hi)
{
    return (sum2_t)lo + ((sum2_t)hi << 16);
}

inline sum2_t abs2(sum2_t a)
{
    const sum2_t s = ((a >> 15) & 0x10001u) * 0xffffu;
    return (a + s) ^ s;
}

inline void hadamard4_packed(sum2_t &d0, sum2_t &d1, sum2_t &d2, sum2_t &d3, sum2_t s0, sum2_t s1, sum2_t s2,
                             sum2_t s3)
{
    const sum2_t t0 = s0 + s1, t1 = s0 - s1, t2 = s2 + s3, t3 = s2 - s3;
    d0 = t0 + t2;
    d2 = t0 - t2;
    d1 = t1 + t3;
    d3 = t1 - t3;
}

// Both transforms of a pair of 4x4 blocks, the pair read by get(x, y) as one
// packed word per sample position; returns the sum of all 32 magnitudes.
template <class G>
inline int hadamard4_pair_abs(G get)
{
    sum2_t t[4][4];
    for (int y = 0; y < 4; y++)
        hadamard4_packed(t[y][0], t[y][1], t[y][2], t[y][3], get(0, y), get(1, y), get(2, y), get(3, y));
    sum2_t sum = 0;
    for (int x = 0; x < 4; x++) {
        sum2_t a0, a1, a2, a3;
        hadamard4_packed(a0, a1, a2, a3, t[0][x], t[1][x], t[2][x], t[3][x]);
        sum += abs2(a0) + abs2(a1) + abs2(a2) + abs2(a3);
    }
    return (int)((sum & 0xffff) + (sum >> 16));
}

template <int W, int H>
int pixel_satd(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2)
{
    if (W == 4) {
        // The upper and the lower block share each word; a lone 4x4 block
        // pairs with zeros, which the packed form still computes faster
        // than a single block.
        int total = 0;
        for (int y = 0; y < H; y += 8) {
            const uint8_t *p1 = pix1 + y * stride1, *p2 = pix2 + y * stride2;
            total += hadamard4_pair_abs([=](int i, int j) {
                const int lo = p1[j * stride1 + i] - p2[j * stride2 + i];
                return pack2(lo, H == 8 ? p1[(j + 4) * stride1 + i] - p2[(j + 4) * stride2 + i] : 0);
            });
        }
        // Every coefficient of a sub-block has the parity of its DC, so total is even.
        return total >> 1;
    }
    int half = 0;
    tile16 d;
    if (W == 16) {
        for (int y = 0; y < H; y += 4) {
            const uint8_t *p1 = pix1 + y * stride1, *p2 = pix2 + y * stride2;
            load_tile16(d, p1, p2, p1 + 8, p2 + 8, stride1, stride2);
            half += satd_tile16_half(d);
        }
    } else if (H == 4) {
        // 8x4 would fill half a tile: its left and right blocks share words.
        return hadamard4_pair_abs([=](int i, int j) {
                   return pack2(pix1[j * stride1 + i] - pix2[j * stride2 + i],
                                pix1[j * stride1 + i + 4] - pix2[j * stride2 + i + 4]);
               }) >> 1;
    } else {
        for (int y = 0; y < H; y += 8) {
            const uint8_t *p1 = pix1 + y * stride1, *p2 = pix2 + y * stride2;
            load_tile16(d, p1, p2, p1 + 4 * stride1, p2 + 4 * stride2, stride1, stride2);
            half += satd_tile16_half(d);
        }
    }
    return half;
}

template <int W, int H>
int pixel_sa8d(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2)
{
    int half = 0;
    tile16 d;
    for (int y = 0; y < H; y += 8)
        for (int x = 0; x < W; x += 8) {
            const uint8_t *p1 = pix1 + y * stride1 + x, *p2 = pix2 + y * stride2 + x;
            load_tile16(d, p1, p2, p1 + 4 * stride1, p2 + 4 * stride2, stride1, stride2);
            half += sa8d_tile16_half(d);
        }
    // Rounded once over the whole partition, not per 8x8 block.
    return (2 * half + 2) >> 2;
}

// The sum as a sum of magnitudes and the squares as 16-bit products: the
// forms the vectoriser maps to packed absolute-difference sums and
// multiply-adds.
template <int N, int SHIFT>
uint32_t pixel_var(const uint8_t *pix, int stride, uint32_t *sum_out)
{
    int sum = 0, sqr = 0;
    for (int y = 0; y < N; y++, pix += stride) {
        for (int x = 0; x < N; x++)
            sum += std::abs(pix[x] - 0);
        for (int x = 0; x < N; x++)
            sqr += (int16_t)pix[x] * (int16_t)pix[x];
    }
    *sum_out = (uint32_t)sum;
    return (uint32_t)sqr - (((uint32_t)sum * (uint32_t)sum) >> SHIFT);
}

// AC energy of one 8x8 block of samples: (S8 - s) in the high half, (S4 - s)
// in the low half, where the DC coefficients of both transforms add up to s.
uint64_t pixel_hadamard_ac(const uint8_t *pix, int stride)
{
    int d[64];
    int s = 0;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            d[y * 8 + x] = pix[y * stride + x];
            s += pix[y * stride + x];
        }
    int s4 = hadamard4_abs(d, 8) + hadamard4_abs(d + 4, 8) + hadamard4_abs(d + 32, 8) +
             hadamard4_abs(d + 36, 8);
    int s8 = hadamard8_abs(d, 8);
    return ((uint64_t)(uint32_t)(s8 - s) << 32) + (uint32_t)(s4 - s);
}

template <int W, int H>
uint64_t pixel_hadamard_ac_wxh(const uint8_t *pix, int stride)
{
    uint64_t t = 0;
    for (int y = 0; y < H; y += 8)
        for (int x = 0; x < W; x += 8)
            t += pixel_hadamard_ac(pix + y * stride + x, stride);
    return ((t >> 34) << 32) + ((t & 0xffffffffu) >> 1);
}

void ssim_4x4x2_core(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2, int sums[2][4])
{
    for (int z = 0; z < 2; z++) {
        uint32_t s1 = 0, s2 = 0, ss = 0, s12 = 0;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                uint32_t a = pix1[y * stride1 + x], b = pix2[y * stride2 + x];
                s1 += a;
                s2 += b;
                ss += a * a + b * b;
                s12 += a * b;
            }
        sums[z][0] = (int)s1;
        sums[z][1] = (int)s2;
        sums[z][2] = (int)ss;
        sums[z][3] = (int)s12;
        pix1 += 4;
        pix2 += 4;
    }
}

// SSIM of one 8x8 window from its sums; the constants are (0.01 * 255)^2 and
// (0.03 * 255)^2 scaled by the sample count 64 (and 63 for the variances).
float ssim_end1(int s1, int s2, int ss, int s12)
{
    const int c1 = 416, c2 = 235963;
    int vars = ss * 64 - s1 * s1 - s2 * s2;
    int covar = s12 * 64 - s1 * s2;
    float num = (float)(2 * s1 * s2 + c1) * (float)(2 * covar + c2);
    float den = (float)(s1 * s1 + s2 * s2 + c1) * (float)(vars + c2);
    return num / den;
}

float ssim_end4(const int sum0[][4], const int sum1[][4], int count)
{
    float ssim = 0.0f;
    for (int i = 0; i < count; i++) {
        int s[4];
        for (int k = 0; k < 4; k++)
            s[k] = sum0[i][k] + sum0[i + 1][k] + sum1[i][k] + sum1[i + 1][k];
        ssim += ssim_end1(s[0], s[1], s[2], s[3]);
    }
    return ssim;
}

template <int W, int H, int (*F)(const uint8_t *, int, const uint8_t *, int)>
void pixel_cmp_x3(const uint8_t *src, const uint8_t *cand0, const uint8_t *cand1, const uint8_t *cand2,
                  int stride, int results[3])
{
    results[0] = F(src, 16, cand0, stride);
    results[1] = F(src, 16, cand1, stride);
    results[2] = F(src, 16, cand2, stride);
}

template <int W, int H, int (*F)(const uint8_t *, int, const uint8_t *, int)>
void pixel_cmp_x4(const uint8_t *src, const uint8_t *cand0, const uint8_t *cand1, const uint8_t *cand2,
                  const uint8_t *cand3, int stride, int results[4])
{
    results[0] = F(src, 16, cand0, stride);
    results[1] = F(src, 16, cand1, stride);
    results[2] = F(src, 16, cand2, stride);
    results[3] = F(src, 16, cand3, stride);
}

}  // namespace

// Named members of every family, one template body per family.
#define OVIK_PIXEL_DEFINE(name, w, h)                                                                      \
    int ovik_pixel_##name##_##w##x##h(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) \
    {                                                                                                      \
        return pixel_##name<w, h>(pix1, stride1, pix2, stride2);                                           \
    }
#define OVIK_PIXEL_DEFINE_ALL(name)                                                                        \
    OVIK_PIXEL_DEFINE(name, 16, 16)                                                                        \
    OVIK_PIXEL_DEFINE(name, 16, 8)                                                                         \
    OVIK_PIXEL_DEFINE(name, 8, 16)                                                                         \
    OVIK_PIXEL_DEFINE(name, 8, 8)                                                                          \
    OVIK_PIXEL_DEFINE(name, 8, 4)                                                                          \
    OVIK_PIXEL_DEFINE(name, 4, 8)                                                                          \
    OVIK_PIXEL_DEFINE(name, 4, 4)
OVIK_PIXEL_DEFINE_ALL(sad)
OVIK_PIXEL_DEFINE_ALL(ssd)
OVIK_PIXEL_DEFINE_ALL(satd)
OVIK_PIXEL_DEFINE(sa8d, 16, 16)
OVIK_PIXEL_DEFINE(sa8d, 16, 8)
OVIK_PIXEL_DEFINE(sa8d, 8, 16)
OVIK_PIXEL_DEFINE(sa8d, 8, 8)
#undef OVIK_PIXEL_DEFINE_ALL
#undef OVIK_PIXEL_DEFINE

uint32_t ovik_pixel_var_16x16(const uint8_t *pix, int stride, uint32_t *sum)
{
    return pixel_var<16, 8>(pix, stride, sum);
}
uint32_t ovik_pixel_var_8x8(const uint8_t *pix, int stride, uint32_t *sum)
{
    return pixel_var<8, 6>(pix, stride, sum);
}

uint64_t ovik_pixel_hadamard_ac_16x16(const uint8_t *pix, int stride)
{
    return pixel_hadamard_ac_wxh<16, 16>(pix, stride);
}
uint64_t ovik_pixel_hadamard_ac_16x8(const uint8_t *pix, int stride)
{
    return pixel_hadamard_ac_wxh<16, 8>(pix, stride);
}
uint64_t ovik_pixel_hadamard_ac_8x16(const uint8_t *pix, int stride)
{
    return pixel_hadamard_ac_wxh<8, 16>(pix, stride);
}
uint64_t ovik_pixel_hadamard_ac_8x8(const uint8_t *pix, int stride)
{
    return pixel_hadamard_ac_wxh<8, 8>(pix, stride);
}

// Candidate filters: a lower bound of the SAD from the differences of the
// block sums (one, two or four sub-block sums), plus the vector cost.
int ovik_pixel_ads4(const int dc[4], const uint16_t *sums, int delta, const uint16_t *mv_cost, int16_t *list,
                    int count, int threshold)
{
    int n = 0;
    for (int i = 0; i < count; i++) {
        int cost = std::abs(dc[0] - sums[i]) + std::abs(dc[1] - sums[i + 8]) + std::abs(dc[2] - sums[i + delta]) +
                   std::abs(dc[3] - sums[i + delta + 8]) + mv_cost[i];
        if (cost < threshold)
            list[n++] = (int16_t)i;
    }
    return n;
}

int ovik_pixel_ads2(const int dc[4], const uint16_t *sums, int delta, const uint16_t *mv_cost, int16_t *list,
                    int count, int threshold)
{
    int n = 0;
    for (int i = 0; i < count; i++) {
        int cost = std::abs(dc[0] - sums[i]) + std::abs(dc[1] - sums[i + delta]) + mv_cost[i];
        if (cost < threshold)
            list[n++] = (int16_t)i;
    }
    return n;
}

int ovik_pixel_ads1(const int dc[4], const uint16_t *sums, int delta, const uint16_t *mv_cost, int16_t *list,
                    int count, int threshold)
{
    int n = 0;
    for (int i = 0; i < count; i++) {
        int cost = std::abs(dc[0] - sums[i]) + mv_cost[i];
        if (cost < threshold)
            list[n++] = (int16_t)i;
    }
    return n;
}

int64_t ovik_pixel_ssd_wxh(const ovik_pixel_functions *pf, const uint8_t *pix1, int stride1,
                           const uint8_t *pix2, int stride2, int width, int height)
{
    int64_t ssd = 0;
    // The 16x16 tile may be a vector variant that needs 16-byte aligned rows.
    bool aligned = !(((uintptr_t)pix1 | (uintptr_t)pix2 | (uintptr_t)(unsigned)stride1 |
                      (uintptr_t)(unsigned)stride2) & 15);
    int y = 0;
    for (; y < height - 15; y += 16) {
        int x = 0;
        if (aligned)
            for (; x < width - 15; x += 16)
                ssd += pf->ssd[PIXEL_16x16](pix1 + y * stride1 + x, stride1, pix2 + y * stride2 + x, stride2);
        for (; x < width - 7; x += 8)
            ssd += pf->ssd[PIXEL_8x16](pix1 + y * stride1 + x, stride1, pix2 + y * stride2 + x, stride2);
    }
    if (y < height - 7)
        for (int x = 0; x < width - 7; x += 8)
            ssd += pf->ssd[PIXEL_8x8](pix1 + y * stride1 + x, stride1, pix2 + y * stride2 + x, stride2);

    auto ssd_area = [&](int x0, int x1, int y0, int y1) {
        for (int yy = y0; yy < y1; yy++)
            for (int xx = x0; xx < x1; xx++) {
                int d = pix1[yy * stride1 + xx] - pix2[yy * stride2 + xx];
                ssd += d * d;
            }
    };
    if (width & 7)
        ssd_area(width & ~7, width, 0, height & ~7);
    if (height & 7)
        ssd_area(0, width, height & ~7, height);
    return ssd;
}

float ovik_pixel_ssim_wxh(const ovik_pixel_functions *pf, const uint8_t *pix1, int stride1,
                          const uint8_t *pix2, int stride2, int width, int height)
{
    int w4 = width >> 2, h4 = height >> 2;  // whole 4x4 blocks across and down
    int entries = (w4 > 0 ? w4 : 0) + 3;
    int(*sum0)[4] = (int(*)[4])ovik_malloc(2 * entries * (int)sizeof(int[4]));
    if (!sum0)
        return 0.0f;
    int(*sum1)[4] = sum0 + entries;
    float ssim = 0.0f;
    int z = 0;  // next block row to sum
    for (int y = 1; y < h4; y++) {
        for (; z <= y; z++) {
            // The newer row overwrites the older one; sum0 is always the newer.
            int(*t)[4] = sum0;
            sum0 = sum1;
            sum1 = t;
            for (int x = 0; x < w4; x += 2)
                pf->ssim_4x4x2_core(pix1 + 4 * (x + z * stride1), stride1, pix2 + 4 * (x + z * stride2),
                                    stride2, &sum0[x]);
        }
        for (int x = 0; x < w4 - 1; x += 4) {
            int count = w4 - 1 - x < 4 ? w4 - 1 - x : 4;
            ssim += pf->ssim_end4(sum0 + x, sum1 + x, count);
        }
    }
    // The two rows were one allocation; free from its start.
    ovik_free(sum0 < sum1 ? sum0 : sum1);
    return ssim;
}

void ovik_pixel_init(uint32_t cpu, ovik_pixel_functions *pf)
{
    *pf = ovik_pixel_functions{};

#define OVIK_PIXEL_SET7(slot, name)                                                                        \
    pf->slot[PIXEL_16x16] = ovik_pixel_##name##_16x16;                                                      \
    pf->slot[PIXEL_16x8] = ovik_pixel_##name##_16x8;                                                        \
    pf->slot[PIXEL_8x16] = ovik_pixel_##name##_8x16;                                                        \
    pf->slot[PIXEL_8x8] = ovik_pixel_##name##_8x8;                                                          \
    pf->slot[PIXEL_8x4] = ovik_pixel_##name##_8x4;                                                          \
    pf->slot[PIXEL_4x8] = ovik_pixel_##name##_4x8;                                                          \
    pf->slot[PIXEL_4x4] = ovik_pixel_##name##_4x4;
    OVIK_PIXEL_SET7(sad, sad)
    OVIK_PIXEL_SET7(ssd, ssd)
    OVIK_PIXEL_SET7(satd, satd)
    OVIK_PIXEL_SET7(mbcmp_sad, sad)
#undef OVIK_PIXEL_SET7
    pf->sa8d[PIXEL_16x16] = ovik_pixel_sa8d_16x16;
    pf->sa8d[PIXEL_16x8] = ovik_pixel_sa8d_16x8;
    pf->sa8d[PIXEL_8x16] = ovik_pixel_sa8d_8x16;
    pf->sa8d[PIXEL_8x8] = ovik_pixel_sa8d_8x8;

    pf->var[PIXEL_16x16] = ovik_pixel_var_16x16;
    pf->var[PIXEL_8x8] = ovik_pixel_var_8x8;
    pf->hadamard_ac[PIXEL_16x16] = ovik_pixel_hadamard_ac_16x16;
    pf->hadamard_ac[PIXEL_16x8] = ovik_pixel_hadamard_ac_16x8;
    pf->hadamard_ac[PIXEL_8x16] = ovik_pixel_hadamard_ac_8x16;
    pf->hadamard_ac[PIXEL_8x8] = ovik_pixel_hadamard_ac_8x8;
    pf->ssim_4x4x2_core = ssim_4x4x2_core;
    pf->ssim_end4 = ssim_end4;

#define OVIK_PIXEL_SET_X(slot, form, f)                                                                    \
    pf->slot[PIXEL_16x16] = form<16, 16, f<16, 16>>;                                                        \
    pf->slot[PIXEL_16x8] = form<16, 8, f<16, 8>>;                                                           \
    pf->slot[PIXEL_8x16] = form<8, 16, f<8, 16>>;                                                           \
    pf->slot[PIXEL_8x8] = form<8, 8, f<8, 8>>;                                                              \
    pf->slot[PIXEL_8x4] = form<8, 4, f<8, 4>>;                                                              \
    pf->slot[PIXEL_4x8] = form<4, 8, f<4, 8>>;                                                              \
    pf->slot[PIXEL_4x4] = form<4, 4, f<4, 4>>;
    OVIK_PIXEL_SET_X(sad_x3, pixel_cmp_x3, pixel_sad)
    OVIK_PIXEL_SET_X(sad_x4, pixel_cmp_x4, pixel_sad)
    OVIK_PIXEL_SET_X(satd_x3, pixel_cmp_x3, pixel_satd)
    OVIK_PIXEL_SET_X(satd_x4, pixel_cmp_x4, pixel_satd)
#undef OVIK_PIXEL_SET_X

    pf->ads[PIXEL_16x16] = ovik_pixel_ads4;
    pf->ads[PIXEL_16x8] = ovik_pixel_ads2;
    pf->ads[PIXEL_8x8] = ovik_pixel_ads1;

#if HAVE_ALTIVEC
    // Before the ads copies below; mbcmp_sad keeps the portable SAD functions.
    if (cpu & OVIK_CPU_ALTIVEC)
        ovik_pixel_init_altivec(pf);
#endif
    (void)cpu;

    pf->ads[PIXEL_8x16] = pf->ads[PIXEL_16x8];
    pf->ads[PIXEL_8x4] = pf->ads[PIXEL_16x8];
    pf->ads[PIXEL_4x8] = pf->ads[PIXEL_16x8];
    pf->ads[PIXEL_4x4] = pf->ads[PIXEL_8x8];
}

// Portable scans. The scan orders are compile-time constants, so each scan
// below unrolls into fixed moves with no table lookup per coefficient.
#include "common/zigzag.h"

#include <cstring>
#include <utility>

#include "common/cpu.h"

#if HAVE_ALTIVEC
#include "common/altivec/dct.h"
#endif
#include "common/zigzag_tables.h"

constexpr uint8_t ovik_zigzag_scan2[4] = {0, 1, 2, 3};

// 4x4: 800 where u and v are both even, 320 where one is odd, 128 where both are.
constexpr uint16_t ovik_dct4_weight2_tab[16] = {
    800, 320, 800, 320, 320, 128, 320, 128, 800, 320, 800, 320, 320, 128, 320, 128,
};

namespace {

// 8x8: by the frequency class of u and of v (0 for 0 and 4, 1 for odd, 2 for 2 and 6).
constexpr uint16_t dct8_weight2(int i)
{
    constexpr uint16_t w[3][3] = {{256, 227, 410}, {227, 201, 363}, {410, 363, 656}};
    constexpr int q[8] = {0, 1, 2, 1, 0, 1, 2, 1};
    return w[q[i >> 3]][q[i & 7]];
}

// Layout index visited at position i of scan s of an n x n block.
template <int n, int s, size_t i>
constexpr int scan_pos = n == 4 ? ovik_zigzag_scan4[s][i] : ovik_zigzag_scan8[s][i];

template <size_t... I>
struct weights4 {
    static constexpr int zigzag[2][16] = {{ovik_dct4_weight2_tab[scan_pos<4, 0, I>]...},
                                          {ovik_dct4_weight2_tab[scan_pos<4, 1, I>]...}};
};
template <size_t... I>
struct weights8 {
    static constexpr uint16_t tab[64] = {dct8_weight2(I)...};
    static constexpr int zigzag[2][64] = {{dct8_weight2(scan_pos<8, 0, I>)...},
                                          {dct8_weight2(scan_pos<8, 1, I>)...}};
};
template <size_t... I>
constexpr weights4<I...> weights4_of(std::index_sequence<I...>)
{
    return {};
}
template <size_t... I>
constexpr weights8<I...> weights8_of(std::index_sequence<I...>)
{
    return {};
}
using weight4_tables = decltype(weights4_of(std::make_index_sequence<16>()));
using weight8_tables = decltype(weights8_of(std::make_index_sequence<64>()));

} // namespace

const uint16_t (&ovik_dct8_weight2_tab)[64] = weight8_tables::tab;
const int (&ovik_dct4_weight2_zigzag)[2][16] = weight4_tables::zigzag;
const int (&ovik_dct8_weight2_zigzag)[2][64] = weight8_tables::zigzag;

void ovik_dct_init_weights() {}

namespace {

template <int n, int s, size_t... I>
inline void scan_fixed(int16_t *level, const int16_t *dct, std::index_sequence<I...>)
{
    ((level[I] = dct[scan_pos<n, s, I>]), ...);
}

// Level i is the pixel difference at column x, row y where scan[i] = n * x + y,
// in place of the coefficient of horizontal frequency x, vertical frequency y.
template <int n, int s, size_t... I>
inline void sub_fixed(int16_t *level, const uint8_t *p_src, uint8_t *p_dst, std::index_sequence<I...>)
{
    ((level[I] = (int16_t)(p_src[scan_pos<n, s, I> % n * 16 + scan_pos<n, s, I> / n] -
                           p_dst[scan_pos<n, s, I> % n * 32 + scan_pos<n, s, I> / n])),
     ...);
}

template <int n, int s>
void zigzag_scan(int16_t *level, const int16_t *dct)
{
    scan_fixed<n, s>(level, dct, std::make_index_sequence<n * n>());
}

template <int n, int s>
void zigzag_sub(int16_t *level, const uint8_t *p_src, uint8_t *p_dst)
{
    sub_fixed<n, s>(level, p_src, p_dst, std::make_index_sequence<n * n>());
    for (int y = 0; y < n; y++)
        std::memcpy(p_dst + 32 * y, p_src + 16 * y, n);
}

void zigzag_scan_8x8_frame(int16_t level[64], const int16_t dct[64])
{
    zigzag_scan<8, 0>(level, dct);
}
void zigzag_scan_8x8_field(int16_t level[64], const int16_t dct[64])
{
    zigzag_scan<8, 1>(level, dct);
}
void zigzag_scan_4x4_frame(int16_t level[16], const int16_t dct[16])
{
    zigzag_scan<4, 0>(level, dct);
}
void zigzag_scan_4x4_field(int16_t level[16], const int16_t dct[16])
{
    zigzag_scan<4, 1>(level, dct);
}
void zigzag_sub_8x8_frame(int16_t level[64], const uint8_t *p_src, uint8_t *p_dst)
{
    zigzag_sub<8, 0>(level, p_src, p_dst);
}
void zigzag_sub_8x8_field(int16_t level[64], const uint8_t *p_src, uint8_t *p_dst)
{
    zigzag_sub<8, 1>(level, p_src, p_dst);
}
void zigzag_sub_4x4_frame(int16_t level[16], const uint8_t *p_src, uint8_t *p_dst)
{
    zigzag_sub<4, 0>(level, p_src, p_dst);
}
void zigzag_sub_4x4_field(int16_t level[16], const uint8_t *p_src, uint8_t *p_dst)
{
    zigzag_sub<4, 1>(level, p_src, p_dst);
}

// List k takes every fourth level of the 8x8 scan, starting with level k.
void zigzag_interleave_8x8_cavlc(int16_t dst[4][16], const int16_t src[64])
{
    for (int i = 0; i < 16; i++)
        for (int k = 0; k < 4; k++)
            dst[k][i] = src[4 * i + k];
}

} // namespace

void ovik_zigzag_init(uint32_t cpu, ovik_zigzag_functions *pf, int b_interlaced)
{
    if (b_interlaced) {
        pf->scan_8x8 = zigzag_scan_8x8_field;
        pf->scan_4x4 = zigzag_scan_4x4_field;
        pf->sub_8x8 = zigzag_sub_8x8_field;
        pf->sub_4x4 = zigzag_sub_4x4_field;
    } else {
        pf->scan_8x8 = zigzag_scan_8x8_frame;
        pf->scan_4x4 = zigzag_scan_4x4_frame;
        pf->sub_8x8 = zigzag_sub_8x8_frame;
        pf->sub_4x4 = zigzag_sub_4x4_frame;
    }
    pf->interleave_8x8_cavlc = zigzag_interleave_8x8_cavlc;

#if HAVE_ALTIVEC
    if (cpu & OVIK_CPU_ALTIVEC)
        ovik_zigzag_init_altivec(pf, b_interlaced);
#endif
    (void)cpu;
}

// Portable integer transforms. Every intermediate value between two passes is
// held in an int16 (and wraps there); the sums inside one pass are formed in
// int. Right shifts of negative values are arithmetic.
#include "common/dct.h"

#include "common/cpu.h"
#include "common/macroblock.h"

#if HAVE_ALTIVEC
#include "common/altivec/dct.h"
#endif

namespace {

inline uint8_t clip_pixel(int v)
{
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// ---- 4x4 ----

// Row y of the residual gives its horizontal frequencies u; then each u's
// column of those gives the vertical frequencies v, stored at 4 * u + v.
void sub4x4_dct(int16_t dct[16], const uint8_t *pix1, const uint8_t *pix2)
{
    int16_t d[4][4]; // [y][x]
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            d[y][x] = (int16_t)(pix1[y * FENC_STRIDE + x] - pix2[y * FDEC_STRIDE + x]);

    int16_t tmp[4][4]; // [u][y]
    for (int y = 0; y < 4; y++) {
        const int s03 = d[y][0] + d[y][3];
        const int s12 = d[y][1] + d[y][2];
        const int d03 = d[y][0] - d[y][3];
        const int d12 = d[y][1] - d[y][2];
        tmp[0][y] = (int16_t)(s03 + s12);
        tmp[1][y] = (int16_t)(2 * d03 + d12);
        tmp[2][y] = (int16_t)(s03 - s12);
        tmp[3][y] = (int16_t)(d03 - 2 * d12);
    }
    for (int u = 0; u < 4; u++) {
        const int16_t *t = tmp[u];
        const int s03 = t[0] + t[3];
        const int s12 = t[1] + t[2];
        const int d03 = t[0] - t[3];
        const int d12 = t[1] - t[2];
        dct[4 * u + 0] = (int16_t)(s03 + s12);
        dct[4 * u + 1] = (int16_t)(2 * d03 + d12);
        dct[4 * u + 2] = (int16_t)(s03 - s12);
        dct[4 * u + 3] = (int16_t)(d03 - 2 * d12);
    }
}

// Horizontal pass for each vertical frequency v over the entries 4 * u + v,
// then the vertical pass down each column x; the coefficients are only read.
void add4x4_idct(uint8_t *p_dst, int16_t dct[16])
{
    int16_t tmp[4][4]; // [x][v]
    for (int v = 0; v < 4; v++) {
        const int c0 = dct[0 + v], c1 = dct[4 + v], c2 = dct[8 + v], c3 = dct[12 + v];
        const int e0 = c0 + c2;
        const int e1 = c0 - c2;
        const int e2 = (c1 >> 1) - c3;
        const int e3 = c1 + (c3 >> 1);
        tmp[0][v] = (int16_t)(e0 + e3);
        tmp[1][v] = (int16_t)(e1 + e2);
        tmp[2][v] = (int16_t)(e1 - e2);
        tmp[3][v] = (int16_t)(e0 - e3);
    }
    for (int x = 0; x < 4; x++) {
        const int16_t *t = tmp[x];
        const int e0 = t[0] + t[2];
        const int e1 = t[0] - t[2];
        const int e2 = (t[1] >> 1) - t[3];
        const int e3 = t[1] + (t[3] >> 1);
        const int16_t r[4] = {(int16_t)((e0 + e3 + 32) >> 6), (int16_t)((e1 + e2 + 32) >> 6),
                              (int16_t)((e1 - e2 + 32) >> 6), (int16_t)((e0 - e3 + 32) >> 6)};
        for (int y = 0; y < 4; y++)
            p_dst[y * FDEC_STRIDE + x] = clip_pixel(p_dst[y * FDEC_STRIDE + x] + r[y]);
    }
}

// The 8x8 compositions repeat the 4x4 body per block (inlined), block k at
// (4 * (k & 1), 4 * (k >> 1)).
void sub8x8_dct(int16_t dct[4][16], const uint8_t *pix1, const uint8_t *pix2)
{
    for (int k = 0; k < 4; k++) {
        const int x = 4 * (k & 1), y = 4 * (k >> 1);
        sub4x4_dct(dct[k], pix1 + y * FENC_STRIDE + x, pix2 + y * FDEC_STRIDE + x);
    }
}

void add8x8_idct(uint8_t *p_dst, int16_t dct[4][16])
{
    for (int k = 0; k < 4; k++)
        add4x4_idct(p_dst + 4 * (k >> 1) * FDEC_STRIDE + 4 * (k & 1), dct[k]);
}

void sub16x16_dct(int16_t dct[16][16], const uint8_t *pix1, const uint8_t *pix2)
{
    for (int q = 0; q < 4; q++) {
        const int x = 8 * (q & 1), y = 8 * (q >> 1);
        sub8x8_dct(&dct[4 * q], pix1 + y * FENC_STRIDE + x, pix2 + y * FDEC_STRIDE + x);
    }
}

void add16x16_idct(uint8_t *p_dst, int16_t dct[16][16])
{
    for (int i = 0; i < 16; i++) {
        // Quadrant i / 4 in raster order, then block i % 4 in it.
        const int x = 8 * ((i >> 2) & 1) + 4 * (i & 1);
        const int y = 8 * (i >> 3) + 4 * ((i >> 1) & 1);
        add4x4_idct(p_dst + y * FDEC_STRIDE + x, dct[i]);
    }
}

// ---- 8x8 ----

// The forward butterfly on s[0..7] with step `st`; outputs in place.
inline void dct8_1d(int16_t *s, int st)
{
    const int s07 = s[0 * st] + s[7 * st];
    const int s16 = s[1 * st] + s[6 * st];
    const int s25 = s[2 * st] + s[5 * st];
    const int s34 = s[3 * st] + s[4 * st];
    const int a0 = s07 + s34;
    const int a1 = s16 + s25;
    const int a2 = s07 - s34;
    const int a3 = s16 - s25;
    const int d07 = s[0 * st] - s[7 * st];
    const int d16 = s[1 * st] - s[6 * st];
    const int d25 = s[2 * st] - s[5 * st];
    const int d34 = s[3 * st] - s[4 * st];
    const int a4 = d16 + d25 + (d07 + (d07 >> 1));
    const int a5 = d07 - d34 - (d25 + (d25 >> 1));
    const int a6 = d07 + d34 - (d16 + (d16 >> 1));
    const int a7 = d16 - d25 + (d34 + (d34 >> 1));
    s[0 * st] = (int16_t)(a0 + a1);
    s[1 * st] = (int16_t)(a4 + (a7 >> 2));
    s[2 * st] = (int16_t)(a2 + (a3 >> 1));
    s[3 * st] = (int16_t)(a5 + (a6 >> 2));
    s[4 * st] = (int16_t)(a0 - a1);
    s[5 * st] = (int16_t)(a6 - (a5 >> 2));
    s[6 * st] = (int16_t)((a2 >> 1) - a3);
    s[7 * st] = (int16_t)((a4 >> 2) - a7);
}

// The inverse butterfly on c[0..7] with step `st`, results in out[0..7].
inline void idct8_1d(const int16_t *c, int st, int out[8])
{
    const int c0 = c[0 * st], c1 = c[1 * st], c2 = c[2 * st], c3 = c[3 * st];
    const int c4 = c[4 * st], c5 = c[5 * st], c6 = c[6 * st], c7 = c[7 * st];
    const int a0 = c0 + c4;
    const int a2 = c0 - c4;
    const int a4 = (c2 >> 1) - c6;
    const int a6 = (c6 >> 1) + c2;
    const int b0 = a0 + a6;
    const int b2 = a2 + a4;
    const int b4 = a2 - a4;
    const int b6 = a0 - a6;
    const int a1 = -c3 + c5 - c7 - (c7 >> 1);
    const int a3 = c1 + c7 - c3 - (c3 >> 1);
    const int a5 = -c1 + c7 + c5 + (c5 >> 1);
    const int a7 = c3 + c5 + c1 + (c1 >> 1);
    const int b1 = (a7 >> 2) + a1;
    const int b3 = a3 + (a5 >> 2);
    const int b5 = (a3 >> 2) - a5;
    const int b7 = a7 - (a1 >> 2);
    out[0] = b0 + b7;
    out[1] = b2 + b5;
    out[2] = b4 + b3;
    out[3] = b6 + b1;
    out[4] = b6 - b1;
    out[5] = b4 - b3;
    out[6] = b2 - b5;
    out[7] = b0 - b7;
}

// Vertical pass first, then horizontal: the shifts make the passes not
// commute. tmp[y][x] is row-major, so entry 8 * u + v needs the transposition
// at the end.
void sub8x8_dct8(int16_t dct[64], const uint8_t *pix1, const uint8_t *pix2)
{
    int16_t tmp[8][8]; // [y][x], then [v][x], then [v][u]
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            tmp[y][x] = (int16_t)(pix1[y * FENC_STRIDE + x] - pix2[y * FDEC_STRIDE + x]);
    for (int x = 0; x < 8; x++)
        dct8_1d(&tmp[0][x], 8);
    for (int v = 0; v < 8; v++)
        dct8_1d(tmp[v], 1);
    for (int u = 0; u < 8; u++)
        for (int v = 0; v < 8; v++)
            dct[8 * u + v] = tmp[v][u];
}

// Entry 0 reaches every output with weight 1 through unshifted terms only, so
// adding 32 to it once is the rounding of every output's (h + 32) >> 6. The
// horizontal pass writes back into the caller's array, which so ends up
// holding intermediate values.
void add8x8_idct8(uint8_t *p_dst, int16_t dct[64])
{
    dct[0] = (int16_t)(dct[0] + 32);
    int out[8];
    for (int v = 0; v < 8; v++) {
        idct8_1d(&dct[v], 8, out);
        for (int x = 0; x < 8; x++)
            dct[8 * x + v] = (int16_t)out[x];
    }
    for (int x = 0; x < 8; x++) {
        idct8_1d(&dct[8 * x], 1, out);
        for (int y = 0; y < 8; y++)
            p_dst[y * FDEC_STRIDE + x] = clip_pixel(p_dst[y * FDEC_STRIDE + x] + (out[y] >> 6));
    }
}

void sub16x16_dct8(int16_t dct[4][64], const uint8_t *pix1, const uint8_t *pix2)
{
    for (int q = 0; q < 4; q++) {
        const int x = 8 * (q & 1), y = 8 * (q >> 1);
        sub8x8_dct8(dct[q], pix1 + y * FENC_STRIDE + x, pix2 + y * FDEC_STRIDE + x);
    }
}

void add16x16_idct8(uint8_t *p_dst, int16_t dct[4][64])
{
    for (int q = 0; q < 4; q++)
        add8x8_idct8(p_dst + 8 * (q >> 1) * FDEC_STRIDE + 8 * (q & 1), dct[q]);
}

// ---- Luma DC Hadamard ----

// Both passes transpose: the first reads groups of four consecutive entries
// and writes output k of group i to tmp[k][i]; the second reads rows of tmp
// and writes output j of row i to entry 4 * i + j.
template <bool forward>
void hadamard4x4dc(int16_t d[16])
{
    int16_t tmp[4][4];
    for (int i = 0; i < 4; i++) {
        const int s01 = d[4 * i + 0] + d[4 * i + 1];
        const int d01 = d[4 * i + 0] - d[4 * i + 1];
        const int s23 = d[4 * i + 2] + d[4 * i + 3];
        const int d23 = d[4 * i + 2] - d[4 * i + 3];
        tmp[0][i] = (int16_t)(s01 + s23);
        tmp[1][i] = (int16_t)(s01 - s23);
        tmp[2][i] = (int16_t)(d01 - d23);
        tmp[3][i] = (int16_t)(d01 + d23);
    }
    for (int i = 0; i < 4; i++) {
        const int s01 = tmp[i][0] + tmp[i][1];
        const int d01 = tmp[i][0] - tmp[i][1];
        const int s23 = tmp[i][2] + tmp[i][3];
        const int d23 = tmp[i][2] - tmp[i][3];
        const int o[4] = {s01 + s23, s01 - s23, d01 - d23, d01 + d23};
        // The forward sums reach 65280 for 8-bit residuals: halved in int
        // before they are stored.
        for (int j = 0; j < 4; j++)
            d[4 * i + j] = (int16_t)(forward ? (o[j] + 1) >> 1 : o[j]);
    }
}

void dct4x4dc(int16_t d[16])
{
    hadamard4x4dc<true>(d);
}

void idct4x4dc(int16_t d[16])
{
    hadamard4x4dc<false>(d);
}

} // namespace

void ovik_dct_init(uint32_t cpu, ovik_dct_functions *dctf)
{
    dctf->sub4x4_dct = sub4x4_dct;
    dctf->add4x4_idct = add4x4_idct;
    dctf->sub8x8_dct = sub8x8_dct;
    dctf->add8x8_idct = add8x8_idct;
    dctf->sub16x16_dct = sub16x16_dct;
    dctf->add16x16_idct = add16x16_idct;
    dctf->sub8x8_dct8 = sub8x8_dct8;
    dctf->add8x8_idct8 = add8x8_idct8;
    dctf->sub16x16_dct8 = sub16x16_dct8;
    dctf->add16x16_idct8 = add16x16_idct8;
    dctf->dct4x4dc = dct4x4dc;
    dctf->idct4x4dc = idct4x4dc;

#if HAVE_ALTIVEC
    // The Hadamard pair stays portable.
    if (cpu & OVIK_CPU_ALTIVEC)
        ovik_dct_init_altivec(dctf);
#endif
    (void)cpu;
}

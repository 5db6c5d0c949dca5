// Loop filter: edge kernels and their table.
#include "common/deblock.h"

#include <cstdlib>

#include "common/deblock_tables.h"

static inline int clip3(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

static inline uint8_t clip_pixel(int v)
{
    return (uint8_t)(v & ~255 ? (-v) >> 31 & 255 : v);
}

// One body per kernel, parameterised by the two steps: `across` moves from
// one sample to the next across the edge (q0 -> q1), `along` from one line to
// the next. The v kernels pass (stride, 1), the h kernels (1, stride).

static inline void deblock_luma(uint8_t *pix, int across, int along, int alpha, int beta, const int8_t *tc0)
{
    for (int i = 0; i < 4; i++) {
        if (tc0[i] < 0) {
            pix += 4 * along;
            continue;
        }
        for (int d = 0; d < 4; d++, pix += along) {
            const int p2 = pix[-3 * across];
            const int p1 = pix[-2 * across];
            const int p0 = pix[-1 * across];
            const int q0 = pix[0];
            const int q1 = pix[1 * across];
            const int q2 = pix[2 * across];
            if (abs(p0 - q0) >= alpha || abs(p1 - p0) >= beta || abs(q1 - q0) >= beta)
                continue;
            int tc = tc0[i];
            if (abs(p2 - p0) < beta) {
                pix[-2 * across] = (uint8_t)(p1 + clip3(((p2 + ((p0 + q0 + 1) >> 1)) >> 1) - p1, -tc0[i], tc0[i]));
                tc++;
            }
            if (abs(q2 - q0) < beta) {
                pix[1 * across] = (uint8_t)(q1 + clip3(((q2 + ((p0 + q0 + 1) >> 1)) >> 1) - q1, -tc0[i], tc0[i]));
                tc++;
            }
            // The p1 and q1 read above, not the ones just written.
            const int delta = clip3((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3, -tc, tc);
            pix[-1 * across] = clip_pixel(p0 + delta);
            pix[0] = clip_pixel(q0 - delta);
        }
    }
}

// Chroma: tc holds the clipping value of each two-line segment.
static inline void deblock_chroma(uint8_t *pix, int across, int along, int alpha, int beta, const int8_t *tc)
{
    for (int i = 0; i < 4; i++) {
        const int c = tc[i];
        if (c <= 0) {
            pix += 2 * along;
            continue;
        }
        for (int d = 0; d < 2; d++, pix += along) {
            const int p1 = pix[-2 * across];
            const int p0 = pix[-1 * across];
            const int q0 = pix[0];
            const int q1 = pix[1 * across];
            if (abs(p0 - q0) >= alpha || abs(p1 - p0) >= beta || abs(q1 - q0) >= beta)
                continue;
            const int delta = clip3((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3, -c, c);
            pix[-1 * across] = clip_pixel(p0 + delta);
            pix[0] = clip_pixel(q0 - delta);
        }
    }
}

static inline void deblock_luma_intra(uint8_t *pix, int across, int along, int alpha, int beta)
{
    for (int d = 0; d < 16; d++, pix += along) {
        const int p3 = pix[-4 * across];
        const int p2 = pix[-3 * across];
        const int p1 = pix[-2 * across];
        const int p0 = pix[-1 * across];
        const int q0 = pix[0];
        const int q1 = pix[1 * across];
        const int q2 = pix[2 * across];
        const int q3 = pix[3 * across];
        if (abs(p0 - q0) >= alpha || abs(p1 - p0) >= beta || abs(q1 - q0) >= beta)
            continue;
        if (abs(p0 - q0) < (alpha >> 2) + 2) {
            // Small step across the edge: each side that is flat too takes
            // the strong filter; the two sides decide independently.
            if (abs(p2 - p0) < beta) {
                pix[-1 * across] = (uint8_t)((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
                pix[-2 * across] = (uint8_t)((p2 + p1 + p0 + q0 + 2) >> 2);
                pix[-3 * across] = (uint8_t)((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
            } else {
                pix[-1 * across] = (uint8_t)((2 * p1 + p0 + q1 + 2) >> 2);
            }
            if (abs(q2 - q0) < beta) {
                pix[0] = (uint8_t)((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
                pix[1 * across] = (uint8_t)((p0 + q0 + q1 + q2 + 2) >> 2);
                pix[2 * across] = (uint8_t)((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
            } else {
                pix[0] = (uint8_t)((2 * q1 + q0 + p1 + 2) >> 2);
            }
        } else {
            pix[-1 * across] = (uint8_t)((2 * p1 + p0 + q1 + 2) >> 2);
            pix[0] = (uint8_t)((2 * q1 + q0 + p1 + 2) >> 2);
        }
    }
}

static inline void deblock_chroma_intra(uint8_t *pix, int across, int along, int alpha, int beta)
{
    for (int d = 0; d < 8; d++, pix += along) {
        const int p1 = pix[-2 * across];
        const int p0 = pix[-1 * across];
        const int q0 = pix[0];
        const int q1 = pix[1 * across];
        if (abs(p0 - q0) >= alpha || abs(p1 - p0) >= beta || abs(q1 - q0) >= beta)
            continue;
        pix[-1 * across] = (uint8_t)((2 * p1 + p0 + q1 + 2) >> 2);
        pix[0] = (uint8_t)((2 * q1 + q0 + p1 + 2) >> 2);
    }
}

static void deblock_v_luma_c(uint8_t *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    deblock_luma(pix, stride, 1, alpha, beta, tc0);
}
static void deblock_h_luma_c(uint8_t *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    deblock_luma(pix, 1, stride, alpha, beta, tc0);
}
static void deblock_v_chroma_c(uint8_t *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    deblock_chroma(pix, stride, 1, alpha, beta, tc0);
}
static void deblock_h_chroma_c(uint8_t *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    deblock_chroma(pix, 1, stride, alpha, beta, tc0);
}
static void deblock_v_luma_intra_c(uint8_t *pix, int stride, int alpha, int beta)
{
    deblock_luma_intra(pix, stride, 1, alpha, beta);
}
static void deblock_h_luma_intra_c(uint8_t *pix, int stride, int alpha, int beta)
{
    deblock_luma_intra(pix, 1, stride, alpha, beta);
}
static void deblock_v_chroma_intra_c(uint8_t *pix, int stride, int alpha, int beta)
{
    deblock_chroma_intra(pix, stride, 1, alpha, beta);
}
static void deblock_h_chroma_intra_c(uint8_t *pix, int stride, int alpha, int beta)
{
    deblock_chroma_intra(pix, 1, stride, alpha, beta);
}

void ovik_deblock_init(uint32_t cpu, ovik_deblock_functions *df)
{
    df->deblock_v_luma = deblock_v_luma_c;
    df->deblock_h_luma = deblock_h_luma_c;
    df->deblock_v_chroma = deblock_v_chroma_c;
    df->deblock_h_chroma = deblock_h_chroma_c;
    df->deblock_v_luma_intra = deblock_v_luma_intra_c;
    df->deblock_h_luma_intra = deblock_h_luma_intra_c;
    df->deblock_v_chroma_intra = deblock_v_chroma_intra_c;
    df->deblock_h_chroma_intra = deblock_h_chroma_intra_c;
#if HAVE_ALTIVEC
    // The AltiVec luma kernels (slots deblock_v_luma and deblock_h_luma)
    // join here once they exist; the chroma and strength-4 slots stay portable.
#endif
    (void)cpu;
}

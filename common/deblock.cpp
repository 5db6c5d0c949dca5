// Loop filter: the edge kernels and their table, and the row driver that
// derives the strength of every edge segment and calls them.
#include "common/deblock.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/common.h"

#include "common/deblock_tables.h"

#if HAVE_ALTIVEC
#include "common/altivec/deblock.h"
#endif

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
    // Only the two luma strength 1-3 kernels have vector forms.
    if (cpu & OVIK_CPU_ALTIVEC)
        ovik_deblock_init_altivec(df);
#endif
    (void)cpu;
}

// ---------------------------------------------------------------------------
// Row driver.

// The CAVLC writer stores, for a macroblock coded with the 8x8 transform, the
// counts of the four interleaved coefficient groups of each 8x8 block instead
// of counts of its 4x4 areas. The strength rule needs to know whether the 8x8
// block holding a sample has any coefficient, so for the duration of a row
// call the four entries of such a block are replaced by that one answer.
typedef void (*nnz_row_op)(ovik_encoder *h, int mb_y, uint8_t *region);

static void munge_cavlc_nnz_row(ovik_encoder *h, int mb_y, uint8_t *region)
{
    static const uint8_t blocks[4][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}};
    const int width = h->sps->i_mb_width;
    for (int x = 0; x < width; x++) {
        const int mb_xy = mb_y * h->mb.i_mb_stride + x;
        uint8_t *nnz = h->mb.nnz[mb_xy];
        memcpy(region + 16 * x, nnz, 16);
        if (!h->mb.transform_8x8[mb_xy])
            continue;
        for (const auto &b : blocks) {
            const uint8_t any = (nnz[b[0]] | nnz[b[1]] | nnz[b[2]] | nnz[b[3]]) != 0;
            for (int k : b)
                nnz[k] = any;
        }
    }
}

static void restore_cavlc_nnz_row(ovik_encoder *h, int mb_y, uint8_t *region)
{
    const int width = h->sps->i_mb_width;
    for (int x = 0; x < width; x++)
        memcpy(h->mb.nnz[mb_y * h->mb.i_mb_stride + x], region + 16 * x, 16);
}

// The rows whose counts a row call reads: its own, and the rows of the top
// neighbours (with field pairs, both rows of the pair and of the pair above).
static void munge_cavlc_nnz(ovik_encoder *h, int mb_y, uint8_t *buffer, nnz_row_op op)
{
    const int region = h->sps->i_mb_width * 16;
    op(h, mb_y, buffer);
    if (mb_y > 0)
        op(h, mb_y - 1, buffer + region);
    if (h->sh.b_mbaff) {
        op(h, mb_y + 1, buffer + 2 * region);
        if (mb_y > 0)
            op(h, mb_y - 2, buffer + 3 * region);
    }
}

namespace {

// What one row call keeps fixed.
struct deblock_row {
    ovik_encoder *h;
    int field;         // every macroblock is a field macroblock
    int mvy_limit;     // quarter samples of vertical motion that make a difference
    int whole_8x8;     // no P macroblock is split below 8x8
    int b_slice;       // list 1 is compared too
    int offset_a, offset_b;
    int luma_step, chroma_step; // line steps: plane strides, doubled for fields
};

// One macroblock.
struct deblock_mb {
    int xy, b8, b4;    // first entries in the per-MB, per-8x8 and per-4x4 arrays
    int qp;
    uint8_t *pix[3];   // Y, U, V origins
};

} // namespace

static inline int mb_nnz(const ovik_encoder *h, int mb_xy, int x4, int y4)
{
    return h->mb.nnz[mb_xy][x4 + 4 * y4];
}

// Strength of the four 4-sample segments of edge e in direction dir (0:
// vertical edge, 1: horizontal edge) between the macroblock q and its
// neighbour p (p == q for internal edges); neither is intra.
static void edge_strength(const deblock_row &r, const deblock_mb &q, const deblock_mb &p, int dir, int e,
                          int bs[4])
{
    const ovik_encoder *h = r.h;
    const int b8_stride = h->mb.i_b8_stride, b4_stride = h->mb.i_b4_stride;
    const int pe = (e - 1) & 3;
    for (int i = 0; i < 4; i++) {
        const int qx = dir ? i : e, qy = dir ? e : i;
        const int px = dir ? i : pe, py = dir ? pe : i;
        if (mb_nnz(h, q.xy, qx, qy) || mb_nnz(h, p.xy, px, py)) {
            bs[i] = 2;
            continue;
        }
        if (r.whole_8x8) {
            // Every 4x4 block of an 8x8 block moves alike: an edge inside 8x8
            // blocks separates equal motion, and the second segment beside an
            // 8x8 block compares the same blocks as the first.
            if (e & 1) {
                bs[i] = 0;
                continue;
            }
            if ((i & 1) && bs[i - 1] < 2) {
                bs[i] = bs[i - 1];
                continue;
            }
        }
        const int q8 = q.b8 + (qx >> 1) + (qy >> 1) * b8_stride, p8 = p.b8 + (px >> 1) + (py >> 1) * b8_stride;
        const int q4 = q.b4 + qx + qy * b4_stride, p4 = p.b4 + px + py * b4_stride;
        int s = 0;
        for (int l = 0; l <= r.b_slice && !s; l++) {
            const int16_t *mq = h->mb.mv[l][q4], *mp = h->mb.mv[l][p4];
            s = h->mb.ref[l][q8] != h->mb.ref[l][p8] || abs(mq[0] - mp[0]) >= 4 || abs(mq[1] - mp[1]) >= r.mvy_limit;
        }
        bs[i] = s;
    }
}

// Filters luma, U and V of one edge: bs holds the strength of each segment,
// or is null for an edge of strength 4.
static void filter_edge(const deblock_row &r, const deblock_mb &q, int qp_n, int dir, int e, const int *bs)
{
    const ovik_encoder *h = r.h;
    const ovik_deblock_functions &df = h->deblock_ops;

    const int qp_avg = (q.qp + qp_n + 1) >> 1;
    const int index_a = qp_avg + r.offset_a + 12;
    const int alpha = i_alpha_table[index_a], beta = i_beta_table[qp_avg + r.offset_b + 12];
    if (alpha && beta) {
        uint8_t *pix = q.pix[0] + (dir ? 4 * e * r.luma_step : 4 * e);
        if (!bs) {
            (dir ? df.deblock_v_luma_intra : df.deblock_h_luma_intra)(pix, r.luma_step, alpha, beta);
        } else {
            int8_t tc0[4];
            for (int i = 0; i < 4; i++)
                tc0[i] = i_tc0_table[index_a][bs[i]];
            (dir ? df.deblock_v_luma : df.deblock_h_luma)(pix, r.luma_step, alpha, beta, tc0);
        }
    }

    // Chroma has an edge beside every other luma edge.
    if (e & 1)
        return;
    const int cqp_avg = (h->chroma_qp_table[q.qp] + h->chroma_qp_table[qp_n] + 1) >> 1;
    const int cindex_a = cqp_avg + r.offset_a + 12;
    const int calpha = i_alpha_table[cindex_a], cbeta = i_beta_table[cqp_avg + r.offset_b + 12];
    if (!calpha || !cbeta)
        return;
    const int offset = dir ? 2 * e * r.chroma_step : 2 * e;
    if (!bs) {
        const ovik_deblock_intra_t f = dir ? df.deblock_v_chroma_intra : df.deblock_h_chroma_intra;
        f(q.pix[1] + offset, r.chroma_step, calpha, cbeta);
        f(q.pix[2] + offset, r.chroma_step, calpha, cbeta);
    } else {
        int8_t tc[4];
        for (int i = 0; i < 4; i++)
            tc[i] = (int8_t)(i_tc0_table[cindex_a][bs[i]] + 1);
        const ovik_deblock_inter_t f = dir ? df.deblock_v_chroma : df.deblock_h_chroma;
        f(q.pix[1] + offset, r.chroma_step, calpha, cbeta, tc);
        f(q.pix[2] + offset, r.chroma_step, calpha, cbeta, tc);
    }
}

static inline bool any_strength(const int bs[4])
{
    return bs[0] | bs[1] | bs[2] | bs[3];
}

static void deblock_macroblock(const deblock_row &r, int mb_x, int mb_y, int qp_thresh)
{
    ovik_encoder *h = r.h;
    const ovik_frame *fdec = h->fdec;
    const int stride_y = fdec->i_stride[0], stride_c = fdec->i_stride[1];

    deblock_mb q;
    q.xy = mb_x + mb_y * h->mb.i_mb_stride;
    q.b8 = 2 * mb_x + 2 * mb_y * h->mb.i_b8_stride;
    q.b4 = 4 * mb_x + 4 * mb_y * h->mb.i_b4_stride;
    q.qp = h->mb.qp[q.xy];
    q.pix[0] = fdec->plane[0] + 16 * mb_y * stride_y + 16 * mb_x;
    q.pix[1] = fdec->plane[1] + 8 * mb_y * stride_c + 8 * mb_x;
    q.pix[2] = fdec->plane[2] + 8 * mb_y * stride_c + 8 * mb_x;
    if (r.field && (mb_y & 1)) {
        // The bottom field macroblock of a pair starts on the pair's second line.
        q.pix[0] -= 15 * stride_y;
        q.pix[1] -= 7 * stride_c;
        q.pix[2] -= 7 * stride_c;
    }

    const int type = h->mb.type[q.xy];
    const bool intra = ovik_mb_is_intra(type);
    const int step = 1 + h->mb.transform_8x8[q.xy];
    // Internal edges of a skipped macroblock have no coefficients and one
    // motion; at or below the QP threshold their alpha or beta is 0.
    const int edge_limit = (type == P_SKIP || q.qp <= qp_thresh) ? 1 : 4;

    ovik_prefetch_fenc(h, h->fdec, mb_x, mb_y);

    static const int bs3[4] = {3, 3, 3, 3}; // intra, inside a macroblock or across fields
    int bs[4];
    for (int dir = 0; dir < 2; dir++) {
        // The macroblock edge: left, or top (with field pairs the pair above,
        // same parity).
        const bool has_edge = dir ? mb_y > r.field : mb_x > 0;
        if (has_edge) {
            deblock_mb p = q;
            if (dir == 0) {
                p.xy -= 1;
                p.b8 -= 2;
                p.b4 -= 4;
            } else {
                const int rows = 1 + r.field;
                p.xy -= rows * h->mb.i_mb_stride;
                p.b8 -= 2 * rows * h->mb.i_b8_stride;
                p.b4 -= 4 * rows * h->mb.i_b4_stride;
            }
            p.qp = h->mb.qp[p.xy];
            if (intra || ovik_mb_is_intra(h->mb.type[p.xy])) {
                // Across a horizontal edge between field macroblocks, intra
                // is strength 3, filtered as such.
                filter_edge(r, q, p.qp, dir, 0, dir && r.field ? bs3 : nullptr);
            } else {
                edge_strength(r, q, p, dir, 0, bs);
                if (any_strength(bs))
                    filter_edge(r, q, p.qp, dir, 0, bs);
            }
        }
        for (int e = step; e < edge_limit; e += step) {
            if (intra) {
                filter_edge(r, q, q.qp, dir, e, bs3);
            } else {
                edge_strength(r, q, q, dir, e, bs);
                if (any_strength(bs))
                    filter_edge(r, q, q.qp, dir, e, bs);
            }
        }
    }
}

void ovik_frame_deblock_row(ovik_encoder *h, int mb_y)
{
    deblock_row r;
    r.h = h;
    r.field = h->sh.b_mbaff ? 1 : 0;
    r.mvy_limit = 4 >> r.field;
    r.whole_8x8 = !(h->param.analyse.inter & OVIK_ANALYSE_P4X4);
    r.b_slice = h->sh.i_type == SLICE_TYPE_B;
    r.offset_a = h->sh.i_alpha_c0_offset;
    r.offset_b = h->sh.i_beta_offset;
    r.luma_step = h->fdec->i_stride[0] << r.field;
    r.chroma_step = h->fdec->i_stride[1] << r.field;
    // Internal edges of a macroblock whose QP is at most this have alpha or
    // beta 0 for luma and for chroma. The chroma side is the offset the
    // chroma QP table was built with (the picture parameter set's), which a
    // reconfiguration of the parameters does not change.
    const int qp_thresh = 15 - std::min(r.offset_a, r.offset_b) - std::max(0, h->pps->i_chroma_qp_index_offset);

    const bool munge = !h->pps->b_cabac && h->pps->b_transform_8x8_mode;
    if (munge)
        munge_cavlc_nnz(h, mb_y, h->mb.nnz_backup, munge_cavlc_nnz_row);

    const int width = h->sps->i_mb_width;
    for (int mb_x = 0; mb_x < width; mb_x++)
        for (int k = 0; k <= r.field; k++)
            deblock_macroblock(r, mb_x, mb_y + k, qp_thresh);

    if (munge)
        munge_cavlc_nnz(h, mb_y, h->mb.nnz_backup, restore_cavlc_nnz_row);
}

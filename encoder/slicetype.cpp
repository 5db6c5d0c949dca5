// Frame-type decision: the look-ahead costs on the half-resolution frames, the
// scene-cut test, the fast and the path-search B-frame placement, and the key-
// frame interval that closes every decision.
#include "encoder/slicetype.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include <sched.h>

#include "encoder/lookahead_threads.h"
#include "encoder/me.h"
#include "encoder/ratecontrol.h"

namespace {

constexpr int COST_MAX = 1 << 28;
constexpr int MV_UNSEARCHED = 0x7FFF; // in the first block's x: vectors of this list and distance not searched

// Blocks a frame cost is taken over: the inner ones, unless the frame is too
// small to have any.
int num_mbs(const ovik_encoder *h)
{
    const int w = h->sps->i_mb_width, hh = h->sps->i_mb_height;
    return w > 2 && hh > 2 ? (w - 2) * (hh - 2) : w * hh;
}

int median3(int a, int b, int c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// The look-ahead's search settings: at most a hexagon, subpel level 4, luma only.
void lowres_search_settings(ovik_encoder *h)
{
    h->mb.i_me = std::min(h->param.analyse.i_me, OVIK_ME_HEX);
    h->mb.i_subme = 4;
    h->mb.b_chroma_me = 0;
}

// The macroblock state the look-ahead borrows: position, search bounds and
// search settings. Restored afterwards, so that the look-ahead may run
// between the frames of the macroblock analysis without disturbing it.
struct borrowed_mb {
    int i_mb_x, i_mb_y, i_mb_xy;
    int i_me, i_subme, b_chroma_me;
    int mv_min_spel[2], mv_max_spel[2], mv_min_fpel[2], mv_max_fpel[2];
    // The pixel caches too: the macroblock code of the next frame may read
    // what the last one left there.
    alignas(16) uint8_t fenc_buf[sizeof(ovik_mb::pic.fenc_buf)];
    alignas(16) uint8_t fdec_buf[sizeof(ovik_mb::pic.fdec_buf)];
};

borrowed_mb borrow_mb(ovik_encoder *h)
{
    ovik_mb &mb = h->mb;
    borrowed_mb s;
    s.i_mb_x = mb.i_mb_x;
    s.i_mb_y = mb.i_mb_y;
    s.i_mb_xy = mb.i_mb_xy;
    s.i_me = mb.i_me;
    s.i_subme = mb.i_subme;
    s.b_chroma_me = mb.b_chroma_me;
    for (int i = 0; i < 2; i++) {
        s.mv_min_spel[i] = mb.mv_min_spel[i];
        s.mv_max_spel[i] = mb.mv_max_spel[i];
        s.mv_min_fpel[i] = mb.mv_min_fpel[i];
        s.mv_max_fpel[i] = mb.mv_max_fpel[i];
    }
    memcpy(s.fenc_buf, mb.pic.fenc_buf, sizeof(s.fenc_buf));
    memcpy(s.fdec_buf, mb.pic.fdec_buf, sizeof(s.fdec_buf));
    lowres_search_settings(h);
    return s;
}

void give_back_mb(ovik_encoder *h, const borrowed_mb &s)
{
    ovik_mb &mb = h->mb;
    mb.i_mb_x = s.i_mb_x;
    mb.i_mb_y = s.i_mb_y;
    mb.i_mb_xy = s.i_mb_xy;
    mb.i_me = s.i_me;
    mb.i_subme = s.i_subme;
    mb.b_chroma_me = s.b_chroma_me;
    memcpy(mb.pic.fenc_buf, s.fenc_buf, sizeof(s.fenc_buf));
    memcpy(mb.pic.fdec_buf, s.fdec_buf, sizeof(s.fdec_buf));
    for (int i = 0; i < 2; i++) {
        mb.mv_min_spel[i] = s.mv_min_spel[i];
        mb.mv_max_spel[i] = s.mv_max_spel[i];
        mb.mv_min_fpel[i] = s.mv_min_fpel[i];
        mb.mv_max_fpel[i] = s.mv_max_fpel[i];
    }
}

// Cost of the best intra prediction of the current block (already in the
// encode cache), plus 5 for the mode.
int lowres_intra_cost(ovik_encoder *h, const uint8_t *src, int i_stride)
{
    const uint8_t *fenc = h->mb.pic.fenc_buf;
    uint8_t *pix = h->mb.pic.fdec_buf + 2 * FDEC_STRIDE; // 16-byte aligned, with room above and to the left
    const ovik_pixel_cmp_t cmp = h->pixel_ops.mbcmp[PIXEL_8x8];

    // The neighbourhood: 17 samples above from the corner on (top-right
    // included), 8 to the left.
    memcpy(pix - FDEC_STRIDE - 1, src - i_stride - 1, 17);
    for (int i = 0; i < 8; i++)
        pix[i * FDEC_STRIDE - 1] = src[i * i_stride - 1];

    int best = COST_MAX;
    static const int chroma_modes[4] = {I_PRED_CHROMA_DC, I_PRED_CHROMA_H, I_PRED_CHROMA_V, I_PRED_CHROMA_P};
    for (int mode : chroma_modes) {
        h->predict_8x8c[mode](pix);
        best = std::min(best, cmp(pix, FDEC_STRIDE, fenc, FENC_STRIDE));
    }
    alignas(16) uint8_t edge[33];
    ovik_predict_8x8_filter(pix, edge, NB_LEFT | NB_TOP | NB_TOPLEFT | NB_TOPRIGHT,
                            NB_LEFT | NB_TOP | NB_TOPLEFT | NB_TOPRIGHT);
    for (int mode = I_PRED_8x8_DDL; mode <= I_PRED_8x8_HU; mode++) {
        h->predict_8x8[mode](pix, edge);
        best = std::min(best, cmp(pix, FDEC_STRIDE, fenc, FENC_STRIDE));
    }
    return best + 5;
}

// What a part of a frame cost's walk sums (a row, or the whole walk): its
// part of the score, and of the intra totals the frame keeps. Integer parts,
// so they add up to the sums of one walk in any order.
struct lowres_sums {
    int64_t score, score_aq;
    int i_intra_cost; // added to the frame's i_lowres_cost[0][0]
    int i_intra_mbs; // added to its i_intra_mb_count[b - p0]
};

// Cost of the current block of frames[b] (h->mb.i_mb_x, i_mb_y) in the
// arrangement (p0, p1, b). Searches the lists asked for by do_search and keeps
// their vectors in the frame; otherwise takes the kept ones. Writes only the
// block's own entries of the frame's vector, vector-cost and intra-cost
// stores; reads the vectors of the blocks to its right and below.
int slicetype_mb_cost(ovik_encoder *h, ovik_analysis *a, ovik_frame **frames, int p0, int p1, int b,
                      int dist_scale_factor, const int do_search[2], lowres_sums *sums)
{
    ovik_frame *fref0 = frames[p0], *fref1 = frames[p1], *fenc = frames[b];
    ovik_mb &mb = h->mb;
    const int b_bidir = b < p1;
    const int i_mb_x = mb.i_mb_x, i_mb_y = mb.i_mb_y;
    const int i_mb_w = h->sps->i_mb_width, i_mb_h = h->sps->i_mb_height;
    const int i_mb_stride = i_mb_w;
    const int i_mb_xy = i_mb_x + i_mb_y * i_mb_stride;
    const int i_stride = fenc->i_stride_lowres;
    const ptrdiff_t i_pel_offset = 8 * ((ptrdiff_t)i_mb_x + (ptrdiff_t)i_mb_y * i_stride);
    const uint8_t *src = fenc->lowres[0] + i_pel_offset;
    uint8_t *pix_enc = mb.pic.fenc_buf;
    int i_bcost = COST_MAX;

    for (int y = 0; y < 8; y++)
        memcpy(pix_enc + y * FENC_STRIDE, src + (ptrdiff_t)y * i_stride, 8);

    if (p0 != b || p1 != b) {
        // Search bounds: a block may reach 4 samples past the picture edge at
        // full pel, 12 with the subpel steps.
        mb.mv_min_fpel[0] = -8 * i_mb_x - 4;
        mb.mv_max_fpel[0] = 8 * (i_mb_w - i_mb_x - 1) + 4;
        mb.mv_min_spel[0] = 4 * (mb.mv_min_fpel[0] - 8);
        mb.mv_max_spel[0] = 4 * (mb.mv_max_fpel[0] + 8);
        mb.mv_min_fpel[1] = -8 * i_mb_y - 4;
        mb.mv_max_fpel[1] = 8 * (i_mb_h - i_mb_y - 1) + 4;
        mb.mv_min_spel[1] = 4 * (mb.mv_min_fpel[1] - 8);
        mb.mv_max_spel[1] = 4 * (mb.mv_max_fpel[1] + 8);

        const int i_bipred_weight = h->param.analyse.b_weightb ? 64 - (dist_scale_factor >> 2) : 32;
        ovik_frame *fref[2] = {fref0, fref1};
        auto bidir_cost = [&](const int16_t mv0[2], const int16_t mv1[2], int penalty) {
            alignas(16) uint8_t pix0[8 * 16], pix1[8 * 16], pix_avg[8 * 16];
            int stride0 = 16, stride1 = 16;
            uint8_t *planes0[4], *planes1[4];
            for (int i = 0; i < 4; i++) {
                planes0[i] = fref0->lowres[i] + i_pel_offset;
                planes1[i] = fref1->lowres[i] + i_pel_offset;
            }
            const uint8_t *src0 = h->mc_ops.get_ref(pix0, &stride0, planes0, i_stride, mv0[0], mv0[1], 8, 8);
            const uint8_t *src1 = h->mc_ops.get_ref(pix1, &stride1, planes1, i_stride, mv1[0], mv1[1], 8, 8);
            h->mc_ops.avg[PIXEL_8x8](pix_avg, 16, src0, stride0, src1, stride1, i_bipred_weight);
            const int cost = penalty + h->pixel_ops.mbcmp[PIXEL_8x8](pix_enc, FENC_STRIDE, pix_avg, 16);
            i_bcost = std::min(i_bcost, cost);
        };

        int16_t(*fenc_mvs[2])[2] = {nullptr, nullptr};
        int *fenc_costs[2] = {nullptr, nullptr};
        fenc_mvs[0] = fenc->lowres_motion[0][b - p0 - 1] + i_mb_xy;
        fenc_costs[0] = fenc->lowres_motion_cost[0][b - p0 - 1] + i_mb_xy;
        if (b_bidir) {
            fenc_mvs[1] = fenc->lowres_motion[1][p1 - b - 1] + i_mb_xy;
            fenc_costs[1] = fenc->lowres_motion_cost[1][p1 - b - 1] + i_mb_xy;

            // The temporal direct guess from the future reference's own
            // vector over the whole distance; none when that was never searched.
            const int16_t(*mvr_list)[2] = fref1->lowres_motion[0][p1 - p0 - 1];
            int16_t mvr[2] = {0, 0};
            if (mvr_list[0][0] != MV_UNSEARCHED) {
                mvr[0] = mvr_list[i_mb_xy][0];
                mvr[1] = mvr_list[i_mb_xy][1];
            }
            int16_t d0[2], d1[2];
            for (int i = 0; i < 2; i++) {
                const int v0 = (mvr[i] * dist_scale_factor + 128) >> 8;
                const int v1 = v0 - mvr[i];
                d0[i] = (int16_t)clip3(v0, mb.mv_min_spel[i], mb.mv_max_spel[i]);
                d1[i] = (int16_t)clip3(v1, mb.mv_min_spel[i], mb.mv_max_spel[i]);
            }
            bidir_cost(d0, d1, 0);
            if (d0[0] | d0[1] | d1[0] | d1[1]) {
                static const int16_t zero[2] = {0, 0};
                bidir_cost(zero, zero, 0);
            }
        }

        alignas(16) ovik_me m[2];
        for (int l = 0; l <= b_bidir; l++) {
            if (do_search[l]) {
                memset(&m[l], 0, sizeof(m[l]));
                m[l].i_pixel = PIXEL_8x8;
                m[l].p_cost_mv = a->p_cost_mv;
                m[l].i_stride[0] = i_stride;
                m[l].p_fenc[0] = pix_enc;
                for (int i = 0; i < 4; i++)
                    m[l].p_fref[i] = fref[l]->lowres[i] + i_pel_offset;

                // Candidates from the blocks searched before this one in the
                // bottom-up, right-to-left walk.
                int16_t mvc[4][2] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
                int i_mvc = 0;
                const int16_t(*mvs)[2] = fenc_mvs[l];
                auto take = [&](const int16_t *v) {
                    mvc[i_mvc][0] = v[0];
                    mvc[i_mvc][1] = v[1];
                    i_mvc++;
                };
                if (i_mb_x < i_mb_w - 1)
                    take(mvs[1]);
                if (i_mb_y < i_mb_h - 1) {
                    take(mvs[i_mb_stride]);
                    if (i_mb_x > 0)
                        take(mvs[i_mb_stride - 1]);
                    if (i_mb_x < i_mb_w - 1)
                        take(mvs[i_mb_stride + 1]);
                }
                m[l].mvp[0] = (int16_t)median3(mvc[0][0], mvc[1][0], mvc[2][0]);
                m[l].mvp[1] = (int16_t)median3(mvc[0][1], mvc[1][1], mvc[2][1]);
                ovik_me_search_ref(h, &m[l], mvc, i_mvc, nullptr);

                m[l].cost -= 2; // the vector cost's bias against the zero vector
                if (m[l].mv[0] | m[l].mv[1])
                    m[l].cost += 5;
                fenc_mvs[l][0][0] = m[l].mv[0];
                fenc_mvs[l][0][1] = m[l].mv[1];
                fenc_costs[l][0] = m[l].cost;
            } else {
                m[l].mv[0] = fenc_mvs[l][0][0];
                m[l].mv[1] = fenc_mvs[l][0][1];
                m[l].cost = fenc_costs[l][0];
            }
            i_bcost = std::min(i_bcost, (int)m[l].cost);
        }

        if (b_bidir && (m[0].mv[0] | m[0].mv[1] | m[1].mv[0] | m[1].mv[1]))
            bidir_cost(m[0].mv, m[1].mv, 5);

        if (b_bidir)
            return i_bcost; // B frames never code a block as intra here
    }

    // Intra, once per block and frame.
    int i_icost;
    if (fenc->b_intra_cost_done) {
        i_icost = fenc->i_mb_intra_cost[i_mb_xy];
    } else {
        i_icost = std::min(lowres_intra_cost(h, src, i_stride), 0xFFFF);
        fenc->i_mb_intra_cost[i_mb_xy] = (uint16_t)i_icost;
    }
    const int b_intra = i_icost < i_bcost;
    if (b_intra)
        i_bcost = i_icost;
    // Counted over the blocks the frame's score counts: the inner ones, or
    // all of a frame too small to have any (else its intra cost would stay
    // 0 and every frame would pass for a scene cut).
    const int b_small = i_mb_w <= 2 || i_mb_h <= 2;
    if (b_small || (i_mb_x > 0 && i_mb_x < i_mb_w - 1 && i_mb_y > 0 && i_mb_y < i_mb_h - 1)) {
        sums->i_intra_cost += i_icost;
        sums->i_intra_mbs += b_intra;
    }
    return i_bcost;
}

// One frame cost's walk over the blocks of frames[b]: rows y_hi down to
// y_lo, each from x_hi down to x_lo. A block's search takes its candidates
// from the block to its right and the three below it, so with helpers the
// rows run as a wavefront: block x of row y is ready once row y + 1 is past
// column x - 1. Every block then sees the same candidates as in one walk,
// and each row keeps its own sums, added at the end, so the costs, vectors
// and counts are those of one walk.
//
// Workers take single blocks, not whole rows: a row is claimed for one block
// at a time, by whichever worker finds its next block ready. A worker that
// loses its processor then holds up at most the block it is on, not a row
// that every row above it waits for.
struct alignas(64) lowres_row { // a cache line each: they are polled by every worker
    std::atomic<int> done; // blocks finished
    std::atomic<int> busy; // a worker is on the row's next block
    // Written by the worker holding the row.
    lowres_sums sums;
    int i_cost_aq; // weighted costs of the blocks done
};

struct lowres_walk {
    const ovik_encoder *h; // the calling context, only read while the walk runs
    ovik_analysis *a;
    ovik_frame **frames;
    int p0, p1, b;
    int dist_scale_factor;
    int do_search[2];
    int x_lo, x_hi, y_lo, y_hi;
    int b_edge_in_walk; // the walk covers the edge blocks, which the score leaves out
    const uint16_t *inv_qscale; // AQ weights of frames[b], or null
    int *row_cost; // weighted cost per row, or null

    ovik_lookahead_threads *threads; // null: one walk on the calling context
    lowres_row *rows; // indexed by y
    std::atomic<int> rows_left;
    lowres_sums sums; // the result
};

// Block (x, y) on context h: its cost, added to the sums s and the row's
// weighted cost.
void walk_block(ovik_encoder *h, lowres_walk *w, int x, int y, lowres_sums *s, int *row)
{
    const int i_mb_w = h->sps->i_mb_width, i_mb_h = h->sps->i_mb_height;
    h->mb.i_mb_x = x;
    h->mb.i_mb_y = y;
    h->mb.i_mb_xy = x + y * i_mb_w;
    const int cost = slicetype_mb_cost(h, w->a, w->frames, w->p0, w->p1, w->b, w->dist_scale_factor, w->do_search, s);
    const int cost_aq = w->inv_qscale ? (int)(((int64_t)cost * w->inv_qscale[x + y * i_mb_w] + 128) >> 8) : cost;
    *row += cost_aq;
    if (!w->b_edge_in_walk || (x > 0 && x < i_mb_w - 1 && y > 0 && y < i_mb_h - 1)) {
        s->score += cost;
        s->score_aq += cost_aq;
    }
}

void add_sums(lowres_sums *dst, const lowres_sums &src)
{
    dst->score += src.score;
    dst->score_aq += src.score_aq;
    dst->i_intra_cost += src.i_intra_cost;
    dst->i_intra_mbs += src.i_intra_mbs;
}

// The next block of row y, when the row is free and the block ready;
// whether one was done.
bool wave_step(ovik_encoder *h, lowres_walk *w, int y)
{
    lowres_row *r = &w->rows[y];
    const int n_cols = w->x_hi - w->x_lo + 1;
    auto ready = [&](int d) {
        return d < n_cols &&
               (y == w->y_hi || w->rows[y + 1].done.load(std::memory_order_acquire) >= std::min(d + 2, n_cols));
    };
    if (!ready(r->done.load(std::memory_order_acquire)) || r->busy.load(std::memory_order_relaxed))
        return false;
    int expected = 0;
    if (!r->busy.compare_exchange_strong(expected, 1, std::memory_order_acquire))
        return false;
    // The claim also brings what the row's last holder wrote.
    const int d = r->done.load(std::memory_order_relaxed);
    const bool b_do = ready(d);
    if (b_do) {
        walk_block(h, w, w->x_hi - d, y, &r->sums, &r->i_cost_aq);
        if (d + 1 == n_cols) {
            if (w->row_cost)
                w->row_cost[y] = r->i_cost_aq;
            w->rows_left.fetch_sub(1, std::memory_order_relaxed);
        }
        r->done.store(d + 1, std::memory_order_release);
    }
    r->busy.store(0, std::memory_order_release);
    return b_do;
}

// Scans of the rows a worker finds nothing ready in before it yields, and
// yields before it leaves the walk.
constexpr int IDLE_SPINS = 64;
constexpr int IDLE_YIELDS = 256;

// A worker of the wavefront: a snapshot of the calling context for its own
// macroblock state, then blocks wherever they are ready, its last row first.
void walk_job(void *arg, int i_worker)
{
    lowres_walk *w = static_cast<lowres_walk *>(arg);
    if (w->rows_left.load(std::memory_order_relaxed) == 0)
        return; // woken after the others finished
    ovik_encoder *h = ovik_lookahead_threads_context(w->threads, i_worker);
    memcpy(h, w->h, sizeof(*h));
    lowres_search_settings(h);
    int y = w->y_hi;
    int idle = 0;
    while (w->rows_left.load(std::memory_order_relaxed) > 0) {
        if (wave_step(h, w, y))
            continue;
        // The lowest row with a ready block: the front of the wavefront.
        bool b_found = false;
        for (int k = w->y_hi; k >= w->y_lo && !b_found; k--)
            if (wave_step(h, w, k)) {
                y = k;
                b_found = true;
            }
        // Nothing ready: the wavefront is narrower than the workers (at its
        // start and end) or a worker is on a block others wait for. A worker
        // that stays idle leaves: the others finish the walk, and on a busy
        // machine its spinning would take the processor from the frame threads.
        if (b_found) {
            idle = 0;
        } else if (++idle > IDLE_SPINS) {
            if (idle > IDLE_SPINS + IDLE_YIELDS)
                return;
            sched_yield();
        }
    }
}

void walk_blocks(lowres_walk *w)
{
    ovik_encoder *h = const_cast<ovik_encoder *>(w->h);
    w->threads = h->lookahead_threads;
    w->sums = {0, 0, 0, 0};
    const int n_rows = w->y_hi - w->y_lo + 1;
    if (!w->threads || n_rows < 2) {
        // One walk, row after row.
        const borrowed_mb saved = borrow_mb(h);
        for (int y = w->y_hi; y >= w->y_lo; y--) {
            lowres_sums s = {0, 0, 0, 0};
            int row = 0;
            for (int x = w->x_hi; x >= w->x_lo; x--)
                walk_block(h, w, x, y, &s, &row);
            if (w->row_cost)
                w->row_cost[y] = row;
            add_sums(&w->sums, s);
        }
        give_back_mb(h, saved);
        return;
    }
    std::unique_ptr<lowres_row[]> rows(new lowres_row[(size_t)w->y_hi + 1]);
    for (int y = 0; y <= w->y_hi; y++) {
        rows[y].done.store(0, std::memory_order_relaxed);
        rows[y].busy.store(0, std::memory_order_relaxed);
        rows[y].sums = {0, 0, 0, 0};
        rows[y].i_cost_aq = 0;
    }
    w->rows = rows.get();
    w->rows_left.store(n_rows, std::memory_order_relaxed);
    ovik_lookahead_threads_run(w->threads, walk_job, w);
    for (int y = w->y_lo; y <= w->y_hi; y++)
        add_sums(&w->sums, rows[y].sums);
    w->rows = nullptr;
}

} // namespace

void ovik_lowres_keep_vectors(ovik_encoder *h, ovik_frame *fdec, const ovik_frame *fenc)
{
    if (!h->frames.b_have_lowres)
        return;
    const size_t size = 4 * (size_t)h->mb.i_mb_count;
    for (int d = 0; d <= h->param.i_bframes && d < 17; d++) {
        if (fenc->lowres_motion[0][d][0][0] == MV_UNSEARCHED)
            fdec->lowres_motion[0][d][0][0] = MV_UNSEARCHED;
        else
            memcpy(fdec->lowres_motion[0][d], fenc->lowres_motion[0][d], size);
    }
}

int ovik_lowres_context_init(ovik_encoder *h, ovik_analysis *a)
{
    memset(a, 0, sizeof(*a));
    a->i_qp = 12;
    a->i_lambda = 1;
    a->i_lambda2 = 1;
    return ovik_analysis_load_costs(h, a);
}

int ovik_slicetype_frame_cost(ovik_encoder *h, ovik_analysis *a, ovik_frame **frames, int p0, int p1, int b,
                              int b_intra_penalty)
{
    ovik_frame *fenc = frames[b];
    const int b_vbv = h->param.rc.i_vbv_bufsize != 0;
    int i_score;

    if (fenc->i_lowres_cost[b - p0][p1 - b] >= 0 && (!b_vbv || fenc->i_row_cost[b - p0][p1 - b][0] != -1)) {
        i_score = fenc->i_lowres_cost[b - p0][p1 - b];
    } else {
        const int i_mb_w = h->sps->i_mb_width, i_mb_h = h->sps->i_mb_height;
        const int i_mb_count = i_mb_w * i_mb_h;

        // A list searched now starts from zero vectors: the blocks the walk
        // skips (the frame's edge) then offer zero as a candidate, not what an
        // earlier use of this frame left there.
        int do_search[2];
        do_search[0] = b != p0 && fenc->lowres_motion[0][b - p0 - 1][0][0] == MV_UNSEARCHED;
        do_search[1] = b != p1 && fenc->lowres_motion[1][p1 - b - 1][0][0] == MV_UNSEARCHED;
        if (do_search[0]) {
            memset(fenc->lowres_motion[0][b - p0 - 1], 0, 4 * (size_t)i_mb_count);
            memset(fenc->lowres_motion_cost[0][b - p0 - 1], 0, 4 * (size_t)i_mb_count);
        }
        if (do_search[1]) {
            memset(fenc->lowres_motion[1][p1 - b - 1], 0, 4 * (size_t)i_mb_count);
            memset(fenc->lowres_motion_cost[1][p1 - b - 1], 0, 4 * (size_t)i_mb_count);
        }
        if (b == p1) {
            fenc->i_intra_mb_count[b - p0] = 0;
            fenc->i_lowres_cost[0][0] = 0;
        }
        const int dist_scale_factor = p1 != p0 ? ((b - p0) * 256 + (p1 - p0) / 2) / (p1 - p0) : 128;
        const uint16_t *inv_qscale = h->param.rc.i_aq_mode ? fenc->i_mb_inv_qscale : nullptr;

        int64_t score = 0, score_aq = 0;
        lowres_sums intra = {0, 0, 0, 0};
        if (i_mb_w <= 2 || i_mb_h <= 2) {
            // Too small to leave the edge out: every block, in the score alone.
            const borrowed_mb saved = borrow_mb(h);
            for (int y = i_mb_h - 1; y >= 0; y--)
                for (int x = i_mb_w - 1; x >= 0; x--) {
                    h->mb.i_mb_x = x;
                    h->mb.i_mb_y = y;
                    h->mb.i_mb_xy = x + y * i_mb_w;
                    score += slicetype_mb_cost(h, a, frames, p0, p1, b, dist_scale_factor, do_search, &intra);
                }
            give_back_mb(h, saved);
            // No row has a cost of its own here. Row control reads the rows
            // all the same: it finds them costing nothing, so it predicts no
            // bits for the rows still to come and steers by the bits spent.
            if (b_vbv)
                memset(fenc->i_row_cost[b - p0][p1 - b], 0, sizeof(int) * (size_t)i_mb_h);
        } else {
            lowres_walk w;
            w.h = h;
            w.a = a;
            w.frames = frames;
            w.p0 = p0;
            w.p1 = p1;
            w.b = b;
            w.dist_scale_factor = dist_scale_factor;
            w.do_search[0] = do_search[0];
            w.do_search[1] = do_search[1];
            w.inv_qscale = inv_qscale;
            // With row costs every block, else the inner ones only.
            const int edge = b_vbv ? 0 : 1;
            w.x_lo = edge;
            w.x_hi = i_mb_w - 1 - edge;
            w.y_lo = edge;
            w.y_hi = i_mb_h - 1 - edge;
            w.b_edge_in_walk = b_vbv;
            w.row_cost = b_vbv ? fenc->i_row_cost[b - p0][p1 - b] : nullptr;
            walk_blocks(&w);
            score = w.sums.score;
            score_aq = w.sums.score_aq;
            intra = w.sums;
        }
        fenc->i_lowres_cost[0][0] += intra.i_intra_cost;
        fenc->i_intra_mb_count[b - p0] += intra.i_intra_mbs;

        if (b == p1)
            fenc->b_intra_cost_done = 1;
        else
            score = score * 100 / (120 + h->param.i_b_bias);
        i_score = (int)std::min<int64_t>(score, INT32_MAX);
        fenc->i_lowres_cost[b - p0][p1 - b] = i_score;
        fenc->i_lowres_cost_aq[b - p0][p1 - b] = (int)std::min<int64_t>(score_aq, INT32_MAX);
    }

    if (b_intra_penalty)
        return (int)(i_score + (int64_t)i_score * fenc->i_intra_mb_count[b - p0] / (num_mbs(h) * 8));
    return i_score;
}

namespace {

// Whether frame is a scene cut against its P prediction from pdist frames
// back: the threshold lowers as the frame nears the last key frame.
int scenecut(ovik_encoder *h, ovik_frame *frame, int pdist)
{
    const ovik_param *p = &h->param;
    if (p->i_scenecut < 0)
        return 0;
    const int icost = frame->i_lowres_cost[0][0];
    const int pcost = frame->i_lowres_cost[pdist][0];
    const int gop = frame->i_frame - h->frames.i_last_idr;

    const float tmax = p->i_scenecut * 0.01f;
    const float tmin = p->i_keyint_min == p->i_keyint ? tmax : tmax * p->i_keyint_min / (4 * p->i_keyint);
    float bias;
    if (gop < p->i_keyint_min / 4)
        bias = tmin / 4;
    else if (gop > p->i_keyint_min && p->i_keyint > p->i_keyint_min)
        bias = tmin + (tmax - tmin) * (gop - p->i_keyint_min) / (p->i_keyint - p->i_keyint_min);
    else
        bias = tmin * gop / p->i_keyint_min;

    if (!((float)pcost >= (1.0f - bias) * (float)icost))
        return 0;
    const int imb = frame->i_intra_mb_count[pdist];
    ovik_log(h, OVIK_LOG_DEBUG, "scene cut at %d Icost:%d Pcost:%d ratio:%.4f bias:%.4f gop:%d (imb:%d pmb:%d)\n",
             frame->i_frame, icost, pcost, 1.0 - (double)pcost / (double)icost, (double)bias, gop, imb,
             num_mbs(h) - imb);
    return 1;
}

// The analysis types only frames left to it; types forced on the input
// picture are kept.
void set_type(ovik_frame *f, int type)
{
    if (f->i_type == OVIK_TYPE_AUTO)
        f->i_type = type;
}

// Cost of a run of types ("B" and "P", character k typing frames[k]), given
// up on as soon as it exceeds threshold.
int path_cost(ovik_encoder *h, ovik_analysis *a, ovik_frame **frames, const char *path, int threshold)
{
    int cost = 0;
    int cur = 0;
    const int len = (int)strlen(path);
    while (cur < len) {
        int next_p = cur + 1;
        while (next_p <= len && path[next_p - 1] != 'P')
            next_p++;
        if (next_p > len)
            break;
        cost += ovik_slicetype_frame_cost(h, a, frames, cur, next_p, next_p, 0);
        if (cost > threshold)
            break;
        for (int k = cur + 1; k < next_p && cost < threshold; k++)
            cost += ovik_slicetype_frame_cost(h, a, frames, cur, next_p, k, 0);
        cur = next_p;
    }
    return cost;
}

// The decision over h->frames.next. With b_ahead it only takes the costs
// the decision will take first, in its order, as far as the queued frames
// surely reach (see ovik_slicetype_costs_ahead): it sets no type and tests
// no cut.
void slicetype_analyse(ovik_encoder *h, bool b_ahead)
{
    const ovik_param *p = &h->param;
    ovik_assert(h->frames.b_have_lowres);
    if (!h->frames.last_nonb)
        return;

    ovik_frame *frames[OVIK_LOOKAHEAD_MAX + 1] = {};
    frames[0] = h->frames.last_nonb;
    int num_frames = 0;
    while (num_frames < OVIK_LOOKAHEAD_MAX - 1 && h->frames.next[num_frames]) {
        frames[num_frames + 1] = h->frames.next[num_frames];
        num_frames++;
    }
    num_frames = std::min(num_frames, p->i_keyint - frames[0]->i_frame + h->frames.i_last_idr - 1);
    if (num_frames <= 0)
        return;
    // Ahead, one more frame may be queued by the time the decision is made:
    // with one frame to decide on the decision may still go either way.
    if (b_ahead && (num_frames == 1 || (p->i_bframes && p->i_b_adapt == 2)))
        return;
    auto type = [&](ovik_frame *f, int t) {
        if (!b_ahead)
            set_type(f, t);
    };

    ovik_analysis a;
    if (ovik_lowres_context_init(h, &a) < 0)
        return;
    const int idr_type = frames[1]->i_frame - h->frames.i_last_idr < p->i_keyint_min ? OVIK_TYPE_I : OVIK_TYPE_IDR;

    // Scene-cut test of frames[j] as P from frames[0]. The test is switched
    // on with frame threads; at constant QP nothing else would have searched
    // for it, so it leaves no trace but the types: a search made for it is
    // forgotten, else the full-resolution search would take its vectors as
    // candidates and the stream would depend on the thread count.
    auto cut_at = [&](int j) {
        if (b_ahead) {
            // Its cost only, unless it would be forgotten.
            if (p->rc.i_method != OVIK_RC_CQP)
                ovik_slicetype_frame_cost(h, &a, frames, 0, j, j, 0);
            return 0;
        }
        int16_t *mark = &frames[j]->lowres_motion[0][j - 1][0][0];
        const int b_fresh = *mark == MV_UNSEARCHED;
        ovik_slicetype_frame_cost(h, &a, frames, 0, j, j, 0);
        const int b_cut = scenecut(h, frames[j], j);
        if (b_fresh && p->rc.i_method == OVIK_RC_CQP) {
            *mark = MV_UNSEARCHED;
            frames[j]->i_lowres_cost[j][0] = -1;
        }
        return b_cut;
    };

    // No room for B frames, or B frames not placed by cost: frames[1] as P,
    // unless it is a scene cut.
    auto frame1_as_p = [&]() {
        if (p->b_pre_scenecut) {
            if (cut_at(1)) {
                type(frames[1], idr_type);
                return;
            }
        }
        type(frames[1], OVIK_TYPE_P);
    };

    if (num_frames == 1) {
        frame1_as_p();
        return;
    }

    if (!p->i_bframes || !p->i_b_adapt) {
        // Here only for the scene-cut test: without adaptive B frames the
        // types follow the fixed pattern of the interval below.
        if (cut_at(1))
            type(frames[1], idr_type);
        return;
    }

    const int i_mbs = num_mbs(h);
    if (p->i_b_adapt == 2) {
        if (p->b_pre_scenecut && cut_at(1)) {
            type(frames[1], idr_type);
            return;
        }

        // best[k]: the cheapest types of frames[1..k], each built from a
        // shorter best path followed by a run of B frames and a P.
        constexpr int PATH_MAX = 64;
        char best[PATH_MAX + 1][PATH_MAX + 1];
        best[0][0] = 0;
        strcpy(best[1], "P");
        const int max_b = std::min(p->i_bframes, num_frames - 1);
        for (int n = 2; n <= num_frames - 2; n++) {
            const int len = std::min(n, PATH_MAX);
            int best_cost = COST_MAX;
            const int n_cand = std::min(max_b + 1, n);
            for (int s = 0; s < n_cand; s++) {
                char cand[PATH_MAX + 1];
                const int prefix = len - s - 1;
                memcpy(cand, best[prefix], (size_t)prefix);
                memset(cand + prefix, 'B', (size_t)s);
                cand[len - 1] = 'P';
                cand[len] = 0;
                const int cost = path_cost(h, &a, frames, cand, best_cost);
                if (cost < best_cost) {
                    best_cost = cost;
                    memcpy(best[len], cand, (size_t)len + 1);
                }
            }
        }

        const char *path = best[std::min(num_frames - 2, PATH_MAX)];
        int num_b = 0;
        while (path[num_b] == 'B')
            num_b++;
        ovik_assert(num_b < num_frames);
        for (int j = 1; j <= num_b; j++) {
            if (p->b_pre_scenecut && cut_at(j + 1)) {
                type(frames[j], OVIK_TYPE_P);
                type(frames[j + 1], idr_type);
                return;
            }
            type(frames[j], OVIK_TYPE_B);
        }
        type(frames[num_b + 1], OVIK_TYPE_P);
        return;
    }

    // The fast decision: frames[1] as B when two P frames cost more than a B
    // and a P, then further B frames while the P behind them stays cheap.
    const int c2p1 = ovik_slicetype_frame_cost(h, &a, frames, 0, 2, 2, 1);
    if (frames[2]->i_intra_mb_count[2] > i_mbs / 2) {
        frame1_as_p();
        return;
    }
    const int c1b1 = ovik_slicetype_frame_cost(h, &a, frames, 0, 2, 1, 0);
    const int c1p0 = ovik_slicetype_frame_cost(h, &a, frames, 0, 1, 1, 0);
    const int c2p0 = ovik_slicetype_frame_cost(h, &a, frames, 1, 2, 2, 0);
    if (c1p0 + c2p0 < c1b1 + c2p1) {
        frame1_as_p();
        return;
    }
    type(frames[1], OVIK_TYPE_B);
    const int last = std::min(p->i_bframes, num_frames - 1);
    for (int j = 2; j <= last; j++) {
        const int pthresh = std::max(300 - (50 - p->i_b_bias) * (j - 1), 30);
        const int pcost = ovik_slicetype_frame_cost(h, &a, frames, 0, j + 1, j + 1, 1);
        if (pcost > pthresh * i_mbs || frames[j + 1]->i_intra_mb_count[j + 1] > i_mbs / 3) {
            type(frames[j], OVIK_TYPE_P);
            break;
        }
        type(frames[j], OVIK_TYPE_B);
    }
}

// The frame at the head of the queue when nothing it could predict from
// exists: the stream has no IDR frame yet (decoders start at one, and the
// parameter sets come with it), or no reference is kept (a key interval of
// one). Whatever forced its type, it becomes IDR; later frames of the same
// decision then have it to predict from.
void without_reference_idr(ovik_encoder *h, ovik_frame *f)
{
    if (f->i_type == OVIK_TYPE_IDR)
        return;
    const bool b_first = h->frames.i_last_idr < 0;
    if (!b_first && (OVIK_IS_TYPE_I(f->i_type) || h->frames.reference[0]))
        return;
    if (f->i_type != OVIK_TYPE_AUTO)
        ovik_log(h, OVIK_LOG_WARNING, "specified frame type (%d) of frame %d needs %s: coded as IDR\n", f->i_type,
                 f->i_frame, b_first ? "an IDR frame before it" : "a reference frame");
    f->i_type = OVIK_TYPE_IDR;
}

} // namespace

void ovik_slicetype_decide(ovik_encoder *h)
{
    ovik_frame **next = h->frames.next;
    if (!next[0])
        return;

    if (h->param.rc.b_stat_read) {
        // A second pass codes the types of the first (automatic past its end).
        for (int i = 0; next[i]; i++)
            next[i]->i_type = ovik_ratecontrol_slice_type(h, next[i]->i_frame);
    } else if ((h->param.i_bframes && h->param.i_b_adapt) || h->param.b_pre_scenecut) {
        slicetype_analyse(h, false);
    }

    // Walk the queue up to the frame that closes the run of B frames in front
    // of it; frames after that one wait for the next decision.
    int n = 0; // B frames so far
    for (;;) {
        ovik_frame *f = next[n];
        const bool b_last = !next[n + 1];

        if (n == 0)
            without_reference_idr(h, f);
        if (f->i_frame - h->frames.i_last_idr >= h->param.i_keyint) {
            if (f->i_type == OVIK_TYPE_AUTO)
                f->i_type = OVIK_TYPE_IDR;
            if (f->i_type != OVIK_TYPE_IDR)
                ovik_log(h, OVIK_LOG_WARNING, "specified frame type (%d) is not compatible with keyframe interval\n",
                         f->i_type);
        }
        if (f->i_type == OVIK_TYPE_IDR) {
            // A run of B frames cannot reach across an IDR frame: its last
            // frame closes it as P, and the IDR frame waits.
            if (n > 0) {
                n--;
                next[n]->i_type = OVIK_TYPE_P;
            } else {
                h->i_frame_num = 0;
            }
        }
        if (n == h->param.i_bframes || b_last) {
            if (OVIK_IS_TYPE_B(f->i_type))
                ovik_log(h, OVIK_LOG_WARNING, "specified frame type is not compatible with max B-frames\n");
            if (f->i_type == OVIK_TYPE_AUTO || OVIK_IS_TYPE_B(f->i_type))
                f->i_type = OVIK_TYPE_P;
            break;
        }
        if (f->i_type != OVIK_TYPE_AUTO && !OVIK_IS_TYPE_B(f->i_type))
            break;
        // A frame forced to be a reference B is coded as a plain B here.
        f->i_type = OVIK_TYPE_B;
        n++;
    }
}

void ovik_slicetype_costs_ahead(ovik_encoder *h)
{
    const ovik_param *p = &h->param;
    if (!h->frames.next[0] || !h->frames.b_have_lowres || p->rc.b_stat_read)
        return;
    if ((p->i_bframes && p->i_b_adapt) || p->b_pre_scenecut)
        slicetype_analyse(h, true);
}

bool ovik_slicetype_ahead_wanted(const ovik_encoder *h)
{
    // The next call decides when this one took the last decided frame. Zones
    // may give the context deciding other parameters than this one's.
    return h->lookahead_threads && !h->frames.current[0] && h->param.rc.i_zones == 0;
}

void ovik_slicetype_ahead_run(ovik_encoder *h, ovik_encoder *ahead)
{
    // The next call first settles this call's frame. For the decision that
    // changes one thing: a kept P or I frame becomes the anchor. Its
    // half-resolution planes, all the anchor gives, are still with its source.
    if (h->fdec->b_reference_kept && h->sh.i_type != SLICE_TYPE_B)
        ahead->frames.last_nonb = h->fenc;
    ovik_slicetype_costs_ahead(ahead);
}

int ovik_rc_analyse_slice(ovik_encoder *h)
{
    ovik_frame *frames[OVIK_LOOKAHEAD_MAX + 1] = {};
    ovik_analysis a;
    if (!h->frames.b_have_lowres || ovik_lowres_context_init(h, &a) < 0)
        return 0;

    int p0 = 0, p1, b;
    if (OVIK_IS_TYPE_I(h->fenc->i_type)) {
        p1 = b = 0;
        frames[0] = h->fenc;
    } else if (h->fenc->i_type == OVIK_TYPE_P) {
        p1 = 0;
        while (h->frames.current[p1] && OVIK_IS_TYPE_B(h->frames.current[p1]->i_type))
            p1++;
        p1++;
        b = p1;
        frames[0] = h->fref0[0];
        frames[b] = h->fenc;
    } else {
        p1 = (h->fref1[0]->i_poc - h->fref0[0]->i_poc) / 2;
        b = (h->fenc->i_poc - h->fref0[0]->i_poc) / 2;
        frames[0] = h->fref0[0];
        frames[p1] = h->fref1[0];
        frames[b] = h->fenc;
    }
    // Caches exist for distances up to one past the B-frame limit.
    const int i_dist_max = std::min(h->param.i_bframes + 1, 17);
    ovik_assert(b - p0 <= i_dist_max && p1 - b <= i_dist_max && p0 <= b && b <= p1);

    int cost = ovik_slicetype_frame_cost(h, &a, frames, p0, p1, b, 0);
    if (h->param.rc.i_aq_mode)
        cost = frames[b]->i_lowres_cost_aq[b - p0][p1 - b];

    h->fdec->i_lowres_cost_coded = cost;
    h->fenc->i_row_cost_coded = frames[b]->i_row_cost[b - p0][p1 - b];
    h->fdec->i_row_cost_coded = h->fdec->i_row_cost[b - p0][p1 - b];
    memcpy(h->fdec->i_row_cost_coded, h->fenc->i_row_cost_coded, sizeof(int) * (size_t)h->sps->i_mb_height);
    return cost;
}

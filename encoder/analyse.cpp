// Mode decision of one macroblock: the set-up every path shares (lambdas,
// flags, vector limits, vector costs), the driver, and the writing of the
// decision into the macroblock caches.
#include "encoder/analyse.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "encoder/analyse_tables.h"
#include "encoder/ratecontrol.h"

namespace {

// ---- Vector-cost tables ----
// Built once per QP for the life of the process and shared by every encoder
// context: a builder takes the lock, builds, and publishes the finished
// table with a release store, so a reader that sees the pointer sees the
// whole table.
constexpr int COST_MV_RANGE = 16384; // quarter pels either side of 0
constexpr int COST_MV_FPEL_RANGE = 4096; // full pels
pthread_mutex_t cost_mv_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int16_t *> cost_mv[52];
std::atomic<int16_t *> cost_mv_fpel[52][4];

// Length of se(d): ue(2|d| - 1) for d != 0, one bit for 0.
int se_size(int d)
{
    if (d == 0)
        return 1;
    const int n = 2 * std::abs(d) - 1;
    return n < 255 ? ovik_ue_size_tab[n + 1] : ovik_ue_size_tab[(n + 1) >> 8] + 16;
}

// Finished rows of a reference another frame thread may still be writing.
int lines_done(ovik_frame *frame)
{
    pthread_mutex_lock(&frame->mutex);
    const int n = frame->i_lines_done;
    pthread_mutex_unlock(&frame->mutex);
    return n;
}

// Limits of the vectors of the current macroblock. The horizontal ones
// change with every macroblock; the vertical ones hold for the whole row
// and are computed at its first macroblock.
void vector_limits(ovik_encoder *h)
{
    ovik_mb &mb = h->mb;
    const auto &an = h->param.analyse;
    const int F = 4 * an.i_mvrange;

    // 24 pixels beyond the picture on either side.
    mb.mv_min[0] = -64 * mb.i_mb_x - 96;
    mb.mv_max[0] = 64 * (h->sps->i_mb_width - mb.i_mb_x) + 32;
    mb.mv_min_spel[0] = clip3(mb.mv_min[0], -F, F - 1);
    mb.mv_max_spel[0] = clip3(mb.mv_max[0], -F, F - 1);
    mb.mv_min_fpel[0] = (mb.mv_min_spel[0] >> 2) + 5;
    mb.mv_max_fpel[0] = (mb.mv_max_spel[0] >> 2) - 5;

    if (mb.i_mb_x != 0)
        return;
    const int b_mbaff = h->sh.b_mbaff;
    const int y = mb.i_mb_y >> b_mbaff;
    const int height = h->sps->i_mb_height >> b_mbaff;
    int T = F;
    if (h->param.i_threads > 1) {
        // Wait until every reference has finished the rows the search can
        // reach; with b_deterministic the reach does not depend on how far
        // the other threads got.
        const int pix_y = (mb.i_mb_y | mb.b_interlaced) * 16;
        const int need = pix_y + an.i_mvrange_thread;
        for (int l = h->sh.i_type == SLICE_TYPE_B ? 1 : 0; l >= 0; l--) {
            ovik_frame **refs = l ? h->fref1 : h->fref0;
            const int n = l ? h->i_ref1 : h->i_ref0;
            for (int j = 0; j < n; j++) {
                ovik_frame_cond_wait(refs[j], need);
                T = std::min(T, lines_done(refs[j]) - pix_y);
            }
        }
        if (h->param.b_deterministic)
            T = an.i_mvrange_thread;
        if (mb.b_interlaced)
            T >>= 1;
    }
    mb.mv_min[1] = -64 * y - 96;
    mb.mv_max[1] = 64 * (height - y) + 32;
    mb.mv_min_spel[1] = clip3(mb.mv_min[1], std::max(-2016, -F), F);
    mb.mv_max_spel[1] = std::min(clip3(mb.mv_max[1], -F, F - 1), 4 * T);
    mb.mv_min_fpel[1] = (mb.mv_min_spel[1] >> 2) + 5;
    mb.mv_max_fpel[1] = (mb.mv_max_spel[1] >> 2) - 5;
}

// Intra is unlikely when nothing around the macroblock is intra and few
// macroblocks of the frame so far were.
int fast_intra_guess(ovik_encoder *h)
{
    const ovik_mb &mb = h->mb;
    const int n = mb.i_mb_xy - h->sh.i_first_mb;
    if (n <= 4)
        return 0;
    if (ovik_mb_is_intra(mb.i_mb_type_left) || ovik_mb_is_intra(mb.i_mb_type_top) ||
        ovik_mb_is_intra(mb.i_mb_type_topleft) || ovik_mb_is_intra(mb.i_mb_type_topright))
        return 0;
    if (h->sh.i_type == SLICE_TYPE_P && ovik_mb_is_intra(h->fref0[0]->mb_type[mb.i_mb_xy]))
        return 0;
    const int *count = h->stat.frame.i_mb_count;
    return n >= 3 * (count[I_4x4] + count[I_8x8] + count[I_16x16]);
}

void list_costs_untried(ovik_analysis_list *l)
{
    l->me16x16.cost = COST_UNTRIED;
    l->i_rd16x16 = COST_UNTRIED;
    l->i_cost8x8 = COST_UNTRIED;
    for (int i = 0; i < 4; i++) {
        l->i_cost4x4[i] = COST_UNTRIED;
        l->i_cost8x4[i] = COST_UNTRIED;
        l->i_cost4x8[i] = COST_UNTRIED;
    }
    l->i_cost16x8 = COST_UNTRIED;
    l->i_cost8x16 = COST_UNTRIED;
}

// ---- The decision of an I macroblock ----

void analyse_intra_slice(ovik_encoder *h, ovik_analysis *a)
{
    // The psy caches first: with trellis in the search, the search's block
    // encodes read the source transforms.
    if (a->i_rd_level > 0)
        ovik_analysis_cache_psy(h);
    ovik_mb_analyse_intra(h, a, COST_UNTRIED);
    if (a->i_rd_level > 0)
        ovik_intra_rd(h, a, COST_UNTRIED);
    h->mb.i_type = ovik_intra_type_decide(a);
    if (h->mb.i_type != I_PCM && a->i_rd_level == 2)
        ovik_intra_rd_refine(h, a);
}

// Transform size of an inter decision without RD: the 8x8 transform when its
// Hadamard cost of the whole residual is lower.
void choose_transform_size(ovik_encoder *h)
{
    ovik_mb &mb = h->mb;
    if (!ovik_mb_transform_8x8_allowed(h) || !h->param.analyse.b_8x8dct || mb.b_lossless)
        return;
    ovik_mb_mc(h);
    const int c8 = h->pixel_ops.sa8d[PIXEL_16x16](mb.pic.p_fenc[0], FENC_STRIDE, mb.pic.p_fdec[0], FDEC_STRIDE);
    const int c4 = h->pixel_ops.satd[PIXEL_16x16](mb.pic.p_fenc[0], FENC_STRIDE, mb.pic.p_fdec[0], FDEC_STRIDE);
    mb.b_transform_8x8 = c8 < c4;
    mb.b_skip_mc = 1;
}

// Checks that the vectors just written reach only rows the references have
// finished; a decision reaching further is coded as intra instead.
void check_thread_range(ovik_encoder *h, ovik_analysis *a)
{
    ovik_mb &mb = h->mb;
    const int n_lists = h->sh.i_type == SLICE_TYPE_B ? 2 : 1;
    for (int l = 0; l < n_lists; l++) {
        const int ref = mb.cache.ref[l][ovik_scan8[0]];
        if (ref < 0)
            continue;
        ovik_frame *const *refs = l ? h->fref1 : h->fref0;
        ovik_frame *frame = refs[ref >> mb.b_interlaced];
        const int completed = lines_done(frame);
        const int16_t *mv = mb.cache.mv[l][ovik_scan8[15]];
        if ((mv[1] >> (2 - mb.b_interlaced)) + 16 * mb.i_mb_y <= completed)
            continue;
        ovik_log(h, OVIK_LOG_WARNING, "internal error (MV out of thread range)\n");
        std::fprintf(stderr, "mb type: %d \n", mb.i_type);
        std::fprintf(stderr, "mv: l%dr%d (%d,%d) \n", l, ref, mv[0], mv[1]);
        std::fprintf(stderr, "limit: %d \n", mb.mv_max_spel[1]);
        std::fprintf(stderr, "mb_xy: %d,%d \n", mb.i_mb_x, mb.i_mb_y);
        std::fprintf(stderr, "completed: %d \n", completed);
        ovik_log(h, OVIK_LOG_WARNING, "recovering by using intra mode\n");
        ovik_mb_analyse_intra(h, a, COST_UNTRIED);
        mb.i_type = I_16x16;
        mb.i_intra16x16_pred_mode = a->i_mode_i16x16;
        ovik_mb_analyse_intra_chroma(h, a);
    }
}

} // namespace

// ---- Vector costs ----

const int16_t *ovik_cost_mv_table(ovik_encoder *h, int qp)
{
    int16_t *t = cost_mv[qp].load(std::memory_order_acquire);
    if (t)
        return t;
    pthread_mutex_lock(&cost_mv_lock);
    t = cost_mv[qp].load(std::memory_order_relaxed);
    if (!t) {
        int16_t *base = static_cast<int16_t *>(ovik_malloc((2 * COST_MV_RANGE + 1) * sizeof(int16_t)));
        if (base) {
            t = base + COST_MV_RANGE;
            const int lambda = ovik_lambda_tab[qp];
            for (int d = 0; d <= COST_MV_RANGE; d++)
                t[d] = t[-d] = (int16_t)(lambda * se_size(d));
            cost_mv[qp].store(t, std::memory_order_release);
        }
    }
    pthread_mutex_unlock(&cost_mv_lock);
    if (!t)
        ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
    return t;
}

const int16_t *ovik_cost_mv_fpel_table(ovik_encoder *h, int qp, int k)
{
    int16_t *t = cost_mv_fpel[qp][k].load(std::memory_order_acquire);
    if (t)
        return t;
    const int16_t *qpel = ovik_cost_mv_table(h, qp);
    if (!qpel)
        return nullptr;
    pthread_mutex_lock(&cost_mv_lock);
    t = cost_mv_fpel[qp][k].load(std::memory_order_relaxed);
    if (!t) {
        // One spare entry past the last full-pel position, priced as the edge.
        int16_t *base = static_cast<int16_t *>(ovik_malloc((2 * COST_MV_FPEL_RANGE + 1) * sizeof(int16_t)));
        if (base) {
            t = base + COST_MV_FPEL_RANGE;
            for (int j = -COST_MV_FPEL_RANGE; j <= COST_MV_FPEL_RANGE; j++)
                t[j] = qpel[std::min(4 * j + k, COST_MV_RANGE)];
            cost_mv_fpel[qp][k].store(t, std::memory_order_release);
        }
    }
    pthread_mutex_unlock(&cost_mv_lock);
    if (!t)
        ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
    return t;
}

int ovik_analysis_load_costs(ovik_encoder *h, ovik_analysis *a)
{
    a->p_cost_mv = ovik_cost_mv_table(h, a->i_qp);
    if (!a->p_cost_mv)
        return -1;
    if (h->param.analyse.i_me > OVIK_ME_UMH)
        for (int k = 0; k < 4; k++)
            if (!ovik_cost_mv_fpel_table(h, a->i_qp, k))
                return -1;
    return 0;
}

// ---- Set-up ----

void ovik_analysis_init(ovik_encoder *h, ovik_analysis *a, int qp)
{
    ovik_mb &mb = h->mb;
    const auto &an = h->param.analyse;
    const int i_type = h->sh.i_type;

    const int s = an.i_subme - (i_type == SLICE_TYPE_B);
    a->i_rd_level = (s >= 6) + (s >= 8);

    a->i_qp = qp;
    mb.i_chroma_qp = h->chroma_qp_table[qp];
    a->i_lambda = ovik_lambda_tab[qp];
    a->i_lambda2 = ovik_lambda2_tab[qp];
    a->p_cost_mv = nullptr;

    mb.i_me = an.i_me;
    mb.i_subme = an.i_subme;
    mb.b_chroma_me = an.b_chroma_me && i_type == SLICE_TYPE_P && an.i_subme >= 5;

    // Decisions quantise as the options say only at the end (the driver
    // restores the encode settings); during them, trellis only with RD.
    mb.i_trellis = an.i_trellis > 1 && a->i_rd_level > 0;
    mb.b_noise_reduction = 0;
    mb.b_transform_8x8 = 0;
    // Set by whatever puts this macroblock's prediction in place.
    mb.b_skip_mc = 0;

    a->i_cost_i16x16 = COST_UNTRIED;
    a->i_cost_i8x8 = COST_UNTRIED;
    a->i_cost_i4x4 = COST_UNTRIED;
    a->i_cost_chroma = COST_UNTRIED;
    a->i_mode_i16x16 = I_PRED_16x16_DC_128;
    a->i_mode_chroma = I_PRED_CHROMA_DC_128;

    // No PCM without RD, and none with psy RD.
    if (mb.i_psy_rd == 0 && a->i_rd_level > 0)
        a->i_cost_pcm = (int)(((int64_t)OVIK_PCM_COST_BITS * a->i_lambda2 + 128) >> 8);
    else
        a->i_cost_pcm = COST_UNTRIED;

    a->b_fast_intra = 0;
    a->b_early_pskip = 0;

    if (mb.b_lossless)
        mb.i_reuse_intra = 0;
    else if (a->i_rd_level > 0)
        mb.i_reuse_intra = 2;
    else
        mb.i_reuse_intra = an.i_trellis == 0 && an.i_nr == 0;

    if (i_type == SLICE_TYPE_P || i_type == SLICE_TYPE_B) {
        vector_limits(h);
        list_costs_untried(&a->l0);
        if (i_type == SLICE_TYPE_B) {
            list_costs_untried(&a->l1);
            for (int i = 0; i < 4; i++)
                a->i_cost_direct8x8[i] = COST_UNTRIED;
            a->i_rd_bi16x16 = a->i_rd_direct16x16 = a->i_rd_bi8x8 = COST_UNTRIED;
            a->i_rd_bi16x8 = a->i_rd_bi8x16 = COST_UNTRIED;
            a->i_cost_bi16x16 = a->i_cost_direct16x16 = a->i_cost_bi8x8 = COST_UNTRIED;
            a->i_cost_bi16x8 = a->i_cost_bi8x16 = COST_UNTRIED;
        }
        a->b_fast_intra = fast_intra_guess(h);
    }
}

// ---- Psy caches ----

void ovik_analysis_cache_psy(ovik_encoder *h)
{
    ovik_mb &mb = h->mb;
    if (h->param.analyse.i_trellis == 2 && mb.i_psy_trellis)
        ovik_analysis_psy_trellis_init(h, h->param.analyse.b_8x8dct);
    if (!mb.i_psy_rd)
        return;
    // Against a zero block with stride 0: the metrics of the source itself.
    alignas(16) static const uint8_t zero[16] = {};
    const ovik_pixel_functions &pf = h->pixel_ops;
    const uint8_t *src = mb.pic.p_fenc[0];
    mb.pic.fenc_satd_sum = 0;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            const uint8_t *p = src + 4 * x + 4 * y * FENC_STRIDE;
            mb.pic.fenc_satd[y][x] =
                pf.satd[PIXEL_4x4](zero, 0, p, FENC_STRIDE) - (pf.sad[PIXEL_4x4](zero, 0, p, FENC_STRIDE) >> 1);
            mb.pic.fenc_satd_sum += mb.pic.fenc_satd[y][x];
        }
    mb.pic.fenc_sa8d_sum = 0;
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 2; x++) {
            const uint8_t *p = src + 8 * x + 8 * y * FENC_STRIDE;
            mb.pic.fenc_sa8d[y][x] =
                pf.sa8d[PIXEL_8x8](zero, 0, p, FENC_STRIDE) - (pf.sad[PIXEL_8x8](zero, 0, p, FENC_STRIDE) >> 2);
            mb.pic.fenc_sa8d_sum += mb.pic.fenc_sa8d[y][x];
        }
}

void ovik_analysis_psy_trellis_init(ovik_encoder *h, int b_both)
{
    ovik_mb &mb = h->mb;
    alignas(16) static const uint8_t zero[16 * FDEC_STRIDE] = {};
    if (b_both || mb.b_transform_8x8) {
        alignas(16) int16_t dct8[4][64];
        h->dct_ops.sub16x16_dct8(dct8, mb.pic.p_fenc[0], zero);
        for (int i = 0; i < 4; i++)
            h->zigzag_ops.scan_8x8(mb.pic.fenc_dct8[i], dct8[i]);
    }
    if (b_both || !mb.b_transform_8x8) {
        alignas(16) int16_t dct4[16][16];
        h->dct_ops.sub16x16_dct(dct4, mb.pic.p_fenc[0], zero);
        for (int i = 0; i < 16; i++)
            h->zigzag_ops.scan_4x4(mb.pic.fenc_dct4[i], dct4[i]);
    }
}

// ---- Driver ----

int ovik_intra_type_decide(const ovik_analysis *a)
{
    // On ties 16x16 beats 4x4 and 4x4 beats 8x8.
    int type = I_16x16;
    int best = a->i_cost_i16x16;
    if (a->i_cost_i4x4 < best) {
        type = I_4x4;
        best = a->i_cost_i4x4;
    }
    if (a->i_cost_i8x8 < best) {
        type = I_8x8;
        best = a->i_cost_i8x8;
    }
    if (a->i_cost_pcm < best)
        type = I_PCM;
    return type;
}

void ovik_macroblock_analyse(ovik_encoder *h)
{
    ovik_mb &mb = h->mb;
    ovik_analysis analysis;
    ovik_analysis *a = &analysis;

    mb.i_qp = ovik_ratecontrol_qp(h);
    if (h->param.rc.i_aq_mode)
        ovik_adaptive_quant(h);
    ovik_analysis_init(h, a, mb.i_qp);

    switch (h->sh.i_type) {
    case SLICE_TYPE_I:
        analyse_intra_slice(h, a);
        break;
    case SLICE_TYPE_P:
        if (ovik_mb_analyse_p(h, a))
            return; // P_SKIP inside the 16x16 search, already written
        break;
    default:
        if (ovik_mb_analyse_b(h, a))
            return; // B_SKIP after the early RD comparison, already written
        break;
    }

    // Closing steps (a macroblock ended as P_SKIP inside the 16x16 search,
    // or as B_SKIP after the early RD comparison, returns before these).
    ovik_analyse_update_cache(h, a);
    if (a->i_rd_level == 0)
        choose_transform_size(h);
    mb.i_trellis = h->param.analyse.i_trellis;
    mb.b_noise_reduction = h->param.analyse.i_nr != 0;
    // The source transforms of psy trellis: trellis 2 computed them before
    // the search, but only when the search prices by RD.
    if (!ovik_mb_is_skip(mb.i_type) && mb.i_psy_trellis &&
        (h->param.analyse.i_trellis == 1 || a->i_rd_level == 0))
        ovik_analysis_psy_trellis_init(h, 0);
    // The encode quantises differently from the search: code every block again.
    if (mb.i_trellis == 1 || mb.b_noise_reduction)
        mb.i_reuse_intra = 0;
}

void ovik_analyse_update_cache(ovik_encoder *h, ovik_analysis *a)
{
    ovik_mb &mb = h->mb;
    switch (mb.i_type) {
    case I_4x4:
        for (int i = 0; i < 16; i++)
            mb.cache.intra4x4_pred_mode[ovik_scan8[i]] = (int8_t)a->i_mode_i4x4[i];
        ovik_mb_analyse_intra_chroma(h, a);
        break;
    case I_8x8:
        for (int i = 0; i < 4; i++)
            ovik_macroblock_cache_intra8x8_pred(h, i, a->i_mode_i8x8[i]);
        ovik_mb_analyse_intra_chroma(h, a);
        break;
    case I_16x16:
        mb.i_intra16x16_pred_mode = a->i_mode_i16x16;
        ovik_mb_analyse_intra_chroma(h, a);
        break;
    case I_PCM:
        break;
    case P_L0:
        switch (mb.i_partition) {
        case PART_16x16:
            ovik_macroblock_cache_ref(h, 0, 0, 4, 4, 0, a->l0.me16x16.i_ref);
            ovik_macroblock_cache_mv(h, 0, 0, 4, 4, 0, a->l0.me16x16.mv);
            break;
        case PART_16x8:
            for (int i = 0; i < 2; i++) {
                ovik_macroblock_cache_ref(h, 0, 2 * i, 4, 2, 0, a->l0.me16x8[i].i_ref);
                ovik_macroblock_cache_mv(h, 0, 2 * i, 4, 2, 0, a->l0.me16x8[i].mv);
            }
            break;
        case PART_8x16:
            for (int i = 0; i < 2; i++) {
                ovik_macroblock_cache_ref(h, 2 * i, 0, 2, 4, 0, a->l0.me8x16[i].i_ref);
                ovik_macroblock_cache_mv(h, 2 * i, 0, 2, 4, 0, a->l0.me8x16[i].mv);
            }
            break;
        default:
            ovik_log(h, OVIK_LOG_ERROR, "internal error P_L0 and partition=%d\n", mb.i_partition);
            break;
        }
        break;
    case P_8x8:
        for (int i = 0; i < 4; i++) {
            ovik_macroblock_cache_ref(h, 2 * (i & 1), 2 * (i >> 1), 2, 2, 0, a->l0.me8x8[i].i_ref);
            ovik_mb_cache_mv_p8x8(h, a, i);
        }
        break;
    case P_SKIP:
        mb.i_partition = PART_16x16;
        ovik_macroblock_cache_ref(h, 0, 0, 4, 4, 0, 0);
        ovik_macroblock_cache_mv(h, 0, 0, 4, 4, 0, mb.cache.pskip_mv);
        break;
    case B_DIRECT:
    case B_L0_L0:
    case B_L0_L1:
    case B_L0_BI:
    case B_L1_L0:
    case B_L1_L1:
    case B_L1_BI:
    case B_BI_L0:
    case B_BI_L1:
    case B_BI_BI:
    case B_8x8:
    case B_SKIP:
        ovik_mb_cache_b(h, a);
        break;
    default:
        ovik_log(h, OVIK_LOG_ERROR, "internal error (invalid MB type)\n");
        break;
    }

    if (h->param.i_threads > 1 && !ovik_mb_is_intra(mb.i_type))
        check_thread_range(h, a);
}

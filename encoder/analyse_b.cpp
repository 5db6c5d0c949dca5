// Mode decision of a B macroblock: direct prediction and the skip decision
// (gathering the spatial/temporal direct scores when the frame-level choice
// is automatic), the 16x16 search of both lists with the bi-predicted and
// direct candidates, the 8x8 partitions and, where two of their choices
// agree along a split, the 16x8 and 8x16 halves; the quarter-pel refinement
// of the winner, the comparison with intra, the bi-predicted refinement and,
// at RD level 2, the RD refinement of the winner's vectors.
//
// All B partitions use the reference that won the 16x16 search of their
// list (l0.i_ref, l1.i_ref); the search records' own i_ref fields are not
// set here.
#include <climits>
#include <cstring>

#include "encoder/analyse.h"
#include "encoder/macroblock.h"
#include "encoder/me.h"
#include "encoder/rdo.h"

const int32_t ovik_mb_b16x8_cost_table[OVIK_MB_TYPE_COUNT] = {
    0, 0, 0, 0, 0, 0, 0, 0, 5, 7, 7, 7, 5, 7, 9, 9, 9, 0, 0,
};

namespace {

// Lambda-weighted bits of reference index r of list l: none with one active
// reference, one with two, the ue length beyond.
int ref_cost(const ovik_encoder *h, const ovik_analysis *a, int l, int r)
{
    const int n = (l ? h->i_ref1 : h->i_ref0) - 1;
    const int bits = n < 1 ? 0 : n == 1 ? 1 : ovik_ue_size_tab[r + 1];
    return a->i_lambda * bits;
}

// A search record of size s for the block at luma (x, y), on reference r of list l.
void load_me(ovik_encoder *h, const ovik_analysis *a, ovik_me *m, int s, int l, int x, int y, int r)
{
    const ovik_mb &mb = h->mb;
    const int s0 = mb.pic.i_stride[0], s1 = mb.pic.i_stride[1];
    m->i_pixel = s;
    m->p_cost_mv = a->p_cost_mv;
    m->p_fenc[0] = mb.pic.p_fenc[0] + x + y * FENC_STRIDE;
    m->p_fenc[1] = mb.pic.p_fenc[1] + x / 2 + (y / 2) * FENC_STRIDE;
    m->p_fenc[2] = mb.pic.p_fenc[2] + x / 2 + (y / 2) * FENC_STRIDE;
    uint8_t *const *f = mb.pic.p_fref[l][r];
    for (int j = 0; j < 4; j++)
        m->p_fref[j] = f[j] ? f[j] + x + y * s0 : nullptr;
    for (int j = 4; j < 6; j++)
        m->p_fref[j] = f[j] + x / 2 + (y / 2) * s1;
    // The exhaustive searches read the box sums of whichever list's
    // reference they search.
    m->integral = (r < OVIK_REF_MAX && mb.pic.p_integral[l][r]) ? mb.pic.p_integral[l][r] + x + y * s0 : nullptr;
    m->i_stride[0] = s0;
    m->i_stride[1] = s1;
}

void copy_mv(int16_t dst[2], const int16_t src[2]) { std::memcpy(dst, src, 4); }

// The implicit weight of the 16x16 reference pair.
int pair_weight(const ovik_encoder *h, const ovik_analysis *a) { return h->mb.bipred_weight[a->l0.i_ref][a->l1.i_ref]; }

// mbcmp of the source block of m0 against the weighted average of the
// predictions of m0 and m1 (one size, w x hh luma samples).
int bi_cost(ovik_encoder *h, const ovik_analysis *a, const ovik_me *m0, const ovik_me *m1, int w, int hh)
{
    alignas(16) uint8_t pix0[16 * 16], pix1[16 * 16], bi[16 * 16];
    int s0 = 16, s1 = 16;
    const ovik_mc_functions &mc = h->mc_ops;
    uint8_t *p0 = mc.get_ref(pix0, &s0, m0->p_fref, m0->i_stride[0], m0->mv[0], m0->mv[1], w, hh);
    uint8_t *p1 = mc.get_ref(pix1, &s1, m1->p_fref, m1->i_stride[0], m1->mv[0], m1->mv[1], w, hh);
    mc.avg[m0->i_pixel](bi, 16, p0, s0, p1, s1, pair_weight(h, a));
    return h->pixel_ops.mbcmp[m0->i_pixel](m0->p_fenc[0], FENC_STRIDE, bi, 16);
}

// Distortion of the whole macroblock against the prediction in the
// reconstruction scratch: luma with its psy term, and both chroma planes.
int skip_distortion(ovik_encoder *h)
{
    const ovik_mb &mb = h->mb;
    return ovik_rd_luma_distortion(h, PIXEL_16x16, 0, 0) +
           h->pixel_ops.ssd[PIXEL_8x8](mb.pic.p_fenc[1], FENC_STRIDE, mb.pic.p_fdec[1], FDEC_STRIDE) +
           h->pixel_ops.ssd[PIXEL_8x8](mb.pic.p_fenc[2], FENC_STRIDE, mb.pic.p_fdec[2], FDEC_STRIDE);
}

// RD cost of the decision set in mb.i_type and mb.i_partition.
int rd_cost(ovik_encoder *h, ovik_analysis *a, int i_type, int i_partition)
{
    h->mb.i_type = i_type;
    h->mb.i_partition = i_partition;
    ovik_analyse_update_cache(h, a);
    return ovik_rd_cost_mb(h, a->i_lambda2);
}

} // namespace

// ---- Searches ----

void ovik_mb_analyse_inter_direct(ovik_encoder *h, ovik_analysis *a)
{
    const ovik_mb &mb = h->mb;
    a->i_cost_direct16x16 = a->i_lambda;
    for (int k = 0; k < 4; k++) {
        const int x = 8 * (k & 1), y = 8 * (k >> 1);
        const int d8 = h->pixel_ops.mbcmp[PIXEL_8x8](mb.pic.p_fenc[0] + x + y * FENC_STRIDE, FENC_STRIDE,
                                                     mb.pic.p_fdec[0] + x + y * FDEC_STRIDE, FDEC_STRIDE);
        a->i_cost_direct16x16 += d8;
        a->i_cost_direct8x8[k] = d8 + a->i_lambda;
    }
}

void ovik_mb_analyse_inter_b16x16(ovik_encoder *h, ovik_analysis *a)
{
    ovik_mb &mb = h->mb;
    for (int l = 0; l < 2; l++) {
        ovik_analysis_list &lx = l ? a->l1 : a->l0;
        const int n_refs = l ? h->i_ref1 : h->i_ref0;
        int thresh = INT_MAX;
        int *p_thresh = n_refs > 1 ? &thresh : nullptr;
        lx.me16x16.cost = INT_MAX;
        lx.i_ref = 0;
        for (int r = 0; r < n_refs; r++) {
            ovik_me m;
            load_me(h, a, &m, PIXEL_16x16, l, 0, 0, r);
            m.i_ref_cost = 0;
            m.i_ref = r;
            ovik_mb_predict_mv_16x16(h, l, r, m.mvp);
            int16_t mvc[9][2];
            int i_mvc;
            ovik_mb_predict_mv_ref16x16(h, l, r, mvc, &i_mvc);
            ovik_me_search_ref(h, &m, mvc, i_mvc, p_thresh);
            m.cost += ref_cost(h, a, l, r);
            if (m.cost < lx.me16x16.cost) {
                lx.i_ref = r;
                std::memcpy(&lx.me16x16, &m, sizeof(m));
            }
            // For the candidates of the neighbours.
            copy_mv(mb.ref_mv16x16[l][r][mb.i_mb_xy], m.mv);
        }
        lx.me16x16.cost -= ref_cost(h, a, l, lx.i_ref);
    }

    ovik_macroblock_cache_ref(h, 0, 0, 4, 4, 0, a->l0.i_ref);
    ovik_macroblock_cache_ref(h, 0, 0, 4, 4, 1, a->l1.i_ref);

    a->i_cost_bi16x16 = bi_cost(h, a, &a->l0.me16x16, &a->l1.me16x16, 16, 16) + ref_cost(h, a, 0, a->l0.i_ref) +
                        ref_cost(h, a, 1, a->l1.i_ref) + a->l0.me16x16.cost_mv + a->l1.me16x16.cost_mv +
                        5 * a->i_lambda;
    a->l0.me16x16.cost += 3 * a->i_lambda;
    a->l1.me16x16.cost += 3 * a->i_lambda;
}

void ovik_mb_analyse_inter_b8x8(ovik_encoder *h, ovik_analysis *a)
{
    ovik_mb &mb = h->mb;
    ovik_analysis_list *lists[2] = {&a->l0, &a->l1};
    mb.i_partition = PART_8x8;
    a->i_cost_bi8x8 = 0;
    for (int i = 0; i < 4; i++) {
        const int x8 = i & 1, y8 = i >> 1;
        int bi = 0;
        for (int l = 0; l < 2; l++) {
            ovik_analysis_list &lx = *lists[l];
            ovik_me *m = &lx.me8x8[i];
            load_me(h, a, m, PIXEL_8x8, l, 8 * x8, 8 * y8, lx.i_ref);
            m->i_ref_cost = 0;
            m->i_ref = lx.i_ref;
            ovik_mb_predict_mv(h, l, 4 * i, 2, m->mvp);
            ovik_me_search_ref(h, m, &lx.me16x16.mv, 1, nullptr);
            ovik_macroblock_cache_mv(h, 2 * x8, 2 * y8, 2, 2, l, m->mv);
            bi += m->cost_mv;
        }
        bi += bi_cost(h, a, &a->l0.me8x8[i], &a->l1.me8x8[i], 8, 8) + 5 * a->i_lambda;
        a->l0.me8x8[i].cost += 3 * a->i_lambda;
        a->l1.me8x8[i].cost += 3 * a->i_lambda;

        // On ties list 0, list 1, bi, direct in that order.
        int sub = SUB_L0_8x8, cost = a->l0.me8x8[i].cost;
        if (a->l1.me8x8[i].cost < cost) {
            sub = SUB_L1_8x8;
            cost = a->l1.me8x8[i].cost;
        }
        if (bi < cost) {
            sub = SUB_BI_8x8;
            cost = bi;
        }
        if (a->i_cost_direct8x8[i] < cost) {
            sub = SUB_DIRECT_8x8;
            cost = a->i_cost_direct8x8[i];
        }
        mb.i_sub_partition[i] = sub;
        a->i_cost_bi8x8 += cost;

        // The caches of the block as the later predictors see it.
        if (sub == SUB_DIRECT_8x8)
            ovik_mb_load_mv_direct8x8(h, i);
        else
            for (int l = 0; l < 2; l++) {
                static const int16_t zero[2] = {0, 0};
                const bool used = ovik_mb_partition_listX_table[l][sub];
                ovik_macroblock_cache_ref(h, 2 * x8, 2 * y8, 2, 2, l, used ? lists[l]->i_ref : -1);
                ovik_macroblock_cache_mv(h, 2 * x8, 2 * y8, 2, 2, l, used ? lists[l]->me8x8[i].mv : zero);
            }
    }
    a->i_cost_bi8x8 += 9 * a->i_lambda;
}

namespace {

// The two halves of the 16x8 (b_vertical 0) or 8x16 (1) partitioning, each
// by list 0, list 1 or both, starting from the vectors of the 8x8 blocks it
// covers.
void analyse_b_halves(ovik_encoder *h, ovik_analysis *a, int b_vertical)
{
    ovik_mb &mb = h->mb;
    ovik_analysis_list *lists[2] = {&a->l0, &a->l1};
    mb.i_partition = b_vertical ? PART_8x16 : PART_16x8;
    int *part = b_vertical ? a->i_part_8x16 : a->i_part_16x8;
    const int s = b_vertical ? PIXEL_8x16 : PIXEL_16x8;
    const int w = b_vertical ? 8 : 16, hh = b_vertical ? 16 : 8;
    // Cache rectangle of half i in 4x4 units.
    const int cw = b_vertical ? 2 : 4, ch = b_vertical ? 4 : 2;
    int sum = 0;
    for (int i = 0; i < 2; i++) {
        const int b0 = b_vertical ? i : 2 * i, b1 = b_vertical ? i + 2 : 2 * i + 1;
        const int x = b_vertical ? 8 * i : 0, y = b_vertical ? 0 : 8 * i;
        const int cx = b_vertical ? 2 * i : 0, cy = b_vertical ? 0 : 2 * i;
        int bi = 0;
        for (int l = 0; l < 2; l++) {
            ovik_analysis_list &lx = *lists[l];
            ovik_me *m = b_vertical ? &lx.me8x16[i] : &lx.me16x8[i];
            load_me(h, a, m, s, l, x, y, lx.i_ref);
            m->i_ref_cost = 0;
            m->i_ref = lx.i_ref;
            int16_t mvc[2][2];
            copy_mv(mvc[0], lx.me8x8[b0].mv);
            copy_mv(mvc[1], lx.me8x8[b1].mv);
            // The predictor reads the half's own reference from the cache,
            // which the 8x8 choice may have left at -1 for this list.
            ovik_macroblock_cache_ref(h, cx, cy, cw, ch, l, lx.i_ref);
            if (b_vertical)
                ovik_mb_predict_mv(h, l, 4 * i, 2, m->mvp);
            else
                ovik_mb_predict_mv(h, l, 8 * i, 4, m->mvp);
            ovik_me_search_ref(h, m, mvc, 2, nullptr);
            bi += m->cost_mv;
        }
        const ovik_me *m0 = b_vertical ? &a->l0.me8x16[i] : &a->l0.me16x8[i];
        const ovik_me *m1 = b_vertical ? &a->l1.me8x16[i] : &a->l1.me16x8[i];
        bi += bi_cost(h, a, m0, m1, w, hh);

        // Bi-prediction must beat the better single list by more than lambda.
        int p = SUB_L0_8x8, cost = m0->cost;
        if (m1->cost < cost) {
            p = SUB_L1_8x8;
            cost = m1->cost;
        }
        if (bi + a->i_lambda < cost) {
            p = SUB_BI_8x8;
            cost = bi;
        }
        part[i] = p;
        sum += cost;

        // The caches of the half for the second half's predictors.
        for (int l = 0; l < 2; l++) {
            static const int16_t zero[2] = {0, 0};
            const bool used = ovik_mb_partition_listX_table[l][p];
            const ovik_me *m = l ? m1 : m0;
            ovik_macroblock_cache_ref(h, cx, cy, cw, ch, l, used ? lists[l]->i_ref : -1);
            ovik_macroblock_cache_mv(h, cx, cy, cw, ch, l, used ? m->mv : zero);
        }
    }
    const int type = ovik_mb_b_pair_type(part[0], part[1]);
    sum += a->i_lambda * ovik_mb_b16x8_cost_table[type];
    if (b_vertical) {
        a->i_type_8x16 = type;
        a->i_cost_bi8x16 = sum;
    } else {
        a->i_type_16x8 = type;
        a->i_cost_bi16x8 = sum;
    }
}

} // namespace

void ovik_mb_analyse_inter_b16x8(ovik_encoder *h, ovik_analysis *a) { analyse_b_halves(h, a, 0); }
void ovik_mb_analyse_inter_b8x16(ovik_encoder *h, ovik_analysis *a) { analyse_b_halves(h, a, 1); }

void ovik_refine_bidir(ovik_encoder *h, ovik_analysis *a)
{
    const ovik_mb &mb = h->mb;
    if (ovik_mb_is_intra(mb.i_type))
        return;
    const int w = pair_weight(h, a);
    switch (mb.i_partition) {
    case PART_16x16:
        if (mb.i_type == B_BI_BI)
            ovik_me_refine_bidir_satd(h, &a->l0.me16x16, &a->l1.me16x16, w);
        break;
    case PART_16x8:
        for (int i = 0; i < 2; i++)
            if (a->i_part_16x8[i] == SUB_BI_8x8)
                ovik_me_refine_bidir_satd(h, &a->l0.me16x8[i], &a->l1.me16x8[i], w);
        break;
    case PART_8x16:
        for (int i = 0; i < 2; i++)
            if (a->i_part_8x16[i] == SUB_BI_8x8)
                ovik_me_refine_bidir_satd(h, &a->l0.me8x16[i], &a->l1.me8x16[i], w);
        break;
    case PART_8x8:
        for (int i = 0; i < 4; i++)
            if (mb.i_sub_partition[i] == SUB_BI_8x8)
                ovik_me_refine_bidir_satd(h, &a->l0.me8x8[i], &a->l1.me8x8[i], w);
        break;
    default:
        break;
    }
}

void ovik_mb_analyse_b_rd(ovik_encoder *h, ovik_analysis *a, int i_satd_inter)
{
    ovik_mb &mb = h->mb;
    const int thresh = (int)((int64_t)i_satd_inter * (17 + (mb.i_psy_rd != 0)) / 16);
    if (a->b_direct_available && a->i_rd_direct16x16 == COST_UNTRIED) {
        // The reconstruction still holds the direct prediction.
        mb.b_skip_mc = 1;
        a->i_rd_direct16x16 = rd_cost(h, a, B_DIRECT, PART_16x16);
        mb.b_skip_mc = 0;
    }
    if (a->l0.me16x16.cost <= thresh && a->l0.i_rd16x16 == COST_UNTRIED)
        a->l0.i_rd16x16 = rd_cost(h, a, B_L0_L0, PART_16x16);
    if (a->l1.me16x16.cost <= thresh && a->l1.i_rd16x16 == COST_UNTRIED)
        a->l1.i_rd16x16 = rd_cost(h, a, B_L1_L1, PART_16x16);
    if (a->i_cost_bi16x16 <= thresh && a->i_rd_bi16x16 == COST_UNTRIED)
        a->i_rd_bi16x16 = rd_cost(h, a, B_BI_BI, PART_16x16);
    if (a->i_cost_bi8x8 <= thresh && a->i_rd_bi8x8 == COST_UNTRIED) {
        a->i_rd_bi8x8 = rd_cost(h, a, B_8x8, PART_8x8);
        ovik_macroblock_cache_skip(h, 0, 0, 4, 4, 0);
    }
    if (a->i_cost_bi16x8 <= thresh && a->i_rd_bi16x8 == COST_UNTRIED)
        a->i_rd_bi16x8 = rd_cost(h, a, a->i_type_16x8, PART_16x8);
    if (a->i_cost_bi8x16 <= thresh && a->i_rd_bi8x16 == COST_UNTRIED)
        a->i_rd_bi8x16 = rd_cost(h, a, a->i_type_8x16, PART_8x16);
}

void ovik_mb_cache_b(ovik_encoder *h, ovik_analysis *a)
{
    ovik_mb &mb = h->mb;
    static const int16_t zero[2] = {0, 0};
    const ovik_analysis_list *lists[2] = {&a->l0, &a->l1};
    // The caches of one rectangle by the lists its (sub-)partition value uses.
    auto fill = [&](int x, int y, int w, int hh, int p, const ovik_me *m0, const ovik_me *m1) {
        for (int l = 0; l < 2; l++) {
            if (ovik_mb_partition_listX_table[l][p]) {
                ovik_macroblock_cache_ref(h, x, y, w, hh, l, lists[l]->i_ref);
                ovik_macroblock_cache_mv(h, x, y, w, hh, l, (l ? m1 : m0)->mv);
            } else {
                ovik_macroblock_cache_ref(h, x, y, w, hh, l, -1);
                ovik_macroblock_cache_mv(h, x, y, w, hh, l, zero);
                ovik_macroblock_cache_mvd(h, x, y, w, hh, l, zero);
            }
        }
    };
    switch (mb.i_type) {
    case B_DIRECT:
    case B_SKIP:
        for (int i = 0; i < 4; i++)
            ovik_mb_load_mv_direct8x8(h, i);
        break;
    case B_8x8:
        for (int i = 0; i < 4; i++) {
            const int x = 2 * (i & 1), y = 2 * (i >> 1);
            if (mb.i_sub_partition[i] == SUB_DIRECT_8x8) {
                ovik_mb_load_mv_direct8x8(h, i);
                ovik_macroblock_cache_mvd(h, x, y, 2, 2, 0, zero);
                ovik_macroblock_cache_mvd(h, x, y, 2, 2, 1, zero);
                ovik_macroblock_cache_skip(h, x, y, 2, 2, 1);
            } else
                fill(x, y, 2, 2, mb.i_sub_partition[i], &a->l0.me8x8[i], &a->l1.me8x8[i]);
        }
        break;
    default:
        switch (mb.i_partition) {
        case PART_16x16: {
            const int p = mb.i_type == B_L0_L0 ? SUB_L0_8x8 : mb.i_type == B_L1_L1 ? SUB_L1_8x8 : SUB_BI_8x8;
            fill(0, 0, 4, 4, p, &a->l0.me16x16, &a->l1.me16x16);
            break;
        }
        case PART_16x8:
            for (int i = 0; i < 2; i++)
                fill(0, 2 * i, 4, 2, a->i_part_16x8[i], &a->l0.me16x8[i], &a->l1.me16x8[i]);
            break;
        case PART_8x16:
            for (int i = 0; i < 2; i++)
                fill(2 * i, 0, 2, 4, a->i_part_8x16[i], &a->l0.me8x16[i], &a->l1.me8x16[i]);
            break;
        default:
            ovik_log(h, OVIK_LOG_ERROR, "internal error (invalid MB type)\n");
            break;
        }
        break;
    }
}

// ---- The B path of the driver ----

namespace {

// The direct prediction and the skip decision. Returns 1 when the
// macroblock is B_SKIP; with RD, *p_bskip_cost gets the skip's distortion.
int direct_and_skip(ovik_encoder *h, ovik_analysis *a, int *p_bskip_cost)
{
    ovik_mb &mb = h->mb;
    mb.i_type = B_SKIP;
    int b_skip = 0;
    const bool gathered = mb.b_direct_auto_write;
    if (gathered) {
        // Both direct modes, the other one first, scored by whether they
        // would skip; the slice's mode comes last, so that its prediction is
        // in the caches and the reconstruction. The slice header is only
        // read here: the next frame thread copies it meanwhile.
        int b_spatial = h->sh.b_direct_spatial_mv_pred;
        for (int i = 0; i < 2; i++) {
            int b_changed = 1;
            b_spatial ^= 1;
            a->b_direct_available =
                ovik_mb_predict_mv_direct16x16_mode(h, b_spatial, i && a->b_direct_available ? &b_changed : nullptr);
            if (a->b_direct_available) {
                if (b_changed) {
                    ovik_mb_mc(h);
                    b_skip = ovik_macroblock_probe_skip(h, 1);
                }
                h->stat.frame.i_direct_score[b_spatial] += b_skip;
            } else
                b_skip = 0;
        }
    } else
        a->b_direct_available = ovik_mb_predict_mv_direct16x16(h, nullptr);

    // Lossless coding never skips: a skip drops whatever residual the
    // probe's quantiser rounded away. The gathered scores stand.
    if (mb.b_lossless)
        b_skip = 0;
    if (a->b_direct_available) {
        if (!gathered)
            ovik_mb_mc(h);
        if (!mb.b_lossless) {
            if (a->i_rd_level > 0) {
                *p_bskip_cost = skip_distortion(h);
                b_skip = mb.b_skip_mc = *p_bskip_cost <= (6 * a->i_lambda2 + 128) >> 8;
            } else if (!gathered)
                b_skip = ovik_macroblock_probe_skip(h, 1);
        }
    }
    return b_skip;
}

// Quarter-pel refinement of the chosen partitioning; returns the inter cost.
int refine_qpel(ovik_encoder *h, ovik_analysis *a, int best)
{
    ovik_mb &mb = h->mb;
    const int tc = 3 * a->i_lambda;
    switch (mb.i_partition) {
    case PART_16x16:
        a->l0.me16x16.cost -= tc;
        a->l1.me16x16.cost -= tc;
        if (mb.i_type == B_L0_L0) {
            ovik_me_refine_qpel(h, &a->l0.me16x16);
            best = a->l0.me16x16.cost + tc;
        } else if (mb.i_type == B_L1_L1) {
            ovik_me_refine_qpel(h, &a->l1.me16x16);
            best = a->l1.me16x16.cost + tc;
        } else if (mb.i_type == B_BI_BI) {
            ovik_me_refine_qpel(h, &a->l0.me16x16);
            ovik_me_refine_qpel(h, &a->l1.me16x16);
        }
        break;
    case PART_16x8:
    case PART_8x16:
        for (int i = 0; i < 2; i++) {
            const int p = (mb.i_partition == PART_16x8 ? a->i_part_16x8 : a->i_part_8x16)[i];
            ovik_me *m0 = mb.i_partition == PART_16x8 ? &a->l0.me16x8[i] : &a->l0.me8x16[i];
            ovik_me *m1 = mb.i_partition == PART_16x8 ? &a->l1.me16x8[i] : &a->l1.me8x16[i];
            if (p != SUB_L1_8x8)
                ovik_me_refine_qpel(h, m0);
            if (p != SUB_L0_8x8)
                ovik_me_refine_qpel(h, m1);
        }
        break;
    case PART_8x8:
        for (int i = 0; i < 4; i++) {
            const int p = mb.i_sub_partition[i];
            if (p == SUB_DIRECT_8x8)
                continue;
            for (int l = 0; l < 2; l++) {
                if (!ovik_mb_partition_listX_table[l][p])
                    continue;
                ovik_me *m = &(l ? a->l1 : a->l0).me8x8[i];
                const int cost_old = m->cost;
                m->cost -= tc;
                ovik_me_refine_qpel(h, m);
                if (p != SUB_BI_8x8)
                    a->i_cost_bi8x8 += m->cost + tc - cost_old;
            }
        }
        break;
    default:
        break;
    }
    return best;
}

// RD refinement of the vectors of the inter decision (B_L0_L0 .. B_8x8),
// whose RD cost as the macroblock state stands is i_cost, written into the
// caches first: single-list parts by the quarter-pel RD refinement,
// bi-predicted ones jointly.
void refine_rd(ovik_encoder *h, ovik_analysis *a, int i_cost)
{
    ovik_mb &mb = h->mb;
    const int w = pair_weight(h, a);
    const int l2 = a->i_lambda2;
    ovik_analyse_update_cache(h, a);
    // Part p of sub-type sub: list-0 and list-1 records, first 4x4 block i4.
    auto refine = [&](int sub, ovik_me *m0, ovik_me *m1, int i4) {
        if (sub == SUB_L0_8x8)
            ovik_me_refine_qpel_rd(h, m0, l2, i4, 0);
        else if (sub == SUB_L1_8x8)
            ovik_me_refine_qpel_rd(h, m1, l2, i4, 1);
        else if (sub == SUB_BI_8x8)
            ovik_me_refine_bidir_rd(h, m0, m1, w, i4 >> 2, l2);
    };
    switch (mb.i_partition) {
    case PART_16x16:
        // Only a cheaper candidate replaces the incoming cost, which is
        // taken as the start's RD cost: give it the RD cost the decision
        // won with, not its search cost.
        if (mb.i_type == B_L0_L0) {
            a->l0.me16x16.cost = i_cost;
            refine(SUB_L0_8x8, &a->l0.me16x16, &a->l1.me16x16, 0);
        } else if (mb.i_type == B_L1_L1) {
            a->l1.me16x16.cost = i_cost;
            refine(SUB_L1_8x8, &a->l0.me16x16, &a->l1.me16x16, 0);
        } else if (mb.i_type == B_BI_BI)
            refine(SUB_BI_8x8, &a->l0.me16x16, &a->l1.me16x16, 0);
        break;
    case PART_16x8:
        for (int i = 0; i < 2; i++) {
            mb.i_sub_partition[2 * i] = mb.i_sub_partition[2 * i + 1] = a->i_part_16x8[i];
            refine(a->i_part_16x8[i], &a->l0.me16x8[i], &a->l1.me16x8[i], 8 * i);
        }
        break;
    case PART_8x16:
        for (int i = 0; i < 2; i++) {
            mb.i_sub_partition[i] = mb.i_sub_partition[i + 2] = a->i_part_8x16[i];
            refine(a->i_part_8x16[i], &a->l0.me8x16[i], &a->l1.me8x16[i], 4 * i);
        }
        break;
    case PART_8x8:
        for (int i = 0; i < 4; i++)
            refine(mb.i_sub_partition[i], &a->l0.me8x8[i], &a->l1.me8x8[i], 4 * i);
        break;
    default:
        break;
    }
}

} // namespace

int ovik_mb_analyse_b(ovik_encoder *h, ovik_analysis *a)
{
    ovik_mb &mb = h->mb;
    if (a->i_rd_level > 0)
        ovik_analysis_cache_psy(h);

    int i_bskip_cost = COST_UNTRIED;
    if (direct_and_skip(h, a, &i_bskip_cost)) {
        mb.i_partition = PART_16x16;
        return 0; // B_SKIP before any search; the closing steps follow
    }
    mb.b_skip_mc = 0;
    if (ovik_analysis_load_costs(h, a) < 0) {
        // No vector costs: code the macroblock as intra.
        ovik_mb_analyse_intra(h, a, COST_UNTRIED);
        mb.i_type = ovik_intra_type_decide(a);
        return 0;
    }

    if (a->b_direct_available)
        ovik_mb_analyse_inter_direct(h, a);
    ovik_mb_analyse_inter_b16x16(h, a);

    // On ties list 0, list 1, bi, direct in that order.
    int i_type = B_L0_L0, i_partition = PART_16x16;
    int best = a->l0.me16x16.cost;
    if (a->l1.me16x16.cost < best) {
        i_type = B_L1_L1;
        best = a->l1.me16x16.cost;
    }
    if (a->i_cost_bi16x16 < best) {
        i_type = B_BI_BI;
        best = a->i_cost_bi16x16;
    }
    if (a->i_cost_direct16x16 < best) {
        i_type = B_DIRECT;
        best = a->i_cost_direct16x16;
    }

    // With RD, a skip cheaper than every 16x16 candidate near the best ends
    // the macroblock before the 8x8 search.
    if (a->i_rd_level > 0 && a->i_cost_direct16x16 <= (int)((int64_t)best * 33 / 32)) {
        ovik_mb_analyse_b_rd(h, a, best);
        if (i_bskip_cost < a->i_rd_direct16x16 && i_bskip_cost < a->i_rd_bi16x16 &&
            i_bskip_cost < a->l0.i_rd16x16 && i_bskip_cost < a->l1.i_rd16x16) {
            mb.i_type = B_SKIP;
            mb.i_partition = PART_16x16;
            ovik_analyse_update_cache(h, a);
            return 1;
        }
    }

    if (h->param.analyse.inter & OVIK_ANALYSE_B8X8) {
        ovik_mb_analyse_inter_b8x8(h, a);
        if (a->i_cost_bi8x8 < best) {
            i_type = B_8x8;
            i_partition = PART_8x8;
            best = a->i_cost_bi8x8;
            const int *sub = mb.i_sub_partition;
            if (sub[0] == sub[1] || sub[2] == sub[3]) {
                ovik_mb_analyse_inter_b16x8(h, a);
                if (a->i_cost_bi16x8 < best) {
                    i_type = a->i_type_16x8;
                    i_partition = PART_16x8;
                    best = a->i_cost_bi16x8;
                }
            }
            if (sub[0] == sub[2] || sub[1] == sub[3]) {
                ovik_mb_analyse_inter_b8x16(h, a);
                if (a->i_cost_bi8x16 < best) {
                    i_type = a->i_type_8x16;
                    i_partition = PART_8x16;
                    best = a->i_cost_bi8x16;
                }
            }
        }
    }
    mb.i_type = i_type;
    mb.i_partition = i_partition;

    int i_satd_inter = best;
    if (a->i_rd_level == 0) {
        best = refine_qpel(h, a, best);
        i_satd_inter = best;
    } else {
        ovik_mb_analyse_b_rd(h, a, i_satd_inter);
        i_type = B_SKIP;
        i_partition = PART_16x16;
        best = i_bskip_cost;
        const struct {
            int cost, type, partition;
        } rd[] = {
            {a->l0.i_rd16x16, B_L0_L0, PART_16x16},   {a->l1.i_rd16x16, B_L1_L1, PART_16x16},
            {a->i_rd_bi16x16, B_BI_BI, PART_16x16},   {a->i_rd_direct16x16, B_DIRECT, PART_16x16},
            {a->i_rd_bi16x8, a->i_type_16x8, PART_16x8}, {a->i_rd_bi8x16, a->i_type_8x16, PART_8x16},
            {a->i_rd_bi8x8, B_8x8, PART_8x8},
        };
        for (const auto &c : rd)
            if (c.cost < best) {
                best = c.cost;
                i_type = c.type;
                i_partition = c.partition;
            }
        mb.i_type = i_type;
        mb.i_partition = i_partition;
    }

    ovik_mb_analyse_intra(h, a, i_satd_inter);

    if (a->i_rd_level > 0) {
        // The transform size by RD cost, then the intra RD within reach.
        int thresh = (int)((int64_t)i_satd_inter * 17 / 16);
        if (ovik_mb_transform_8x8_allowed(h) && h->param.analyse.b_8x8dct) {
            ovik_analyse_update_cache(h, a);
            mb.b_transform_8x8 ^= 1;
            const int rd8 = ovik_rd_cost_mb(h, a->i_lambda2);
            if (rd8 <= best) {
                if (best > 0)
                    i_satd_inter = (int)((int64_t)i_satd_inter * rd8 / best);
                best = rd8;
                thresh = i_satd_inter == 0 ? 1 : (int)((int64_t)i_satd_inter * 17 / 16);
            } else
                mb.b_transform_8x8 ^= 1;
        }
        // The intra RD prices its candidates as the current type; the
        // inter decision stands unless intra wins below.
        const int i_type_inter = mb.i_type, i_partition_inter = mb.i_partition;
        ovik_intra_rd(h, a, thresh);
        mb.i_type = i_type_inter;
        mb.i_partition = i_partition_inter;
    }

    // No frame statistics are gathered in B slices.
    int i_intra_type = -1;
    if (a->i_cost_i16x16 < best) {
        i_intra_type = I_16x16;
        best = a->i_cost_i16x16;
    }
    if (a->i_cost_i8x8 < best) {
        i_intra_type = I_8x8;
        best = a->i_cost_i8x8;
    }
    if (a->i_cost_i4x4 < best) {
        i_intra_type = I_4x4;
        best = a->i_cost_i4x4;
    }
    if (a->i_cost_pcm < best) {
        i_intra_type = I_PCM;
        best = a->i_cost_pcm;
    }
    if (i_intra_type >= 0)
        mb.i_type = i_intra_type;

    if (a->i_rd_level == 2 && ovik_mb_is_intra(mb.i_type) && mb.i_type != I_PCM)
        ovik_intra_rd_refine(h, a);
    if (mb.i_subme > 4)
        ovik_refine_bidir(h, a);
    if (a->i_rd_level == 2 && mb.i_type >= B_L0_L0 && mb.i_type <= B_8x8)
        refine_rd(h, a, best);
    return 0;
}

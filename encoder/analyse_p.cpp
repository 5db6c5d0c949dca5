// Mode decision of a P macroblock: the early skip, the 16x16 search over the
// list-0 references, the 8x8 partitions (one reference, or one per 8x8) with
// their sub-blocks, the 16x8 and 8x16 halves, the quarter-pel refinement of
// the winner and its comparison with intra. With RD the candidates within
// reach of the best search cost are priced by encoding them, then the
// transform size and intra, and at RD level 2 the winner's vectors are
// refined by RD cost.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "encoder/analyse.h"
#include "encoder/macroblock.h"
#include "encoder/me.h"
#include "encoder/rdo.h"
#if OVIK_SPE
#include "spe/spe.h"
#endif

namespace {

// Lambda-weighted bits of list-0 reference index r: none with one active
// reference, one with two, the ue length beyond.
int ref_cost(const ovik_encoder *h, const ovik_analysis *a, int r)
{
    const int n = h->i_ref0 - 1;
    const int bits = n < 1 ? 0 : n == 1 ? 1 : ovik_ue_size_tab[r + 1];
    return a->i_lambda * bits;
}

// Points m at list-0 reference r for its block at luma (x, y) of the macroblock.
void load_ref(ovik_encoder *h, ovik_me *m, int x, int y, int r)
{
    const ovik_mb &mb = h->mb;
    const int s0 = mb.pic.i_stride[0], s1 = mb.pic.i_stride[1];
    uint8_t *const *f = mb.pic.p_fref[0][r];
    for (int j = 0; j < 4; j++)
        m->p_fref[j] = f[j] ? f[j] + x + y * s0 : nullptr;
    for (int j = 4; j < 6; j++)
        m->p_fref[j] = f[j] + x / 2 + (y / 2) * s1;
    m->integral = mb.pic.p_integral[0][r] ? mb.pic.p_integral[0][r] + x + y * s0 : nullptr;
    m->i_stride[0] = s0;
    m->i_stride[1] = s1;
}

// A search record of size s for the block at luma (x, y), on reference r.
void load_me(ovik_encoder *h, const ovik_analysis *a, ovik_me *m, int s, int x, int y, int r)
{
    const ovik_mb &mb = h->mb;
    m->i_pixel = s;
    m->p_cost_mv = a->p_cost_mv;
    m->p_fenc[0] = mb.pic.p_fenc[0] + x + y * FENC_STRIDE;
    m->p_fenc[1] = mb.pic.p_fenc[1] + x / 2 + (y / 2) * FENC_STRIDE;
    m->p_fenc[2] = mb.pic.p_fenc[2] + x / 2 + (y / 2) * FENC_STRIDE;
    load_ref(h, m, x, y, r);
}

void copy_mv(int16_t dst[2], const int16_t src[2])
{
    dst[0] = src[0];
    dst[1] = src[1];
}

// With RD, a 16x16 result on reference 0 at the skip vector is priced at
// once: the encode of its candidate may turn out a skip, and the RD
// comparison keeps the cost.
void p16x16_rd(ovik_encoder *h, ovik_analysis *a)
{
    ovik_mb &mb = h->mb;
    ovik_analysis_cache_psy(h);
    const ovik_me &m = a->l0.me16x16;
    if (m.i_ref != 0 || ovik_mv_u32(m.mv) != ovik_mv_u32(mb.cache.pskip_mv))
        return;
    mb.i_partition = PART_16x16;
    ovik_macroblock_cache_mv(h, 0, 0, 4, 4, 0, m.mv);
    a->l0.i_rd16x16 = ovik_rd_cost_mb(h, a->i_lambda2);
    mb.i_type = P_L0; // the encode may have left P_SKIP
}

// The search record of the sub-blocks of 8x8 block i of sub-partition sub,
// and their count.
ovik_me *sub_blocks(ovik_analysis *a, int i, int sub, int *n)
{
    ovik_analysis_list &l0 = a->l0;
    switch (sub) {
    case SUB_L0_8x8:
        *n = 1;
        return &l0.me8x8[i];
    case SUB_L0_8x4:
        *n = 2;
        return l0.me8x4[i];
    case SUB_L0_4x8:
        *n = 2;
        return l0.me4x8[i];
    case SUB_L0_4x4:
        *n = 4;
        return l0.me4x4[i];
    default:
        *n = 0;
        return nullptr;
    }
}

// First 4x4 block of sub-block k of an 8x8 block's sub-partition sub.
int sub_block_i4(int i8, int sub, int k)
{
    switch (sub) {
    case SUB_L0_8x4:
        return 4 * i8 + 2 * k;
    default: // 4x8 sub-blocks lie side by side, 4x4 ones in coding order
        return 4 * i8 + k;
    }
}

// RD choice of the transform size of the inter decision of cost *cost
// (cost COST_UNTRIED: nothing to compare); returns the intra RD threshold.
int p_rd_transform(ovik_encoder *h, ovik_analysis *a, int *cost, int *i_satd_inter)
{
    ovik_mb &mb = h->mb;
    int thresh = (int)((int64_t)*i_satd_inter * 5 / 4);
    if (*cost >= COST_UNTRIED || !ovik_mb_transform_8x8_allowed(h) || !h->param.analyse.b_8x8dct)
        return thresh;
    ovik_analyse_update_cache(h, a);
    mb.b_transform_8x8 ^= 1;
    const int rd8 = ovik_rd_cost_mb(h, a->i_lambda2);
    if (rd8 > *cost) {
        mb.b_transform_8x8 ^= 1;
        return thresh;
    }
    if (*cost > 0)
        *i_satd_inter = (int)((int64_t)*i_satd_inter * rd8 / *cost);
    *cost = rd8;
    if (*i_satd_inter == 0) {
        *i_satd_inter = 1;
        return 1;
    }
    return (int)((int64_t)*i_satd_inter * 5 / 4);
}

// RD quarter-pel refinement of every vector of the inter decision, whose
// RD cost as the macroblock state stands is i_cost.
void p_refine_rd(ovik_encoder *h, ovik_analysis *a, int i_cost)
{
    ovik_mb &mb = h->mb;
    ovik_analysis_list &l0 = a->l0;
    const int l2 = a->i_lambda2;
    switch (mb.i_partition) {
    case PART_16x16:
        // The refinement takes the start's RD cost from the record, so it
        // is not encoded again; after the transform choice that cost is the
        // decision's, not the one the comparison measured.
        l0.me16x16.cost = i_cost;
        ovik_macroblock_cache_ref(h, 0, 0, 4, 4, 0, l0.me16x16.i_ref);
        ovik_me_refine_qpel_rd(h, &l0.me16x16, l2, 0, 0);
        break;
    case PART_16x8:
    case PART_8x16: {
        const bool b_16x8 = mb.i_partition == PART_16x8;
        ovik_me *halves = b_16x8 ? l0.me16x8 : l0.me8x16;
        for (int i = 0; i < 4; i++)
            mb.i_sub_partition[i] = SUB_L0_8x8;
        for (int i = 0; i < 2; i++) {
            if (b_16x8)
                ovik_macroblock_cache_ref(h, 0, 2 * i, 4, 2, 0, halves[i].i_ref);
            else
                ovik_macroblock_cache_ref(h, 2 * i, 0, 2, 4, 0, halves[i].i_ref);
        }
        ovik_me_refine_qpel_rd(h, &halves[0], l2, 0, 0);
        ovik_me_refine_qpel_rd(h, &halves[1], l2, b_16x8 ? 8 : 4, 0);
        break;
    }
    default: // PART_8x8
        ovik_analyse_update_cache(h, a);
        for (int i = 0; i < 4; i++) {
            const int sub = mb.i_sub_partition[i];
            int n;
            ovik_me *ms = sub_blocks(a, i, sub, &n);
            for (int k = 0; k < n; k++)
                ovik_me_refine_qpel_rd(h, &ms[k], l2, sub_block_i4(i, sub, k), 0);
        }
        break;
    }
}

} // namespace

void ovik_mb_analyse_p_rd(ovik_encoder *h, ovik_analysis *a, int i_satd)
{
    ovik_mb &mb = h->mb;
    ovik_analysis_list &l0 = a->l0;
    const int thresh = (int)((int64_t)i_satd * 5 / 4);
    const int l2 = a->i_lambda2;
    mb.i_type = P_L0;

    if (l0.i_rd16x16 == COST_UNTRIED && l0.me16x16.cost <= (int)((int64_t)i_satd * 3 / 2)) {
        mb.i_partition = PART_16x16;
        ovik_analyse_update_cache(h, a);
        l0.i_rd16x16 = ovik_rd_cost_mb(h, l2);
        mb.i_type = P_L0;
    }
    l0.me16x16.cost = l0.i_rd16x16;

    const struct {
        int *cost;
        int partition;
    } halves[2] = {{&l0.i_cost16x8, PART_16x8}, {&l0.i_cost8x16, PART_8x16}};
    for (const auto &c : halves) {
        if (*c.cost <= thresh) {
            mb.i_partition = c.partition;
            ovik_analyse_update_cache(h, a);
            *c.cost = ovik_rd_cost_mb(h, l2);
            mb.i_type = P_L0;
        } else
            *c.cost = COST_UNTRIED;
    }

    if (l0.i_cost8x8 > thresh) {
        l0.i_cost8x8 = COST_UNTRIED;
        return;
    }
    mb.i_type = P_8x8;
    mb.i_partition = PART_8x8;
    if (h->param.analyse.inter & OVIK_ANALYSE_P4X4) {
        for (int i = 0; i < 4; i++)
            ovik_macroblock_cache_ref(h, 2 * (i & 1), 2 * (i >> 1), 2, 2, 0, l0.me8x8[i].i_ref);
        // The sub-partitions of each 8x8 within reach of its best, priced
        // with the blocks before it already decided.
        static constexpr int subs[4] = {SUB_L0_4x4, SUB_L0_8x4, SUB_L0_4x8, SUB_L0_8x8};
        for (int i = 0; i < 4; i++) {
            const int q[4] = {l0.i_cost4x4[i], l0.i_cost8x4[i], l0.i_cost4x8[i], l0.me8x8[i].cost};
            const int t = (int)((int64_t)std::min({q[0], q[1], q[2], q[3]}) * 5 / 4);
            uint64_t best = COST_UNTRIED64;
            int kept = SUB_L0_8x8;
            for (int j = 0; j < 4; j++) {
                if (q[j] > t || (subs[j] == SUB_L0_8x8 && best == COST_UNTRIED64))
                    continue;
                mb.i_sub_partition[i] = subs[j];
                ovik_mb_cache_mv_p8x8(h, a, i);
                const uint64_t cost = ovik_rd_cost_part(h, l2, 4 * i, PIXEL_8x8);
                if (cost < best) {
                    best = cost;
                    kept = subs[j];
                }
            }
            mb.i_sub_partition[i] = kept;
            ovik_mb_cache_mv_p8x8(h, a, i);
        }
    } else
        ovik_analyse_update_cache(h, a);
    l0.i_cost8x8 = ovik_rd_cost_mb(h, l2);
    mb.i_type = P_8x8;
}

// ---- Searches ----

void ovik_mb_analyse_inter_p16x16(ovik_encoder *h, ovik_analysis *a)
{
    ovik_mb &mb = h->mb;
    // One half-pel early-exit threshold runs across the references.
    int thresh = INT_MAX;
    int *p_thresh = h->i_ref0 > 1 ? &thresh : nullptr;
    ovik_me m;
    load_me(h, a, &m, PIXEL_16x16, 0, 0, 0);
    a->l0.me16x16.cost = INT_MAX;

    for (int r = 0; r < h->i_ref0; r++) {
        const int rc = ref_cost(h, a, r);
        thresh -= rc;
        m.i_ref_cost = rc;
        m.i_ref = r;
        load_ref(h, &m, 0, 0, r);
        ovik_mb_predict_mv_16x16(h, 0, r, m.mvp);
        int16_t mvc[9][2];
        int i_mvc;
        ovik_mb_predict_mv_ref16x16(h, 0, r, mvc, &i_mvc);
#if OVIK_SPE
        // The full-pel search runs on an SPE, the subpel step here; without
        // an idle SPE the whole search runs here.
        ovik_spe_search_ref(h, &m, mvc, i_mvc, p_thresh);
#else
        ovik_me_search_ref(h, &m, mvc, i_mvc, p_thresh);
#endif

        if (r == 0 && a->b_early_pskip && m.cost - m.cost_mv < 300 * a->i_lambda &&
            std::abs(m.mv[0] - mb.cache.pskip_mv[0]) + std::abs(m.mv[1] - mb.cache.pskip_mv[1]) <= 1 &&
            ovik_macroblock_probe_skip(h, 0)) {
            mb.i_type = P_SKIP;
            ovik_analyse_update_cache(h, a);
            ovik_assert(mb.cache.pskip_mv[1] <= mb.mv_max_spel[1] || h->param.i_threads == 1);
            return;
        }

        m.cost += rc;
        thresh += rc;
        if (m.cost < a->l0.me16x16.cost)
            std::memcpy(&a->l0.me16x16, &m, sizeof(m));
        // For the candidates of the neighbours and of the partitions.
        copy_mv(mb.ref_mv16x16[0][r][mb.i_mb_xy], m.mv);
        copy_mv(a->l0.mvc[r][0], m.mv);
    }

    ovik_macroblock_cache_ref(h, 0, 0, 4, 4, 0, a->l0.me16x16.i_ref);
    ovik_assert(a->l0.me16x16.mv[1] <= mb.mv_max_spel[1] || h->param.i_threads == 1);
    mb.i_type = P_L0;
    if (a->i_rd_level > 0)
        p16x16_rd(h, a);
}

void ovik_mb_analyse_inter_p8x8(ovik_encoder *h, ovik_analysis *a)
{
    ovik_mb &mb = h->mb;
    const int r = a->l0.me16x16.i_ref;
    const int rc = ref_cost(h, a, r);
    int16_t (*mvc)[2] = a->l0.mvc[r];
    copy_mv(mvc[0], a->l0.me16x16.mv);
    int i_mvc = 1;
    // The vector predictors of the 8x8 blocks depend on the partition.
    mb.i_partition = PART_8x8;

    int sum = 0;
    for (int i = 0; i < 4; i++) {
        ovik_me *m = &a->l0.me8x8[i];
        const int x8 = i & 1, y8 = i >> 1;
        load_me(h, a, m, PIXEL_8x8, 8 * x8, 8 * y8, r);
        m->i_ref_cost = rc;
        m->i_ref = r;
        ovik_mb_predict_mv(h, 0, 4 * i, 2, m->mvp);
        ovik_me_search_ref(h, m, mvc, i_mvc, nullptr);
        ovik_macroblock_cache_mv(h, 2 * x8, 2 * y8, 2, 2, 0, m->mv);
        copy_mv(mvc[i_mvc++], m->mv);
        m->cost += rc + a->i_lambda; // the sub-partition type costs one bit
        sum += m->cost;
    }
    // One reference index for the four blocks.
    a->l0.i_cost8x8 = sum - rc;
    for (int i = 0; i < 4; i++)
        mb.i_sub_partition[i] = SUB_L0_8x8;
}

void ovik_mb_analyse_inter_p8x8_mixed_ref(ovik_encoder *h, ovik_analysis *a)
{
    ovik_mb &mb = h->mb;
    int maxref = h->i_ref0 - 1;
    // No reference older than those of the neighbours is tried.
    if (maxref > 0 && a->l0.me16x16.i_ref == 0 && mb.i_mb_type_top != 0 && mb.i_mb_type_left != 0) {
        const int8_t *ref = mb.cache.ref[0];
        const int t = ovik_scan8[0] - 8, l = ovik_scan8[0] - 1;
        maxref = std::max({0, (int)ref[t - 1], (int)ref[t], (int)ref[t + 2], (int)ref[t + 4], (int)ref[l],
                           (int)ref[l + 16]});
    }
    for (int r = 0; r <= maxref; r++)
        copy_mv(a->l0.mvc[r][0], mb.ref_mv16x16[0][r][mb.i_mb_xy]);

    mb.i_partition = PART_8x8;
    int sum = 0;
    for (int i = 0; i < 4; i++) {
        ovik_me *best = &a->l0.me8x8[i];
        const int x8 = i & 1, y8 = i >> 1;
        ovik_me m;
        load_me(h, a, &m, PIXEL_8x8, 8 * x8, 8 * y8, 0);
        best->cost = INT_MAX;
        for (int r = 0; r <= maxref; r++) {
            const int rc = ref_cost(h, a, r);
            m.i_ref_cost = rc;
            m.i_ref = r;
            load_ref(h, &m, 8 * x8, 8 * y8, r);
            ovik_macroblock_cache_ref(h, 2 * x8, 2 * y8, 2, 2, 0, r);
            ovik_mb_predict_mv(h, 0, 4 * i, 2, m.mvp);
            ovik_me_search_ref(h, &m, a->l0.mvc[r], i + 1, nullptr);
            m.cost += rc;
            copy_mv(a->l0.mvc[r][i + 1], m.mv);
            if (m.cost < best->cost)
                std::memcpy(best, &m, sizeof(m));
        }
        ovik_macroblock_cache_mv(h, 2 * x8, 2 * y8, 2, 2, 0, best->mv);
        ovik_macroblock_cache_ref(h, 2 * x8, 2 * y8, 2, 2, 0, best->i_ref);
        best->cost += a->i_lambda;
        sum += best->cost;
    }
    a->l0.i_cost8x8 = sum;
    for (int i = 0; i < 4; i++)
        mb.i_sub_partition[i] = SUB_L0_8x8;
}

namespace {

// The two halves of the 16x8 (b_vertical 0) or 8x16 (1) partitioning; each
// tries the references of the two 8x8 blocks it covers.
void analyse_halves(ovik_encoder *h, ovik_analysis *a, int b_vertical)
{
    ovik_mb &mb = h->mb;
    mb.i_partition = b_vertical ? PART_8x16 : PART_16x8;
    ovik_me *halves = b_vertical ? a->l0.me8x16 : a->l0.me16x8;
    int sum = 0;
    for (int i = 0; i < 2; i++) {
        // 8x8 blocks of the half, as indices into me8x8 and (plus one) mvc[r].
        const int b0 = b_vertical ? i : 2 * i, b1 = b_vertical ? i + 2 : 2 * i + 1;
        const int x = b_vertical ? 8 * i : 0, y = b_vertical ? 0 : 8 * i;
        const int refs[2] = {a->l0.me8x8[b0].i_ref, a->l0.me8x8[b1].i_ref};
        const int n_refs = refs[0] == refs[1] ? 1 : 2;
        ovik_me m;
        load_me(h, a, &m, b_vertical ? PIXEL_8x16 : PIXEL_16x8, x, y, refs[0]);
        halves[i].cost = INT_MAX;
        for (int j = 0; j < n_refs; j++) {
            const int r = refs[j];
            const int rc = ref_cost(h, a, r);
            m.i_ref_cost = rc;
            m.i_ref = r;
            int16_t mvc[3][2];
            copy_mv(mvc[0], a->l0.mvc[r][0]);
            copy_mv(mvc[1], a->l0.mvc[r][b0 + 1]);
            copy_mv(mvc[2], a->l0.mvc[r][b1 + 1]);
            load_ref(h, &m, x, y, r);
            if (b_vertical) {
                ovik_macroblock_cache_ref(h, 2 * i, 0, 2, 4, 0, r);
                ovik_mb_predict_mv(h, 0, 4 * i, 2, m.mvp);
            } else {
                ovik_macroblock_cache_ref(h, 0, 2 * i, 4, 2, 0, r);
                ovik_mb_predict_mv(h, 0, 8 * i, 4, m.mvp);
            }
            ovik_me_search_ref(h, &m, mvc, 3, nullptr);
            m.cost += rc;
            if (m.cost < halves[i].cost)
                std::memcpy(&halves[i], &m, sizeof(m));
        }
        if (b_vertical) {
            ovik_macroblock_cache_mv(h, 2 * i, 0, 2, 4, 0, halves[i].mv);
            ovik_macroblock_cache_ref(h, 2 * i, 0, 2, 4, 0, halves[i].i_ref);
        } else {
            ovik_macroblock_cache_mv(h, 0, 2 * i, 4, 2, 0, halves[i].mv);
            ovik_macroblock_cache_ref(h, 0, 2 * i, 4, 2, 0, halves[i].i_ref);
        }
        sum += halves[i].cost;
    }
    (b_vertical ? a->l0.i_cost8x16 : a->l0.i_cost16x8) = sum;
}

// The sub-blocks of 8x8 number i8x8 of one size: 4x4 (four), 8x4 (upper and
// lower half) or 4x8 (left and right half).
void analyse_sub_blocks(ovik_encoder *h, ovik_analysis *a, int i8x8, int s)
{
    ovik_mb &mb = h->mb;
    const int r = a->l0.me8x8[i8x8].i_ref;
    mb.i_partition = PART_8x8;
    const int n = s == PIXEL_4x4 ? 4 : 2;
    const int w4 = s == PIXEL_8x4 ? 2 : 1, h4 = s == PIXEL_4x8 ? 2 : 1;
    ovik_me *ms = s == PIXEL_4x4 ? a->l0.me4x4[i8x8] : s == PIXEL_8x4 ? a->l0.me8x4[i8x8] : a->l0.me4x8[i8x8];
    int sum = 0;
    for (int k = 0; k < n; k++) {
        const int idx = 4 * i8x8 + (s == PIXEL_8x4 ? 2 * k : k);
        const int x4 = block_idx_x[idx], y4 = block_idx_y[idx];
        ovik_me *m = &ms[k];
        load_me(h, a, m, s, 4 * x4, 4 * y4, r);
        m->i_ref_cost = 0;
        m->i_ref = r;
        ovik_mb_predict_mv(h, 0, idx, w4, m->mvp);
        // The first sub-block starts from the vector of the bigger block.
        int16_t (*mvc)[2] = nullptr;
        if (k == 0)
            mvc = s == PIXEL_4x4 ? &a->l0.me8x8[i8x8].mv : &a->l0.me4x4[i8x8][0].mv;
        ovik_me_search_ref(h, m, mvc, k == 0 ? 1 : 0, nullptr);
        ovik_macroblock_cache_mv(h, x4, y4, w4, h4, 0, m->mv);
        sum += m->cost;
    }
    int cost = sum + ref_cost(h, a, r) + (s == PIXEL_4x4 ? 5 : 3) * a->i_lambda;
    if (mb.b_chroma_me)
        cost += ovik_mb_analyse_inter_p4x4_chroma(h, a, mb.pic.p_fref[0][r], i8x8, s);
    (s == PIXEL_4x4 ? a->l0.i_cost4x4 : s == PIXEL_8x4 ? a->l0.i_cost8x4 : a->l0.i_cost4x8)[i8x8] = cost;
}

} // namespace

void ovik_mb_analyse_inter_p16x8(ovik_encoder *h, ovik_analysis *a) { analyse_halves(h, a, 0); }
void ovik_mb_analyse_inter_p8x16(ovik_encoder *h, ovik_analysis *a) { analyse_halves(h, a, 1); }
void ovik_mb_analyse_inter_p4x4(ovik_encoder *h, ovik_analysis *a, int i8x8) { analyse_sub_blocks(h, a, i8x8, PIXEL_4x4); }
void ovik_mb_analyse_inter_p8x4(ovik_encoder *h, ovik_analysis *a, int i8x8) { analyse_sub_blocks(h, a, i8x8, PIXEL_8x4); }
void ovik_mb_analyse_inter_p4x8(ovik_encoder *h, ovik_analysis *a, int i8x8) { analyse_sub_blocks(h, a, i8x8, PIXEL_4x8); }

int ovik_mb_analyse_inter_p4x4_chroma(ovik_encoder *h, ovik_analysis *a, uint8_t *const p_fref[6], int i8x8, int s)
{
    (void)a;
    const ovik_mb &mb = h->mb;
    const int stride = mb.pic.i_stride[1];
    const int ox = 4 * (i8x8 & 1), oy = 4 * (i8x8 >> 1);
    // Cb in columns 0..7, Cr from column 8.
    alignas(16) uint8_t pix[8 * 16];
    auto predict = [&](const ovik_me &m, int x, int y, int w, int hh) {
        const int off = ox + x + (oy + y) * stride;
        h->mc_ops.mc_chroma(&pix[x + 16 * y], 16, p_fref[4] + off, stride, m.mv[0], m.mv[1], w, hh);
        h->mc_ops.mc_chroma(&pix[8 + x + 16 * y], 16, p_fref[5] + off, stride, m.mv[0], m.mv[1], w, hh);
    };
    if (s == PIXEL_4x4) {
        for (int k = 0; k < 4; k++)
            predict(a->l0.me4x4[i8x8][k], 2 * (k & 1), 2 * (k >> 1), 2, 2);
    } else if (s == PIXEL_8x4) {
        predict(a->l0.me8x4[i8x8][0], 0, 0, 4, 2);
        predict(a->l0.me8x4[i8x8][1], 0, 2, 4, 2);
    } else {
        predict(a->l0.me4x8[i8x8][0], 0, 0, 2, 4);
        predict(a->l0.me4x8[i8x8][1], 2, 0, 2, 4);
    }
    const int fo = ox + oy * FENC_STRIDE;
    return h->pixel_ops.mbcmp[PIXEL_4x4](mb.pic.p_fenc[1] + fo, FENC_STRIDE, pix, 16) +
           h->pixel_ops.mbcmp[PIXEL_4x4](mb.pic.p_fenc[2] + fo, FENC_STRIDE, pix + 8, 16);
}

void ovik_mb_cache_mv_p8x8(ovik_encoder *h, ovik_analysis *a, int i)
{
    const int x = 2 * (i & 1), y = 2 * (i >> 1);
    const ovik_analysis_list &l0 = a->l0;
    switch (h->mb.i_sub_partition[i]) {
    case SUB_L0_8x8:
        ovik_macroblock_cache_mv(h, x, y, 2, 2, 0, l0.me8x8[i].mv);
        break;
    case SUB_L0_8x4:
        ovik_macroblock_cache_mv(h, x, y + 0, 2, 1, 0, l0.me8x4[i][0].mv);
        ovik_macroblock_cache_mv(h, x, y + 1, 2, 1, 0, l0.me8x4[i][1].mv);
        break;
    case SUB_L0_4x8:
        ovik_macroblock_cache_mv(h, x + 0, y, 1, 2, 0, l0.me4x8[i][0].mv);
        ovik_macroblock_cache_mv(h, x + 1, y, 1, 2, 0, l0.me4x8[i][1].mv);
        break;
    case SUB_L0_4x4:
        ovik_macroblock_cache_mv(h, x + 0, y + 0, 1, 1, 0, l0.me4x4[i][0].mv);
        ovik_macroblock_cache_mv(h, x + 1, y + 0, 1, 1, 0, l0.me4x4[i][1].mv);
        ovik_macroblock_cache_mv(h, x + 0, y + 1, 1, 1, 0, l0.me4x4[i][2].mv);
        ovik_macroblock_cache_mv(h, x + 1, y + 1, 1, 1, 0, l0.me4x4[i][3].mv);
        break;
    default:
        ovik_log(h, OVIK_LOG_ERROR, "internal error\n");
        break;
    }
}

// ---- The P path of the driver ----

namespace {

// The decision so far: macroblock type, partition and its cost.
struct p_choice {
    int i_type;
    int i_partition;
    int i_cost;
};

// Early skip: from the neighbours before any search at low subpel
// levels, else inside the 16x16 search. With frame threads never when
// the skip vector reaches rows the reference may not have finished.
// Nonzero when the neighbours' skip vector already makes a skip.
int early_skip(ovik_encoder *h, ovik_analysis *a)
{
    ovik_mb &mb = h->mb;
    const auto &an = h->param.analyse;
    a->b_early_pskip = 0;
    int b_skip = 0;
    if (an.b_fast_pskip && !(h->param.i_threads > 1 && mb.cache.pskip_mv[1] > mb.mv_max_spel[1])) {
        if (an.i_subme >= 3)
            a->b_early_pskip = 1;
        else if (mb.i_mb_type_left == P_SKIP || mb.i_mb_type_top == P_SKIP || mb.i_mb_type_topleft == P_SKIP ||
                 mb.i_mb_type_topright == P_SKIP)
            b_skip = ovik_macroblock_probe_skip(h, 0);
    }
    return b_skip;
}

// The searched 8x8 blocks, with their sub-blocks where allowed, against
// the 16x16.
void choose_p8x8(ovik_encoder *h, ovik_analysis *a, p_choice *c)
{
    ovik_mb &mb = h->mb;
    const unsigned inter = h->param.analyse.inter;
    ovik_analysis_list &l0 = a->l0;
    if ((inter & OVIK_ANALYSE_P8X8) && l0.i_cost8x8 < l0.me16x16.cost) {
        c->i_type = P_8x8;
        c->i_partition = PART_8x8;
        c->i_cost = l0.i_cost8x8;
        if (inter & OVIK_ANALYSE_P4X4) {
            for (int i = 0; i < 4; i++) {
                // 8x4 and 4x8 only where 4x4 beat the 8x8.
                ovik_mb_analyse_inter_p4x4(h, a, i);
                if (l0.i_cost4x4[i] < l0.me8x8[i].cost) {
                    int best = l0.i_cost4x4[i];
                    mb.i_sub_partition[i] = SUB_L0_4x4;
                    ovik_mb_analyse_inter_p8x4(h, a, i);
                    if (l0.i_cost8x4[i] < best) {
                        mb.i_sub_partition[i] = SUB_L0_8x4;
                        best = l0.i_cost8x4[i];
                    }
                    ovik_mb_analyse_inter_p4x8(h, a, i);
                    if (l0.i_cost4x8[i] < best) {
                        mb.i_sub_partition[i] = SUB_L0_4x8;
                        best = l0.i_cost4x8[i];
                    }
                    c->i_cost += best - l0.me8x8[i].cost;
                }
                ovik_mb_cache_mv_p8x8(h, a, i);
            }
        }
        l0.i_cost8x8 = c->i_cost;
    }
}

// The halves only when the 8x8 blocks came close to the 16x16.
void choose_halves(ovik_encoder *h, ovik_analysis *a, p_choice *c)
{
    ovik_analysis_list &l0 = a->l0;
    if ((h->param.analyse.inter & OVIK_ANALYSE_P8X8) &&
        l0.i_cost8x8 < l0.me16x16.cost + l0.me8x8[1].cost_mv + l0.me8x8[2].cost_mv) {
        ovik_mb_analyse_inter_p16x8(h, a);
        if (l0.i_cost16x8 < c->i_cost) {
            c->i_type = P_L0;
            c->i_partition = PART_16x8;
            c->i_cost = l0.i_cost16x8;
        }
        ovik_mb_analyse_inter_p8x16(h, a);
        if (l0.i_cost8x16 < c->i_cost) {
            c->i_type = P_L0;
            c->i_partition = PART_8x16;
            c->i_cost = l0.i_cost8x16;
        }
    }
}

// Quarter-pel refinement of the winner only; returns its new cost.
int refine_winner_qpel(ovik_encoder *h, ovik_analysis *a, int i_partition)
{
    ovik_mb &mb = h->mb;
    ovik_analysis_list &l0 = a->l0;
    int i_cost;
    switch (i_partition) {
    case PART_16x16:
        ovik_me_refine_qpel(h, &l0.me16x16);
        i_cost = l0.me16x16.cost;
        break;
    case PART_16x8:
    case PART_8x16: {
        ovik_me *halves = i_partition == PART_16x8 ? l0.me16x8 : l0.me8x16;
        ovik_me_refine_qpel(h, &halves[0]);
        ovik_me_refine_qpel(h, &halves[1]);
        i_cost = halves[0].cost + halves[1].cost;
        break;
    }
    default: // PART_8x8
        i_cost = 0;
        for (int i = 0; i < 4; i++) {
            int n;
            ovik_me *ms = sub_blocks(a, i, mb.i_sub_partition[i], &n);
            if (!ms)
                ovik_log(h, OVIK_LOG_ERROR, "internal error (!8x8 && !4x4)\n");
            for (int k = 0; k < n; k++) {
                ovik_me_refine_qpel(h, &ms[k]);
                i_cost += ms[k].cost;
            }
        }
        break;
    }
    return i_cost;
}

// Intra, pruned against the inter cost.
void analyse_intra_pruned(ovik_encoder *h, ovik_analysis *a, int i_cost)
{
    if (h->mb.b_chroma_me) {
        ovik_mb_analyse_intra_chroma(h, a);
        ovik_mb_analyse_intra(h, a, i_cost - a->i_cost_chroma);
        a->i_cost_i16x16 += a->i_cost_chroma;
        a->i_cost_i8x8 += a->i_cost_chroma;
        a->i_cost_i4x4 += a->i_cost_chroma;
    } else
        ovik_mb_analyse_intra(h, a, i_cost);
}

// The candidates within reach by RD cost, then the transform size
// of the winner, then intra by RD cost.
void decide_rd(ovik_encoder *h, ovik_analysis *a, int i_satd_intra, int *i_satd_inter, p_choice *c)
{
    ovik_mb &mb = h->mb;
    ovik_analysis_list &l0 = a->l0;
    ovik_mb_analyse_p_rd(h, a, std::min(*i_satd_inter, i_satd_intra));
    c->i_type = P_L0;
    c->i_partition = PART_16x16;
    c->i_cost = l0.me16x16.cost;
    if (l0.i_cost16x8 < c->i_cost) {
        c->i_partition = PART_16x8;
        c->i_cost = l0.i_cost16x8;
    }
    if (l0.i_cost8x16 < c->i_cost) {
        c->i_partition = PART_8x16;
        c->i_cost = l0.i_cost8x16;
    }
    if (l0.i_cost8x8 < c->i_cost) {
        c->i_type = P_8x8;
        c->i_partition = PART_8x8;
        c->i_cost = l0.i_cost8x8;
    }
    mb.i_type = c->i_type;
    mb.i_partition = c->i_partition;
    const int thresh = p_rd_transform(h, a, &c->i_cost, i_satd_inter);
    ovik_intra_rd(h, a, thresh);
    // The intra RD prices its candidates as the current type.
    mb.i_type = c->i_type;
    mb.i_partition = c->i_partition;
}

// The best intra type against the inter decision, and the frame's intra and
// inter cost sums (an intra cost left untried is estimated from the SATDs).
void decide_intra(ovik_encoder *h, ovik_analysis *a, int i_satd_intra, int i_satd_inter, p_choice *c)
{
    int i_intra_type = I_16x16;
    int i_intra_cost = a->i_cost_i16x16;
    if (a->i_cost_i8x8 < i_intra_cost) {
        i_intra_type = I_8x8;
        i_intra_cost = a->i_cost_i8x8;
    }
    if (a->i_cost_i4x4 < i_intra_cost) {
        i_intra_type = I_4x4;
        i_intra_cost = a->i_cost_i4x4;
    }
    if (a->i_cost_pcm < i_intra_cost) {
        i_intra_type = I_PCM;
        i_intra_cost = a->i_cost_pcm;
    }
    if (i_intra_cost < c->i_cost) {
        c->i_type = i_intra_type;
        c->i_cost = i_intra_cost;
    }
    if (i_intra_cost == COST_UNTRIED && i_satd_inter > 0)
        i_intra_cost = (int)((int64_t)i_satd_intra * c->i_cost / i_satd_inter + 1);

    h->mb.i_type = c->i_type;
    h->stat.frame.i_intra_cost += i_intra_cost;
    h->stat.frame.i_inter_cost += c->i_cost;
    h->stat.frame.i_mbs_analysed++;
}

} // namespace

int ovik_mb_analyse_p(ovik_encoder *h, ovik_analysis *a)
{
    ovik_mb &mb = h->mb;

    if (mb.pic.i_fref[0] > 0 && h->mc_ops.prefetch_ref)
        h->mc_ops.prefetch_ref(mb.pic.p_fref[0][0][0], mb.pic.i_stride[0], 0);

    if (early_skip(h, a)) {
        mb.i_type = P_SKIP;
        mb.i_partition = PART_16x16;
        ovik_assert(mb.cache.pskip_mv[1] <= mb.mv_max_spel[1] || h->param.i_threads == 1);
        return 0;
    }

    if (ovik_analysis_load_costs(h, a) < 0) {
        // No vector costs: code the macroblock as intra.
        ovik_mb_analyse_intra(h, a, COST_UNTRIED);
        mb.i_type = ovik_intra_type_decide(a);
        return 0;
    }
    ovik_mb_analyse_inter_p16x16(h, a);
    if (mb.i_type == P_SKIP)
        return 1;

    const auto &an = h->param.analyse;
    if (an.inter & OVIK_ANALYSE_P8X8) {
        if (an.b_mixed_refs)
            ovik_mb_analyse_inter_p8x8_mixed_ref(h, a);
        else
            ovik_mb_analyse_inter_p8x8(h, a);
    }

    p_choice c = {P_L0, PART_16x16, a->l0.me16x16.cost};
    choose_p8x8(h, a, &c);
    choose_halves(h, a, &c);
    mb.i_partition = c.i_partition;
    if (a->i_rd_level == 0)
        c.i_cost = refine_winner_qpel(h, a, c.i_partition);

    analyse_intra_pruned(h, a, c.i_cost);
    int i_satd_inter = c.i_cost;
    const int i_satd_intra = std::min({a->i_cost_i16x16, a->i_cost_i8x8, a->i_cost_i4x4});
    if (a->i_rd_level > 0)
        decide_rd(h, a, i_satd_intra, &i_satd_inter, &c);
    decide_intra(h, a, i_satd_intra, i_satd_inter, &c);

    if (a->i_rd_level == 2 && c.i_type != I_PCM) {
        if (ovik_mb_is_intra(c.i_type))
            ovik_intra_rd_refine(h, a);
        else
            p_refine_rd(h, a, c.i_cost);
    }
    return 0;
}

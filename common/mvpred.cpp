// Motion-vector prediction on the neighbour cache: median prediction with the
// directional rules of 16x8 and 8x16 partitions, the 16x16 prediction, spatial
// and temporal direct prediction, the per-frame direct scale factors and
// implicit bi-prediction weights, and the candidates of the 16x16 search.
#include <cstdlib>
#include <cstring>

#include "common/common.h"

namespace {

int median(int a, int b, int c)
{
    const int lo = a < b ? (a < c ? a : c) : (b < c ? b : c);
    const int hi = a > b ? (a > c ? a : c) : (b > c ? b : c);
    return a + b + c - lo - hi;
}

void set_mv(int16_t dst[2], const int16_t src[2]) { std::memcpy(dst, src, 4); }

void set_median(int16_t mvp[2], const int16_t a[2], const int16_t b[2], const int16_t c[2])
{
    mvp[0] = (int16_t)median(a[0], b[0], c[0]);
    mvp[1] = (int16_t)median(a[1], b[1], c[1]);
}

// Steps shared by the partition and the 16x16 prediction once the three
// neighbours (C already replaced by D where needed) are chosen.
void predict_from_neighbours(int16_t mvp[2], int i_ref, int i_refa, const int16_t *mva, int i_refb,
                             const int16_t *mvb, int i_refc, const int16_t *mvc)
{
    const int n = (i_refa == i_ref) + (i_refb == i_ref) + (i_refc == i_ref);
    if (n == 1) {
        if (i_refa == i_ref)
            set_mv(mvp, mva);
        else if (i_refb == i_ref)
            set_mv(mvp, mvb);
        else
            set_mv(mvp, mvc);
    } else if (n == 0 && i_refb == -2 && i_refc == -2 && i_refa != -2)
        set_mv(mvp, mva); // only the left neighbour exists
    else
        set_median(mvp, mva, mvb, mvc);
}

bool is_skip_type(int type) { return type == P_SKIP || type == B_SKIP; }

} // namespace

void ovik_mb_predict_mv(ovik_encoder *h, int i_list, int idx, int i_width, int16_t mvp[2])
{
    const int e = ovik_scan8[idx];
    const int8_t *r = h->mb.cache.ref[i_list];
    const int16_t (*v)[2] = h->mb.cache.mv[i_list];
    const int i_ref = r[e];

    const int i_refa = r[e - 1];
    const int16_t *mva = v[e - 1];
    const int i_refb = r[e - 8];
    const int16_t *mvb = v[e - 8];
    int c = e - 8 + i_width;
    // The top-right neighbour of these blocks is coded later (or lies right of
    // the macroblock, where the cache reads -2): take the top-left one.
    if ((idx & 3) == 3 || (i_width == 2 && (idx & 3) == 2) || r[c] == -2)
        c = e - 9;
    const int i_refc = r[c];
    const int16_t *mvc = v[c];

    if (h->mb.i_partition == PART_16x8) {
        if (idx == 0 && i_refb == i_ref) {
            set_mv(mvp, mvb);
            return;
        }
        if (idx != 0 && i_refa == i_ref) {
            set_mv(mvp, mva);
            return;
        }
    } else if (h->mb.i_partition == PART_8x16) {
        if (idx == 0 && i_refa == i_ref) {
            set_mv(mvp, mva);
            return;
        }
        if (idx != 0 && i_refc == i_ref) {
            set_mv(mvp, mvc);
            return;
        }
    }
    predict_from_neighbours(mvp, i_ref, i_refa, mva, i_refb, mvb, i_refc, mvc);
}

void ovik_mb_predict_mv_16x16(ovik_encoder *h, int i_list, int i_ref, int16_t mvp[2])
{
    const int8_t *r = h->mb.cache.ref[i_list];
    const int16_t (*v)[2] = h->mb.cache.mv[i_list];
    const int c = r[8] == -2 ? 3 : 8;
    predict_from_neighbours(mvp, i_ref, r[11], v[11], r[4], v[4], r[c], v[c]);
}

namespace {

// Fills the 8x8 block (x8, y8) of one list of the cache with a reference, and
// one vector.
void fill_8x8(ovik_mb &mb, int l, int x8, int y8, const int16_t mv[2])
{
    ovik_cache_fill_mv(mb.cache.mv[l], 2 * x8, 2 * y8, 2, 2, mv);
}

// Temporal direct: both references and vectors scaled from the co-located
// list-0 motion. 0 when a co-located block has no list-0 reference in the
// current list 0, or a vector reaches rows other frame threads may not have
// finished.
int direct_temporal(ovik_encoder *h, const ovik_frame *col, int tcol, bool b8x8)
{
    ovik_mb &mb = h->mb;
    ovik_cache_fill<int8_t>(mb.cache.ref[1], 0, 0, 4, 4, 0);
    if (ovik_mb_is_intra(tcol)) {
        static const int16_t zero[2] = {0, 0};
        ovik_cache_fill<int8_t>(mb.cache.ref[0], 0, 0, 4, 4, 0);
        ovik_cache_fill_mv(mb.cache.mv[0], 0, 0, 4, 4, zero);
        ovik_cache_fill_mv(mb.cache.mv[1], 0, 0, 4, 4, zero);
        return 1;
    }

    const bool b_check_rows = h->param.i_threads > 1;
    const int max_y = mb.mv_max_spel[1];
    for (int y8 = 0; y8 < 2; y8++)
        for (int x8 = 0; x8 < 2; x8++) {
            const int i_col_ref = col->ref[0][mb.i_b8_xy + x8 + y8 * mb.i_b8_stride];
            const int i_ref = ovik_mb_col_ref_to_list0(&mb, i_col_ref);
            if (i_ref < 0)
                return 0;
            ovik_cache_fill<int8_t>(mb.cache.ref[0], 2 * x8, 2 * y8, 2, 2, (int8_t)i_ref);
            const int dsf = mb.dist_scale_factor[i_ref][0];

            // With inference one vector, from the 4x4 block at the macroblock's
            // outer corner; otherwise one per 4x4 block.
            const int n4 = b8x8 ? 1 : 2;
            for (int j = 0; j < n4; j++)
                for (int i = 0; i < n4; i++) {
                    const int x4 = b8x8 ? 3 * x8 : 2 * x8 + i;
                    const int y4 = b8x8 ? 3 * y8 : 2 * y8 + j;
                    const int16_t *m = col->mv[0][mb.i_b4_xy + x4 + y4 * mb.i_b4_stride];
                    int16_t mv0[2], mv1[2];
                    mv0[0] = (int16_t)((dsf * m[0] + 128) >> 8);
                    mv0[1] = (int16_t)((dsf * m[1] + 128) >> 8);
                    mv1[0] = (int16_t)(mv0[0] - m[0]);
                    mv1[1] = (int16_t)(mv0[1] - m[1]);
                    if (b_check_rows && (mv0[1] > max_y || mv1[1] > max_y))
                        return 0;
                    if (b8x8) {
                        fill_8x8(mb, 0, x8, y8, mv0);
                        fill_8x8(mb, 1, x8, y8, mv1);
                    } else {
                        set_mv(mb.cache.mv[0][ovik_scan8[0] + x4 + 8 * y4], mv0);
                        set_mv(mb.cache.mv[1][ovik_scan8[0] + x4 + 8 * y4], mv1);
                    }
                }
        }
    return 1;
}

// The smallest non-negative of three references, or -1.
int min_positive(int a, int b, int c)
{
    unsigned m = (unsigned)a;
    if ((unsigned)b < m)
        m = (unsigned)b;
    if ((unsigned)c < m)
        m = (unsigned)c;
    return (int)m < 0 ? -1 : (int)m;
}

// Spatial direct: references and vectors from the neighbours, zeroed where the
// co-located block is still (reference 0, vector within one quarter pel).
int direct_spatial(ovik_encoder *h, const ovik_frame *col, int tcol, bool b8x8)
{
    ovik_mb &mb = h->mb;
    int ref[2];
    int16_t mv[2][2] = {{0, 0}, {0, 0}};
    for (int l = 0; l < 2; l++) {
        const int8_t *r = mb.cache.ref[l];
        ref[l] = min_positive(r[11], r[4], r[8] == -2 ? r[3] : r[8]);
    }
    if (ref[0] < 0 && ref[1] < 0)
        ref[0] = ref[1] = 0;
    else
        for (int l = 0; l < 2; l++)
            if (ref[l] >= 0)
                ovik_mb_predict_mv_16x16(h, l, ref[l], mv[l]);

    for (int l = 0; l < 2; l++) {
        ovik_cache_fill<int8_t>(mb.cache.ref[l], 0, 0, 4, 4, (int8_t)ref[l]);
        ovik_cache_fill_mv(mb.cache.mv[l], 0, 0, 4, 4, mv[l]);
    }
    if (ovik_mb_is_intra(tcol))
        return 1;
    if (h->param.i_threads > 1 && (mv[0][1] > mb.mv_max_spel[1] || mv[1][1] > mb.mv_max_spel[1]))
        return 0;

    static const int16_t zero[2] = {0, 0};
    for (int y8 = 0; y8 < 2; y8++)
        for (int x8 = 0; x8 < 2; x8++) {
            const int b8 = mb.i_b8_xy + x8 + y8 * mb.i_b8_stride;
            const int16_t (*colmv)[2];
            if (col->ref[0][b8] == 0)
                colmv = col->mv[0];
            else if (col->ref[0][b8] < 0 && col->ref[1][b8] == 0)
                colmv = col->mv[1];
            else
                continue;
            const int n4 = b8x8 ? 1 : 2;
            for (int j = 0; j < n4; j++)
                for (int i = 0; i < n4; i++) {
                    const int x4 = b8x8 ? 3 * x8 : 2 * x8 + i;
                    const int y4 = b8x8 ? 3 * y8 : 2 * y8 + j;
                    const int16_t *m = colmv[mb.i_b4_xy + x4 + y4 * mb.i_b4_stride];
                    if (std::abs(m[0]) > 1 || std::abs(m[1]) > 1)
                        continue;
                    for (int l = 0; l < 2; l++) {
                        if (ref[l] != 0)
                            continue;
                        if (b8x8)
                            fill_8x8(mb, l, x8, y8, zero);
                        else
                            set_mv(mb.cache.mv[l][ovik_scan8[0] + x4 + 8 * y4], zero);
                    }
                }
        }
    return 1;
}

} // namespace

int ovik_mb_predict_mv_direct16x16(ovik_encoder *h, int *b_changed)
{
    return ovik_mb_predict_mv_direct16x16_mode(h, h->sh.b_direct_spatial_mv_pred, b_changed);
}

int ovik_mb_predict_mv_direct16x16_mode(ovik_encoder *h, int b_spatial, int *b_changed)
{
    ovik_mb &mb = h->mb;
    if (h->param.analyse.i_direct == OVIK_DIRECT_PRED_NONE)
        return 0;
    const ovik_frame *col = h->fref1[0];
    const int tcol = col->mb_type[mb.i_mb_xy];
    const bool b8x8 = h->sps->b_direct8x8_inference ||
                      !(tcol == P_8x8 || tcol == B_8x8 || tcol == B_DIRECT || tcol == B_SKIP);

    const int ok = b_spatial ? direct_spatial(h, col, tcol, b8x8) : direct_temporal(h, col, tcol, b8x8);
    if (!ok)
        return 0;

    if (b_changed) {
        bool same;
        if (ovik_mb_is_intra(tcol) || tcol == P_SKIP) {
            // One prediction over the whole macroblock: its first block says all.
            same = mb.cache.direct_ref[0][0] == mb.cache.ref[0][12] &&
                   mb.cache.direct_ref[1][0] == mb.cache.ref[1][12] &&
                   ovik_mv_u32(mb.cache.direct_mv[0][12]) == ovik_mv_u32(mb.cache.mv[0][12]) &&
                   ovik_mv_u32(mb.cache.direct_mv[1][12]) == ovik_mv_u32(mb.cache.mv[1][12]);
        } else {
            same = true;
            for (int l = 0; l < 2; l++)
                for (int n = 0; n < 4; n++)
                    same = same && mb.cache.direct_ref[l][n] == mb.cache.ref[l][ovik_scan8[4 * n]];
            same = same && std::memcmp(mb.cache.direct_mv, mb.cache.mv, sizeof(mb.cache.mv)) == 0;
        }
        *b_changed = !same;
        if (same)
            return 1;
    }

    for (int l = 0; l < 2; l++)
        for (int n = 0; n < 4; n++)
            mb.cache.direct_ref[l][n] = mb.cache.ref[l][ovik_scan8[4 * n]];
    h->mc_ops.memcpy_aligned(mb.cache.direct_mv, mb.cache.mv, sizeof(mb.cache.mv));
    return 1;
}

void ovik_mb_load_mv_direct8x8(ovik_encoder *h, int idx)
{
    ovik_mb &mb = h->mb;
    const int s = ovik_scan8[4 * idx];
    for (int l = 0; l < 2; l++) {
        int8_t *ref = mb.cache.ref[l];
        ref[s] = ref[s + 1] = ref[s + 8] = ref[s + 9] = mb.cache.direct_ref[l][idx];
        std::memcpy(mb.cache.mv[l][s], mb.cache.direct_mv[l][s], 8);
        std::memcpy(mb.cache.mv[l][s + 8], mb.cache.direct_mv[l][s + 8], 8);
    }
}

void ovik_macroblock_bipred_init(ovik_encoder *h)
{
    ovik_mb &mb = h->mb;
    // The sizes of the two tables.
    ovik_assert(h->i_ref0 <= 16 && h->i_ref1 <= 2);
    const int cur = h->fdec->i_poc;
    for (int i = 0; i < h->i_ref0; i++) {
        const int poc0 = h->fref0[i]->i_poc;
        for (int j = 0; j < h->i_ref1; j++) {
            const int poc1 = h->fref1[j]->i_poc;
            const int td = clip3(poc1 - poc0, -128, 127);
            const int tb = clip3(cur - poc0, -128, 127);
            int dsf = 256;
            if (td != 0) {
                const int tx = (16384 + std::abs(td) / 2) / td;
                dsf = clip3((tb * tx + 32) >> 6, -1024, 1023);
            }
            mb.dist_scale_factor[i][j] = (int16_t)dsf;
            const bool b_implicit = h->param.analyse.b_weightb && td != 0 && (dsf >> 2) >= -64 && (dsf >> 2) <= 128;
            mb.bipred_weight[i][j] = (int16_t)(b_implicit ? 64 - (dsf >> 2) : 32);
        }
    }
    // Field references share the weight of their frame; descending, so the
    // table can be rewritten in place.
    if (h->sh.b_mbaff)
        for (int i = 2 * h->i_ref0 - 1; i >= 0; i--)
            for (int j = 2 * h->i_ref1 - 1; j >= 0; j--)
                mb.bipred_weight[i][j] = mb.bipred_weight[i >> 1][j >> 1];
}

void ovik_mb_predict_mv_ref16x16(ovik_encoder *h, int i_list, int i_ref, int16_t mvc[][2], int *i_mvc)
{
    ovik_mb &mb = h->mb;
    int n = 0;

    // The direct vector of the bottom-right 8x8, computed before the searches.
    if (h->sh.i_type == SLICE_TYPE_B && mb.cache.ref[i_list][ovik_scan8[12]] == i_ref)
        set_mv(mvc[n++], mb.cache.mv[i_list][ovik_scan8[12]]);

    // The half-resolution search of the look-ahead, at full-resolution scale.
    if (i_ref == 0 && h->frames.b_have_lowres) {
        const int d = i_list == 0 ? h->fenc->i_frame - h->fref0[0]->i_frame : h->fref1[0]->i_frame - h->fenc->i_frame;
        const int16_t (*lowres)[2] = d >= 1 && d <= 17 ? h->fenc->lowres_motion[i_list][d - 1] : nullptr;
        if (lowres && lowres[0][0] != 0x7FFF) {
            mvc[n][0] = (int16_t)(lowres[mb.i_mb_xy][0] * 2);
            mvc[n][1] = (int16_t)(lowres[mb.i_mb_xy][1] * 2);
            n++;
        }
    }

    // 16x16 search results of the neighbours in this frame.
    const int16_t (*v)[2] = mb.ref_mv16x16[i_list][i_ref];
    if (v) {
        const int top = mb.i_mb_top_xy;
        if ((mb.i_neighbor & NB_LEFT) && !is_skip_type(mb.type[mb.i_mb_xy - 1]))
            set_mv(mvc[n++], v[mb.i_mb_xy - 1]);
        if (mb.i_neighbor & NB_TOP) {
            if (!is_skip_type(mb.type[top]))
                set_mv(mvc[n++], v[top]);
            if ((mb.i_neighbor & NB_TOPLEFT) && !is_skip_type(mb.type[top - 1]))
                set_mv(mvc[n++], v[top - 1]);
            if ((mb.i_neighbor & NB_TOPRIGHT) && mb.i_mb_x < mb.i_mb_stride - 1 && !is_skip_type(mb.type[top + 1]))
                set_mv(mvc[n++], v[top + 1]);
        }
    }

    // Scaled motion of the first list-0 reference around the co-located
    // macroblock. Both lists scale with the list-0 POC distances.
    const ovik_frame *f = h->fref0[0];
    if (f && f->i_ref[0] > 0 && !h->sh.b_mbaff) {
        const int b8[3] = {mb.i_b8_xy, mb.i_b8_xy + 2, mb.i_b8_xy + 2 * mb.i_b8_stride};
        const int b4[3] = {mb.i_b4_xy, mb.i_b4_xy + 4, mb.i_b4_xy + 4 * mb.i_b4_stride};
        const bool use[3] = {true, mb.i_mb_x < h->sps->i_mb_width - 1, mb.i_mb_y < h->sps->i_mb_height - 1};
        for (int k = 0; k < 3; k++) {
            if (!use[k])
                continue;
            const int c = f->ref[0][b8[k]];
            if (c < 0)
                continue;
            const int64_t scale =
                (int64_t)(h->fdec->i_poc - h->fdec->i_ref_poc[0][i_ref]) * f->i_inv_ref_distance[c];
            mvc[n][0] = (int16_t)((f->mv[0][b4[k]][0] * scale + 128) >> 8);
            mvc[n][1] = (int16_t)((f->mv[0][b4[k]][1] * scale + 128) >> 8);
            n++;
        }
    }
    *i_mvc = n;
}

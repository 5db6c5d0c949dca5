// Intra search: the luma modes of the 16x16, 8x8 and 4x4 partitions and the
// chroma modes, each priced as metric plus lambda-weighted mode bits.
//
// The search predicts into the reconstruction scratch and compares with the
// source scratch. Chosen 8x8 and 4x4 blocks are encoded at once so the next
// block predicts from its real neighbours; with mb.i_reuse_intra set, the
// reconstruction (and coefficients) of a finished stage are kept so the
// macroblock encoder need not encode those blocks again.
#include <algorithm>
#include <cstring>

#include "encoder/analyse.h"
#include "encoder/macroblock.h"

namespace {

// Bit length of ue(v).
inline int ue_size(int v) { return ovik_ue_size_tab[v + 1]; }

// Neighbour bits of a whole macroblock that pick the candidate lists.
constexpr unsigned LT = NB_LEFT | NB_TOP;

// Outside lossless the predictor gets nothing but the block's address and reads its neighbours
// from the scratch around it. The mode must therefore come from the list built for the neighbours
// present.
void predict_16x16(ovik_encoder *h, int mode)
{
    if (h->mb.b_lossless)
        ovik_predict_lossless_16x16(h, mode);
    else
        h->predict_16x16[mode](h->mb.pic.p_fdec[0]);
}

// Cb and Cr share one mode, so each call overwrites the scratch of both planes.
void predict_chroma(ovik_encoder *h, int mode)
{
    if (h->mb.b_lossless)
        ovik_predict_lossless_8x8_chroma(h, mode);
    else {
        h->predict_8x8c[mode](h->mb.pic.p_fdec[1]);
        h->predict_8x8c[mode](h->mb.pic.p_fdec[2]);
    }
}

void predict_4x4(ovik_encoder *h, uint8_t *dst, int idx, int mode)
{
    if (h->mb.b_lossless)
        ovik_predict_lossless_4x4(h, dst, idx, mode);
    else
        h->predict_4x4[mode](dst);
}

// The edge samples must come from ovik_predict_8x8_filter for this same block, since the table
// predictors take their neighbours from edge and not from around dst.
void predict_8x8(ovik_encoder *h, uint8_t *dst, int idx, int mode, const uint8_t edge[33])
{
    if (h->mb.b_lossless)
        ovik_predict_lossless_8x8(h, dst, idx, mode, edge);
    else
        h->predict_8x8[mode](dst, edge);
}

// A block whose top-right neighbour is not available predicts from copies of
// the last pixel above it, as the decoder does.
void emulate_top_right(uint8_t *dst, unsigned int i_neighbor)
{
    // With top present and top-right missing the masked value equals NB_TOP and the copy is made.
    // With top missing too it cannot match, as there is no pixel to repeat.
    if ((i_neighbor & (NB_TOP | NB_TOPRIGHT)) == NB_TOP)
        std::memset(dst + 4 - FDEC_STRIDE, dst[3 - FDEC_STRIDE], 4);
}

// Bits of a 4x4 / 8x8 mode: the flag alone when it is the predicted mode,
// else the flag and three bits of the remaining mode.
inline int mode_bits(int mode, int pred) { return ovik_mb_pred_mode4x4_fix[mode + 1] == pred ? 1 : 4; }

} // namespace

// Fills modes and returns the count: four with left, top and corner, three without the corner, two
// with one side, one with neither. Callers replace their best on a strictly lower cost, so on a
// tie the earlier entry wins and reordering a list changes decisions.
int ovik_intra_modes_16x16(unsigned int i_neighbor, int modes[4])
{
    // The decoder's DC averages every neighbour present, so DC is offered
    // only where it means the same thing: the variants for one side stand in
    // when the other side is missing. Plane also needs the corner sample.
    int n = 0;
    if ((i_neighbor & LT) == LT) {
        modes[n++] = I_PRED_16x16_V;
        modes[n++] = I_PRED_16x16_H;
        modes[n++] = I_PRED_16x16_DC;
        if (i_neighbor & NB_TOPLEFT)
            modes[n++] = I_PRED_16x16_P;
    } else if (i_neighbor & NB_LEFT) {
        modes[n++] = I_PRED_16x16_DC_LEFT;
        modes[n++] = I_PRED_16x16_H;
    } else if (i_neighbor & NB_TOP) {
        modes[n++] = I_PRED_16x16_DC_TOP;
        modes[n++] = I_PRED_16x16_V;
    } else
        modes[n++] = I_PRED_16x16_DC_128;
    return n;
}

// Same scheme as the 16x16 list, but DC comes first and so wins ties. A count of one means no
// neighbour is present, which refine_chroma uses to leave early. The order also matters because
// the chroma costs are stored by list position.
int ovik_intra_modes_chroma(unsigned int i_neighbor, int modes[4])
{
    int n = 0;
    if ((i_neighbor & LT) == LT) {
        modes[n++] = I_PRED_CHROMA_DC;
        modes[n++] = I_PRED_CHROMA_H;
        modes[n++] = I_PRED_CHROMA_V;
        if (i_neighbor & NB_TOPLEFT)
            modes[n++] = I_PRED_CHROMA_P;
    } else if (i_neighbor & NB_LEFT) {
        modes[n++] = I_PRED_CHROMA_DC_LEFT;
        modes[n++] = I_PRED_CHROMA_H;
    } else if (i_neighbor & NB_TOP) {
        modes[n++] = I_PRED_CHROMA_DC_TOP;
        modes[n++] = I_PRED_CHROMA_V;
    } else
        modes[n++] = I_PRED_CHROMA_DC_128;
    return n;
}

// Serves 8x8 blocks as well, with their own neighbour masks. DDR, VR and HD cross the corner and
// need it. DDL and VL read the top row and its extension to the right, which is filled in when
// missing, so they need no top-right flag. The count is nine with everything present, six without
// the corner, three with left alone, four with top alone.
int ovik_intra_modes_4x4(unsigned int i_neighbor, int modes[9])
{
    int n = 0;
    if ((i_neighbor & LT) == LT) {
        modes[n++] = I_PRED_4x4_DC;
        modes[n++] = I_PRED_4x4_H;
        modes[n++] = I_PRED_4x4_V;
        modes[n++] = I_PRED_4x4_DDL;
        if (i_neighbor & NB_TOPLEFT) {
            modes[n++] = I_PRED_4x4_DDR;
            modes[n++] = I_PRED_4x4_VR;
            modes[n++] = I_PRED_4x4_HD;
        }
        modes[n++] = I_PRED_4x4_VL;
        modes[n++] = I_PRED_4x4_HU;
    } else if (i_neighbor & NB_LEFT) {
        modes[n++] = I_PRED_4x4_DC_LEFT;
        modes[n++] = I_PRED_4x4_H;
        modes[n++] = I_PRED_4x4_HU;
    } else if (i_neighbor & NB_TOP) {
        modes[n++] = I_PRED_4x4_DC_TOP;
        modes[n++] = I_PRED_4x4_V;
        modes[n++] = I_PRED_4x4_DDL;
        modes[n++] = I_PRED_4x4_VL;
    } else
        modes[n++] = I_PRED_4x4_DC_128;
    return n;
}

// Runs the stages in the order 16x16, 8x8, 4x4, each using the costs before it as a bound. An
// early return or a disabled partition leaves the later cost fields untouched, so the caller must
// have initialised them.
void ovik_mb_analyse_intra(ovik_encoder *h, ovik_analysis *a, int i_cost_inter)
{
    ovik_mb &mb = h->mb;
    const ovik_pixel_functions &pf = h->pixel_ops;
    const uint32_t flags = h->sh.i_type == SLICE_TYPE_I ? h->param.analyse.intra : h->param.analyse.inter;
    const int b_bslice = h->sh.i_type == SLICE_TYPE_B;
    uint8_t *const p_src = mb.pic.p_fenc[0];
    uint8_t *const p_dst = mb.pic.p_fdec[0];
    const int lambda = a->i_lambda;
    int modes[9];

    // 16x16.
    const int n16 = ovik_intra_modes_16x16(mb.i_neighbor, modes);
    a->i_cost_i16x16 = COST_UNTRIED;
    for (int i = 0; i < n16; i++) {
        const int m = modes[i];
        predict_16x16(h, m);
        const int cost = pf.mbcmp[PIXEL_16x16](p_dst, FDEC_STRIDE, p_src, FENC_STRIDE) +
                         lambda * ue_size(ovik_mb_pred_mode16x16_fix[m]);
        // Kept without the B-slice surcharge added below; refine_16x16 compares these per-mode
        // costs with each other to prune candidates.
        a->i_cost_i16x16_mode[m] = cost;
        if (cost < a->i_cost_i16x16) {
            a->i_cost_i16x16 = cost;
            a->i_mode_i16x16 = m;
        }
    }
    if (b_bslice)
        a->i_cost_i16x16 += 9 * lambda;

    // With an inter cost of 1000, a 16x16 cost of 2001 ends the search here and 2000 goes on.
    if (a->b_fast_intra && a->i_cost_i16x16 > 2 * i_cost_inter)
        return;

    // 8x8.
    if (flags & OVIK_ANALYSE_I8X8) {
        // When the metric is SATD, the 8x8 blocks are measured with sa8d instead; with another
        // metric that one is used unchanged.
        const ovik_pixel_cmp_t cmp8 = pf.mbcmp[PIXEL_8x8] == pf.satd[PIXEL_8x8] ? pf.sa8d[PIXEL_8x8] : pf.mbcmp[PIXEL_8x8];
        // Without RD, a partial sum already above the better of inter and 16x16 cannot win, so the
        // loop may stop. With RD the bound is lifted, so that the 8x8 type can still be priced by
        // its real cost.
        const int thresh = a->i_rd_level > 0 ? COST_UNTRIED : std::min(i_cost_inter, a->i_cost_i16x16);
        alignas(16) uint8_t edge[33];
        int64_t total = b_bslice ? 9 * lambda : 0;
        int idx = 0;
        for (;; idx++) {
            const int x = 8 * (idx & 1), y = 8 * (idx >> 1);
            uint8_t *dst = p_dst + x + y * FDEC_STRIDE;
            const uint8_t *src = p_src + x + y * FENC_STRIDE;
            // Derived from the modes cached for the blocks before it, so it must be read after the
            // previous turn has stored its choice.
            const int pred = ovik_mb_pred_intra_mode(h, 4 * idx);
            const int n = ovik_intra_modes_4x4(mb.i_neighbor8[idx], modes);
            // Once per block is enough: the candidates write inside the block, and the edge is
            // built from pixels outside it.
            ovik_predict_8x8_filter(dst, edge, mb.i_neighbor8[idx], NB_LEFT | NB_TOP | NB_TOPRIGHT | NB_TOPLEFT);

            int best = COST_UNTRIED;
            for (int i = 0; i < n; i++) {
                const int m = modes[i];
                predict_8x8(h, dst, idx, m, edge);
                const int cost = cmp8(dst, FDEC_STRIDE, src, FENC_STRIDE) + lambda * mode_bits(m, pred);
                // Indexed by mode first and block second; refine_8x8 reads it the same way.
                a->i_cost_i8x8_mode[m][idx] = cost;
                if (cost < best) {
                    best = cost;
                    a->i_mode_i8x8[idx] = m;
                }
            }
            total += best;
            // Block 3 leaves before being encoded, because no later block in this loop predicts
            // from it. Its area of the scratch then holds the last candidate's prediction.
            if (idx == 3 || total > thresh)
                break;

            // The scratch holds the last candidate tried, so the best one is predicted again
            // before its residual is coded.
            predict_8x8(h, dst, idx, a->i_mode_i8x8[idx], edge);
            ovik_mb_encode_i8x8(h, idx, a->i_qp);
            ovik_macroblock_cache_intra8x8_pred(h, idx, a->i_mode_i8x8[idx]);
        }
        if (idx == 3) {
            a->i_cost_i8x8 = (int)std::min<int64_t>(total, COST_UNTRIED);
            if (mb.i_reuse_intra) {
                for (int j = 0; j < 16; j++)
                    std::memcpy(mb.pic.i8x8_recon_backup + 16 * j, p_dst + j * FDEC_STRIDE, 16);
                if (mb.i_reuse_intra == 2)
                    std::memcpy(mb.pic.i8x8_dct_backup, h->dct.luma8x8, sizeof(mb.pic.i8x8_dct_backup));
            }
        } else {
            // The modes of the remaining blocks were not set, so the type must stay marked as
            // untried. The sum is scaled to four blocks for the test below: 600 after two blocks
            // becomes 600 * 4 / 2 = 1200.
            a->i_cost_i8x8 = COST_UNTRIED;
            total = total * 4 / (idx + 1);
        }
        // Skips 4x4 when neither intra size comes near inter. For an inter cost of 1000 the limit
        // is 1250 without RD and 1500 with it, as a type somewhat worse by metric may still win by
        // RD cost.
        if (std::min<int64_t>(total, a->i_cost_i16x16) > (int64_t)i_cost_inter * (5 + (a->i_rd_level != 0)) / 4)
            return;
    }

    // 4x4.
    if (flags & OVIK_ANALYSE_I4X4) {
        int64_t thresh = std::min(std::min(i_cost_inter, a->i_cost_i16x16), a->i_cost_i8x8);
        // RD widens the bound: 800 becomes 1000, or 900 when b_fast_intra is 1. The 64-bit type
        // keeps the product from overflowing.
        if (a->i_rd_level > 0)
            thresh = thresh * (10 - a->b_fast_intra) / 8;
        // The 33 is the 24 charged in other slices plus the 9 that the larger partitions also pay
        // in B slices.
        int64_t total = (b_bslice ? 33 : 24) * lambda;
        int idx = 0;
        for (;; idx++) {
            uint8_t *dst = p_dst + block_idx_xy_fdec[idx];
            const uint8_t *src = p_src + block_idx_xy_fenc[idx];
            const int pred = ovik_mb_pred_intra_mode(h, idx);
            const int n = ovik_intra_modes_4x4(mb.i_neighbor4[idx], modes);
            // Must precede the candidates, because DDL and VL read these four pixels.
            emulate_top_right(dst, mb.i_neighbor4[idx]);

            int best = COST_UNTRIED;
            for (int i = 0; i < n; i++) {
                const int m = modes[i];
                predict_4x4(h, dst, idx, m);
                const int cost = pf.mbcmp[PIXEL_4x4](dst, FDEC_STRIDE, src, FENC_STRIDE) + lambda * mode_bits(m, pred);
                if (cost < best) {
                    best = cost;
                    a->i_mode_i4x4[idx] = m;
                }
            }
            total += best;
            // Reaching block 15 counts as complete even when the sum has passed the bound, so the
            // cost is still recorded below.
            if (total > thresh || idx == 15)
                break;

            predict_4x4(h, dst, idx, a->i_mode_i4x4[idx]);
            ovik_mb_encode_i4x4(h, idx, a->i_qp);
            // Stored before the next turn, whose predicted mode is derived from it.
            mb.cache.intra4x4_pred_mode[ovik_scan8[idx]] = (int8_t)a->i_mode_i4x4[idx];
        }
        if (idx == 15) {
            a->i_cost_i4x4 = (int)std::min<int64_t>(total, COST_UNTRIED);
            if (mb.i_reuse_intra) {
                for (int j = 0; j < 16; j++)
                    std::memcpy(mb.pic.i4x4_recon_backup + 16 * j, p_dst + j * FDEC_STRIDE, 16);
                if (mb.i_reuse_intra == 2)
                    std::memcpy(mb.pic.i4x4_dct_backup, h->dct.luma4x4, sizeof(mb.pic.i4x4_dct_backup));
            }
        } else
            a->i_cost_i4x4 = COST_UNTRIED;
    }
}

void ovik_mb_analyse_intra_chroma(ovik_encoder *h, ovik_analysis *a)
{
    // Makes repeated calls for one macroblock free. The caller must reset the cost to COST_UNTRIED
    // for each new macroblock, or the old mode would be kept.
    if (a->i_cost_chroma < COST_UNTRIED)
        return;
    ovik_mb &mb = h->mb;
    const ovik_pixel_cmp_t cmp = h->pixel_ops.mbcmp[PIXEL_8x8];
    int modes[4];
    const int n = ovik_intra_modes_chroma(mb.i_neighbor, modes);
    for (int i = 0; i < n; i++) {
        const int m = modes[i];
        predict_chroma(h, m);
        const int cost = cmp(mb.pic.p_fdec[1], FDEC_STRIDE, mb.pic.p_fenc[1], FENC_STRIDE) +
                         cmp(mb.pic.p_fdec[2], FDEC_STRIDE, mb.pic.p_fenc[2], FENC_STRIDE) +
                         a->i_lambda * ue_size(ovik_mb_pred_mode8x8c_fix[m]);
        // Stored by list position i, unlike the luma costs, which are stored by mode.
        // refine_chroma rebuilds the same list from the same neighbours to pair them up again.
        a->i_cost_chroma_mode[i] = cost;
        if (cost < a->i_cost_chroma) {
            a->i_cost_chroma = cost;
            a->i_mode_chroma = m;
        }
    }
    mb.i_chroma_pred_mode = a->i_mode_chroma;
}

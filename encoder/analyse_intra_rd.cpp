// Intra decisions priced by rate-distortion cost: the RD cost of each intra
// candidate the search kept, and the refinement of the chosen type's modes
// block by block, then of the chroma mode.
#include <cstring>

#include "encoder/analyse.h"
#include "encoder/macroblock.h"
#include "encoder/rdo.h"

namespace {

// The whole macroblock as candidate type i_type.
int rd_cost_as(ovik_encoder *h, ovik_analysis *a, int i_type)
{
    // The type goes in first because the cache update and the pricing are not passed it and can
    // see it just through h. It stays set afterwards, so callers must restore their own type.
    h->mb.i_type = i_type;
    ovik_analyse_update_cache(h, a);
    return ovik_rd_cost_mb(h, a->i_lambda2);
}

void predict_4x4(ovik_encoder *h, uint8_t *dst, int idx, int mode)
{
    if (h->mb.b_lossless)
        ovik_predict_lossless_4x4(h, dst, idx, mode);
    else
        h->predict_4x4[mode](dst);
}

void predict_8x8(ovik_encoder *h, uint8_t *dst, int idx, int mode, const uint8_t edge[33])
{
    if (h->mb.b_lossless)
        ovik_predict_lossless_8x8(h, dst, idx, mode, edge);
    else
        h->predict_8x8[mode](dst, edge);
}

void predict_chroma(ovik_encoder *h, int mode)
{
    if (h->mb.b_lossless)
        ovik_predict_lossless_8x8_chroma(h, mode);
    else {
        h->predict_8x8c[mode](h->mb.pic.p_fdec[1]);
        h->predict_8x8c[mode](h->mb.pic.p_fdec[2]);
    }
}

// Expects ovik_intra_rd to have run: i_cost_i16x16 must already be an RD cost, while the per-mode
// costs are still those of the search. Pruning compares search costs and the choice compares RD
// costs; the two scales must not be mixed.
void refine_16x16(ovik_encoder *h, ovik_analysis *a)
{
    int modes[4];
    const int n = ovik_intra_modes_16x16(h->mb.i_neighbor, modes);
    const int old = a->i_mode_i16x16;
    // A chosen mode that cost 800 in the search lets through others up to 900.
    const int thresh = a->i_cost_i16x16_mode[old] * 9 / 8;
    int best = a->i_cost_i16x16;
    for (int i = 0; i < n; i++) {
        const int m = modes[i];
        if (m == old || a->i_cost_i16x16_mode[m] > thresh)
            continue;
        // The pricing call takes no mode argument, so the candidate is passed through the
        // macroblock. The winner is recorded in a->i_mode_i16x16.
        h->mb.i_intra16x16_pred_mode = m;
        const int cost = ovik_rd_cost_mb(h, a->i_lambda2);
        if (cost < best) {
            best = cost;
            a->i_mode_i16x16 = m;
        }
    }
}

// Prices every available mode of each block, with no pruning by search cost. Blocks go in coding
// order, since each one predicts from the pixels, counts and modes its predecessors leave behind.
void refine_4x4(ovik_encoder *h, ovik_analysis *a)
{
    ovik_mb &mb = h->mb;
    int modes[9];
    for (int idx = 0; idx < 16; idx++) {
        uint8_t *dst = mb.pic.p_fdec[0] + block_idx_xy_fdec[idx];
        const int n = ovik_intra_modes_4x4(mb.i_neighbor4[idx], modes);
        // Without the top-right neighbour the decoder repeats the last
        // pixel above the block.
        if ((mb.i_neighbor4[idx] & (NB_TOP | NB_TOPRIGHT)) == NB_TOP)
            std::memset(dst + 4 - FDEC_STRIDE, dst[3 - FDEC_STRIDE], 4);

        uint64_t best = COST_UNTRIED64;
        uint8_t rows[4][4];
        uint8_t nnz = 0;
        for (int i = 0; i < n; i++) {
            const int m = modes[i];
            predict_4x4(h, dst, idx, m);
            const uint64_t cost = ovik_rd_cost_i4x4(h, a->i_lambda2, idx, m);
            if (cost < best) {
                best = cost;
                a->i_mode_i4x4[idx] = m;
                // Saved right after pricing, together with the non-zero count, because the next
                // candidate overwrites both.
                for (int y = 0; y < 4; y++)
                    std::memcpy(rows[y], dst + y * FDEC_STRIDE, 4);
                nnz = mb.cache.nnz[ovik_scan8[idx]];
            }
        }
        // The last candidate tried overwrote the block; later blocks
        // predict from the best one.
        for (int y = 0; y < 4; y++)
            std::memcpy(dst + y * FDEC_STRIDE, rows[y], 4);
        mb.cache.nnz[ovik_scan8[idx]] = nnz;
        mb.cache.intra4x4_pred_mode[ovik_scan8[idx]] = (int8_t)a->i_mode_i4x4[idx];
    }
}

void refine_8x8(ovik_encoder *h, ovik_analysis *a)
{
    ovik_mb &mb = h->mb;
    int modes[9];
    alignas(16) uint8_t edge[33];
    for (int idx = 0; idx < 4; idx++) {
        uint8_t *dst = mb.pic.p_fdec[0] + 8 * (idx & 1) + 8 * (idx >> 1) * FDEC_STRIDE;
        // Read before the loop, which may replace the chosen mode. A search cost of 800 allows
        // candidates up to 1100, and the chosen mode itself passes its own limit.
        const int thresh = a->i_cost_i8x8_mode[a->i_mode_i8x8[idx]][idx] * 11 / 8;
        const int n = ovik_intra_modes_4x4(mb.i_neighbor8[idx], modes);
        // Built after the previous block's border pixels were put back, so that the edge reflects
        // the winner there and not the last candidate.
        ovik_predict_8x8_filter(dst, edge, mb.i_neighbor8[idx], NB_LEFT | NB_TOP | NB_TOPRIGHT | NB_TOPLEFT);

        uint64_t best = COST_UNTRIED64;
        // What later blocks read: the bottom row, the right column of the
        // left blocks, and the non-zero entries of the three 4x4 blocks
        // that border others.
        uint8_t bottom[8], right[7];
        uint8_t nnz[3] = {};
        for (int i = 0; i < n; i++) {
            const int m = modes[i];
            if (a->i_cost_i8x8_mode[m][idx] > thresh)
                continue;
            predict_8x8(h, dst, idx, m, edge);
            const uint64_t cost = ovik_rd_cost_i8x8(h, a->i_lambda2, idx, m);
            if (cost < best) {
                best = cost;
                a->i_mode_i8x8[idx] = m;
                std::memcpy(bottom, dst + 7 * FDEC_STRIDE, 8);
                // Seven rows suffice because the corner pixel is already in the bottom row. Blocks
                // 1 and 3 have no block of this macroblock to their right.
                if (!(idx & 1))
                    for (int y = 0; y < 7; y++)
                        right[y] = dst[7 + y * FDEC_STRIDE];
                // The first 4x4 block, at the top left, touches no later block. For idx 2 the
                // entries kept are those of blocks 9, 10 and 11.
                for (int k = 0; k < 3; k++)
                    nnz[k] = mb.cache.nnz[ovik_scan8[4 * idx + 1 + k]];
            }
        }
        // If no candidate was priced, bottom and right were never filled and must not be written
        // back.
        if (best < COST_UNTRIED64) {
            std::memcpy(dst + 7 * FDEC_STRIDE, bottom, 8);
            if (!(idx & 1))
                for (int y = 0; y < 7; y++)
                    dst[7 + y * FDEC_STRIDE] = right[y];
            for (int k = 0; k < 3; k++)
                mb.cache.nnz[ovik_scan8[4 * idx + 1 + k]] = nnz[k];
        }
        ovik_macroblock_cache_intra8x8_pred(h, idx, a->i_mode_i8x8[idx]);
    }
}

void refine_chroma(ovik_encoder *h, ovik_analysis *a)
{
    ovik_mb &mb = h->mb;
    int modes[4];
    const int n = ovik_intra_modes_chroma(mb.i_neighbor, modes);
    if (n == 1)
        return;
    // Still a search cost, as are the per-mode ones. With 400 the limit is 500, and a mode costing
    // exactly 500 is dropped.
    const int thresh = a->i_cost_chroma * 5 / 4;
    int kept[4];
    int n_kept = 0;
    for (int i = 0; i < n; i++)
        if (a->i_cost_chroma_mode[i] < thresh && modes[i] != a->i_mode_chroma)
            kept[n_kept++] = modes[i];
    // Without a rival there is nothing to compare, so the costly pricing of the chosen mode is
    // skipped too.
    if (!n_kept)
        return;

    // Chroma has its own quantiser, so its RD costs use the lambda of that one and not the
    // macroblock's i_lambda2.
    const int lambda_c = ovik_lambda2_tab[mb.i_chroma_qp];
    // The chosen mode's coefficients are still in the store.
    uint64_t best = ovik_rd_cost_i8x8_chroma(h, lambda_c, a->i_mode_chroma, 0);
    for (int i = 0; i < n_kept; i++) {
        predict_chroma(h, kept[i]);
        // i_cbp_chroma is read afresh on each turn, so the argument follows its state after the
        // previous pricing.
        const uint64_t cost = ovik_rd_cost_i8x8_chroma(h, lambda_c, kept[i], mb.i_cbp_chroma != 0);
        if (cost < best) {
            best = cost;
            a->i_mode_chroma = kept[i];
        }
    }
    mb.i_chroma_pred_mode = a->i_mode_chroma;
}

} // namespace

// Replaces the search costs by RD costs in place, so it can run once per search. With a threshold
// of 1000, a type at 1000 is priced and one at 1001 becomes COST_UNTRIED and drops out.
void ovik_intra_rd(ovik_encoder *h, ovik_analysis *a, int i_thresh)
{
    a->i_cost_i16x16 = a->i_cost_i16x16 <= i_thresh ? rd_cost_as(h, a, I_16x16) : COST_UNTRIED;
    // The second test matters when the threshold itself reaches COST_UNTRIED: a type whose search
    // was cut short would pass the first one and be priced with modes that were never chosen.
    a->i_cost_i4x4 =
        a->i_cost_i4x4 <= i_thresh && a->i_cost_i4x4 < COST_UNTRIED ? rd_cost_as(h, a, I_4x4) : COST_UNTRIED;
    a->i_cost_i8x8 =
        a->i_cost_i8x8 <= i_thresh && a->i_cost_i8x8 < COST_UNTRIED ? rd_cost_as(h, a, I_8x8) : COST_UNTRIED;
}

void ovik_intra_rd_refine(ovik_encoder *h, ovik_analysis *a)
{
    // The kept reconstruction belongs to the modes of the search. Refinement tries others, so each
    // candidate has to be encoded anew.
    h->mb.i_reuse_intra = 0;
    // The type is taken from the macroblock, so the caller must have stored its final decision
    // there first.
    switch (h->mb.i_type) {
    case I_16x16:
        refine_16x16(h, a);
        break;
    case I_4x4:
        refine_4x4(h, a);
        break;
    case I_8x8:
        refine_8x8(h, a);
        break;
    default:
        break;
    }
    refine_chroma(h, a);
}

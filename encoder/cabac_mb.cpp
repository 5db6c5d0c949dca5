// CABAC macroblock layer: coding and counting share one body per routine,
// instantiated for each (b_count), so the count can never drift from what is
// coded.
#include "encoder/cabac_mb.h"

#include <cstdlib>

#include "common/common.h"

#include "encoder/cabac_mb_tables.h"
#include "encoder/rdo.h"

// The first index is the macroblock's field flag and the second the block category, as
// block_residual uses them. The entry is the first context of that category's significance flags,
// and the increment for the coefficient position is added to it.
const uint16_t ovik::significant_coeff_flag_offset[2][6] = {{105, 120, 134, 149, 152, 402},
                                                      {277, 292, 306, 321, 324, 436}};
// Same indexing as the significance offsets, for the flag that says a non-zero coefficient is the
// last one.
const uint16_t ovik::last_coeff_flag_offset[2][6] = {{166, 181, 195, 210, 213, 417}, {338, 353, 367, 382, 385, 451}};
const uint16_t ovik::coeff_abs_level_m1_offset[6] = {227, 237, 247, 257, 266, 426};
// Indexed by the level state of block_residual. States 0 to 3 count the levels of magnitude 1
// coded so far, capped at three, and take contexts 1 to 4. Once a larger level has been coded the
// state is 4 or more and context 0 is used.
const uint8_t ovik::coeff_abs_level1_ctx[8] = {1, 2, 3, 4, 0, 0, 0, 0};
// Contexts for the level bins after the first, placed behind the five of coeff_abs_level1_ctx.
// Offset 9 needs state 7, which takes four larger levels coded earlier, so a block of four
// coefficients reaches offset 8 at most.
const uint8_t ovik::coeff_abs_levelgt1_ctx[8] = {5, 5, 5, 5, 6, 7, 8, 9};
// The first index tells whether the level just coded was larger than 1. Coding magnitudes 1, 1, 3,
// 2 in that order moves the state 0, 1, 2, 4, 5. A larger level jumps to 4 from any of the states
// 0 to 3, and no entry leads back below 4.
const uint8_t ovik::coeff_abs_level_transition[2][8] = {{1, 2, 3, 3, 4, 5, 6, 7}, {4, 4, 4, 4, 5, 6, 7, 7}};

namespace {

// The terminate bin has no adaptive state: it is priced with the state of
// ctxIdx 276, which initialisation leaves at its (0, 0) value and nothing
// ever moves.
constexpr int CTX_TERMINATE = 276;

// Mode of the macroblock type's partition handling: 0 none, 1 the 8x8
// transform is always allowed with coded luma, 2 it depends on the partitions.
constexpr uint8_t partition_tab[OVIK_MB_TYPE_COUNT] = {
    0, 0, 0, 0,                // I_4x4, I_8x8, I_16x16, I_PCM
    1, 2, 0,                   // P_L0, P_8x8, P_SKIP
    2,                         // B_DIRECT
    1, 1, 1, 1, 1, 1, 1, 1, 1, // B list pairs
    2, 0,                      // B_8x8, B_SKIP
};

// ctxIdxInc of the unary prefix bins 1..8 of a vector difference.
constexpr uint8_t ctxes[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};

// One bin with an adaptive context; i_ctx is the absolute context index. b_count is a template
// constant, so each instantiation keeps a single branch and the callers' bin order is the same for
// coding and counting.
template <bool b_count>
inline void put(ovik_cabac *cb, int i_ctx, int b)
{
    if (b_count)
        ovik_cabac_size_decision(cb, i_ctx, b);
    else
        ovik_cabac_encode_decision_c(cb, i_ctx, b);
}
template <bool b_count>
inline void put_bypass(ovik_cabac *cb, int b)
{
    // A bypass bin costs the same for either value, so the count does not need b.
    if (b_count)
        ovik_cabac_size_bypass(cb);
    else
        ovik_cabac_encode_bypass(cb, b);
}
template <bool b_count>
inline void put_ue_bypass(ovik_cabac *cb, int exp_bits, int v)
{
    // Callers subtract their escape threshold first, so v starts at 0: a vector difference of
    // magnitude 9 passes 0 here, as does a level of magnitude 15.
    if (b_count)
        ovik_cabac_size_ue_bypass(cb, exp_bits, v);
    else
        ovik_cabac_encode_ue_bypass(cb, exp_bits, v);
}
// The terminate bin 0 that follows the Intra 16x16 / I_PCM choice.
template <bool b_count>
inline void put_terminal(ovik_cabac *cb)
{
    // The cost is read for bin value 0 and the state is left as it is, which keeps the price of
    // this bin constant.
    if (b_count)
        cb->i_bits_q8 += ovik_cabac_entropy[cb->state[CTX_TERMINATE]][0];
    else
        ovik_cabac_encode_terminal(cb);
}

// Index of the last non-zero coefficient, -1 for none. Four at a time while
// more than three remain: most blocks end well before their last position.
inline int last_nonzero(const int16_t *l, int i_count)
{
    int i = i_count - 1;
    // Two 4-byte loads cover l[i-3] to l[i], so i must be at least 3. With 15 coefficients i runs
    // 14, 10, 6, 2 and the scalar loop finishes the rest; with 16 zero coefficients it ends at -1
    // and the scalar loop reads nothing.
    for (; i >= 3; i -= 4) {
        uint32_t a, b;
        std::memcpy(&a, l + i - 3, 4);
        std::memcpy(&b, l + i - 1, 4);
        if (a | b)
            break;
    }
    for (; i >= 0 && !l[i]; i--)
    {
    }
    return i;
}

// A negative type marks a neighbour that may not be used, so this test has to come before any read
// of that neighbour's stored pattern or modes.
inline bool left_available(const ovik_mb &mb) { return mb.i_mb_type_left >= 0; }
inline bool top_available(const ovik_mb &mb) { return mb.i_mb_type_top >= 0; }

// ---- Macroblock type ----

// MBAFF: the field flag goes with the top macroblock of a pair, and with the
// bottom one only when the top one was skipped (and so carried none).
inline bool field_flag_sent(ovik_encoder *h)
{
    // For an odd row, one stride back is the top macroblock of the same pair, whose type must
    // already be stored when the bottom one is coded or counted.
    return h->sh.b_mbaff &&
           (!(h->mb.i_mb_y & 1) || ovik_mb_is_skip(h->mb.type[h->mb.i_mb_xy - h->mb.i_mb_stride]));
}

// Suffix of the intra types after their prefix; `ctx` holds the contexts of
// the suffix bins: type, luma pattern, chroma pattern, chroma pattern 2, the
// first and the second mode bin.
template <bool b_count>
void mb_type_intra(ovik_encoder *h, ovik_cabac *cb, const int ctx[6])
{
    const ovik_mb &mb = h->mb;
    // Both types share one bin string here; which of them it is follows from the transform flag
    // that mb_prediction sends.
    if (mb.i_type == I_4x4 || mb.i_type == I_8x8) {
        put<b_count>(cb, ctx[0], 0);
        return;
    }
    put<b_count>(cb, ctx[0], 1);
    if (mb.i_type == I_PCM) {
        // The count adds nothing for the flush; ovik_macroblock_size_cabac adds the raw samples
        // afterwards.
        if (!b_count)
            ovik_cabac_encode_flush(h, cb);
        return;
    }
    // This bin tells I_16x16 from I_PCM, so it must come before the pattern and mode bins, which
    // I_PCM does not have.
    put_terminal<b_count>(cb);
    // I_16x16 carries its pattern inside the type, which is why macroblock_residual sends none for
    // it. Luma is all or nothing here, a single bin.
    put<b_count>(cb, ctx[1], mb.i_cbp_luma != 0);
    if (mb.i_cbp_chroma == 0) {
        put<b_count>(cb, ctx[2], 0);
    } else {
        put<b_count>(cb, ctx[2], 1);
        put<b_count>(cb, ctx[3], mb.i_cbp_chroma == 2);
    }
    // The table folds the edge variants of a mode onto the coded modes, and the result goes out
    // high bit first: m = 2 gives bins 1, 0.
    const int m = ovik_mb_pred_mode16x16_fix[mb.i_intra16x16_pred_mode];
    put<b_count>(cb, ctx[4], m >> 1);
    put<b_count>(cb, ctx[5], m & 1);
}

template <bool b_count>
void mb_type(ovik_encoder *h, ovik_cabac *cb)
{
    const ovik_mb &mb = h->mb;
    const int i_mb_type = mb.i_type;

    if (field_flag_sent(h))
        put<b_count>(cb, 70 + mb.cache.i_neighbor_interlaced, mb.b_interlaced);

    if (h->sh.i_type == SLICE_TYPE_I) {
        // An absent neighbour has a negative type and so adds nothing to the increment.
        const int a = (mb.i_mb_type_left > I_4x4) + (mb.i_mb_type_top > I_4x4);
        if (i_mb_type == I_4x4 || i_mb_type == I_8x8) {
            put<b_count>(cb, 3 + a, 0);
        } else {
            // The suffix's first bin is the prefix bin itself in I slices.
            static const int ctx[6] = {3, 6, 7, 8, 9, 10};
            // The first context depends on the neighbours, so the constant table is copied before
            // that entry is replaced.
            int c[6];
            std::memcpy(c, ctx, sizeof c);
            c[0] = 3 + a;
            mb_type_intra<b_count>(h, cb, c);
        }
    } else if (h->sh.i_type == SLICE_TYPE_P) {
        if (i_mb_type == P_L0) {
            if (mb.i_partition == PART_16x16) {
                put<b_count>(cb, 14, 0);
                put<b_count>(cb, 15, 0);
                put<b_count>(cb, 16, 0);
            } else if (mb.i_partition == PART_16x8) {
                put<b_count>(cb, 14, 0);
                put<b_count>(cb, 15, 1);
                put<b_count>(cb, 17, 1);
            } else if (mb.i_partition == PART_8x16) {
                put<b_count>(cb, 14, 0);
                put<b_count>(cb, 15, 1);
                put<b_count>(cb, 17, 0);
            }
        } else if (i_mb_type == P_8x8) {
            put<b_count>(cb, 14, 0);
            put<b_count>(cb, 15, 0);
            put<b_count>(cb, 16, 1);
        } else {
            // In P slices the suffix has fewer contexts: the two chroma pattern bins share 19 and
            // the two mode bins share 20.
            static const int ctx[6] = {17, 18, 19, 19, 20, 20};
            put<b_count>(cb, 14, 1);
            mb_type_intra<b_count>(h, cb, ctx);
        }
    } else if (h->sh.i_type == SLICE_TYPE_B) {
        // Neighbours that are absent, skipped or direct add nothing; any other type adds one, so
        // the first bin uses context 27, 28 or 29.
        const int b = (left_available(mb) && mb.i_mb_type_left != B_SKIP && mb.i_mb_type_left != B_DIRECT) +
                      (top_available(mb) && mb.i_mb_type_top != B_SKIP && mb.i_mb_type_top != B_DIRECT);
        if (i_mb_type == B_DIRECT) {
            put<b_count>(cb, 27 + b, 0);
        } else if (i_mb_type == B_8x8) {
            put<b_count>(cb, 27 + b, 1);
            put<b_count>(cb, 30, 1);
            put<b_count>(cb, 31, 1);
            put<b_count>(cb, 32, 1);
            put<b_count>(cb, 32, 1);
            put<b_count>(cb, 32, 1);
        } else if (ovik_mb_is_intra(i_mb_type)) {
            static const int ctx[6] = {32, 33, 34, 34, 35, 35};
            // The prefix 1, 1, 1, 1, 0, 1 differs from the B_8x8 string only in its fifth bin.
            put<b_count>(cb, 27 + b, 1);
            put<b_count>(cb, 30, 1);
            put<b_count>(cb, 31, 1);
            put<b_count>(cb, 32, 1);
            put<b_count>(cb, 32, 0);
            put<b_count>(cb, 32, 1);
            mb_type_intra<b_count>(h, cb, ctx);
        } else {
            // Three rows for each list pair, ordered by partition from PART_16x8 up. The second
            // pair type with the partition after PART_16x8 gives 1 * 3 + 1 = 4. The formula relies
            // on the numeric order of both enumerations.
            const int i = (i_mb_type - B_L0_L0) * 3 + (mb.i_partition - PART_16x8);
            const uint8_t *bits = i_mb_bits[i];
            const int n = i_mb_len[i];
            put<b_count>(cb, 27 + b, bits[0]);
            put<b_count>(cb, 30, bits[1]);
            // The third bin's context depends on the second bin: 31 after a one, 32 after a zero.
            // The remaining bins all use 32.
            put<b_count>(cb, 32 - bits[1], bits[2]);
            for (int k = 3; k < n; k++)
                put<b_count>(cb, 32, bits[k]);
        }
    } else {
        ovik_log(h, OVIK_LOG_ERROR, "unknown SLICE_TYPE unsupported in ovik_macroblock_write_cabac\n");
    }
}

// ---- Prediction ----

// Intra 4x4 / 8x8 mode of block idx against its prediction: one bin when
// they agree, else a zero bin and the mode among the eight others, least
// significant bit first.
template <bool b_count>
inline void intra_mode(ovik_encoder *h, ovik_cabac *cb, int idx, int i_mode)
{
    const int i_pred = ovik_mb_pred_intra_mode(h, idx);
    // The index is shifted by one, so a mode of -1 reads the first entry of the table.
    const int m = ovik_mb_pred_mode4x4_fix[i_mode + 1];
    if (m == i_pred) {
        put<b_count>(cb, 68, 1);
    } else {
        // The predicted mode is ruled out by the first bin, so modes above it move down by one and
        // the rest fits three bits. With prediction 2, mode 5 becomes 4 and is sent as 0, 0, 1,
        // while mode 1 stays 1 and is sent as 1, 0, 0.
        const int r = m - (m > i_pred);
        put<b_count>(cb, 68, 0);
        put<b_count>(cb, 69, r & 1);
        put<b_count>(cb, 69, (r >> 1) & 1);
        put<b_count>(cb, 69, r >> 2);
    }
}

template <bool b_count>
void intra_chroma_mode(ovik_encoder *h, ovik_cabac *cb)
{
    const ovik_mb &mb = h->mb;
    const int cm = ovik_mb_pred_mode8x8c_fix[mb.i_chroma_pred_mode];
    // The increment is the number of available neighbours whose stored chroma mode is not zero.
    const int inc = (left_available(mb) && mb.chroma_pred_mode[mb.i_mb_xy - 1] != 0) +
                    (top_available(mb) && mb.chroma_pred_mode[mb.i_mb_top_xy] != 0);
    put<b_count>(cb, 64 + inc, cm != 0);
    if (cm != 0) {
        // Truncated unary: modes 1, 2 and 3 are 1 0, 1 1 0 and 1 1 1. The largest value needs no
        // closing zero.
        put<b_count>(cb, 67, cm > 1);
        if (cm > 1)
            put<b_count>(cb, 67, cm > 2);
    }
}

template <bool b_count>
void ref_idx(ovik_encoder *h, ovik_cabac *cb, int i_list, int idx)
{
    const ovik_mb &mb = h->mb;
    const int s8 = ovik_scan8[idx];
    const int8_t *ref = mb.cache.ref[i_list];
    // Neighbours whose references were inferred (skipped or direct) count as 0.
    int ctx = 54 + (ref[s8 - 1] > 0 && !mb.cache.skip[s8 - 1]) + 2 * (ref[s8 - 8] > 0 && !mb.cache.skip[s8 - 8]);
    const int r = ref[s8];
    // Unary code with a closing zero. Index 3 is three ones and a zero, with the neighbour-based
    // context first, then 58, 59 and 59. Index 0 is the zero alone.
    for (int k = 0; k < r; k++) {
        put<b_count>(cb, ctx, 1);
        ctx = k == 0 ? 58 : 59;
    }
    put<b_count>(cb, ctx, 0);
}

// One component of a vector difference; `sum` is that component's |left| +
// |top| cached difference.
template <bool b_count>
void mvd_component(ovik_cabac *cb, int base, int sum, int d)
{
    const int a = std::abs(d);
    // Sums up to 2 give 0, sums from 3 to 32 give 1 and larger ones 2, so the first bin adapts to
    // how much the neighbouring vectors deviated.
    const int inc = (sum > 2) + (sum > 32);
    if (a == 0) {
        put<b_count>(cb, base + inc, 0);
        return;
    }
    put<b_count>(cb, base + inc, 1);
    // Magnitudes below 9 are unary with a closing zero. From 9 on, nine ones act as an escape
    // without that zero and the excess follows in bypass bins: -11 gives nine ones, the suffix
    // value 2 and the sign bin 1.
    if (a < 9) {
        for (int k = 1; k < a; k++)
            put<b_count>(cb, base + ctxes[k], 1);
        put<b_count>(cb, base + ctxes[a], 0);
    } else {
        for (int k = 1; k < 4; k++)
            put<b_count>(cb, base + ctxes[k], 1);
        // All five remaining ones share a single context, so one table lookup replaces five state
        // steps. The state is stored back because later components must be priced from where
        // coding would have left it. The early return avoids counting the sign twice.
        if (b_count) {
            // The five bins at base + 6 and the sign, from the size table.
            const int s = cb->state[base + 6];
            cb->i_bits_q8 += cabac_size_5ones[s];
            cb->state[base + 6] = cabac_transition_5ones[s];
            ovik_cabac_size_ue_bypass(cb, 3, a - 9);
            return;
        }
        for (int k = 4; k < 9; k++)
            put<b_count>(cb, base + ctxes[k], 1);
        put_ue_bypass<b_count>(cb, 3, a - 9);
    }
    put_bypass<b_count>(cb, d < 0);
}

// Codes one vector as its difference from the prediction, the horizontal component before the
// vertical. The width and height are in 4x4 blocks. The difference is then cached over the whole
// partition, also when counting, since the next partition takes its contexts from it; partitions
// must therefore be handled in coding order.
template <bool b_count>
void mvd(ovik_encoder *h, ovik_cabac *cb, int i_list, int idx, int i_width, int i_height)
{
    ovik_mb &mb = h->mb;
    int16_t mvp[2];
    // The prediction reads the neighbouring vectors and references in the cache, so these must be
    // filled in for this macroblock before the call.
    ovik_mb_predict_mv(h, i_list, idx, i_width, mvp);
    const int s8 = ovik_scan8[idx];
    const int16_t *mv = mb.cache.mv[i_list][s8];
    const int16_t(*cmvd)[2] = mb.cache.mvd[i_list];
    const int16_t d[2] = {(int16_t)(mv[0] - mvp[0]), (int16_t)(mv[1] - mvp[1])};
    // The horizontal component uses contexts from 40 and the vertical one from 47, each with the
    // sum over its own component of the neighbours.
    mvd_component<b_count>(cb, 40, std::abs(cmvd[s8 - 1][0]) + std::abs(cmvd[s8 - 8][0]), d[0]);
    mvd_component<b_count>(cb, 47, std::abs(cmvd[s8 - 1][1]) + std::abs(cmvd[s8 - 8][1]), d[1]);
    ovik_macroblock_cache_mvd(h, block_idx_x[idx], block_idx_y[idx], i_width, i_height, i_list, d);
}

// Vector differences of one list for the sub-partitions of 8x8 block i8, or
// nothing when its sub-type does not use the list.
template <bool b_count>
void mb8x8_mvd(ovik_encoder *h, ovik_cabac *cb, int i_list, int i8)
{
    const int i_sub = h->mb.i_sub_partition[i8];
    // Sub-types above SUB_BI_8x8 are turned away before the table is read.
    if (i_sub > SUB_BI_8x8 || !ovik_mb_partition_listX_table[i_list][i_sub])
        return;
    const int b = 4 * i8;
    // The low two bits hold the shape whichever list is used, so the list 0 names stand for all of
    // them. This depends on the numbering of the sub-types. Block b + 1 lies to the right of b and
    // b + 2 below it.
    switch (i_sub & 3) {
    case SUB_L0_8x8:
        mvd<b_count>(h, cb, i_list, b, 2, 2);
        break;
    case SUB_L0_8x4:
        mvd<b_count>(h, cb, i_list, b, 2, 1);
        mvd<b_count>(h, cb, i_list, b + 2, 2, 1);
        break;
    case SUB_L0_4x8:
        mvd<b_count>(h, cb, i_list, b, 1, 2);
        mvd<b_count>(h, cb, i_list, b + 1, 1, 2);
        break;
    case SUB_L0_4x4:
        for (int k = 0; k < 4; k++)
            mvd<b_count>(h, cb, i_list, b + k, 1, 1);
        break;
    }
}

// Bin strings: 8x8 is 1, 8x4 is 0 0, 4x8 is 0 1 1 and 4x4 is 0 1 0.
template <bool b_count>
void sub_p_partition(ovik_cabac *cb, int i_sub)
{
    switch (i_sub) {
    case SUB_L0_8x8:
        put<b_count>(cb, 21, 1);
        break;
    case SUB_L0_8x4:
        put<b_count>(cb, 21, 0);
        put<b_count>(cb, 22, 0);
        break;
    case SUB_L0_4x8:
        put<b_count>(cb, 21, 0);
        put<b_count>(cb, 22, 1);
        put<b_count>(cb, 23, 1);
        break;
    case SUB_L0_4x4:
        put<b_count>(cb, 21, 0);
        put<b_count>(cb, 22, 1);
        put<b_count>(cb, 23, 0);
        break;
    }
}

template <bool b_count>
void sub_b_partition(ovik_cabac *cb, int i_sub)
{
    // Element 0 of a row is the number of bins and the bins follow from element 1, hence the loop
    // below that runs up to and including n.
    const uint8_t *bits = part_bits[i_sub];
    const int n = bits[0];
    put<b_count>(cb, 36, bits[1]);
    if (n == 1)
        return;
    put<b_count>(cb, 37, bits[2]);
    // In a string of three bins the last one uses context 39. In longer ones the third bin uses 38
    // and those after it 39.
    if (n == 3) {
        put<b_count>(cb, 39, bits[3]);
        return;
    }
    put<b_count>(cb, 38, bits[3]);
    for (int k = 4; k <= n; k++)
        put<b_count>(cb, 39, bits[k]);
}

// Partitions of P_L0 and the B list pairs: 16x16, 16x8, 8x16.
inline int partition_count(int i_partition) { return i_partition == PART_16x16 ? 1 : 2; }
inline int partition_block(int i_partition, int i_part)
{
    // Index of the partition's first 4x4 block in coding order: 8 starts the lower half and 4 the
    // right half.
    return i_part == 0 ? 0 : i_partition == PART_16x8 ? 8 : 4;
}
// Width and height are in units of 4x4 blocks, as mvd and the vector cache expect.
inline int partition_width(int i_partition) { return i_partition == PART_8x16 ? 2 : 4; }
inline int partition_height(int i_partition) { return i_partition == PART_16x8 ? 2 : 4; }

// Everything between the type and the pattern.
template <bool b_count>
void mb_prediction(ovik_encoder *h, ovik_cabac *cb)
{
    ovik_mb &mb = h->mb;
    const int i_mb_type = mb.i_type;
    switch (i_mb_type) {
    case I_4x4:
    case I_8x8: {
        // Intra macroblocks send the transform flag here, ahead of the modes, since it decides
        // whether 4 or 16 modes follow. Inter macroblocks send it after the pattern, in
        // macroblock_residual.
        if (h->pps->b_transform_8x8_mode)
            put<b_count>(cb, 399 + mb.cache.i_neighbor_transform_size, mb.b_transform_8x8);
        const int di = i_mb_type == I_8x8 ? 4 : 1;
        for (int i = 0; i < 16; i += di)
            intra_mode<b_count>(h, cb, i, mb.cache.intra4x4_pred_mode[ovik_scan8[i]]);
        intra_chroma_mode<b_count>(h, cb);
        break;
    }
    case I_16x16:
        intra_chroma_mode<b_count>(h, cb);
        break;

    case P_L0: {
        const int i_partition = mb.i_partition;
        if (i_partition != PART_16x16 && i_partition != PART_16x8 && i_partition != PART_8x16)
            break;
        const int n = partition_count(i_partition);
        // With a single reference the index can only be 0 and is left out. Otherwise the indices
        // of all partitions come before the first vector difference, which is why there are two
        // loops.
        if (mb.pic.i_fref[0] > 1)
            for (int p = 0; p < n; p++)
                ref_idx<b_count>(h, cb, 0, partition_block(i_partition, p));
        for (int p = 0; p < n; p++)
            mvd<b_count>(h, cb, 0, partition_block(i_partition, p), partition_width(i_partition),
                         partition_height(i_partition));
        break;
    }

    case P_8x8:
        for (int i8 = 0; i8 < 4; i8++)
            sub_p_partition<b_count>(cb, mb.i_sub_partition[i8]);
        // Unlike CAVLC there is no all-zero shortcut: all four are coded.
        if (mb.pic.i_fref[0] > 1)
            for (int i8 = 0; i8 < 4; i8++)
                ref_idx<b_count>(h, cb, 0, 4 * i8);
        // The vectors come last, after every sub-type and reference index.
        for (int i8 = 0; i8 < 4; i8++)
            mb8x8_mvd<b_count>(h, cb, 0, i8);
        break;

    case B_8x8:
        for (int i8 = 0; i8 < 4; i8++)
            sub_b_partition<b_count>(cb, mb.i_sub_partition[i8]);
        // The order is list 0 indices, list 1 indices, list 0 vectors, list 1 vectors. Each list
        // has its own test for more than one reference, and sub-blocks that do not use the list
        // send nothing for it.
        for (int i_list = 0; i_list < 2; i_list++)
            if (mb.pic.i_fref[i_list] > 1)
                for (int i8 = 0; i8 < 4; i8++)
                    if (ovik_mb_partition_listX_table[i_list][mb.i_sub_partition[i8]])
                        ref_idx<b_count>(h, cb, i_list, 4 * i8);
        for (int i_list = 0; i_list < 2; i_list++)
            for (int i8 = 0; i8 < 4; i8++)
                mb8x8_mvd<b_count>(h, cb, i_list, i8);
        break;

    case B_DIRECT:
    case I_PCM:
        break;

    default: {
        // The B list pairs.
        const int i_partition = mb.i_partition;
        const int n = partition_count(i_partition);
        // Indexed by list, type and partition: whether that partition is predicted from that list.
        const int8_t(*uses[2])[2] = {ovik_mb_type_list0_table, ovik_mb_type_list1_table};
        for (int i_list = 0; i_list < 2; i_list++)
            if (mb.pic.i_fref[i_list] > 1)
                for (int p = 0; p < n; p++)
                    if (uses[i_list][i_mb_type][p])
                        ref_idx<b_count>(h, cb, i_list, partition_block(i_partition, p));
        for (int i_list = 0; i_list < 2; i_list++)
            for (int p = 0; p < n; p++)
                if (uses[i_list][i_mb_type][p])
                    mvd<b_count>(h, cb, i_list, partition_block(i_partition, p), partition_width(i_partition),
                                 partition_height(i_partition));
        break;
    }
    }
}

// ---- Pattern, transform flag, QP difference ----

template <bool b_count>
void cbp_luma(ovik_encoder *h, ovik_cabac *cb)
{
    const ovik_mb &mb = h->mb;
    const int cbp = mb.i_cbp_luma;
    // Pattern bits of the left / top neighbours' blocks: an absent neighbour
    // counts as coded.
    const int left = left_available(mb) ? mb.cbp[mb.i_mb_xy - 1] : 0xf;
    const int top = top_available(mb) ? mb.cbp[mb.i_mb_top_xy] : 0xf;
    // Blocks 1 and 3 find their left neighbour, and 2 and 3 their top one, inside this pattern.
    // With pattern 5, no left neighbour and a top pattern of 0, the contexts are 75, 75, 73, 75
    // and the bins 1, 0, 1, 0. A neighbour that is not coded raises the context.
    for (int k = 0; k < 4; k++) {
        const int a = (k & 1) ? (cbp >> (k - 1)) & 1 : (left >> (k + 1)) & 1;
        const int b = (k & 2) ? (cbp >> (k - 2)) & 1 : (top >> (k + 2)) & 1;
        put<b_count>(cb, 73 + (1 - a) + 2 * (1 - b), (cbp >> k) & 1);
    }
}

template <bool b_count>
void cbp_chroma(ovik_encoder *h, ovik_cabac *cb)
{
    const ovik_mb &mb = h->mb;
    const int left = left_available(mb) ? (mb.cbp[mb.i_mb_xy - 1] >> 4) & 3 : 0;
    const int top = top_available(mb) ? (mb.cbp[mb.i_mb_top_xy] >> 4) & 3 : 0;
    const int c = mb.i_cbp_chroma;
    // The first bin says whether there is any chroma, the second whether it includes AC. With left
    // 2, top 0 and own value 1, bin 1 goes to context 78 and bin 0 to context 82.
    put<b_count>(cb, 77 + (left != 0) + 2 * (top != 0), c != 0);
    if (c)
        put<b_count>(cb, 81 + (left == 2) + 2 * (top == 2), c == 2);
}

template <bool b_count>
void qp_delta(ovik_encoder *h, ovik_cabac *cb)
{
    // The entry of mb.cbp for this macroblock must be stored before the call, because the test
    // below reads it rather than the separate luma and chroma patterns. It also holds the DC
    // flags, so an I_16x16 with only DC coefficients still sends its difference.
    ovik_mb &mb = h->mb;
    int d = mb.i_qp - mb.i_last_qp;
    if (mb.i_type == I_16x16 && !mb.cbp[mb.i_mb_xy]) {
        // Nothing is coded: the QP stays the previous one.
        if (!b_count)
            mb.i_qp = mb.i_last_qp;
        d = 0;
    }
    const int prev = mb.i_mb_prev_xy;
    // The mask keeps the luma and chroma pattern bits and drops the DC flags above them. The
    // context is raised only if the previous macroblock in coding order changed the QP and had
    // something coded.
    const int inc = mb.i_last_dqp && (mb.type[prev] == I_16x16 || (mb.cbp[prev] & 0x3f));
    if (d == 0) {
        put<b_count>(cb, 60 + inc, 0);
        return;
    }
    // Signed to unsigned, taken modulo 52 into -26..25.
    int v = d > 0 ? 2 * d - 1 : -2 * d;
    // A step of +30 maps to 59 and then to 103 - 59 = 44, the code of -22, which is the same QP
    // modulo 52. The value 52 is the code of -26, already in range, and has to be left alone.
    if (v >= 51 && v != 52)
        v = 103 - v;
    put<b_count>(cb, 60 + inc, 1);
    int ctx = 62;
    // Unary again: v ones and a closing zero, with the first one already sent. The second bin uses
    // context 62 and all later ones 63.
    for (int k = 1; k < v; k++) {
        put<b_count>(cb, ctx, 1);
        ctx = 63;
    }
    put<b_count>(cb, ctx, 0);
}

// Whether the 8x8-transform flag is sent with an inter macroblock.
inline bool transform_flag_sent(ovik_encoder *h)
{
    if (!h->mb.i_cbp_luma)
        return false;
    const int i_tab = partition_tab[h->mb.i_type];
    return i_tab == 1 ? h->pps->b_transform_8x8_mode : i_tab == 2 && ovik_mb_transform_8x8_allowed(h);
}

// ---- Residual ----

// Context increment of coded_block_flag from the left and top blocks.
int cbf_ctx_inc(ovik_encoder *h, int i_cat, int i_idx)
{
    const ovik_mb &mb = h->mb;
    // An absent neighbour counts as coded around an intra macroblock.
    const int absent = ovik_mb_is_intra(mb.i_type);
    int a, b;
    if (i_cat == DCT_LUMA_DC || i_cat == DCT_CHROMA_DC) {
        // In the stored pattern, bits 0 to 3 are luma, 4 and 5 chroma, 8 the luma DC flag and 9
        // and 10 the DC flags of the two chroma planes.
        const int bit = i_cat == DCT_LUMA_DC ? 8 : 9 + i_idx;
        a = left_available(mb) ? (mb.cbp[mb.i_mb_xy - 1] >> bit) & 1 : absent;
        b = top_available(mb) ? (mb.cbp[mb.i_mb_top_xy] >> bit) & 1 : absent;
    } else {
        const int s8 = ovik_scan8[i_idx];
        const int na = mb.cache.nnz[s8 - 1], nb = mb.cache.nnz[s8 - 8];
        // The value 0x80 in the cache marks a block that is not available and must not be read as
        // a coefficient count.
        a = na == 0x80 ? absent : na != 0;
        b = nb == 0x80 ? absent : nb != 0;
    }
    return a + 2 * b;
}

template <bool b_count>
void block_residual(ovik_encoder *h, ovik_cabac *cb, int i_cat, int i_idx, const int16_t *l, int i_count)
{
    const int field = h->mb.b_interlaced;
    const int i_last = last_nonzero(l, i_count);
    // An 8x8 luma block has no coded flag of its own, as its pattern bit already stands for it; if
    // it is all zero, no bins at all come out of this routine. Other categories have four contexts
    // each, chosen by the left and top blocks.
    if (i_cat != DCT_LUMA_8x8) {
        const int ctx = 85 + 4 * i_cat + cbf_ctx_inc(h, i_cat, i_idx);
        if (i_last < 0) {
            put<b_count>(cb, ctx, 0);
            return;
        }
        put<b_count>(cb, ctx, 1);
    }

    // Significance map; a coefficient at the last position is implied.
    const int sig = significant_coeff_flag_offset[field][i_cat];
    const int last = last_coeff_flag_offset[field][i_cat];
    // The loop stops at the last non-zero coefficient or one short of the end. With 16
    // coefficients and the last at 15 it covers 0 to 14, every last flag sent is 0, and the
    // decoder concludes that position 15 is non-zero.
    const int i_end = i_last < i_count - 1 ? i_last : i_count - 2;
    for (int i = 0; i <= i_end; i++) {
        // 64 positions share a smaller set of contexts through tables; in shorter blocks the
        // position itself is the increment.
        const int sig_inc = i_cat == DCT_LUMA_8x8 ? significant_coeff_flag_offset_8x8[field][i] : i;
        const int last_inc = i_cat == DCT_LUMA_8x8 ? last_coeff_flag_offset_8x8[i] : i;
        if (!l[i]) {
            put<b_count>(cb, sig + sig_inc, 0);
            continue;
        }
        // The last flag follows only a significant coefficient. Once it is 1 the map ends, which
        // is why i_end may equal i_last.
        put<b_count>(cb, sig + sig_inc, 1);
        put<b_count>(cb, last + last_inc, i == i_last);
    }

    // Levels, highest frequency first.
    const int lvl = coeff_abs_level_m1_offset[i_cat];
    int state = 0;
    for (int i = i_last; i >= 0; i--) {
        if (!l[i])
            continue;
        // The magnitude less one is sent, since a zero was already excluded by the map. The unary
        // part stops at 14 ones and the excess goes to bypass bins: magnitude 3 gives 1, 1, 0,
        // while 16 gives fourteen ones and the suffix 1.
        const int a = std::abs(l[i]) - 1;
        const int p = a < 14 ? a : 14;
        put<b_count>(cb, lvl + coeff_abs_level1_ctx[state], p > 0);
        if (b_count) {
            // The rest of the prefix and the sign, from the size table.
            const int ctx = lvl + coeff_abs_levelgt1_ctx[state];
            const int st = cb->state[ctx];
            // The later prefix bins share one context, so a lookup by prefix length and state
            // gives their total cost, and a second one the state they leave behind. That state
            // must be stored, or the following levels would be priced wrongly.
            cb->i_bits_q8 += cabac_size_unary[p][st];
            cb->state[ctx] = cabac_transition_unary[p][st];
            if (p == 14)
                ovik_cabac_size_ue_bypass(cb, 0, a - 14);
        } else if (p > 0) {
            const int ctx = lvl + coeff_abs_levelgt1_ctx[state];
            for (int k = 1; k < p; k++)
                put<b_count>(cb, ctx, 1);
            if (p < 14)
                put<b_count>(cb, ctx, 0);
            else
                put_ue_bypass<b_count>(cb, 0, a - 14);
        }
        // When counting, the sign is already part of the table's cost.
        if (!b_count)
            put_bypass<b_count>(cb, l[i] < 0);
        // The new state depends on this level alone and the state before it, so levels must be
        // visited in exactly this order for encoder and decoder to choose the same contexts.
        state = coeff_abs_level_transition[p > 0][state];
    }
}

template <bool b_count>
void chroma_residual(ovik_encoder *h, ovik_cabac *cb)
{
    const int c = h->mb.i_cbp_chroma;
    if (!c)
        return;
    // The DC blocks of both planes come before any AC block, and are sent for either non-zero
    // chroma pattern.
    block_residual<b_count>(h, cb, DCT_CHROMA_DC, 0, h->dct.chroma_dc[0], 4);
    block_residual<b_count>(h, cb, DCT_CHROMA_DC, 1, h->dct.chroma_dc[1], 4);
    // Blocks 16 to 19 belong to the first chroma plane and 20 to 23 to the second. The DC
    // coefficient was sent separately, so coding starts at the second coefficient with 15 left.
    if (c == 2)
        for (int i = 16; i < 24; i++)
            block_residual<b_count>(h, cb, DCT_CHROMA_AC, i, h->dct.chroma4x4[i - 16] + 1, 15);
}

template <bool b_count>
void luma8x8_residual(ovik_encoder *h, ovik_cabac *cb, int i8)
{
    // The transform flag decides whether one block of 64 coefficients or four of 16 are coded.
    // Either way the caller has already checked the pattern bit.
    if (h->mb.b_transform_8x8)
        block_residual<b_count>(h, cb, DCT_LUMA_8x8, i8, h->dct.luma8x8[i8], 64);
    else
        for (int i = 4 * i8; i < 4 * i8 + 4; i++)
            block_residual<b_count>(h, cb, DCT_LUMA_4x4, i, h->dct.luma4x4[i], 16);
}

// The layer from the pattern on.
template <bool b_count>
void macroblock_residual(ovik_encoder *h, ovik_cabac *cb)
{
    ovik_mb &mb = h->mb;
    const int i_mb_type = mb.i_type;

    if (i_mb_type != I_16x16) {
        cbp_luma<b_count>(h, cb);
        cbp_chroma<b_count>(h, cb);
    }
    // This must follow the pattern, because the flag is sent only when some luma is coded.
    if (!ovik_mb_is_intra(i_mb_type) && transform_flag_sent(h))
        put<b_count>(cb, 399 + mb.cache.i_neighbor_transform_size, mb.b_transform_8x8);

    // I_16x16 always sends a QP difference, even with an empty pattern, since its DC block is
    // always present in the syntax.
    if (mb.i_cbp_luma || mb.i_cbp_chroma || i_mb_type == I_16x16)
        qp_delta<b_count>(h, cb);

    if (i_mb_type == I_16x16) {
        // The DC block is coded whatever the pattern says, and its coded flag covers the case
        // where it is all zero. The AC blocks depend on the luma pattern and leave out their first
        // coefficient.
        block_residual<b_count>(h, cb, DCT_LUMA_DC, 0, h->dct.luma16x16_dc, 16);
        if (mb.i_cbp_luma)
            for (int i = 0; i < 16; i++)
                block_residual<b_count>(h, cb, DCT_LUMA_AC, i, h->dct.luma4x4[i] + 1, 15);
    } else {
        for (int i8 = 0; i8 < 4; i8++)
            if (mb.i_cbp_luma & (1 << i8))
                luma8x8_residual<b_count>(h, cb, i8);
    }
    chroma_residual<b_count>(h, cb);
}

} // namespace

// Codes the skip flag that precedes the macroblock layer. It writes to the encoder's own coder and
// has no counting form. The context base is 11 for P slices and 24 for others, raised by one for
// each available neighbour that is not skipped.
void ovik_cabac_mb_skip(ovik_encoder *h, int b_skip)
{
    const ovik_mb &mb = h->mb;
    const int ctx = (h->sh.i_type == SLICE_TYPE_P ? 11 : 24) +
                    (left_available(mb) && !ovik_mb_is_skip(mb.i_mb_type_left)) +
                    (top_available(mb) && !ovik_mb_is_skip(mb.i_mb_type_top));
    ovik_cabac_encode_decision_c(&h->cabac_coder, ctx, b_skip);
}

void ovik::block_residual_write_cabac(ovik_encoder *h, ovik_cabac *cb, int i_cat, int i_idx, const int16_t *l,
                                int i_count)
{
    block_residual<false>(h, cb, i_cat, i_idx, l, i_count);
}

// The count is added to cb->i_bits_q8 and the context states in cb move as they would in coding,
// so a caller that is only trying something out needs a coder state it can discard or restore.
void ovik::block_residual_size_cabac(ovik_encoder *h, ovik_cabac *cb, int i_cat, int i_idx, const int16_t *l,
                               int i_count)
{
    block_residual<true>(h, cb, i_cat, i_idx, l, i_count);
}

// Writes one macroblock that is not skipped: type, prediction, then residual. The bits up to the
// pattern are booked as i_mv_bits and the rest as i_tex_bits. The coefficients, pattern, modes,
// vectors and neighbour caches must be final, since the residual step may still set mb.i_qp but
// nothing else is decided here.
void ovik_macroblock_write_cabac(ovik_encoder *h, ovik_cabac *cb)
{
    ovik_mb &mb = h->mb;
    // Unlike CAVLC the field flag counts as a header bin.
    const int i_start = ovik_cabac_pos(cb);
    mb_type<false>(h, cb);

    if (mb.i_type == I_PCM) {
        // The flush left the coder byte-aligned: the samples follow as they
        // stand, then the coder starts again with its contexts unchanged.
        const int i_header_end = ovik_cabac_pos(cb);
        h->stat.frame.i_mv_bits += i_header_end - i_start;
        // The raw samples are written straight through the coder's output pointer, which each step
        // advances by one row: 256 luma bytes, then 64 for each chroma plane. The buffer must have
        // room for all 384.
        for (int y = 0; y < 16; y++, cb->p += 16)
            std::memcpy(cb->p, mb.pic.p_fenc[0] + y * FENC_STRIDE, 16);
        for (int ch = 1; ch < 3; ch++)
            for (int y = 0; y < 8; y++, cb->p += 8)
                std::memcpy(cb->p, mb.pic.p_fenc[ch] + y * FENC_STRIDE, 8);
        ovik_cabac_encode_restart(cb);
        // Raw samples decode to exactly the source, so the reconstruction used for later
        // prediction is a plain copy.
        h->mc_ops.copy[PIXEL_16x16](mb.pic.p_fdec[0], FDEC_STRIDE, mb.pic.p_fenc[0], FENC_STRIDE, 16);
        h->mc_ops.copy[PIXEL_8x8](mb.pic.p_fdec[1], FDEC_STRIDE, mb.pic.p_fenc[1], FENC_STRIDE, 8);
        h->mc_ops.copy[PIXEL_8x8](mb.pic.p_fdec[2], FDEC_STRIDE, mb.pic.p_fenc[2], FENC_STRIDE, 8);
        h->stat.frame.i_tex_bits += ovik_cabac_pos(cb) - i_header_end;
        return;
    }

    mb_prediction<false>(h, cb);
    const int i_header_end = ovik_cabac_pos(cb);
    h->stat.frame.i_mv_bits += i_header_end - i_start;
    macroblock_residual<false>(h, cb);
    h->stat.frame.i_tex_bits += ovik_cabac_pos(cb) - i_header_end;
}

// Counting twin of ovik_macroblock_write_cabac, in units of 1/256 bit. It leaves the statistics
// and mb.i_qp alone, but does overwrite the cached vector differences and the context states in
// cb.
void ovik_macroblock_size_cabac(ovik_encoder *h, ovik_cabac *cb)
{
    mb_type<true>(h, cb);
    // 384 samples of 8 bits come to 3072 bits, or 786432 in units of 1/256 bit.
    if (h->mb.i_type == I_PCM) {
        // The flush ends on a byte boundary whose padding is not known here.
        cb->i_bits_q8 += 256 * 8 * 384;
        return;
    }
    mb_prediction<true>(h, cb);
    macroblock_residual<true>(h, cb);
}

// Adds the cost of one partition during mode decision: its vector differences, the luma of the 8x8
// blocks it covers and their chroma AC. Types, sub-types and reference indices add nothing here.
// i8 is the first 8x8 block of the partition and i_pixel its size.
void ovik_partition_size_cabac(ovik_encoder *h, ovik_cabac *cb, int i8, int i_pixel)
{
    const ovik_mb &mb = h->mb;
    const int i_mb_type = mb.i_type;
    if (i_mb_type == P_L0 || (i_mb_type >= B_L0_L0 && i_mb_type <= B_BI_BI)) {
        // The second partition starts at 8x8 block 1 (8x16) or 2 (16x8).
        const int i_part = i8 != 0;
        const int i_partition = mb.i_partition;
        // The usage tables also have an entry for P_L0, so P and B macroblocks share this loop.
        for (int i_list = 0; i_list < 2; i_list++) {
            const int8_t(*uses)[2] = i_list ? ovik_mb_type_list1_table : ovik_mb_type_list0_table;
            if (uses[i_mb_type][i_part])
                mvd<true>(h, cb, i_list, 4 * i8, partition_width(i_partition), partition_height(i_partition));
        }
    } else if (i_mb_type == P_8x8) {
        mb8x8_mvd<true>(h, cb, 0, i8);
    } else if (i_mb_type == B_8x8) {
        mb8x8_mvd<true>(h, cb, 0, i8);
        mb8x8_mvd<true>(h, cb, 1, i8);
    } else {
        ovik_log(h, OVIK_LOG_ERROR, "invalid/unhandled mb_type %d\n", i_mb_type);
        return;
    }

    const int i_blocks = i_pixel == PIXEL_8x8 ? 1 : 2;
    // A 16x8 partition covers i8 and the block to its right, and an 8x16 one i8 and the block
    // below: starting at 1, the latter visits blocks 1 and 3.
    const int i_step = i_pixel == PIXEL_16x8 ? 1 : 2;
    for (int j = 0, b8 = i8; j < i_blocks; j++, b8 += i_step) {
        if (mb.i_cbp_luma & (1 << b8))
            luma8x8_residual<true>(h, cb, b8);
        // Each 8x8 luma block corresponds to one 4x4 block in each chroma plane. The AC is counted
        // without asking the chroma pattern, so an all-zero block still costs its coded flag.
        block_residual<true>(h, cb, DCT_CHROMA_AC, 16 + b8, h->dct.chroma4x4[b8] + 1, 15);
        block_residual<true>(h, cb, DCT_CHROMA_AC, 20 + b8, h->dct.chroma4x4[4 + b8] + 1, 15);
    }
}

// Counts one piece of a P 8x8 block that is split further: its vector difference in list 0 and the
// luma of the one or two 4x4 blocks it covers. Chroma and the sub-type are not included.
void ovik_subpartition_size_cabac(ovik_encoder *h, ovik_cabac *cb, int i4, int i_pixel)
{
    const int w = i_pixel == PIXEL_8x4 ? 2 : 1;
    const int hh = i_pixel == PIXEL_4x8 ? 2 : 1;
    block_residual<true>(h, cb, DCT_LUMA_4x4, i4, h->dct.luma4x4[i4], 16);
    // The size is in 4x4 blocks, so PIXEL_4x4 gives 1 by 1. The second block, if there is one,
    // lies to the right for 8x4 and below for 4x8.
    mvd<true>(h, cb, 0, i4, w, hh);
    if (i_pixel == PIXEL_8x4)
        block_residual<true>(h, cb, DCT_LUMA_4x4, i4 + 1, h->dct.luma4x4[i4 + 1], 16);
    else if (i_pixel == PIXEL_4x8)
        block_residual<true>(h, cb, DCT_LUMA_4x4, i4 + 2, h->dct.luma4x4[i4 + 2], 16);
}

// Cost of one candidate mode for a 4x4 block: the mode bins plus the coefficients that this mode
// left in h->dct, which must therefore be transformed and quantised before the call.
void ovik_partition_i4x4_size_cabac(ovik_encoder *h, ovik_cabac *cb, int i4, int i_mode)
{
    intra_mode<true>(h, cb, i4, i_mode);
    block_residual<true>(h, cb, DCT_LUMA_4x4, i4, h->dct.luma4x4[i4], 16);
}

void ovik_partition_i8x8_size_cabac(ovik_encoder *h, ovik_cabac *cb, int i8, int i_mode)
{
    // Modes are addressed by 4x4 block, so 8x8 block 2 takes its prediction at index 8.
    intra_mode<true>(h, cb, 4 * i8, i_mode);
    block_residual<true>(h, cb, DCT_LUMA_8x8, i8, h->dct.luma8x8[i8], 64);
}

// Cost of a chroma mode candidate: the mode, the chroma pattern and the coefficients.
// mb.i_chroma_pred_mode, mb.i_cbp_chroma and the chroma coefficients must belong to the candidate
// being tried.
void ovik_i8x8_chroma_size_cabac(ovik_encoder *h, ovik_cabac *cb)
{
    intra_chroma_mode<true>(h, cb);
    cbp_chroma<true>(h, cb);
    chroma_residual<true>(h, cb);
}

// Macroblock encoding: transform, quantisation and reconstruction of every
// macroblock type, the skip probe and the noise-reduction update.
//
// Levels are stored in transmission order (the zigzag primitives scan them);
// the transform-domain blocks stay on the stack for the reconstruction. Every
// level that goes to the store is one the stream can carry: with CAVLC below
// High profile the escape limits them, and ovik_cavlc_level_fit lowers the
// few that would not fit before the block is reconstructed, so the decoder
// rebuilds exactly our reconstruction.
#include "encoder/macroblock.h"

#include "common/common.h"
#include "encoder/analyse.h"
#include "encoder/cavlc.h"
#include "encoder/rdo.h"

namespace {

// Stops at the first non-zero value. The count may span neighbouring arrays: 8 takes in the DC
// levels of both chroma planes, and 4 * 16 the four luma blocks of a quadrant, so those arrays
// must stay adjacent in h->dct.
inline bool array_nonzero(const int16_t *v, int n)
{
    for (int i = 0; i < n; i++)
        if (v[i])
            return true;
    return false;
}

// The quantisers of the block encoders: the trellis quantiser when
// mb.i_trellis is set, which needs the block category, the intra flag and
// the block index; else the quantisation primitives.
inline void quant_4x4(ovik_encoder *h, int16_t dct[16], int i_cat, int i_qp, int i_ctx_block_cat, int b_intra,
                      int idx)
{
    // Both paths quantise in place: dct goes in as coefficients and comes out as levels still in
    // transform order. That is why callers scan it afterwards and can dequantise the same array
    // for the reconstruction.
    if (h->mb.i_trellis)
        ovik_quant_4x4_trellis(h, dct, i_cat, i_qp, i_ctx_block_cat, b_intra, idx);
    else
        h->quant_ops.quant_4x4(dct, h->quant4_mf[i_cat][i_qp], h->quant4_bias[i_cat][i_qp]);
}
inline void quant_8x8(ovik_encoder *h, int16_t dct[64], int i_cat, int i_qp, int b_intra, int idx)
{
    if (h->mb.i_trellis)
        ovik_quant_8x8_trellis(h, dct, i_cat, i_qp, b_intra, idx);
    else
        h->quant_ops.quant_8x8(dct, h->quant8_mf[i_cat][i_qp], h->quant8_bias[i_cat][i_qp]);
}
// DC quantisers: one factor and offset for all, from position 0 (halved and doubled).
inline void quant_dc_4x4(ovik_encoder *h, int16_t dct[16], int i_cat, int i_qp)
{
    // Halving the factor while doubling the offset leaves their product almost unchanged, so the
    // rounding share stays the same at twice the step: 13107 and 10 become 6553 and 20, with
    // products 131070 and 131060. The trellis gets a fixed intra flag of 1 because the only caller
    // is the intra 16x16 encoder.
    if (h->mb.i_trellis)
        ovik_quant_dc_trellis(h, dct, i_cat, i_qp, DCT_LUMA_DC, 1);
    else
        h->quant_ops.quant_4x4_dc(dct, h->quant4_mf[i_cat][i_qp][0] >> 1, h->quant4_bias[i_cat][i_qp][0] << 1);
}
inline void quant_dc_2x2(ovik_encoder *h, int16_t dct[4], int i_cat, int i_qp, int b_intra)
{
    if (h->mb.i_trellis)
        ovik_quant_dc_trellis(h, dct, i_cat, i_qp, DCT_CHROMA_DC, b_intra);
    else
        h->quant_ops.quant_2x2_dc(dct, h->quant4_mf[i_cat][i_qp][0] >> 1, h->quant4_bias[i_cat][i_qp][0] << 1);
}

// Keeps the scanned levels [i_start, i_start + i_count) codable, and mirrors
// any level lowered into the transform-domain block `dct` (scan 4x4 of the
// zigzag table in force) that the reconstruction dequantises.
inline void keep_codable(ovik_encoder *h, int16_t *level, int16_t *dct, int i_start, int i_count)
{
    // A zero return means no level was lowered, so dct still agrees with the scanned levels and
    // needs no copy.
    if (!ovik_cavlc_level_fit(h, level + i_start, i_count))
        return;
    const uint8_t *scan = ovik_zigzag_scan4[h->param.b_interlaced ? 1 : 0];
    // The whole range is copied back, as unchanged levels only overwrite themselves. With i_start
    // 1 the DC position is left alone, which the AC blocks need because their DC travels
    // separately.
    for (int i = i_start; i < i_start + i_count; i++)
        dct[scan[i]] = level[i];
}

// The 2x2 transform of the chroma DCs (blocks top-left, top-right,
// bottom-left, bottom-right), in int16 arithmetic; the DCs leave the blocks.
inline void chroma_dc_forward(int16_t dc[4], int16_t dct[4][16])
{
    // All four DCs are read before the blocks are cleared. DCs of 10, 6, 4 and 0 give a sum of 20,
    // a left-right difference of 8, a top-bottom difference of 12 and a diagonal term of 0.
    const int16_t d0 = dct[0][0], d1 = dct[1][0], d2 = dct[2][0], d3 = dct[3][0];
    // A DC left in place would be quantised a second time among the AC levels and would make the
    // AC block look coded.
    for (int k = 0; k < 4; k++)
        dct[k][0] = 0;
    dc[0] = (int16_t)(d0 + d1 + d2 + d3);
    dc[1] = (int16_t)((int16_t)(d0 - d1) + (int16_t)(d2 - d3));
    dc[2] = (int16_t)((int16_t)(d0 + d1) - (int16_t)(d2 + d3));
    dc[3] = (int16_t)((int16_t)(d0 - d1) - (int16_t)(d2 - d3));
}

// Inverse 2x2 transform with dequantisation into position 0 of each block.
// Below QP 30 the product is shifted right without rounding.
inline void chroma_dc_inverse(ovik_encoder *h, int16_t dct[4][16], const int16_t c[4], int i_cat, int i_qp)
{
    // The sums come out in block order: top-left, top-right, bottom-left, bottom-right. Feeding
    // back 20, 8, 12 and 0 gives 40, 24, 16 and 0, four times the original DCs; the scaling below
    // has to absorb that gain.
    const int s[4] = {c[0] + c[1] + c[2] + c[3], c[0] - c[1] + c[2] - c[3], c[0] + c[1] - c[2] - c[3],
                      c[0] - c[1] - c[2] + c[3]};
    const int dmf = h->dequant4_mf[i_cat][i_qp % 6][0];
    // The table covers six QPs and each further six doubles the step. QP 36 gives 1, so the factor
    // is shifted left by one; QP 30 gives 0 and takes the other branch with a shift of nothing; QP
    // 24 gives -1, a right shift by one.
    const int i_qbits = i_qp / 6 - 5;
    for (int k = 0; k < 4; k++)
        dct[k][0] = (int16_t)(i_qbits > 0 ? s[k] * (dmf << i_qbits) : (s[k] * dmf) >> -i_qbits);
}

// Records a macroblock without residual: empty pattern, no non-zero flags, and an empty entry in
// the per-macroblock array. The levels in h->dct are not cleared, so they mean nothing once this
// has run.
inline void skip_step(ovik_encoder *h)
{
    h->mb.i_cbp_luma = 0;
    h->mb.i_cbp_chroma = 0;
    std::memset(h->mb.cache.nnz, 0, sizeof h->mb.cache.nnz);
    h->mb.cbp[h->mb.i_mb_xy] = 0;
}

// Limits only the vector used to fetch samples. The cached vector keeps its value, so comparisons
// with the skip vector still see the unclipped one.
inline void clipped_mv(const ovik_encoder *h, const int16_t mv[2], int *mvx, int *mvy)
{
    *mvx = clip3(mv[0], h->mb.mv_min[0], h->mb.mv_max[0]);
    *mvy = clip3(mv[1], h->mb.mv_min[1], h->mb.mv_max[1]);
}

// Skip prediction from list-0 reference 0: luma and both chroma planes.
void mc_skip(ovik_encoder *h, int mvx, int mvy, bool b_luma, bool b_chroma)
{
    // Entries 4 and 5 of the reference's plane list are the chroma planes. Luma and chroma can be
    // asked for separately, so the skip probe can test luma before it spends any time on chroma.
    uint8_t *const *ref = h->mb.pic.p_fref[0][0];
    if (b_luma)
        h->mc_ops.mc_luma(h->mb.pic.p_fdec[0], FDEC_STRIDE, ref, h->mb.pic.i_stride[0], mvx, mvy, 16, 16);
    if (b_chroma)
        for (int ch = 0; ch < 2; ch++)
            h->mc_ops.mc_chroma(h->mb.pic.p_fdec[1 + ch], FDEC_STRIDE, ref[4 + ch], h->mb.pic.i_stride[1 + ch], mvx,
                                mvy, 8, 8);
}

// Expects the prediction in the reconstruction scratch. The AC levels of the sixteen blocks are
// coded first, while their DCs are collected into a 4x4 block with a transform and quantiser of
// its own; the two parts meet again just before the inverse transform.
void mb_encode_i16x16(ovik_encoder *h, int i_qp)
{
    uint8_t *p_src = h->mb.pic.p_fenc[0];
    uint8_t *p_dst = h->mb.pic.p_fdec[0];
    alignas(16) int16_t dct4x4[16][16];
    alignas(16) int16_t dct_dc4x4[16];

    if (h->mb.b_lossless) {
        // The DCs go to the DC block in transposed order: the bypassed
        // transform leaves them where the decoder's matrix has them.
        for (int i = 0; i < 16; i++) {
            // The levels arrive already scanned, and position 0 is the DC in either order. It
            // moves to the DC block and is cleared here, so that luma4x4 holds AC levels only, as
            // in the lossy path.
            h->zigzag_ops.sub_4x4(h->dct.luma4x4[i], p_src + block_idx_xy_fenc[i], p_dst + block_idx_xy_fdec[i]);
            dct_dc4x4[block_idx_yx_1d[i]] = h->dct.luma4x4[i][0];
            h->dct.luma4x4[i][0] = 0;
        }
        h->zigzag_ops.scan_4x4(h->dct.luma16x16_dc, dct_dc4x4);
        return;
    }

    h->dct_ops.sub16x16_dct(dct4x4, p_src, p_dst);
    for (int i = 0; i < 16; i++) {
        // block_idx_xy_1d turns the coding order of the blocks into their place in the DC matrix;
        // the loop at the end uses the same index to bring each DC home. The DC is cleared before
        // quantisation so that it cannot appear among the AC levels.
        dct_dc4x4[block_idx_xy_1d[i]] = dct4x4[i][0];
        dct4x4[i][0] = 0;
        quant_4x4(h, dct4x4[i], CQM_4IY, i_qp, DCT_LUMA_AC, 1, i);
        h->zigzag_ops.scan_4x4(h->dct.luma4x4[i], dct4x4[i]);
        // Only the 15 AC positions are fitted. It has to come before the dequantisation, or the
        // reconstruction would use a level that differs from the one written.
        keep_codable(h, h->dct.luma4x4[i], dct4x4[i], 1, 15);
        h->quant_ops.dequant_4x4(dct4x4[i], h->dequant4_mf[CQM_4IY], i_qp);
    }

    h->dct_ops.dct4x4dc(dct_dc4x4);
    quant_dc_4x4(h, dct_dc4x4, CQM_4IY, i_qp);
    h->zigzag_ops.scan_4x4(h->dct.luma16x16_dc, dct_dc4x4);
    keep_codable(h, h->dct.luma16x16_dc, dct_dc4x4, 0, 16);

    // The inverse transform precedes the scaling, which is the order an H.264 decoder follows for
    // these DCs. Swapping the two could round differently and let the reconstruction drift from
    // the decoder's.
    h->dct_ops.idct4x4dc(dct_dc4x4);
    ovik_mb_dequant_4x4_dc(dct_dc4x4, h->dequant4_mf[CQM_4IY], i_qp);
    // The DCs go in after the AC blocks were dequantised, because they already carry their own
    // scaling and would otherwise be scaled twice.
    for (int i = 0; i < 16; i++)
        dct4x4[i][0] = dct_dc4x4[block_idx_xy_1d[i]];
    // Every block is reconstructed: its DC alone may be non-zero.
    h->dct_ops.add16x16_idct(p_dst, dct4x4);
}

// Offsets of 8x8 quadrant q in the encode and reconstruction scratch.
inline int fenc_offset8(int q) { return 8 * (q & 1) + 8 * FENC_STRIDE * (q >> 1); }
// Quadrant 1 starts 8 samples to the right, quadrant 2 starts 8 rows down, and quadrant 3 does
// both.
inline int fdec_offset8(int q) { return 8 * (q & 1) + 8 * FDEC_STRIDE * (q >> 1); }

} // namespace

// ---- Lossless predictors ----

void ovik_predict_lossless_4x4(ovik_encoder *h, uint8_t *p_dst, int idx, int i_mode)
{
    // Reads the source picture instead of the macroblock's scratch copy, because the directional
    // modes need the row above and the column to the left of the block. An interlaced macroblock
    // steps over the other field's lines, hence the doubled stride.
    const int i_stride = h->fenc->i_stride[0] << h->mb.b_interlaced;
    const uint8_t *p_src = h->mb.pic.p_fenc_plane[0] + 4 * block_idx_x[idx] + 4 * block_idx_y[idx] * i_stride;
    // Copying the block from one row up gives each sample its upper neighbour as prediction: row 2
    // is predicted from source row 1, not from the edge above the block. The horizontal mode does
    // the same with the column to the left. Lossless coding makes source and reconstruction equal,
    // so the decoder has those samples too.
    if (i_mode == I_PRED_4x4_V)
        h->mc_ops.copy[PIXEL_4x4](p_dst, FDEC_STRIDE, p_src - i_stride, i_stride, 4);
    else if (i_mode == I_PRED_4x4_H)
        h->mc_ops.copy[PIXEL_4x4](p_dst, FDEC_STRIDE, p_src - 1, i_stride, 4);
    else
        h->predict_4x4[i_mode](p_dst);
}

// Differs from the 4x4 version in that the caller must supply the filtered edge, which the first
// row or column still depends on.
void ovik_predict_lossless_8x8(ovik_encoder *h, uint8_t *p_dst, int idx, int i_mode, const uint8_t edge[33])
{
    const int i_stride = h->fenc->i_stride[0] << h->mb.b_interlaced;
    const uint8_t *p_src = h->mb.pic.p_fenc_plane[0] + 8 * (idx & 1) + 8 * (idx >> 1) * i_stride;
    // The decoder predicts the first row (column) from the filtered edge, as
    // the normal predictor does, and every later one from the samples before it.
    if (i_mode == I_PRED_8x8_V) {
        // The normal predictor fills the whole block, then source rows 0 to 6 overwrite rows 1 to
        // 7. Only the first row keeps the filtered edge, so the two calls cannot change places.
        h->predict_8x8[i_mode](p_dst, edge);
        h->mc_ops.copy[PIXEL_8x8](p_dst + FDEC_STRIDE, FDEC_STRIDE, p_src, i_stride, 7);
    } else if (i_mode == I_PRED_8x8_H) {
        for (int y = 0; y < 8; y++) {
            // The left neighbours lie in the edge array from bottom to top: row 0 takes entry 14
            // and row 7 takes entry 7. The other seven samples of the row are source samples 0 to
            // 6.
            p_dst[y * FDEC_STRIDE] = edge[14 - y];
            std::memcpy(p_dst + y * FDEC_STRIDE + 1, p_src + y * i_stride, 7);
        }
    } else {
        h->predict_8x8[i_mode](p_dst, edge);
    }
}

// Predicts all 16 rows or columns in one go from the source shifted by one sample; no edge filter
// is involved, unlike the 8x8 blocks.
void ovik_predict_lossless_16x16(ovik_encoder *h, int i_mode)
{
    const int i_stride = h->fenc->i_stride[0] << h->mb.b_interlaced;
    const uint8_t *p_src = h->mb.pic.p_fenc_plane[0];
    uint8_t *p_dst = h->mb.pic.p_fdec[0];
    if (i_mode == I_PRED_16x16_V)
        h->mc_ops.copy[PIXEL_16x16](p_dst, FDEC_STRIDE, p_src - i_stride, i_stride, 16);
    else if (i_mode == I_PRED_16x16_H)
        h->mc_ops.copy_16x16_any(p_dst, FDEC_STRIDE, p_src - 1, i_stride, 16); // not 16-aligned
    else
        h->predict_16x16[i_mode](p_dst);
}

void ovik_predict_lossless_8x8_chroma(ovik_encoder *h, int i_mode)
{
    // One stride serves both chroma planes, so the two must be laid out alike.
    const int i_stride = h->fenc->i_stride[1] << h->mb.b_interlaced;
    for (int ch = 0; ch < 2; ch++) {
        const uint8_t *p_src = h->mb.pic.p_fenc_plane[1 + ch];
        uint8_t *p_dst = h->mb.pic.p_fdec[1 + ch];
        if (i_mode == I_PRED_CHROMA_V)
            h->mc_ops.copy[PIXEL_8x8](p_dst, FDEC_STRIDE, p_src - i_stride, i_stride, 8);
        else if (i_mode == I_PRED_CHROMA_H)
            h->mc_ops.copy[PIXEL_8x8](p_dst, FDEC_STRIDE, p_src - 1, i_stride, 8);
        else
            h->predict_8x8c[i_mode](p_dst);
    }
}

// ---- Block encoders ----

void ovik_mb_encode_i4x4(ovik_encoder *h, int idx, int i_qp)
{
    // The prediction for this block must already be in the scratch, and the block leaves its
    // reconstruction there. Later intra blocks predict from it, so blocks have to be coded in
    // index order.
    uint8_t *p_src = h->mb.pic.p_fenc[0] + block_idx_xy_fenc[idx];
    uint8_t *p_dst = h->mb.pic.p_fdec[0] + block_idx_xy_fdec[idx];
    int16_t *level = h->dct.luma4x4[idx];
    if (h->mb.b_lossless) {
        h->zigzag_ops.sub_4x4(level, p_src, p_dst);
        return;
    }
    alignas(16) int16_t dct4x4[16];
    h->dct_ops.sub4x4_dct(dct4x4, p_src, p_dst);
    quant_4x4(h, dct4x4, CQM_4IY, i_qp, DCT_LUMA_4x4, 1, idx);
    // The test comes before the scan to spare an empty block the rest of the work. Its stored
    // levels must still be cleared, or those of an earlier trial would be taken for this block's.
    if (!array_nonzero(dct4x4, 16)) {
        std::memset(level, 0, 16 * sizeof(int16_t)); // the prediction is the reconstruction
        return;
    }
    h->zigzag_ops.scan_4x4(level, dct4x4);
    keep_codable(h, level, dct4x4, 0, 16);
    h->quant_ops.dequant_4x4(dct4x4, h->dequant4_mf[CQM_4IY], i_qp);
    h->dct_ops.add4x4_idct(p_dst, dct4x4);
}

// Has no early exit for an empty block: an all-zero block passes through the inverse transform and
// adds nothing to the prediction. The caller works out the non-zero flag from the stored levels.
void ovik_mb_encode_i8x8(ovik_encoder *h, int idx, int i_qp)
{
    uint8_t *p_src = h->mb.pic.p_fenc[0] + fenc_offset8(idx);
    uint8_t *p_dst = h->mb.pic.p_fdec[0] + fdec_offset8(idx);
    if (h->mb.b_lossless) {
        h->zigzag_ops.sub_8x8(h->dct.luma8x8[idx], p_src, p_dst);
        return;
    }
    // The 8x8 transform is High profile only: every level fits there.
    alignas(16) int16_t dct8x8[64];
    h->dct_ops.sub8x8_dct8(dct8x8, p_src, p_dst);
    quant_8x8(h, dct8x8, CQM_8IY, i_qp, 1, idx);
    h->zigzag_ops.scan_8x8(h->dct.luma8x8[idx], dct8x8);
    h->quant_ops.dequant_8x8(dct8x8, h->dequant8_mf[CQM_8IY], i_qp);
    h->dct_ops.add8x8_idct8(p_dst, dct8x8);
}

// Codes both chroma planes against the prediction in the scratch and sets the chroma pattern and
// the AC flags. b_inter must be exactly 0 or 1, since it is added to the matrix category and also
// selects decimation.
void ovik_mb_encode_8x8_chroma(ovik_encoder *h, int b_inter, int i_qp)
{
    const bool b_decimate = b_inter && (h->sh.i_type == SLICE_TYPE_B || h->param.analyse.b_dct_decimate);
    const int i_cat = CQM_4IC + b_inter;

    for (int ch = 0; ch < 2; ch++) {
        uint8_t *p_src = h->mb.pic.p_fenc[1 + ch];
        uint8_t *p_dst = h->mb.pic.p_fdec[1 + ch];
        int16_t(*level)[16] = h->dct.chroma4x4 + 4 * ch;
        int16_t *dc = h->dct.chroma_dc[ch];

        if (h->mb.b_lossless) {
            for (int i = 0; i < 4; i++) {
                h->zigzag_ops.sub_4x4(level[i], p_src + 4 * (i & 1) + 4 * FENC_STRIDE * (i >> 1),
                                      p_dst + 4 * (i & 1) + 4 * FDEC_STRIDE * (i >> 1));
                // As in the lossy path, the DC moves to its own array and its slot in the block is
                // cleared, so that the AC test at the end sees AC levels only.
                dc[i] = level[i][0];
                level[i][0] = 0;
            }
            continue;
        }

        alignas(16) int16_t dct4x4[4][16];
        alignas(16) int16_t dct2x2[4];
        h->dct_ops.sub8x8_dct(dct4x4, p_src, p_dst);
        chroma_dc_forward(dct2x2, dct4x4);

        int i_score = 0;
        for (int i = 0; i < 4; i++) {
            quant_4x4(h, dct4x4[i], i_cat, i_qp, DCT_CHROMA_AC, !b_inter, 0);
            h->zigzag_ops.scan_4x4(level[i], dct4x4[i]);
            keep_codable(h, level[i], dct4x4[i], 1, 15);
            // Adds up the cost of the plane's AC levels over its four blocks. The sum decides for
            // the plane as a whole, not block by block.
            if (b_decimate)
                i_score += h->quant_ops.decimate_score15(level[i]);
        }

        quant_dc_2x2(h, dct2x2, i_cat, i_qp, !b_inter);
        // The lowered values are copied to dc, and the inverse transform reads dc, so no mirroring
        // is needed here.
        ovik_cavlc_level_fit(h, dct2x2, 4); // stored order is coded order
        std::memcpy(dc, dct2x2, sizeof dct2x2);

        // Block scores of 1, 2, 0 and 3 make 6 and the plane loses all its AC levels; one point
        // more and every block is kept. The DCs survive either way, because they are cheap to code
        // and a wrong mean shows.
        if (b_decimate && i_score < 7) {
            std::memset(level, 0, 4 * sizeof *level);
            if (!array_nonzero(dc, 4))
                continue; // the prediction stays
            // The transform blocks still hold the AC levels just dropped; uncleared, they would be
            // added to the reconstruction although the stream lacks them.
            std::memset(dct4x4, 0, sizeof dct4x4);
        } else {
            for (int i = 0; i < 4; i++)
                h->quant_ops.dequant_4x4(dct4x4[i], h->dequant4_mf[i_cat], i_qp);
        }
        // Writes position 0 of each block, so it must follow the dequantisation, which would scale
        // those values again.
        chroma_dc_inverse(h, dct4x4, dc, i_cat, i_qp);
        h->dct_ops.add8x8_idct(p_dst, dct4x4);
    }

    bool b_ac = false;
    // Every path above leaves position 0 of these blocks at zero, so the flags stand for AC levels
    // alone.
    for (int k = 0; k < 8; k++) {
        const bool nz = array_nonzero(h->dct.chroma4x4[k], 16);
        h->mb.cache.nnz[ovik_scan8[16 + k]] = nz;
        b_ac |= nz;
    }
    // 2 means some AC level exists in either plane, 1 means DC levels only, 0 means nothing. One
    // AC level in one plane is enough to have the AC blocks of both counted as coded.
    h->mb.i_cbp_chroma = b_ac ? 2 : array_nonzero(h->dct.chroma_dc[0], 8) ? 1 : 0;
}

// ---- Macroblock ----

namespace {

// The second macroblock of the slice's first pair cannot be a skip when
// the first one is: the field flag would have nowhere to go. True when the
// macroblock must not become a skip.
bool force_no_skip(ovik_encoder *h)
{
    // Acts only on the macroblock one row below the slice's first, and only if that first one was
    // a skip. The replacement type keeps the same motion but is written as a coded macroblock. It
    // must run before the skip types are handled, and its result later keeps skip_decide from
    // undoing it.
    ovik_mb &mb = h->mb;
    if (!(h->sh.b_mbaff && mb.i_mb_xy == h->sh.i_first_mb + mb.i_mb_stride &&
          ovik_mb_is_skip(mb.type[h->sh.i_first_mb])))
        return false;
    if (mb.i_type == P_SKIP) {
        mb.i_type = P_L0;
        mb.i_partition = PART_16x16;
    } else if (mb.i_type == B_SKIP) {
        mb.i_type = B_DIRECT;
    }
    return true;
}

// The types without a residual (skips and PCM): their reconstruction, and
// true when the macroblock is done.
bool encode_without_residual(ovik_encoder *h)
{
    ovik_mb &mb = h->mb;
    if (mb.i_type == P_SKIP) {
        int mvx, mvy;
        clipped_mv(h, mb.cache.mv[0][ovik_scan8[0]], &mvx, &mvy);
        // A successful skip probe sets b_skip_mc and leaves luma and both chroma planes predicted,
        // so the compensation is not repeated.
        if (!mb.b_skip_mc)
            mc_skip(h, mvx, mvy, true, true);
        skip_step(h);
        return true;
    }
    if (mb.i_type == B_SKIP) {
        if (!mb.b_skip_mc)
            ovik_mb_mc(h);
        skip_step(h);
        return true;
    }

    if (mb.i_type == I_PCM) {
        // The samples themselves are coded, so the source becomes the reconstruction. skip_step is
        // not called: the pattern and flags are not touched here.
        h->mc_ops.copy[PIXEL_16x16](mb.pic.p_fdec[0], FDEC_STRIDE, mb.pic.p_fenc[0], FENC_STRIDE, 16);
        h->mc_ops.copy[PIXEL_8x8](mb.pic.p_fdec[1], FDEC_STRIDE, mb.pic.p_fenc[1], FENC_STRIDE, 8);
        h->mc_ops.copy[PIXEL_8x8](mb.pic.p_fdec[2], FDEC_STRIDE, mb.pic.p_fenc[2], FENC_STRIDE, 8);
        return true;
    }
    return false;
}

// Predicts and codes the quadrants one after another, since each predicts from the reconstruction
// of those before it. The flags come from the stored levels at the end, so reused blocks are
// covered as well.
void encode_i8x8_luma(ovik_encoder *h, int i_qp, bool (&nnz8x8)[4])
{
    ovik_mb &mb = h->mb;
    mb.b_transform_8x8 = 1;
    int i = 0;
    if (mb.i_reuse_intra) {
        // The analysis coded blocks 0..2 already.
        h->mc_ops.copy[PIXEL_16x16](mb.pic.p_fdec[0], FDEC_STRIDE, mb.pic.i8x8_recon_backup, 16, 16);
        // With the value 2 the levels come from the backup too; with another non-zero value those
        // already in h->dct are used as they stand. Block 3 is coded below in both cases.
        if (mb.i_reuse_intra == 2)
            std::memcpy(h->dct.luma8x8, mb.pic.i8x8_dct_backup, sizeof mb.pic.i8x8_dct_backup);
        i = 3;
    }
    for (; i < 4; i++) {
        uint8_t *p_dst = mb.pic.p_fdec[0] + fdec_offset8(i);
        const int i_mode = mb.cache.intra4x4_pred_mode[ovik_scan8[4 * i]];
        alignas(16) uint8_t edge[33];
        // The edge is filtered from samples around the block in the scratch, so it can only be
        // built once the earlier quadrants are reconstructed.
        ovik_predict_8x8_filter(p_dst, edge, (int)mb.i_neighbor8[i], ovik_pred_i4x4_neighbors[i_mode]);
        if (mb.b_lossless)
            ovik_predict_lossless_8x8(h, p_dst, i, i_mode, edge);
        else
            h->predict_8x8[i_mode](p_dst, edge);
        ovik_mb_encode_i8x8(h, i, i_qp);
    }
    for (i = 0; i < 4; i++)
        nnz8x8[i] = array_nonzero(h->dct.luma8x8[i], 64);
}

// Works like the 8x8 version, with blocks 0 to 14 reusable and only block 15 coded afresh. It
// reports no quadrant flags: they stay true, and set_pattern tests the levels of each block
// itself.
void encode_i4x4_luma(ovik_encoder *h, int i_qp)
{
    ovik_mb &mb = h->mb;
    mb.b_transform_8x8 = 0;
    int i = 0;
    if (mb.i_reuse_intra) {
        h->mc_ops.copy[PIXEL_16x16](mb.pic.p_fdec[0], FDEC_STRIDE, mb.pic.i4x4_recon_backup, 16, 16);
        if (mb.i_reuse_intra == 2)
            std::memcpy(h->dct.luma4x4, mb.pic.i4x4_dct_backup, sizeof mb.pic.i4x4_dct_backup);
        i = 15;
    }
    for (; i < 16; i++) {
        uint8_t *p_dst = mb.pic.p_fdec[0] + block_idx_xy_fdec[i];
        const int i_mode = mb.cache.intra4x4_pred_mode[ovik_scan8[i]];
        // Without its top-right neighbour a block predicts from copies
        // of the last sample above it.
        if ((mb.i_neighbor4[i] & (NB_TOP | NB_TOPRIGHT)) == NB_TOP)
            std::memset(p_dst - FDEC_STRIDE + 4, p_dst[3 - FDEC_STRIDE], 4);
        if (mb.b_lossless)
            ovik_predict_lossless_4x4(h, p_dst, i, i_mode);
        else
            h->predict_4x4[i_mode](p_dst);
        ovik_mb_encode_i4x4(h, i, i_qp);
    }
}

// Intra luma by the macroblock type.
void encode_intra_luma(ovik_encoder *h, int i_qp, bool (&nnz8x8)[4])
{
    ovik_mb &mb = h->mb;
    // The 16x16 type is predicted as a whole before its residual is coded, while the smaller types
    // alternate prediction and coding per block. PCM has been dealt with earlier, so the last
    // branch receives only 4x4 macroblocks.
    if (mb.i_type == I_16x16) {
        mb.b_transform_8x8 = 0;
        if (mb.b_lossless)
            ovik_predict_lossless_16x16(h, mb.i_intra16x16_pred_mode);
        else
            h->predict_16x16[mb.i_intra16x16_pred_mode](mb.pic.p_fdec[0]);
        mb_encode_i16x16(h, i_qp);
    } else if (mb.i_type == I_8x8) {
        encode_i8x8_luma(h, i_qp, nnz8x8);
    } else {
        encode_i4x4_luma(h, i_qp);
    }
}

// Lossless inter luma: the differences are the levels.
void encode_inter_lossless(ovik_encoder *h, bool (&nnz8x8)[4])
{
    ovik_mb &mb = h->mb;
    uint8_t *p_src = mb.pic.p_fenc[0];
    uint8_t *p_dst = mb.pic.p_fdec[0];
    if (mb.b_transform_8x8) {
        for (int q = 0; q < 4; q++) {
            h->zigzag_ops.sub_8x8(h->dct.luma8x8[q], p_src + fenc_offset8(q), p_dst + fdec_offset8(q));
            nnz8x8[q] = array_nonzero(h->dct.luma8x8[q], 64);
        }
    } else {
        // The quadrant flags are left at true here; set_pattern looks at each 4x4 block's levels
        // instead.
        for (int i = 0; i < 16; i++)
            h->zigzag_ops.sub_4x4(h->dct.luma4x4[i], p_src + block_idx_xy_fenc[i],
                                  p_dst + block_idx_xy_fdec[i]);
    }
}

// Codes the luma residual with the 8x8 transform in two passes: all quadrants are quantised and
// scored first, then only those kept are reconstructed. The second pass has to wait because the
// macroblock total can still discard every quadrant.
void encode_inter_8x8(ovik_encoder *h, int i_qp, bool b_decimate, bool (&nnz8x8)[4])
{
    ovik_mb &mb = h->mb;
    uint8_t *p_src = mb.pic.p_fenc[0];
    uint8_t *p_dst = mb.pic.p_fdec[0];
    alignas(16) int16_t dct8x8[4][64];
    h->dct_ops.sub16x16_dct8(dct8x8, p_src, p_dst);
    // Counts the four blocks whose coefficients are summed below. The noise-reduction update
    // relies on sums and count growing together, so a change to one needs the other.
    if (mb.b_noise_reduction)
        h->nr_block_count[1] += 4;
    // Decimation of 8x8 blocks leaves the trellis alone.
    const bool b_dec8 = b_decimate && !mb.i_trellis;
    int i_total = 0;
    for (int q = 0; q < 4; q++) {
        if (mb.b_noise_reduction)
            h->quant_ops.denoise_dct(dct8x8[q], h->nr_coef_sum[1], h->nr_coef_offset[1], 64);
        quant_8x8(h, dct8x8[q], CQM_8PY, i_qp, 0, q);
        h->zigzag_ops.scan_8x8(h->dct.luma8x8[q], dct8x8[q]);
        if (b_dec8) {
            // A quadrant scoring 3 or less is dropped by itself, but its score still counts
            // towards the macroblock total.
            const int i_score = h->quant_ops.decimate_score64(h->dct.luma8x8[q]);
            i_total += i_score;
            nnz8x8[q] = i_score > 3;
        } else {
            nnz8x8[q] = array_nonzero(h->dct.luma8x8[q], 64);
        }
    }
    // Scores of 4, 1, 0 and 0 total 5, so even quadrant 0 is dropped; with 4, 2, 0 and 0 the total
    // is 6 and quadrant 0 alone remains. A dropped quadrant keeps its stored levels, and only its
    // cleared flag tells set_pattern to ignore them.
    if (b_dec8 && i_total <= 5) {
        for (bool &nz : nnz8x8)
            nz = false;
    } else {
        for (int q = 0; q < 4; q++)
            if (nnz8x8[q]) {
                h->quant_ops.dequant_8x8(dct8x8[q], h->dequant8_mf[CQM_8PY], i_qp);
                h->dct_ops.add8x8_idct8(p_dst + fdec_offset8(q), dct8x8[q]);
            }
    }
}

// The 4x4 counterpart, with the same limits of 3 per quadrant and 5 per macroblock. Here
// decimation also applies to trellis-quantised levels.
void encode_inter_4x4(ovik_encoder *h, int i_qp, bool b_decimate, bool (&nnz8x8)[4])
{
    ovik_mb &mb = h->mb;
    uint8_t *p_src = mb.pic.p_fenc[0];
    uint8_t *p_dst = mb.pic.p_fdec[0];
    alignas(16) int16_t dct4x4[16][16];
    h->dct_ops.sub16x16_dct(dct4x4, p_src, p_dst);
    if (mb.b_noise_reduction)
        h->nr_block_count[0] += 16;
    int i_total = 0;
    for (int q = 0; q < 4; q++) {
        int i_score = 0;
        for (int k = 0; k < 4; k++) {
            const int i = 4 * q + k;
            // Noise reduction has to see the coefficients before they are quantised; afterwards
            // the array holds levels.
            if (mb.b_noise_reduction)
                h->quant_ops.denoise_dct(dct4x4[i], h->nr_coef_sum[0], h->nr_coef_offset[0], 16);
            quant_4x4(h, dct4x4[i], CQM_4PY, i_qp, DCT_LUMA_4x4, 0, i);
            h->zigzag_ops.scan_4x4(h->dct.luma4x4[i], dct4x4[i]);
            keep_codable(h, h->dct.luma4x4[i], dct4x4[i], 0, 16);
            // Past 6 the quadrant is kept whatever follows.
            if (b_decimate && (k == 0 || i_score <= 6))
                i_score += h->quant_ops.decimate_score16(h->dct.luma4x4[i]);
        }
        // Without decimation the flag stays true even for an empty quadrant, and set_pattern finds
        // the zeros block by block. Scoring may stop early without changing the outcome: scores of
        // 5 and 2 make 7, already past both limits.
        if (b_decimate && i_score <= 3)
            nnz8x8[q] = false;
        i_total += i_score;
    }
    if (b_decimate && i_total <= 5) {
        for (bool &nz : nnz8x8)
            nz = false;
    } else {
        for (int q = 0; q < 4; q++)
            if (nnz8x8[q]) {
                for (int k = 0; k < 4; k++)
                    h->quant_ops.dequant_4x4(dct4x4[4 * q + k], h->dequant4_mf[CQM_4PY], i_qp);
                h->dct_ops.add8x8_idct(p_dst + fdec_offset8(q), dct4x4 + 4 * q);
            }
    }
}

// Inter luma: the prediction, then the residual by transform size.
void encode_inter_luma(ovik_encoder *h, int i_qp, bool b_decimate, bool (&nnz8x8)[4])
{
    ovik_mb &mb = h->mb;
    // The compensation predicts chroma as well as luma, which encode_chroma later depends on for
    // inter macroblocks.
    if (!mb.b_skip_mc)
        ovik_mb_mc(h);
    if (mb.b_lossless)
        encode_inter_lossless(h, nnz8x8);
    else if (mb.b_transform_8x8)
        encode_inter_8x8(h, i_qp, b_decimate, nnz8x8);
    else
        encode_inter_4x4(h, i_qp, b_decimate, nnz8x8);
}

void encode_chroma(ovik_encoder *h, bool b_intra)
{
    ovik_mb &mb = h->mb;
    // Inter macroblocks need no prediction here: their chroma was predicted together with luma, so
    // this must run after the luma stage.
    if (b_intra) {
        if (mb.b_lossless) {
            ovik_predict_lossless_8x8_chroma(h, mb.i_chroma_pred_mode);
        } else {
            h->predict_8x8c[mb.i_chroma_pred_mode](mb.pic.p_fdec[1]);
            h->predict_8x8c[mb.i_chroma_pred_mode](mb.pic.p_fdec[2]);
        }
    }
    ovik_mb_encode_8x8_chroma(h, !b_intra, mb.i_chroma_qp);
}

// Pattern and the non-zero flags.
void set_pattern(ovik_encoder *h, const bool (&nnz8x8)[4])
{
    ovik_mb &mb = h->mb;
    mb.i_cbp_luma = 0;
    if (mb.i_type == I_16x16) {
        // The 16x16 type has no pattern per quadrant: a single AC level anywhere sets all four
        // bits. A macroblock with luma DC levels only keeps a luma pattern of 0.
        for (int i = 0; i < 16; i++) {
            const bool nz = array_nonzero(h->dct.luma4x4[i], 16);
            mb.cache.nnz[ovik_scan8[i]] = nz;
            if (nz)
                mb.i_cbp_luma = 15;
        }
    } else {
        for (int q = 0; q < 4; q++) {
            uint8_t *nnz = &mb.cache.nnz[ovik_scan8[4 * q]];
            // The flag cache is eight entries wide, so offsets 0, 1, 8 and 9 are the quadrant's
            // 2x2 blocks. This branch also silences quadrants whose levels were decimated but are
            // still stored.
            if (!nnz8x8[q]) {
                nnz[0] = nnz[1] = nnz[8] = nnz[9] = 0;
            } else if (mb.b_transform_8x8) {
                // One 8x8 transform covers all four blocks, so they share its flag.
                nnz[0] = nnz[1] = nnz[8] = nnz[9] = 1;
                mb.i_cbp_luma |= 1 << q;
            } else {
                for (int k = 0; k < 4; k++) {
                    const bool nz = array_nonzero(h->dct.luma4x4[4 * q + k], 16);
                    mb.cache.nnz[ovik_scan8[4 * q + k]] = nz;
                    if (nz)
                        mb.i_cbp_luma |= 1 << q;
                }
            }
        }
    }
    // Luma takes the low four bits and chroma the two above: luma 5 with chroma 2 gives 5 + 32 =
    // 37. The DC flags start at bit 8 and go only into the stored value, not into the two pattern
    // fields.
    int i_cbp = mb.i_cbp_luma | mb.i_cbp_chroma << 4;
    if (h->param.b_cabac) {
        // The DC blocks' own coded flags, read by the neighbours' contexts.
        if (mb.i_type == I_16x16 && array_nonzero(h->dct.luma16x16_dc, 16))
            i_cbp |= 0x100;
        if (array_nonzero(h->dct.chroma_dc[0], 4))
            i_cbp |= 0x200;
        if (array_nonzero(h->dct.chroma_dc[1], 4))
            i_cbp |= 0x400;
    }
    mb.cbp[mb.i_mb_xy] = (int16_t)i_cbp;
}

// A macroblock left without a residual becomes a skip where its type and
// vectors are those a skip would have.
void skip_decide(ovik_encoder *h)
{
    ovik_mb &mb = h->mb;
    // Called only when both patterns are empty. A P macroblock must also use reference 0 and
    // exactly the predicted skip vector, because a skip sends neither. Intra types fall through
    // unchanged, so a 16x16 macroblock with only DC levels is not lost.
    if (mb.i_type == P_L0 && mb.i_partition == PART_16x16 && mb.cache.ref[0][ovik_scan8[0]] == 0 &&
        ovik_mv_u32(mb.cache.mv[0][ovik_scan8[0]]) == ovik_mv_u32(mb.cache.pskip_mv))
        mb.i_type = P_SKIP;
    else if (mb.i_type == B_DIRECT)
        mb.i_type = B_SKIP;
}

} // namespace

// Luma comes before chroma because inter luma also fetches the chroma prediction, and the pattern
// needs the levels of both. Only then can it be known whether the macroblock ends up as a skip.
void ovik_macroblock_encode(ovik_encoder *h)
{
    ovik_mb &mb = h->mb;
    const int i_qp = mb.i_qp;
    const bool b_decimate = h->sh.i_type == SLICE_TYPE_B || h->param.analyse.b_dct_decimate;
    // True means that the levels decide; the luma coders clear a flag only where a quadrant is
    // empty or was dropped.
    bool nnz8x8[4] = {true, true, true, true};

    const bool b_force_no_skip = force_no_skip(h);
    if (encode_without_residual(h))
        return;

    const bool b_intra = ovik_mb_is_intra(mb.i_type);
    if (b_intra)
        encode_intra_luma(h, i_qp, nnz8x8);
    else
        encode_inter_luma(h, i_qp, b_decimate, nnz8x8);
    encode_chroma(h, b_intra);
    set_pattern(h, nnz8x8);

    if (b_force_no_skip || mb.i_cbp_luma || mb.i_cbp_chroma)
        return;
    skip_decide(h);
}

// Codes a single quadrant: its luma and the matching 4x4 block of each chroma plane, AC levels
// only. It predicts just that quadrant and leaves the other quadrants' levels and pattern bits as
// they were.
void ovik_macroblock_encode_p8x8(ovik_encoder *h, int i8)
{
    ovik_mb &mb = h->mb;
    const int i_qp = mb.i_qp;
    const bool b_decimate = h->sh.i_type == SLICE_TYPE_B || h->param.analyse.b_dct_decimate;
    uint8_t *p_src = mb.pic.p_fenc[0] + fenc_offset8(i8);
    uint8_t *p_dst = mb.pic.p_fdec[0] + fdec_offset8(i8);
    const int i_off_enc = 4 * (i8 & 1) + 4 * FENC_STRIDE * (i8 >> 1);
    const int i_off_dec = 4 * (i8 & 1) + 4 * FDEC_STRIDE * (i8 >> 1);
    bool nnz;

    ovik_mb_mc_8x8(h, i8);

    if (mb.b_lossless) {
        if (mb.b_transform_8x8) {
            h->zigzag_ops.sub_8x8(h->dct.luma8x8[i8], p_src, p_dst);
            nnz = array_nonzero(h->dct.luma8x8[i8], 64);
        } else {
            nnz = false;
            for (int i = 4 * i8; i < 4 * i8 + 4; i++) {
                h->zigzag_ops.sub_4x4(h->dct.luma4x4[i], mb.pic.p_fenc[0] + block_idx_xy_fenc[i],
                                      mb.pic.p_fdec[0] + block_idx_xy_fdec[i]);
                nnz |= array_nonzero(h->dct.luma4x4[i], 16);
            }
        }
        for (int ch = 0; ch < 2; ch++) {
            int16_t *level = h->dct.chroma4x4[i8 + 4 * ch];
            h->zigzag_ops.sub_4x4(level, mb.pic.p_fenc[1 + ch] + i_off_enc, mb.pic.p_fdec[1 + ch] + i_off_dec);
            level[0] = 0;
        }
    } else {
        if (mb.b_transform_8x8) {
            alignas(16) int16_t dct8x8[64];
            h->dct_ops.sub8x8_dct8(dct8x8, p_src, p_dst);
            quant_8x8(h, dct8x8, CQM_8PY, i_qp, 0, i8);
            h->zigzag_ops.scan_8x8(h->dct.luma8x8[i8], dct8x8);
            // Applies the quadrant limit of the full encode but not its macroblock total, which
            // cannot be known from one quadrant. A quadrant kept here may thus still be dropped
            // there.
            nnz = b_decimate && !mb.i_trellis ? h->quant_ops.decimate_score64(h->dct.luma8x8[i8]) > 3
                                              : array_nonzero(h->dct.luma8x8[i8], 64);
            if (nnz) {
                h->quant_ops.dequant_8x8(dct8x8, h->dequant8_mf[CQM_8PY], i_qp);
                h->dct_ops.add8x8_idct8(p_dst, dct8x8);
            }
        } else {
            alignas(16) int16_t dct4x4[4][16];
            h->dct_ops.sub8x8_dct(dct4x4, p_src, p_dst);
            for (int k = 0; k < 4; k++) {
                int16_t *level = h->dct.luma4x4[4 * i8 + k];
                quant_4x4(h, dct4x4[k], CQM_4PY, i_qp, DCT_LUMA_4x4, 0, 4 * i8 + k);
                h->zigzag_ops.scan_4x4(level, dct4x4[k]);
                keep_codable(h, level, dct4x4[k], 0, 16);
            }
            if (b_decimate) {
                int i_score = 0;
                // Scoring stops as soon as the score passes 3, since further blocks can only add
                // to it.
                for (int k = 0; k < 4 && i_score <= 3; k++)
                    i_score += h->quant_ops.decimate_score16(h->dct.luma4x4[4 * i8 + k]);
                nnz = i_score > 3;
            } else {
                nnz = array_nonzero(h->dct.luma4x4[4 * i8], 4 * 16);
            }
            if (nnz) {
                for (int k = 0; k < 4; k++)
                    h->quant_ops.dequant_4x4(dct4x4[k], h->dequant4_mf[CQM_4PY], i_qp);
                h->dct_ops.add8x8_idct(p_dst, dct4x4);
            }
        }

        const int i_cqp = mb.i_chroma_qp;
        for (int ch = 0; ch < 2; ch++) {
            alignas(16) int16_t dct4x4[16];
            int16_t *level = h->dct.chroma4x4[i8 + 4 * ch];
            uint8_t *p_cdst = mb.pic.p_fdec[1 + ch] + i_off_dec;
            h->dct_ops.sub4x4_dct(dct4x4, mb.pic.p_fenc[1 + ch] + i_off_enc, p_cdst);
            dct4x4[0] = 0; // the DC is not coded here
            quant_4x4(h, dct4x4, CQM_4PC, i_cqp, DCT_CHROMA_AC, 0, 0);
            h->zigzag_ops.scan_4x4(level, dct4x4);
            keep_codable(h, level, dct4x4, 1, 15);
            if (array_nonzero(level, 16)) {
                h->quant_ops.dequant_4x4(dct4x4, h->dequant4_mf[CQM_4PC], i_cqp);
                h->dct_ops.add4x4_idct(p_cdst, dct4x4);
            }
        }
    }

    // Replaces this quadrant's bit alone: with pattern 11, quadrant 1 and no levels, bit 1 is
    // cleared and 9 remains.
    mb.i_cbp_luma = (mb.i_cbp_luma & ~(1 << i8)) | (nnz << i8);
    // Set whatever the levels are, so the chroma AC blocks count as coded even if all are zero.
    mb.i_cbp_chroma = 2;
}

// Codes one luma block from its own list-0 vector and reference, without decimation, and updates
// neither the pattern nor the flags.
void ovik_macroblock_encode_p4x4(ovik_encoder *h, int i4)
{
    ovik_mb &mb = h->mb;
    const int i_qp = mb.i_qp;
    uint8_t *p_src = mb.pic.p_fenc[0] + block_idx_xy_fenc[i4];
    uint8_t *p_dst = mb.pic.p_fdec[0] + block_idx_xy_fdec[i4];
    const int i_ref = mb.cache.ref[0][ovik_scan8[i4]];
    int mvx, mvy;
    clipped_mv(h, mb.cache.mv[0][ovik_scan8[i4]], &mvx, &mvy);
    // Vectors count quarter samples and the reference planes start at the macroblock, so the
    // block's position is added to the vector: block column 3 adds 48, that is 12 samples. This
    // follows the clipping, whose limits hold for the vector alone.
    h->mc_ops.mc_luma(p_dst, FDEC_STRIDE, mb.pic.p_fref[0][i_ref], mb.pic.i_stride[0], mvx + 16 * block_idx_x[i4],
                      mvy + 16 * block_idx_y[i4], 4, 4);

    int16_t *level = h->dct.luma4x4[i4];
    if (mb.b_lossless) {
        h->zigzag_ops.sub_4x4(level, p_src, p_dst);
        return;
    }
    alignas(16) int16_t dct4x4[16];
    h->dct_ops.sub4x4_dct(dct4x4, p_src, p_dst);
    quant_4x4(h, dct4x4, CQM_4PY, i_qp, DCT_LUMA_4x4, 0, i4);
    h->zigzag_ops.scan_4x4(level, dct4x4);
    keep_codable(h, level, dct4x4, 0, 16);
    if (array_nonzero(level, 16)) {
        h->quant_ops.dequant_4x4(dct4x4, h->dequant4_mf[CQM_4PY], i_qp);
        h->dct_ops.add4x4_idct(p_dst, dct4x4);
    }
}

// Tells whether the residual would vanish if the macroblock were a skip, giving up at the first
// evidence against. It always uses the plain quantisers, even with the trellis on, and stores no
// levels.
int ovik_macroblock_probe_skip(ovik_encoder *h, int b_bidir)
{
    ovik_mb &mb = h->mb;
    alignas(16) int16_t dct4x4[4][16];
    alignas(16) int16_t dct2x2[4];
    alignas(16) int16_t dctscan[16];
    const int i_qp = mb.i_qp;
    int mvx = 0, mvy = 0;

    // With b_bidir the caller must have put the prediction of all three planes into the scratch
    // beforehand; otherwise it is made here from the skip vector, luma first.
    if (!b_bidir) {
        clipped_mv(h, mb.cache.pskip_mv, &mvx, &mvy);
        mc_skip(h, mvx, mvy, true, false);
    }

    // Luma: a few isolated small levels would be decimated anyway.
    int i_decimate_mb = 0;
    for (int q = 0; q < 4; q++) {
        h->dct_ops.sub8x8_dct(dct4x4, mb.pic.p_fenc[0] + fenc_offset8(q), mb.pic.p_fdec[0] + fdec_offset8(q));
        for (int k = 0; k < 4; k++) {
            h->quant_ops.quant_4x4(dct4x4[k], h->quant4_mf[CQM_4PY][i_qp], h->quant4_bias[CQM_4PY][i_qp]);
            if (!array_nonzero(dct4x4[k], 16))
                continue;
            h->zigzag_ops.scan_4x4(dctscan, dct4x4[k]);
            i_decimate_mb += h->quant_ops.decimate_score16(dctscan);
            // The same limit of 5 as the inter encoders' macroblock total. Two blocks scoring 3
            // each already reach 6 and rule out a skip.
            if (i_decimate_mb > 5)
                return 0;
        }
    }

    // Chroma: a plane already close to its prediction passes untested.
    const int i_cqp = mb.i_chroma_qp;
    // Divides by 64 with rounding: a table value of 1000 would give 1032 >> 6 = 16. The threshold
    // follows the chroma QP, so coarser quantisation accepts a larger error.
    const int i_thresh = (ovik_lambda2_tab[i_cqp] + 32) >> 6;
    for (int ch = 0; ch < 2; ch++) {
        uint8_t *p_src = mb.pic.p_fenc[1 + ch];
        uint8_t *p_dst = mb.pic.p_fdec[1 + ch];
        // The prediction is made before the distance test, so both planes are complete in the
        // scratch when the probe succeeds, even if neither needed a transform.
        if (!b_bidir)
            h->mc_ops.mc_chroma(p_dst, FDEC_STRIDE, mb.pic.p_fref[0][0][4 + ch], mb.pic.i_stride[1 + ch], mvx, mvy,
                                8, 8);
        if (h->pixel_ops.ssd[PIXEL_8x8](p_dst, FDEC_STRIDE, p_src, FENC_STRIDE) < i_thresh)
            continue;
        h->dct_ops.sub8x8_dct(dct4x4, p_src, p_dst);
        chroma_dc_forward(dct2x2, dct4x4);
        h->quant_ops.quant_2x2_dc(dct2x2, h->quant4_mf[CQM_4PC][i_cqp][0] >> 1,
                                  h->quant4_bias[CQM_4PC][i_cqp][0] << 1);
        // One DC level is enough to refuse, because the chroma encoder never decimates DCs.
        if (array_nonzero(dct2x2, 4))
            return 0;
        int i_decimate = 0;
        for (int k = 0; k < 4; k++) {
            h->quant_ops.quant_4x4(dct4x4[k], h->quant4_mf[CQM_4PC][i_cqp], h->quant4_bias[CQM_4PC][i_cqp]);
            if (!array_nonzero(dct4x4[k], 16))
                continue;
            h->zigzag_ops.scan_4x4(dctscan, dct4x4[k]);
            i_decimate += h->quant_ops.decimate_score15(dctscan);
            // Matches the chroma encoder, which drops a plane's AC levels below a score of 7. The
            // count starts afresh for each plane.
            if (i_decimate > 6)
                return 0;
        }
    }

    // Lets the later encode keep this prediction. The scratch must not be overwritten in between
    // while the flag is set.
    mb.b_skip_mc = 1;
    return 1;
}

// Turns the coefficient sums gathered while coding inter luma into the offsets for later
// denoising, separately for 4x4 and 8x8 blocks. The larger a position's average magnitude, the
// smaller its offset.
void ovik_noise_reduction_update(ovik_encoder *h)
{
    for (int cat = 0; cat < 2; cat++) {
        const int n = cat ? 64 : 16;
        const uint16_t *weight = cat ? ovik_dct8_weight2_tab : ovik_dct4_weight2_tab;
        const uint32_t i_limit = cat ? 1u << 16 : 1u << 18;
        // Sums and count are halved together, which preserves the averages while giving older
        // blocks less weight and keeping the sums from growing without end. 8x8 blocks reach their
        // limit at 65536, 4x4 blocks at 262144.
        if (h->nr_block_count[cat] > i_limit) {
            for (int i = 0; i < n; i++)
                h->nr_coef_sum[cat][i] >>= 1;
            h->nr_block_count[cat] >>= 1;
        }
        for (int i = 0; i < n; i++) {
            const uint64_t sum = h->nr_coef_sum[cat][i];
            // Strength 100, 1000 blocks, a sum of 50000 and a weight of 256 give 125000 / 50001,
            // an offset of 2. Half the sum is added for rounding, the 1 in the divisor covers a
            // sum of zero, and 64 bits keep the products from overflowing.
            const uint64_t num = (uint64_t)(uint32_t)h->param.analyse.i_nr * h->nr_block_count[cat] + sum / 2;
            const uint64_t den = sum * weight[i] / 256 + 1;
            h->nr_coef_offset[cat][i] = (uint16_t)(num / den);
        }
    }
}

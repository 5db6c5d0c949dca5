// Rate-distortion costs: encode the candidate, measure SSD (plus the psy
// term on luma) and count its bits with the macroblock writers' counting
// mode on a copy of the entropy coder; and the CABAC size tables shared by
// the trellis and the counting writer.
#include "encoder/rdo.h"

#include <pthread.h>

#include <cstdlib>

#include "common/common.h"
#include "encoder/analyse.h"
#include "encoder/cabac_mb.h"
#include "encoder/cavlc.h"
#include "encoder/macroblock.h"

uint16_t ovik::cabac_size_unary[15][128];
uint8_t ovik::cabac_transition_unary[15][128];
uint16_t ovik::cabac_size_5ones[128];
uint8_t ovik::cabac_transition_5ones[128];

namespace {

void rdo_tables_fill()
{
    for (int p = 0; p < 15; p++)
        for (int s0 = 0; s0 < 128; s0++) {
            int cost = 0;
            int s = s0;
            for (int k = 1; k < p; k++) {
                cost += ovik_cabac_entropy[s][1];
                s = ovik_cabac_transition[s][1];
            }
            if (p > 0 && p < 14) {
                cost += ovik_cabac_entropy[s][0];
                s = ovik_cabac_transition[s][0];
            }
            cabac_size_unary[p][s0] = (uint16_t)(cost + 256);
            cabac_transition_unary[p][s0] = (uint8_t)s;
        }
    for (int s0 = 0; s0 < 128; s0++) {
        int cost = 0;
        int s = s0;
        for (int k = 0; k < 5; k++) {
            cost += ovik_cabac_entropy[s][1];
            s = ovik_cabac_transition[s][1];
        }
        cabac_size_5ones[s0] = (uint16_t)(cost + 256);
        cabac_transition_5ones[s0] = (uint8_t)s;
    }
}

pthread_once_t rdo_tables_once = PTHREAD_ONCE_INIT;

} // namespace

// Filled once per process: another encoder may be reading the tables while
// this one opens, so a later open does not write them again.
void ovik_rdo_init() { pthread_once(&rdo_tables_once, rdo_tables_fill); }

namespace {

constexpr int pixel_width[7] = {16, 16, 8, 8, 8, 4, 4};
constexpr int pixel_height[7] = {16, 8, 16, 8, 4, 8, 4};

// Zero reference of the psy term of sub-8x8 blocks, read with stride 0.
alignas(16) const uint8_t zero_block[16] = {};

// A counting coder: the slice coder's context states with the counter at 0.
// Only the counter and the states are copied; the registers and output
// pointers of the copy are never used.
inline void cabac_count_copy(ovik_encoder *h, ovik_cabac *cb)
{
    h->mc_ops.memcpy_aligned(&cb->i_bits_q8, &h->cabac_coder.i_bits_q8, OVIK_CABAC_TAIL_SIZE);
    cb->i_bits_q8 = 0;
}

inline int chroma_ssd(ovik_encoder *h, int i_pixel, int x, int y)
{
    const ovik_mb &mb = h->mb;
    int d = 0;
    for (int p = 1; p <= 2; p++)
        d += h->pixel_ops.ssd[i_pixel](mb.pic.p_fenc[p] + x + y * FENC_STRIDE, FENC_STRIDE,
                                       mb.pic.p_fdec[p] + x + y * FDEC_STRIDE, FDEC_STRIDE);
    return d;
}

// Costs of a partial count, on the scale with 8 more fraction bits.
inline uint64_t cabac_part_cost(const ovik_cabac &cb, int i_lambda2)
{
    return ((uint64_t)(int64_t)cb.i_bits_q8 * (uint64_t)i_lambda2 + 128) >> 8;
}
inline uint64_t cavlc_part_cost(int i_bits, int i_lambda2) { return (uint64_t)i_bits * (uint64_t)i_lambda2; }

inline uint64_t scaled(int d) { return (uint64_t)d << 8; }

uint64_t rd_cost_subpart(ovik_encoder *h, int i_lambda2, int i4, int i_pixel)
{
    ovik_macroblock_encode_p4x4(h, i4);
    if (i_pixel == PIXEL_8x4)
        ovik_macroblock_encode_p4x4(h, i4 + 1);
    if (i_pixel == PIXEL_4x8)
        ovik_macroblock_encode_p4x4(h, i4 + 2);

    const int d = ovik_rd_luma_distortion(h, i_pixel, 4 * block_idx_x[i4], 4 * block_idx_y[i4]);
    uint64_t cost;
    if (h->param.b_cabac) {
        alignas(16) ovik_cabac cb;
        cabac_count_copy(h, &cb);
        ovik_subpartition_size_cabac(h, &cb, i4, i_pixel);
        cost = cabac_part_cost(cb, i_lambda2);
    } else
        cost = cavlc_part_cost(ovik_subpartition_size_cavlc(h, i4, i_pixel), i_lambda2);
    return scaled(d) + cost;
}

} // namespace

int ovik_rd_luma_distortion(ovik_encoder *h, int i_pixel, int x, int y)
{
    const ovik_mb &mb = h->mb;
    const ovik_pixel_functions &pf = h->pixel_ops;
    const uint8_t *fenc = mb.pic.p_fenc[0] + x + y * FENC_STRIDE;
    const uint8_t *fdec = mb.pic.p_fdec[0] + x + y * FDEC_STRIDE;
    const int ssd = pf.ssd[i_pixel](fenc, FENC_STRIDE, fdec, FDEC_STRIDE);
    if (!mb.i_psy_rd)
        return ssd;

    // The source's cached AC energies of the 4x4 and 8x8 blocks covered.
    const int w = pixel_width[i_pixel], hgt = pixel_height[i_pixel];
    int s4 = 0, s8 = 0;
    if (i_pixel == PIXEL_16x16) {
        s4 = mb.pic.fenc_satd_sum;
        s8 = mb.pic.fenc_sa8d_sum;
    } else {
        for (int r = y / 4; r < (y + hgt) / 4; r++)
            for (int c = x / 4; c < (x + w) / 4; c++)
                s4 += mb.pic.fenc_satd[r][c];
        if (i_pixel <= PIXEL_8x8)
            for (int r = y / 8; r < (y + hgt) / 8; r++)
                for (int c = x / 8; c < (x + w) / 8; c++)
                    s8 += mb.pic.fenc_sa8d[r][c];
    }

    // Energy the reconstruction lost or gained against the source.
    int v;
    if (i_pixel <= PIXEL_8x8) {
        const uint64_t ac = pf.hadamard_ac[i_pixel](fdec, FDEC_STRIDE);
        const int lo = (int)(int32_t)(uint32_t)ac;
        const int hi = (int)(int32_t)(uint32_t)(ac >> 32);
        v = (std::abs(lo - s4) + std::abs(hi - s8)) >> 1;
    } else {
        const int dc = pf.sad[i_pixel](fdec, FDEC_STRIDE, zero_block, 0) >> 1;
        v = std::abs(pf.satd[i_pixel](fdec, FDEC_STRIDE, zero_block, 0) - dc - s4);
    }
    const int64_t psy = ((int64_t)mb.i_psy_rd * ovik_lambda_tab[mb.i_qp] * v + 128) >> 8;
    return ssd + (int)psy;
}

int ovik_rd_cost_mb(ovik_encoder *h, int i_lambda2)
{
    ovik_mb &mb = h->mb;
    const int b_transform_8x8 = mb.b_transform_8x8;

    ovik_macroblock_encode(h);
    const int d = ovik_rd_luma_distortion(h, PIXEL_16x16, 0, 0) + chroma_ssd(h, PIXEL_8x8, 0, 0);

    int cost;
    if (ovik_mb_is_skip(mb.i_type)) {
        // One bit, the coder left alone.
        cost = (i_lambda2 + 128) >> 8;
    } else if (h->param.b_cabac) {
        alignas(16) ovik_cabac cb;
        cabac_count_copy(h, &cb);
        ovik_macroblock_size_cabac(h, &cb);
        cost = (int)(((int64_t)cb.i_bits_q8 * i_lambda2 + 32768) >> 16);
    } else {
        const int i_bits = ovik_macroblock_size_cavlc(h);
        cost = (int)(((int64_t)i_bits * i_lambda2 + 128) >> 8);
    }

    // An intra candidate's encode may change the transform size.
    mb.b_transform_8x8 = b_transform_8x8;
    return d + cost;
}

uint64_t ovik_rd_cost_i8x8_chroma(ovik_encoder *h, int i_lambda2, int i_mode, int b_dct)
{
    ovik_mb &mb = h->mb;
    if (b_dct)
        ovik_mb_encode_8x8_chroma(h, 0, mb.i_chroma_qp);
    const int d = chroma_ssd(h, PIXEL_8x8, 0, 0);
    mb.i_chroma_pred_mode = i_mode;

    uint64_t cost;
    if (h->param.b_cabac) {
        alignas(16) ovik_cabac cb;
        cabac_count_copy(h, &cb);
        ovik_i8x8_chroma_size_cabac(h, &cb);
        cost = cabac_part_cost(cb, i_lambda2);
    } else
        cost = cavlc_part_cost(ovik_i8x8_chroma_size_cavlc(h), i_lambda2);
    return scaled(d) + cost;
}

uint64_t ovik_rd_cost_part(ovik_encoder *h, int i_lambda2, int i4, int i_pixel)
{
    ovik_mb &mb = h->mb;
    if (i_pixel == PIXEL_16x16) {
        const int i_type = mb.i_type;
        const int cost = ovik_rd_cost_mb(h, i_lambda2);
        mb.i_type = i_type;
        return (uint64_t)cost;
    }
    if (i_pixel > PIXEL_8x8)
        return rd_cost_subpart(h, i_lambda2, i4, i_pixel);

    const int i8 = i4 >> 2;
    ovik_macroblock_encode_p8x8(h, i8);
    if (i_pixel == PIXEL_16x8)
        ovik_macroblock_encode_p8x8(h, i8 + 1);
    if (i_pixel == PIXEL_8x16)
        ovik_macroblock_encode_p8x8(h, i8 + 2);

    const int x = i8 & 1, y = i8 >> 1;
    const int d =
        ovik_rd_luma_distortion(h, i_pixel, 8 * x, 8 * y) + chroma_ssd(h, i_pixel + 3, 4 * x, 4 * y);

    uint64_t cost;
    if (h->param.b_cabac) {
        alignas(16) ovik_cabac cb;
        cabac_count_copy(h, &cb);
        ovik_partition_size_cabac(h, &cb, i8, i_pixel);
        cost = cabac_part_cost(cb, i_lambda2);
    } else
        cost = cavlc_part_cost(ovik_partition_size_cavlc(h, i8, i_pixel), i_lambda2);
    return scaled(d) + cost;
}

uint64_t ovik_rd_cost_i4x4(ovik_encoder *h, int i_lambda2, int idx, int i_mode)
{
    ovik_mb &mb = h->mb;
    ovik_mb_encode_i4x4(h, idx, mb.i_qp);
    const int d = ovik_rd_luma_distortion(h, PIXEL_4x4, 4 * block_idx_x[idx], 4 * block_idx_y[idx]);

    uint64_t cost;
    if (h->param.b_cabac) {
        alignas(16) ovik_cabac cb;
        cabac_count_copy(h, &cb);
        bool b_coded = false;
        for (int i = 0; i < 16; i++)
            b_coded |= h->dct.luma4x4[idx][i] != 0;
        mb.cache.nnz[ovik_scan8[idx]] = b_coded;
        ovik_partition_i4x4_size_cabac(h, &cb, idx, i_mode);
        cost = cabac_part_cost(cb, i_lambda2);
    } else {
        // The count stores the block's non-zero count as it goes.
        cost = cavlc_part_cost(ovik_partition_i4x4_size_cavlc(h, idx, i_mode), i_lambda2);
    }
    return scaled(d) + cost;
}

uint64_t ovik_rd_cost_i8x8(ovik_encoder *h, int i_lambda2, int idx, int i_mode)
{
    ovik_mb &mb = h->mb;
    ovik_mb_encode_i8x8(h, idx, mb.i_qp);
    const int d = ovik_rd_luma_distortion(h, PIXEL_8x8, 8 * (idx & 1), 8 * (idx >> 1));

    uint64_t cost;
    if (h->param.b_cabac) {
        alignas(16) ovik_cabac cb;
        cabac_count_copy(h, &cb);
        bool b_coded = false;
        for (int i = 0; i < 64; i++)
            b_coded |= h->dct.luma8x8[idx][i] != 0;
        for (int k = 0; k < 4; k++)
            mb.cache.nnz[ovik_scan8[4 * idx + k]] = b_coded;
        // An uncoded 8x8 block counts its mode bins alone.
        ovik_partition_i8x8_size_cabac(h, &cb, idx, i_mode);
        cost = cabac_part_cost(cb, i_lambda2);
    } else {
        // Split into the four CAVLC lists, each counted as a 4x4 block.
        cost = cavlc_part_cost(ovik_partition_i8x8_size_cavlc(h, idx, i_mode), i_lambda2);
    }
    return scaled(d) + cost;
}

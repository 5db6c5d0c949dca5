// Motion compensation of one macroblock: the prediction of every partition
// into the reconstruction scratch, from the vectors and references of the
// cache, bi-predicted partitions with their weights.
//
// Rectangles are named in 4x4 blocks: (x, y) of the top-left block, width and
// height 1..4. The luma block starts at byte 4x + 128y of the scratch, the
// chroma blocks at 2x + 64y; the scratch rows are 32 bytes apart.
#include "common/macroblock.h"

#include "common/common.h"

namespace {

void clip_mv(const ovik_mb &mb, const int16_t mv[2], int *mvx, int *mvy)
{
    *mvx = mv[0] < mb.mv_min[0] ? mb.mv_min[0] : mv[0] > mb.mv_max[0] ? mb.mv_max[0] : mv[0];
    *mvy = mv[1] < mb.mv_min[1] ? mb.mv_min[1] : mv[1] > mb.mv_max[1] ? mb.mv_max[1] : mv[1];
}

// Chroma of a field macroblock that refers to the field of the other parity
// sits a quarter chroma sample off vertically.
int chroma_mvy(const ovik_mb &mb, int i_ref, int mvy)
{
    return mb.b_interlaced && (i_ref & 1) ? mvy + 4 * (mb.i_mb_y & 1) - 2 : mvy;
}

void mb_mc_list(ovik_encoder *h, int l, int x, int y, int width, int height)
{
    ovik_mb &mb = h->mb;
    const int p = ovik_scan8[0] + x + 8 * y;
    const int r = mb.cache.ref[l][p];
    int mvx, mvy;
    clip_mv(mb, mb.cache.mv[l][p], &mvx, &mvy);
    uint8_t *const *fref = mb.pic.p_fref[l][r];

    h->mc_ops.mc_luma(mb.pic.p_fdec[0] + 4 * x + 4 * y * 32, 32, fref, mb.pic.i_stride[0], mvx + 16 * x,
                      mvy + 16 * y, 4 * width, 4 * height);

    mvy = chroma_mvy(mb, r, mvy);
    for (int k = 1; k < 3; k++)
        h->mc_ops.mc_chroma(mb.pic.p_fdec[k] + 2 * x + 2 * y * 32, 32,
                            fref[k + 3] + 2 * x + 2 * y * mb.pic.i_stride[k], mb.pic.i_stride[k], mvx, mvy,
                            2 * width, 2 * height);
}

} // namespace

void ovik_mb_mc_01xywh(ovik_encoder *h, int x, int y, int width, int height)
{
    ovik_mb &mb = h->mb;
    const int p = ovik_scan8[0] + x + 8 * y;
    const int r0 = mb.cache.ref[0][p];
    const int r1 = mb.cache.ref[1][p];
    const int w = mb.bipred_weight[r0][r1];
    const int size = ovik_size2pixel[height][width];
    int mvx0, mvy0, mvx1, mvy1;
    clip_mv(mb, mb.cache.mv[0][p], &mvx0, &mvy0);
    clip_mv(mb, mb.cache.mv[1][p], &mvx1, &mvy1);

    alignas(16) uint8_t tmp0[16 * 16];
    alignas(16) uint8_t tmp1[16 * 16];
    int stride0 = 16, stride1 = 16;
    const uint8_t *src0 = h->mc_ops.get_ref(tmp0, &stride0, mb.pic.p_fref[0][r0], mb.pic.i_stride[0],
                                            mvx0 + 16 * x, mvy0 + 16 * y, 4 * width, 4 * height);
    const uint8_t *src1 = h->mc_ops.get_ref(tmp1, &stride1, mb.pic.p_fref[1][r1], mb.pic.i_stride[0],
                                            mvx1 + 16 * x, mvy1 + 16 * y, 4 * width, 4 * height);
    h->mc_ops.avg[size](mb.pic.p_fdec[0] + 4 * x + 4 * y * 32, 32, src0, stride0, src1, stride1, w);

    mvy0 = chroma_mvy(mb, r0, mvy0);
    mvy1 = chroma_mvy(mb, r1, mvy1);
    for (int k = 1; k < 3; k++) {
        const int s = mb.pic.i_stride[k];
        const int o = 2 * x + 2 * y * s;
        h->mc_ops.mc_chroma(tmp0, 16, mb.pic.p_fref[0][r0][k + 3] + o, s, mvx0, mvy0, 2 * width, 2 * height);
        h->mc_ops.mc_chroma(tmp1, 16, mb.pic.p_fref[1][r1][k + 3] + o, s, mvx1, mvy1, 2 * width, 2 * height);
        h->mc_ops.avg[size + 3](mb.pic.p_fdec[k] + 2 * x + 2 * y * 32, 32, tmp0, 16, tmp1, 16, w);
    }
}

namespace {

// One rectangle by its list use: bi-predicted, one list, or nothing.
void mb_mc_rect(ovik_encoder *h, bool b_list0, bool b_list1, int x, int y, int width, int height)
{
    if (b_list0 && b_list1)
        ovik_mb_mc_01xywh(h, x, y, width, height);
    else if (b_list0)
        mb_mc_list(h, 0, x, y, width, height);
    else if (b_list1)
        mb_mc_list(h, 1, x, y, width, height);
}

// A direct 8x8 takes its list use from its references at entry p (the direct
// prediction leaves at least one of them non-negative).
void direct_lists(const ovik_mb &mb, int p, bool *b0, bool *b1)
{
    *b0 = mb.cache.ref[0][p] >= 0;
    *b1 = !*b0 || mb.cache.ref[1][p] >= 0;
}

} // namespace

void ovik_mb_mc_direct8x8(ovik_encoder *h, int x, int y)
{
    bool b0, b1;
    direct_lists(h->mb, ovik_scan8[0] + x + 8 * y, &b0, &b1);
    if (h->sps->b_direct8x8_inference) {
        mb_mc_rect(h, b0, b1, x, y, 2, 2);
        return;
    }
    // Without inference each 4x4 block has its own vectors.
    mb_mc_rect(h, b0, b1, x, y, 1, 1);
    mb_mc_rect(h, b0, b1, x + 1, y, 1, 1);
    mb_mc_rect(h, b0, b1, x, y + 1, 1, 1);
    mb_mc_rect(h, b0, b1, x + 1, y + 1, 1, 1);
}

void ovik_mb_mc_8x8(ovik_encoder *h, int i8)
{
    const int x = 2 * (i8 & 1);
    const int y = 2 * (i8 >> 1);
    const int sub = h->mb.i_sub_partition[i8];
    if (sub == SUB_DIRECT_8x8) {
        ovik_mb_mc_direct8x8(h, x, y);
        return;
    }
    if (sub < SUB_L0_4x4 || sub > SUB_BI_8x8)
        return;
    const bool b0 = ovik_mb_partition_listX_table[0][sub];
    const bool b1 = ovik_mb_partition_listX_table[1][sub];
    switch (sub & 3) {
    case SUB_L0_4x4:
        mb_mc_rect(h, b0, b1, x, y, 1, 1);
        mb_mc_rect(h, b0, b1, x + 1, y, 1, 1);
        mb_mc_rect(h, b0, b1, x, y + 1, 1, 1);
        mb_mc_rect(h, b0, b1, x + 1, y + 1, 1, 1);
        break;
    case SUB_L0_8x4:
        mb_mc_rect(h, b0, b1, x, y, 2, 1);
        mb_mc_rect(h, b0, b1, x, y + 1, 2, 1);
        break;
    case SUB_L0_4x8:
        mb_mc_rect(h, b0, b1, x, y, 1, 2);
        mb_mc_rect(h, b0, b1, x + 1, y, 1, 2);
        break;
    default: // SUB_L0_8x8
        mb_mc_rect(h, b0, b1, x, y, 2, 2);
        break;
    }
}

void ovik_mb_mc(ovik_encoder *h)
{
    const ovik_mb &mb = h->mb;
    const int t = mb.i_type;
    if (t == P_8x8 || t == B_8x8) {
        for (int i8 = 0; i8 < 4; i8++)
            ovik_mb_mc_8x8(h, i8);
        return;
    }
    if (t == B_SKIP || t == B_DIRECT) {
        ovik_mb_mc_direct8x8(h, 0, 0);
        ovik_mb_mc_direct8x8(h, 2, 0);
        ovik_mb_mc_direct8x8(h, 0, 2);
        ovik_mb_mc_direct8x8(h, 2, 2);
        return;
    }
    if (t < 0 || t >= OVIK_MB_TYPE_COUNT)
        return;
    // P_L0, P_SKIP and the two-partition B types: each partition by the list tables.
    const int8_t *l0 = ovik_mb_type_list0_table[t];
    const int8_t *l1 = ovik_mb_type_list1_table[t];
    switch (mb.i_partition) {
    case PART_16x16:
        mb_mc_rect(h, l0[0], l1[0], 0, 0, 4, 4);
        break;
    case PART_16x8:
        mb_mc_rect(h, l0[0], l1[0], 0, 0, 4, 2);
        mb_mc_rect(h, l0[1], l1[1], 0, 2, 4, 2);
        break;
    case PART_8x16:
        mb_mc_rect(h, l0[0], l1[0], 0, 0, 2, 4);
        mb_mc_rect(h, l0[1], l1[1], 2, 0, 2, 4);
        break;
    default:
        break;
    }
}

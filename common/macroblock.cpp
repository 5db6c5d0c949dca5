// Macroblock state: vocabulary tables, set-up per encoder and per frame, and
// the cache load and save around every macroblock (its motion compensation
// is in macroblock_mc.cpp).
#include "common/macroblock.h"

#include <climits>
#include <cstring>

#include "common/common.h"

const int8_t ovik_mb_type_fix[OVIK_MB_TYPE_COUNT] = {
    I_4x4,   I_4x4,   I_16x16, I_PCM,   P_L0,    P_8x8,   P_SKIP,  B_DIRECT, B_L0_L0, B_L0_L1,
    B_L0_BI, B_L1_L0, B_L1_L1, B_L1_BI, B_BI_L0, B_BI_L1, B_BI_BI, B_8x8,    B_SKIP,
};
const int8_t ovik_mb_pred_mode8x8c_fix[7] = {
    I_PRED_CHROMA_DC, I_PRED_CHROMA_H,  I_PRED_CHROMA_V,  I_PRED_CHROMA_P,
    I_PRED_CHROMA_DC, I_PRED_CHROMA_DC, I_PRED_CHROMA_DC,
};
const int8_t ovik_mb_pred_mode16x16_fix[7] = {
    I_PRED_16x16_V,  I_PRED_16x16_H,  I_PRED_16x16_DC, I_PRED_16x16_P,
    I_PRED_16x16_DC, I_PRED_16x16_DC, I_PRED_16x16_DC,
};
const int8_t ovik_mb_pred_mode4x4_fix[13] = {
    -1,
    I_PRED_4x4_V,   I_PRED_4x4_H,   I_PRED_4x4_DC,  I_PRED_4x4_DDL, I_PRED_4x4_DDR, I_PRED_4x4_VR,
    I_PRED_4x4_HD,  I_PRED_4x4_VL,  I_PRED_4x4_HU,  I_PRED_4x4_DC,  I_PRED_4x4_DC,  I_PRED_4x4_DC,
};
const int8_t ovik_mb_type_list0_table[OVIK_MB_TYPE_COUNT][2] = {
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, // intra
    {1, 1}, {0, 0}, {1, 1},         // P_L0, P_8x8, P_SKIP
    {0, 0},                         // B_DIRECT
    {1, 1}, {1, 0}, {1, 1},         // B_L0_*
    {0, 1}, {0, 0}, {0, 1},         // B_L1_*
    {1, 1}, {1, 0}, {1, 1},         // B_BI_*
    {0, 0}, {0, 0},                 // B_8x8, B_SKIP
};
const int8_t ovik_mb_type_list1_table[OVIK_MB_TYPE_COUNT][2] = {
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, // intra
    {0, 0}, {0, 0}, {0, 0},         // P_L0, P_8x8, P_SKIP
    {0, 0},                         // B_DIRECT
    {0, 0}, {0, 1}, {0, 1},         // B_L0_*
    {1, 0}, {1, 1}, {1, 1},         // B_L1_*
    {1, 0}, {1, 1}, {1, 1},         // B_BI_*
    {0, 0}, {0, 0},                 // B_8x8, B_SKIP
};
const int8_t ovik_mb_partition_listX_table[2][OVIK_PARTITION_COUNT] = {
    {1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
};
const int8_t ovik_mb_partition_pixel_table[OVIK_PARTITION_COUNT] = {
    PIXEL_4x4, PIXEL_8x4, PIXEL_4x8, PIXEL_8x8, // SUB_L0_*
    PIXEL_4x4, PIXEL_8x4, PIXEL_4x8, PIXEL_8x8, // SUB_L1_*
    PIXEL_4x4, PIXEL_8x4, PIXEL_4x8, PIXEL_8x8, // SUB_BI_*
    PIXEL_8x8,                                  // SUB_DIRECT_8x8
    PIXEL_8x8, PIXEL_16x8, PIXEL_8x16, PIXEL_16x16,
};

// ---- Set-up ----

namespace {

// Byte count of n elements of `size` bytes, or -1 when it does not fit an int.
int array_bytes(int n, int size)
{
    const int64_t bytes = (int64_t)n * size;
    return n < 0 || bytes > INT_MAX ? -1 : (int)bytes;
}

template <typename T>
bool alloc_array(T **p, int n, int size)
{
    const int bytes = array_bytes(n, size);
    *p = bytes < 0 ? nullptr : static_cast<T *>(ovik_malloc(bytes));
    return *p != nullptr;
}

// Reference entries of a list that get a 16x16 search-result array.
int ref_mv16x16_count(const ovik_param &param, int i_list)
{
    const int r = i_list == 0 ? param.i_ref_frames : 1;
    const int n = r + param.b_pyramid < OVIK_REF_MAX ? r + param.b_pyramid : OVIK_REF_MAX;
    return n << (param.b_interlaced ? 1 : 0);
}

template <typename T>
void release(T *&p)
{
    ovik_free(p);
    p = nullptr;
}

} // namespace

int ovik_macroblock_cache_init(ovik_encoder *h)
{
    ovik_mb &mb = h->mb;
    const int i_mb_width = h->sps->i_mb_width;
    const int n = mb.i_mb_count;
    const int b_interlaced = h->param.b_interlaced ? 1 : 0;

    mb.i_mb_stride = i_mb_width;
    mb.i_b8_stride = 2 * i_mb_width;
    mb.i_b4_stride = 4 * i_mb_width;
    mb.b_interlaced = b_interlaced;

    // Every pointer starts null, so a failure part-way can release exactly
    // what was taken.
    std::memset(&mb.type, 0, offsetof(ovik_mb, i_type) - offsetof(ovik_mb, type));

    bool ok = alloc_array(&mb.qp, n, 1) && alloc_array(&mb.cbp, n, 2) && alloc_array(&mb.skip_pattern, n, 1) &&
              alloc_array(&mb.transform_8x8, n, 1) && alloc_array(&mb.intra4x4_pred_mode, n, 8) &&
              alloc_array(&mb.nnz, n, 24) && alloc_array(&mb.nnz_backup, i_mb_width, 64);
    if (ok && h->param.b_cabac)
        ok = alloc_array(&mb.chroma_pred_mode, n, 1) && alloc_array(&mb.mvd[0], 16 * n, 4) &&
             alloc_array(&mb.mvd[1], 16 * n, 4);
    for (int l = 0; l < 2 && ok; l++)
        for (int j = 0; j < ref_mv16x16_count(h->param, l) && ok; j++)
            ok = alloc_array(&mb.ref_mv16x16[l][j], n, 4);
    for (int p = 0; p <= b_interlaced && ok; p++)
        for (int k = 0; k < 3 && ok; k++) {
            uint8_t *row;
            ok = alloc_array(&row, h->fdec->i_stride[k], 1);
            if (ok) {
                // Row 0 has nothing above it; the zeros keep every read defined.
                std::memset(row, 0, h->fdec->i_stride[k]);
                mb.intra_row_backup[p][k] = row + 8;
            }
        }
    if (!ok) {
        ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
        ovik_macroblock_cache_end(h);
        return -1;
    }

    // Only the neighbour entries and the macroblock's own are ever rewritten:
    // the column-0 entries 16, 24, 32 and 40, which the rightmost block column
    // reads as its top-right neighbour, read as absent for ever.
    std::memset(mb.cache.ref, -2, sizeof(mb.cache.ref));

    // Blocks whose neighbours all lie inside the macroblock.
    mb.i_neighbor4[6] = mb.i_neighbor4[9] = mb.i_neighbor4[12] = mb.i_neighbor4[14] =
        NB_LEFT | NB_TOP | NB_TOPLEFT | NB_TOPRIGHT;
    mb.i_neighbor4[3] = mb.i_neighbor4[7] = mb.i_neighbor4[11] = mb.i_neighbor4[13] = mb.i_neighbor4[15] =
        mb.i_neighbor8[3] = NB_LEFT | NB_TOP | NB_TOPLEFT;

    mb.pic.p_fenc[0] = mb.pic.fenc_buf;
    mb.pic.p_fenc[1] = mb.pic.fenc_buf + 16 * 16;
    mb.pic.p_fenc[2] = mb.pic.fenc_buf + 16 * 16 + 8;
    mb.pic.p_fdec[0] = mb.pic.fdec_buf + 2 * 32;
    mb.pic.p_fdec[1] = mb.pic.fdec_buf + 19 * 32;
    mb.pic.p_fdec[2] = mb.pic.fdec_buf + 19 * 32 + 16;
    return 0;
}

void ovik_macroblock_cache_end(ovik_encoder *h)
{
    ovik_mb &mb = h->mb;
    for (int p = 0; p < 2; p++)
        for (int k = 0; k < 3; k++)
            if (mb.intra_row_backup[p][k]) {
                ovik_free(mb.intra_row_backup[p][k] - 8);
                mb.intra_row_backup[p][k] = nullptr;
            }
    for (int l = 0; l < 2; l++)
        for (int j = 0; j < OVIK_FREF_MAX; j++) {
            release(mb.ref_mv16x16[l][j]);
        }
    release(mb.chroma_pred_mode);
    release(mb.mvd[0]);
    release(mb.mvd[1]);
    release(mb.intra4x4_pred_mode);
    release(mb.nnz);
    release(mb.nnz_backup);
    release(mb.transform_8x8);
    release(mb.skip_pattern);
    release(mb.cbp);
    release(mb.qp);
}

void ovik_macroblock_slice_init(ovik_encoder *h)
{
    ovik_mb &mb = h->mb;
    ovik_frame *fdec = h->fdec;

    // What later frames may read of this one's references: an I slice uses
    // none and stores no reference indices or vectors, whatever lists were
    // built for it, so it offers none.
    const int b_intra = h->sh.i_type == SLICE_TYPE_I;
    fdec->i_ref[0] = b_intra ? 0 : h->i_ref0;
    fdec->i_ref[1] = b_intra ? 0 : h->i_ref1;
    mb.type = fdec->mb_type;
    // The 16x16 search results that neighbours offer as candidates start at
    // zero in every frame: a frame macroblock pair searches only half the
    // references of a field pair beside it, and what an earlier frame of
    // this context left behind would make the stream hang on the threads.
    for (int l = 0; l < 2; l++)
        for (int j = 0; j < OVIK_FREF_MAX && mb.ref_mv16x16[l][j]; j++)
            std::memset(mb.ref_mv16x16[l][j], 0, sizeof(*mb.ref_mv16x16[l][j]) * (size_t)mb.i_mb_count);
    for (int l = 0; l < 2; l++) {
        mb.mv[l] = fdec->mv[l];
        mb.ref[l] = fdec->ref[l];
    }

    for (int i = 0; i < h->i_ref0; i++)
        fdec->i_ref_poc[0][i] = h->fref0[i]->i_poc;
    if (h->sh.i_type == SLICE_TYPE_B) {
        for (int i = 0; i < h->i_ref1; i++)
            fdec->i_ref_poc[1][i] = h->fref1[i]->i_poc;

        mb.col_ref_to_list0[0] = -2;
        mb.col_ref_to_list0[1] = -1;
        const ovik_frame *col = h->fref1[0];
        ovik_assert(col->i_ref[0] <= OVIK_REF_MAX);
        for (int i = 0; i < col->i_ref[0]; i++) {
            int map = -2;
            for (int j = 0; j < h->i_ref0; j++)
                if (h->fref0[j]->i_poc == col->i_ref_poc[0][i]) {
                    map = j;
                    break;
                }
            mb.col_ref_to_list0[i + 2] = (int8_t)map;
        }
    } else if (h->sh.i_type == SLICE_TYPE_P) {
        std::memset(mb.cache.skip, 0, sizeof(mb.cache.skip));
    }

    // 256 / d rounded to nearest; a reference never shares the frame's POC.
    for (int i = 0; i < h->i_ref0; i++) {
        const int d = fdec->i_poc - h->fref0[i]->i_poc;
        fdec->i_inv_ref_distance[i] = (d / 2 + 256) / d;
    }
}

// ---- Load and save ----

namespace {

// dst[32 i] = src[32 i], i = 0..7: one column of the reconstruction scratch.
void copy_column8(uint8_t *dst, const uint8_t *src)
{
    for (int i = 0; i < 8; i++)
        dst[32 * i] = src[32 * i];
}

// Byte offset of the macroblock (x, y) in plane k (block size b) of a frame
// with row stride s; with field macroblocks, the line of its parity in the
// pair's first line, and `opposite` the line of the other parity.
struct plane_offsets {
    int o;
    int opposite;
};
plane_offsets mb_plane_offsets(int x, int y, int b, int s, int b_field)
{
    if (!b_field)
        return {b * (x + y * s), b * (x + y * s)};
    const int o = b * (x + s * (y & ~1)) + s * (y & 1);
    return {o, o + s * (1 - 2 * (y & 1))};
}

void copy_mv(int16_t dst[2], const int16_t src[2]) { std::memcpy(dst, src, 4); }

void load_neighbour_motion(ovik_encoder *h, int l, int b8t, int b4t)
{
    ovik_mb &mb = h->mb;
    int8_t *ref = mb.cache.ref[l];
    int16_t (*mv)[2] = mb.cache.mv[l];
    const int8_t *ref_l = mb.ref[l];
    const int16_t (*mv_l)[2] = mb.mv[l];
    static const int16_t zero[2] = {0, 0};

    if (mb.i_neighbor & NB_TOPLEFT) {
        ref[3] = ref_l[b8t - 1];
        copy_mv(mv[3], mv_l[b4t - 1]);
    } else {
        ref[3] = -2;
        copy_mv(mv[3], zero);
    }
    if (mb.i_neighbor & NB_TOP) {
        ref[4] = ref[5] = ref_l[b8t];
        ref[6] = ref[7] = ref_l[b8t + 1];
        std::memcpy(mv[4], mv_l[b4t], 16);
    } else {
        std::memset(ref + 4, -2, 4);
        std::memset(mv[4], 0, 16);
    }
    if (mb.i_neighbor & NB_TOPRIGHT) {
        ref[8] = ref_l[b8t + 2];
        copy_mv(mv[8], mv_l[b4t + 4]);
    } else {
        ref[8] = -2;
        copy_mv(mv[8], zero);
    }
    if (mb.i_neighbor & NB_LEFT) {
        ref[11] = ref[19] = ref_l[mb.i_b8_xy - 1];
        ref[27] = ref[35] = ref_l[mb.i_b8_xy - 1 + mb.i_b8_stride];
        for (int j = 0; j < 4; j++)
            copy_mv(mv[11 + 8 * j], mv_l[mb.i_b4_xy - 1 + j * mb.i_b4_stride]);
    } else {
        for (int j = 0; j < 4; j++) {
            ref[11 + 8 * j] = -2;
            copy_mv(mv[11 + 8 * j], zero);
        }
    }

    if (h->param.b_cabac) {
        int16_t (*mvd)[2] = mb.cache.mvd[l];
        if (mb.i_mb_type_top >= 0)
            std::memcpy(mvd[4], mb.mvd[l][b4t], 16);
        else
            std::memset(mvd[4], 0, 16);
        for (int j = 0; j < 4; j++) {
            if (mb.i_mb_type_left >= 0)
                copy_mv(mvd[11 + 8 * j], mb.mvd[l][mb.i_b4_xy - 1 + j * mb.i_b4_stride]);
            else
                copy_mv(mvd[11 + 8 * j], zero);
        }
    }
}

} // namespace

void ovik_prefetch_fenc(ovik_encoder *h, ovik_frame *frame, int mb_x, int mb_y)
{
    h->mc_ops.prefetch_fenc(frame->plane[0] + 16 * (mb_x + mb_y * frame->i_stride[0]), frame->i_stride[0],
                            frame->plane[1 + (mb_x & 1)] + 8 * (mb_x + mb_y * frame->i_stride[1]),
                            frame->i_stride[1], mb_x);
}

namespace {

// Intra modes and non-zero counts of the top neighbour, or their absence.
void load_top(ovik_encoder *h, int top)
{
    ovik_mb &mb = h->mb;
    int8_t *i4 = mb.cache.intra4x4_pred_mode;
    uint8_t *nz = mb.cache.nnz;
    if (top >= h->sh.i_first_mb) {
        mb.i_neighbor |= NB_TOP;
        mb.i_mb_type_top = mb.type[top];
        std::memcpy(i4 + 4, mb.intra4x4_pred_mode[top], 4);
        std::memcpy(nz + 4, mb.nnz[top] + 12, 4);
        nz[1] = mb.nnz[top][18];
        nz[2] = mb.nnz[top][19];
        nz[25] = mb.nnz[top][22];
        nz[26] = mb.nnz[top][23];
    } else {
        mb.i_mb_type_top = -1;
        std::memset(i4 + 4, -1, 4);
        std::memset(nz + 4, 0x80, 4);
        nz[1] = nz[2] = nz[25] = nz[26] = 0x80;
    }
}

// The same of the left neighbour.
void load_left(ovik_encoder *h, int mb_x, int left)
{
    ovik_mb &mb = h->mb;
    int8_t *i4 = mb.cache.intra4x4_pred_mode;
    uint8_t *nz = mb.cache.nnz;
    if (mb_x > 0 && left >= h->sh.i_first_mb) {
        mb.i_neighbor |= NB_LEFT;
        mb.i_mb_type_left = mb.type[left];
        const int8_t *m = mb.intra4x4_pred_mode[left];
        i4[11] = m[4];
        i4[19] = m[5];
        i4[27] = m[6];
        i4[35] = m[3];
        const uint8_t *c = mb.nnz[left];
        nz[11] = c[3];
        nz[19] = c[7];
        nz[27] = c[11];
        nz[35] = c[15];
        nz[8] = c[17];
        nz[16] = c[19];
        nz[32] = c[21];
        nz[40] = c[23];
    } else {
        mb.i_mb_type_left = -1;
        i4[11] = i4[19] = i4[27] = i4[35] = -1;
        nz[11] = nz[19] = nz[27] = nz[35] = nz[8] = nz[16] = nz[32] = nz[40] = 0x80;
    }
}

// The top-right and top-left neighbours' types, and the contexts of the
// transform size and the field flag the left and top ones give.
void load_corners(ovik_encoder *h, int mb_x, int top, int left)
{
    ovik_mb &mb = h->mb;
    const int s = h->sh.i_first_mb;
    const int W = h->sps->i_mb_width;
    const int field = mb.b_interlaced;
    if (mb_x < W - 1 && top + 1 >= s) {
        mb.i_neighbor |= NB_TOPRIGHT;
        mb.i_mb_type_topright = mb.type[top + 1];
    } else
        mb.i_mb_type_topright = -1;
    if (mb_x > 0 && top - 1 >= s) {
        mb.i_neighbor |= NB_TOPLEFT;
        mb.i_mb_type_topleft = mb.type[top - 1];
    } else
        mb.i_mb_type_topleft = -1;

    if (h->pps->b_transform_8x8_mode)
        mb.cache.i_neighbor_transform_size = (mb.i_mb_type_left >= 0 && mb.transform_8x8[left]) +
                                             (mb.i_mb_type_top >= 0 && mb.transform_8x8[top]);

    if (h->sh.b_mbaff) {
        mb.pic.i_fref[0] = h->i_ref0 << field;
        mb.pic.i_fref[1] = h->i_ref1 << field;
        mb.cache.i_neighbor_interlaced = (mb.i_mb_type_left >= 0) + (mb.i_mb_type_top >= 0);
    }
}

// The source of plane k into its scratch, the neighbour samples of the
// reconstruction, and the planes of every reference at the macroblock.
void load_plane(ovik_encoder *h, int k, int mb_x, int mb_y)
{
    ovik_mb &mb = h->mb;
    const int field = mb.b_interlaced;
    const int b_list1 = h->sh.i_type == SLICE_TYPE_B;
    const int B = k ? 8 : 16;
    const int S = h->fdec->i_stride[k];
    mb.pic.i_stride[k] = S << field;
    const plane_offsets po = mb_plane_offsets(mb_x, mb_y, B, S, field);

    mb.pic.p_fenc_plane[k] = h->fenc->plane[k] + po.o;
    h->mc_ops.copy[k ? PIXEL_8x8 : PIXEL_16x16](mb.pic.p_fenc[k], 16, mb.pic.p_fenc_plane[k],
                                                mb.pic.i_stride[k], B);

    // Top-left, top and (luma) top-right neighbours from the unfiltered row.
    const uint8_t *r = mb.intra_row_backup[mb_y & h->sh.b_mbaff][k] + B * mb_x;
    std::memcpy(mb.pic.p_fdec[k] - 33, r - 1, k ? 13 : 25);

    if (field) {
        const uint8_t *src = h->fdec->plane[k] + po.o - 1;
        for (int i = 0; i < B; i++)
            mb.pic.p_fdec[k][32 * i - 1] = src[i * mb.pic.i_stride[k]];
    }

    for (int l = 0; l <= b_list1; l++) {
        ovik_frame *const *fref = l ? h->fref1 : h->fref0;
        for (int i = 0; i < mb.pic.i_fref[l]; i++) {
            const ovik_frame *f = fref[i >> field];
            const int o = (i & 1) ? po.opposite : po.o;
            if (k == 0) {
                mb.pic.p_fref[l][i][0] = f->plane[0] + o;
                for (int j = 1; j < 4; j++)
                    mb.pic.p_fref[l][i][j] = f->filtered[j] ? f->filtered[j] + o : nullptr;
            } else
                mb.pic.p_fref[l][i][k + 3] = f->plane[k] + o;
        }
    }
}

// The pixel state: the left column, every plane, the references' integral
// images.
void load_pixels(ovik_encoder *h, int mb_x, int mb_y)
{
    ovik_mb &mb = h->mb;
    // Without field macroblocks the left neighbour column is the previous
    // macroblock's right column, still in the scratch.
    if (!mb.b_interlaced) {
        copy_column8(mb.pic.p_fdec[0] - 1, mb.pic.p_fdec[0] + 15);
        copy_column8(mb.pic.p_fdec[0] + 255, mb.pic.p_fdec[0] + 271);
        copy_column8(mb.pic.p_fdec[1] - 1, mb.pic.p_fdec[1] + 7);
        copy_column8(mb.pic.p_fdec[2] - 1, mb.pic.p_fdec[2] + 7);
    }

    for (int k = 0; k < 3; k++)
        load_plane(h, k, mb_x, mb_y);

    if (h->fdec->integral) {
        ovik_assert(!h->mb.b_interlaced);
        const int offset = 16 * (mb_x + mb_y * h->fdec->i_stride[0]);
        for (int i = 0; i < mb.pic.i_fref[0]; i++)
            mb.pic.p_integral[0][i] = h->fref0[i]->integral + offset;
        for (int i = 0; i < mb.pic.i_fref[1]; i++)
            mb.pic.p_integral[1][i] = h->fref1[i]->integral + offset;
    }
}

// The neighbours' motion, the skip flags of B slices with CABAC, and the
// skip vector of P slices.
void load_motion(ovik_encoder *h, int top, int left, int b8t, int b4t)
{
    ovik_mb &mb = h->mb;
    const int b_list1 = h->sh.i_type == SLICE_TYPE_B;
    if (h->sh.i_type != SLICE_TYPE_I)
        for (int l = 0; l <= b_list1; l++)
            load_neighbour_motion(h, l, b8t, b4t);

    if (h->sh.i_type == SLICE_TYPE_B && h->param.b_cabac) {
        std::memset(mb.cache.skip, 0, sizeof(mb.cache.skip));
        if (mb.i_mb_type_left >= 0) {
            mb.cache.skip[11] = mb.skip_pattern[left] & 2;
            mb.cache.skip[27] = mb.skip_pattern[left] & 8;
        }
        if (mb.i_mb_type_top >= 0) {
            mb.cache.skip[4] = mb.skip_pattern[top] & 4;
            mb.cache.skip[6] = mb.skip_pattern[top] & 8;
        }
    }

    if (h->sh.i_type == SLICE_TYPE_P) {
        const int8_t *ref = mb.cache.ref[0];
        const int16_t (*mv)[2] = mb.cache.mv[0];
        if (ref[11] == -2 || ref[4] == -2 || (ref[11] == 0 && ovik_mv_u32(mv[11]) == 0) ||
            (ref[4] == 0 && ovik_mv_u32(mv[4]) == 0)) {
            mb.cache.pskip_mv[0] = mb.cache.pskip_mv[1] = 0;
        } else
            ovik_mb_predict_mv_16x16(h, 0, 0, mb.cache.pskip_mv);
    }
}

// The neighbours of the 4x4 and 8x8 blocks from those of the macroblock.
void set_block_neighbours(ovik_mb &mb)
{
    const unsigned n = mb.i_neighbor;
    mb.i_neighbor4[0] = mb.i_neighbor8[0] = (n & (NB_LEFT | NB_TOP | NB_TOPLEFT)) | ((n & NB_TOP) ? NB_TOPRIGHT : 0);
    mb.i_neighbor4[1] = mb.i_neighbor4[4] = (n & NB_TOP) ? 15 : NB_LEFT;
    mb.i_neighbor4[2] = mb.i_neighbor4[8] = mb.i_neighbor4[10] = mb.i_neighbor8[2] =
        (n & NB_LEFT) ? 15 : (NB_TOP | NB_TOPRIGHT);
    mb.i_neighbor4[5] = mb.i_neighbor8[1] =
        NB_LEFT | ((n & NB_TOP) ? (NB_TOP | NB_TOPLEFT) : 0) | (n & NB_TOPRIGHT);
}

} // namespace

void ovik_macroblock_cache_load(ovik_encoder *h, int mb_x, int mb_y)
{
    ovik_mb &mb = h->mb;
    ovik_assert(h->mb.i_b8_stride == 2*h->mb.i_mb_stride);
    ovik_assert(h->mb.i_b4_stride == 4*h->mb.i_mb_stride);

    const int field = mb.b_interlaced;

    mb.i_mb_x = mb_x;
    mb.i_mb_y = mb_y;
    mb.i_mb_xy = mb_x + mb_y * mb.i_mb_stride;
    mb.i_b8_xy = 2 * (mb_x + mb_y * mb.i_b8_stride);
    mb.i_b4_xy = 4 * (mb_x + mb_y * mb.i_b4_stride);
    mb.i_neighbor = 0;

    // With field macroblocks the top neighbour is the one of the same parity
    // in the pair above.
    const int top_y = mb_y - 1 - field;
    const int top = mb_x + top_y * mb.i_mb_stride;
    const int left = mb.i_mb_xy - 1;
    const int b8t = 2 * mb_x + (2 * top_y + 1) * mb.i_b8_stride;
    const int b4t = 4 * mb_x + (4 * top_y + 3) * mb.i_b4_stride;
    mb.i_mb_top_xy = top;

    load_top(h, top);
    load_left(h, mb_x, left);
    load_corners(h, mb_x, top, left);
    load_pixels(h, mb_x, mb_y);
    ovik_prefetch_fenc(h, h->fenc, mb_x, mb_y);
    load_motion(h, top, left, b8t, b4t);
    set_block_neighbours(mb);
}

void ovik_macroblock_cache_save(ovik_encoder *h)
{
    ovik_mb &mb = h->mb;
    const int i = mb.i_mb_xy;
    const int t = ovik_mb_type_fix[mb.i_type];
    const int field = mb.b_interlaced;
    ovik_frame *fdec = h->fdec;

    for (int k = 0; k < 3; k++) {
        const int B = k ? 8 : 16;
        const plane_offsets po = mb_plane_offsets(mb.i_mb_x, mb.i_mb_y, B, fdec->i_stride[k], field);
        h->mc_ops.copy[k ? PIXEL_8x8 : PIXEL_16x16](fdec->plane[k] + po.o, fdec->i_stride[k] << field,
                                                    mb.pic.p_fdec[k], 32, B);
    }
    ovik_prefetch_fenc(h, fdec, mb.i_mb_x, mb.i_mb_y);

    mb.type[i] = (int8_t)t;
    mb.i_mb_prev_xy = i;

    int8_t *modes = mb.intra4x4_pred_mode[i];
    if (t == I_4x4) {
        std::memcpy(modes, &mb.cache.intra4x4_pred_mode[36], 4);
        modes[4] = mb.cache.intra4x4_pred_mode[15];
        modes[5] = mb.cache.intra4x4_pred_mode[23];
        modes[6] = mb.cache.intra4x4_pred_mode[31];
        modes[7] = 0;
    } else
        std::memset(modes, I_PRED_4x4_DC, 8);

    uint8_t *nnz = mb.nnz[i];
    if (t == I_PCM) {
        mb.qp[i] = 0;
        mb.b_transform_8x8 = 0;
        mb.cbp[i] = 0x72F;
        mb.i_cbp_chroma = 2;
        mb.i_cbp_luma = 0xF;
        mb.i_last_dqp = 0;
        std::memset(nnz, 16, 24);
    } else {
        const uint8_t *c = mb.cache.nnz;
        for (int y = 0; y < 4; y++)
            std::memcpy(nnz + 4 * y, c + 12 + 8 * y, 4);
        nnz[16] = c[9];
        nnz[17] = c[10];
        nnz[18] = c[17];
        nnz[19] = c[18];
        nnz[20] = c[33];
        nnz[21] = c[34];
        nnz[22] = c[41];
        nnz[23] = c[42];
        // No QP change is coded for a macroblock without residual.
        if (mb.i_type != I_16x16 && mb.i_cbp_luma == 0 && mb.i_cbp_chroma == 0)
            mb.i_qp = mb.i_last_qp;
        mb.qp[i] = (int8_t)mb.i_qp;
        mb.i_last_dqp = mb.i_qp - mb.i_last_qp;
        mb.i_last_qp = mb.i_qp;
    }

    if (mb.i_cbp_luma == 0 && mb.i_type != I_8x8)
        mb.b_transform_8x8 = 0;
    mb.transform_8x8[i] = (int8_t)mb.b_transform_8x8;

    const int i_lists = h->sh.i_type == SLICE_TYPE_B ? 2 : h->sh.i_type == SLICE_TYPE_P ? 1 : 0;
    for (int l = 0; l < i_lists; l++) {
        int8_t *ref = mb.ref[l] + mb.i_b8_xy;
        int16_t (*mv)[2] = mb.mv[l] + mb.i_b4_xy;
        if (t < P_L0) {
            ref[0] = ref[1] = ref[mb.i_b8_stride] = ref[mb.i_b8_stride + 1] = -1;
            for (int y = 0; y < 4; y++)
                std::memset(mv[y * mb.i_b4_stride], 0, 16);
        } else {
            const int8_t *c = mb.cache.ref[l];
            ref[0] = c[12];
            ref[1] = c[14];
            ref[mb.i_b8_stride] = c[28];
            ref[mb.i_b8_stride + 1] = c[30];
            for (int y = 0; y < 4; y++)
                std::memcpy(mv[y * mb.i_b4_stride], mb.cache.mv[l][12 + 8 * y], 16);
        }
    }

    if (h->param.b_cabac) {
        mb.chroma_pred_mode[i] = t < I_PCM ? ovik_mb_pred_mode8x8c_fix[mb.i_chroma_pred_mode] : 0;
        const int b_no_mvd = t <= I_PCM || t == P_SKIP || t == B_SKIP || t == B_DIRECT;
        for (int l = 0; l < (h->sh.i_type == SLICE_TYPE_B ? 2 : 1); l++) {
            int16_t (*mvd)[2] = mb.mvd[l] + mb.i_b4_xy;
            for (int y = 0; y < 4; y++) {
                if (b_no_mvd)
                    std::memset(mvd[y * mb.i_b4_stride], 0, 16);
                else
                    std::memcpy(mvd[y * mb.i_b4_stride], mb.cache.mvd[l][12 + 8 * y], 16);
            }
        }
        if (h->sh.i_type == SLICE_TYPE_B) {
            int pattern = 0;
            if (mb.i_type == B_SKIP || mb.i_type == B_DIRECT)
                pattern = 0xF;
            else if (mb.i_type == B_8x8)
                for (int n8 = 0; n8 < 4; n8++)
                    if (mb.i_sub_partition[n8] == SUB_DIRECT_8x8)
                        pattern |= 1 << n8;
            mb.skip_pattern[i] = (int8_t)pattern;
        }
    }
}

// ---- Small predicates ----

int ovik_mb_pred_intra_mode(ovik_encoder *h, int idx)
{
    const int8_t *c = &h->mb.cache.intra4x4_pred_mode[ovik_scan8[idx]];
    const int a = ovik_mb_pred_mode4x4_fix[c[-1] + 1];
    const int b = ovik_mb_pred_mode4x4_fix[c[-8] + 1];
    const int m = a < b ? a : b;
    return m < 0 ? I_PRED_4x4_DC : m;
}

int ovik_mb_transform_8x8_allowed(ovik_encoder *h)
{
    const ovik_mb &mb = h->mb;
    if (!h->pps->b_transform_8x8_mode)
        return 0;
    switch (mb.i_type) {
    case P_L0:
    case B_L0_L0: case B_L0_L1: case B_L0_BI:
    case B_L1_L0: case B_L1_L1: case B_L1_BI:
    case B_BI_L0: case B_BI_L1: case B_BI_BI:
        return 1;
    case B_DIRECT:
        return h->sps->b_direct8x8_inference;
    case P_8x8:
        if (!(h->param.analyse.inter & OVIK_ANALYSE_P4X4))
            return 1;
        for (int i = 0; i < 4; i++)
            if (mb.i_sub_partition[i] != SUB_L0_8x8)
                return 0;
        return 1;
    case B_8x8:
        if (h->sps->b_direct8x8_inference)
            return 1;
        for (int i = 0; i < 4; i++)
            if (mb.i_sub_partition[i] == SUB_DIRECT_8x8)
                return 0;
        return 1;
    default: // intra and skip types
        return 0;
    }
}

// The macroblock state of an encoder context: where the current macroblock
// is, the per-picture arrays it reads its neighbours from and saves itself
// into, its decisions, the pixel scratch and the neighbour cache; the small
// vocabulary tables every user shares; set-up, load and save, motion-vector
// prediction (mvpred.cpp) and motion compensation of one macroblock
// (macroblock_mc.cpp).
//
// Field names follow the macroblock code. Other parts of the encoder have
// used other names for some of them; these are the ones:
//   i_neighbour, i_neighbour8, i_neighbour4  -> i_neighbor, i_neighbor8, i_neighbor4
//   i_transform_ctx, i_field_ctx             -> cache.i_neighbor_transform_size, cache.i_neighbor_interlaced
//   mvr                                      -> ref_mv16x16
//   i_skip_intra, b_trellis                  -> i_reuse_intra, i_trellis (the trellis level in force)
//   pic.i4x4_fdec_buf, pic.i8x8_fdec_buf     -> pic.i4x4_recon_backup, pic.i8x8_recon_backup
//   pic.i4x4_dct_buf, pic.i8x8_dct_buf       -> pic.i4x4_dct_backup, pic.i8x8_dct_backup
#pragma once
#include <cstdint>
#include <cstring>
#include <type_traits>

struct ovik_encoder;

// Macroblock types; 0..3 are intra.
enum {
    I_4x4 = 0,
    I_8x8 = 1,
    I_16x16 = 2,
    I_PCM = 3,
    P_L0 = 4,
    P_8x8 = 5,
    P_SKIP = 6,
    B_DIRECT = 7,
    B_L0_L0 = 8,
    B_L0_L1 = 9,
    B_L0_BI = 10,
    B_L1_L0 = 11,
    B_L1_L1 = 12,
    B_L1_BI = 13,
    B_BI_L0 = 14,
    B_BI_L1 = 15,
    B_BI_BI = 16,
    B_8x8 = 17,
    B_SKIP = 18,
    OVIK_MB_TYPE_COUNT = 19,
};
inline bool ovik_mb_is_intra(int type) { return type >= I_4x4 && type <= I_PCM; }
inline bool ovik_mb_is_skip(int type) { return type == P_SKIP || type == B_SKIP; }
inline bool ovik_mb_is_direct(int type) { return type == B_DIRECT; }

// Sub-partition types of an 8x8 block, then the macroblock partitions.
enum {
    SUB_L0_4x4 = 0,
    SUB_L0_8x4 = 1,
    SUB_L0_4x8 = 2,
    SUB_L0_8x8 = 3,
    SUB_L1_4x4 = 4,
    SUB_L1_8x4 = 5,
    SUB_L1_4x8 = 6,
    SUB_L1_8x8 = 7,
    SUB_BI_4x4 = 8,
    SUB_BI_8x4 = 9,
    SUB_BI_4x8 = 10,
    SUB_BI_8x8 = 11,
    SUB_DIRECT_8x8 = 12,
    PART_8x8 = 13,
    PART_16x8 = 14,
    PART_8x16 = 15,
    PART_16x16 = 16,
    OVIK_PARTITION_COUNT = 17,
};

// Grid entry of every 4x4 block in the 8-wide neighbour cache: luma blocks
// 0..15 in coding order, Cb 16..19, Cr 20..23. The current macroblock's luma
// occupies columns 4..7 of rows 1..4; row 0 holds the top neighbours, column 3
// the left ones, entry 3 the top-left and entry 8 the top-right neighbour.
inline constexpr int ovik_scan8[24] = {
    12, 13, 20, 21, 14, 15, 22, 23, 28, 29, 36, 37, 30, 31, 38, 39, // luma
    9,  10, 17, 18,                                                 // Cb
    33, 34, 41, 42,                                                 // Cr
};
constexpr int OVIK_CACHE_SIZE = 48; // 8 wide, 6 rows

// Row pitches of the macroblock pixel scratch (pic.fenc_buf, pic.fdec_buf):
// every primitive that works on the current macroblock takes them as given.
inline constexpr int FENC_STRIDE = 16;
inline constexpr int FDEC_STRIDE = 32;

// Position of luma block k (coding order) in 4x4 units, and its byte offsets
// in the source scratch (rows 16 apart) and the reconstruction scratch (rows
// 32 apart); raster and transposed raster indices.
namespace ovik {
inline constexpr uint8_t block_idx_x[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
inline constexpr uint8_t block_idx_y[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};
inline constexpr uint8_t block_idx_xy_fenc[16] = {0,   4,   64,  68,  8,   12,  72,  76,
                                                  128, 132, 192, 196, 136, 140, 200, 204};
inline constexpr uint16_t block_idx_xy_fdec[16] = {0,   4,   128, 132, 8,   12,  136, 140,
                                                   256, 260, 384, 388, 264, 268, 392, 396};
inline constexpr uint8_t block_idx_xy_1d[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
inline constexpr uint8_t block_idx_yx_1d[16] = {0, 4, 1, 5, 8, 12, 9, 13, 2, 6, 3, 7, 10, 14, 11, 15};
} // namespace ovik
using ovik::block_idx_x;
using ovik::block_idx_y;
using ovik::block_idx_xy_fenc;
using ovik::block_idx_xy_fdec;
using ovik::block_idx_xy_1d;
using ovik::block_idx_yx_1d;

// Vocabulary tables.
extern const int8_t ovik_mb_type_fix[OVIK_MB_TYPE_COUNT]; // type as saved: I_8x8 becomes I_4x4
extern const int8_t ovik_mb_pred_mode8x8c_fix[7];          // chroma mode as coded
extern const int8_t ovik_mb_pred_mode16x16_fix[7];         // 16x16 mode as coded
extern const int8_t ovik_mb_pred_mode4x4_fix[13];          // by 4x4 / 8x8 mode + 1 (-1 stays -1)
// Whether partition 0 / 1 of a macroblock type predicts from list 0 / list 1.
extern const int8_t ovik_mb_type_list0_table[OVIK_MB_TYPE_COUNT][2];
extern const int8_t ovik_mb_type_list1_table[OVIK_MB_TYPE_COUNT][2];
// Whether a (sub-)partition type uses list 0 / list 1.
extern const int8_t ovik_mb_partition_listX_table[2][OVIK_PARTITION_COUNT];
// Partition size index (PIXEL_16x16 .. PIXEL_4x4) of a (sub-)partition type.
extern const int8_t ovik_mb_partition_pixel_table[OVIK_PARTITION_COUNT];

// A quarter-pel vector (x, y) as one 32-bit unit; the build turns off strict
// aliasing, so vectors are compared and copied through this view.
typedef int16_t ovik_mv_t[2];
inline uint32_t ovik_mv_u32(const int16_t mv[2])
{
    uint32_t v;
    std::memcpy(&v, mv, 4);
    return v;
}

struct ovik_frame;

constexpr int OVIK_REF_MAX = 16;   // references per list of a frame
constexpr int OVIK_FREF_MAX = 32;  // reference entries per list with field pairs

// The macroblock state `mb` of an encoder context, part of its slice state:
// a frame thread's context never takes it over from another (see
// ovik_thread_hand_over). The sizes and strides, set at open, are the same in
// every context; the position, settings, limits and neighbours are set
// afresh for each frame and macroblock, and the per-picture arrays, scratch
// and caches are each context's own.
struct ovik_mb {
    // Position and strides.
    int i_mb_count; // macroblocks in the picture; set by the encoder open
    int i_mb_stride; // macroblock width of the picture
    int i_b8_stride; // 2 * i_mb_stride
    int i_b4_stride; // 4 * i_mb_stride
    int i_mb_x, i_mb_y; // current macroblock
    int i_mb_xy; // x + y * i_mb_stride
    int i_b8_xy; // its first 8x8 entry, 2 * (x + y * i_b8_stride)
    int i_b4_xy; // its first 4x4 entry, 4 * (x + y * i_b4_stride)

    // Search and coding settings in force.
    int i_me; // motion-search method
    int i_subme; // subpel refinement level
    int b_chroma_me;
    int i_trellis; // trellis level of the macroblock encoding
    int b_noise_reduction;
    int i_psy_rd; // round(strength * 256), 0 off
    int i_psy_trellis; // round(strength * 64), 0 off
    int b_interlaced; // macroblocks are coded as fields

    // Vector limits, quarter pels, [0] x and [1] y.
    int mv_min[2], mv_max[2]; // prediction vectors are clipped to this before compensation
    int mv_min_spel[2], mv_max_spel[2]; // reach of the subpel search
    int mv_min_fpel[2], mv_max_fpel[2]; // full pels: spel / 4 + 5 and spel / 4 - 5

    // Neighbours (NB_* bits).
    unsigned int i_neighbor; // neighbouring macroblocks present in the slice
    unsigned int i_neighbor8[4]; // per 8x8 block: neighbours coded before it
    unsigned int i_neighbor4[16]; // per 4x4 block, coding order
    int i_mb_type_top, i_mb_type_left, i_mb_type_topleft, i_mb_type_topright; // -1 when absent
    int i_mb_prev_xy; // i_mb_xy of the macroblock saved last
    int i_mb_top_xy; // top neighbour (same parity with field macroblocks), present or not

    // Per-picture arrays. type, mv and ref point into the reconstruction frame;
    // the others are owned here.
    int8_t *type; // ovik_mb_type_fix of the coded type, per macroblock
    int8_t *qp; // per macroblock (0 for I_PCM)
    int16_t *cbp; // per macroblock: bits 0-3 luma, 4-5 chroma, CABAC DC bits 8-10; 0x72F for I_PCM
    int8_t (*intra4x4_pred_mode)[8]; // [0..3] bottom block row, [4..6] right column rows 0..2, [7] 0
    uint8_t (*nnz)[24]; // non-zero counts: luma raster 0..15, Cb 16..19, Cr 20..23
    int8_t *chroma_pred_mode; // CABAC only
    int16_t (*mv[2])[2]; // per list, per 4x4 block
    int16_t (*mvd[2])[2]; // per list, per 4x4 block; CABAC only
    int8_t *ref[2]; // per list, per 8x8 block
    int16_t (*ref_mv16x16[2][OVIK_FREF_MAX])[2]; // 16x16 search result per list, reference and macroblock
    int8_t *skip_pattern; // bit n: 8x8 block n skipped or direct (B slices with CABAC)
    int8_t *transform_8x8; // per macroblock
    uint8_t *intra_row_backup[2][3]; // per parity and plane: the unfiltered row above, 8 bytes into its block
    uint8_t *nnz_backup; // loop filter scratch, 64 bytes per macroblock column

    // The current macroblock's decisions.
    int i_type;
    int i_partition; // PART_*
    int i_sub_partition[4]; // SUB_* per 8x8
    int b_transform_8x8;
    int i_cbp_luma; // 4 bits
    int i_cbp_chroma; // 0 none, 1 DC, 2 DC and AC
    int i_intra16x16_pred_mode;
    int i_chroma_pred_mode;
    int i_reuse_intra; // 0 code every intra block again; 1, 2 reuse the analysis' reconstruction
    int b_skip_mc; // the prediction is already in the reconstruction scratch

    // Pixel scratch and plane pointers.
    struct {
        alignas(16) uint8_t fenc_buf[24 * FENC_STRIDE]; // source, rows 16 apart: luma, then Cb | Cr side by side
        alignas(16) uint8_t fdec_buf[27 * FDEC_STRIDE]; // reconstruction with neighbours, rows 32 apart
        alignas(16) uint8_t i4x4_recon_backup[16 * 16];
        alignas(16) uint8_t i8x8_recon_backup[16 * 16];
        alignas(16) int16_t i8x8_dct_backup[3][64];
        alignas(16) int16_t i4x4_dct_backup[15][16];
        alignas(16) int16_t fenc_dct8[4][64];
        alignas(16) int16_t fenc_dct4[16][16];
        int fenc_satd[4][4];
        int fenc_satd_sum;
        int fenc_sa8d[2][2];
        int fenc_sa8d_sum;

        uint8_t *p_fenc[3]; // Y, U, V in fenc_buf
        uint8_t *p_fenc_plane[3]; // the macroblock in the source frame
        uint8_t *p_fdec[3]; // Y, U, V in fdec_buf
        int i_fref[2]; // reference entries loaded per list
        uint8_t *p_fref[2][OVIK_FREF_MAX][6]; // full-pel, H, V, HV luma, then U, V, at the macroblock
        uint16_t *p_integral[2][OVIK_REF_MAX];
        int i_stride[3]; // of the plane pointers: frame stride, doubled for field macroblocks
    } pic;

    // Neighbour cache, grid of ovik_scan8.
    struct {
        int8_t intra4x4_pred_mode[OVIK_CACHE_SIZE]; // -1 absent neighbour
        uint8_t nnz[OVIK_CACHE_SIZE]; // 0x80 absent neighbour
        int8_t ref[2][OVIK_CACHE_SIZE]; // -2 absent, -1 list not used
        alignas(16) int16_t mv[2][OVIK_CACHE_SIZE][2];
        alignas(16) int16_t mvd[2][OVIK_CACHE_SIZE][2];
        int8_t skip[OVIK_CACHE_SIZE];
        alignas(16) int16_t direct_mv[2][OVIK_CACHE_SIZE][2]; // last saved direct prediction
        int8_t direct_ref[2][OVIK_CACHE_SIZE]; // per 8x8 in [0..3]
        int16_t pskip_mv[2];
        int i_neighbor_transform_size; // 0..2 of left and top using the 8x8 transform
        int i_neighbor_interlaced; // 0..2 of left and top present (MBAFF)
    } cache;

    // QP and coding mode.
    int i_qp;
    int i_chroma_qp;
    int i_last_qp; // of the previous macroblock of the slice
    int i_last_dqp; // QP change coded for it
    int b_variable_qp;
    int b_lossless;
    int b_direct_auto_read;
    int b_direct_auto_write;

    // Direct and bi-prediction tables of the current frame.
    int16_t dist_scale_factor[OVIK_REF_MAX][2]; // by list-0, list-1 reference; 256 equal distances
    int16_t bipred_weight[OVIK_FREF_MAX][4]; // list-0 weight of 64; field references with MBAFF
    // For each reference index i of the co-located picture's list 0, at entry
    // i + 2, the current list-0 index of the same picture or -2. Entries 0 and 1
    // give -2 and -1 for the indices -2 and -1: use ovik_mb_col_ref_to_list0.
    int8_t col_ref_to_list0[2 + OVIK_REF_MAX];
};
static_assert(std::is_trivially_copyable_v<ovik_mb>, "copied with the encoder context");
static_assert(std::is_standard_layout_v<ovik_mb>);

inline int ovik_mb_col_ref_to_list0(const ovik_mb *mb, int i_col_ref) { return mb->col_ref_to_list0[i_col_ref + 2]; }

// Set-up. cache_init needs the SPS, mb.i_mb_count and h->fdec; 0, or -1 after
// logging "malloc failed" with nothing left allocated. cache_end frees what
// cache_init allocated (also after a failed init, or twice).
int ovik_macroblock_cache_init(ovik_encoder *h);
void ovik_macroblock_cache_end(ovik_encoder *h);
// Once per frame, after the reference lists and the slice type are set.
void ovik_macroblock_slice_init(ovik_encoder *h);
// Once per B frame, before ovik_macroblock_slice_init.
void ovik_macroblock_bipred_init(ovik_encoder *h);

// Load the macroblock at (mb_x, mb_y) with its neighbours before analysis;
// save it back after it is written. They alternate in coding order.
void ovik_macroblock_cache_load(ovik_encoder *h, int mb_x, int mb_y);
void ovik_macroblock_cache_save(ovik_encoder *h);
void ovik_prefetch_fenc(ovik_encoder *h, ovik_frame *frame, int mb_x, int mb_y);

// Motion-vector prediction (the partition's own reference must already
// stand in the cache for ovik_mb_predict_mv).
void ovik_mb_predict_mv(ovik_encoder *h, int i_list, int idx, int i_width, int16_t mvp[2]);
void ovik_mb_predict_mv_16x16(ovik_encoder *h, int i_list, int i_ref, int16_t mvp[2]);
// Direct prediction of the whole macroblock into cache.ref and cache.mv:
// 1 usable, 0 not. With b_changed, a result of 1 also says whether it differs
// from the prediction saved last (and saves it only then).
int ovik_mb_predict_mv_direct16x16(ovik_encoder *h, int *b_changed);
// The same by the given mode (1 spatial, 0 temporal) instead of the slice's.
int ovik_mb_predict_mv_direct16x16_mode(ovik_encoder *h, int b_spatial, int *b_changed);
void ovik_mb_load_mv_direct8x8(ovik_encoder *h, int idx);
// Up to nine candidates for the 16x16 search; mvc holds at least nine.
void ovik_mb_predict_mv_ref16x16(ovik_encoder *h, int i_list, int i_ref, int16_t mvc[][2], int *i_mvc);

// Predicted 4x4 / 8x8 intra mode of luma block idx (coding order).
int ovik_mb_pred_intra_mode(ovik_encoder *h, int idx);
// Whether the current macroblock's type and partitions allow the 8x8 transform.
int ovik_mb_transform_8x8_allowed(ovik_encoder *h);

// Motion compensation of the current macroblock into the reconstruction scratch.
void ovik_mb_mc(ovik_encoder *h);
void ovik_mb_mc_8x8(ovik_encoder *h, int i8);
void ovik_mb_mc_direct8x8(ovik_encoder *h, int x, int y);
void ovik_mb_mc_01xywh(ovik_encoder *h, int x, int y, int width, int height);

// The cache writers (rectangles of references, vectors, vector differences,
// skip flags and 8x8 intra modes) are inline in common/common.h.

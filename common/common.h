// The encoder context `ovik_encoder`, the central record every part of the
// library works on, with the parameter-set and slice-header records it holds;
// and the internal umbrella header: including it gives every common header.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "ovik.h"
#include "common/base.h"
#include "common/bitstream.h"
#include "common/cabac.h"
#include "common/cqm.h"
#include "common/dct.h"
#include "common/deblock.h"
#include "common/frame.h"
#include "common/macroblock.h"
#include "common/mc.h"
#include "common/pixel.h"
#include "common/predict.h"
#include "common/quant.h"
#include "common/zigzag.h"

// Slice types, also the index of every per-slice-type statistic.
enum {
    SLICE_TYPE_P = 0,
    SLICE_TYPE_B = 1,
    SLICE_TYPE_I = 2,
    SLICE_TYPE_SP = 3,
    SLICE_TYPE_SI = 4,
};

constexpr int OVIK_THREAD_MAX = 128; // frame-thread contexts
constexpr int OVIK_NAL_MAX = 8; // NAL units of one frame: AUD, SEI, SPS, PPS, slice, with room

// Sequence parameter set, filled once at open from the validated parameters.
struct ovik_sps {
    int i_id;
    int i_profile_idc; // 66, 77, 100 or 244 (lossless)
    int i_level_idc;
    int b_constraint_set0;
    int b_constraint_set1;
    int b_constraint_set2;

    int i_log2_max_frame_num;
    int i_poc_type; // 0
    int i_log2_max_poc_lsb;
    // Picture order count type 1 only; left 0.
    int b_delta_pic_order_always_zero;
    int i_offset_for_non_ref_pic;
    int i_offset_for_top_to_bottom_field;
    int i_num_ref_frames_in_poc_cycle;
    int i_offset_for_ref_frame[256];

    int i_num_ref_frames;
    int b_gaps_in_frame_num_value_allowed;
    int i_mb_width; // picture size in macroblocks; the height is even with interlacing
    int i_mb_height;
    int b_frame_mbs_only;
    int b_mb_adaptive_frame_field;
    int b_direct8x8_inference;

    int b_crop;
    struct {
        int i_left; // luma samples; top and bottom in field rows when interlaced
        int i_right;
        int i_top;
        int i_bottom;
    } crop;

    int b_vui;
    struct {
        int b_aspect_ratio_info_present;
        int i_sar_width;
        int i_sar_height;

        int b_overscan_info_present;
        int b_overscan_info;

        int b_signal_type_present;
        int i_vidformat;
        int b_fullrange;
        int b_color_description_present;
        int i_colorprim;
        int i_transfer;
        int i_colmatrix;

        int b_chroma_loc_info_present;
        int i_chroma_loc_top;
        int i_chroma_loc_bottom;

        int b_timing_info_present;
        int i_num_units_in_tick;
        int i_time_scale;
        int b_fixed_frame_rate;

        int b_bitstream_restriction;
        int b_motion_vectors_over_pic_boundaries;
        int i_max_bytes_per_pic_denom;
        int i_max_bits_per_mb_denom;
        int i_log2_max_mv_length_horizontal;
        int i_log2_max_mv_length_vertical;
        int i_num_reorder_frames;
        int i_max_dec_frame_buffering;
    } vui;

    int b_qpprime_y_zero_transform_bypass;
};
static_assert(std::is_trivially_copyable_v<ovik_sps>);

// Picture parameter set.
struct ovik_pps {
    int i_id;
    int i_sps_id;
    int b_cabac;
    int b_pic_order;
    int i_num_slice_groups;
    int i_num_ref_idx_l0_active; // 1; every slice overrides
    int i_num_ref_idx_l1_active;
    int b_weighted_pred;
    int b_weighted_bipred; // 0 or 2 (implicit)
    int i_pic_init_qp;
    int i_pic_init_qs;
    int i_chroma_qp_index_offset;
    int b_deblocking_filter_control;
    int b_constrained_intra_pred;
    int b_redundant_pic_cnt;
    int b_transform_8x8_mode;
    int i_cqm_preset; // OVIK_CQM_*
    // The six lists in encoder order (4x4 intra luma, inter luma, intra
    // chroma, inter chroma, 8x8 intra luma, inter luma), each in the
    // coefficient layout: index 4 * column + row (8 * column + row for 8x8).
    const uint8_t *scaling_list[6];
};
static_assert(std::is_trivially_copyable_v<ovik_pps>);

// The header of the slice being written.
struct ovik_slice_header {
    const ovik_sps *sps;
    const ovik_pps *pps;

    int i_type; // SLICE_TYPE_*
    int i_first_mb;
    int i_last_mb; // macroblocks of the frame: the walk stops here
    int i_pps_id;
    int i_frame_num;
    int b_mbaff;
    int b_field_pic;
    int b_bottom_field;
    int i_idr_pic_id; // -1 when the frame is not IDR
    int i_poc_lsb;
    int i_delta_poc_bottom;
    int i_delta_poc[2];
    int i_redundant_pic_cnt;
    int b_direct_spatial_mv_pred;
    int b_num_ref_idx_override;
    int i_num_ref_idx_l0_active;
    int i_num_ref_idx_l1_active;
    int b_ref_pic_list_reordering_l0;
    int b_ref_pic_list_reordering_l1;
    struct {
        int idc;
        int arg;
    } ref_pic_list_order[2][16];
    int i_cabac_init_idc;
    int i_qp;
    int i_qp_delta;
    int b_sp_for_switch;
    int i_qs_delta;
    int i_disable_deblocking_filter_idc; // 1 off, 0 every edge
    int i_alpha_c0_offset; // 2 * i_deblock_alpha: -12..12
    int i_beta_offset;
};
static_assert(std::is_trivially_copyable_v<ovik_slice_header>);

// Counters of one frame, zeroed when its slice starts.
struct ovik_frame_stat {
    int i_mv_bits;
    int i_tex_bits;
    int i_misc_bits;
    int i_mb_count[OVIK_MB_TYPE_COUNT];
    int i_mb_count_i;
    int i_mb_count_p;
    int i_mb_count_skip;
    int i_mb_count_8x8dct[2]; // inter macroblocks with coded luma, of them with the 8x8 transform
    int i_mb_count_ref[2][32]; // 8x8 blocks per list and reference
    int i_mb_partition[OVIK_PARTITION_COUNT]; // 8x8 blocks per (sub-)partition type
    int i_intra_cost;
    int i_inter_cost;
    int i_mbs_analysed;
    int i_direct_score[2]; // temporal, spatial
    int64_t i_ssd[3]; // per plane
    double f_ssim;
};

// Totals of the encode, by slice type. The handle keeps the running totals;
// the context that ends a frame adds it to a copy and gives the copy back
// (encoder/frame_end.cpp), and a new frame thread starts from its
// predecessor's.
struct ovik_stat_totals {
    int i_slice_count[5];
    int64_t i_slice_size[5]; // bytes, 5 per NAL included
    double f_slice_qp[5];
    int i_consecutive_bframes[17];
    int64_t i_sqe_global[5];
    double f_psnr_average[5];
    double f_psnr_mean_y[5];
    double f_psnr_mean_u[5];
    double f_psnr_mean_v[5];
    double f_ssim_mean_y[5];
    int64_t i_mb_count[5][OVIK_MB_TYPE_COUNT];
    int64_t i_mb_partition[2][OVIK_PARTITION_COUNT]; // P, B
    int64_t i_mb_count_8x8dct[2];
    int64_t i_mb_count_ref[2][2][32]; // P, B; list; reference
    int i_direct_score[2];
    int i_direct_frames[2];
    int i_dump_failures; // frames missing from the reconstruction dump
};

// Statistics: the counters of the frame, written by the slice thread, and
// the totals.
struct ovik_stat {
    ovik_frame_stat frame;
    ovik_stat_totals total;
};
static_assert(std::is_trivially_copyable_v<ovik_stat>);

struct ovik_ratecontrol;
struct ovik_lookahead_threads;

// Luma QP + 12 -> chroma QP; the encoder core points chroma_qp_table into it.
namespace ovik {
extern const uint8_t i_chroma_qp_table[76];
} // namespace ovik
using ovik::i_chroma_qp_table;

// The encoder context `ovik_encoder`: the handle, and one record per frame
// thread. Allocated zeroed with ovik_malloc; frame-thread contexts are byte
// copies of the handle taken at open, so everything here is plain data.
//
// Its fields fall in three groups by who may write them while several frames
// are coded at once, and each group is a record of its own so that the
// hand-over between frame threads (ovik_thread_hand_over) copies whole
// groups: a field belongs to what threads share by the group it is declared
// in, not by where it sits. The groups are bases rather than members so that
// their fields keep their short names (h->sh, h->fenc, h->mb) in every file.

// What a context keeps to itself from open to close: its parameters, the
// thread table, its slice thread, its output buffer, its rate-control record
// and its primitive tables. Set up at open; a frame thread never takes it
// over from another context.
struct ovik_context_own {
    // First member: a context pointer also serves as its parameters (ovik_log).
    ovik_param param;

    // Frame threads.
    ovik_encoder *thread[OVIK_THREAD_MAX]; // slot 0 is the handle; same table in every context
    pthread_t thread_handle; // slice thread of this context's current frame
    int b_slice_thread_running;
    int i_thread_turn; // encode calls, counted on the handle

    // Bitstream output of the current frame.
    struct {
        int i_nal;
        ovik_nal nal[OVIK_NAL_MAX];
        int i_bitstream; // bytes of p_bitstream
        uint8_t *p_bitstream; // one per context, may grow while a slice is written
        ovik_bitstream bs;
        int i_frame_size; // payload bytes of the frame's slice
    } output;

    ovik_ratecontrol *rc; // this context's own record
    // Helpers of the look-ahead costs with frame threads (else null): the
    // handle's, the same in every context, used by the calling thread only.
    ovik_lookahead_threads *lookahead_threads;

    // Primitive tables, filled at open; only the compare slots of pixel_ops
    // change afterwards (zones).
    ovik_predict_t predict_16x16[7];
    ovik_predict_t predict_8x8c[7];
    ovik_predict8x8_t predict_8x8[12];
    ovik_predict_t predict_4x4[12];
    ovik_pixel_functions pixel_ops;
    ovik_mc_functions mc_ops;
    ovik_dct_functions dct_ops;
    ovik_zigzag_functions zigzag_ops;
    ovik_quant_functions quant_ops;
    ovik_deblock_functions deblock_ops;
};
static_assert(std::is_trivially_copyable_v<ovik_context_own> && std::is_standard_layout_v<ovik_context_own>);
static_assert(offsetof(ovik_context_own, param) == 0);

// The coding state: what the coding of one frame leaves for the next, handed
// over whole from the previous context to a new frame thread's. Counters,
// parameter sets and quantisation tables, the slice header, the frame lists,
// the frames being coded and the reference lists. The main thread writes it
// while setting up a frame, before that frame's slice thread starts; the
// slice thread only reads it.
struct ovik_coding_state {
    int i_frame; // coding-order number of the frame being coded
    int i_frame_num; // frame_num of the next frame
    int i_nal_type; // of the current frame's slice
    int i_nal_ref_idc;

    // Each context reads its own copy: the hand-over points sps and pps back
    // at this context's arrays.
    ovik_sps sps_array[1];
    ovik_sps *sps;
    ovik_pps pps_array[1];
    ovik_pps *pps;
    int i_idr_pic_id; // for the next IDR frame, modulo 65536

    // Per-QP quantisation tables, owned by the opening context and shared by
    // the copies. Two views of the same six pointers: by encoder list (0..5),
    // and by category (4x4: 0..3 are lists 0..3; 8x8: 0..1 are lists 4..5).
    // Rows are 16-byte aligned, in the coefficient layout.
    union {
        int *dequant_mf[6]; // [QP % 6][n]
        struct {
            int (*dequant4_mf[4])[16];
            int (*dequant8_mf[2])[64];
        };
    };
    union {
        int *unquant_mf[6]; // [QP][n], for the trellis
        struct {
            int (*unquant4_mf[4])[16];
            int (*unquant8_mf[2])[64];
        };
    };
    union {
        uint16_t *quant_mf[6]; // [QP][n]
        struct {
            uint16_t (*quant4_mf[4])[16];
            uint16_t (*quant8_mf[2])[64];
        };
    };
    union {
        uint16_t *quant_bias[6]; // [QP][n]
        struct {
            uint16_t (*quant4_bias[4])[16];
            uint16_t (*quant8_bias[2])[64];
        };
    };
    const uint8_t *chroma_qp_table; // indexed by luma QP 0..51

    ovik_slice_header sh;

    struct {
        ovik_frame *current[67]; // decided frames in coding order, NULL-terminated
        ovik_frame *next[67]; // input frames before the frame-type decision
        ovik_frame *unused[340]; // pool of free reconstruction frames; the last slot stays NULL
        ovik_frame *unused_input[340]; // pool of free input frames; the last slot stays NULL
        ovik_frame *last_nonb; // last non-B reconstruction that became a reference
        ovik_frame *reference[18]; // references, oldest first
        int i_last_idr; // display number of the last IDR frame
        int i_input; // display number of the next input picture
        int i_max_dpb;
        int i_max_ref0;
        int i_max_ref1;
        int i_delay; // frames held back before the first output
        int b_have_lowres; // frames carry half-resolution planes and look-ahead costs
        int b_have_integral; // frames carry box sums: the encode opened with an exhaustive search
    } frames;

    ovik_frame *fenc; // being encoded
    ovik_frame *fdec; // being reconstructed
    int i_ref0;
    ovik_frame *fref0[19]; // list 0 of the current slice
    int i_ref1;
    ovik_frame *fref1[19]; // list 1
    int b_ref_reorder[2]; // per list: the slice header carries reordering commands
};
static_assert(std::is_trivially_copyable_v<ovik_coding_state> && std::is_standard_layout_v<ovik_coding_state>);

// The slice state: what the slice thread of a context writes for every
// macroblock, and reads back, while the main thread hands the coding state
// over to the next context. Never copied between contexts: each sets it
// afresh for its own frame (the macroblock strides, set at open, are the same
// in all of them).
struct alignas(16) ovik_slice_state {
    ovik_cabac cabac_coder;

    // Coefficient levels of the current macroblock, in transmission order.
    struct {
        alignas(16) int16_t luma16x16_dc[16];
        alignas(16) int16_t chroma_dc[2][4];
        alignas(16) int16_t luma8x8[4][64];
        alignas(16) int16_t luma4x4[16][16];
        alignas(16) int16_t chroma4x4[8][16];
    } dct;

    ovik_mb mb;

    // Noise reduction, [0] 4x4 and [1] 8x8 transform: the slice thread adds
    // to the sums, and the frame end turns them into this context's offsets
    // once that thread is joined. Each context keeps its own: handed over,
    // they would be taken while the previous slice thread still adds to them,
    // and the stream would change from run to run.
    uint32_t nr_coef_sum[2][64];
    uint16_t nr_coef_offset[2][64];
    uint32_t nr_block_count[2];
};
static_assert(std::is_trivially_copyable_v<ovik_slice_state> && std::is_standard_layout_v<ovik_slice_state>);
static_assert(offsetof(ovik_slice_state, cabac_coder) % 16 == 0);
static_assert(offsetof(ovik_slice_state, dct) % 16 == 0);
static_assert(offsetof(ovik_slice_state, mb) % 16 == 0, "the SPU program fetches the macroblock state");

struct alignas(16) ovik_encoder : ovik_context_own, ovik_coding_state, ovik_slice_state {
    // Of the statistics the frame counters belong with the slice state and
    // the totals with the coding state (handed over on their own).
    ovik_stat stat;
};
static_assert(std::is_trivially_copyable_v<ovik_encoder>, "frame-thread contexts are byte copies");
static_assert(sizeof(ovik_encoder) % 16 == 0, "copied whole by DMA in ovik-spe");
// The first base sits at the start of the record, and the others at their
// own alignment: both compilers we build with lay out plain bases that way,
// and offsetof across them is theirs to answer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(ovik_encoder, param) == 0, "a context pointer is its parameters' pointer");
static_assert(offsetof(ovik_encoder, mb) % 16 == 0 && offsetof(ovik_encoder, dct) % 16 == 0);
#pragma GCC diagnostic pop

// Start of a frame with several threads: `cur` takes over from `prev`, the
// context of the frame before, the coding state and the statistics totals.
// Not the slice state and the frame counters, which prev's slice thread may
// still be writing, nor what each context owns. The parameter-set pointers
// the copy brought point at prev's records: cur reads its own, so that none
// is written while another thread reads it. Sharing the frames themselves
// (reference counts) is the caller's part.
inline void ovik_thread_hand_over(ovik_encoder *cur, const ovik_encoder *prev)
{
    static_cast<ovik_coding_state &>(*cur) = *prev;
    cur->stat.total = prev->stat.total;
    cur->sps = cur->sps_array;
    cur->pps = cur->pps_array;
}

// ---- Cache writers ----
// Each fills a width x height rectangle of 4x4 blocks of the current
// macroblock, top-left block (x, y) (0..3 each), in one list of the neighbour
// cache.
template <typename T>
inline void ovik_cache_fill(T *grid, int x, int y, int width, int height, T value)
{
    T *p = grid + ovik_scan8[0] + x + 8 * y;
    for (int j = 0; j < height; j++, p += 8)
        for (int i = 0; i < width; i++)
            p[i] = value;
}
inline void ovik_cache_fill_mv(int16_t (*grid)[2], int x, int y, int width, int height, const int16_t mv[2])
{
    const uint32_t v = ovik_mv_u32(mv);
    int16_t (*p)[2] = grid + ovik_scan8[0] + x + 8 * y;
    for (int j = 0; j < height; j++, p += 8)
        for (int i = 0; i < width; i++)
            std::memcpy(p[i], &v, 4);
}
inline void ovik_macroblock_cache_ref(ovik_encoder *h, int x, int y, int width, int height, int i_list, int i_ref)
{
    ovik_cache_fill<int8_t>(h->mb.cache.ref[i_list], x, y, width, height, (int8_t)i_ref);
}
inline void ovik_macroblock_cache_mv(ovik_encoder *h, int x, int y, int width, int height, int i_list,
                                     const int16_t mv[2])
{
    ovik_cache_fill_mv(h->mb.cache.mv[i_list], x, y, width, height, mv);
}
inline void ovik_macroblock_cache_mvd(ovik_encoder *h, int x, int y, int width, int height, int i_list,
                                      const int16_t mvd[2])
{
    ovik_cache_fill_mv(h->mb.cache.mvd[i_list], x, y, width, height, mvd);
}
inline void ovik_macroblock_cache_skip(ovik_encoder *h, int x, int y, int width, int height, int b_skip)
{
    ovik_cache_fill<int8_t>(h->mb.cache.skip, x, y, width, height, (int8_t)b_skip);
}
// The four 4x4 entries of 8x8 block idx (0..3) get intra mode i_mode.
inline void ovik_macroblock_cache_intra8x8_pred(ovik_encoder *h, int idx, int i_mode)
{
    int8_t *p = &h->mb.cache.intra4x4_pred_mode[ovik_scan8[4 * idx]];
    p[0] = p[1] = p[8] = p[9] = (int8_t)i_mode;
}

// Parameter sets, the level table and its checks, the version SEI and the
// access unit delimiter.
#include "encoder/set.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "common/base.h"
#include "common/cqm.h"
#include "common/zigzag.h"

#include "encoder/level_table.h"

// Version text of the user-data SEI.
#define OVIK_CORE_NUMBER 65
#define OVIK_VERSION_SUFFIX ""

// These 16 bytes go out ahead of the text in the user-data SEI. ovik_sei_user_data_size and
// ovik_sei_user_data_write both count exactly 16, so the length cannot change on its own.
const uint8_t ovik_sei_version_uuid[16] = {0xdc, 0x45, 0xe9, 0xbd, 0xe6, 0xd9, 0x48, 0xb7,
                                           0x96, 0x2c, 0xd8, 0x20, 0xd9, 0x23, 0xee, 0xef};

// Sample aspect ratios with their own aspect_ratio_idc.
static const struct {
    // The search in ovik_sps_write compares w and h exactly, without reducing the ratio, so 24:22
    // does not match 12:11 and is sent as an explicit pair. The row with idc -1 stops that search,
    // so new rows belong before it.
    int w, h, idc;
} sar_table[] = {
    {1, 1, 1},   {12, 11, 2}, {10, 11, 3},  {16, 11, 4},  {40, 33, 5},  {24, 11, 6},  {20, 11, 7},
    {32, 11, 8}, {80, 33, 9}, {18, 11, 10}, {15, 11, 11}, {64, 33, 12}, {160, 99, 13}, {0, 0, -1},
};

// Bits of the integer part of log2(v) (v >= 1).
static int log2_floor(uint32_t v)
{
    int n = 0;
    // Each shift that leaves something nonzero counts one bit: 2047 gives 10 and 2048 gives 11.
    // Zero would also give 0.
    while (v >>= 1)
        n++;
    return n;
}

void ovik_sps_init(ovik_sps *sps, int i_id, const ovik_param *param)
{
    // Fields not assigned below stay zero, among them the offsets used only by picture order count
    // type 1 and the aspect ratio and timing values when their flags are off.
    memset(sps, 0, sizeof(*sps));
    sps->i_id = i_id;

    // Only constant QP 0 is lossless. It needs profile 244 whatever the other tools are, so it is
    // tested before them; the profiles then go down from the most demanding tool to plain
    // Baseline.
    const int b_lossless = param->rc.i_method == OVIK_RC_CQP && param->rc.i_qp_constant == 0;
    if (b_lossless)
        sps->i_profile_idc = 244;
    else if (param->analyse.b_8x8dct || param->i_cqm != OVIK_CQM_FLAT)
        sps->i_profile_idc = 100;
    else if (param->b_cabac || param->i_bframes > 0 || param->b_interlaced)
        sps->i_profile_idc = 77; // Baseline cannot carry field macroblocks
    else
        sps->i_profile_idc = 66;
    // With this flag a luma QP of 0 bypasses transform and quantisation. ovik_sps_write sends it
    // only for profiles of 100 and up, which the choice of 244 guarantees.
    sps->b_qpprime_y_zero_transform_bypass = b_lossless;
    sps->i_level_idc = param->i_level_idc;
    sps->b_constraint_set0 = sps->i_profile_idc == 66;
    // A Baseline stream sets both set0 and set1, a Main stream only set1, and the higher profiles
    // neither.
    sps->b_constraint_set1 = sps->i_profile_idc <= 77;
    sps->b_constraint_set2 = 0;

    // frame_num counts the reference frames since the last IDR frame, at most
    // i_keyint of them; 2^k > i_keyint keeps it and twice it below the wrap.
    int k = 4;
    // An i_keyint of 250 stops at k = 8, since 256 > 250, which gives 9 bits of frame_num and 10
    // of picture order count. OVIK_KEYINT_MAX, 16383, stops at 14 and gives 15 and 16 bits, the
    // most the standard allows. The bound of 30 keeps the shift inside an int.
    while (k < 30 && (1 << k) <= param->i_keyint)
        k++;
    sps->i_log2_max_frame_num = k + 1;
    sps->i_poc_type = 0;
    // Picture order count advances by two per frame, one for each field, so it needs one bit more
    // than frame_num to cover the same distance.
    sps->i_log2_max_poc_lsb = sps->i_log2_max_frame_num + 1;

    // This is how many frames may precede a frame in decoding order yet follow it in output order:
    // one with plain B-frames, two when B-frames are themselves references.
    sps->vui.i_num_reorder_frames = param->b_pyramid ? 2 : param->i_bframes ? 1 : 0;
    int dpb = param->b_pyramid ? 3 : param->i_bframes ? 2 : 1;
    // The reordering minimum is raised to the requested references and then capped at 16, the
    // limit of the standard. Three B-frames without pyramid and one reference frame give 2; with
    // pyramid they give 3.
    if (dpb < param->i_ref_frames)
        dpb = param->i_ref_frames;
    if (dpb > 16)
        dpb = 16;
    sps->vui.i_max_dec_frame_buffering = dpb;
    // The reference count equals the buffer size, so it can exceed param->i_ref_frames.
    // ovik_validate_levels computes the buffer bytes from this value, not from the parameter.
    sps->i_num_ref_frames = dpb;

    sps->b_gaps_in_frame_num_value_allowed = 0;
    sps->i_mb_width = (param->i_width + 15) / 16;
    sps->i_mb_height = (param->i_height + 15) / 16;
    // Field macroblocks come in vertical pairs, so the row count must be even: 720 lines make 45
    // rows, raised to 46. ovik_sps_write halves the count and would lose a row if it were odd.
    if (param->b_interlaced)
        sps->i_mb_height = (sps->i_mb_height + 1) & ~1;
    sps->b_frame_mbs_only = !param->b_interlaced;
    sps->b_mb_adaptive_frame_field = param->b_interlaced;
    // The flag stays 0 only for progressive coding with i_direct_8x8 unset and OVIK_ANALYSE_P4X4
    // enabled. The standard demands 1 whenever frame_mbs_only is 0, and some levels demand it as
    // well, which ovik_validate_levels checks.
    sps->b_direct8x8_inference =
        param->analyse.i_direct_8x8 || param->b_interlaced || !(param->analyse.inter & OVIK_ANALYSE_P4X4);

    sps->crop.i_left = 0;
    sps->crop.i_top = 0;
    sps->crop.i_right = 16 * sps->i_mb_width - param->i_width;
    // The bottom offset counts field rows when interlaced. For 1080 lines in 68 rows the excess is
    // 8; progressive keeps 8, interlaced stores 4, and the halving in ovik_sps_write makes these 4
    // and 2.
    sps->crop.i_bottom = (16 * sps->i_mb_height - param->i_height) >> param->b_interlaced;
    sps->b_crop = sps->crop.i_right || sps->crop.i_bottom;

    sps->b_vui = 1;
    // Both terms must be positive, otherwise the ratio is left out of the stream altogether.
    sps->vui.b_aspect_ratio_info_present = param->vui.i_sar_width > 0 && param->vui.i_sar_height > 0;
    if (sps->vui.b_aspect_ratio_info_present) {
        sps->vui.i_sar_width = param->vui.i_sar_width;
        sps->vui.i_sar_height = param->vui.i_sar_height;
    }

    // Zero leaves overscan unsignalled, 2 signals the flag as 1, and any other value signals it as
    // 0.
    sps->vui.b_overscan_info_present = param->vui.i_overscan != 0;
    if (sps->vui.b_overscan_info_present)
        sps->vui.b_overscan_info = param->vui.i_overscan == 2;

    // Format 5 means "unspecified", and out-of-range values fall back on it.
    sps->vui.i_vidformat = param->vui.i_vidformat < 0 || param->vui.i_vidformat > 5 ? 5 : param->vui.i_vidformat;
    sps->vui.b_fullrange = param->vui.b_fullrange != 0;
    // Out-of-range codes become 2, "unspecified".
    auto code = [](int v, int max) { return v < 0 || v > max ? 2 : v; };
    sps->vui.i_colorprim = code(param->vui.i_colorprim, 9);
    sps->vui.i_transfer = code(param->vui.i_transfer, 11);
    sps->vui.i_colmatrix = code(param->vui.i_colmatrix, 9);
    sps->vui.b_color_description_present =
        sps->vui.i_colorprim != 2 || sps->vui.i_transfer != 2 || sps->vui.i_colmatrix != 2;
    // The colour description is nested inside the signal type block, so its presence must force
    // the outer flag on. When everything has its default value, the whole block shrinks to a
    // single 0 bit.
    sps->vui.b_signal_type_present =
        sps->vui.i_vidformat != 5 || sps->vui.b_fullrange || sps->vui.b_color_description_present;

    // Chroma sample positions are 0..5; anything else is left unsignalled.
    const int chromaloc = param->vui.i_chromaloc >= 0 && param->vui.i_chromaloc <= 5 ? param->vui.i_chromaloc : 0;
    sps->vui.b_chroma_loc_info_present = chromaloc != 0;
    sps->vui.i_chroma_loc_top = chromaloc;
    sps->vui.i_chroma_loc_bottom = chromaloc;

    sps->vui.b_timing_info_present = param->i_fps_num > 0 && param->i_fps_den > 0;
    if (sps->vui.b_timing_info_present) {
        // Two fields per frame; the 32-bit field holds twice any positive int.
        sps->vui.i_num_units_in_tick = param->i_fps_den;
        // The doubling is done unsigned because it may pass INT_MAX; the writer casts the stored
        // int back to uint32_t and recovers the value. 25/1 frames per second become a time scale
        // of 50 with 1 unit per tick.
        sps->vui.i_time_scale = (int)(2u * (uint32_t)param->i_fps_num);
        sps->vui.b_fixed_frame_rate = 1;
    }

    sps->vui.b_bitstream_restriction = 1;
    sps->vui.b_motion_vectors_over_pic_boundaries = 1;
    // Zero denominators state no limit on picture or macroblock size.
    sps->vui.i_max_bytes_per_pic_denom = 0;
    sps->vui.i_max_bits_per_mb_denom = 0;
    // Before the range is settled (automatic level) it may still be negative.
    const int mvrange = param->analyse.i_mvrange > 0 ? param->analyse.i_mvrange : 1;
    // The range is in full pels and vectors are in quarter pels. A range of 512 gives 2047, whose
    // log2_floor is 10, so 11 is signalled: vectors stay within 2^11 quarter pels. An unsettled
    // range counts as 1 and gives 2.
    const uint32_t mv_quarter = 4u * (uint32_t)mvrange - 1;
    sps->vui.i_log2_max_mv_length_horizontal = log2_floor(mv_quarter > 0 ? mv_quarter : 1) + 1;
    sps->vui.i_log2_max_mv_length_vertical = sps->vui.i_log2_max_mv_length_horizontal;
}

void ovik_sps_write(ovik_bitstream *s, const ovik_sps *sps)
{
    // Fields carry no tags in the stream, so the order, the widths and the conditions here have to
    // follow the H.264 syntax exactly; one bit too many or too few shifts everything after it for
    // the decoder.
    ovik_bitstream_write(s, 8, sps->i_profile_idc);
    ovik_bitstream_write1(s, sps->b_constraint_set0);
    ovik_bitstream_write1(s, sps->b_constraint_set1);
    ovik_bitstream_write1(s, sps->b_constraint_set2);
    ovik_bitstream_write(s, 5, 0); // reserved
    ovik_bitstream_write(s, 8, sps->i_level_idc);
    ovik_bitstream_write_ue(s, sps->i_id);

    // Decoders read these chroma, bit depth and scaling fields only for the High family of
    // profiles. Sending them for 66 or 77 would be parsed as the fields that follow.
    if (sps->i_profile_idc >= 100) {
        ovik_bitstream_write_ue(s, 1); // 4:2:0
        ovik_bitstream_write_ue(s, 0); // 8-bit luma
        ovik_bitstream_write_ue(s, 0); // 8-bit chroma
        ovik_bitstream_write1(s, sps->b_qpprime_y_zero_transform_bypass);
        ovik_bitstream_write1(s, 0); // the lists travel in the PPS
    }

    // Both logarithms are coded minus 4, the smallest legal value, which is why the search in
    // ovik_sps_init starts at 4.
    ovik_bitstream_write_ue(s, sps->i_log2_max_frame_num - 4);
    ovik_bitstream_write_ue(s, sps->i_poc_type);
    if (sps->i_poc_type == 0) {
        ovik_bitstream_write_ue(s, sps->i_log2_max_poc_lsb - 4);
    } else if (sps->i_poc_type == 1) {
        ovik_bitstream_write1(s, sps->b_delta_pic_order_always_zero);
        ovik_bitstream_write_se(s, sps->i_offset_for_non_ref_pic);
        ovik_bitstream_write_se(s, sps->i_offset_for_top_to_bottom_field);
        ovik_bitstream_write_ue(s, sps->i_num_ref_frames_in_poc_cycle);
        for (int i = 0; i < sps->i_num_ref_frames_in_poc_cycle; i++)
            ovik_bitstream_write_se(s, sps->i_offset_for_ref_frame[i]);
    }
    ovik_bitstream_write_ue(s, sps->i_num_ref_frames);
    ovik_bitstream_write1(s, sps->b_gaps_in_frame_num_value_allowed);
    ovik_bitstream_write_ue(s, sps->i_mb_width - 1);
    // The height is coded in frame rows for progressive streams and in rows of macroblock pairs
    // otherwise: 68 rows are written as 67 or as 33.
    ovik_bitstream_write_ue(s, (sps->b_frame_mbs_only ? sps->i_mb_height : sps->i_mb_height / 2) - 1);
    ovik_bitstream_write1(s, sps->b_frame_mbs_only);
    if (!sps->b_frame_mbs_only)
        ovik_bitstream_write1(s, sps->b_mb_adaptive_frame_field);
    ovik_bitstream_write1(s, sps->b_direct8x8_inference);

    ovik_bitstream_write1(s, sps->b_crop);
    if (sps->b_crop) {
        // In units of two luma columns, and of two rows of the coded picture
        // structure (the bottom offset is already in field rows when interlaced).
        ovik_bitstream_write_ue(s, sps->crop.i_left / 2);
        ovik_bitstream_write_ue(s, sps->crop.i_right / 2);
        ovik_bitstream_write_ue(s, sps->crop.i_top / 2);
        ovik_bitstream_write_ue(s, sps->crop.i_bottom / 2);
    }

    ovik_bitstream_write1(s, sps->b_vui);
    if (sps->b_vui) {
        ovik_bitstream_write1(s, sps->vui.b_aspect_ratio_info_present);
        if (sps->vui.b_aspect_ratio_info_present) {
            int i = 0;
            // The idc test comes first, so the walk stops at the end marker even if its zero
            // dimensions were to match.
            while (sar_table[i].idc >= 0 &&
                   !(sar_table[i].w == sps->vui.i_sar_width && sar_table[i].h == sps->vui.i_sar_height))
                i++;
            if (sar_table[i].idc >= 0) {
                ovik_bitstream_write(s, 8, sar_table[i].idc);
            } else {
                // The value 255 tells the decoder that two explicit 16-bit terms follow.
                ovik_bitstream_write(s, 8, 255); // Extended_SAR
                ovik_bitstream_write(s, 16, sps->vui.i_sar_width);
                ovik_bitstream_write(s, 16, sps->vui.i_sar_height);
            }
        }

        ovik_bitstream_write1(s, sps->vui.b_overscan_info_present);
        if (sps->vui.b_overscan_info_present)
            ovik_bitstream_write1(s, sps->vui.b_overscan_info);

        ovik_bitstream_write1(s, sps->vui.b_signal_type_present);
        if (sps->vui.b_signal_type_present) {
            ovik_bitstream_write(s, 3, sps->vui.i_vidformat);
            ovik_bitstream_write1(s, sps->vui.b_fullrange);
            ovik_bitstream_write1(s, sps->vui.b_color_description_present);
            if (sps->vui.b_color_description_present) {
                ovik_bitstream_write(s, 8, sps->vui.i_colorprim);
                ovik_bitstream_write(s, 8, sps->vui.i_transfer);
                ovik_bitstream_write(s, 8, sps->vui.i_colmatrix);
            }
        }

        ovik_bitstream_write1(s, sps->vui.b_chroma_loc_info_present);
        if (sps->vui.b_chroma_loc_info_present) {
            ovik_bitstream_write_ue(s, sps->vui.i_chroma_loc_top);
            ovik_bitstream_write_ue(s, sps->vui.i_chroma_loc_bottom);
        }

        ovik_bitstream_write1(s, sps->vui.b_timing_info_present);
        if (sps->vui.b_timing_info_present) {
            // The bit pattern matters, not the sign: a time scale above INT_MAX is stored as a
            // negative int and the cast restores it.
            ovik_bitstream_write(s, 32, (uint32_t)sps->vui.i_num_units_in_tick);
            ovik_bitstream_write(s, 32, (uint32_t)sps->vui.i_time_scale);
            ovik_bitstream_write1(s, sps->vui.b_fixed_frame_rate);
        }

        ovik_bitstream_write1(s, 0); // nal_hrd_parameters_present_flag
        ovik_bitstream_write1(s, 0); // vcl_hrd_parameters_present_flag
        ovik_bitstream_write1(s, 0); // pic_struct_present_flag
        ovik_bitstream_write1(s, sps->vui.b_bitstream_restriction);
        if (sps->vui.b_bitstream_restriction) {
            ovik_bitstream_write1(s, sps->vui.b_motion_vectors_over_pic_boundaries);
            ovik_bitstream_write_ue(s, sps->vui.i_max_bytes_per_pic_denom);
            ovik_bitstream_write_ue(s, sps->vui.i_max_bits_per_mb_denom);
            ovik_bitstream_write_ue(s, sps->vui.i_log2_max_mv_length_horizontal);
            ovik_bitstream_write_ue(s, sps->vui.i_log2_max_mv_length_vertical);
            ovik_bitstream_write_ue(s, sps->vui.i_num_reorder_frames);
            ovik_bitstream_write_ue(s, sps->vui.i_max_dec_frame_buffering);
        }
    }

    ovik_bitstream_rbsp_trailing(s);
}

// Raster order to the coefficient layout: entry (row i, column j) moves to (j, i).
static void transpose(uint8_t *list, int n)
{
    // Starting j at i + 1 swaps each pair once and skips the diagonal. A full inner loop would
    // swap every pair twice and leave the list unchanged.
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++) {
            uint8_t t = list[i * n + j];
            list[i * n + j] = list[j * n + i];
            list[j * n + i] = t;
        }
}

void ovik_pps_init(ovik_pps *pps, int i_id, ovik_param *param, const ovik_sps *sps)
{
    memset(pps, 0, sizeof(*pps));
    pps->i_id = i_id;
    pps->i_sps_id = sps->i_id;
    pps->b_cabac = param->b_cabac;
    pps->b_pic_order = 0;
    pps->i_num_slice_groups = 1;
    pps->i_num_ref_idx_l0_active = 1;
    pps->i_num_ref_idx_l1_active = 1;
    pps->b_weighted_pred = 0;
    // Mode 2 is implicit weighting, where the decoder derives the weights from picture order
    // distances, so no weight table is sent.
    pps->b_weighted_bipred = param->analyse.b_weightb ? 2 : 0;
    // Slices code their QP relative to this start value. Rate-controlled coding has no fixed QP to
    // offer, so it takes 26, which is coded as 0.
    pps->i_pic_init_qp = param->rc.i_method == OVIK_RC_ABR ? 26 : param->rc.i_qp_constant;
    pps->i_pic_init_qs = 26;
    pps->i_chroma_qp_index_offset = param->analyse.i_chroma_qp_offset;
    pps->b_deblocking_filter_control = 1;
    pps->b_constrained_intra_pred = 0;
    pps->b_redundant_pic_cnt = 0;
    pps->b_transform_8x8_mode = param->analyse.b_8x8dct;
    pps->i_cqm_preset = param->i_cqm;

    switch (pps->i_cqm_preset) {
    case OVIK_CQM_CUSTOM:
        // The writer reads every list through the same zigzag tables and compares it with
        // ovik_cqm_jvt, so custom lists must first reach the layout shared with the built-in ones.
        transpose(param->cqm4iy, 4);
        transpose(param->cqm4py, 4);
        transpose(param->cqm4ic, 4);
        transpose(param->cqm4pc, 4);
        transpose(param->cqm8iy, 8);
        transpose(param->cqm8py, 8);
        pps->scaling_list[0] = param->cqm4iy;
        pps->scaling_list[1] = param->cqm4py;
        pps->scaling_list[2] = param->cqm4ic;
        pps->scaling_list[3] = param->cqm4pc;
        pps->scaling_list[4] = param->cqm8iy;
        pps->scaling_list[5] = param->cqm8py;
        // A zero weight cannot be signalled (it means "use the default").
        for (int i = 0; i < 6; i++) {
            // Lists 0 to 3 are 4x4 and lists 4 and 5 are 8x8, here as in scaling_list_write.
            const int n = i < 4 ? 16 : 64;
            // One zero weight replaces the whole list, not just the entry. Only the pointer
            // changes; the array in param keeps its zero.
            if (memchr(pps->scaling_list[i], 0, n))
                pps->scaling_list[i] = ovik_cqm_jvt[i];
        }
        break;
    case OVIK_CQM_JVT:
        for (int i = 0; i < 6; i++)
            pps->scaling_list[i] = ovik_cqm_jvt[i];
        break;
    default:
        for (int i = 0; i < 6; i++)
            pps->scaling_list[i] = ovik_cqm_flat16;
        break;
    }
}

// A scale difference as delta_scale codes it: modulo 256, as -128..127.
static int delta_scale(int d)
{
    // Weights are bytes, so any difference has an equivalent in this range. From 8 to 255 the
    // difference is 247, which becomes -9, and the decoder gets 8 - 9 + 256 = 255. The shorter
    // range also keeps the code legal.
    return (int)(int8_t)(uint8_t)(d & 0xff);
}

static void scaling_list_write(ovik_bitstream *s, const ovik_pps *pps, int i_list)
{
    const int n = i_list < 4 ? 16 : 64;
    const uint8_t *zigzag = i_list < 4 ? ovik_zigzag_scan4[0] : ovik_zigzag_scan8[0];
    const uint8_t *list = pps->scaling_list[i_list];
    const uint8_t *def = ovik_cqm_jvt[i_list];
    // The chroma lists fall back on the luma list of their kind, the others on the default.
    const uint8_t *fallback = i_list == 2 ? pps->scaling_list[0] : i_list == 3 ? pps->scaling_list[1] : def;

    // A 0 flag means "use the fallback". For a chroma list that is the luma list sent before it,
    // so ovik_pps_write must write list 0 before 2 and list 1 before 3.
    if (!memcmp(list, fallback, n)) {
        ovik_bitstream_write1(s, 0);
        return;
    }
    ovik_bitstream_write1(s, 1);
    if (!memcmp(list, def, n)) {
        // The decoder starts from a previous scale of 8, so -8 takes the very first scale to 0,
        // which the standard reserves for selecting the default list.
        ovik_bitstream_write_se(s, -8); // next scale 0: the default list
        return;
    }

    // Code up to the first entry of the trailing run of equal values, then a
    // delta to 0 so that the decoder repeats that entry to the end, unless the
    // rest is cheaper spelled out.
    int run = n - 1;
    // The walk ends with run on the index of the first entry of the trailing run, and the
    // increment makes it the number of entries to code. A list of equal values gives 1, and one
    // whose last two entries differ gives n.
    while (run > 0 && list[zigzag[run - 1]] == list[zigzag[n - 1]])
        run--;
    run++;
    // Each remaining equal entry costs one bit, the code for a difference of 0, against the length
    // of the closing code. For sixteen weights of 16, run is 1 and the 15 bits left lose to the 11
    // bits of -16, so the closing code is used.
    if (run < n && n - run < ovik_bitstream_size_se(delta_scale(-list[zigzag[run]])))
        run = n;

    // This is the previous scale the decoder assumes before the first entry, so it must stay 8.
    int last = 8;
    for (int j = 0; j < run; j++) {
        ovik_bitstream_write_se(s, delta_scale(list[zigzag[j]] - last));
        last = list[zigzag[j]];
    }
    // This brings the scale to 0 modulo 256, which after the first entry means "repeat the last
    // value". For a last weight of 200 the code is 56, since 200 + 56 = 256. When all n entries
    // were sent the decoder expects nothing more.
    if (run < n)
        ovik_bitstream_write_se(s, delta_scale(-last));
}

void ovik_pps_write(ovik_bitstream *s, const ovik_pps *pps)
{
    ovik_bitstream_write_ue(s, pps->i_id);
    ovik_bitstream_write_ue(s, pps->i_sps_id);
    ovik_bitstream_write1(s, pps->b_cabac);
    ovik_bitstream_write1(s, pps->b_pic_order);
    ovik_bitstream_write_ue(s, pps->i_num_slice_groups - 1);
    ovik_bitstream_write_ue(s, pps->i_num_ref_idx_l0_active - 1);
    ovik_bitstream_write_ue(s, pps->i_num_ref_idx_l1_active - 1);
    ovik_bitstream_write1(s, pps->b_weighted_pred);
    // This field takes two bits, unlike the flag before it, because it holds a mode from 0 to 2.
    ovik_bitstream_write(s, 2, pps->b_weighted_bipred);
    ovik_bitstream_write_se(s, pps->i_pic_init_qp - 26);
    ovik_bitstream_write_se(s, pps->i_pic_init_qs - 26);
    ovik_bitstream_write_se(s, pps->i_chroma_qp_index_offset);
    ovik_bitstream_write1(s, pps->b_deblocking_filter_control);
    ovik_bitstream_write1(s, pps->b_constrained_intra_pred);
    ovik_bitstream_write1(s, pps->b_redundant_pic_cnt);

    // The tail is optional and belongs to the High profiles. The same two settings make
    // ovik_sps_init choose a profile of at least 100, so both conditions have to change together.
    if (pps->b_transform_8x8_mode || pps->i_cqm_preset != OVIK_CQM_FLAT) {
        ovik_bitstream_write1(s, pps->b_transform_8x8_mode);
        ovik_bitstream_write1(s, pps->i_cqm_preset != OVIK_CQM_FLAT);
        if (pps->i_cqm_preset != OVIK_CQM_FLAT) {
            // Intra Y, Cb, Cr, inter Y, Cb, Cr, then the 8x8 lists; Cr takes Cb's.
            scaling_list_write(s, pps, 0);
            scaling_list_write(s, pps, 2);
            // A 0 flag for Cr makes the decoder reuse the Cb list just before it, so this bit must
            // directly follow that list.
            ovik_bitstream_write1(s, 0);
            scaling_list_write(s, pps, 1);
            scaling_list_write(s, pps, 3);
            ovik_bitstream_write1(s, 0);
            // Without the 8x8 transform the syntax has no 8x8 lists, and custom ones are not sent.
            if (pps->b_transform_8x8_mode) {
                scaling_list_write(s, pps, 4);
                scaling_list_write(s, pps, 5);
            }
        }
        // This is the separate offset for Cr. Repeating the Cb value keeps both chroma planes at
        // the same QP.
        ovik_bitstream_write_se(s, pps->i_chroma_qp_index_offset);
    }

    ovik_bitstream_rbsp_trailing(s);
}

int ovik_validate_levels(ovik_encoder *h, int b_verbose)
{
    const ovik_param *p = &h->param;
    const ovik_sps *sps = h->sps;
    const ovik_level *l = ovik_levels;
    while (l->level_idc != 0 && l->level_idc != p->i_level_idc)
        l++;
    // Reaching the closing row of zeros means the level is unknown. This must be caught before the
    // checks, which would otherwise take its zeros as limits.
    ovik_assert(l->level_idc != 0);

    // A failed check does not end the function, so a verbose call reports every excess at once.
    // The result becomes 1 even when logging is off.
    int ret = 0;
#define LEVEL_ERROR(...)                                     \
    do {                                               \
        if (b_verbose)                                 \
            ovik_log(h, OVIK_LOG_WARNING, __VA_ARGS__); \
        ret = 1;                                       \
    } while (0)

    const int64_t mbs = (int64_t)sps->i_mb_width * sps->i_mb_height;
    // Besides the area, the standard limits each side to the square root of 8 times the frame
    // size. With a limit of 1620 the bound is 12960, so 113 macroblocks across pass (12769) and
    // 114 do not (12996).
    if (l->frame_size < mbs || 8 * (int64_t)l->frame_size < (int64_t)sps->i_mb_width * sps->i_mb_width ||
        8 * (int64_t)l->frame_size < (int64_t)sps->i_mb_height * sps->i_mb_height)
        LEVEL_ERROR("frame MB size (%dx%d) > level limit (%d)\n", sps->i_mb_width, sps->i_mb_height, l->frame_size);

    // A 4:2:0 macroblock takes 256 luma and 128 chroma bytes. At 120x68 macroblocks a frame needs
    // 3133440 bytes, and four frames need 12533760. The product is 64-bit, and the message clamps
    // it because it prints an int.
    const int64_t dpb = 384 * mbs * sps->i_num_ref_frames;
    if (l->dpb < dpb)
        LEVEL_ERROR("DPB size (%d frames, %d bytes) > level limit (%d frames, %d bytes)\n", sps->i_num_ref_frames,
              dpb > INT_MAX ? INT_MAX : (int)dpb, (int)(l->dpb / (384 * mbs)), l->dpb);

    if (p->rc.i_vbv_maxrate > l->bitrate)
        LEVEL_ERROR("VBV bitrate (%d) > level limit (%d)\n", p->rc.i_vbv_maxrate, l->bitrate);
    if (p->rc.i_vbv_bufsize > l->cpb)
        LEVEL_ERROR("VBV buffer (%d) > level limit (%d)\n", p->rc.i_vbv_bufsize, l->cpb);
    if (p->analyse.i_mvrange > l->mv_range)
        LEVEL_ERROR("MV range (%d) > level limit (%d)\n", p->analyse.i_mvrange, l->mv_range);
    if (p->b_interlaced && l->frame_only)
        LEVEL_ERROR("interlaced (%d) > level limit (%d)\n", p->b_interlaced, !l->frame_only);

    // The test guards the division. The rate is truncated to whole macroblocks: 8160 per frame at
    // 30000/1001 gives 244555 per second.
    if (p->i_fps_den > 0) {
        const int64_t rate = mbs * p->i_fps_num / p->i_fps_den;
        if (rate > l->mbps)
            LEVEL_ERROR("MB rate (%d) > level limit (%d)\n", rate > INT_MAX ? INT_MAX : (int)rate, l->mbps);
    }

    if (!sps->b_direct8x8_inference && l->direct8x8)
        LEVEL_ERROR("direct 8x8 inference (0) < level requirement (1)\n");
#undef LEVEL_ERROR
    return ret;
}

int ovik_sei_user_data_size(const char *psz_text)
{
    // The payload is the text, its terminating zero and the 16 identifier bytes. For 300
    // characters that is 317, and the total is 1 + 2 + 317 + 1 = 321 bytes.
    const int64_t payload = (int64_t)strlen(psz_text) + 1 + 16;
    // Type byte, size bytes, payload, trailing byte.
    const int64_t total = 1 + payload / 255 + 1 + payload + 1;
    // Half of INT_MAX leaves callers room to add a margin without overflow, and a text that long
    // still fails any realistic room check.
    return total > INT_MAX / 2 ? INT_MAX / 2 : (int)total;
}

void ovik_sei_user_data_write(ovik_bitstream *s, const uint8_t uuid[16], const char *psz_text)
{
    const int length = (int)strlen(psz_text) + 1; // with its terminating zero
    ovik_bitstream_write(s, 8, 5); // user_data_unregistered
    int size = length + 16;
    // Sizes are coded as a run of 255 bytes and a final byte below 255. A size of 317 becomes 255
    // and 62, while exactly 255 becomes 255 and 0, so the final byte is always written.
    for (; size >= 255; size -= 255)
        ovik_bitstream_write(s, 8, 0xff);
    ovik_bitstream_write(s, 8, size);
    for (int i = 0; i < 16; i++)
        ovik_bitstream_write(s, 8, uuid[i]);
    for (int i = 0; i < length; i++)
        ovik_bitstream_write(s, 8, (uint8_t)psz_text[i]);
    ovik_bitstream_rbsp_trailing(s);
}

int ovik_sei_version_write(ovik_encoder *h, ovik_bitstream *s)
{
    static const char head[] = "ovik - core %d%s - H.264/MPEG-4 AVC codec - Copyleft 2026 - "
                               "https://ovik.invalid/ - options: %s";
    char *opts = ovik_param2string(&h->param, 0);
    if (!opts) {
        ovik_log(h, OVIK_LOG_ERROR, "cannot make the option summary for the version SEI\n");
        return -1;
    }
    // The summary carries the user's zones text, so the message is sized from it.
    const int length = snprintf(nullptr, 0, head, OVIK_CORE_NUMBER, OVIK_VERSION_SUFFIX, opts);
    // A negative length is a formatting failure and takes the same exit as a failed allocation.
    // The upper bound keeps length + 1 from overflowing.
    char *text = length >= 0 && length < INT_MAX / 2 ? (char *)ovik_malloc(length + 1) : nullptr;
    if (!text) {
        ovik_free(opts);
        ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
        return -1;
    }
    snprintf(text, length + 1, head, OVIK_CORE_NUMBER, OVIK_VERSION_SUFFIX, opts);
    ovik_free(opts);

    // From here both outcomes reach the single release of text, and a message that does not fit
    // leaves the writer untouched.
    int ret = 0;
    // The writer stores whole words: keep one beyond the message.
    if (s->p_end - s->p < (ptrdiff_t)ovik_sei_user_data_size(text) + 8) {
        ovik_log(h, OVIK_LOG_ERROR, "the version SEI (%d bytes) does not fit the output buffer\n", length);
        ret = -1;
    } else {
        ovik_sei_user_data_write(s, ovik_sei_version_uuid, text);
    }
    ovik_free(text);
    return ret;
}

void ovik_aud_write(ovik_bitstream *s, int i_slice_type)
{
    // primary_pic_type: 0 I only, 1 I and P, 2 I, P and B.
    const int type = i_slice_type == SLICE_TYPE_I ? 0 : i_slice_type == SLICE_TYPE_P ? 1 : 2;
    ovik_bitstream_write(s, 3, type);
    ovik_bitstream_rbsp_trailing(s);
}

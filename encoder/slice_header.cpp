// The slice header: its values for the frame about to be coded, and its syntax.
#include <algorithm>
#include <cstdlib>

#include "encoder/slice.h"

void ovik_slice_header_init(ovik_encoder *h, ovik_slice_header *sh, const ovik_sps *sps, const ovik_pps *pps,
                            int i_slice_type, int i_idr_pic_id, int i_frame_num, int i_qp)
{
    const ovik_param *param = &h->param;

    sh->sps = sps;
    sh->pps = pps;
    sh->i_type = i_slice_type;
    sh->i_first_mb = 0;
    sh->i_last_mb = sps->i_mb_width * sps->i_mb_height;
    sh->i_pps_id = pps->i_id;
    sh->i_frame_num = i_frame_num;
    sh->b_mbaff = param->b_interlaced;
    sh->b_field_pic = 0;
    sh->b_bottom_field = 0;
    sh->i_idr_pic_id = i_idr_pic_id;
    sh->i_poc_lsb = 0; // the pipeline sets it once the frame's POC is known
    sh->i_delta_poc_bottom = 0;
    sh->i_delta_poc[0] = sh->i_delta_poc[1] = 0;
    sh->i_redundant_pic_cnt = 0;

    // A second pass that reads the direct mode leaves the flag as rate
    // control set it for this frame.
    if (!h->mb.b_direct_auto_read) {
        if (h->mb.b_direct_auto_write)
            sh->b_direct_spatial_mv_pred = h->stat.total.i_direct_score[1] > h->stat.total.i_direct_score[0];
        else
            sh->b_direct_spatial_mv_pred = param->analyse.i_direct == OVIK_DIRECT_PRED_SPATIAL;
    }

    const int b_idr = i_idr_pic_id >= 0;
    sh->b_num_ref_idx_override = !b_idr;
    sh->i_num_ref_idx_l0_active = b_idr ? 1 : std::max(h->i_ref0, 1);
    sh->i_num_ref_idx_l1_active = b_idr ? 1 : std::max(h->i_ref1, 1);

    sh->b_ref_pic_list_reordering_l0 = h->b_ref_reorder[0];
    sh->b_ref_pic_list_reordering_l1 = h->b_ref_reorder[1];
    if (sh->b_ref_pic_list_reordering_l0) {
        // Each command moves the next reference to its place by its frame
        // number's distance from the one before. Two references with one
        // frame number cannot be told apart by the syntax (the distance minus
        // one would be -1): the list of commands ends before such a reference
        // and the decoder's default order holds from there on.
        int pred = sh->i_frame_num;
        int n = 0;
        for (; n < h->i_ref0 && n < 16; n++) {
            const int diff = h->fref0[n]->i_frame_num - pred;
            if (diff == 0) {
                ovik_log(h, OVIK_LOG_ERROR, "diff frame num == 0\n");
                break;
            }
            sh->ref_pic_list_order[0][n].idc = diff > 0;
            sh->ref_pic_list_order[0][n].arg = std::abs(diff) - 1;
            pred = h->fref0[n]->i_frame_num;
        }
        if (n < 16)
            sh->ref_pic_list_order[0][n].idc = 3; // end of the commands
    }

    sh->i_cabac_init_idc = param->i_cabac_idc;
    sh->i_qp = i_qp;
    sh->i_qp_delta = i_qp - pps->i_pic_init_qp;
    sh->b_sp_for_switch = 0;
    sh->i_qs_delta = 0;

    // At a low QP the loop filter changes nothing, so it is switched off.
    if (!param->b_deblock ||
        (!h->mb.b_variable_qp && i_qp + 2 * std::min(param->i_deblock_alpha, param->i_deblock_beta) <= 15))
        sh->i_disable_deblocking_filter_idc = 1;
    else
        sh->i_disable_deblocking_filter_idc = 0;
    sh->i_alpha_c0_offset = 2 * param->i_deblock_alpha;
    sh->i_beta_offset = 2 * param->i_deblock_beta;
}

void ovik_slice_header_write(ovik_bitstream *s, const ovik_slice_header *sh, int i_nal_ref_idc)
{
    const ovik_sps *sps = sh->sps;
    const ovik_pps *pps = sh->pps;

    if (sh->b_mbaff)
        ovik_assert(sh->i_first_mb % (2 * sps->i_mb_width) == 0);
    ovik_bitstream_write_ue(s, (uint32_t)(sh->i_first_mb >> sh->b_mbaff));
    ovik_bitstream_write_ue(s, (uint32_t)(sh->i_type + 5)); // every slice of the picture has this type
    ovik_bitstream_write_ue(s, (uint32_t)sh->i_pps_id);
    ovik_bitstream_write(s, sps->i_log2_max_frame_num, (uint32_t)sh->i_frame_num);

    if (!sps->b_frame_mbs_only) {
        ovik_bitstream_write1(s, (uint32_t)sh->b_field_pic);
        if (sh->b_field_pic)
            ovik_bitstream_write1(s, (uint32_t)sh->b_bottom_field);
    }
    if (sh->i_idr_pic_id >= 0)
        ovik_bitstream_write_ue(s, (uint32_t)sh->i_idr_pic_id);

    if (sps->i_poc_type == 0) {
        ovik_bitstream_write(s, sps->i_log2_max_poc_lsb, (uint32_t)sh->i_poc_lsb);
        if (pps->b_pic_order && !sh->b_field_pic)
            ovik_bitstream_write_se(s, sh->i_delta_poc_bottom);
    } else if (sps->i_poc_type == 1 && !sps->b_delta_pic_order_always_zero) {
        ovik_bitstream_write_se(s, sh->i_delta_poc[0]);
        if (pps->b_pic_order && !sh->b_field_pic)
            ovik_bitstream_write_se(s, sh->i_delta_poc[1]);
    }
    if (pps->b_redundant_pic_cnt)
        ovik_bitstream_write_ue(s, (uint32_t)sh->i_redundant_pic_cnt);

    if (sh->i_type == SLICE_TYPE_B)
        ovik_bitstream_write1(s, (uint32_t)sh->b_direct_spatial_mv_pred);
    if (sh->i_type == SLICE_TYPE_P || sh->i_type == SLICE_TYPE_B) {
        ovik_bitstream_write1(s, (uint32_t)sh->b_num_ref_idx_override);
        if (sh->b_num_ref_idx_override) {
            ovik_bitstream_write_ue(s, (uint32_t)(sh->i_num_ref_idx_l0_active - 1));
            if (sh->i_type == SLICE_TYPE_B)
                ovik_bitstream_write_ue(s, (uint32_t)(sh->i_num_ref_idx_l1_active - 1));
        }
    }

    if (sh->i_type != SLICE_TYPE_I) {
        const int b_reorder[2] = {sh->b_ref_pic_list_reordering_l0, sh->b_ref_pic_list_reordering_l1};
        const int i_active[2] = {sh->i_num_ref_idx_l0_active, sh->i_num_ref_idx_l1_active};
        for (int list = 0; list < (sh->i_type == SLICE_TYPE_B ? 2 : 1); list++) {
            ovik_bitstream_write1(s, (uint32_t)b_reorder[list]);
            if (!b_reorder[list])
                continue;
            for (int i = 0; i < i_active[list] && i < 16; i++) {
                if (sh->ref_pic_list_order[list][i].idc == 3)
                    break;
                ovik_bitstream_write_ue(s, (uint32_t)sh->ref_pic_list_order[list][i].idc);
                ovik_bitstream_write_ue(s, (uint32_t)sh->ref_pic_list_order[list][i].arg);
            }
            ovik_bitstream_write_ue(s, 3);
        }
    }

    if (i_nal_ref_idc != 0) {
        if (sh->i_idr_pic_id >= 0) {
            ovik_bitstream_write1(s, 0); // no_output_of_prior_pics_flag
            ovik_bitstream_write1(s, 0); // long_term_reference_flag
        } else {
            ovik_bitstream_write1(s, 0); // adaptive_ref_pic_marking_mode_flag: sliding window
        }
    }

    if (pps->b_cabac && sh->i_type != SLICE_TYPE_I)
        ovik_bitstream_write_ue(s, (uint32_t)sh->i_cabac_init_idc);
    ovik_bitstream_write_se(s, sh->i_qp_delta);

    if (pps->b_deblocking_filter_control) {
        ovik_bitstream_write_ue(s, (uint32_t)sh->i_disable_deblocking_filter_idc);
        if (sh->i_disable_deblocking_filter_idc != 1) {
            ovik_bitstream_write_se(s, sh->i_alpha_c0_offset >> 1);
            ovik_bitstream_write_se(s, sh->i_beta_offset >> 1);
        }
    }
}

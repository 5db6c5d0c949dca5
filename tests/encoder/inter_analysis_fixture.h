// Set-up shared by the P and B analysis tests: portable primitive tables, the
// compare selection of subme >= 2 (SATD for decisions, SAD for the full-pel
// search), a chroma QP equal to the luma QP and a rate control at QP 12
// (lambda 1, so vector bits hardly weigh).
#pragma once

#include <cstdint>

#include "common/common.h"
#include "common/dct.h"
#include "common/mc.h"
#include "common/pixel.h"
#include "common/predict.h"
#include "common/zigzag.h"
#include "encoder/ratecontrol.h"

inline void init_inter_analysis_tables(ovik_encoder *h, uint8_t chroma_qp[52], ovik_ratecontrol *rc)
{
    ovik_predict_16x16_init(0, h->predict_16x16);
    ovik_predict_8x8c_init(0, h->predict_8x8c);
    ovik_predict_8x8_init(0, h->predict_8x8);
    ovik_predict_4x4_init(0, h->predict_4x4);
    ovik_pixel_init(0, &h->pixel_ops);
    ovik_mc_init(0, &h->mc_ops);
    ovik_dct_init(0, &h->dct_ops);
    ovik_zigzag_init(0, &h->zigzag_ops, 0);
    ovik_pixel_functions &pf = h->pixel_ops;
    for (int i = 0; i < 7; i++) {
        pf.mbcmp[i] = pf.subpel_cmp[i] = pf.satd[i];
        pf.mbcmp_sad[i] = pf.fullpel_cmp[i] = pf.sad[i];
        pf.fullpel_cmp_x3[i] = pf.sad_x3[i];
        pf.fullpel_cmp_x4[i] = pf.sad_x4[i];
    }
    for (int q = 0; q < 52; q++)
        chroma_qp[q] = (uint8_t)q;
    h->chroma_qp_table = chroma_qp;
    h->rc = rc;
    rc->i_qp_row = 12;
}

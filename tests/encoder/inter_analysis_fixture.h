// Set-up shared by the P and B analysis tests: portable primitive tables, the
// compare selection of subme >= 2 (SATD for decisions, SAD for the full-pel
// search), a chroma QP equal to the luma QP and a rate control at QP 12
// (lambda 1, so vector bits hardly weigh).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "common/common.h"
#include "common/dct.h"
#include "common/mc.h"
#include "common/pixel.h"
#include "common/predict.h"
#include "common/zigzag.h"
#include "encoder/ratecontrol.h"
#include "support/rng.h"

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

// Adds noise of up to +-a to the luma source of the current macroblock (the
// tests' fixed-seed generator: the same on every target), so that no
// candidate fits exactly and several come within reach of the best.
inline void add_luma_noise(ovik_encoder *h, int a, uint32_t seed)
{
    test_rng rng(seed);
    for (int i = 0; i < 256; i++) {
        uint8_t &p = h->mb.pic.p_fenc[0][16 * (i / 16) + i % 16];
        p = (uint8_t)std::clamp(p + rng.range(-a, a), 0, 255);
    }
}

// While alive, notes the vectors that stand in both lists' caches at vector
// entry `entry` whenever a residual is transformed. Every RD evaluation of an
// inter candidate encodes it, so the notes are the distinct vectors (list-0
// x, y, list-1 x, y) an RD refinement priced, in the order first priced.
struct RdVisits {
    inline static RdVisits *active = nullptr;
    ovik_encoder *h;
    int entry;
    ovik_dct_functions saved;
    std::vector<std::array<int, 4>> seen;

    RdVisits(ovik_encoder *h_, int entry_) : h(h_), entry(entry_), saved(h_->dct_ops)
    {
        active = this;
        h->dct_ops.sub4x4_dct = [](int16_t d[16], const uint8_t *a, const uint8_t *b) {
            active->note();
            active->saved.sub4x4_dct(d, a, b);
        };
        h->dct_ops.sub8x8_dct = [](int16_t d[4][16], const uint8_t *a, const uint8_t *b) {
            active->note();
            active->saved.sub8x8_dct(d, a, b);
        };
        h->dct_ops.sub16x16_dct = [](int16_t d[16][16], const uint8_t *a, const uint8_t *b) {
            active->note();
            active->saved.sub16x16_dct(d, a, b);
        };
    }
    ~RdVisits()
    {
        h->dct_ops = saved;
        active = nullptr;
    }
    void note()
    {
        const int16_t *v0 = h->mb.cache.mv[0][entry], *v1 = h->mb.cache.mv[1][entry];
        const std::array<int, 4> v = {v0[0], v0[1], v1[0], v1[1]};
        if (std::find(seen.begin(), seen.end(), v) == seen.end())
            seen.push_back(v);
    }
};

// A small encoder context for the macroblock tests: parameter sets of a
// picture of W x H macroblocks, frames with padded planes and per-macroblock
// arrays, and plain motion-compensation slots (block copies, memcpy) so the
// tests need no other part of the encoder.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/common.h"
#include "support/rng.h"

namespace mbtest {

using Rng = test_rng; // fixed-seed: the same numbers on every platform

template <int W>
inline void copy_wxh(uint8_t *dst, int i_dst, const uint8_t *src, int i_src, int i_height)
{
    for (int y = 0; y < i_height; y++)
        std::memcpy(dst + y * i_dst, src + y * i_src, W);
}
inline void prefetch_fenc_nop(const uint8_t *, int, const uint8_t *, int, int) {}
inline void *memcpy_plain(void *dst, const void *src, size_t n) { return std::memcpy(dst, src, n); }

// One frame with its planes and arrays, owned by the test.
struct TestFrame {
    ovik_frame f{};
    std::vector<uint8_t> planes[6]; // Y, U, V, H, V, HV
    std::vector<int8_t> mb_type, ref[2];
    std::vector<int16_t> mv[2];
    static constexpr int pad = 32;

    TestFrame(int mb_w, int mb_h)
    {
        const int n = mb_w * mb_h;
        for (int k = 0; k < 3; k++) {
            const int s = (k ? 8 : 16) * mb_w + 2 * pad;
            const int lines = (k ? 8 : 16) * mb_h + 2 * pad;
            f.i_stride[k] = s;
            planes[k].assign((size_t)s * lines, 0);
            f.plane[k] = planes[k].data() + pad * s + pad;
        }
        f.filtered[0] = f.plane[0];
        for (int j = 1; j < 4; j++) {
            planes[2 + j].assign(planes[0].size(), 0);
            f.filtered[j] = planes[2 + j].data() + pad * f.i_stride[0] + pad;
        }
        mb_type.assign(n, -1);
        f.mb_type = mb_type.data();
        for (int l = 0; l < 2; l++) {
            ref[l].assign(4 * n, -1);
            mv[l].assign(2 * 16 * n, 0);
            f.ref[l] = ref[l].data();
            f.mv[l] = reinterpret_cast<int16_t(*)[2]>(mv[l].data());
        }
    }
};

struct EncoderFree {
    void operator()(ovik_encoder *h) const
    {
        ovik_macroblock_cache_end(h);
        ovik_free(h);
    }
};

// The context and the frames it points at.
struct TestEncoder {
    std::unique_ptr<ovik_encoder, EncoderFree> hp;
    ovik_encoder *h;
    std::vector<std::unique_ptr<TestFrame>> frames;

    TestFrame *new_frame()
    {
        frames.emplace_back(new TestFrame(h->sps->i_mb_width, h->sps->i_mb_height));
        return frames.back().get();
    }

    // cabac, interlaced: parameters that shape the state; init: run cache_init.
    TestEncoder(int mb_w, int mb_h, int b_cabac = 1, int b_interlaced = 0, bool init = true)
    {
        h = static_cast<ovik_encoder *>(ovik_malloc(sizeof(ovik_encoder)));
        std::memset(h, 0, sizeof(ovik_encoder));
        hp.reset(h);
        ovik_param_default(&h->param);
        h->param.b_cabac = b_cabac;
        h->param.b_interlaced = b_interlaced;
        h->param.i_ref_frames = 3;
        h->param.i_threads = 1;
        h->sps = h->sps_array;
        h->pps = h->pps_array;
        h->sps->i_mb_width = mb_w;
        h->sps->i_mb_height = mb_h;
        h->pps->b_cabac = b_cabac;
        h->sh.b_mbaff = b_interlaced;
        h->mb.i_mb_count = mb_w * mb_h;
        h->mc_ops.copy[PIXEL_16x16] = copy_wxh<16>;
        h->mc_ops.copy[PIXEL_8x8] = copy_wxh<8>;
        h->mc_ops.copy[PIXEL_4x4] = copy_wxh<4>;
        h->mc_ops.prefetch_fenc = prefetch_fenc_nop;
        h->mc_ops.memcpy_aligned = memcpy_plain;
        h->fenc = &new_frame()->f;
        h->fdec = &new_frame()->f;
        if (init) {
            EXPECT_EQ(ovik_macroblock_cache_init(h), 0);
        }
    }
};

} // namespace mbtest

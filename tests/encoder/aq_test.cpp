// Adaptive quantisation: per-macroblock offsets from the AC energy of crafted
// macroblocks against the formula worked out here, the cost weights, field
// macroblocks, and the macroblock QP from the row QP and its offset.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/common.h"
#include "encoder/ratecontrol.h"

namespace {

// A 2x2-macroblock source frame and a context with what the offsets read.
struct AqFrame {
    static constexpr int kStride[3] = {48, 24, 24};
    std::unique_ptr<ovik_encoder> h{new ovik_encoder()};
    std::vector<uint8_t> planes[3];
    ovik_frame frame{};
    float offsets[4] = {};
    uint16_t weights[4] = {};

    AqFrame(float strength, int b_interlaced = 0, int b_lowres = 1)
    {
        ovik_pixel_init(0, &h->pixel_ops);
        h->param.rc.f_aq_strength = strength;
        h->sps = h->sps_array;
        h->sps->i_mb_width = h->sps->i_mb_height = 2;
        h->mb.i_mb_stride = 2;
        h->mb.b_interlaced = b_interlaced;
        h->frames.b_have_lowres = b_lowres;
        for (int p = 0; p < 3; p++) {
            planes[p].assign(kStride[p] * (p ? 16 : 32), 128);
            frame.plane[p] = planes[p].data();
            frame.i_stride[p] = kStride[p];
        }
        frame.f_mb_qp_offset = offsets;
        frame.i_mb_inv_qscale = weights;
    }
    uint8_t &at(int p, int x, int y) { return planes[p][x + y * kStride[p]]; }
};

// Variance of a w x w block written out plainly.
double plain_var(AqFrame &f, int p, int x0, int y0, int w, int line_step = 1)
{
    double sum = 0, sqr = 0;
    for (int y = 0; y < w; y++)
        for (int x = 0; x < w; x++) {
            const double v = f.at(p, x0 + x, y0 + y * line_step);
            sum += v;
            sqr += v * v;
        }
    return (double)(uint32_t)(sqr - (uint64_t)(sum * sum) / (w * w));
}

float expected_offset(float strength, double energy)
{
    if (energy == 0)
        energy = 1;
    return strength * 1.5f * (logf((float)energy) - 10.0f);
}

} // namespace

TEST(AdaptiveQuant, OffsetsFollowEnergyOfCraftedMacroblocks)
{
    for (float strength : {1.0f, 0.5f, 2.5f}) {
        SCOPED_TRACE(strength);
        AqFrame f(strength);
        // mb 0 flat; mb 1 a luma checkerboard; mb 2 a luma ramp with busy
        // chroma; mb 3 flat luma with one bright chroma sample.
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) {
                f.at(0, 16 + x, y) = ((x ^ y) & 1) ? 255 : 0;
                f.at(0, x, 16 + y) = (uint8_t)(x * 9 + y * 3);
            }
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) {
                f.at(1, x, 8 + y) = (uint8_t)(x * y * 4);
                f.at(2, x, 8 + y) = (uint8_t)(255 - x * 20);
            }
        f.at(2, 8 + 3, 8 + 5) = 250;
        ovik_adaptive_quant_frame(f.h.get(), &f.frame);
        for (int mb = 0; mb < 4; mb++) {
            SCOPED_TRACE(mb);
            const int mx = mb % 2, my = mb / 2;
            const double energy = plain_var(f, 0, 16 * mx, 16 * my, 16) + plain_var(f, 1, 8 * mx, 8 * my, 8) +
                                  plain_var(f, 2, 8 * mx, 8 * my, 8);
            const float off = expected_offset(strength, energy);
            EXPECT_EQ(f.offsets[mb], off);
            EXPECT_EQ(f.weights[mb], (uint16_t)(256.0 * std::pow(2.0, -off / 6.0) + 0.5));
        }
        // A flat macroblock counts as energy 1.
        EXPECT_FLOAT_EQ(f.offsets[0], -15.0f * strength);
        EXPECT_GT(f.offsets[1], 0.0f);
    }
}

TEST(AdaptiveQuant, ZeroStrengthGivesNoOffsetAndUnitWeight)
{
    AqFrame f(0.0f);
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++)
            f.at(0, x, y) = (uint8_t)(x * x + 7 * y);
    ovik_adaptive_quant_frame(f.h.get(), &f.frame);
    for (int mb = 0; mb < 4; mb++) {
        EXPECT_EQ(f.offsets[mb], 0.0f);
        EXPECT_EQ(f.weights[mb], 256);
    }
}

TEST(AdaptiveQuant, WeightsOnlyWithHalfResolutionFrames)
{
    AqFrame f(1.0f, 0, 0);
    for (uint16_t &w : f.weights)
        w = 7;
    ovik_adaptive_quant_frame(f.h.get(), &f.frame);
    for (int mb = 0; mb < 4; mb++) {
        EXPECT_EQ(f.weights[mb], 7);
        EXPECT_FLOAT_EQ(f.offsets[mb], -15.0f);
    }
}

// Rows alternating 0 and 200: busy as a frame macroblock, flat as two field
// macroblocks (the pair's top takes the even lines, the bottom the odd ones).
TEST(AdaptiveQuant, FieldMacroblocksMeasureTheirOwnLines)
{
    for (int interlaced : {0, 1}) {
        SCOPED_TRACE(interlaced);
        AqFrame f(1.0f, interlaced);
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 32; x++)
                f.at(0, x, y) = y & 1 ? 200 : 0;
        ovik_adaptive_quant_frame(f.h.get(), &f.frame);
        for (int mb = 0; mb < 4; mb++) {
            if (interlaced)
                EXPECT_FLOAT_EQ(f.offsets[mb], -15.0f);
            else
                EXPECT_EQ(f.offsets[mb], expected_offset(1.0f, 256 * 100.0 * 100.0));
        }
    }
    // Field lines of a pair with a busy top field only.
    AqFrame f(1.0f, 1);
    for (int y = 0; y < 32; y += 2)
        for (int x = 0; x < 16; x++)
            f.at(0, x, y) = (uint8_t)(x * 16);
    ovik_adaptive_quant_frame(f.h.get(), &f.frame);
    EXPECT_EQ(f.offsets[0], expected_offset(1.0f, plain_var(f, 0, 0, 0, 16, 2)));
    EXPECT_FLOAT_EQ(f.offsets[2], -15.0f); // bottom field of the pair: all 128
}

TEST(AdaptiveQuant, MacroblockQpFromRowQpAndOffset)
{
    struct Case {
        float row, offset;
        int last_qp, qpmin, qpmax;
        int qp;
    } cases[] = {
        {26.0f, 0.0f, 26, 10, 51, 26},
        {26.0f, 2.4f, 26, 10, 51, 28}, // two steps are made
        {26.0f, 1.4f, 26, 10, 51, 26}, // one step is not
        {26.0f, -1.0f, 26, 10, 51, 26},
        {26.0f, -0.6f, 24, 10, 51, 24}, // 25.4 -> 25, one above the last: stays
        {26.3f, 0.2f, 20, 10, 51, 27}, // 26.5 rounds up
        {30.0f, -15.0f, 30, 10, 51, 15},
        {12.0f, -15.0f, 12, 10, 51, 10}, // clipped to the minimum
        {50.0f, 9.0f, 50, 0, 45, 45}, // and to the maximum, even from a forced row QP above it
        {5.0f, -15.0f, 1, 2, 51, 2}, // a last QP outside the range is never kept
        {20.0f, 0.0f, 21, 0, 51, 21},
    };
    ovik_encoder h{};
    ovik_ratecontrol rc{};
    ovik_frame fenc{};
    float offset = 0;
    h.rc = &rc;
    h.fenc = &fenc;
    fenc.f_mb_qp_offset = &offset;
    h.chroma_qp_table = i_chroma_qp_table + 12;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.row + c.offset);
        rc.f_qp_row = c.row;
        offset = c.offset;
        h.mb.i_last_qp = c.last_qp;
        h.param.rc.i_qpmin = c.qpmin;
        h.param.rc.i_qpmax = c.qpmax;
        ovik_adaptive_quant(&h);
        EXPECT_EQ(h.mb.i_qp, c.qp);
        EXPECT_EQ(h.mb.i_chroma_qp, i_chroma_qp_table[12 + c.qp]);
    }
}

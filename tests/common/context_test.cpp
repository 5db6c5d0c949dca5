// The encoder context: what a new frame thread takes over from the previous
// one, and the two views of the quantisation table pointers.
#include <gtest/gtest.h>

#include <memory>

#include "common/common.h"

namespace {

struct ContextPair {
    std::unique_ptr<ovik_encoder> src{new ovik_encoder()};
    std::unique_ptr<ovik_encoder> dst{new ovik_encoder()};
    ContextPair()
    {
        std::memset(src.get(), 0x5A, sizeof(ovik_encoder));
        std::memset(dst.get(), 0, sizeof(ovik_encoder));
    }
};

// Whether byte `i` of a context lies in the part of `h` starting at `part`
// with `size` bytes.
bool within(const ovik_encoder *h, size_t i, const void *part, size_t size)
{
    const size_t begin = (size_t)(static_cast<const char *>(part) - reinterpret_cast<const char *>(h));
    return i >= begin && i < begin + size;
}

TEST(EncoderContext, HandOverTakesTheCodingStateAndTotalsOnly)
{
    ContextPair c;
    ovik_thread_hand_over(c.dst.get(), c.src.get());
    const ovik_encoder &d = *c.dst;
    const int fill = 0x5A5A5A5A;
    const void *pointer_fill;
    std::memset(&pointer_fill, 0x5A, sizeof pointer_fill);

    // Taken over: a field of every part of the coding state, and the totals.
    EXPECT_EQ(d.i_frame, fill);
    EXPECT_EQ(d.i_nal_ref_idc, fill);
    EXPECT_EQ(d.sps_array[0].i_mb_width, fill);
    EXPECT_EQ(d.pps_array[0].b_cabac, fill);
    EXPECT_EQ(d.i_idr_pic_id, fill);
    EXPECT_EQ((const void *)d.quant8_bias[1], pointer_fill);
    EXPECT_EQ((const void *)d.chroma_qp_table, pointer_fill);
    EXPECT_EQ(d.sh.i_beta_offset, fill);
    EXPECT_EQ(d.frames.b_have_lowres, fill);
    EXPECT_EQ((const void *)d.fdec, pointer_fill);
    EXPECT_EQ((const void *)d.fref1[18], pointer_fill);
    EXPECT_EQ(d.b_ref_reorder[1], fill);
    EXPECT_EQ(d.stat.total.i_slice_count[0], fill);
    EXPECT_EQ(d.stat.total.i_direct_frames[1], fill);

    // The parameter-set pointers are the new context's own.
    EXPECT_EQ(d.sps, d.sps_array);
    EXPECT_EQ(d.pps, d.pps_array);

    // Every other byte is as it was: what the context owns, the slice state
    // (CABAC coder, coefficient store, macroblock state, noise-reduction
    // statistics) and the frame counters.
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&d);
    size_t changed = 0;
    for (size_t i = 0; i < sizeof(ovik_encoder); i++)
        if (!within(&d, i, static_cast<const ovik_coding_state *>(&d), sizeof(ovik_coding_state)) &&
            !within(&d, i, &d.stat.total, sizeof d.stat.total) && bytes[i] != 0)
            changed++;
    EXPECT_EQ(changed, 0u);
    EXPECT_EQ(d.param.i_threads, 0);
    EXPECT_EQ(d.output.p_bitstream, nullptr);
    EXPECT_EQ(d.rc, nullptr);
    EXPECT_EQ(d.cabac_coder.i_low, 0);
    EXPECT_EQ(d.dct.chroma4x4[7][15], 0);
    EXPECT_EQ(d.mb.i_mb_top_xy, 0);
    EXPECT_EQ(d.nr_block_count[1], 0u);
    EXPECT_EQ(d.stat.frame.i_mb_count_skip, 0);
}

TEST(EncoderContext, QuantTablesByListAndByCategoryAreTheSamePointers)
{
    std::unique_ptr<ovik_encoder> h(new ovik_encoder());
    static uint16_t q4[52][16], q8[52][64];
    static int d4[6][16], d8[6][64];
    h->quant_mf[2] = &q4[0][0];
    h->quant_mf[5] = &q8[0][0];
    h->dequant_mf[3] = &d4[0][0];
    h->dequant_mf[4] = &d8[0][0];
    EXPECT_EQ(&h->quant4_mf[2][7][3], &q4[7][3]);
    EXPECT_EQ(&h->quant8_mf[1][51][63], &q8[51][63]);
    EXPECT_EQ(&h->dequant4_mf[3][5][0], &d4[5][0]);
    EXPECT_EQ(&h->dequant8_mf[0][2][9], &d8[2][9]);
}

} // namespace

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

TEST(EncoderContext, CopyTakesTheCodingStateAndNothingElse)
{
    ContextPair c;
    ovik_encoder_copy_coding_state(c.dst.get(), c.src.get());
    const ovik_encoder &d = *c.dst;
    const int fill = 0x5A5A5A5A;

    // Taken over: counters, parameter sets, tables, slice header, frame lists,
    // references, coefficients and the scalar head of the macroblock state.
    EXPECT_EQ(d.i_frame, fill);
    EXPECT_EQ(d.i_idr_pic_id, fill);
    EXPECT_EQ(d.sh.i_qp, fill);
    EXPECT_EQ(d.frames.b_have_lowres, fill);
    EXPECT_EQ(d.i_ref1, fill);
    EXPECT_EQ(d.nr_block_count[1], 0x5A5A5A5Au);
    EXPECT_EQ(d.dct.chroma4x4[7][15], 0x5A5A);
    EXPECT_EQ(d.mb.i_mb_count, fill);
    EXPECT_EQ(d.mb.mv_max_spel[1], fill);
    EXPECT_EQ(d.mb.i_mb_top_xy, fill);

    // Private to each context.
    EXPECT_EQ(d.param.i_threads, 0);
    EXPECT_EQ(d.thread[0], nullptr);
    EXPECT_EQ(d.i_thread_turn, 0);
    EXPECT_EQ(d.output.i_nal, 0);
    EXPECT_EQ(d.output.p_bitstream, nullptr);
    EXPECT_EQ(d.output.i_frame_size, 0);
    EXPECT_EQ(d.mb.type, nullptr);
    EXPECT_EQ(d.mb.ref_mv16x16[1][31], nullptr);
    EXPECT_EQ(d.mb.cache.ref[0][12], 0);
    EXPECT_EQ(d.mb.i_qp, 0);
    EXPECT_EQ(d.mb.col_ref_to_list0[0], 0);
    EXPECT_EQ(d.rc, nullptr);
    EXPECT_EQ(d.stat.i_direct_frames[0], 0);
    EXPECT_EQ(d.pixel_ops.sad[0], nullptr);
    EXPECT_EQ(d.quant_ops.quant_4x4, nullptr);
    EXPECT_EQ(d.deblock_ops.deblock_h_chroma_intra, nullptr);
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

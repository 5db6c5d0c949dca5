// The slice header as a decoder reads it: a small reader that follows the
// standard's slice_header() syntax parses what the writer wrote from the
// values ovik_slice_header_init gave the frame.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "encoder/slice.h"
#include "support/bit_reader.h"

namespace {

// Each test builds a Ctx, changes its parameters, lets ovik_slice_header_init fill h->sh, then
// calls round_trip, which writes the header into a buffer and hands the bits to parse; the
// expectations compare the resulting Parsed with the inputs. The reader takes its field widths and
// optional fields from the same sps and pps the writer was given, so a disagreement shifts the
// later fields or the final bit position. The log lines are shared by all tests and no Ctx clears
// them, so a test that checks them must empty g_log first.
std::vector<std::string> g_log;
void capture(void *, int level, const char *fmt, va_list args)
{
    char buf[256];
    vsnprintf(buf, sizeof buf, fmt, args);
    g_log.push_back(std::to_string(level) + ":" + buf);
}

// The presets 99 and -1 mean that the element was not in the bitstream, which lets tests check
// absence as well as values. Members without a preset are read from every header.
struct Parsed {
    uint32_t first_mb, slice_type, pps_id, frame_num, field_pic = 99, idr_pic_id = 99, poc_lsb;
    uint32_t direct_spatial = 99, override = 99, l0_active = 0, l1_active = 0;
    std::vector<std::pair<uint32_t, uint32_t>> reorder[2];
    int reorder_flag[2] = {-1, -1};
    uint32_t no_output = 99, long_term = 99, adaptive = 99, cabac_init = 99;
    int qp_delta;
    uint32_t disable_deblock = 99;
    int alpha = 99, beta = 99;
};

// slice_header() of a frame picture with POC type 0.
Parsed parse(BitReader &r, const ovik_sps &sps, const ovik_pps &pps, int nal_type, int nal_ref_idc)
{
    Parsed o;
    o.first_mb = r.ue();
    o.slice_type = r.ue();
    // Values 5 to 9 mean the same types as 0 to 4 and add that all slices of the picture share the
    // type, so 7 % 5 = 2 is I, 5 gives P and 6 gives B.
    const int st = o.slice_type % 5;
    o.pps_id = r.ue();
    o.frame_num = r.u(sps.i_log2_max_frame_num);
    if (!sps.b_frame_mbs_only)
        o.field_pic = r.u(1);
    if (nal_type == 5)
        o.idr_pic_id = r.ue();
    o.poc_lsb = r.u(sps.i_log2_max_poc_lsb);
    if (st == 1)
        o.direct_spatial = r.u(1);
    if (st == 0 || st == 1) {
        o.override = r.u(1);
        if (o.override) {
            // The count is coded minus one: three active references arrive as 2. Without the
            // override flag the counts stay 0 here, as the defaults of the pps are not filled in.
            o.l0_active = r.ue() + 1;
            if (st == 1)
                o.l1_active = r.ue() + 1;
        }
    }
    if (st != 2) {
        for (int list = 0; list < (st == 1 ? 2 : 1); list++) {
            o.reorder_flag[list] = (int)r.u(1);
            if (o.reorder_flag[list])
                for (;;) {
                    // Commands come as pairs until idc 3, which has no value after it. Values 0
                    // and 1 subtract from and add to the predicted frame number, and the value
                    // read is the difference minus one.
                    uint32_t idc = r.ue();
                    if (idc == 3)
                        break;
                    EXPECT_LT(idc, 3u);
                    o.reorder[list].emplace_back(idc, r.ue());
                }
        }
    }
    if (nal_ref_idc) {
        if (nal_type == 5) {
            o.no_output = r.u(1);
            o.long_term = r.u(1);
        } else {
            o.adaptive = r.u(1);
        }
    }
    if (pps.b_cabac && st != 2)
        o.cabac_init = r.ue();
    o.qp_delta = r.se();
    if (pps.b_deblocking_filter_control) {
        o.disable_deblock = r.ue();
        if (o.disable_deblock != 1) {
            o.alpha = r.se();
            o.beta = r.se();
        }
    }
    return o;
}

// Holds just enough encoder state for the header code, without opening an encoder. h->fref0 points
// into refs, so refs must keep its size while a test runs.
struct Ctx {
    std::unique_ptr<ovik_encoder> h{new ovik_encoder()};
    std::vector<ovik_frame> refs = std::vector<ovik_frame>(4);
    Ctx()
    {
        ovik_param_default(&h->param);
        h->param.pf_log = capture;
        // sps and pps must point at the encoder's own arrays before the assignments below write
        // through them.
        h->sps = h->sps_array;
        h->pps = h->pps_array;
        h->sps->i_mb_width = 11;
        h->sps->i_mb_height = 9;
        h->sps->i_log2_max_frame_num = 5;
        h->sps->i_log2_max_poc_lsb = 7;
        h->sps->b_frame_mbs_only = 1;
        h->pps->i_id = 0;
        // Slice QPs are coded relative to this value, so a frame QP of 30 gives a qp_delta of 4.
        h->pps->i_pic_init_qp = 26;
        h->pps->b_deblocking_filter_control = 1;
    }
    // Takes at most four frame numbers, the size of refs; the order given is the list order.
    void set_refs(std::vector<int> frame_nums)
    {
        h->i_ref0 = (int)frame_nums.size();
        for (size_t i = 0; i < frame_nums.size(); i++) {
            refs[i].i_frame_num = frame_nums[i];
            h->fref0[i] = &refs[i];
        }
    }
    // Writes the header and parses it back; the bits must end exactly there.
    Parsed round_trip(int nal_type, int nal_ref_idc)
    {
        std::vector<uint8_t> buf(256);
        ovik_bitstream bs;
        ovik_bitstream_init(&bs, buf.data(), (int)buf.size());
        ovik_slice_header_write(&bs, &h->sh, nal_ref_idc);
        // The position is taken before the flush, so that it counts the header's bits alone.
        const int bits = ovik_bitstream_pos(&bs);
        ovik_bitstream_flush(&bs);
        BitReader r(buf.data(), 0, (size_t)bits);
        Parsed p = parse(r, *h->sps, *h->pps, nal_type, nal_ref_idc);
        EXPECT_FALSE(r.overrun) << "read past the written bits";
        EXPECT_EQ(r.pos, (size_t)bits);
        return p;
    }
};

} // namespace

TEST(SliceHeader, IdrWithLoopFilterOffsets)
{
    Ctx c;
    c.h->param.b_deblock = 1;
    c.h->param.i_deblock_alpha = 2;
    c.h->param.i_deblock_beta = -1;
    ovik_slice_header_init(c.h.get(), &c.h->sh, c.h->sps, c.h->pps, SLICE_TYPE_I, 3, 0, 30);
    // 11 x 9 macroblocks give 99, one past the last address, 98.
    EXPECT_EQ(c.h->sh.i_last_mb, 99);
    Parsed p = c.round_trip(5, 3);
    EXPECT_EQ(p.first_mb, 0u);
    EXPECT_EQ(p.slice_type, 7u);
    EXPECT_EQ(p.frame_num, 0u);
    EXPECT_EQ(p.idr_pic_id, 3u);
    EXPECT_EQ(p.no_output, 0u);
    EXPECT_EQ(p.long_term, 0u);
    EXPECT_EQ(p.qp_delta, 4);
    EXPECT_EQ(p.disable_deblock, 0u);
    EXPECT_EQ(p.alpha, 2);
    EXPECT_EQ(p.beta, -1);
}

TEST(SliceHeader, LoopFilterSwitchedOff)
{
    // In the fourth case alpha is 3 and beta -2, and the smaller offset decides: alpha alone would
    // give 19 + 2 * 3 = 25, well above the 15 at which the filter is switched off.
    struct Case {
        int b_deblock, alpha, beta, qp, b_variable_qp;
        uint32_t idc;
    } cases[] = {
        {0, 0, 0, 40, 0, 1},  // asked off
        {1, 0, 0, 15, 0, 1},  // nothing to filter at QP 15
        {1, 0, 0, 16, 0, 0},
        {1, 3, -2, 19, 0, 1}, // 19 + 2 * -2 = 15
        {1, 0, 0, 10, 1, 0},  // macroblock QPs may be higher than the frame's
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.qp);
        Ctx c;
        c.h->param.b_deblock = k.b_deblock;
        c.h->param.i_deblock_alpha = k.alpha;
        c.h->param.i_deblock_beta = k.beta;
        c.h->mb.b_variable_qp = k.b_variable_qp;
        ovik_slice_header_init(c.h.get(), &c.h->sh, c.h->sps, c.h->pps, SLICE_TYPE_I, 0, 0, k.qp);
        Parsed p = c.round_trip(5, 3);
        EXPECT_EQ(p.disable_deblock, k.idc);
        // With idc 1 the offsets are not written, so the preset 99 must survive.
        EXPECT_EQ(p.alpha, k.idc == 1 ? 99 : k.alpha);
        EXPECT_EQ(p.qp_delta, k.qp - 26);
    }
}

TEST(SliceHeader, PSliceReorderingCommands)
{
    // References in list order with frame numbers 3, 5, 4 for frame number 6:
    // 6 -> 3 subtract 3, 3 -> 5 add 2, 5 -> 4 subtract 1.
    Ctx c;
    c.set_refs({3, 5, 4});
    // Without this flag the header would carry no commands, as the B slice test below shows for
    // both lists.
    c.h->b_ref_reorder[0] = 1;
    ovik_slice_header_init(c.h.get(), &c.h->sh, c.h->sps, c.h->pps, SLICE_TYPE_P, -1, 6, 26);
    Parsed p = c.round_trip(1, 2);
    EXPECT_EQ(p.slice_type, 5u);
    EXPECT_EQ(p.frame_num, 6u);
    EXPECT_EQ(p.override, 1u);
    EXPECT_EQ(p.l0_active, 3u);
    EXPECT_EQ(p.reorder_flag[0], 1);
    using R = std::vector<std::pair<uint32_t, uint32_t>>;
    // Each difference is stored minus one: subtract 3 is {0, 2}, add 2 is {1, 1}, subtract 1 is
    // {0, 0}.
    EXPECT_EQ(p.reorder[0], (R{{0, 2}, {1, 1}, {0, 0}}));
    EXPECT_EQ(p.adaptive, 0u);
    EXPECT_EQ(p.idr_pic_id, 99u);
}

TEST(SliceHeader, ZeroFrameNumberDifferenceIsNeverWritten)
{
    Ctx c;
    // From 6 to the first 5 is subtract 1, written as {0, 0}. The second 5 differs by 0, which the
    // minus-one coding cannot express, so the list is cut there and the 2 gets no command either.
    c.set_refs({5, 5, 2});
    c.h->b_ref_reorder[0] = 1;
    g_log.clear();
    ovik_slice_header_init(c.h.get(), &c.h->sh, c.h->sps, c.h->pps, SLICE_TYPE_P, -1, 6, 26);
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0], "0:diff frame num == 0\n");
    Parsed p = c.round_trip(1, 2);
    using R = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(p.reorder[0], (R{{0, 0}})); // the commands end before the second 5
}

TEST(SliceHeader, NonReferenceBSliceWithCabacAndFields)
{
    Ctx c;
    c.h->pps->b_cabac = 1;
    c.h->param.i_cabac_idc = 2;
    c.h->param.analyse.i_direct = OVIK_DIRECT_PRED_SPATIAL;
    c.h->param.b_interlaced = 1;
    // Only a stream that allows field coding carries field_pic_flag; it is 0 here because the
    // picture is still coded as a frame.
    c.h->sps->b_frame_mbs_only = 0;
    c.set_refs({1, 0});
    // Only the count matters for list 1: with no reordering asked for, the test leaves fref1
    // unset.
    c.h->i_ref1 = 1;
    ovik_slice_header_init(c.h.get(), &c.h->sh, c.h->sps, c.h->pps, SLICE_TYPE_B, -1, 2, 30);
    Parsed p = c.round_trip(1, 0);
    EXPECT_EQ(p.slice_type, 6u);
    EXPECT_EQ(p.field_pic, 0u);
    EXPECT_EQ(p.direct_spatial, 1u);
    EXPECT_EQ(p.l0_active, 2u);
    EXPECT_EQ(p.l1_active, 1u);
    EXPECT_EQ(p.reorder_flag[0], 0);
    EXPECT_EQ(p.reorder_flag[1], 0);
    EXPECT_EQ(p.adaptive, 99u); // a non-reference slice marks nothing
    EXPECT_EQ(p.cabac_init, 2u);
    EXPECT_EQ(p.qp_delta, 4);

    // Temporal direct prediction, and the automatic mode following the scores.
    c.h->param.analyse.i_direct = OVIK_DIRECT_PRED_TEMPORAL;
    ovik_slice_header_init(c.h.get(), &c.h->sh, c.h->sps, c.h->pps, SLICE_TYPE_B, -1, 2, 30);
    EXPECT_EQ(c.round_trip(1, 0).direct_spatial, 0u);
    // From here the scores overrule the temporal mode still set in the parameters: 7 against 7
    // stays temporal, while 8 in entry 1 against 7 in entry 0 turns to spatial.
    c.h->mb.b_direct_auto_write = 1;
    c.h->stat.total.i_direct_score[0] = c.h->stat.total.i_direct_score[1] = 7; // a tie chooses temporal
    ovik_slice_header_init(c.h.get(), &c.h->sh, c.h->sps, c.h->pps, SLICE_TYPE_B, -1, 2, 30);
    EXPECT_EQ(c.h->sh.b_direct_spatial_mv_pred, 0);
    c.h->stat.total.i_direct_score[1] = 8;
    ovik_slice_header_init(c.h.get(), &c.h->sh, c.h->sps, c.h->pps, SLICE_TYPE_B, -1, 2, 30);
    EXPECT_EQ(c.h->sh.b_direct_spatial_mv_pred, 1);
}

// Parameter sets and the version SEI read back by a reader that follows the
// bitstream grammar (seq_parameter_set_rbsp with vui_parameters,
// pic_parameter_set_rbsp with scaling_list, sei_rbsp with
// user_data_unregistered); the level table against its data file and the level
// checks with their messages.
#include "encoder/set.h"

#include <functional>

#include "encoder/encoder.h"
#include "encoder_fixture.h"
#include "common/cqm.h"
#include "support/rng.h"
#include "support/table_file.h"

namespace {

// Filled by parse_sps in bitstream order. Members without an initialiser are read from every
// stream; the optional ones start at the value H.264 infers when the syntax is absent, such as
// chroma_format_idc 1 (4:2:0), video_format 5 and colour codes 2 (unspecified). A check on an
// absent field therefore sees the decoder's view, so keep these defaults when adding members.
struct Sps {
    uint32_t profile_idc, cs0, cs1, cs2, reserved, level_idc, id;
    uint32_t chroma_format_idc = 1, bit_depth_luma = 0, bit_depth_chroma = 0, bypass = 0, seq_scaling = 0;
    uint32_t log2_max_frame_num_minus4, poc_type, log2_max_poc_lsb_minus4 = 0;
    uint32_t num_ref_frames, gaps, width_mbs_minus1, height_map_units_minus1, frame_mbs_only, mbaff = 0,
        direct8x8;
    uint32_t crop = 0, crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
    uint32_t vui = 0;
    uint32_t ar_present = 0, ar_idc = 0, sar_w = 0, sar_h = 0;
    uint32_t overscan_present = 0, overscan_appropriate = 0;
    uint32_t signal_present = 0, video_format = 5, full_range = 0, colour_present = 0, primaries = 2,
             transfer = 2, matrix = 2;
    uint32_t chroma_loc_present = 0, chroma_loc_top = 0, chroma_loc_bottom = 0;
    uint32_t timing_present = 0, num_units_in_tick = 0, time_scale = 0, fixed_rate = 0;
    uint32_t nal_hrd = 0, vcl_hrd = 0, pic_struct = 0;
    uint32_t restriction = 0, mv_over_bounds = 0, max_bytes_denom = 0, max_bits_denom = 0, log2_mv_h = 0,
             log2_mv_v = 0, reorder = 0, max_dec_buffering = 0;
    // Outcome of the reader's trailing-bits check, made after the last field. It stays the best
    // sign that no field was missed or read with a wrong length.
    bool trailing = false;
};

// Reads fields strictly in grammar order, so one wrong length or condition shifts everything
// behind it. The checks inside are EXPECT and not ASSERT because gtest's ASSERT macros need a void
// function; after a failure parsing goes on and later values may be misaligned, so look at the
// first failure.
Sps parse_sps(const uint8_t *data, size_t size)
{
    BitReader r(data, size);
    Sps s;
    s.profile_idc = r.u(8);
    s.cs0 = r.u1();
    s.cs1 = r.u1();
    s.cs2 = r.u1();
    s.reserved = r.u(5);
    s.level_idc = r.u(8);
    s.id = r.ue();
    // These profiles carry the chroma format, bit depths, bypass and scaling flag between the id
    // and the frame number length. Under Baseline (66) and Main (77) none of these bits exist, and
    // the struct keeps its defaults.
    if (s.profile_idc == 100 || s.profile_idc == 110 || s.profile_idc == 122 || s.profile_idc == 244) {
        s.chroma_format_idc = r.ue();
        EXPECT_NE(s.chroma_format_idc, 3u); // no separate_colour_plane_flag expected
        s.bit_depth_luma = r.ue();
        s.bit_depth_chroma = r.ue();
        s.bypass = r.u1();
        s.seq_scaling = r.u1();
        // A set flag would be followed by scaling lists, which this parser does not read. Custom
        // matrices are expected in the PPS, where parse_pps decodes them.
        EXPECT_EQ(s.seq_scaling, 0u);
    }
    s.log2_max_frame_num_minus4 = r.ue();
    s.poc_type = r.ue();
    // Type 0 is followed by just the length of the order count; type 1 would bring offset fields
    // that are not parsed here.
    EXPECT_EQ(s.poc_type, 0u);
    s.log2_max_poc_lsb_minus4 = r.ue();
    s.num_ref_frames = r.ue();
    s.gaps = r.u1();
    s.width_mbs_minus1 = r.ue();
    s.height_map_units_minus1 = r.ue();
    s.frame_mbs_only = r.u1();
    // The MBAFF flag exists in the stream when field coding is possible, so for progressive
    // streams mbaff keeps 0.
    if (!s.frame_mbs_only)
        s.mbaff = r.u1();
    s.direct8x8 = r.u1();
    s.crop = r.u1();
    if (s.crop) {
        s.crop_left = r.ue();
        s.crop_right = r.ue();
        s.crop_top = r.ue();
        s.crop_bottom = r.ue();
    }
    s.vui = r.u1();
    if (s.vui) {
        s.ar_present = r.u1();
        if (s.ar_present) {
            s.ar_idc = r.u(8);
            // 255 is the extended code: the ratio follows as two 16-bit numbers. For any other
            // code the table index says it all and sar_w and sar_h stay 0.
            if (s.ar_idc == 255) {
                s.sar_w = r.u(16);
                s.sar_h = r.u(16);
            }
        }
        s.overscan_present = r.u1();
        if (s.overscan_present)
            s.overscan_appropriate = r.u1();
        s.signal_present = r.u1();
        if (s.signal_present) {
            s.video_format = r.u(3);
            s.full_range = r.u1();
            s.colour_present = r.u1();
            if (s.colour_present) {
                s.primaries = r.u(8);
                s.transfer = r.u(8);
                s.matrix = r.u(8);
            }
        }
        s.chroma_loc_present = r.u1();
        if (s.chroma_loc_present) {
            s.chroma_loc_top = r.ue();
            s.chroma_loc_bottom = r.ue();
        }
        s.timing_present = r.u1();
        if (s.timing_present) {
            s.num_units_in_tick = r.u(32);
            s.time_scale = r.u(32);
            s.fixed_rate = r.u1();
        }
        s.nal_hrd = r.u1();
        s.vcl_hrd = r.u1();
        // Either flag would put HRD parameters and a low-delay flag before pic_struct. The OR
        // checks both at once, as nothing here could skip those bits.
        EXPECT_EQ(s.nal_hrd | s.vcl_hrd, 0u); // no HRD parameters expected
        s.pic_struct = r.u1();
        s.restriction = r.u1();
        if (s.restriction) {
            s.mv_over_bounds = r.u1();
            s.max_bytes_denom = r.ue();
            s.max_bits_denom = r.ue();
            s.log2_mv_h = r.ue();
            s.log2_mv_v = r.ue();
            s.reorder = r.ue();
            s.max_dec_buffering = r.ue();
        }
    }
    s.trailing = r.trailing();
    return s;
}

// Written with the writer into a fresh buffer; the bytes of the RBSP.
std::vector<uint8_t> write_rbsp(const std::function<void(ovik_bitstream *)> &write, int room = 4096)
{
    // The 16 spare bytes pay for the alignment below: the start moves by at most 15, so room bytes
    // still fit behind it.
    std::vector<uint8_t> buf(room + 16);
    // Rounds the start up to a 16-byte boundary. An address ending in 5 moves by 11; one already
    // aligned gives (16 - 0) % 16 = 0 and stays.
    uint8_t *start = buf.data() + ((16 - (uintptr_t)buf.data() % 16) % 16);
    ovik_bitstream bs;
    ovik_bitstream_init(&bs, start, room);
    write(&bs);
    // The length is taken as position / 8, which would silently drop the bits of an unfinished
    // last byte, so the writer has to end on a byte boundary.
    EXPECT_EQ(ovik_bitstream_pos(&bs) % 8, 0);
    // Returns a copy, since start points into buf, which dies here. A writer that put nothing out
    // gives an empty vector, which RefusesABufferTooSmall relies on.
    return std::vector<uint8_t>(start, start + ovik_bitstream_pos(&bs) / 8);
}

// The validated parameters of a context, and its SPS and PPS as the open builds them.
struct Built {
    Context ctx;
    // Lets CustomListsRoundTrip compare the decoded matrices with what the test set, whatever
    // validation did to the live record.
    ovik_param original; // the caller's record, before validation
    int validated;
    // The order matters: test_param lays down the base record, set overrides it, the copy is
    // taken, then validation runs and the SPS and PPS are built from the validated record. A
    // failed validation is reported but does not stop the build, because a constructor cannot use
    // ASSERT.
    Built(const std::function<void(ovik_param *)> &set, int width = 352, int height = 288)
    {
        ovik_param *p = &ctx.h->param;
        test_param(p, width, height);
        set(p);
        original = *p;
        validated = ovik_validate_parameters(ctx.h);
        EXPECT_EQ(validated, 0);
        // The record pointer has to be set before the init call below, which fills the entry it
        // points at; the PPS pointer follows the same pattern.
        ctx.h->sps = ctx.h->sps_array;
        ovik_sps_init(ctx.h->sps, p->i_sps_id, p);
        ctx.h->pps = ctx.h->pps_array;
        // Needs the finished SPS, so it comes after ovik_sps_init. The SPS id is passed as the PPS
        // id too, which is why a record with id 7 expects both ids to be 7.
        ovik_pps_init(ctx.h->pps, p->i_sps_id, p, ctx.h->sps);
    }
    // Serialises the built record and parses it back, so a case checks the bits a decoder would
    // get and not the encoder's struct.
    Sps sps()
    {
        auto bytes = write_rbsp([&](ovik_bitstream *s) { ovik_sps_write(s, ctx.h->sps); });
        return parse_sps(bytes.data(), bytes.size());
    }
};

TEST(Sps, FieldsOfSeveralRecords)
{
    // A case changes the base record through set and states what is special about it in check.
    // Rules common to the whole table are tested once, in the loop below.
    struct Case {
        const char *name;
        int width, height;
        std::function<void(ovik_param *)> set;
        std::function<void(const Sps &)> check;
    } cases[] = {
        {"1080p defaults: Main, 120x68 MBs, 8 rows cropped as 4", 1920, 1080, [](ovik_param *) {},
         [](const Sps &s) {
             EXPECT_EQ(s.profile_idc, 77u);
             EXPECT_EQ(s.cs0, 0u);
             EXPECT_EQ(s.cs1, 1u);
             EXPECT_EQ(s.width_mbs_minus1, 119u);
             // 1080 / 16 = 67.5, rounded up to 68 MB rows and coded minus one.
             EXPECT_EQ(s.height_map_units_minus1, 67u);
             EXPECT_EQ(s.crop, 1u);
             EXPECT_EQ(s.crop_right, 0u);
             // 68 rows are 1088 lines, 8 too many. For 4:2:0 frames the crop unit is 2 luma lines,
             // hence 4.
             EXPECT_EQ(s.crop_bottom, 4u);
             // keyint 250: 2^8 > 250.
             EXPECT_EQ(s.log2_max_frame_num_minus4 + 4, 9u);
             // H.264 counts picture order in fields, two to a frame, so this counter is one bit
             // wider than frame_num: 10 against 9 here, 6 against 5 for keyint 15.
             EXPECT_EQ(s.log2_max_poc_lsb_minus4 + 4, 10u);
             EXPECT_EQ(s.frame_mbs_only, 1u);
             EXPECT_EQ(s.direct8x8, 1u);
             EXPECT_EQ(s.num_ref_frames, 1u);
             EXPECT_EQ(s.timing_present, 1u);
             EXPECT_EQ(s.num_units_in_tick, 1u);
             // The time scale counts fields: 25 frames per second over a tick of 1 gives 50.
             EXPECT_EQ(s.time_scale, 50u);
             EXPECT_EQ(s.fixed_rate, 1u);
             // The OR is 0 just when all four flags are 0, so with default settings none of these
             // optional groups is written.
             EXPECT_EQ(s.ar_present | s.overscan_present | s.signal_present | s.chroma_loc_present, 0u);
             EXPECT_EQ(s.restriction, 1u);
             EXPECT_EQ(s.mv_over_bounds, 1u);
             EXPECT_EQ(s.reorder, 0u);
             EXPECT_EQ(s.max_dec_buffering, 1u);
             // Level 4 for 1080p at 25: vertical range 512, log2(2047) + 1.
             EXPECT_EQ(s.level_idc, 40u);
             // Vectors are in quarter samples: a range of 512 is 2048 units, so the largest value
             // is 2047. The whole part of its log2 is 10, and adding 1 gives 11.
             EXPECT_EQ(s.log2_mv_h, 11u);
             EXPECT_EQ(s.log2_mv_v, 11u);
         }},
        {"CAVLC without B-frames: Baseline, keyint 15", 176, 144,
         [](ovik_param *p) {
             p->b_cabac = 0;
             p->i_keyint = 15;
         },
         [](const Sps &s) {
             EXPECT_EQ(s.profile_idc, 66u);
             EXPECT_EQ(s.cs0, 1u);
             EXPECT_EQ(s.cs1, 1u);
             // Same rule as for keyint 250: 2^4 = 16 is the first power above 15, and one more bit
             // makes 5.
             EXPECT_EQ(s.log2_max_frame_num_minus4 + 4, 5u);
             EXPECT_EQ(s.log2_max_poc_lsb_minus4 + 4, 6u);
             EXPECT_EQ(s.crop, 0u);
         }},
        {"interlaced CAVLC without B-frames is Main, not Baseline", 720, 576,
         [](ovik_param *p) {
             p->b_cabac = 0;
             p->b_interlaced = 1;
         },
         [](const Sps &s) {
             // Baseline has no field or MBAFF coding, so interlacing alone rules it out although
             // CABAC and B-frames are off. For the same reason constraint flag 0, which claims
             // Baseline conformance, has to be clear.
             EXPECT_EQ(s.profile_idc, 77u);
             EXPECT_EQ(s.cs0, 0u);
             EXPECT_EQ(s.frame_mbs_only, 0u);
             EXPECT_EQ(s.mbaff, 1u);
             EXPECT_EQ(s.height_map_units_minus1, 17u); // 36 MB rows as 18 pairs
             EXPECT_EQ(s.direct8x8, 1u);
         }},
        {"odd MB rows interlaced: height rounded to pairs, crop in field rows", 320, 200,
         [](ovik_param *p) { p->b_interlaced = 1; },
         [](const Sps &s) {
             EXPECT_EQ(s.height_map_units_minus1, 6u); // 13 MB rows -> 14 -> 7 pairs
             EXPECT_EQ(s.crop, 1u);
             EXPECT_EQ(s.crop_bottom, 6u); // (224 - 200) / 2 field rows, in units of 2
         }},
        {"8x8 transform: High with the chroma format fields", 352, 288,
         [](ovik_param *p) { p->analyse.b_8x8dct = 1; },
         [](const Sps &s) {
             EXPECT_EQ(s.profile_idc, 100u);
             EXPECT_EQ(s.chroma_format_idc, 1u);
             EXPECT_EQ(s.bypass, 0u);
             // Constraint flag 1 claims that a Main decoder can play the stream, which the 8x8
             // transform makes untrue.
             EXPECT_EQ(s.cs1, 0u);
         }},
        {"QP 0: lossless with the transform bypass", 352, 288, [](ovik_param *p) { p->rc.i_qp_constant = 0; },
         [](const Sps &s) {
             // 244 is High 4:4:4 Predictive, the profile needed for lossless coding. It does not
             // imply 4:4:4 pictures: parse_sps still insists that chroma_format_idc is not 3.
             EXPECT_EQ(s.profile_idc, 244u);
             EXPECT_EQ(s.bypass, 1u);
         }},
        {"B-frames with pyramid: reorder 2, buffering 3, refs above it win", 352, 288,
         [](ovik_param *p) {
             p->i_bframes = 3;
             p->b_pyramid = 1;
             p->i_ref_frames = 5;
         },
         [](const Sps &s) {
             EXPECT_EQ(s.profile_idc, 77u);
             EXPECT_EQ(s.reorder, 2u);
             // Reordering by 2 needs 3 buffers, but the 5 requested reference frames need more, so
             // the larger number is signalled.
             EXPECT_EQ(s.max_dec_buffering, 5u);
             EXPECT_EQ(s.num_ref_frames, 5u);
         }},
        {"SAR 64:45 is not in the table", 352, 288,
         [](ovik_param *p) {
             p->vui.i_sar_width = 64;
             p->vui.i_sar_height = 45;
         },
         [](const Sps &s) {
             EXPECT_EQ(s.ar_present, 1u);
             EXPECT_EQ(s.ar_idc, 255u);
             EXPECT_EQ(s.sar_w, 64u);
             EXPECT_EQ(s.sar_h, 45u);
         }},
        {"SAR 16:11 has idc 4", 352, 288,
         [](ovik_param *p) {
             p->vui.i_sar_width = 16;
             p->vui.i_sar_height = 11;
         },
         [](const Sps &s) {
             EXPECT_EQ(s.ar_idc, 4u);
             // Still the struct's default: the table index carries the ratio and no explicit terms
             // were read.
             EXPECT_EQ(s.sar_w, 0u);
         }},
        {"signal, colour, overscan and chroma location", 352, 288,
         [](ovik_param *p) {
             // 2 means overscan is appropriate, and both flags are set. The next case uses 1,
             // where the information is present but the appropriate flag is 0.
             p->vui.i_overscan = 2;
             p->vui.i_vidformat = 2;
             p->vui.b_fullrange = 1;
             p->vui.i_colorprim = 1;
             p->vui.i_transfer = 200; // out of range: unspecified
             p->vui.i_colmatrix = 6;
             p->vui.i_chromaloc = 3;
         },
         [](const Sps &s) {
             EXPECT_EQ(s.overscan_present, 1u);
             EXPECT_EQ(s.overscan_appropriate, 1u);
             EXPECT_EQ(s.signal_present, 1u);
             EXPECT_EQ(s.video_format, 2u);
             EXPECT_EQ(s.full_range, 1u);
             EXPECT_EQ(s.colour_present, 1u);
             EXPECT_EQ(s.primaries, 1u);
             EXPECT_EQ(s.transfer, 2u);
             EXPECT_EQ(s.matrix, 6u);
             EXPECT_EQ(s.chroma_loc_present, 1u);
             // The one parameter sets the location for both the top and the bottom field.
             EXPECT_EQ(s.chroma_loc_top, 3u);
             EXPECT_EQ(s.chroma_loc_bottom, 3u);
         }},
        {"overscan show, full range alone", 352, 288,
         [](ovik_param *p) {
             p->vui.i_overscan = 1;
             p->vui.b_fullrange = 1;
         },
         [](const Sps &s) {
             EXPECT_EQ(s.overscan_present, 1u);
             EXPECT_EQ(s.overscan_appropriate, 0u);
             EXPECT_EQ(s.signal_present, 1u);
             // The full range flag forces the signal group out, so the video format has to be
             // written as well; left unset, it goes out as 5, unspecified.
             EXPECT_EQ(s.video_format, 5u);
             EXPECT_EQ(s.colour_present, 0u);
         }},
        {"mvrange 512 and 1000/1001 timing at level 5.1, id 31", 352, 288,
         [](ovik_param *p) {
             p->analyse.i_mvrange = 512;
             p->i_fps_num = 30000;
             p->i_fps_den = 1001;
             p->i_level_idc = 51;
             p->i_sps_id = 31;
         },
         [](const Sps &s) {
             EXPECT_EQ(s.log2_mv_h, 11u);
             EXPECT_EQ(s.level_idc, 51u);
             EXPECT_EQ(s.id, 31u);
             EXPECT_EQ(s.num_units_in_tick, 1001u);
             // Doubled to count fields, as at 25 fps: 30000 becomes 60000 while the tick keeps the
             // denominator 1001.
             EXPECT_EQ(s.time_scale, 60000u);
         }},
        {"the longest keyint keeps both counters within 16 bits", 352, 288,
         [](ovik_param *p) { p->i_keyint = 1 << 30; },
         [](const Sps &s) {
             // H.264 allows at most 16 bits for either counter. The order count takes one bit more
             // than frame_num, so frame_num has to stop at 15 for the other to stay legal.
             EXPECT_EQ(s.log2_max_frame_num_minus4 + 4, 15u);
             EXPECT_EQ(s.log2_max_poc_lsb_minus4 + 4, 16u);
         }},
        {"p4x4 analysed without direct 8x8: no inference", 352, 288,
         [](ovik_param *p) {
             p->analyse.inter |= OVIK_ANALYSE_P8X8 | OVIK_ANALYSE_P4X4;
             p->analyse.i_direct_8x8 = 0;
             // Levels from 3 upwards demand direct 8x8 inference, as the level table test checks.
             // 2.1 is below that, so a flag of 0 is allowed here.
             p->i_level_idc = 21;
         },
         [](const Sps &s) { EXPECT_EQ(s.direct8x8, 0u); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Built b(c.set, c.width, c.height);
        Sps s = b.sps();
        // Checked first, because a wrong end means some field was misread and the values below
        // cannot be relied on.
        EXPECT_TRUE(s.trailing);
        EXPECT_EQ(s.reserved, 0u);
        EXPECT_EQ(s.cs2, 0u);
        EXPECT_EQ(s.gaps, 0u);
        EXPECT_EQ(s.vui, 1u);
        c.check(s);

        // What the reader saw is what the record says.
        const ovik_sps *r = b.ctx.h->sps;
        EXPECT_EQ(s.profile_idc, (uint32_t)r->i_profile_idc);
        EXPECT_EQ(s.level_idc, (uint32_t)r->i_level_idc);
        EXPECT_EQ(s.width_mbs_minus1 + 1, (uint32_t)r->i_mb_width);
        // A map unit is one MB row in a frame-only stream and a pair of rows otherwise, so the
        // factor is 1 or 2. For the 200-line interlaced case, 7 pairs times 2 are 14 rows.
        EXPECT_EQ((s.height_map_units_minus1 + 1) * (2 - s.frame_mbs_only), (uint32_t)r->i_mb_height);
        // The crop gives back the picture size.
        EXPECT_EQ(16 * (s.width_mbs_minus1 + 1) - 2 * (s.crop_left + s.crop_right),
                  (uint32_t)b.ctx.h->param.i_width);
        // The vertical crop unit doubles along with the map unit. Progressive 1080p: 16 * 68 - 2 *
        // 4 = 1080. Interlaced 320x200: 16 * 7 * 2 - 4 * 6 = 200.
        EXPECT_EQ(16 * (s.height_map_units_minus1 + 1) * (2 - s.frame_mbs_only) -
                      2 * (2 - s.frame_mbs_only) * (s.crop_top + s.crop_bottom),
                  (uint32_t)b.ctx.h->param.i_height);
        // The standard's upper bound: 12 coded means 16 bits.
        EXPECT_LE(s.log2_max_frame_num_minus4, 12u);
        EXPECT_LE(s.log2_max_poc_lsb_minus4, 12u);
        EXPECT_EQ(s.num_ref_frames, s.max_dec_buffering);
    }
}

// ---- PPS ----

struct Pps {
    // Decoded by parse_pps. Everything from high onward has a default, since those fields may be
    // missing from the stream or are worked out by the parser.
    uint32_t id, sps_id, cabac, pic_order, slice_groups_minus1, l0_minus1, l1_minus1, weighted_pred,
        weighted_bipred;
    int32_t init_qp_minus26, init_qs_minus26, chroma_offset;
    uint32_t deblocking_control, constrained_intra, redundant;
    bool high = false; // transform_8x8_mode_flag and the rest present
    uint32_t transform_8x8 = 0, scaling_present = 0;
    int32_t second_chroma_offset = 0;
    // The six lists as a decoder ends up with them, in raster order, encoder
    // numbering (4x4 intra Y, inter Y, intra C, inter C, 8x8 intra, inter).
    uint8_t list[6][64] = {};
    // Shows how a list was coded and not just its values: 0 means the flag alone sent the decoder
    // to its fall-back, 1 can be the single code that selects the default, and larger counts are
    // explicit entries.
    int deltas[6] = {}; // delta_scale codes read per list
    bool trailing = false;
};

// Raster position of each zig-zag position (frame scan): the anti-diagonals
// in turn, row rising on odd ones.
std::vector<int> zigzag_raster(int n)
{
    std::vector<int> out;
    // An n by n block has 2n - 1 anti-diagonals, numbered by d = row + col.
    for (int d = 0; d <= 2 * (n - 1); d++)
        for (int k = 0; k <= d; k++) {
            // Odd diagonals run downwards from the top right, even ones upwards from the bottom
            // left. For n = 4 the result starts 0, 1, 4, 8, 5, 2.
            int row = d % 2 ? k : d - k;
            int col = d - row;
            // Diagonals beyond the main one stick out of the block; skipping those cells leaves
            // exactly n * n entries.
            if (row < n && col < n)
                out.push_back(row * n + col);
        }
    return out;
}

// The defaults as the decoder knows them, in raster order.
const uint8_t *default_list(int encoder_index) { return ovik_cqm_jvt[encoder_index]; }

// scaling_list(): fills raster list `out` of n entries; returns false when the
// decoder takes the default (flag set, first next scale 0).
bool read_scaling_list(BitReader &r, uint8_t *out, int n, int *deltas)
{
    const std::vector<int> zz = zigzag_raster(n == 16 ? 4 : 8);
    // Both start at 8 by the standard, so the first delta is relative to 8.
    int last = 8, next = 8;
    for (int j = 0; j < n; j++) {
        // Once next is 0 no more codes are read and the remaining entries repeat the last value.
        // This is how a trailing run is cut short.
        if (next != 0) {
            int delta = r.se();
            EXPECT_GE(delta, -128);
            EXPECT_LE(delta, 127);
            ++*deltas;
            // Weights wrap modulo 256, which keeps deltas within the signed 8-bit range. Going
            // from 200 to 10 is sent as 66 and not -190: (200 + 66 + 256) % 256 = 10.
            next = (last + delta + 256) % 256;
            // A first delta of -8 gives (8 - 8 + 256) % 256 = 0 and selects the default matrix.
            // Nothing has been stored in out by then; the caller must fill it.
            if (j == 0 && next == 0)
                return false;
        }
        out[zz[j]] = (uint8_t)(next == 0 ? last : next);
        last = out[zz[j]];
    }
    return true;
}

Pps parse_pps(const uint8_t *data, size_t size)
{
    BitReader r(data, size);
    Pps p;
    p.id = r.ue();
    p.sps_id = r.ue();
    p.cabac = r.u1();
    p.pic_order = r.u1();
    p.slice_groups_minus1 = r.ue();
    // More than one slice group would add map fields here that the parser does not read.
    EXPECT_EQ(p.slice_groups_minus1, 0u);
    p.l0_minus1 = r.ue();
    p.l1_minus1 = r.ue();
    p.weighted_pred = r.u1();
    p.weighted_bipred = r.u(2);
    p.init_qp_minus26 = r.se();
    p.init_qs_minus26 = r.se();
    p.chroma_offset = r.se();
    p.deblocking_control = r.u1();
    p.constrained_intra = r.u1();
    p.redundant = r.u1();

    // Flat lists unless the PPS says otherwise.
    for (auto &l : p.list)
        memset(l, 16, 64);
    // more_rbsp_data(): anything before the trailing one bit.
    size_t last_one = 8 * size;
    // Walks back over the zero bits at the end. Afterwards last_one is the index of the last set
    // bit plus one.
    while (last_one > 0 && !((data[(last_one - 1) / 8] >> (7 - (last_one - 1) % 8)) & 1))
        last_one--;
    // The stop bit sits at last_one - 1. A reader already there has nothing left and the PPS ends
    // without the High fields; a reader before it has transform_8x8 and the rest still to come.
    if (r.pos < last_one - 1) {
        p.high = true;
        p.transform_8x8 = r.u1();
        p.scaling_present = r.u1();
        if (p.scaling_present) {
            // Decoder order: intra Y, Cb, Cr, inter Y, Cb, Cr, 8x8 intra Y, inter Y.
            static const int order[8] = {0, 2, -1, 1, 3, -2, 4, 5};
            // The encoder numbering has no slot for Cr, so Cr is decoded aside: order -1 goes to
            // cr[0] and -2 to cr[1]. Both are compared with Cb after the loop.
            uint8_t cr[2][16];
            // The two 8x8 lists are in the stream only with the 8x8 transform, so the loop runs 6
            // or 8 times.
            for (int i = 0; i < 6 + 2 * (int)p.transform_8x8; i++) {
                const int n = i < 6 ? 16 : 64;
                uint8_t *dst = order[i] >= 0 ? p.list[order[i]] : cr[-order[i] - 1];
                int dummy = 0;
                int *deltas = order[i] >= 0 ? &p.deltas[order[i]] : &dummy;
                // Fall-back rule A: Y on the default, Cb on Y, Cr on Cb.
                const uint8_t *fallback = i == 0 ? default_list(0)
                                          : i == 3 ? default_list(1)
                                          : i >= 6 ? default_list(i - 2)
                                                   : (i == 2 ? p.list[2] : i == 5 ? p.list[3]
                                                             : i == 1 ? p.list[0] : p.list[1]);
                // Two different shortcuts. A clear flag copies the fall-back, which for chroma is
                // the list before it; a set flag with a first scale of 0 copies the default
                // matrix. They differ as soon as luma is custom.
                if (!r.u1())
                    memcpy(dst, fallback, n);
                else if (!read_scaling_list(r, dst, n, deltas))
                    memcpy(dst, default_list(i < 6 ? (i < 3 ? 0 : 1) : i - 2), n);
            }
            // The encoder writes Cr as "same as Cb".
            EXPECT_EQ(0, memcmp(cr[0], p.list[2], 16));
            EXPECT_EQ(0, memcmp(cr[1], p.list[3], 16));
        }
        // Present whenever the High part is, with or without scaling lists.
        p.second_chroma_offset = r.se();
    }
    p.trailing = r.trailing();
    return p;
}

// The PPS counterpart of Built::sps: writes the built record and decodes it, so the checks inside
// parse_pps count for the calling test.
Pps pps_of(Built &b)
{
    auto bytes = write_rbsp([&](ovik_bitstream *s) { ovik_pps_write(s, b.ctx.h->pps); });
    return parse_pps(bytes.data(), bytes.size());
}

// The decoder's lists equal the encoder's (coefficient layout = transposed raster).
void expect_lists_match(const Pps &d, const ovik_pps *pps)
{
    // Without the 8x8 transform the last two lists are not transmitted and the parser leaves them
    // flat, so there is nothing to compare. When no lists are sent at all, this demands that the
    // encoder's four 4x4 lists are flat 16 as well.
    for (int i = 0; i < (pps->b_transform_8x8_mode ? 6 : 4); i++) {
        const int n = i < 4 ? 4 : 8;
        // Row 0, column 1 of a 4x4 list is d.list[i][1] but scaling_list[i][4]. Mixing up the
        // layouts would go unnoticed with symmetric matrices; the random lists below expose it.
        for (int v = 0; v < n; v++)
            for (int u = 0; u < n; u++)
                ASSERT_EQ(d.list[i][v * n + u], pps->scaling_list[i][u * n + v])
                    << "list " << i << " row " << v << " column " << u;
    }
}

TEST(Pps, DefaultsHaveNoHighFields)
{
    Built b([](ovik_param *) {});
    Pps p = pps_of(b);
    EXPECT_TRUE(p.trailing);
    EXPECT_FALSE(p.high);
    EXPECT_EQ(p.cabac, 1u);
    EXPECT_EQ(p.id, 0u);
    EXPECT_EQ(p.sps_id, 0u);
    EXPECT_EQ(p.pic_order, 0u);
    EXPECT_EQ(p.l0_minus1 | p.l1_minus1 | p.weighted_pred | p.weighted_bipred, 0u);
    // Coded relative to 26, so 0 means slices start from QP 26.
    EXPECT_EQ(p.init_qp_minus26, 0);
    EXPECT_EQ(p.init_qs_minus26, 0);
    // Lets slice headers carry their own deblocking settings.
    EXPECT_EQ(p.deblocking_control, 1u);
    EXPECT_EQ(p.constrained_intra | p.redundant, 0u);
    // psy-RD at subme 6 lowered the chroma offset by 2.
    EXPECT_EQ(p.chroma_offset, -2);
}

TEST(Pps, FieldsOfSeveralRecords)
{
    struct Case {
        const char *name;
        std::function<void(ovik_param *)> set;
        std::function<void(const Pps &)> check;
    } cases[] = {
        {"CAVLC, QP 35, B-frames with weighted bi-prediction, id 7",
         [](ovik_param *p) {
             p->b_cabac = 0;
             p->rc.i_qp_constant = 35;
             p->i_bframes = 2;
             p->analyse.b_weightb = 1;
             p->analyse.i_chroma_qp_offset = 3;
             // Below subme 6, where psy-RD lowers the chroma offset in the defaults test, so the 3
             // set above has to arrive unchanged.
             p->analyse.i_subme = 5;
             p->i_sps_id = 7;
         },
         [](const Pps &p) {
             EXPECT_EQ(p.cabac, 0u);
             EXPECT_EQ(p.init_qp_minus26, 9);
             // Mode 2 is implicit weighting: the decoder derives the weights from picture
             // distances and no table is sent.
             EXPECT_EQ(p.weighted_bipred, 2u);
             EXPECT_EQ(p.chroma_offset, 3);
             EXPECT_EQ(p.id, 7u);
             EXPECT_EQ(p.sps_id, 7u);
             EXPECT_FALSE(p.high);
         }},
        {"average bit rate starts at QP 26",
         [](ovik_param *p) {
             p->rc.i_method = OVIK_RC_ABR;
             p->rc.i_bitrate = 1000;
             // Must have no effect: if the constant QP were used, the PPS would carry 40 - 26 = 14
             // and not 0.
             p->rc.i_qp_constant = 40;
         },
         [](const Pps &p) { EXPECT_EQ(p.init_qp_minus26, 0); }},
        {"8x8 transform with flat lists: the flags and the second offset",
         [](ovik_param *p) {
             p->analyse.b_8x8dct = 1;
             p->analyse.f_psy_rd = 0;
         },
         [](const Pps &p) {
             EXPECT_TRUE(p.high);
             EXPECT_EQ(p.transform_8x8, 1u);
             EXPECT_EQ(p.scaling_present, 0u);
             // One setting serves both chroma planes, so the Cr offset repeats the Cb one.
             EXPECT_EQ(p.second_chroma_offset, p.chroma_offset);
         }},
        {"JVT lists without the 8x8 transform",
         [](ovik_param *p) { p->i_cqm = OVIK_CQM_JVT; },
         [](const Pps &p) {
             EXPECT_TRUE(p.high);
             EXPECT_EQ(p.transform_8x8, 0u);
             EXPECT_EQ(p.scaling_present, 1u);
             // Every list equals what the decoder falls back on: flags only.
             for (int i = 0; i < 6; i++)
                 EXPECT_EQ(p.deltas[i], 0);
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Built b(c.set);
        Pps p = pps_of(b);
        EXPECT_TRUE(p.trailing);
        c.check(p);
        expect_lists_match(p, b.ctx.h->pps);
    }
}

TEST(Pps, CustomListsRoundTrip)
{
    // A fixed seed makes every run draw the same lists, so a failing round can be repeated.
    test_rng rng(12345);
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        Built b([&](ovik_param *p) {
            p->i_cqm = OVIK_CQM_CUSTOM;
            p->analyse.b_8x8dct = round % 2;
            // Chroma follows its luma list here, so that kind 4 can copy a luma list already
            // drawn. The encoder order, used for raster further down, is different: both luma
            // lists, then both chroma lists.
            uint8_t *lists[6] = {p->cqm4iy, p->cqm4ic, p->cqm4py, p->cqm4pc, p->cqm8iy, p->cqm8py};
            for (int i = 0; i < 6; i++) {
                const int n = i < 4 ? 16 : 64;
                const int kind = (int)(rng.next() % 5);
                for (int k = 0; k < n; k++) {
                    switch (kind) {
                    // 1 + (0 to 254) gives 1 to 255. Zero is kept out on purpose, as a zero weight
                    // makes the encoder drop the list.
                    case 0: lists[i][k] = (uint8_t)(1 + rng.next() % 255); break; // any weight, deltas wrap
                    case 1: lists[i][k] = (uint8_t)(4 + rng.next() % 60); break;
                    case 2: lists[i][k] = 16; break; // flat
                    // Kinds 3 and 4 start from random weights as well and are reshaped after the
                    // loop.
                    default: lists[i][k] = (uint8_t)(1 + rng.next() % 255); break;
                    }
                }
                if (kind == 3) {
                    // A long trailing run in scan order.
                    const std::vector<int> zz = zigzag_raster(n == 16 ? 4 : 8);
                    // 0 makes the whole list one value and n - 1 leaves it as drawn, so both ends
                    // of the run coding can come up.
                    const int from = (int)(rng.next() % n);
                    for (int j = from; j < n; j++)
                        lists[i][zz[j]] = lists[i][zz[from]];
                }
                if (kind == 4 && (i == 1 || i == 3))
                    memcpy(lists[i], i == 1 ? p->cqm4iy : p->cqm4py, 16); // chroma equal to luma
            }
            if (round == 7)
                p->cqm4pc[5] = 0; // a zero weight: the default takes the list's place
        });
        Pps p = pps_of(b);
        EXPECT_TRUE(p.trailing);
        EXPECT_EQ(p.scaling_present, 1u);
        expect_lists_match(p, b.ctx.h->pps);
        if (round == 7) {
            // Compares pointers: the PPS refers to the default table itself. The skip further down
            // relies on the same identity.
            EXPECT_EQ(b.ctx.h->pps->scaling_list[3], ovik_cqm_jvt[3]);
        }
        // The caller's raster lists come back unchanged.
        const ovik_param &o = b.original;
        const uint8_t *raster[6] = {o.cqm4iy, o.cqm4py, o.cqm4ic, o.cqm4pc, o.cqm8iy, o.cqm8py};
        for (int i = 0; i < 6; i++) {
            // Leaves out lists replaced by the default, which no longer match the caller's, and
            // 8x8 lists that were never sent in even rounds.
            if (b.ctx.h->pps->scaling_list[i] == ovik_cqm_jvt[i] || (i >= 4 && !p.transform_8x8))
                continue;
            // Both sides are in raster order here, so a plain memcmp will do, with no transposing
            // as in expect_lists_match.
            EXPECT_EQ(0, memcmp(p.list[i], raster[i], i < 4 ? 16 : 64)) << "list " << i;
        }
    }
}

// The run rule: a trailing run is cut to one coded entry and a delta to 0
// when the entries it saves outweigh the closing code.
TEST(Pps, TrailingRunCoding)
{
    const std::vector<int> zz8 = zigzag_raster(8), zz4 = zigzag_raster(4);
    Built b([&](ovik_param *p) {
        p->i_cqm = OVIK_CQM_CUSTOM;
        p->analyse.b_8x8dct = 1;
        // 8x8 intra: the last 20 scanned entries 16, the one before 17.
        for (int j = 0; j < 64; j++)
            p->cqm8iy[zz8[j]] = (uint8_t)(j < 44 ? 20 + j % 7 : 16);
        // Ends the varied part on a value other than 16, so the run starts at entry 44 and not
        // earlier.
        p->cqm8iy[zz8[43]] = 17;
        // 4x4 intra: the last 8 are 16 (7 left after the run: fewer than se(-16)'s 11 bits).
        for (int j = 0; j < 16; j++)
            p->cqm4iy[zz4[j]] = (uint8_t)(j < 8 ? 30 + j : 16);
        // 4x4 intra chroma: the default, which is not what it falls back on.
        memcpy(p->cqm4ic, ovik_cqm_jvt4i, 16);
    });
    Pps p = pps_of(b);
    // Entries 0 to 43 and the first 16 of the run take 45 deltas, and one closing code ends the
    // list. The 19 entries saved would cost one bit each, more than the 11 bits of that code.
    EXPECT_EQ(p.deltas[4], 45 + 1);
    // All 16 entries are sent: the 7 that could be saved cost 7 bits, less than the 11 of the
    // closing code.
    EXPECT_EQ(p.deltas[0], 16);
    // The single first-scale-0 code. The flag alone would not do, as it would make the decoder
    // copy the custom luma list.
    EXPECT_EQ(p.deltas[2], 1);
    expect_lists_match(p, b.ctx.h->pps);
}

// ---- Version SEI ----

struct Sei {
    // size is the decoded payload size, while size_bytes keeps the raw bytes that coded it, so a
    // test can check the coding itself.
    uint32_t type = 0, size = 0;
    std::vector<uint8_t> size_bytes;
    uint8_t uuid[16] = {};
    std::string text;
    bool terminated = false, trailing = false;
};

// Takes one SEI message that fills the whole buffer. Reads use at(), so a header cut short throws
// and fails the test.
Sei parse_sei(const std::vector<uint8_t> &d)
{
    Sei s;
    size_t i = 0;
    s.type = d.at(i++);
    for (;;) {
        uint8_t b = d.at(i++);
        s.size_bytes.push_back(b);
        s.size += b;
        // The size is a sum of bytes that ends with the first one below 0xFF. A payload of exactly
        // 255 is therefore FF 00, the zero being required.
        if (b != 0xff)
            break;
    }
    // The payload must be followed by exactly one byte, the trailing bits. Otherwise the early
    // return leaves terminated and trailing false, which the tests report.
    if (i + s.size + 1 != d.size())
        return s;
    memcpy(s.uuid, &d[i], 16);
    const char *t = (const char *)&d[i + 16];
    s.text.assign(t, strnlen(t, s.size - 16));
    // True when the first zero byte is the payload's last: 16 bytes of UUID plus one terminator
    // leave size - 17 for the text. A zero in the middle or none at all both fail.
    s.terminated = s.text.size() == s.size - 17;
    // The stop bit followed by seven zeros, as the payload ends on a byte boundary.
    s.trailing = d.back() == 0x80;
    return s;
}

TEST(Sei, PayloadSizeCoding)
{
    // Payload = text + terminator + 16: 254 fits one byte, 255 and more take 0xFF bytes.
    for (int length : {0, 237, 238, 300, 492, 493, 1000}) {
        SCOPED_TRACE(length);
        std::string text(length, 'x');
        // Changing letters make a shifted or repeated piece of text visible, which a constant fill
        // would hide.
        for (int i = 0; i < length; i++)
            text[i] = (char)('a' + i % 26);
        auto bytes = write_rbsp([&](ovik_bitstream *s) { ovik_sei_user_data_write(s, ovik_sei_version_uuid, text.c_str()); });
        // The size function has to be an upper bound for the bytes written; it need not be exact.
        EXPECT_LE((int)bytes.size(), ovik_sei_user_data_size(text.c_str()));
        Sei sei = parse_sei(bytes);
        EXPECT_EQ(sei.type, 5u);
        EXPECT_EQ(sei.size, (uint32_t)length + 17);
        // Length 237 gives 254 and one byte, 238 gives 255 and two; 492 gives 509 and still two,
        // 493 gives 510 and three.
        EXPECT_EQ(sei.size_bytes.size(), (size_t)(length + 17) / 255 + 1);
        EXPECT_TRUE(sei.terminated);
        EXPECT_TRUE(sei.trailing);
        EXPECT_EQ(sei.text, text);
    }
}

TEST(Sei, VersionTextCarriesTheSummary)
{
    static const uint8_t uuid[16] = {0xdc, 0x45, 0xe9, 0xbd, 0xe6, 0xd9, 0x48, 0xb7,
                                     0x96, 0x2c, 0xd8, 0x20, 0xd9, 0x23, 0xee, 0xef};
    // A long zones text makes the summary longer than any fixed buffer would be.
    std::string zones;
    // Builds 200 adjoining zones of ten frames, "0,9,q=20/10,19,q=21/..." and so on, about 2.8 KB
    // of text.
    for (int i = 0; i < 200; i++)
        zones += (i ? "/" : "") + std::to_string(10 * i) + "," + std::to_string(10 * i + 9) + ",q=" +
                 std::to_string(20 + i % 20);
    for (const char *z : {(const char *)nullptr, zones.c_str()}) {
        Built b([&](ovik_param *p) { p->rc.psz_zones = const_cast<char *>(z); });
        ovik_encoder *h = b.ctx.h;
        // Allocated by the library and released with ovik_free at the end of the loop. It is made
        // from the validated record, the same one the SEI is written from.
        char *summary = ovik_param2string(&h->param, 0);
        ASSERT_NE(summary, nullptr);
        std::vector<uint8_t> bytes;
        // Starts as a failure, so the check on 0 proves that the call ran and set it.
        int ret = -1;
        bytes = write_rbsp([&](ovik_bitstream *s) { ret = ovik_sei_version_write(h, s); }, 1 << 16);
        EXPECT_EQ(ret, 0);
        Sei sei = parse_sei(bytes);
        EXPECT_EQ(sei.type, 5u);
        EXPECT_EQ(0, memcmp(sei.uuid, uuid, 16));
        EXPECT_TRUE(sei.terminated);
        EXPECT_TRUE(sei.trailing);
        // rfind with position 0 can match at the very start alone, so this is a prefix test.
        EXPECT_EQ(sei.text.rfind("ovik - core 65 - H.264/MPEG-4 AVC codec - ", 0), 0u) << sei.text;
        const std::string tail = std::string(" - options: ") + summary;
        ASSERT_GE(sei.text.size(), tail.size());
        // The summary has to be the end of the text, complete: a cut anywhere in it would break
        // this comparison.
        EXPECT_EQ(sei.text.substr(sei.text.size() - tail.size()), tail);
        if (z) {
            // Makes sure the long zones really reached the text, as the case would otherwise prove
            // nothing about length.
            EXPECT_GT(sei.text.size(), 2000u);
        }
        ovik_free(summary);
    }
}

TEST(Sei, RefusesABufferTooSmall)
{
    Built b([](ovik_param *) {});
    LogCapture log;
    // Attached after the build, so messages from validation are not counted.
    log.attach(&b.ctx.h->param);
    int ret = 0;
    auto bytes = write_rbsp([&](ovik_bitstream *s) { ret = ovik_sei_version_write(b.ctx.h, s); }, 64);
    EXPECT_EQ(ret, -1);
    // On refusal the write position must not have moved: no partial message may be left in the
    // stream.
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(log.count(OVIK_LOG_ERROR), 1) << log.all();
}

TEST(Aud, PrimaryPictureType)
{
    const struct {
        int slice_type;
        uint8_t byte;
    } cases[] = {{SLICE_TYPE_I, 0x10}, {SLICE_TYPE_P, 0x30}, {SLICE_TYPE_B, 0x50}};
    for (const auto &c : cases) {
        auto bytes = write_rbsp([&](ovik_bitstream *s) { ovik_aud_write(s, c.slice_type); });
        ASSERT_EQ(bytes.size(), 1u);
        EXPECT_EQ(bytes[0], c.byte);
    }
}

// ---- Levels ----

TEST(Levels, TableMatchesTheDataFile)
{
    int rows = 0;
    for (const auto &row : load_table_words("level_limits.txt")) {
        // A name and eleven numbers. ASSERT, because the loop below reads all twelve words.
        ASSERT_EQ(row.size(), 12u) << row[0];
        const std::string &name = row[0];
        int v[11];
        for (int k = 0; k < 11; k++)
            v[k] = std::stoi(row[k + 1]);
        const int idc = v[0], mbps = v[2], fs = v[3], dpb_mbs = v[4], dpb_bytes = v[5], br = v[6], cpb = v[7],
                  vmv = v[8], mvs = v[10];
        if (name == "1b")
            continue;
        const ovik_level *l = ovik_levels;
        // The table ends with an entry whose level_idc is 0. A search for an unknown level stops
        // there, which is what the check for levels above 5.1 expects.
        while (l->level_idc && l->level_idc != idc)
            l++;
        if (idc > 51) {
            EXPECT_EQ(l->level_idc, 0) << "level " << name << " is not signalled";
            continue;
        }
        ASSERT_EQ(l->level_idc, idc) << name;
        EXPECT_EQ(l->mbps, mbps) << name;
        EXPECT_EQ(l->frame_size, fs) << name;
        EXPECT_EQ(l->dpb, dpb_bytes) << name;
        // The table holds the DPB in bytes. A 4:2:0 macroblock takes 256 luma and 128 chroma
        // bytes, 384 in all; the 3110400 bytes of level 3 are 8100 macroblocks.
        EXPECT_EQ(l->dpb, 384 * dpb_mbs) << name;
        EXPECT_EQ(l->bitrate, br) << name;
        EXPECT_EQ(l->cpb, cpb) << name;
        EXPECT_EQ(l->mv_range, vmv) << name;
        EXPECT_EQ(l->mvs_per_2mb, mvs) << name;
        // Frames only up to level 2 and from 4.2; direct 8x8 inference from 3.
        EXPECT_EQ(l->frame_only, idc <= 20 || idc >= 42) << name;
        EXPECT_EQ(l->direct8x8, idc >= 30) << name;
        rows++;
    }
    // Guards against a data file that lost rows, which would otherwise pass with fewer
    // comparisons.
    EXPECT_EQ(rows, 15);
    EXPECT_EQ(ovik_levels[15].level_idc, 0);
}

// Messages are compared whole, including numbers and newline. The thin picture has just 128 * 4 =
// 512 macroblocks, under the limit of 1620, but H.264 also limits each side: 128 * 128 = 16384 is
// more than 8 * 1620 = 12960.
TEST(Levels, ChecksAndMessages)
{
    struct Case {
        const char *name;
        int width, height;
        std::function<void(ovik_param *)> set;
        std::vector<std::string> messages; // every warning, in order
    } cases[] = {
        {"CIF at level 2 fits", 352, 288, [](ovik_param *p) { p->i_level_idc = 20; }, {}},
        {"1080p at level 3", 1920, 1080,
         [](ovik_param *p) {
             p->i_level_idc = 30;
             // A frame is 8160 macroblocks, or 3133440 bytes, so four take 12533760. The level's
             // 3110400 bytes hold not even one, hence "0 frames". The rate is 8160 * 25 = 204000.
             p->i_ref_frames = 4;
         },
         {"frame MB size (120x68) > level limit (1620)\n",
          "DPB size (4 frames, 12533760 bytes) > level limit (0 frames, 3110400 bytes)\n",
          "MB rate (204000) > level limit (40500)\n"}},
        {"a thin picture breaks the square-root rule", 2048, 64,
         [](ovik_param *p) { p->i_level_idc = 30; }, {"frame MB size (128x4) > level limit (1620)\n"}},
        {"VBV, MV range and interlace at level 1", 160, 128,
         [](ovik_param *p) {
             p->i_level_idc = 10;
             p->rc.i_vbv_maxrate = 100;
             p->rc.i_vbv_bufsize = 200;
             p->analyse.i_mvrange = 100;
             p->b_interlaced = 1;
             // Keeps the macroblock rate out of the messages: 80 macroblocks at 15 fps are 1200
             // per second, within level 1's 1485, while 25 fps would make 2000.
             p->i_fps_num = 15;
         },
         {"VBV bitrate (100) > level limit (64)\n", "VBV buffer (200) > level limit (175)\n",
          "MV range (100) > level limit (64)\n", "interlaced (1) > level limit (0)\n"}},
        {"no direct 8x8 inference at level 3", 352, 288,
         [](ovik_param *p) {
             p->i_level_idc = 30;
             p->analyse.inter |= OVIK_ANALYSE_P8X8 | OVIK_ANALYSE_P4X4;
             p->analyse.i_direct_8x8 = 0;
         },
         {"direct 8x8 inference (0) < level requirement (1)\n"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Built b(c.set, c.width, c.height);
        LogCapture log;
        log.attach(&b.ctx.h->param);
        // The silent call has to come before the verbose one, since both share one log. The result
        // is the same either way: nonzero when some limit is exceeded.
        EXPECT_EQ(ovik_validate_levels(b.ctx.h, 0), !c.messages.empty());
        EXPECT_TRUE(log.lines.empty()) << "silent without verbose";
        EXPECT_EQ(ovik_validate_levels(b.ctx.h, 1), !c.messages.empty());
        // ASSERT, as the loop below indexes log.lines by the number of expected messages.
        ASSERT_EQ(log.lines.size(), c.messages.size()) << log.all();
        for (size_t i = 0; i < c.messages.size(); i++) {
            EXPECT_EQ(log.lines[i].first, OVIK_LOG_WARNING);
            EXPECT_EQ(log.lines[i].second, c.messages[i]);
        }
    }
}

TEST(Levels, AutomaticChoice)
{
    const struct {
        // The limits at work differ by row. 99 macroblocks at 15 fps are 1485 per second, exactly
        // level 1; at 25 fps 2475 needs 1.1. 1080p at 60 fps makes 489600 and needs 4.2, while 12
        // reference frames take 37601280 bytes of DPB and need level 5.
        int width, height, fps, refs;
        int level;
    } cases[] = {
        {176, 144, 15, 1, 10},  {176, 144, 25, 1, 11},   {352, 288, 25, 1, 13},
        {720, 576, 25, 1, 30},  {1280, 720, 25, 1, 31},  {1920, 1080, 25, 1, 40},
        {1920, 1080, 60, 1, 42}, {1920, 1080, 25, 12, 50},
        // Fits no level: the last one, unchecked.
        {8192, 4320, 25, 1, 51},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        Built b(
            [&](ovik_param *p) {
                p->i_fps_num = c.fps;
                p->i_ref_frames = c.refs;
            },
            c.width, c.height);
        // Validation inside Built writes the chosen level back into the record, so no separate
        // call is needed.
        EXPECT_EQ(b.ctx.h->param.i_level_idc, c.level);
    }
}

} // namespace

// Parameter validation: every rule as a row (record in; result, fields and
// messages out), and a second run on its own output.
#include <climits>
#include <cmath>
#include <functional>

#include "encoder/encoder.h"
#include "encoder/set.h"
#include "encoder_fixture.h"

namespace {

// One row is one call of the validator. Rows are aggregates, so trailing members may be left out:
// a missing check is an empty function, which run() skips, and a missing forbid_level keeps its
// -2. A row that wants forbid_level but no check has to write nullptr in between.
struct Row {
    const char *name;
    int width, height;
    // Changes the record after test_param has filled it and the log is attached, so a row states
    // just what differs from that base and its values win over both.
    std::function<void(ovik_param *)> set;
    int result;
    // Extra messages do not fail a row. Where silence is the point, the row has to use
    // forbid_level as well.
    std::vector<std::pair<int, std::string>> messages; // each must be logged (level, text)
    std::function<void(const ovik_encoder *)> check;
    // The marker can't be 0, because 0 is the error level and the row of the large size that fits
    // forbids exactly that one.
    int forbid_level = -2; // no message of this level may appear (-2: not checked)
};

// Takes one row through a fresh Context, so nothing a row sets or the validator corrects reaches
// the next row. The order is base record, log, row's changes, validation, then the checks on
// messages and on the corrected encoder.
void run(const Row &row)
{
    // The tables share this function, so a failure's line number says nothing about the row. The
    // trace adds its name to each failure reported in this scope.
    SCOPED_TRACE(row.name);
    Context ctx;
    ovik_param *p = &ctx.h->param;
    test_param(p, row.width, row.height);
    LogCapture log;
    log.attach(p);
    row.set(p);
    // EXPECT rather than ASSERT: after a wrong result the messages and fields are still compared,
    // and the whole log is printed to show which rule answered.
    EXPECT_EQ(ovik_validate_parameters(ctx.h), row.result) << log.all();
    for (const auto &m : row.messages)
        EXPECT_TRUE(log.has(m.first, m.second)) << "missing [" << m.first << "] " << m.second << log.all();
    if (row.forbid_level != -2) {
        EXPECT_EQ(log.count(row.forbid_level), 0) << log.all();
    }
    // The check sees the encoder after validation, so it reads corrected values and those derived
    // in h->mb, not what the row asked for.
    if (row.check)
        row.check(ctx.h);
}

// For rows where the picture size alone is under test.
const auto none = [](ovik_param *) {};

TEST(Validate, Errors)
{
    // Sizes are refused by more than their area: 2x16777216 has 33554432 pixels, half of the
    // 67108864 in 8192x8192, which passes. The sizes near INT_MAX are even, so they get past the
    // divisibility rule and reach the size rule, whose arithmetic must not overflow on them. 282
    // rows are even too, but 282 = 4 * 70 + 2, so they fail once the picture is interlaced.
    const Row rows[] = {
        {"zero width", 0, 288, none, -1, {{0, "invalid width x height (0x288)\n"}}},
        {"negative height", 352, -2, none, -1, {{0, "invalid width x height (352x-2)\n"}}},
        {"odd width", 351, 288, none, -1, {{0, "width or height not divisible by 2 (351x288)\n"}}},
        {"odd height", 352, 287, none, -1, {{0, "width or height not divisible by 2 (352x287)\n"}}},
        {"a size whose buffers do not fit", 20000, 20000, none, -1,
         {{0, "picture size 20000x20000 is too large\n"}}},
        {"a long thin size whose buffers do not fit", 2, 1 << 24, none, -1,
         {{0, "picture size 2x16777216 is too large\n"}}},
        {"interlaced height the crop cannot give", 352, 282, [](ovik_param *p) { p->b_interlaced = 1; }, -1,
         {{0, "interlaced height not divisible by 4 (352x282)\n"}}},
        {"YV12", 352, 288, [](ovik_param *p) { p->i_csp = OVIK_CSP_YV12; }, -1,
         {{0, "invalid CSP (only I420 supported)\n"}}},
        {"no method", 352, 288, [](ovik_param *p) { p->rc.i_method = -1; }, -1,
         {{0, "no ratecontrol method specified\n"}}},
        {"method 3", 352, 288, [](ovik_param *p) { p->rc.i_method = 3; }, -1,
         {{0, "no ratecontrol method specified\n"}}},
        {"level 14 has no row", 352, 288, [](ovik_param *p) { p->i_level_idc = 14; }, -1,
         {{0, "invalid level_idc: 14\n"}}},
        {"level 52 is not signalled", 352, 288, [](ovik_param *p) { p->i_level_idc = 52; }, -1,
         {{0, "invalid level_idc: 52\n"}}},
        {"a large size that fits", 8192, 8192, none, 0, {}, nullptr, 0},
        {"a width at the int limit", 2147483646, 288, none, -1, {{0, "picture size 2147483646x288 is too large\n"}}},
        {"a height at the int limit", 352, 2147483646, none, -1, {{0, "picture size 352x2147483646 is too large\n"}}},
        {"direct mode -1", 352, 288, [](ovik_param *p) { p->analyse.i_direct = -1; }, -1,
         {{0, "invalid direct mode -1\n"}}},
        {"direct mode 4", 352, 288, [](ovik_param *p) { p->analyse.i_direct = 4; }, -1,
         {{0, "invalid direct mode 4\n"}}},
        {"a second pass without its file", 352, 288,
         [](ovik_param *p) {
             // The name is cleared explicitly because the base record passes this rule: other rows
             // set b_stat_read alone and expect 0.
             p->rc.b_stat_read = 1;
             p->rc.psz_stat_in = nullptr;
         },
         -1, {{0, "a second pass needs the name of its statistics file\n"}}},
        // Frame times, timing and bit rates divide by the rate.
        {"fps 0", 352, 288, [](ovik_param *p) { p->i_fps_num = 0; }, -1,
         {{0, "invalid fps: 0/1, the frame rate and its denominator must be above 0\n"}}},
        {"fps -25", 352, 288,
         [](ovik_param *p) {
             // The message must show the pair as given, -25000/1000, and not a reduced -25/1.
             p->i_fps_num = -25000;
             p->i_fps_den = 1000;
         },
         -1, {{0, "invalid fps: -25000/1000, the frame rate and its denominator must be above 0\n"}}},
        {"fps 25/0", 352, 288, [](ovik_param *p) { p->i_fps_den = 0; }, -1,
         {{0, "invalid fps: 25/0, the frame rate and its denominator must be above 0\n"}}},
        {"fps -25/-1", 352, 288,
         [](ovik_param *p) {
             // The quotient of two negatives is a plausible 25, so testing the quotient would let
             // this through. Numerator and denominator each have to be above 0.
             p->i_fps_num = -25;
             p->i_fps_den = -1;
         },
         -1, {{0, "invalid fps: -25/-1, the frame rate and its denominator must be above 0\n"}}},
        {"the slowest fps", 352, 288,
         [](ovik_param *p) {
             // The smallest rate the two ints can express, one frame in 2147483647 seconds. It
             // must pass, which shows that the rule has no lower limit besides being positive.
             p->i_fps_num = 1;
             p->i_fps_den = INT_MAX;
         },
         0, {}},
    };
    for (const auto &r : rows)
        run(r);
}

TEST(Validate, RealsThatCannotBeCoded)
{
    // Each real of the record, NaN or infinite, and the ratios at or below 0:
    // the rate control would turn them into QP 0 or undefined conversions.
    using field = float *(*)(ovik_param *);
    // Each entry pairs the name used in the message with a function that returns the field's
    // address, so one loop can write the bad value into any of them. The lambdas capture nothing,
    // which lets them convert to the plain pointer type field.
    const struct {
        const char *name;
        field get;
    } reals[] = {
        {"crf", [](ovik_param *p) { return &p->rc.f_crf; }},
        {"ratetol", [](ovik_param *p) { return &p->rc.f_ratetol; }},
        {"vbv-init", [](ovik_param *p) { return &p->rc.f_vbv_init; }},
        {"ipratio", [](ovik_param *p) { return &p->rc.f_ip_ratio; }},
        {"pbratio", [](ovik_param *p) { return &p->rc.f_pb_ratio; }},
        {"aq-strength", [](ovik_param *p) { return &p->rc.f_aq_strength; }},
        {"qcomp", [](ovik_param *p) { return &p->rc.f_qcomp; }},
        {"qblur", [](ovik_param *p) { return &p->rc.f_qblur; }},
        {"cplxblur", [](ovik_param *p) { return &p->rc.f_cplxblur; }},
        {"psy-rd", [](ovik_param *p) { return &p->analyse.f_psy_rd; }},
        {"psy-trellis", [](ovik_param *p) { return &p->analyse.f_psy_trellis; }},
    };
    // The base record uses constant QP, yet a bad crf or qcomp is refused as well: the rule covers
    // a real even when the chosen method would not read it.
    for (const auto &r : reals)
        for (float v : {NAN, -NAN, INFINITY, -INFINITY}) {
            // The expected text tells -nan from nan by the sign bit, since a comparison with NaN
            // is false and v > 0 can't separate them. For the same reason isnan has to be asked
            // before the sign of an infinity.
            const std::string text = "invalid " + std::string(r.name) + ": " +
                                     (std::isnan(v) ? (std::signbit(v) ? "-nan" : "nan")
                                                    : (v > 0 ? "inf" : "-inf")) +
                                     " is not a finite number\n";
            // The getter and the value are captured by copy, with the getter under its own name
            // because a member such as r.get can't be captured directly.
            run({r.name, 352, 288, [get = r.get, v](ovik_param *p) { *get(p) = v; }, -1, {{0, text}}});
        }
    // The limits differ at 0 itself: a ratio of 0 is refused, because its logarithm is needed for
    // the QP offset, while a vbv-init of 0 passes. -0.1 shows that the test is made on the real
    // and not on its integer part, which would be 0.
    const Row ratios[] = {
        {"ipratio 0", 352, 288, [](ovik_param *p) { p->rc.f_ip_ratio = 0.0f; }, -1,
         {{0, "invalid ipratio: 0.000000, it must be above 0\n"}}},
        {"pbratio -1", 352, 288, [](ovik_param *p) { p->rc.f_pb_ratio = -1.0f; }, -1,
         {{0, "invalid pbratio: -1.000000, it must be above 0\n"}}},
        // A fill below 0 would start the buffer owing bits; 0 starts it empty.
        {"vbv-init -5", 352, 288, [](ovik_param *p) { p->rc.f_vbv_init = -5.0f; }, -1,
         {{0, "invalid vbv-init: -5.000000, it must not be negative\n"}}},
        {"vbv-init -0.1", 352, 288, [](ovik_param *p) { p->rc.f_vbv_init = -0.1f; }, -1,
         {{0, "invalid vbv-init: -0.100000, it must not be negative\n"}}},
        {"vbv-init 0", 352, 288, [](ovik_param *p) { p->rc.f_vbv_init = 0.0f; }, 0, {}},
        {"CRF at 0 stays lossless", 352, 288,
         [](ovik_param *p) {
             // A crf of 0 is finite and meets no "above 0" rule, so it must get through the checks
             // on reals and reach the lossless decision.
             p->rc.i_method = OVIK_RC_CRF;
             p->rc.f_crf = 0.0f;
         },
         0, {}, [](const ovik_encoder *h) { EXPECT_EQ(h->mb.b_lossless, 1); }},
    };
    for (const auto &r : ratios)
        run(r);
}

TEST(Validate, WarningsAndCorrections)
{
    // These rows return 0: the validator replaces the setting, says so in the log and goes on.
    // 1918x1080 leaves remainders of 14 and 8 against 16 and still must not warn, so the size
    // warning has an exception for 1080 rows. Lossless coding silences it for 1366x768, which
    // warns otherwise.
    const Row rows[] = {
        {"interlace refuses esa and temporal direct", 352, 288,
         [](ovik_param *p) {
             // Both conflicts in one record, to show that one correction does not end the checks.
             // Automatic direct mode could choose temporal, so it is refused with the temporal
             // message and becomes spatial.
             p->b_interlaced = 1;
             p->analyse.i_me = OVIK_ME_TESA;
             p->analyse.i_direct = OVIK_DIRECT_PRED_AUTO;
         },
         0,
         {{1, "interlace + me=esa is not implemented\n"}, {1, "interlace + direct=temporal is not implemented\n"}},
         [](const ovik_encoder *h) {
             EXPECT_EQ(h->param.analyse.i_me, OVIK_ME_UMH);
             EXPECT_EQ(h->param.analyse.i_direct, OVIK_DIRECT_PRED_SPATIAL);
         }},
        {"1366x768 is not a multiple of 16", 1366, 768, none, 0,
         {{1, "width or height not divisible by 16 (1366x768), compression will suffer.\n"}}},
        {"1080 rows never warn", 1918, 1080, none, 0, {}, nullptr, 1},
        {"1280x720 does not warn", 1280, 720, none, 0, {}, nullptr, 1},
        {"lossless does not warn", 1366, 768, [](ovik_param *p) { p->rc.i_qp_constant = 0; }, 0, {}, nullptr, 1},
        {"subme 0 refuses temporal direct", 352, 288,
         [](ovik_param *p) {
             // Here temporal is asked for by name. The replacement is spatial, as under interlace,
             // so direct prediction stays on.
             p->analyse.i_subme = 0;
             p->analyse.i_direct = OVIK_DIRECT_PRED_TEMPORAL;
         },
         0, {{1, "subme=0 + direct=temporal is not supported\n"}},
         [](const ovik_encoder *h) { EXPECT_EQ(h->param.analyse.i_direct, OVIK_DIRECT_PRED_SPATIAL); }},
        {"keyint beyond what frame_num can count", 352, 288, [](ovik_param *p) { p->i_keyint = 1000000; }, 0,
         {{1, "keyint 1000000 is too long, using 16383\n"}},
         [](const ovik_encoder *h) {
             // keyint_min is bounded by keyint / 2 + 1, here 16383 / 2 + 1 = 8192, so its 25 is
             // left as it was.
             EXPECT_EQ(h->param.i_keyint, OVIK_KEYINT_MAX);
             EXPECT_EQ(h->param.i_keyint_min, 25);
         }},
        {"two threads at 576 lines", 720, 576,
         [](ovik_param *p) {
             // No thread range is given, so it is derived from the height and the thread count.
             // The result is 9 * 16 + 8 = 152; as it lies under the vector range of 200, that cap
             // plays no part.
             p->i_threads = 2;
             p->analyse.i_mvrange = 200;
         },
         0, {{3, "using mv_range_thread = 152\n"}},
         [](const ovik_encoder *h) {
             EXPECT_EQ(h->param.analyse.i_mvrange_thread, 152);
             // More than one thread turns on scene cut detection ahead of coding; the Threads test
             // checks the same link for the automatic count.
             EXPECT_EQ(h->param.b_pre_scenecut, 1);
         }},
        {"thread range below the search range, rounded to 16k + 8", 720, 576,
         [](ovik_param *p) {
             // Sixteen threads leave 576 / 16 = 36 lines each, too few for a search of 40, so the
             // search range becomes the lower bound. 40 is already 2 * 16 + 8 and needs no
             // rounding. UMH is set because the hexagon search would cut the range to 16 first.
             p->i_threads = 16;
             p->analyse.i_me = OVIK_ME_UMH;
             p->analyse.i_me_range = 40;
         },
         0, {{3, "using mv_range_thread = 40\n"}}, nullptr},
        {"thread range capped by the vector range", 720, 576,
         [](ovik_param *p) {
             // The given 300 is cut to the vector range of 100 and then rounded up to the next 16k
             // + 8. The value below, 88, would be less than the range, so the result is 104,
             // slightly above the cap.
             p->i_threads = 2;
             p->analyse.i_mvrange = 100;
             p->analyse.i_mvrange_thread = 300;
         },
         0, {{3, "using mv_range_thread = 104\n"}}, nullptr},
    };
    for (const auto &r : rows)
        run(r);
}

TEST(Validate, Lossless)
{
    // Lossless depends on the method as well as the QP: constant QP 0 and a CRF below 1 qualify,
    // while a QP of 0 left in an average bit rate record does not.
    const Row rows[] = {
        {"QP 0 with CAVLC", 352, 288,
         [](ovik_param *p) {
             // Each setting gets a value that lossless coding has to undo, so that the checks
             // below can't pass merely because the base record already held the result.
             p->rc.i_qp_constant = 0;
             p->b_cabac = 0;
             p->analyse.b_8x8dct = 1;
             p->i_cqm = OVIK_CQM_JVT;
             p->analyse.i_chroma_qp_offset = 4;
             p->analyse.i_nr = 100;
         },
         0, {},
         [](const ovik_encoder *h) {
             const ovik_param &p = h->param;
             EXPECT_EQ(h->mb.b_lossless, 1);
             EXPECT_EQ(p.i_cqm, OVIK_CQM_FLAT);
             // This follows from CAVLC and not from lossless alone: the next row leaves CABAC on
             // and keeps the transform.
             EXPECT_EQ(p.analyse.b_8x8dct, 0);
             EXPECT_EQ(p.analyse.b_psnr, 0);
             EXPECT_EQ(p.analyse.b_ssim, 0);
             EXPECT_EQ(p.analyse.i_trellis, 0);
             EXPECT_EQ(p.analyse.i_nr, 0);
             EXPECT_EQ(p.analyse.f_psy_rd, 0.0f);
             // The integer strength in h->mb is what goes with f_psy_rd, so both have to be
             // cleared; one left over would contradict the other.
             EXPECT_EQ(h->mb.i_psy_rd, 0);
             EXPECT_EQ(p.analyse.i_chroma_qp_offset, 0);
             EXPECT_EQ(p.analyse.b_fast_pskip, 0);
             // The range closes on 0 and the ratios become 1, whose offset is 6 * log2(1) = 0. I,
             // P and B frames therefore all stay at QP 0; any other QP would end losslessness.
             EXPECT_EQ(p.rc.i_qpmin, 0);
             EXPECT_EQ(p.rc.i_qpmax, 0);
             EXPECT_EQ(p.rc.f_ip_ratio, 1.0f);
             EXPECT_EQ(p.rc.f_pb_ratio, 1.0f);
         }},
        {"QP 0 with CABAC keeps the 8x8 transform", 352, 288,
         [](ovik_param *p) {
             p->rc.i_qp_constant = 0;
             p->analyse.b_8x8dct = 1;
         },
         0, {}, [](const ovik_encoder *h) { EXPECT_EQ(h->param.analyse.b_8x8dct, 1); }},
        {"CRF below 1 is lossless constant QP", 352, 288,
         [](ovik_param *p) {
             // 0.7 loses its fraction and gives QP 0. The method has to change too, since rate
             // control by CRF could move away from 0.
             p->rc.i_method = OVIK_RC_CRF;
             p->rc.f_crf = 0.7f;
             // The cast is needed because the field is a non-const pointer. It points to a
             // literal, so it may be neither written nor freed; validation is expected just to set
             // it to null, as a custom matrix has no place in lossless coding.
             p->psz_cqmfile = const_cast<char *>("matrix.cfg");
         },
         0, {},
         [](const ovik_encoder *h) {
             EXPECT_EQ(h->mb.b_lossless, 1);
             EXPECT_EQ(h->param.rc.i_method, OVIK_RC_CQP);
             EXPECT_EQ(h->param.psz_cqmfile, nullptr);
         }},
        {"CRF 23.7 codes QP 23, not lossless", 352, 288,
         [](ovik_param *p) {
             // The fraction is cut off, not rounded: 23.7 gives 23, where rounding would give 24.
             // Unlike the row above, the method stays CRF.
             p->rc.i_method = OVIK_RC_CRF;
             p->rc.f_crf = 23.7f;
         },
         0, {},
         [](const ovik_encoder *h) {
             EXPECT_EQ(h->mb.b_lossless, 0);
             EXPECT_EQ(h->param.rc.i_qp_constant, 23);
             EXPECT_EQ(h->param.rc.i_method, OVIK_RC_CRF);
         }},
        {"QP 0 by average bit rate is not lossless", 352, 288,
         [](ovik_param *p) {
             // With a bit rate target the constant QP is not the QP that gets coded, so its 0 must
             // not switch lossless on.
             p->rc.i_method = OVIK_RC_ABR;
             p->rc.i_bitrate = 500;
             p->rc.i_qp_constant = 0;
         },
         0, {}, [](const ovik_encoder *h) { EXPECT_EQ(h->mb.b_lossless, 0); }},
    };
    for (const auto &r : rows)
        run(r);
}

TEST(Validate, RateControlRanges)
{
    const Row rows[] = {
        {"constant QP spans the I and B offsets", 352, 288, [](ovik_param *p) { p->rc.i_qp_constant = 26; }, 0,
         {},
         [](const ovik_encoder *h) {
             // 26 - 6 log2(1.4) = 23.09; 26 + 6 log2(1.3) = 28.27, rounded up.
             EXPECT_EQ(h->param.rc.i_qpmin, 23);
             EXPECT_EQ(h->param.rc.i_qpmax, 29);
             // Constant QP leaves no room for adaptive quantisation, so it is turned off here; the
             // CRF rows below show it staying on.
             EXPECT_EQ(h->param.rc.i_aq_mode, 0);
         }},
        {"constant QP 51 with large ratios stays within 0..51", 352, 288,
         [](ovik_param *p) {
             // The QP is clipped to 51 before the offsets are applied. 6 * log2(1000) is about
             // 59.8, so 51 gives -8.8 and 110.8, cut to 0 and 51. Starting from the unclipped 80,
             // the lower end would come out near 20 instead of 0.
             p->rc.i_qp_constant = 80;
             p->rc.f_ip_ratio = 1000.0f;
             p->rc.f_pb_ratio = 1000.0f;
         },
         0, {},
         [](const ovik_encoder *h) {
             EXPECT_EQ(h->param.rc.i_qp_constant, 51);
             EXPECT_EQ(h->param.rc.i_qpmin, 0);
             EXPECT_EQ(h->param.rc.i_qpmax, 51);
         }},
        {"CRF keeps its own range, qpmin under qpmax", 352, 288,
         [](ovik_param *p) {
             // The ends are in the wrong order on purpose. The maximum is settled first and the
             // minimum is brought down to it, 60 to 40, not the other way round. The range is not
             // widened to take in the CRF of 51, and the unknown AQ mode 4 becomes 1.
             p->rc.i_method = OVIK_RC_CRF;
             p->rc.f_crf = 70.0f;
             p->rc.i_qpmin = 60;
             p->rc.i_qpmax = 40;
             p->rc.i_aq_mode = 4;
         },
         0, {},
         [](const ovik_encoder *h) {
             EXPECT_EQ(h->param.rc.f_crf, 51.0f);
             EXPECT_EQ(h->param.rc.i_qpmax, 40);
             EXPECT_EQ(h->param.rc.i_qpmin, 40);
             EXPECT_EQ(h->param.rc.i_aq_mode, 1);
         }},
        {"AQ strength 0 turns AQ off", 352, 288,
         [](ovik_param *p) {
             p->rc.i_method = OVIK_RC_CRF;
             p->rc.f_crf = 23;
             // A strength of 0 would adapt nothing, so the mode is switched off rather than left
             // on without effect.
             p->rc.f_aq_strength = 0.0f;
         },
         0, {}, [](const ovik_encoder *h) { EXPECT_EQ(h->param.rc.i_aq_mode, 0); }},
        {"negative AQ strength turns AQ off at 0", 352, 288,
         [](ovik_param *p) {
             // Two effects are needed: the mode goes off, and the strength itself is raised to 0
             // so that no negative value stays in the record.
             p->rc.i_method = OVIK_RC_CRF;
             p->rc.f_crf = 23;
             p->rc.f_aq_strength = -2.0f;
         },
         0, {},
         [](const ovik_encoder *h) {
             EXPECT_EQ(h->param.rc.i_aq_mode, 0);
             EXPECT_EQ(h->param.rc.f_aq_strength, 0.0f);
         }},
        {"AQ strength above 3", 352, 288,
         [](ovik_param *p) {
             // Strengths run from 0 to 3, and one above that is cut without touching the mode.
             p->rc.i_method = OVIK_RC_CRF;
             p->rc.f_crf = 23;
             p->rc.f_aq_strength = 7.0f;
         },
         0, {},
         [](const ovik_encoder *h) {
             EXPECT_EQ(h->param.rc.i_aq_mode, 1);
             EXPECT_EQ(h->param.rc.f_aq_strength, 3.0f);
         }},
        {"average bit rate: automatic level from twice the rate, no maxrate after", 352, 288,
         [](ovik_param *p) {
             p->rc.i_method = OVIK_RC_ABR;
             p->rc.i_bitrate = 1500; // 3000 kbit/s peak: above level 2's 2000
             // 352x288 is 22 * 18 = 396 macroblocks, so 10 frames a second need just 3960
             // macroblocks a second. That keeps the bit rate as the reason for the level.
             p->i_fps_num = 10;
         },
         0, {},
         [](const ovik_encoder *h) {
             EXPECT_EQ(h->param.i_level_idc, 21);
             // The doubled rate serves the choice of level alone. If it stayed in the record it
             // would look like a limit set by the caller.
             EXPECT_EQ(h->param.rc.i_vbv_maxrate, 0);
         }},
        {"a VBV buffer keeps its maxrate", 352, 288,
         [](ovik_param *p) {
             p->rc.i_method = OVIK_RC_ABR;
             p->rc.i_bitrate = 500;
             // With a given maxrate the level follows from it: 5000 needs level 3, where twice the
             // bit rate would be 1000 and call for less. Being the caller's own value, it is kept.
             p->rc.i_vbv_maxrate = 5000;
             p->rc.i_vbv_bufsize = 5000;
         },
         0, {},
         [](const ovik_encoder *h) {
             EXPECT_EQ(h->param.i_level_idc, 30);
             EXPECT_EQ(h->param.rc.i_vbv_maxrate, 5000);
         }},
    };
    for (const auto &r : rows)
        run(r);
}

TEST(Validate, Threads)
{
    // The expected count comes from the machine running the test, through the same function, so
    // the row holds on any number of processors.
    const int cpus = ovik_cpu_num_processors();
    const Row rows[] = {
        {"automatic", 352, 288, [](ovik_param *p) { p->i_threads = 0; }, 0, {},
         [cpus](const ovik_encoder *h) {
             // Integer arithmetic, one and a half threads per processor, kept within 1 to 128: one
             // processor gives 3 / 2 = 1, eight give 12, and 86 give 129, cut to 128. On a single
             // processor no scene cut detection ahead is expected, hence want > 1.
             const int want = cpus * 3 / 2 < 1 ? 1 : cpus * 3 / 2 > 128 ? 128 : cpus * 3 / 2;
             EXPECT_EQ(h->param.i_threads, want);
             EXPECT_EQ(h->param.b_pre_scenecut, want > 1);
         }},
        {"automatic without scene cuts", 352, 288,
         [](ovik_param *p) {
             // With scene cuts off there is nothing to detect ahead. The flag is set beforehand to
             // show that it is cleared, however many threads the machine yields.
             p->i_threads = 0;
             p->i_scenecut = -1;
             p->b_pre_scenecut = 1;
         },
         0, {}, [](const ovik_encoder *h) { EXPECT_EQ(h->param.b_pre_scenecut, 0); }},
        {"too many", 352, 288, [](ovik_param *p) { p->i_threads = 500; }, 0, {},
         [](const ovik_encoder *h) { EXPECT_EQ(h->param.i_threads, 128); }},
        {"negative", 352, 288, [](ovik_param *p) { p->i_threads = -3; }, 0, {},
         [](const ovik_encoder *h) {
             // Just 0 asks for the automatic count; a negative number is clipped to 1. One thread
             // waits for no other, so the thread range is not derived and stays at -1.
             EXPECT_EQ(h->param.i_threads, 1);
             EXPECT_EQ(h->param.analyse.i_mvrange_thread, -1);
         }},
    };
    for (const auto &r : rows)
        run(r);
}

TEST(Validate, Psy)
{
    // The base record has a chroma offset of 0, CABAC on and psy-RD at 1.0. Each strength is held
    // twice: as a real in the record and as a fixed-point integer in h->mb.
    const Row rows[] = {
        {"psy-RD 1.0 at subme 6 lowers the chroma offset by 2", 352, 288, none, 0, {},
         [](const ovik_encoder *h) {
             // Psy-RD is scaled by 256, so 1.0 becomes 256; 0.1 further down gives 25.6, rounded
             // to 26.
             EXPECT_EQ(h->mb.i_psy_rd, 256);
             EXPECT_EQ(h->param.analyse.i_chroma_qp_offset, -2);
         }},
        {"and psy-trellis 0.2 with trellis by one more", 352, 288,
         [](ovik_param *p) {
             p->analyse.i_trellis = 1;
             p->analyse.f_psy_trellis = 0.2f;
         },
         0, {},
         [](const ovik_encoder *h) {
             // Psy-trellis has a scale of 64: 0.2 * 64 = 12.8, rounded to 13. The offset adds up
             // both effects, -2 for psy-RD and -1 for the weak psy-trellis.
             EXPECT_EQ(h->mb.i_psy_trellis, 13);
             EXPECT_EQ(h->param.analyse.i_chroma_qp_offset, -3);
         }},
        {"psy-RD 0.1 lowers it by 1, clipped at -12", 352, 288,
         [](ovik_param *p) {
             p->analyse.f_psy_rd = 0.1f;
             // Lowering by 1 gives -13, so the clip has to come after the psy adjustment; clipping
             // first would leave -13 in the record.
             p->analyse.i_chroma_qp_offset = -12;
         },
         0, {},
         [](const ovik_encoder *h) {
             EXPECT_EQ(h->mb.i_psy_rd, 26);
             EXPECT_EQ(h->param.analyse.i_chroma_qp_offset, -12);
         }},
        {"subme 5 turns psy-RD off", 352, 288,
         [](ovik_param *p) {
             // Psy-RD starts at subme 6. Once it is off the caller's offset of 2 must stay
             // untouched, so the strength has to be cleared before the offset is adjusted.
             p->analyse.i_subme = 5;
             p->analyse.i_chroma_qp_offset = 2;
         },
         0, {},
         [](const ovik_encoder *h) {
             EXPECT_EQ(h->mb.i_psy_rd, 0);
             EXPECT_EQ(h->param.analyse.f_psy_rd, 0.0f);
             EXPECT_EQ(h->param.analyse.i_chroma_qp_offset, 2);
         }},
        {"psy-trellis without trellis is off", 352, 288,
         [](ovik_param *p) {
             p->analyse.f_psy_trellis = 1.0f;
             // Psy-RD is off so that any change of the chroma offset could come from psy-trellis
             // alone.
             p->analyse.f_psy_rd = 0.0f;
         },
         0, {},
         [](const ovik_encoder *h) {
             EXPECT_EQ(h->mb.i_psy_trellis, 0);
             EXPECT_EQ(h->param.analyse.i_chroma_qp_offset, 0);
         }},
        {"strengths clipped to 10, trellis without CABAC off", 352, 288,
         [](ovik_param *p) {
             // This is a chain: no CABAC turns trellis off, and no trellis turns psy-trellis off.
             // The checks have to run in that order, or psy-trellis would still see trellis 2 and
             // keep its 3.0.
             p->analyse.f_psy_rd = 50.0f;
             p->b_cabac = 0;
             p->analyse.i_trellis = 2;
             p->analyse.f_psy_trellis = 3.0f;
         },
         0, {},
         [](const ovik_encoder *h) {
             EXPECT_EQ(h->param.analyse.f_psy_rd, 10.0f);
             EXPECT_EQ(h->param.analyse.i_trellis, 0);
             EXPECT_EQ(h->param.analyse.f_psy_trellis, 0.0f);
         }},
    };
    for (const auto &r : rows)
        run(r);
}

TEST(Validate, Clips)
{
    const Row rows[] = {
        {"frame structure", 352, 288,
         [](ovik_param *p) {
             // One value out of range for each field, all in one record, since these limits do not
             // depend on each other apart from the two keyint fields.
             p->i_ref_frames = 20;
             p->i_keyint = 50;
             p->i_keyint_min = 100;
             p->i_bframes = 20;
             p->i_b_bias = -100;
             p->i_deblock_alpha = 9;
             p->i_deblock_beta = -9;
             p->analyse.i_deadzone[0] = 40;
             p->analyse.i_deadzone[1] = -1;
             p->i_cabac_idc = 5;
             p->i_cqm = 7;
             p->analyse.i_nr = 100000;
             p->rc.f_qblur = -1;
             p->rc.f_cplxblur = -1;
             p->i_sps_id = 40;
         },
         0, {},
         [](const ovik_encoder *h) {
             const ovik_param &p = h->param;
             EXPECT_EQ(p.i_ref_frames, 16);
             // The minimum may be at most keyint / 2 + 1 = 50 / 2 + 1 = 26.
             EXPECT_EQ(p.i_keyint_min, 26);
             EXPECT_EQ(p.i_bframes, 16);
             EXPECT_EQ(p.i_b_bias, -90);
             EXPECT_EQ(p.i_deblock_alpha, 6);
             EXPECT_EQ(p.i_deblock_beta, -6);
             EXPECT_EQ(p.analyse.i_deadzone[0], 32);
             EXPECT_EQ(p.analyse.i_deadzone[1], 0);
             EXPECT_EQ(p.i_cabac_idc, 2);
             // An unknown matrix preset falls back to flat; it is not clipped to the nearest valid
             // one.
             EXPECT_EQ(p.i_cqm, OVIK_CQM_FLAT);
             EXPECT_EQ(p.analyse.i_nr, 65536);
             EXPECT_EQ(p.rc.f_qblur, 0.0f);
             EXPECT_EQ(p.rc.f_cplxblur, 0.0f);
             // The id wraps instead of being clipped: 40 modulo 32 is 8, where a clip to the
             // highest id would give 31.
             EXPECT_EQ(p.i_sps_id, 8);
         }},
        {"keyint and keyint_min below 1", 352, 288,
         [](ovik_param *p) {
             // keyint is raised to 1 first. The upper bound of the minimum is then 1 / 2 + 1 = 1,
             // equal to its lower bound, so the two limits can't cross.
             p->i_keyint = -5;
             p->i_keyint_min = 0;
         },
         0, {},
         [](const ovik_encoder *h) {
             EXPECT_EQ(h->param.i_keyint, 1);
             EXPECT_EQ(h->param.i_keyint_min, 1);
         }},
        {"B-frame options need B-frames", 352, 288,
         [](ovik_param *p) {
             // One B-frame is enough for weighting and automatic direct mode but not for a
             // pyramid, which needs a second B-frame to refer to the first.
             p->i_bframes = 1;
             p->b_pyramid = 1;
             p->analyse.b_weightb = 1;
             p->analyse.i_direct = OVIK_DIRECT_PRED_AUTO;
         },
         0, {},
         [](const ovik_encoder *h) {
             EXPECT_EQ(h->param.b_pyramid, 0);
             EXPECT_EQ(h->param.analyse.b_weightb, 1);
             EXPECT_EQ(h->param.i_b_adapt, 1);
             EXPECT_EQ(h->mb.b_direct_auto_write, 1);
         }},
        {"without B-frames", 352, 288,
         [](ovik_param *p) {
             // The base record has no B-frames, so the same requests as above are all dropped,
             // along with adaptive placement.
             p->b_pyramid = 1;
             p->analyse.b_weightb = 1;
             p->analyse.i_direct = OVIK_DIRECT_PRED_AUTO;
         },
         0, {},
         [](const ovik_encoder *h) {
             EXPECT_EQ(h->param.b_pyramid, 0);
             EXPECT_EQ(h->param.analyse.b_weightb, 0);
             EXPECT_EQ(h->param.i_b_adapt, 0);
             EXPECT_EQ(h->mb.b_direct_auto_write, 0);
         }},
        {"direct auto on a second pass reads the first pass's choice", 352, 288,
         [](ovik_param *p) {
             // With B-frames and automatic direct mode a first pass would set b_direct_auto_write;
             // reading statistics clears it, as the choice is then already made.
             p->i_bframes = 2;
             p->analyse.i_direct = OVIK_DIRECT_PRED_AUTO;
             p->rc.b_stat_read = 1;
         },
         0, {}, [](const ovik_encoder *h) { EXPECT_EQ(h->mb.b_direct_auto_write, 0); }},
        {"search", 352, 288,
         [](ovik_param *p) {
             // An unknown method becomes the hexagon search, and that limits the range to 16. The
             // method has to be settled before the range for this to work.
             p->analyse.i_me = 9;
             p->analyse.i_me_range = 32;
             p->analyse.i_subme = 12;
             p->analyse.b_mixed_refs = 1;
         },
         0, {},
         [](const ovik_encoder *h) {
             EXPECT_EQ(h->param.analyse.i_me, OVIK_ME_HEX);
             EXPECT_EQ(h->param.analyse.i_me_range, 16);
             EXPECT_EQ(h->param.analyse.i_subme, 9);
             EXPECT_EQ(h->param.analyse.b_mixed_refs, 0);
         }},
        {"umh keeps a long range, tesa needs subme 2", 352, 288,
         [](ovik_param *p) {
             // The range has a lower limit of 4. At subme 1 the search steps down to plain ESA and
             // stays exhaustive.
             p->analyse.i_me = OVIK_ME_TESA;
             p->analyse.i_me_range = 2;
             p->analyse.i_subme = 1;
         },
         0, {},
         [](const ovik_encoder *h) {
             EXPECT_EQ(h->param.analyse.i_me, OVIK_ME_ESA);
             EXPECT_EQ(h->param.analyse.i_me_range, 4);
         }},
        {"umh range", 352, 288,
         [](ovik_param *p) {
             p->analyse.i_me = OVIK_ME_UMH;
             p->analyse.i_me_range = 32;
         },
         0, {}, [](const ovik_encoder *h) { EXPECT_EQ(h->param.analyse.i_me_range, 32); }},
        {"umh range beyond any vector", 352, 288,
         [](ovik_param *p) {
             p->analyse.i_me = OVIK_ME_UMH;
             // The UMH range has no limit of 16, so it needs this cap: arithmetic on INT_MAX would
             // overflow an int.
             p->analyse.i_me_range = INT_MAX;
         },
         0, {}, [](const ovik_encoder *h) { EXPECT_EQ(h->param.analyse.i_me_range, 2048); }},
        {"partitions with the 8x8 transform", 352, 288,
         [](ovik_param *p) {
             // All low bits are set, to show which ones survive. Bits without a partition behind
             // them are masked away.
             p->analyse.b_8x8dct = 1;
             p->analyse.intra = 0xff;
             p->analyse.inter = 0xfff;
         },
         0, {},
         [](const ovik_encoder *h) {
             EXPECT_EQ(h->param.analyse.intra, 0x3u);
             EXPECT_EQ(h->param.analyse.inter, 0x133u);
         }},
        {"partitions without it, p4x4 without p8x8", 352, 288,
         [](ovik_param *p) {
             p->analyse.intra = 0x3;
             // Without the 8x8 transform bit 0x2 goes from both masks. In inter, 0x20 is set but
             // 0x10, which it depends on, is not, so it goes as well: 0x123 - 0x02 - 0x20 = 0x101.
             p->analyse.inter = 0x123;
         },
         0, {},
         [](const ovik_encoder *h) {
             EXPECT_EQ(h->param.analyse.intra, 0x1u);
             EXPECT_EQ(h->param.analyse.inter, 0x101u);
         }},
        {"chroma offset", 352, 288,
         [](ovik_param *p) {
             p->analyse.i_chroma_qp_offset = 20;
             // Psy-RD would lower the offset by 2, so it is turned off to leave the clip to 12 as
             // the one effect.
             p->analyse.f_psy_rd = 0;
         },
         0, {}, [](const ovik_encoder *h) { EXPECT_EQ(h->param.analyse.i_chroma_qp_offset, 12); }},
        {"trellis with CABAC", 352, 288, [](ovik_param *p) { p->analyse.i_trellis = 3; }, 0, {},
         [](const ovik_encoder *h) { EXPECT_EQ(h->param.analyse.i_trellis, 2); }},
        {"quiet log drops PSNR and SSIM", 352, 288, [](ovik_param *p) { p->i_log_level = 1; }, 0, {},
         [](const ovik_encoder *h) {
             EXPECT_EQ(h->param.analyse.b_psnr, 0);
             EXPECT_EQ(h->param.analyse.b_ssim, 0);
         }},
        {"flags become 0 or 1", 352, 288,
         [](ovik_param *p) {
             // Any nonzero value, negative ones included, counts as true. For i_direct_8x8 the
             // value -1 is taken, as it asks for the automatic choice in the rows below; 7 is
             // simply true.
             p->b_cabac = 5;
             p->b_deblock = -1;
             p->analyse.i_direct_8x8 = 7;
             p->analyse.b_8x8dct = 3;
             p->analyse.b_chroma_me = 2;
             p->analyse.b_fast_pskip = 9;
             p->rc.b_stat_read = 2;
             p->rc.b_stat_write = 4;
         },
         0, {},
         [](const ovik_encoder *h) {
             const ovik_param &p = h->param;
             EXPECT_EQ(p.b_cabac, 1);
             EXPECT_EQ(p.b_deblock, 1);
             EXPECT_EQ(p.analyse.i_direct_8x8, 1);
             EXPECT_EQ(p.analyse.b_8x8dct, 1);
             EXPECT_EQ(p.analyse.b_chroma_me, 1);
             EXPECT_EQ(p.analyse.b_fast_pskip, 1);
             EXPECT_EQ(p.rc.b_stat_read, 1);
             EXPECT_EQ(p.rc.b_stat_write, 1);
         }},
        {"vector range from the level, halved for fields", 720, 576,
         [](ovik_param *p) {
             // Level 3 gives a range of 256, and fields halve it: 256 >> 1 = 128. The level must
             // therefore be known before the range is derived, and before the -1 for direct 8x8 is
             // resolved.
             p->b_interlaced = 1;
             p->analyse.i_direct_8x8 = -1;
         },
         0, {},
         [](const ovik_encoder *h) {
             EXPECT_EQ(h->param.i_level_idc, 30);
             EXPECT_EQ(h->param.analyse.i_mvrange, 128);
             EXPECT_EQ(h->param.analyse.i_direct_8x8, 1);
         }},
        {"direct 8x8 from a level that does not need it", 176, 144,
         [](ovik_param *p) {
             p->analyse.i_direct_8x8 = -1;
             // 176x144 is 99 macroblocks, and 99 * 15 = 1485 a second just fits level 1, which has
             // a range of 64. At the base record's 25 frames a second a higher level with a longer
             // range would be chosen.
             p->i_fps_num = 15;
         },
         0, {},
         [](const ovik_encoder *h) {
             EXPECT_EQ(h->param.analyse.i_direct_8x8, 0);
             EXPECT_EQ(h->param.analyse.i_mvrange, 64);
         }},
        {"vector range given", 352, 288, [](ovik_param *p) { p->analyse.i_mvrange = 1000; }, 0, {},
         [](const ovik_encoder *h) { EXPECT_EQ(h->param.analyse.i_mvrange, 512); }},
        {"vector range given, fields", 352, 288,
         [](ovik_param *p) {
             // The lower limit of 32 is not halved for fields, in contrast to the upper one.
             p->analyse.i_mvrange = 5;
             p->b_interlaced = 1;
         },
         0, {}, [](const ovik_encoder *h) { EXPECT_EQ(h->param.analyse.i_mvrange, 32); }},
    };
    for (const auto &r : rows)
        run(r);
}

// A second run on a validated record, after the parameter sets exist (as at a
// zone start), changes nothing: the chroma offset stays the one of the PPS.
TEST(Validate, SecondRunChangesNothing)
{
    // Each set touches a setting that validation rewrites from its own input. The plain one is
    // already a case: psy-RD lowers the chroma offset from 0 to -2, and a careless second run
    // would make it -4.
    const std::function<void(ovik_param *)> sets[] = {
        none,
        [](ovik_param *p) {
            p->analyse.i_trellis = 2;
            p->analyse.f_psy_trellis = 0.5f;
            p->analyse.i_chroma_qp_offset = 3;
        },
        [](ovik_param *p) {
            p->i_threads = 3;
            p->i_bframes = 3;
            p->b_pyramid = 1;
            p->analyse.i_direct = OVIK_DIRECT_PRED_AUTO;
        },
        [](ovik_param *p) { p->rc.i_qp_constant = 0; },
        [](ovik_param *p) {
            // Twice the bit rate is used as a temporary maxrate here; if it stayed, the second run
            // would take it for the caller's.
            p->rc.i_method = OVIK_RC_ABR;
            p->rc.i_bitrate = 800;
            p->b_interlaced = 1;
        },
        [](ovik_param *p) {
            p->rc.i_method = OVIK_RC_CRF;
            p->rc.f_crf = 18.5f;
            // Cut to the maximum on the first run, so the second has to accept that maximum as it
            // is.
            p->i_keyint = 100000;
        },
    };
    int n = 0;
    for (const auto &set : sets) {
        // The sets have no names, so their index in the array identifies the failing one.
        SCOPED_TRACE(n++);
        Context ctx;
        ovik_encoder *h = ctx.h;
        test_param(&h->param, 720, 576);
        set(&h->param);
        // ASSERT, because the parameter sets below are built from the validated record and would
        // mean nothing after a failure.
        ASSERT_EQ(ovik_validate_parameters(h), 0);
        h->sps = h->sps_array;
        ovik_sps_init(h->sps, h->param.i_sps_id, &h->param);
        h->pps = h->pps_array;
        // The PPS is built from the SPS, so this order is fixed. It takes the chroma offset as the
        // first run left it.
        ovik_pps_init(h->pps, h->param.i_sps_id, &h->param, h->sps);

        // Full copies, because the second run works on the same encoder in place.
        const ovik_param first = h->param;
        const ovik_mb mb = h->mb;
        ASSERT_EQ(ovik_validate_parameters(h), 0);
        // Comparing the bytes covers fields added later without a change here; the named checks
        // that follow cover what lies outside the record.
        EXPECT_EQ(0, memcmp(&first, &h->param, sizeof(first)));
        // If the two differed, the encoder would code with another chroma QP than the one written
        // in the PPS.
        EXPECT_EQ(h->param.analyse.i_chroma_qp_offset, h->pps->i_chroma_qp_index_offset);
        EXPECT_EQ(mb.b_lossless, h->mb.b_lossless);
        EXPECT_EQ(mb.i_psy_rd, h->mb.i_psy_rd);
        EXPECT_EQ(mb.i_psy_trellis, h->mb.i_psy_trellis);
        EXPECT_EQ(mb.b_direct_auto_write, h->mb.b_direct_auto_write);
    }
}

// Option sets that once waited for their code: each passes the checks, and
// opens where no statistics file is needed.
TEST(Validate, FormerlyUnbuiltOptionsOpen)
{
    const struct {
        const char *name;
        std::function<void(ovik_param *)> set;
    } rows[] = {
        {"buildable", [](ovik_param *) {}},
        {"CABAC", [](ovik_param *p) { p->b_cabac = 1; }},
        {"subme 6 with psy-RD", [](ovik_param *p) { p->analyse.i_subme = 6; }},
        {"subme 9, trellis, psy trellis",
         [](ovik_param *p) {
             p->b_cabac = 1;
             p->analyse.i_subme = 9;
             p->analyse.i_trellis = 2;
             p->analyse.f_psy_trellis = 0.5f;
         }},
        {"P frames", [](ovik_param *p) { p->i_keyint = 250; }},
        {"P frames with subme 6 (the default)",
         [](ovik_param *p) {
             p->i_keyint = 250;
             p->analyse.i_subme = 6;
         }},
        {"CRF", [](ovik_param *p) { p->rc.i_method = OVIK_RC_CRF; p->rc.f_crf = 23; }},
        {"ABR", [](ovik_param *p) { p->rc.i_method = OVIK_RC_ABR; p->rc.i_bitrate = 500; }},
        {"VBV",
         [](ovik_param *p) {
             p->rc.i_method = OVIK_RC_ABR;
             p->rc.i_bitrate = 500;
             p->rc.i_vbv_bufsize = 1000;
         }},
        {"second pass", [](ovik_param *p) { p->rc.b_stat_read = 1; }},
        {"second pass with VBV",
         [](ovik_param *p) {
             p->rc.b_stat_read = 1;
             p->rc.i_method = OVIK_RC_ABR;
             p->rc.i_bitrate = 500;
             p->rc.i_vbv_bufsize = 1000;
         }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Context ctx;
        ovik_param *p = &ctx.h->param;
        test_param(p, 352, 288);
        // The simplest stream comes first: CAVLC, no psy-RD at subme 5, and keyint 1 for intra
        // frames alone. The row's own options go on top, so a failure points at them; the order
        // matters because some rows set these same fields.
        p->b_cabac = 0;
        p->analyse.i_subme = 5;
        p->i_keyint = 1;
        r.set(p);
        // Copied before the log is attached and before validation, so that the open below starts
        // from the request itself and not from corrected values.
        const ovik_param asked = *p;
        LogCapture log;
        log.attach(p);
        ASSERT_EQ(ovik_validate_parameters(ctx.h), 0) << log.all();
        // A return value of 0 is not enough: an option that is accepted must not log an error
        // either.
        EXPECT_EQ(log.count(OVIK_LOG_ERROR), 0) << log.all();
        // The test writes no statistics file, so rows that read one end after the parameter check.
        if (asked.rc.b_stat_read)
            continue;
        ovik_encoder *h = ovik_encoder_open(&asked);
        EXPECT_NE(h, nullptr);
        ovik_encoder_close(h);
    }
}

} // namespace

// A caller's interlace flag of any true value means interlaced: it is a
// shift count in the vector range and the picture crop.
TEST(Validate, InterlaceFlagOfAnyTrueValue)
{
    // Returns the record by value because the Context ends with the call. ASSERT can't be used in
    // a function that returns a value, hence EXPECT.
    auto validated = [](int flag, int mvrange) {
        Context ctx;
        ovik_param *p = &ctx.h->param;
        test_param(p, 352, 288);
        p->b_interlaced = flag;
        p->analyse.i_mvrange = mvrange;
        EXPECT_EQ(ovik_validate_parameters(ctx.h), 0);
        return ctx.h->param;
    };
    // Both ways to a range use the flag as a shift: -1 takes the range from the level, and 1000 is
    // cut to 512 >> 1 = 256. An unreduced flag of 2 would give 128, and a shift by a negative
    // count is undefined.
    for (int mvrange : {-1, 1000}) {
        const ovik_param one = validated(1, mvrange);
        for (int flag : {-1, 2, INT_MIN}) {
            SCOPED_TRACE(flag);
            const ovik_param p = validated(flag, mvrange);
            // The record itself has to hold 1, since later code shifts by this field too.
            EXPECT_EQ(p.b_interlaced, 1);
            EXPECT_EQ(p.analyse.i_mvrange, one.analyse.i_mvrange);
        }
    }
}

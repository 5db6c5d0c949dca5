// Rate control on the sample clip: the rate factor orders the sizes, the
// average bitrate lands near its target in one pass and closer in two,
// adaptive quantisation moves bits, and a VBV buffer model never runs dry.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "encoder/encoder_fixture.h"
#include "ovik.h"
#include "support/y4m_clip.h"

namespace {

ovik_param base_param(int threads)
{
    ovik_param p;
    ovik_param_default(&p);
    p.i_log_level = OVIK_LOG_NONE;
    p.i_width = test_sample_clip().width;
    p.i_height = test_sample_clip().height;
    p.i_fps_num = 25;
    p.i_fps_den = 1;
    p.i_threads = threads;
    p.b_cabac = 0;
    p.analyse.i_subme = 5;
    p.analyse.f_psy_rd = 0.0f;
    p.analyse.f_psy_trellis = 0.0f;
    p.analyse.i_trellis = 0;
    p.i_keyint = 1;
    p.i_bframes = 0;
    return p;
}

struct Result {
    int64_t bytes = 0;
    int frames = 0;
    std::vector<int64_t> frame_bytes; // in coding order
    std::vector<int> qpplus1; // of each frame, in coding order, as the output picture reports it
};

// Encodes the first n frames of the sample clip, cut to the top-left
// p.i_width x p.i_height; the bytes of every NAL unit. qpplus1[i], where
// given, forces the QP of frame i.
Result encode(ovik_param p, int n, const std::vector<int> &qpplus1 = {})
{
    Result r;
    ovik_encoder *h = ovik_encoder_open(&p);
    EXPECT_NE(h, nullptr);
    if (!h)
        return r;
    ovik_picture pic;
    EXPECT_EQ(ovik_picture_alloc(&pic, OVIK_CSP_I420, p.i_width, p.i_height), 0);
    auto take = [&](ovik_nal *nal, int i_nal, const ovik_picture &out) {
        int64_t b = 0;
        for (int i = 0; i < i_nal; i++)
            b += nal[i].i_payload;
        r.bytes += b;
        if (i_nal > 0) {
            r.frames++;
            r.frame_bytes.push_back(b);
            r.qpplus1.push_back(out.i_qpplus1);
        }
    };
    for (int i = 0; i < n; i++) {
        const test_clip &clip = test_sample_clip();
        const uint8_t *s = clip.frames[i].data();
        for (int k = 0; k < 3; k++) {
            const int w = k ? p.i_width / 2 : p.i_width, hh = k ? p.i_height / 2 : p.i_height;
            const int sw = k ? clip.width / 2 : clip.width, sh = k ? clip.height / 2 : clip.height;
            for (int y = 0; y < hh; y++)
                std::memcpy(pic.plane[k] + y * pic.i_stride[k], s + y * sw, w);
            s += sw * sh;
        }
        pic.i_pts = i;
        pic.i_type = OVIK_TYPE_AUTO;
        pic.i_qpplus1 = i < (int)qpplus1.size() ? qpplus1[i] : 0;
        ovik_nal *nal;
        int i_nal;
        ovik_picture out{};
        EXPECT_EQ(ovik_encoder_encode(h, &nal, &i_nal, &pic, &out), 0);
        take(nal, i_nal, out);
    }
    for (;;) {
        ovik_nal *nal;
        int i_nal;
        ovik_picture out{};
        EXPECT_EQ(ovik_encoder_encode(h, &nal, &i_nal, nullptr, &out), 0);
        if (!i_nal)
            break;
        take(nal, i_nal, out);
    }
    ovik_picture_clean(&pic);
    ovik_encoder_close(h);
    return r;
}

// The buffer model: each frame interval brings maxrate / fps bits, each
// access unit takes its size, and the fill is capped at bufsize. The first
// access unit that would take more than the buffer holds, or -1.
int vbv_underflow(const Result &r, int maxrate, int bufsize, float init, double fps)
{
    const double size = bufsize * 1000.0, rate = maxrate * 1000.0 / fps;
    double fill = size * init;
    for (size_t i = 0; i < r.frame_bytes.size(); i++) {
        fill += rate - 8.0 * r.frame_bytes[i];
        if (fill < 0)
            return (int)i;
        fill = std::min(fill, size);
    }
    return -1;
}

} // namespace

TEST(OnePass, RateFactorOrdersTheSizes)
{
    ASSERT_EQ(test_sample_clip().frames.size(), 48u);
    int64_t last = INT64_MAX;
    for (float crf : {12.0f, 18.0f, 23.0f, 23.5f, 30.0f, 40.0f, 51.0f}) {
        SCOPED_TRACE(crf);
        ovik_param p = base_param(1);
        p.rc.i_method = OVIK_RC_CRF;
        p.rc.f_crf = crf;
        const Result r = encode(p, 12);
        EXPECT_EQ(r.frames, 12);
        EXPECT_LT(r.bytes, last);
        last = r.bytes;
    }
}

// Without frame threads the model sees every finished frame; with them it
// runs behind and lands a little further off on a clip this short.
TEST(OnePass, AverageBitrateLandsNearItsTarget)
{
    struct Case {
        int kbps, threads;
        double tolerance;
    } cases[] = {{100, 1, 0.2}, {300, 1, 0.2}, {900, 1, 0.2}, {300, 3, 0.25}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.kbps) + " kbit/s, threads " + std::to_string(c.threads));
        ovik_param p = base_param(c.threads);
        p.rc.i_method = OVIK_RC_ABR;
        p.rc.i_bitrate = c.kbps;
        const Result r = encode(p, 48);
        ASSERT_EQ(r.frames, 48);
        const double kbps = r.bytes * 8.0 * 25 / 48 / 1000;
        EXPECT_NEAR(kbps / c.kbps, 1.0, c.tolerance) << kbps;
    }
}

TEST(OnePass, AdaptiveQuantisationMovesBitsButNotTheRate)
{
    // At one rate factor, a stronger adaptive quantisation spends the bits
    // elsewhere; with the bitrate fixed the total stays near the target.
    ovik_param p = base_param(1);
    p.rc.i_method = OVIK_RC_CRF;
    p.rc.f_crf = 24;
    p.rc.i_aq_mode = 0;
    const Result off = encode(p, 8);
    p.rc.i_aq_mode = 1;
    p.rc.f_aq_strength = 1.5f;
    const Result on = encode(p, 8);
    EXPECT_NE(off.bytes, on.bytes);

    p = base_param(1);
    p.rc.i_method = OVIK_RC_ABR;
    p.rc.i_bitrate = 300;
    p.rc.f_aq_strength = 2.0f;
    const Result abr = encode(p, 48);
    EXPECT_NEAR(abr.bytes * 8.0 * 25 / 48 / 1000 / 300, 1.0, 0.2);
}

// The buffer must never run dry; at constant bitrate (maxrate = bitrate) it
// must not overflow either, which would waste the channel. The clip has a
// scene cut and the buffers are small.
TEST(OnePass, VbvBufferNeverUnderflows)
{
    struct Case {
        int method, kbps, maxrate, bufsize;
        float crf, init;
        int threads;
    } cases[] = {
        {OVIK_RC_ABR, 150, 150, 40, 0, 0.9f, 1},
        {OVIK_RC_ABR, 150, 150, 40, 0, 0.9f, 3},
        {OVIK_RC_CRF, 0, 200, 30, 18, 0.9f, 1},
        {OVIK_RC_CRF, 0, 300, 60, 10, 0.5f, 2},
        {OVIK_RC_ABR, 400, 500, 100, 0, 0.3f, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.method) + " " + std::to_string(c.maxrate) + "/" + std::to_string(c.bufsize) +
                     " threads " + std::to_string(c.threads));
        ovik_param p = base_param(c.threads);
        p.rc.i_method = c.method;
        p.rc.i_bitrate = c.kbps;
        p.rc.f_crf = c.crf;
        p.rc.i_vbv_maxrate = c.maxrate;
        p.rc.i_vbv_bufsize = c.bufsize;
        p.rc.f_vbv_init = c.init;
        const Result r = encode(p, 48);
        ASSERT_EQ(r.frames, 48);
        const double size = c.bufsize * 1000.0, rate = c.maxrate * 1000.0 / 25;
        double fill = size * c.init;
        for (size_t i = 0; i < r.frame_bytes.size(); i++) {
            fill += rate - 8.0 * r.frame_bytes[i];
            ASSERT_GE(fill, 0.0) << "frame " << i;
            if (c.kbps == c.maxrate) {
                ASSERT_LE(fill, size) << "frame " << i;
            }
            fill = std::min(fill, size);
        }
    }
}

// Frames whose QP the caller forces (a qpfile) still go through row
// control with a VBV buffer, which needs their look-ahead row costs: the
// first frame forced too, before any frame had its costs computed.
TEST(OnePass, VbvWithForcedQuantisers)
{
    const std::vector<int> forced = {31, 0, 0, 41, 0, 21, 0, 0, 0, 0, 0, 1};
    for (int method : {OVIK_RC_ABR, OVIK_RC_CRF}) {
        for (int threads : {1, 2}) {
            SCOPED_TRACE(std::to_string(method) + " threads " + std::to_string(threads));
            ovik_param p = base_param(threads);
            p.i_keyint = 250;
            p.rc.i_method = method;
            p.rc.i_bitrate = 200;
            p.rc.f_crf = 23;
            p.rc.i_vbv_maxrate = 200;
            p.rc.i_vbv_bufsize = 100;
            EXPECT_EQ(encode(p, 12, forced).frames, 12);
        }
    }
}

// The parameter sets of a lossless encode bypass the transform at QP 0 only,
// so every frame must be coded at 0 whatever the caller forces or a zone
// asks, with one warning over the encode (frame threads included); a lossy
// encode keeps the QPs it is given.
TEST(OnePass, LosslessKeepsEveryFrameAtQpZero)
{
    const std::vector<int> forced = {31, 0, 0, 41, 0, 60, 0, 1};
    struct Case {
        const char *name;
        int method;
        float crf;
        int qp, threads;
        const char *zones;
        std::vector<int> forced, expected; // expected empty: every frame at QP 0
        int warnings;
    } cases[] = {
        {"forced", OVIK_RC_CQP, 0, 0, 1, nullptr, forced, {}, 1},
        {"forced, zone q=, 3 threads", OVIK_RC_CQP, 0, 0, 3, "2,3,q=20", forced, {}, 1},
        {"rate factor 0, zone b=, 2 threads", OVIK_RC_CRF, 0, 0, 2, "0,7,b=0.5", {}, {}, 1},
        {"zone b= lowering the QP", OVIK_RC_CQP, 0, 0, 1, "0,7,b=2", {}, {}, 0},
        {"nothing forced", OVIK_RC_CQP, 0, 0, 2, nullptr, {}, {}, 0},
        {"lossy", OVIK_RC_CQP, 0, 26, 1, nullptr, forced, {31, 27, 27, 41, 27, 52, 27, 1}, 0},
        // The output picture reports the QP of the frame whose units it
        // returns, not of the one the call started, and in the drain too.
        {"lossy, 3 threads", OVIK_RC_CQP, 0, 26, 3, nullptr, forced, {31, 27, 27, 41, 27, 52, 27, 1}, 0},
        // Forced values far outside the range are clipped, none overflows.
        {"lossy, forced beyond the range", OVIK_RC_CQP, 0, 26, 1, nullptr, {INT_MIN, -1, INT_MAX, 0, -100, 100},
         {1, 1, 52, 27, 1, 52, 27, 27}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ovik_param p = base_param(c.threads);
        p.i_keyint = 250;
        p.rc.i_method = c.method;
        p.rc.f_crf = c.crf;
        p.rc.i_qp_constant = c.qp;
        p.rc.psz_zones = const_cast<char *>(c.zones);
        LogCapture log;
        log.attach(&p);
        p.i_log_level = OVIK_LOG_WARNING;
        const Result r = encode(p, 8, c.forced);
        ASSERT_EQ(r.frames, 8);
        const std::vector<int> expected = c.expected.empty() ? std::vector<int>(8, 1) : c.expected;
        EXPECT_EQ(r.qpplus1, expected);
        int warnings = 0;
        for (const auto &l : log.lines)
            warnings += l.first == OVIK_LOG_WARNING && l.second.find("lossless coding keeps every frame at QP 0") == 0;
        EXPECT_EQ(warnings, c.warnings) << log.all();
    }
}

// Under a VBV buffer row control reads the look-ahead costs of each row of
// a frame. A picture of two macroblock rows or columns has no costs per row:
// row control must find none rather than whatever its arrays held, so the
// stream is the same whatever the heap held before. Allocations are filled
// with a different byte in each of the two encodes.
TEST(OnePass, VbvStreamOfASmallPictureHangsOnNothingLeftInMemory)
{
    struct Case {
        int width, height, bframes, threads;
    } cases[] = {
        {176, 32, 0, 1}, {176, 32, 2, 2}, {32, 32, 2, 1}, {32, 144, 2, 1}, {32, 144, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " bframes " +
                     std::to_string(c.bframes) + " threads " + std::to_string(c.threads));
        ovik_param p = base_param(c.threads);
        p.i_width = c.width;
        p.i_height = c.height;
        p.i_keyint = 250;
        p.i_bframes = c.bframes;
        p.rc.i_method = OVIK_RC_ABR;
        p.rc.i_bitrate = 50;
        p.rc.i_vbv_maxrate = 50;
        p.rc.i_vbv_bufsize = 20;
        std::vector<int64_t> sizes[2];
        for (int i = 0; i < 2; i++) {
            mallopt(M_PERTURB, i ? 0x5a : 0xa3);
            sizes[i] = encode(p, 12).frame_bytes;
        }
        mallopt(M_PERTURB, 0);
        EXPECT_EQ(sizes[0].size(), 12u);
        EXPECT_EQ(sizes[0], sizes[1]);
    }
}

TEST(TwoPass, SecondPassLandsCloserThanOne)
{
    const std::string stats = testing::TempDir() + "ovik_twopass_" + std::to_string(getpid()) + ".stats";
    ovik_param p = base_param(1);
    p.rc.i_method = OVIK_RC_CQP;
    p.rc.i_qp_constant = 26;
    p.rc.b_stat_write = 1;
    p.rc.psz_stat_out = (char *)stats.c_str();
    ASSERT_EQ(encode(p, 48).frames, 48);
    for (int kbps : {150, 400}) {
        SCOPED_TRACE(kbps);
        ovik_param q = base_param(1);
        q.rc.i_method = OVIK_RC_ABR;
        q.rc.i_bitrate = kbps;
        q.rc.b_stat_read = 1;
        q.rc.psz_stat_in = (char *)stats.c_str();
        const Result r = encode(q, 48);
        ASSERT_EQ(r.frames, 48);
        EXPECT_NEAR(r.bytes * 8.0 * 25 / 48 / 1000 / kbps, 1.0, 0.05);
    }
    std::remove(stats.c_str());
}

// A second pass under a buffer keeps the bitrate of its plan and never runs
// the buffer dry, with and without frame threads, at constant bitrate and
// with a peak rate above the average. The first pass is at constant QP with
// P and B frames, and every target is above its rate.
TEST(TwoPass, SecondPassWithVbvKeepsItsBitrateAndBuffer)
{
    const std::string stats = testing::TempDir() + "ovik_twopass_vbv_" + std::to_string(getpid()) + ".stats";
    auto gop = [](ovik_param p) {
        p.i_keyint = 250;
        p.i_bframes = 2;
        return p;
    };
    ovik_param p = gop(base_param(1));
    p.rc.i_method = OVIK_RC_CQP;
    p.rc.i_qp_constant = 26;
    p.rc.b_stat_write = 1;
    p.rc.psz_stat_out = (char *)stats.c_str();
    ASSERT_EQ(encode(p, 48).frames, 48);
    struct Case {
        int kbps, maxrate, bufsize;
        float init;
        int threads;
    } cases[] = {
        {100, 100, 100, 0.9f, 1},
        {60, 60, 30, 0.9f, 1},
        {150, 300, 150, 0.9f, 1},
        {100, 100, 100, 0.9f, 3},
        {60, 120, 60, 0.9f, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.kbps) + " kbit/s, VBV " + std::to_string(c.maxrate) + "/" +
                     std::to_string(c.bufsize) + ", threads " + std::to_string(c.threads));
        ovik_param q = gop(base_param(c.threads));
        q.rc.i_method = OVIK_RC_ABR;
        q.rc.i_bitrate = c.kbps;
        q.rc.i_vbv_maxrate = c.maxrate;
        q.rc.i_vbv_bufsize = c.bufsize;
        q.rc.f_vbv_init = c.init;
        q.rc.b_stat_read = 1;
        q.rc.psz_stat_in = (char *)stats.c_str();
        const Result r = encode(q, 48);
        ASSERT_EQ(r.frames, 48);
        EXPECT_NEAR(r.bytes * 8.0 * 25 / 48 / 1000 / c.kbps, 1.0, 0.05);
        EXPECT_EQ(vbv_underflow(r, c.maxrate, c.bufsize, c.init, 25), -1);
    }
    std::remove(stats.c_str());
}

// A second pass may run past its statistics: a record missing from them (the
// frame numbers then end one early), or a first pass shorter by up to the B
// frames. The frames past the end are coded at constant QP; under VBV their
// rows still go through row control, which reads their look-ahead costs and
// planned size although no rate estimate ran for them.
TEST(TwoPass, PastItsStatisticsUnderVbv)
{
    const std::string stats = testing::TempDir() + "ovik_twopass_short_" + std::to_string(getpid()) + ".stats";
    auto gop = [](ovik_param p) {
        p.i_keyint = 250;
        p.i_bframes = 2;
        return p;
    };
    ovik_param p = gop(base_param(1));
    p.rc.i_method = OVIK_RC_ABR;
    p.rc.i_bitrate = 150;
    p.rc.b_stat_write = 1;
    p.rc.psz_stat_out = (char *)stats.c_str();
    ASSERT_EQ(encode(p, 6).frames, 6);
    const std::string missing = std::string(OVIK_TEST_DATA) + "/stats_missing_record.log";
    struct Case {
        const std::string *file;
        int threads;
    } cases[] = {{&missing, 1}, {&missing, 2}, {&missing, 4}, {&stats, 1}, {&stats, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(*c.file + ", threads " + std::to_string(c.threads));
        ovik_param q = gop(base_param(c.threads));
        q.rc.i_method = OVIK_RC_ABR;
        q.rc.i_bitrate = 150;
        q.rc.i_vbv_maxrate = 180;
        q.rc.i_vbv_bufsize = 150;
        q.rc.b_stat_read = 1;
        q.rc.psz_stat_in = (char *)c.file->c_str();
        q.i_frame_total = 8;
        const Result r = encode(q, 8);
        ASSERT_EQ(r.frames, 8);
        EXPECT_EQ(vbv_underflow(r, 180, 150, q.rc.f_vbv_init, 25), -1);
    }
    std::remove(stats.c_str());
}

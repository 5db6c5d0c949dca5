// The encoder as a library: every frame put in comes out (also with more
// threads than frames, and after drains), the same bytes for every thread
// count, the NAL units of each access unit in their order, the per-frame
// debug line and the closing summary, each checked against values this test
// computes itself from the pictures and units the encoder hands out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "common/common.h"
#include "support/frontend_support.h"
#include "support/rng.h"
#include "support/y4m_clip.h"

namespace {

std::vector<std::string> g_log;
void capture(void *, int level, const char *fmt, va_list args)
{
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, args);
    g_log.push_back(std::to_string(level) + ":" + buf);
}

ovik_param intra_param(int width, int height, int threads)
{
    ovik_param p;
    ovik_param_default(&p);
    p.pf_log = capture;
    p.i_log_level = OVIK_LOG_WARNING;
    p.i_width = width;
    p.i_height = height;
    p.i_threads = threads;
    p.b_cabac = 0;
    p.analyse.i_subme = 5;
    p.analyse.f_psy_rd = 0.0f;
    p.analyse.f_psy_trellis = 0.0f;
    p.analyse.i_trellis = 0;
    p.i_keyint = 1;
    p.i_bframes = 0;
    p.rc.i_method = OVIK_RC_CQP;
    p.rc.i_qp_constant = 26;
    p.rc.i_aq_mode = 0;
    return p;
}

// A picture with a smooth gradient, a sharp edge and noise, different per frame.
void fill_picture(ovik_picture *pic, int width, int height, int frame)
{
    test_rng rng(1234u + 77u * (uint32_t)frame);
    for (int k = 0; k < 3; k++) {
        const int w = k ? width / 2 : width, h = k ? height / 2 : height;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                int v = (x * 3 + y * 2 + frame * 9) % 200 + (x > w / 2 ? 40 : 0) + (int)(rng.next() % 16);
                pic->plane[k][y * pic->i_stride[k] + x] = (uint8_t)(k ? 128 + (v - 128) / 3 : v);
            }
    }
}

struct Unit {
    int i_type, i_ref_idc;
    std::vector<uint8_t> payload;
};
struct Frame {
    int64_t i_pts;
    int i_type;
    std::vector<Unit> units;
    std::vector<uint8_t> recon[3];
};

struct Encoding {
    std::vector<Frame> frames;
    std::vector<std::string> log; // what the encoder logged before its close
    int empty_calls_before_end = 0;
    std::vector<uint8_t> stream; // the units' payloads in order, with their types
};

void collect(Encoding *run, ovik_nal *nal, int i_nal, const ovik_picture &out, const ovik_param &p)
{
    if (i_nal == 0)
        return;
    Frame f;
    f.i_pts = out.i_pts;
    f.i_type = out.i_type;
    for (int i = 0; i < i_nal; i++) {
        f.units.push_back({nal[i].i_type, nal[i].i_ref_idc,
                           std::vector<uint8_t>(nal[i].p_payload, nal[i].p_payload + nal[i].i_payload)});
        if (nal[i].i_type == OVIK_NAL_SEI)
            continue; // its option text names the thread count
        run->stream.push_back((uint8_t)nal[i].i_type);
        run->stream.insert(run->stream.end(), nal[i].p_payload, nal[i].p_payload + nal[i].i_payload);
    }
    for (int k = 0; k < 3; k++) {
        const int w = k ? p.i_width / 2 : p.i_width, h = k ? p.i_height / 2 : p.i_height;
        for (int y = 0; y < h; y++)
            f.recon[k].insert(f.recon[k].end(), out.plane[k] + y * out.i_stride[k],
                              out.plane[k] + y * out.i_stride[k] + w);
    }
    run->frames.push_back(std::move(f));
}

// Drains the encoder into run: calls without a picture until one returns
// nothing (and then no picture either), at most max_calls of them.
void drain(ovik_encoder *h, Encoding *run, const ovik_param &p, int max_calls)
{
    for (int guard = 0; guard < max_calls; guard++) {
        ovik_nal *nal;
        int i_nal;
        ovik_picture out{};
        EXPECT_EQ(ovik_encoder_encode(h, &nal, &i_nal, nullptr, &out), 0);
        if (i_nal == 0) {
            EXPECT_EQ(out.i_type, 0);
            return;
        }
        collect(run, nal, i_nal, out, p);
    }
}

// Encodes n frames and drains until a call without a picture returns nothing.
// The pictures are made by fill_picture, or are the first n of clip;
// before_frame(h, i) runs before the call that takes picture i.
Encoding encode(ovik_param p, int n, std::vector<std::vector<uint8_t>> *sources = nullptr,
                std::vector<std::string> *close_log = nullptr, const std::vector<int> &types = {},
                const test_clip *clip = nullptr,
                const std::function<void(ovik_encoder *, int)> &before_frame = nullptr)
{
    Encoding run;
    g_log.clear();
    ovik_encoder *h = ovik_encoder_open(&p);
    EXPECT_NE(h, nullptr);
    if (!h)
        return run;
    ovik_picture pic;
    EXPECT_EQ(ovik_picture_alloc(&pic, OVIK_CSP_I420, p.i_width, p.i_height), 0);
    for (int i = 0; i < n; i++) {
        if (clip) {
            const uint8_t *src = clip->frames[i].data();
            for (int k = 0; k < 3; k++) {
                const int w = k ? p.i_width / 2 : p.i_width, hh = k ? p.i_height / 2 : p.i_height;
                for (int y = 0; y < hh; y++, src += w)
                    memcpy(pic.plane[k] + y * pic.i_stride[k], src, (size_t)w);
            }
        } else {
            fill_picture(&pic, p.i_width, p.i_height, i);
        }
        pic.i_pts = 1000 + i;
        pic.i_type = i < (int)types.size() ? types[i] : OVIK_TYPE_AUTO;
        pic.i_qpplus1 = 0;
        if (sources) {
            std::vector<uint8_t> s;
            for (int k = 0; k < 3; k++) {
                const int w = k ? p.i_width / 2 : p.i_width, hh = k ? p.i_height / 2 : p.i_height;
                for (int y = 0; y < hh; y++)
                    s.insert(s.end(), pic.plane[k] + y * pic.i_stride[k], pic.plane[k] + y * pic.i_stride[k] + w);
            }
            sources->push_back(std::move(s));
        }
        if (before_frame)
            before_frame(h, i);
        ovik_nal *nal;
        int i_nal;
        ovik_picture out{};
        EXPECT_EQ(ovik_encoder_encode(h, &nal, &i_nal, &pic, &out), 0);
        collect(&run, nal, i_nal, out, p);
    }
    drain(h, &run, p, 64);
    ovik_picture_clean(&pic);
    run.log = g_log;
    g_log.clear();
    ovik_encoder_close(h);
    if (close_log)
        *close_log = g_log;
    return run;
}

double plane_psnr(const std::vector<uint8_t> &a, const uint8_t *b, size_t n)
{
    int64_t sqe = 0;
    for (size_t i = 0; i < n; i++)
        sqe += (a[i] - b[i]) * (a[i] - b[i]);
    const double mse = (double)sqe / (65025.0 * (double)n);
    return mse <= 1e-10 ? 100.0 : (float)(-10.0 * std::log10(mse));
}

} // namespace

TEST(Encode, EveryFrameComesOutWithAnyThreadCount)
{
    for (int n = 1; n <= 3; n++) {
        Encoding one = encode(intra_param(48, 32, 1), n);
        ASSERT_EQ((int)one.frames.size(), n);
        for (int threads = 2; threads <= 8; threads++) {
            SCOPED_TRACE("frames " + std::to_string(n) + ", threads " + std::to_string(threads));
            Encoding run = encode(intra_param(48, 32, threads), n);
            ASSERT_EQ((int)run.frames.size(), n);
            for (int i = 0; i < n; i++) {
                EXPECT_EQ(run.frames[i].i_pts, 1000 + i);
                EXPECT_EQ(run.frames[i].i_type, OVIK_TYPE_IDR);
                for (int k = 0; k < 3; k++)
                    EXPECT_EQ(run.frames[i].recon[k], one.frames[i].recon[k]);
            }
            EXPECT_EQ(run.stream, one.stream) << "other bytes than with one thread";
        }
    }
}

// With frame threads the costs of a frame-type decision are taken a call
// ahead, beside the frame threads; a zone (one that changes nothing) makes
// the decisions take them in turn. Both give the same stream, over the
// sample clip's pan and cut with B frames, a pyramid, forced key frames, a
// VBV buffer and no B frames.
TEST(Encode, DecisionCostsTakenAheadChangeNoStream)
{
    const test_clip &clip = test_sample_clip();
    ASSERT_EQ(clip.frames.size(), 48u);
    struct Case {
        int bframes, b_pyramid, keyint, rc_method, vbv;
    } const cases[] = {
        {3, 1, 250, OVIK_RC_CRF, 0}, {1, 0, 250, OVIK_RC_CRF, 0}, {2, 0, 7, OVIK_RC_CRF, 0},
        {3, 0, 250, OVIK_RC_ABR, 1}, {0, 0, 250, OVIK_RC_CRF, 0},
    };
    for (const Case &c : cases)
        for (int threads : {2, 4}) {
            SCOPED_TRACE(testing::Message() << "bframes " << c.bframes << " pyramid " << c.b_pyramid << " keyint "
                                            << c.keyint << " rc " << c.rc_method << " vbv " << c.vbv << ", threads "
                                            << threads);
            ovik_param p = intra_param(clip.width, clip.height, threads);
            p.i_keyint = c.keyint;
            p.i_bframes = c.bframes;
            p.b_pyramid = c.b_pyramid;
            p.i_b_adapt = 1;
            p.rc.i_method = c.rc_method;
            p.rc.f_crf = 26;
            p.rc.i_bitrate = 150;
            if (c.vbv) {
                p.rc.i_vbv_maxrate = 150;
                p.rc.i_vbv_bufsize = 150;
            }
            p.rc.i_aq_mode = 1;
            const Encoding ahead = encode(p, 48, nullptr, nullptr, {}, &clip);
            char zone[] = "0,47,b=1";
            p.rc.psz_zones = zone;
            const Encoding in_turn = encode(p, 48, nullptr, nullptr, {}, &clip);
            ASSERT_EQ(ahead.frames.size(), 48u);
            EXPECT_EQ(ahead.stream, in_turn.stream);
        }
}

namespace {

bool have_decoder()
{
    struct stat st;
    return have_program("node") && stat((std::string(OVIK_SOURCE_DIR) + "/node_modules/libav.js").c_str(), &st) == 0;
}

// The stream as Annex B bytes; the reconstructions in display order.
std::vector<uint8_t> annexb(const Encoding &run)
{
    std::vector<uint8_t> out;
    for (const Frame &f : run.frames)
        for (const Unit &u : f.units) {
            const ovik_nal nal{u.i_ref_idc, u.i_type, (int)u.payload.size(), const_cast<uint8_t *>(u.payload.data())};
            std::vector<uint8_t> buf(5 + u.payload.size() * 3 / 2 + 1);
            int size = 0;
            ovik_nal_encode(buf.data(), &size, 1, &nal);
            out.insert(out.end(), buf.begin(), buf.begin() + size);
        }
    return out;
}
std::vector<uint8_t> display_recon(const Encoding &run)
{
    std::vector<const Frame *> order;
    for (const Frame &f : run.frames)
        order.push_back(&f);
    std::sort(order.begin(), order.end(), [](const Frame *a, const Frame *b) { return a->i_pts < b->i_pts; });
    std::vector<uint8_t> out;
    for (const Frame *f : order)
        for (int k = 0; k < 3; k++)
            out.insert(out.end(), f->recon[k].begin(), f->recon[k].end());
    return out;
}

// What keeps the independent decoder from turning the run's units, packed as
// an Annex B stream, into exactly its reconstructions (in display order);
// empty when nothing does.
std::string decode_mismatch(const Encoding &run, const std::string &name)
{
    const std::vector<uint8_t> stream = annexb(run), recon = display_recon(run);
    const std::string s = scratch_path(name + ".264"), d = scratch_path(name + ".yuv");
    write_bytes(s, stream);
    std::string out;
    if (run_command("node '" + std::string(OVIK_SOURCE_DIR) + "/tests/conformance/decode.js' '" + s + "' '" + d +
                        "' 2>&1",
                    &out) != 0)
        return "decoder: " + out;
    const std::vector<uint8_t> decoded = read_bytes(d);
    if (decoded.size() != recon.size())
        return "decoded " + std::to_string(decoded.size()) + " bytes, reconstructed " + std::to_string(recon.size());
    const size_t at = std::mismatch(decoded.begin(), decoded.end(), recon.begin()).first - decoded.begin();
    return at == decoded.size() ? "" : "decoded frames differ from byte " + std::to_string(at);
}

} // namespace

// A caller that changes the parameters between its calls. With frame threads
// the change reaches each context as its next frame starts, never while its
// slice thread reads them, so that every run at a thread count gives the same
// stream, and one that decodes to the encoder's reconstructions. The changes
// lower subpel refinement down to 0 and switch the direct mode, from
// automatic first; a refused call changes nothing, in any context.
TEST(Encode, ReconfiguredBetweenCalls)
{
    const test_clip &clip = test_sample_clip();
    ASSERT_GE(clip.frames.size(), 18u);
    struct Change {
        int frame;
        std::function<void(ovik_param *)> set;
        int result;
    };
    const Change changes[] = {
        {3,
         [](ovik_param *p) {
             p->analyse.i_subme = 3;
             p->analyse.i_me_range = 8;
             p->analyse.i_direct = OVIK_DIRECT_PRED_TEMPORAL;
             p->b_deblock = 0;
         },
         0},
        {6, [](ovik_param *p) { p->analyse.i_direct = -1; }, -1},
        {9,
         [](ovik_param *p) {
             p->analyse.i_subme = 0;
             p->i_ref_frames = 1;
         },
         0},
        {12, [](ovik_param *p) { p->analyse.f_psy_rd = NAN; }, -1},
        {15,
         [](ovik_param *p) {
             p->b_deblock = 1;
             p->i_deblock_alpha = -2;
             p->analyse.inter = 0;
         },
         0},
    };
    for (int threads = 1; threads <= 4; threads++) {
        SCOPED_TRACE(threads);
        ovik_param p = intra_param(clip.width, clip.height, threads);
        p.b_cabac = 1;
        p.i_keyint = 250;
        p.i_bframes = 2;
        p.i_b_adapt = 1;
        p.i_ref_frames = 3;
        p.analyse.i_subme = 7;
        p.analyse.i_trellis = 1;
        p.analyse.i_direct = OVIK_DIRECT_PRED_AUTO;
        p.rc.i_method = OVIK_RC_CRF;
        p.rc.f_crf = 24;
        p.rc.i_aq_mode = 1;
        // With a dump the frames no one refers to are filtered too, so that
        // every reconstruction handed out is the decoder's picture.
        const std::string dump = scratch_path("reconfigured.yuv");
        p.psz_dump_yuv = const_cast<char *>(dump.c_str());
        // The caller's record follows what it asked for; refused calls can
        // be left out.
        auto reconfigure = [&](bool b_refused) {
            return [&changes, b_refused, asked = p](ovik_encoder *h, int i) mutable {
                for (const Change &c : changes) {
                    if (c.frame != i || (c.result < 0 && !b_refused))
                        continue;
                    ovik_param r = asked;
                    c.set(&r);
                    EXPECT_EQ(ovik_encoder_reconfig(h, &r), c.result) << "before frame " << i;
                    if (c.result == 0)
                        asked = r;
                }
            };
        };
        const Encoding first = encode(p, 18, nullptr, nullptr, {}, &clip, reconfigure(true));
        ASSERT_EQ(first.frames.size(), 18u);
        EXPECT_EQ(encode(p, 18, nullptr, nullptr, {}, &clip, reconfigure(true)).stream, first.stream)
            << "another stream on the second run";
        EXPECT_EQ(encode(p, 18, nullptr, nullptr, {}, &clip, reconfigure(false)).stream, first.stream)
            << "a refused call changed the stream";
        if (have_decoder()) {
            EXPECT_EQ(decode_mismatch(first, "reconfigured" + std::to_string(threads)), "");
        }
    }
}

TEST(Encode, NalUnitsOfEachAccessUnit)
{
    struct Case {
        int b_aud, b_repeat_headers;
        std::vector<std::vector<int>> types; // per frame: NAL type, reference priority pairs
    } cases[] = {
        {0, 1, {{6, 0, 7, 3, 8, 3, 5, 3}, {7, 3, 8, 3, 5, 3}, {7, 3, 8, 3, 5, 3}}},
        {1, 1, {{9, 0, 6, 0, 7, 3, 8, 3, 5, 3}, {9, 0, 7, 3, 8, 3, 5, 3}, {9, 0, 7, 3, 8, 3, 5, 3}}},
        {1, 0, {{9, 0, 5, 3}, {9, 0, 5, 3}, {9, 0, 5, 3}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.b_aud) + std::to_string(c.b_repeat_headers));
        ovik_param p = intra_param(32, 32, 1);
        p.b_aud = c.b_aud;
        p.b_repeat_headers = c.b_repeat_headers;
        Encoding run = encode(p, 3);
        ASSERT_EQ(run.frames.size(), 3u);
        for (int i = 0; i < 3; i++) {
            std::vector<int> got;
            for (const Unit &u : run.frames[i].units)
                got.insert(got.end(), {u.i_type, u.i_ref_idc});
            EXPECT_EQ(got, c.types[i]) << "frame " << i;
            const Unit &first = run.frames[i].units[0];
            if (c.b_aud) {
                // primary_pic_type 0 (I), the stop bit, zeros.
                ASSERT_EQ(first.payload.size(), 1u);
                EXPECT_EQ(first.payload[0], 0x10);
            }
        }
    }
}

TEST(Encode, PerFrameDebugLine)
{
    ovik_param p = intra_param(48, 32, 1);
    p.i_log_level = OVIK_LOG_DEBUG;
    p.analyse.b_ssim = 0;
    p.rc.i_qp_constant = 30; // I frames at 30 - 6 log2(1.4) + 0.5, truncated: 27
    ovik_encoder *h = ovik_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    ovik_picture pic;
    ASSERT_EQ(ovik_picture_alloc(&pic, OVIK_CSP_I420, 48, 32), 0);
    for (int i = 0; i < 2; i++) {
        fill_picture(&pic, 48, 32, i);
        ovik_nal *nal;
        int i_nal;
        ovik_picture out{};
        g_log.clear();
        ASSERT_EQ(ovik_encoder_encode(h, &nal, &i_nal, &pic, &out), 0);
        ASSERT_GT(i_nal, 0);
        const int size = nal[i_nal - 1].i_payload;
        double ps[3];
        for (int k = 0; k < 3; k++) {
            const int w = k ? 24 : 48, hh = k ? 16 : 32;
            std::vector<uint8_t> a, b;
            for (int r = 0; r < hh; r++) {
                a.insert(a.end(), pic.plane[k] + r * pic.i_stride[k], pic.plane[k] + r * pic.i_stride[k] + w);
                b.insert(b.end(), out.plane[k] + r * out.i_stride[k], out.plane[k] + r * out.i_stride[k] + w);
            }
            ps[k] = plane_psnr(a, b.data(), a.size());
        }
        char want[256];
        std::snprintf(want, sizeof want,
                      "3:frame=%4d QP=27.00 NAL=3 Slice:I Poc:0   I:6    P:0    SKIP:0    size=%d bytes PSNR "
                      "Y:%5.2f U:%5.2f V:%5.2f\n",
                      i, size, ps[0], ps[1], ps[2]);
        bool found = false;
        for (const std::string &line : g_log)
            found |= line == want;
        std::string all;
        for (const std::string &line : g_log)
            all += line;
        EXPECT_TRUE(found) << "missing: " << want << "among:\n" << all;
    }
    ovik_picture_clean(&pic);
    ovik_encoder_close(h);
}

TEST(Encode, SummaryLines)
{
    ovik_param p = intra_param(48, 32, 2);
    p.i_log_level = OVIK_LOG_INFO;
    p.analyse.b_ssim = 0;
    p.analyse.b_8x8dct = 1;
    p.analyse.intra = OVIK_ANALYSE_I4X4 | OVIK_ANALYSE_I8X8;
    std::vector<std::vector<uint8_t>> src;
    std::vector<std::string> log;
    Encoding run = encode(p, 3, &src, &log);
    ASSERT_EQ(run.frames.size(), 3u);

    // The slice line from the units and reconstructions handed out.
    double bytes = 0, y = 0, u = 0, v = 0, avg = 0;
    int64_t sqe_all = 0;
    const size_t n = 48 * 32;
    for (int i = 0; i < 3; i++) {
        const Frame &f = run.frames[i];
        bytes += f.units.back().payload.size() + 5;
        const std::vector<uint8_t> &s = src[i];
        int64_t sqe[3] = {};
        const size_t off[3] = {0, n, n + n / 4}, len[3] = {n, n / 4, n / 4};
        for (int k = 0; k < 3; k++)
            for (size_t j = 0; j < len[k]; j++) {
                const int d = s[off[k] + j] - f.recon[k][j];
                sqe[k] += d * d;
            }
        auto ps = [](int64_t e, size_t m) {
            const double mse = (double)e / (65025.0 * (double)m);
            return mse <= 1e-10 ? 100.0 : (double)(float)(-10.0 * std::log10(mse));
        };
        y += ps(sqe[0], n);
        u += ps(sqe[1], n / 4);
        v += ps(sqe[2], n / 4);
        avg += ps(sqe[0] + sqe[1] + sqe[2], n * 3 / 2);
        sqe_all += sqe[0] + sqe[1] + sqe[2];
    }
    auto ps = [](int64_t e, size_t m) {
        const double mse = (double)e / (65025.0 * (double)m);
        return mse <= 1e-10 ? 100.0 : (double)(float)(-10.0 * std::log10(mse));
    };
    char want[256];
    std::snprintf(want, sizeof want,
                  "2:slice I:3     Avg QP:23.00  size:%6.0f  PSNR Mean Y:%5.2f U:%5.2f V:%5.2f Avg:%5.2f Global:%5.2f\n",
                  bytes / 3, y / 3, u / 3, v / 3, avg / 3, ps(sqe_all, 3 * n * 3 / 2));
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0], want);

    // Intra shares of 3 frames of 6 macroblocks, in steps of 100 / 18 %.
    std::smatch m;
    // (I_PCM, when the analysis chooses it, adds a column.)
    ASSERT_TRUE(std::regex_match(
        log[1], m, std::regex(R"(2:mb I  I16\.\.4(\.\.PCM)?: +([0-9.]+)% +([0-9.]+)% +([0-9.]+)%( +([0-9.]+)%)?\n)")))
        << log[1];
    const double s16 = std::stod(m[2]), s8 = std::stod(m[3]), s4 = std::stod(m[4]);
    const double spcm = m[1].matched ? std::stod(m[6]) : 0.0;
    EXPECT_NEAR(s16 + s8 + s4 + spcm, 100.0, 0.15);
    // An all-intra encode has no inter macroblock: its share is 0, not a division by zero.
    ASSERT_TRUE(std::regex_match(log[2], std::regex(R"(2:8x8 transform  intra:[0-9.]+%  inter:0\.0%\n)"))) << log[2];
    const double intra = s16 + s8 + s4;
    EXPECT_NEAR(std::stod(log[2].substr(log[2].find("intra:") + 6)), intra > 0 ? 100.0 * s8 / intra : 0.0, 0.1);

    const float kbps = (float)(bytes) * (25.0f / 1.0f) / 3.0f * 0.008f;
    std::snprintf(want, sizeof want, "2:PSNR Mean Y:%6.3f U:%6.3f V:%6.3f Avg:%6.3f Global:%6.3f kb/s:%.2f\n", y / 3,
                  u / 3, v / 3, avg / 3, ps(sqe_all, 3 * n * 3 / 2), kbps);
    EXPECT_EQ(log[3], want);
    EXPECT_EQ(log.size(), 4u);
}

TEST(Encode, OutputBufferGrowsInsideASlice)
{
    // A 176x144 frame at QP 0 takes far more than the 6000 bytes left to the
    // output buffer here, so the slice writer grows it several times while
    // the frame is written; the stream must come out as without the squeeze.
    ovik_param p = intra_param(176, 144, 1);
    p.rc.i_qp_constant = 0;
    Encoding wide = encode(p, 2);
    ASSERT_EQ(wide.frames.size(), 2u);

    ovik_encoder *h = ovik_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    h->output.i_bitstream = 6000; // the buffer is larger; growing keeps its bytes
    ovik_picture pic;
    ASSERT_EQ(ovik_picture_alloc(&pic, OVIK_CSP_I420, 176, 144), 0);
    Encoding squeezed;
    for (int i = 0; i < 2; i++) {
        fill_picture(&pic, 176, 144, i);
        pic.i_pts = 1000 + i;
        ovik_nal *nal;
        int i_nal;
        ovik_picture out{};
        ASSERT_EQ(ovik_encoder_encode(h, &nal, &i_nal, &pic, &out), 0);
        collect(&squeezed, nal, i_nal, out, p);
    }
    EXPECT_GT(h->output.i_bitstream, 6000);
    EXPECT_GT(wide.frames[0].units.back().payload.size(), 6000u);
    EXPECT_EQ(squeezed.stream, wide.stream);
    ovik_picture_clean(&pic);
    ovik_encoder_close(h);
}

namespace {

// P and B frames at a key interval of 12, B frames placed without the
// look-ahead so that the coded types follow from the forced ones alone.
ovik_param inter_param(int bframes)
{
    ovik_param p = intra_param(48, 32, 1);
    p.i_keyint = 12;
    p.i_scenecut = -1;
    p.i_bframes = bframes;
    p.i_b_adapt = 0;
    return p;
}

// The coded types in display order.
std::vector<int> display_types(const Encoding &run)
{
    std::vector<int> types(run.frames.size(), -1);
    for (const Frame &f : run.frames)
        if (f.i_pts >= 1000 && f.i_pts < 1000 + (int64_t)types.size())
            types[(size_t)(f.i_pts - 1000)] = f.i_type;
    return types;
}

} // namespace

TEST(Encode, ExhaustiveSearchesInBFrames)
{
    // Both lists' searches read the box sums of their own reference.
    for (int me : {OVIK_ME_ESA, OVIK_ME_TESA}) {
        SCOPED_TRACE(me);
        ovik_param p = inter_param(2);
        p.analyse.i_me = me;
        p.i_width = 64;
        p.i_height = 48;
        p.i_ref_frames = 2;
        Encoding run = encode(p, 7);
        ASSERT_EQ(run.frames.size(), 7u);
        const std::vector<int> want = {OVIK_TYPE_IDR, OVIK_TYPE_B, OVIK_TYPE_B, OVIK_TYPE_P,
                                       OVIK_TYPE_B,   OVIK_TYPE_B, OVIK_TYPE_P};
        EXPECT_EQ(display_types(run), want);
    }
}

TEST(Encode, FramesWithoutAReferenceBecomeIdr)
{
    const int A = OVIK_TYPE_AUTO, IDR = OVIK_TYPE_IDR, I = OVIK_TYPE_I, P = OVIK_TYPE_P, B = OVIK_TYPE_B,
              BREF = OVIK_TYPE_BREF;
    struct Case {
        int keyint, bframes;
        std::vector<int> forced, coded; // display order
        int warnings; // frames whose forced type was replaced
    } cases[] = {
        {12, 0, {P, A, A, A}, {IDR, P, P, P}, 1},
        {12, 2, {B, A, A, A, A}, {IDR, B, B, P, P}, 1},
        {12, 2, {BREF, A, A, A}, {IDR, B, B, P}, 1},
        {12, 0, {B, P, A}, {IDR, P, P}, 1},
        // The stream begins with an IDR frame even when every frame is forced I.
        {12, 2, {I, A, A, A}, {IDR, B, B, P}, 1},
        {12, 0, {I, I, I}, {IDR, I, I}, 1},
        // Nothing is kept to predict from at a key interval of one.
        {1, 0, {A, P, A, B, I}, {IDR, IDR, IDR, IDR, I}, 2},
        {1, 2, {B, B, P}, {IDR, IDR, IDR}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("keyint " + std::to_string(c.keyint) + ", case of " + std::to_string(c.forced.size()) +
                     " frames starting " + std::to_string(c.forced[0]));
        ovik_param p = inter_param(c.bframes);
        p.i_keyint = c.keyint;
        Encoding run = encode(p, (int)c.forced.size(), nullptr, nullptr, c.forced);
        ASSERT_EQ(run.frames.size(), c.forced.size());
        EXPECT_EQ(display_types(run), c.coded);
        int warnings = 0;
        for (const std::string &l : run.log)
            warnings += l.find(": coded as IDR") != std::string::npos;
        EXPECT_EQ(warnings, c.warnings);
        // The parameter sets come before the first slice.
        std::vector<int> first;
        for (const Unit &u : run.frames[0].units)
            first.push_back(u.i_type);
        EXPECT_EQ(first, (std::vector<int>{OVIK_NAL_SEI, OVIK_NAL_SPS, OVIK_NAL_PPS, OVIK_NAL_SLICE_IDR}));
    }
}

// The parameter sets asked for between pictures: before the first one they
// come as three units, later as none, and with frame threads the frames in
// flight lose nothing by the call (it restarted the output of a frame being
// written: pictures went missing and frames leaked).
TEST(Encode, HeadersAskedBetweenPicturesChangeNoFrame)
{
    for (int threads = 1; threads <= 4; threads++) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        ovik_param p = inter_param(2);
        p.i_threads = threads;
        const Encoding plain = encode(p, 12);
        ASSERT_EQ((int)plain.frames.size(), 12);
        std::vector<int> counts;
        const Encoding asked = encode(p, 12, nullptr, nullptr, {}, nullptr, [&](ovik_encoder *h, int) {
            ovik_nal *nal;
            int i_nal = -1;
            EXPECT_EQ(ovik_encoder_headers(h, &nal, &i_nal), 0);
            counts.push_back(i_nal);
        });
        ASSERT_EQ(asked.frames.size(), plain.frames.size());
        for (size_t i = 0; i < plain.frames.size(); i++) {
            EXPECT_EQ(asked.frames[i].i_pts, plain.frames[i].i_pts);
            for (int k = 0; k < 3; k++)
                EXPECT_EQ(asked.frames[i].recon[k], plain.frames[i].recon[k]);
        }
        EXPECT_EQ(asked.stream, plain.stream);
        ASSERT_EQ(counts.size(), 12u);
        EXPECT_EQ(counts[0], 3);
        for (int n : counts)
            EXPECT_TRUE(n == 0 || n == 3) << n;
    }
}

TEST(Encode, CallerMistakesAreRefused)
{
    // Null records and pointers, unknown picture types, missing planes, an
    // unknown colour space (once refused only after the previous frame had
    // been settled, which changed the stream that followed) and a
    // second pass without its file: an error, no crash, and a refused picture
    // leaves the encoder as if the call had not been made.
    EXPECT_EQ(ovik_encoder_open(nullptr), nullptr);
    ovik_param_default(nullptr);
    EXPECT_EQ(ovik_param_parse(nullptr, "qp", "20"), -1);
    EXPECT_EQ(ovik_param2string(nullptr, 1), nullptr);
    EXPECT_EQ(ovik_picture_alloc(nullptr, OVIK_CSP_I420, 16, 16), -1);
    ovik_picture_clean(nullptr);
    uint8_t buf[16];
    int size = 0;
    ovik_nal unit{OVIK_NAL_PRIORITY_HIGHEST, OVIK_NAL_SPS, 4, nullptr};
    EXPECT_EQ(ovik_nal_encode(buf, &size, 1, &unit), -1);
    EXPECT_EQ(ovik_nal_encode(nullptr, &size, 1, &unit), -1);
    EXPECT_EQ(ovik_nal_encode(buf, &size, 1, nullptr), -1);
    ovik_encoder_close(nullptr);

    ovik_param p = inter_param(1);
    p.rc.b_stat_read = 1;
    p.rc.psz_stat_in = nullptr;
    g_log.clear();
    EXPECT_EQ(ovik_encoder_open(&p), nullptr);
    EXPECT_EQ(g_log, std::vector<std::string>{"0:a second pass needs the name of its statistics file\n"});

    // With frame threads too, where a picture is copied in only after the
    // frame of its call has started (the look-ahead on: CRF, B frames).
    for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    p = inter_param(threads > 1 ? 2 : 1);
    if (threads > 1) {
        p.i_threads = threads;
        p.rc.i_method = OVIK_RC_CRF;
        p.rc.f_crf = 26;
        p.i_b_adapt = 1;
    }
    const Encoding clean = encode(p, 6);
    ovik_encoder *h = ovik_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    ovik_nal *nal;
    int i_nal;
    ovik_picture out{};
    EXPECT_EQ(ovik_encoder_reconfig(h, nullptr), -1);
    EXPECT_EQ(ovik_encoder_reconfig(nullptr, &p), -1);
    EXPECT_EQ(ovik_encoder_headers(h, nullptr, &i_nal), -1);
    EXPECT_EQ(ovik_encoder_headers(nullptr, &nal, &i_nal), -1);
    ovik_picture pic;
    ASSERT_EQ(ovik_picture_alloc(&pic, OVIK_CSP_I420, p.i_width, p.i_height), 0);
    Encoding run;
    for (int i = 0; i < 6; i++) {
        fill_picture(&pic, p.i_width, p.i_height, i);
        pic.i_pts = 1000 + i;
        g_log.clear();
        EXPECT_EQ(ovik_encoder_encode(nullptr, &nal, &i_nal, &pic, &out), -1);
        EXPECT_EQ(ovik_encoder_encode(h, nullptr, &i_nal, &pic, &out), -1);
        EXPECT_EQ(ovik_encoder_encode(h, &nal, nullptr, &pic, &out), -1);
        EXPECT_EQ(ovik_encoder_encode(h, &nal, &i_nal, &pic, nullptr), -1);
        for (int type : {-1, OVIK_TYPE_B + 1, 0x7FFFFFFF}) {
            pic.i_type = type;
            EXPECT_EQ(ovik_encoder_encode(h, &nal, &i_nal, &pic, &out), -1);
        }
        pic.i_type = OVIK_TYPE_AUTO;
        uint8_t *u = pic.plane[1];
        pic.plane[1] = nullptr;
        EXPECT_EQ(ovik_encoder_encode(h, &nal, &i_nal, &pic, &out), -1);
        pic.plane[1] = u;
        pic.i_csp = 2; // neither I420 nor YV12
        EXPECT_EQ(ovik_encoder_encode(h, &nal, &i_nal, &pic, &out), -1);
        pic.i_csp = OVIK_CSP_I420;
        EXPECT_EQ(g_log.size(), 8u);
        EXPECT_EQ(g_log[3], "0:invalid picture type -1\n");
        EXPECT_EQ(g_log[6], "0:picture without its three planes\n");
        EXPECT_EQ(g_log[7], "0:Arg invalid CSP\n");
        ASSERT_EQ(ovik_encoder_encode(h, &nal, &i_nal, &pic, &out), 0);
        collect(&run, nal, i_nal, out, p);
    }
    drain(h, &run, p, 16);
    EXPECT_EQ(run.stream, clean.stream);
    ovik_picture_clean(&pic);
    ovik_encoder_close(h);
    }
}

namespace {

// Ends the test program when an encoder call does not return, naming the
// case: a hang fails the test instead of holding up the run.
char g_hang_case[256];
void on_hang(int)
{
    const char msg[] = "an encoder call did not return: ";
    (void)!write(2, msg, sizeof msg - 1);
    (void)!write(2, g_hang_case, strlen(g_hang_case));
    (void)!write(2, "\n", 1);
    _exit(1);
}
struct HangGuard {
    explicit HangGuard(const std::string &what)
    {
        snprintf(g_hang_case, sizeof g_hang_case, "%s", what.c_str());
        signal(SIGALRM, on_hang);
        alarm(60);
    }
    ~HangGuard() { alarm(0); }
    HangGuard(const HangGuard &) = delete;
    HangGuard &operator=(const HangGuard &) = delete;
};

// A sequence of calls: n > 0 pictures (made by fill_picture, numbered on
// from the pictures before), 0 a drain until a call returns nothing, -1 one
// call without a picture. The encoder is closed after a last drain.
Encoding encode_calls(ovik_param p, const std::vector<int> &calls, const std::vector<int> &types = {})
{
    Encoding run;
    ovik_encoder *h = ovik_encoder_open(&p);
    EXPECT_NE(h, nullptr);
    if (!h)
        return run;
    ovik_picture pic;
    EXPECT_EQ(ovik_picture_alloc(&pic, OVIK_CSP_I420, p.i_width, p.i_height), 0);
    int i_pic = 0;
    auto call = [&](bool b_picture) {
        if (b_picture) {
            fill_picture(&pic, p.i_width, p.i_height, i_pic);
            pic.i_pts = 1000 + i_pic;
            pic.i_type = i_pic < (int)types.size() ? types[(size_t)i_pic] : OVIK_TYPE_AUTO;
            pic.i_qpplus1 = 0;
            i_pic++;
        }
        ovik_nal *nal;
        int i_nal;
        ovik_picture out{};
        EXPECT_EQ(ovik_encoder_encode(h, &nal, &i_nal, b_picture ? &pic : nullptr, &out), 0);
        collect(&run, nal, i_nal, out, p);
        return i_nal;
    };
    std::vector<int> all = calls;
    all.push_back(0);
    for (int c : all) {
        for (int i = 0; i < c; i++)
            call(true);
        if (c == -1)
            call(false);
        for (int guard = 0; c == 0 && guard < 64 && call(false) > 0; guard++)
            ;
    }
    ovik_picture_clean(&pic);
    ovik_encoder_close(h);
    return run;
}

// Encodes n pictures of fill_picture as encode() does, reconfiguring before
// picture i with changes(i) where that gives a record; `inspect` sees the
// encoder after the drain, before its close.
Encoding encode_reconfiguring(const ovik_param &p, int n, const std::function<ovik_param *(int)> &changes,
                              const std::function<void(ovik_encoder *)> &inspect = nullptr)
{
    Encoding run;
    ovik_encoder *h = ovik_encoder_open(&p);
    EXPECT_NE(h, nullptr);
    if (!h)
        return run;
    ovik_picture pic;
    EXPECT_EQ(ovik_picture_alloc(&pic, OVIK_CSP_I420, p.i_width, p.i_height), 0);
    ovik_nal *nal;
    int i_nal;
    ovik_picture out{};
    for (int i = 0; i < n; i++) {
        if (ovik_param *record = changes(i)) {
            EXPECT_EQ(ovik_encoder_reconfig(h, record), 0);
        }
        fill_picture(&pic, p.i_width, p.i_height, i);
        pic.i_pts = 1000 + i;
        EXPECT_EQ(ovik_encoder_encode(h, &nal, &i_nal, &pic, &out), 0);
        collect(&run, nal, i_nal, out, p);
    }
    drain(h, &run, p, 16);
    if (inspect)
        inspect(h);
    ovik_picture_clean(&pic);
    ovik_encoder_close(h);
    return run;
}

// Every picture of n back once.
void expect_every_picture(const Encoding &run, int n)
{
    std::vector<int64_t> pts;
    for (const Frame &f : run.frames)
        pts.push_back(f.i_pts);
    std::sort(pts.begin(), pts.end());
    ASSERT_EQ((int)pts.size(), n);
    for (int i = 0; i < n; i++)
        EXPECT_EQ(pts[i], 1000 + i);
}

} // namespace

// Pictures after a drain continue the stream: with 1 to 4 frame threads, on
// pictures of one, four and twelve macroblocks, every picture comes out
// once; without B frames, and with B frames placed by the fixed pattern,
// the stream is the one a single run without the drains gives (with the
// drained run's types asked for: a drain closes the B frames queued so
// far with a P frame). With the look-ahead placing B frames under CRF
// (and helper threads), B frames come back after a drain, and the stream
// decodes to the dump. A drain used to leave a pool frame marked as a kept
// reference, which the next call made a reference again: a slice thread
// then waited for its rows forever, and with one thread the frames after
// the drain were predicted from it.
TEST(Encode, PicturesAfterADrainContinueTheStream)
{
    const std::vector<int> calls = {0, 5, 0, 3, -1, 3, 0, 1, 0, 4};
    const int n_pictures = 16;
    struct Config {
        const char *name;
        int bframes, b_adapt, scenecut, rc_method;
    } const configs[] = {
        {"P frames", 0, 0, 40, OVIK_RC_CQP},
        {"fixed B frames", 2, 0, -1, OVIK_RC_CQP},
        {"adaptive B frames", 2, 1, 40, OVIK_RC_CRF},
    };
    struct Decode {
        std::string what, stream, yuv, dump;
    };
    std::vector<Decode> decodes;
    for (const Config &c : configs)
        for (const auto &size : {std::make_pair(16, 16), std::make_pair(32, 32), std::make_pair(64, 48)})
            for (int threads = 1; threads <= 4; threads++) {
                const std::string what = std::string(c.name) + ", " + std::to_string(size.first) + "x" +
                                         std::to_string(size.second) + ", threads " + std::to_string(threads);
                SCOPED_TRACE(what);
                ovik_param p = inter_param(c.bframes);
                p.i_width = size.first;
                p.i_height = size.second;
                p.i_threads = threads;
                p.i_b_adapt = c.b_adapt;
                p.i_scenecut = c.scenecut;
                p.rc.i_method = c.rc_method;
                p.rc.f_crf = 26;
                // B frames that are no reference are filtered only for the
                // dump, which is what a decoder shows.
                Decode d;
                if (c.b_adapt) {
                    const std::string name = "drained" + std::to_string(decodes.size());
                    d = {what, scratch_path(name + ".264"), scratch_path(name + ".yuv"), scratch_path(name + ".dump")};
                    p.psz_dump_yuv = const_cast<char *>(d.dump.c_str());
                }
                Encoding run, whole;
                {
                    HangGuard guard(what);
                    run = encode_calls(p, calls);
                }
                ASSERT_EQ(run.frames.size(), (size_t)n_pictures);
                const std::vector<int> types = display_types(run);
                for (int t : types)
                    EXPECT_NE(t, -1) << "a picture did not come out once";
                if (c.b_adapt == 0) {
                    {
                        HangGuard guard(what + ", without drains");
                        whole = encode_calls(p, {n_pictures}, types);
                    }
                    EXPECT_EQ(run.stream, whole.stream);
                    EXPECT_EQ(display_recon(run), display_recon(whole));
                    continue;
                }
                // The look-ahead waits for its pictures again after a drain:
                // the last four pictures are not all coded as they come.
                EXPECT_GE(std::count(types.end() - 4, types.end(), OVIK_TYPE_B), 1);
                write_bytes(d.stream, annexb(run));
                decodes.push_back(d);
            }
    if (!have_decoder())
        return; // node with libav.js, where programs can be started
    std::string list;
    for (const Decode &d : decodes)
        list += d.stream + "\n" + d.yuv + "\n";
    const std::string list_file = scratch_path("drained.list");
    write_text(list_file, list);
    std::string out;
    EXPECT_EQ(run_command("xargs -P 4 -n 2 node '" OVIK_SOURCE_DIR "/tests/conformance/decode.js' < '" + list_file +
                              "' 2>&1",
                          &out),
              0)
        << out;
    for (const Decode &d : decodes)
        EXPECT_TRUE(read_bytes(d.yuv) == read_bytes(d.dump)) << d.what << ": the decoded pictures differ from the dump";
}


TEST(EncodeReconfig, BetweenPicturesWithFrameThreads)
{
    // A caller that reconfigures between pictures while frame threads code
    // the frames before: the record of the open again changes no byte; two
    // records taken in turn still give every picture back once. The
    // ThreadSanitizer step runs this too: no change may reach a context
    // while its slice thread codes.
    ovik_param p = inter_param(2);
    p.i_threads = 4;
    p.analyse.i_subme = 6;
    const int n = 16;
    const Encoding clean = encode(p, n);
    ovik_param changed = p;
    changed.i_ref_frames = 2;
    changed.analyse.i_me_range = 8;
    changed.analyse.i_subme = 3;
    changed.analyse.inter = 0;
    changed.b_deblock = 0;
    for (ovik_param *other : {&p, &changed}) {
        SCOPED_TRACE(other == &p ? "the record of the open" : "two records in turn");
        const Encoding run =
            encode_reconfiguring(p, n, [&](int i) { return i % 2 == 0 ? nullptr : i % 4 == 1 ? other : &p; });
        expect_every_picture(run, n);
        if (other == &p) {
            EXPECT_EQ(run.stream, clean.stream);
        }
    }
}

TEST(EncodeReconfig, AnExhaustiveSearchLeftKeepsTheBoxSums)
{
    // Opened with an exhaustive search, then moved to the diamond search (as
    // a zone may do): the frames made after the change carry their box sums
    // too. Other frame threads still search exhaustively in them as
    // references, and with B-frames the contexts point into the references'
    // sums while their new frames had none.
    for (int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        ovik_param p = inter_param(1);
        p.analyse.i_me = OVIK_ME_ESA;
        p.i_threads = threads;
        ovik_param dia = p;
        dia.analyse.i_me = OVIK_ME_DIA;
        const int n = 12;
        int frames = 0, without = 0;
        const Encoding run = encode_reconfiguring(
            p, n, [&](int i) { return i == 2 ? &dia : nullptr; },
            [&](ovik_encoder *h) {
                auto look = [&](const ovik_frame *f) {
                    frames++;
                    without += !f->integral;
                };
                for (int k = 0; k < h->param.i_threads; k++) {
                    const ovik_encoder *t = h->thread[k];
                    look(t->fdec);
                    for (int i = 0; t->frames.reference[i]; i++)
                        look(t->frames.reference[i]);
                    for (int i = 0; t->frames.unused[i]; i++)
                        look(t->frames.unused[i]);
                }
            });
        expect_every_picture(run, n);
        EXPECT_GT(frames, 0);
        EXPECT_EQ(without, 0) << "of " << frames << " frames";
    }
}

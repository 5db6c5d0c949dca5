// The statistics file: a first pass's records written under the temporary
// name and renamed at close, read back into entries and frame types, the
// switch to constant QP past the file's end, and every malformed or
// mismatching file refused with its message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/ratecontrol.h"

namespace {

std::vector<std::string> g_log;
void capture(void *, int level, const char *fmt, va_list args)
{
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, args);
    g_log.push_back(std::to_string(level) + ":" + buf);
}
bool logged(const std::string &line)
{
    for (const auto &l : g_log)
        if (l == line)
            return true;
    return false;
}
std::string all_log()
{
    std::string s;
    for (const auto &l : g_log)
        s += l;
    return s;
}

std::string temp_path(const char *name)
{
    return testing::TempDir() + "ovik_stats_" + std::to_string(getpid()) + "_" + name;
}
bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A 64x32 constant-QP context (8 macroblocks) with what rate control reads.
struct Pass {
    std::unique_ptr<ovik_encoder> ctx{new ovik_encoder()};
    ovik_frame fenc{}, fdec{};
    int row_bits[2] = {};
    std::string in_name, out_name;

    Pass()
    {
        ovik_encoder *h = ctx.get();
        ovik_param_default(&h->param);
        h->param.pf_log = capture;
        h->param.i_width = 64;
        h->param.i_height = 32;
        h->param.i_threads = 1;
        h->param.i_bframes = 0;
        h->param.rc.i_method = OVIK_RC_CQP;
        h->param.rc.i_qp_constant = 26;
        h->param.rc.i_aq_mode = 0;
        h->mb.i_mb_count = 8;
        h->mb.i_mb_stride = 4;
        h->sps = h->sps_array;
        h->sps->i_mb_width = 4;
        h->sps->i_mb_height = 2;
        h->thread[0] = h;
        fdec.i_row_bits_coded = row_bits;
        g_log.clear();
    }
    ~Pass() { ovik_ratecontrol_delete(h()); }
    ovik_encoder *h() { return ctx.get(); }

    // The options line this context's parameters would write.
    std::string options()
    {
        char *s = ovik_param2string(&h()->param, 1);
        std::string line = std::string("#options: ") + s + "\n";
        ovik_free(s);
        return line;
    }
    int open_reading(const std::string &text, const char *name = "in")
    {
        in_name = temp_path(name);
        write_file(in_name, text);
        h()->param.rc.b_stat_read = 1;
        h()->param.rc.psz_stat_in = (char *)in_name.c_str();
        return ovik_ratecontrol_new(h());
    }
    // Codes one frame through rate control with the given counters.
    void frame(int display, int type, int qp_plus1, int tex, int mv, int misc, int imb, int pmb, int smb)
    {
        ovik_encoder *e = h();
        fenc.i_frame = display;
        fenc.i_type = type;
        fenc.i_poc = type == OVIK_TYPE_IDR ? 0 : 2 * display;
        e->sh.i_type = OVIK_IS_TYPE_I(type) ? SLICE_TYPE_I : OVIK_IS_TYPE_B(type) ? SLICE_TYPE_B : SLICE_TYPE_P;
        e->fenc = &fenc;
        e->fdec = &fdec;
        ovik_ratecontrol_start(e, qp_plus1);
        for (int i = 0; i < 8; i++) {
            e->mb.i_mb_x = i % 4;
            e->mb.i_mb_y = i / 4;
            e->mb.i_qp = ovik_ratecontrol_qp(e);
            ovik_ratecontrol_mb(e, 10);
        }
        ovik_frame_stat &f = e->stat.frame;
        f = ovik_frame_stat{};
        f.i_tex_bits = tex;
        f.i_mv_bits = mv;
        f.i_misc_bits = misc;
        f.i_mb_count[I_16x16] = imb;
        f.i_mb_count[P_L0] = pmb;
        f.i_mb_count[P_SKIP] = smb;
        ovik_ratecontrol_end(e, tex + mv + misc);
        // As the frame end counts the frame.
        e->stat.total.i_slice_count[e->sh.i_type]++;
        e->i_frame++;
    }
};

} // namespace

TEST(StatsFile, FirstPassRenamedAtCloseAndReadBack)
{
    const std::string out = temp_path("first");
    std::remove(out.c_str());
    std::string options;
    {
        Pass first;
        ovik_encoder *h = first.h();
        h->param.rc.b_stat_write = 1;
        h->param.rc.psz_stat_out = (char *)out.c_str();
        options = first.options();
        ASSERT_EQ(ovik_ratecontrol_new(h), 0) << all_log();
        first.frame(0, OVIK_TYPE_IDR, 0, 5000, 0, 300, 8, 0, 0);
        first.frame(1, OVIK_TYPE_P, 0, 1200, 340, 150, 1, 5, 2);
        first.frame(2, OVIK_TYPE_I, 31, 4000, 0, 290, 7, 0, 0);
        first.frame(3, OVIK_TYPE_P, 0, 0, 0, 60, 0, 0, 8);
        // Kept under the temporary name until close.
        EXPECT_FALSE(exists(out));
        EXPECT_TRUE(exists(out + ".temp"));
    }
    EXPECT_FALSE(exists(out + ".temp"));
    const std::string text = read_file(out);
    EXPECT_EQ(text, options + "in:0 out:0 type:I q:23.00 tex:5000 mv:0 misc:300 imb:8 pmb:0 smb:0 d:-;\n"
                              "in:1 out:1 type:P q:26.00 tex:1200 mv:340 misc:150 imb:1 pmb:5 smb:2 d:-;\n"
                              "in:2 out:2 type:i q:30.00 tex:4000 mv:0 misc:290 imb:7 pmb:0 smb:0 d:-;\n"
                              "in:3 out:3 type:P q:26.00 tex:0 mv:0 misc:60 imb:0 pmb:0 smb:8 d:-;\n");

    Pass second;
    ASSERT_EQ(second.open_reading(text), 0) << all_log();
    const ovik_ratecontrol *rc = second.h()->rc;
    ASSERT_EQ(rc->num_entries, 4);
    const ovik_rc_entry &e1 = rc->p_entries[1];
    EXPECT_EQ(e1.i_type, SLICE_TYPE_P);
    EXPECT_FLOAT_EQ(e1.f_qscale, (float)qp2qscale(26));
    EXPECT_EQ(e1.i_tex_bits, 1200);
    EXPECT_EQ(e1.i_mv_bits, 340);
    EXPECT_EQ(e1.i_misc_bits, 150);
    EXPECT_EQ(e1.i_intra_count, 1);
    EXPECT_EQ(e1.i_inter_count, 5);
    EXPECT_EQ(e1.i_skip_count, 2);
    EXPECT_EQ(e1.c_direct, '-');
    const int types[] = {OVIK_TYPE_IDR, OVIK_TYPE_P, OVIK_TYPE_I, OVIK_TYPE_P};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(ovik_ratecontrol_slice_type(second.h(), i), types[i]) << i;
    EXPECT_TRUE(g_log.empty()) << all_log();
    std::remove(out.c_str());
}

// The statistics of a first pass replace an earlier file only after an
// encode that went well; otherwise the temporary file goes and the earlier
// one stays.
TEST(StatsFile, EarlierFileKeptUnlessTheEncodeWentWell)
{
    const std::string out = temp_path("kept");
    struct {
        int frames, b_complete, b_frame_lost;
        bool b_replaced;
    } cases[] = {
        {2, 1, 0, true},
        {2, 0, 0, false}, // the caller stopped short (input or output failed)
        {0, 1, 0, false}, // nothing coded
        {2, 1, 1, false}, // an encode call lost a frame
    };
    for (auto &c : cases) {
        write_file(out, "earlier");
        Pass first;
        ovik_encoder *h = first.h();
        h->param.rc.b_stat_write = 1;
        h->param.rc.psz_stat_out = (char *)out.c_str();
        ASSERT_EQ(ovik_ratecontrol_new(h), 0) << all_log();
        for (int i = 0; i < c.frames; i++)
            first.frame(i, i ? OVIK_TYPE_P : OVIK_TYPE_IDR, 0, 1000, 100, 100, 1, 5, 2);
        h->b_frame_lost = c.b_frame_lost;
        EXPECT_EQ(ovik_rc_stats_close(h, c.b_complete), 0) << all_log();
        EXPECT_EQ(read_file(out).rfind("#options: ", 0) == 0, c.b_replaced) << c.frames << c.b_complete;
        EXPECT_EQ(read_file(out) == "earlier", !c.b_replaced);
        EXPECT_FALSE(exists(out + ".temp"));
        // A second close, as the encoder's own at the end, changes nothing.
        EXPECT_EQ(ovik_rc_stats_close(h, 1), 0);
        EXPECT_EQ(read_file(out) == "earlier", !c.b_replaced);
    }
    std::remove(out.c_str());
}

TEST(StatsFile, RecordsInAnyOrderAndTheLastOnesOfBFramesUnread)
{
    Pass p;
    p.h()->param.i_bframes = 2;
    const std::string text = p.options() +
                             "in:3 out:0 type:I q:20.50 tex:10 mv:0 misc:5 imb:8 pmb:0 smb:0 d:-;"
                             "in:0 out:1 type:B q:30.00 tex:20 mv:7 misc:6 imb:0 pmb:6 smb:2 d:s;\n"
                             "in:1 out:2 type:b q:31.00 tex:0 mv:0 misc:4 imb:0 pmb:0 smb:8 d:t;\n"
                             "in:2 out:3 type:P q:28.00 tex:1 mv:1 misc:1 imb:1 pmb:1 smb:1 d:-;\n"
                             "this record is never parsed;";
    ASSERT_EQ(p.open_reading(text), 0) << all_log();
    const ovik_ratecontrol *rc = p.h()->rc;
    ASSERT_EQ(rc->num_entries, 5);
    EXPECT_EQ(ovik_ratecontrol_slice_type(p.h(), 0), OVIK_TYPE_BREF);
    EXPECT_EQ(ovik_ratecontrol_slice_type(p.h(), 1), OVIK_TYPE_B);
    EXPECT_EQ(ovik_ratecontrol_slice_type(p.h(), 3), OVIK_TYPE_IDR);
    EXPECT_EQ(rc->p_entries[0].c_direct, 's');
    EXPECT_EQ(rc->p_entries[1].c_direct, 't');
    EXPECT_FLOAT_EQ(rc->p_entries[3].f_qscale, (float)qp2qscale(20.5));
    // Frames 2 and 4: record 3 was among the last two, entry 4 is named by none.
    for (int i : {2, 4}) {
        const ovik_rc_entry &e = rc->p_entries[i];
        EXPECT_EQ(e.i_type, SLICE_TYPE_P);
        EXPECT_FLOAT_EQ(e.f_qscale, (float)qp2qscale(20));
        EXPECT_EQ(e.i_misc_bits, 8 + 10);
        EXPECT_EQ(e.c_direct, 0);
    }
}

TEST(StatsFile, MalformedOrMismatchingFilesAreRefused)
{
    const std::string rec = "in:0 out:0 type:I q:23.00 tex:5000 mv:0 misc:300 imb:8 pmb:0 smb:0 d:-;\n";
    const std::string damaged0 = "0:statistics are damaged at line 0, parser out=";
    struct Case {
        const char *what;
        std::string records; // after this encode's options line
        std::string message; // of the error; a prefix when it ends in "="
        const char *options = nullptr; // replaces the options line
    } cases[] = {
        {"no records", "", "0:empty stats file\n"},
        {"frame number past the entries", "in:1 out:0 type:I q:23 tex:1 mv:0 misc:3 imb:8 pmb:0 smb:0 d:-;",
         "0:bad frame number (1) at stats line 0\n"},
        {"negative frame number", "in:-5 out:0 type:I q:23 tex:1 mv:0 misc:3 imb:8 pmb:0 smb:0 d:-;",
         "0:bad frame number (-5) at stats line 0\n"},
        {"frame number beyond int", "in:99999999999 out:0 type:I q:23 tex:1 mv:0 misc:3 imb:8 pmb:0 smb:0 d:-;",
         damaged0 + "0\n"},
        {"unknown type letter", "in:0 out:0 type:X q:23 tex:1 mv:0 misc:3 imb:8 pmb:0 smb:0 d:-;",
         damaged0 + "-1\n"},
        {"missing field", "in:0 out:0 type:I q:23 tex:1 mv:0 misc:3 imb:8 pmb:0 d:-;", damaged0 + "8\n"},
        {"bits beyond int", "in:0 out:0 type:I q:23 tex:99999999999999999999 mv:0 misc:3 imb:8 pmb:0 smb:0 d:-;",
         damaged0 + "3\n"},
        {"negative bits", "in:0 out:0 type:I q:23 tex:1 mv:-4 misc:3 imb:8 pmb:0 smb:0 d:-;", damaged0 + "4\n"},
        {"QP not a number", "in:0 out:0 type:I q:nan tex:1 mv:0 misc:3 imb:8 pmb:0 smb:0 d:-;", damaged0 + "0\n"},
        {"QP out of range", "in:0 out:0 type:I q:1e30 tex:1 mv:0 misc:3 imb:8 pmb:0 smb:0 d:-;", damaged0 + "0\n"},
        {"more macroblocks than the frame", "in:0 out:0 type:I q:23 tex:1 mv:0 misc:3 imb:9 pmb:0 smb:0 d:-;",
         damaged0 + "6\n"},
        {"counts adding up past the frame", "in:0 out:0 type:P q:23 tex:1 mv:0 misc:3 imb:4 pmb:4 smb:4 d:-;",
         damaged0 + "10\n"},
        {"unknown direct letter", "in:0 out:0 type:I q:23 tex:1 mv:0 misc:3 imb:8 pmb:0 smb:0 d:x;",
         damaged0 + "9\n"},
        {"junk after the record", "in:0 out:0 type:I q:23 tex:1 mv:0 misc:3 imb:8 pmb:0 smb:0 d:- extra;",
         damaged0 + "10\n"},
        {"second record damaged", rec + "in:0 out:1 type:P q:20 tex:1;", "0:statistics are damaged at line 1, parser out=4\n"},
        {"different picture size", rec, "0:different resolution than 1st pass (64x32 vs 48x32)\n",
         "#options: 48x32 fps=25/1 bframes=0 b_adapt=1 keyint=250 scenecut=40\n"},
        {"different B frames", rec, "0:different number of B-frames than 1st pass (0 vs 3)\n",
         "#options: 64x32 fps=25/1 bframes=3 b_adapt=1 keyint=250 scenecut=40\n"},
        {"scene cut missing", rec, "0:scenecut method specified in stats file not valid\n",
         "#options: 64x32 fps=25/1 bframes=0 keyint=250\n"},
        {"scene cut out of range", rec, "0:scenecut method specified in stats file not valid\n",
         "#options: 64x32 fps=25/1 bframes=0 keyint=250 scenecut=4000000000000\n"},
        {"header without its line end", "", "0:empty stats file\n", "#options: 64x32 scenecut=40"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Pass p;
        const std::string text = (c.options ? std::string(c.options) : p.options()) + c.records;
        EXPECT_EQ(p.open_reading(text), -1);
        EXPECT_EQ(p.h()->rc, nullptr);
        ASSERT_FALSE(g_log.empty());
        EXPECT_EQ(g_log[0].substr(0, c.message.size()), c.message) << all_log();
        EXPECT_EQ(g_log[0].size(), c.message.size()) << all_log();
    }

    // B frames need the file's adaptive method; a missing file cannot be read.
    {
        Pass p;
        p.h()->param.i_bframes = 1;
        EXPECT_EQ(p.open_reading("#options: 64x32 bframes=1 b_adapt=7 scenecut=40\n" + rec), -1);
        EXPECT_TRUE(logged("0:b_adapt method specified in stats file not valid\n")) << all_log();
    }
    {
        Pass p;
        p.h()->param.rc.b_stat_read = 1;
        const std::string missing = temp_path("missing");
        p.h()->param.rc.psz_stat_in = (char *)missing.c_str();
        EXPECT_EQ(ovik_ratecontrol_new(p.h()), -1);
        EXPECT_TRUE(logged("0:ratecontrol_init: can't open stats file\n")) << all_log();
    }
    // Frame totals against the entries: fewer warns, more than the B frames cover fails.
    {
        Pass p;
        p.h()->param.i_frame_total = 3;
        EXPECT_EQ(p.open_reading(p.options() + rec), -1);
        EXPECT_TRUE(logged("0:2nd pass has more frames than 1st pass (3 vs 1)\n")) << all_log();
    }
}

TEST(StatsFile, WarningsOfADifferentFirstPass)
{
    Pass p;
    p.h()->param.i_frame_total = 1;
    const std::string text = "#options: 64x32 bframes=0 b_pyramid=1 keyint=12 scenecut=40(pre)\n"
                             "in:0 out:0 type:I q:23 tex:1 mv:0 misc:3 imb:8 pmb:0 smb:0 d:-;"
                             "in:1 out:1 type:P q:23 tex:1 mv:0 misc:3 imb:0 pmb:8 smb:0 d:-;";
    ASSERT_EQ(p.open_reading(text), 0) << all_log();
    EXPECT_TRUE(logged("1:1st pass used B-pyramid, 2nd doesn't\n")) << all_log();
    EXPECT_TRUE(logged("1:different keyint than 1st pass (250 vs 12)\n")) << all_log();
    EXPECT_TRUE(logged("1:2nd pass has fewer frames than 1st pass (1 vs 2)\n")) << all_log();
    EXPECT_EQ(p.h()->param.i_scenecut, 40);
    EXPECT_EQ(p.h()->param.b_pre_scenecut, 1);
}

TEST(StatsFile, PastTheFirstPassTheEncodeGoesOnAtConstantQp)
{
    Pass p;
    p.h()->param.i_bframes = 3;
    p.h()->param.i_b_adapt = 1;
    ovik_encoder *h = p.h();
    const std::string text = p.options() + "in:0 out:0 type:I q:23 tex:1 mv:0 misc:3 imb:8 pmb:0 smb:0 d:-;";
    ASSERT_EQ(p.open_reading(text), 0) << all_log();
    h->stat.total.i_slice_count[SLICE_TYPE_P] = 4;
    h->stat.total.f_slice_qp[SLICE_TYPE_P] = 4 * 29.6;
    g_log.clear();
    EXPECT_EQ(ovik_ratecontrol_slice_type(h, 1), OVIK_TYPE_AUTO);
    EXPECT_TRUE(logged("0:2nd pass has more frames than 1st pass (1)\n")) << all_log();
    EXPECT_TRUE(logged("0:continuing anyway, at constant QP=30\n")) << all_log();
    EXPECT_TRUE(logged("0:disabling adaptive B-frames\n")) << all_log();
    EXPECT_EQ(h->rc->i_qp_constant[SLICE_TYPE_P], 30);
    EXPECT_EQ(h->rc->i_qp_constant[SLICE_TYPE_I], (int)(qscale2qp(qp2qscale(30) / 1.4) + 0.5));
    EXPECT_EQ(h->rc->i_qp_constant[SLICE_TYPE_B], (int)(qscale2qp(qp2qscale(30) * 1.3) + 0.5));
    EXPECT_EQ(h->param.rc.b_stat_read, 0);
    EXPECT_EQ(h->param.i_bframes, 1);
    EXPECT_EQ(h->param.i_scenecut, -1);
    // From then on the frames are typed by the look-ahead.
    g_log.clear();
    EXPECT_EQ(ovik_ratecontrol_slice_type(h, 0), OVIK_TYPE_AUTO);
    EXPECT_TRUE(g_log.empty());
}

TEST(StatsFile, RequantisedBits)
{
    ovik_rc_entry e{};
    e.f_qscale = 2.0f;
    e.i_tex_bits = 1000;
    e.i_mv_bits = 400;
    e.i_misc_bits = 50;
    struct {
        double q, bits;
    } cases[] = {
        {2.0, 1000.1 + 400 + 50},
        {4.0, 1000.1 * std::pow(0.5, 1.1) + 400 * std::sqrt(0.5) + 50},
        {0.01, 1000.1 * std::pow(20.0, 1.1) + 400 * std::sqrt(2.0) + 50}, // q below 0.1 and 1 is held there
    };
    for (const auto &c : cases)
        EXPECT_NEAR(qscale2bits(&e, c.q), c.bits, 1e-9 * c.bits) << c.q;
}

namespace {

// A first pass of n frames at 25 fps: an I frame every 10, P frames between,
// texture bits varying smoothly, at QP 26; the I frames after the first
// with later_intra_tex texture bits.
std::string first_pass(Pass &p, int n, int later_intra_tex = 20000)
{
    std::string text = p.options();
    for (int i = 0; i < n; i++) {
        const bool intra = i % 10 == 0;
        char rec[160];
        snprintf(rec, sizeof rec, "in:%d out:%d type:%c q:26.00 tex:%d mv:%d misc:%d imb:%d pmb:%d smb:%d d:-;\n",
                 i, i, intra ? 'I' : 'P', intra ? (i ? later_intra_tex : 20000) : 4000 + 150 * (i % 7),
                 intra ? 0 : 900, 120,
                 intra ? 8 : 1, intra ? 0 : 6, intra ? 0 : 1);
        text += rec;
    }
    return text;
}

double planned_bits(const ovik_ratecontrol *rc)
{
    double sum = 0;
    for (int i = 0; i < rc->num_entries; i++)
        sum += qscale2bits(&rc->p_entries[i], rc->p_entries[i].new_qscale);
    return sum;
}

} // namespace

TEST(SecondPass, PlanSpendsTheBudget)
{
    // kbit/s over 40 frames at 25 fps; the plan lands within its 1 %.
    for (int kbps : {60, 150, 400}) {
        SCOPED_TRACE(kbps);
        Pass p;
        ovik_encoder *h = p.h();
        h->param.i_fps_num = 25;
        h->param.i_fps_den = 1;
        h->param.rc.i_method = OVIK_RC_ABR;
        h->param.rc.i_bitrate = kbps;
        h->param.rc.i_qpmin = 0;
        h->param.rc.i_qpmax = 51;
        ASSERT_EQ(p.open_reading(first_pass(p, 40)), 0) << all_log();
        const ovik_ratecontrol *rc = h->rc;
        ASSERT_TRUE(rc->b_2pass);
        const double budget = kbps * 1000.0 * 40 / 25;
        EXPECT_NEAR(planned_bits(rc) / budget, 1.0, 0.01) << all_log();
        // I frames are planned finer than the P frames beside them, and every
        // entry knows the bits planned before it.
        EXPECT_LT(rc->p_entries[10].new_qscale, rc->p_entries[11].new_qscale);
        double before = 0;
        for (int i = 0; i < 40; i++) {
            EXPECT_EQ(rc->p_entries[i].expected_bits, (uint64_t)before) << i;
            before += qscale2bits(&rc->p_entries[i], rc->p_entries[i].new_qscale);
        }
    }
}

TEST(SecondPass, BitrateBelowTheFixedBitsIsRefused)
{
    Pass p;
    ovik_encoder *h = p.h();
    h->param.i_fps_num = 25;
    h->param.i_fps_den = 1;
    h->param.rc.i_method = OVIK_RC_ABR;
    h->param.rc.i_bitrate = 2; // 2 kbit/s is 80 bits a frame, below the 120 misc bits
    EXPECT_EQ(p.open_reading(first_pass(p, 20)), -1);
    EXPECT_TRUE(logged("0:requested bitrate is too low. estimated minimum is 3 kbps\n")) << all_log();
    EXPECT_EQ(h->rc, nullptr);
}

namespace {

// The plan played through the buffer in display order, each frame interval
// adding maxrate / fps and the fill held inside 0..size: the fill after each
// frame, and the lowest it would have reached before being held at empty.
std::vector<double> planned_fills(const ovik_ratecontrol *rc, double init, double *lowest)
{
    std::vector<double> fills;
    double fill = rc->buffer_size * init;
    *lowest = fill;
    for (int i = 0; i < rc->num_entries; i++) {
        fill += rc->buffer_rate - qscale2bits(&rc->p_entries[i], rc->p_entries[i].new_qscale);
        *lowest = std::min(*lowest, fill);
        fill = std::clamp(fill, 0.0, rc->buffer_size);
        fills.push_back(fill);
    }
    return fills;
}

} // namespace

TEST(SecondPass, VbvPlanNeverRunsTheBufferDry)
{
    // 150 kbit/s with an I frame every 10 frames, those after the first coded
    // by the first pass with 60000 texture bits at QP 26: a plan for the
    // bitrate alone gives them more than the buffer holds. Under VBV they are planned coarser, the
    // buffer stays above empty, and every entry expects the fill the plan
    // leaves after it. The buffer of the plan without VBV is the same one.
    struct Case {
        int maxrate, bufsize;
    } cases[] = {{150, 18}, {150, 24}, {200, 24}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.maxrate) + "/" + std::to_string(c.bufsize));
        double lowest[2];
        double size = 0, rate = 0;
        for (int b_vbv = 1; b_vbv >= 0; b_vbv--) {
            Pass p;
            ovik_encoder *h = p.h();
            h->param.i_fps_num = 25;
            h->param.i_fps_den = 1;
            h->param.rc.i_method = OVIK_RC_ABR;
            h->param.rc.i_bitrate = 150;
            h->param.rc.f_vbv_init = 0.9f;
            h->param.rc.i_vbv_maxrate = c.maxrate;
            h->param.rc.i_vbv_bufsize = b_vbv ? c.bufsize : 0;
            ASSERT_EQ(p.open_reading(first_pass(p, 40, 60000)), 0) << all_log();
            ovik_ratecontrol *rc = h->rc;
            ASSERT_EQ(rc->b_vbv, b_vbv);
            if (b_vbv) {
                size = rc->buffer_size;
                rate = rc->buffer_rate;
            } else {
                rc->buffer_size = size;
                rc->buffer_rate = rate;
            }
            const std::vector<double> fills = planned_fills(rc, 0.9, &lowest[b_vbv]);
            for (int i = 0; b_vbv && i < 40; i++)
                EXPECT_NEAR(rc->p_entries[i].expected_vbv, fills[i], 1e-6 * size) << i;
        }
        EXPECT_LT(lowest[0], 0.0);
        EXPECT_GE(lowest[1], 0.0);
    }
}

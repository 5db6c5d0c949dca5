// Frame types from the key-frame interval and the B-frame limit: queues of
// requested types in, the types the decision gives them and its warnings out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "encoder/lookahead_threads.h"
#include "encoder/ratecontrol.h"
#include "encoder/slicetype.h"
#include "support/rng.h"
#include "support/y4m_clip.h"

namespace {

std::vector<std::string> g_log;
void capture(void *, int level, const char *fmt, va_list args)
{
    char buf[256];
    vsnprintf(buf, sizeof buf, fmt, args);
    g_log.push_back(std::to_string(level) + ":" + buf);
}

// Letters of the frame types: A automatic, D IDR, I, P, R reference B, B.
const char k_letters[] = "ADIPRB";

std::string types_of(ovik_frame *const *list, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += k_letters[list[i]->i_type];
    return s;
}

} // namespace

TEST(SliceType, OneDecisionOverAQueue)
{
    struct Case {
        const char *in; // requested types, display numbers from first_frame on
        int first_frame;
        int last_idr;
        int keyint;
        int bframes;
        const char *out; // the types after one decision (frames after the closing one untouched)
        int warnings;
        int frame_num_reset;
        int b_no_reference; // nothing kept to predict from (else: one reference once an IDR frame was coded)
    } cases[] = {
        {"A", 0, -1, 1, 0, "D", 0, 1},           // keyint 1: every frame IDR
        {"AAA", 0, -250, 250, 0, "DAA", 0, 1},   // the first frame of an encode
        {"AAA", 1, 0, 250, 0, "PAA", 0, 0},      // one frame per decision without B frames
        {"AAA", 3, 0, 3, 0, "DAA", 0, 1},        // the interval reached
        {"IAA", 3, 0, 3, 0, "IAA", 1, 0},        // forced I at the interval: kept, with a warning
        {"AAAA", 1, 0, 250, 2, "BBPA", 0, 0},    // a run of B frames closed by P
        {"AA", 1, 0, 250, 3, "BP", 0, 0},        // the queue ends the run
        {"ADA", 1, 0, 250, 2, "PDA", 0, 0},      // a run cannot reach across an IDR frame
        {"AAAA", 1, 0, 3, 3, "BPDA", 0, 0},      // the interval inside a run
        {"RBB", 1, 0, 250, 2, "BBP", 1, 0},      // B beyond the limit becomes P; reference B coded as B
        {"B", 1, 0, 250, 0, "P", 1, 0},          // no B frames allowed
        {"PAA", 1, 0, 250, 2, "PAA", 0, 0},      // a forced P closes at once
        // The stream begins with an IDR frame, whatever was forced.
        {"PAA", 0, -250, 250, 2, "DAA", 1, 1},
        {"BAA", 0, -250, 250, 2, "DAA", 1, 1},
        {"IAA", 0, -250, 250, 0, "DAA", 1, 1},
        // Nothing to predict from: IDR instead of P or B, while I stays.
        {"PA", 1, 0, 1, 0, "DA", 1, 1, 1},
        {"RB", 1, 0, 1, 2, "DB", 1, 1, 1},
        {"AA", 4, 0, 250, 2, "DA", 0, 1, 1},
        {"IA", 1, 0, 1, 0, "IA", 1, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        std::unique_ptr<ovik_encoder> h(new ovik_encoder());
        ovik_param_default(&h->param);
        h->param.pf_log = capture;
        h->param.i_keyint = c.keyint;
        h->param.i_bframes = c.bframes;
        h->param.i_b_adapt = 0; // the interval alone: no half-resolution planes here
        h->param.b_pre_scenecut = 0;
        h->frames.i_last_idr = c.last_idr;
        ovik_frame ref{};
        if (c.last_idr >= 0 && !c.b_no_reference)
            h->frames.reference[0] = &ref;
        h->i_frame_num = 9;
        const int n = (int)strlen(c.in);
        std::vector<ovik_frame> frames(n);
        for (int i = 0; i < n; i++) {
            frames[i].i_type = (int)(strchr(k_letters, c.in[i]) - k_letters);
            frames[i].i_frame = c.first_frame + i;
            h->frames.next[i] = &frames[i];
        }
        g_log.clear();
        ovik_slicetype_decide(h.get());
        EXPECT_EQ(types_of(h->frames.next, n), c.out);
        EXPECT_EQ((int)g_log.size(), c.warnings);
        EXPECT_EQ(h->i_frame_num, c.frame_num_reset ? 0 : 9);
    }
}

TEST(SliceType, WarningTexts)
{
    std::unique_ptr<ovik_encoder> h(new ovik_encoder());
    ovik_param_default(&h->param);
    h->param.pf_log = capture;
    h->param.i_keyint = 2;
    h->param.i_bframes = 0;
    h->param.i_b_adapt = 0;
    h->param.b_pre_scenecut = 0;
    h->frames.i_last_idr = 0;
    ovik_frame ref{};
    h->frames.reference[0] = &ref;
    ovik_frame f{};
    f.i_type = OVIK_TYPE_B;
    f.i_frame = 2;
    h->frames.next[0] = &f;
    g_log.clear();
    ovik_slicetype_decide(h.get());
    ASSERT_EQ(g_log.size(), 2u);
    EXPECT_EQ(g_log[0], "1:specified frame type (5) is not compatible with keyframe interval\n");
    EXPECT_EQ(g_log[1], "1:specified frame type is not compatible with max B-frames\n");
    EXPECT_EQ(f.i_type, OVIK_TYPE_P);

    f.i_type = OVIK_TYPE_P;
    h->frames.reference[0] = nullptr;
    g_log.clear();
    ovik_slicetype_decide(h.get());
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0], "1:specified frame type (3) of frame 2 needs a reference frame: coded as IDR\n");
    f.i_type = OVIK_TYPE_I;
    f.i_frame = 0;
    h->frames.i_last_idr = -2;
    g_log.clear();
    ovik_slicetype_decide(h.get());
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0], "1:specified frame type (2) of frame 0 needs an IDR frame before it: coded as IDR\n");
    EXPECT_EQ(f.i_type, OVIK_TYPE_IDR);
}

// ---- The look-ahead ----
// A real encoder context (opened as an all-intra encode, the only kind the
// open takes so far) whose frame-type settings are then changed, with frames
// made for those settings. Costs are either planted in the frames' caches (the
// decision then never searches) or computed from real half-resolution planes.
namespace {

struct Lookahead {
    ovik_encoder *h = nullptr;
    std::vector<ovik_frame *> frames;
    std::vector<std::string> log;

    static void capture_log(void *priv, int level, const char *fmt, va_list args)
    {
        char buf[512];
        vsnprintf(buf, sizeof buf, fmt, args);
        static_cast<Lookahead *>(priv)->log.push_back(std::to_string(level) + ":" + buf);
    }

    Lookahead(int width, int height, void (*tune)(ovik_param *))
    {
        ovik_param p;
        ovik_param_default(&p);
        p.i_width = width;
        p.i_height = height;
        p.i_threads = 1;
        p.b_cabac = 0;
        p.analyse.i_subme = 5;
        p.i_keyint = 1;
        p.i_bframes = 0;
        p.rc.i_method = OVIK_RC_CQP;
        p.i_log_level = OVIK_LOG_NONE;
        h = ovik_encoder_open(&p);
        if (!h)
            return;
        // The settings under test, as validated ones would be.
        ovik_param *q = &h->param;
        q->i_keyint = 250;
        q->i_keyint_min = 25;
        q->i_scenecut = 40;
        q->b_pre_scenecut = 0;
        q->i_bframes = 3;
        q->i_b_adapt = 1;
        q->i_b_bias = 0;
        q->rc.i_method = OVIK_RC_CRF; // rate control searches ahead as well
        q->pf_log = capture_log;
        q->p_log_private = this;
        q->i_log_level = OVIK_LOG_DEBUG;
        tune(q);
        h->frames.b_have_lowres = 1;
        h->frames.i_last_idr = 0;
    }
    ~Lookahead()
    {
        if (h) {
            // The frames are the test's, not the encoder's.
            h->frames.next[0] = nullptr;
            h->frames.last_nonb = nullptr;
            h->frames.reference[0] = nullptr;
            ovik_encoder_close(h);
        }
        for (ovik_frame *f : frames)
            ovik_frame_delete(f);
    }

    // A frame with display number i_frame whose half-resolution planes are
    // built from a luma plane given by value(x, y); chroma is flat.
    template <typename F>
    ovik_frame *frame(int i_frame, F value)
    {
        ovik_frame *f = ovik_frame_new(h);
        frames.push_back(f);
        ovik_picture pic;
        ovik_picture_alloc(&pic, OVIK_CSP_I420, h->param.i_width, h->param.i_height);
        for (int y = 0; y < h->param.i_height; y++)
            for (int x = 0; x < h->param.i_width; x++)
                pic.plane[0][y * pic.i_stride[0] + x] = (uint8_t)value(x, y);
        memset(pic.plane[1], 128, (size_t)pic.i_stride[1] * h->param.i_height / 2);
        memset(pic.plane[2], 128, (size_t)pic.i_stride[2] * h->param.i_height / 2);
        ovik_frame_copy_picture(h, f, &pic);
        ovik_picture_clean(&pic);
        ovik_frame_init_lowres(h, f);
        f->i_frame = i_frame;
        return f;
    }
    ovik_frame *flat_frame(int i_frame)
    {
        return frame(i_frame, [](int, int) { return 100; });
    }

    // frames[0] the anchor at display number first - 1, then n queued frames.
    std::vector<ovik_frame *> queue(int first, int n)
    {
        std::vector<ovik_frame *> q;
        h->frames.last_nonb = flat_frame(first - 1);
        h->frames.last_nonb->i_type = OVIK_TYPE_P;
        h->frames.reference[0] = h->frames.last_nonb; // the anchor is kept for prediction
        h->frames.reference[1] = nullptr;
        q.push_back(h->frames.last_nonb);
        for (int i = 0; i < n; i++) {
            q.push_back(flat_frame(first + i));
            h->frames.next[i] = q.back();
        }
        h->frames.next[n] = nullptr;
        return q;
    }

    std::string types(int n) const { return types_of(h->frames.next, n); }
    int num_mbs() const
    {
        const int w = h->sps->i_mb_width, hh = h->sps->i_mb_height;
        return w > 2 && hh > 2 ? (w - 2) * (hh - 2) : w * hh;
    }
};

} // namespace

TEST(Lookahead, SceneCutThresholdFallsWithTheDistanceFromTheKeyFrame)
{
    // Scene cut 40, key interval 250, minimum 25: tmax 0.4, tmin 0.01.
    struct Case {
        int gop;
        double bias;
        int type; // at the cut
    } cases[] = {{5, 0.0025, OVIK_TYPE_I}, {20, 0.008, OVIK_TYPE_I}, {100, 0.14, OVIK_TYPE_IDR}};
    const int icost = 100000;
    for (const Case &c : cases) {
        const double threshold = (1.0 - c.bias) * icost;
        for (int above = 0; above < 2; above++) {
            SCOPED_TRACE(testing::Message() << "gop " << c.gop << (above ? " above" : " below"));
            // Without adaptive B frames the analysis only looks for the cut.
            Lookahead la(96, 96, [](ovik_param *p) {
                p->b_pre_scenecut = 1;
                p->i_b_adapt = 0;
            });
            ASSERT_TRUE(la.h);
            std::vector<ovik_frame *> q = la.queue(c.gop, 3);
            const int pcost = above ? (int)threshold + 2 : (int)threshold - 2;
            q[1]->i_lowres_cost[0][0] = icost;
            q[1]->i_lowres_cost[1][0] = pcost;
            q[1]->i_intra_mb_count[1] = 7;
            ovik_slicetype_decide(la.h);
            EXPECT_EQ(q[1]->i_type, above ? c.type : OVIK_TYPE_B);
            if (above) {
                char line[200];
                snprintf(line, sizeof line,
                         "3:scene cut at %d Icost:%d Pcost:%d ratio:%.4f bias:%.4f gop:%d (imb:7 pmb:%d)\n", c.gop,
                         icost, pcost, 1.0 - (double)pcost / icost, (double)(float)c.bias, c.gop,
                         la.num_mbs() - 7);
                ASSERT_EQ(la.log.size(), 1u);
                EXPECT_EQ(la.log[0], line);
            } else {
                EXPECT_TRUE(la.log.empty());
            }
        }
    }
}

TEST(Lookahead, FastDecisionFromPlantedCosts)
{
    // Costs per block of the planted arrangements; frames 1..6 queued, up to
    // 3 B frames. The default costs make B frames pay everywhere.
    struct Case {
        const char *what;
        int c1b1, c1p0, c2p0, c2p1; // per block
        int imb2; // intra blocks of frames[2] predicted from frames[0]
        int p3, imb3, p4; // P costs of frames[3], [4] from frames[0], per block
        const char *types;
    } cases[] = {
        {"B pays and later P frames stay cheap", 10, 30, 30, 40, 0, 60, 0, 60, "BBBPAA"},
        {"two P frames cheaper than B and P", 40, 20, 20, 30, 0, 60, 0, 60, "PAAAAA"},
        {"frames[2] mostly intra", 10, 30, 30, 40, 9, 60, 0, 60, "PAAAAA"},
        {"frames[3] too dear as P: frames[2] closes", 10, 30, 30, 40, 0, 251, 0, 60, "BPAAAA"},
        {"frames[3] a third intra", 10, 30, 30, 40, 0, 60, 6, 60, "BPAAAA"},
        {"frames[4] too dear as P: frames[3] closes", 10, 30, 30, 40, 0, 60, 0, 201, "BBPAAA"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Lookahead la(96, 96, [](ovik_param *) {});
        ASSERT_TRUE(la.h);
        const int n = la.num_mbs(); // 16
        std::vector<ovik_frame *> q = la.queue(1, 6);
        q[1]->i_lowres_cost[1][1] = c.c1b1 * n;
        q[1]->i_lowres_cost[1][0] = c.c1p0 * n;
        q[2]->i_lowres_cost[1][0] = c.c2p0 * n;
        q[2]->i_lowres_cost[2][0] = c.c2p1 * n;
        q[2]->i_intra_mb_count[2] = c.imb2;
        q[3]->i_lowres_cost[3][0] = c.p3 * n;
        q[3]->i_intra_mb_count[3] = c.imb3;
        q[4]->i_lowres_cost[4][0] = c.p4 * n;
        ovik_slicetype_decide(la.h);
        EXPECT_EQ(la.types(6), c.types);
    }
}

TEST(Lookahead, FastDecisionThresholdsByRunLength)
{
    // B bias 0: a P cost above 250, 200, 150, 100, 50 per block for j = 2..6
    // and 30 from j = 7 on ends the run before frames[j + 1].
    const int thresholds[] = {0, 0, 250, 200, 150, 100, 50, 30, 30};
    for (int j = 2; j <= 8; j++)
        for (int above = 0; above < 2; above++) {
            SCOPED_TRACE(testing::Message() << "j " << j << (above ? " above" : " at"));
            Lookahead la(96, 96, [](ovik_param *p) { p->i_bframes = 8; });
            ASSERT_TRUE(la.h);
            const int n = la.num_mbs();
            std::vector<ovik_frame *> q = la.queue(1, 10);
            q[1]->i_lowres_cost[1][1] = 0;
            q[1]->i_lowres_cost[1][0] = 100;
            q[2]->i_lowres_cost[1][0] = 100;
            q[2]->i_lowres_cost[2][0] = 0;
            for (int k = 3; k <= 9; k++)
                q[k]->i_lowres_cost[k][0] = k == j + 1 ? thresholds[j] * n + above : 0;
            ovik_slicetype_decide(la.h);
            std::string want(10, 'A');
            if (above) {
                want.replace(0, (size_t)j, std::string((size_t)j - 1, 'B') + "P");
            } else {
                want.replace(0, 9, "BBBBBBBBP");
            }
            EXPECT_EQ(la.types(10), want);
        }
}

TEST(Lookahead, IntraPenaltyAddsAnEighthPerIntraBlock)
{
    Lookahead la(96, 96, [](ovik_param *) {});
    ASSERT_TRUE(la.h);
    std::vector<ovik_frame *> q = la.queue(1, 2);
    ovik_analysis a;
    ASSERT_EQ(ovik_lowres_context_init(la.h, &a), 0);
    q[2]->i_lowres_cost[2][0] = 1000;
    q[2]->i_intra_mb_count[2] = 8; // of 16 inner blocks
    EXPECT_EQ(ovik_slicetype_frame_cost(la.h, &a, q.data(), 0, 2, 2, 0), 1000);
    EXPECT_EQ(ovik_slicetype_frame_cost(la.h, &a, q.data(), 0, 2, 2, 1), 1000 + 1000 * 8 / 128);
}

// The path search against every admissible run of types, costed from the
// same planted caches: its first run of B frames is the cheapest one's.
TEST(Lookahead, PathSearchFindsTheCheapestTypes)
{
    for (int trial = 0; trial < 40; trial++) {
        SCOPED_TRACE(trial);
        test_rng rng(1234 + trial);
        const int bframes = 1 + trial % 3;
        const int queued = 4 + trial % 5;
        static int s_bframes;
        s_bframes = bframes;
        Lookahead la(96, 96, [](ovik_param *p) {
            p->i_b_adapt = 2;
            p->i_bframes = s_bframes;
        });
        ASSERT_TRUE(la.h);
        std::vector<ovik_frame *> q = la.queue(1, queued);
        for (int k = 1; k <= queued; k++)
            for (int i = 0; i <= bframes + 1; i++)
                for (int j = 0; j <= bframes + 1; j++)
                    q[k]->i_lowres_cost[i][j] = j ? rng.range(1000, 59999) : rng.range(20000, 89999);

        // Every run of types of frames 1..L ending in P, no run of B frames
        // longer than the limit; the cheapest one's leading B frames.
        const int L = queued - 2;
        const int max_b = std::min(bframes, queued - 1);
        int64_t best = INT64_MAX;
        int best_b = 0;
        for (uint32_t bits = 0; L > 0 && bits < (1u << (L - 1)); bits++) {
            // bit k set: frame k + 1 is B; frame L is P
            int64_t cost = 0;
            int cur = 0, run = 0, ok = 1, lead = -1;
            for (int k = 1; k <= L; k++) {
                const bool is_b = k < L && (bits >> (k - 1) & 1);
                if (is_b) {
                    if (++run > max_b)
                        ok = 0;
                    continue;
                }
                if (lead < 0)
                    lead = run;
                cost += q[k]->i_lowres_cost[k - cur][0];
                for (int m = cur + 1; m < k; m++)
                    cost += q[m]->i_lowres_cost[m - cur][k - m];
                cur = k;
                run = 0;
            }
            if (ok && cost < best) {
                best = cost;
                best_b = lead;
            }
        }
        ovik_slicetype_decide(la.h);
        std::string want = std::string((size_t)best_b, 'B') + "P";
        want += std::string((size_t)queued - want.size(), 'A');
        if (L <= 0)
            want = "P" + std::string((size_t)queued - 1, 'A');
        EXPECT_EQ(la.types(queued), want);
    }
}

TEST(Lookahead, PathSearchStopsTheRunAtASceneCut)
{
    Lookahead la(96, 96, [](ovik_param *p) {
        p->i_b_adapt = 2;
        p->b_pre_scenecut = 1;
        p->i_bframes = 3;
    });
    ASSERT_TRUE(la.h);
    std::vector<ovik_frame *> q = la.queue(30, 8);
    for (int k = 1; k <= 8; k++)
        for (int i = 0; i <= 4; i++)
            for (int j = 0; j <= 4; j++)
                q[k]->i_lowres_cost[i][j] = j ? 10 : 1000 + 10 * i; // B frames nearly free
    for (int k = 1; k <= 8; k++)
        q[k]->i_lowres_cost[0][0] = 5000;
    q[3]->i_lowres_cost[3][0] = 5000; // frame 32 as costly as intra from frames[0]
    ovik_slicetype_decide(la.h);
    EXPECT_EQ(la.types(8), "BPDAAAAA");
}

TEST(Lookahead, ForcedTypesStay)
{
    Lookahead la(96, 96, [](ovik_param *) {});
    ASSERT_TRUE(la.h);
    std::vector<ovik_frame *> q = la.queue(1, 5);
    q[1]->i_lowres_cost[1][1] = 0;
    q[1]->i_lowres_cost[1][0] = 100;
    q[2]->i_lowres_cost[1][0] = 100;
    q[2]->i_lowres_cost[2][0] = 0;
    q[3]->i_lowres_cost[3][0] = 0;
    q[4]->i_lowres_cost[4][0] = 0;
    q[3]->i_type = OVIK_TYPE_P;
    ovik_slicetype_decide(la.h);
    EXPECT_EQ(la.types(5), "BBPAA");
}

// Intra costs on real planes: a flat frame is predicted exactly (5 per block
// for the mode); the score covers the inner blocks, or all of a frame of at
// most two blocks a side, and row costs (with a VBV buffer) every block, but
// none in a frame that small: its rows then cost nothing.
TEST(Lookahead, IntraCostsOverTheBlocksThatCount)
{
    struct Case {
        int w, h, vbv;
    } cases[] = {{96, 96, 0}, {96, 96, 1000}, {32, 32, 1000}, {48, 32, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " vbv " << c.vbv);
        static int s_vbv;
        s_vbv = c.vbv;
        Lookahead la(c.w, c.h, [](ovik_param *p) { p->rc.i_vbv_bufsize = s_vbv; });
        ASSERT_TRUE(la.h);
        ovik_frame *f = la.flat_frame(0);
        ovik_frame *frames[1] = {f};
        ovik_analysis a;
        ASSERT_EQ(ovik_lowres_context_init(la.h, &a), 0);
        const int mw = la.h->sps->i_mb_width, mh = la.h->sps->i_mb_height;
        EXPECT_EQ(ovik_slicetype_frame_cost(la.h, &a, frames, 0, 0, 0, 0), 5 * la.num_mbs());
        EXPECT_TRUE(f->b_intra_cost_done);
        if (c.vbv)
            for (int y = 0; y < mh; y++)
                EXPECT_EQ(f->i_row_cost[0][0][y], mw > 2 && mh > 2 ? 5 * mw : 0);
        else
            EXPECT_EQ(f->i_row_cost[0][0][0], -1);

        // A textured frame: the score is the sum of the kept block costs.
        ovik_frame *g = la.frame(1, [](int x, int y) { return (x * 7 + y * 13 + (x * y) % 11) & 255; });
        frames[0] = g;
        const int score = ovik_slicetype_frame_cost(la.h, &a, frames, 0, 0, 0, 0);
        int sum = 0;
        for (int y = 0; y < mh; y++)
            for (int x = 0; x < mw; x++)
                if ((mw <= 2 || mh <= 2) || (x > 0 && x < mw - 1 && y > 0 && y < mh - 1))
                    sum += g->i_mb_intra_cost[x + y * mw];
        EXPECT_EQ(score, sum);
        EXPECT_GT(score, 5 * la.num_mbs());
    }
}

// ---- Real clips: half-resolution frames of the sample clip ----
namespace {

// The luma planes of a YUV4MPEG2 file of 4:2:0 frames.
struct Clip {
    int w = 0, h = 0;
    std::vector<std::vector<uint8_t>> luma;
};

// The luma planes of a clip.
Clip read_clip(const std::string &path)
{
    const test_clip t = test_read_y4m(path);
    Clip c;
    c.w = t.width;
    c.h = t.height;
    for (const std::vector<uint8_t> &f : t.frames)
        c.luma.emplace_back(f.begin(), f.begin() + (ptrdiff_t)c.w * c.h);
    return c;
}

// Runs the decision over the clip the way the pipeline feeds it: a queue of
// `delay` frames, each decision's closing frame first becoming the anchor.
// Returns the types by display number as letters.
// With b_ahead, each decision's costs are first taken ahead the way the
// encoder does at the call before: on the queue without the frame queued
// last (on the same queue once the clip is all queued).
std::string decide_clip(Lookahead &la, const Clip &clip, int delay, std::vector<ovik_frame *> *all,
                        bool b_ahead = false)
{
    ovik_encoder *h = la.h;
    const int n = (int)clip.luma.size();
    std::vector<ovik_frame *> src(n);
    for (int i = 0; i < n; i++)
        src[i] = la.frame(i, [&](int x, int y) { return clip.luma[i][y * clip.w + x]; });
    *all = src;

    h->frames.i_last_idr = -h->param.i_keyint;
    h->frames.last_nonb = nullptr;
    int fed = 0, queued = 0;
    std::string types;
    while ((int)types.size() < n) {
        while (fed < n && queued <= delay) {
            h->frames.next[queued++] = src[fed++];
            h->frames.next[queued] = nullptr;
        }
        if (b_ahead) {
            const bool b_later = queued == delay + 1;
            if (b_later)
                h->frames.next[queued - 1] = nullptr;
            ovik_slicetype_costs_ahead(h);
            if (b_later)
                h->frames.next[queued - 1] = src[fed - 1];
        }
        ovik_slicetype_decide(h);
        int k = 0;
        while (h->frames.next[k] && OVIK_IS_TYPE_B(h->frames.next[k]->i_type))
            k++;
        ovik_frame *closing = h->frames.next[k];
        if (closing->i_type == OVIK_TYPE_IDR)
            h->frames.i_last_idr = closing->i_frame;
        h->frames.last_nonb = h->frames.reference[0] = closing;
        for (int i = 0; i <= k; i++) // the B frames, then the frame after them: display order
            types += k_letters[h->frames.next[i]->i_type];
        int j = 0;
        for (; h->frames.next[j + k + 1]; j++)
            h->frames.next[j] = h->frames.next[j + k + 1];
        h->frames.next[j] = nullptr;
        queued = j;
    }
    return types;
}

} // namespace

TEST(Lookahead, SampleClipCutAndBFramePlacement)
{
    const Clip clip = read_clip(std::string(OVIK_TEST_DATA) + "/launch_qcif_cut_48f.y4m");
    ASSERT_EQ(clip.luma.size(), 48u);
    for (int b_adapt = 1; b_adapt <= 2; b_adapt++) {
        SCOPED_TRACE(testing::Message() << "b-adapt " << b_adapt);
        static int s_adapt;
        s_adapt = b_adapt;
        // Two-second key interval. (With the default interval of 250 and
        // minimum 25 this cut, 24 frames after the key frame, is just missed:
        // its P cost is 0.977 of its intra cost, the threshold there 0.990.)
        Lookahead la(clip.w, clip.h, [](ovik_param *p) {
            p->i_keyint = 48;
            p->i_keyint_min = 12;
            p->i_b_adapt = s_adapt;
            p->b_pre_scenecut = 1;
        });
        ASSERT_TRUE(la.h);
        std::vector<ovik_frame *> all;
        const int delay = b_adapt == 2 ? 12 : 3;
        const std::string types = decide_clip(la, clip, delay, &all);

        // The first frame is IDR, so is the cut at frame 24, and no other frame.
        EXPECT_EQ(types[0], 'D') << types;
        EXPECT_EQ(types[24], 'D') << types;
        for (int i = 1; i < 48; i++) {
            if (i != 24) {
                EXPECT_TRUE(types[i] == 'P' || types[i] == 'B') << i << " in " << types;
            }
        }
        // The static wide shot carries B frames, no run is longer than the
        // limit, and the frame before the cut closes its run.
        EXPECT_NE(types.substr(1, 23).find('B'), std::string::npos) << types;
        EXPECT_EQ(types.find("BBBB"), std::string::npos) << types;
        EXPECT_EQ(types[23], 'P') << types;

        // The debug line names the cut.
        bool found = false;
        for (const std::string &l : la.log)
            found |= l.rfind("3:scene cut at 24 ", 0) == 0;
        EXPECT_TRUE(found);

        // The cut frame's prediction from the frame before it costs about
        // as much as intra; frames inside a shot much less.
        EXPECT_GE(all[24]->i_lowres_cost[1][0] * 10, all[24]->i_lowres_cost[0][0] * 9);
        ovik_analysis a;
        ASSERT_EQ(ovik_lowres_context_init(la.h, &a), 0);
        ovik_frame *pair[2] = {all[10], all[11]};
        EXPECT_LT(ovik_slicetype_frame_cost(la.h, &a, pair, 0, 1, 1, 0) * 2,
                  ovik_slicetype_frame_cost(la.h, &a, pair + 1, 0, 0, 0, 0));
    }
}

// The path search on real costs: its first run equals the cheapest
// admissible run of types over the same frames, every arrangement costed by
// the estimator.
TEST(Lookahead, PathSearchOnRealFramesIsTheCheapest)
{
    const Clip clip = read_clip(std::string(OVIK_TEST_DATA) + "/launch_qcif_cut_48f.y4m");
    ASSERT_EQ(clip.luma.size(), 48u);
    int windows_with_b = 0;
    for (int first : {3, 7, 30}) {
        SCOPED_TRACE(first);
        Lookahead la(clip.w, clip.h, [](ovik_param *p) {
            p->i_b_adapt = 2;
            p->i_bframes = 2;
        });
        ASSERT_TRUE(la.h);
        const int queued = 8;
        std::vector<ovik_frame *> q;
        for (int i = 0; i <= queued; i++) {
            const int d = first - 1 + i;
            q.push_back(la.frame(d, [&](int x, int y) { return clip.luma[d][y * clip.w + x]; }));
        }
        la.h->frames.i_last_idr = first <= 24 ? 0 : 24;
        la.h->frames.last_nonb = la.h->frames.reference[0] = q[0];
        for (int i = 0; i < queued; i++)
            la.h->frames.next[i] = q[i + 1];
        la.h->frames.next[queued] = nullptr;
        ovik_slicetype_decide(la.h);
        const std::string got = la.types(queued);

        ovik_analysis a;
        ASSERT_EQ(ovik_lowres_context_init(la.h, &a), 0);
        const int L = queued - 2, max_b = 2;
        int64_t best = INT64_MAX;
        int best_b = 0;
        for (uint32_t bits = 0; bits < (1u << (L - 1)); bits++) {
            int64_t cost = 0;
            int cur = 0, run = 0, ok = 1, lead = -1;
            for (int k = 1; k <= L && ok; k++) {
                if (k < L && (bits >> (k - 1) & 1)) {
                    ok = ++run <= max_b;
                    continue;
                }
                if (lead < 0)
                    lead = run;
                cost += ovik_slicetype_frame_cost(la.h, &a, q.data(), cur, k, k, 0);
                for (int m = cur + 1; m < k; m++)
                    cost += ovik_slicetype_frame_cost(la.h, &a, q.data(), cur, k, m, 0);
                cur = k;
                run = 0;
            }
            if (ok && cost < best) {
                best = cost;
                best_b = lead;
            }
        }
        EXPECT_EQ(got.substr(0, (size_t)best_b + 1), std::string((size_t)best_b, 'B') + "P") << got;
        windows_with_b += best_b > 0;
    }
    EXPECT_GT(windows_with_b, 0) << "the static shot takes B frames";
}

// The cost rate control asks for: the arrangement of the frame being coded
// with its first references, and its row costs handed to the reconstruction.
TEST(Lookahead, RateControlTakesTheCodedArrangement)
{
    struct Case {
        const char *what;
        int type;
        int b_following; // B frames at the head of the coding queue behind it
        int i, j; // the arrangement's cache entry
    } cases[] = {
        {"I frame: intra", OVIK_TYPE_I, 0, 0, 0},
        {"P frame right after its reference", OVIK_TYPE_P, 0, 1, 0},
        {"P frame closing two B frames", OVIK_TYPE_P, 2, 3, 0},
        {"B frame one after its past reference, three before its future one", OVIK_TYPE_B, 0, 1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Lookahead la(96, 96, [](ovik_param *p) { p->rc.i_vbv_bufsize = 1000; });
        ASSERT_TRUE(la.h);
        ovik_encoder *h = la.h;
        ovik_frame *ref0 = la.flat_frame(0), *ref1 = la.flat_frame(4), *fenc = la.flat_frame(1);
        ovik_frame *fdec = la.flat_frame(1);
        ovik_frame *bs[2] = {la.flat_frame(2), la.flat_frame(3)};
        ref0->i_poc = 0;
        ref1->i_poc = 8;
        fenc->i_poc = 2;
        fenc->i_type = c.type;
        for (int k = 0; k < c.b_following; k++) {
            bs[k]->i_type = OVIK_TYPE_B;
            h->frames.current[k] = bs[k];
        }
        h->frames.current[c.b_following] = nullptr;
        ovik_frame *const own_fenc = h->fenc, *const own_fdec = h->fdec;
        h->fenc = fenc;
        h->fdec = fdec;
        h->fref0[0] = ref0;
        h->fref1[0] = ref1;
        const int rows = h->sps->i_mb_height;
        fenc->i_lowres_cost[c.i][c.j] = 777;
        for (int y = 0; y < rows; y++)
            fenc->i_row_cost[c.i][c.j][y] = 10 + y;

        EXPECT_EQ(ovik_rc_analyse_slice(h), 777);
        EXPECT_EQ(fdec->i_lowres_cost_coded, 777);
        EXPECT_EQ(fenc->i_row_cost_coded, fenc->i_row_cost[c.i][c.j]);
        ASSERT_EQ(fdec->i_row_cost_coded, fdec->i_row_cost[c.i][c.j]);
        for (int y = 0; y < rows; y++)
            EXPECT_EQ(fdec->i_row_cost_coded[y], 10 + y);
        h->frames.current[0] = nullptr;
        h->fenc = own_fenc;
        h->fdec = own_fdec;
    }
}

// A frame of at most two blocks a side counts every block, for its intra
// cost too: a static clip of such frames has no scene cuts.
TEST(Lookahead, TinyStaticFramesAreNoSceneCuts)
{
    for (int vbv : {0, 1000}) {
        SCOPED_TRACE(vbv);
        static int s_vbv;
        s_vbv = vbv;
        Lookahead la(32, 32, [](ovik_param *p) {
            p->b_pre_scenecut = 1;
            p->i_b_adapt = 0;
            p->rc.i_vbv_bufsize = s_vbv;
        });
        ASSERT_TRUE(la.h);
        std::vector<ovik_frame *> q = la.queue(40, 3);
        ovik_slicetype_decide(la.h);
        EXPECT_EQ(la.types(3), "BBP"); // the fixed pattern, no cut
        EXPECT_EQ(q[1]->i_lowres_cost[0][0], 4 * 5);
        EXPECT_EQ(q[1]->i_lowres_cost[1][0], 0); // zero vectors predict exactly
        EXPECT_TRUE(la.log.empty());
    }
}

// At constant QP the scene-cut test alone searches ahead (frame threads
// switch it on): it leaves the frame as unsearched as it found it.
TEST(Lookahead, SceneCutTestAloneLeavesNoVectors)
{
    for (int queued : {1, 3}) {
        SCOPED_TRACE(queued);
        Lookahead la(96, 96, [](ovik_param *p) {
            p->b_pre_scenecut = 1;
            p->i_b_adapt = 0;
            p->rc.i_method = OVIK_RC_CQP;
        });
        ASSERT_TRUE(la.h);
        std::vector<ovik_frame *> q = la.queue(40, queued);
        ovik_slicetype_decide(la.h);
        EXPECT_EQ(q[1]->lowres_motion[0][0][0][0], 0x7FFF);
        EXPECT_EQ(q[1]->i_lowres_cost[1][0], -1);
    }
}

// The reconstruction of a reference takes its source's searched vectors.
TEST(Lookahead, ReferencesKeepTheSearchedVectors)
{
    Lookahead la(96, 96, [](ovik_param *) {});
    ASSERT_TRUE(la.h);
    ovik_frame *src = la.flat_frame(1), *rec = la.flat_frame(1);
    const int n = la.h->mb.i_mb_count;
    for (int i = 0; i < n; i++) {
        src->lowres_motion[0][1][i][0] = (int16_t)i;
        src->lowres_motion[0][1][i][1] = (int16_t)-i;
    }
    rec->lowres_motion[0][0][0][0] = 5; // left over from an earlier use
    ovik_lowres_keep_vectors(la.h, rec, src);
    EXPECT_EQ(rec->lowres_motion[0][0][0][0], 0x7FFF); // distance 1 never searched
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(rec->lowres_motion[0][1][i][0], i);
        ASSERT_EQ(rec->lowres_motion[0][1][i][1], -i);
    }
}

// A second pass codes the first pass's types; frames past the statistics
// come back automatic and the interval types them.
TEST(Lookahead, SecondPassTakesTheFirstPassTypes)
{
    Lookahead la(96, 96, [](ovik_param *) {});
    ASSERT_TRUE(la.h);
    ovik_rc_entry entries[3] = {};
    entries[0].i_type = SLICE_TYPE_I;
    entries[0].b_kept_as_ref = 1;
    entries[1].i_type = SLICE_TYPE_B;
    entries[2].i_type = SLICE_TYPE_P;
    ovik_ratecontrol *rc = la.h->rc;
    ovik_rc_entry *const own_entries = rc->p_entries;
    const int own_count = rc->num_entries;
    rc->p_entries = entries;
    rc->num_entries = 3;
    la.h->param.rc.b_stat_read = 1;
    std::vector<ovik_frame *> q = la.queue(1, 4);
    q[1]->i_type = OVIK_TYPE_P; // a type asked for gives way to the first pass's
    ovik_slicetype_decide(la.h);
    EXPECT_EQ(la.types(4), "BPAA");
    rc->p_entries = own_entries;
    rc->num_entries = own_count;
    la.h->param.rc.b_stat_read = 0;
}

// With frame threads the walk over the blocks runs as a wavefront on helper
// threads. It must give what one walk gives: the same costs, vectors, vector
// costs, intra costs and counts and row costs, for every arrangement, helper
// count and walk (inner blocks, or every block with row costs).
TEST(Lookahead, WavefrontWalkEqualsOneWalk)
{
    const Clip clip = read_clip(std::string(OVIK_TEST_DATA) + "/launch_qcif_cut_48f.y4m");
    ASSERT_EQ(clip.luma.size(), 48u);
    struct Arrangement {
        int p0, p1, b;
    } const arrangements[] = {{0, 0, 0}, {0, 1, 1}, {0, 3, 3}, {0, 3, 1}, {0, 3, 2}, {1, 3, 2}, {2, 3, 3}, {0, 2, 1}};
    for (int b_vbv = 0; b_vbv < 2; b_vbv++)
        for (int n_workers : {2, 3, 8}) {
            SCOPED_TRACE(testing::Message() << (b_vbv ? "row costs, " : "") << n_workers << " workers");
            Lookahead la(clip.w, clip.h, [](ovik_param *) {});
            ASSERT_TRUE(la.h);
            la.h->param.rc.i_vbv_bufsize = b_vbv ? 1000 : 0;
            ovik_analysis a;
            ASSERT_EQ(ovik_lowres_context_init(la.h, &a), 0);
            // Two copies of four frames across a pan of the clip (and its cut
            // at frame 24, for intra blocks in P frames).
            auto frames_at = [&](int first) {
                std::vector<ovik_frame *> q;
                for (int i = 0; i < 4; i++)
                    q.push_back(la.frame(i, [&](int x, int y) { return clip.luma[first + i][y * clip.w + x]; }));
                return q;
            };
            for (int first : {8, 22}) {
                std::vector<ovik_frame *> one = frames_at(first), wave = frames_at(first);
                ovik_lookahead_threads *threads = ovik_lookahead_threads_open(la.h, n_workers);
                ASSERT_TRUE(threads);
                const int i_mb_count = la.h->mb.i_mb_count, i_rows = la.h->sps->i_mb_height;
                for (const Arrangement &r : arrangements) {
                    SCOPED_TRACE(testing::Message() << "from " << first << ": (" << r.p0 << ", " << r.p1 << ", "
                                                    << r.b << ")");
                    la.h->lookahead_threads = nullptr;
                    const int c_one = ovik_slicetype_frame_cost(la.h, &a, one.data(), r.p0, r.p1, r.b, 1);
                    la.h->lookahead_threads = threads;
                    const int c_wave = ovik_slicetype_frame_cost(la.h, &a, wave.data(), r.p0, r.p1, r.b, 1);
                    la.h->lookahead_threads = nullptr;
                    EXPECT_EQ(c_one, c_wave);
                    EXPECT_GT(c_one, 0);
                    const ovik_frame *f1 = one[r.b], *fw = wave[r.b];
                    const int d0 = r.b - r.p0, d1 = r.p1 - r.b;
                    EXPECT_EQ(f1->i_lowres_cost[d0][d1], fw->i_lowres_cost[d0][d1]);
                    EXPECT_EQ(f1->i_lowres_cost_aq[d0][d1], fw->i_lowres_cost_aq[d0][d1]);
                    EXPECT_EQ(f1->i_lowres_cost[0][0], fw->i_lowres_cost[0][0]);
                    EXPECT_EQ(f1->i_intra_mb_count[d0], fw->i_intra_mb_count[d0]);
                    if (r.b == r.p1) {
                        // Intra costs of the blocks walked (the others are never written).
                        const int mw = la.h->sps->i_mb_width, edge = 1 - b_vbv;
                        for (int y = edge; y < i_rows - edge; y++)
                            for (int x = edge; x < mw - edge; x++)
                                ASSERT_EQ(f1->i_mb_intra_cost[x + y * mw], fw->i_mb_intra_cost[x + y * mw])
                                    << x << ", " << y;
                    }
                    for (int l = 0; l < 2; l++) {
                        const int d = l ? d1 : d0;
                        if (!d)
                            continue;
                        EXPECT_EQ(memcmp(f1->lowres_motion[l][d - 1], fw->lowres_motion[l][d - 1],
                                         4 * (size_t)i_mb_count),
                                  0)
                            << "vectors of list " << l;
                        EXPECT_EQ(memcmp(f1->lowres_motion_cost[l][d - 1], fw->lowres_motion_cost[l][d - 1],
                                         4 * (size_t)i_mb_count),
                                  0)
                            << "vector costs of list " << l;
                    }
                    if (b_vbv) {
                        EXPECT_NE(f1->i_row_cost[d0][d1][0], -1);
                        EXPECT_EQ(memcmp(f1->i_row_cost[d0][d1], fw->i_row_cost[d0][d1], 4 * (size_t)i_rows), 0);
                    }
                }
                ovik_lookahead_threads_close(threads);
            }
        }
}

// The costs taken ahead of a decision are the decision's own: over a real
// clip with a cut, decided with and without them, the types and everything
// the frames keep of the look-ahead (costs, vectors, intra costs and counts,
// row costs) are the same. A cost taken ahead that the decision would not
// take, or take otherwise, shows as a difference.
TEST(Lookahead, CostsTakenAheadAreTheDecisionsOwn)
{
    const Clip clip = read_clip(std::string(OVIK_TEST_DATA) + "/launch_qcif_cut_48f.y4m");
    ASSERT_EQ(clip.luma.size(), 48u);
    struct Case {
        int bframes, b_adapt, b_pre_scenecut, rc_method, b_vbv, keyint;
    } const cases[] = {
        {3, 1, 1, OVIK_RC_CRF, 0, 48}, {3, 1, 0, OVIK_RC_CRF, 0, 48}, {1, 1, 1, OVIK_RC_CRF, 0, 48},
        {2, 1, 1, OVIK_RC_CQP, 0, 48}, {3, 1, 1, OVIK_RC_ABR, 1, 48}, {3, 0, 1, OVIK_RC_CRF, 0, 48},
        {0, 1, 1, OVIK_RC_CRF, 0, 48}, {3, 1, 1, OVIK_RC_CRF, 0, 5},  {16, 1, 1, OVIK_RC_CRF, 0, 250},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "bframes " << c.bframes << " b-adapt " << c.b_adapt << " pre-scenecut "
                                        << c.b_pre_scenecut << " rc " << c.rc_method << " vbv " << c.b_vbv
                                        << " keyint " << c.keyint);
        static Case s_case;
        s_case = c;
        auto tune = [](ovik_param *p) {
            p->i_bframes = s_case.bframes;
            p->i_b_adapt = s_case.b_adapt;
            p->b_pre_scenecut = s_case.b_pre_scenecut;
            p->rc.i_method = s_case.rc_method;
            p->rc.i_vbv_bufsize = s_case.b_vbv ? 1000 : 0;
            p->i_keyint = s_case.keyint;
            p->i_keyint_min = std::min(12, s_case.keyint);
        };
        Lookahead in_turn(clip.w, clip.h, tune), ahead(clip.w, clip.h, tune);
        ASSERT_TRUE(in_turn.h && ahead.h);
        std::vector<ovik_frame *> a, b;
        for (int delay : {c.bframes, c.bframes + 3}) { // the encoder decides on the B-frame limit + 1
            SCOPED_TRACE(testing::Message() << "queue of " << delay + 1);
            const std::string types = decide_clip(in_turn, clip, delay, &a);
            EXPECT_EQ(decide_clip(ahead, clip, delay, &b, true), types);
            const int i_mb_count = in_turn.h->mb.i_mb_count, i_rows = in_turn.h->sps->i_mb_height;
            const int n_dist = std::min(c.bframes + 1, 17);
            for (size_t i = 0; i < a.size(); i++) {
                SCOPED_TRACE(testing::Message() << "frame " << i);
                const ovik_frame *x = a[i], *y = b[i];
                ASSERT_EQ(memcmp(x->i_lowres_cost, y->i_lowres_cost, sizeof x->i_lowres_cost), 0);
                ASSERT_EQ(memcmp(x->i_lowres_cost_aq, y->i_lowres_cost_aq, sizeof x->i_lowres_cost_aq), 0);
                ASSERT_EQ(memcmp(x->i_intra_mb_count, y->i_intra_mb_count, sizeof x->i_intra_mb_count), 0);
                ASSERT_EQ(x->b_intra_cost_done, y->b_intra_cost_done);
                const int mw = in_turn.h->sps->i_mb_width, edge = 1 - c.b_vbv; // blocks the walks write
                for (int my = edge; my < i_rows - edge && x->b_intra_cost_done; my++)
                    for (int mx = edge; mx < mw - edge; mx++) {
                        ASSERT_EQ(x->i_mb_intra_cost[mx + my * mw], y->i_mb_intra_cost[mx + my * mw]);
                    }
                for (int l = 0; l < 1 + (c.bframes > 0); l++)
                    for (int d = 0; d < n_dist; d++) {
                        ASSERT_EQ(x->lowres_motion[l][d][0][0] == 0x7FFF, y->lowres_motion[l][d][0][0] == 0x7FFF)
                            << "searched list " << l << " distance " << d + 1;
                        if (x->lowres_motion[l][d][0][0] == 0x7FFF)
                            continue;
                        ASSERT_EQ(memcmp(x->lowres_motion[l][d], y->lowres_motion[l][d], 4 * (size_t)i_mb_count), 0)
                            << "vectors of list " << l << " distance " << d + 1;
                        ASSERT_EQ(
                            memcmp(x->lowres_motion_cost[l][d], y->lowres_motion_cost[l][d], 4 * (size_t)i_mb_count), 0)
                            << "vector costs of list " << l << " distance " << d + 1;
                    }
                for (int d0 = 0; d0 <= n_dist; d0++)
                    for (int d1 = 0; d1 <= n_dist; d1++)
                        if (x->i_row_cost[d0][d1][0] != -1 || y->i_row_cost[d0][d1][0] != -1) {
                            ASSERT_EQ(memcmp(x->i_row_cost[d0][d1], y->i_row_cost[d0][d1], 4 * (size_t)i_rows), 0)
                                << "row costs of (" << d0 << ", " << d1 << ")";
                        }
            }
        }
    }
}

// The adaptive-quantisation offsets of a frame, shared over the same helpers
// by rows, are those of one pass over it.
TEST(Lookahead, AdaptiveQuantOnHelpersEqualsOnePass)
{
    const Clip clip = read_clip(std::string(OVIK_TEST_DATA) + "/launch_qcif_cut_48f.y4m");
    ASSERT_EQ(clip.luma.size(), 48u);
    Lookahead la(clip.w, clip.h, [](ovik_param *p) { p->rc.i_aq_mode = 1; });
    ASSERT_TRUE(la.h);
    auto frame_at = [&](int i) { return la.frame(i, [&](int x, int y) { return clip.luma[i][y * clip.w + x]; }); };
    const size_t n = (size_t)la.h->mb.i_mb_count;
    for (int n_workers : {2, 5}) {
        SCOPED_TRACE(testing::Message() << n_workers << " workers");
        ovik_frame *one = frame_at(30), *shared = frame_at(30);
        ovik_adaptive_quant_frame(la.h, one);
        la.h->lookahead_threads = ovik_lookahead_threads_open(la.h, n_workers);
        ASSERT_TRUE(la.h->lookahead_threads);
        ovik_adaptive_quant_frame(la.h, shared);
        ovik_lookahead_threads_close(la.h->lookahead_threads);
        la.h->lookahead_threads = nullptr;
        EXPECT_EQ(memcmp(one->f_mb_qp_offset, shared->f_mb_qp_offset, n * sizeof(float)), 0);
        EXPECT_EQ(memcmp(one->i_mb_inv_qscale, shared->i_mb_inv_qscale, n * sizeof(uint16_t)), 0);
        EXPECT_NE(one->f_mb_qp_offset[0], one->f_mb_qp_offset[n - 1]); // real offsets, not a flat frame's
    }
}

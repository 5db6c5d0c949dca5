// Rate control on its own records: the constant QP of every frame type and
// its zones, forced QPs, the per-macroblock sums that become a frame's mean
// QP, thread records, the qscale conversions, the VBV buffer floor, and the
// set-up's refusals and warnings.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "encoder/ratecontrol.h"

namespace {

std::vector<std::string> g_log;
void capture(void *, int level, const char *fmt, va_list args)
{
    char buf[256];
    vsnprintf(buf, sizeof buf, fmt, args);
    g_log.push_back(std::to_string(level) + ":" + buf);
}

// An encoder context with only what rate control reads, and n thread records.
struct Rc {
    std::vector<std::unique_ptr<ovik_encoder>> ctx;
    ovik_frame fenc{}, fdec{};
    int row_bits[4] = {};
    ovik_frame *current_list[4] = {};

    explicit Rc(int qp, int threads = 1, float ip = 1.4f, float pb = 1.3f)
    {
        for (int i = 0; i < threads; i++)
            ctx.emplace_back(new ovik_encoder());
        ovik_encoder *h = ctx[0].get();
        ovik_param_default(&h->param);
        h->param.pf_log = capture;
        h->param.i_threads = threads;
        h->param.rc.i_method = OVIK_RC_CQP;
        h->param.rc.i_qp_constant = qp;
        h->param.rc.f_ip_ratio = ip;
        h->param.rc.f_pb_ratio = pb;
        h->param.rc.i_aq_mode = 0;
        h->mb.i_mb_count = 8;
        h->mb.i_mb_stride = 4;
        h->sps = h->sps_array;
        h->sps->i_mb_width = 4;
        h->sps->i_mb_height = 2;
        fdec.i_row_bits_coded = row_bits;
        for (int i = 0; i < threads; i++) {
            h->thread[i] = ctx[i].get();
            ctx[i]->sps = ctx[i]->sps_array;
            *ctx[i]->sps = *h->sps;
        }
        g_log.clear();
    }
    ~Rc() { ovik_ratecontrol_delete(ctx[0].get()); }
    ovik_encoder *h() { return ctx[0].get(); }

    // The QP ovik_ratecontrol_start gives a frame of this type.
    int qp_of(int frame_type, int force_qp = 0)
    {
        ovik_encoder *e = h();
        fenc.i_type = frame_type;
        e->sh.i_type = OVIK_IS_TYPE_I(frame_type) ? SLICE_TYPE_I
                       : OVIK_IS_TYPE_B(frame_type) ? SLICE_TYPE_B
                                                    : SLICE_TYPE_P;
        e->fenc = &fenc;
        e->fdec = &fdec;
        ovik_ratecontrol_start(e, force_qp);
        return ovik_ratecontrol_qp(e);
    }
};

int plain_qp(double q)
{
    int v = (int)q;
    return v < 0 ? 0 : v > 51 ? 51 : v;
}

} // namespace

TEST(RateControl, ConstantQpByFrameType)
{
    struct Case {
        int qp;
        float ip, pb;
    } cases[] = {{26, 1.4f, 1.3f}, {0, 1.4f, 1.3f}, {1, 2.0f, 1.0f}, {51, 1.4f, 1.3f}, {30, 1.0f, 4.0f}, {20, 0.5f, 0.8f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.qp);
        Rc rc(c.qp, 1, c.ip, c.pb);
        ASSERT_EQ(ovik_ratecontrol_new(rc.h()), 0);
        // QP of I below P by 6 log2(ip), of B above P by 6 log2(pb), rounded and clipped.
        const int qi = plain_qp(c.qp - 6.0 * std::log2((double)c.ip) + 0.5);
        const int qb = plain_qp(c.qp + 6.0 * std::log2((double)c.pb) + 0.5);
        EXPECT_EQ(rc.qp_of(OVIK_TYPE_IDR), qi);
        EXPECT_EQ(rc.qp_of(OVIK_TYPE_I), qi);
        EXPECT_EQ(rc.qp_of(OVIK_TYPE_P), c.qp);
        EXPECT_EQ(rc.qp_of(OVIK_TYPE_B), qb);
        EXPECT_EQ(rc.qp_of(OVIK_TYPE_BREF), (c.qp + qb) / 2);
        EXPECT_TRUE(g_log.empty());
    }
    // The usual figures, for the record: 26 gives I 23, B 28, reference B 27.
    Rc rc(26);
    ASSERT_EQ(ovik_ratecontrol_new(rc.h()), 0);
    EXPECT_EQ(rc.qp_of(OVIK_TYPE_I), 23);
    EXPECT_EQ(rc.qp_of(OVIK_TYPE_B), 28);
    EXPECT_EQ(rc.qp_of(OVIK_TYPE_BREF), 27);
}

TEST(RateControl, ForcedQpIsPlusOneAndClipped)
{
    Rc rc(26);
    ASSERT_EQ(ovik_ratecontrol_new(rc.h()), 0);
    EXPECT_EQ(rc.qp_of(OVIK_TYPE_P, 31), 30);
    EXPECT_EQ(rc.qp_of(OVIK_TYPE_I, 31), 30);
    EXPECT_EQ(rc.qp_of(OVIK_TYPE_B, 1), 0);
    EXPECT_EQ(rc.qp_of(OVIK_TYPE_P, 80), 51);
}

TEST(RateControl, FrameMeanQpFromMacroblockSums)
{
    Rc rc(26);
    ovik_encoder *h = rc.h();
    ASSERT_EQ(ovik_ratecontrol_new(h), 0);
    rc.row_bits[0] = rc.row_bits[1] = 12345; // left from an earlier frame
    ASSERT_EQ(rc.qp_of(OVIK_TYPE_P), 26);
    EXPECT_EQ(rc.fdec.f_qp_mean_aq, 26.0f);
    // Eight macroblocks, four of them at QP 30 after adaptive offsets.
    for (int i = 0; i < 8; i++) {
        h->mb.i_mb_x = i % 4;
        h->mb.i_mb_y = i / 4;
        h->mb.i_qp = i < 4 ? 26 : 30;
        ovik_ratecontrol_mb(h, 100 + i);
    }
    h->stat.frame.i_mb_count[I_16x16] = 3;
    h->stat.frame.i_mb_count[I_4x4] = 2;
    h->stat.frame.i_mb_count[P_L0] = 1;
    h->stat.frame.i_mb_count[P_SKIP] = 2;
    ovik_ratecontrol_end(h, 8 * 1000);
    EXPECT_FLOAT_EQ(rc.fdec.f_qp_mean_rc, 26.0f);
    EXPECT_FLOAT_EQ(rc.fdec.f_qp_mean_aq, 28.0f);
    EXPECT_EQ(rc.row_bits[0], 100 + 101 + 102 + 103);
    EXPECT_EQ(rc.row_bits[1], 104 + 105 + 106 + 107);
    EXPECT_EQ(h->stat.frame.i_mb_count_i, 5);
    EXPECT_EQ(h->stat.frame.i_mb_count_p, 1);
    EXPECT_EQ(h->stat.frame.i_mb_count_skip, 2);
}

TEST(RateControl, ThreadRecordsShareThePredictors)
{
    Rc rc(26, 3);
    ovik_encoder *h = rc.h();
    h->param.rc.i_aq_mode = 1;
    ASSERT_EQ(ovik_ratecontrol_new(h), 0);
    for (int i = 1; i < 3; i++) {
        ovik_encoder *t = rc.ctx[i].get();
        ASSERT_NE(t->rc, nullptr);
        EXPECT_NE(t->rc, h->rc);
        EXPECT_EQ(t->rc->p_pred, h->rc->p_pred);
        EXPECT_EQ(t->rc->p_pred_b, h->rc->p_pred_b);
        EXPECT_NE(&t->rc->row_pred[0], &h->rc->row_pred[0]);
        EXPECT_EQ(t->mb.b_variable_qp, 1);
        EXPECT_EQ(t->rc->i_qp_constant[SLICE_TYPE_I], 23);
    }
    // The sequential state follows the coding order from context to context.
    h->rc->p_qp_sum = 7.5;
    h->rc->i_last_non_b_type = SLICE_TYPE_I;
    rc.ctx[1]->rc->cplx_sum = 3.25;
    ovik_thread_sync_ratecontrol(rc.ctx[1].get(), h, rc.ctx[2].get());
    EXPECT_EQ(rc.ctx[1]->rc->p_qp_sum, 7.5);
    EXPECT_EQ(rc.ctx[1]->rc->i_last_non_b_type, SLICE_TYPE_I);
    EXPECT_EQ(rc.ctx[2]->rc->cplx_sum, 3.25);
}

// The B frames of a run share one size predictor, fed with their bits when
// the run ends: when the frame after the B frame in coding order is no B
// frame. With frame threads that is the coding context's own list; the
// handle's list has moved on to frames other contexts are coding.
TEST(RateControl, BFramePredictorLearnsWhenItsRunEnds)
{
    ovik_frame b_next{}, p_next{}, ref1{};
    b_next.i_type = OVIK_TYPE_B;
    p_next.i_type = OVIK_TYPE_P;
    ref1.i_lowres_cost_coded = 5000;
    struct Case {
        const char *what;
        ovik_frame *own, *handle; // the frame after the B frame in each list
        bool b_run_over;
    } cases[] = {
        {"a B frame follows, the handle's list is empty", &b_next, nullptr, false},
        {"a B frame follows, the handle has a P frame", &b_next, &p_next, false},
        {"the last frame, the handle has the next run", nullptr, &b_next, true},
        {"a P frame follows, the handle has the next run", &p_next, &b_next, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rc rc(26, 2);
        ovik_encoder *h = rc.h();
        h->param.rc.i_aq_mode = 1; // macroblock QPs vary: the B predictor is kept
        ASSERT_EQ(ovik_ratecontrol_new(h), 0);
        ovik_encoder *t = rc.ctx[1].get();
        t->thread[0] = h; // every context knows the handle
        t->thread[1] = t;
        t->sh.i_type = SLICE_TYPE_B;
        t->fenc = &rc.fenc;
        t->fdec = &rc.fdec;
        t->fref1[0] = &ref1;
        t->i_ref1 = 1;
        t->frames.current[0] = c.own;
        h->frames.current[0] = c.handle;
        t->rc->i_bframes_next = 2;
        t->rc->i_bframe_bits = 3000; // the run's first B frame
        t->rc->f_qp_sum_rc = 8 * 28.0f;
        const ovik_size_predictor before = *t->rc->p_pred_b;
        ovik_ratecontrol_end(t, 5000);
        const ovik_size_predictor &after = *t->rc->p_pred_b;
        if (c.b_run_over) {
            EXPECT_DOUBLE_EQ(after.count, before.count * before.decay + 1);
            EXPECT_DOUBLE_EQ(after.coeff, before.coeff * before.decay + 4000 * qp2qscale(28) / 5000);
            EXPECT_EQ(t->rc->i_bframe_bits, 0);
        } else {
            EXPECT_EQ(after.count, before.count);
            EXPECT_EQ(after.coeff, before.coeff);
            EXPECT_EQ(t->rc->i_bframe_bits, 8000);
        }
    }
}

TEST(RateControl, SetUpMessages)
{
    struct Case {
        const char *what;
        void (*set)(ovik_param *);
        int result;
        const char *message;
    } cases[] = {
        {"vbv with cqp", [](ovik_param *p) { p->rc.i_vbv_bufsize = 1000; p->rc.i_vbv_maxrate = 1000; }, 0,
         "1:VBV is incompatible with constant QP, ignored.\n"},
        {"maxrate alone", [](ovik_param *p) { p->rc.i_vbv_maxrate = 1000; }, 0,
         "1:VBV maxrate specified, but no bufsize.\n"},
        {"tolerance", [](ovik_param *p) { p->rc.f_ratetol = 0.001f; }, 0, "1:bitrate tolerance too small, using .01\n"},
        {"stats file in no directory",
         [](ovik_param *p) {
             p->rc.b_stat_write = 1;
             p->rc.psz_stat_out = (char *)"/nonexistent/ovik.stats";
         },
         -1, "0:ratecontrol_init: can't open stats file\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rc rc(26);
        c.set(&rc.h()->param);
        EXPECT_EQ(ovik_ratecontrol_new(rc.h()), c.result);
        ASSERT_EQ(g_log.size(), 1u);
        EXPECT_EQ(g_log[0], c.message);
        EXPECT_EQ(rc.h()->mb.b_variable_qp, 0);
        if (c.result < 0) {
            EXPECT_EQ(rc.h()->rc, nullptr);
        }
    }
}

TEST(RateControl, BufferFloorAtTheHighestPeakRates)
{
    // The smallest buffer holds three frames at the peak rate; 3 x maxrate
    // must not wrap, and a floor beyond the int range stops at its end.
    const struct {
        int maxrate, fps_num, fps_den;
        const char *message;
        double buffer_size; // bits
    } cases[] = {
        {2147483647, 25, 1, "1:VBV buffer size too small, using 257698037 kbit\n", 257698037e3},
        {2147483647, 1, 2, "1:VBV buffer size too small, using 2147483647 kbit\n", 2147483647e3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        Rc rc(26);
        ovik_param *p = &rc.h()->param;
        p->rc.i_method = OVIK_RC_ABR;
        p->rc.i_bitrate = 1000;
        p->rc.i_vbv_maxrate = c.maxrate;
        p->rc.i_vbv_bufsize = 1000;
        p->i_fps_num = c.fps_num;
        p->i_fps_den = c.fps_den;
        ASSERT_EQ(ovik_ratecontrol_new(rc.h()), 0);
        ASSERT_EQ(g_log.size(), 1u);
        EXPECT_EQ(g_log[0], c.message);
        EXPECT_EQ(rc.h()->rc->buffer_size, c.buffer_size);
    }
}

TEST(RateControl, QscaleConversionsInvertEachOther)
{
    EXPECT_DOUBLE_EQ(qp2qscale(12), 0.85);
    EXPECT_DOUBLE_EQ(qp2qscale(18), 1.7);
    for (int qp = 0; qp <= 51; qp++)
        EXPECT_NEAR(qscale2qp(qp2qscale(qp)), qp, 1e-9);
}

namespace {

ovik_param zone_param(const char *zones)
{
    ovik_param p;
    ovik_param_default(&p);
    p.pf_log = capture;
    p.i_log_level = OVIK_LOG_ERROR;
    p.i_width = p.i_height = 32;
    p.b_cabac = 0;
    p.analyse.i_subme = 5;
    p.analyse.f_psy_rd = 0.0f;
    p.analyse.i_trellis = 0;
    p.i_keyint = 1;
    p.i_bframes = 0;
    p.rc.i_method = OVIK_RC_CQP;
    p.rc.i_qp_constant = 26;
    p.rc.i_aq_mode = 0;
    p.rc.psz_zones = (char *)zones;
    return p;
}

} // namespace

TEST(RateControl, ZonesMoveTheConstantQp)
{
    ovik_param p = zone_param("0,99,q=20/100,199,b=0.5,subme=1/150,159,b=2");
    g_log.clear();
    ovik_encoder *h = ovik_encoder_open(&p);
    ASSERT_NE(h, nullptr) << (g_log.empty() ? "" : g_log[0]);
    ASSERT_EQ(h->rc->i_zones, 4);
    EXPECT_EQ(h->param.rc.i_zones, 3);

    ovik_frame fenc{};
    ovik_frame *const fdec = h->fdec;
    struct Case {
        int frame, type, qp, subme;
    } cases[] = {
        {0, OVIK_TYPE_IDR, 17, 5},  // forced 20 for P: I keeps its 3 below
        {50, OVIK_TYPE_P, 20, 5},
        {99, OVIK_TYPE_B, 22, 5},
        {100, OVIK_TYPE_P, 32, 1},  // half the rate: 6 QP up, and its own parameters
        {155, OVIK_TYPE_P, 20, 5},  // the later zone wins: twice the rate, 6 down
        {160, OVIK_TYPE_I, 29, 1},
        {250, OVIK_TYPE_P, 26, 5},  // zone 0: the encoder's own parameters again
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frame);
        fenc.i_frame = c.frame;
        fenc.i_type = c.type;
        h->fenc = &fenc;
        h->fdec = fdec;
        h->sh.i_type = OVIK_IS_TYPE_I(c.type) ? SLICE_TYPE_I : OVIK_IS_TYPE_B(c.type) ? SLICE_TYPE_B : SLICE_TYPE_P;
        ovik_ratecontrol_start(h, 0);
        EXPECT_EQ(ovik_ratecontrol_qp(h), c.qp);
        EXPECT_EQ(h->param.analyse.i_subme, c.subme);
    }
    h->fenc = nullptr;
    ovik_encoder_close(h);
}

TEST(RateControl, BadZonesFailTheOpen)
{
    struct Case {
        const char *zones;
        std::vector<std::string> messages;
    } cases[] = {
        {"10,5,q=20", {"0:invalid zone: start=10 end=5\n", "0:failed to parse zones\n"}},
        {"0,10,b=0", {"0:invalid zone: bitrate_factor=0.000000\n", "0:failed to parse zones\n"}},
        {"0,10,b=nan", {"0:invalid zone: bitrate_factor=nan\n", "0:failed to parse zones\n"}},
        {"0,10,b=1e39", {"0:invalid zone: bitrate_factor=inf\n", "0:failed to parse zones\n"}},
        {"0,10/", {"0:failed to parse zones\n"}},
        {"0,10//20,30", {"0:failed to parse zones\n"}},
        {"first", {"0:invalid zone: \"first\"\n", "0:failed to parse zones\n"}},
        {"0,10,nosuchoption=1", {"0:invalid zone param: nosuchoption = 1\n", "0:failed to parse zones\n"}},
        {"0,10,subme", {"0:invalid zone param: subme = \n", "0:failed to parse zones\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.zones);
        ovik_param p = zone_param(c.zones);
        g_log.clear();
        EXPECT_EQ(ovik_encoder_open(&p), nullptr);
        std::vector<std::string> rc_lines;
        for (const std::string &l : g_log)
            if (l.find("zone") != std::string::npos)
                rc_lines.push_back(l);
        EXPECT_EQ(rc_lines, c.messages);
    }
}

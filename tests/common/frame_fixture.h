// A bare encoder context for the frame tests: parameters, sequence size,
// macroblock count and motion-compensation table, as the encoder open sets
// them; and a log sink that keeps the messages.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/common.h"
#include "support/rng.h"

namespace frame_fixture {

using Rng = test_rng; // fixed-seed: the same numbers on every platform

inline void log_to_string(void *p_private, int i_level, const char *psz_fmt, va_list args)
{
    char buf[512];
    vsnprintf(buf, sizeof(buf), psz_fmt, args);
    *static_cast<std::string *>(p_private) += buf;
}

struct FrameSetup {
    int w = 176, h = 144;
    int b_interlaced = 0;
    uint32_t cpu = 0;
    int i_subme = 6;
    int i_me = OVIK_ME_HEX;
    int i_bframes = 0;
    int i_aq_mode = 0;
    int b_lowres = 0;
    int b_mbaff = 0;
};

struct Ctx {
    ovik_encoder *h;
    std::string log;
    ovik_sps sps{};

    explicit Ctx(const FrameSetup &s)
    {
        h = static_cast<ovik_encoder *>(ovik_malloc(sizeof(ovik_encoder)));
        memset(h, 0, sizeof(*h));
        ovik_param_default(&h->param);
        h->param.cpu = s.cpu;
        h->param.i_width = s.w;
        h->param.i_height = s.h;
        h->param.b_interlaced = s.b_interlaced;
        h->param.analyse.i_subme = s.i_subme;
        h->param.analyse.i_me = s.i_me;
        h->param.i_bframes = s.i_bframes;
        h->param.rc.i_aq_mode = s.i_aq_mode;
        h->param.pf_log = log_to_string;
        h->param.p_log_private = &log;
        h->param.i_log_level = OVIK_LOG_DEBUG;
        h->frames.b_have_lowres = s.b_lowres;
        h->frames.b_have_integral = s.i_me > OVIK_ME_UMH && !s.b_interlaced; // as the encoder open sets it
        h->sh.b_mbaff = s.b_mbaff;
        h->sps = &sps;
        sps.i_mb_width = (s.w + 15) / 16;
        const int mb_h = s.b_interlaced ? 2 * ((s.h + 31) / 32) : (s.h + 15) / 16;
        sps.i_mb_height = mb_h;
        h->mb.i_mb_count = sps.i_mb_width * mb_h;
        ovik_mc_init(0, &h->mc_ops);
    }
    ~Ctx() { ovik_free(h); }
    Ctx(const Ctx &) = delete;
    Ctx &operator=(const Ctx &) = delete;
};

}  // namespace frame_fixture

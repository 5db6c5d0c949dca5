// Shared by the encoder-core tests: a zeroed context holding a parameter
// record, a log capture, and a bit reader for the parameter-set and SEI syntax.
#pragma once
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/base.h"
#include "common/common.h"
#include "support/bit_reader.h"

// Collects every message at or below the record's level.
struct LogCapture {
    std::vector<std::pair<int, std::string>> lines;

    static void callback(void *priv, int level, const char *fmt, va_list args)
    {
        char buf[4096];
        vsnprintf(buf, sizeof(buf), fmt, args);
        static_cast<LogCapture *>(priv)->lines.emplace_back(level, buf);
    }
    void attach(ovik_param *p)
    {
        p->pf_log = callback;
        p->p_log_private = this;
        p->i_log_level = OVIK_LOG_DEBUG;
    }
    bool has(int level, const std::string &text) const
    {
        for (const auto &l : lines)
            if (l.first == level && l.second == text)
                return true;
        return false;
    }
    int count(int level) const
    {
        int n = 0;
        for (const auto &l : lines)
            n += l.first == level;
        return n;
    }
    std::string all() const
    {
        std::string s;
        for (const auto &l : lines)
            s += "[" + std::to_string(l.first) + "] " + l.second;
        return s;
    }
};

// A zeroed context, as the open makes it before anything is built.
struct Context {
    ovik_encoder *h;
    Context() : h(static_cast<ovik_encoder *>(ovik_malloc(sizeof(ovik_encoder)))) { memset(h, 0, sizeof(*h)); }
    ~Context() { ovik_free(h); }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
};

// Defaults at the given size with constant QP, silent.
inline void test_param(ovik_param *p, int width, int height)
{
    ovik_param_default(p);
    p->i_width = width;
    p->i_height = height;
    p->rc.i_method = OVIK_RC_CQP;
    p->i_log_level = OVIK_LOG_NONE;
}


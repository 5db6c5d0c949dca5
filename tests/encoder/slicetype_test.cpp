// Frame types from the key-frame interval and the B-frame limit: queues of
// requested types in, the types the decision gives them and its warnings out.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "encoder/slicetype.h"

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
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        std::unique_ptr<ovik_encoder> h(new ovik_encoder());
        ovik_param_default(&h->param);
        h->param.pf_log = capture;
        h->param.i_keyint = c.keyint;
        h->param.i_bframes = c.bframes;
        h->frames.i_last_idr = c.last_idr;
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
    h->frames.i_last_idr = 0;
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
}

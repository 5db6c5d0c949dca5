#include "common/base.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sched.h>
#include <unistd.h>

TEST(Base, AlignedAllocation)
{
    // Size 0 must still give an aligned, non-null block, whereas the negative size below gives
    // null.
    for (int size : {0, 1, 15, 16, 17, 1000, 1 << 20}) {
        void *p = ovik_malloc(size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((uintptr_t)p % 16, 0u) << size;
        memset(p, 0xA5, size);
        ovik_free(p);
    }
    ovik_free(nullptr);
    EXPECT_EQ(ovik_malloc(-1), nullptr);

    // Reallocation keeps the contents.
    char *p = (char *)ovik_malloc(8);
    // Eight bytes take in the terminating NUL, so the string comparison after the move has an end.
    memcpy(p, "abcdefg", 8);
    p = (char *)ovik_realloc(p, 100000);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abcdefg");
    ovik_free(p);
}

TEST(Base, ReduceFraction)
{
    struct {
        int n, d, rn, rd;
    } cases[] = {
        {60, 24, 5, 2},   {7, 3, 7, 3},      {0, 25, 0, 25}, {25, 0, 25, 0}, {30000, 1001, 30000, 1001},
        {-60, 24, 5, -2} /* the remainder truncates, so the divisor is -12 */, {48000, 1, 48000, 1}, {INT_MIN, -1, INT_MIN, -1}, {INT_MIN, 2, INT_MIN / 2, 1},
    };
    for (auto c : cases) {
        int n = c.n, d = c.d;
        // Both arguments are changed in place. For -60/24 the remainders are -12 and then 0, so
        // dividing by -12 gives 5/-2. A zero on either side leaves the pair alone, and so does
        // INT_MIN/-1, whose quotient does not fit an int.
        ovik_reduce_fraction(&n, &d);
        EXPECT_EQ(n, c.rn) << c.n << "/" << c.d;
        EXPECT_EQ(d, c.rd) << c.n << "/" << c.d;
    }
}

TEST(Base, Clock)
{
    int64_t a = ovik_mdate();
    usleep(2000);
    int64_t b = ovik_mdate();
    // The bound only holds for a clock that counts microseconds from the Unix epoch. The sleep may
    // last longer than asked, so the difference is checked from below only.
    EXPECT_GT(a, int64_t(1600000000) * 1000000);
    EXPECT_GE(b - a, 2000);
    EXPECT_GE(ovik_cpu_num_processors(), 1);
}

TEST(Base, ProcessorCountFollowsTheAffinityMask)
{
    cpu_set_t saved, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_EQ(ovik_cpu_num_processors(), CPU_COUNT(&saved));
    int first = 0;
    // The mask just read holds at least one processor, so the search for the lowest one ends.
    while (!CPU_ISSET(first, &saved))
        first++;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof(one), &one) != 0)
        GTEST_SKIP() << "the affinity mask cannot be changed here";
    EXPECT_EQ(ovik_cpu_num_processors(), 1);
    // The narrowed mask would otherwise stay in force for the tests that run later in this
    // process.
    sched_setaffinity(0, sizeof(saved), &saved);
}

// The encoder context begins with its parameter record, which is all ovik_log reads.
struct fake_encoder {
    ovik_param param;
};

static std::string g_logged;
// Appends "level:tag:text" to g_logged, so level 1 with "m%d " adds "1:t:m1 ". Text beyond 255
// characters is cut. The tag is the private pointer handed back by the logger, which shows that it
// is passed through.
static void capture_log(void *priv, int level, const char *fmt, va_list args)
{
    char buf[256];
    vsnprintf(buf, sizeof(buf), fmt, args);
    g_logged += std::to_string(level) + ":" + (const char *)priv + ":" + buf;
}

TEST(Base, LogLevelFilter)
{
    fake_encoder enc;
    ovik_param_default(&enc.param);
    static char tag[] = "t";
    enc.param.pf_log = capture_log;
    enc.param.p_log_private = tag;
    ovik_encoder *h = reinterpret_cast<ovik_encoder *>(&enc);

    struct {
        int configured;
        const char *printed; // of levels 0..3 and 7, each logging "m<level>"
    } cases[] = {
        {OVIK_LOG_INFO, "0:t:m0 1:t:m1 2:t:m2 "},
        {OVIK_LOG_NONE, ""},
        {OVIK_LOG_ERROR, "0:t:m0 "},
        {OVIK_LOG_DEBUG, "0:t:m0 1:t:m1 2:t:m2 3:t:m3 "},
        {9, "0:t:m0 1:t:m1 2:t:m2 3:t:m3 7:t:m7 "},
    };
    for (auto c : cases) {
        enc.param.i_log_level = c.configured;
        g_logged.clear();
        // A message passes when its level is not above the configured one. Level 7 lies beyond the
        // debug level and shows up only at 9, while OVIK_LOG_NONE holds back even level 0.
        for (int level : {0, 1, 2, 3, 7})
            ovik_log(h, level, "m%d ", level);
        EXPECT_EQ(g_logged, c.printed) << c.configured;
    }
    g_logged.clear();
    ovik_log_param(&enc.param, 1, "%s=%.2f\n", "x", 0.5);
    EXPECT_EQ(g_logged, "1:t:x=0.50\n");
}

TEST(Base, DefaultSinkText)
{
    fake_encoder enc;
    ovik_param_default(&enc.param);
    // Set well above the debug level so that level 7 gets through the filter and reaches the
    // unknown label.
    enc.param.i_log_level = OVIK_LOG_DEBUG + 10;
    ovik_encoder *h = reinterpret_cast<ovik_encoder *>(&enc);
    testing::internal::CaptureStderr();
    ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
    ovik_log(h, OVIK_LOG_WARNING, "w %d", 5);
    ovik_log(h, OVIK_LOG_INFO, "i\n");
    ovik_log(h, OVIK_LOG_DEBUG, "d\n");
    ovik_log(h, 7, "u\n");
    ovik_log(h, -1, "n\n");
    // The sink adds a prefix but no line end: the warning was logged without one, so the info
    // prefix follows it directly. Levels outside the named ones, -1 included, are labelled
    // unknown.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ovik [error]: malloc failed\n"
                                                      "ovik [warning]: w 5"
                                                      "ovik [info]: i\n"
                                                      "ovik [debug]: d\n"
                                                      "ovik [unknown]: u\n"
                                                      "ovik [unknown]: n\n");
}

class SlurpFile : public testing::Test {
protected:
    std::string path;
    void SetUp() override
    {
        // mkstemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/ovik_slurp_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
    }
    void TearDown() override { unlink(path.c_str()); }
    // Opening with "wb" empties the file first, so each case replaces the one before. The explicit
    // size lets NUL bytes through.
    void write(const std::string &content)
    {
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
};

TEST_F(SlurpFile, Contents)
{
    struct {
        std::string content, text; // text: what comes back before the NUL
    } cases[] = {
        {"abcd\n", "abcd\n"},
        {"abcde", "abcde\n"},
        {"\n", "\n"},
        {std::string("a\0b", 3), std::string("a\0b\n", 4)},
    };
    for (auto &c : cases) {
        write(c.content);
        char *text = ovik_slurp_file(path.c_str());
        ASSERT_NE(text, nullptr);
        EXPECT_EQ((uintptr_t)text % 16, 0u);
        // The length is given because the text may hold a NUL itself. A newline is added only
        // where the last byte is not one: "abcde" comes back as six characters and then the NUL.
        EXPECT_EQ(std::string(text, c.text.size()), c.text);
        EXPECT_EQ(text[c.text.size()], '\0');
        ovik_free(text);
    }
}

TEST_F(SlurpFile, Failures)
{
    // An empty file counts as a failure and does not come back as a lone newline.
    write("");
    EXPECT_EQ(ovik_slurp_file(path.c_str()), nullptr); // empty
    EXPECT_EQ(ovik_slurp_file("/nonexistent/dir/file"), nullptr);
    EXPECT_EQ(ovik_slurp_file("/tmp"), nullptr); // a directory opens but cannot be read
}

TEST(Picture, Layout)
{
    struct {
        int w, h;
        int u_off, v_off, bytes, cstride;
    } cases[] = {
        {352, 288, 352 * 288, 352 * 288 * 5 / 4, 352 * 288 * 3 / 2, 176},
        {177, 144, 177 * 144, 177 * 144 + 177 * 144 / 4, 177 * 144 * 3 / 2, 88},
        {2, 2, 4, 5, 6, 1},
    };
    for (auto c : cases) {
        ovik_picture pic;
        // The fill pattern shows which fields the allocation sets itself; i_pts must keep the
        // caller's value.
        memset(&pic, 0x55, sizeof(pic));
        pic.i_pts = 1234;
        ASSERT_EQ(ovik_picture_alloc(&pic, OVIK_CSP_I420, c.w, c.h), 0);
        EXPECT_EQ(pic.i_type, 0);
        EXPECT_EQ(pic.i_qpplus1, 0);
        EXPECT_EQ(pic.i_csp, OVIK_CSP_I420);
        EXPECT_EQ(pic.i_plane, 3);
        EXPECT_EQ(pic.i_pts, 1234); // left as it was
        EXPECT_EQ((uintptr_t)pic.plane[0] % 16, 0u);
        // For 177x144 the luma takes 25488 bytes and each chroma plane a quarter of that, 6372, so
        // V starts at 31860. The chroma stride is 177 / 2, truncated to 88.
        EXPECT_EQ(pic.plane[1] - pic.plane[0], c.u_off);
        EXPECT_EQ(pic.plane[2] - pic.plane[0], c.v_off);
        EXPECT_EQ(pic.i_stride[0], c.w);
        EXPECT_EQ(pic.i_stride[1], c.cstride);
        EXPECT_EQ(pic.i_stride[2], c.cstride);
        memset(pic.plane[0], 1, c.bytes); // the whole buffer is ours (ASan checks)
        ovik_picture_clean(&pic);
        ovik_picture zero;
        memset(&zero, 0, sizeof(zero));
        EXPECT_EQ(memcmp(&pic, &zero, sizeof(pic)), 0);
    }
}

TEST(Picture, RefusesSizesThatDoNotFit)
{
    struct {
        int w, h;
    } cases[] = {
        {0, 16}, {16, 0}, {-16, 16}, {16, -16}, {65536, 65536}, {INT_MAX, 2}, {46341, 46341},
        {INT_MIN, INT_MIN}, // the product is positive but huge
        {INT_MAX, INT_MAX}, // half again of it leaves 64 bits
    };
    for (auto c : cases) {
        ovik_picture pic;
        memset(&pic, 0x55, sizeof(pic));
        // 65536 x 65536 would wrap to 0 in 32 bits, and 46341 is the first square side whose area
        // exceeds INT_MAX.
        EXPECT_EQ(ovik_picture_alloc(&pic, OVIK_CSP_I420, c.w, c.h), -1) << c.w << "x" << c.h;
        // The pointer must be reset despite the fill, or the clean call below would work on a
        // garbage address.
        EXPECT_EQ(pic.plane[0], nullptr);
        EXPECT_EQ(pic.i_plane, 0);
        ovik_picture_clean(&pic); // safe on a refused picture
    }
}

TEST(Picture, CleanWithoutPlanes)
{
    ovik_picture pic;
    memset(&pic, 0x55, sizeof(pic));
    // The other plane pointers still hold the fill pattern, so cleaning must not free or follow
    // them.
    pic.plane[0] = nullptr;
    ovik_picture_clean(&pic);
    EXPECT_EQ(pic.i_type, 0);
    EXPECT_EQ(pic.i_pts, 0);
    EXPECT_EQ(pic.plane[1], nullptr);
}

TEST(Assert, SourceNames)
{
    struct {
        const char *file, *name;
    } cases[] = {
#if OVIK_SPE
        {"common/frame.cpp", "frame"},
        {"common/macroblock.cpp", "macroblock"},
        {"encoder/ratecontrol.cpp", "ratecontrol"},
#else
        {"common/frame.cpp", "common/frame"},
        {"common/macroblock.cpp", "common/macroblock"},
        {"common/altivec/pixel.cpp", "common/altivec/pixel"},
#endif
        {"ovik.cpp", "ovik"},
        {"noext", "noext"},
    };
    for (auto c : cases) {
        char name[64];
        ovik_assert_source_name(c.file, name, sizeof(name));
        EXPECT_STREQ(name, c.name) << c.file;
    }
    // Room for four characters and the NUL: a longer name is cut but stays terminated.
    char small[5];
    ovik_assert_source_name("common/frame.cpp", small, sizeof(small));
    EXPECT_EQ(strlen(small), 4u);
}

// The function name and the expression appear in the expected death message, so renaming either
// means changing the patterns below.
static int checked(int x)
{
    ovik_assert(x > 0);
    return x;
}

TEST(Assert, StopsNamingFileFunctionAndExpression)
{
    EXPECT_EQ(checked(3), 3);
#if OVIK_SPE
    const char *expect = ": base_flavour_test:[0-9]+: checked: Assertion `x > 0' failed";
#else
    const char *expect = ": tests/common/base_flavour_test:[0-9]+: checked: Assertion `x > 0' failed";
#endif
    // The failing call runs in a child process whose stderr is matched against the pattern, so the
    // test program itself goes on.
    EXPECT_DEATH(checked(0), expect);
}

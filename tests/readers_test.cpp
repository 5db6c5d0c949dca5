#include "muxers.h"
#include "support/frontend_support.h"

#include "common/base.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Frame f of a w x h clip: every byte of plane p at offset k is a function of
// (f, p, k), so a frame read from the wrong place or a stale byte shows.
uint8_t pixel(int f, int p, size_t k)
{
    return (uint8_t)(f * 37 + p * 101 + k * 7 + (k >> 8));
}

std::vector<uint8_t> raw_frame(int f, int w, int h)
{
    std::vector<uint8_t> v;
    size_t sizes[3] = {(size_t)w * h, (size_t)w * h / 4, (size_t)w * h / 4};
    for (int p = 0; p < 3; p++)
        for (size_t k = 0; k < sizes[p]; k++)
            v.push_back(pixel(f, p, k));
    return v;
}

std::vector<uint8_t> raw_clip(int frames, int w, int h)
{
    std::vector<uint8_t> v;
    for (int f = 0; f < frames; f++) {
        auto fr = raw_frame(f, w, h);
        v.insert(v.end(), fr.begin(), fr.end());
    }
    return v;
}

std::vector<uint8_t> text_bytes(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// A YUV4MPEG2 file of `frames` 16x8 frames of raw_frame, frame f behind the
// frame header frame_header(f), written to the scratch file name; its path.
template <typename F>
std::string y4m_file(const std::string &name, int frames, F frame_header)
{
    std::vector<uint8_t> file = text_bytes("YUV4MPEG2 W16 H8 F25:1\n");
    for (int f = 0; f < frames; f++) {
        auto fh = text_bytes(frame_header(f));
        file.insert(file.end(), fh.begin(), fh.end());
        auto fr = raw_frame(f, 16, 8);
        file.insert(file.end(), fr.begin(), fr.end());
    }
    std::string path = scratch_path(name);
    write_bytes(path, file);
    return path;
}

// Compares a picture with frame f; returns a description of the first mismatch.
std::string picture_mismatch(const ovik_picture &pic, int f, int w, int h)
{
    size_t sizes[3] = {(size_t)w * h, (size_t)w * h / 4, (size_t)w * h / 4};
    for (int p = 0; p < 3; p++)
        for (size_t k = 0; k < sizes[p]; k++)
            if (pic.plane[p][k] != pixel(f, p, k))
                return "frame " + std::to_string(f) + " plane " + std::to_string(p) + " byte " + std::to_string(k);
    return "";
}

struct picture {
    ovik_picture pic{};
    picture(int w, int h) { EXPECT_EQ(ovik_picture_alloc(&pic, OVIK_CSP_I420, w, h), 0); }
    ~picture() { ovik_picture_clean(&pic); }
};

ovik_param default_param()
{
    ovik_param p;
    ovik_param_default(&p);
    return p;
}

} // namespace

TEST(Readers, FrameSizeCheck)
{
    struct { int64_t w, h; int ok; } cases[] = {
        {352, 288, 0}, {2, 2, 0}, {0, 288, -1}, {352, 0, -1}, {-352, 288, -1}, {351, 288, -1}, {352, 287, -1},
        {65536, 65536, -1}, {46340, 30000, 0}, {46340, 30894, 0}, {46340, 30896, -1}, {(int64_t)1 << 32, 2, -1},
        {2, INT64_MAX - 1, -1},
    };
    for (auto c : cases)
        EXPECT_EQ(check_frame_size(c.w, c.h), c.ok) << c.w << "x" << c.h;
}

TEST(Readers, RawSequentialSeekAndCount)
{
    const int w = 16, h = 8;
    std::string path = scratch_path("clip_16x8.yuv");
    std::vector<uint8_t> clip = raw_clip(10, w, h);
    auto half = raw_frame(10, w, h);
    clip.insert(clip.end(), half.begin(), half.begin() + half.size() / 2);
    write_bytes(path, clip);

    ovik_param param = default_param();
    param.i_width = w;
    param.i_height = h;
    hnd_t hin = nullptr;
    ASSERT_EQ(open_file_yuv(path.c_str(), &hin, &param), 0);
    EXPECT_EQ(get_frame_total_yuv(hin), 10) << "the trailing half frame does not count";
    picture pic(w, h);
    for (int f : {0, 1, 2, 3, 7, 8, 9, 4}) {
        ASSERT_EQ(read_frame_yuv(&pic.pic, hin, f), 0) << f;
        EXPECT_EQ(picture_mismatch(pic.pic, f, w, h), "");
    }
    // Frame 10 is incomplete: refused with a warning, not filled with stale bytes.
    CaptureStderr();
    EXPECT_EQ(read_frame_yuv(&pic.pic, hin, 10), READ_END);
    EXPECT_EQ(GetCapturedStderr(),
              "ovik [warning]: input ends inside frame 10: the incomplete frame is dropped\n");
    CaptureStderr();
    EXPECT_EQ(read_frame_yuv(&pic.pic, hin, 11), READ_END);
    EXPECT_EQ(GetCapturedStderr(), "") << "a read past the end is the plain end of the input";
    EXPECT_EQ(close_file_yuv(hin), 0);

    // A read that fails is no end of the input: it is said and told apart.
    std::string dir = scratch_path("dir.yuv");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(open_file_yuv(dir.c_str(), &hin, &param), 0);
    CaptureStderr();
    EXPECT_EQ(read_frame_yuv(&pic.pic, hin, 0), READ_ERROR);
    EXPECT_EQ(GetCapturedStderr(), "ovik [error]: can't read frame 0 of the input: Is a directory\n");
    EXPECT_EQ(close_file_yuv(hin), 0);
    rmdir(dir.c_str());

    param.i_width = 15;
    EXPECT_EQ(open_file_yuv(path.c_str(), &hin, &param), -1);
    param.i_width = w;
    EXPECT_EQ(open_file_yuv(scratch_path("missing.yuv").c_str(), &hin, &param), -1);
}

namespace {

// A named pipe fed with `bytes` by a thread of its own (which gives up when
// the reader closes early); its path.
struct fed_pipe {
    std::string path;
    std::thread feeder;
    fed_pipe(const std::string &name, std::vector<uint8_t> bytes) : path(scratch_path(name))
    {
        signal(SIGPIPE, SIG_IGN);
        unlink(path.c_str());
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        feeder = std::thread([p = path, b = std::move(bytes)] {
            int fd = open(p.c_str(), O_WRONLY);
            if (fd >= 0) {
                (void)!write(fd, b.data(), b.size());
                close(fd);
            }
        });
    }
    ~fed_pipe() { feeder.join(); }
};

} // namespace

TEST(Readers, RawFromPipeReadsInOrderAndCannotSeek)
{
    // The bytes the open looks at for a YUV4MPEG2 header begin the first
    // frame, and the first few of 2x2 frames.
    for (auto size : {std::make_pair(8, 4), std::make_pair(2, 2)}) {
        const int w = size.first, h = size.second;
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        fed_pipe fifo("pipe.yuv", raw_clip(5, w, h));
        ovik_param param = default_param();
        param.i_width = w;
        param.i_height = h;
        hnd_t hin = nullptr;
        ASSERT_EQ(open_file_yuv(fifo.path.c_str(), &hin, &param), 0);
        EXPECT_EQ(get_frame_total_yuv(hin), 0) << "a pipe has no known length";
        picture pic(w, h);
        for (int f = 0; f < 3; f++) {
            ASSERT_EQ(read_frame_yuv(&pic.pic, hin, f), 0);
            EXPECT_EQ(picture_mismatch(pic.pic, f, w, h), "");
        }
        CaptureStderr();
        EXPECT_EQ(read_frame_yuv(&pic.pic, hin, 4), READ_ERROR) << "skipping a frame needs a seek";
        EXPECT_EQ(GetCapturedStderr(), "ovik [error]: can't seek to frame 4 of the input: Illegal seek\n");
        close_file_yuv(hin);
    }
}

TEST(Readers, RawRefusesAYuv4mpegStream)
{
    // Only the stream header's signature, blank included, is refused: from a
    // file or a pipe, with the way to read it as what it is. Raw bytes that
    // only come close are frames.
    const std::vector<uint8_t> y4m = read_bytes(y4m_file("stream.y4m", 2, [](int) { return "FRAME\n"; }));
    std::vector<uint8_t> near = y4m;
    near[9] = '\n';
    struct {
        const char *name;
        bool b_pipe;
        std::vector<uint8_t> bytes;
        bool b_refused;
    } cases[] = {
        {"stream_16x8.yuv", false, y4m, true},
        {"stream_pipe_16x8.yuv", true, y4m, true},
        {"near_16x8.yuv", false, near, false},
        {"near_pipe_16x8.yuv", true, near, false},
    };
    ovik_param param = default_param();
    param.i_width = 16;
    param.i_height = 8;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = scratch_path(c.name);
        std::unique_ptr<fed_pipe> fifo;
        if (c.b_pipe)
            fifo.reset(new fed_pipe(c.name, c.bytes));
        else
            write_bytes(path, c.bytes);
        hnd_t hin = nullptr;
        CaptureStderr();
        const int r = open_file_yuv(path.c_str(), &hin, &param);
        const std::string err = GetCapturedStderr();
        if (c.b_refused) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(err, "ovik [error]: `" + path +
                               "' begins with a YUV4MPEG2 header, but only a name ending in .y4m is read as "
                               "YUV4MPEG2 (a pipe too: mkfifo in.y4m)\n");
            continue;
        }
        ASSERT_EQ(r, 0);
        EXPECT_EQ(err, "");
        picture pic(16, 8);
        ASSERT_EQ(read_frame_yuv(&pic.pic, hin, 0), 0);
        EXPECT_EQ(memcmp(pic.pic.plane[0], near.data(), 16 * 8), 0) << "the frame begins with the bytes looked at";
        close_file_yuv(hin);
    }
}

namespace {

struct y4m_case {
    const char *header;
    int ok;
    int w, h, fps_num, fps_den, sar_w, sar_h;
    const char *messages; // everything written to stderr
};

} // namespace

TEST(Readers, Y4mStreamHeaders)
{
    std::string long80 = "YUV4MPEG2 W16 H8 X" + std::string(80 - 19, 'a') + "\n";
    std::string long81 = "YUV4MPEG2 W16 H8 X" + std::string(81 - 19, 'a') + "\n";
    ASSERT_EQ(long80.size(), 80u);
    y4m_case cases[] = {
        {"YUV4MPEG2 W352 H288 F50:2 Ip A1:1 C420jpeg\n", 0, 352, 288, 25, 1, 1, 1,
         "yuv4mpeg: 352x288@25/1fps, 1:1\n"},
        {"YUV4MPEG2 C420 W400 H304 Ip F25:1 A1:1\n", 0, 400, 304, 25, 1, 1, 1, "yuv4mpeg: 400x304@25/1fps, 1:1\n"},
        {"YUV4MPEG2 W16 H8 F30000:1001 It A0:0 C420mpeg2 XYSCSS=420MPEG2\n", 0, 16, 8, 30000, 1001, 0, 0,
         "Warning, this sequence might be interlaced\nyuv4mpeg: 16x8@30000/1001fps, 0:0\n"},
        {"YUV4MPEG2 W16 H8\n", 0, 16, 8, 25, 1, 0, 0, "yuv4mpeg: 16x8@25/1fps, 0:0\n"},
        {"YUV4MPEG2 W16 H8 A128:117 Ib XCOMMENT=yes\n", 0, 16, 8, 25, 1, 128, 117,
         "Warning, this sequence might be interlaced\nyuv4mpeg: 16x8@25/1fps, 128:117\n"},
        {"YUV4MPEG2 W16 H8 F-25:1 A-1:1\n", 0, 16, 8, 25, 1, 0, 0,
         "yuv4mpeg: invalid frame rate -25:1 ignored\nyuv4mpeg: invalid aspect ratio -1:1 ignored\n"
         "yuv4mpeg: 16x8@25/1fps, 0:0\n"},
        {"YUV4MPEG2 W16 H8 F0:0 A4:0\n", 0, 16, 8, 25, 1, 0, 0,
         "yuv4mpeg: invalid frame rate 0:0 ignored\nyuv4mpeg: invalid aspect ratio 4:0 ignored\n"
         "yuv4mpeg: 16x8@25/1fps, 0:0\n"},
        {long80.c_str(), 0, 16, 8, 25, 1, 0, 0, "yuv4mpeg: 16x8@25/1fps, 0:0\n"},
        {long81.c_str(), -1, 0, 0, 25, 1, 0, 0, ""},
        {"YUV4MPEG2 W352 H288 C444\n", -1, 0, 0, 25, 1, 0, 0, "Colorspace unhandled\n"},
        {"YUV4MPEG2 W352 H288 C420p10\n", -1, 0, 0, 25, 1, 0, 0, "Colorspace unhandled\n"},
        {"YUV4MPEG2 W352 H288 C420p16 XYSCSS=420P16\n", -1, 0, 0, 25, 1, 0, 0, "Colorspace unhandled\n"},
        {"YUV4MPEG2 W352 H288 XYSCSS=444\n", -1, 0, 0, 25, 1, 0, 0, "Unsupported extended colorspace\n"},
        {"YUV4MPEG2 H288 F25:1\n", -1, 0, 0, 25, 1, 0, 0, "yuv4mpeg: invalid frame size 0x288\n"},
        {"YUV4MPEG2 W-2 H2\n", -1, 0, 0, 25, 1, 0, 0, "yuv4mpeg: invalid frame size -2x2\n"},
        {"YUV4MPEG2 W351 H288\n", -1, 0, 0, 25, 1, 0, 0, "yuv4mpeg: invalid frame size 351x288\n"},
        {"YUV4MPEG2 W65536 H65536\n", -1, 0, 0, 25, 1, 0, 0, "yuv4mpeg: invalid frame size 65536x65536\n"},
        {"YUV4MPEG2 W99999999999999999999 H2\n", -1, 0, 0, 25, 1, 0, 0,
         "yuv4mpeg: invalid frame size 9223372036854775807x2\n"},
        {"YUV4MPEG W16 H8\n", -1, 0, 0, 25, 1, 0, 0, ""},
        {"YUV4MPEG2 W16 H8", -1, 0, 0, 25, 1, 0, 0, ""},
        {"", -1, 0, 0, 25, 1, 0, 0, ""},
    };
    for (auto &c : cases) {
        std::string path = scratch_path("header.y4m");
        write_text(path, c.header);
        ovik_param param = default_param();
        hnd_t hin = nullptr;
        CaptureStderr();
        int r = open_file_y4m(path.c_str(), &hin, &param);
        EXPECT_EQ(GetCapturedStderr(), c.messages) << c.header;
        EXPECT_EQ(r, c.ok) << c.header;
        if (r == 0) {
            EXPECT_EQ(param.i_width, c.w) << c.header;
            EXPECT_EQ(param.i_height, c.h) << c.header;
            EXPECT_EQ(param.i_fps_num, c.fps_num) << c.header;
            EXPECT_EQ(param.i_fps_den, c.fps_den) << c.header;
            EXPECT_EQ(param.vui.i_sar_width, c.sar_w) << c.header;
            EXPECT_EQ(param.vui.i_sar_height, c.sar_h) << c.header;
            close_file_y4m(hin);
        }
    }

    // A --sar given on the command line wins over the A tag.
    std::string path = scratch_path("sar.y4m");
    write_text(path, "YUV4MPEG2 W16 H8 A1:1\n");
    ovik_param param = default_param();
    param.vui.i_sar_width = 4;
    param.vui.i_sar_height = 3;
    hnd_t hin = nullptr;
    CaptureStderr();
    ASSERT_EQ(open_file_y4m(path.c_str(), &hin, &param), 0);
    GetCapturedStderr();
    EXPECT_EQ(param.vui.i_sar_width, 4);
    EXPECT_EQ(param.vui.i_sar_height, 3);
    close_file_y4m(hin);
}

TEST(Readers, Y4mFrames)
{
    const int w = 16, h = 8;
    const std::string path =
        y4m_file("frames.y4m", 6, [](int f) { return f == 4 ? "FRAME " + std::string(78, 'x') + "\n" : "FRAME\n"; });
    ovik_param param = default_param();
    hnd_t hin = nullptr;
    CaptureStderr();
    ASSERT_EQ(open_file_y4m(path.c_str(), &hin, &param), 0);
    GetCapturedStderr();
    EXPECT_EQ(get_frame_total_y4m(hin), 6);
    picture pic(w, h);
    // Seeks while every header read so far had the bare length, then
    // sequential reads (frame 4's header has 79 parameter characters).
    for (int f : {0, 2, 1, 3, 4, 5}) {
        ASSERT_EQ(read_frame_y4m(&pic.pic, hin, f), 0) << f;
        EXPECT_EQ(picture_mismatch(pic.pic, f, w, h), "");
    }
    CaptureStderr();
    EXPECT_NE(read_frame_y4m(&pic.pic, hin, 6), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    close_file_y4m(hin);
}

// Frames whose headers carry parameters: counted and sought with the length
// of the first header, not the bare one (which would count 31 frames here).
// Where only the first one has them, the bare length still counts right
// (the first one's would count 28).
TEST(Readers, Y4mFramesWithParameters)
{
    const int w = 16, h = 8, frames = 30;
    for (bool all : {true, false}) {
        const std::string path = y4m_file("params.y4m", frames, [&](int f) {
            return std::string(all || f == 0 ? "FRAME Ip XA=1\n" : "FRAME\n");
        });
        ovik_param param = default_param();
        hnd_t hin = nullptr;
        CaptureStderr();
        ASSERT_EQ(open_file_y4m(path.c_str(), &hin, &param), 0);
        GetCapturedStderr();
        EXPECT_EQ(get_frame_total_y4m(hin), frames) << all;
        picture pic(w, h);
        for (int f : all ? std::vector<int>{7, 8, 29, 0} : std::vector<int>{0, 1, 2}) {
            ASSERT_EQ(read_frame_y4m(&pic.pic, hin, f), 0) << f;
            EXPECT_EQ(picture_mismatch(pic.pic, f, w, h), "");
        }
        if (all) {
            CaptureStderr();
            EXPECT_NE(read_frame_y4m(&pic.pic, hin, frames), 0);
            GetCapturedStderr();
        }
        close_file_y4m(hin);
    }
}

TEST(Readers, Y4mBadFrames)
{
    const int w = 4, h = 2;
    std::vector<uint8_t> good = raw_frame(0, w, h);
    struct { std::vector<uint8_t> frame; const char *message; } cases[] = {
        {text_bytes("FRAMX\n"), "Bad header magic (4652414D <=> FRAMX)\n"},
        // Bytes from the file reach the terminal only as printable text.
        {std::vector<uint8_t>{0x1B, '[', '2', 'J', 0x00, '\n'}, "Bad header magic (1B5B324A <=> .[2J.)\n"},
        {std::vector<uint8_t>{0xFF, 0xFE, 0x07, 0x80, 0x0A, '\n'}, "Bad header magic (FFFE0780 <=> .....)\n"},
        {text_bytes("FRAME " + std::string(79, 'x') + "\n"), "Bad frame header!\n"},
        {text_bytes("FRAME x"), "ovik [warning]: input ends inside frame 1: the incomplete frame is dropped\n"},
        {text_bytes("FRA"), "ovik [warning]: input ends inside frame 1: the incomplete frame is dropped\n"},
        {text_bytes("FRAME\n\x01\x02"), "ovik [warning]: input ends inside frame 1: the incomplete frame is dropped\n"},
        {text_bytes("FRAME\n"), "ovik [warning]: input ends inside frame 1: the incomplete frame is dropped\n"},
    };
    for (auto &c : cases) {
        std::vector<uint8_t> file = text_bytes("YUV4MPEG2 W4 H2\nFRAME\n");
        file.insert(file.end(), good.begin(), good.end());
        file.insert(file.end(), c.frame.begin(), c.frame.end());
        std::string path = scratch_path("bad.y4m");
        write_bytes(path, file);
        ovik_param param = default_param();
        hnd_t hin = nullptr;
        CaptureStderr();
        ASSERT_EQ(open_file_y4m(path.c_str(), &hin, &param), 0);
        GetCapturedStderr();
        picture pic(w, h);
        ASSERT_EQ(read_frame_y4m(&pic.pic, hin, 0), 0);
        CaptureStderr();
        EXPECT_NE(read_frame_y4m(&pic.pic, hin, 1), 0);
        EXPECT_EQ(GetCapturedStderr(), c.message);
        close_file_y4m(hin);
    }
}

namespace {

// A reader that records its calls, bound in the globals for the wrapper.
struct fake_reader {
    std::vector<std::string> calls;
    std::mutex lock;
    int frames = 5;
    int total = -1;       // the count it reports; -1: `frames`
    int error_frame = -1; // the read of this frame fails
};
fake_reader *g_fake;

int fake_total(hnd_t)
{
    std::lock_guard<std::mutex> l(g_fake->lock);
    g_fake->calls.push_back("total");
    return g_fake->total < 0 ? g_fake->frames : g_fake->total;
}

int fake_read(ovik_picture *pic, hnd_t, int i)
{
    // Slow enough that a missing join would be seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard<std::mutex> l(g_fake->lock);
    g_fake->calls.push_back("read " + std::to_string(i));
    if (i == g_fake->error_frame)
        return READ_ERROR;
    if (i >= g_fake->frames)
        return READ_END;
    pic->plane[0][0] = (uint8_t)i;
    return 0;
}

int fake_close(hnd_t)
{
    std::lock_guard<std::mutex> l(g_fake->lock);
    g_fake->calls.push_back("close");
    return 0;
}

} // namespace

TEST(Readers, ThreadedReadAhead)
{
    fake_reader fake;
    g_fake = &fake;
    ovik_param param = default_param();
    param.i_width = 16;
    param.i_height = 16;

    auto open = [&](hnd_t *h) {
        p_read_frame = fake_read;
        p_close_infile = fake_close;
        p_get_frame_total = fake_total;
        *h = (hnd_t)0x1234;
        ASSERT_EQ(open_file_thread(nullptr, h, &param), 0);
    };
    hnd_t h;
    open(&h);
    EXPECT_EQ(get_frame_total_thread(h), 5);
    picture pic(16, 16);
    for (int f : {0, 2, 3, 4}) {
        ASSERT_EQ(read_frame_thread(&pic.pic, h, f), 0) << f;
        EXPECT_EQ(pic.pic.plane[0][0], f);
    }
    close_file_thread(h);
    // Reading 2 after 0 joins the read-ahead of 1 and reads 2 directly; the
    // read of frame 4 starts no read-ahead, as the count says it is the last.
    std::vector<std::string> expected = {"total", "read 0", "read 1", "read 2", "read 3", "read 4", "close"};
    EXPECT_EQ(fake.calls, expected);

    // Closing with a read-ahead pending waits for it before closing.
    fake.calls.clear();
    fake.total = 0; // unknown length, as a pipe: reads ahead after every frame
    open(&h);
    EXPECT_EQ(read_frame_thread(&pic.pic, h, 0), 0);
    close_file_thread(h);
    expected = {"total", "read 0", "read 1", "close"};
    EXPECT_EQ(fake.calls, expected);

    // The end of an input of unknown length reads nothing ahead: the next
    // frame would need a seek, which a pipe cannot do.
    fake.calls.clear();
    open(&h);
    for (int f = 0; f < 5; f++)
        ASSERT_EQ(read_frame_thread(&pic.pic, h, f), 0) << f;
    EXPECT_EQ(read_frame_thread(&pic.pic, h, 5), READ_END);
    close_file_thread(h);
    expected = {"total", "read 0", "read 1", "read 2", "read 3", "read 4", "read 5", "close"};
    EXPECT_EQ(fake.calls, expected);
    fake.total = -1;

    // A failed read is passed on and reads nothing ahead: the run ends there.
    fake.calls.clear();
    fake.frames = 5;
    fake.error_frame = 2;
    open(&h);
    EXPECT_EQ(read_frame_thread(&pic.pic, h, 0), 0);
    EXPECT_EQ(read_frame_thread(&pic.pic, h, 1), 0);
    EXPECT_EQ(read_frame_thread(&pic.pic, h, 2), READ_ERROR);
    close_file_thread(h);
    expected = {"total", "read 0", "read 1", "read 2", "close"};
    EXPECT_EQ(fake.calls, expected);
}

TEST(Readers, ThreadedOverRealFiles)
{
    // The wrapper over the raw reader gives the same frames as the reader alone.
    const int w = 32, h = 16;
    std::string path = scratch_path("thread_32x16.yuv");
    write_bytes(path, raw_clip(7, w, h));
    ovik_param param = default_param();
    param.i_width = w;
    param.i_height = h;
    bind_reader_yuv();
    hnd_t hin = nullptr;
    ASSERT_EQ(p_open_infile(path.c_str(), &hin, &param), 0);
    ASSERT_EQ(open_file_thread(nullptr, &hin, &param), 0);
    bind_reader_thread();
    picture pic(w, h);
    for (int f = 0; f < 7; f++) {
        ASSERT_EQ(p_read_frame(&pic.pic, hin, f), 0) << f;
        EXPECT_EQ(picture_mismatch(pic.pic, f, w, h), "");
    }
    EXPECT_EQ(p_get_frame_total(hin), 7);
    EXPECT_EQ(p_close_infile(hin), 0);
}

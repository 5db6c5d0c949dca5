// The program as users run it: exit statuses, messages, outputs read back by
// other tools. Runs natively only: a PowerPC test under qemu-user cannot start
// the PowerPC program.
#include "support/frontend_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef OVIK_PROGRAM

namespace {

const std::string clip = std::string(OVIK_TEST_DATA) + "/launch_qcif_cut_48f.y4m";

struct result {
    int status; // exit status, or 128 + signal
    std::string out, err;
};

// Starts the program; stdin from `in` (a file name, or a pipe descriptor
// when in_fd >= 0); stdout appends to out_path when `append` is set.
// Returns the process id.
pid_t start(const std::vector<std::string> &args, const std::string &out_path, const std::string &err_path,
            const std::string &in = "/dev/null", int in_fd = -1, const char *program = OVIK_PROGRAM,
            bool append = false)
{
    std::vector<std::string> words = {"ovik"};
    words.insert(words.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
        int fd0 = in_fd >= 0 ? in_fd : open(in.c_str(), O_RDONLY);
        int fd1 = open(out_path.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0600);
        int fd2 = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd0, 0);
        dup2(fd1, 1);
        dup2(fd2, 2);
        // The test's own descriptors (the write end of a feeding pipe above
        // all) must not stay open in the program.
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(const_cast<char *>(w.c_str()));
        argv.push_back(nullptr);
        execv(program, argv.data());
        _exit(127);
    }
    return pid;
}

int wait_status(pid_t pid)
{
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string text_of(const std::string &path)
{
    auto b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

result run(const std::vector<std::string> &args, const std::string &in = "/dev/null",
           const char *program = OVIK_PROGRAM)
{
    std::string o = scratch_path("stdout.txt"), e = scratch_path("stderr.txt");
    result r;
    r.status = wait_status(start(args, o, e, in, -1, program));
    r.out = text_of(o);
    r.err = text_of(e);
    return r;
}

// The NAL units of an Annex B stream: type and payload (header byte included).
std::vector<std::vector<uint8_t>> nal_units(const std::vector<uint8_t> &s)
{
    std::vector<std::vector<uint8_t>> units;
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && s[end - 1] == 0)
                    end--;
                units.emplace_back(s.begin() + start, s.begin() + end);
            }
            start = i + 3;
            i += 3;
        } else {
            i++;
        }
    }
    if (start != std::string::npos && start < s.size())
        units.emplace_back(s.begin() + start, s.end());
    return units;
}

// Frames in a stream: slices that start a picture (first_mb_in_slice 0,
// whose ue(0) is a leading 1 bit).
int count_pictures(const std::vector<uint8_t> &s, int *idr = nullptr)
{
    int n = 0;
    if (idr)
        *idr = 0;
    for (auto &u : nal_units(s)) {
        int type = u[0] & 0x1F;
        if ((type == 1 || type == 5) && u.size() > 1 && (u[1] & 0x80)) {
            n++;
            if (idr && type == 5)
                (*idr)++;
        }
    }
    return n;
}

// The frames of the sample clip as raw I420 bytes.
std::vector<uint8_t> raw_clip(int frames)
{
    std::vector<uint8_t> y4m = read_bytes(clip);
    std::vector<uint8_t> raw;
    size_t pos = std::find(y4m.begin(), y4m.end(), '\n') - y4m.begin() + 1;
    const size_t size = 176 * 144 * 3 / 2;
    for (int f = 0; f < frames && pos < y4m.size(); f++) {
        pos = std::find(y4m.begin() + pos, y4m.end(), '\n') - y4m.begin() + 1;
        raw.insert(raw.end(), y4m.begin() + pos, y4m.begin() + pos + size);
        pos += size;
    }
    return raw;
}

bool have_decoder()
{
    struct stat st;
    return have_program("node") &&
           stat((std::string(OVIK_SOURCE_DIR) + "/node_modules/libav.js").c_str(), &st) == 0;
}

// Decodes a stream with the independent decoder; the number of frames, or -1.
int decoded_frames(const std::string &stream)
{
    std::string yuv = scratch_path("decoded.yuv");
    std::string out;
    if (run_command("node '" + std::string(OVIK_SOURCE_DIR) + "/tests/conformance/decode.js' '" + stream + "' '" +
                        yuv + "' 2>&1",
                    &out) != 0) {
        ADD_FAILURE() << out;
        return -1;
    }
    return (int)(read_bytes(yuv).size() / (176 * 144 * 3 / 2));
}

// Quick settings. While the encoder refuses inter frames or CABAC, the
// tests fall back to intra-only CAVLC streams and skip what needs P frames.
bool g_intra_only = false;

const std::vector<std::string> &fast_options()
{
    static std::vector<std::string> options;
    if (options.empty()) {
        options = {"--qp", "30", "--subme", "1", "--me", "dia", "--no-psnr", "--no-ssim"};
        std::vector<std::string> probe = options;
        probe.insert(probe.end(), {"--frames", "2", "-o", scratch_path("probe.264"), clip});
        result r = run(probe);
        if (r.status != 0 && r.err.find("is not supported yet") != std::string::npos) {
            options.insert(options.end(), {"--no-cabac", "--keyint", "1"});
            g_intra_only = true;
        }
    }
    return options;
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Program : public testing::Test {
protected:
    void SetUp() override
    {
        if (!can_run_programs())
            GTEST_SKIP() << "the program cannot be started from here";
    }
};

} // namespace

TEST_F(Program, HelpAndVersion)
{
    result r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("ovik core:65\nSyntax: ovik [options] -o outfile infile [widthxheight]\n", 0), 0u);
    EXPECT_EQ(r.err, "");
    r = run({"--qp", "30", "--longhelp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Set QP (0=lossless) [26]"), std::string::npos);
    r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ovik 0.65.x\n");
}

TEST_F(Program, StartupErrors)
{
    std::string dir = scratch_path("bad");
    mkdir(dir.c_str(), 0700);
    auto file = [&](const std::string &name, const std::string &text) {
        std::string p = scratch_path("bad/" + name);
        write_text(p, text);
        return p;
    };
    std::string out = scratch_path("bad/out.264");
    std::string c444 = file("c444.y4m", "YUV4MPEG2 W176 H144 C444\nFRAME\n");
    std::string neg = file("neg.y4m", "YUV4MPEG2 W-2 H2\n");
    std::string huge = file("huge.y4m", "YUV4MPEG2 W65536 H65536\n");
    std::string noW = file("now.y4m", "YUV4MPEG2 H144 F25:1\n");
    std::string longhead = file("long.y4m", "YUV4MPEG2 W176 H144 X" + std::string(70, 'x') + "\n");
    std::string empty = file("empty.y4m", "");
    std::string raw = file("raw.yuv", "");
    struct { std::vector<std::string> args; std::string err; } cases[] = {
        {{"--bogus", "-o", out, clip}, "ovik: unrecognized option '--bogus'\n"},
        {{"-q", "abc", "-o", out, clip}, "ovik [error]: invalid argument: qp = abc\n"},
        {{"-o", out}, "ovik [error]: No input file. Run ovik --help for a list of options.\n"},
        {{clip}, "ovik [error]: No output file. Run ovik --help for a list of options.\n"},
        {{"-o", scratch_path("bad/x.mp4"), clip}, "ovik [error]: not compiled with MP4 output support\n"},
        {{"-o", out, file("clip.avs", ""), "176x144"}, "ovik [error]: not compiled with AVIS input support\n"},
        {{"-o", out, raw}, "ovik [error]: Rawyuv input requires a resolution.\n"},
        {{"-o", out, raw, "177x144"}, "ovik [error]: invalid resolution 177x144\n"},
        {{"-o", out, raw, "65536x65536"}, "ovik [error]: invalid resolution 65536x65536\n"},
        {{"-o", out, c444}, "Colorspace unhandled\novik [error]: could not open input file '" + c444 + "'\n"},
        {{"-o", out, neg}, "yuv4mpeg: invalid frame size -2x2\novik [error]: could not open input file '" + neg + "'\n"},
        {{"-o", out, huge},
         "yuv4mpeg: invalid frame size 65536x65536\novik [error]: could not open input file '" + huge + "'\n"},
        {{"-o", out, noW}, "yuv4mpeg: invalid frame size 0x144\novik [error]: could not open input file '" + noW + "'\n"},
        {{"-o", out, longhead}, "ovik [error]: could not open input file '" + longhead + "'\n"},
        {{"-o", out, empty}, "ovik [error]: could not open input file '" + empty + "'\n"},
        {{"-o", out, dir + "/absent.y4m"}, "ovik [error]: could not open input file '" + dir + "/absent.y4m'\n"},
    };
    for (auto &c : cases) {
        result r = run(c.args);
        EXPECT_EQ(r.status, 255) << c.args[0] << " " << r.err;
        EXPECT_EQ(r.err, c.err);
    }
    // The standard input is raw frames: a YUV4MPEG2 stream there is refused,
    // not encoded header bytes and all.
    result r = run(with(fast_options(), {"-o", out, "-", "320x240"}), clip);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ovik [error]: the standard input begins with a YUV4MPEG2 header, but only a name ending in .y4m "
                     "is read as YUV4MPEG2 (a pipe too: mkfifo in.y4m)\novik [error]: could not open input file '-'\n");
    // Without a rate-control method the encoder refuses to open, giving its
    // own reason first.
    r = run({"-o", out, clip});
    EXPECT_EQ(r.status, 255);
    std::string tail = "ovik [error]: ovik_encoder_open failed\n";
    ASSERT_GE(r.err.size(), tail.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
    // An output that cannot be created is found at the first frame.
    r = run(with(fast_options(), {"-o", dir + "/none/x.264", clip}));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("ovik [error]: can't open output file `" + dir + "/none/x.264'\n"), std::string::npos)
        << r.err;
}

// Runs that end in an error leave an existing output as it was, and refuse
// an output that is the input itself, or any file written twice or both
// written and read; zero frames to encode is such an error.
TEST_F(Program, RefusedRunsLeaveFilesAlone)
{
    std::string dir = scratch_path("keep");
    mkdir(dir.c_str(), 0700);
    std::string out = dir + "/out.264", absent = dir + "/absent";
    std::string header_only = dir + "/header.y4m", input = dir + "/in.y4m";
    write_text(header_only, "YUV4MPEG2 W176 H144 F25:1\n");
    write_bytes(input, read_bytes(clip));
    const std::string no_frames = "ovik [error]: no frames to encode\n";
    std::vector<std::string> fast = fast_options();
    struct { std::vector<std::string> args; std::string err; } cases[] = {
        // Refused by the encoder at open.
        {{"-o", out, clip}, "ovik [error]: ovik_encoder_open failed\n"},
        {with(fast, {"--zones", "1,x", "-o", out, clip}), "ovik [error]: ovik_encoder_open failed\n"},
        {with(fast, {"--cqmfile", absent, "-o", out, clip}), "ovik [error]: ovik_encoder_open failed\n"},
        {with(fast, {"--level", "7", "-o", out, clip}), "ovik [error]: ovik_encoder_open failed\n"},
        {{"--bitrate", "100", "--pass", "2", "--stats", absent, "-o", out, clip},
         "ovik [error]: ovik_encoder_open failed\n"},
        // Nothing to encode.
        {with(fast, {"--seek", "48", "-o", out, clip}), no_frames},
        {with(fast, {"--seek", "-1", "-o", out, clip}), no_frames},
        {with(fast, {"--seek", "2147483647", "-o", out, clip}), no_frames},
        {with(fast, {"--seek", "2147483648", "-o", out, clip}), no_frames},
        {with(fast, {"--seek", "-2147483648", "-o", out, clip}), no_frames},
        {with(fast, {"--seek", "-2147483649", "-o", out, clip}), no_frames},
        {with(fast, {"-o", out, header_only}), no_frames},
        {with(fast, {"-o", out, dir, "176x144"}), no_frames},
        // The input named again, by another path.
        {with(fast, {"-o", dir + "/../keep/in.y4m", input}),
         "ovik [error]: the output `" + dir + "/../keep/in.y4m' is the input file\n"},
        {with(fast, {"-o", "-", input}), "ovik [error]: the output `-' is the input file\n"},
        // Files the run writes beside the output, named as one it reads or
        // as another it writes (one not created yet among them).
        {with(fast, {"--dump-yuv", dir + "/./in.y4m", "-o", out, input}),
         "ovik [error]: the --dump-yuv file `" + dir + "/./in.y4m' is the input file\n"},
        {with(fast, {"--dump-yuv", out, "-o", dir + "/../keep/out.264", input}),
         "ovik [error]: the output `" + dir + "/../keep/out.264' is the --dump-yuv file\n"},
        {with(fast, {"--dump-yuv", absent, "-o", dir + "/../keep/absent", input}),
         "ovik [error]: the output `" + dir + "/../keep/absent' is the --dump-yuv file\n"},
        {with(fast, {"--pass", "1", "--stats", input, "-o", absent, input}),
         "ovik [error]: the stats file `" + input + "' is the input file\n"},
        {with(fast, {"--pass", "1", "--stats", out, "-o", out, input}),
         "ovik [error]: the output `" + out + "' is the stats file\n"},
        {with(fast, {"--pass", "2", "--stats", out, "-o", out, input}),
         "ovik [error]: the output `" + out + "' is the stats file\n"},
        {with(fast, {"--pass", "1", "--stats", out, "--dump-yuv", out, "-o", absent, input}),
         "ovik [error]: the --dump-yuv file `" + out + "' is the stats file\n"},
        {with(fast, {"--qpfile", out, "-o", out, input}), "ovik [error]: the output `" + out + "' is the qpfile\n"},
        {with(fast, {"--cqmfile", out, "-o", out, input}), "ovik [error]: the output `" + out + "' is the cqmfile\n"},
    };
    for (auto &c : cases) {
        write_text(out, "precious");
        // For "-o -" the standard output appends to the input file.
        bool b_stdout = c.args[c.args.size() - 2] == "-";
        std::string e = scratch_path("stderr.txt");
        int status = wait_status(start(c.args, b_stdout ? input : scratch_path("stdout.txt"), e, "/dev/null", -1, OVIK_PROGRAM, b_stdout));
        std::string err = text_of(e);
        EXPECT_EQ(status, 255) << err;
        ASSERT_GE(err.size(), c.err.size()) << err;
        EXPECT_EQ(err.substr(err.size() - c.err.size()), c.err);
        EXPECT_EQ(text_of(out), "precious") << err;
        EXPECT_EQ(read_bytes(input), read_bytes(clip)) << err;
        struct stat st;
        EXPECT_EQ(stat(absent.c_str(), &st), -1) << err;
    }
}

TEST_F(Program, AnnexBToFileAndStandardOutput)
{
    std::string a = scratch_path("a.264");
    result r = run(with(fast_options(), {"--frames", "10", "-o", a, clip}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("encoded 10 frames"), std::string::npos) << r.err;
    std::vector<uint8_t> file = read_bytes(a);
    EXPECT_EQ(count_pictures(file), 10);
    ASSERT_GE(file.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));

    r = run(with(fast_options(), {"--frames", "10", "-o", "-", clip}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.end()), file) << "the same bytes on the standard output";
    if (have_decoder()) {
        EXPECT_EQ(decoded_frames(a), 10);
    }
}

// ovik-spe with a method its SPEs do not run: the search stays on the main
// processor after one warning, standard output carries the stream alone,
// and the cycle count ticks at the Cell's 79.8 MHz time base.
TEST_F(Program, SpeProgramKeepsStandardOutputForTheStream)
{
    const std::vector<std::string> opts = {"--qp", "26", "--subme", "5", "--me", "umh", "--frames", "12", clip};
    const std::string a = scratch_path("spe.264");
    const auto t0 = std::chrono::steady_clock::now();
    result r = run(with({"-o", a}, opts), "/dev/null", OVIK_SPE_PROGRAM);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string warning = "the SPEs run only me=hex: the me=umh search runs on the main processor";
    EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << r.err;
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Unsupported search mode"), std::string::npos) << r.err;
    const size_t at = r.err.find("Elapsed cycles (__mftb): ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const long cycles = std::stol(r.err.substr(at + 25));
    EXPECT_GT(cycles, 0);
    EXPECT_LE((double)cycles, wall * 79.8e6 * 1.05 + 1000) << "over " << wall << " s";

    result piped = run(with({"-o", "-"}, opts), "/dev/null", OVIK_SPE_PROGRAM);
    ASSERT_EQ(piped.status, 0) << piped.err;
    const std::vector<uint8_t> file = read_bytes(a);
    EXPECT_EQ(count_pictures(file), 12);
    EXPECT_TRUE(std::vector<uint8_t>(piped.out.begin(), piped.out.end()) == file) << "only the stream on stdout";
}

TEST_F(Program, FrameCountsAndSeek)
{
    std::string s = scratch_path("count.264");
    struct { std::vector<std::string> args; int frames; } cases[] = {
        {{"--frames", "5"}, 5}, {{"--frames", "200"}, 48}, {{"--seek", "45"}, 3},
        {{"--seek", "44", "--frames", "2"}, 2}, {{"--seek", "47", "--frames", "2147483648"}, 1},
    };
    for (auto &c : cases) {
        result r = run(with(with(fast_options(), c.args), {"-o", s, clip}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count_pictures(read_bytes(s)), c.frames) << c.args[1];
        EXPECT_NE(r.err.find("encoded " + std::to_string(c.frames) + " frames"), std::string::npos) << r.err;
    }
}

TEST_F(Program, StandardInputAndTruncatedFrames)
{
    // Raw frames from a pipe-like standard input; the last one cut short.
    std::vector<uint8_t> raw = raw_clip(6);
    raw.resize(raw.size() - 1000);
    std::string in = scratch_path("in.yuv");
    write_bytes(in, raw);
    std::string s = scratch_path("stdin.264");
    // Through a pipe, the length is unknown: the reader finds the short frame
    // and says so, and nothing else (the read-ahead thread too reads no
    // further), whether the last frame is cut or whole.
    int fds[2];
    std::string o = scratch_path("stdout.txt"), e = scratch_path("stderr.txt");
    const std::string cut = "ovik [warning]: input ends inside frame 5: the incomplete frame is dropped\n";
    // The plain reader (an option it ignores), then the read-ahead thread.
    for (const char *reader : {"--no-psnr", "--thread-input"})
        for (size_t bytes : {raw.size(), 5 * (size_t)176 * 144 * 3 / 2}) {
            SCOPED_TRACE(std::string(reader) + " " + std::to_string(bytes));
            ASSERT_EQ(pipe(fds), 0);
            pid_t pid = start(with(fast_options(), {reader, "-o", s, "-", "176x144"}), o, e, "", fds[0]);
            close(fds[0]);
            ASSERT_EQ(write(fds[1], raw.data(), bytes), (ssize_t)bytes);
            close(fds[1]);
            EXPECT_EQ(wait_status(pid), 0);
            std::string err = text_of(e);
            EXPECT_EQ(err.find("ovik [error]"), std::string::npos) << err;
            EXPECT_EQ(err.find(cut) != std::string::npos, bytes == raw.size()) << err;
            EXPECT_NE(err.find("encoded 5 frames"), std::string::npos) << err;
            EXPECT_EQ(count_pictures(read_bytes(s)), 5);
        }

    // A seek on a pipe fails at the first read, saying so: nothing is
    // encoded, which is an error.
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = start(with(fast_options(), {"--seek", "2", "-o", s, "-", "176x144"}), o, e, "", fds[0]);
    close(fds[0]);
    signal(SIGPIPE, SIG_IGN);
    (void)!write(fds[1], raw.data(), raw.size());
    close(fds[1]);
    EXPECT_EQ(wait_status(pid), 255);
    EXPECT_EQ(text_of(e).find("encoded"), std::string::npos);
    EXPECT_NE(text_of(e).find("ovik [error]: can't seek to frame 2 of the input: Illegal seek\n"), std::string::npos)
        << text_of(e);
    EXPECT_NE(text_of(e).find("ovik [error]: no frames to encode\n"), std::string::npos) << text_of(e);
}

TEST_F(Program, BadFramesEndTheInput)
{
    // A clip whose fourth frame header is damaged: three frames are encoded.
    std::vector<uint8_t> y4m = read_bytes(clip);
    size_t head = std::find(y4m.begin(), y4m.end(), '\n') - y4m.begin() + 1;
    size_t frame = 6 + 176 * 144 * 3 / 2;
    y4m[head + 3 * frame] = 0x1B;
    y4m.resize(head + 5 * frame);
    std::string in = scratch_path("damaged.y4m"), s = scratch_path("damaged.264");
    write_bytes(in, y4m);
    result r = run(with(fast_options(), {"-o", s, in}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Bad header magic (1B52414D <=> .RAME)\n"), std::string::npos) << r.err;
    EXPECT_EQ(count_pictures(read_bytes(s)), 3);
}

TEST_F(Program, MatroskaReadBack)
{
    std::string mkv = scratch_path("out.mkv"), h264 = scratch_path("same.264");
    result r = run(with(fast_options(), {"--frames", "20", "--sar", "16:15", "-o", mkv, clip}));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(run(with(fast_options(), {"--frames", "20", "--sar", "16:15", "-o", h264, clip})).status, 0);
    // The codec private data holds the stream's own SPS and PPS.
    std::vector<uint8_t> sps, pps;
    for (auto &u : nal_units(read_bytes(h264))) {
        if ((u[0] & 0x1F) == 7 && sps.empty())
            sps = u;
        if ((u[0] & 0x1F) == 8 && pps.empty())
            pps = u;
    }
    ASSERT_FALSE(sps.empty() || pps.empty());
    std::vector<uint8_t> avcc = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1, (uint8_t)(sps.size() >> 8),
                                 (uint8_t)sps.size()};
    avcc.insert(avcc.end(), sps.begin(), sps.end());
    avcc.insert(avcc.end(), {1, (uint8_t)(pps.size() >> 8), (uint8_t)pps.size()});
    avcc.insert(avcc.end(), pps.begin(), pps.end());
    std::string hex;
    for (uint8_t b : avcc) {
        char t[3];
        snprintf(t, sizeof(t), "%02x", b);
        hex += t;
    }
    if (!have_program("mkvmerge") || !have_program("mkvinfo"))
        GTEST_SKIP() << "mkvtoolnix is not available here";
    std::string out;
    ASSERT_EQ(run_command("mkvmerge -J '" + mkv + "' 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("\"codec_private_data\": \"" + hex + "\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"codec_id\": \"V_MPEG4/ISO/AVC\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"default_duration\": 41666666"), std::string::npos) << out;
    EXPECT_NE(out.find("\"duration\": 8333"), std::string::npos) << out;
    EXPECT_NE(out.find("\"display_dimensions\": \"176x135\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"errors\": []"), std::string::npos) << out;
    ASSERT_EQ(run_command("mkvinfo -s '" + mkv + "' 2>&1", &out), 0) << out;
    size_t frames = 0;
    for (size_t p = 0; (p = out.find("frame, track 1,", p)) != std::string::npos; p++)
        frames++;
    EXPECT_EQ(frames, 20u) << out;
    if (have_decoder()) {
        EXPECT_EQ(decoded_frames(mkv), 20);
    }
}

TEST_F(Program, MatroskaFrameTimesStayInRange)
{
    // At 1/2147483647 fps each frame lasts 68 years: four frames and the end
    // of the last fit the nanosecond times, a fifth does not.
    std::string raw = scratch_path("slow.yuv"), mkv = scratch_path("slow.mkv");
    write_bytes(raw, raw_clip(6));
    std::vector<std::string> slow = with(fast_options(), {"--fps", "1/2147483647"});
    result r = run(with(slow, {"--frames", "4", "-o", mkv, raw, "176x144"}));
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> file = read_bytes(mkv);
    std::vector<ebml_element> top;
    EXPECT_TRUE(ebml_parse(file.data(), file.size(), 0, &top));
    r = run(with(slow, {"--frames", "5", "-o", mkv, raw, "176x144"}));
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("ovik [error]: frame time 8589934588/1 s is beyond what Matroska can store\n"),
              std::string::npos)
        << r.err;
}

// A first pass renames its statistics over the name only when that is a
// regular file or nothing; a symbolic link is written through and stays.
TEST_F(Program, StatisticsNameKeepsWhatItIs)
{
    std::string target = scratch_path("stats-target"), link = scratch_path("stats-link");
    std::string null_link = scratch_path("stats-null"), plain = scratch_path("stats-plain");
    std::string s = scratch_path("pass1.264");
    write_text(target, "old");
    write_text(plain, "old");
    unlink(link.c_str());
    unlink(null_link.c_str());
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", null_link.c_str()), 0);
    for (const std::string &name : {link, null_link, plain}) {
        result r = run(with(fast_options(), {"--frames", "3", "--pass", "1", "--stats", name, "-o", s, clip}));
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st;
        ASSERT_EQ(lstat(name.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), name != plain) << name;
        EXPECT_EQ(text_of(name).rfind("#options: ", 0), name == null_link ? std::string::npos : 0u) << name;
        EXPECT_EQ(stat((name + ".temp").c_str(), &st), -1) << name;
    }
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A first pass replaces the statistics of an earlier one only when it ends
// well with at least one frame coded; statistics or a dump that cannot be
// written fail the run, naming the file, with the stream still finished.
TEST_F(Program, StatisticsReplacedOnlyAfterAGoodRun)
{
    std::string dir = scratch_path("passes");
    mkdir(dir.c_str(), 0700);
    std::string stats = dir + "/st.log", s = dir + "/out.264", full = dir + "/full";
    std::string cut = dir + "/cut.y4m", header_only = dir + "/header.y4m";
    unlink(full.c_str());
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    std::vector<uint8_t> y4m = read_bytes(clip);
    y4m.resize(std::find(y4m.begin(), y4m.end(), '\n') - y4m.begin() + 1000);
    write_bytes(cut, y4m);
    write_text(header_only, "YUV4MPEG2 W176 H144 F25:1\n");
    const std::vector<std::string> pass1 = with(fast_options(), {"--pass", "1", "--stats", stats});
    const std::string no_frames = "ovik [error]: no frames to encode\n";
    struct {
        std::vector<std::string> args;
        int status;
        std::string err;
        int frames; // pictures in the stream, -1 unchecked
    } cases[] = {
        {{"--seek", "48", "-o", s, clip}, 255, no_frames, -1},
        {{"--zones", "5,7,psy-rd=nan:1", "-o", s, clip}, 255,
         "ovik [error]: cannot apply the options of the zone at frames 5-7\n", -1},
        {{"-o", s, cut}, 255, "ovik [warning]: input ends inside frame 0", -1},
        {{"-o", s, header_only}, 255, no_frames, -1},
        {{"--frames", "5", "-o", full, clip}, 255, "ovik [error]: can't write to the output file\n", -1},
        {{"--frames", "5", "--dump-yuv", full, "-o", s, clip}, 255,
         "ovik [error]: can't write frame 0 to the dump file \"" + full + "\"\n", 5},
        // Statistics to a full device, after the options naming stats above.
        {{"--frames", "5", "--stats", full, "-o", s, clip}, 255,
         "ovik [error]: failed to write stats file \"" + full + "\"\n", 5},
        {{"--frames", "5", "--threads", "3", "--stats", full, "-o", s, clip}, 255,
         "ovik [error]: failed to write stats file \"" + full + "\"\n", 5},
        {{"--frames", "5", "-o", s, clip}, 0, "encoded 5 frames", 5},
        {{"--frames", "5", "--threads", "3", "-o", s, clip}, 0, "encoded 5 frames", 5},
    };
    for (auto &c : cases) {
        write_text(stats, "keep");
        unlink(s.c_str());
        result r = run(with(pass1, c.args));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        const std::string text = text_of(stats);
        if (c.status == 0) {
            EXPECT_EQ(text.rfind("#options: ", 0), 0u) << r.err;
            EXPECT_EQ(std::count(text.begin(), text.end(), ';'), c.frames) << text;
        } else {
            EXPECT_EQ(text, "keep") << r.err;
        }
        struct stat st;
        EXPECT_EQ(stat((stats + ".temp").c_str(), &st), -1) << r.err;
        if (c.frames >= 0) {
            EXPECT_EQ(count_pictures(read_bytes(s)), c.frames) << r.err;
        }
    }
}

TEST_F(Program, ThreadsDrainEveryFrame)
{
    std::string s = scratch_path("threads.264");
    for (const char *threads : {"2", "5"}) {
        result r = run(with(fast_options(), {"--threads", threads, "--frames", "12", "-o", s, clip}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count_pictures(read_bytes(s)), 12) << threads;
    }
}

TEST_F(Program, Qpfile)
{
    std::string qp = scratch_path("qp.txt"), s = scratch_path("qp.264");
    std::vector<std::string> opts = fast_options();
    // Types and QPs of frames 0 to 7 as the per-frame lines show them (in
    // coding order: no B frames here), and the IDR frames. QP factors of 1
    // keep the automatic I and P frames at the constant QP.
    const char *expect[] = {"QP=20.00", "QP=30.00", "QP=30.00", "QP=40.00", "QP=30.00", "QP=30.00", "QP=33.00",
                            "QP=30.00"};
    std::string slice = "IPPIPPIP";
    int idr_frames = 2;
    if (g_intra_only) {
        write_text(qp, "0 I 20\n3 I 40\n5 I -1\n6 I 33\n");
        slice = "IIIIIIII";
        idr_frames = 8;
    } else {
        write_text(qp, "0 I 20\n3 i 40\n5 P -1\n6 I 33\n");
    }
    // The same from a pipe, which the look-ahead by a line cannot seek back
    // in (the lines after the first one for a later frame were lost).
    std::string fifo = scratch_path("qp.fifo");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string text = text_of(qp);
    for (const std::string &name : {qp, fifo}) {
        std::thread feeder;
        if (name == fifo)
            feeder = std::thread([&] {
                // Waits for the program to open the pipe, for ten seconds at most.
                for (int i = 0; i < 1000; i++) {
                    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                    if (fd >= 0) {
                        fcntl(fd, F_SETFL, 0);
                        EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
                        close(fd);
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                ADD_FAILURE() << "the program never opened the qpfile pipe";
            });
        result r = run(with(opts, {"-v", "--aq-mode", "0", "--ipratio", "1", "--pbratio", "1", "--frames", "8",
                                   "--qpfile", name, "-o", s, clip}));
        if (feeder.joinable())
            feeder.join();
        ASSERT_EQ(r.status, 0) << r.err;
        int idr = 0;
        EXPECT_EQ(count_pictures(read_bytes(s), &idr), 8) << name;
        EXPECT_EQ(idr, idr_frames) << name;
        size_t pos = 0;
        for (int f = 0; f < 8; f++) {
            pos = r.err.find("frame=", pos);
            ASSERT_NE(pos, std::string::npos) << r.err;
            std::string line = r.err.substr(pos, r.err.find('\n', pos) - pos);
            EXPECT_NE(line.find(expect[f]), std::string::npos) << name << ": " << line;
            EXPECT_NE(line.find(std::string("Slice:") + slice[f]), std::string::npos) << name << ": " << line;
            pos++;
        }
    }

    write_text(qp, "0 I 20\n4 X 20\n");
    result r = run(with(opts, {"--frames", "6", "--qpfile", qp, "-o", s, clip}));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("ovik [error]: can't parse qpfile for frame 4\n"), std::string::npos) << r.err;
    EXPECT_EQ(count_pictures(read_bytes(s)), 6);
}

TEST_F(Program, ForcedTypesWithNothingToPredictFromBecomeIdr)
{
    // Frames forced to P or B with no reference before them, or a stream
    // whose first frame is forced to a non-IDR I: each such frame is coded as
    // IDR, the stream starts with its parameter sets and decodes whole.
    std::string qp = scratch_path("types.txt"), s = scratch_path("types.264");
    struct Case {
        const char *qpfile;
        std::vector<std::string> options;
        int idr_frames;
    } cases[] = {
        {"0 P 20\n", {}, 1},
        {"0 b 20\n", {"--bframes", "2"}, 1},
        {"0 B 20\n1 b 20\n", {"--bframes", "2", "--b-pyramid"}, 1},
        {"0 i 20\n", {}, 1},
        {"0 i 20\n1 i 20\n2 i 20\n3 i 20\n4 i 20\n5 i 20\n", {}, 1},
        {"1 P 20\n2 B 20\n4 b 20\n", {"--keyint", "1", "--bframes", "1"}, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.qpfile);
        write_text(qp, c.qpfile);
        std::vector<std::string> args = with(fast_options(), c.options);
        result r = run(with(args, {"--frames", "6", "--qpfile", qp, "-o", s, clip}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(": coded as IDR\n"), std::string::npos) << r.err;
        const std::vector<uint8_t> stream = read_bytes(s);
        int idr = 0;
        EXPECT_EQ(count_pictures(stream, &idr), 6);
        EXPECT_EQ(idr, c.idr_frames);
        std::vector<int> first;
        for (auto &u : nal_units(stream))
            if (first.size() < 4)
                first.push_back(u[0] & 0x1F);
        EXPECT_EQ(first, (std::vector<int>{6, 7, 8, 5}));
        if (have_decoder()) {
            EXPECT_EQ(decoded_frames(s), 6);
        }
    }

    // A second pass whose statistics hold no record of frame 0: its record
    // names the frame of the last one instead, which the reader leaves unread.
    std::string stats = scratch_path("types.stats"), cut = scratch_path("types-cut.stats");
    std::vector<std::string> opts = with(fast_options(), {"--frames", "6", "--bframes", "2"});
    ASSERT_EQ(run(with(opts, {"--pass", "1", "--stats", stats, "-o", s, clip})).status, 0);
    std::string text = text_of(stats);
    const size_t first = text.find("\nin:0 "), last = text.rfind("\nin:");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(last, first);
    const std::string last_in = text.substr(last + 1, text.find(' ', last) - last - 1);
    text.replace(first + 1, 4, last_in);
    write_text(cut, text);
    result r = run(with(opts, {"--pass", "2", "--stats", cut, "-o", s, clip}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_pictures(read_bytes(s)), 6);
    if (have_decoder()) {
        EXPECT_EQ(decoded_frames(s), 6);
    }
}

TEST_F(Program, RealsThatCannotBeCodedAreRefused)
{
    // NaN, infinities and ratios at or below 0 are refused with the reason,
    // by the option parser or by the encoder's checks, before any frame.
    std::string out = scratch_path("reals.264");
    struct { std::vector<std::string> args; std::string err; } cases[] = {
        {{"--qp", "26", "--ipratio", "0"}, "ovik [error]: invalid ipratio: 0.000000, it must be above 0\n"},
        {{"--qp", "26", "--pbratio", "-1"}, "ovik [error]: invalid pbratio: -1.000000, it must be above 0\n"},
        {{"--qp", "26", "--ipratio", "inf"}, "ovik [error]: invalid argument: ipratio = inf\n"},
        {{"--qp", "26", "--pbratio", "nan"}, "ovik [error]: invalid argument: pbratio = nan\n"},
        {{"--crf", "nan"}, "ovik [error]: invalid argument: crf = nan\n"},
        {{"--bitrate", "300", "--qcomp", "inf"}, "ovik [error]: invalid argument: qcomp = inf\n"},
        {{"--bitrate", "300", "--ratetol", "nan"}, "ovik [error]: invalid argument: ratetol = nan\n"},
        {{"--bitrate", "300", "--zones", "0,3,b=nan"}, "ovik [error]: invalid zone: bitrate_factor=nan\n"},
        {{"--bitrate", "300", "--zones", "0,3,b=1e39"}, "ovik [error]: invalid zone: bitrate_factor=inf\n"},
        {{"--bitrate", "300", "--vbv-maxrate", "300", "--vbv-bufsize", "300", "--vbv-init", "-5"},
         "ovik [error]: invalid vbv-init: -5.000000, it must not be negative\n"},
    };
    for (auto &c : cases) {
        result r = run(with(with({"--subme", "5", "--frames", "2"}, c.args), {"-o", out, clip}));
        EXPECT_EQ(r.status, 255) << c.args[1] << " " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // Raw input has no rate of its own: the one given must be above 0.
    std::string raw = scratch_path("reals.yuv");
    write_bytes(raw, raw_clip(2));
    for (const char *fps : {"0", "-25", "25/0"}) {
        result r = run({"--qp", "26", "--fps", fps, "-o", out, raw, "176x144"});
        EXPECT_EQ(r.status, 255) << fps << " " << r.err;
        EXPECT_EQ(r.err, "ovik [error]: invalid argument: fps = " + std::string(fps) + "\n");
    }
    // The highest peak rate: its smallest buffer is worked out without wrapping.
    result r = run({"--subme", "5", "--frames", "2", "--bitrate", "300", "--vbv-maxrate", "2147483647",
                    "--vbv-bufsize", "100", "-o", out, clip});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("VBV buffer size too small, using 268435455 kbit\n"), std::string::npos) << r.err;
}

// Frames of a Matroska file as mkvinfo lists them, after mkvmerge found no
// error in it; -1 (after a failure) when it is damaged or unreadable.
int matroska_frames(const std::string &mkv)
{
    std::string out;
    if (run_command("mkvmerge -J '" + mkv + "' 2>&1", &out) != 0 || out.find("\"errors\": []") == std::string::npos) {
        ADD_FAILURE() << out;
        return -1;
    }
    if (run_command("mkvinfo -s '" + mkv + "' 2>&1", &out) != 0) {
        ADD_FAILURE() << out;
        return -1;
    }
    int frames = 0;
    for (size_t p = 0; (p = out.find("frame, track 1,", p)) != std::string::npos; p++)
        frames++;
    return frames;
}

TEST_F(Program, StopRequestsEndWithACompleteStream)
{
    // Frames come through a pipe, one every few milliseconds, until the
    // program stops reading; the signal arrives while it encodes. Ctrl-C,
    // the termination a job manager or `timeout` sends and a closed
    // terminal all end the encode the same way: the output whole, exit 0,
    // and a first pass so stopped ended well, its statistics (of the frames
    // in the stream) replacing those of an earlier one.
    struct {
        int sig;
        const char *output;
    } cases[] = {
        {SIGINT, "ctrlc.264"},
        {SIGTERM, "term.mkv"},
        {SIGHUP, "hup.mkv"},
    };
    std::vector<uint8_t> raw = raw_clip(48);
    const size_t frame = 176 * 144 * 3 / 2;
    signal(SIGPIPE, SIG_IGN);
    for (auto &c : cases) {
        SCOPED_TRACE(c.output);
        std::string s = scratch_path(c.output), o = scratch_path("stdout.txt"), e = scratch_path("stderr.txt");
        std::string stats = scratch_path("stop.log");
        write_text(stats, "keep");
        const bool b_mkv = std::string(c.output).find(".mkv") != std::string::npos;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = start(with(fast_options(), {"--pass", "1", "--stats", stats, "-o", s, "-", "176x144"}), o, e,
                          "", fds[0]);
        close(fds[0]);
        std::atomic<int> sent{0};
        std::thread feeder([&] {
            for (int i = 0; i < 100000; i++) {
                const uint8_t *p = raw.data() + (i % 48) * frame;
                if (write(fds[1], p, frame) != (ssize_t)frame)
                    break;
                sent++;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            close(fds[1]);
        });
        while (sent < 30)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kill(pid, c.sig);
        int st = 0;
        waitpid(pid, &st, 0);
        feeder.join();
        ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
        EXPECT_EQ(WEXITSTATUS(st), 0);
        std::string err = text_of(e);
        size_t at = err.find("aborted at input frame ");
        ASSERT_NE(at, std::string::npos) << err;
        int n = atoi(err.c_str() + at + strlen("aborted at input frame "));
        EXPECT_GT(n, 0);
        EXPECT_NE(err.find("encoded " + std::to_string(n) + " frames"), std::string::npos) << err;
        if (!b_mkv) {
            EXPECT_EQ(count_pictures(read_bytes(s)), n);
        } else if (have_program("mkvmerge") && have_program("mkvinfo")) {
            EXPECT_EQ(matroska_frames(s), n);
        }
        const std::string text = text_of(stats);
        EXPECT_EQ(text.rfind("#options: ", 0), 0u);
        EXPECT_EQ(std::count(text.begin(), text.end(), ';'), n);
        if (have_decoder()) {
            EXPECT_EQ(decoded_frames(s), n);
        }
    }
}

TEST_F(Program, WriteFailuresAreErrors)
{
    for (const char *out : {"/dev/full"}) {
        result r = run(with(fast_options(), {"--frames", "5", "-o", out, clip}));
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("ovik [error]: can't write to the output file\n"), std::string::npos) << r.err;
    }
    // Standard output on a full device fails the same way.
    std::string e = scratch_path("e.txt");
    std::vector<std::string> words = with(with({"ovik"}, fast_options()), {"--frames", "5", "-o", "-", clip});
    pid_t pid = fork();
    if (pid == 0) {
        int full = open("/dev/full", O_WRONLY);
        int err = open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(full, 1);
        dup2(err, 2);
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(const_cast<char *>(w.c_str()));
        argv.push_back(nullptr);
        execv(OVIK_PROGRAM, argv.data());
        _exit(127);
    }
    EXPECT_NE(wait_status(pid), 0);
    EXPECT_NE(text_of(e).find("ovik [error]: can't write to the output file\n"), std::string::npos) << text_of(e);
    // A reconstruction dump on a full device is said to miss frames, once,
    // and fails the run; the stream itself is whole.
    result r = run(with(fast_options(), {"--frames", "5", "--bframes", "1", "--dump-yuv", "/dev/full", "-o",
                                         scratch_path("dumped.264"), clip}));
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(count_pictures(read_bytes(scratch_path("dumped.264"))), 5);
    const std::string lost = "ovik [error]: can't write frame 0 to the dump file \"/dev/full\"\n";
    const size_t at = r.err.find(lost);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("dump file", at + lost.size()), std::string::npos) << r.err;
}

#else

TEST(Program, NotBuilt)
{
    GTEST_SKIP() << "the program is not part of this build";
}

#endif

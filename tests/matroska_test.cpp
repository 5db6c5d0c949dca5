/*
 * Checks the Matroska writer by producing files through its mk_ calls and reading them back as a
 * tree of EBML elements. Most tests describe their frames in a list, write them with write_file,
 * load the result with parse and flatten its Clusters with blocks, so that entry i can be compared
 * with frame i. Elements are looked up by their numeric IDs, length marker bits included. Times go
 * in as nanoseconds and come back as ticks of the timecode scale: 40 ms at a scale of 50000 ns is
 * 800 ticks. The last test has mkvinfo judge a file where that program is installed.
 */
#include "matroska.h"
#include "support/frontend_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> l)
{
    std::vector<uint8_t> v;
    for (int b : l)
        v.push_back((uint8_t)b);
    return v;
}

// One frame to write, listed in coding order: ns is its display time and may step backwards, as
// for a B frame. A size of 0 is allowed and gives an empty block.
struct frame {
    int64_t ns;
    bool key;
    size_t size;
};

// Writes a file with the given frames (25 fps, timecode scale 50000 unless
// asked otherwise); frame i carries `size` bytes of the value i.
std::string write_file(const std::string &name, const std::vector<frame> &frames, bool header = true,
                       int64_t scale = 50000)
{
    std::string path = scratch_path(name);
    matroska_writer *w = mk_createWriter(path.c_str());
    EXPECT_NE(w, nullptr);
    // EXPECT_NE records the failure but does not return, so the null writer has to be kept from
    // the calls below.
    if (!w)
        return path;
    const uint8_t priv[3] = {1, 2, 3};
    if (header) {
        EXPECT_EQ(mk_writeHeader(w, "ovik", "V_TEST", priv, 3, 40000000, scale, 64, 48, 4, 3), 0);
    }
    // Each frame takes the same three calls in this order: start, data, then time and key flag.
    // The tests read the file only after mk_close, which also settles the Duration in the header.
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(mk_startFrame(w), 0);
        std::vector<uint8_t> data(frames[i].size, (uint8_t)i);
        EXPECT_EQ(mk_addFrameData(w, data.data(), (unsigned)data.size()), 0);
        EXPECT_EQ(mk_setFrameFlags(w, frames[i].ns, frames[i].key), 0);
    }
    EXPECT_EQ(mk_close(w), 0);
    return path;
}

// A file and its element tree. segment points into top, so a copy of this struct would still refer
// to the elements of the original.
struct parsed {
    std::vector<uint8_t> file;
    std::vector<ebml_element> top;
    const ebml_element *segment = nullptr;
};

// Takes its result through a pointer because ASSERT_ macros need a function returning void. A
// failed assertion leaves only this function, and the caller carries on; segment stays null when
// the file has no Segment. The reset at the start lets a test reuse one struct for several files.
void parse(const std::string &path, parsed *p)
{
    *p = parsed();
    p->file = read_bytes(path);
    ASSERT_TRUE(ebml_parse(p->file.data(), p->file.size(), 0, &p->top));
    p->segment = ebml_find(p->top, 0x18538067);
}

// One block as found in the file: the cluster timecode, the relative
// timecode, the reference (INT64_MIN when the block has none) and the data.
struct block {
    int64_t cluster_tc;
    int rel;
    int64_t ref;
    std::vector<uint8_t> data;
};

// Walks Cluster, BlockGroup and Block in file order, which is the order the frames were written
// in. Other children of a Cluster, such as its Timecode, are passed over. The checks are EXPECT_
// ones because a function returning a value cannot use ASSERT_.
std::vector<block> blocks(const std::vector<ebml_element> &list)
{
    std::vector<block> out;
    for (auto &cl : list) {
        if (cl.id != 0x1F43B675)
            continue;
        const ebml_element *tc = ebml_find(cl.children, 0xE7);
        EXPECT_NE(tc, nullptr);
        EXPECT_EQ(&cl.children[0], tc) << "the Timecode comes first";
        for (auto &bg : cl.children) {
            if (bg.id != 0xA0)
                continue;
            const ebml_element *b = ebml_find(bg.children, 0xA1);
            const ebml_element *r = ebml_find(bg.children, 0xFB);
            // A Block starts with four bytes: the track number 1 coded as 0x81, a big-endian
            // 16-bit timecode, and the flags, here 0. The frame data follows.
            EXPECT_TRUE(b && b->size >= 4 && b->data[0] == 0x81 && b->data[3] == 0);
            block k;
            k.cluster_tc = (int64_t)ebml_uint(*tc);
            // The cast to 16 bits restores the sign: the bytes 80 00 give -32768, a frame shown
            // before its Cluster's timecode.
            k.rel = (int16_t)(b->data[1] << 8 | b->data[2]);
            k.ref = r ? ebml_sint(*r) : INT64_MIN;
            k.data.assign(b->data + 4, b->data + b->size);
            out.push_back(k);
        }
    }
    return out;
}

} // namespace

TEST(Matroska, SizeAndIntegerCodings)
{
    // A size coded in n bytes has 7n value bits, and the pattern with all of them set is reserved
    // for an unknown size. Hence 126 fits one byte as FE, while 127 would be FF and moves on to 40
    // 7F. The pairs sit on both sides of each such step.
    struct { uint32_t size; std::vector<uint8_t> code; } sizes[] = {
        {0, bytes({0x80})}, {126, bytes({0xFE})}, {127, bytes({0x40, 0x7F})},
        {0x3FFE, bytes({0x7F, 0xFE})}, {0x3FFF, bytes({0x20, 0x3F, 0xFF})},
        {0x1FFFFE, bytes({0x3F, 0xFF, 0xFE})}, {0x1FFFFF, bytes({0x10, 0x1F, 0xFF, 0xFF})},
        {0x0FFFFFFE, bytes({0x1F, 0xFF, 0xFF, 0xFE})}, {0x0FFFFFFF, bytes({0x08, 0x0F, 0xFF, 0xFF, 0xFF})},
        {0xFFFFFFFF, bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (auto &c : sizes) {
        uint8_t out[8];
        int n = mk_codeSize(out, c.size);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.code) << c.size;
    }
    // Unsigned integers are big-endian without leading zero bytes, but zero still takes one byte.
    struct { uint64_t v; std::vector<uint8_t> code; } uints[] = {
        {0, bytes({0x00})}, {1, bytes({0x01})}, {255, bytes({0xFF})}, {256, bytes({0x01, 0x00})},
        {50000, bytes({0xC3, 0x50})}, {~uint64_t(0), std::vector<uint8_t>(8, 0xFF)},
    };
    for (auto &c : uints) {
        uint8_t out[8];
        int n = mk_codeUInt(out, c.v);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.code) << c.v;
    }
    // Signed integers take the fewest bytes whose top bit still shows the sign: 128 needs 00 80,
    // because 80 alone reads as -128.
    struct { int64_t v; std::vector<uint8_t> code; } sints[] = {
        {0, bytes({0x00})}, {-1, bytes({0xFF})}, {127, bytes({0x7F})}, {128, bytes({0x00, 0x80})},
        {-128, bytes({0x80})}, {-129, bytes({0xFF, 0x7F})}, {-800, bytes({0xFC, 0xE0})},
        {800, bytes({0x03, 0x20})}, {INT64_MIN, bytes({0x80, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (auto &c : sints) {
        uint8_t out[8];
        int n = mk_codeSInt(out, c.v);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.code) << c.v;
    }
}

TEST(Matroska, HeaderLayout)
{
    std::string path = write_file("header.mkv", {});
    parsed p;
    parse(path, &p);
    // The EBML header, byte for byte.
    std::vector<uint8_t> ebml = bytes({0x1A, 0x45, 0xDF, 0xA3, 0xA3, 0x42, 0x86, 0x81, 0x01, 0x42, 0xF7, 0x81, 0x01,
                                       0x42, 0xF2, 0x81, 0x04, 0x42, 0xF3, 0x81, 0x08, 0x42, 0x82, 0x88});
    for (char c : std::string("matroska"))
        ebml.push_back((uint8_t)c);
    // Closes the EBML header with the two DocType versions, then gives the Segment ID and its size
    // byte FF, which means an unknown length.
    for (int b : {0x42, 0x87, 0x81, 0x01, 0x42, 0x85, 0x81, 0x01, 0x18, 0x53, 0x80, 0x67, 0xFF})
        ebml.push_back((uint8_t)b);
    ASSERT_GE(p.file.size(), ebml.size());
    EXPECT_EQ(std::vector<uint8_t>(p.file.begin(), p.file.begin() + ebml.size()), ebml);

    ASSERT_NE(p.segment, nullptr);
    // The parser reports an unknown length as UINT64_MAX.
    EXPECT_EQ(p.segment->size, UINT64_MAX);
    const ebml_element *info = ebml_find(p.segment->children, 0x1549A966);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(ebml_string(*ebml_find(info->children, 0x4D80)), "Zarqe Matroska Writer b0");
    EXPECT_EQ(ebml_string(*ebml_find(info->children, 0x5741)), "ovik");
    EXPECT_EQ(ebml_uint(*ebml_find(info->children, 0x2AD7B1)), 50000u);
    const ebml_element *dur = ebml_find(info->children, 0x4489);
    ASSERT_TRUE(dur && dur->size == 4);
    // No frame: the duration is the default duration alone, 800 ticks.
    uint32_t u = (uint32_t)ebml_uint(*dur);
    float f;
    // The Duration is a 4-byte float; ebml_uint assembled its big-endian bytes into an integer,
    // and copying the bits turns them back into the float.
    memcpy(&f, &u, 4);
    EXPECT_EQ(f, 800.0f);

    const ebml_element *tracks = ebml_find(p.segment->children, 0x1654AE6B);
    ASSERT_NE(tracks, nullptr);
    const ebml_element *t = ebml_find(tracks->children, 0xAE);
    ASSERT_NE(t, nullptr);
    // Track number, track UID, type 1 for video, no lacing, and the default duration in
    // nanoseconds.
    struct { uint32_t id; uint64_t v; } fields[] = {{0xD7, 1}, {0x73C5, 1}, {0x83, 1}, {0x9C, 0}, {0x23E383, 40000000}};
    for (auto fl : fields) {
        const ebml_element *e = ebml_find(t->children, fl.id);
        ASSERT_NE(e, nullptr) << std::hex << fl.id;
        EXPECT_EQ(ebml_uint(*e), fl.v) << std::hex << fl.id;
    }
    EXPECT_EQ(ebml_string(*ebml_find(t->children, 0x86)), "V_TEST");
    const ebml_element *priv = ebml_find(t->children, 0x63A2);
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(priv->data, priv->data + priv->size), bytes({1, 2, 3}));
    const ebml_element *video = ebml_find(t->children, 0xE0);
    ASSERT_NE(video, nullptr);
    // Pixel width and height, then display width and height, which carry the 4:3 given to
    // mk_writeHeader.
    struct { uint32_t id; uint64_t v; } vf[] = {{0xB0, 64}, {0xBA, 48}, {0x54B0, 4}, {0x54BA, 3}};
    for (auto fl : vf)
        EXPECT_EQ(ebml_uint(*ebml_find(video->children, fl.id)), fl.v) << std::hex << fl.id;
    EXPECT_EQ(ebml_count(p.segment->children, 0x1F43B675), 0u);
}

TEST(Matroska, OptionalTrackFieldsAndMisuse)
{
    std::string path = scratch_path("bare.mkv");
    matroska_writer *w = mk_createWriter(path.c_str());
    ASSERT_NE(w, nullptr);
    // Both calls are refused because no frame has been started, not for want of a header:
    // WithoutHeaderOnlyClusters writes frames with none.
    EXPECT_EQ(mk_addFrameData(w, "x", 1), -1);
    EXPECT_EQ(mk_setFrameFlags(w, 0, 1), -1);
    // No private data and a default duration of 0 leave their elements out of the track, as
    // checked below. The second header is refused, and the file still parses.
    ASSERT_EQ(mk_writeHeader(w, "ovik", "V_TEST", nullptr, 0, 0, 1000000, 16, 16, 16, 16), 0);
    EXPECT_EQ(mk_writeHeader(w, "ovik", "V_TEST", nullptr, 0, 0, 1000000, 16, 16, 16, 16), -1);
    EXPECT_EQ(mk_close(w), 0);
    parsed p;
    parse(path, &p);
    const ebml_element *t = ebml_find(ebml_find(p.segment->children, 0x1654AE6B)->children, 0xAE);
    EXPECT_EQ(ebml_find(t->children, 0x63A2), nullptr);
    EXPECT_EQ(ebml_find(t->children, 0x23E383), nullptr);

    EXPECT_EQ(mk_createWriter(scratch_path("no-such-dir/x.mkv").c_str()), nullptr);
}

TEST(Matroska, BlockTimecodesAndReferences)
{
    // I P P at 25 fps, then a P shown 120 ms later, then a B shown in between.
    std::vector<frame> frames = {{0, true, 10}, {40000000, false, 5}, {80000000, false, 0},
                                 {200000000, false, 3}, {160000000, false, 2}};
    parsed p;
    parse(write_file("timecodes.mkv", frames), &p);
    auto b = blocks(p.segment->children);
    ASSERT_EQ(b.size(), 5u);
    int rel[] = {0, 800, 1600, 4000, 3200};
    // A reference is the time of the frame written just before, minus the frame's own time, in
    // ticks: 1600 - 4000 = -2400 for the fourth frame, and 4000 - 3200 = 800 for the B frame,
    // whose reference is shown later. The key frame has none.
    int64_t ref[] = {INT64_MIN, -800, -800, -2400, 800};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(b[i].cluster_tc, 0) << i;
        EXPECT_EQ(b[i].rel, rel[i]) << i;
        EXPECT_EQ(b[i].ref, ref[i]) << i;
        EXPECT_EQ(b[i].data, std::vector<uint8_t>(frames[i].size, (uint8_t)i)) << i;
    }
    // -800 is coded in the two bytes FC E0.
    const ebml_element *cl = ebml_find(p.segment->children, 0x1F43B675);
    // Child 0 is the Timecode and child 1 the key frame's group, so child 2 belongs to the second
    // frame, the first one with a reference.
    const ebml_element *r = ebml_find(cl->children[2].children, 0xFB);
    ASSERT_TRUE(r && r->size == 2);
    EXPECT_EQ(r->data[0], 0xFC);
    EXPECT_EQ(r->data[1], 0xE0);

    // 100 frames: the Duration is (3.96 s + 40 ms) / 50000 ns.
    std::vector<frame> hundred;
    for (int i = 0; i < 100; i++)
        hundred.push_back({(int64_t)i * 40000000, i % 10 == 0, 1});
    parse(write_file("duration.mkv", hundred), &p);
    const ebml_element *dur = ebml_find(ebml_find(p.segment->children, 0x1549A966)->children, 0x4489);
    uint32_t u = (uint32_t)ebml_uint(*dur);
    float f;
    memcpy(&f, &u, 4);
    EXPECT_EQ(f, 80000.0f);
}

TEST(Matroska, ClusterSplits)
{
    // 800 ticks a frame: frame 40 lies 32000 ticks after the Cluster start,
    // frame 41 (32800) needs a new Cluster with its own timecode.
    std::vector<frame> frames;
    for (int i = 0; i < 45; i++)
        frames.push_back({(int64_t)i * 40000000, i == 0, 1});
    // A B frame far behind the Cluster start: delta down to -32768 still fits.
    frames.push_back({(int64_t)(32800 - 32768) * 50000, false, 1});
    // One tick further back, -32769 no longer fits the signed 16 bits of a block, so this frame
    // opens a third Cluster at its own time, 32800 - 32769 = 31.
    frames.push_back({(int64_t)(32800 - 32769) * 50000, false, 1});
    parsed p;
    parse(write_file("clusters.mkv", frames), &p);
    auto b = blocks(p.segment->children);
    ASSERT_EQ(b.size(), frames.size());
    for (int i = 0; i <= 40; i++)
        EXPECT_EQ(b[i].cluster_tc, 0) << i;
    for (int i = 41; i < 45; i++) {
        EXPECT_EQ(b[i].cluster_tc, 32800) << i;
        EXPECT_EQ(b[i].rel, (i - 41) * 800) << i;
    }
    EXPECT_EQ(b[45].cluster_tc, 32800);
    EXPECT_EQ(b[45].rel, -32768);
    // Frame 44, written just before, lies at 32800 + 3 * 800 = 35200 and this one at tick 32, so
    // the reference is 35168.
    EXPECT_EQ(b[45].ref, (int64_t)32800 + 3 * 800 - 32);
    EXPECT_EQ(b[46].cluster_tc, 31);
    EXPECT_EQ(b[46].rel, 0);
    EXPECT_EQ(ebml_count(p.segment->children, 0x1F43B675), 3u);

    // Data: a Cluster closes right after the block that passes 1 MiB.
    std::vector<frame> big;
    for (int i = 0; i < 6; i++)
        big.push_back({(int64_t)i * 40000000, i == 0, 300000});
    parse(write_file("big.mkv", big), &p);
    b = blocks(p.segment->children);
    ASSERT_EQ(b.size(), 6u);
    ASSERT_EQ(ebml_count(p.segment->children, 0x1F43B675), 2u);
    // Three frames make 900000 bytes, below the limit of 1048576; the fourth brings 1200000 and
    // closes the Cluster. Frame 4 then opens the next one at 4 * 800 = 3200.
    EXPECT_EQ(ebml_count(ebml_find(p.segment->children, 0x1F43B675, 0)->children, 0xA0), 4u);
    EXPECT_EQ(b[4].cluster_tc, 3200);
    EXPECT_EQ(b[4].rel, 0);
    EXPECT_EQ(b[5].data, std::vector<uint8_t>(300000, 5));
}

TEST(Matroska, WithoutHeaderOnlyClusters)
{
    std::string path = write_file("headless.mkv", {{0, true, 4}, {40000000, false, 4}}, false);
    std::vector<uint8_t> f = read_bytes(path);
    ASSERT_GE(f.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 4), bytes({0x1F, 0x43, 0xB6, 0x75}));
    std::vector<ebml_element> top;
    ASSERT_TRUE(ebml_parse(f.data(), f.size(), 0, &top));
    EXPECT_EQ(top.size(), 1u);
    // Timestamps are in the default scale of 1 ms.
    auto b = blocks(top);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1].rel, 40);
}

// Written into a pipe, the file cannot take the Duration patch at close: it
// has no Duration, and the close succeeds.
TEST(Matroska, PipeGetsNoDuration)
{
    std::string path = scratch_path("pipe.mkv");
    // A pipe left by an earlier run would make mkfifo fail.
    unlink(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::vector<uint8_t> got;
    // The reader needs its own thread: opening a FIFO for writing normally waits until someone
    // opens it for reading. It ends when the writer closes the file, and got may be used only
    // after the join.
    std::thread reader([&] { got = read_bytes(path); });
    write_file("pipe.mkv", {{0, true, 4}, {40000000, false, 4}});
    reader.join();
    std::vector<ebml_element> top;
    ASSERT_TRUE(ebml_parse(got.data(), got.size(), 0, &top));
    const ebml_element *segment = ebml_find(top, 0x18538067);
    ASSERT_NE(segment, nullptr);
    const ebml_element *info = ebml_find(segment->children, 0x1549A966);
    ASSERT_NE(info, nullptr);
    EXPECT_NE(ebml_find(info->children, 0x2AD7B1), nullptr);
    EXPECT_EQ(ebml_find(info->children, 0x4489), nullptr);
    EXPECT_EQ(blocks(segment->children).size(), 2u);
}

TEST(Matroska, ReadBackByMkvtoolnix)
{
    if (!have_program("mkvinfo"))
        GTEST_SKIP() << "mkvinfo is not available here";
    std::vector<frame> frames;
    for (int i = 0; i < 60; i++)
        frames.push_back({(int64_t)i * 40000000, i % 25 == 0, (size_t)(100 + i)});
    std::string path = write_file("mkvinfo.mkv", frames);
    std::string out;
    ASSERT_EQ(run_command("mkvinfo -s '" + path + "' 2>&1", &out), 0) << out;
    size_t n = 0, keys = 0;
    for (size_t pos = 0; (pos = out.find("frame, track 1,", pos)) != std::string::npos; pos++)
        n++;
    for (size_t pos = 0; (pos = out.find("I frame, track 1,", pos)) != std::string::npos; pos++)
        keys++;
    EXPECT_EQ(n, 60u) << out;
    EXPECT_EQ(keys, 3u) << out;
}

/*
 * Exercises two writers, raw Annex B and Matroska, through their call order: open, set the
 * parameters, write each unit, end the picture, close. The units are built here bit by bit, so the
 * expected file contents can be derived from the same bytes. Annex B output is compared whole,
 * while Matroska output is parsed back into a track with its blocks and compared field by field. A
 * last test hands a Matroska file to mkvtoolnix as an independent reader and is skipped where
 * those programs are missing.
 */
#include "muxers.h"
#include "support/frontend_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A unit as the front end hands it to a writer: start code 00 00 00 01, the
// header byte, the payload with emulation prevention.
std::vector<uint8_t> framed(int ref_idc, int type, const std::vector<uint8_t> &payload)
{
    // The header byte holds ref_idc above the five type bits: framed(3, 7, ...) gives 0x67,
    // framed(2, 1, ...) gives 0x41.
    std::vector<uint8_t> v = {0, 0, 0, 1, (uint8_t)(ref_idc << 5 | type)};
    int zeros = 0;
    for (uint8_t b : payload) {
        // After two zeros, a byte of 0 to 3 could read as part of a start code, so a 3 goes in
        // between: 88 00 00 01 80 becomes 88 00 00 03 01 80. The inserted 3 ends the run of zeros,
        // and b itself is then counted afresh.
        if (zeros == 2 && b <= 3) {
            v.push_back(3);
            zeros = 0;
        }
        v.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return v;
}

// Packs bits most significant first; n counts the bits written so far, and its remainder modulo 8
// is the place within the last byte of out.
struct bits {
    std::vector<uint8_t> out;
    int n = 0;
    void put(int count, uint32_t v)
    {
        for (int i = count - 1; i >= 0; i--) {
            // A fresh zero byte is added just when the previous one is full, so the OR below has a
            // byte to write into and leaves unused low bits zero.
            if (n % 8 == 0)
                out.push_back(0);
            out.back() |= ((v >> i) & 1) << (7 - n % 8);
            n++;
        }
    }
    void ue(uint32_t v)
    {
        // Exp-Golomb code: len becomes the position of the highest set bit of v + 1, then len
        // zeros precede v + 1 in len + 1 bits. For v = 44, v + 1 is 101101 in binary and len is 5,
        // giving 00000 101101.
        int len = 0;
        while ((v + 1) >> (len + 1))
            len++;
        put(len, 0);
        put(len + 1, v + 1);
    }
    void trailing()
    {
        // The stop bit is written even when the data already ends on a byte boundary; in that case
        // a whole byte 0x80 is added.
        put(1, 1);
        while (n % 8)
            put(1, 0);
    }
};

// A Baseline SPS and PPS for a picture of mbw x mbh macroblocks.
std::vector<uint8_t> sps_payload(int mbw, int mbh)
{
    bits b;
    // Profile, constraint flags and level take one whole byte each. After framing they are bytes 5
    // to 7 of the unit, which the tests copy into the expected codec private data.
    b.put(8, 66);
    b.put(8, 0);
    b.put(8, 30);
    b.ue(0);        // sps id
    b.ue(0);        // log2_max_frame_num - 4
    // Type 2 has no further syntax elements of its own, so the reference frame count can follow
    // directly.
    b.ue(2);        // pic order count type
    b.ue(1);        // reference frames
    b.put(1, 0);
    // Sizes are coded in macroblocks minus one, so both arguments must be at least 1: 720x576 is
    // 45x36 macroblocks, coded as 44 and 35.
    b.ue(mbw - 1);
    b.ue(mbh - 1);
    b.put(1, 1);    // frames only
    b.put(1, 1);    // direct 8x8 inference
    b.put(1, 0);    // no cropping
    b.put(1, 0);    // no VUI
    b.trailing();
    return b.out;
}

std::vector<uint8_t> pps_payload()
{
    bits b;
    b.ue(0);
    b.ue(0);
    b.put(1, 0);
    b.put(1, 0);
    b.ue(0);
    b.ue(0);
    b.ue(0);
    b.put(1, 0);
    b.put(2, 0);
    b.put(1, 1); // se(0) three times
    b.put(1, 1);
    b.put(1, 1);
    // This fourth 1 is no longer an se(0) but the flag that deblocking control is present in the
    // slice headers.
    b.put(1, 1);
    b.put(1, 0);
    b.put(1, 0);
    b.trailing();
    return b.out;
}

// The unit is taken by value because the writers want a non-const pointer: whatever they do to the
// buffer, the caller's copy stays intact for later comparison.
int write_unit(hnd_t h, int (*write)(hnd_t, uint8_t *, int), std::vector<uint8_t> u)
{
    return write(h, u.data(), (int)u.size());
}

// Starts from the library defaults and overrides just size, frame rate and pixel aspect. Leaving
// the aspect at 0:0 means it is unspecified, and the tests then expect the display ratio of square
// pixels.
ovik_param param_for(int w, int h, int fps_num, int fps_den, int sar_w = 0, int sar_h = 0)
{
    ovik_param p;
    ovik_param_default(&p);
    p.i_width = w;
    p.i_height = h;
    p.i_fps_num = fps_num;
    p.i_fps_den = fps_den;
    p.vui.i_sar_width = sar_w;
    p.vui.i_sar_height = sar_h;
    return p;
}

// What the tests check of a file's first track; the blocks stand in file order, with times in the
// file's own ticks.
struct mkv_track {
    std::vector<uint8_t> codec_private;
    uint64_t default_duration = 0, d_width = 0, d_height = 0, width = 0, height = 0;
    std::string codec;
    struct block { int64_t tc; bool key; std::vector<uint8_t> data; };
    std::vector<block> blocks;
};

// A failed ASSERT leaves just this function, not the calling test, so the track may come back
// partly filled. Callers that index the blocks must check their count first.
void read_mkv(const std::string &path, mkv_track *t)
{
    std::vector<uint8_t> f = read_bytes(path);
    std::vector<ebml_element> top;
    ASSERT_TRUE(ebml_parse(f.data(), f.size(), 0, &top));
    const ebml_element *seg = ebml_find(top, 0x18538067);
    ASSERT_NE(seg, nullptr);
    const ebml_element *tracks = ebml_find(seg->children, 0x1654AE6B);
    ASSERT_NE(tracks, nullptr);
    const ebml_element *e = ebml_find(tracks->children, 0xAE);
    ASSERT_NE(e, nullptr);
    t->codec = ebml_string(*ebml_find(e->children, 0x86));
    const ebml_element *cp = ebml_find(e->children, 0x63A2);
    ASSERT_NE(cp, nullptr);
    // The bytes are copied, so the track stays usable after the file buffer f is gone.
    t->codec_private.assign(cp->data, cp->data + cp->size);
    // The default duration may be absent and then stays 0, which is what the case with a frame
    // rate of 0 expects.
    if (const ebml_element *d = ebml_find(e->children, 0x23E383))
        t->default_duration = ebml_uint(*d);
    const ebml_element *v = ebml_find(e->children, 0xE0);
    t->width = ebml_uint(*ebml_find(v->children, 0xB0));
    t->height = ebml_uint(*ebml_find(v->children, 0xBA));
    t->d_width = ebml_uint(*ebml_find(v->children, 0x54B0));
    t->d_height = ebml_uint(*ebml_find(v->children, 0x54BA));
    for (auto &cl : seg->children) {
        if (cl.id != 0x1F43B675)
            continue;
        int64_t ctc = (int64_t)ebml_uint(*ebml_find(cl.children, 0xE7));
        for (auto &bg : cl.children) {
            if (bg.id != 0xA0)
                continue;
            const ebml_element *b = ebml_find(bg.children, 0xA1);
            mkv_track::block k;
            // A block starts with a one-byte track number, a signed big-endian 16-bit time
            // relative to its cluster, and a flags byte; the frame data follows at offset 4. The
            // cast keeps the sign, so a block may lie before its cluster's time. In a cluster at
            // 0, bytes 09 60 give 2400.
            k.tc = ctc + (int16_t)(b->data[1] << 8 | b->data[2]);
            // A block group marks a key frame by having no reference to another block.
            k.key = !ebml_find(bg.children, 0xFB);
            k.data.assign(b->data + 4, b->data + b->size);
            t->blocks.push_back(k);
        }
    }
}

// Length-prefixed units as they stand in a Matroska block.
std::vector<uint8_t> length_prefixed(const std::vector<std::vector<uint8_t>> &units)
{
    std::vector<uint8_t> v;
    for (auto &u : units) {
        // The four-byte start code gives way to a four-byte big-endian length, so each unit must
        // hold at least four bytes or the subtraction wraps. 00 00 00 01 41 9A 01 02 becomes 00 00
        // 00 04 41 9A 01 02; emulation prevention bytes stay in and are counted.
        size_t n = u.size() - 4;
        for (int s = 24; s >= 0; s -= 8)
            v.push_back((uint8_t)(n >> s));
        v.insert(v.end(), u.begin() + 4, u.end());
    }
    return v;
}

} // namespace

// The writer must pass the units through unchanged and add nothing of its own at the end of a
// picture or at the close.
TEST(Writers, AnnexBIsTheConcatenation)
{
    std::string path = scratch_path("out.264");
    hnd_t h = nullptr;
    ASSERT_EQ(open_file_bsf(path.c_str(), &h), 0);
    ovik_param param = param_for(64, 48, 25, 1);
    EXPECT_EQ(set_param_bsf(h, &param), 0);
    std::vector<std::vector<uint8_t>> units = {framed(0, 6, {5, 1, 0x80}), framed(3, 7, sps_payload(4, 3)),
                                               framed(3, 8, pps_payload()), framed(3, 5, {0x88, 0, 0, 1, 0x80})};
    std::vector<uint8_t> all;
    for (auto &u : units) {
        EXPECT_EQ(write_unit(h, write_nalu_bsf, u), (int)u.size());
        all.insert(all.end(), u.begin(), u.end());
    }
    ovik_picture out{};
    EXPECT_EQ(set_eop_bsf(h, &out), 0);
    EXPECT_EQ(close_file_bsf(h), 0);
    EXPECT_EQ(read_bytes(path), all);

    EXPECT_EQ(open_file_bsf(scratch_path("no-such-dir/out.264").c_str(), &h), -1);
}

TEST(Writers, AnnexBWriteFailuresAreSeen)
{
    // /dev/full fails every write: a large unit fails at once, a small one
    // sits in the buffer and fails at the close.
    for (size_t size : {10, 100000}) {
        // The 0x55 filling contains no zeros, so framing adds just the five bytes of start code
        // and header.
        hnd_t h = nullptr;
        ASSERT_EQ(open_file_bsf("/dev/full", &h), 0);
        int r = write_unit(h, write_nalu_bsf, framed(3, 5, std::vector<uint8_t>(size, 0x55)));
        int c = close_file_bsf(h);
        EXPECT_TRUE(r == -1 || c != 0) << size << ": " << r << " " << c;
    }

    // The standard output is flushed, never closed.
    EXPECT_EQ(close_file_bsf(stdout), 0);
    // fcntl returns -1 on a closed descriptor, so any other result shows that the descriptor
    // survived.
    EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
    EXPECT_EQ(fprintf(stdout, "%s", ""), 0);
}

TEST(Writers, MatroskaTrackAndBlocks)
{
    std::string path = scratch_path("out.mkv");
    hnd_t h = nullptr;
    ASSERT_EQ(open_file_mkv(path.c_str(), &h), 0);
    ovik_param param = param_for(720, 576, 25, 1, 16, 15);
    EXPECT_EQ(set_param_mkv(h, &param), 0);

    auto sei = framed(0, 6, {5, 2, 0, 0, 0x80});
    auto sps = sps_payload(45, 36);
    auto pps = pps_payload();
    auto idr = framed(3, 5, {0x88, 0x84, 0, 0, 0});
    auto p1 = framed(2, 1, {0x9A, 1, 2});
    auto p2 = framed(2, 1, {0x9A, 3, 4, 5});
    auto aud = framed(0, 9, {0x10});
    // Differs in picture size from the first SPS, so it would show in the codec private data if a
    // later parameter set replaced the first.
    auto sps_other = framed(3, 7, sps_payload(2, 2));
    // The encoder's order: SEI, SPS, PPS, slice; later frames with an AUD and
    // a second SPS and PPS that change nothing.
    std::vector<std::vector<std::vector<uint8_t>>> frames = {
        {sei, framed(3, 7, sps), framed(3, 8, pps), idr}, {aud, p1}, {aud, sps_other, framed(3, 8, {0xEE}), p2}};
    int types[] = {OVIK_TYPE_IDR, OVIK_TYPE_P, OVIK_TYPE_P};
    // The times run out of order on purpose: blocks must keep the order of writing and carry their
    // own times.
    int64_t pts[] = {0, 3, 1};
    for (size_t f = 0; f < frames.size(); f++) {
        for (auto &u : frames[f])
            EXPECT_EQ(write_unit(h, write_nalu_mkv, u), (int)u.size()) << "the framed size comes back";
        ovik_picture out{};
        out.i_type = types[f];
        out.i_pts = pts[f];
        EXPECT_EQ(set_eop_mkv(h, &out), 0);
    }
    ASSERT_EQ(close_file_mkv(h), 0);

    mkv_track t;
    read_mkv(path, &t);
    EXPECT_EQ(t.codec, "V_MPEG4/ISO/AVC");
    std::vector<uint8_t> sps_nal = framed(3, 7, sps), pps_nal = framed(3, 8, pps);
    // The expected decoder configuration record: version 1, the three profile and level bytes,
    // 0xFF for four-byte unit lengths, 0xE1 for one SPS, then its 16-bit length and bytes, then
    // the same for one PPS. The high length bytes are fixed at 0, so both sets must stay below 256
    // bytes.
    std::vector<uint8_t> avcc = {1, sps_nal[5], sps_nal[6], sps_nal[7], 0xFF, 0xE1, 0,
                                 (uint8_t)(sps_nal.size() - 4)};
    avcc.insert(avcc.end(), sps_nal.begin() + 4, sps_nal.end());
    avcc.insert(avcc.end(), {1, 0, (uint8_t)(pps_nal.size() - 4)});
    avcc.insert(avcc.end(), pps_nal.begin() + 4, pps_nal.end());
    EXPECT_EQ(t.codec_private, avcc);
    EXPECT_EQ(t.default_duration, 40000000u);
    EXPECT_EQ(t.width, 720u);
    EXPECT_EQ(t.height, 576u);
    // 720x576 with 16:15 pixels: 11520x8640, i.e. 4:3.
    EXPECT_EQ(t.d_width, 4u);
    EXPECT_EQ(t.d_height, 3u);
    ASSERT_EQ(t.blocks.size(), 3u);
    EXPECT_EQ(t.blocks[0].data, length_prefixed({sei, idr})) << "SEI and slice share the first block";
    EXPECT_EQ(t.blocks[1].data, length_prefixed({p1})) << "no AUD in the file";
    EXPECT_EQ(t.blocks[2].data, length_prefixed({p2}));
    // pts 3 at 25 fps is 120 ms, 2400 ticks of 50 us.
    EXPECT_TRUE(t.blocks[0].key);
    EXPECT_FALSE(t.blocks[1].key);
    EXPECT_EQ(t.blocks[1].tc, 2400);
    EXPECT_EQ(t.blocks[2].tc, 800);
}

TEST(Writers, MatroskaFrameRatesAndDisplaySizes)
{
    // Durations are nanoseconds, rounded down: 1001/30000 s gives 33366666. Display sizes are the
    // reduced ratio of width times sar_w to height times sar_h: 7200:5280 becomes 15:11. The SPS
    // written below is the same 64x48 one for each row, so these sizes must come from the
    // parameters.
    struct { int w, h, num, den, sar_w, sar_h; uint64_t duration, dw, dh; } cases[] = {
        {720, 576, 25, 1, 0, 0, 40000000, 5, 4},
        {720, 480, 30000, 1001, 10, 11, 33366666, 15, 11},
        {64, 48, 0, 1, 0, 0, 0, 4, 3},
        {1920, 1080, 24, 1, 1, 1, 41666666, 16, 9},
    };
    for (auto &c : cases) {
        std::string path = scratch_path("rate.mkv");
        hnd_t h = nullptr;
        ASSERT_EQ(open_file_mkv(path.c_str(), &h), 0);
        ovik_param param = param_for(c.w, c.h, c.num, c.den, c.sar_w, c.sar_h);
        set_param_mkv(h, &param);
        for (auto &u : {framed(3, 7, sps_payload(4, 3)), framed(3, 8, pps_payload()), framed(3, 5, {0x88, 1})})
            write_unit(h, write_nalu_mkv, u);
        ovik_picture out{};
        out.i_type = OVIK_TYPE_IDR;
        set_eop_mkv(h, &out);
        ASSERT_EQ(close_file_mkv(h), 0);
        mkv_track t;
        read_mkv(path, &t);
        EXPECT_EQ(t.default_duration, c.duration) << c.num << "/" << c.den;
        EXPECT_EQ(t.d_width, c.dw) << c.w << "x" << c.h;
        EXPECT_EQ(t.d_height, c.dh) << c.w << "x" << c.h;
    }
}

TEST(Writers, MatroskaWithoutHeaderIsAnError)
{
    // A zero picture size leaves the header unwritable: every unit after the
    // parameter sets fails, and so does the close.
    std::string path = scratch_path("noheader.mkv");
    hnd_t h = nullptr;
    ASSERT_EQ(open_file_mkv(path.c_str(), &h), 0);
    ovik_param param = param_for(0, 0, 25, 1);
    set_param_mkv(h, &param);
    EXPECT_GT(write_unit(h, write_nalu_mkv, framed(3, 7, sps_payload(4, 3))), 0);
    // The PPS completes the pair the header needs, so this call is the first to fail; the SPS
    // alone was still accepted.
    EXPECT_EQ(write_unit(h, write_nalu_mkv, framed(3, 8, pps_payload())), -1);
    EXPECT_EQ(write_unit(h, write_nalu_mkv, framed(3, 5, {0x88, 1})), -1);
    EXPECT_NE(close_file_mkv(h), 0);

    // Slices without any SPS: no header can be made either.
    ASSERT_EQ(open_file_mkv(path.c_str(), &h), 0);
    param = param_for(64, 48, 25, 1);
    set_param_mkv(h, &param);
    // The write itself still reports success here; the missing header shows up at the close.
    EXPECT_GT(write_unit(h, write_nalu_mkv, framed(3, 5, {0x88, 1})), 0);
    EXPECT_NE(close_file_mkv(h), 0);

    // Nothing at all written: an empty file, not an error.
    ASSERT_EQ(open_file_mkv(path.c_str(), &h), 0);
    set_param_mkv(h, &param);
    EXPECT_EQ(close_file_mkv(h), 0);

    EXPECT_EQ(open_file_mkv(scratch_path("no-such-dir/x.mkv").c_str(), &h), -1);
    // h still holds the handle closed above, so this checks that a failed open resets it.
    EXPECT_EQ(h, nullptr);
}

TEST(Writers, MatroskaReadBackByMkvtoolnix)
{
    if (!have_program("mkvmerge") || !have_program("mkvinfo"))
        GTEST_SKIP() << "mkvtoolnix is not available here";
    std::string path = scratch_path("tools.mkv");
    hnd_t h = nullptr;
    ASSERT_EQ(open_file_mkv(path.c_str(), &h), 0);
    ovik_param param = param_for(64, 48, 25, 1);
    set_param_mkv(h, &param);
    auto sps = framed(3, 7, sps_payload(4, 3));
    auto pps = framed(3, 8, pps_payload());
    // Three groups of ten frames, each opened by an IDR picture with its parameter sets repeated
    // before it.
    for (int f = 0; f < 30; f++) {
        if (f % 10 == 0) {
            write_unit(h, write_nalu_mkv, sps);
            write_unit(h, write_nalu_mkv, pps);
        }
        write_unit(h, write_nalu_mkv, framed(3, f % 10 ? 1 : 5, {0x88, (uint8_t)f, 0x80}));
        ovik_picture out{};
        out.i_type = f % 10 ? OVIK_TYPE_P : OVIK_TYPE_IDR;
        out.i_pts = f;
        set_eop_mkv(h, &out);
    }
    ASSERT_EQ(close_file_mkv(h), 0);

    std::string out;
    ASSERT_EQ(run_command("mkvinfo -s '" + path + "' 2>&1", &out), 0) << out;
    size_t frames = 0;
    // Counts the per-frame lines of the listing; the pos++ steps past the match just found, or the
    // search would find it again forever.
    for (size_t pos = 0; (pos = out.find("frame, track 1,", pos)) != std::string::npos; pos++)
        frames++;
    EXPECT_EQ(frames, 30u) << out;

    ASSERT_EQ(run_command("mkvmerge -J '" + path + "' 2>&1", &out), 0) << out;
    std::string hex;
    std::vector<uint8_t> avcc = {1, sps[5], sps[6], sps[7], 0xFF, 0xE1, 0, (uint8_t)(sps.size() - 4)};
    avcc.insert(avcc.end(), sps.begin() + 4, sps.end());
    avcc.insert(avcc.end(), {1, 0, (uint8_t)(pps.size() - 4)});
    avcc.insert(avcc.end(), pps.begin() + 4, pps.end());
    // mkvmerge is expected to print the private data as lower-case hex, two digits a byte, hence
    // %02x and room for the terminator.
    for (uint8_t b : avcc) {
        char s[3];
        snprintf(s, sizeof(s), "%02x", b);
        hex += s;
    }
    EXPECT_NE(out.find("\"codec_id\": \"V_MPEG4/ISO/AVC\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"codec_private_data\": \"" + hex + "\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"default_duration\": 40000000"), std::string::npos) << out;
    // 30 frames of 40 ms are 1.2 s in nanoseconds. The last frame starts at 1160 ms, so the total
    // has to include its own duration.
    EXPECT_NE(out.find("\"duration\": 1200000000"), std::string::npos) << out;
    EXPECT_NE(out.find("\"pixel_dimensions\": \"64x48\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"errors\": []"), std::string::npos) << out;
    EXPECT_NE(out.find("\"warnings\": []"), std::string::npos) << out;
}

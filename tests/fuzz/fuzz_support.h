// Helpers of the fuzz targets: the fuzzer's bytes as a file that the code
// under test opens by name, a small quiet parameter record, a reader of the
// input byte by byte, pictures filled from the input, checks of what an
// encoder call hands out, and a short encode of a generated picture.
#pragma once
#include "ovik.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// The bytes in an anonymous in-memory file, reachable by name while the
// record lives: nothing reaches the disk, and runs in parallel share nothing.
struct fuzz_file {
    int fd = -1;
    std::string name;

    fuzz_file(const uint8_t *data, size_t size)
    {
        fd = memfd_create("ovik-fuzz", 0);
        if (fd < 0)
            return;
        for (size_t done = 0; done < size;) {
            ssize_t n = write(fd, data + done, size - done);
            if (n <= 0)
                break;
            done += (size_t)n;
        }
        lseek(fd, 0, SEEK_SET);
        name = "/proc/self/fd/" + std::to_string(fd);
    }
    ~fuzz_file()
    {
        if (fd >= 0)
            close(fd);
    }
    fuzz_file(const fuzz_file &) = delete;
    fuzz_file &operator=(const fuzz_file &) = delete;
};

// The input read byte by byte; zeros once it is used up.
struct fuzz_input {
    const uint8_t *data;
    size_t size, pos = 0;
    int next() { return pos < size ? data[pos++] : 0; }
};

// The picture's planes from `pool`, one plane after the other, starting at
// byte `start` and wrapping round (mid grey when the pool is empty). Returns
// the bytes the planes hold.
inline size_t fuzz_fill_picture(ovik_picture *pic, int width, int height, const uint8_t *pool, size_t count,
                                size_t start)
{
    size_t k = 0;
    for (int plane = 0; plane < 3; plane++) {
        const int w = plane ? width / 2 : width, h = plane ? height / 2 : height;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++, k++)
                pic->plane[plane][y * pic->i_stride[plane] + x] = count ? pool[(start + k) % count] : 128;
    }
    return k;
}

// What an encoder call handed out with a picture: a coded frame type and
// sane NAL units. False on anything else.
inline bool fuzz_output_sane(const ovik_picture &out, const ovik_nal *nal, int i_nal)
{
    if (out.i_type < OVIK_TYPE_IDR || out.i_type > OVIK_TYPE_B)
        return false;
    for (int k = 0; k < i_nal; k++)
        if (nal[k].i_payload < 0 || (nal[k].i_payload && !nal[k].p_payload) || nal[k].i_type < 0 ||
            nal[k].i_type > 31)
            return false;
    return true;
}

struct fuzz_option_word {
    const char *name;
    const char *value;
};

// Option words of the targets: settings that change which code runs, with
// values at the ends of their ranges where the ends are where faults hide.
inline constexpr fuzz_option_word fuzz_words[] = {
    {"bframes", "1"},          {"bframes", "3"},
    {"bframes", "16"},         {"b-adapt", "0"},
    {"b-adapt", "2"},          {"b-pyramid", "1"},
    {"b-bias", "100"},         {"ref", "1"},
    {"ref", "4"},              {"ref", "16"},
    {"keyint", "1"},           {"keyint", "2"},
    {"min-keyint", "1"},       {"scenecut", "-1"},
    {"scenecut", "100"},       {"pre-scenecut", "1"},
    {"me", "dia"},             {"me", "umh"},
    {"me", "esa"},             {"me", "tesa"},
    {"merange", "4"},          {"merange", "64"},
    {"subme", "0"},            {"subme", "1"},
    {"subme", "7"},            {"subme", "9"},
    {"8x8dct", "1"},           {"partitions", "all"},
    {"partitions", "none"},    {"trellis", "1"},
    {"trellis", "2"},          {"cabac", "0"},
    {"deblock", "-6:6"},       {"deblock", "6:-6"},
    {"nf", nullptr},           {"interlaced", "1"},
    {"weightb", "1"},          {"direct", "none"},
    {"direct", "temporal"},    {"direct", "auto"},
    {"direct-8x8", "0"},       {"mixed-refs", "1"},
    {"chroma-me", "0"},        {"fast-pskip", "0"},
    {"dct-decimate", "0"},     {"nr", "1000"},
    {"psy-rd", "5:10"},        {"psy-rd", "0:0"},
    {"aq-mode", "1"},          {"aq-strength", "3"},
    {"qp", "0"},               {"qp", "51"},
    {"crf", "0"},              {"crf", "51"},
    {"bitrate", "20"},         {"bitrate", "5000"},
    {"vbv-maxrate", "40"},     {"vbv-bufsize", "20"},
    {"vbv-init", "0.1"},       {"qpmin", "40"},
    {"qpmax", "20"},           {"qpstep", "1"},
    {"ratetol", "0.01"},       {"ipratio", "10"},
    {"pbratio", "0.1"},        {"qcomp", "0"},
    {"qcomp", "1"},            {"qblur", "0"},
    {"cplxblur", "0"},         {"cqm", "jvt"},
    {"cqm4iy", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,255"},
    {"cqm8p", "255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,"
              "255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,"
              "255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,"
              "255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255"},
    {"chroma-qp-offset", "-12"}, {"chroma-qp-offset", "12"},
    {"deadzone-inter", "0"},   {"deadzone-intra", "32"},
    {"mvrange", "16"},         {"mvrange-thread", "1"},
    {"level", "1"},            {"level", "5.1"},
    {"sar", "65535:1"},        {"aud", "1"},
    {"repeat-headers", "0"},   {"sps-id", "31"},
    {"fullrange", "on"},       {"chromaloc", "5"},
};
inline constexpr int fuzz_word_count = sizeof(fuzz_words) / sizeof(fuzz_words[0]);

// Defaults at 32x32, constant QP, one thread, no messages and no quality
// metrics: what every target starts from.
inline ovik_param fuzz_param()
{
    ovik_param p;
    ovik_param_default(&p);
    p.i_width = 32;
    p.i_height = 32;
    p.i_threads = 1;
    p.i_log_level = OVIK_LOG_NONE;
    p.analyse.b_psnr = 0;
    p.analyse.b_ssim = 0;
    p.rc.i_method = OVIK_RC_CQP;
    p.rc.i_qp_constant = 30;
    p.analyse.i_subme = 5;
    return p;
}

// Picture `f` of a pattern that moves from one picture to the next.
inline void fuzz_pattern_picture(ovik_picture *pic, int width, int height, int f)
{
    for (int plane = 0; plane < 3; plane++) {
        const int w = plane ? width / 2 : width, h = plane ? height / 2 : height;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                pic->plane[plane][y * pic->i_stride[plane] + x] = (uint8_t)((x * 7 + y * 3 + f * 5 + plane * 40) ^ (x * y));
    }
}

// Opens an encoder with `p`, encodes `frames` pictures of a moving pattern
// (frame types left to the encoder) and drains it. Returns the open's result:
// 0, or -1 when the encoder refused the parameters.
inline int fuzz_encode(const ovik_param &p, int frames)
{
    ovik_encoder *h = ovik_encoder_open(&p);
    if (!h)
        return -1;
    ovik_picture pic;
    memset(&pic, 0, sizeof(pic));
    if (ovik_picture_alloc(&pic, OVIK_CSP_I420, p.i_width, p.i_height) == 0) {
        ovik_nal *nal;
        int i_nal;
        ovik_picture out;
        for (int f = 0; f < frames; f++) {
            fuzz_pattern_picture(&pic, p.i_width, p.i_height, f);
            pic.i_type = OVIK_TYPE_AUTO;
            pic.i_qpplus1 = 0;
            pic.i_pts = f;
            if (ovik_encoder_encode(h, &nal, &i_nal, &pic, &out) < 0)
                break;
        }
        for (int n = 0; n < 64; n++) {
            if (ovik_encoder_encode(h, &nal, &i_nal, nullptr, &out) < 0 || i_nal == 0)
                break;
        }
        ovik_picture_clean(&pic);
    }
    ovik_encoder_close(h);
    return 0;
}

// Helpers of the fuzz targets: the fuzzer's bytes as a file that the code
// under test opens by name, a small quiet parameter record, and a short
// encode of a generated picture.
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
            for (int plane = 0; plane < 3; plane++) {
                const int w = plane ? p.i_width / 2 : p.i_width, hgt = plane ? p.i_height / 2 : p.i_height;
                for (int y = 0; y < hgt; y++)
                    for (int x = 0; x < w; x++)
                        pic.plane[plane][y * pic.i_stride[plane] + x] =
                            (uint8_t)((x * 7 + y * 3 + f * 5 + plane * 40) ^ (x * y));
            }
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

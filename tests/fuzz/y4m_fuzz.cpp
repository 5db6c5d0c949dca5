// The YUV4MPEG2 reader on any file: the stream header, then the first frames
// in order and one frame further on, as the encode loop and --seek read them.
#include "fuzz_support.h"
#include "muxers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_file file(data, size);
    ovik_param p;
    ovik_param_default(&p);
    hnd_t h = nullptr;
    if (open_file_y4m(file.name.c_str(), &h, &p) != 0)
        return 0;
    const int total = get_frame_total_y4m(h);
    // Large pictures only cost time: the header is what is under test.
    ovik_picture pic;
    memset(&pic, 0, sizeof(pic));
    if ((int64_t)p.i_width * p.i_height <= 1 << 20 &&
        ovik_picture_alloc(&pic, OVIK_CSP_I420, p.i_width, p.i_height) == 0) {
        for (int f : {0, 1, 2, 5, 3, total - 1, total})
            if (f >= 0)
                read_frame_y4m(&pic, h, f);
        ovik_picture_clean(&pic);
    }
    close_file_y4m(h);
    return 0;
}

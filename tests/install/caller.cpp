// A program using the installed library through its public header alone:
// encodes a few frames of a moving pattern, packs every NAL unit, and
// releases everything the library handed out with the library's own calls.
#include <ovik.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Returns 1 so that main can end with "return fail(...)", which makes the failure the exit status;
// the text goes to stderr, leaving stdout to the closing summary.
int fail(const char *what)
{
    std::fprintf(stderr, "caller: %s\n", what);
    return 1;
}

// Luma at x in frame t + 1 equals luma at x + 2 in frame t, so the pattern moves two pixels left
// per frame; sums above 255 wrap in the cast. Chroma is flat, half size in both directions, and
// brightens by one per frame: plane 1 holds 138 at t = 0 and 139 at t = 1. Rows are reached
// through the stride, which need not equal the width.
void fill(ovik_picture *pic, int w, int h, int t)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            pic->plane[0][y * pic->i_stride[0] + x] = (uint8_t)((x + 2 * t) * 3 + y * 5);
    for (int p = 1; p < 3; p++)
        for (int y = 0; y < h / 2; y++)
            std::memset(pic->plane[p] + y * pic->i_stride[p], 128 + p * 10 + t, w / 2);
}

} // namespace

int main()
{
    const int w = 64, h = 48, frames = 6;
    ovik_param param;
    ovik_param_default(&param);
    param.i_width = w;
    param.i_height = h;
    param.i_fps_num = 25;
    param.i_fps_den = 1;
    param.i_log_level = OVIK_LOG_ERROR;
    if (ovik_param_parse(&param, "qp", "28") || ovik_param_parse(&param, "subme", "5"))
        return fail("parameters refused");
    if (ovik_param_parse(&param, "no-such-option", "1") != -1)
        return fail("an unknown option was taken");

    char *text = ovik_param2string(&param, 1);
    if (!text || !std::strstr(text, "qp=28"))
        return fail("no settings text");
    ovik_free(text);

    ovik_encoder *enc = ovik_encoder_open(&param);
    if (!enc)
        return fail("ovik_encoder_open failed");
    ovik_picture pic, out;
    if (ovik_picture_alloc(&pic, OVIK_CSP_I420, w, h))
        return fail("ovik_picture_alloc failed");

    int counts[32] = {0};
    size_t bytes = 0;
    std::vector<uint8_t> packed;
    auto pack = [&](ovik_nal *nal, int n) {
        for (int i = 0; i < n; i++) {
            // Room for the worst case: five bytes for a start code and the NAL header, and one
            // escape byte for every two payload bytes, as in a run of zeros. A payload of 100
            // bytes gets 155.
            packed.resize(5 + nal[i].i_payload + nal[i].i_payload / 2);
            int size = 0;
            bytes += ovik_nal_encode(packed.data(), &size, 1, &nal[i]);
            // NAL types have five bits, so the mask keeps the index inside the 32 counters.
            counts[nal[i].i_type & 31]++;
        }
    };
    ovik_nal *nal;
    int i_nal;
    ovik_encoder_headers(enc, &nal, &i_nal);
    pack(nal, i_nal);
    for (int t = 0; t < frames; t++) {
        fill(&pic, w, h, t);
        pic.i_type = OVIK_TYPE_AUTO;
        pic.i_qpplus1 = 0;
        pic.i_pts = t;
        if (ovik_encoder_encode(enc, &nal, &i_nal, &pic, &out) < 0)
            return fail("ovik_encoder_encode failed");
        pack(nal, i_nal);
    }
    // Delayed frames come out until a call returns nothing.
    do {
        if (ovik_encoder_encode(enc, &nal, &i_nal, nullptr, &out) < 0)
            return fail("draining failed");
        pack(nal, i_nal);
    } while (i_nal > 0);
    ovik_encoder_close(enc);
    ovik_picture_clean(&pic);

    if (counts[OVIK_NAL_SPS] < 1 || counts[OVIK_NAL_PPS] < 1 || counts[OVIK_NAL_SLICE_IDR] != 1)
        return fail("headers or the IDR frame missing");
    // Slices stand for frames here, which holds only while each picture is coded as a single
    // slice.
    const int coded = counts[OVIK_NAL_SLICE] + counts[OVIK_NAL_SLICE_IDR];
    if (coded != frames)
        return fail("not every frame came out");
    std::printf("caller: %d frames, %zu bytes\n", coded, bytes);
    return 0;
}

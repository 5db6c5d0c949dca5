// A short encode shaped by the input: the picture size (16x16 to 48x48),
// one to three frames, one or two frame threads, the colour space and a few
// option words from a fixed list; then, per frame, a requested type and
// forced QP, and the pixels. The encoder either refuses the options at its
// open, or takes every picture, hands each one back exactly once and
// closes. Anything else is a fault and stops the fuzzer.
//
// Input layout:
//   byte 0, 1   width, height: 16 + 2 * (byte % 17)
//   byte 2      bits 0-1 frames - 1 (3 read as 2), bit 2 two threads,
//               bit 3 YV12, bit 4 stored bottom row first, bits 5-7 words
//   next        one byte per word: an index into `fuzz_words`
//   next        two bytes per frame: type (% 6), forced QP plus one (% 53)
//   rest        pixels, plane after plane and frame after frame, repeated
//               when they run short (mid grey when there are none)
#include "fuzz_support.h"

#include <cstdlib>

namespace {

// Zones are text the parser copies for good; a fixed one, chosen by a word,
// keeps the copies from piling up over a run.
char zones_text[] = "0,0,q=51/1,2,b=0.1";

// The frame's planes from the remaining bytes, repeated as needed.
void fill_picture(ovik_picture *pic, int width, int height, fuzz_input *in)
{
    const size_t count = in->size - in->pos;
    const size_t k = fuzz_fill_picture(pic, width, height, in->data + in->pos, count, 0);
    in->pos += k < count ? k : count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 16384)
        return 0;
    fuzz_input in{data, size};
    ovik_param p = fuzz_param();
    p.i_width = 16 + 2 * (in.next() % 17);
    p.i_height = 16 + 2 * (in.next() % 17);
    const int shape = in.next();
    const int frames = (shape & 3) == 3 ? 2 : (shape & 3) + 1;
    p.i_threads = shape & 4 ? 2 : 1;
    const int csp = (shape & 8 ? OVIK_CSP_YV12 : OVIK_CSP_I420) | (shape & 16 ? OVIK_CSP_FLIP : 0);
    for (int n = shape >> 5; n > 0; n--) {
        const int w = in.next() % (fuzz_word_count + 1);
        if (w == fuzz_word_count)
            p.rc.psz_zones = zones_text;
        else if (ovik_param_parse(&p, fuzz_words[w].name, fuzz_words[w].value) != 0)
            abort(); // every word of the list is a valid setting
    }
    int types[3], qps[3];
    for (int f = 0; f < frames; f++) {
        types[f] = in.next() % 6;
        qps[f] = in.next() % 53;
    }

    // Messages only when asked for, to see why one input was refused.
    if (getenv("OVIK_FUZZ_LOG"))
        p.i_log_level = OVIK_LOG_INFO;
    ovik_encoder *h = ovik_encoder_open(&p);
    if (!h)
        return 0; // a refused combination is a clean answer
    ovik_nal *nal;
    int i_nal;
    if (ovik_encoder_headers(h, &nal, &i_nal) != 0 || i_nal != 3)
        abort();
    ovik_picture pic;
    if (ovik_picture_alloc(&pic, OVIK_CSP_I420, p.i_width, p.i_height) != 0)
        abort();
    pic.i_csp = csp;
    // Every picture comes back once, by its time stamp, whatever the order.
    int returned[3] = {0, 0, 0};
    ovik_picture out;
    auto take = [&](int i_nal) {
        if (i_nal <= 0)
            return;
        if (out.i_pts < 0 || out.i_pts >= frames || returned[out.i_pts]++ || !fuzz_output_sane(out, nal, i_nal))
            abort();
    };
    for (int f = 0; f < frames; f++) {
        fill_picture(&pic, p.i_width, p.i_height, &in);
        pic.i_type = types[f];
        pic.i_qpplus1 = qps[f];
        pic.i_pts = f;
        if (ovik_encoder_encode(h, &nal, &i_nal, &pic, &out) != 0)
            abort();
        take(i_nal);
    }
    // Draining ends well before this many calls: a frame a call.
    for (int n = 0;; n++) {
        if (n > 64 || ovik_encoder_encode(h, &nal, &i_nal, nullptr, &out) != 0)
            abort();
        if (i_nal == 0)
            break;
        take(i_nal);
    }
    for (int f = 0; f < frames; f++)
        if (!returned[f])
            abort();
    pic.i_csp = OVIK_CSP_I420;
    ovik_picture_clean(&pic);
    ovik_encoder_close(h);
    return 0;
}

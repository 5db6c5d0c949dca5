// Second independent decode of an Annex B stream, with the OpenH264 decoder,
// into raw I420 frames (cropped to the display size) for comparison with the
// encoder's reconstruction.
//
//   openh264_decode STREAM OUT.yuv
//
// That decoder is exact only on 8-bit 4:2:0 progressive streams of I and P
// slices without lossless coding: on B slices it writes wrong pictures
// without a word, and it refuses the others. So the stream's parameter sets
// and slice headers are read first; a stream outside that reach is not
// decoded: the program says why on standard output and exits with status 3.
// Exit status 1: a decoder error or message, a damaged stream, or pictures of
// another size than the parameter set gives; 2: bad usage or unreadable files.
#include "openh264_stream.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

const int OUT_OF_REACH = 3;

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: openh264_decode STREAM OUT.yuv\n");
        return 2;
    }
    const char *in_name = argv[1];
    auto fail = [&](const std::string &why, const decoder_log *log = nullptr) {
        fprintf(stderr, "openh264_decode: %s: %s\n", in_name, why.c_str());
        if (log)
            for (const std::string &m : log->messages)
                fprintf(stderr, "  decoder: %s\n", m.c_str());
        return 1;
    };

    std::vector<uint8_t> stream;
    {
        FILE *f = fopen(in_name, "rb");
        if (!f) {
            fprintf(stderr, "openh264_decode: cannot read %s\n", in_name);
            return 2;
        }
        uint8_t buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;)
            stream.insert(stream.end(), buf, buf + n);
        fclose(f);
    }
    const std::vector<nal_unit> nals = split_annexb(stream);
    if (nals.empty() || nals[0].p != stream.data())
        return fail("no start code at the beginning");
    stream_info s;
    std::string why;
    if (!survey(nals, s, why))
        return fail(why);
    if (!s.out_of_reach.empty()) {
        printf("out of reach: %s\n", s.out_of_reach.c_str());
        return OUT_OF_REACH;
    }

    FILE *out = fopen(argv[2], "wb");
    if (!out) {
        fprintf(stderr, "openh264_decode: cannot write %s\n", argv[2]);
        return 2;
    }
    // The pictures decoded before a failure are written too, as they came.
    std::vector<uint8_t> frames;
    openh264_decoder decoder;
    why = openh264_decode(decoder, nals, s, frames);
    int ret = why.empty() ? 0 : fail(why, &decoder.log);
    if (fwrite(frames.data(), 1, frames.size(), out) != frames.size() && !ret)
        ret = fail("a failed write");
    if (fclose(out) && !ret)
        ret = fail("cannot finish the output");
    if (!ret)
        printf("decoded %d frames\n", s.pictures);
    return ret;
}

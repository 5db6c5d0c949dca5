// The OpenH264 decoder as a second opinion on a stream, in memory: the
// stream's NAL units, a survey of its parameter sets and slice headers that
// says whether the stream lies within that decoder's reach, and the decode
// of a stream within it into raw I420 frames cropped to the display size.
// Used by openh264_decode and by the fuzz target of call sequences.
//
// That decoder is exact only on 8-bit 4:2:0 progressive streams of I and P
// slices without lossless coding: on B slices it writes wrong pictures
// without a word, and it refuses the others.
#pragma once
#include <wels/codec_api.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

struct nal_unit {
    const uint8_t *p; // from the start code on
    size_t size;      // start code included
    const uint8_t *payload;
    size_t payload_size;
};

// NAL units at their start codes; trailing zero bytes belong to the next.
inline std::vector<nal_unit> split_annexb(const std::vector<uint8_t> &b)
{
    std::vector<size_t> starts; // index of the first 0 of each start code
    for (size_t i = 0; i + 2 < b.size(); i++)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            starts.push_back(i > 0 && b[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    std::vector<nal_unit> out;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t begin = starts[k], end = k + 1 < starts.size() ? starts[k + 1] : b.size();
        size_t payload = b[begin + 2] == 1 ? begin + 3 : begin + 4;
        size_t last = end;
        while (last > payload && b[last - 1] == 0)
            last--;
        out.push_back({&b[begin], end - begin, &b[payload], last - payload});
    }
    return out;
}

// Exp-Golomb reader over a NAL payload, emulation prevention removed.
struct bit_reader {
    std::vector<uint8_t> rbsp;
    size_t pos = 0; // in bits
    bool overrun = false;

    bit_reader(const uint8_t *p, size_t n)
    {
        int zeros = 0;
        for (size_t i = 0; i < n; i++) {
            if (zeros >= 2 && p[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = p[i] ? 0 : zeros + 1;
            rbsp.push_back(p[i]);
        }
    }
    unsigned u(int n)
    {
        unsigned v = 0;
        for (int i = 0; i < n; i++, pos++) {
            if (pos >= 8 * rbsp.size()) {
                overrun = true;
                return 0;
            }
            v = (v << 1) | ((rbsp[pos / 8] >> (7 - pos % 8)) & 1);
        }
        return v;
    }
    unsigned ue()
    {
        int zeros = 0;
        while (!u(1) && !overrun && zeros < 32)
            zeros++;
        return zeros >= 32 ? 0 : (1u << zeros) - 1 + u(zeros);
    }
    int se()
    {
        unsigned k = ue();
        return k & 1 ? (int)((k + 1) / 2) : -(int)(k / 2);
    }
};

struct stream_info {
    int width = 0, height = 0;                       // display size, after cropping
    int crop_left = 0, crop_top = 0;                 // in luma samples
    int coded_width = 0, coded_height = 0;           // whole macroblocks
    int pictures = 0;                                // slices that start a picture
    std::string out_of_reach;                        // empty: the decoder can take it
};

inline void skip_scaling_list(bit_reader &r, int size)
{
    int last = 8, next = 8;
    for (int j = 0; j < size; j++) {
        if (next)
            next = (last + r.se() + 256) % 256;
        last = next ? next : last;
    }
}

// Reads the parts of a sequence parameter set that decide the reach and the
// picture size; false when it is damaged.
inline bool read_sps(bit_reader &r, stream_info &s)
{
    const unsigned profile = r.u(8);
    r.u(16); // constraint flags, reserved bits, level_idc
    r.ue();  // seq_parameter_set_id
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
        profile == 86 || profile == 118 || profile == 128) {
        const unsigned chroma = r.ue();
        if (chroma == 3)
            r.u(1);
        const unsigned depth_luma = r.ue() + 8, depth_chroma = r.ue() + 8;
        const unsigned bypass = r.u(1);
        if (chroma != 1)
            s.out_of_reach = "not 4:2:0";
        else if (depth_luma != 8 || depth_chroma != 8)
            s.out_of_reach = "not 8-bit";
        else if (bypass)
            s.out_of_reach = "lossless";
        if (r.u(1)) // seq_scaling_matrix_present_flag
            for (int i = 0; i < (chroma != 3 ? 8 : 12); i++)
                if (r.u(1))
                    skip_scaling_list(r, i < 6 ? 16 : 64);
    }
    r.ue(); // log2_max_frame_num_minus4
    const unsigned poc_type = r.ue();
    if (poc_type == 0) {
        r.ue();
    } else if (poc_type == 1) {
        r.u(1);
        r.se();
        r.se();
        for (unsigned i = 0, n = r.ue(); i < n && !r.overrun; i++)
            r.se();
    }
    r.ue(); // max_num_ref_frames
    r.u(1); // gaps_in_frame_num_value_allowed_flag
    const unsigned mb_w = r.ue() + 1, map_h = r.ue() + 1;
    const unsigned frame_mbs_only = r.u(1);
    if (!frame_mbs_only) {
        r.u(1); // mb_adaptive_frame_field_flag
        if (s.out_of_reach.empty())
            s.out_of_reach = "interlaced";
    }
    r.u(1); // direct_8x8_inference_flag
    unsigned crop[4] = {0, 0, 0, 0};
    if (r.u(1))
        for (unsigned &c : crop)
            c = r.ue();
    if (r.overrun || mb_w > 1024 || map_h > 1024)
        return false;
    const int unit_y = 2 * (2 - (int)frame_mbs_only);
    s.coded_width = 16 * mb_w;
    s.coded_height = 16 * map_h * (2 - frame_mbs_only);
    s.crop_left = 2 * crop[0];
    s.crop_top = unit_y * crop[2];
    s.width = s.coded_width - 2 * (int)(crop[0] + crop[1]);
    s.height = s.coded_height - unit_y * (int)(crop[2] + crop[3]);
    return s.width > 0 && s.height > 0;
}

// The reach of the whole stream: every parameter set and every slice type.
inline bool survey(const std::vector<nal_unit> &nals, stream_info &s, std::string &why)
{
    bool have_sps = false;
    for (const nal_unit &n : nals) {
        if (!n.payload_size)
            continue;
        const int type = n.payload[0] & 31;
        bit_reader r(n.payload + 1, n.payload_size - 1);
        if (type == 7) {
            stream_info one;
            if (!read_sps(r, one)) {
                why = "damaged sequence parameter set";
                return false;
            }
            if (have_sps && (one.width != s.width || one.height != s.height)) {
                why = "the picture size changes";
                return false;
            }
            // What the slices so far said stays.
            one.pictures = s.pictures;
            if (!s.out_of_reach.empty())
                one.out_of_reach = s.out_of_reach;
            s = one;
            have_sps = true;
        } else if (type == 1 || type == 5) {
            const unsigned first_mb = r.ue();
            const unsigned slice_type = r.ue();
            if (r.overrun || slice_type > 9) {
                why = "damaged slice header";
                return false;
            }
            s.pictures += first_mb == 0;
            if (slice_type % 5 == 1 && s.out_of_reach.empty())
                s.out_of_reach = "B slices";
            if (slice_type % 5 >= 3 && s.out_of_reach.empty())
                s.out_of_reach = "switching slices";
        }
    }
    if (!have_sps) {
        why = "no sequence parameter set";
        return false;
    }
    return true;
}

struct decoder_log {
    std::vector<std::string> messages;
};

inline void log_message(void *ctx, int level, const char *message)
{
    if (level <= WELS_LOG_WARNING)
        static_cast<decoder_log *>(ctx)->messages.push_back(message);
}

// Appends one decoded picture, cut to the display size; false when the
// decoder's picture is neither the display nor the coded size.
inline bool append_picture(std::vector<uint8_t> &out, const SBufferInfo &info, const stream_info &s)
{
    const SSysMEMBuffer &b = info.UsrData.sSystemBuffer;
    int x0 = 0, y0 = 0;
    if (b.iWidth == s.coded_width && b.iHeight == s.coded_height && (s.width != b.iWidth || s.height != b.iHeight)) {
        x0 = s.crop_left;
        y0 = s.crop_top;
    } else if (b.iWidth != s.width || b.iHeight != s.height) {
        return false;
    }
    for (int plane = 0; plane < 3; plane++) {
        const int sh = plane ? 1 : 0, stride = b.iStride[plane ? 1 : 0];
        const uint8_t *p = info.pDst[plane] + (y0 >> sh) * stride + (x0 >> sh);
        for (int y = 0; y < s.height >> sh; y++)
            out.insert(out.end(), p + y * stride, p + y * stride + (s.width >> sh));
    }
    return true;
}

// The decoder, opened once for one stream after another: its opening
// allocates and clears much memory, more than a small stream takes to decode.
// Empty `error` when it opened. Each stream starts with its parameter sets
// and an IDR picture, and the end of each is flushed, so nothing of one
// stream reaches the next.
struct openh264_decoder {
    ISVCDecoder *dec = nullptr;
    decoder_log log;
    std::string error;

    openh264_decoder()
    {
        if (WelsCreateDecoder(&dec) || !dec) {
            dec = nullptr;
            error = "cannot create the decoder";
            return;
        }
        int level = WELS_LOG_WARNING;
        WelsTraceCallback cb = log_message;
        void *ctx = &log;
        dec->SetOption(DECODER_OPTION_TRACE_LEVEL, &level);
        dec->SetOption(DECODER_OPTION_TRACE_CALLBACK_CONTEXT, &ctx);
        dec->SetOption(DECODER_OPTION_TRACE_CALLBACK, &cb);
        SDecodingParam param;
        memset(&param, 0, sizeof(param));
        param.eEcActiveIdc = ERROR_CON_DISABLE; // a damaged picture must not be hidden
        param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
        if (dec->Initialize(&param)) {
            WelsDestroyDecoder(dec);
            dec = nullptr;
            error = "cannot open the decoder";
        }
    }
    ~openh264_decoder()
    {
        if (dec) {
            dec->Uninitialize();
            WelsDestroyDecoder(dec);
        }
    }
    openh264_decoder(const openh264_decoder &) = delete;
    openh264_decoder &operator=(const openh264_decoder &) = delete;
};

// Decodes a stream that the survey found within reach into `out`, frame
// after frame. Empty when every picture decoded cleanly and as many came out
// as the stream has; else why not, with the decoder's messages in its `log`.
inline std::string openh264_decode(openh264_decoder &d, const std::vector<nal_unit> &nals, const stream_info &s,
                                   std::vector<uint8_t> &out)
{
    if (!d.dec)
        return d.error;
    ISVCDecoder *dec = d.dec;
    decoder_log &log = d.log;
    log.messages.clear();
    int eos = 0;
    dec->SetOption(DECODER_OPTION_END_OF_STREAM, &eos);
    int frames = 0;
    std::string why;
    auto take = [&](DECODING_STATE st, const SBufferInfo &info) {
        if (st != dsErrorFree) {
            char text[64];
            snprintf(text, sizeof(text), "decoding state 0x%x", (unsigned)st);
            why = text;
        } else if (!log.messages.empty()) {
            why = "the decoder complained";
        } else if (info.iBufferStatus == 1) {
            if (!append_picture(out, info, s))
                why = "a picture of another size than the parameter set's";
            frames++;
        }
        return why.empty();
    };
    for (const nal_unit &n : nals) {
        uint8_t *dst[3] = {nullptr, nullptr, nullptr};
        SBufferInfo info;
        memset(&info, 0, sizeof(info));
        if (!take(dec->DecodeFrameNoDelay(n.p, (int)n.size, dst, &info), info))
            break;
    }
    if (why.empty()) {
        eos = 1;
        dec->SetOption(DECODER_OPTION_END_OF_STREAM, &eos);
        for (;;) {
            int left = 0;
            dec->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &left);
            if (left <= 0)
                break;
            uint8_t *dst[3] = {nullptr, nullptr, nullptr};
            SBufferInfo info;
            memset(&info, 0, sizeof(info));
            if (!take(dec->FlushFrame(dst, &info), info) || info.iBufferStatus != 1)
                break;
        }
    }
    if (why.empty() && frames != s.pictures)
        why = std::to_string(frames) + " pictures out of " + std::to_string(s.pictures);
    return why;
}

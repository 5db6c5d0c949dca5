// Sequences of calls on one encoder, shaped by the input: an open with
// chosen parameters (picture size, one to four frame threads, B-frames, rate
// control, subme, lossless coding, a second pass from statistics the input
// writes...), then the calls in the order the input gives: pictures with
// requested types and forced QPs, changes through ovik_encoder_reconfig with
// records that hold bad values too, calls the library must refuse, drains
// and pictures again after them, and the close.
//
// What must hold: a refused call changes nothing; every picture the encoder
// takes comes back exactly once (by its time stamp), at the latest by the
// drain; the stream's parameter sets and slice headers read, with as many
// pictures as were taken; and the stream decodes to the reconstruction the
// encoder dumps: with OpenH264 in this process on streams within its reach
// (I and P slices, neither lossless nor interlaced, no quantisation
// matrices, no CAVLC in High profile: see openh264_reach), with the command in
// OVIK_FUZZ_DECODER (given STREAM OUT.yuv) on the others when it is set; a
// lossless stream at QP 0 throughout must moreover reconstruct its source.
// A call that does not return is the fuzzer's timeout. Anything else stops
// the fuzzer with a line saying what failed. OVIK_FUZZ_SAVE=PREFIX keeps the
// stream and the reconstruction of a run in PREFIX.264 and PREFIX.yuv.
//
// Input layout (tests/fuzz/calls_input.py writes it from a readable list):
//   byte 0, 1  width 16 + 2 * (byte % 25), height 16 + 2 * (byte % 17)
//   byte 2     bits 0-1 frame threads - 1, bits 2-3 B-frames, bit 4 B-pyramid,
//              bits 5-6 b-adapt (3 read as 1), bit 7 CAVLC
//   byte 3     bits 0-3 subme (% 10), bits 4-6 motion search (% 5), bit 7 8x8 transform
//   byte 4     bits 0-2 rate control (`rc_mode`), bits 3-6 its level v: QP
//              1 + 50 * v / 15, CRF 51 * v / 15 or 20 + 40 * v kbit/s; bit 7
//              a VBV buffer (not at constant QP): the bitrate as its rate,
//              half of it as its size
//   byte 5     bits 0-1 references (1 to 4), bits 2-3 direct (none,
//              spatial, temporal, auto), bit 4 weighted B, bit 5 mixed
//              references, bits 6-7 trellis (3 read as 0)
//   byte 6     bits 0-2 keyint (`keyints`), bit 3 no scene cuts, bits 4-6
//              zones (0 none, else `zone_texts`), bit 7 close without the last drain
//   byte 7     bits 0-2 option words, bits 3-7 motion: pool bytes the
//              picture start moves by from one picture to the next
//   next       one byte per option word: an index into fuzz_words (one past
//              the end: none)
//   next       second pass only: a record count (% 33), then two bytes a
//              record (`write_stats`)
//   next       the length L of the calls, then L bytes of calls (`calls`)
//   rest       the pixel pool: each picture reads it from its start on,
//              wrapping round; without a pool, a moving pattern
//
// Calls, one byte b and its operands; kind b % 8:
//   0  picture of type (b >> 3) % 8: auto, IDR, I, P, BREF, B, and the
//      types 6 and -1 that must be refused
//   1  the same with a forced QP plus one: the next byte % 53
//   2  reconfiguration: the next byte % 4 + 1 changes, two bytes each: a
//      field of `fields` and a value of its kind (`int_values`, ...)
//   3  drain: no picture until no NAL unit comes
//   4  one call without a picture; with (b >> 3) odd instead the parameter
//      sets asked for (three units before the first frame, none after)
//   5  (b >> 3) + 1 pictures of automatic type
//   6  a call the library refuses, (b >> 3) % 4: reconfiguration without a
//      record, encode without a place for the output, a picture missing a
//      plane, a picture of an unknown colour space
//   7  reconfiguration back to the record of the open
#include "fuzz_support.h"
#include "conformance/openh264_stream.h"

#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Pictures a run takes at the most: enough for several B-frame groups,
// drains and restarts, few enough for runs of milliseconds (the encoder
// under the sanitizers codes a macroblock in about half of one).
constexpr int max_pictures = 16;

enum rc_mode { RC_QP, RC_LOSSLESS, RC_CRF, RC_ABR, RC_PASS2, RC_PASS1, RC_CRF_NO_AQ, RC_ABR_NO_AQ };

constexpr int keyints[] = {1, 2, 3, 5, 8, 12, 250, 250};
// Sixteen references stay within reach of the option words: in the header
// they made the exhaustive searches take seconds a run.
constexpr int ref_counts[] = {1, 2, 3, 4};

// Zones, fixed texts the encoder reads and keeps pointing to: options that
// change the analysis from one zone to the next, forced QPs, bitrate factors.
char zone_texts[][48] = {
    "", "1,3,subme=0", "2,4,subme=0/5,9,subme=7", "0,2,q=51/3,5,b=0.1", "1,100,direct=auto,ref=3",
    "1,2,q=30", "2,6,trellis=2,8x8dct=1,me=dia", "0,0,subme=1,psy-rd=5:5/1,9,b=3",
};

enum value_kind { INTS, MASKS, REALS };

struct reconfig_field {
    size_t offset;
    value_kind kind;
};

#define FIELD(name, kind) {offsetof(ovik_param, name), kind}
// The fields ovik_encoder_reconfig takes, and a few it must leave alone.
constexpr reconfig_field fields[] = {
    FIELD(i_ref_frames, INTS),
    FIELD(i_b_bias, INTS),
    FIELD(i_scenecut, INTS),
    FIELD(b_deblock, INTS),
    FIELD(i_deblock_alpha, INTS),
    FIELD(i_deblock_beta, INTS),
    FIELD(analyse.intra, MASKS),
    FIELD(analyse.inter, MASKS),
    FIELD(analyse.i_direct, INTS),
    FIELD(analyse.i_me_range, INTS),
    FIELD(analyse.i_nr, INTS),
    FIELD(analyse.i_subme, INTS),
    FIELD(analyse.i_trellis, INTS),
    FIELD(analyse.b_chroma_me, INTS),
    FIELD(analyse.b_dct_decimate, INTS),
    FIELD(analyse.b_fast_pskip, INTS),
    FIELD(analyse.b_mixed_refs, INTS),
    FIELD(analyse.f_psy_rd, REALS),
    FIELD(analyse.f_psy_trellis, REALS),
    FIELD(analyse.i_me, INTS),
    FIELD(analyse.b_8x8dct, INTS),
    FIELD(b_pyramid, INTS),
    FIELD(i_width, INTS),
    FIELD(i_threads, INTS),
    FIELD(i_bframes, INTS),
    FIELD(b_cabac, INTS),
    FIELD(rc.i_qp_constant, INTS),
};
#undef FIELD
constexpr int field_count = sizeof(fields) / sizeof(fields[0]);

constexpr int int_values[] = {INT_MIN, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 16, 17, 100, 1000, INT_MAX};
constexpr uint32_t mask_values[] = {0, 0x1, 0x2, 0x3, 0x10, 0x20, 0x30, 0x100, 0x111, 0x133, 0x123, 0xffffffffu};
const float real_values[] = {-1.0f, 0.0f, 0.25f, 1.0f, 2.0f, 10.0f, 1e30f, NAN, INFINITY, -INFINITY};

[[noreturn]] void fault(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    fprintf(stderr, "calls_fuzz: ");
    vfprintf(stderr, fmt, args);
    fprintf(stderr, "\n");
    va_end(args);
    abort();
}

// A file in memory by name, for the reconstruction and the statistics the
// encoder writes.
struct memory_file {
    int fd = memfd_create("ovik-fuzz-out", 0);
    std::string name = "/proc/self/fd/" + std::to_string(fd);
    ~memory_file() { close(fd); }
    std::vector<uint8_t> read_all() const
    {
        std::vector<uint8_t> out((size_t)lseek(fd, 0, SEEK_END));
        if (!out.empty() && pread(fd, out.data(), out.size(), 0) != (ssize_t)out.size())
            fault("cannot read back a file of the encoder");
        return out;
    }
};

// Statistics of a first pass: the options line of these parameters, then
// records of chosen types and sizes. Two bytes a record: byte a bits 0-2
// the type of "IiPPBbb?" ('?' is refused), bit 3 the number of the record
// before (so that one frame has no record), bits 4-5 the direct mode "-st-",
// bits 6-7 the share of inter macroblocks; byte b the QP (% 52) and sizes.
std::string write_stats(const ovik_param &p, fuzz_input *in)
{
    char *opts = ovik_param2string(&p, 1);
    std::string text = std::string("#options: ") + (opts ? opts : "") + "\n";
    ovik_free(opts);
    const int mbs = ((p.i_width + 15) / 16) * ((p.i_height + 15) / 16);
    const int n = in->next() % 33;
    for (int i = 0, frame = 0; i < n; i++) {
        const int a = in->next(), b = in->next();
        frame = (a & 8) && i > 0 ? frame : i;
        const char type = "IiPPBbb?"[a & 7];
        const int inter = type == 'I' || type == 'i' ? 0 : mbs * ((a >> 6) & 3) / 3;
        char line[160];
        snprintf(line, sizeof(line), "in:%d out:%d type:%c q:%d.%02d tex:%d mv:%d misc:%d imb:%d pmb:%d smb:%d d:%c;\n",
                 frame, i, type, b % 52, (b * 7) % 100, 20 + 37 * b, 3 * b, 60 + b, mbs - inter, inter / 2,
                 inter - inter / 2, "-st-"[(a >> 4) & 3]);
        text += line;
    }
    return text;
}

struct session {
    ovik_encoder *h = nullptr;
    ovik_param opened; // the record of the open
    ovik_param current; // with the changes the encoder took since
    std::vector<uint8_t> stream;
    std::vector<std::vector<uint8_t>> sources; // by time stamp
    std::vector<int> returned; // by time stamp
    int pending = 0; // taken and not back yet
    bool b_forced_qp = false; // a picture was forced to a QP above 0
};

void take(session &s, const ovik_nal *nal, int i_nal, const ovik_picture &out)
{
    if (i_nal <= 0)
        return;
    if (!fuzz_output_sane(out, nal, i_nal))
        fault("a frame of type %d, or a damaged NAL unit", out.i_type);
    if (out.i_pts < 0 || out.i_pts >= (int64_t)s.returned.size() || s.returned[out.i_pts]++)
        fault("time stamp %lld came back, not taken or twice", (long long)out.i_pts);
    s.pending--;
    std::vector<uint8_t> buf;
    for (int k = 0; k < i_nal; k++) {
        buf.resize(5 + nal[k].i_payload + nal[k].i_payload / 2);
        int size = (int)buf.size();
        ovik_nal_encode(buf.data(), &size, 1, &nal[k]);
        s.stream.insert(s.stream.end(), buf.begin(), buf.begin() + size);
    }
}

// Calls without a picture until none comes out; a frame a call, so the
// frames in flight and one empty call are all it may take.
void drain(session &s)
{
    ovik_nal *nal;
    int i_nal;
    ovik_picture out;
    const int limit = s.pending + 1;
    for (int calls = 0;; calls++) {
        if (calls >= limit)
            fault("the drain goes on with %d pictures out", s.pending);
        if (ovik_encoder_encode(s.h, &nal, &i_nal, nullptr, &out) != 0)
            fault("a call without a picture failed");
        if (i_nal == 0)
            break;
        take(s, nal, i_nal, out);
    }
    if (s.pending)
        fault("%d pictures lost after the drain", s.pending);
}

void reconfigure(session &s, fuzz_input *in)
{
    ovik_param rec = s.current;
    for (int n = in->next() % 4 + 1; n > 0; n--) {
        const reconfig_field &f = fields[in->next() % field_count];
        const int v = in->next();
        char *at = (char *)&rec + f.offset;
        if (f.kind == INTS)
            memcpy(at, &int_values[v % (sizeof(int_values) / sizeof(int_values[0]))], sizeof(int));
        else if (f.kind == MASKS)
            memcpy(at, &mask_values[v % (sizeof(mask_values) / sizeof(mask_values[0]))], sizeof(uint32_t));
        else
            memcpy(at, &real_values[v % (sizeof(real_values) / sizeof(real_values[0]))], sizeof(float));
    }
    if (ovik_encoder_reconfig(s.h, &rec) == 0)
        s.current = rec;
}

// Why OpenH264 cannot judge a stream of these parameters, beyond what the
// survey of the stream finds; null when it can. Both were seen to decode
// otherwise than the reconstruction while the strict decoder agreed with it.
const char *openh264_reach(const ovik_param &p)
{
    // Its dequantisation with matrices goes wrong at high QPs (JVT lists at 50).
    if (p.i_cqm != OVIK_CQM_FLAT)
        return "quantisation matrices";
    // It refuses the level codes of High profile CAVLC beyond level_prefix 15,
    // which the 8x8 transform at low QPs needs.
    if (!p.b_cabac && p.analyse.b_8x8dct)
        return "CAVLC in High profile";
    return nullptr;
}

// The stream against the pictures taken and the reconstruction.
void check_stream(const session &s, const memory_file &dump)
{
    const ovik_param &p = s.opened;
    const size_t frame_size = (size_t)p.i_width * p.i_height * 3 / 2;
    const std::vector<nal_unit> nals = split_annexb(s.stream);
    stream_info info;
    std::string why;
    if (nals.empty() || !survey(nals, info, why))
        fault("the stream does not read: %s", why.c_str());
    if (info.width != p.i_width || info.height != p.i_height)
        fault("a %dx%d stream of %dx%d pictures", info.width, info.height, p.i_width, p.i_height);
    const std::vector<uint8_t> rec = dump.read_all();
    // Kept on request, to look at one input's stream with other decoders.
    if (const char *prefix = getenv("OVIK_FUZZ_SAVE")) {
        const std::string base(prefix);
        FILE *f = fopen((base + ".264").c_str(), "wb");
        FILE *g = fopen((base + ".yuv").c_str(), "wb");
        if (!f || !g || fwrite(s.stream.data(), 1, s.stream.size(), f) != s.stream.size() ||
            fwrite(rec.data(), 1, rec.size(), g) != rec.size())
            fault("cannot save the stream and the reconstruction under %s", prefix);
        fclose(f);
        fclose(g);
    }
    if (rec.size() != s.sources.size() * frame_size)
        fault("%zu bytes of reconstruction for %zu pictures", rec.size(), s.sources.size());
    if (!p.b_interlaced && info.pictures != (int)s.sources.size())
        fault("%d pictures in the stream, %zu taken", info.pictures, s.sources.size());

    // Lossless at QP 0 throughout: the reconstruction is the source.
    if (info.out_of_reach == "lossless" && !s.b_forced_qp && !strstr(p.rc.psz_zones ? p.rc.psz_zones : "", "q="))
        for (size_t f = 0; f < s.sources.size(); f++)
            if (memcmp(rec.data() + f * frame_size, s.sources[f].data(), frame_size))
                fault("lossless frame %zu does not reconstruct its source", f);

    std::vector<uint8_t> decoded;
    if (info.out_of_reach.empty() && openh264_reach(p))
        info.out_of_reach = openh264_reach(p);
    if (info.out_of_reach.empty()) {
        // Opened once for the whole fuzzing: its opening costs more than a run.
        static openh264_decoder decoder;
        why = openh264_decode(decoder, nals, info, decoded);
        if (!why.empty())
            fault("OpenH264: %s%s%s", why.c_str(), decoder.log.messages.empty() ? "" : ": ",
                  decoder.log.messages.empty() ? "" : decoder.log.messages[0].c_str());
    } else if (const char *command = getenv("OVIK_FUZZ_DECODER")) {
        char dir[] = "/tmp/ovik-fuzz-XXXXXX";
        if (!mkdtemp(dir))
            fault("no temporary folder for the outside decoder");
        const std::string in_name = std::string(dir) + "/stream.264", out_name = std::string(dir) + "/out.yuv";
        FILE *f = fopen(in_name.c_str(), "wb");
        if (!f || fwrite(s.stream.data(), 1, s.stream.size(), f) != s.stream.size() || fclose(f))
            fault("cannot write the stream for the outside decoder");
        const int status = system((std::string(command) + " " + in_name + " " + out_name + " >/dev/null").c_str());
        if ((f = fopen(out_name.c_str(), "rb"))) {
            uint8_t buf[65536];
            for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;)
                decoded.insert(decoded.end(), buf, buf + n);
            fclose(f);
        }
        remove(out_name.c_str());
        remove(in_name.c_str());
        rmdir(dir);
        if (status != 0)
            fault("the outside decoder refused the stream (%s: status %d)", info.out_of_reach.c_str(), status);
    } else {
        return;
    }
    if (decoded.size() != rec.size())
        fault("%zu bytes decoded, %zu reconstructed", decoded.size(), rec.size());
    for (size_t f = 0; f < s.sources.size(); f++)
        if (memcmp(decoded.data() + f * frame_size, rec.data() + f * frame_size, frame_size))
            fault("frame %zu decodes otherwise than the encoder reconstructed it", f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 16384)
        return 0;
    fuzz_input in{data, size};
    ovik_param p = fuzz_param();
    p.i_width = 16 + 2 * (in.next() % 25);
    p.i_height = 16 + 2 * (in.next() % 17);
    const int shape = in.next();
    p.i_threads = (shape & 3) + 1;
    p.i_bframes = (shape >> 2) & 3;
    p.b_pyramid = (shape >> 4) & 1;
    p.i_b_adapt = ((shape >> 5) & 3) % 3;
    p.b_cabac = !(shape & 0x80);
    const int analysis = in.next();
    p.analyse.i_subme = (analysis & 15) % 10;
    p.analyse.i_me = ((analysis >> 4) & 7) % 5;
    p.analyse.b_8x8dct = analysis >> 7;
    const int rc = in.next(), level = (rc >> 3) & 15;
    const rc_mode mode = (rc_mode)(rc & 7);
    p.rc.i_method = mode == RC_QP || mode == RC_LOSSLESS ? OVIK_RC_CQP
                    : mode == RC_CRF || mode == RC_CRF_NO_AQ ? OVIK_RC_CRF
                                                             : OVIK_RC_ABR;
    p.rc.i_qp_constant = mode == RC_LOSSLESS ? 0 : 1 + 50 * level / 15;
    p.rc.f_crf = 51.0f * level / 15;
    p.rc.i_bitrate = 20 + 40 * level;
    if (mode == RC_CRF_NO_AQ || mode == RC_ABR_NO_AQ)
        p.rc.i_aq_mode = 0;
    if ((rc & 0x80) && p.rc.i_method != OVIK_RC_CQP) {
        p.rc.i_vbv_maxrate = p.rc.i_bitrate;
        p.rc.i_vbv_bufsize = p.rc.i_bitrate / 2;
    }
    const int refs = in.next();
    p.i_ref_frames = ref_counts[refs & 3];
    p.analyse.i_direct = (refs >> 2) & 3;
    p.analyse.b_weightb = (refs >> 4) & 1;
    p.analyse.b_mixed_refs = (refs >> 5) & 1;
    p.analyse.i_trellis = ((refs >> 6) & 3) % 3;
    const int gop = in.next();
    p.i_keyint = keyints[gop & 7];
    if (gop & 8)
        p.i_scenecut = -1;
    if ((gop >> 4) & 7)
        p.rc.psz_zones = zone_texts[(gop >> 4) & 7];
    const bool b_last_drain = !(gop & 0x80);
    const int words = in.next();
    const size_t step = words >> 3;
    for (int n = words & 7; n > 0; n--) {
        const int w = in.next() % (fuzz_word_count + 1);
        if (w < fuzz_word_count && ovik_param_parse(&p, fuzz_words[w].name, fuzz_words[w].value) != 0)
            abort(); // every word of the list is a valid setting
    }
    // The statistics read or written stay in memory files; so does the
    // reconstruction.
    std::string stats_text = mode == RC_PASS2 ? write_stats(p, &in) : std::string();
    fuzz_file stats_in((const uint8_t *)stats_text.data(), stats_text.size());
    memory_file stats_out, dump;
    if (mode == RC_PASS2) {
        p.rc.b_stat_read = 1;
        p.rc.psz_stat_in = &stats_in.name[0];
    } else if (mode == RC_PASS1) {
        p.rc.b_stat_write = 1;
        p.rc.psz_stat_out = &stats_out.name[0];
    }
    p.psz_dump_yuv = &dump.name[0];
    const size_t calls_size = (size_t)in.next();
    fuzz_input calls{data + in.pos, in.pos + calls_size <= size ? calls_size : size - in.pos};
    in.pos += calls.size;
    const uint8_t *pool = data + in.pos;
    const size_t pool_size = size - in.pos;

    if (getenv("OVIK_FUZZ_LOG"))
        p.i_log_level = OVIK_LOG_INFO;
    session s;
    s.h = ovik_encoder_open(&p);
    if (!s.h)
        return 0; // a refused combination is a clean answer
    s.opened = s.current = p;
    ovik_nal *nal;
    int i_nal;
    ovik_picture out;
    if (ovik_encoder_headers(s.h, &nal, &i_nal) != 0 || i_nal != 3)
        fault("no headers");
    for (int k = 0; k < i_nal; k++) {
        std::vector<uint8_t> buf(5 + nal[k].i_payload * 2);
        int n = 0;
        ovik_nal_encode(buf.data(), &n, 1, &nal[k]);
        s.stream.insert(s.stream.end(), buf.begin(), buf.begin() + n);
    }
    ovik_picture pic;
    if (ovik_picture_alloc(&pic, OVIK_CSP_I420, p.i_width, p.i_height) != 0)
        abort();
    const size_t frame_size = (size_t)p.i_width * p.i_height * 3 / 2;
    size_t start = 0;

    // One picture: refused when its type is none, else taken.
    auto encode = [&](int type_code, int qpplus1) {
        if ((int)s.sources.size() >= max_pictures)
            return;
        const int type = type_code == 7 ? -1 : type_code;
        if (pool_size)
            fuzz_fill_picture(&pic, p.i_width, p.i_height, pool, pool_size, start);
        else
            fuzz_pattern_picture(&pic, p.i_width, p.i_height, (int)start);
        start += step;
        pic.i_type = type;
        pic.i_qpplus1 = qpplus1;
        pic.i_pts = (int64_t)s.sources.size();
        i_nal = 0;
        const int ret = ovik_encoder_encode(s.h, &nal, &i_nal, &pic, &out);
        if (type < OVIK_TYPE_AUTO || type > OVIK_TYPE_B) {
            if (ret != -1 || i_nal != 0)
                fault("a picture of type %d was taken", type);
            return;
        }
        if (ret != 0)
            fault("a picture of type %d, QP %d was refused", type, qpplus1 - 1);
        std::vector<uint8_t> source(frame_size);
        for (int plane = 0, k = 0; plane < 3; plane++) {
            const int w = plane ? p.i_width / 2 : p.i_width, hgt = plane ? p.i_height / 2 : p.i_height;
            for (int y = 0; y < hgt; y++, k += w)
                memcpy(&source[k], pic.plane[plane] + y * pic.i_stride[plane], w);
        }
        s.sources.push_back(source);
        s.returned.push_back(0);
        s.pending++;
        s.b_forced_qp |= qpplus1 > 1;
        take(s, nal, i_nal, out);
    };

    while (calls.pos < calls.size) {
        const int b = calls.next();
        switch (b & 7) {
        case 0:
            encode((b >> 3) & 7, 0);
            break;
        case 1:
            encode((b >> 3) & 7, calls.next() % 53);
            break;
        case 2:
            reconfigure(s, &calls);
            break;
        case 3:
            drain(s);
            break;
        case 4:
            if ((b >> 3) & 1) {
                // Frames in flight keep their units: the check of the
                // stream and the pictures sees any that go missing.
                i_nal = -1;
                if (ovik_encoder_headers(s.h, &nal, &i_nal) != 0 || (i_nal != 0 && i_nal != 3))
                    fault("asking for the parameter sets gave %d units", i_nal);
                break;
            }
            if (ovik_encoder_encode(s.h, &nal, &i_nal, nullptr, &out) != 0)
                fault("a call without a picture failed");
            take(s, nal, i_nal, out);
            break;
        case 5:
            for (int n = (b >> 3) + 1; n > 0; n--)
                encode(OVIK_TYPE_AUTO, 0);
            break;
        case 6: {
            int ret = 0;
            const int kind = (b >> 3) % 4;
            if (kind == 0) {
                ret = ovik_encoder_reconfig(s.h, nullptr);
            } else if (kind == 1) {
                ret = ovik_encoder_encode(s.h, &nal, &i_nal, &pic, nullptr);
            } else {
                ovik_picture bad = pic;
                bad.i_type = OVIK_TYPE_AUTO;
                bad.i_qpplus1 = 0;
                if (kind == 2)
                    bad.plane[1] = nullptr;
                else
                    bad.i_csp = OVIK_CSP_I420 + 1;
                i_nal = 0;
                ret = ovik_encoder_encode(s.h, &nal, &i_nal, &bad, &out);
                if (i_nal)
                    fault("a refused picture gave NAL units");
            }
            if (ret != -1)
                fault("call %d that must be refused gave %d", kind, ret);
            break;
        }
        case 7:
            if (ovik_encoder_reconfig(s.h, &s.opened) == 0)
                s.current = s.opened;
            break;
        }
    }
    if (b_last_drain) {
        drain(s);
        if (!s.sources.empty())
            check_stream(s, dump);
    }
    ovik_picture_clean(&pic);
    ovik_encoder_close(s.h);
    return 0;
}

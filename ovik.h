// Public interface of the ovik encoder library: the parameter record, pictures,
// NAL units and the encoder calls. Everything here is plain data: records are
// copied byte for byte (the front end copies the parameters whole, the encoder
// copies them into every frame-thread context).
//
// Callers include it from C++11 or later and link what
// `pkg-config --cflags --libs ovik` names. Everything the library hands out
// is released by a call declared here: texts with ovik_free, pictures with
// ovik_picture_clean, the encoder (and the NAL units it returned) with
// ovik_encoder_close, which ovik_encoder_finish may precede to learn whether
// the files the encoder writes beside the stream were written.
//
// What the library checks, it refuses with a result and a message through
// the log callback (stderr by default); what it cannot check (that pointers
// are valid, that picture planes hold the opened size) the caller guarantees,
// as each call below says.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <type_traits>

// CPU flags (field `cpu`). Only these three act; the other bits that the
// "asm" option can set through `ovik_cpu_names` are carried and printed.
#define OVIK_CPU_CACHE32 0x0001u // frame row strides rounded up to 32 bytes
#define OVIK_CPU_CACHE64 0x0002u // ... to 64 bytes (wins over CACHE32)
#define OVIK_CPU_ALTIVEC 0x0004u // AltiVec primitives (ovik build on PowerPC)

// Log levels: messages at or below `i_log_level` are printed.
#define OVIK_LOG_NONE (-1) // only as `i_log_level`
#define OVIK_LOG_ERROR 0
#define OVIK_LOG_WARNING 1
#define OVIK_LOG_INFO 2
#define OVIK_LOG_DEBUG 3

// Colour spaces: the low byte of `i_csp` is the code, FLIP marks a picture
// stored bottom row first.
#define OVIK_CSP_MASK 0x00ff
#define OVIK_CSP_I420 0x0001 // planes Y, U, V
#define OVIK_CSP_YV12 0x0004 // planes Y, V, U
#define OVIK_CSP_FLIP 0x1000

// Partition bits of `analyse.intra` and `analyse.inter`.
#define OVIK_ANALYSE_I4X4 0x0001u
#define OVIK_ANALYSE_I8X8 0x0002u // only with analyse.b_8x8dct
#define OVIK_ANALYSE_P8X8 0x0010u
#define OVIK_ANALYSE_P4X4 0x0020u // only with P8X8
#define OVIK_ANALYSE_B8X8 0x0100u

// Quantisation matrix presets (`i_cqm`).
#define OVIK_CQM_FLAT 0
#define OVIK_CQM_JVT 1
#define OVIK_CQM_CUSTOM 2

// Rate-control methods (`rc.i_method`; -1 means none chosen).
#define OVIK_RC_CQP 0
#define OVIK_RC_CRF 1
#define OVIK_RC_ABR 2

// Integer-pel motion search methods (`analyse.i_me`, index of ovik_motion_est_names).
#define OVIK_ME_DIA 0
#define OVIK_ME_HEX 1
#define OVIK_ME_UMH 2
#define OVIK_ME_ESA 3
#define OVIK_ME_TESA 4

// Direct prediction modes (`analyse.i_direct`, index of ovik_direct_pred_names).
#define OVIK_DIRECT_PRED_NONE 0
#define OVIK_DIRECT_PRED_SPATIAL 1
#define OVIK_DIRECT_PRED_TEMPORAL 2
#define OVIK_DIRECT_PRED_AUTO 3

// Frame types (`i_type` of pictures and frames).
#define OVIK_TYPE_AUTO 0 // let the encoder choose
#define OVIK_TYPE_IDR 1
#define OVIK_TYPE_I 2
#define OVIK_TYPE_P 3
#define OVIK_TYPE_BREF 4 // B frame kept as reference
#define OVIK_TYPE_B 5
#define OVIK_IS_TYPE_I(x) ((x) == OVIK_TYPE_I || (x) == OVIK_TYPE_IDR)
#define OVIK_IS_TYPE_B(x) ((x) == OVIK_TYPE_B || (x) == OVIK_TYPE_BREF)

// NAL unit types and reference priorities (nal_unit_type, nal_ref_idc).
#define OVIK_NAL_UNKNOWN 0
#define OVIK_NAL_SLICE 1
#define OVIK_NAL_SLICE_DPA 2
#define OVIK_NAL_SLICE_DPB 3
#define OVIK_NAL_SLICE_DPC 4
#define OVIK_NAL_SLICE_IDR 5
#define OVIK_NAL_SEI 6
#define OVIK_NAL_SPS 7
#define OVIK_NAL_PPS 8
#define OVIK_NAL_AUD 9
#define OVIK_NAL_FILLER 12
#define OVIK_NAL_PRIORITY_DISPOSABLE 0
#define OVIK_NAL_PRIORITY_LOW 1
#define OVIK_NAL_PRIORITY_HIGH 2
#define OVIK_NAL_PRIORITY_HIGHEST 3

// Name tables: read-only, ending with a null pointer; a field's value is the
// index of its word, an empty text stands at reserved codes.
extern const char *const ovik_direct_pred_names[];
extern const char *const ovik_motion_est_names[];
extern const char *const ovik_overscan_names[];
extern const char *const ovik_vidformat_names[];
extern const char *const ovik_fullrange_names[];
extern const char *const ovik_colorprim_names[];
extern const char *const ovik_transfer_names[];
extern const char *const ovik_colmatrix_names[];

struct ovik_encoder;
struct ovik_param;

// Receives every message that passes the level filter; `args` is already started.
typedef void (*ovik_log_callback)(void *p_private, int i_level, const char *psz_fmt, va_list args);

// A span of frames with its own rate treatment; the rate control fills an
// array of them from `rc.psz_zones` in the encoder's copy of the parameters.
struct ovik_zone {
    int i_start, i_end; // first and last display frame number, inclusive
    int b_force_qp;
    int i_qp;
    float f_bitrate_factor;
    ovik_param *p_param; // private parameters of the zone, or those of zone 0
};

struct ovik_param {
    // System and picture.
    uint32_t cpu; // OVIK_CPU_* flags
    int i_threads; // frame threads; 0: automatic
    int b_deterministic;
    int i_width; // luma size in pixels (set by the front end)
    int i_height;
    int i_csp; // OVIK_CSP_I420
    int i_level_idc; // 10 x level; -1: chosen by the encoder
    int i_frame_total; // frames to encode, 0 when unknown

    // Video usability information, written into the sequence parameter set.
    struct {
        int i_sar_height;
        int i_sar_width;
        int i_overscan; // index of ovik_overscan_names
        int i_vidformat; // index of ovik_vidformat_names = video_format
        int b_fullrange;
        int i_colorprim;
        int i_transfer;
        int i_colmatrix;
        int i_chromaloc; // 0..5
    } vui;

    // Frame rate and frame-type structure.
    int i_fps_num;
    int i_fps_den;
    int i_ref_frames;
    int i_keyint; // longest distance between IDR frames
    int i_keyint_min;
    int i_scenecut; // threshold; -1 off
    int b_pre_scenecut;
    int i_bframes;
    int i_b_adapt; // 0 off, 1 fast, 2 optimal
    int i_b_bias;
    int b_pyramid;
    int b_deblock;
    int i_deblock_alpha; // AlphaC0 offset
    int i_deblock_beta;
    int b_cabac;
    int i_cabac_idc;
    int b_interlaced;

    // Quantisation matrices; lists in raster order.
    int i_cqm; // OVIK_CQM_*
    char *psz_cqmfile;
    uint8_t cqm4iy[16]; // 4x4 intra luma
    uint8_t cqm4ic[16]; // 4x4 intra chroma
    uint8_t cqm4py[16]; // 4x4 inter luma
    uint8_t cqm4pc[16]; // 4x4 inter chroma
    uint8_t cqm8iy[64]; // 8x8 intra luma
    uint8_t cqm8py[64]; // 8x8 inter luma

    // Logging and debugging.
    ovik_log_callback pf_log;
    void *p_log_private;
    int i_log_level; // OVIK_LOG_*
    char *psz_dump_yuv; // file receiving the reconstructed frames

    // Analysis.
    struct {
        uint32_t intra; // OVIK_ANALYSE_* analysed in I frames
        uint32_t inter; // OVIK_ANALYSE_* analysed in P and B frames
        int b_8x8dct;
        int b_weightb;
        int i_direct; // OVIK_DIRECT_PRED_*
        int i_direct_8x8; // 1: 8x8, 0: 4x4, -1: smallest the level allows
        int i_chroma_qp_offset;
        int i_me; // OVIK_ME_*
        int i_me_range;
        int i_mvrange; // longest vector; -1 automatic
        int i_mvrange_thread; // rows kept between frame threads; -1 automatic
        int i_subme; // 0..9
        int b_chroma_me;
        int b_mixed_refs;
        int i_trellis; // 0 off, 1 final encode, 2 every decision
        int b_fast_pskip;
        int b_dct_decimate;
        int i_nr; // noise reduction strength
        float f_psy_rd;
        float f_psy_trellis;
        int i_deadzone[2]; // [0] inter, [1] intra
        int b_psnr; // measured and shown at i_log_level OVIK_LOG_INFO or above
        int b_ssim; // the same
    } analyse;

    // Rate control.
    struct {
        int i_method; // OVIK_RC_*; -1: none chosen
        int i_qp_constant;
        int i_qpmin;
        int i_qpmax;
        int i_qpstep;
        int i_bitrate; // kbit/s
        float f_crf;
        float f_ratetol;
        int i_vbv_maxrate; // kbit/s
        int i_vbv_bufsize; // kbit
        float f_vbv_init; // initial fill, fraction of the buffer
        float f_ip_ratio;
        float f_pb_ratio;
        int i_aq_mode; // 0 off, 1 variance
        float f_aq_strength;
        int b_stat_write;
        char *psz_stat_out;
        int b_stat_read; // the "pass" key stores 2
        char *psz_stat_in;
        float f_qcomp;
        float f_qblur;
        float f_cplxblur;
        ovik_zone *zones; // filled by the rate control in the encoder's copy
        int i_zones;
        char *psz_zones;
    } rc;

    // Bitstream framing.
    int b_aud;
    int b_repeat_headers; // SPS and PPS with every IDR frame
    int i_sps_id;
};
static_assert(std::is_trivially_copyable<ovik_param>::value, "ovik_param is copied byte for byte");
static_assert(std::is_trivially_copyable<ovik_zone>::value, "ovik_zone is copied byte for byte");

// A picture in or out of the encoder.
struct ovik_picture {
    int i_type; // OVIK_TYPE_*: a request on input, the coded type on output
    int i_qpplus1; // forced QP plus one; 0: rate control chooses
    int64_t i_pts;
    int i_csp; // OVIK_CSP_*
    int i_plane; // planes in use (3)
    int i_stride[4]; // bytes from one row to the next, per plane
    uint8_t *plane[4];
};
static_assert(std::is_trivially_copyable<ovik_picture>::value, "ovik_picture is copied byte for byte");

// One NAL unit as the encoder returns it. The payload lies in the encoder's
// buffer and stays valid only until the next encoder call.
struct ovik_nal {
    int i_ref_idc; // OVIK_NAL_PRIORITY_*, 0..3
    int i_type; // OVIK_NAL_*, 0..31
    int i_payload; // bytes
    uint8_t *p_payload; // raw bytes after the header byte, without emulation prevention
};
static_assert(std::is_trivially_copyable<ovik_nal>::value, "ovik_nal is copied byte for byte");

// Memory. Every pointer the calls below document as released with
// ovik_free; null is ignored.
void ovik_free(void *p);

// Parameters. `param` points to a record the caller owns.
// Fills every field with its default (the CPU flags from the run-time probe).
void ovik_param_default(ovik_param *param); // does nothing with a null record
// 0 when set, -1 for a null or unknown name, -2 for a bad value; `value` may
// be null (a flag's "true"). Values are checked one by one here; how they
// combine is checked by ovik_encoder_open. -1 for a null record; NaN and
// infinities are bad values of every real key.
int ovik_param_parse(ovik_param *param, const char *name, const char *value);
// The summary text of the settings that shape the stream, released with
// ovik_free, sized to its content; with `b_res` it begins with the size and
// frame rate. Null when the memory cannot be obtained or `param` is null.
char *ovik_param2string(const ovik_param *param, int b_res);

// Pictures: one buffer for a width x height 4:2:0 picture, planes and
// strides filled in. 0 on success; -1 (planes cleared, nothing allocated)
// when the size is not positive, too large or the memory cannot be obtained,
// and for a null `pic`.
int ovik_picture_alloc(ovik_picture *pic, int i_csp, int i_width, int i_height);
// Releases the buffer of a picture from ovik_picture_alloc (and only such a
// picture, or a zeroed record) and zeroes the record; a null `pic` is ignored.
void ovik_picture_clean(ovik_picture *pic);

// Packs one NAL unit (start code when `b_annexb`, header byte, payload with
// emulation prevention) into `dst`, which the caller sizes to at least
// 5 + i_payload + i_payload / 2 bytes (not checked); returns the byte count,
// also stored in *pi_size. -1 when `dst`, `pi_size`, `nal` or the payload of
// a non-empty unit is null.
int ovik_nal_encode(uint8_t *dst, int *pi_size, int b_annexb, const ovik_nal *nal);

// Encoder.
// Checks the whole record (size, colour space, ranges and combinations) and
// refuses with a logged reason and null. The encoder keeps its own copy of
// the record, but the texts it points to (file names, zones) must stay
// valid until ovik_encoder_close. Null for a null `param`.
ovik_encoder *ovik_encoder_open(const ovik_param *param);
// Takes the run-time changeable fields of `param`; 0, or -1 after logging
// why the result was refused, the encoder then left as it was (also -1 for
// a null `h` or `param`). The frames that later calls of ovik_encoder_encode
// start are coded with the change; those already being coded by frame
// threads keep the parameters they started with.
int ovik_encoder_reconfig(ovik_encoder *h, ovik_param *param);
// Version SEI, SPS and PPS as three NAL units, before the first frame;
// once frames are being coded a call may give none, and disturbs none of
// them; returns 0. `h` is an open encoder, the two output pointers are
// valid (-1 when one of the three is null).
int ovik_encoder_headers(ovik_encoder *h, ovik_nal **pp_nal, int *pi_nal);
// Encodes one picture (none, a null `pic_in`, to drain delayed frames: call
// until *pi_nal is 0); 0, or -1 when the picture cannot be taken. `h` is an
// open encoder and `pp_nal`, `pi_nal` and `pic_out` are valid. A picture's
// colour space must be I420 or YV12 (checked); its three planes must hold
// the opened width x height (chroma half of each) at their strides (not
// checked). The NAL list stays valid until the next call on `h`.
// -1, with nothing changed, for a null `h`, `pp_nal`, `pi_nal` or `pic_out`,
// a picture type that is no OVIK_TYPE_* or a picture lacking one of its planes.
// Calls with and without a picture may come in any order. Every picture
// taken comes out once, in coding order, with its own i_pts. A call with a
// picture may return nothing: pictures are held back for the frame-type
// decision after the open, and again once calls without a picture have
// coded all that was held. A call without a picture that returns nothing
// (*pi_nal 0, pic_out->i_type 0) has drained the encoder: every picture
// taken has come out. Pictures after a drain, or after calls without a
// picture that stopped short of one, continue the same stream: frame
// numbers, picture order and the key-frame interval go on from the frames
// before, and the first picture becomes an IDR frame only if it asks for
// OVIK_TYPE_IDR or the interval or a scene cut makes it one. Those calls
// without a picture end the B frames queued so far with a P frame.
// pic_out gets the coded frame's type, QP plus one, i_pts and, in its
// planes, its reconstruction; the loop filter
// runs on a frame no other frame refers to only when a dump, PSNR or SSIM
// asks for it, so with all three off its planes are the picture before it
// (PSNR and SSIM are measured only at i_log_level OVIK_LOG_INFO or above,
// where the summary shows them).
int ovik_encoder_encode(ovik_encoder *h, ovik_nal **pp_nal, int *pi_nal, ovik_picture *pic_in,
                        ovik_picture *pic_out);
// Ends an encode, after the drain and before ovik_encoder_close, and says
// whether the files the parameters name were written. A first pass's
// statistics replace a file of that name only after an encode that went
// well: `b_complete` set (the caller encoded all it meant to and wrote all
// the encoder returned), at least one frame coded, no encode call failed on
// a frame and the dump, if any, whole; else they are dropped and that file
// stays as it was (a name that is no regular file is written through, and
// cannot be kept). 0; -1 when the statistics or the reconstruction dump
// could not be written in full (said through the log with the file's
// name), and for a null `h`. Afterwards only ovik_encoder_close may be
// called.
int ovik_encoder_finish(ovik_encoder *h, int b_complete);
// Joins the encoder's threads and releases it; `h` is not used afterwards.
// An encode not ended by ovik_encoder_finish is ended as complete here.
void ovik_encoder_close(ovik_encoder *h);

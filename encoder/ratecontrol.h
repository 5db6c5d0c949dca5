// Rate control: the state of every frame-thread context, its set-up, the
// frame QP choice before a frame is coded, the per-macroblock sums while it
// is written and the bookkeeping after it is finished.
//
// The methods are constant QP, constant rate factor, average bitrate (one
// pass or from a first pass's statistics), each optionally under a VBV, with
// adaptive quantisation of the macroblock QPs on top.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "common/common.h"

// QP and quantiser scale: qscale = 0.85 * 2^((qp - 12) / 6).
inline double qp2qscale(double qp)
{
    return 0.85 * std::pow(2.0, (qp - 12.0) / 6.0);
}
inline double qscale2qp(double qscale)
{
    return 12.0 + 6.0 * std::log(qscale * 1.1764705882352942) / std::log(2.0);
}

// How many bits a frame or a row costs: bits ~ coeff * complexity / (qscale * count).
struct ovik_size_predictor {
    double coeff; // accumulated bits * qscale / complexity
    double count; // accumulated weight
    double decay; // forgetting factor applied before each update
};

// One frame of first-pass statistics, by display number.
struct ovik_rc_entry {
    int i_type; // SLICE_TYPE_*
    int b_kept_as_ref;
    float f_qscale;
    int i_mv_bits;
    int i_tex_bits;
    int i_misc_bits;
    uint64_t expected_bits; // of all frames before this one, this pass
    double expected_vbv;
    float new_qscale;
    int i_new_qp;
    int i_intra_count, i_inter_count, i_skip_count;
    float f_blurred_cplx;
    char c_direct; // 's', 't', '-' or 0
};

// One record per frame-thread context, all in one block; every record starts
// as a byte copy of the first, so the pointed-to predictors, entries and zones
// are shared while the scalars and the row predictors are each context's own.
struct ovik_ratecontrol {
    int b_abr; // one-pass rate factor or bitrate
    int b_2pass;
    int b_vbv;
    int b_vbv_min_rate;
    double fps;
    double bitrate; // bits per second
    double rate_tolerance;
    int i_mb_count;
    int i_qp_constant[5]; // by slice type

    ovik_rc_entry *rce; // entry of the frame being coded (second pass)
    int i_qp; // frame QP, 0..51
    int i_qp_row; // QP of the current macroblock row
    float f_qp_row; // the same, keeping the fraction of the frame QP
    float f_qp_sum_rc; // sum of f_qp_row over the macroblocks, then their mean
    float f_qp_sum_aq; // sum of the macroblock QPs, then their mean

    double buffer_size; // VBV, bits
    double buffer_fill_final; // kept current in the first context's record only
    double buffer_fill;
    double buffer_rate; // bits per frame
    ovik_size_predictor *p_pred; // [5], shared
    int i_last_satd;
    double last_cplx_pow;
    double cplx_sum;
    double expected_bits_sum;
    double wanted_bits_window;
    double cbr_decay;
    double short_cplx_sum;
    double short_cplx_count;
    double rate_factor;
    double ip_offset; // QP of I below P
    double pb_offset; // QP of B above P

    FILE *p_stat_file;
    char *psz_stat_temp_name;
    int num_entries;
    ovik_rc_entry *p_entries;

    double last_qscale;
    double last_qscale_for[5];
    int i_last_non_b_type; // -1 before the first
    double p_qp_sum;
    double p_qp_weight;
    double last_p_qp_weight;
    double qscale_min[5];
    double qscale_max[5];
    double qscale_step;
    double frame_size_estimated; // under the mutex of the context's source frame
    double frame_size_planned;
    ovik_size_predictor *p_row_pred;
    ovik_size_predictor row_pred[5];
    // Row control compares each row with the same row of the first list-0
    // reference; with frame threads that frame may still be coded. Whether it
    // was finished when this frame started, and how many of its rows the
    // current row may read (see ovik_ratecontrol_mb).
    int b_ref_rows_final;
    int i_ref_rows_known;
    // A slice of the frame's type was finished before the frame started: taken
    // from the statistics then, since the calling thread adds finished frames
    // to them while this frame's rows are written.
    int b_type_finished;
    ovik_size_predictor *p_pred_b; // shared
    int i_bframes_next;
    int i_bframe_bits;

    int i_zones; // zone 0 included
    ovik_zone *p_zones;
    ovik_zone *p_prev_zone; // the zone this context's parameters come from
    int b_zones_parsed; // the parameters' zones came from their text and are owned here
    // A lossless encode replaced a frame QP above 0; kept in the first
    // context's record only, so the warning is given once per encode.
    int b_lossless_qp_replaced;
};
static_assert(std::is_trivially_copyable_v<ovik_ratecontrol>, "thread records are byte copies");

// Builds the records of every frame-thread context of h; 0, or -1 after logging.
int ovik_ratecontrol_new(ovik_encoder *h);
// Frees what ovik_ratecontrol_new allocated (also after a failed set-up).
void ovik_ratecontrol_delete(ovik_encoder *h);

// Before a frame is coded, once its slice type and reference lists are set:
// applies the options of a zone that begins at it and chooses its QP.
// i_force_qp is the frame's QP plus one, 0 for none. 0, or -1 after logging
// when the zone's options cannot be applied (the frame must not be coded).
int ovik_ratecontrol_start(ovik_encoder *h, int i_force_qp);
// The QP of the current macroblock row.
int ovik_ratecontrol_qp(ovik_encoder *h);
// After each macroblock of the slice, with its size in bits (0 when skipped).
void ovik_ratecontrol_mb(ovik_encoder *h, int bits);
// After the frame, with its slice's size in bits.
void ovik_ratecontrol_end(ovik_encoder *h, int bits);
// At a frame-thread rotation: hands the sequential state on.
void ovik_thread_sync_ratecontrol(ovik_encoder *cur, ovik_encoder *prev, ovik_encoder *next);
void ovik_ratecontrol_summary(ovik_encoder *h);

// Frame type of the first pass for display frame frame_num while a statistics
// file is read, else automatic (0); past the file's end the encode goes on at
// constant QP.
int ovik_ratecontrol_slice_type(ovik_encoder *h, int frame_num);

// Bits of a first-pass frame coded again at qscale q.
namespace ovik {
double qscale2bits(const ovik_rc_entry *e, double q);
} // namespace ovik
using ovik::qscale2bits;

// The statistics file (used by ovik_ratecontrol_new/_end/_delete and
// ovik_encoder_finish): parse
// the text of a first pass into rc's entries (the text is cut up), open the
// temporary file with its options line, write the finished frame's record,
// close it (on the handle; a second call does nothing) and rename it over
// the name only after an encode that went well (`b_complete` from the
// caller, no lost frame, at least one frame coded), else remove it. They
// return 0, or -1 after logging; the close also when the file could not be
// written in full or renamed.
int ovik_rc_stats_parse(ovik_encoder *h, ovik_ratecontrol *rc, char *text);
int ovik_rc_stats_open(ovik_encoder *h, ovik_ratecontrol *rc);
void ovik_rc_stats_write_frame(ovik_encoder *h);
int ovik_rc_stats_close(ovik_encoder *h, int b_complete);

// The zones (zones.cpp, used by ovik_ratecontrol_new and the records' free):
// ovik_zones_init builds rc's zones from the parameters' zones, parsing
// their text first when only the text is given (rc then owns what it
// parsed); 0, or -1 after logging. ovik_zones_free_parsed frees the zones
// parsed into the parameters.
int ovik_zones_init(ovik_encoder *h, ovik_ratecontrol *rc);
void ovik_zones_free_parsed(ovik_param *p);

// Adaptive quantisation (aq.cpp): when a source frame enters the encoder, one QP
// offset per macroblock from its AC energy (and, with the half-resolution
// look-ahead, the matching cost weight); while it is coded, the QP of each
// macroblock from the row QP and that offset.
void ovik_adaptive_quant_frame(ovik_encoder *h, ovik_frame *frame);
void ovik_adaptive_quant(ovik_encoder *h);

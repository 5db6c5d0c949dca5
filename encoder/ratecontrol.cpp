// Rate control: set-up of the per-context records, the frame QP of the
// constant-QP, rate-factor and bitrate methods (with the VBV and the
// two-pass plan), the per-macroblock QP sums and the frame bookkeeping. The
// zones are built in zones.cpp, the macroblock QP offsets of adaptive
// quantisation in aq.cpp.
#include "encoder/ratecontrol.h"

#include <algorithm>
#include <climits>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "encoder/encoder.h"
#include "encoder/slicetype.h"

namespace {

// An integer QP from a real one: toward zero, then into 0..51.
int qp_from_double(double q)
{
    // Clipped before the conversion: a forced QP far outside the range
    // would not fit an int.
    return !(q > 0) ? 0 : q >= 51 ? 51 : (int)q;
}

double predict_size(const ovik_size_predictor *p, double q, double var)
{
    return p->coeff * var / (q * p->count);
}

void update_predictor(ovik_size_predictor *p, double q, double var, double bits)
{
    if (var < 10)
        return;
    p->count = p->count * p->decay + 1;
    p->coeff = p->coeff * p->decay + bits * q / var;
}

// The zone of a display frame: the last one that covers it.
ovik_zone *zone_of(ovik_ratecontrol *rc, int frame_num)
{
    for (int i = rc->i_zones - 1; i >= 0; i--)
        if (rc->p_zones[i].i_start <= frame_num && frame_num <= rc->p_zones[i].i_end)
            return &rc->p_zones[i];
    return nullptr;
}

// Bits written so far, over every slice type, from the handle's totals.
double total_bits(const ovik_encoder *h)
{
    const ovik_encoder *handle = h->thread[0] ? h->thread[0] : h;
    int64_t bytes = 0;
    for (int i = 0; i < 5; i++)
        bytes += handle->stat.total.i_slice_size[i];
    return 8.0 * (double)bytes;
}

void ratecontrol_free(ovik_encoder *h, ovik_ratecontrol *rc)
{
    if (!rc)
        return;
    if (rc->p_zones)
        ovik_free(rc->p_zones[0].p_param);
    ovik_free(rc->p_zones);
    if (rc->b_zones_parsed)
        ovik_zones_free_parsed(&h->param);
    ovik_free(rc->p_pred);
    ovik_free(rc->p_pred_b);
    ovik_free(rc->p_entries);
    ovik_free(rc->psz_stat_temp_name);
    ovik_free(rc);
}

} // namespace

// ---- One-pass frame QP ----

namespace {

double get_qscale(ovik_encoder *h, const ovik_rc_entry *rce, double rate_factor, int frame_num)
{
    ovik_ratecontrol *rc = h->rc;
    const ovik_zone *zone = zone_of(rc, frame_num);
    double q = std::pow((double)rce->f_blurred_cplx, 1.0 - h->param.rc.f_qcomp);
    // A frame without bits, or a complexity that overflowed, keeps the last scale.
    if (std::isfinite(q) && rce->i_mv_bits + rce->i_tex_bits != 0) {
        rc->last_cplx_pow = q;
        q /= rate_factor;
        rc->last_qscale = q;
    } else {
        q = rc->last_qscale;
    }
    if (zone) {
        if (zone->b_force_qp)
            return qp2qscale(zone->i_qp);
        return q / zone->f_bitrate_factor;
    }
    return q;
}

double clip_qscale(ovik_encoder *h, int pict_type, double q)
{
    ovik_ratecontrol *rc = h->rc;
    const double q0 = q;
    if (rc->b_vbv) {
        // Lower the quality as the buffer empties.
        if (pict_type == SLICE_TYPE_P || (pict_type == SLICE_TYPE_I && rc->i_last_non_b_type == SLICE_TYPE_I)) {
            if (rc->buffer_fill / rc->buffer_size < 0.5)
                q /= clip3(2.0 * rc->buffer_fill / rc->buffer_size, 0.5, 1.0);
        }
        if (rc->i_last_satd > 0) {
            // One frame may take at most half the buffer.
            double bits = predict_size(&rc->p_pred[pict_type], q, rc->i_last_satd);
            double qf = 1.0;
            if (bits > rc->buffer_fill / 2)
                qf = clip3(rc->buffer_fill / (2 * bits), 0.2, 1.0);
            q /= qf;
            bits *= qf;
            if (bits < rc->buffer_rate / 2)
                q *= bits * 2 / rc->buffer_rate;
            q = std::max(q0, q);

            // Leave room for the B frames that follow a P frame.
            if (pict_type == SLICE_TYPE_P) {
                int nb = rc->i_bframes_next;
                const double bbits = predict_size(rc->p_pred_b, q * h->param.rc.f_pb_ratio, rc->i_last_satd);
                if (bbits > rc->buffer_rate)
                    nb = 0;
                const double pbbits = bits + nb * bbits;
                const double space = rc->buffer_fill + (1 + nb) * rc->buffer_rate - rc->buffer_size;
                if (pbbits < space)
                    q *= std::max(pbbits / space, bits / (0.5 * rc->buffer_size));
                q = std::max(q0 - 5, q);
            }
            if (!rc->b_vbv_min_rate)
                q = std::max(q0, q);
        }
    }

    const double lo = rc->qscale_min[pict_type], hi = rc->qscale_max[pict_type];
    if (lo == hi)
        return lo;
    if (rc->b_2pass) {
        // Softly, so that the plan keeps its shape near the ends of the range.
        const double llo = std::log(lo), lhi = std::log(hi);
        return std::exp(llo + (lhi - llo) / (1 + std::exp(-4 * ((std::log(q) - llo) / (lhi - llo) - 0.5))));
    }
    return clip3(q, lo, hi);
}

double get_estimated_size(ovik_encoder *h)
{
    pthread_mutex_lock(&h->fenc->mutex);
    const double v = h->rc->frame_size_estimated;
    pthread_mutex_unlock(&h->fenc->mutex);
    return v;
}

void set_estimated_size(ovik_encoder *h, double bits)
{
    pthread_mutex_lock(&h->fenc->mutex);
    h->rc->frame_size_estimated = bits;
    pthread_mutex_unlock(&h->fenc->mutex);
}

// What a frame still in flight on context t is expected to take. Its
// running estimate moves as its rows are written, so it is read only when
// the output may depend on thread timing; otherwise the plan made when the
// frame started, which the calling thread wrote, stands for it.
double in_flight_bits(ovik_encoder *h, ovik_encoder *t)
{
    if (h->param.b_deterministic)
        return t->rc->frame_size_planned;
    return std::max(t->rc->frame_size_planned, (double)(int64_t)get_estimated_size(t));
}

// The bits of every frame in flight on the other contexts, taken in coding
// order from the context after h.
double bits_in_flight(ovik_encoder *h)
{
    const int n = h->param.i_threads;
    int self = 0;
    while (self < n && h->thread[self] != h)
        self++;
    double bits = 0;
    for (int i = 1; i < n; i++) {
        ovik_encoder *t = h->thread[(self + i) % n];
        if (t && t != h && t->b_slice_thread_running)
            bits += in_flight_bits(h, t);
    }
    return bits;
}

void set_frame_size_estimated(ovik_encoder *h, double planned)
{
    ovik_ratecontrol *rc = h->rc;
    rc->frame_size_planned = planned;
    pthread_mutex_lock(&h->fenc->mutex);
    rc->frame_size_estimated = (double)(int64_t)planned;
    pthread_mutex_unlock(&h->fenc->mutex);
}

float rate_estimate_qscale(ovik_encoder *h)
{
    ovik_ratecontrol *rc = h->rc;
    const ovik_param *p = &h->param;
    const int pict_type = h->sh.i_type;
    const double bits_so_far = total_bits(h);
    // Frames before this one in coding order, finished or not: a count that
    // does not hang on the timing of the frame threads.
    const int frames_coded = h->i_frame;

    if (rc->b_2pass && rc->rce->i_type != pict_type) {
        static const char letters[] = "PBISS";
        ovik_log(h, OVIK_LOG_ERROR, "slice=%c but 2pass stats say %c\n", letters[pict_type],
                 letters[rc->rce->i_type]);
    }
    if (pict_type == SLICE_TYPE_B) {
        // No model of their own: between the QPs of the two references.
        const ovik_frame *r0 = h->fref0[0], *r1 = h->fref1[0];
        double q0 = r0->f_qp_mean_rc, q1 = r1->f_qp_mean_rc;
        if (r0->i_type == OVIK_TYPE_BREF)
            q0 -= rc->pb_offset / 2;
        if (r1->i_type == OVIK_TYPE_BREF)
            q1 -= rc->pb_offset / 2;
        const int i0 = OVIK_IS_TYPE_I(r0->i_type), i1 = OVIK_IS_TYPE_I(r1->i_type);
        const int dt0 = std::abs(h->fenc->i_poc - r0->i_poc), dt1 = std::abs(h->fenc->i_poc - r1->i_poc);
        double q;
        if (i0 && i1)
            q = (q0 + q1) / 2 + rc->ip_offset;
        else if (i0)
            q = q1;
        else if (i1)
            q = q0;
        else
            q = (q0 * dt1 + q1 * dt0) / (dt0 + dt1);
        q += h->fenc->i_type == OVIK_TYPE_BREF ? rc->pb_offset / 2 : rc->pb_offset;
        const ovik_frame *last_ref1 = h->fref1[h->i_ref1 > 0 ? h->i_ref1 - 1 : 0];
        set_frame_size_estimated(h, predict_size(rc->p_pred_b, qp2qscale(q), last_ref1->i_lowres_cost_coded));
        rc->i_last_satd = 0;
        return (float)qp2qscale(q);
    }

    double abr_buffer = 2 * rc->rate_tolerance * rc->bitrate;
    const int frame_num = h->fenc->i_frame;
    if (rc->b_2pass) {
        // The plan of the first pass, corrected by how far the bits written
        // so far (and those of the frames in flight) are from it.
        const ovik_rc_entry rce = *rc->rce;
        double predicted = bits_so_far;
        if (!rc->b_vbv)
            predicted += std::min(frame_num, p->i_threads - 1) * rc->bitrate / rc->fps;
        else
            predicted += bits_in_flight(h);
        const double diff = (double)(int64_t)(predicted - (double)rce.expected_bits);
        double q = rce.new_qscale;
        q /= clip3((abr_buffer - diff) / abr_buffer, 0.5, 2.0);
        if (frame_num + 1 - p->i_threads >= rc->fps && rc->expected_bits_sum > 0) {
            const double w = clip3(100.0 * frame_num / rc->num_entries, 0.0, 1.0);
            q *= std::pow(bits_so_far / rc->expected_bits_sum, w);
        }
        const double qs_min = rc->qscale_min[pict_type], qs_max = rc->qscale_max[pict_type];
        if (rc->b_vbv) {
            // The plan expected the buffer at expected_vbv after this frame:
            // raise the scale while this frame would leave it well below that
            // (up to about twice the plan, less the fuller the buffer was
            // meant to be), and whatever it takes to keep it from running dry.
            const double fullness = rce.expected_vbv / rc->buffer_size;
            double qmax = fullness >= 0.05 ? std::max((double)rce.new_qscale, q * (2 - fullness)) : qs_max;
            qmax = std::min(qmax, qs_max);
            auto fill_after = [&](double qs) { return rc->buffer_fill + rc->buffer_rate - qscale2bits(&rce, qs); };
            while ((fill_after(q) < rce.expected_vbv / (1 + fullness) && q < qmax) ||
                   (fill_after(q) < 0 && q < qs_max))
                q *= 1.05;
            rc->i_last_satd = ovik_rc_analyse_slice(h);
        }
        q = clip3(q, qs_min, qs_max);
        rc->last_qscale = rc->last_qscale_for[pict_type] = q;
        if (frame_num == 0 && rc->b_vbv)
            rc->last_qscale_for[SLICE_TYPE_P] = q;
        set_frame_size_estimated(h, rc->b_vbv ? qscale2bits(&rce, q)
                                              : predict_size(&rc->p_pred[pict_type], q, rc->i_last_satd));
        return (float)q;
    }

    rc->i_last_satd = ovik_rc_analyse_slice(h);
    rc->short_cplx_count = 0.5 * rc->short_cplx_count + 1;
    rc->short_cplx_sum = 0.5 * rc->short_cplx_sum + rc->i_last_satd;

    ovik_rc_entry rce{};
    rce.i_type = pict_type;
    rce.f_qscale = 1.0f;
    rce.i_tex_bits = rc->i_last_satd;
    rce.i_inter_count = rc->i_mb_count;
    rce.f_blurred_cplx = (float)(rc->short_cplx_sum / rc->short_cplx_count);

    double q, overflow = 1.0;
    if (p->rc.i_method == OVIK_RC_CRF) {
        q = get_qscale(h, &rce, rc->rate_factor, frame_num);
    } else {
        const int frames_done = frame_num + 1 - p->i_threads;
        q = get_qscale(h, &rce, rc->wanted_bits_window / rc->cplx_sum, frame_num);
        const double wanted = frames_done * rc->bitrate / rc->fps;
        if (wanted > 0) {
            abr_buffer *= std::max(1.0, std::sqrt((double)(frames_done / 25)));
            overflow = clip3(1.0 + (bits_so_far - wanted) / abr_buffer, 0.5, 2.0);
            q *= overflow;
        }
    }

    const double ip = std::fabs((double)p->rc.f_ip_ratio);
    if (pict_type == SLICE_TYPE_I && p->i_keyint > 1 && rc->i_last_non_b_type != SLICE_TYPE_I) {
        // An I frame among P frames takes the P frames' recent QP.
        q = qp2qscale(rc->p_qp_sum / rc->p_qp_weight) / ip;
    } else if (frames_coded > 0) {
        // The scale of one frame type moves by at most one step per frame,
        // two when the bitrate is far off.
        double lmin = rc->last_qscale_for[pict_type] / rc->qscale_step;
        double lmax = rc->last_qscale_for[pict_type] * rc->qscale_step;
        if (overflow > 1.1 && frames_coded > 3)
            lmax *= rc->qscale_step;
        else if (overflow < 0.9)
            lmin /= rc->qscale_step;
        q = clip3(q, lmin, lmax);
    } else if (p->rc.i_method == OVIK_RC_CRF) {
        q = qp2qscale(p->rc.f_crf) / ip;
    }
    q = clip_qscale(h, pict_type, q);

    rc->last_qscale = rc->last_qscale_for[pict_type] = q;
    if (frame_num == 0)
        rc->last_qscale_for[SLICE_TYPE_P] = q;
    set_frame_size_estimated(h, predict_size(&rc->p_pred[pict_type], q, rc->i_last_satd));
    return (float)q;
}

// Weight of a frame in the complexity and QP blurs: intra frames cut them.
float intra_mask(const ovik_ratecontrol *rc, const ovik_rc_entry *e)
{
    const float x = (float)e->i_intra_count / (float)rc->i_mb_count;
    return 1.0f - x * x;
}

double last_q(const ovik_ratecontrol *rc, int type)
{
    return type < 0 ? rc->last_qscale : rc->last_qscale_for[type];
}

// The planned qscale of an entry tied to its neighbours in coding order: I
// frames follow the P frames before them, B frames their references, and no
// type moves more than one step per frame.
double diff_limited_q(ovik_encoder *h, const ovik_rc_entry *e, double q)
{
    ovik_ratecontrol *rc = h->rc;
    const int type = e->i_type;
    const double ip = std::fabs((double)h->param.rc.f_ip_ratio), pb = std::fabs((double)h->param.rc.f_pb_ratio);
    if (type == SLICE_TYPE_I) {
        if (rc->p_qp_weight > 0) {
            if (h->param.rc.f_ip_ratio < 0) {
                q /= ip;
            } else {
                const double pq = qp2qscale(rc->p_qp_sum / rc->p_qp_weight);
                if (rc->p_qp_weight >= 1)
                    q = pq / ip;
                else
                    q = rc->p_qp_weight * pq / ip + (1 - rc->p_qp_weight) * q;
            }
        }
    } else if (type == SLICE_TYPE_B) {
        if (h->param.rc.f_pb_ratio > 0)
            q = last_q(rc, rc->i_last_non_b_type);
        if (!e->b_kept_as_ref)
            q *= pb;
    } else if (type == SLICE_TYPE_P && rc->i_last_non_b_type == SLICE_TYPE_P && e->i_tex_bits == 0) {
        q = last_q(rc, SLICE_TYPE_P);
    }
    if (rc->i_last_non_b_type == type && (type != SLICE_TYPE_I || rc->last_p_qp_weight < 1))
        q = clip3(q, last_q(rc, type) / rc->qscale_step, last_q(rc, type) * rc->qscale_step);

    rc->last_qscale_for[type] = q;
    if (type != SLICE_TYPE_B)
        rc->i_last_non_b_type = type;
    if (type == SLICE_TYPE_I) {
        rc->last_p_qp_weight = rc->p_qp_weight;
        rc->p_qp_sum = rc->p_qp_weight = 0;
    } else if (type == SLICE_TYPE_P) {
        const double mask = intra_mask(rc, e);
        rc->p_qp_sum = mask * (qscale2qp(q) + rc->p_qp_sum);
        rc->p_qp_weight = mask * (1 + rc->p_qp_weight);
    }
    return q;
}

// The initial buffer fill as a fraction of the buffer; above 1 it is given
// in kbit.
float vbv_init_fraction(const ovik_param *p, int bufsize)
{
    float vbv_init = p->rc.f_vbv_init;
    if (vbv_init > 1.0f)
        vbv_init = clip3(vbv_init / (float)bufsize, 0.0f, 1.0f);
    return vbv_init;
}

// Every entry's expected_bits (the planned bits of the frames before it in
// display order); returns the planned bits of all of them.
double count_expected_bits(ovik_ratecontrol *rc)
{
    double expected = 0;
    for (int i = 0; i < rc->num_entries; i++) {
        ovik_rc_entry *e = &rc->p_entries[i];
        e->expected_bits = (uint64_t)expected;
        expected += qscale2bits(e, e->new_qscale);
    }
    return expected;
}

// Plays the plan through the buffer from frame t0 on, filling fills[t0..]
// (fills[-1] holds the level before frame 0). With b_over the level is the
// fill, otherwise the emptiness. Looks for a span that starts where the
// level is at most 10 % and ends at the last frame before it comes down
// again where the level is at least 90 %: for the emptiness, a run from a
// full buffer into an underflow; for the fill, from an empty buffer into
// an overflow. 1 with the span in *t0..*t1.
int find_vbv_interval(const ovik_ratecontrol *rc, double *fills, int *t0, int *t1, int b_over)
{
    double fill = fills[*t0 - 1];
    const double size = rc->buffer_size;
    int start = -1, end = -1;
    for (int i = *t0; i < rc->num_entries; i++) {
        const double bits = qscale2bits(&rc->p_entries[i], rc->p_entries[i].new_qscale);
        fill += b_over ? rc->buffer_rate - bits : bits - rc->buffer_rate;
        fill = clip3(fill, 0.0, size);
        fills[i] = fill;
        if (fill <= 0.1 * size || i == 0) {
            if (end >= 0)
                break;
            start = i;
        } else if (fill >= 0.9 * size && start >= 0) {
            end = i;
        }
    }
    if (start < 0 || end < 0)
        return 0;
    *t0 = start;
    *t1 = end;
    return 1;
}

// Multiplies the planned scales of the frames after t0 up to t1 by factor,
// inside qmin..qmax; 1 when any of them moved.
int adjust_vbv_interval(ovik_ratecontrol *rc, int t0, int t1, double factor, double qmin, double qmax)
{
    int b_changed = 0;
    for (int i = t0 + (t0 > 0); i <= t1; i++) {
        ovik_rc_entry *e = &rc->p_entries[i];
        const double q = clip3((double)e->new_qscale, qmin, qmax);
        const double q_new = clip3(q * factor, qmin, qmax);
        e->new_qscale = (float)q_new;
        b_changed |= q_new != q;
    }
    return b_changed;
}

// Reshapes the second-pass plan so that the buffer neither runs dry nor
// spills: the scales of every span that would run the buffer from full to
// empty rise until it no longer does; then, while the plan stays below its
// budget, those of every span that would spill come down a little, and the
// first step is repeated. Leaves each entry's expected_vbv, the level the
// plan expects after the frame.
int vbv_pass2(ovik_encoder *h, double all_available)
{
    ovik_ratecontrol *rc = h->rc;
    const ovik_param *p = &h->param;
    const int n = rc->num_entries;
    const double qmin = qp2qscale(p->rc.i_qpmin), qmax = qp2qscale(p->rc.i_qpmax);
    double *alloc = (double *)ovik_malloc((n + 1) * (int)sizeof(double));
    if (!alloc) {
        ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
        return -1;
    }
    double *fills = alloc + 1;
    const double init = vbv_init_fraction(p, (int)(rc->buffer_size / 1000));

    double expected = 0, prev;
    int b_raised = 1;
    do {
        prev = expected;
        if (expected != 0) {
            const double adjustment = clip3(expected / all_available, 0.9, 0.999);
            fills[-1] = rc->buffer_size * init;
            int t0 = 0, t1;
            while (find_vbv_interval(rc, fills, &t0, &t1, 1) &&
                   adjust_vbv_interval(rc, t0, t1, adjustment, qmin, qmax))
                t0 = t1;
        }
        fills[-1] = rc->buffer_size * (1 - init);
        int t0 = 0, t1;
        b_raised = 1;
        while (find_vbv_interval(rc, fills, &t0, &t1, 0)) {
            b_raised = adjust_vbv_interval(rc, t0, t1, 1.001, qmin, qmax);
            if (!b_raised)
                break;
        }
        expected = count_expected_bits(rc);
    } while (expected < 0.995 * all_available && (int64_t)(expected + 0.5) > (int64_t)(prev + 0.5));

    if (!b_raised)
        ovik_log(h, OVIK_LOG_WARNING, "vbv-maxrate issue, qpmax or vbv-maxrate too low\n");
    for (int i = 0; i < n; i++)
        rc->p_entries[i].expected_vbv = rc->buffer_size - fills[i];
    ovik_free(alloc);
    return 0;
}

// Plans every frame of the second pass: the rate factor whose plan spends
// the whole budget, found by halving steps.
int init_pass2(ovik_encoder *h)
{
    ovik_ratecontrol *rc = h->rc;
    const ovik_param *p = &h->param;
    const int n = rc->num_entries;
    ovik_rc_entry *entries = rc->p_entries;
    const double available = p->rc.i_bitrate * 1000.0 * n / rc->fps;
    const uint64_t all_available = available >= 1.8e19 ? UINT64_MAX : (uint64_t)available;
    uint64_t all_const = 0;
    for (int i = 0; i < n; i++)
        all_const += entries[i].i_misc_bits;
    if (all_available < all_const) {
        ovik_log(h, OVIK_LOG_ERROR, "requested bitrate is too low. estimated minimum is %d kbps\n",
                 (int)(all_const * rc->fps / (n * 1000.0)));
        return -1;
    }

    // Complexity blurred over the neighbouring frames, cut at intra frames.
    const double cb = 2 * p->rc.f_cplxblur;
    auto bits_of = [](const ovik_rc_entry *e) { return qscale2bits(e, 1.0) - e->i_misc_bits; };
    for (int i = 0; i < n; i++) {
        double sum = 0, cplx = 0, w = 1;
        for (int j = 1; j < cb && j < n - i; j++) {
            w *= intra_mask(rc, &entries[i + j]);
            if (w < 0.0001)
                break;
            const double g = w * std::exp(-j * j * 0.005);
            sum += g;
            cplx += g * bits_of(&entries[i + j]);
        }
        w = 1;
        for (int j = 0; j <= cb && j <= i; j++) {
            const double g = w * std::exp(-j * j * 0.005);
            sum += g;
            cplx += g * bits_of(&entries[i - j]);
            w *= intra_mask(rc, &entries[i - j]);
            if (w < 0.0001)
                break;
        }
        entries[i].f_blurred_cplx = (float)(cplx / sum);
    }

    const int filter_size = (int)(p->rc.f_qblur * 4) | 1;
    auto *qscale = (double *)ovik_malloc(n * (int)sizeof(double));
    auto *blurred = filter_size > 1 ? (double *)ovik_malloc(n * (int)sizeof(double)) : qscale;
    if (!qscale || !blurred) {
        ovik_free(qscale);
        if (blurred != qscale)
            ovik_free(blurred);
        ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
        return -1;
    }

    double expected = 1;
    for (int i = 0; i < n; i++)
        expected += qscale2bits(&entries[i], get_qscale(h, &entries[i], 1.0, i));
    const double step_mult = all_available / expected;

    double rate_factor = 0;
    for (double step = 1e4 * step_mult; step > 1e-7 * step_mult; step *= 0.5) {
        expected = 0;
        rate_factor += step;
        rc->i_last_non_b_type = -1;
        rc->last_p_qp_weight = 1;
        rc->p_qp_weight = 0;
        for (int i = 0; i < n; i++)
            qscale[i] = get_qscale(h, &entries[i], rate_factor, i);
        for (int i = n - 1; i >= 0; i--) {
            qscale[i] = diff_limited_q(h, &entries[i], qscale[i]);
            ovik_assert(qscale[i] >= 0);
        }
        if (filter_size > 1) {
            ovik_assert(filter_size % 2 == 1);
            const double qb2 = (double)p->rc.f_qblur * p->rc.f_qblur;
            for (int i = 0; i < n; i++) {
                double q = 0, sum = 0;
                for (int j = 0; j < filter_size; j++) {
                    const int k = i + j - filter_size / 2;
                    if (k < 0 || k >= n || entries[k].i_type != entries[i].i_type)
                        continue;
                    const double d = k - i;
                    const double coeff = std::exp(-d * d / qb2);
                    q += qscale[k] * coeff;
                    sum += coeff;
                }
                blurred[i] = q / sum;
            }
        }
        for (int i = 0; i < n; i++) {
            ovik_rc_entry *e = &entries[i];
            e->new_qscale = (float)clip_qscale(h, e->i_type, blurred[i]);
            ovik_assert(e->new_qscale >= 0);
            expected += qscale2bits(e, e->new_qscale);
        }
        if (expected > all_available)
            rate_factor -= step;
    }
    ovik_free(qscale);
    if (blurred != qscale)
        ovik_free(blurred);

    if (rc->b_vbv && vbv_pass2(h, (double)all_available) < 0)
        return -1;
    expected = count_expected_bits(rc);
    if (std::fabs(expected / all_available - 1.0) > 0.01) {
        double avgq = 0;
        for (int i = 0; i < n; i++)
            avgq += entries[i].new_qscale;
        avgq = qscale2qp(avgq / n);
        if (expected > all_available || !rc->b_vbv)
            ovik_log(h, OVIK_LOG_WARNING, "Error: 2pass curve failed to converge\n");
        ovik_log(h, OVIK_LOG_WARNING, "target: %.2f kbit/s, expected: %.2f kbit/s, avg QP: %.4f\n",
                 (double)p->rc.i_bitrate, expected * rc->fps / (n * 1000.0), avgq);
        if (expected < all_available && avgq < p->rc.i_qpmin + 2) {
            if (p->rc.i_qpmin > 0)
                ovik_log(h, OVIK_LOG_WARNING, "try reducing target bitrate or reducing qp_min (currently %d)\n",
                         p->rc.i_qpmin);
            else
                ovik_log(h, OVIK_LOG_WARNING, "try reducing target bitrate\n");
        } else if (expected > all_available && avgq > p->rc.i_qpmax - 2) {
            if (p->rc.i_qpmax < 51)
                ovik_log(h, OVIK_LOG_WARNING, "try increasing target bitrate or increasing qp_max (currently %d)\n",
                         p->rc.i_qpmax);
            else
                ovik_log(h, OVIK_LOG_WARNING, "try increasing target bitrate\n");
        } else if (!(rc->b_2pass && rc->b_vbv)) {
            ovik_log(h, OVIK_LOG_WARNING, "internal error\n");
        }
    }
    return 0;
}

} // namespace

int ovik_ratecontrol_new(ovik_encoder *h)
{
    const ovik_param *p = &h->param;
    const int n_threads = p->i_threads > 0 ? p->i_threads : 1;

    if (p->rc.i_method == OVIK_RC_CRF && p->rc.b_stat_read) {
        ovik_log(h, OVIK_LOG_ERROR, "constant rate-factor is incompatible with 2pass.\n");
        return -1;
    }

    auto *block = (ovik_ratecontrol *)ovik_malloc((int)sizeof(ovik_ratecontrol) * n_threads);
    if (!block) {
        ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
        return -1;
    }
    std::memset(block, 0, sizeof(ovik_ratecontrol) * n_threads);
    ovik_ratecontrol *rc = block;

    rc->b_abr = p->rc.i_method != OVIK_RC_CQP && !p->rc.b_stat_read;
    rc->b_2pass = p->rc.i_method == OVIK_RC_ABR && p->rc.b_stat_read;
    rc->fps = (p->i_fps_num < 1 || p->i_fps_den < 1) ? 25.0 : (double)((float)p->i_fps_num / (float)p->i_fps_den);
    rc->bitrate = p->rc.i_bitrate * 1000.0;
    rc->rate_tolerance = p->rc.f_ratetol;
    rc->i_mb_count = h->mb.i_mb_count;
    rc->i_last_non_b_type = -1;
    rc->cbr_decay = 1.0;

    // VBV parameters, in kbit/s and kbit.
    int maxrate = p->rc.i_vbv_maxrate;
    int bufsize = p->rc.i_vbv_bufsize;
    if (bufsize != 0) {
        if (p->rc.i_method == OVIK_RC_CQP) {
            ovik_log(h, OVIK_LOG_WARNING, "VBV is incompatible with constant QP, ignored.\n");
            maxrate = bufsize = 0;
        } else if (maxrate == 0) {
            ovik_log(h, OVIK_LOG_DEBUG, "VBV maxrate unspecified, assuming CBR\n");
            maxrate = p->rc.i_bitrate;
        }
    }
    if (maxrate < p->rc.i_bitrate && maxrate >= 1) {
        ovik_log(h, OVIK_LOG_WARNING, "max bitrate less than average bitrate, ignored.\n");
    } else if (maxrate >= 1 && bufsize >= 1) {
        // Three frames' worth at the peak rate, in reals: 3 x maxrate may not fit an int.
        const double min_size = 3.0 * maxrate / rc->fps;
        if (bufsize < min_size) {
            bufsize = min_size < INT_MAX ? (int)min_size : INT_MAX;
            ovik_log(h, OVIK_LOG_WARNING, "VBV buffer size too small, using %d kbit\n", bufsize);
        }
        const float vbv_init = vbv_init_fraction(p, bufsize);
        rc->buffer_rate = maxrate * 1000.0 / rc->fps;
        rc->buffer_size = bufsize * 1000.0;
        rc->buffer_fill_final = rc->buffer_size * vbv_init;
        const double r = rc->buffer_rate * rc->fps / rc->bitrate;
        rc->cbr_decay = r <= 1.5 ? 1.0 - 0.5 * (rc->buffer_rate / rc->buffer_size) * (1.5 - r) : 1.0;
        rc->b_vbv = 1;
        rc->b_vbv_min_rate = !rc->b_2pass && p->rc.i_method == OVIK_RC_ABR && p->rc.i_bitrate >= maxrate;
    } else if (maxrate != 0) {
        ovik_log(h, OVIK_LOG_WARNING, "VBV maxrate specified, but no bufsize.\n");
    }
    if (rc->rate_tolerance < 0.01) {
        ovik_log(h, OVIK_LOG_WARNING, "bitrate tolerance too small, using .01\n");
        rc->rate_tolerance = 0.01;
    }
    const int b_variable_qp = rc->b_vbv || p->rc.i_aq_mode != 0;

    if (rc->b_abr) {
        rc->p_qp_weight = 0.01;
        rc->p_qp_sum = p->rc.i_method == OVIK_RC_CRF ? 0.01 * p->rc.f_crf : 0.24;
        rc->cplx_sum = 0.01 * std::pow(700000.0, (double)p->rc.f_qcomp) * std::sqrt((double)rc->i_mb_count);
        rc->wanted_bits_window = rc->bitrate / rc->fps;
        rc->i_last_non_b_type = SLICE_TYPE_I;
    }
    if (p->rc.i_method == OVIK_RC_CRF) {
        const double base = (p->i_bframes ? 120.0 : 80.0) * rc->i_mb_count;
        rc->rate_factor = std::pow(base, 1.0 - p->rc.f_qcomp) / qp2qscale(p->rc.f_crf);
    }
    rc->ip_offset = 6.0 * std::log((double)p->rc.f_ip_ratio) / std::log(2.0);
    rc->pb_offset = 6.0 * std::log((double)p->rc.f_pb_ratio) / std::log(2.0);

    rc->i_qp_constant[SLICE_TYPE_P] = p->rc.i_qp_constant;
    rc->i_qp_constant[SLICE_TYPE_I] = qp_from_double(p->rc.i_qp_constant - rc->ip_offset + 0.5);
    rc->i_qp_constant[SLICE_TYPE_B] = qp_from_double(p->rc.i_qp_constant + rc->pb_offset + 0.5);

    rc->qscale_step = std::pow(2.0, p->rc.i_qpstep / 6.0);
    rc->last_qscale = qp2qscale(26);

    rc->p_pred = (ovik_size_predictor *)ovik_malloc(5 * (int)sizeof(ovik_size_predictor));
    rc->p_pred_b = (ovik_size_predictor *)ovik_malloc((int)sizeof(ovik_size_predictor));
    if (!rc->p_pred || !rc->p_pred_b) {
        ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
        ratecontrol_free(h, rc);
        return -1;
    }
    for (int i = 0; i < 5; i++) {
        rc->last_qscale_for[i] = qp2qscale(p->rc.i_method == OVIK_RC_CRF ? p->rc.f_crf : 24);
        rc->qscale_min[i] = qp2qscale(p->rc.i_qpmin);
        rc->qscale_max[i] = qp2qscale(p->rc.i_qpmax);
        rc->p_pred[i] = {2.0, 1.0, 0.5};
        rc->row_pred[i] = {0.25, 1.0, 0.5};
    }
    *rc->p_pred_b = rc->p_pred[SLICE_TYPE_P];

    if (ovik_zones_init(h, rc) < 0) {
        ratecontrol_free(h, rc);
        return -1;
    }

    // Read before the new file is opened: both may have one name.
    if (p->rc.b_stat_read) {
        ovik_assert(h->param.rc.psz_stat_in);
        char *text = ovik_slurp_file(p->rc.psz_stat_in);
        if (!text) {
            ovik_log(h, OVIK_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
            ratecontrol_free(h, rc);
            return -1;
        }
        const int ret = ovik_rc_stats_parse(h, rc, text);
        ovik_free(text);
        if (ret < 0) {
            ratecontrol_free(h, rc);
            return -1;
        }
        if (rc->b_2pass) {
            // init_pass2 works on this record, reached through h.
            h->rc = rc;
            const int ret2 = init_pass2(h);
            h->rc = nullptr;
            if (ret2 < 0) {
                ratecontrol_free(h, rc);
                return -1;
            }
        }
    }
    if (p->rc.b_stat_write && ovik_rc_stats_open(h, rc) < 0) {
        if (rc->p_stat_file) {
            std::fclose(rc->p_stat_file);
            std::remove(rc->psz_stat_temp_name);
        }
        ratecontrol_free(h, rc);
        return -1;
    }

    h->rc = rc;
    h->mb.b_variable_qp = b_variable_qp;
    for (int i = 1; i < n_threads; i++) {
        ovik_encoder *t = h->thread[i];
        t->rc = block + i;
        std::memcpy(t->rc, rc, sizeof(*rc));
        t->param = h->param;
        t->mb.b_variable_qp = b_variable_qp;
    }
    return 0;
}

void ovik_ratecontrol_delete(ovik_encoder *h)
{
    ovik_ratecontrol *rc = h->rc;
    if (!rc)
        return;
    ovik_rc_stats_close(h, 1);
    ratecontrol_free(h, rc);
    const int n_threads = h->param.i_threads > 0 ? h->param.i_threads : 1;
    for (int i = 0; i < n_threads && i < OVIK_THREAD_MAX; i++)
        if (h->thread[i])
            h->thread[i]->rc = nullptr;
    h->rc = nullptr;
}

namespace {

// Whether no other context is still writing the frame ref (the calling
// thread has joined every slice thread that coded it): then all its rows
// are final. Decided by the calling thread alone, so the answer does not
// hang on how far the other threads got.
int reference_finished(ovik_encoder *h, const ovik_frame *ref)
{
    if (!ref || h->param.i_threads <= 1)
        return 1;
    for (int i = 0; i < h->param.i_threads; i++) {
        const ovik_encoder *t = h->thread[i];
        if (t && t != h && t->b_slice_thread_running && t->fdec == ref)
            return 0;
    }
    return 1;
}

// A frame at constant QP under a VBV buffer: a second pass gone past the end
// of its statistics. No rate estimate ran for it, yet row control reads the
// frame's look-ahead row costs and steers toward its planned size: fetch the
// costs, and plan the size they predict at this QP, as the estimate would.
void plan_constant_qp(ovik_encoder *h, double q)
{
    ovik_ratecontrol *rc = h->rc;
    const double qs = qp2qscale(q);
    if (h->sh.i_type == SLICE_TYPE_B) {
        const ovik_frame *last_ref1 = h->fref1[h->i_ref1 > 0 ? h->i_ref1 - 1 : 0];
        set_frame_size_estimated(h, predict_size(rc->p_pred_b, qs, last_ref1->i_lowres_cost_coded));
        rc->i_last_satd = 0;
        return;
    }
    rc->i_last_satd = ovik_rc_analyse_slice(h);
    set_frame_size_estimated(h, predict_size(&rc->p_pred[h->sh.i_type], qs, rc->i_last_satd));
}

} // namespace

int ovik_ratecontrol_start(ovik_encoder *h, int i_force_qp)
{
    ovik_ratecontrol *rc = h->rc;
    const int slice_type = h->sh.i_type;


    // The zone of the frame; a later zone wins where zones overlap. A zone
    // with parameters of its own reconfigures the encoder when it begins.
    // The parameters belong to each frame-thread context, so each context
    // keeps the zone it last applied and reconfigures itself: the zone of the
    // context before it says nothing of its own parameters.
    ovik_zone *zone = nullptr;
    for (int i = rc->i_zones - 1; i >= 0; i--)
        if (rc->p_zones[i].i_start <= h->fenc->i_frame && h->fenc->i_frame <= rc->p_zones[i].i_end) {
            zone = &rc->p_zones[i];
            break;
        }
    if (zone && (!rc->p_prev_zone || zone->p_param != rc->p_prev_zone->p_param) &&
        ovik_encoder_reconfig_context(h, zone->p_param) < 0) {
        ovik_log(h, OVIK_LOG_ERROR, "cannot apply the options of the zone at frames %d-%d\n", zone->i_start,
                 zone->i_end);
        return -1;
    }
    rc->p_prev_zone = zone;

    if (h->param.rc.b_stat_read) {
        const int frame = h->fenc->i_frame;
        ovik_assert(frame >= 0 && frame < rc->num_entries);
        rc->rce = &rc->p_entries[frame];
        if (slice_type == SLICE_TYPE_B && h->param.analyse.i_direct == OVIK_DIRECT_PRED_AUTO) {
            h->sh.b_direct_spatial_mv_pred = rc->rce->c_direct == 's';
            h->mb.b_direct_auto_read = rc->rce->c_direct == 's' || rc->rce->c_direct == 't';
        }
    }
    std::memset(h->fdec->i_row_bits_coded, 0, sizeof(int) * h->sps->i_mb_height);
    if (rc->b_vbv) {
        rc->b_type_finished = h->stat.total.i_slice_count[slice_type] > 0;
        rc->b_ref_rows_final = reference_finished(h, slice_type == SLICE_TYPE_I ? nullptr : h->fref0[0]);
        // The buffer as it will be when this frame starts to arrive: the last
        // finished fill less what the frames in flight are expected to take,
        // taken in coding order from the context after this one.
        rc->p_row_pred = &rc->row_pred[slice_type];
        rc->buffer_fill = h->thread[0]->rc->buffer_fill_final;
        const int n = h->param.i_threads;
        int self = 0;
        while (self < n && h->thread[self] != h)
            self++;
        for (int i = 1; i < n; i++) {
            ovik_encoder *t = h->thread[(self + i) % n];
            if (!t || t == h || !t->b_slice_thread_running)
                continue;
            const double bits = in_flight_bits(h, t);
            const int64_t fill = (int64_t)(rc->buffer_fill + rc->buffer_rate - bits);
            rc->buffer_fill = (double)clip3(fill, (int64_t)0, (int64_t)rc->buffer_size);
        }
    }

    if (slice_type != SLICE_TYPE_B) {
        int n = 0;
        while (h->frames.current[n] && OVIK_IS_TYPE_B(h->frames.current[n]->i_type))
            n++;
        rc->i_bframes_next = n;
    }

    double q;
    if (i_force_qp) {
        q = (double)i_force_qp - 1; // any int the caller forces
        // Row control of an I or P frame predicts its rows from their
        // look-ahead costs, which the rate estimate fetches otherwise: a
        // forced QP must not leave it reading costs never computed.
        if (rc->b_vbv && slice_type != SLICE_TYPE_B)
            ovik_rc_analyse_slice(h);
    } else if (rc->b_abr)
        q = qscale2qp(rate_estimate_qscale(h));
    else if (rc->b_2pass) {
        const float qs = rate_estimate_qscale(h);
        rc->rce->new_qscale = qs;
        q = qscale2qp(qs);
    }
    else if (h->fenc->i_type == OVIK_TYPE_BREF)
        q = (rc->i_qp_constant[SLICE_TYPE_P] + rc->i_qp_constant[SLICE_TYPE_B]) / 2;
    else
        q = rc->i_qp_constant[slice_type];
    if (!i_force_qp && !rc->b_abr && !rc->b_2pass && zone) {
        if (zone->b_force_qp)
            q += zone->i_qp - rc->i_qp_constant[SLICE_TYPE_P];
        else
            q -= 6.0 * std::log((double)zone->f_bitrate_factor) / std::log(2.0);
    }
    if (!i_force_qp && !rc->b_abr && !rc->b_2pass && rc->b_vbv)
        plan_constant_qp(h, q);

    // The parameter sets of a lossless encode tell the decoder to bypass the
    // transform only at QP 0, and the macroblocks skip it at any QP: a frame
    // forced or zoned above 0 would decode to something else. It is coded at 0.
    if (h->mb.b_lossless && qp_from_double(q + 0.5) != 0) {
        ovik_ratecontrol *first = h->thread[0]->rc;
        if (!first->b_lossless_qp_replaced) {
            ovik_log(h, OVIK_LOG_WARNING,
                     "lossless coding keeps every frame at QP 0: frame %d asked for QP %d (any later such frame "
                     "is coded at 0 too)\n",
                     h->fenc->i_frame, qp_from_double(q + 0.5));
            first->b_lossless_qp_replaced = 1;
        }
        q = 0;
    }

    rc->f_qp_sum_rc = rc->f_qp_sum_aq = 0.0f;
    rc->i_qp = rc->i_qp_row = qp_from_double(q + 0.5);
    h->fdec->f_qp_mean_rc = h->fdec->f_qp_mean_aq = (float)rc->i_qp;
    rc->f_qp_row = (float)q;
    if (rc->rce)
        rc->rce->i_new_qp = rc->i_qp;

    // With frame threads the P-QP mean follows the coding order here; with one
    // thread the frame end updates it (one-pass methods only).
    if (h->param.i_threads > 1) {
        rc->p_qp_sum = 0.95 * rc->p_qp_sum + rc->i_qp + (slice_type == SLICE_TYPE_I ? rc->ip_offset : 0.0);
        rc->p_qp_weight = 0.95 * rc->p_qp_weight + 1.0;
    }
    if (slice_type != SLICE_TYPE_B)
        rc->i_last_non_b_type = slice_type;
    return 0;
}

int ovik_ratecontrol_qp(ovik_encoder *h)
{
    return h->rc->i_qp_row;
}

namespace {

// Bits of row y of the frame being coded at qp: the row predictor, averaged
// with the same row of the previous frame of the type when their costs are close.
double predict_row_size(ovik_encoder *h, int y, int qp)
{
    ovik_ratecontrol *rc = h->rc;
    const double qs = qp2qscale(qp);
    const int m = h->fdec->i_row_cost_coded[y];
    const double pred_s = predict_size(rc->p_row_pred, qs, m);
    if (h->sh.i_type != SLICE_TYPE_I && y < rc->i_ref_rows_known && h->fref0[0]->i_type == h->fdec->i_type) {
        const ovik_frame *ref = h->fref0[0];
        const int r = ref->i_row_cost_coded[y];
        if (r > 0 && std::abs(r - m) < m / 2) {
            const int64_t t0 = (int64_t)m * ref->i_row_bits_coded[y] / r;
            const double pred_t = (double)t0 * qp2qscale(ref->i_row_qp_coded[y]) / qs;
            if (pred_t != 0)
                return (pred_s + pred_t) / 2;
        }
    }
    return pred_s;
}

// Bits of the rows written so far plus the prediction for the rest at qp.
int64_t row_sum(ovik_encoder *h, int y, int qp)
{
    int64_t bits = 0;
    for (int i = 0; i <= y; i++)
        bits += h->fdec->i_row_bits_coded[i];
    double rest = 0;
    for (int i = y + 1; i < h->sps->i_mb_height; i++)
        rest += predict_row_size(h, i, qp);
    return bits + (int64_t)rest;
}

// Rows of a reference frame in flight whose bits and QPs are final once it
// has published i_lines lines: the lines of a row are published when the
// next row begins, 24 lines behind it (48 with macroblock pairs).
int rows_published(const ovik_encoder *h, int i_lines)
{
    const int height = h->sps->i_mb_height;
    if (i_lines >= 16 * height)
        return height;
    return clip3((i_lines + 24) / 16, 0, height);
}

// The rows of the first list-0 reference that row control at the end of row
// y may compare with. A finished reference gives all of them. One still
// being coded gives the rows the motion search of this row already waited
// for, a count fixed by the vector range of the frame threads; without
// b_deterministic also what it has published since. The wait makes the
// reference's writes visible here and never blocks beyond that search.
int reference_rows_known(ovik_encoder *h, int y)
{
    ovik_frame *ref = h->fref0[0];
    const int height = h->sps->i_mb_height;
    if (h->sh.i_type == SLICE_TYPE_I || !ref)
        return 0;
    if (h->rc->b_ref_rows_final)
        return height;
    const int lines = 16 * y + h->param.analyse.i_mvrange_thread;
    ovik_frame_cond_wait(ref, lines);
    int rows = rows_published(h, lines);
    if (!h->param.b_deterministic) {
        pthread_mutex_lock(&ref->mutex);
        rows = std::max(rows, rows_published(h, ref->i_lines_done));
        pthread_mutex_unlock(&ref->mutex);
    }
    return rows;
}

int64_t rows_spent(const ovik_encoder *h, int y)
{
    int64_t bits = 0;
    for (int i = 0; i <= y; i++)
        bits += h->fdec->i_row_bits_coded[i];
    return bits;
}

} // namespace

void ovik_ratecontrol_mb(ovik_encoder *h, int bits)
{
    ovik_ratecontrol *rc = h->rc;
    const int y = h->mb.i_mb_y;
    h->fdec->i_row_bits_coded[y] += bits;
    rc->f_qp_sum_rc += rc->f_qp_row;
    rc->f_qp_sum_aq += (float)h->mb.i_qp;
    if (h->mb.i_mb_x != h->sps->i_mb_width - 1 || !rc->b_vbv)
        return;

    const ovik_param *p = &h->param;
    const int last_row = h->sps->i_mb_height - 1;
    h->fdec->i_row_qp_coded[y] = rc->i_qp_row;
    if (h->sh.i_type == SLICE_TYPE_B) {
        // B rows follow their references' next rows, never below the frame QP.
        if (y < last_row) {
            const int r0 = h->fref0[0]->i_row_qp_coded[y + 1], r1 = h->fref1[0]->i_row_qp_coded[y + 1];
            const double off = rc->pb_offset * (h->fdec->i_type == OVIK_TYPE_BREF ? 0.5 : 1.0);
            const int q = (int)(std::max(r0, r1) + off);
            rc->i_qp_row = std::min(std::max(rc->i_qp, q), 51);
            const int64_t spent = rows_spent(h, y);
            if (spent > rc->frame_size_planned)
                set_estimated_size(h, (double)spent);
        }
    } else {
        update_predictor(rc->p_row_pred, qp2qscale(rc->i_qp_row), h->fdec->i_row_cost_coded[y],
                         h->fdec->i_row_bits_coded[y]);
        if (y < last_row && rc->b_type_finished) {
            rc->i_ref_rows_known = reference_rows_known(h, y);
            const int prev = h->fdec->i_row_qp_coded[y];
            int64_t b1 = row_sum(h, y, rc->i_qp_row);
            if (rows_spent(h, y) < 0.05 * rc->frame_size_planned)
                return;
            const float left = (float)(rc->buffer_fill - rc->frame_size_planned);
            float headroom = left / (float)rc->buffer_size;
            if (h->sh.i_type != SLICE_TYPE_I)
                headroom /= 2;
            const double tol = 1 + headroom;
            const int qmax = std::min(prev + p->rc.i_qpstep, p->rc.i_qpmax);
            int qmin = std::max(prev - p->rc.i_qpstep, p->rc.i_qpmin);
            if (!rc->b_vbv_min_rate)
                qmin = std::max(qmin, rc->i_qp);

            while (rc->i_qp_row < qmax &&
                   (b1 > tol * rc->frame_size_planned || rc->buffer_fill - b1 < 0.5 * left))
                b1 = row_sum(h, y, ++rc->i_qp_row);
            while (rc->i_qp_row < p->rc.i_qpmax && rc->buffer_fill - b1 < 0.005 * rc->buffer_size)
                b1 = row_sum(h, y, ++rc->i_qp_row);
            while (rc->i_qp_row > qmin && rc->i_qp_row > h->fdec->i_row_qp_coded[0] &&
                   ((b1 < 0.8 * rc->frame_size_planned && rc->i_qp_row <= prev) ||
                    b1 < 1.1 * (rc->buffer_fill - rc->buffer_size + rc->buffer_rate)))
                b1 = row_sum(h, y, --rc->i_qp_row);
            set_estimated_size(h, (double)b1);
        }
    }
    rc->f_qp_row = (float)rc->i_qp_row;
}

void ovik_ratecontrol_end(ovik_encoder *h, int bits)
{
    ovik_ratecontrol *rc = h->rc;
    ovik_frame_stat *f = &h->stat.frame;
    const int *c = f->i_mb_count;

    f->i_mb_count_i = c[I_4x4] + c[I_8x8] + c[I_16x16];
    f->i_mb_count_p = c[P_L0] + c[P_8x8] + c[B_DIRECT];
    for (int t = B_L0_L0; t <= B_BI_BI; t++)
        f->i_mb_count_p += c[t];
    f->i_mb_count_skip = c[P_SKIP] + c[B_SKIP];

    rc->f_qp_sum_rc /= rc->i_mb_count;
    rc->f_qp_sum_aq /= rc->i_mb_count;
    h->fdec->f_qp_mean_rc = rc->f_qp_sum_rc;
    h->fdec->f_qp_mean_aq = rc->f_qp_sum_aq;
    if (rc->p_stat_file)
        ovik_rc_stats_write_frame(h);

    if (rc->b_abr) {
        double div = rc->last_cplx_pow;
        if (h->sh.i_type == SLICE_TYPE_B)
            div *= std::fabs((double)h->param.rc.f_pb_ratio);
        rc->cplx_sum += bits * qp2qscale(rc->f_qp_sum_rc) / div;
        rc->cplx_sum *= rc->cbr_decay;
        rc->wanted_bits_window = (rc->wanted_bits_window + rc->bitrate / rc->fps) * rc->cbr_decay;
        if (h->param.i_threads <= 1) {
            rc->p_qp_sum = 0.95 * rc->p_qp_sum + rc->f_qp_sum_rc +
                           (h->sh.i_type == SLICE_TYPE_I ? rc->ip_offset : 0.0);
            rc->p_qp_weight = 0.95 * rc->p_qp_weight + 1.0;
        }
    }

    if (rc->b_2pass)
        rc->expected_bits_sum += qscale2bits(rc->rce, qp2qscale(rc->rce->i_new_qp));
    if (h->sh.i_type == SLICE_TYPE_B && h->mb.b_variable_qp) {
        // The B frames of a run are predicted together from the cost of
        // their list-1 reference, once the run is over: when the frame that
        // followed this one in coding order is no B frame. The context's own
        // list says so; the handle's has moved on with frame threads.
        rc->i_bframe_bits += bits;
        const ovik_frame *next = h->frames.current[0];
        if (!next || !OVIK_IS_TYPE_B(next->i_type)) {
            const ovik_frame *last_ref1 = h->fref1[h->i_ref1 > 0 ? h->i_ref1 - 1 : 0];
            if (last_ref1 && last_ref1->i_lowres_cost_coded >= 10 && rc->i_bframes_next > 0)
                update_predictor(rc->p_pred_b, qp2qscale(rc->f_qp_sum_rc), last_ref1->i_lowres_cost_coded,
                                 rc->i_bframe_bits / rc->i_bframes_next);
            rc->i_bframe_bits = 0;
        }
    }
    if (rc->i_last_satd >= rc->i_mb_count)
        update_predictor(&rc->p_pred[h->sh.i_type], qp2qscale(rc->f_qp_sum_rc), rc->i_last_satd, bits);

    if (rc->b_vbv) {
        // Only the first context's record keeps the buffer.
        ovik_ratecontrol *first = h->thread[0] ? h->thread[0]->rc : rc;
        first->buffer_fill_final += rc->buffer_rate - bits;
        if (first->buffer_fill_final < 0)
            ovik_log(h, OVIK_LOG_WARNING, "VBV underflow (%.0f bits)\n", first->buffer_fill_final);
        first->buffer_fill_final = clip3(first->buffer_fill_final, 0.0, rc->buffer_size);
    }
}

void ovik_thread_sync_ratecontrol(ovik_encoder *cur, ovik_encoder *prev, ovik_encoder *next)
{
    if (cur != prev) {
        ovik_ratecontrol *d = cur->rc;
        const ovik_ratecontrol *s = prev->rc;
        d->p_qp_sum = s->p_qp_sum;
        d->p_qp_weight = s->p_qp_weight;
        d->i_last_satd = s->i_last_satd;
        d->last_cplx_pow = s->last_cplx_pow;
        std::memcpy(d->last_qscale_for, s->last_qscale_for, sizeof(d->last_qscale_for));
        d->i_last_non_b_type = s->i_last_non_b_type;
        d->short_cplx_sum = s->short_cplx_sum;
        d->short_cplx_count = s->short_cplx_count;
        d->i_bframes_next = s->i_bframes_next;
    }
    if (cur != next) {
        ovik_ratecontrol *d = next->rc;
        const ovik_ratecontrol *s = cur->rc;
        d->cplx_sum = s->cplx_sum;
        d->expected_bits_sum = s->expected_bits_sum;
        d->wanted_bits_window = s->wanted_bits_window;
        d->i_bframe_bits = s->i_bframe_bits;
    }
}

void ovik_ratecontrol_summary(ovik_encoder *h)
{
    const ovik_ratecontrol *rc = h->rc;
    if (rc->b_abr && h->param.rc.i_method == OVIK_RC_ABR && rc->cbr_decay > 0.9999) {
        const double base = (h->param.i_bframes ? 120.0 : 80.0) * rc->i_mb_count;
        ovik_log(h, OVIK_LOG_INFO, "final ratefactor: %.2f\n",
                 qscale2qp(std::pow(base, 1.0 - h->param.rc.f_qcomp) * rc->cplx_sum / rc->wanted_bits_window));
    }
}

// Parameter validation: refuses what the encoder cannot code, clips every
// option to its range, resolves the automatic values and derives the
// macroblock settings that follow from the parameters.
#include <climits>
#include <cmath>

#include "common/base.h"
#include "encoder/encoder.h"
#include "encoder/set.h"

// Clipped first, so that a NaN or a huge value never reaches the conversion.
static float clip3f(float v, float lo, float hi) { return !(v >= lo) ? lo : v > hi ? hi : v; }
static int trunc_clip(float v, int lo, int hi) { return (int)clip3f(v, (float)lo, (float)hi); }

// The reals of the record: none may be NaN or infinite (the rate control
// turns them into QPs and sizes), and the ratios between frame types must be
// above zero, since their logarithms become QP offsets. Logs and returns -1
// on the first bad one.
static int check_reals(ovik_encoder *h)
{
    const ovik_param *p = &h->param;
    const struct {
        const char *psz_name;
        float f;
        bool b_positive;
    } reals[] = {
        {"crf", p->rc.f_crf, false},          {"ratetol", p->rc.f_ratetol, false},
        {"vbv-init", p->rc.f_vbv_init, false}, {"ipratio", p->rc.f_ip_ratio, true},
        {"pbratio", p->rc.f_pb_ratio, true},   {"aq-strength", p->rc.f_aq_strength, false},
        {"qcomp", p->rc.f_qcomp, false},       {"qblur", p->rc.f_qblur, false},
        {"cplxblur", p->rc.f_cplxblur, false}, {"psy-rd", p->analyse.f_psy_rd, false},
        {"psy-trellis", p->analyse.f_psy_trellis, false},
    };
    for (const auto &r : reals) {
        if (!std::isfinite(r.f)) {
            ovik_log(h, OVIK_LOG_ERROR, "invalid %s: %f is not a finite number\n", r.psz_name, (double)r.f);
            return -1;
        }
        if (r.b_positive && !(r.f > 0.0f)) {
            ovik_log(h, OVIK_LOG_ERROR, "invalid %s: %f, it must be above 0\n", r.psz_name, (double)r.f);
            return -1;
        }
    }
    // The buffer would start owing bits, and the first frames starve.
    if (p->rc.f_vbv_init < 0.0f) {
        ovik_log(h, OVIK_LOG_ERROR, "invalid vbv-init: %f, it must not be negative\n", (double)p->rc.f_vbv_init);
        return -1;
    }
    return 0;
}

// Frame times, the stream's timing, the rate control's frame budget and the
// bit rate of the summary all divide by the frame rate: a rate at or below
// zero, or over a zero denominator, would make every one of them wrong.
static int check_frame_rate(ovik_encoder *h)
{
    const ovik_param *p = &h->param;
    if (p->i_fps_num <= 0 || p->i_fps_den <= 0) {
        ovik_log(h, OVIK_LOG_ERROR, "invalid fps: %d/%d, the frame rate and its denominator must be above 0\n",
                 p->i_fps_num, p->i_fps_den);
        return -1;
    }
    return 0;
}

static const ovik_level *level_row(int i_level_idc)
{
    for (const ovik_level *l = ovik_levels; l->level_idc; l++)
        if (l->level_idc == i_level_idc)
            return l;
    return nullptr;
}

// What no setting can make codable: the picture size and the colour space.
static int check_picture(ovik_encoder *h)
{
    const ovik_param *p = &h->param;
    if (p->i_width <= 0 || p->i_height <= 0) {
        ovik_log(h, OVIK_LOG_ERROR, "invalid width x height (%dx%d)\n", p->i_width, p->i_height);
        return -1;
    }
    if (p->i_width % 2 || p->i_height % 2) {
        ovik_log(h, OVIK_LOG_ERROR, "width or height not divisible by 2 (%dx%d)\n", p->i_width, p->i_height);
        return -1;
    }
    // The frame buffers (four padded luma planes in one block), the output
    // buffer and every per-macroblock array are sized from the picture:
    // each must stay well inside the 32-bit sizes of the allocator.
    const int64_t mb_w = ((int64_t)p->i_width + 15) / 16;
    const int64_t mb_h = (((int64_t)p->i_height + 15) / 16 + 1) & ~1;
    const int64_t padded = (16 * mb_w + 128) * (16 * mb_h + 128);
    if (4 * padded > INT_MAX / 2) {
        ovik_log(h, OVIK_LOG_ERROR, "picture size %dx%d is too large\n", p->i_width, p->i_height);
        return -1;
    }
    if (p->b_interlaced && p->i_height % 4) {
        // Field pictures crop in steps of four frame rows: the decoder could
        // not be told the height.
        ovik_log(h, OVIK_LOG_ERROR, "interlaced height not divisible by 4 (%dx%d)\n", p->i_width, p->i_height);
        return -1;
    }
    if ((p->i_csp & OVIK_CSP_MASK) != OVIK_CSP_I420) {
        ovik_log(h, OVIK_LOG_ERROR, "invalid CSP (only I420 supported)\n");
        return -1;
    }
    return 0;
}

// Frame threads, and the searches interlaced coding does not have.
static void limit_threads_and_interlace(ovik_encoder *h)
{
    ovik_param *p = &h->param;
    if (p->i_threads == 0)
        p->i_threads = ovik_cpu_num_processors() * 3 / 2;
    p->i_threads = clip3(p->i_threads, 1, OVIK_THREAD_MAX);
    if (p->i_threads > 1 && p->i_scenecut >= 0)
        p->b_pre_scenecut = 1;

    if (p->b_interlaced) {
        if (p->analyse.i_me > OVIK_ME_UMH) {
            ovik_log(h, OVIK_LOG_WARNING, "interlace + me=esa is not implemented\n");
            p->analyse.i_me = OVIK_ME_UMH;
        }
        if (p->analyse.i_direct > OVIK_DIRECT_PRED_SPATIAL) {
            ovik_log(h, OVIK_LOG_WARNING, "interlace + direct=temporal is not implemented\n");
            p->analyse.i_direct = OVIK_DIRECT_PRED_SPATIAL;
        }
    }
}

// The rate-control method and its target; -1 when there is none to run.
static int check_rate_target(ovik_encoder *h)
{
    ovik_param *p = &h->param;
    if (p->rc.i_method < OVIK_RC_CQP || p->rc.i_method > OVIK_RC_ABR) {
        ovik_log(h, OVIK_LOG_ERROR, "no ratecontrol method specified\n");
        return -1;
    }
    if (check_reals(h) < 0)
        return -1;
    if (p->rc.b_stat_read && !p->rc.psz_stat_in) {
        ovik_log(h, OVIK_LOG_ERROR, "a second pass needs the name of its statistics file\n");
        return -1;
    }
    p->rc.f_crf = clip3f(p->rc.f_crf, 0.0f, 51.0f);
    p->rc.i_qp_constant = clip3(p->rc.i_qp_constant, 0, 51);
    if (p->rc.i_method == OVIK_RC_CRF)
        p->rc.i_qp_constant = (int)p->rc.f_crf;
    return 0;
}

// QP 0 with a constant quantiser codes losslessly: everything that would
// alter the samples is turned off.
static void set_lossless(ovik_encoder *h)
{
    ovik_param *p = &h->param;
    h->mb.b_lossless = 0;
    if (!((p->rc.i_method == OVIK_RC_CQP || p->rc.i_method == OVIK_RC_CRF) && p->rc.i_qp_constant == 0))
        return;
    h->mb.b_lossless = 1;
    p->i_cqm = OVIK_CQM_FLAT;
    p->psz_cqmfile = nullptr;
    p->rc.i_method = OVIK_RC_CQP;
    p->rc.f_ip_ratio = 1.0f;
    p->rc.f_pb_ratio = 1.0f;
    p->analyse.i_nr = 0;
    p->analyse.f_psy_rd = 0.0f;
    p->analyse.b_psnr = 0;
    p->analyse.b_ssim = 0;
    p->analyse.i_chroma_qp_offset = 0;
    p->analyse.i_trellis = 0;
    p->analyse.b_fast_pskip = 0;
    if (!p->b_cabac)
        p->analyse.b_8x8dct = 0;
}

// The QP range: with a constant quantiser, the QPs of the three frame types.
static void set_qp_range(ovik_param *p)
{
    if (p->rc.i_method == OVIK_RC_CQP) {
        const float q = (float)p->rc.i_qp_constant;
        const float qi = q - 6.0f * log2f(p->rc.f_ip_ratio);
        const float qb = q + 6.0f * log2f(p->rc.f_pb_ratio);
        p->rc.i_qpmin = trunc_clip(fminf(q, fminf(qi, qb)), 0, 51);
        p->rc.i_qpmax = trunc_clip(fmaxf(q, fmaxf(qi, qb)) + 0.999f, 0, 51);
        p->rc.i_aq_mode = 0;
    }
    p->rc.i_qpmax = clip3(p->rc.i_qpmax, 0, 51);
    p->rc.i_qpmin = clip3(p->rc.i_qpmin, 0, p->rc.i_qpmax);
}

// References, IDR distances and B frames.
static void limit_frame_structure(ovik_encoder *h)
{
    ovik_param *p = &h->param;
    p->i_ref_frames = clip3(p->i_ref_frames, 1, 16);
    if (p->i_keyint < 1)
        p->i_keyint = 1;
    if (p->i_keyint > OVIK_KEYINT_MAX) {
        // frame_num and the picture order count lsb would need more than 16 bits.
        ovik_log(h, OVIK_LOG_WARNING, "keyint %d is too long, using %d\n", p->i_keyint, OVIK_KEYINT_MAX);
        p->i_keyint = OVIK_KEYINT_MAX;
    }
    if (p->i_keyint_min < 1)
        p->i_keyint_min = 1;
    else if (p->i_keyint_min > p->i_keyint / 2 + 1)
        p->i_keyint_min = p->i_keyint / 2 + 1;

    if (p->analyse.i_subme == 0 && p->analyse.i_direct > OVIK_DIRECT_PRED_SPATIAL) {
        ovik_log(h, OVIK_LOG_WARNING, "subme=0 + direct=temporal is not supported\n");
        p->analyse.i_direct = OVIK_DIRECT_PRED_SPATIAL;
    }

    p->i_bframes = clip3(p->i_bframes, 0, 16);
    p->i_b_bias = clip3(p->i_b_bias, -90, 100);
    p->b_pyramid = p->b_pyramid && p->i_bframes > 1;
    if (!p->i_bframes)
        p->i_b_adapt = 0;
    p->analyse.b_weightb = p->analyse.b_weightb && p->i_bframes > 0;
    h->mb.b_direct_auto_write = p->analyse.i_direct == OVIK_DIRECT_PRED_AUTO && p->i_bframes &&
                                (p->rc.b_stat_write || !p->rc.b_stat_read);

    if (p->i_scenecut < 0)
        p->b_pre_scenecut = 0;
}

// Loop filter, quantisation, motion search and partitions.
static void limit_analysis(ovik_encoder *h)
{
    ovik_param *p = &h->param;
    p->i_deblock_alpha = clip3(p->i_deblock_alpha, -6, 6);
    p->i_deblock_beta = clip3(p->i_deblock_beta, -6, 6);
    p->analyse.i_deadzone[0] = clip3(p->analyse.i_deadzone[0], 0, 32);
    p->analyse.i_deadzone[1] = clip3(p->analyse.i_deadzone[1], 0, 32);
    p->i_cabac_idc = clip3(p->i_cabac_idc, 0, 2);
    if (p->i_cqm < OVIK_CQM_FLAT || p->i_cqm > OVIK_CQM_CUSTOM)
        p->i_cqm = OVIK_CQM_FLAT;

    if (p->analyse.i_me < OVIK_ME_DIA || p->analyse.i_me > OVIK_ME_TESA)
        p->analyse.i_me = OVIK_ME_HEX;
    if (p->analyse.i_me_range < 4)
        p->analyse.i_me_range = 4;
    if (p->analyse.i_me_range > 16 && p->analyse.i_me <= OVIK_ME_HEX)
        p->analyse.i_me_range = 16;
    // No vector of a stream reaches further than 2048 pixels; a larger range
    // only lets the searches' rings run on (and UMH's scaled range overflow).
    if (p->analyse.i_me_range > 2048)
        p->analyse.i_me_range = 2048;
    if (p->analyse.i_me == OVIK_ME_TESA && (h->mb.b_lossless || p->analyse.i_subme < 2))
        p->analyse.i_me = OVIK_ME_ESA;

    p->analyse.i_subme = clip3(p->analyse.i_subme, 0, 9);
    p->analyse.b_mixed_refs = p->analyse.b_mixed_refs && p->i_ref_frames > 1;

    p->analyse.intra &= OVIK_ANALYSE_I4X4 | OVIK_ANALYSE_I8X8;
    p->analyse.inter &= OVIK_ANALYSE_I4X4 | OVIK_ANALYSE_I8X8 | OVIK_ANALYSE_P8X8 | OVIK_ANALYSE_P4X4 |
                        OVIK_ANALYSE_B8X8;
    if (!(p->analyse.inter & OVIK_ANALYSE_P8X8))
        p->analyse.inter &= ~OVIK_ANALYSE_P4X4;
    if (!p->analyse.b_8x8dct) {
        p->analyse.intra &= ~OVIK_ANALYSE_I8X8;
        p->analyse.inter &= ~OVIK_ANALYSE_I8X8;
    }
}

// Trellis and the psychovisual strengths, and the chroma QP offset they move.
static void limit_psy(ovik_encoder *h)
{
    ovik_param *p = &h->param;
    p->analyse.i_chroma_qp_offset = clip3(p->analyse.i_chroma_qp_offset, -12, 12);

    if (p->b_cabac)
        p->analyse.i_trellis = clip3(p->analyse.i_trellis, 0, 2);
    else
        p->analyse.i_trellis = 0;
    if (!p->analyse.i_trellis)
        p->analyse.f_psy_trellis = 0.0f;

    p->analyse.f_psy_rd = clip3f(p->analyse.f_psy_rd, 0.0f, 10.0f);
    p->analyse.f_psy_trellis = clip3f(p->analyse.f_psy_trellis, 0.0f, 10.0f);
    if (p->analyse.i_subme < 6) {
        p->analyse.f_psy_rd = 0.0f;
        h->mb.i_psy_rd = 0;
    } else {
        h->mb.i_psy_rd = (int)(p->analyse.f_psy_rd * 256.0f + 0.5f);
    }
    h->mb.i_psy_trellis = (int)(p->analyse.f_psy_trellis * 64.0f + 0.5f);
    if (!h->pps) {
        // Psychovisual optimisations favour luma: chroma gets a finer
        // quantiser. Only before the parameter sets exist: the PPS, the chroma
        // QP table and the loop filter must agree on one offset for the whole
        // stream, so later runs (zones) keep the one the PPS carries.
        if (h->mb.i_psy_rd)
            p->analyse.i_chroma_qp_offset -= p->analyse.f_psy_rd < 0.25f ? 1 : 2;
        if (h->mb.i_psy_trellis)
            p->analyse.i_chroma_qp_offset -= p->analyse.f_psy_trellis < 0.25f ? 1 : 2;
        p->analyse.i_chroma_qp_offset = clip3(p->analyse.i_chroma_qp_offset, -12, 12);
    } else {
        p->analyse.i_chroma_qp_offset = h->pps->i_chroma_qp_index_offset;
    }
}

static void limit_aq_and_nr(ovik_param *p)
{
    p->rc.i_aq_mode = clip3(p->rc.i_aq_mode, 0, 1);
    if (!(p->rc.f_aq_strength > 0.0f)) {
        p->rc.f_aq_strength = 0.0f;
        p->rc.i_aq_mode = 0;
    } else if (p->rc.f_aq_strength > 3.0f) {
        p->rc.f_aq_strength = 3.0f;
    }

    p->analyse.i_nr = clip3(p->analyse.i_nr, 0, 65536);
}

// The smallest level whose limits the stream keeps; an average bit rate
// without a buffer is taken to peak at twice the average.
static void choose_level(ovik_encoder *h)
{
    ovik_param *p = &h->param;
    const int maxrate = p->rc.i_vbv_maxrate;
    if (p->rc.i_method == OVIK_RC_ABR && p->rc.i_vbv_bufsize <= 0) {
        const int64_t twice = 2 * (int64_t)p->rc.i_bitrate;
        p->rc.i_vbv_maxrate = twice > INT_MAX ? INT_MAX : (int)twice;
    }
    h->sps = h->sps_array;
    ovik_sps_init(h->sps, p->i_sps_id, p);
    const ovik_level *l = ovik_levels;
    for (;; l++) {
        p->i_level_idc = l->level_idc;
        if (!l[1].level_idc || !ovik_validate_levels(h, 0))
            break;
    }
    if (p->rc.i_vbv_bufsize <= 0)
        p->rc.i_vbv_maxrate = 0;
    else
        p->rc.i_vbv_maxrate = maxrate;
}

// The level and what follows from it: the vector range and the direct size.
static int apply_level(ovik_encoder *h)
{
    ovik_param *p = &h->param;
    if (p->i_level_idc < 0)
        choose_level(h);
    const ovik_level *level = level_row(p->i_level_idc);
    if (!level) {
        ovik_log(h, OVIK_LOG_ERROR, "invalid level_idc: %d\n", p->i_level_idc);
        return -1;
    }

    if (p->analyse.i_mvrange < 1)
        p->analyse.i_mvrange = level->mv_range >> p->b_interlaced;
    else
        p->analyse.i_mvrange = clip3(p->analyse.i_mvrange, 32, 512 >> p->b_interlaced);
    if (p->analyse.i_direct_8x8 < 0)
        p->analyse.i_direct_8x8 = level->direct8x8;
    return 0;
}

// Rows a frame thread stays behind the one before it, in full pels.
static void set_thread_rows(ovik_encoder *h)
{
    ovik_param *p = &h->param;
    if (p->i_threads <= 1)
        return;
    int r = p->analyse.i_mvrange_thread;
    if (r < 1)
        r = ((p->i_height + 24) / p->i_threads - 24) / 2;
    if (r < p->analyse.i_me_range)
        r = p->analyse.i_me_range;
    if (r > p->analyse.i_mvrange)
        r = p->analyse.i_mvrange;
    int rounded = (r & ~15) + 8;
    if (rounded < r)
        rounded = (r & ~15) + 24;
    p->analyse.i_mvrange_thread = rounded;
    ovik_log(h, OVIK_LOG_DEBUG, "using mv_range_thread = %d\n", rounded);
}

// The last clips, and flags stored as 0 or 1.
static void normalise_flags(ovik_param *p)
{
    if (p->rc.f_qblur < 0.0f)
        p->rc.f_qblur = 0.0f;
    if (p->rc.f_cplxblur < 0.0f)
        p->rc.f_cplxblur = 0.0f;
    p->i_sps_id &= 31;
    if (p->i_log_level < OVIK_LOG_INFO) {
        p->analyse.b_psnr = 0;
        p->analyse.b_ssim = 0;
    }

    p->b_cabac = !!p->b_cabac;
    p->b_deblock = !!p->b_deblock;
    p->b_interlaced = !!p->b_interlaced;
    p->analyse.i_direct_8x8 = !!p->analyse.i_direct_8x8;
    p->analyse.b_8x8dct = !!p->analyse.b_8x8dct;
    p->analyse.b_chroma_me = !!p->analyse.b_chroma_me;
    p->analyse.b_fast_pskip = !!p->analyse.b_fast_pskip;
    p->rc.b_stat_read = !!p->rc.b_stat_read;
    p->rc.b_stat_write = !!p->rc.b_stat_write;
}

int ovik_validate_parameters(ovik_encoder *h)
{
    ovik_param *p = &h->param;
    // The interlace flag is a shift count in the checks below: any other
    // value than 0 or 1 from a caller would shift by it.
    p->b_interlaced = !!p->b_interlaced;
    if (check_picture(h) < 0 || check_frame_rate(h) < 0)
        return -1;
    // Anything but the four modes would predict temporally where the
    // checks below allow only spatial prediction (subme 0, interlacing).
    if (p->analyse.i_direct < OVIK_DIRECT_PRED_NONE || p->analyse.i_direct > OVIK_DIRECT_PRED_AUTO) {
        ovik_log(h, OVIK_LOG_ERROR, "invalid direct mode %d\n", p->analyse.i_direct);
        return -1;
    }
    limit_threads_and_interlace(h);
    if (check_rate_target(h) < 0)
        return -1;
    set_lossless(h);
    set_qp_range(p);

    if ((p->i_width % 16 || p->i_height % 16) && p->i_height != 1080 && !h->mb.b_lossless)
        ovik_log(h, OVIK_LOG_WARNING, "width or height not divisible by 16 (%dx%d), compression will suffer.\n",
                 p->i_width, p->i_height);

    limit_frame_structure(h);
    limit_analysis(h);
    limit_psy(h);
    limit_aq_and_nr(p);
    if (apply_level(h) < 0)
        return -1;
    set_thread_rows(h);
    normalise_flags(p);
    return 0;
}

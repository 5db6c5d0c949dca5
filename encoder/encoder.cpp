// The encoder context's life cycle: open (validation, parameter sets, tables,
// frame-thread contexts, rate control), reconfiguration at a zone, the header
// NAL units on request, and close.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/base.h"
#include "common/cpu.h"
#include "encoder/encoder.h"
#include "encoder/frame_end.h"
#include "encoder/lookahead_threads.h"
#include "encoder/ratecontrol.h"
#include "encoder/rdo.h"
#include "encoder/set.h"

// Room for the header NAL units besides the version SEI text.
constexpr int OVIK_HEADER_ROOM = 4096;

void ovik_nal_start(ovik_encoder *h, int i_type, int i_ref_idc)
{
    ovik_assert(h->output.i_nal < OVIK_NAL_MAX);
    ovik_nal *nal = &h->output.nal[h->output.i_nal];
    nal->i_ref_idc = i_ref_idc;
    nal->i_type = i_type;
    nal->i_payload = 0;
    nal->p_payload = h->output.p_bitstream + ovik_bitstream_pos(&h->output.bs) / 8;
}

void ovik_nal_end(ovik_encoder *h)
{
    ovik_nal *nal = &h->output.nal[h->output.i_nal];
    nal->i_payload = (int)(h->output.p_bitstream + ovik_bitstream_pos(&h->output.bs) / 8 - nal->p_payload);
    h->output.i_nal++;
}

// The compare slots of pixel_ops: SAD where the analysis is too coarse to
// profit from SATD (and in lossless coding, where the residual is coded as is).
static void mbcmp_init(ovik_encoder *h)
{
    ovik_pixel_functions *pf = &h->pixel_ops;
    const int b_satd = !h->mb.b_lossless && h->param.analyse.i_subme >= 2;
    const int b_satd_fullpel = b_satd && h->param.analyse.i_me == OVIK_ME_TESA;
    for (int i = 0; i < 7; i++) {
        pf->mbcmp[i] = b_satd ? pf->satd[i] : pf->mbcmp_sad[i];
        pf->subpel_cmp[i] = b_satd ? pf->satd[i] : pf->sad[i];
        pf->fullpel_cmp[i] = b_satd_fullpel ? pf->satd[i] : pf->sad[i];
        pf->fullpel_cmp_x3[i] = b_satd_fullpel ? pf->satd_x3[i] : pf->sad_x3[i];
        pf->fullpel_cmp_x4[i] = b_satd_fullpel ? pf->satd_x4[i] : pf->sad_x4[i];
    }
    pf->intra_cmp_x3_16x16 = b_satd ? pf->intra_satd_x3_16x16 : pf->intra_sad_x3_16x16;
}

// The line that names the processor features in use.
static void log_cpu_capabilities(ovik_encoder *h)
{
    const uint32_t cpu = h->param.cpu;
    char buf[400] = "using cpu capabilities:";
    size_t len = strlen(buf);
    for (int i = 0; ovik_cpu_names[i].flags; i++) {
        const ovik_cpu_name &n = ovik_cpu_names[i];
        if ((cpu & n.flags) != n.flags)
            continue;
        // Aliases (the same flags as the entry before) are named once.
        if (i > 0 && n.flags == ovik_cpu_names[i - 1].flags)
            continue;
        if (!strcmp(n.name, "SSE2") && (cpu & (0x80 | 0x100)))
            continue;
        if (!strcmp(n.name, "SSE3") && !((cpu & 0x2) && !(cpu & 0x400)))
            continue;
        if (!strcmp(n.name, "SSE4.1") && (cpu & 0x4000))
            continue;
        len += snprintf(buf + len, sizeof(buf) - len, " %s", n.name);
    }
    if (!cpu)
        snprintf(buf + len, sizeof(buf) - len, " none!");
    ovik_log(h, OVIK_LOG_INFO, "%s\n", buf);
}

// The context's own copy of a caller's text, freed at close (the parser's
// texts are never freed, so none is shared with them); null for null.
static char *copy_text(const char *s)
{
    if (!s)
        return nullptr;
    const size_t n = strlen(s) + 1;
    if (n > (size_t)INT_MAX)
        return nullptr;
    char *d = (char *)ovik_malloc((int)n);
    if (d)
        memcpy(d, s, n);
    return d;
}

// Drops one reference of a frame and deletes it when none is left.
static void frame_release(ovik_frame *frame)
{
    ovik_assert(frame->i_reference_count > 0);
    if (--frame->i_reference_count == 0)
        ovik_frame_delete(frame);
}

// Frees everything a context holds, also what a failed open built part-way
// (every pointer not yet set is null). h->thread lists the contexts made.
static void encoder_free(ovik_encoder *h)
{
    int n = 1;
    while (n < OVIK_THREAD_MAX && h->thread[n])
        n++;

    ovik_lookahead_threads_close(h->lookahead_threads);
    h->lookahead_threads = nullptr;
    ovik_ratecontrol_delete(h);
    ovik_free(h->param.rc.psz_stat_out);
    ovik_free(h->param.rc.psz_stat_in);
    ovik_free(h->reconfig);
    ovik_cqm_delete(h);

    // Frames not yet coded, and the pool, are held by the context of the last turn.
    const ovik_encoder *last = n > 1 ? h->thread[h->i_thread_turn % n] : h;
    for (int i = 0; last->frames.current[i]; i++) {
        ovik_assert(last->frames.current[i]->i_reference_count == 1);
        ovik_frame_delete(last->frames.current[i]);
    }
    for (int i = 0; last->frames.next[i]; i++) {
        ovik_assert(last->frames.next[i]->i_reference_count == 1);
        ovik_frame_delete(last->frames.next[i]);
    }
    for (int i = 0; last->frames.unused[i]; i++) {
        ovik_assert(last->frames.unused[i]->i_reference_count == 0);
        ovik_frame_delete(last->frames.unused[i]);
    }
    for (int i = 0; last->frames.unused_input[i]; i++) {
        ovik_assert(last->frames.unused_input[i]->i_reference_count == 0);
        ovik_frame_delete(last->frames.unused_input[i]);
    }

    for (int i = n - 1; i >= 0; i--) {
        ovik_encoder *t = h->thread[i];
        for (ovik_frame **frame = t->frames.reference; *frame; frame++)
            frame_release(*frame);
        if (t->fdec)
            frame_release(t->fdec);
        ovik_macroblock_cache_end(t);
        ovik_free(t->output.p_bitstream);
        if (i > 0)
            ovik_free(t);
    }
    ovik_free(h);
}

// Bytes of the output buffer of each context: a generous bound of a frame at
// the lowest QP the encode may use, and never less than the header NAL units.
static int output_buffer_size(ovik_encoder *h)
{
    const ovik_param *p = &h->param;
    const double f = p->rc.i_method == OVIK_RC_ABR
                         ? pow(0.95, p->rc.i_qpmin)
                         : pow(0.95, p->rc.i_qp_constant) * (p->rc.f_ip_ratio > 1.0f ? p->rc.f_ip_ratio : 1.0);
    const double bytes = 4.0 * p->i_width * p->i_height * f;
    int size = bytes > INT_MAX / 2 ? INT_MAX / 2 : bytes < 1000000 ? 1000000 : (int)bytes;

    char *summary = ovik_param2string(p, 0);
    if (!summary)
        return -1;
    const int64_t headers = (int64_t)strlen(summary) + 2 * OVIK_HEADER_ROOM;
    ovik_free(summary);
    if (headers > INT_MAX / 2)
        return -1;
    return size > headers ? size : (int)headers;
}

ovik_encoder *ovik_encoder_open(const ovik_param *param)
{
    if (!param)
        return nullptr; // nowhere to log to
    ovik_encoder *h = (ovik_encoder *)ovik_malloc((int)sizeof(ovik_encoder));
    if (!h) {
        ovik_log_param(param, OVIK_LOG_ERROR, "malloc failed\n");
        return nullptr;
    }
    memset(h, 0, sizeof(*h));
    h->param = *param;
    h->thread[0] = h;
    // The statistics names become the context's own at once, so that every
    // failure below frees the same things.
    h->param.rc.psz_stat_out = copy_text(param->rc.psz_stat_out);
    h->param.rc.psz_stat_in = copy_text(param->rc.psz_stat_in);
    if ((param->rc.psz_stat_out && !h->param.rc.psz_stat_out) || (param->rc.psz_stat_in && !h->param.rc.psz_stat_in)) {
        ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
        goto fail;
    }

    if (ovik_validate_parameters(h) < 0)
        goto fail;
#if OVIK_SPE
    // ovik_spu searches with the hexagon only; every other method keeps the
    // P search on this processor (ovik_spe_search_ref), said once here.
    if (h->param.analyse.i_me != OVIK_ME_HEX)
        ovik_log(h, OVIK_LOG_WARNING, "the SPEs run only me=hex: the me=%s search runs on the main processor\n",
                 ovik_motion_est_names[h->param.analyse.i_me]);
#endif

    if (h->param.psz_cqmfile && ovik_cqm_parse_file(h, h->param.psz_cqmfile) < 0)
        goto fail;

    if (h->param.vui.i_sar_width > 0 && h->param.vui.i_sar_height > 0) {
        int w = h->param.vui.i_sar_width, hh = h->param.vui.i_sar_height;
        ovik_reduce_fraction(&w, &hh);
        while (w > 65535 || hh > 65535) {
            w /= 2;
            hh /= 2;
        }
        h->param.vui.i_sar_width = 0;
        h->param.vui.i_sar_height = 0;
        if (w == 0 || hh == 0) {
            ovik_log(h, OVIK_LOG_WARNING, "cannot create valid sample aspect ratio\n");
        } else {
            ovik_log(h, OVIK_LOG_INFO, "using SAR=%d/%d\n", w, hh);
            h->param.vui.i_sar_width = w;
            h->param.vui.i_sar_height = hh;
        }
    }
    ovik_reduce_fraction(&h->param.i_fps_num, &h->param.i_fps_den);

    h->sps = h->sps_array;
    h->i_idr_pic_id = h->i_frame = h->i_frame_num = 0;
    ovik_sps_init(h->sps, h->param.i_sps_id, &h->param);
    h->pps = h->pps_array;
    ovik_pps_init(h->pps, h->param.i_sps_id, &h->param, h->sps);
    ovik_validate_levels(h, 1);
    if (ovik_cqm_init(h) < 0)
        goto fail;

    h->mb.i_mb_count = h->sps->i_mb_width * h->sps->i_mb_height;

    {
        ovik_param *p = &h->param;
        h->frames.i_delay = p->i_b_adapt == 2 ? 4 * (p->i_bframes > 3 ? p->i_bframes : 3) + p->i_threads - 1
                                               : p->i_bframes + p->i_threads - 1;
        h->frames.i_max_ref0 = p->i_ref_frames;
        h->frames.i_max_ref1 = h->sps->vui.i_num_reorder_frames;
        h->frames.i_max_dpb = h->sps->vui.i_max_dec_frame_buffering;
        if (p->rc.b_stat_read)
            h->frames.b_have_lowres = p->rc.i_vbv_bufsize > 0;
        else
            h->frames.b_have_lowres =
                p->rc.i_method == OVIK_RC_CRF || p->rc.i_method == OVIK_RC_ABR || p->i_b_adapt || p->b_pre_scenecut;
        h->frames.b_have_subpel = p->analyse.i_subme != 0;
        h->frames.b_have_integral = p->analyse.i_me > OVIK_ME_UMH;
        h->frames.i_input = 0;
        h->i_ref0 = h->i_ref1 = 0;
        h->frames.i_last_idr = -p->i_keyint;
        h->frames.last_nonb = nullptr;
        h->chroma_qp_table = i_chroma_qp_table + 12 + h->pps->i_chroma_qp_index_offset;
    }

    // The rate-distortion cost tables, shared by every handle.

    ovik_rdo_init();
    ovik_predict_16x16_init(h->param.cpu, h->predict_16x16);
    ovik_predict_8x8c_init(h->param.cpu, h->predict_8x8c);
    ovik_predict_8x8_init(h->param.cpu, h->predict_8x8);
    ovik_predict_4x4_init(h->param.cpu, h->predict_4x4);
    ovik_pixel_init(h->param.cpu, &h->pixel_ops);
    ovik_dct_init(h->param.cpu, &h->dct_ops);
    ovik_zigzag_init(h->param.cpu, &h->zigzag_ops, h->param.b_interlaced);
    ovik_mc_init(h->param.cpu, &h->mc_ops);
    ovik_quant_init(h, h->param.cpu, &h->quant_ops);
    ovik_deblock_init(h->param.cpu, &h->deblock_ops);
    ovik_dct_init_weights();
    mbcmp_init(h);

    log_cpu_capabilities(h);

    h->output.i_bitstream = output_buffer_size(h);
    if (h->output.i_bitstream < 0) {
        ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
        goto fail;
    }
    h->output.i_nal = 0;

    // With frame threads the look-ahead costs get helpers, one per frame
    // thread: opened before the contexts are copied, so all of them point at it.
    if (h->param.i_threads > 1 && h->frames.b_have_lowres) {
        h->lookahead_threads = ovik_lookahead_threads_open(h, h->param.i_threads);
        if (!h->lookahead_threads)
            goto fail;
    }

    for (int i = 1; i < h->param.i_threads; i++) {
        h->thread[i] = (ovik_encoder *)ovik_malloc((int)sizeof(ovik_encoder));
        if (!h->thread[i]) {
            ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
            goto fail;
        }
        // Empty until it is a copy of the handle (the table ends at the first null).
        memset(h->thread[i], 0, sizeof(ovik_encoder));
        h->thread[i]->thread[0] = h;
    }
    for (int i = 0; i < h->param.i_threads; i++) {
        ovik_encoder *t = h->thread[i];
        if (i > 0) {
            memcpy(t, h, sizeof(*t));
            // What the handle owns stays with it: the copy builds its own.
            t->fdec = nullptr;
            t->output.p_bitstream = nullptr;
            memset(&t->mb.type, 0, offsetof(ovik_mb, i_type) - offsetof(ovik_mb, type));
        }
        t->fdec = ovik_frame_pop_unused(h);
        if (!t->fdec)
            goto fail;
        t->output.p_bitstream = (uint8_t *)ovik_malloc(h->output.i_bitstream);
        if (!t->output.p_bitstream) {
            ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
            goto fail;
        }
        if (ovik_macroblock_cache_init(t) < 0)
            goto fail;
    }

    if (ovik_ratecontrol_new(h) < 0)
        goto fail;

    if (h->param.psz_dump_yuv) {
        // Emptied now; every finished frame is written at its place later.
        FILE *f = fopen(h->param.psz_dump_yuv, "w");
        if (!f) {
            ovik_log(h, OVIK_LOG_ERROR, "can't write to fdec.yuv\n");
            goto fail;
        }
        fclose(f);
    }

    {
        const int profile = h->sps->i_profile_idc;
        ovik_log(h, OVIK_LOG_INFO, "profile %s, level %d.%d\n",
                 profile == 66    ? "Baseline"
                 : profile == 77  ? "Main"
                 : profile == 100 ? "High"
                                  : "High 4:4:4 Predictive",
                 h->sps->i_level_idc / 10, h->sps->i_level_idc % 10);
    }
    return h;

fail:
    encoder_free(h);
    return nullptr;
}

// The run-time changeable fields of param taken into p, the parameters of
// context h, whose parameter sets and frame lists limit what may change.
static void take_changeable(const ovik_encoder *h, ovik_param *p, const ovik_param *param)
{
#define COPY(field) (p->field = param->field)
    COPY(i_ref_frames);
    COPY(i_b_bias);
    if (p->i_scenecut >= 0 && param->i_scenecut >= 0)
        COPY(i_scenecut);
    COPY(b_deblock);
    COPY(i_deblock_alpha);
    COPY(i_deblock_beta);
    COPY(analyse.intra);
    COPY(analyse.inter);
    COPY(analyse.i_direct);
    COPY(analyse.i_me_range);
    COPY(analyse.i_nr);
    // Never raised from 0: the frames of an encode opened without subpel
    // refinement have no half-pel planes. (A context lowered to 0 keeps it.)
    if (p->analyse.i_subme)
        COPY(analyse.i_subme);
    COPY(analyse.i_trellis);
    COPY(analyse.b_chroma_me);
    COPY(analyse.b_dct_decimate);
    COPY(analyse.b_fast_pskip);
    COPY(analyse.b_mixed_refs);
    COPY(analyse.f_psy_rd);
    COPY(analyse.f_psy_trellis);
    // No switch to the exhaustive searches: their integral planes are made
    // only when the encode starts with one.
    if (p->analyse.i_me > OVIK_ME_UMH || param->analyse.i_me <= OVIK_ME_UMH)
        COPY(analyse.i_me);
    if (h->pps->b_transform_8x8_mode)
        COPY(analyse.b_8x8dct);
    if (h->frames.i_max_ref1 > 1)
        COPY(b_pyramid);
#undef COPY
}

int ovik_encoder_reconfig_context(ovik_encoder *h, const ovik_param *param)
{
    ovik_param *p = &h->param;
    // A change that is refused leaves the context as it was: the parameters
    // and what their validation derives into the macroblock state.
    const ovik_param previous = *p;
    const ovik_mb &mb = h->mb;
    const int derived[4] = {mb.b_lossless, mb.b_direct_auto_write, mb.i_psy_rd, mb.i_psy_trellis};
    take_changeable(h, p, param);
    if (ovik_validate_parameters(h) < 0) {
        *p = previous;
        h->mb.b_lossless = derived[0];
        h->mb.b_direct_auto_write = derived[1];
        h->mb.i_psy_rd = derived[2];
        h->mb.i_psy_trellis = derived[3];
        return -1;
    }
    mbcmp_init(h);
    return 0;
}

void ovik_encoder_reconfig_take(ovik_encoder *h)
{
    const ovik_encoder *handle = h->thread[0];
    if (h->i_reconfig_taken == handle->i_reconfig_calls)
        return;
    h->i_reconfig_taken = handle->i_reconfig_calls;
    // The call tried the record and said what its validation had to say:
    // each context takes it over without repeating that.
    const ovik_log_callback pf_log = h->param.pf_log;
    h->param.pf_log = nullptr;
    const int ret = ovik_encoder_reconfig_context(h, handle->reconfig);
    h->param.pf_log = pf_log;
    if (ret < 0)
        ovik_log(h, OVIK_LOG_ERROR, "cannot apply the reconfiguration; the parameters stay as they were\n");
}

int ovik_encoder_reconfig(ovik_encoder *h, ovik_param *param)
{
    if (!h)
        return -1;
    if (!param) {
        ovik_log(h, OVIK_LOG_ERROR, "ovik_encoder_reconfig: no parameters\n");
        return -1;
    }
    ovik_encoder *handle = h->thread[0];
    // Tried first on a scratch context, with the handle's parameters: what
    // the validation refuses lies in the fields taken over, so the answer is
    // that of every context, and a refused change touches none of them.
    ovik_encoder *trial = (ovik_encoder *)ovik_malloc((int)sizeof(ovik_encoder));
    if (!trial) {
        ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
        return -1;
    }
    memset(trial, 0, sizeof(*trial));
    trial->param = handle->param;
    trial->sps = handle->sps;
    trial->pps = handle->pps;
    trial->frames.i_max_ref1 = handle->frames.i_max_ref1;
    take_changeable(trial, &trial->param, param);
    const int ret = ovik_validate_parameters(trial);
    ovik_free(trial);
    if (ret < 0)
        return -1;

    if (!handle->reconfig) {
        handle->reconfig = (ovik_param *)ovik_malloc((int)sizeof(ovik_param));
        if (!handle->reconfig) {
            ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
            return -1;
        }
    }
    *handle->reconfig = *param;
    handle->i_reconfig_calls++;
    // A context whose slice thread is running takes the record as its next
    // frame starts (ovik_encoder_encode); the others, the handle with one
    // thread among them, take it now, which changes nothing they do before.
    for (int i = 0; i < handle->param.i_threads; i++)
        if (!handle->thread[i]->b_slice_thread_running)
            ovik_encoder_reconfig_take(handle->thread[i]);
    return 0;
}

int ovik_encoder_headers(ovik_encoder *h, ovik_nal **pp_nal, int *pi_nal)
{
    if (!h)
        return -1;
    if (!pp_nal || !pi_nal) {
        ovik_log(h, OVIK_LOG_ERROR, "ovik_encoder_headers: no place for the NAL units\n");
        return -1;
    }
    // With frame threads the handle is also a frame-thread context: while a
    // frame of its own is being written or waits to be handed out, the
    // output holds that frame's units (restarting it lost the picture and
    // raced with the slice thread). The frame is started, so the list is
    // empty, as after the first frame.
    if (h->b_slice_thread_running || h->output.i_nal > 0) {
        *pp_nal = h->output.nal;
        *pi_nal = 0;
        return 0;
    }
    h->output.i_nal = 0;
    ovik_bitstream_init(&h->output.bs, h->output.p_bitstream, h->output.i_bitstream);
    int ret = 0;
    if (h->i_frame == 0) {
        ovik_nal_start(h, OVIK_NAL_SEI, OVIK_NAL_PRIORITY_DISPOSABLE);
        if (ovik_sei_version_write(h, &h->output.bs) < 0) {
            ret = -1;
            h->output.i_nal = 0;
        } else {
            ovik_nal_end(h);
            ovik_nal_start(h, OVIK_NAL_SPS, OVIK_NAL_PRIORITY_HIGHEST);
            ovik_sps_write(&h->output.bs, h->sps);
            ovik_nal_end(h);
            ovik_nal_start(h, OVIK_NAL_PPS, OVIK_NAL_PRIORITY_HIGHEST);
            ovik_pps_write(&h->output.bs, h->pps);
            ovik_nal_end(h);
        }
    }
    *pi_nal = h->output.i_nal;
    *pp_nal = h->output.nal;
    h->output.i_nal = 0;
    return ret;
}

int ovik_encoder_finish(ovik_encoder *h, int b_complete)
{
    if (!h)
        return -1;
    // A dump that misses frames (each loss was said when it happened) fails
    // the encode as much as a short statistics file does.
    const bool b_dump_failed = h->stat.total.i_dump_failures > 0;
    const int ret = ovik_rc_stats_close(h, b_complete && !b_dump_failed);
    return b_dump_failed ? -1 : ret;
}

void ovik_encoder_close(ovik_encoder *h)
{
    if (!h)
        return;
    for (int i = 0; i < h->param.i_threads; i++) {
        ovik_encoder *t = h->thread[i];
        if (t->b_slice_thread_running) {
            pthread_join(t->thread_handle, nullptr);
            t->b_slice_thread_running = 0;
            ovik_assert(t->fenc->i_reference_count == 1);
            ovik_frame_delete(t->fenc);
            t->fenc = nullptr;
        }
    }

    // The handle's parameters are the caller's, which the summary reads: a
    // reconfiguration still waiting for its frame is taken.
    ovik_encoder_reconfig_take(h);
    ovik_encoder_summary(h);

    encoder_free(h);
}

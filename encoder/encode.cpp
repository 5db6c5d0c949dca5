// The per-picture call: frame-thread rotation, settling the last
// reconstruction, queueing the input, coding order, frame set-up, reference
// lists, QP and slice header, the header NAL units, the slice writing (in a
// thread of its own with frame threads) and the hand-out of the oldest
// finished frame.
//
// Frame threads. With --threads n the encoder keeps a ring of n contexts,
// handle->thread[0..n-1], slot 0 being the handle itself, and turns it by one
// at every call (handle->i_thread_turn counts the calls). At turn t three of
// them matter:
// - previous, thread[t % n]: it set up the frame before, whose slice thread
//   may still be running;
// - current, thread[(t + 1) % n]: it codes this call's frame;
// - oldest, thread[(t + 2) % n]: its frame was started n - 1 turns ago, the
//   longest in flight; this call hands it out. With two threads it is the
//   previous context, with one all three are the handle.
//
// What each holds (common/common.h groups the record so):
// - its own, for the whole encode: the parameters (the handle's are the
//   caller's; a zone applies to the context coding it), its output buffer and
//   NAL units, its rate-control record, its slice thread and its primitive
//   tables;
// - the coding state, which travels round the ring: at each turn current
//   takes it over whole from previous (thread_handover below), with the
//   frame lists and pools, the references, the frame counters, the parameter
//   sets and the statistics totals, so that every frame is set up on top of
//   the one before as with one thread. The quantisation tables it points to
//   belong to the handle. The frames themselves are shared through their
//   reference counts: a reference or reconstruction goes back to a pool only
//   when no context holds it;
// - the slice state (CABAC coder, coefficient store, macroblock state, the
//   noise-reduction statistics) and the statistics counters of its frame,
//   which only its slice thread writes while the frame is coded, and which
//   are never copied.
// Rate control passes its running state on its own
// (ovik_thread_sync_ratecontrol): from previous to current, and from current
// to oldest the sums that the end of oldest's frame adds to.
//
// Where threads wait and join: current starts its slice thread once the
// frame's header NAL units are written (frame_code, then slices_start); when
// its frame is the last decided one, the next decision's first costs are
// taken right after, while the other contexts code
// (ovik_slicetype_ahead_run). While coding, a slice thread waits for the
// rows of its references that the motion search and the row rate control
// may reach (ovik_frame_cond_wait), and publishes its own rows as it goes
// (ovik_frame_cond_broadcast in the slice loop), so frames in flight follow
// each other down the picture. The main thread joins a slice
// thread in one place while encoding: ovik_encoder_frame_end, on the oldest
// context before its NAL units and reconstruction are handed out; the close
// joins those still running.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "encoder/encoder.h"
#include "encoder/frame_end.h"
#include "encoder/lookahead_threads.h"
#include "encoder/ratecontrol.h"
#include "encoder/set.h"
#include "encoder/slice.h"
#include "encoder/slicetype.h"

namespace {

// Removes and returns entry i of a NULL-terminated list.
ovik_frame *list_take(ovik_frame **list, int i)
{
    ovik_frame *f = list[i];
    while (list[i]) {
        list[i] = list[i + 1];
        i++;
    }
    return f;
}

// Entries of a NULL-terminated list.
int list_count(ovik_frame *const *list)
{
    int n = 0;
    while (list[n])
        n++;
    return n;
}

void *slices_write(void *arg)
{
    ovik_encoder *h = (ovik_encoder *)arg;
    h->output.i_frame_size =
        ovik_slice_write(h) < 0 ? -1 : h->output.nal[h->output.i_nal - 1].i_payload;
    return nullptr;
}

// The frame-thread hand-over from prev to cur: references and the frame
// being reconstructed are shared between the two through their reference
// counts, then cur takes over the coding state and the statistics totals.
void thread_handover(ovik_encoder *cur, ovik_encoder *prev)
{
    for (int i = 0; prev->frames.reference[i]; i++)
        prev->frames.reference[i]->i_reference_count++;
    for (int i = 0; cur->frames.reference[i]; i++)
        ovik_frame_push_unused(prev, cur->frames.reference[i]);
    prev->fdec->i_reference_count++;
    ovik_frame_push_unused(prev, cur->fdec);
    ovik_thread_hand_over(cur, prev);
}

void reference_build_list(ovik_encoder *h, int i_poc)
{
    h->i_ref0 = h->i_ref1 = 0;
    for (int i = 0; h->frames.reference[i]; i++) {
        ovik_frame *f = h->frames.reference[i];
        if (f->i_poc < i_poc)
            h->fref0[h->i_ref0++] = f;
        else if (f->i_poc > i_poc)
            h->fref1[h->i_ref1++] = f;
    }
    // Nearest first: list 0 by falling, list 1 by rising POC.
    for (bool b_ok = false; !b_ok;) {
        b_ok = true;
        for (int i = 0; i + 1 < h->i_ref0; i++)
            if (h->fref0[i]->i_poc < h->fref0[i + 1]->i_poc) {
                std::swap(h->fref0[i], h->fref0[i + 1]);
                b_ok = false;
                break;
            }
    }
    for (bool b_ok = false; !b_ok;) {
        b_ok = true;
        for (int i = 0; i + 1 < h->i_ref1; i++)
            if (h->fref1[i]->i_poc > h->fref1[i + 1]->i_poc) {
                std::swap(h->fref1[i], h->fref1[i + 1]);
                b_ok = false;
                break;
            }
    }
    // A P slice's default list 0 runs by falling frame number; POC order
    // that differs from it needs reordering commands.
    h->b_ref_reorder[0] = h->b_ref_reorder[1] = 0;
    if (h->sh.i_type == SLICE_TYPE_P)
        for (int i = 0; i + 1 < h->i_ref0; i++)
            if (h->fref0[i]->i_frame_num < h->fref0[i + 1]->i_frame_num) {
                h->b_ref_reorder[0] = 1;
                break;
            }
    h->i_ref1 = std::min(h->i_ref1, h->frames.i_max_ref1);
    h->i_ref0 = std::min(h->i_ref0, h->frames.i_max_ref0);
    h->i_ref0 = std::min(h->i_ref0, h->param.i_ref_frames);
    ovik_assert(h->i_ref0 + h->i_ref1 <= 16);
    h->mb.pic.i_fref[0] = h->i_ref0;
    h->mb.pic.i_fref[1] = h->i_ref1;
}

// One header NAL unit written by `write` into the output buffer.
template <typename F>
void nal_write(ovik_encoder *h, int i_type, int i_ref_idc, F write)
{
    ovik_nal_start(h, i_type, i_ref_idc);
    write(&h->output.bs);
    ovik_nal_end(h);
}

// Sets up h->fenc for coding (type, POC, reference lists, QP, slice header)
// and writes its header NAL units, with one thread its slice too; 0, or -1
// after logging.
int frame_code(ovik_encoder *h, ovik_picture *pic_out)
{
    ovik_frame *fenc = h->fenc;
    ovik_frame *fdec = h->fdec;
    const int n_threads = h->param.i_threads;

    // Frame set-up.
    int i_slice_type, i_nal_type, i_nal_ref_idc;
    switch (fenc->i_type) {
    case OVIK_TYPE_IDR:
        h->frames.i_last_idr = fenc->i_frame;
        while (h->frames.reference[0])
            ovik_frame_push_unused(h, ovik_frame_pop(h->frames.reference));
        i_slice_type = SLICE_TYPE_I, i_nal_type = OVIK_NAL_SLICE_IDR, i_nal_ref_idc = OVIK_NAL_PRIORITY_HIGHEST;
        break;
    case OVIK_TYPE_I:
        i_slice_type = SLICE_TYPE_I, i_nal_type = OVIK_NAL_SLICE, i_nal_ref_idc = OVIK_NAL_PRIORITY_HIGH;
        break;
    case OVIK_TYPE_P:
        i_slice_type = SLICE_TYPE_P, i_nal_type = OVIK_NAL_SLICE, i_nal_ref_idc = OVIK_NAL_PRIORITY_HIGH;
        break;
    case OVIK_TYPE_BREF:
        i_slice_type = SLICE_TYPE_B, i_nal_type = OVIK_NAL_SLICE, i_nal_ref_idc = OVIK_NAL_PRIORITY_HIGH;
        break;
    default:
        i_slice_type = SLICE_TYPE_B, i_nal_type = OVIK_NAL_SLICE, i_nal_ref_idc = OVIK_NAL_PRIORITY_DISPOSABLE;
        break;
    }
    fenc->i_poc = fdec->i_poc = 2 * (fenc->i_frame - h->frames.i_last_idr);
    fdec->i_frame = fenc->i_frame;
    fdec->i_type = fenc->i_type;
    fenc->b_reference_kept = fdec->b_reference_kept = i_nal_ref_idc != 0 && h->param.i_keyint > 1;
    h->sh.i_type = i_slice_type;

    reference_build_list(h, fdec->i_poc);

    // QP and slice header.
    if (ovik_ratecontrol_start(h, fenc->i_qpplus1) < 0)
        return -1;
    const int i_qp = ovik_ratecontrol_qp(h);
    fdec->i_qpplus1 = pic_out->i_qpplus1 = i_qp + 1;
    if (i_slice_type == SLICE_TYPE_B)
        ovik_macroblock_bipred_init(h);
    int i_idr_pic_id = -1;
    if (i_nal_type == OVIK_NAL_SLICE_IDR) {
        i_idr_pic_id = h->i_idr_pic_id;
        h->i_idr_pic_id = (h->i_idr_pic_id + 1) % 65536;
    }
    ovik_slice_header_init(h, &h->sh, h->sps, h->pps, i_slice_type, i_idr_pic_id, h->i_frame_num, i_qp);
    fdec->i_frame_num = h->sh.i_frame_num;
    if (h->sps->i_poc_type == 0)
        h->sh.i_poc_lsb = fdec->i_poc & ((1 << h->sps->i_log2_max_poc_lsb) - 1);
    ovik_macroblock_slice_init(h);
    if (i_nal_ref_idc != 0)
        h->i_frame_num++;

    // Header NAL units: delimiter, then at an IDR frame the parameter sets,
    // the version text before the very first.
    ovik_bitstream_init(&h->output.bs, h->output.p_bitstream, h->output.i_bitstream);
    h->output.i_nal = 0;
    if (h->param.b_aud)
        nal_write(h, OVIK_NAL_AUD, OVIK_NAL_PRIORITY_DISPOSABLE,
                  [&](ovik_bitstream *s) { ovik_aud_write(s, i_slice_type); });
    h->i_nal_type = i_nal_type;
    h->i_nal_ref_idc = i_nal_ref_idc;
    if (i_nal_type == OVIK_NAL_SLICE_IDR && h->param.b_repeat_headers) {
        if (fenc->i_frame == 0) {
            int ret = 0;
            nal_write(h, OVIK_NAL_SEI, OVIK_NAL_PRIORITY_DISPOSABLE,
                      [&](ovik_bitstream *s) { ret = ovik_sei_version_write(h, s); });
            if (ret < 0)
                return -1;
        }
        nal_write(h, OVIK_NAL_SPS, OVIK_NAL_PRIORITY_HIGHEST, [&](ovik_bitstream *s) { ovik_sps_write(s, h->sps); });
        nal_write(h, OVIK_NAL_PPS, OVIK_NAL_PRIORITY_HIGHEST, [&](ovik_bitstream *s) { ovik_pps_write(s, h->pps); });
    }

    // With one thread the slice is written here; with frame threads the
    // caller starts its thread (slices_start).
    if (n_threads == 1)
        slices_write(h);
    return 0;
}

// Starts the slice thread of h, or writes the slice here when no thread can
// be started.
void slices_start(ovik_encoder *h)
{
    if (pthread_create(&h->thread_handle, nullptr, slices_write, h) != 0) {
        ovik_log(h, OVIK_LOG_ERROR, "cannot start a frame thread\n");
        slices_write(h);
    } else {
        h->b_slice_thread_running = 1;
    }
}

// After a P frame is coded with one thread: when its macroblocks found
// the reference hardly better than intra coding, the frame was a scene cut.
// It is then coded again (the caller repeats the set-up): as the last B
// frame waiting before it turned into P, or as I or IDR. 1 when so.
int scenecut_recode(ovik_encoder *h)
{
    const ovik_param *p = &h->param;
    if (h->sh.i_type != SLICE_TYPE_P || p->rc.b_stat_read || p->i_scenecut < 0 || p->b_pre_scenecut)
        return 0;
    const ovik_frame_stat *f = &h->stat.frame;
    if (f->i_mbs_analysed <= 0)
        return 0;
    const int imb = f->i_mb_count[I_4x4] + f->i_mb_count[I_8x8] + f->i_mb_count[I_16x16];
    const int pmb = f->i_mb_count[P_L0] + f->i_mb_count[P_8x8];
    const int smb = f->i_mb_count[P_SKIP];
    const int gop = h->fenc->i_frame - h->frames.i_last_idr;

    const float tmax = p->i_scenecut * 0.01f;
    const float tmin = p->i_keyint_min == p->i_keyint ? tmax : tmax * p->i_keyint_min / (4 * p->i_keyint);
    float bias;
    if (gop < p->i_keyint_min / 4)
        bias = tmin / 4;
    else if (gop <= p->i_keyint_min)
        bias = tmin * gop / p->i_keyint_min;
    else
        bias = tmin + (tmax - tmin) * (gop - p->i_keyint_min) / (p->i_keyint - p->i_keyint_min);

    // The intra cost of the analysed macroblocks, scaled to the whole frame.
    const int64_t icost = (int64_t)f->i_intra_cost * h->mb.i_mb_count / f->i_mbs_analysed;
    const int64_t pcost = f->i_inter_cost;
    if (!((double)pcost >= (1.0 - std::min(bias, 1.0f)) * (double)icost))
        return 0;

    ovik_log(h, OVIK_LOG_DEBUG,
             "scene cut at %d Icost:%.0f Pcost:%.0f ratio:%.4f bias:%.4f gop:%d (imb:%d pmb:%d smb:%d)\n",
             h->fenc->i_frame, (double)icost, (double)pcost, 1.0 - (double)pcost / (double)icost, bias, gop, imb,
             pmb, smb);
    h->i_frame_num--; // the P frame raised it

    int k = 0;
    while (h->frames.current[k] && OVIK_IS_TYPE_B(h->frames.current[k]->i_type))
        k++;
    if (k > 0) {
        // The last B frame before the cut closes its run as P; the frame that
        // was cut goes back for a new decision.
        if (!(p->i_b_adapt == 0 && k == 1))
            h->fenc->i_type = OVIK_TYPE_AUTO;
        ovik_frame_sort(h->frames.current, 0);
        ovik_frame_unshift(h->frames.next, h->fenc);
        h->fenc = list_take(h->frames.current, k - 1);
        h->fenc->i_type = OVIK_TYPE_P;
        ovik_frame_sort(h->frames.current, 1);
    } else if (gop < p->i_keyint_min) {
        h->fenc->i_type = OVIK_TYPE_I;
    } else {
        h->i_frame_num = 0;
        h->fenc->i_type = OVIK_TYPE_IDR;
        h->fenc->i_poc = 0;
        while (h->frames.current[0])
            ovik_frame_push(h->frames.next, ovik_frame_shift(h->frames.current));
        ovik_frame_sort(h->frames.next, 0);
    }
    return 1;
}

// The picture copied into f, its borders to the macroblock size, and what
// the look-ahead and adaptive quantisation keep of it. ctx is the context
// coding it or a copy of it: only its parameters, frame sizes and primitive
// tables are read. 0, or -1 after logging.
int input_prepare(ovik_encoder *ctx, ovik_frame *f, const ovik_picture *pic)
{
    if (ovik_frame_copy_picture(ctx, f, pic) < 0)
        return -1;
    if (ctx->param.i_width != 16 * ctx->sps->i_mb_width || ctx->param.i_height != 16 * ctx->sps->i_mb_height)
        ovik_frame_expand_border_mod16(ctx, f);
    if (ctx->frames.b_have_lowres)
        ovik_frame_init_lowres(ctx, f);
    if (ctx->param.rc.i_aq_mode)
        ovik_adaptive_quant_frame(ctx, f);
    return 0;
}

// The prepared frame f queued for the frame-type decision.
void input_queue(ovik_encoder *h, ovik_frame *f)
{
    f->i_frame = h->frames.i_input++;
    ovik_frame_push(h->frames.next, f);
}

// A copy of h for work beside its slice thread, its parameter sets its own.
ovik_encoder *context_copy(ovik_encoder *h)
{
    ovik_encoder *copy = ovik_lookahead_threads_ahead_context(h->lookahead_threads);
    memcpy(copy, h, sizeof(*copy));
    copy->sps = copy->sps_array;
    copy->pps = copy->pps_array;
    return copy;
}

// One call on the context of this turn, after the rotation.
int encode_one(ovik_encoder *h, ovik_encoder *thread_oldest, ovik_nal **pp_nal, int *pi_nal, ovik_picture *pic_in,
               ovik_picture *pic_out)
{
    const int n_threads = h->param.i_threads;

    // The caller's reconfiguration reaches this context now, its slice
    // thread joined: every decision of this turn sees it.
    ovik_encoder_reconfig_take(h);

    // Settle the frame reconstructed in the previous turn.
    if (h->fdec->i_frame >= 0)
        h->i_frame++;
    if (h->fdec->b_reference_kept) {
        // A reference carries the half-resolution planes of its source, and
        // a copy of its look-ahead vectors.
        std::swap(h->fenc->lowres, h->fdec->lowres);
        std::swap(h->fenc->alloc_lowres, h->fdec->alloc_lowres);
        ovik_lowres_keep_vectors(h, h->fdec, h->fenc);
        if (h->sh.i_type != SLICE_TYPE_B)
            h->frames.last_nonb = h->fdec;
        ovik_frame_push(h->frames.reference, h->fdec);
        if (h->frames.reference[h->frames.i_max_dpb])
            ovik_frame_push_unused(h, ovik_frame_shift(h->frames.reference));
        h->fdec = ovik_frame_pop_unused(h);
    } else if (n_threads > 1) {
        ovik_frame_push_unused(h, h->fdec);
        h->fdec = ovik_frame_pop_unused(h);
    }
    if (!h->fdec) {
        ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
        return -1;
    }
    h->fdec->i_lines_done = -1;
    // Settled once: a call that codes nothing (a drain past the last frame)
    // hands this fdec to the next call as it is, and a frame from the pool
    // still says what it held before.
    h->fdec->i_frame = -1;
    h->fdec->b_reference_kept = 0;

    *pp_nal = nullptr;
    *pi_nal = 0;

    // With frame threads, a picture this call does not decide on is copied
    // in once its frame is coding (input_late); its frame is taken now.
    ovik_frame *f_late = nullptr;
    if (pic_in) {
        ovik_frame *f = ovik_frame_pop_unused_input(h);
        if (!f) {
            ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
            return -1;
        }
        if (h->lookahead_threads && h->frames.current[0]) {
            f_late = f;
        } else {
            if (input_prepare(h, f, pic_in) < 0) {
                ovik_frame_push_unused(h, f);
                return -1;
            }
            input_queue(h, f);
            // The decision waits for the frames it looks ahead at: at the
            // start, and again after calls without a picture have decided
            // and coded what was queued (a drain). Otherwise each call codes
            // one frame and queues one, so the queue is full whenever it is
            // decided on. The oldest frame still goes out.
            if (!h->frames.current[0] && list_count(h->frames.next) <= h->frames.i_delay + 1 - n_threads)
                return ovik_encoder_frame_end(thread_oldest, h, pp_nal, pi_nal, pic_out);
        }
    }

    // Coding order: the frame that closes a run of B frames goes first (and
    // with a pyramid the middle B frame next), then the run in display order.
    if (!h->frames.current[0]) {
        if (!h->frames.next[0])
            return ovik_encoder_frame_end(thread_oldest, h, pp_nal, pi_nal, pic_out);
        ovik_slicetype_decide(h);
        int k = 0;
        while (h->frames.next[k] && OVIK_IS_TYPE_B(h->frames.next[k]->i_type))
            k++;
        if (h->frames.next[k])
            ovik_frame_push(h->frames.current, list_take(h->frames.next, k));
        if (h->param.b_pyramid && k > 1) {
            ovik_frame *mid = list_take(h->frames.next, k / 2);
            mid->i_type = OVIK_TYPE_BREF;
            ovik_frame_push(h->frames.current, mid);
            k--;
        }
        while (k-- > 0)
            ovik_frame_push(h->frames.current, ovik_frame_shift(h->frames.next));
    }
    if (!h->frames.current[0]) {
        pic_out->i_type = 0;
        return 0;
    }
    h->fenc = ovik_frame_shift(h->frames.current);
    for (;;) {
        if (frame_code(h, pic_out) < 0) {
            // The frame is not coded: back to the pool, which the close frees.
            ovik_frame_push_unused(h, h->fenc);
            h->fenc = nullptr;
            return -1;
        }
        if (!scenecut_recode(h))
            break;
    }
    if (n_threads > 1) {
        // The picture of this call, and when the next call decides the costs
        // it takes first, are done now, while the oldest frame is still
        // being coded: on a copy of this context, whose own macroblock state
        // the slice thread now writes.
        const bool b_ahead = ovik_slicetype_ahead_wanted(h);
        ovik_encoder *copy = f_late || b_ahead ? context_copy(h) : nullptr;
        slices_start(h);
        if (f_late) {
            if (input_prepare(copy, f_late, pic_in) < 0) {
                ovik_frame_push_unused(h, f_late);
                ovik_encoder_frame_end(thread_oldest, h, pp_nal, pi_nal, pic_out);
                return -1;
            }
            input_queue(h, f_late);
            copy->frames = h->frames;
        }
        if (b_ahead)
            ovik_slicetype_ahead_run(h, copy);
    }
    return ovik_encoder_frame_end(thread_oldest, h, pp_nal, pi_nal, pic_out);
}

// Whether any context still holds a frame: queued, being written, or
// written and not yet handed out.
bool frames_in_flight(ovik_encoder *handle, ovik_encoder *latest)
{
    if (latest->frames.current[0] || latest->frames.next[0])
        return true;
    for (int i = 0; i < handle->param.i_threads; i++)
        if (handle->thread[i]->b_slice_thread_running || handle->thread[i]->output.i_nal > 0)
            return true;
    return false;
}

} // namespace

int ovik_encoder_encode(ovik_encoder *h, ovik_nal **pp_nal, int *pi_nal, ovik_picture *pic_in,
                        ovik_picture *pic_out)
{
    if (!h)
        return -1;
    // Refused before anything moves, so that the encoder goes on as if the
    // call had not been made.
    if (!pp_nal || !pi_nal || !pic_out) {
        ovik_log(h, OVIK_LOG_ERROR, "ovik_encoder_encode: no place for the NAL units or the output picture\n");
        return -1;
    }
    if (pic_in && (pic_in->i_type < OVIK_TYPE_AUTO || pic_in->i_type > OVIK_TYPE_B)) {
        ovik_log(h, OVIK_LOG_ERROR, "invalid picture type %d\n", pic_in->i_type);
        return -1;
    }
    if (pic_in && (!pic_in->plane[0] || !pic_in->plane[1] || !pic_in->plane[2])) {
        ovik_log(h, OVIK_LOG_ERROR, "picture without its three planes\n");
        return -1;
    }
    // Checked here too, since with frame threads the picture may be copied
    // in only after a frame has started.
    const int i_csp = pic_in ? pic_in->i_csp & OVIK_CSP_MASK : OVIK_CSP_I420;
    if (i_csp != OVIK_CSP_I420 && i_csp != OVIK_CSP_YV12) {
        ovik_log(h, OVIK_LOG_ERROR, "Arg invalid CSP\n");
        return -1;
    }
    ovik_encoder *const handle = h;
    const int n_threads = handle->param.i_threads;
    *pp_nal = nullptr;
    *pi_nal = 0;

    // Without a picture the call keeps turning the contexts until a frame
    // comes out or none is left: with more threads than frames, contexts
    // that never coded anything come round first, and a caller that stops
    // at the first empty call would lose the frames still being coded.
    for (;;) {
        ovik_encoder *current = handle, *oldest = handle;
        if (n_threads > 1) {
            const int t = handle->i_thread_turn++;
            ovik_encoder *prev = handle->thread[t % n_threads];
            current = handle->thread[(t + 1) % n_threads];
            oldest = handle->thread[(t + 2) % n_threads];
            if (current != prev)
                thread_handover(current, prev);
            ovik_thread_sync_ratecontrol(current, prev, oldest);
        }
        const int ret = encode_one(current, oldest, pp_nal, pi_nal, pic_in, pic_out);
        // The stream misses a frame: the statistics of this pass do not
        // describe a whole encode.
        if (ret < 0)
            handle->b_frame_lost = 1;
        if (ret < 0 || pic_in || *pi_nal > 0 || !frames_in_flight(handle, current))
            return ret;
    }
}

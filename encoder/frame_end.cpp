// Frame end: the frame's NAL units and reconstruction handed out, the
// statistics totals by slice type, the per-frame line and the reconstruction
// dump in display order.
#include <cinttypes>
#include <cstddef>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "encoder/frame_end.h"
#include "encoder/macroblock.h"
#include "encoder/ratecontrol.h"

double ovik_psnr(int64_t sqe, int64_t size)
{
    const double mse = (double)sqe / (65025.0 * (double)size);
    if (mse <= 1e-10)
        return 100.0;
    return (float)(-10.0 * std::log10(mse));
}

namespace {

// Writes the frame at its display position; false when the file could not
// be opened or took fewer bytes than the frame has (a full disk).
bool dump_frame(ovik_encoder *h, const ovik_frame *fdec)
{
    FILE *f = std::fopen(h->param.psz_dump_yuv, "r+b");
    if (!f)
        return false;
    const int w = h->param.i_width, hh = h->param.i_height;
    const int64_t offset = (int64_t)fdec->i_frame * w * hh * 3 / 2;
    bool ok = fseeko(f, (off_t)offset, SEEK_SET) == 0;
    for (int k = 0; ok && k < 3; k++) {
        const int pw = k ? w / 2 : w, ph = k ? hh / 2 : hh;
        for (int y = 0; ok && y < ph; y++)
            ok = std::fwrite(fdec->plane[k] + (ptrdiff_t)y * fdec->i_stride[k], 1, (size_t)pw, f) == (size_t)pw;
    }
    // The buffered rest reaches the file at the close.
    return std::fclose(f) == 0 && ok;
}

} // namespace

int ovik_encoder_frame_end(ovik_encoder *h, ovik_encoder *current, ovik_nal **pp_nal, int *pi_nal,
                           ovik_picture *pic_out)
{
    if (h->b_slice_thread_running) {
        pthread_join(h->thread_handle, nullptr);
        h->b_slice_thread_running = 0;
    }
    if (h->output.i_nal == 0) {
        pic_out->i_type = 0;
        return 0;
    }

    ovik_frame_push_unused(current, h->fenc);
    if (h->output.i_frame_size < 0) {
        // The slice could not be written: nothing of the frame goes out.
        h->output.i_nal = 0;
        pic_out->i_type = 0;
        return -1;
    }
    *pp_nal = h->output.nal;
    *pi_nal = h->output.i_nal;
    h->output.i_nal = 0;

    ovik_frame *fdec = h->fdec;
    const int t = h->sh.i_type;
    if (t == SLICE_TYPE_I)
        pic_out->i_type = h->i_nal_type == OVIK_NAL_SLICE_IDR ? OVIK_TYPE_IDR : OVIK_TYPE_I;
    else if (t == SLICE_TYPE_P)
        pic_out->i_type = OVIK_TYPE_P;
    else
        pic_out->i_type = OVIK_TYPE_B;
    pic_out->i_pts = h->fenc->i_pts;
    // The QP of this frame: with frame threads the call that started it set
    // the field to that of its own frame, and a drain call to none.
    pic_out->i_qpplus1 = fdec->i_qpplus1;
    pic_out->i_csp = OVIK_CSP_I420;
    pic_out->i_plane = fdec->i_plane;
    for (int k = 0; k < 3; k++) {
        pic_out->i_stride[k] = fdec->i_stride[k];
        pic_out->plane[k] = fdec->plane[k];
    }

    ovik_ratecontrol_end(h, h->output.i_frame_size * 8);
    // Into the joined context, whose slice thread no longer reads the
    // offsets: its next frame denoises with what its own frames gathered.
    if (h->param.analyse.i_nr)
        ovik_noise_reduction_update(h);

    // The totals live in the handle; this context adds its frame to them.
    ovik_encoder *handle = h->thread[0];
    if (h != handle)
        h->stat.total = handle->stat.total;
    ovik_stat_totals *s = &h->stat.total;
    const ovik_frame_stat *f = &h->stat.frame;

    s->i_slice_count[t]++;
    s->f_slice_qp[t] += fdec->f_qp_mean_aq;
    s->i_slice_size[t] += h->output.i_frame_size + 5;
    for (int i = 0; i < OVIK_MB_TYPE_COUNT; i++)
        s->i_mb_count[t][i] += f->i_mb_count[i];
    if (t == SLICE_TYPE_P || t == SLICE_TYPE_B)
        for (int i = 0; i < OVIK_PARTITION_COUNT; i++)
            s->i_mb_partition[t][i] += f->i_mb_partition[i];
    for (int i = 0; i < 2; i++)
        s->i_mb_count_8x8dct[i] += f->i_mb_count_8x8dct[i];
    if (t == SLICE_TYPE_P || t == SLICE_TYPE_B) {
        for (int list = 0; list < 2; list++)
            for (int i = 0; i < 32; i++)
                s->i_mb_count_ref[t][list][i] += f->i_mb_count_ref[list][i];
    }
    if (t == SLICE_TYPE_P && h->fref0[0]) {
        const int b = fdec->i_frame - h->fref0[0]->i_frame - 1;
        if (b >= 0 && b < 17)
            s->i_consecutive_bframes[b]++;
    }
    if (t == SLICE_TYPE_B) {
        s->i_direct_frames[h->sh.b_direct_spatial_mv_pred]++;
        if (h->mb.b_direct_auto_write) {
            if (s->i_direct_score[0] + s->i_direct_score[1] > h->mb.i_mb_count) {
                s->i_direct_score[0] = s->i_direct_score[0] * 9 / 10;
                s->i_direct_score[1] = s->i_direct_score[1] * 9 / 10;
            }
            for (int i = 0; i < 2; i++)
                s->i_direct_score[i] += f->i_direct_score[i];
        }
    }

    char suffix[80] = "";
    if (h->param.analyse.b_psnr) {
        const int64_t n = (int64_t)h->param.i_width * h->param.i_height;
        const int64_t *ssd = f->i_ssd;
        s->i_sqe_global[t] += ssd[0] + ssd[1] + ssd[2];
        s->f_psnr_average[t] += ovik_psnr(ssd[0] + ssd[1] + ssd[2], n * 3 / 2);
        const double y = ovik_psnr(ssd[0], n), u = ovik_psnr(ssd[1], n / 4), v = ovik_psnr(ssd[2], n / 4);
        s->f_psnr_mean_y[t] += y;
        s->f_psnr_mean_u[t] += u;
        s->f_psnr_mean_v[t] += v;
        std::snprintf(suffix, sizeof suffix, " PSNR Y:%5.2f U:%5.2f V:%5.2f", y, u, v);
    }
    if (h->param.analyse.b_ssim) {
        const double ssim =
            f->f_ssim / (((h->param.i_height - 6) >> 2) * ((h->param.i_width - 6) >> 2));
        s->f_ssim_mean_y[t] += ssim;
        const size_t len = std::strlen(suffix);
        std::snprintf(suffix + len, sizeof suffix - len, " SSIM Y:%.5f", ssim);
    }

    ovik_log(h, OVIK_LOG_DEBUG,
             "frame=%4d QP=%.2f NAL=%d Slice:%c Poc:%-3d I:%-4d P:%-4d SKIP:%-4d size=%d bytes%s\n", h->i_frame,
             fdec->f_qp_mean_aq, h->i_nal_ref_idc, t == SLICE_TYPE_I ? 'I' : t == SLICE_TYPE_P ? 'P' : 'B',
             fdec->i_poc, f->i_mb_count_i, f->i_mb_count_p, f->i_mb_count_skip, h->output.i_frame_size, suffix);

    // A dump that misses frames would pass for a whole one: said once, at
    // the first frame lost.
    if (h->param.psz_dump_yuv && !dump_frame(h, fdec) && s->i_dump_failures++ == 0)
        ovik_log(h, OVIK_LOG_ERROR, "can't write frame %d to the dump file \"%s\"\n", fdec->i_frame,
                 h->param.psz_dump_yuv);

    // Back to the handle, and on to the context of this turn.
    if (h != handle)
        handle->stat.total = *s;
    if (h != current)
        current->stat.total = *s;
    return 0;
}

// Adaptive quantisation: a QP offset per macroblock of a source frame from
// its AC energy, and the QP of each macroblock while the frame is coded.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "encoder/lookahead_threads.h"
#include "encoder/ratecontrol.h"

namespace {

// Variance of the macroblock's luma and both chroma blocks; in a field
// macroblock the block is the field's lines. Never 0, for the logarithm.
uint32_t ac_energy_mb(const ovik_encoder *h, int mb_x, int mb_y, const ovik_frame *frame)
{
    uint32_t energy = 0;
    for (int p = 0; p < 3; p++) {
        const int w = p ? 8 : 16;
        const int s = frame->i_stride[p];
        int stride = s;
        intptr_t offset;
        if (h->mb.b_interlaced) {
            offset = w * (mb_x + (intptr_t)(mb_y & ~1) * s) + (mb_y & 1) * s;
            stride = 2 * s;
        } else {
            offset = w * (mb_x + (intptr_t)mb_y * s);
        }
        uint32_t sum;
        energy += h->pixel_ops.var[p ? PIXEL_8x8 : PIXEL_16x16](frame->plane[p] + offset, stride, &sum);
    }
    return energy ? energy : 1;
}

} // namespace

namespace {

void adaptive_quant_row(const ovik_encoder *h, ovik_frame *frame, int mb_y)
{
    const float strength = h->param.rc.f_aq_strength;
    const int stride = h->mb.i_mb_stride;
    for (int mb_x = 0; mb_x < h->sps->i_mb_width; mb_x++) {
        const float energy = (float)ac_energy_mb(h, mb_x, mb_y, frame);
        // Single precision throughout, so every machine gets the same offsets.
        const float offset = (float)(strength * 1.5f * (logf(energy) - 10.0f));
        const int xy = mb_x + mb_y * stride;
        frame->f_mb_qp_offset[xy] = offset;
        if (h->frames.b_have_lowres)
            frame->i_mb_inv_qscale[xy] = (uint16_t)(256.0 * std::pow(2.0, -offset / 6.0) + 0.5);
    }
}

// The rows of one frame shared by the look-ahead helpers; the calling context
// is only read meanwhile.
struct adaptive_quant_job {
    const ovik_encoder *h;
    ovik_frame *frame;
    std::atomic<int> next_row;
};

void adaptive_quant_worker(void *arg, int)
{
    adaptive_quant_job *j = static_cast<adaptive_quant_job *>(arg);
    for (int y; (y = j->next_row.fetch_add(1, std::memory_order_relaxed)) < j->h->sps->i_mb_height;)
        adaptive_quant_row(j->h, j->frame, y);
}

} // namespace

void ovik_adaptive_quant_frame(ovik_encoder *h, ovik_frame *frame)
{
    // Each macroblock's offset depends on its own samples only: with helpers
    // the rows go to whichever worker is free.
    if (h->lookahead_threads) {
        adaptive_quant_job j;
        j.h = h;
        j.frame = frame;
        j.next_row.store(0, std::memory_order_relaxed);
        ovik_lookahead_threads_run(h->lookahead_threads, adaptive_quant_worker, &j);
        return;
    }
    for (int mb_y = 0; mb_y < h->sps->i_mb_height; mb_y++)
        adaptive_quant_row(h, frame, mb_y);
}

void ovik_adaptive_quant(ovik_encoder *h)
{
    ovik_mb &mb = h->mb;
    const float s = h->rc->f_qp_row + h->fenc->f_mb_qp_offset[mb.i_mb_xy];
    const int qp = clip3((int)(s + 0.5f), h->param.rc.i_qpmin, h->param.rc.i_qpmax);
    // A change of a single step costs a QP delta for almost no gain; but a
    // last QP outside the range (a forced frame QP) is not kept, so the
    // macroblock QP stays inside it.
    const int last = mb.i_last_qp;
    const int b_keep = std::abs(qp - last) == 1 && last >= h->param.rc.i_qpmin && last <= h->param.rc.i_qpmax;
    mb.i_qp = b_keep ? last : qp;
    mb.i_chroma_qp = h->chroma_qp_table[mb.i_qp];
}

// Writing the frame's slice: NAL unit records in the output buffer, the
// macroblock walk (load, decide, encode, write, save, count), the growth of
// the output buffer, and the row filter that finishes the reconstruction one
// macroblock row behind the walk.
#include <cstring>

#include "encoder/analyse.h"
#include "encoder/cabac_mb.h"
#include "encoder/cavlc.h"
#include "encoder/encoder.h"
#include "encoder/macroblock.h"
#include "encoder/ratecontrol.h"
#include "encoder/slice.h"

namespace {

// Room a macroblock may take at most, with a wide margin: the writers do not
// check the buffer end.
constexpr int OVIK_MB_BYTES_MAX = 2500;
constexpr int OVIK_BITSTREAM_GROWTH = 100000;

// Grows the output buffer when less than a macroblock's worth is left. The
// old buffer stays valid (and owned) when it cannot be grown.
int bitstream_reserve(ovik_encoder *h)
{
    ovik_bitstream *bs = &h->output.bs;
    ovik_cabac *cb = &h->cabac_coder;
    const int b_cabac = h->param.b_cabac;
    if ((b_cabac ? cb->p_end - cb->p : bs->p_end - bs->p) >= OVIK_MB_BYTES_MAX)
        return 0;
    const int64_t size = (int64_t)h->output.i_bitstream + OVIK_BITSTREAM_GROWTH;
    uint8_t *old = h->output.p_bitstream;
    uint8_t *buf = size > INT32_MAX ? nullptr : (uint8_t *)ovik_realloc(old, (int)size);
    if (!buf) {
        ovik_log(h, OVIK_LOG_ERROR, "cannot grow the output buffer beyond %d bytes\n", h->output.i_bitstream);
        return -1;
    }
    // Every pointer into the buffer moves with it: the writer's and the
    // payloads of the NAL units written so far and of the open one.
    const ptrdiff_t delta = buf - old;
    bs->p_start += delta;
    bs->p += delta;
    bs->p_end = buf + size;
    if (b_cabac) {
        cb->p_start += delta;
        cb->p += delta;
        cb->p_end = buf + size;
    }
    for (int i = 0; i <= h->output.i_nal && i < OVIK_NAL_MAX; i++)
        if (h->output.nal[i].p_payload)
            h->output.nal[i].p_payload += delta;
    h->output.p_bitstream = buf;
    h->output.i_bitstream = (int)size;
    return 0;
}

// Partition and reference statistics of the macroblock just written.
void count_macroblock(ovik_encoder *h)
{
    ovik_frame_stat *f = &h->stat.frame;
    const int type = h->mb.i_type;
    f->i_mb_count[type]++;
    if (ovik_mb_is_intra(type))
        return;
    if (type != P_SKIP && type != B_SKIP && type != B_DIRECT) {
        if (h->mb.i_partition == PART_8x8)
            for (int i = 0; i < 4; i++)
                f->i_mb_partition[h->mb.i_sub_partition[i]]++;
        else
            f->i_mb_partition[h->mb.i_partition] += 4;
        if (h->param.i_ref_frames > 1)
            for (int list = 0; list <= (h->sh.i_type == SLICE_TYPE_B); list++)
                for (int i = 0; i < 4; i++) {
                    const int ref = h->mb.cache.ref[list][ovik_scan8[4 * i]];
                    if (ref >= 0)
                        f->i_mb_count_ref[list][ref]++;
                }
    }
    if (h->mb.i_cbp_luma) {
        f->i_mb_count_8x8dct[0]++;
        f->i_mb_count_8x8dct[1] += h->mb.b_transform_8x8;
    }
}

} // namespace

int ovik_slice_write(ovik_encoder *h)
{
    ovik_bitstream *bs = &h->output.bs;
    ovik_cabac *cb = &h->cabac_coder;
    const int b_cabac = h->param.b_cabac;
    const int mb_width = h->sps->i_mb_width;
    const int b_mbaff = h->sh.b_mbaff;

    std::memset(&h->stat.frame, 0, sizeof(h->stat.frame));
    ovik_nal_start(h, h->i_nal_type, h->i_nal_ref_idc);
    ovik_slice_header_write(bs, &h->sh, h->i_nal_ref_idc);
    if (b_cabac) {
        // The slice data starts byte-aligned (cabac_alignment_one_bit).
        ovik_bitstream_align_one(bs);
        ovik_bitstream_flush(bs);
        ovik_cabac_context_init(cb, h->sh.i_type, h->sh.i_qp, h->sh.i_cabac_init_idc);
        ovik_cabac_encode_init(cb, bs->p, bs->p_end);
    }

    h->mb.i_last_qp = h->sh.i_qp;
    h->mb.i_last_dqp = 0;
    int skip_run = 0;
    int mb_x = h->sh.i_first_mb % mb_width;
    int mb_y = h->sh.i_first_mb / mb_width;

    while (mb_x + mb_y * mb_width < h->sh.i_last_mb) {
        const int pos_before = ovik_bitstream_pos(bs) + (b_cabac ? ovik_cabac_pos(cb) : 0);

        if (mb_x == 0)
            ovik_fdec_filter_row(h, mb_y);

        ovik_macroblock_cache_load(h, mb_x, mb_y);
        ovik_macroblock_analyse(h);
        ovik_macroblock_encode(h);

        if (bitstream_reserve(h) < 0)
            return -1;

        if (b_cabac) {
            // end_of_slice_flag 0 for the macroblock (pair) before.
            if (mb_x + mb_y * mb_width != h->sh.i_first_mb && !(b_mbaff && (mb_y & 1)))
                ovik_cabac_encode_terminal(cb);
            if (h->sh.i_type != SLICE_TYPE_I)
                ovik_cabac_mb_skip(h, ovik_mb_is_skip(h->mb.i_type));
            if (!ovik_mb_is_skip(h->mb.i_type))
                ovik_macroblock_write_cabac(h, cb);
        } else if (ovik_mb_is_skip(h->mb.i_type)) {
            skip_run++;
        } else {
            if (h->sh.i_type != SLICE_TYPE_I) {
                ovik_bitstream_write_ue(bs, (uint32_t)skip_run);
                skip_run = 0;
            }
            ovik_macroblock_write_cavlc(h, bs);
        }

        ovik_macroblock_cache_save(h);
        count_macroblock(h);
        ovik_ratecontrol_mb(h, ovik_bitstream_pos(bs) + (b_cabac ? ovik_cabac_pos(cb) : 0) - pos_before);

        // Macroblock pairs go top, bottom, then the next column.
        if (b_mbaff) {
            mb_x += mb_y & 1;
            mb_y ^= mb_x < mb_width;
        } else {
            mb_x++;
        }
        if (mb_x == mb_width) {
            mb_y++;
            mb_x = 0;
        }
    }

    if (b_cabac) {
        // end_of_slice_flag 1; the flush ends with the stop bit and the zero
        // bits up to the byte boundary, and the bit writer goes on after it.
        ovik_cabac_encode_flush(h, cb);
        bs->p = cb->p;
    } else {
        if (skip_run > 0)
            ovik_bitstream_write_ue(bs, (uint32_t)skip_run);
        ovik_bitstream_rbsp_trailing(bs); // rbsp_slice_trailing_bits
    }
    ovik_nal_end(h);

    ovik_fdec_filter_row(h, h->sps->i_mb_height);

    // Start code and header byte of the packed unit count as well.
    h->stat.frame.i_misc_bits =
        ovik_bitstream_pos(bs) + 40 - h->stat.frame.i_tex_bits - h->stat.frame.i_mv_bits;
    return 0;
}

void ovik_fdec_filter_row(ovik_encoder *h, int mb_y)
{
    ovik_frame *fdec = h->fdec;
    ovik_frame *fenc = h->fenc;
    const int b_mbaff = h->sh.b_mbaff;
    const int mb_height = h->sps->i_mb_height;
    const int mb_width = h->sps->i_mb_width;
    const int b_kept = fdec->b_reference_kept;
    const int b_end = mb_y == mb_height;
    // Nothing reads a frame that is not kept unless it is dumped or measured;
    // measured, it is measured as a decoder shows it, filtered.
    const int b_shown = h->param.psz_dump_yuv || h->param.analyse.b_psnr || h->param.analyse.b_ssim;
    const int b_deblock = (b_kept || b_shown) && h->sh.i_disable_deblocking_filter_idc == 0;
    const int min_y = mb_y - (1 << b_mbaff);

    if ((b_mbaff && (mb_y & 1)) || min_y < 0)
        return;

    // The intra prediction of the next row needs the bottom line of this one
    // as it was before the loop filter changes it.
    if (!b_end)
        for (int i = 0; i <= b_mbaff; i++) {
            std::memcpy(h->mb.intra_row_backup[i][0],
                        fdec->plane[0] + (ptrdiff_t)fdec->i_stride[0] * (16 * mb_y - 1 - b_mbaff + i),
                        (size_t)(16 * mb_width));
            for (int k = 1; k < 3; k++)
                std::memcpy(h->mb.intra_row_backup[i][k],
                            fdec->plane[k] + (ptrdiff_t)fdec->i_stride[k] * (8 * mb_y - 1 - b_mbaff + i),
                            (size_t)(8 * mb_width));
        }

    if (b_deblock)
        for (int y = min_y; y < mb_y; y += 1 << b_mbaff)
            ovik_frame_deblock_row(h, y);

    if (b_kept) {
        ovik_frame_expand_border(h, fdec, min_y, b_end);
        // Whenever the frames have half-pel planes, also in a context whose
        // zone refines no subpel: the contexts not in that zone refer to this
        // frame too, and read them.
        if (h->frames.b_have_subpel) {
            ovik_frame_filter(h, fdec, min_y, b_end);
            ovik_frame_expand_border_filtered(h, fdec, min_y, b_end);
        }
    }

    if (h->param.i_threads > 1 && b_kept)
        ovik_frame_cond_broadcast(fdec, b_end ? 16 * mb_height + 10000 : 16 * mb_y - (24 << b_mbaff));

    // Rows final now: up to 8 above the row being coded, whose filtering
    // still changes them.
    int y0 = 16 * min_y - 8;
    if (y0 < 0)
        y0 = 0;
    const int y1 = b_end ? h->param.i_height : 16 * mb_y - 8;

    if (h->param.analyse.b_psnr) {
        const int w = h->param.i_width;
        h->stat.frame.i_ssd[0] += ovik_pixel_ssd_wxh(
            &h->pixel_ops, fdec->plane[0] + (ptrdiff_t)y0 * fdec->i_stride[0], fdec->i_stride[0],
            fenc->plane[0] + (ptrdiff_t)y0 * fenc->i_stride[0], fenc->i_stride[0], w, y1 - y0);
        for (int k = 1; k < 3; k++)
            h->stat.frame.i_ssd[k] += ovik_pixel_ssd_wxh(
                &h->pixel_ops, fdec->plane[k] + (ptrdiff_t)(y0 / 2) * fdec->i_stride[k], fdec->i_stride[k],
                fenc->plane[k] + (ptrdiff_t)(y0 / 2) * fenc->i_stride[k], fenc->i_stride[k], w / 2,
                (y1 - y0) / 2);
    }
    if (h->param.analyse.b_ssim) {
        // The 8x8 windows start 2 rows and columns in and overlap the rows
        // measured before by 6.
        const int ys = y0 == 0 ? 2 : y0 - 6;
        h->stat.frame.f_ssim += ovik_pixel_ssim_wxh(
            &h->pixel_ops, fdec->plane[0] + 2 + (ptrdiff_t)ys * fdec->i_stride[0], fdec->i_stride[0],
            fenc->plane[0] + 2 + (ptrdiff_t)ys * fenc->i_stride[0], fenc->i_stride[0], h->param.i_width - 2,
            y1 - ys);
    }
}

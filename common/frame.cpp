#include "common/frame.h"

#include <climits>
#include <cstring>
#include <type_traits>

#include "common/common.h"

static int align_up(int x, int a)
{
    return (x + a - 1) & ~(a - 1);
}

// Plane geometry of the encoder's frames, worked out in 64-bit arithmetic so
// that a size beyond what one 32-bit allocation can hold is refused instead
// of wrapping.
struct frame_geometry {
    int i_align; // row alignment of the luma and half-resolution planes
    int i_padv; // rows of padding above and below the luma plane
    int i_width; // luma samples per row, rounded up to 16
    int i_lines; // luma rows, rounded up to 16 (32 interlaced)
    int i_stride; // luma stride in bytes
    int i_plane_size; // bytes of one padded luma plane
    int i_width_lowres, i_lines_lowres, i_stride_lowres, i_plane_size_lowres;
};

// Largest byte count of any one buffer: the four luma planes (and the
// integral image, of the same size) must fit ovik_malloc's signed 32-bit size.
static int frame_geometry_get(const ovik_param *param, frame_geometry *g)
{
    const int64_t w = param->i_width, hgt = param->i_height;
    if (w <= 0 || hgt <= 0 || w > (1 << 16) || hgt > (1 << 16))
        return -1;
    const int i = param->b_interlaced ? 1 : 0;
    g->i_align = param->cpu & OVIK_CPU_CACHE64 ? 64 : param->cpu & OVIK_CPU_CACHE32 ? 32 : 16;
    g->i_padv = OVIK_PADV << i;
    const int64_t w16 = (w + 15) & ~int64_t(15);
    const int64_t lmul = 16 << i;
    const int64_t lines = (hgt + lmul - 1) / lmul * lmul;
    const int64_t stride = (w16 + 2 * OVIK_PADH + g->i_align - 1) & ~int64_t(g->i_align - 1);
    const int64_t plane = stride * (lines + 2 * g->i_padv);
    if (4 * plane > INT_MAX)
        return -1;
    g->i_width = (int)w16;
    g->i_lines = (int)lines;
    g->i_stride = (int)stride;
    g->i_plane_size = (int)plane;
    g->i_width_lowres = g->i_width / 2;
    g->i_lines_lowres = g->i_lines / 2;
    g->i_stride_lowres = align_up(g->i_width_lowres + 2 * OVIK_PADH, g->i_align);
    g->i_plane_size_lowres = g->i_stride_lowres * (g->i_lines_lowres + 2 * g->i_padv);
    return 0;
}

// Every buffer of a frame, freed through ovik_free, which ignores null.
static void frame_free_buffers(ovik_frame *frame)
{
    for (int i = 0; i < 4; i++) {
        ovik_free(frame->alloc[i]);
        ovik_free(frame->alloc_lowres[i]);
    }
    for (int l = 0; l < 2; l++) {
        for (int d = 0; d < 17; d++) {
            ovik_free(frame->lowres_motion[l][d]);
            ovik_free(frame->lowres_motion_cost[l][d]);
        }
        ovik_free(frame->mv[l]);
        ovik_free(frame->ref[l]);
    }
    ovik_free(frame->mb_type);
    ovik_free(frame->i_mb_intra_cost);
    ovik_free(frame->i_row_bits_coded);
    ovik_free(frame->i_row_qp_coded);
    for (int i = 0; i < 18; i++)
        for (int j = 0; j < 18; j++)
            ovik_free(frame->i_row_cost[i][j]);
    ovik_free(frame->f_mb_qp_offset);
    ovik_free(frame->i_mb_inv_qscale);
}

static ovik_frame *frame_new(ovik_encoder *h, int b_input)
{
    ovik_frame *frame = (ovik_frame *)ovik_malloc(sizeof(ovik_frame));
    if (!frame)
        return nullptr;
    memset(frame, 0, sizeof(*frame));

    frame_geometry g;
    if (frame_geometry_get(&h->param, &g) < 0) {
        ovik_log(h, OVIK_LOG_ERROR, "frame size %dx%d is too large\n", h->param.i_width, h->param.i_height);
        ovik_free(frame);
        return nullptr;
    }
    const int i_mb_count = h->mb.i_mb_count;
    const int i_bframes = h->param.i_bframes;
    const int i_rows = g.i_lines / 16;
    const int b_subpel = h->param.analyse.i_subme != 0 && !b_input;
    const int b_lowres = h->frames.b_have_lowres;

    // Every buffer below: a failure or a size beyond 32 bits unwinds.
#define ALLOC(var, size)                                                                      \
    do {                                                                                      \
        typedef std::remove_reference_t<decltype(var)> type_;                                 \
        const int64_t n_ = (int64_t)(size);                                                   \
        if (n_ < 0 || n_ > INT_MAX || !((var) = (type_)ovik_malloc((int)n_)))                 \
            goto fail;                                                                        \
    } while (0)

    frame->i_plane = 3;
    frame->b_input = b_input;
    frame->i_stride[0] = g.i_stride;
    frame->i_width[0] = g.i_width;
    frame->i_lines[0] = g.i_lines;
    for (int i = 1; i < 3; i++) {
        frame->i_stride[i] = g.i_stride / 2;
        frame->i_width[i] = g.i_width / 2;
        frame->i_lines[i] = g.i_lines / 2;
    }

    // The sample buffers start zeroed: when the stride leaves more than the 32
    // padding columns on the right, the integral sums still read those bytes,
    // and they must be the same on every run and platform.
    // Chroma: a quarter of the luma buffer, the origin padv/2 rows and 16 columns in.
    for (int i = 1; i < 3; i++) {
        ALLOC(frame->alloc[i], g.i_plane_size / 4);
        memset(frame->alloc[i], 0, (size_t)g.i_plane_size / 4);
        frame->plane[i] = (uint8_t *)frame->alloc[i] + (g.i_padv * frame->i_stride[i] + OVIK_PADH) / 2;
    }

    // Luma: with subpel refinement the full-pel and the three half-pel planes in one block.
    ALLOC(frame->alloc[0], (int64_t)g.i_plane_size * (b_subpel ? 4 : 1));
    memset(frame->alloc[0], 0, (size_t)g.i_plane_size * (b_subpel ? 4 : 1));
    frame->plane[0] = (uint8_t *)frame->alloc[0] + g.i_padv * g.i_stride + OVIK_PADH;
    if (b_subpel)
        for (int i = 0; i < 4; i++)
            frame->filtered[i] = frame->plane[0] + i * g.i_plane_size;

    if (b_lowres) {
        frame->i_width_lowres = g.i_width_lowres;
        frame->i_lines_lowres = g.i_lines_lowres;
        frame->i_stride_lowres = g.i_stride_lowres;
        ALLOC(frame->alloc_lowres[0], 4 * (int64_t)g.i_plane_size_lowres);
        memset(frame->alloc_lowres[0], 0, 4 * (size_t)g.i_plane_size_lowres);
        for (int i = 0; i < 4; i++)
            frame->lowres[i] = (uint8_t *)frame->alloc_lowres[0] + i * g.i_plane_size_lowres +
                               g.i_padv * g.i_stride_lowres + OVIK_PADH;
        for (int l = 0; l < 1 + (i_bframes > 0); l++)
            for (int d = 0; d <= i_bframes && d < 17; d++) {
                ALLOC(frame->lowres_motion[l][d], 4 * (int64_t)i_mb_count);
                memset(frame->lowres_motion[l][d], 0, 4 * (size_t)i_mb_count);
                ALLOC(frame->lowres_motion_cost[l][d], 4 * (int64_t)i_mb_count);
            }
    }

    // Two planes of 16-bit sums in the luma geometry, the 4x4 sums S x (L + 64)
    // elements after the 8x8 ones, where the motion search looks for them.
    // The prefix sums of the last filter call reach one row past the first
    // plane: that is row -32 of the second, inside this buffer, and no box
    // sum lives there. Field coding never searches exhaustively (the
    // parameter validation sees to it), and its taller padding has no sums.
    // Every frame of an encode opened with an exhaustive search has them,
    // also one made after a reconfiguration left that search.
    if (h->frames.b_have_integral && !b_input) {
        ALLOC(frame->alloc[3], 4 * (int64_t)g.i_plane_size);
        memset(frame->alloc[3], 0, 4 * (size_t)g.i_plane_size);
        frame->integral = (uint16_t *)frame->alloc[3] + g.i_padv * g.i_stride + OVIK_PADH;
    }

    frame->i_poc = -1;
    frame->i_type = 0;
    frame->i_qpplus1 = 0;
    frame->i_pts = -1;
    frame->i_frame = -1;
    frame->i_frame_num = -1;
    frame->i_lines_done = -1;

    ALLOC(frame->mb_type, i_mb_count);
    ALLOC(frame->mv[0], 64 * (int64_t)i_mb_count);
    ALLOC(frame->ref[0], 4 * (int64_t)i_mb_count);
    ALLOC(frame->i_mb_intra_cost, 2 * (int64_t)i_mb_count);
    if (i_bframes > 0) {
        ALLOC(frame->mv[1], 64 * (int64_t)i_mb_count);
        ALLOC(frame->ref[1], 4 * (int64_t)i_mb_count);
    }
    ALLOC(frame->i_row_bits_coded, 4 * (int64_t)i_rows);
    ALLOC(frame->i_row_qp_coded, 4 * (int64_t)i_rows);
    for (int i = 0; i <= i_bframes + 1 && i < 18; i++)
        for (int j = 0; j <= i_bframes + 1 && j < 18; j++)
            ALLOC(frame->i_row_cost[i][j], 4 * (int64_t)i_rows);
    if (h->param.rc.i_aq_mode) {
        ALLOC(frame->f_mb_qp_offset, 4 * (int64_t)i_mb_count);
        if (b_lowres)
            ALLOC(frame->i_mb_inv_qscale, 2 * (int64_t)i_mb_count);
    }
#undef ALLOC

    pthread_mutex_init(&frame->mutex, nullptr);
    pthread_cond_init(&frame->cond, nullptr);
    return frame;

fail:
    ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
    frame_free_buffers(frame);
    ovik_free(frame);
    return nullptr;
}

ovik_frame *ovik_frame_new(ovik_encoder *h)
{
    return frame_new(h, 0);
}

ovik_frame *ovik_frame_new_input(ovik_encoder *h)
{
    return frame_new(h, 1);
}

void ovik_frame_delete(ovik_frame *frame)
{
    if (!frame)
        return;
    frame_free_buffers(frame);
    pthread_mutex_destroy(&frame->mutex);
    pthread_cond_destroy(&frame->cond);
    ovik_free(frame);
}

int ovik_frame_copy_picture(ovik_encoder *h, ovik_frame *frame, const ovik_picture *picture)
{
    const int i_csp = picture->i_csp & OVIK_CSP_MASK;
    if (i_csp != OVIK_CSP_I420 && i_csp != OVIK_CSP_YV12) {
        ovik_log(h, OVIK_LOG_ERROR, "Arg invalid CSP\n");
        return -1;
    }

    frame->i_type = picture->i_type;
    frame->i_qpplus1 = picture->i_qpplus1;
    frame->i_pts = picture->i_pts;

    const int b_flip = (picture->i_csp & OVIK_CSP_FLIP) != 0;
    const int w = h->param.i_width, hgt = h->param.i_height;
    // Frame plane i (Y, U, V) comes from picture plane src_plane[i].
    const int src_plane[3] = {0, i_csp == OVIK_CSP_YV12 ? 2 : 1, i_csp == OVIK_CSP_YV12 ? 1 : 2};
    for (int i = 0; i < 3; i++) {
        const int pw = i ? w >> 1 : w, ph = i ? hgt >> 1 : hgt;
        const uint8_t *src = picture->plane[src_plane[i]];
        int i_src = picture->i_stride[src_plane[i]];
        if (b_flip) {
            // Start at the last row and walk upwards, so the frame is upright.
            src += (ptrdiff_t)i_src * (ph - 1);
            i_src = -i_src;
        }
        h->mc_ops.plane_copy(frame->plane[i], frame->i_stride[i], src, i_src, pw, ph);
    }
    return 0;
}

void ovik_frame_push(ovik_frame **list, ovik_frame *frame)
{
    int i = 0;
    while (list[i])
        i++;
    list[i] = frame;
}

void ovik_frame_unshift(ovik_frame **list, ovik_frame *frame)
{
    int n = 0;
    while (list[n])
        n++;
    // Moves the frames and their terminator up by one slot.
    for (int i = n; i > 0; i--)
        list[i] = list[i - 1];
    list[0] = frame;
}

ovik_frame *ovik_frame_pop(ovik_frame **list)
{
    ovik_assert(list[0]);
    int i = 0;
    while (list[i + 1])
        i++;
    ovik_frame *frame = list[i];
    list[i] = nullptr;
    return frame;
}

ovik_frame *ovik_frame_shift(ovik_frame **list)
{
    ovik_frame *frame = list[0];
    ovik_assert(frame);
    int i = 0;
    do {
        list[i] = list[i + 1];
    } while (list[i++]);
    return frame;
}

void ovik_frame_sort(ovik_frame **list, int by_decoding_order)
{
    // Bubble sort: pairs with equal keys never exchange, so it is stable.
    int b_ok;
    do {
        b_ok = 1;
        for (int i = 0; list[i] && list[i + 1]; i++) {
            const ovik_frame *a = list[i], *b = list[i + 1];
            const int b_swap = by_decoding_order
                                   ? a->i_type > b->i_type || (a->i_type == b->i_type && a->i_frame > b->i_frame)
                                   : a->i_frame > b->i_frame;
            if (b_swap) {
                list[i] = list[i + 1];
                list[i + 1] = (ovik_frame *)a;
                b_ok = 0;
            }
        }
    } while (!b_ok);
}

void ovik_frame_push_unused(ovik_encoder *h, ovik_frame *frame)
{
    ovik_assert(frame->i_reference_count > 0);
    frame->i_reference_count--;
    if (frame->i_reference_count == 0)
        ovik_frame_push(frame->b_input ? h->frames.unused_input : h->frames.unused, frame);
    ovik_assert(h->frames.unused[sizeof(h->frames.unused) / sizeof(*h->frames.unused) - 1] == ((void *)0));
    ovik_assert(h->frames.unused_input[sizeof(h->frames.unused_input) / sizeof(*h->frames.unused_input) - 1] ==
                ((void *)0));
}

static ovik_frame *frame_pop_unused(ovik_encoder *h, int b_input)
{
    ovik_frame **pool = b_input ? h->frames.unused_input : h->frames.unused;
    ovik_frame *frame = pool[0] ? ovik_frame_pop(pool) : frame_new(h, b_input);
    // ovik_frame_new has logged why; the caller fails its call.
    if (!frame)
        return nullptr;
    ovik_assert(frame->i_reference_count == 0);
    frame->i_reference_count = 1;
    frame->b_intra_cost_done = 0;
    return frame;
}

ovik_frame *ovik_frame_pop_unused(ovik_encoder *h)
{
    return frame_pop_unused(h, 0);
}

ovik_frame *ovik_frame_pop_unused_input(ovik_encoder *h)
{
    return frame_pop_unused(h, 1);
}

static void plane_expand_border(uint8_t *pix, int i_stride, int i_width, int i_height, int i_padh, int i_padv,
                                int b_pad_top, int b_pad_bottom)
{
#define PPIXEL(x, y) (pix + (x) + (ptrdiff_t)(y) * i_stride)
    for (int y = 0; y < i_height; y++) {
        memset(PPIXEL(-i_padh, y), PPIXEL(0, y)[0], (size_t)i_padh);
        memset(PPIXEL(i_width, y), PPIXEL(i_width - 1, y)[0], (size_t)i_padh);
    }
    // Rows after columns, so the corners take the corner samples.
    if (b_pad_top)
        for (int y = 0; y < i_padv; y++)
            memcpy(PPIXEL(-i_padh, -y - 1), PPIXEL(-i_padh, 0), (size_t)(i_width + 2 * i_padh));
    if (b_pad_bottom)
        for (int y = 0; y < i_padv; y++)
            memcpy(PPIXEL(-i_padh, i_height + y), PPIXEL(-i_padh, i_height - 1), (size_t)(i_width + 2 * i_padh));
#undef PPIXEL
}

void ovik_frame_expand_border(ovik_encoder *h, ovik_frame *frame, int mb_y, int b_end)
{
    const int b_mbaff = h->sh.b_mbaff;
    if (b_mbaff && (mb_y & 1))
        return;
    for (int i = 0; i < frame->i_plane; i++) {
        const int s = i ? 1 : 0;
        const int stride = frame->i_stride[i];
        const int width = 16 * h->sps->i_mb_width >> s;
        const int pad = 32 >> s;
        // From 4 luma rows above the macroblock row, which this row's
        // filtering changed, to 4 above its bottom, which the next row's
        // filtering still changes; the last call goes down to the bottom.
        int height = b_end ? (16 * (h->sps->i_mb_height - mb_y) >> b_mbaff) >> s : 16 >> s;
        if (b_end && mb_y)
            height += 4 >> (s + b_mbaff);
        const ptrdiff_t offset = ((ptrdiff_t)stride * (16 * mb_y - 4)) >> s;
        uint8_t *pix = frame->plane[i] + (offset > 0 ? offset : 0);
        if (b_mbaff) {
            plane_expand_border(pix, stride * 2, width, height, pad, pad, !mb_y, b_end);
            plane_expand_border(pix + stride, stride * 2, width, height, pad, pad, !mb_y, b_end);
        } else {
            plane_expand_border(pix, stride, width, height, pad, pad, !mb_y, b_end);
        }
    }
}

void ovik_frame_expand_border_filtered(ovik_encoder *h, ovik_frame *frame, int mb_y, int b_end)
{
    // The rows that ovik_frame_filter computed in the same call: columns -4
    // to the coded width + 3 are final, 28 more on either side are padding.
    const int b_mbaff = h->sh.b_mbaff;
    const int stride = frame->i_stride[0];
    const int width = 16 * h->sps->i_mb_width + 8;
    const int height = b_end ? (16 * (h->sps->i_mb_height - mb_y) >> b_mbaff) + 16 : 16;
    const int padh = OVIK_PADH - 4;
    const int padv = OVIK_PADV - 8;
    for (int i = 1; i < 4; i++) {
        uint8_t *pix = frame->filtered[i] + (ptrdiff_t)stride * (16 * mb_y - (8 << b_mbaff)) - 4;
        if (b_mbaff) {
            plane_expand_border(pix, stride * 2, width, height, padh, padv, !mb_y, b_end);
            plane_expand_border(pix + stride, stride * 2, width, height, padh, padv, !mb_y, b_end);
        } else {
            plane_expand_border(pix, stride, width, height, padh, padv, !mb_y, b_end);
        }
    }
}

void ovik_frame_expand_border_lowres(ovik_frame *frame)
{
    for (int i = 0; i < 4; i++)
        plane_expand_border(frame->lowres[i], frame->i_stride_lowres, frame->i_width_lowres,
                            frame->i_lines_lowres, OVIK_PADH, OVIK_PADV, 1, 1);
}

void ovik_frame_expand_border_mod16(ovik_encoder *h, ovik_frame *frame)
{
    for (int i = 0; i < frame->i_plane; i++) {
        const int s = i ? 1 : 0;
        const int i_width = h->param.i_width >> s;
        const int i_height = h->param.i_height >> s;
        const int i_padx = (16 * h->sps->i_mb_width - h->param.i_width) >> s;
        const int i_pady = (16 * h->sps->i_mb_height - h->param.i_height) >> s;
        const int stride = frame->i_stride[i];
        uint8_t *plane = frame->plane[i];
        if (i_padx)
            for (int y = 0; y < i_height; y++)
                memset(plane + (ptrdiff_t)y * stride + i_width, plane[(ptrdiff_t)y * stride + i_width - 1],
                       (size_t)i_padx);
        if (i_pady)
            for (int y = i_height; y < i_height + i_pady; y++)
                memcpy(plane + (ptrdiff_t)y * stride, plane + (ptrdiff_t)(i_height - 1) * stride,
                       (size_t)(i_width + i_padx));
    }
}

void ovik_frame_cond_broadcast(ovik_frame *frame, int i_rows)
{
    pthread_mutex_lock(&frame->mutex);
    frame->i_lines_done = i_rows;
    pthread_cond_broadcast(&frame->cond);
    pthread_mutex_unlock(&frame->mutex);
}

void ovik_frame_cond_wait(ovik_frame *frame, int i_rows)
{
    pthread_mutex_lock(&frame->mutex);
    while (frame->i_lines_done < i_rows)
        pthread_cond_wait(&frame->cond, &frame->mutex);
    pthread_mutex_unlock(&frame->mutex);
}

void ovik_frame_filter(ovik_encoder *h, ovik_frame *frame, int mb_y, int b_end)
{
    const int b_mbaff = h->sh.b_mbaff;
    if (b_mbaff && (mb_y & 1))
        return;
    const int stride = frame->i_stride[0];
    const int width = frame->i_width[0];
    const int stridef = stride << b_mbaff;
    int start = (16 * mb_y >> b_mbaff) - 8;
    int end = ((b_end ? frame->i_lines[0] : 16 * mb_y) >> b_mbaff) + 8;

    // Columns -8 to width + 7; the rows near the next macroblock row, which
    // its filtering still changes, wait for the next call.
    for (int f = 0; f <= b_mbaff; f++) {
        const ptrdiff_t offset = (ptrdiff_t)start * stridef - 8 + f * stride;
        h->mc_ops.hpel_filter(frame->filtered[1] + offset, frame->filtered[2] + offset,
                              frame->filtered[3] + offset, frame->plane[0] + offset, stridef, width + 16,
                              end - start);
    }

    if (!frame->integral)
        return;

    // Integral image: prefix sums of the padded plane (modulo 2^16), turned
    // into 8x8 and 4x4 box sums eight rows behind, left to right, so every
    // prefix sum a conversion reads is still unconverted.
    uint16_t *sum8 = frame->integral;
    const ptrdiff_t plane_elems = (ptrdiff_t)stride * (frame->i_lines[0] + 2 * OVIK_PADV);
    uint16_t *sum4 = sum8 + plane_elems;
    const uint8_t *pix = frame->plane[0];
    if (start < 0) {
        memset(sum8 - (ptrdiff_t)OVIK_PADV * stride - OVIK_PADH, 0, (size_t)stride * sizeof(uint16_t));
        start = -OVIK_PADV;
    }
    if (b_end)
        end += OVIK_PADV - 8;
    for (int y = start; y < end; y++) {
        const uint8_t *p = pix + (ptrdiff_t)y * stride;
        uint16_t *row = sum8 + (ptrdiff_t)y * stride;
        uint16_t *next = row + stride;
        next[-31] = 0;
        for (int x = -30; x < stride - 32; x++)
            next[x] = (uint16_t)(next[x - 1] + p[x - 1] + row[x] - row[x - 1]);
        if (y >= -23) {
            const int u = y - 7;
            uint16_t *s8 = sum8 + (ptrdiff_t)u * stride;
            uint16_t *s4 = sum4 + (ptrdiff_t)u * stride;
            const ptrdiff_t r4 = 4 * (ptrdiff_t)stride, r8 = 8 * (ptrdiff_t)stride;
            for (int x = -31; x < stride - 40; x++) {
                s4[x] = (uint16_t)(s8[x + 4 + r4] - s8[x + 4] - s8[x + r4] + s8[x]);
                s8[x] = (uint16_t)(s8[x + 8 + r8] - s8[x + 8] - s8[x + r8] + s8[x]);
            }
        }
    }
}

void ovik_frame_init_lowres(ovik_encoder *h, ovik_frame *frame)
{
    uint8_t *src = frame->plane[0];
    const int stride = frame->i_stride[0];
    const int width = frame->i_width[0];
    const int lines = frame->i_lines[0];

    // One column right of and one row below the picture repeat the edge, so
    // the downscaler's extra reads see it.
    for (int y = 0; y < lines; y++)
        src[(ptrdiff_t)y * stride + width] = src[(ptrdiff_t)y * stride + width - 1];
    memcpy(src + (ptrdiff_t)lines * stride, src + (ptrdiff_t)(lines - 1) * stride, (size_t)width + 1);

    h->mc_ops.frame_init_lowres_core(src, frame->lowres[0], frame->lowres[1], frame->lowres[2], frame->lowres[3],
                                     stride, frame->i_stride_lowres, frame->i_width_lowres,
                                     frame->i_lines_lowres);
    ovik_frame_expand_border_lowres(frame);

    for (int i = 0; i < 18; i++)
        for (int j = 0; j < 18; j++)
            frame->i_lowres_cost[i][j] = -1;
    const int i_bframes = h->param.i_bframes;
    for (int i = 0; i <= i_bframes + 1 && i < 18; i++)
        for (int j = 0; j <= i_bframes + 1 && j < 18; j++)
            frame->i_row_cost[i][j][0] = -1;
    for (int l = 0; l < 1 + (i_bframes > 0); l++)
        for (int d = 0; d <= i_bframes && d < 17; d++)
            frame->lowres_motion[l][d][0][0] = 0x7FFF;
}

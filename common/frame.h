// Frames: the encoder's working pictures with their padded planes, half-pel,
// half-resolution and integral planes, per-macroblock arrays, look-ahead and
// rate-control costs, numbering, reference count and row synchronisation;
// NULL-terminated frame lists and the reference-counted pool of unused frames.
#pragma once
#include <pthread.h>

#include <cstdint>
#include <type_traits>

#include "ovik.h"

struct ovik_encoder;

// Padding around every full-pel luma plane: 32 columns left (and at least 32
// right), OVIK_PADV << b_interlaced rows above and below.
#define OVIK_PADH 32
#define OVIK_PADV 32

struct ovik_frame {
    // Numbering, set by the encoder core.
    int i_poc; // picture order count; -1 at creation
    int i_type; // frame type (0 automatic, IDR 1, I 2, P 3, B used as reference 4, B 5)
    int i_qpplus1; // forced QP plus one, 0 for none
    int64_t i_pts;
    int i_frame; // display-order number, -1 for a frame never used; sort key
    int i_frame_num; // frame_num it was coded with
    int b_reference_kept; // the reconstruction stays as a reference
    float f_qp_mean_rc; // mean QP chosen by rate control
    float f_qp_mean_aq; // the same with the adaptive-quantisation offsets

    // Geometry, fixed at creation.
    int i_plane; // 3
    int i_stride[3]; // bytes: luma, U, V
    int i_width[3]; // samples: luma width rounded up to 16, chroma half of it
    int i_lines[3]; // rows: luma height rounded up to 16 (32 interlaced), chroma half
    int i_stride_lowres;
    int i_width_lowres;
    int i_lines_lowres;
    int b_input; // holds an input picture only: no half-pel planes, no integral image

    uint8_t *plane[3]; // sample (0, 0) of each plane, inside its padding
    uint8_t *filtered[4]; // full-pel luma (== plane[0]), H, V, HV; null without subpel refinement
    uint8_t *lowres[4]; // half-resolution phases full, H, V, HV; null without look-ahead
    uint16_t *integral; // 8x8 box sums, the 4x4 ones a plane later; null without exhaustive search

    // Owning buffers: [0] luma (all four planes in one block), [1] U, [2] V,
    // [3] integral image. alloc_lowres[0] owns lowres[0..3]; swapping the
    // half-resolution planes between frames moves lowres and alloc_lowres together.
    void *alloc[4];
    void *alloc_lowres[4];

    // Per-macroblock data saved by the macroblock code, read through references.
    int8_t *mb_type; // one macroblock type per macroblock, raster order
    int16_t (*mv[2])[2]; // per list, one vector per 4x4 block (16 per macroblock); [1] only with B-frames
    int16_t (*lowres_motion[2][17])[2]; // per list and distance - 1, one vector per half-resolution 8x8 block
    int *lowres_motion_cost[2][17];
    int8_t *ref[2]; // per list, one reference index per 8x8 block (4 per macroblock)
    int i_ref[2]; // references per list it was coded with
    int i_ref_poc[2][16];
    int i_inv_ref_distance[16]; // per list-0 reference: (d / 2 + 256) / d, d the POC distance

    // Look-ahead and rate-control costs.
    int i_lowres_cost[18][18]; // by (b - p0, p1 - b); negative: not computed
    int i_lowres_cost_aq[18][18];
    int i_lowres_cost_coded;
    int i_intra_mb_count[18]; // by b - p0
    int *i_row_cost[18][18]; // per macroblock row; first entry -1: not computed
    int *i_row_cost_coded; // the i_row_cost array of the coded arrangement
    int *i_row_bits_coded; // per macroblock row
    int *i_row_qp_coded; // per macroblock row
    float *f_mb_qp_offset; // per macroblock, adaptive quantisation only
    int b_intra_cost_done; // i_mb_intra_cost is filled; cleared when the frame leaves the pool
    uint16_t *i_mb_intra_cost; // per macroblock
    uint16_t *i_mb_inv_qscale; // per macroblock, 1/256 units; adaptive quantisation with look-ahead only

    // Threads.
    int i_lines_done; // finished luma rows of the reconstruction; guarded by mutex; -1 at creation
    int i_reference_count; // holders of the frame; 0 while in the pool
    pthread_mutex_t mutex; // guards i_lines_done and rate control's estimate of a frame in flight
    pthread_cond_t cond; // signalled whenever i_lines_done is published
};

// Frame creation and release. ovik_frame_new returns null, after logging and
// releasing what it took, when an allocation fails or the picture size is too
// large for 32-bit geometry.
ovik_frame *ovik_frame_new(ovik_encoder *h);
// A frame for an input picture: the motion search never reads the half-pel
// planes or the integral image of the picture being coded, only those of
// its references, so an input frame has neither.
ovik_frame *ovik_frame_new_input(ovik_encoder *h);
void ovik_frame_delete(ovik_frame *frame); // null is ignored

// Copies the visible area of the picture (I420 or YV12, possibly flipped) and
// its type, forced QP and timestamp; 0, or -1 for an unknown colour space.
int ovik_frame_copy_picture(ovik_encoder *h, ovik_frame *frame, const ovik_picture *picture);

// NULL-terminated lists. None checks capacity: the caller keeps a free slot.
void ovik_frame_push(ovik_frame **list, ovik_frame *frame); // append
void ovik_frame_unshift(ovik_frame **list, ovik_frame *frame); // insert at the head
ovik_frame *ovik_frame_pop(ovik_frame **list); // remove the last; the list must not be empty
ovik_frame *ovik_frame_shift(ovik_frame **list); // remove the first; the list must not be empty
// Stable sort by display number, or with by_decoding_order by (type, display number).
void ovik_frame_sort(ovik_frame **list, int by_decoding_order);

// The pool of unused frames: push drops one reference and returns the frame to
// frames.unused when none is left; pop gives the frame pushed last (or a new
// one) with one reference, or null when a new frame cannot be made.
// Input frames have a pool of their own, frames.unused_input, so that no
// reconstruction is ever made from one and no input frame carries the
// reconstruction's planes; push returns a frame to the pool of its kind.
void ovik_frame_push_unused(ovik_encoder *h, ovik_frame *frame);
ovik_frame *ovik_frame_pop_unused(ovik_encoder *h);
ovik_frame *ovik_frame_pop_unused_input(ovik_encoder *h);

// Border expansion. The row forms pad what the filtering of macroblock row
// mb_y has made final; b_end on the call after the last row.
void ovik_frame_expand_border(ovik_encoder *h, ovik_frame *frame, int mb_y, int b_end);
void ovik_frame_expand_border_filtered(ovik_encoder *h, ovik_frame *frame, int mb_y, int b_end);
void ovik_frame_expand_border_lowres(ovik_frame *frame);
// Replicates the last visible column and row up to the coded size.
void ovik_frame_expand_border_mod16(ovik_encoder *h, ovik_frame *frame);

// Half-pel planes (and the integral image when the frame has one) of the rows
// that macroblock row mb_y has made final.
void ovik_frame_filter(ovik_encoder *h, ovik_frame *frame, int mb_y, int b_end);
// Half-resolution planes of an input frame, padded, and its look-ahead caches reset.
void ovik_frame_init_lowres(ovik_encoder *h, ovik_frame *frame);

// Row synchronisation between frame threads: publish the count of finished
// luma rows, and wait until at least i_rows are published.
void ovik_frame_cond_broadcast(ovik_frame *frame, int i_rows);
void ovik_frame_cond_wait(ovik_frame *frame, int i_rows);

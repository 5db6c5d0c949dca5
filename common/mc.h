// Motion-compensation primitives, reached through one table of operations per
// encoder context: quarter-pel luma and eighth-pel chroma prediction, plain and
// weighted averages, block and plane copies, the six-tap half-pel filter, the
// half-resolution downscaler, and two memory helpers and two prefetch hooks.
//
// All samples are unsigned 8-bit; strides are signed byte distances; widths
// and heights are in samples. Sources and destinations may start at any byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

// Quarter-pel luma prediction into a block. `src` holds the four planes of a
// reference in the order full-pel, H, V, HV, each already at the block's
// full-pel position; the vector is in quarter pels and may be negative.
typedef void (*ovik_mc_luma_t)(uint8_t *dst, int i_dst_stride, uint8_t *const src[4], int i_src_stride,
                               int mvx, int mvy, int i_width, int i_height);
// The same, but without a copy when one plane already holds the prediction
// (mvx and mvy both even): then the plane stride is stored through
// `i_dst_stride` and the plane pointer is returned. Otherwise the average is
// written into dst with the stride found behind `i_dst_stride`, and dst is
// returned. Widths up to 20 are passed.
typedef uint8_t *(*ovik_mc_get_ref_t)(uint8_t *dst, int *i_dst_stride, uint8_t *const src[4], int i_src_stride,
                                      int mvx, int mvy, int i_width, int i_height);
// Eighth-pel chroma prediction (the vector in eighth pels of chroma): reads
// (width + 1) x (height + 1) source samples, also at a zero fraction.
typedef void (*ovik_mc_chroma_t)(uint8_t *dst, int i_dst_stride, const uint8_t *src, int i_src_stride, int mvx,
                                 int mvy, int i_width, int i_height);
// Average of two predictions of a fixed block size: weight 32 is the rounded
// mean, any other weight w gives clip((src1 * w + src2 * (64 - w) + 32) >> 6);
// w may lie outside 0..64.
typedef void (*ovik_mc_avg_t)(uint8_t *dst, int i_dst_stride, const uint8_t *src1, int i_src1_stride,
                              const uint8_t *src2, int i_src2_stride, int i_weight);
// Block copy of a fixed width (16, 8 or 4) and the given number of rows.
typedef void (*ovik_mc_copy_t)(uint8_t *dst, int i_dst_stride, const uint8_t *src, int i_src_stride,
                               int i_height);
// Copy of any area; either stride may be negative (a flipped copy).
typedef void (*ovik_mc_plane_copy_t)(uint8_t *dst, int i_dst_stride, const uint8_t *src, int i_src_stride,
                                     int i_width, int i_height);
// Half-pel planes of an area: the four pointers address the same sample in
// their planes, which share one stride. Reads source rows -2 to height + 2 and
// columns -2 to width + 2; writes the H and HV planes over the area and the V
// plane from column -2 to column width + 2.
typedef void (*ovik_mc_hpel_filter_t)(uint8_t *dsth, uint8_t *dstv, uint8_t *dstc, const uint8_t *src,
                                      int i_stride, int i_width, int i_height);
typedef void (*ovik_mc_prefetch_fenc_t)(const uint8_t *pix_y, int i_stride_y, const uint8_t *pix_uv,
                                        int i_stride_uv, int mb_x);
typedef void (*ovik_mc_prefetch_ref_t)(const uint8_t *pix, int i_stride, int i_parity);
typedef void *(*ovik_mc_memcpy_t)(void *dst, const void *src, size_t n);
typedef void (*ovik_mc_memzero_t)(void *dst, int n);
// Four half-resolution planes (phases full, H, V, HV) of width x height
// samples from the source at twice the size; reads one column right of and
// one row below the 2 x width by 2 x height source area.
typedef void (*ovik_mc_lowres_core_t)(const uint8_t *src0, uint8_t *dst0, uint8_t *dsth, uint8_t *dstv,
                                      uint8_t *dstc, int i_src_stride, int i_dst_stride, int i_width,
                                      int i_height);

struct ovik_mc_functions {
    ovik_mc_luma_t mc_luma;
    ovik_mc_get_ref_t get_ref;
    ovik_mc_chroma_t mc_chroma;

    // By partition size index (PIXEL_16x16 .. PIXEL_4x4), then 4x2, 2x4, 2x2:
    // a luma block of size index i is averaged with avg[i], its chroma blocks
    // with avg[i + 3].
    ovik_mc_avg_t avg[10];

    // By partition size index: only [PIXEL_16x16], [PIXEL_8x8] and [PIXEL_4x4]
    // are filled (widths 16, 8, 4); the others stay null.
    ovik_mc_copy_t copy[7];
    // The 16-wide copy again, for sources inside frame planes (any alignment).
    ovik_mc_copy_t copy_16x16_any;
    ovik_mc_plane_copy_t plane_copy;

    ovik_mc_hpel_filter_t hpel_filter;

    // Hooks that do nothing in every build so far.
    ovik_mc_prefetch_fenc_t prefetch_fenc;
    ovik_mc_prefetch_ref_t prefetch_ref;

    // Plain memcpy, and zeroing of n bytes.
    ovik_mc_memcpy_t memcpy_aligned;
    ovik_mc_memzero_t memzero_aligned;

    ovik_mc_lowres_core_t frame_init_lowres_core;
};
static_assert(std::is_trivially_copyable_v<ovik_mc_functions>);

// Fills every slot with the portable functions (copy[1], [2], [4], [5] are
// left as they are: null in a zeroed context); then, where the build and the
// CPU allow, the processor-specific variants. Cannot fail.
void ovik_mc_init(uint32_t cpu, ovik_mc_functions *pf);

// Partition size index of a block [height][width], both in 4x4 blocks (1, 2
// or 4); other entries are 0xFF and never used.
extern const uint8_t ovik_size2pixel[5][5];

// Plane and block indices of the quarter-pel rule, by 4 * (mvy & 3) + (mvx & 3):
// the plane of the first sample, and of the second one (read only when the
// vector's x or y is odd). Planes: 0 full-pel, 1 H, 2 V, 3 HV.
extern const uint8_t ovik_hpel_ref0[16];
extern const uint8_t ovik_hpel_ref1[16];

// The portable members, named for the tests and the processor-specific inits.
void ovik_mc_luma(uint8_t *dst, int i_dst_stride, uint8_t *const src[4], int i_src_stride, int mvx, int mvy,
                  int i_width, int i_height);
uint8_t *ovik_mc_get_ref(uint8_t *dst, int *i_dst_stride, uint8_t *const src[4], int i_src_stride, int mvx,
                         int mvy, int i_width, int i_height);
void ovik_mc_chroma(uint8_t *dst, int i_dst_stride, const uint8_t *src, int i_src_stride, int mvx, int mvy,
                    int i_width, int i_height);
void ovik_hpel_filter(uint8_t *dsth, uint8_t *dstv, uint8_t *dstc, const uint8_t *src, int i_stride,
                      int i_width, int i_height);
void ovik_frame_init_lowres_core(const uint8_t *src0, uint8_t *dst0, uint8_t *dsth, uint8_t *dstv,
                                 uint8_t *dstc, int i_src_stride, int i_dst_stride, int i_width, int i_height);

#if HAVE_ALTIVEC
void ovik_mc_init_altivec(ovik_mc_functions *pf);
#endif

// Block metrics of 8-bit samples, reached through one table of operations per
// encoder context: SAD, SSD, SATD, SA8D and their multi-candidate forms,
// variance, Hadamard AC energy, the SSIM partial sums and the candidate
// filters of the exhaustive motion search.
#pragma once
#include <cstdint>
#include <type_traits>

// Partition size index: indexes every per-size table of the encoder.
enum {
    PIXEL_16x16 = 0,
    PIXEL_16x8 = 1,
    PIXEL_8x16 = 2,
    PIXEL_8x8 = 3,
    PIXEL_8x4 = 4,
    PIXEL_4x8 = 5,
    PIXEL_4x4 = 6,
};

// Width and height in samples, by partition size index.
struct ovik_pixel_dim {
    uint8_t w;
    uint8_t h;
};
extern const ovik_pixel_dim ovik_pixel_size[7];

// Block compare: symmetric in its two blocks; any alignment of either.
typedef int (*ovik_pixel_cmp_t)(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
// Multi-candidate compares: the source block has rows 16 bytes apart; the
// candidates share one stride; results[k] is the metric of candidate k.
typedef void (*ovik_pixel_cmp_x3_t)(const uint8_t *src, const uint8_t *cand0, const uint8_t *cand1,
                                    const uint8_t *cand2, int stride, int results[3]);
typedef void (*ovik_pixel_cmp_x4_t)(const uint8_t *src, const uint8_t *cand0, const uint8_t *cand1,
                                    const uint8_t *cand2, const uint8_t *cand3, int stride, int results[4]);
// Variance: sum of squares minus squared sum over the sample count; the
// sample sum is stored through `sum`.
typedef uint32_t (*ovik_pixel_var_t)(const uint8_t *pix, int stride, uint32_t *sum);
// AC energy: 8x8 Hadamard AC sum / 4 in the high half, 4x4 AC sum / 2 in the low.
typedef uint64_t (*ovik_pixel_hadamard_ac_t)(const uint8_t *pix, int stride);
typedef void (*ovik_pixel_ssim_core_t)(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2,
                                       int sums[2][4]);
typedef float (*ovik_pixel_ssim_end_t)(const int sum0[][4], const int sum1[][4], int count);
// Candidate filter: writes the indices i (increasing) whose lower bound on the
// SAD plus mv_cost[i] is below threshold; returns how many it wrote.
typedef int (*ovik_pixel_ads_t)(const int dc[4], const uint16_t *sums, int delta, const uint16_t *mv_cost,
                                int16_t *list, int count, int threshold);
// Three intra modes predicted into fdec (rows 32 bytes apart) and compared with
// fenc (rows 16 bytes apart). No build fills these yet: callers test for null
// and then predict and compare mode by mode.
typedef void (*ovik_pixel_intra_x3_t)(const uint8_t *fenc, uint8_t *fdec, int results[3]);
typedef void (*ovik_pixel_intra8x8_x3_t)(const uint8_t *fenc, uint8_t *fdec, const uint8_t edge[33],
                                         int results[3]);

struct ovik_pixel_functions {
    // Filled by ovik_pixel_init (the processor-specific init may replace some).
    ovik_pixel_cmp_t sad[7];
    ovik_pixel_cmp_t ssd[7];
    ovik_pixel_cmp_t satd[7];
    ovik_pixel_cmp_t sa8d[4];

    // Chosen by the encoder's compare selection from the metrics above.
    ovik_pixel_cmp_t mbcmp[7];
    ovik_pixel_cmp_t subpel_cmp[7];
    ovik_pixel_cmp_t fullpel_cmp[7];
    ovik_pixel_cmp_x3_t fullpel_cmp_x3[7];
    ovik_pixel_cmp_x4_t fullpel_cmp_x4[7];

    // Always the portable SAD functions, whatever the CPU.
    ovik_pixel_cmp_t mbcmp_sad[7];
    ovik_pixel_var_t var[4];  // [0] 16x16 and [3] 8x8 only
    ovik_pixel_hadamard_ac_t hadamard_ac[4];
    ovik_pixel_ssim_core_t ssim_4x4x2_core;
    ovik_pixel_ssim_end_t ssim_end4;

    ovik_pixel_cmp_x3_t sad_x3[7];
    ovik_pixel_cmp_x4_t sad_x4[7];
    ovik_pixel_cmp_x3_t satd_x3[7];
    ovik_pixel_cmp_x4_t satd_x4[7];

    ovik_pixel_ads_t ads[7];

    // Three-mode intra compares (empty in every build so far); intra_cmp_x3_16x16
    // is chosen by the compare selection from the SAD or SATD one.
    ovik_pixel_intra_x3_t intra_cmp_x3_16x16;
    ovik_pixel_intra_x3_t intra_satd_x3_16x16;
    ovik_pixel_intra_x3_t intra_sad_x3_16x16;
    ovik_pixel_intra_x3_t intra_satd_x3_8x8c;
    ovik_pixel_intra_x3_t intra_sad_x3_8x8c;
    ovik_pixel_intra_x3_t intra_satd_x3_4x4;
    ovik_pixel_intra_x3_t intra_sad_x3_4x4;
    ovik_pixel_intra8x8_x3_t intra_sa8d_x3_8x8;
    ovik_pixel_intra8x8_x3_t intra_sad_x3_8x8;
};
static_assert(std::is_trivially_copyable_v<ovik_pixel_functions>);

// Fills every slot with the portable functions (the compare arrays and the
// intra three-mode slots stay null). Cannot fail.
void ovik_pixel_init(uint32_t cpu, ovik_pixel_functions *pf);

// Whole-area metrics of the per-row statistics, tiled through the table.
// Sum of squared differences over any width and height.
int64_t ovik_pixel_ssd_wxh(const ovik_pixel_functions *pf, const uint8_t *pix1, int stride1,
                           const uint8_t *pix2, int stride2, int width, int height);
// Sum of the SSIM values of the (W - 1) * (H - 1) overlapping 8x8 windows,
// W = width / 4, H = height / 4; the caller divides by the window count. With
// W odd, both planes must be readable 4 samples beyond the right edge.
// Returns 0 when its scratch cannot be allocated.
float ovik_pixel_ssim_wxh(const ovik_pixel_functions *pf, const uint8_t *pix1, int stride1,
                          const uint8_t *pix2, int stride2, int width, int height);

// The portable members, named for the tests and the processor-specific inits.
#define OVIK_PIXEL_DECLARE_SIZE(name)                                                                      \
    int ovik_pixel_##name##_16x16(const uint8_t *, int, const uint8_t *, int);                             \
    int ovik_pixel_##name##_16x8(const uint8_t *, int, const uint8_t *, int);                              \
    int ovik_pixel_##name##_8x16(const uint8_t *, int, const uint8_t *, int);                              \
    int ovik_pixel_##name##_8x8(const uint8_t *, int, const uint8_t *, int);
OVIK_PIXEL_DECLARE_SIZE(sad)
OVIK_PIXEL_DECLARE_SIZE(ssd)
OVIK_PIXEL_DECLARE_SIZE(satd)
OVIK_PIXEL_DECLARE_SIZE(sa8d)
#undef OVIK_PIXEL_DECLARE_SIZE
#define OVIK_PIXEL_DECLARE_SMALL(name)                                                                     \
    int ovik_pixel_##name##_8x4(const uint8_t *, int, const uint8_t *, int);                               \
    int ovik_pixel_##name##_4x8(const uint8_t *, int, const uint8_t *, int);                               \
    int ovik_pixel_##name##_4x4(const uint8_t *, int, const uint8_t *, int);
OVIK_PIXEL_DECLARE_SMALL(sad)
OVIK_PIXEL_DECLARE_SMALL(ssd)
OVIK_PIXEL_DECLARE_SMALL(satd)
#undef OVIK_PIXEL_DECLARE_SMALL

uint32_t ovik_pixel_var_16x16(const uint8_t *pix, int stride, uint32_t *sum);
uint32_t ovik_pixel_var_8x8(const uint8_t *pix, int stride, uint32_t *sum);
uint64_t ovik_pixel_hadamard_ac_16x16(const uint8_t *pix, int stride);
uint64_t ovik_pixel_hadamard_ac_16x8(const uint8_t *pix, int stride);
uint64_t ovik_pixel_hadamard_ac_8x16(const uint8_t *pix, int stride);
uint64_t ovik_pixel_hadamard_ac_8x8(const uint8_t *pix, int stride);
int ovik_pixel_ads4(const int dc[4], const uint16_t *sums, int delta, const uint16_t *mv_cost, int16_t *list,
                    int count, int threshold);
int ovik_pixel_ads2(const int dc[4], const uint16_t *sums, int delta, const uint16_t *mv_cost, int16_t *list,
                    int count, int threshold);
int ovik_pixel_ads1(const int dc[4], const uint16_t *sums, int delta, const uint16_t *mv_cost, int16_t *list,
                    int count, int threshold);

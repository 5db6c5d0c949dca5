// Motion search: the record one search works on, the integer-pel searches
// (diamond, hexagon, uneven multi-hexagon, exhaustive and Hadamard
// exhaustive with successive elimination) and the subpel and bidirectional
// refinements.
//
// Vectors are quarter-pel (x, y) pairs unless a name says full pels. Costs
// are a block metric plus lambda-weighted vector bits; a candidate replaces
// the best only when strictly cheaper, so among equal costs the one scored
// first wins.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

struct ovik_encoder;

// One search of one block against one reference.
//
// The SPU program of ovik-spe copies this record in by DMA and writes all of
// it back, so its layout is fixed: with 32-bit addresses (the only targets
// with SPEs) it is 80 bytes; on a 64-bit host the pointers widen and the
// same order gives 128 bytes. The asserts below pin both.
struct alignas(16) ovik_me {
    // Filled by the analysis.
    int32_t i_pixel; // PIXEL_16x16 .. PIXEL_4x4
    const int16_t *p_cost_mv; // centre of the vector-cost table: entry d prices a difference of d quarter pels
    int32_t i_ref_cost; // lambda-weighted bits of the reference index
    int32_t i_ref; // reference index searched
    uint8_t *p_fref[6]; // the reference at the block: full-pel, H, V, HV luma, then Cb, Cr
    uint8_t *p_fenc[3]; // the source block in the encode cache (rows 16 apart): Y, Cb, Cr
    uint16_t *integral; // 8x8 box sums of the reference at the block (exhaustive searches)
    int32_t i_stride[2]; // luma, chroma plane strides
    int16_t mvp[2]; // predicted vector

    // Written by the search.
    int32_t cost_mv; // vector cost of mv against mvp
    int32_t cost; // metric plus vector cost of mv
    int16_t mv[2]; // result
};
static_assert(std::is_trivially_copyable_v<ovik_me>, "copied whole between the analysis and the SPEs");
static_assert(std::is_standard_layout_v<ovik_me>);
namespace ovik_me_layout {
constexpr size_t P = sizeof(void *);
static_assert(sizeof(const int16_t *) == P && sizeof(uint8_t *) == P && sizeof(uint16_t *) == P);
static_assert(offsetof(ovik_me, i_pixel) == 0);
static_assert(offsetof(ovik_me, p_cost_mv) == P);
static_assert(offsetof(ovik_me, i_ref_cost) == 2 * P);
static_assert(offsetof(ovik_me, i_ref) == 2 * P + 4);
static_assert(offsetof(ovik_me, p_fref) == 2 * P + 8);
static_assert(offsetof(ovik_me, p_fenc) == 8 * P + 8);
static_assert(offsetof(ovik_me, integral) == 11 * P + 8);
static_assert(offsetof(ovik_me, i_stride) == 12 * P + 8);
static_assert(offsetof(ovik_me, mvp) == 12 * P + 16);
static_assert(offsetof(ovik_me, cost_mv) == 12 * P + 20);
static_assert(offsetof(ovik_me, cost) == 12 * P + 24);
static_assert(offsetof(ovik_me, mv) == 12 * P + 28);
static_assert(sizeof(ovik_me) == 12 * P + 32 && alignof(ovik_me) == 16);
static_assert(P != 4 || (sizeof(ovik_me) == 80 && offsetof(ovik_me, p_fenc) == 40 && offsetof(ovik_me, mv) == 76));
} // namespace ovik_me_layout

// Iteration counts of the subpel refinement by subpel level (0..9): half-pel
// and quarter-pel steps of ovik_me_refine_qpel, then those run after the
// integer search.
extern const int32_t ovik_subpel_iterations[10][4];

// Shift that scales a 16x16 cost to the block size: 0 for 16x16 .. 4 for 4x4.
extern const int32_t ovik_pixel_size_shift[7];

// Finds the best vector of m's block: predictors (the clipped mvp and the
// i_mvc candidates of mvc, which may be 0) and the zero vector, the integer
// search of mb.i_me, then the subpel refinement of mb.i_subme. Writes mv,
// cost and cost_mv of m; nothing else. p_halfpel_thresh, when not null, is
// the half-pel early-exit threshold shared by the references of one block.
void ovik_me_search_ref(ovik_encoder *h, ovik_me *m, int16_t (*mvc)[2], int i_mvc, int *p_halfpel_thresh);

// Half-pel then quarter-pel diamonds around m->mv (at most hcount and qcount
// steps); with qflag the quarter-pel steps may go back where they came from
// and the half-pel result is not measured again. Writes mv, cost and, unless
// the early exit against *p_halfpel_thresh returns first, cost_mv. Also
// called by the SPE hand-off after an offloaded full-pel search.
void ovik_me_refine_subpel(ovik_encoder *h, ovik_me *m, int hcount, int qcount, int *p_halfpel_thresh,
                           int qflag);

// Quarter-pel refinement of a chosen partition, by the first two columns of
// ovik_subpel_iterations; in P slices a block of 8x8 or more first takes its
// reference cost off m->cost.
void ovik_me_refine_qpel(ovik_encoder *h, ovik_me *m);

// Joint refinement of the two vectors of a bi-predicted partition (m0 list
// 0, m1 list 1, one block size), scored by mbcmp of the weighted average
// (i_weight: list-0 weight in 64ths, 32 the plain mean). Writes only mv of
// m0 and m1.
void ovik_me_refine_bidir_satd(ovik_encoder *h, ovik_me *m0, ovik_me *m1, int i_weight);

// The same refinement priced by rate-distortion cost: the pairs whose metric
// score lies within 17/16 of the best so far are written into the vector
// caches of both lists at partition i8 (its 8x8 block index) and encoded;
// the least RD cost wins. Leaves the last pair tried in the caches.
void ovik_me_refine_bidir_rd(ovik_encoder *h, ovik_me *m0, ovik_me *m1, int i_weight, int i8, int i_lambda2);

// Quarter-pel refinement of partition m (first 4x4 block i4, list i_list)
// by RD cost: the predictor, a hexagon with its steps and the eight
// neighbours, each encoded where its metric score lies within 17/16 of the
// best of its step. Writes mv and cost (the RD cost; on 16x16 m->cost must
// arrive as the RD cost of m->mv as the macroblock state stands, and only a
// cheaper candidate replaces it), and the partition's vectors and vector
// differences into the caches of i_list.
void ovik_me_refine_qpel_rd(ovik_encoder *h, ovik_me *m, int i_lambda2, int i4, int i_list);

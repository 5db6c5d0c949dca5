// The macroblock mode decision: the analysis record that one decision works
// on, its lambdas and vector-cost tables, the driver the slice writer calls
// once per macroblock, and the intra search (analyse_intra.cpp).
//
// Costs are plain int sums of a block metric (SATD, or SAD when the compare
// selection chose it) and lambda-weighted bit estimates. A candidate replaces
// the best only when strictly cheaper, so among equal costs the one scored
// first wins everywhere.
#pragma once
#include <cstdint>

#include "common/common.h"
#include "encoder/me.h"

// A cost that was not computed or is not allowed; every real cost is below it.
constexpr int COST_UNTRIED = 1 << 28;
// The same for 64-bit rate-distortion costs.
constexpr uint64_t COST_UNTRIED64 = 1ull << 60;
// Size of an I_PCM macroblock in bits, as priced against its zero distortion.
constexpr int OVIK_PCM_COST_BITS = 3088;

// Lambda of SATD-domain costs and of SSD-domain costs (8 fraction bits), by QP.
extern const int32_t ovik_lambda_tab[52];
extern const int32_t ovik_lambda2_tab[52];

// Per-list results of the inter searches: a search record per partition
// and sub-block, and the costs of the partitionings.
struct alignas(16) ovik_analysis_list {
    int i_ref; // B: reference index of the best 16x16 search of this list
    int i_rd16x16; // RD cost of the 16x16 partition
    ovik_me me16x16; // best 16x16 search over the references
    int i_cost8x8; // cost of the 8x8 partitioning
    int16_t mvc[32][5][2]; // per reference: [0] the 16x16 result, [1..4] the 8x8 results
    ovik_me me8x8[4];
    int i_cost4x4[4]; // per 8x8: its four 4x4 sub-blocks
    ovik_me me4x4[4][4];
    int i_cost8x4[4];
    ovik_me me8x4[4][2];
    int i_cost4x8[4];
    ovik_me me4x8[4][2];
    int i_cost16x8;
    ovik_me me16x8[2];
    int i_cost8x16;
    ovik_me me8x16[2];
};

// The record of one macroblock's decision: a local of ovik_macroblock_analyse,
// passed to every analysis step. Nothing of it outlives the macroblock.
struct ovik_analysis {
    int i_lambda; // ovik_lambda_tab[i_qp]
    int i_lambda2; // ovik_lambda2_tab[i_qp]
    int i_qp;
    const int16_t *p_cost_mv; // centre of the vector-cost table of i_qp; null until loaded
    int i_rd_level; // 0 none, 1 RD mode decision, 2 and RD refinement

    int b_fast_intra; // intra is unlikely: the intra search may stop early
    int b_early_pskip; // the 16x16 P search may end the macroblock as P_SKIP

    // Intra candidates. Mode numbers are those of the predictor tables.
    int i_cost_i16x16;
    int i_cost_i16x16_mode[7];
    int i_mode_i16x16;
    int i_cost_i8x8;
    int i_cost_i8x8_mode[12][4]; // [mode][8x8 block]
    int i_mode_i8x8[4];
    int i_cost_i4x4;
    int i_mode_i4x4[16];
    int i_cost_pcm;
    int i_cost_chroma;
    int i_cost_chroma_mode[4]; // by place in the candidate list, not by mode
    int i_mode_chroma;

    ovik_analysis_list l0, l1;

    // B slices.
    int i_cost_bi16x16;
    int i_cost_direct16x16;
    int i_cost_bi8x8;
    int i_cost_direct8x8[4];
    int i_cost_bi16x8;
    int i_cost_bi8x16;
    int i_rd_bi16x16;
    int i_rd_direct16x16;
    int i_rd_bi16x8;
    int i_rd_bi8x16;
    int i_rd_bi8x8;
    int i_part_16x8[2]; // SUB_L0_8x8, SUB_L1_8x8 or SUB_BI_8x8 per half
    int i_part_8x16[2];
    int i_type_16x8;
    int i_type_8x16;
    int b_direct_available;
};
static_assert(std::is_trivially_copyable_v<ovik_analysis>);

// ---- Set-up ----
// Fills a for the current macroblock at QP qp (mb.i_qp final) and sets the
// macroblock-state flags of the decision; in P and B slices also the vector
// limits (waiting, with frame threads, for the reference rows they reach).
void ovik_analysis_init(ovik_encoder *h, ovik_analysis *a, int qp);

// Vector-cost tables, shared by every context and frame thread, built once
// per QP and never freed. Entry d (d = -16384..16384, quarter pels) of the
// table of qp is lambda times the length of the signed Exp-Golomb code of d.
// Returns the centre of the table, building it on first use; null after
// logging when it cannot be allocated. Safe to call from any thread.
const int16_t *ovik_cost_mv_table(ovik_encoder *h, int qp);
// Full-pel views of the same costs for the exhaustive searches: entry j
// (j = -4096..4095) of phase k (0..3) is entry 4j + k of the table above.
// Built on first use like it; null after logging on allocation failure.
const int16_t *ovik_cost_mv_fpel_table(ovik_encoder *h, int qp, int k);
// Makes sure the tables of a->i_qp exist (the full-pel ones too with an
// exhaustive search method) and points a->p_cost_mv at the quarter-pel one;
// 0, or -1 after logging when a table cannot be allocated.
int ovik_analysis_load_costs(ovik_encoder *h, ovik_analysis *a);

// The psy caches of the source macroblock (only used with RD), and the
// source transforms of psy trellis.
void ovik_analysis_cache_psy(ovik_encoder *h);
void ovik_analysis_psy_trellis_init(ovik_encoder *h, int b_both);

// ---- Driver ----
// Decides the current macroblock (cache loaded): afterwards the macroblock
// state holds its type, partitions, references, vectors, intra modes and
// transform size, and the caches the matching entries.
void ovik_macroblock_analyse(ovik_encoder *h);
// The type of an I-slice decision from the candidate costs: I_16x16, I_4x4
// when strictly cheaper, I_8x8 when strictly cheaper still, then I_PCM when
// strictly cheaper than the best of them.
int ovik_intra_type_decide(const ovik_analysis *a);
// Writes the decision of mb.i_type (and its partitions) from a into the
// caches; with frame threads it may turn an inter decision whose vectors
// reach unfinished reference rows into I_16x16.
void ovik_analyse_update_cache(ovik_encoder *h, ovik_analysis *a);

// ---- Intra search (analyse_intra.cpp) ----
// Luma: 16x16, then 8x8 and 4x4 as the partition flags allow, pruned against
// i_cost_inter (COST_UNTRIED in I slices). Chosen blocks of the 8x8 and 4x4
// stages are encoded as the search goes, so later blocks predict from them.
void ovik_mb_analyse_intra(ovik_encoder *h, ovik_analysis *a, int i_cost_inter);
// Chroma, once per macroblock (later calls return at once); sets
// mb.i_chroma_pred_mode.
void ovik_mb_analyse_intra_chroma(ovik_encoder *h, ovik_analysis *a);

// RD pricing (analyse_intra_rd.cpp): the RD cost of the 16x16, 4x4 and 8x8
// candidates whose search cost is within i_thresh replaces that cost (the
// others become COST_UNTRIED); the refinement re-decides the modes of the
// chosen type (mb.i_type) block by block by RD cost, then the chroma mode.
void ovik_intra_rd(ovik_encoder *h, ovik_analysis *a, int i_thresh);
void ovik_intra_rd_refine(ovik_encoder *h, ovik_analysis *a);

// Candidate modes by neighbour bits (NB_*), in the order they are tried;
// returns how many were written.
int ovik_intra_modes_16x16(unsigned int i_neighbor, int modes[4]);
int ovik_intra_modes_chroma(unsigned int i_neighbor, int modes[4]);
int ovik_intra_modes_4x4(unsigned int i_neighbor, int modes[9]);

// ---- P macroblocks (analyse_p.cpp) ----
// The P path of the driver: early skip, searches, quarter-pel refinement of
// the winner (with RD: the RD comparison, the transform size and intra by RD
// cost, and the RD refinement of the winner) and the comparison with intra;
// leaves the decision in
// mb.i_type and the partitions. Returns 1 when the macroblock ended as
// P_SKIP inside the 16x16 search (the decision is then written into the
// caches and the closing steps are skipped), else 0.
int ovik_mb_analyse_p(ovik_encoder *h, ovik_analysis *a);
// The searches, each leaving its results in a->l0 and the vectors (and
// references) it chose in the caches, as the later predictors need them.
void ovik_mb_analyse_inter_p16x16(ovik_encoder *h, ovik_analysis *a);
void ovik_mb_analyse_inter_p8x8(ovik_encoder *h, ovik_analysis *a);
void ovik_mb_analyse_inter_p8x8_mixed_ref(ovik_encoder *h, ovik_analysis *a);
void ovik_mb_analyse_inter_p16x8(ovik_encoder *h, ovik_analysis *a);
void ovik_mb_analyse_inter_p8x16(ovik_encoder *h, ovik_analysis *a);
void ovik_mb_analyse_inter_p4x4(ovik_encoder *h, ovik_analysis *a, int i8x8);
void ovik_mb_analyse_inter_p8x4(ovik_encoder *h, ovik_analysis *a, int i8x8);
void ovik_mb_analyse_inter_p4x8(ovik_encoder *h, ovik_analysis *a, int i8x8);
// Chroma cost of the sub-blocks of size s (PIXEL_4x4, _8x4, _4x8) of one
// 8x8 with their vectors, predicted from the reference planes p_fref.
int ovik_mb_analyse_inter_p4x4_chroma(ovik_encoder *h, ovik_analysis *a, uint8_t *const p_fref[6], int i8x8, int s);
// The vectors of 8x8 block i by its sub-partition into the vector cache.
void ovik_mb_cache_mv_p8x8(ovik_encoder *h, ovik_analysis *a, int i);
// RD comparison of the P candidates within reach of i_satd (16x16 within
// 3/2, the others within 5/4): their RD costs replace l0.me16x16.cost,
// i_cost16x8, i_cost8x16 and i_cost8x8 (COST_UNTRIED when out of reach);
// each 8x8 keeps the sub-partition of least RD cost among those within 5/4
// of its best search cost.
void ovik_mb_analyse_p_rd(ovik_encoder *h, ovik_analysis *a, int i_satd);

// ---- B macroblocks (analyse_b.cpp) ----
// The B path of the driver: direct prediction and the skip decision, the
// searches, quarter-pel refinement of the winner (with RD: the RD choice),
// the comparison with intra, the bi-predicted refinement and at RD level 2
// the RD refinement of the winner's vectors; leaves the decision in mb.i_type and the
// partitions. Returns 1 when the macroblock ended as B_SKIP after the early
// RD comparison (the decision is then written into the caches and the
// closing steps are skipped), else 0.
int ovik_mb_analyse_b(ovik_encoder *h, ovik_analysis *a);
// Direct costs from the direct prediction in the reconstruction scratch.
void ovik_mb_analyse_inter_direct(ovik_encoder *h, ovik_analysis *a);
// The searches, each leaving its results in a->l0 and a->l1 and the
// references and vectors it chose in the caches for the later predictors.
void ovik_mb_analyse_inter_b16x16(ovik_encoder *h, ovik_analysis *a);
void ovik_mb_analyse_inter_b8x8(ovik_encoder *h, ovik_analysis *a);
void ovik_mb_analyse_inter_b16x8(ovik_encoder *h, ovik_analysis *a);
void ovik_mb_analyse_inter_b8x16(ovik_encoder *h, ovik_analysis *a);
// RD costs of the candidates whose SATD cost lies within reach of
// i_satd_inter (17/16, 18/16 with psy RD); costs already computed are kept.
void ovik_mb_analyse_b_rd(ovik_encoder *h, ovik_analysis *a, int i_satd_inter);
// Joint SATD refinement of both vectors of the bi-predicted parts of the
// decision.
void ovik_refine_bidir(ovik_encoder *h, ovik_analysis *a);
// The caches of a B decision (B_DIRECT .. B_SKIP) from the record.
void ovik_mb_cache_b(ovik_encoder *h, ovik_analysis *a);

// Type bits (in lambdas) of the two-part B types, by macroblock type.
extern const int32_t ovik_mb_b16x8_cost_table[OVIK_MB_TYPE_COUNT];
// The two-part B type of halves coded as SUB_L0_8x8, SUB_L1_8x8 or
// SUB_BI_8x8: B_L0_L0 .. B_BI_BI.
constexpr int ovik_mb_b_pair_type(int p0, int p1) { return B_L0_L0 + 3 * (p0 >> 2) + (p1 >> 2); }

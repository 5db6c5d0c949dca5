// Binary arithmetic coder of CABAC slices, its context initialisation and the
// read-only state tables shared with the bit-counting writers, the trellis and
// the CABAC size tables of the analysis.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

struct ovik_encoder;

// Number of context indices of 4:2:0 frame and field coding (ctxIdx 0..459).
constexpr int OVIK_CABAC_CONTEXTS = 460;

// One coder. The registers and pointers matter only for real coding; the
// bit-counting copies used by rate-distortion carry just the 16-byte aligned
// tail (`i_bits_q8` and `state`, OVIK_CABAC_TAIL_SIZE bytes), copied with the
// aligned copy primitive of the motion-compensation table.
struct alignas(16) ovik_cabac
{
    // Lowest 10 bits: low end of the coding interval. Above them: `i_pending`
    // finished code bits not yet taken out, and above those at most one carry.
    int32_t i_low;
    int32_t i_range;       // 9 bits: 256..510 between operations, 510 after init
    int32_t i_pending;     // finished code bits held in i_low: -1..7; -1 after init
    int32_t i_outstanding; // 0xFF bytes held back because a later carry may change them

    uint8_t *p_start; // first byte of this slice's CABAC data
    uint8_t *p;       // next byte to write
    uint8_t *p_end;   // end of the buffer: kept for the caller, never tested here

    // Cost in 1/256 bit added by the counting mode; the coding operations
    // neither read nor write it.
    alignas(16) int32_t i_bits_q8;
    // Per ctxIdx the 128-state index s: below 64 the most probable symbol is 0
    // and pStateIdx is 63 - s, from 64 on it is 1 and pStateIdx is s - 64.
    // The most probable symbol is s >> 6.
    uint8_t state[OVIK_CABAC_CONTEXTS];
};

constexpr int OVIK_CABAC_TAIL_SIZE = 4 + OVIK_CABAC_CONTEXTS; // 464, a multiple of 16
static_assert(std::is_trivially_copyable_v<ovik_cabac>);
static_assert(offsetof(ovik_cabac, i_bits_q8) % 16 == 0);
static_assert(offsetof(ovik_cabac, state) == offsetof(ovik_cabac, i_bits_q8) + 4);
static_assert(sizeof(ovik_cabac) - offsetof(ovik_cabac, i_bits_q8) == OVIK_CABAC_TAIL_SIZE);

// Read-only tables, generated from the standard's tables by
// tools/gen_cabac_tables.py into common/cabac_tables.h.
// Row s holds the LPS range of pStateIdx(s), column (i_range >> 6) & 3.
extern const uint8_t ovik_cabac_range_lps[128][4];
// Next 128-state index after coding bin 0 or bin 1 (the MPS flip of
// pStateIdx 0 included: 63 with bin 1 goes to 64, 64 with bin 0 to 63).
extern const uint8_t ovik_cabac_transition[128][2];
// Left shift that renormalises a range r, indexed by r >> 3.
extern const uint8_t ovik_cabac_renorm_shift[64];
// Cost in 1/256 bit of coding bin b in state s.
extern const uint16_t ovik_cabac_entropy[128][2];
// (m, n) per ctxIdx: I slices, then P and B slices per cabac_init_idc.
extern const int8_t ovik_cabac_context_init_I[OVIK_CABAC_CONTEXTS][2];
extern const int8_t ovik_cabac_context_init_PB[3][OVIK_CABAC_CONTEXTS][2];

// Sets every context state for a slice. `i_slice_type` uses the shared
// numbering (I is 2); `i_qp` is the slice QP (0..51); `i_model` is
// cabac_init_idc (0..2), ignored for I slices.
void ovik_cabac_context_init(ovik_cabac *cb, int i_slice_type, int i_qp, int i_model);

// Starts the coder at `start`; the states and i_bits_q8 are left as they are.
void ovik_cabac_encode_init(ovik_cabac *cb, uint8_t *start, uint8_t *end);

// Codes one context-coded bin (0 or 1) with the state of context `i_ctx`.
void ovik_cabac_encode_decision_c(ovik_cabac *cb, int i_ctx, int b);
// Codes one bypass bin (0 or 1).
void ovik_cabac_encode_bypass(ovik_cabac *cb, int b);
// Codes `val` >= 0 as a k-th order Exp-Golomb code in bypass bins; the code
// (2 k' - k + 1 bits, k' the final order) must fit in 32 bits.
void ovik_cabac_encode_ue_bypass(ovik_cabac *cb, int exp_bits, int val);
// Codes the terminate bin 0 (end_of_slice_flag between macroblocks).
void ovik_cabac_encode_terminal(ovik_cabac *cb);
// Codes the terminate bin 1 with the stop bit and flushes: the data then ends
// on a byte boundary at cb->p, with no byte held back.
void ovik_cabac_encode_flush(ovik_encoder *h, ovik_cabac *cb);
// The same flush for a given coded-frame counter (the context's `i_frame`).
void ovik_cabac_encode_flush_frame(ovik_cabac *cb, int i_frame);

// Puts the registers back to their start values after raw bytes (I_PCM
// samples) were written at cb->p following a flush; keeps p_start, p and the
// states.
inline void ovik_cabac_encode_restart(ovik_cabac *cb)
{
    cb->i_low = 0;
    cb->i_range = 510;
    cb->i_pending = -1;
    cb->i_outstanding = 0;
}

// Bits produced so far; only the difference of two calls means anything.
inline int ovik_cabac_pos(const ovik_cabac *cb)
{
    return (int)((cb->p - cb->p_start) + cb->i_outstanding) * 8 + cb->i_pending;
}

// Counting mode: the same bins priced in 1/256 bit into i_bits_q8, nothing
// written, the context states moved as coding would move them.
inline void ovik_cabac_size_decision(ovik_cabac *cb, int i_ctx, int b)
{
    int s = cb->state[i_ctx];
    cb->i_bits_q8 += ovik_cabac_entropy[s][b];
    cb->state[i_ctx] = ovik_cabac_transition[s][b];
}

inline void ovik_cabac_size_bypass(ovik_cabac *cb)
{
    cb->i_bits_q8 += 256;
}

// Number of bins of the k-th order Exp-Golomb code of `val`.
inline int ovik_cabac_ue_bypass_bins(int exp_bits, int val)
{
    int k = exp_bits;
    while (val >= (1 << k)) {
        val -= 1 << k;
        k++;
    }
    return 2 * k - exp_bits + 1;
}

inline void ovik_cabac_size_ue_bypass(ovik_cabac *cb, int exp_bits, int val)
{
    cb->i_bits_q8 += 256 * ovik_cabac_ue_bypass_bins(exp_bits, val);
}

// The words the main program and the SPU program exchange: the job block
// and the mailbox codes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "spe/spe_runtime.h"

// Job kinds.
constexpr int32_t OVIK_SPE_OP_ME_SEARCH = 1; // full-pel motion search; any other kind is answered idle

// Mailbox words.
constexpr ovik_spe_word OVIK_SPE_MBOX_IDLE = 999; // SPU to main: idle, at start and after every job
constexpr ovik_spe_word OVIK_SPE_MBOX_STOP = 0; // main to SPU: end the program (a job is its block's address)

// One job. Instances are 64-byte aligned and untouched from posting until
// completion: the SPU program fetches the block after it receives the
// address. With 32-bit effective addresses it is eight words, the layout the
// SPU program relies on; on a 64-bit host every word widens to an address.
struct ovik_spe_request {
    int32_t i_opcode; // OVIK_SPE_OP_*
    ovik_ea_t p_h; // the calling frame thread's ovik_encoder
    ovik_ea_t p_me; // the ovik_me record, read and written back whole
    ovik_ea_t p_mvc; // int16 (x, y) candidate pairs, nine readable
    int32_t i_mvc; // candidates used, 0..9
    ovik_ea_t p_halfpel_thresh; // the caller's running half-pel threshold (int), or 0
    int32_t i_slot; // pool slot that took the job (the caller writes 1)
    ovik_ea_t i_thread_handle; // the caller's slice thread, not used by the SPU program
};
static_assert(std::is_trivially_copyable_v<ovik_spe_request> && std::is_standard_layout_v<ovik_spe_request>);
namespace ovik_spe_request_layout {
constexpr size_t E = sizeof(ovik_ea_t);
static_assert(E == sizeof(void *) && E >= 4);
static_assert(offsetof(ovik_spe_request, i_opcode) == 0);
static_assert(offsetof(ovik_spe_request, p_h) == E);
static_assert(offsetof(ovik_spe_request, p_me) == 2 * E);
static_assert(offsetof(ovik_spe_request, p_mvc) == 3 * E);
static_assert(offsetof(ovik_spe_request, i_mvc) == 4 * E);
static_assert(offsetof(ovik_spe_request, p_halfpel_thresh) == 5 * E);
static_assert(offsetof(ovik_spe_request, i_slot) == 6 * E);
static_assert(offsetof(ovik_spe_request, i_thread_handle) == 7 * E);
static_assert(sizeof(ovik_spe_request) == 8 * E && sizeof(ovik_spe_request) % 16 == 0);
static_assert(E != 4 || sizeof(ovik_spe_request) == 32);
} // namespace ovik_spe_request_layout

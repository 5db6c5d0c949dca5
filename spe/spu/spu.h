// ovik_spu, the program every SPE of ovik-spe runs: a service loop that takes
// jobs from the inbound mailbox, a DMA layer through which it reads main
// memory, block metrics that score straight from main memory, and the
// full-pel motion search.
//
// It lives in a local store of its own: its static data sits at the bottom
// (spu::image_data), its heap above. Main-memory addresses are effective
// addresses (ovik_ea_t); local-store addresses are plain pointers into the
// local store.
#pragma once
#include <cstdint>

#include "common/common.h"
#include "encoder/me.h"
#include "spe/spe_request.h"
#include "spe/spe_runtime.h"

// The image ovik-spe carries and loads onto every SPE.
extern const ovik_spe_program ovik_spu;

namespace ovik::spu {

// Static data at the bottom of the local store; every item a DMA target on a
// 16-byte boundary.
struct image_data {
    alignas(16) int32_t opcode; // first word of the current request, fetched alone
    alignas(16) ovik_spe_request param_spu;
    alignas(16) uint8_t h[sizeof(ovik_encoder)]; // the requesting frame thread's context
    alignas(16) ovik_me m; // searched in place, written back whole
    alignas(16) int16_t mvc[9][2];
    // Scratch of the block metrics and of single reads.
    alignas(16) uint8_t fenc[16 * 16]; // source block, rows 16 apart
    alignas(16) uint8_t row[2][16]; // reference rows
    alignas(16) int16_t word;
};
static_assert(sizeof(ovik_encoder) % 16 == 0 && alignof(ovik_encoder) >= 16,
              "the context is fetched by DMA list in 16-byte units");

image_data &statics();

// Entry: posts idle, serves jobs until the stop word, returns 0.
int main(ovik_ea_t argp, ovik_ea_t envp);
// Posts the idle word.
void spu_idle();

// Copies size bytes from any main-memory address to any local-store address
// through a 16-byte aligned bounce buffer (one DMA command: size plus the
// misalignment of ea stays within 16384 bytes).
void dma_transfer(void *ls, ovik_ea_t ea, uint32_t size, uint32_t tag);
// One int16 from main memory.
int get_int16_from_ppu(ovik_ea_t ea);
// Aligned heap blocks: the raw block's local-store offset sits 4 bytes and
// the size 8 bytes below the returned address.
void *ovik_malloc(uint32_t size);
void ovik_free(void *p);

// SAD of a source block (rows 16 apart, its stride argument unused) against
// a reference block, both in main memory.
int ovik_pixel_sad_16x16(ovik_ea_t src, int src_stride, ovik_ea_t ref, int ref_stride);
int ovik_pixel_sad_16x8(ovik_ea_t src, int src_stride, ovik_ea_t ref, int ref_stride);
int ovik_pixel_sad_8x16(ovik_ea_t src, int src_stride, ovik_ea_t ref, int ref_stride);
int ovik_pixel_sad_8x8(ovik_ea_t src, int src_stride, ovik_ea_t ref, int ref_stride);
int ovik_pixel_sad_8x4(ovik_ea_t src, int src_stride, ovik_ea_t ref, int ref_stride);
int ovik_pixel_sad_4x8(ovik_ea_t src, int src_stride, ovik_ea_t ref, int ref_stride);
int ovik_pixel_sad_4x4(ovik_ea_t src, int src_stride, ovik_ea_t ref, int ref_stride);
typedef int (*sad_fn)(ovik_ea_t, int, ovik_ea_t, int);
extern const sad_fn sad[7]; // by partition size index
// SAD of the source block against the quarter-pel prediction at (mvx, mvy)
// of a reference given by its four luma planes (full, H, V, centre): one
// half-pel plane, or the rounded mean of two, as the main program's
// motion compensation forms it.
extern const int32_t hpel_ref0[16], hpel_ref1[16]; // planes of each quarter-pel phase
int qpel_sad(int i_pixel, ovik_ea_t src, const ovik_ea_t fref[4], int stride, int mvx, int mvy);

// The full-pel search of one job: fetches the context, the record and nine
// candidate pairs, searches, and writes the record back before returning.
void ovik_me_search_ref(ovik_ea_t p_h, ovik_ea_t p_me, ovik_ea_t p_mvc, int i_mvc, ovik_ea_t p_halfpel_thresh,
                        int i_slot);

} // namespace ovik::spu

// The program's own files and tests call it spu::.
namespace spu = ovik::spu;

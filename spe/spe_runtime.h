// The SPE runtime as ovik-spe uses it, in a form of our own: a context is a
// 256 KiB local store with two mailboxes and a queue of DMA commands, and
// running it calls the SPU program's entry function on the calling thread,
// which stays inside the call until the program returns.
//
// The first half is what the main processor calls (create, load, run,
// mailboxes, destroy); the second half is what the SPU program calls from
// inside a run (its mailbox channels, the memory-flow controller's DMA
// commands and tag waits, and its run-time library's heap, memcpy and puts).
//
// Main-memory addresses are effective addresses: 32 bits in the PowerPC
// builds, the host's pointer width elsewhere, so one type carries them in
// records shared with the SPU program and in mailbox words.
#pragma once
#include <cstddef>
#include <cstdint>

typedef uintptr_t ovik_ea_t;
// One mailbox word: an effective address or a small code.
typedef ovik_ea_t ovik_spe_word;

inline ovik_ea_t ovik_ea(const volatile void *p) { return reinterpret_cast<ovik_ea_t>(p); }

constexpr size_t OVIK_SPE_LS_SIZE = 256 * 1024;
constexpr int OVIK_SPE_IN_MBOX_DEPTH = 4; // words the inbound mailbox holds
constexpr int OVIK_SPE_OUT_INTR_MBOX_DEPTH = 1;
// Mailbox behaviours: wait until at least one word can be moved, or move
// what can be moved now.
constexpr unsigned OVIK_SPE_MBOX_ANY_BLOCKING = 2;
constexpr unsigned OVIK_SPE_MBOX_ANY_NONBLOCKING = 3;
// The entry word that starts a program at its image's own entry.
constexpr unsigned OVIK_SPE_DEFAULT_ENTRY = 0xFFFFFFFFu;

// An SPU program image: its entry function and the bytes its code and static
// data take at the bottom of the local store (the heap starts above them).
struct ovik_spe_program {
    const char *psz_name;
    int (*entry)(ovik_ea_t argp, ovik_ea_t envp);
    size_t i_image_size;
};

// The images ovik-spe carries, found by name ("ovik_spu"); null for an
// unknown name.
namespace ovik {
const ovik_spe_program *spe_image_open(const char *psz_name);
} // namespace ovik
using ovik::spe_image_open;

struct ovik_spe_context;

struct ovik_spe_stop_info {
    int i_exit_code; // the entry function's result
};

// Flags must be 0 and gang null; null with errno set on failure.
namespace ovik {
ovik_spe_context *spe_context_create(unsigned flags, void *gang);
// Clears the local store and readies the program; 0, or -1 with errno
// (EINVAL for a null program or an image that leaves no room, EBUSY while running).
int spe_program_load(ovik_spe_context *ctx, const ovik_spe_program *program);
// Runs the loaded program from *entry (only OVIK_SPE_DEFAULT_ENTRY) until its
// entry function returns; 0, or -1 with errno when nothing can run (EINVAL,
// ENOEXEC, EBUSY) or when the program faulted (EFAULT: a DMA breaking the
// transfer rules or leaving the local store, a bad free; the fault is
// described on stderr, and the context is stopped and can be loaded again).
int spe_context_run(ovik_spe_context *ctx, unsigned *entry, unsigned runflags, void *argp, void *envp,
                    ovik_spe_stop_info *stopinfo);
// Mailbox transfers of up to `count` words; the number moved, or -1 with
// errno EINVAL for a bad count or behaviour.
int spe_in_mbox_write(ovik_spe_context *ctx, const ovik_spe_word *mbox_data, int count, unsigned behavior);
int spe_out_intr_mbox_status(ovik_spe_context *ctx);
int spe_out_intr_mbox_read(ovik_spe_context *ctx, ovik_spe_word *mbox_data, int count, unsigned behavior);
// 0, or -1 with errno EBUSY while the context runs.
int spe_context_destroy(ovik_spe_context *ctx);
} // namespace ovik
using ovik::spe_context_create;
using ovik::spe_program_load;
using ovik::spe_context_run;
using ovik::spe_in_mbox_write;
using ovik::spe_out_intr_mbox_status;
using ovik::spe_out_intr_mbox_read;
using ovik::spe_context_destroy;

// Counters of one context's DMA traffic, for measurements.
struct ovik_spe_dma_counters {
    uint64_t i_commands; // transfers done (a list counts each element)
    uint64_t i_bytes;
    ovik_ea_t last_ea; // effective address and size of the last transfer
    uint32_t i_last_size;
};
namespace ovik {
ovik_spe_dma_counters spe_dma_counters(const ovik_spe_context *ctx);
} // namespace ovik
using ovik::spe_dma_counters;

// ---- Inside the SPU program (only while its context runs on this thread) ----

// Base of this program's local store; its static data starts here.
namespace ovik {
uint8_t *spu_ls_base();

// Inbound mailbox, waiting for a word; outbound interrupt mailbox, waiting
// while it is full.
ovik_spe_word spu_read_in_mbox();
void spu_write_out_intr_mbox(ovik_spe_word word);

// DMA commands on tags 0..31. A command only starts a transfer: the data is
// there (or gone out) once a tag-status wait covering its tag returns.
// Transfers are 1, 2, 4 or 8 bytes naturally aligned with matching low four
// address bits, or multiples of 16 up to 16384 bytes with both addresses on
// 16-byte boundaries; anything else stops the program as the hardware would
// (its run call returns the fault).
void spu_mfc_get(volatile void *ls, ovik_ea_t ea, uint32_t size, uint32_t tag);
void spu_mfc_put(volatile const void *ls, ovik_ea_t ea, uint32_t size, uint32_t tag);
} // namespace ovik
using ovik::spu_ls_base;
using ovik::spu_read_in_mbox;
using ovik::spu_write_out_intr_mbox;
using ovik::spu_mfc_get;
using ovik::spu_mfc_put;
// One element of a DMA list: a transfer size and the low word of its
// effective address (the high word is the command's).
struct ovik_mfc_list_element {
    uint32_t i_size;
    uint32_t i_eal;
};
static_assert(sizeof(ovik_mfc_list_element) == 8, "list elements are two words");
// Gathers the elements one after the other into ls; the list (8-byte
// aligned, list_size bytes) lies in the local store.
namespace ovik {
void spu_mfc_getl(volatile void *ls, ovik_ea_t ea, const ovik_mfc_list_element *list, uint32_t list_size,
                  uint32_t tag);
void spu_mfc_write_tag_mask(uint32_t mask);
// Waits for every command on the tags of the mask; returns the mask.
uint32_t spu_mfc_read_tag_status_all();
} // namespace ovik
using ovik::spu_mfc_getl;
using ovik::spu_mfc_write_tag_mask;
using ovik::spu_mfc_read_tag_status_all;

// The SPU run-time library: a heap over the local store above the image
// (16-byte aligned blocks, null when full; freeing anything else is a
// fault), memcpy, and puts to the error stream (standard output may carry
// the encoded stream). DMA targets must lie in the local store (its static
// data or heap); the program's locals live on the host thread's stack.
namespace ovik {
void *spu_malloc(size_t size);
void spu_free(void *p);
void *spu_memcpy(void *dst, const void *src, size_t n);
int spu_puts(const char *s);
} // namespace ovik
using ovik::spu_malloc;
using ovik::spu_free;
using ovik::spu_memcpy;
using ovik::spu_puts;

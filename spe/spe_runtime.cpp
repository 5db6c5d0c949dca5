// The SPE runtime stand-in: contexts, mailboxes, DMA and the SPU program's
// run-time library (see spe_runtime.h).
#include "spe/spe_runtime.h"

#include <pthread.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "spe/spu/spu.h"

namespace {

constexpr uint32_t DMA_MAX = 16384; // bytes of one transfer
constexpr int DMA_QUEUE_DEPTH = 16; // commands the controller holds before the program stalls
constexpr uint32_t LIST_MAX = 2048 * 8; // bytes of one list
// Addresses are judged by local-store offset, so the store must start on a boundary at least as
// strict as any the checks test.
constexpr size_t LS_ALIGN = 128;

enum dma_kind { DMA_GET, DMA_PUT, DMA_GETL };

// Holds pointers, not data: bytes move only when execute() runs the command, so the buffer and the
// list must stay unchanged until then.
struct dma_command {
    dma_kind kind;
    uint8_t *ls;
    ovik_ea_t ea;
    uint32_t size; // bytes, or list bytes for DMA_GETL
    uint32_t tag;
    const ovik_mfc_list_element *list;
};

// Heap block header, 16 bytes so that payloads stay on 16-byte boundaries.
struct heap_block {
    // Blocks lie back to back up to the end of the local store, so this size is also the link: the
    // next header is at this one's offset + 16 + i_size.
    uint32_t i_size; // payload bytes, a multiple of 16
    uint32_t b_used;
    uint32_t pad[2];
};
static_assert(sizeof(heap_block) == 16);

} // namespace

struct ovik_spe_context {
    uint8_t *ls_raw;
    uint8_t *ls; // LS_ALIGN-aligned, OVIK_SPE_LS_SIZE bytes
    const ovik_spe_program *program;
    size_t i_heap_start; // local-store offset of the first heap block
    int b_running;

    pthread_mutex_t lock; // guards the mailboxes and b_running
    pthread_cond_t changed; // any mailbox moved
    ovik_spe_word in_mbox[OVIK_SPE_IN_MBOX_DEPTH];
    // The head indexes the oldest word; the next free place is head + count, modulo the depth.
    int i_in_head, i_in_count;
    ovik_spe_word out_intr_mbox[OVIK_SPE_OUT_INTR_MBOX_DEPTH];
    int i_out_head, i_out_count;

    // Touched only by the thread running the program.
    dma_command queue[DMA_QUEUE_DEPTH];
    int i_queued;
    uint32_t i_tag_mask;
    ovik_spe_dma_counters counters;
};

namespace {

// Context whose program this thread is running, null at other times. spe_context_run sets it
// around the entry call, which is how the spu_ functions find their context without an argument.
thread_local ovik_spe_context *spu_self;

// Thrown by a fault of the running program and caught by its run call: the
// program's frames lie on the run call's stack, so unwinding to it stops
// the program as the hardware stops an SPU, and only that context.
struct spu_stopped {};

// Must not be called with ctx->lock held: the throw unwinds past plain pthread calls and would
// leave the mutex locked.
[[noreturn]] __attribute__((format(printf, 1, 2))) void spu_fault(const char *fmt, ...)
{
    std::fprintf(stderr, "SPU program %s stopped: ",
                 spu_self && spu_self->program ? spu_self->program->psz_name : "(none)");
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    // An SPU channel used by the main processor's own code is a fault of
    // this program, with no context to stop.
    if (!spu_self)
        std::abort();
    throw spu_stopped{};
}

ovik_spe_context *self()
{
    if (!spu_self)
        spu_fault("SPU channel used outside a running context");
    return spu_self;
}

// Compares size with the room left instead of computing b + size, so a huge size cannot wrap. 16
// bytes before the end, a size of 16 passes and 32 faults; the end address itself passes only with
// size 0.
uint32_t ls_offset(const ovik_spe_context *ctx, const volatile void *p, size_t size, const char *what)
{
    const uint8_t *b = static_cast<const uint8_t *>(const_cast<const void *>(p));
    if (b < ctx->ls || b > ctx->ls + OVIK_SPE_LS_SIZE || size > (size_t)(ctx->ls + OVIK_SPE_LS_SIZE - b))
        spu_fault("%s of %zu bytes outside the local store", what, size);
    return (uint32_t)(b - ctx->ls);
}

void check_transfer(const ovik_spe_context *ctx, const uint8_t *ls, ovik_ea_t ea, uint32_t size)
{
    const uint32_t lsa = ls_offset(ctx, ls, size, "DMA");
    bool ok;
    // Small transfers need natural alignment and the same low four address bits on both sides.
    // Four bytes from an address ending in 0x14 may go to offset 0x24 (both 4), but not to 0x28.
    if (size == 1 || size == 2 || size == 4 || size == 8)
        ok = (lsa & 15) == (ea & 15) && (ea & (size - 1)) == 0;
    else
        ok = size > 0 && size % 16 == 0 && size <= DMA_MAX && lsa % 16 == 0 && ea % 16 == 0;
    if (!ok)
        spu_fault("DMA of %u bytes between local store 0x%05x and 0x%llx breaks the transfer rules", size, lsa,
                  (unsigned long long)ea);
}

// Runs once per list element, not once per list, so a list of three elements adds three commands.
void count(ovik_spe_context *ctx, ovik_ea_t ea, uint32_t size)
{
    ctx->counters.i_commands++;
    ctx->counters.i_bytes += size;
    ctx->counters.last_ea = ea;
    ctx->counters.i_last_size = size;
}

// A transfer reads whole aligned units around the bytes a program wants, as
// the controller does; those may lie beside the object in main memory.
__attribute__((no_sanitize_address)) void copy_from_main(uint8_t *dst, ovik_ea_t ea, uint32_t n)
{
    const volatile uint8_t *src = reinterpret_cast<const volatile uint8_t *>(ea);
    for (uint32_t i = 0; i < n; i++)
        dst[i] = src[i];
}

void execute(ovik_spe_context *ctx, const dma_command &c)
{
    switch (c.kind) {
    case DMA_GET:
        copy_from_main(c.ls, c.ea, c.size);
        count(ctx, c.ea, c.size);
        break;
    case DMA_PUT:
        std::memcpy(reinterpret_cast<void *>(c.ea), c.ls, c.size);
        count(ctx, c.ea, c.size);
        break;
    case DMA_GETL: {
        // The elements carry only the low address word.
        const ovik_ea_t high = c.ea - (ovik_ea_t)(uint32_t)c.ea;
        uint8_t *ls = c.ls;
        // Each element takes 8 bytes, so a 24-byte list makes three transfers.
        for (uint32_t i = 0; i < c.size / 8; i++) {
            const ovik_mfc_list_element e = c.list[i];
            // Every element shares the upper address half of c.ea: with c.ea 0x100002000 and i_eal
            // 0x3000 the source is 0x100003000. A list therefore cannot cross a 4 GiB boundary.
            const ovik_ea_t ea = high + e.i_eal;
            // Elements are first read here, so a bad one faults at completion rather than at the
            // spu_mfc_getl call, after the elements before it have been copied.
            check_transfer(ctx, ls, ea, e.i_size);
            copy_from_main(ls, ea, e.i_size);
            count(ctx, ea, e.i_size);
            // Pieces are packed in the local store without gaps, wherever they came from in main
            // memory.
            ls += e.i_size;
        }
        break;
    }
    }
}

// Runs the queued commands whose tag is in the mask, oldest first.
void complete(ovik_spe_context *ctx, uint32_t mask)
{
    // Compacts in place and keeps the order; kept never passes i, so only handled entries are
    // overwritten. With tags 1, 2, 1 and mask 1 << 1, the first and third run and the tag 2
    // command moves to place 0.
    int kept = 0;
    for (int i = 0; i < ctx->i_queued; i++) {
        if (mask & (1u << ctx->queue[i].tag))
            execute(ctx, ctx->queue[i]);
        else
            ctx->queue[kept++] = ctx->queue[i];
    }
    ctx->i_queued = kept;
}

void enqueue(const dma_command &c)
{
    ovik_spe_context *ctx = self();
    // The limit keeps the shift 1u << tag in complete() defined.
    if (c.tag > 31)
        spu_fault("DMA tag %u", c.tag);
    if (ctx->i_queued == DMA_QUEUE_DEPTH) {
        // The program stalls until the oldest command is done.
        execute(ctx, ctx->queue[0]);
        // Runs whatever tag the oldest command has, then closes the gap so that place 0 is again
        // the oldest.
        std::memmove(ctx->queue, ctx->queue + 1, sizeof(ctx->queue[0]) * (DMA_QUEUE_DEPTH - 1));
        ctx->i_queued--;
    }
    ctx->queue[ctx->i_queued++] = c;
}

heap_block *block_at(ovik_spe_context *ctx, size_t off) { return reinterpret_cast<heap_block *>(ctx->ls + off); }

// Makes everything behind the image one free block. The image limit in spe_program_load leaves
// room for its header.
void heap_init(ovik_spe_context *ctx)
{
    heap_block *b = block_at(ctx, ctx->i_heap_start);
    b->i_size = (uint32_t)(OVIK_SPE_LS_SIZE - ctx->i_heap_start - sizeof(heap_block));
    b->b_used = 0;
}

// Mailbox rings, under ctx->lock.
int ring_push(ovik_spe_word *ring, int depth, int *head, int *n, ovik_spe_word w)
{
    if (*n == depth)
        return 0;
    // With depth 4, head 3 and two words queued, the new word goes to (3 + 2) % 4 = 1.
    ring[(*head + *n) % depth] = w;
    ++*n;
    return 1;
}

int ring_pop(ovik_spe_word *ring, int depth, int *head, int *n, ovik_spe_word *w)
{
    if (*n == 0)
        return 0;
    *w = ring[*head];
    *head = (*head + 1) % depth;
    --*n;
    return 1;
}

bool valid_behavior(unsigned b) { return b == OVIK_SPE_MBOX_ANY_BLOCKING || b == OVIK_SPE_MBOX_ANY_NONBLOCKING; }

} // namespace

// ---- Main-processor side ----

const ovik_spe_program *ovik::spe_image_open(const char *psz_name)
{
    static const ovik_spe_program *const images[] = {&ovik_spu};
    for (const ovik_spe_program *p : images)
        if (psz_name && !std::strcmp(p->psz_name, psz_name))
            return p;
    // Reached for a null name as well as an unknown one.
    errno = ENOENT;
    return nullptr;
}

ovik_spe_context *ovik::spe_context_create(unsigned flags, void *gang)
{
    if (flags || gang) {
        errno = EINVAL;
        return nullptr;
    }
    // The parentheses zero every field: no program, not running, empty rings and queue. The checks
    // in load, run and destroy depend on that.
    ovik_spe_context *ctx = new (std::nothrow) ovik_spe_context();
    uint8_t *raw = static_cast<uint8_t *>(std::malloc(OVIK_SPE_LS_SIZE + LS_ALIGN));
    // Both allocations are tested together; delete and free accept null, so either one may have
    // failed.
    if (!ctx || !raw) {
        delete ctx;
        std::free(raw);
        errno = ENOMEM;
        return nullptr;
    }
    ctx->ls_raw = raw;
    // Moves up to the next boundary: an address ending in 0x10 advances 112 bytes, while an
    // aligned one gives 128 % 128 = 0 and stays. ls_raw keeps the pointer that free needs.
    ctx->ls = raw + (LS_ALIGN - (reinterpret_cast<uintptr_t>(raw) & (LS_ALIGN - 1))) % LS_ALIGN;
    std::memset(ctx->ls, 0, OVIK_SPE_LS_SIZE);
    pthread_mutex_init(&ctx->lock, nullptr);
    pthread_cond_init(&ctx->changed, nullptr);
    return ctx;
}

int ovik::spe_program_load(ovik_spe_context *ctx, const ovik_spe_program *program)
{
    // Capping the image at half the local store keeps the other half for the heap.
    if (!ctx || !program || !program->entry || program->i_image_size > OVIK_SPE_LS_SIZE / 2) {
        errno = EINVAL;
        return -1;
    }
    pthread_mutex_lock(&ctx->lock);
    const int busy = ctx->b_running;
    pthread_mutex_unlock(&ctx->lock);
    if (busy) {
        errno = EBUSY;
        return -1;
    }
    // Wipes the heap of an earlier program, so pointers into it are void. Words left in the
    // mailboxes and the DMA counters are kept.
    std::memset(ctx->ls, 0, OVIK_SPE_LS_SIZE);
    ctx->program = program;
    // Rounds up to 16 so that headers and payloads stay aligned: 1000 becomes 1015 & ~15 = 1008.
    ctx->i_heap_start = (program->i_image_size + 15) & ~(size_t)15;
    heap_init(ctx);
    return 0;
}

int ovik::spe_context_run(ovik_spe_context *ctx, unsigned *entry, unsigned runflags, void *argp, void *envp,
                    ovik_spe_stop_info *stopinfo)
{
    // A set spu_self means this thread is already inside a program; a nested run would lose the
    // outer context.
    if (!ctx || !entry || *entry != OVIK_SPE_DEFAULT_ENTRY || runflags || spu_self) {
        errno = EINVAL;
        return -1;
    }
    if (!ctx->program) {
        errno = ENOEXEC;
        return -1;
    }
    pthread_mutex_lock(&ctx->lock);
    // Test and set happen under one lock, so of two callers only one sees 0. The loser leaves the
    // flag set, as it belongs to the running program.
    const int busy = ctx->b_running;
    ctx->b_running = 1;
    pthread_mutex_unlock(&ctx->lock);
    if (busy) {
        errno = EBUSY;
        return -1;
    }
    ctx->i_queued = 0;
    ctx->i_tag_mask = 0;
    spu_self = ctx;
    int rc = 0, b_fault = 0;
    try {
        rc = ctx->program->entry(ovik_ea(argp), ovik_ea(envp));
        // Commands the program queued but never waited for still take effect. This stays inside
        // the try, with spu_self set, because a list element can fault here.
        complete(ctx, ~0u);
    } catch (const spu_stopped &) {
        // Commands still queued behind the fault never run.
        ctx->i_queued = 0;
        b_fault = 1;
    }
    spu_self = nullptr;
    pthread_mutex_lock(&ctx->lock);
    ctx->b_running = 0;
    pthread_mutex_unlock(&ctx->lock);
    if (b_fault) {
        errno = EFAULT;
        return -1;
    }
    // Written only after a normal end; on a fault the caller's record is untouched.
    if (stopinfo)
        stopinfo->i_exit_code = rc;
    return 0;
}

int ovik::spe_in_mbox_write(ovik_spe_context *ctx, const ovik_spe_word *mbox_data, int count, unsigned behavior)
{
    if (!ctx || !mbox_data || count < 1 || !valid_behavior(behavior)) {
        errno = EINVAL;
        return -1;
    }
    pthread_mutex_lock(&ctx->lock);
    // Blocking waits for one free place, not for count of them: with one place free and three
    // words offered, the call returns 1. The loop retests because the condition also signals moves
    // of the other mailbox.
    if (behavior == OVIK_SPE_MBOX_ANY_BLOCKING)
        while (ctx->i_in_count == OVIK_SPE_IN_MBOX_DEPTH)
            pthread_cond_wait(&ctx->changed, &ctx->lock);
    int n = 0;
    while (n < count &&
           ring_push(ctx->in_mbox, OVIK_SPE_IN_MBOX_DEPTH, &ctx->i_in_head, &ctx->i_in_count, mbox_data[n]))
        n++;
    // Readers and writers of both mailboxes share this condition, so waking a single thread could
    // pick one that cannot proceed.
    pthread_cond_broadcast(&ctx->changed);
    pthread_mutex_unlock(&ctx->lock);
    return n;
}

int ovik::spe_out_intr_mbox_status(ovik_spe_context *ctx)
{
    pthread_mutex_lock(&ctx->lock);
    // A snapshot. The program can only add words, so a nonzero count holds until someone on the
    // main side reads.
    const int n = ctx->i_out_count;
    pthread_mutex_unlock(&ctx->lock);
    return n;
}

int ovik::spe_out_intr_mbox_read(ovik_spe_context *ctx, ovik_spe_word *mbox_data, int count, unsigned behavior)
{
    if (!ctx || !mbox_data || count < 1 || !valid_behavior(behavior)) {
        errno = EINVAL;
        return -1;
    }
    pthread_mutex_lock(&ctx->lock);
    // Waits for the first word only, then takes what is there, up to count.
    if (behavior == OVIK_SPE_MBOX_ANY_BLOCKING)
        while (ctx->i_out_count == 0)
            pthread_cond_wait(&ctx->changed, &ctx->lock);
    int n = 0;
    while (n < count && ring_pop(ctx->out_intr_mbox, OVIK_SPE_OUT_INTR_MBOX_DEPTH, &ctx->i_out_head,
                                 &ctx->i_out_count, &mbox_data[n]))
        n++;
    pthread_cond_broadcast(&ctx->changed);
    pthread_mutex_unlock(&ctx->lock);
    return n;
}

int ovik::spe_context_destroy(ovik_spe_context *ctx)
{
    if (!ctx) {
        errno = EINVAL;
        return -1;
    }
    pthread_mutex_lock(&ctx->lock);
    // The run call must have returned before this; the pool joins the worker first.
    const int busy = ctx->b_running;
    pthread_mutex_unlock(&ctx->lock);
    if (busy) {
        errno = EBUSY;
        return -1;
    }
    pthread_cond_destroy(&ctx->changed);
    pthread_mutex_destroy(&ctx->lock);
    std::free(ctx->ls_raw);
    delete ctx;
    return 0;
}

// Copied without the lock, while the program's thread updates the fields; the figures are settled
// once its run has returned.
ovik_spe_dma_counters ovik::spe_dma_counters(const ovik_spe_context *ctx) { return ctx->counters; }

// ---- SPU side ----

uint8_t *ovik::spu_ls_base() { return self()->ls; }

ovik_spe_word ovik::spu_read_in_mbox()
{
    ovik_spe_context *ctx = self();
    ovik_spe_word w;
    pthread_mutex_lock(&ctx->lock);
    // Only a word ends this wait, which is why the pool posts its stop word before joining the
    // worker.
    while (!ring_pop(ctx->in_mbox, OVIK_SPE_IN_MBOX_DEPTH, &ctx->i_in_head, &ctx->i_in_count, &w))
        pthread_cond_wait(&ctx->changed, &ctx->lock);
    pthread_cond_broadcast(&ctx->changed);
    pthread_mutex_unlock(&ctx->lock);
    return w;
}

void ovik::spu_write_out_intr_mbox(ovik_spe_word word)
{
    ovik_spe_context *ctx = self();
    pthread_mutex_lock(&ctx->lock);
    // A full mailbox stalls the program until the main side reads.
    while (!ring_push(ctx->out_intr_mbox, OVIK_SPE_OUT_INTR_MBOX_DEPTH, &ctx->i_out_head, &ctx->i_out_count,
                      word))
        pthread_cond_wait(&ctx->changed, &ctx->lock);
    pthread_cond_broadcast(&ctx->changed);
    pthread_mutex_unlock(&ctx->lock);
}

void ovik::spu_mfc_get(volatile void *ls, ovik_ea_t ea, uint32_t size, uint32_t tag)
{
    uint8_t *p = static_cast<uint8_t *>(const_cast<void *>(ls));
    // Checked when issued, so the fault names the offending call; the bytes arrive only when the
    // tag is waited for, the queue overflows or the program ends.
    check_transfer(self(), p, ea, size);
    enqueue({DMA_GET, p, ea, size, tag, nullptr});
}

void ovik::spu_mfc_put(volatile const void *ls, ovik_ea_t ea, uint32_t size, uint32_t tag)
{
    uint8_t *p = static_cast<uint8_t *>(const_cast<void *>(ls));
    check_transfer(self(), p, ea, size);
    // The local buffer is read at execution, so it must not be reused before its tag completes.
    enqueue({DMA_PUT, p, ea, size, tag, nullptr});
}

void ovik::spu_mfc_getl(volatile void *ls, ovik_ea_t ea, const ovik_mfc_list_element *list, uint32_t list_size,
                  uint32_t tag)
{
    ovik_spe_context *ctx = self();
    const uint32_t la = ls_offset(ctx, list, list_size, "DMA list");
    if (la % 8 || list_size == 0 || list_size % 8 || list_size > LIST_MAX)
        spu_fault("DMA list of %u bytes at local store 0x%05x", list_size, la);
    uint8_t *p = static_cast<uint8_t *>(const_cast<void *>(ls));
    // Only the start can be checked here; the length is the sum of the elements, which execute()
    // checks one by one.
    ls_offset(ctx, p, 0, "DMA list target");
    enqueue({DMA_GETL, p, ea, list_size, tag, list});
}

void ovik::spu_mfc_write_tag_mask(uint32_t mask) { self()->i_tag_mask = mask; }

uint32_t ovik::spu_mfc_read_tag_status_all()
{
    ovik_spe_context *ctx = self();
    complete(ctx, ctx->i_tag_mask);
    // All selected commands have just run, so every tag in the mask is done.
    return ctx->i_tag_mask;
}

void *ovik::spu_malloc(size_t size)
{
    ovik_spe_context *ctx = self();
    // Must precede the rounding below, which could wrap for a size near the maximum.
    if (size > OVIK_SPE_LS_SIZE)
        return nullptr;
    // 20 becomes 32; 0 becomes 16, so an empty request still gets its own block.
    const uint32_t need = size ? (uint32_t)((size + 15) & ~(size_t)15) : 16;
    for (size_t off = ctx->i_heap_start; off < OVIK_SPE_LS_SIZE;) {
        heap_block *b = block_at(ctx, off);
        if (!b->b_used) {
            // Merge the free blocks that follow.
            size_t next = off + sizeof(heap_block) + b->i_size;
            while (next < OVIK_SPE_LS_SIZE && !block_at(ctx, next)->b_used) {
                b->i_size += (uint32_t)sizeof(heap_block) + block_at(ctx, next)->i_size;
                next = off + sizeof(heap_block) + b->i_size;
            }
            if (b->i_size >= need) {
                // Splits only if the rest can hold a header and 16 payload bytes. From a 96-byte
                // block, a need of 64 leaves 32 and creates a 16-byte free block; a need of 80
                // leaves 16, so the whole block is handed out.
                if (b->i_size - need >= 2 * sizeof(heap_block)) {
                    heap_block *rest = block_at(ctx, off + sizeof(heap_block) + need);
                    rest->i_size = b->i_size - need - (uint32_t)sizeof(heap_block);
                    rest->b_used = 0;
                    b->i_size = need;
                }
                b->b_used = 1;
                return b + 1;
            }
        }
        // After a merge that was still too small, this skips the merged blocks too.
        off += sizeof(heap_block) + b->i_size;
    }
    return nullptr;
}

void ovik::spu_free(void *p)
{
    if (!p)
        return;
    ovik_spe_context *ctx = self();
    const uint32_t off = ls_offset(ctx, p, 0, "free");
    heap_block *b = static_cast<heap_block *>(p) - 1;
    // The offset tests come first so that b->b_used is read only where a header can lie. Freeing a
    // block twice faults on that flag.
    if (off % 16 || off < ctx->i_heap_start + sizeof(heap_block) || !b->b_used)
        spu_fault("free of local store 0x%05x, not a heap block in use", off);
    // Neighbours are not joined here; the next spu_malloc walk that reaches the block does it.
    b->b_used = 0;
}

void *ovik::spu_memcpy(void *dst, const void *src, size_t n)
{
    // Not checked against the local store: the program's stack, where its
    // locals live, is the host thread's.
    return std::memmove(dst, src, n);
}

int ovik::spu_puts(const char *s)
{
    // Standard output may carry the stream (-o -): the SPU program's text
    // goes to the error stream.
    const int rc = std::fputs(s, stderr) < 0 || std::fputc('\n', stderr) == EOF ? EOF : 1;
    std::fflush(stderr);
    return rc;
}

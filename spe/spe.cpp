// SPE pool, workers and mailbox protocol (see spe.h).
#include "spe/spe.h"

#include <cstdio>
#include <cstdlib>

ovik_spe_slot ovik::free_contexts[OVIK_SPE_COUNT];
ovik_spe_thread_data ovik::pthread_data[OVIK_SPE_COUNT];
pthread_t ovik::threads[OVIK_SPE_COUNT];
int ovik::handle_ctr;
pthread_mutex_t ovik::mutex_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Set and cleared by the main thread while no frame thread runs.
int pool_running;

[[noreturn]] void fatal(const char *what)
{
    std::perror(what);
    std::exit(1);
}

// One non-blocking look at slot i's outbound mailbox, under mutex_lock:
// 1 when it said idle (the slot is then idle).
int poll_idle(int i)
{
    if (spe_out_intr_mbox_status(pthread_data[i].context) <= 0)
        return 0;
    ovik_spe_word w = ~OVIK_SPE_MBOX_IDLE;
    if (spe_out_intr_mbox_read(pthread_data[i].context, &w, 1, OVIK_SPE_MBOX_ANY_NONBLOCKING) > 0 &&
        w == OVIK_SPE_MBOX_IDLE) {
        free_contexts[i].free = 1;
        return 1;
    }
    return 0; // any other word is dropped
}

} // namespace

void *ovik::ppu_pthread_function(void *arg)
{
    ovik_spe_thread_data *d = static_cast<ovik_spe_thread_data *>(arg);
    unsigned entry = OVIK_SPE_DEFAULT_ENTRY;
    if (spe_context_run(d->context, &entry, 0, d->argp, d->envp, nullptr) < 0)
        fatal("Failed running context");
    return nullptr;
}

void ovik_spe_pool_start(const ovik_spe_program *program)
{
    if (!program)
        program = spe_image_open("ovik_spu");
    handle_ctr = 0;
    for (int i = 0; i < OVIK_SPE_COUNT; i++) {
        free_contexts[i] = {0, 0};
        pthread_data[i] = {nullptr, nullptr, nullptr};
        pthread_data[i].context = spe_context_create(0, nullptr);
        if (!pthread_data[i].context)
            fatal("Failed creating context");
        if (spe_program_load(pthread_data[i].context, program))
            fatal("Failed loading program");
        if (pthread_create(&threads[i], nullptr, ppu_pthread_function, &pthread_data[i]))
            fatal("Failed creating thread");
    }
    pool_running = 1;
}

void ovik_spe_pool_stop()
{
    pool_running = 0;
    for (int i = 0; i < OVIK_SPE_COUNT; i++) {
        ovik_spe_context *ctx = pthread_data[i].context;
        if (!free_contexts[i].free) {
            // The idle word after its last job, or the one it posted at start.
            while (spe_out_intr_mbox_status(ctx) <= 0) {
            }
            ovik_spe_word w;
            spe_out_intr_mbox_read(ctx, &w, 1, OVIK_SPE_MBOX_ANY_BLOCKING);
        }
        const ovik_spe_word stop = OVIK_SPE_MBOX_STOP;
        spe_in_mbox_write(ctx, &stop, 1, OVIK_SPE_MBOX_ANY_BLOCKING);
        if (pthread_join(threads[i], nullptr))
            fatal("Failed pthread_join");
        if (spe_context_destroy(ctx))
            fatal("Failed destroying context");
        pthread_data[i].context = nullptr;
        free_contexts[i] = {0, 0};
    }
}

int ovik_spe_pool_running() { return pool_running; }

int ovik::hypervize(ovik_spe_request **req, int n, int mode)
{
    if (n < 1 || n > OVIK_SPE_COUNT || (mode != 0 && mode != 1)) {
        // Standard output may carry the stream.
        std::fprintf(stderr, "Hypervize returning failure\n");
        return -1;
    }
    // Without a pool (a library run outside the program) every job is one
    // that cannot be posted.
    if (!pool_running)
        return -1;
    pthread_mutex_lock(&mutex_lock);
    if (mode == 0) {
        // Whole sweeps until n slots are idle at once, so that every request
        // of the batch finds one.
        for (;;) {
            int idle = 0;
            for (int i = 0; i < OVIK_SPE_COUNT; i++)
                idle += free_contexts[i].free || poll_idle(i);
            if (idle >= n)
                break;
        }
    } else {
        int found = 0;
        for (int i = 0; i < OVIK_SPE_COUNT && found < n; i++)
            found += !free_contexts[i].free && poll_idle(i);
        if (found < n) {
            pthread_mutex_unlock(&mutex_lock);
            return -1;
        }
    }

    handle_ctr++;
    int slot = 0;
    for (int r = 0; r < n; r++) {
        while (slot < OVIK_SPE_COUNT && !free_contexts[slot].free)
            slot++;
        if (slot == OVIK_SPE_COUNT)
            break;
        req[r]->i_slot = slot;
        const ovik_spe_word w = ovik_ea(req[r]);
        spe_in_mbox_write(pthread_data[slot].context, &w, 1, OVIK_SPE_MBOX_ANY_NONBLOCKING);
        free_contexts[slot].free = 0;
        free_contexts[slot].handle = handle_ctr;
    }
    const int handle = handle_ctr;
    pthread_mutex_unlock(&mutex_lock);
    return handle;
}

void ovik::spu_wait_completion(int handle)
{
    for (int i = 0; i < OVIK_SPE_COUNT; i++) {
        for (;;) {
            pthread_mutex_lock(&mutex_lock);
            const int waiting = !free_contexts[i].free && free_contexts[i].handle == handle;
            if (waiting)
                poll_idle(i);
            pthread_mutex_unlock(&mutex_lock);
            if (!waiting)
                break;
        }
    }
}

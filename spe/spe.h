// The SPE pool of ovik-spe: eight contexts running the SPU program, one
// worker thread each, and the dispatch and completion protocol over their
// mailboxes. Fatal failures of the pool print the reason with perror and
// end the process with status 1.
#pragma once
#include <pthread.h>

#include "spe/spe_request.h"
#include "spe/spe_runtime.h"

constexpr int OVIK_SPE_COUNT = 8;

// Slot table. free: 1 once the worker's idle word has been consumed and no
// job is posted; handle: batch of the job posted last.
struct ovik_spe_slot {
    int free;
    int handle;
};
struct ovik_spe_thread_data {
    ovik_spe_context *context;
    void *argp;
    void *envp;
};

// Pool state: the slot table and batch counter are guarded by mutex_lock,
// as is every read of an outbound mailbox.
namespace ovik {
extern ovik_spe_slot free_contexts[OVIK_SPE_COUNT];
extern ovik_spe_thread_data pthread_data[OVIK_SPE_COUNT];
extern pthread_t threads[OVIK_SPE_COUNT];
extern int handle_ctr;
extern pthread_mutex_t mutex_lock;
} // namespace ovik
using ovik::free_contexts;
using ovik::pthread_data;
using ovik::threads;
using ovik::handle_ctr;
using ovik::mutex_lock;

// Creates the contexts, loads `program` (the embedded ovik_spu when null)
// and starts the workers. Call while no frame thread uses the pool.
void ovik_spe_pool_start(const ovik_spe_program *program);
// Tells every worker to stop (after consuming an idle word it still owes),
// joins it and destroys its context.
void ovik_spe_pool_stop();
// 1 between start and stop.
int ovik_spe_pool_running();

// Posts the n (1..8) request blocks of `req` to idle SPEs; mode 0 waits for
// idle SPEs, mode 1 only takes those that report idle now. Returns the
// batch handle, or -1 (bad arguments, mode 1 found too few, no pool).
namespace ovik {
int hypervize(ovik_spe_request **req, int n, int mode);
// Returns once no slot is busy with the batch `handle`.
void spu_wait_completion(int handle);
// Worker body: runs its context until the SPU program ends.
void *ppu_pthread_function(void *arg);
} // namespace ovik
using ovik::hypervize;
using ovik::spu_wait_completion;
using ovik::ppu_pthread_function;

struct ovik_encoder;
struct ovik_me;
// The 16x16 full-pel search of one reference handed to an SPE, then refined
// to subpel precision here; searches on the main processor when no job can
// be posted, for more than nine candidates and for every method but the
// hexagon. Same arguments and result as ovik_me_search_ref.
void ovik_spe_search_ref(ovik_encoder *h, ovik_me *m, int16_t (*mvc)[2], int i_mvc, int *p_halfpel_thresh);

// Helper threads of the look-ahead: a small pool that the calling thread
// hands one job at a time and joins in, and the row-progress waits a job's
// workers use to follow each other down a wavefront.
//
// With frame threads the frame-type decision and the look-ahead costs run on
// the calling thread while the other contexts write their slices; split over
// these workers they no longer hold the whole pipeline back. Opened with the
// encoder (only with frame threads), closed with it.
#pragma once
#include <pthread.h>

#include <atomic>

#include "common/common.h"

struct ovik_lookahead_threads;

// A job runs once on every worker: worker 0 is the calling thread, 1..n-1
// the pool's threads.
typedef void (*ovik_lookahead_job_t)(void *arg, int i_worker);

// Progress of one row of a job: blocks done, and the count its one waiter
// (the worker of the row above) sleeps for, 0 when none sleeps.
struct alignas(64) ovik_lookahead_progress { // a cache line each: every block posts
    std::atomic<int> done;
    std::atomic<int> wanted;
    pthread_mutex_t mutex;
    pthread_cond_t cv;
};

// A pool of n_workers (the calling thread included, 2..OVIK_THREAD_MAX), each
// with a scratch encoder context of its own, and progress records for jobs
// of up to n_rows rows; null after logging.
ovik_lookahead_threads *ovik_lookahead_threads_open(ovik_encoder *h, int n_workers, int n_rows);
// Joins the helpers and frees the pool; null is a no-op.
void ovik_lookahead_threads_close(ovik_lookahead_threads *t);

int ovik_lookahead_threads_count(const ovik_lookahead_threads *t);
// Scratch context of worker i (0..n-1), the job's to fill and use.
ovik_encoder *ovik_lookahead_threads_context(ovik_lookahead_threads *t, int i);

// Runs job(arg, i) on every worker i and returns when all have finished.
void ovik_lookahead_threads_run(ovik_lookahead_threads *t, ovik_lookahead_job_t job, void *arg);

// The progress records, n_rows of them, each set to 0 done; for the calling
// thread before a job.
ovik_lookahead_progress *ovik_lookahead_threads_progress(ovik_lookahead_threads *t, int n_rows);

// Until p has value done: a short spin, yields, then a sleep until a post
// reaches value_wake (>= value, at most the row's length), so that one
// wake-up serves several blocks. One waiter per record at a time.
void ovik_lookahead_wait(ovik_lookahead_progress *p, int value, int value_wake);
// Sets p's count (never lowered) and wakes its waiter once it reaches what it waits for.
void ovik_lookahead_post(ovik_lookahead_progress *p, int value);

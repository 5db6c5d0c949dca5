// Helper threads of the look-ahead: a small pool that the calling thread
// hands one job at a time and joins in.
//
// With frame threads the frame-type decision and the look-ahead costs run on
// the calling thread while the other contexts write their slices; split over
// these workers they no longer hold the whole pipeline back. Opened with the
// encoder (only with frame threads), closed with it.
#pragma once
#include "common/common.h"

struct ovik_lookahead_threads;

// A job runs once on every worker: worker 0 is the calling thread, 1..n-1
// the pool's threads.
typedef void (*ovik_lookahead_job_t)(void *arg, int i_worker);

// A pool of n_workers (the calling thread included, 2..OVIK_THREAD_MAX), each
// with a scratch encoder context of its own; null after logging.
ovik_lookahead_threads *ovik_lookahead_threads_open(ovik_encoder *h, int n_workers);
// Joins the helpers and frees the pool; null is a no-op.
void ovik_lookahead_threads_close(ovik_lookahead_threads *t);

int ovik_lookahead_threads_count(const ovik_lookahead_threads *t);
// Scratch context of worker i (0..n-1), the job's to fill and use.
ovik_encoder *ovik_lookahead_threads_context(ovik_lookahead_threads *t, int i);

// Runs job(arg, i) on every worker i and returns when all have finished.
void ovik_lookahead_threads_run(ovik_lookahead_threads *t, ovik_lookahead_job_t job, void *arg);

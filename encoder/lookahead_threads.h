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

// A job runs on the calling thread as worker 0 and on the pool's threads
// (1..n-1) that wake before the calling thread has finished its part, so the
// job must get all of its work done on whichever workers take part: worker 0
// alone, at worst.
typedef void (*ovik_lookahead_job_t)(void *arg, int i_worker);

// A pool of n_workers (the calling thread included, 2..OVIK_THREAD_MAX), each
// with a scratch encoder context of its own; null after logging.
ovik_lookahead_threads *ovik_lookahead_threads_open(ovik_encoder *h, int n_workers);
// Joins the helpers and frees the pool; null is a no-op.
void ovik_lookahead_threads_close(ovik_lookahead_threads *t);

int ovik_lookahead_threads_count(const ovik_lookahead_threads *t);
// Scratch context of worker i (0..n-1), the job's to fill and use.
ovik_encoder *ovik_lookahead_threads_context(ovik_lookahead_threads *t, int i);
// A context of the pool's own, apart from the workers': the copy of a frame
// thread's context on which the calling thread prepares the next picture and
// takes the next decision's costs while that context's slice thread runs.
ovik_encoder *ovik_lookahead_threads_ahead_context(ovik_lookahead_threads *t);

// Runs job(arg, 0) and job(arg, i) on the helpers i that join in time, and
// returns when all of them have finished.
void ovik_lookahead_threads_run(ovik_lookahead_threads *t, ovik_lookahead_job_t job, void *arg);

// The look-ahead's helper pool: threads started at open that sleep between
// jobs, and a job handed to all of them at once.
#include "encoder/lookahead_threads.h"

#include <pthread.h>

#include <new>

struct ovik_lookahead_threads {
    int n; // workers, the calling thread included
    int n_started; // helper threads running
    pthread_t thread[OVIK_THREAD_MAX];
    ovik_encoder *ctx[OVIK_THREAD_MAX];
    ovik_encoder *ahead; // copy of a frame thread's context, for work beside its slice thread

    // The job: published under mutex with a new generation.
    pthread_mutex_t mutex;
    pthread_cond_t cv_job; // a new generation, or the close
    pthread_cond_t cv_done; // active reached 0, or a helper started
    unsigned generation;
    // A job is open until the calling thread has done its part: a helper
    // woken later leaves it alone, so that the caller never waits for
    // helpers that found no processor in time.
    int b_open;
    int active; // helpers in the current job
    int b_exit;
    ovik_lookahead_job_t job;
    void *arg;
};

namespace {

void *helper_main(void *p)
{
    ovik_lookahead_threads *t = static_cast<ovik_lookahead_threads *>(p);
    pthread_mutex_lock(&t->mutex);
    const int i = t->n_started; // the opener starts them one by one, under the lock
    unsigned seen = t->generation;
    pthread_cond_broadcast(&t->cv_done);
    t->n_started++;
    for (;;) {
        while (t->generation == seen && !t->b_exit)
            pthread_cond_wait(&t->cv_job, &t->mutex);
        if (t->b_exit)
            break;
        seen = t->generation;
        if (!t->b_open)
            continue;
        t->active++;
        const ovik_lookahead_job_t job = t->job;
        void *arg = t->arg;
        pthread_mutex_unlock(&t->mutex);
        job(arg, i);
        pthread_mutex_lock(&t->mutex);
        if (--t->active == 0)
            pthread_cond_signal(&t->cv_done);
    }
    pthread_mutex_unlock(&t->mutex);
    return nullptr;
}

} // namespace

ovik_lookahead_threads *ovik_lookahead_threads_open(ovik_encoder *h, int n_workers)
{
    ovik_assert(n_workers >= 2 && n_workers <= OVIK_THREAD_MAX);
    ovik_lookahead_threads *t = new (std::nothrow) ovik_lookahead_threads();
    if (!t) {
        ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
        return nullptr;
    }
    t->n = n_workers;
    t->n_started = 1; // worker 0 is the caller
    pthread_mutex_init(&t->mutex, nullptr);
    pthread_cond_init(&t->cv_job, nullptr);
    pthread_cond_init(&t->cv_done, nullptr);
    for (int i = 0; i < n_workers; i++) {
        t->ctx[i] = (ovik_encoder *)ovik_malloc((int)sizeof(ovik_encoder));
        if (!t->ctx[i]) {
            ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
            ovik_lookahead_threads_close(t);
            return nullptr;
        }
    }
    t->ahead = (ovik_encoder *)ovik_malloc((int)sizeof(ovik_encoder));
    if (!t->ahead) {
        ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
        ovik_lookahead_threads_close(t);
        return nullptr;
    }
    pthread_mutex_lock(&t->mutex);
    for (int i = 1; i < n_workers; i++) {
        const int before = t->n_started;
        if (pthread_create(&t->thread[i], nullptr, helper_main, t) != 0) {
            pthread_mutex_unlock(&t->mutex);
            ovik_log(h, OVIK_LOG_ERROR, "cannot start a look-ahead thread\n");
            ovik_lookahead_threads_close(t);
            return nullptr;
        }
        // Each helper takes its index from n_started: wait until it has.
        while (t->n_started == before)
            pthread_cond_wait(&t->cv_done, &t->mutex);
    }
    pthread_mutex_unlock(&t->mutex);
    return t;
}

void ovik_lookahead_threads_close(ovik_lookahead_threads *t)
{
    if (!t)
        return;
    pthread_mutex_lock(&t->mutex);
    t->b_exit = 1;
    pthread_cond_broadcast(&t->cv_job);
    pthread_mutex_unlock(&t->mutex);
    for (int i = 1; i < t->n_started; i++)
        pthread_join(t->thread[i], nullptr);
    for (int i = 0; i < t->n; i++)
        ovik_free(t->ctx[i]);
    ovik_free(t->ahead);
    pthread_mutex_destroy(&t->mutex);
    pthread_cond_destroy(&t->cv_job);
    pthread_cond_destroy(&t->cv_done);
    delete t;
}

int ovik_lookahead_threads_count(const ovik_lookahead_threads *t)
{
    return t->n;
}

ovik_encoder *ovik_lookahead_threads_context(ovik_lookahead_threads *t, int i)
{
    return t->ctx[i];
}

ovik_encoder *ovik_lookahead_threads_ahead_context(ovik_lookahead_threads *t)
{
    return t->ahead;
}

void ovik_lookahead_threads_run(ovik_lookahead_threads *t, ovik_lookahead_job_t job, void *arg)
{
    pthread_mutex_lock(&t->mutex);
    t->job = job;
    t->arg = arg;
    t->b_open = 1;
    t->generation++;
    pthread_cond_broadcast(&t->cv_job);
    pthread_mutex_unlock(&t->mutex);

    job(arg, 0);

    pthread_mutex_lock(&t->mutex);
    t->b_open = 0;
    while (t->active > 0)
        pthread_cond_wait(&t->cv_done, &t->mutex);
    pthread_mutex_unlock(&t->mutex);
}

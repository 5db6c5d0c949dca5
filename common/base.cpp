#include "common/base.h"

#include <sched.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>

void *ovik_malloc(int size)
{
    if (size < 0)
        return nullptr;
    void *p = nullptr;
    // posix_memalign refuses size 0 on no platform we build for, but keep a
    // distinct non-null block for it as malloc(0) callers expect.
    if (posix_memalign(&p, 16, size ? (size_t)size : 16) != 0)
        return nullptr;
    return p;
}

void ovik_free(void *p)
{
    free(p);
}

void *ovik_realloc(void *p, int size)
{
    if (size < 0)
        return nullptr;
    return realloc(p, (size_t)size);
}

void ovik_reduce_fraction(int *n, int *d)
{
    int a = *n, b = *d;
    if (!a || !b)
        return;
    int c = a % b;
    while (c) {
        a = b;
        b = c;
        c = a % b;
    }
    *n /= b;
    *d /= b;
}

int ovik_cpu_num_processors()
{
    cpu_set_t set;
    memset(&set, 0, sizeof(set));
    sched_getaffinity(0, sizeof(set), &set);
    return CPU_COUNT(&set);
}

int64_t ovik_mdate()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000 + (int64_t)tv.tv_usec;
}

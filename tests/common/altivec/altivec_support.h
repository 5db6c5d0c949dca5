// Shared by the AltiVec tests: whether the vector variants can run here, and
// test buffers with guard bytes around them.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/cpu.h"

// True only in the AltiVec build on a processor with the unit; elsewhere the
// vector variants either do not exist or would raise SIGILL.
inline bool altivec_runs_here()
{
#if HAVE_ALTIVEC
    return (ovik_cpu_detect() & OVIK_CPU_ALTIVEC) != 0;
#else
    return false;
#endif
}

#define SKIP_WITHOUT_ALTIVEC()                                                                                    \
    do {                                                                                                           \
        if (!altivec_runs_here())                                                                                  \
            GTEST_SKIP() << "no AltiVec unit in this build or on this processor";                                 \
    } while (0)

// A byte buffer whose data starts on a 16-byte boundary plus `offset`.
struct aligned_bytes {
    std::vector<uint8_t> store;
    uint8_t *data;
    aligned_bytes(size_t n, size_t offset, uint8_t fill)
        : store(n + 32 + offset, fill)
    {
        uintptr_t p = (uintptr_t)store.data();
        data = (uint8_t *)((p + 15) & ~(uintptr_t)15) + offset;
    }
    // A copy's data would point into the original.
    aligned_bytes(const aligned_bytes &) = delete;
    aligned_bytes &operator=(const aligned_bytes &) = delete;
};

// Frame creation under failing allocations: every allocation of a frame with
// all its optional buffers is made to fail in turn; the frame code must log,
// release what it took (the sanitizer build checks for leaks) and return null.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "common/frame.h"
#include "frame_fixture.h"

namespace {
int g_alloc_calls = 0;
int g_fail_at = 0; // 1-based index of the allocation to refuse; 0: none
}  // namespace

// The library's aligned allocator goes through posix_memalign; this one
// counts the calls and refuses the chosen one.
extern "C" int posix_memalign(void **p, size_t alignment, size_t size)
{
    typedef int (*real_t)(void **, size_t, size_t);
    static real_t real = (real_t)dlsym(RTLD_NEXT, "posix_memalign");
    if (g_fail_at && ++g_alloc_calls == g_fail_at)
        return ENOMEM;
    return real(p, alignment, size);
}

TEST(FrameAlloc, EveryFailureUnwinds)
{
    frame_fixture::FrameSetup s;
    s.w = 64;
    s.h = 48;
    s.b_lowres = 1;
    s.i_bframes = 2;
    s.i_aq_mode = 1;
    s.i_me = OVIK_ME_ESA;
    frame_fixture::Ctx ctx(s);

    // Count the allocations of one complete frame.
    g_alloc_calls = 0;
    g_fail_at = -1;
    ovik_frame *f = ovik_frame_new(ctx.h);
    const int n = g_alloc_calls;
    g_fail_at = 0;
    ASSERT_NE(f, nullptr);
    ovik_frame_delete(f);
    // Record, U, V, luma, half-resolution, 2 lists x 3 distances x 2 arrays,
    // integral, 4 macroblock arrays, 2 more for list 1, 2 row arrays, 4 x 4
    // row costs, 2 adaptive-quantisation arrays.
    EXPECT_EQ(n, 1 + 2 + 1 + 1 + 12 + 1 + 4 + 2 + 2 + 16 + 2);

    for (int k = 1; k <= n; k++) {
        ctx.log.clear();
        g_alloc_calls = 0;
        g_fail_at = k;
        ovik_frame *g = ovik_frame_new(ctx.h);
        g_fail_at = 0;
        EXPECT_EQ(g, nullptr) << "allocation " << k;
        // The record itself fails silently; every later failure is logged.
        EXPECT_EQ(ctx.log, k == 1 ? "" : "malloc failed\n") << "allocation " << k;
    }

    // The pool hands on the failure: no frame, nothing dereferenced.
    g_alloc_calls = 0;
    g_fail_at = 5;
    EXPECT_EQ(ovik_frame_pop_unused(ctx.h), nullptr);
    g_fail_at = 0;
}

/*
 * Checks aligned allocation, fraction reduction and the clock with plain calls that share no
 * state, so the tests can run in any order.
 */
#include "common/base.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(Base, AlignedAllocation)
{
    for (int size : {1, 15, 16, 17, 1000, 1 << 20}) {
        void *p = ovik_malloc(size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((uintptr_t)p % 16, 0u) << size;
        ovik_free(p);
    }
    ovik_free(nullptr);
    EXPECT_EQ(ovik_malloc(-1), nullptr);
}

TEST(Base, ReduceFraction)
{
    struct { int n, d, rn, rd; } cases[] = {
        {60, 24, 5, 2}, {7, 3, 7, 3}, {0, 25, 0, 25}, {25, 0, 25, 0}, {30000, 1001, 30000, 1001},
    };
    for (auto c : cases) {
        int n = c.n, d = c.d;
        ovik_reduce_fraction(&n, &d);
        EXPECT_EQ(n, c.rn) << c.n << "/" << c.d;
        EXPECT_EQ(d, c.rd) << c.n << "/" << c.d;
    }
}

TEST(Base, Clock)
{
    int64_t a = ovik_mdate();
    int64_t b = ovik_mdate();
    EXPECT_GT(a, int64_t(1600000000) * 1000000);
    // Two readings in a row may fall within the same microsecond, so equality is allowed.
    EXPECT_GE(b, a);
    EXPECT_GE(ovik_cpu_num_processors(), 1);
}

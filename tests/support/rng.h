// The tests' fixed-seed random generator (xorshift32): the same sequence on
// every platform and library version, which the standard library's
// distributions do not promise. Tests whose expectations hang on particular
// draws rely on this exact sequence: change nothing here.
#pragma once
#include <cstdint>

struct test_rng {
    uint32_t s;
    explicit test_rng(uint32_t seed) : s(seed ? seed : 1) {}
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    // lo..hi inclusive; uniform enough for test data.
    int range(int lo, int hi) { return lo + (int)(next() % (uint32_t)(hi - lo + 1)); }
    // 0..n-1.
    int below(int n) { return (int)(next() % (uint32_t)n); }
    // A sample value from the top bits, the best mixed ones.
    int byte() { return (int)(next() >> 24); }
    bool chance(int percent) { return range(0, 99) < percent; }
};

// Block metrics through the table the encoder uses: SAD, SATD and SA8D at
// every size they exist in, and the four-candidate forms of the motion search.
#include "common/pixel.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

struct planes {
    alignas(16) uint8_t src[16 * 16];
    alignas(16) uint8_t ref[64 * 64];
    planes()
    {
        uint32_t s = 1;
        auto next = [&s] {
            s ^= s << 13;
            s ^= s >> 17;
            s ^= s << 5;
            return (uint8_t)(s >> 24);
        };
        for (auto &v : src)
            v = next();
        for (auto &v : ref)
            v = next();
    }
};

const ovik_pixel_functions &table()
{
    static ovik_pixel_functions pf = [] {
        ovik_pixel_functions t;
        ovik_pixel_init(0, &t);
        return t;
    }();
    return pf;
}

planes &data()
{
    static planes p;
    return p;
}

void bm_cmp(benchmark::State &state, int family)
{
    const ovik_pixel_functions &pf = table();
    int i = (int)state.range(0);
    ovik_pixel_cmp_t f = family == 0 ? pf.sad[i] : family == 1 ? pf.satd[i] : pf.sa8d[i];
    planes &p = data();
    const uint8_t *cand = p.ref + 64 * 3 + 5;  // an unaligned candidate, as in a search
    for (auto _ : state)
        benchmark::DoNotOptimize(f(p.src, 16, cand, 64));
    state.SetLabel(std::to_string(ovik_pixel_size[i].w) + "x" + std::to_string(ovik_pixel_size[i].h));
}

void bm_x4(benchmark::State &state, int family)
{
    const ovik_pixel_functions &pf = table();
    int i = (int)state.range(0);
    ovik_pixel_cmp_x4_t f = family == 0 ? pf.sad_x4[i] : pf.satd_x4[i];
    planes &p = data();
    const uint8_t *c = p.ref + 64 * 20 + 20;
    int res[4];
    for (auto _ : state) {
        f(p.src, c - 64, c + 64, c - 1, c + 1, 64, res);
        benchmark::DoNotOptimize(res);
    }
    state.SetLabel(std::to_string(ovik_pixel_size[i].w) + "x" + std::to_string(ovik_pixel_size[i].h));
}

void sad(benchmark::State &s) { bm_cmp(s, 0); }
void satd(benchmark::State &s) { bm_cmp(s, 1); }
void sa8d(benchmark::State &s) { bm_cmp(s, 2); }
void sad_x4(benchmark::State &s) { bm_x4(s, 0); }
void satd_x4(benchmark::State &s) { bm_x4(s, 1); }

}  // namespace

BENCHMARK(sad)->DenseRange(PIXEL_16x16, PIXEL_4x4);
BENCHMARK(satd)->DenseRange(PIXEL_16x16, PIXEL_4x4);
BENCHMARK(sa8d)->DenseRange(PIXEL_16x16, PIXEL_8x8);
BENCHMARK(sad_x4)->DenseRange(PIXEL_16x16, PIXEL_4x4);
BENCHMARK(satd_x4)->DenseRange(PIXEL_16x16, PIXEL_4x4);

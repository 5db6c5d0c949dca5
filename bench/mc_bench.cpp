// Motion compensation through the table the encoder uses: quarter-pel luma
// into a block and as a pointer, eighth-pel chroma, and the half-pel filter
// over one macroblock row of a 1280-wide frame.
#include "common/mc.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

const int kStride = 1280 + 64;
const int kRows = 96;

struct planes {
    std::vector<uint8_t> buf[4];
    uint8_t *origin[4];
    planes()
    {
        uint32_t s = 1;
        for (int i = 0; i < 4; i++) {
            buf[i].resize((size_t)kStride * kRows);
            for (auto &v : buf[i]) {
                s ^= s << 13;
                s ^= s >> 17;
                s ^= s << 5;
                v = (uint8_t)(s >> 24);
            }
            origin[i] = buf[i].data() + 32 * kStride + 32;
        }
    }
};

const ovik_mc_functions &table()
{
    static ovik_mc_functions mc = [] {
        ovik_mc_functions t{};
        ovik_mc_init(0, &t);
        return t;
    }();
    return mc;
}

planes &data()
{
    static planes p;
    return p;
}

// Vectors of every quarter-pel phase in turn, so both the copy and the
// averaging paths are timed.
int mv_of(int64_t i)
{
    return (int)(i & 15) - 8;
}

void bm_mc_luma(benchmark::State &state)
{
    const int w = (int)state.range(0), h = (int)state.range(1);
    alignas(16) uint8_t dst[32 * 16];
    int64_t i = 0;
    for (auto _ : state) {
        table().mc_luma(dst, 32, data().origin, kStride, mv_of(i), mv_of(i >> 4), w, h);
        benchmark::DoNotOptimize(dst);
        i++;
    }
}

void bm_get_ref(benchmark::State &state)
{
    const int w = (int)state.range(0), h = (int)state.range(1);
    alignas(16) uint8_t dst[32 * 16];
    int64_t i = 0;
    for (auto _ : state) {
        int stride = 32;
        uint8_t *p = table().get_ref(dst, &stride, data().origin, kStride, mv_of(i), mv_of(i >> 4), w, h);
        benchmark::DoNotOptimize(p);
        i++;
    }
}

void bm_mc_chroma(benchmark::State &state)
{
    const int w = (int)state.range(0), h = (int)state.range(1);
    alignas(16) uint8_t dst[16 * 8];
    int64_t i = 0;
    for (auto _ : state) {
        table().mc_chroma(dst, 16, data().origin[0], kStride, mv_of(i), mv_of(i >> 4), w, h);
        benchmark::DoNotOptimize(dst);
        i++;
    }
}

void bm_hpel_filter(benchmark::State &state)
{
    planes &p = data();
    // One macroblock row with the filter's 8-column margins on both sides.
    for (auto _ : state) {
        table().hpel_filter(p.origin[1] - 8, p.origin[2] - 8, p.origin[3] - 8, p.origin[0] - 8, kStride,
                            1280 + 16, 16);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 1280 * 16);
}

}  // namespace

BENCHMARK(bm_mc_luma)->Args({16, 16})->Args({8, 8})->Args({4, 4});
BENCHMARK(bm_get_ref)->Args({16, 16})->Args({8, 8})->Args({4, 4});
BENCHMARK(bm_mc_chroma)->Args({8, 8})->Args({4, 4})->Args({2, 2});
BENCHMARK(bm_hpel_filter);

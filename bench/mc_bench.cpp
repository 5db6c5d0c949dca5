// Motion compensation through the table the encoder uses: quarter-pel luma
// into a block and as a pointer, eighth-pel chroma, the bi-prediction
// averages and block copies, and the half-pel and half-resolution filters
// over one macroblock row of a 1280-wide frame.
#include "common/mc.h"
#include "common/pixel.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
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

// Bi-prediction averages: the plain mean (weight 32) and a weighted one.
void bm_avg(benchmark::State &state)
{
    const int i = (int)state.range(0), weight = (int)state.range(1);
    alignas(16) uint8_t dst[16 * 16];
    planes &p = data();
    for (auto _ : state) {
        table().avg[i](dst, 16, p.origin[0] + 1, kStride, p.origin[1] + 3, kStride, weight);
        benchmark::DoNotOptimize(dst);
    }
    state.SetLabel(std::to_string(ovik_pixel_size[i].w) + "x" + std::to_string(ovik_pixel_size[i].h) +
                   (weight == 32 ? " mean" : " weighted"));
}

void bm_copy(benchmark::State &state)
{
    const int i = (int)state.range(0);
    alignas(16) uint8_t dst[16 * 16];
    for (auto _ : state) {
        table().copy[i](dst, 16, data().origin[0] + 1, kStride, ovik_pixel_size[i].h);
        benchmark::DoNotOptimize(dst);
    }
    state.SetLabel(std::to_string(ovik_pixel_size[i].w) + "x" + std::to_string(ovik_pixel_size[i].h));
}

// The half-resolution planes of one macroblock row of a 1280-wide frame.
void bm_lowres(benchmark::State &state)
{
    planes &p = data();
    std::vector<uint8_t> out(4 * 672 * 8);
    for (auto _ : state) {
        uint8_t *o = out.data();
        table().frame_init_lowres_core(p.origin[0], o, o + 672 * 8, o + 2 * 672 * 8, o + 3 * 672 * 8, kStride, 672,
                                       640, 8);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 1280 * 16);
}

}  // namespace

BENCHMARK(bm_mc_luma)->Args({16, 16})->Args({8, 8})->Args({4, 4});
BENCHMARK(bm_get_ref)->Args({16, 16})->Args({8, 8})->Args({4, 4});
BENCHMARK(bm_mc_chroma)->Args({8, 8})->Args({4, 4})->Args({2, 2});
BENCHMARK(bm_hpel_filter);
BENCHMARK(bm_avg)
    ->Args({PIXEL_16x16, 32})
    ->Args({PIXEL_8x8, 32})
    ->Args({PIXEL_4x4, 32})
    ->Args({PIXEL_16x16, 20})
    ->Args({PIXEL_8x8, 20});
BENCHMARK(bm_copy)->Args({PIXEL_16x16})->Args({PIXEL_8x8})->Args({PIXEL_4x4});
BENCHMARK(bm_lowres);

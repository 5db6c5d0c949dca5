// Intra prediction through the tables the encoder uses, per block and mode:
// 16x16 and 8x8 chroma, 4x4, and 8x8 luma with its edge filter.
#include "common/predict.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

// A block at (8, 4) of a 32-byte-pitch area, its neighbours in place.
struct area {
    alignas(16) uint8_t buf[32 * 40];
    alignas(16) uint8_t edge[33];
    area()
    {
        uint32_t s = 5;
        for (auto &v : buf) {
            s ^= s << 13;
            s ^= s >> 17;
            s ^= s << 5;
            v = (uint8_t)(s >> 24);
        }
    }
    uint8_t *block() { return buf + 4 * 32 + 8; }
};

area &data()
{
    static area a;
    return a;
}

struct tables {
    ovik_predict_t i16[7], c8[7], i4[12];
    ovik_predict8x8_t i8[12];
    tables()
    {
        ovik_predict_16x16_init(0, i16);
        ovik_predict_8x8c_init(0, c8);
        ovik_predict_4x4_init(0, i4);
        ovik_predict_8x8_init(0, i8);
    }
};

const tables &t()
{
    static tables p;
    return p;
}

void bm_pred(benchmark::State &state, const ovik_predict_t *table)
{
    const ovik_predict_t f = table[state.range(0)];
    for (auto _ : state) {
        f(data().block());
        benchmark::ClobberMemory();
    }
}

void i16x16(benchmark::State &s) { bm_pred(s, t().i16); }
void c8x8(benchmark::State &s) { bm_pred(s, t().c8); }
void i4x4(benchmark::State &s) { bm_pred(s, t().i4); }

void i8x8(benchmark::State &state)
{
    const ovik_predict8x8_t f = t().i8[state.range(0)];
    area &a = data();
    ovik_predict_8x8_filter(a.block(), a.edge, NB_LEFT | NB_TOP | NB_TOPLEFT | NB_TOPRIGHT, NB_LEFT | NB_TOP |
                                                                                            NB_TOPLEFT | NB_TOPRIGHT);
    for (auto _ : state) {
        f(a.block(), a.edge);
        benchmark::ClobberMemory();
    }
}

void i8x8_filter(benchmark::State &state)
{
    area &a = data();
    const int all = NB_LEFT | NB_TOP | NB_TOPLEFT | NB_TOPRIGHT;
    for (auto _ : state) {
        ovik_predict_8x8_filter(a.block(), a.edge, all, all);
        benchmark::DoNotOptimize(a.edge);
    }
}

} // namespace

// The modes that need every neighbour: the DC variants without them are the
// same loops with fewer sums.
BENCHMARK(i16x16)->DenseRange(0, 3);
BENCHMARK(c8x8)->DenseRange(0, 3);
BENCHMARK(i4x4)->DenseRange(0, 8);
BENCHMARK(i8x8)->DenseRange(0, 8);
BENCHMARK(i8x8_filter);

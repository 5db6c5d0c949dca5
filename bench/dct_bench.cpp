// Transform kernels through the tables the encoder uses, per block: 4x4, 8x8
// and 16x16 forward and inverse transforms, the luma DC Hadamard pair and the
// 4x4 scan (quantisation has its own program, quant_bench).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "common/common.h"

namespace {

// The kernels receive no pitch for enc or rec, so the 256 and 512 bytes here have to cover the row
// spacing they assume. The inverse kernels write into rec, so its contents drift from pass to
// pass; only enc and coef keep their starting values.
struct blocks {
    alignas(16) uint8_t enc[16 * 16];
    alignas(16) uint8_t rec[16 * 32];
    alignas(16) int16_t coef[64];
    blocks()
    {
        // The seed must not be zero: a xorshift state of zero stays zero, and every array would be
        // filled with one value. A fixed seed gives each run the same data.
        uint32_t s = 1;
        auto next = [&s] {
            s ^= s << 13;
            s ^= s >> 17;
            s ^= s << 5;
            return s;
        };
        for (auto &v : enc)
            v = (uint8_t)(next() >> 24);
        for (auto &v : rec)
            v = (uint8_t)(next() >> 24);
        // The top 12 bits give 0 to 4095, so the stored values run from -2048 to 2047 and fit an
        // int16_t.
        for (auto &v : coef)
            v = (int16_t)((int)(next() >> 20) - 2048);
    }
};

blocks &data()
{
    // Built on the first call and then shared, so what one inverse benchmark leaves in rec is the
    // starting point of the next one.
    static blocks b;
    return b;
}

struct kernels {
    ovik_dct_functions dct;
    ovik_zigzag_functions zigzag;
    kernels()
    {
        ovik_dct_init(0, &dct);
        ovik_zigzag_init(0, &zigzag, 0);
    }
};

const kernels &k()
{
    // The tables are filled once, on first use; later calls in the timed loops only read them.
    static kernels t;
    return t;
}

void bm_sub4x4_dct(benchmark::State &state)
{
    blocks &b = data();
    alignas(16) int16_t dct[16];
    for (auto _ : state) {
        k().dct.sub4x4_dct(dct, b.enc, b.rec);
        benchmark::DoNotOptimize(dct);
    }
}

void bm_add4x4_idct(benchmark::State &state)
{
    blocks &b = data();
    alignas(16) int16_t dct[16];
    for (auto _ : state) {
        // Takes the first 16 of the 64 coefficients (32 bytes). Refilling on each pass keeps the
        // input the same whatever the kernel leaves in dct.
        memcpy(dct, b.coef, sizeof dct);
        k().dct.add4x4_idct(b.rec, dct);
        // The result lands in the shared rec, not in a local, so all memory is marked as touched
        // to keep the stores from being dropped.
        benchmark::ClobberMemory();
    }
}

void bm_sub8x8_dct8(benchmark::State &state)
{
    blocks &b = data();
    alignas(16) int16_t dct[64];
    for (auto _ : state) {
        k().dct.sub8x8_dct8(dct, b.enc, b.rec);
        benchmark::DoNotOptimize(dct);
    }
}

// The copy is part of the loop: the 8x8 inverse overwrites its input.
void bm_add8x8_idct8(benchmark::State &state)
{
    blocks &b = data();
    alignas(16) int16_t dct[64];
    for (auto _ : state) {
        memcpy(dct, b.coef, sizeof dct);
        k().dct.add8x8_idct8(b.rec, dct);
        benchmark::ClobberMemory();
    }
}

void bm_dct4x4dc(benchmark::State &state)
{
    alignas(16) int16_t dc[16];
    for (auto _ : state) {
        // The transform works in place on dc. Without the fresh copy each pass would transform the
        // previous result, and the values would not stay the same.
        memcpy(dc, data().coef, sizeof dc);
        k().dct.dct4x4dc(dc);
        benchmark::DoNotOptimize(dc);
    }
}

void bm_sub8x8_dct(benchmark::State &state)
{
    blocks &b = data();
    alignas(16) int16_t dct[4][16];
    for (auto _ : state) {
        k().dct.sub8x8_dct(dct, b.enc, b.rec);
        benchmark::DoNotOptimize(dct);
    }
}

void bm_add8x8_idct(benchmark::State &state)
{
    blocks &b = data();
    alignas(16) int16_t dct[4][16];
    for (auto _ : state) {
        // Four blocks of 16 take exactly the 64 values of coef, so one copy fills them all.
        memcpy(dct, b.coef, sizeof dct);
        k().dct.add8x8_idct(b.rec, dct);
        benchmark::ClobberMemory();
    }
}

void bm_sub16x16_dct(benchmark::State &state)
{
    blocks &b = data();
    alignas(16) int16_t dct[16][16];
    for (auto _ : state) {
        k().dct.sub16x16_dct(dct, b.enc, b.rec);
        benchmark::DoNotOptimize(dct);
    }
}

void bm_add16x16_idct(benchmark::State &state)
{
    blocks &b = data();
    alignas(16) int16_t dct[16][16];
    for (auto _ : state) {
        // coef holds only four 4x4 blocks, so i & 3 reuses them in turn: block 5 starts at offset
        // 16, and the largest offset, 48, ends exactly at 64.
        for (int i = 0; i < 16; i++)
            memcpy(dct[i], b.coef + 16 * (i & 3), sizeof dct[i]);
        k().dct.add16x16_idct(b.rec, dct);
        benchmark::ClobberMemory();
    }
}

void bm_sub16x16_dct8(benchmark::State &state)
{
    blocks &b = data();
    alignas(16) int16_t dct[4][64];
    for (auto _ : state) {
        k().dct.sub16x16_dct8(dct, b.enc, b.rec);
        benchmark::DoNotOptimize(dct);
    }
}

void bm_add16x16_idct8(benchmark::State &state)
{
    blocks &b = data();
    alignas(16) int16_t dct[4][64];
    for (auto _ : state) {
        // One 8x8 block uses up all of coef, so the four blocks get equal contents.
        for (int i = 0; i < 4; i++)
            memcpy(dct[i], b.coef, sizeof dct[i]);
        k().dct.add16x16_idct8(b.rec, dct);
        benchmark::ClobberMemory();
    }
}

void bm_idct4x4dc(benchmark::State &state)
{
    alignas(16) int16_t dc[16];
    for (auto _ : state) {
        memcpy(dc, data().coef, sizeof dc);
        k().dct.idct4x4dc(dc);
        benchmark::DoNotOptimize(dc);
    }
}

void bm_scan_4x4(benchmark::State &state)
{
    alignas(16) int16_t level[16];
    for (auto _ : state) {
        // The scan writes to a separate array, so coef can be read directly and no copy is timed.
        k().zigzag.scan_4x4(level, data().coef);
        benchmark::DoNotOptimize(level);
    }
}

} // namespace

BENCHMARK(bm_sub4x4_dct);
BENCHMARK(bm_add4x4_idct);
BENCHMARK(bm_sub8x8_dct8);
BENCHMARK(bm_add8x8_idct8);
BENCHMARK(bm_sub8x8_dct);
BENCHMARK(bm_add8x8_idct);
BENCHMARK(bm_sub16x16_dct);
BENCHMARK(bm_add16x16_idct);
BENCHMARK(bm_sub16x16_dct8);
BENCHMARK(bm_add16x16_idct8);
BENCHMARK(bm_dct4x4dc);
BENCHMARK(bm_idct4x4dc);
BENCHMARK(bm_scan_4x4);

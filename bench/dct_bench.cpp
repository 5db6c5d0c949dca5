// Transforms and quantisation kernels through the tables the encoder uses, per
// block: 4x4 and 8x8 forward and inverse transforms, the luma DC Hadamard, the
// 4x4 scan, and quantisation and dequantisation at a middle QP.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "common/common.h"

namespace {

struct blocks {
    alignas(16) uint8_t enc[16 * 16];
    alignas(16) uint8_t rec[16 * 32];
    alignas(16) int16_t coef[64];
    blocks()
    {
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
        for (auto &v : coef)
            v = (int16_t)((int)(next() >> 20) - 2048);
    }
};

blocks &data()
{
    static blocks b;
    return b;
}

struct kernels {
    ovik_dct_functions dct;
    ovik_zigzag_functions zigzag;
    ovik_quant_functions quant;
    ovik_encoder *h; // flat per-QP tables with the 8x8 transform
    kernels()
    {
        ovik_dct_init(0, &dct);
        ovik_zigzag_init(0, &zigzag, 0);
        ovik_quant_init(nullptr, 0, &quant);
        h = new ovik_encoder();
        ovik_param_default(&h->param);
        h->param.analyse.b_8x8dct = 1;
        h->pps = &h->pps_array[0];
        for (int i = 0; i < 6; i++)
            h->pps->scaling_list[i] = ovik_cqm_flat16;
        ovik_cqm_init(h);
    }
};

const kernels &k()
{
    static kernels t;
    return t;
}

constexpr int QP = 26;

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
        memcpy(dct, b.coef, sizeof dct);
        k().dct.add4x4_idct(b.rec, dct);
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
        memcpy(dc, data().coef, sizeof dc);
        k().dct.dct4x4dc(dc);
        benchmark::DoNotOptimize(dc);
    }
}

void bm_scan_4x4(benchmark::State &state)
{
    alignas(16) int16_t level[16];
    for (auto _ : state) {
        k().zigzag.scan_4x4(level, data().coef);
        benchmark::DoNotOptimize(level);
    }
}

void bm_quant_4x4(benchmark::State &state)
{
    const ovik_encoder *h = k().h;
    alignas(16) int16_t dct[16];
    for (auto _ : state) {
        memcpy(dct, data().coef, sizeof dct);
        k().quant.quant_4x4(dct, h->quant4_mf[CQM_4PY][QP], h->quant4_bias[CQM_4PY][QP]);
        benchmark::DoNotOptimize(dct);
    }
}

void bm_quant_8x8(benchmark::State &state)
{
    const ovik_encoder *h = k().h;
    alignas(16) int16_t dct[64];
    for (auto _ : state) {
        memcpy(dct, data().coef, sizeof dct);
        k().quant.quant_8x8(dct, h->quant8_mf[CQM_8PY][QP], h->quant8_bias[CQM_8PY][QP]);
        benchmark::DoNotOptimize(dct);
    }
}

void bm_dequant_4x4(benchmark::State &state)
{
    const ovik_encoder *h = k().h;
    alignas(16) int16_t dct[16];
    for (auto _ : state) {
        memcpy(dct, data().coef, sizeof dct);
        k().quant.dequant_4x4(dct, h->dequant4_mf[CQM_4PY], QP);
        benchmark::DoNotOptimize(dct);
    }
}

void bm_dequant_8x8(benchmark::State &state)
{
    const ovik_encoder *h = k().h;
    alignas(16) int16_t dct[64];
    for (auto _ : state) {
        memcpy(dct, data().coef, sizeof dct);
        k().quant.dequant_8x8(dct, h->dequant8_mf[CQM_8PY], QP);
        benchmark::DoNotOptimize(dct);
    }
}

void bm_decimate_score16(benchmark::State &state)
{
    alignas(16) int16_t level[16] = {0, 1, 0, 0, -1, 0, 0, 0, 1};
    for (auto _ : state)
        benchmark::DoNotOptimize(k().quant.decimate_score16(level));
}

} // namespace

BENCHMARK(bm_sub4x4_dct);
BENCHMARK(bm_add4x4_idct);
BENCHMARK(bm_sub8x8_dct8);
BENCHMARK(bm_add8x8_idct8);
BENCHMARK(bm_dct4x4dc);
BENCHMARK(bm_scan_4x4);
BENCHMARK(bm_quant_4x4);
BENCHMARK(bm_quant_8x8);
BENCHMARK(bm_dequant_4x4);
BENCHMARK(bm_dequant_8x8);
BENCHMARK(bm_decimate_score16);

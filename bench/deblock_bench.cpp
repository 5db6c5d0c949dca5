// Loop filter kernels through the table the encoder uses, per edge: luma and
// chroma, across horizontal and vertical edges, at strengths 1-3 and 4. The
// samples are a smooth ramp with small noise and a step at the edge, so that
// the thresholds at a middle QP let most lines through to the filter.
#include "common/deblock.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

const int kStride = 64;

struct area {
    std::vector<uint8_t> buf;
    area() : buf(kStride * kStride)
    {
        uint32_t s = 3;
        for (int y = 0; y < kStride; y++)
            for (int x = 0; x < kStride; x++) {
                s ^= s << 13;
                s ^= s >> 17;
                s ^= s << 5;
                const int step = (x >= 32) != (y >= 32) ? 6 : 0;
                buf[y * kStride + x] = (uint8_t)(100 + x / 4 + y / 4 + step + (int)(s >> 30));
            }
    }
    // q0 of the first line: the edges run through the middle of the area.
    uint8_t *edge() { return buf.data() + 32 * kStride + 32; }
};

area &data()
{
    static area a;
    return a;
}

const ovik_deblock_functions &table()
{
    static ovik_deblock_functions df = [] {
        ovik_deblock_functions t{};
        ovik_deblock_init(0, &t);
        return t;
    }();
    return df;
}

// Thresholds near QP 30: alpha 25, beta 6, clipping 1 (chroma 2).
const int kAlpha = 25, kBeta = 6;
const int8_t kTc0Luma[4] = {1, 1, 1, 1};
const int8_t kTc0Chroma[4] = {2, 2, 2, 2};

// Filtered in place again and again: a filtered edge stays within the
// thresholds, so every call does the same work, without a copy to time.
void bm_inter(benchmark::State &state, ovik_deblock_inter_t f, const int8_t *tc0)
{
    area &a = data();
    for (auto _ : state) {
        f(a.edge(), kStride, kAlpha, kBeta, tc0);
        benchmark::ClobberMemory();
    }
}

void bm_intra(benchmark::State &state, ovik_deblock_intra_t f)
{
    area &a = data();
    for (auto _ : state) {
        f(a.edge(), kStride, kAlpha, kBeta);
        benchmark::ClobberMemory();
    }
}

void v_luma(benchmark::State &s) { bm_inter(s, table().deblock_v_luma, kTc0Luma); }
void h_luma(benchmark::State &s) { bm_inter(s, table().deblock_h_luma, kTc0Luma); }
void v_chroma(benchmark::State &s) { bm_inter(s, table().deblock_v_chroma, kTc0Chroma); }
void h_chroma(benchmark::State &s) { bm_inter(s, table().deblock_h_chroma, kTc0Chroma); }
void v_luma_intra(benchmark::State &s) { bm_intra(s, table().deblock_v_luma_intra); }
void h_luma_intra(benchmark::State &s) { bm_intra(s, table().deblock_h_luma_intra); }
void v_chroma_intra(benchmark::State &s) { bm_intra(s, table().deblock_v_chroma_intra); }
void h_chroma_intra(benchmark::State &s) { bm_intra(s, table().deblock_h_chroma_intra); }

} // namespace

BENCHMARK(v_luma);
BENCHMARK(h_luma);
BENCHMARK(v_chroma);
BENCHMARK(h_chroma);
BENCHMARK(v_luma_intra);
BENCHMARK(h_luma_intra);
BENCHMARK(v_chroma_intra);
BENCHMARK(h_chroma_intra);

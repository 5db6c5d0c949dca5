// Quantisation kernels through the table the encoder uses, per block: forward
// quantisation of 4x4, 8x8 and DC blocks with flat per-QP tables at a middle
// QP, dequantisation, noise reduction and the three decimation scores.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "common/common.h"

namespace {

// Used directly as the row index of the per-QP tables.
constexpr int QP = 26;

// Coefficients of a plausible residual: large at low frequencies, mostly
// small above, both signs.
struct coefficients {
    alignas(16) int16_t coef[64];
    alignas(16) int16_t levels[64];
    coefficients()
    {
        uint32_t s = 7;
        for (int i = 0; i < 64; i++) {
            s ^= s << 13;
            s ^= s >> 17;
            s ^= s << 5;
            // The bound halves every eight coefficients: 2048 for the first eight, 1024 for the
            // next, 16 for the last.
            const int range = 2048 >> (i / 8);
            // The modulus 2 * range + 1 makes both ends reachable: with range 16, s % 33 gives 0
            // to 32 and the value lies between -16 and 16.
            coef[i] = (int16_t)((int)(s % (2 * range + 1)) - range);
            // Sparse levels of magnitude 1 with one zero run of each kind.
            levels[i] = (int16_t)(i % 5 == 0 ? ((s >> 8) & 1 ? 1 : -1) : 0);
        }
    }
};

const coefficients &data()
{
    static coefficients c;
    return c;
}

// Holds the function table and an encoder that exists only for its quantiser tables. No stream is
// opened; the constructor sets just the fields that the table set-up is given.
struct kernels {
    ovik_quant_functions quant;
    ovik_encoder *h; // flat per-QP tables with the 8x8 transform
    uint16_t offset[64];
    kernels()
    {
        ovik_quant_init(nullptr, 0, &quant);
        h = new ovik_encoder();
        // The defaults come first, because they would overwrite the 8x8 transform flag set next.
        ovik_param_default(&h->param);
        h->param.analyse.b_8x8dct = 1;
        // pps must point at the encoder's own array before the scaling lists are stored through
        // it.
        h->pps = &h->pps_array[0];
        for (int i = 0; i < 6; i++)
            h->pps->scaling_list[i] = ovik_cqm_flat16;
        // Has to follow the parameter and scaling list assignments, since it derives the tables
        // from h.
        ovik_cqm_init(h);
        // Offsets rise from 4 to 67, so each coefficient position has a different one.
        for (int i = 0; i < 64; i++)
            offset[i] = (uint16_t)(4 + i);
    }
};

const kernels &k()
{
    static kernels t;
    return t;
}

// Each loop copies the block in first: the kernels work in place.
void bm_quant_4x4(benchmark::State &state)
{
    const ovik_encoder *h = k().h;
    alignas(16) int16_t dct[16];
    for (auto _ : state) {
        memcpy(dct, data().coef, sizeof dct);
        // The quantiser gets the factor and bias rows of one QP, whereas the dequantisers below
        // take the whole table and the QP.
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

void bm_quant_4x4_dc(benchmark::State &state)
{
    const ovik_encoder *h = k().h;
    alignas(16) int16_t dct[16];
    for (auto _ : state) {
        memcpy(dct, data().coef, sizeof dct);
        // DC blocks use one factor and one bias for all coefficients, taken from position 0.
        // Halving the factor while doubling the bias leaves their product unchanged, apart from
        // the bit lost in the shift.
        k().quant.quant_4x4_dc(dct, h->quant4_mf[CQM_4IY][QP][0] >> 1, h->quant4_bias[CQM_4IY][QP][0] << 1);
        benchmark::DoNotOptimize(dct);
    }
}

void bm_quant_2x2_dc(benchmark::State &state)
{
    const ovik_encoder *h = k().h;
    alignas(16) int16_t dct[4];
    for (auto _ : state) {
        memcpy(dct, data().coef, sizeof dct);
        // The same scaling as for the luma DC, from the intra chroma tables.
        k().quant.quant_2x2_dc(dct, h->quant4_mf[CQM_4IC][QP][0] >> 1, h->quant4_bias[CQM_4IC][QP][0] << 1);
        benchmark::DoNotOptimize(dct);
    }
}

void bm_dequant_4x4(benchmark::State &state)
{
    const ovik_encoder *h = k().h;
    alignas(16) int16_t dct[16];
    for (auto _ : state) {
        // Dequantisation expects quantised levels, so it starts from the sparse block and not from
        // coef.
        memcpy(dct, data().levels, sizeof dct);
        k().quant.dequant_4x4(dct, h->dequant4_mf[CQM_4PY], QP);
        benchmark::DoNotOptimize(dct);
    }
}

void bm_dequant_8x8(benchmark::State &state)
{
    const ovik_encoder *h = k().h;
    alignas(16) int16_t dct[64];
    for (auto _ : state) {
        memcpy(dct, data().levels, sizeof dct);
        k().quant.dequant_8x8(dct, h->dequant8_mf[CQM_8PY], QP);
        benchmark::DoNotOptimize(dct);
    }
}

void bm_denoise_dct(benchmark::State &state)
{
    const int size = (int)state.range(0);
    alignas(16) int16_t dct[64];
    // Not cleared between passes, so it carries over through the whole run. Being unsigned, it may
    // wrap without undefined behaviour.
    uint32_t sum[64] = {};
    for (auto _ : state) {
        // All 64 values are copied even when size is 16, so the copy costs the same in both
        // variants.
        memcpy(dct, data().coef, sizeof dct);
        k().quant.denoise_dct(dct, sum, k().offset, size);
        benchmark::DoNotOptimize(dct);
        benchmark::DoNotOptimize(sum);
    }
}

void bm_decimate_score(benchmark::State &state)
{
    const int n = (int)state.range(0);
    // Any argument other than 15 or 16 selects the 64-coefficient score.
    int (*f)(const int16_t *) = n == 15   ? k().quant.decimate_score15
                                : n == 16 ? k().quant.decimate_score16
                                          : k().quant.decimate_score64;
    // The score only reads its input, so the shared levels are passed without a copy.
    for (auto _ : state)
        benchmark::DoNotOptimize(f(data().levels));
}

} // namespace

BENCHMARK(bm_quant_4x4);
BENCHMARK(bm_quant_8x8);
BENCHMARK(bm_quant_4x4_dc);
BENCHMARK(bm_quant_2x2_dc);
BENCHMARK(bm_dequant_4x4);
BENCHMARK(bm_dequant_8x8);
BENCHMARK(bm_denoise_dct)->Arg(16)->Arg(64);
BENCHMARK(bm_decimate_score)->Arg(15)->Arg(16)->Arg(64);

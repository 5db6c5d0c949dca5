// Block metrics through the table the encoder uses: SAD, SSD, SATD and SA8D
// at every size they exist in, the three- and four-candidate forms of the
// motion search, variance and AC energy, the SSIM sums and the candidate
// filters of the exhaustive search.
#include "common/pixel.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

// Random source and reference samples. The source is a packed 16x16 block, the reference a 64x64
// area with room to place candidates away from its borders.
struct planes {
    alignas(16) uint8_t src[16 * 16];
    alignas(16) uint8_t ref[64 * 64];
    planes()
    {
        // A nonzero seed is required, since xorshift never leaves the zero state.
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
    // The lambda fills a local table and returns it, so the static is complete before the first
    // caller sees it.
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

// The family number picks the metric: 0 SAD, 1 SATD, 2 SA8D, anything else SSD. The registered
// range must stay within the sizes that the metric has.
void bm_cmp(benchmark::State &state, int family)
{
    const ovik_pixel_functions &pf = table();
    int i = (int)state.range(0);
    // The pointer is fetched before the loop, so neither the family choice nor the table lookup is
    // timed.
    ovik_pixel_cmp_t f = family == 0 ? pf.sad[i] : family == 1 ? pf.satd[i] : family == 2 ? pf.sa8d[i] : pf.ssd[i];
    planes &p = data();
    // Row 3, column 5: a 16x16 block from here ends at row 18, column 20, well inside the area.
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
    // Row 20, column 20 leaves room for the four candidates, one sample above, below, left and
    // right of it, at every block size.
    const uint8_t *c = p.ref + 64 * 20 + 20;
    int res[4];
    for (auto _ : state) {
        // The candidates share one pitch, 64. The source is passed without one, unlike in bm_cmp,
        // so the kernel relies on its fixed packing.
        f(p.src, c - 64, c + 64, c - 1, c + 1, 64, res);
        benchmark::DoNotOptimize(res);
    }
    state.SetLabel(std::to_string(ovik_pixel_size[i].w) + "x" + std::to_string(ovik_pixel_size[i].h));
}

void bm_x3(benchmark::State &state, int family)
{
    const ovik_pixel_functions &pf = table();
    int i = (int)state.range(0);
    ovik_pixel_cmp_x3_t f = family == 0 ? pf.sad_x3[i] : pf.satd_x3[i];
    planes &p = data();
    const uint8_t *c = p.ref + 64 * 20 + 20;
    int res[3];
    for (auto _ : state) {
        // The same neighbours as in bm_x4 without the right-hand one, so the two forms can be
        // compared per candidate.
        f(p.src, c - 64, c + 64, c - 1, 64, res);
        benchmark::DoNotOptimize(res);
    }
    state.SetLabel(std::to_string(ovik_pixel_size[i].w) + "x" + std::to_string(ovik_pixel_size[i].h));
}

void var(benchmark::State &state)
{
    const int i = (int)state.range(0);
    const ovik_pixel_var_t f = table().var[i];
    uint32_t sum;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f(data().ref + 64 + 3, 64, &sum));
        // The second result comes back through the pointer; using it as well keeps its computation
        // from being removed.
        benchmark::DoNotOptimize(sum);
    }
    state.SetLabel(i == PIXEL_16x16 ? "16x16" : "8x8");
}

void hadamard_ac(benchmark::State &state)
{
    const int i = (int)state.range(0);
    const ovik_pixel_hadamard_ac_t f = table().hadamard_ac[i];
    for (auto _ : state)
        benchmark::DoNotOptimize(f(data().ref + 64 + 3, 64));
    state.SetLabel(std::to_string(ovik_pixel_size[i].w) + "x" + std::to_string(ovik_pixel_size[i].h));
}

void ssim_4x4x2_core(benchmark::State &state)
{
    planes &p = data();
    int sums[2][4];
    for (auto _ : state) {
        table().ssim_4x4x2_core(p.src, 16, p.ref + 5, 64, sums);
        benchmark::DoNotOptimize(sums);
    }
}

void ssim_end4(benchmark::State &state)
{
    // Sums of two rows of five 4x4 pairs, as the area walk passes them.
    int sum0[6][4], sum1[6][4];
    planes &p = data();
    // Each call yields two adjacent sums, so i = 0, 2 and 4 fill entries 0 to 5. The arrays have
    // six entries for that reason, although five are needed.
    for (int i = 0; i < 5; i += 2) {
        table().ssim_4x4x2_core(p.src, 16, p.ref + 4 * i, 64, &sum0[i]);
        // Four rows further down: 4 * 16 = 64 bytes in the source and 4 * 64 = 256 in the
        // reference.
        table().ssim_4x4x2_core(p.src + 64, 16, p.ref + 256 + 4 * i, 64, &sum1[i]);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(table().ssim_end4(sum0, sum1, 4));
}

// The candidate filter over one row of 64 positions, a quarter passing.
void ads(benchmark::State &state)
{
    const int i = (int)state.range(0);
    const ovik_pixel_ads_t f = table().ads[i];
    // Two rows of 64 + 8 sums. The 72 passed to the filter is the distance between them, so both
    // numbers must change together.
    uint16_t sums[64 + 8 + 64 + 8], cost[64];
    int16_t list[64];
    for (int k = 0; k < (int)(sizeof sums / sizeof sums[0]); k++)
        sums[k] = (uint16_t)(2000 + (data().ref[k] & 63));
    // Costs run from 0 to 15 and repeat every 16 positions.
    for (int k = 0; k < 64; k++)
        cost[k] = (uint16_t)(k & 15);
    // The targets sit near the middle of the sums, which lie between 2000 and 2063.
    const int dc[4] = {2030, 2030, 2030, 2030};
    for (auto _ : state) {
        benchmark::DoNotOptimize(f(dc, sums, 72, cost, list, 64, 60));
        benchmark::DoNotOptimize(list);
    }
    state.SetLabel(i == PIXEL_16x16 ? "four sums" : i == PIXEL_16x8 ? "two sums" : "one sum");
}

void sad(benchmark::State &s) { bm_cmp(s, 0); }
void satd(benchmark::State &s) { bm_cmp(s, 1); }
void sa8d(benchmark::State &s) { bm_cmp(s, 2); }
void ssd(benchmark::State &s) { bm_cmp(s, 3); }
void sad_x3(benchmark::State &s) { bm_x3(s, 0); }
void satd_x3(benchmark::State &s) { bm_x3(s, 1); }
void sad_x4(benchmark::State &s) { bm_x4(s, 0); }
void satd_x4(benchmark::State &s) { bm_x4(s, 1); }

}  // namespace

// DenseRange includes both ends and steps by one, so it relies on the size constants being
// consecutive from 16x16 down to 4x4.
BENCHMARK(sad)->DenseRange(PIXEL_16x16, PIXEL_4x4);
BENCHMARK(satd)->DenseRange(PIXEL_16x16, PIXEL_4x4);
// Stops at 8x8, as the metric is built on 8x8 transforms.
BENCHMARK(sa8d)->DenseRange(PIXEL_16x16, PIXEL_8x8);
BENCHMARK(ssd)->DenseRange(PIXEL_16x16, PIXEL_4x4);
BENCHMARK(sad_x3)->DenseRange(PIXEL_16x16, PIXEL_4x4);
BENCHMARK(satd_x3)->DenseRange(PIXEL_16x16, PIXEL_4x4);
BENCHMARK(sad_x4)->DenseRange(PIXEL_16x16, PIXEL_4x4);
BENCHMARK(satd_x4)->DenseRange(PIXEL_16x16, PIXEL_4x4);
BENCHMARK(var)->Arg(PIXEL_16x16)->Arg(PIXEL_8x8);
BENCHMARK(hadamard_ac)->DenseRange(PIXEL_16x16, PIXEL_8x8);
BENCHMARK(ssim_4x4x2_core);
BENCHMARK(ssim_end4);
BENCHMARK(ads)->Arg(PIXEL_16x16)->Arg(PIXEL_16x8)->Arg(PIXEL_8x8);

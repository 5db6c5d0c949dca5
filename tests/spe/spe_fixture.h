// Running SPU-side code in a test: a context whose program is a function of
// the test, with the static data of ovik_spu at the bottom of its local
// store, run on the calling thread.
#pragma once
#include <gtest/gtest.h>

#include <functional>

#include "spe/spe_runtime.h"
#include "spe/spu/spu.h"

namespace spetest {

inline int body_entry(ovik_ea_t argp, ovik_ea_t)
{
    (*reinterpret_cast<std::function<void()> *>(argp))();
    return 0;
}

// Runs body as an SPU program; returns the context's DMA counters.
inline ovik_spe_dma_counters run_on_spe(std::function<void()> body)
{
    static const ovik_spe_program program = {"test", body_entry, sizeof(spu::image_data)};
    ovik_spe_context *ctx = spe_context_create(0, nullptr);
    EXPECT_NE(ctx, nullptr);
    EXPECT_EQ(spe_program_load(ctx, &program), 0);
    unsigned entry = OVIK_SPE_DEFAULT_ENTRY;
    EXPECT_EQ(spe_context_run(ctx, &entry, 0, &body, nullptr, nullptr), 0);
    const ovik_spe_dma_counters c = spe_dma_counters(ctx);
    EXPECT_EQ(spe_context_destroy(ctx), 0);
    return c;
}

} // namespace spetest

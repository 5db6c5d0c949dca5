// The SPU program's service loop, its bounce-buffer reads and its block
// metrics against the portable primitives.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "common/common.h"
#include "common/macroblock_fixture.h"
#include "spe/spu/spu.h"
#include "tests/spe/spe_fixture.h"

using mbtest::Rng;
using spetest::run_on_spe;

namespace {

// Each case runs as its own SPU program in a new context, so the DMA counters checked afterwards
// belong to that one read. They show that a single command was issued, how many bytes it moved and
// from which address.
TEST(SpuDma, ReadsAnyBytesThroughOneAlignedTransfer)
{
    // The buffer is aligned to 16 bytes, so a case's offset has the same low four bits as the
    // address it gives.
    alignas(16) static uint8_t mem[512];
    // As 13 is odd, no two bytes less than 256 apart are equal, so a copy from a slightly wrong
    // offset shows.
    for (int i = 0; i < 512; i++)
        mem[i] = (uint8_t)(i * 13 + 1);
    struct Case {
        uint32_t offset, size, moved; // moved: bytes the transfer takes from offset & ~15
    } cases[] = {
        {14, 2, 16}, {6, 2, 8}, {10, 36, 48}, {0, 1, 1}, {5, 1, 8}, {3, 1, 4},
        {0, 16, 16}, {1, 16, 32}, {32, 256, 256}, {17, 255, 256},
    };
    // The expected size is the offset's low four bits plus the size, rounded up to 1, 2, 4, 8 or a
    // multiple of 16. For offset 10 and size 36 that is 46, hence 48; for offset 17 and size 255
    // it is 1 + 255 = 256.
    for (const Case &k : cases) {
        uint8_t *got = nullptr;
        std::vector<uint8_t> copy(k.size);
        const ovik_spe_dma_counters c = run_on_spe([&] {
            // An odd local-store destination, as the callers' fields may be.
            got = static_cast<uint8_t *>(spu_malloc(k.size + 16)) + 3;
            spu::dma_transfer(got, ovik_ea(mem) + k.offset, k.size, 0);
            // The bytes are copied out while the program runs, because run_on_spe destroys the
            // context before it returns.
            std::memcpy(copy.data(), got, k.size);
        });
        EXPECT_EQ(std::memcmp(copy.data(), mem + k.offset, k.size), 0) << k.offset << "+" << k.size;
        EXPECT_EQ(c.i_commands, 1u);
        EXPECT_EQ(c.i_last_size, k.moved) << k.offset << "+" << k.size;
        EXPECT_EQ(c.last_ea, ovik_ea(mem) + (k.offset & ~15u));
    }
}

// The requested size, not a rounded one, must be readable as four bytes starting 8 below the
// returned pointer. The sizes lie on both sides of the 16-byte boundary.
TEST(SpuDma, AlignedBlocksKeepTheirSizeBelowThem)
{
    run_on_spe([] {
        for (uint32_t n : {1u, 15u, 16u, 100u}) {
            uint8_t *p = static_cast<uint8_t *>(spu::ovik_malloc(n));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(ovik_ea(p) & 15, 0u);
            uint32_t stored;
            std::memcpy(&stored, p - 8, 4);
            EXPECT_EQ(stored, n);
            spu::ovik_free(p);
        }
        // Freeing null has to be accepted as well.
        spu::ovik_free(nullptr);
    });
}

// The seven SADs from main memory equal the portable ones, with reference
// rows at every alignment and random as well as extreme pixels.
TEST(SpuMetrics, SadEqualsThePortableMetric)
{
    ovik_pixel_functions pf;
    ovik_pixel_init(0, &pf);
    // The stride of 53 is 5 more than a multiple of 16, so successive rows of one block start at
    // different alignments.
    constexpr int STRIDE = 48 + 5;
    alignas(16) uint8_t src[16 * 16];
    std::vector<uint8_t> ref(STRIDE * 20 + 32);
    Rng r(11);
    for (int pass = 0; pass < 3; pass++) {
        // The last pass sets 255 against 0, the largest difference a pixel can have: a 16x16 block
        // then sums to 256 * 255 = 65280, which no longer fits a signed 16-bit value.
        for (int i = 0; i < 256; i++)
            src[i] = pass == 2 ? 255 : (uint8_t)r.next();
        for (uint8_t &v : ref)
            v = pass == 2 ? 0 : (uint8_t)r.next();
        // The first pass tries sixteen consecutive offsets, which reach every alignment wherever
        // the vector's storage begins. The later passes take only 0, 5, 10 and 15.
        for (int i_pixel = PIXEL_16x16; i_pixel <= PIXEL_4x4; i_pixel++)
            for (int off = 0; off < 16; off += pass ? 5 : 1) {
                const uint8_t *rb = ref.data() + off;
                // No SAD is negative, so a program that stores no result fails the comparison.
                int got = -1;
                run_on_spe([&] { got = spu::sad[i_pixel](ovik_ea(src), 16, ovik_ea(rb), STRIDE); });
                EXPECT_EQ(got, pf.sad[i_pixel](src, 16, rb, STRIDE)) << i_pixel << " at " << off;
            }
    }
}

// Quarter-pel scoring forms the prediction as motion compensation does.
TEST(SpuMetrics, QuarterPelSadEqualsPredictionThenSad)
{
    // The SPU side has its own copies of these two tables, so they are compared entry by entry
    // before the scores.
    for (int k = 0; k < 16; k++) {
        EXPECT_EQ(spu::hpel_ref0[k], ovik_hpel_ref0[k]);
        EXPECT_EQ(spu::hpel_ref1[k], ovik_hpel_ref1[k]);
    }
    ovik_pixel_functions pf;
    ovik_pixel_init(0, &pf);
    ovik_mc_functions mc;
    ovik_mc_init(0, &mc);
    constexpr int S = 64;
    std::vector<uint8_t> planes[4];
    Rng r(5);
    // The four planes hold unrelated random bytes instead of interpolated ones, so reading the
    // wrong plane changes the score.
    for (auto &p : planes) {
        p.resize(S * S);
        for (uint8_t &v : p)
            v = (uint8_t)r.next();
    }
    alignas(16) uint8_t src[16 * 16];
    for (uint8_t &v : src)
        v = (uint8_t)r.next();
    uint8_t *at[4];
    ovik_ea_t ea[4];
    for (int k = 0; k < 4; k++) {
        at[k] = planes[k].data() + 24 * S + 24;
        ea[k] = ovik_ea(at[k]);
    }
    // Eight vectors per axis, from -5 to 2, meet each quarter-pel phase twice and include negative
    // values, where the rounding of the full-pel part matters.
    for (int i_pixel : {PIXEL_16x16, PIXEL_8x4, PIXEL_4x4})
        for (int mvy = -5; mvy <= 2; mvy++)
            for (int mvx = -5; mvx <= 2; mvx++) {
                const ovik_pixel_dim d = ovik_pixel_size[i_pixel];
                alignas(16) uint8_t pix[16 * 16];
                int stride = 16;
                // The stride is passed by address, so the comparison below uses the pointer and
                // stride left by this call, not pix and 16.
                const uint8_t *p = mc.get_ref(pix, &stride, at, S, mvx, mvy, d.w, d.h);
                int got = -1;
                run_on_spe([&] { got = spu::qpel_sad(i_pixel, ovik_ea(src), ea, S, mvx, mvy); });
                EXPECT_EQ(got, pf.sad[i_pixel](src, 16, p, stride)) << i_pixel << " " << mvx << "," << mvy;
            }
}

// The service loop as the pool sees it: idle at start, stop word ends it.
TEST(SpuServiceLoop, AnswersIdleDropsOtherJobsAndStops)
{
    ovik_spe_context *ctx = spe_context_create(0, nullptr);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(spe_program_load(ctx, spe_image_open("ovik_spu")), 0);
    int exit_code = -1;
    // The run call returns only when the program ends, so it needs a thread of its own while this
    // one works the mailboxes.
    std::thread worker([&] {
        unsigned entry = OVIK_SPE_DEFAULT_ENTRY;
        ovik_spe_stop_info stop{};
        EXPECT_EQ(spe_context_run(ctx, &entry, 0, nullptr, nullptr, &stop), 0);
        exit_code = stop.i_exit_code;
    });
    ovik_spe_word w = 0;
    EXPECT_EQ(spe_out_intr_mbox_read(ctx, &w, 1, OVIK_SPE_MBOX_ANY_BLOCKING), 1);
    EXPECT_EQ(w, OVIK_SPE_MBOX_IDLE);

    // Jobs of another kind: nothing written, idle again.
    for (int32_t op : {0, 2}) {
        alignas(64) ovik_spe_request req;
        // The whole request is filled with a pattern before the opcode is set, so that a write to
        // any of its bytes shows in the comparison with the copy.
        std::memset(&req, 0xA5, sizeof(req));
        req.i_opcode = op;
        ovik_spe_request before = req;
        const ovik_spe_word job = ovik_ea(&req);
        EXPECT_EQ(spe_in_mbox_write(ctx, &job, 1, OVIK_SPE_MBOX_ANY_NONBLOCKING), 1);
        w = 0;
        // The idle word also marks the point where the program is done with the request, so the
        // comparison must come after this read.
        EXPECT_EQ(spe_out_intr_mbox_read(ctx, &w, 1, OVIK_SPE_MBOX_ANY_BLOCKING), 1);
        EXPECT_EQ(w, OVIK_SPE_MBOX_IDLE);
        EXPECT_EQ(std::memcmp(&req, &before, sizeof(req)), 0);
    }
    const ovik_spe_word stop = OVIK_SPE_MBOX_STOP;
    EXPECT_EQ(spe_in_mbox_write(ctx, &stop, 1, OVIK_SPE_MBOX_ANY_BLOCKING), 1);
    // Joining first makes the exit code, a plain int written by the worker, ready to read.
    worker.join();
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(spe_out_intr_mbox_status(ctx), 0);
    EXPECT_EQ(spe_context_destroy(ctx), 0);
}

} // namespace

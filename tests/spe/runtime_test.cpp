// The SPE runtime stand-in: contexts, mailbox behaviours, DMA (single, list,
// put) with the controller's transfer rules, tag waits and the local-store heap.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "spe/spe_runtime.h"
#include "tests/spe/spe_fixture.h"

using spetest::run_on_spe;

namespace {

// Sums the words it receives until a 0, answering each with the running sum.
int summing_program(ovik_ea_t, ovik_ea_t)
{
    ovik_spe_word sum = 0;
    for (;;) {
        const ovik_spe_word w = spu_read_in_mbox();
        if (!w)
            return (int)sum;
        sum += w;
        spu_write_out_intr_mbox(sum);
    }
}
const ovik_spe_program summing = {"summing", summing_program, 0};

TEST(SpeRuntime, MailboxesQueueMoveAndBlock)
{
    ovik_spe_context *ctx = spe_context_create(0, nullptr);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(spe_program_load(ctx, &summing), 0);

    // Before the program runs: the inbound mailbox takes four words, the
    // non-blocking behaviour moves what fits, an empty read leaves the buffer.
    const ovik_spe_word words[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(spe_in_mbox_write(ctx, words, 6, OVIK_SPE_MBOX_ANY_NONBLOCKING), 4);
    EXPECT_EQ(spe_in_mbox_write(ctx, words, 1, OVIK_SPE_MBOX_ANY_NONBLOCKING), 0);
    EXPECT_EQ(spe_out_intr_mbox_status(ctx), 0);
    ovik_spe_word got = 77;
    EXPECT_EQ(spe_out_intr_mbox_read(ctx, &got, 1, OVIK_SPE_MBOX_ANY_NONBLOCKING), 0);
    EXPECT_EQ(got, 77u);
    // Only behaviours 2 and 3, and at least one word.
    errno = 0;
    EXPECT_EQ(spe_in_mbox_write(ctx, words, 1, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(spe_out_intr_mbox_read(ctx, &got, 0, OVIK_SPE_MBOX_ANY_BLOCKING), -1);

    int exit_code = -1;
    std::thread worker([&] {
        unsigned entry = OVIK_SPE_DEFAULT_ENTRY;
        ovik_spe_stop_info stop{};
        EXPECT_EQ(spe_context_run(ctx, &entry, 0, nullptr, nullptr, &stop), 0);
        exit_code = stop.i_exit_code;
    });
    // The outbound interrupt mailbox holds one word: the program waits on it
    // while the blocking reads take the sums in order.
    const ovik_spe_word expect[4] = {1, 3, 6, 10};
    for (ovik_spe_word e : expect) {
        EXPECT_EQ(spe_out_intr_mbox_read(ctx, &got, 1, OVIK_SPE_MBOX_ANY_BLOCKING), 1);
        EXPECT_EQ(got, e);
    }
    const ovik_spe_word more[2] = {100, 0};
    EXPECT_EQ(spe_in_mbox_write(ctx, more, 1, OVIK_SPE_MBOX_ANY_BLOCKING), 1);
    EXPECT_EQ(spe_out_intr_mbox_read(ctx, &got, 1, OVIK_SPE_MBOX_ANY_BLOCKING), 1);
    EXPECT_EQ(got, 110u);
    EXPECT_EQ(spe_in_mbox_write(ctx, more + 1, 1, OVIK_SPE_MBOX_ANY_BLOCKING), 1);
    worker.join();
    EXPECT_EQ(exit_code, 110);
    EXPECT_EQ(spe_context_destroy(ctx), 0);
}

TEST(SpeRuntime, RunNeedsALoadedProgramAndTheDefaultEntry)
{
    ovik_spe_context *ctx = spe_context_create(0, nullptr);
    ASSERT_NE(ctx, nullptr);
    unsigned entry = OVIK_SPE_DEFAULT_ENTRY;
    EXPECT_EQ(spe_context_run(ctx, &entry, 0, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(spe_program_load(ctx, nullptr), -1);
    EXPECT_EQ(spe_program_load(ctx, spe_image_open("ovik_spu")), 0);
    unsigned other = 0;
    EXPECT_EQ(spe_context_run(ctx, &other, 0, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(spe_image_open("no such image"), nullptr);
    EXPECT_EQ(spe_context_create(1, nullptr), nullptr);
    EXPECT_EQ(spe_context_destroy(ctx), 0);
}

TEST(SpeRuntime, ListGetGathersElementsInListOrder)
{
    // A record bigger than one transfer, fetched in 16384-byte pieces; a
    // second list gathers two distant pieces in reverse order.
    constexpr uint32_t N = 40000;
    std::vector<uint8_t> src_buf(N + 16), back_buf(N + 16, 0);
    uint8_t *src = src_buf.data() + ((16 - (ovik_ea(src_buf.data()) & 15)) & 15);
    uint8_t *back = back_buf.data() + ((16 - (ovik_ea(back_buf.data()) & 15)) & 15);
    for (uint32_t i = 0; i < N; i++)
        src[i] = (uint8_t)(i * 7 + (i >> 8));
    bool reversed_ok = false;

    const ovik_spe_dma_counters c = run_on_spe([&] {
        uint8_t *ls = static_cast<uint8_t *>(spu_malloc(N));
        ovik_mfc_list_element *list = static_cast<ovik_mfc_list_element *>(spu_malloc(3 * 8));
        ASSERT_NE(ls, nullptr);
        const ovik_ea_t ea = ovik_ea(src);
        const uint32_t sizes[3] = {16384, 16384, N - 32768};
        for (int i = 0; i < 3; i++)
            list[i] = {sizes[i], (uint32_t)(ea + (ovik_ea_t)i * 16384)};
        spu_mfc_getl(ls, ea, list, 3 * 8, 5);
        spu_mfc_write_tag_mask(1u << 5);
        EXPECT_EQ(spu_mfc_read_tag_status_all(), 1u << 5);
        for (int i = 0; i < 3; i++)
            spu_mfc_put(ls + i * 16384, ovik_ea(back) + (ovik_ea_t)i * 16384, sizes[i], 2);
        spu_mfc_write_tag_mask(1u << 2);
        spu_mfc_read_tag_status_all();

        list[0] = {32, (uint32_t)(ea + 20000)};
        list[1] = {16, (uint32_t)(ea + 64)};
        spu_mfc_getl(ls, ea, list, 2 * 8, 0);
        spu_mfc_write_tag_mask(1);
        spu_mfc_read_tag_status_all();
        reversed_ok = !std::memcmp(ls, src + 20000, 32) && !std::memcmp(ls + 32, src + 64, 16);
        spu_free(list);
        spu_free(ls);
    });
    EXPECT_EQ(std::memcmp(src, back, N), 0);
    EXPECT_TRUE(reversed_ok);
    EXPECT_EQ(c.i_commands, 8u);
    EXPECT_EQ(c.i_bytes, 2u * N + 48);
}

TEST(SpeRuntime, HeapStaysInTheLocalStoreAndReusesFreedBlocks)
{
    run_on_spe([] {
        uint8_t *const base = spu_ls_base();
        void *a = spu_malloc(100), *b = spu_malloc(1);
        ASSERT_TRUE(a && b);
        for (void *p : {a, b}) {
            EXPECT_EQ(ovik_ea(p) & 15, 0u);
            EXPECT_GE(static_cast<uint8_t *>(p), base + sizeof(spu::image_data));
        }
        EXPECT_EQ(spu_malloc(OVIK_SPE_LS_SIZE), nullptr);
        spu_free(a);
        EXPECT_EQ(spu_malloc(64), a);
        // Freed neighbours merge into one block big enough for most of the store.
        spu_free(a);
        spu_free(b);
        void *big = spu_malloc(OVIK_SPE_LS_SIZE - sizeof(spu::image_data) - 64);
        EXPECT_EQ(big, a);
        spu_free(big);
    });
}

// Runs body as an SPU program that must fault: its run call returns the
// fault instead of ending the process, and the context runs again after a
// new load. Returns what the run wrote to stderr.
std::string fault_of(std::function<void()> body)
{
    static const ovik_spe_program program = {"test", spetest::body_entry, sizeof(spu::image_data)};
    ovik_spe_context *ctx = spe_context_create(0, nullptr);
    EXPECT_EQ(spe_program_load(ctx, &program), 0);
    unsigned entry = OVIK_SPE_DEFAULT_ENTRY;
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(spe_context_run(ctx, &entry, 0, &body, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    const std::string text = testing::internal::GetCapturedStderr();
    std::function<void()> fine = [] { spu_free(spu_malloc(16)); };
    EXPECT_EQ(spe_program_load(ctx, &program), 0);
    EXPECT_EQ(spe_context_run(ctx, &entry, 0, &fine, nullptr, nullptr), 0);
    EXPECT_EQ(spe_context_destroy(ctx), 0);
    return text;
}

// The whole text is the one fault line.
bool matches(const std::string &text, const char *fault)
{
    const bool ok = std::regex_match(text, std::regex(std::string("SPU program test stopped: ") + fault + "\n"));
    if (!ok)
        std::fprintf(stderr, "stderr was: %s", text.c_str());
    return ok;
}

// A transfer the controller refuses, or a bad free, stops the program; the
// commands queued behind the fault never run.
TEST(SpeRuntime, FaultsStopTheProgramAndFailItsRun)
{
    alignas(16) static uint8_t mem[64];
    struct Case {
        uint32_t ls_offset, ea_offset, size;
        const char *text;
    } cases[] = {
        {0, 1, 16, "DMA of 16 bytes .* breaks the transfer rules"}, // 16 bytes from an unaligned address
        {0, 0, 3, "DMA of 3 bytes .* breaks the transfer rules"}, // not a transfer size
        {0, 4, 4, "DMA of 4 bytes .* breaks the transfer rules"}, // low four bits disagree
        {0, 0, 32768, "DMA of 32768 bytes .* breaks the transfer rules"}, // over 16384 bytes
    };
    for (const Case &k : cases)
        EXPECT_TRUE(matches(fault_of([&] {
                                uint8_t *ls = static_cast<uint8_t *>(spu_malloc(64)) + k.ls_offset;
                                spu_mfc_get(ls, ovik_ea(mem) + k.ea_offset, k.size, 0);
                            }),
                            k.text))
            << k.ea_offset << " " << k.size;
    EXPECT_TRUE(matches(fault_of([] { spu_mfc_get(mem, ovik_ea(mem), 16, 0); }),
                        "DMA of 16 bytes outside the local store"));
    EXPECT_TRUE(matches(fault_of([] { spu_free(static_cast<uint8_t *>(spu_malloc(32)) + 16); }),
                        "free of local store 0x[0-9a-f]+, not a heap block in use"));

    // A put queued before the fault is dropped with it.
    alignas(16) static uint8_t out[16];
    std::memset(out, 0, sizeof(out));
    fault_of([] {
        uint8_t *ls = static_cast<uint8_t *>(spu_malloc(16));
        std::memset(ls, 0xab, 16);
        spu_mfc_put(ls, ovik_ea(out), 16, 0);
        spu_mfc_get(ls, ovik_ea(mem), 3, 0);
    });
    EXPECT_EQ(out[0], 0);
}

} // namespace

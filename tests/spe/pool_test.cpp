// The SPE pool's protocol: argument checks, first dispatch after start-up,
// batches posted to the lowest idle slots, completion by handle, eight frame
// threads at once, and the stop of slots that never ran a job.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "spe/spe.h"

namespace {

constexpr int32_t OP_COUNT = 3; // adds one to the request's i_mvc and writes the block back
constexpr int32_t OP_GATED = 7; // waits for the gate to open, then answers
constexpr int32_t OP_FAULT = 9; // a DMA of 3 bytes, which the controller refuses

std::atomic<int> gate{0};

// A stand-in of the SPU program with the same service loop and two test jobs.
int test_program(ovik_ea_t, ovik_ea_t)
{
    ovik_spe_request *req = static_cast<ovik_spe_request *>(spu_malloc(sizeof(ovik_spe_request)));
    for (;;) {
        spu_write_out_intr_mbox(OVIK_SPE_MBOX_IDLE);
        const ovik_spe_word job = spu_read_in_mbox();
        if (job == OVIK_SPE_MBOX_STOP)
            return 0;
        spu_mfc_get(req, job, sizeof(*req), 0);
        spu_mfc_write_tag_mask(1);
        spu_mfc_read_tag_status_all();
        if (req->i_opcode == OP_FAULT) {
            spu_mfc_get(req, job, 3, 0);
            spu_mfc_read_tag_status_all();
        }
        if (req->i_opcode == OP_GATED)
            while (!gate.load())
                std::this_thread::yield();
        if (req->i_opcode == OP_COUNT) {
            req->i_mvc++;
            spu_mfc_put(req, job, sizeof(*req), 0);
            spu_mfc_read_tag_status_all();
        }
    }
}
const ovik_spe_program program = {"pool test", test_program, 0};

struct Pool {
    Pool()
    {
        gate = 0;
        ovik_spe_pool_start(&program);
        // Every worker has posted its start-up idle word.
        for (int i = 0; i < OVIK_SPE_COUNT; i++)
            while (spe_out_intr_mbox_status(pthread_data[i].context) == 0)
                std::this_thread::yield();
    }
    ~Pool() { ovik_spe_pool_stop(); }
};

int post(ovik_spe_request *r, int32_t op, int mode = 0)
{
    r->i_opcode = op;
    r->i_slot = 1;
    return hypervize(&r, 1, mode);
}

TEST(SpePool, BadArgumentsAndNoPoolRefuse)
{
    alignas(64) ovik_spe_request req{};
    ovik_spe_request *p = &req;
    EXPECT_EQ(hypervize(&p, 1, 0), -1); // no pool started
    struct Case {
        int n, mode;
    } cases[] = {{0, 0}, {9, 0}, {1, 2}, {1, -1}};
    for (const Case &k : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(hypervize(&p, k.n, k.mode), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Hypervize returning failure\n");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), ""); // it may carry the stream

    }
}

TEST(SpePool, FirstDispatchTakesEveryStartUpIdleWordAndSlotZero)
{
    Pool pool;
    alignas(64) ovik_spe_request req{};
    EXPECT_EQ(post(&req, OP_COUNT), 1);
    EXPECT_EQ(free_contexts[0].free, 0);
    EXPECT_EQ(free_contexts[0].handle, 1);
    for (int i = 1; i < OVIK_SPE_COUNT; i++)
        EXPECT_EQ(free_contexts[i].free, 1) << i;
    spu_wait_completion(1);
    // The block is the caller's again: the job wrote it back whole.
    EXPECT_EQ(req.i_slot, 0);
    EXPECT_EQ(req.i_mvc, 1);
    EXPECT_EQ(free_contexts[0].free, 1);
    // Slots 1 to 7 never ran a job; the stop still ends them.
}

TEST(SpePool, BatchesGoToTheLowestIdleSlotsAndWaitByHandle)
{
    Pool pool;
    alignas(64) ovik_spe_request r[4]{};
    for (int i = 0; i < 4; i++) {
        const int handle = post(&r[0], OP_COUNT);
        EXPECT_EQ(handle, i + 1);
        spu_wait_completion(handle);
    }
    EXPECT_EQ(r[0].i_mvc, 4);

    // Handles 5 and 6 on slots 0 and 1: waiting for 6 ignores slot 0.
    EXPECT_EQ(post(&r[0], OP_GATED), 5);
    EXPECT_EQ(post(&r[1], OP_COUNT), 6);
    EXPECT_EQ(r[0].i_slot, 0);
    EXPECT_EQ(r[1].i_slot, 1);
    spu_wait_completion(6);
    EXPECT_EQ(r[1].i_mvc, 1);
    EXPECT_EQ(free_contexts[0].free, 0);
    EXPECT_EQ(free_contexts[0].handle, 5);

    // Mode 1 takes only slots that report idle now: slot 0 is still gated,
    // the others were consumed already.
    EXPECT_EQ(post(&r[2], OP_COUNT, 1), -1);

    // A batch of three fills the lowest idle slots.
    ovik_spe_request *batch[3] = {&r[1], &r[2], &r[3]};
    for (ovik_spe_request *p : batch) {
        p->i_opcode = OP_COUNT;
        p->i_mvc = 0;
    }
    const int h = hypervize(batch, 3, 0);
    EXPECT_EQ(h, 7);
    for (int i = 1; i <= 3; i++)
        EXPECT_EQ(free_contexts[i].handle, 7);
    spu_wait_completion(h);
    EXPECT_EQ(r[1].i_slot, 1);
    EXPECT_EQ(r[2].i_slot, 2);
    EXPECT_EQ(r[3].i_slot, 3);
    for (ovik_spe_request *p : batch)
        EXPECT_EQ(p->i_mvc, 1);

    gate = 1;
    spu_wait_completion(5);
    EXPECT_EQ(free_contexts[0].free, 1);
}

// A waiting batch is posted only when every request has a slot: eight
// requests while slot 0 is held wait for it, then take slots 0 to 7.
TEST(SpePool, AWaitingBatchWaitsForAsManySlots)
{
    Pool pool;
    alignas(64) ovik_spe_request held{}, r[OVIK_SPE_COUNT]{};
    EXPECT_EQ(post(&held, OP_GATED), 1);
    ovik_spe_request *batch[OVIK_SPE_COUNT];
    for (int i = 0; i < OVIK_SPE_COUNT; i++) {
        r[i].i_opcode = OP_COUNT;
        batch[i] = &r[i];
    }
    std::atomic<int> handle{0};
    std::thread poster([&] { handle = hypervize(batch, OVIK_SPE_COUNT, 0); });
    for (int spin = 0; spin < 1000; spin++)
        std::this_thread::yield();
    EXPECT_EQ(handle.load(), 0);
    gate = 1;
    poster.join();
    EXPECT_EQ(handle.load(), 2);
    spu_wait_completion(2);
    for (int i = 0; i < OVIK_SPE_COUNT; i++) {
        EXPECT_EQ(r[i].i_slot, i);
        EXPECT_EQ(r[i].i_mvc, 1);
    }
}

// Eight frame threads post and wait at once: every job runs exactly once and
// its write-back is complete when its wait returns.
TEST(SpePool, EightThreadsShareThePool)
{
    Pool pool;
    constexpr int JOBS = 60;
    std::vector<std::thread> threads_;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; t++)
        threads_.emplace_back([&] {
            alignas(64) ovik_spe_request req{};
            for (int j = 0; j < JOBS; j++) {
                const int handle = post(&req, OP_COUNT);
                if (handle < 1)
                    failures++;
                spu_wait_completion(handle);
                if (req.i_mvc != j + 1)
                    failures++;
            }
        });
    for (std::thread &t : threads_)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(handle_ctr, 8 * JOBS);
}

// A fault inside a job stops that SPE's program; its worker reports the
// failed run and ends the process with status 1, the fault described first.
TEST(SpePoolDeathTest, AFaultingJobEndsTheProcessThroughItsWorker)
{
    EXPECT_EXIT(
        {
            Pool pool;
            alignas(64) static ovik_spe_request req{};
            const int handle = post(&req, OP_FAULT);
            if (handle > 0)
                spu_wait_completion(handle);
            std::exit(0); // not reached: the worker ends the process first
        },
        testing::ExitedWithCode(1),
        "SPU program pool test stopped: DMA of 3 bytes between local store 0x[0-9a-f]+ and 0x[0-9a-f]+ breaks the "
        "transfer rules\nFailed running context: Bad address\n");
}

} // namespace

/*
 * Tests ClaimableTask, a job posted to a cn::threading::ThreadPool whose result get() waits for.
 * The tests cover three behaviours: the task runs on the waiting thread when no worker is free,
 * exceptions reach the caller, and cancelOrWait drops work that has not started. BusyPool keeps
 * the only worker of a one-worker pool waiting on a shared future until free() is called.
 */
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "precalc/claimable_task.h"
#include "utils/threading.h"

namespace {

using ot::precalc::detail::ClaimableTask;

// A pool of one worker held busy until released, as when every worker waits for something.
struct BusyPool {
    cn::threading::ThreadPool pool{1};
    std::promise<void> release;

    BusyPool() {
        std::shared_future<void> gate = release.get_future().share();
        pool.post([gate] { gate.wait(); });
    }
    void free() { release.set_value(); }
};

TEST(ClaimableTask, RunsOnTheWaitingThreadWhenNoWorkerIsFree) {
    BusyPool busy;
    ClaimableTask<std::thread::id> task([] { return std::this_thread::get_id(); }, busy.pool);
    // The id of the thread that ran the task equals the test thread's id, so the task ran on the
    // waiting thread itself.
    EXPECT_EQ(task.get(), std::this_thread::get_id());
    busy.free();
}

TEST(ClaimableTask, TaskOnAOneWorkerPoolWaitsForItsOwnSubtask) {
    cn::threading::ThreadPool pool(1);
    ClaimableTask<int> outer(
        [&pool] {
            ClaimableTask<int> inner([] { return 20; }, pool);
            return inner.get() + 1;
        },
        pool);
    // A nested task on the single worker still completes with 21 instead of waiting forever.
    EXPECT_EQ(outer.get(), 21);
}

TEST(ClaimableTask, PassesExceptionsAndDropsCancelledWork) {
    BusyPool busy;
    ClaimableTask<int> failing([]() -> int { throw std::runtime_error("boom"); }, busy.pool);
    EXPECT_THROW(failing.get(), std::runtime_error);

    std::atomic<bool> ran{false};
    {
        ClaimableTask<int> dropped(
            [&ran] {
                ran = true;
                return 0;
            },
            busy.pool);
        dropped.cancelOrWait();
    }
    busy.free();
    // This job is posted after the drop. Once it has run, the worker has been free, yet the
    // cancelled task never set ran.
    cn::threading::Latch done(1);
    busy.pool.post([&done] { done.countDown(); });
    done.wait();
    EXPECT_FALSE(ran);
}

}  // namespace

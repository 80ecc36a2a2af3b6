#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "utils/threading.h"

namespace {

using namespace std::chrono_literals;
using cn::threading::detail::ChunkPlan;
using cn::threading::detail::planChunks;

TEST(ChunkPlan, Table) {
    struct Case {
        unsigned long n, minChunk;
        unsigned int concurrency;
        bool async;
        ChunkPlan expected;
    };
    const Case cases[] = {
        {0, 1, 4, false, {1, 0, 0}},     {0, 1, 4, true, {1, 0, 0}},   {3, 1, 4, false, {1, 3, 3}},
        {10, 1, 4, false, {2, 5, 10}},   {10, 1, 4, true, {2, 5, 10}}, {11, 1, 4, false, {2, 5, 10}},
        {11, 1, 4, true, {2, 6, 11}},    {5, 8, 4, false, {8, 0, 0}},  {5, 8, 4, true, {8, 1, 5}},
        {100, 1, 9, false, {11, 9, 99}}, {7, 0, 4, false, {1, 7, 7}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(planChunks(c.n, c.minChunk, c.concurrency, c.async), c.expected)
            << "n=" << c.n << " min=" << c.minChunk << " async=" << c.async;
    }
}

TEST(ConcurrencyLevel, AtLeastTwo) {
    EXPECT_GE(cn::threading::CONCURRENCY_LEVEL, 2u);
    EXPECT_EQ(cn::threading::defaultThreadPool().threadCount(), cn::threading::CONCURRENCY_LEVEL);
    // The processors this process may use: never none, never more than the machine has online.
    EXPECT_GE(cn::threading::availableProcessors(), 1u);
    if (std::thread::hardware_concurrency() != 0) {
        EXPECT_LE(cn::threading::availableProcessors(), std::thread::hardware_concurrency());
    }
}

// Every index visited exactly once, in both forms and for sizes around the chunk boundaries.
TEST(ParallelFor, VisitsEveryIndexOnce) {
    for (bool async : {false, true}) {
        for (unsigned long n : {0ul, 1ul, 2ul, 7ul, 11ul, 64ul, 1001ul}) {
            std::vector<std::atomic<int>> hits(n);
            auto f = [&hits](unsigned long i) { hits[i].fetch_add(1); };
            {
                cn::threading::Waiter waiter =
                    cn::threading::detail::parallelForImpl(f, n, async, 1, cn::threading::defaultThreadPool());
                EXPECT_EQ(waiter.empty(), !async);
                waiter.wait();
            }
            for (unsigned long i = 0; i < n; ++i) {
                ASSERT_EQ(hits[i].load(), 1) << "n=" << n << " i=" << i << " async=" << async;
            }
        }
    }
}

TEST(ParallelFor, DestroyedWaiterWaitsForChunks) {
    std::atomic<int> done{0};
    {
        auto slow = [&done](unsigned long) {
            std::this_thread::sleep_for(5ms);
            done.fetch_add(1);
        };
        cn::threading::Waiter waiter =
            cn::threading::detail::parallelForImpl(slow, 20, true, 1, cn::threading::defaultThreadPool());
        // Leaving the scope without waiting, as an unwinding caller would.
    }
    EXPECT_EQ(done.load(), 20);
}

// Whichever share throws, the synchronous loop returns only after every posted chunk is done with
// the functor, and the caller gets the exception.
TEST(ParallelFor, SynchronousLoopWaitsForEveryChunkBeforeRethrowing) {
    constexpr unsigned long CHUNK = 50, N = 2 * CHUNK + 1;
    // Two posted chunks and a one-index tail that the caller runs itself.
    ASSERT_EQ(planChunks(N, CHUNK, cn::threading::CONCURRENCY_LEVEL, false), (ChunkPlan{CHUNK, 2, N - 1}));
    struct Case {
        const char* what;
        unsigned long thrower;
    };
    const Case cases[] = {{"caller's share", N - 1}, {"posted chunk", CHUNK - 1}};
    for (const Case& c : cases) {
        std::atomic<unsigned long> done{0};
        auto f = [&done, &c](unsigned long i) {
            if (i == c.thrower) {
                throw std::runtime_error(c.what);
            }
            if (i % CHUNK == 0) {
                std::this_thread::sleep_for(30ms);  // the posted chunks are still busy when the tail throws
            }
            done.fetch_add(1);
        };
        cn::threading::ThreadPool pool(2);
        try {
            cn::threading::parallelFor(N, f, CHUNK, pool);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.what);
        }
        EXPECT_EQ(done.load(), N - 1) << c.what;
    }
}

TEST(RunParallel, ReturnsValueAndRethrowsInEveryReader) {
    auto value = cn::threading::runParallel<double>([] { return 2.5; });
    ASSERT_EQ(value.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(value.get(), 2.5);

    auto failing = cn::threading::runParallel<void>([] { throw std::runtime_error("boom"); });
    ASSERT_EQ(failing.wait_for(30s), std::future_status::ready);
    EXPECT_THROW(failing.get(), std::runtime_error);
    std::thread other([failing] { EXPECT_THROW(failing.get(), std::runtime_error); });
    other.join();
    EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(ThreadPool, DestructionRunsQueuedTasks) {
    std::atomic<int> ran{0};
    {
        cn::threading::ThreadPool pool(1);
        std::atomic<bool> release{false};
        pool.post([&release] {
            while (!release.load()) {
                std::this_thread::sleep_for(1ms);
            }
        });
        for (int i = 0; i < 10; ++i) {
            pool.post([&ran] { ran.fetch_add(1); });
        }
        // A task posted by a running task during destruction still runs.
        pool.post([&pool, &ran] { pool.post([&ran] { ran.fetch_add(100); }); });
        release = true;
    }
    EXPECT_EQ(ran.load(), 110);
}

TEST(ThreadPool, ThrowingTaskDoesNotKillTheWorker) {
    cn::threading::ThreadPool pool(1);
    pool.post([] { throw std::runtime_error("escaped"); });
    auto after = cn::threading::runParallel<int>([] { return 7; }, pool);
    ASSERT_EQ(after.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(after.get(), 7);
}

// Bursts of tasks from several threads at once, some right after the last burst (workers still
// polling) and some after a pause (workers asleep): every task runs once, and a latch may be
// destroyed as soon as its wait returns.
TEST(ThreadPool, BurstsFromSeveralThreadsEachRunOnce) {
    cn::threading::ThreadPool pool(4);
    std::atomic<long> ran{0};
    std::atomic<int> stranded{0};
    constexpr int POSTERS = 3, BURSTS = 150;
    const auto poster = [&](int seed) {
        for (int b = 0; b < BURSTS; ++b) {
            const int size = 1 + (seed * 7 + b * 5) % 12;
            cn::threading::Latch latch(static_cast<unsigned long>(size));
            if (b % 2 == 0) {
                std::vector<std::function<void()>> tasks;
                for (int t = 0; t < size; ++t) {
                    tasks.push_back([&] {
                        ran.fetch_add(1);
                        latch.countDown();
                    });
                }
                pool.post(std::move(tasks));
            } else {
                for (int t = 0; t < size; ++t) {
                    pool.post([&] {
                        ran.fetch_add(1);
                        latch.countDown();
                    });
                }
            }
            if (!latch.waitFor(30s)) {
                ++stranded;
                latch.wait();
            }
            if (b % 10 == 9) {
                std::this_thread::sleep_for(2ms);  // longer than an idle worker polls
            }
        }
    };
    std::vector<std::thread> posters;
    long expected = 0;
    for (int p = 0; p < POSTERS; ++p) {
        posters.emplace_back(poster, p);
        for (int b = 0; b < BURSTS; ++b) expected += 1 + (p * 7 + b * 5) % 12;
    }
    for (auto& t : posters) {
        t.join();
    }
    EXPECT_EQ(stranded.load(), 0);
    EXPECT_EQ(ran.load(), expected);
    pool.post(std::vector<std::function<void()>>{});  // an empty batch is no task at all
}

// Workers poll for new work only briefly: a pool left idle costs next to no processor time.
TEST(ThreadPool, IdleWorkersSleep) {
    cn::threading::ThreadPool pool(8);
    cn::threading::Latch latch(8);
    for (int i = 0; i < 8; ++i) {
        pool.post([&latch] { latch.countDown(); });
    }
    latch.wait();
    const auto cpuSeconds = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
    };
    std::this_thread::sleep_for(20ms);
    const double before = cpuSeconds();
    std::this_thread::sleep_for(200ms);
    // Eight workers polling throughout would take 1.6 s.
    EXPECT_LT(cpuSeconds() - before, 0.05);
}

TEST(Latch, CountsToZeroAndStays) {
    cn::threading::Latch zero(0);
    zero.wait();
    zero.countDown();
    EXPECT_EQ(zero.count(), 0u);

    cn::threading::Latch latch(3);
    std::vector<std::thread> waiters;
    std::atomic<int> released{0};
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            latch.wait();
            released.fetch_add(1);
        });
    }
    latch.countDown();
    latch.countDown();
    EXPECT_FALSE(latch.waitFor(10ms));
    EXPECT_EQ(released.load(), 0);
    latch.countDown();
    EXPECT_TRUE(latch.waitFor(30s));
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(released.load(), 3);
}

TEST(Latch, CallAndCountDownPerWorkerObject) {
    cn::threading::Latch latch(4);
    std::atomic<int> calls{0};
    auto work = [&calls] { calls.fetch_add(1); };
    for (int i = 0; i < 4; ++i) {
        cn::threading::defaultThreadPool().post([&] { cn::threading::details::callAndCountDown(work, latch); });
    }
    ASSERT_TRUE(latch.waitFor(30s));
    EXPECT_EQ(calls.load(), 4);
}

}  // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utils/progress.h"
#include "utils/threading.h"

namespace {

using namespace std::chrono_literals;

TEST(ChunkLength, Table) {
    struct Case {
        unsigned long n, minChunk;
        unsigned int concurrency;
        unsigned long expected;
    };
    const Case cases[] = {
        {0, 1, 4, 1}, {3, 1, 4, 1},    {10, 1, 4, 2}, {11, 1, 4, 2},
        {5, 8, 4, 8}, {100, 1, 9, 11}, {7, 0, 4, 1},  {7, 1, 0, 7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cn::threading::detail::chunkLength(c.n, c.minChunk, c.concurrency), c.expected)
            << "n=" << c.n << " min=" << c.minChunk << " concurrency=" << c.concurrency;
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

// The loops that share items between their caller and pool tasks, in every form. Each one's pool is the
// one its helpers use.
struct Loop {
    const char* name;
    std::function<void(std::size_t, const std::function<void(std::size_t)>&)> run;
    cn::threading::ThreadPool* pool;
    // How an item's failure ends the loop: at once, after all other items, after all other chunks, or
    // after the items that started.
    enum Kind { IN_ORDER, SHARED, CHUNKED, REPORTING } kind;
};

cn::threading::ThreadPool& smallPool() {
    static cn::threading::ThreadPool pool(2);
    return pool;
}

std::vector<Loop> loops() {
    using namespace cn::threading;
    ThreadPool* const all = &defaultThreadPool();
    return {
        {"forEachItem", [](std::size_t n, const auto& body) { forEachItem(n, true, body); }, all, Loop::SHARED},
        {"forEachItem in order", [](std::size_t n, const auto& body) { forEachItem(n, false, body); }, all,
         Loop::IN_ORDER},
        {"forEachItem with three helpers on two threads",
         [](std::size_t n, const auto& body) { forEachItem(n, LoopHelpers(smallPool(), 3), body); }, &smallPool(),
         Loop::SHARED},
        {"parallelFor", [](std::size_t n, const auto& body) { parallelFor(n, [&](unsigned long i) { body(i); }); }, all,
         Loop::CHUNKED},
        {"parallelFor in chunks of three",
         [](std::size_t n, const auto& body) {
             parallelFor(
                 n, [&](unsigned long i) { body(i); }, 3, smallPool());
         },
         &smallPool(), Loop::CHUNKED},
        {"forEachItemReporting",
         [](std::size_t n, const auto& body) {
             utils::NoProgressCallback progress;
             EXPECT_TRUE(forEachItemReporting(n, body, progress, 1ms));
         },
         all, Loop::REPORTING},
    };
}

// Holds every worker of a pool in a task until destroyed.
class BlockedPool {
public:
    explicit BlockedPool(cn::threading::ThreadPool& pool) : m_running(pool.threadCount()), m_left(pool.threadCount()) {
        for (unsigned int t = 0; t < pool.threadCount(); ++t) {
            pool.post([this] {
                m_running.countDown();
                {
                    std::unique_lock<std::mutex> lock(m_mutex);
                    m_wake.wait(lock, [this] { return m_released; });
                }
                m_left.countDown();
            });
        }
        m_running.wait();
    }
    ~BlockedPool() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
        }
        m_wake.notify_all();
        m_left.wait();
    }

private:
    cn::threading::Latch m_running;
    cn::threading::Latch m_left;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_released = false;
};

TEST(ItemLoops, EveryItemRunsExactlyOnce) {
    for (const Loop& loop : loops()) {
        for (std::size_t n : {0, 1, 2, 7, 64, 1001}) {
            std::vector<std::atomic<int>> hits(n);
            loop.run(n, [&hits](std::size_t i) { hits[i].fetch_add(1); });
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(hits[i].load(), 1) << loop.name << " n=" << n << " i=" << i;
            }
        }
    }
}

// With every worker of its pool held elsewhere, a loop whose caller takes part still ends: the caller
// does every item.
TEST(ItemLoops, CallerDoesEveryItemWhileThePoolIsBlocked) {
    for (const Loop& loop : loops()) {
        if (loop.kind == Loop::REPORTING) {
            continue;  // its caller only watches
        }
        std::vector<std::thread::id> ranOn(40);
        {
            BlockedPool blocked(*loop.pool);
            loop.run(ranOn.size(), [&ranOn](std::size_t i) { ranOn[i] = std::this_thread::get_id(); });
        }
        for (std::size_t i = 0; i < ranOn.size(); ++i) {
            ASSERT_EQ(ranOn[i], std::this_thread::get_id()) << loop.name << " i=" << i;
        }
    }
}

// Loops started from every worker of their pool at once, as nested work does, all end.
TEST(ItemLoops, NestedInEveryWorkerOfThePool) {
    for (const Loop& loop : loops()) {
        if (loop.kind == Loop::REPORTING) {
            continue;  // its caller waits for pool tasks: it must not hold the last free worker
        }
        const unsigned int workers = loop.pool->threadCount();
        cn::threading::Latch ended(workers);
        std::atomic<std::size_t> ran{0};
        for (unsigned int w = 0; w < workers; ++w) {
            loop.pool->post([&] {
                loop.run(50, [&ran](std::size_t) { ran.fetch_add(1); });
                ended.countDown();
            });
        }
        ASSERT_TRUE(ended.waitFor(60s)) << loop.name;
        EXPECT_EQ(ran.load(), 50u * workers) << loop.name;
    }
}

// Items 7 and 23 throw: the caller gets item 7's exception only once no item is running. Loops that run
// in order stop at item 7; shared loops run every other item (chunked ones every other chunk); the reporting loop
// starts no item after a failure, yet item 7 always started before item 23 did.
TEST(ItemLoops, LowestFailingItemRethrownAfterEveryStartedItemFinished) {
    constexpr std::size_t N = 40;
    for (const Loop& loop : loops()) {
        std::atomic<int> running{0};
        std::atomic<std::size_t> done{0};
        const auto body = [&](std::size_t i) {
            running.fetch_add(1);
            struct Leave {
                std::atomic<int>& running;
                ~Leave() { running.fetch_sub(1); }
            } leave{running};
            if (i == 7 || i == 23) {
                throw std::runtime_error("item " + std::to_string(i));
            }
            std::this_thread::sleep_for(1ms);
            done.fetch_add(1);
        };
        try {
            loop.run(N, body);
            ADD_FAILURE() << loop.name << ": no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "item 7") << loop.name;
            EXPECT_EQ(running.load(), 0) << loop.name;
        }
        if (loop.kind == Loop::IN_ORDER) {
            EXPECT_EQ(done.load(), 7u) << loop.name;
        } else if (loop.kind == Loop::SHARED) {
            EXPECT_EQ(done.load(), N - 2) << loop.name;
        }
    }
}

// Progress sink that records what it hears and answers as told: stop at call stopAt (counted from 1), or
// throw there.
class Recorder : public utils::ProgressCallback {
public:
    enum Answer { GO_ON, STOP, THROW };
    Recorder(int stopAt, Answer answer) : m_stopAt(stopAt), m_answer(answer) {}

    bool setProgressAndCheckAbort(double progress) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.push_back(progress);
        m_heard.notify_all();
        if (int(m_values.size()) != m_stopAt || m_answer == GO_ON) {
            return false;
        }
        if (m_answer == THROW) {
            throw std::runtime_error("progress failed");
        }
        return true;
    }
    // Waits until a report satisfies done; false after a minute without one.
    template <typename Done>
    bool waitUntil(Done done) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_heard.wait_for(lock, 60s, [&] { return done(m_values); });
    }
    std::vector<double> values() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values;
    }

private:
    const int m_stopAt;
    const Answer m_answer;
    std::mutex m_mutex;
    std::condition_variable m_heard;
    std::vector<double> m_values;
};

bool neverFalls(const std::vector<double>& values) {
    for (std::size_t k = 1; k < values.size(); ++k) {
        if (values[k] < values[k - 1]) {
            return false;
        }
    }
    return true;
}

// The caller hears 0 first and then only growing fractions of the items finished, up to those that
// finished while it watched: item 0 ends only once the caller has heard of all the others.
TEST(ForEachItemReporting, ProgressOnlyGrowsAndReachesTheCaller) {
    constexpr std::size_t N = 8;
    Recorder progress(0, Recorder::GO_ON);
    bool heardAllButOne = false;
    ASSERT_TRUE(cn::threading::forEachItemReporting(
        N,
        [&](std::size_t i) {
            if (i == 0) {
                heardAllButOne = progress.waitUntil(
                    [](const std::vector<double>& v) { return !v.empty() && v.back() >= double(N - 1) / N; });
            }
        },
        progress, 1ms));
    EXPECT_TRUE(heardAllButOne);
    const std::vector<double> values = progress.values();
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.front(), 0.0);
    EXPECT_TRUE(neverFalls(values));
    EXPECT_LE(values.back(), 1.0);
}

// A stop asked at the first report runs no item; a later one, or a report that throws, ends the loop once
// no item runs, with no report after it and no item started after it. Items block until the caller has
// reported stopAt times, and take a while after that, so that a loop that went on would run them all.
TEST(ForEachItemReporting, StopOrThrowingProgressEndsTheItems) {
    constexpr std::size_t N = 5000;
    struct Case {
        int stopAt;
        Recorder::Answer answer;
    };
    for (const Case& c : {Case{1, Recorder::STOP}, Case{3, Recorder::STOP}, Case{3, Recorder::THROW}}) {
        Recorder progress(c.stopAt, c.answer);
        std::atomic<int> running{0};
        std::atomic<std::size_t> started{0};
        const auto body = [&](std::size_t) {
            running.fetch_add(1);
            started.fetch_add(1);
            progress.waitUntil([&](const std::vector<double>& v) { return int(v.size()) >= c.stopAt; });
            std::this_thread::sleep_for(2ms);
            running.fetch_sub(1);
        };
        bool threw = false;
        try {
            EXPECT_FALSE(cn::threading::forEachItemReporting(N, body, progress, 1ms)) << c.stopAt;
        } catch (const std::runtime_error& e) {
            threw = true;
            EXPECT_STREQ(e.what(), "progress failed");
        }
        EXPECT_EQ(threw, c.answer == Recorder::THROW) << c.stopAt;
        EXPECT_EQ(running.load(), 0) << c.stopAt;
        const std::size_t atReturn = started.load();
        EXPECT_LT(atReturn, N) << c.stopAt;
        if (c.stopAt == 1) {
            EXPECT_EQ(atReturn, 0u);
        }
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(started.load(), atReturn) << c.stopAt;
        EXPECT_EQ(progress.values().size(), std::size_t(c.stopAt));
    }
}

// The first helper to start runs the hook, once per loop, even when the caller has taken every item.
TEST(ForEachItem, FirstHelperToStartRunsTheHook) {
    std::atomic<int> hooks{0};
    {
        cn::threading::ThreadPool pool(2);
        BlockedPool blocked(pool);
        cn::threading::forEachItem(2, cn::threading::LoopHelpers(pool, 2, [&hooks] { hooks.fetch_add(1); }),
                                   [](std::size_t) {});
        EXPECT_EQ(hooks.load(), 0);
    }  // the helpers run now, after the loop, and find nothing left
    EXPECT_EQ(hooks.load(), 1);
}

}  // namespace

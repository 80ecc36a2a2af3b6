#include "utils/threading.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "utils/logging.h"
#include "utils/progress.h"

namespace cn::threading {

namespace detail {

unsigned int computeConcurrencyLevel() { return std::max(std::thread::hardware_concurrency() + 1, 2U); }

}  // namespace detail

namespace {

// The exception of the lowest-numbered item that threw.
class FirstException {
public:
    void keep(std::size_t item, std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_error || item < m_item) {
            m_error = std::move(error);
            m_item = item;
        }
    }
    // Takes the error out before rethrowing, so that the exception object belongs to the rethrowing
    // thread alone: a task's copy of this holder may be destroyed on a pool thread after the wait.
    void rethrowIfAny() {
        std::exception_ptr error;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            error = std::exchange(m_error, nullptr);
        }
        if (error) {
            std::rethrow_exception(error);
        }
    }

private:
    static constexpr std::size_t NO_ITEM = static_cast<std::size_t>(-1);
    std::mutex m_mutex;
    std::exception_ptr m_error;
    std::size_t m_item = NO_ITEM;
};

// How long an idle worker keeps polling the queue before it sleeps, and how long a latch's waiter
// polls before it sleeps. Waking a sleeping thread costs tens of microseconds on an idle machine
// (the core has to leave its power-saving state), which is as much as a short parallel loop's whole
// work; fifty microseconds of polling bridge the gaps between the bursts of one computation (an
// optimiser's gradients, a renderer's bands) while a long idle time still costs nothing.
constexpr std::chrono::microseconds WORKER_SPIN{50};
constexpr std::chrono::microseconds LATCH_SPIN{50};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Polls ready() for at most `budget`; true as soon as it holds. The clock is read only every few
// polls, and the processor is offered to other threads between reads, so that a loaded machine
// loses little to a poller.
template <typename Ready>
bool spinUntil(Ready ready, std::chrono::microseconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) {
                return true;
            }
            cpuRelax();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return ready();
        }
        std::this_thread::yield();
    }
}

}  // namespace

// One queue under one lock. An idle worker first polls the queue's size for WORKER_SPIN, then sleeps
// on the condition variable. A post wakes sleepers only for the tasks that the polling workers and
// the wakes already under way cannot take, all at once rather than one waking the next: each wake
// is a token that exactly one sleeper consumes, so a spurious or surplus wake-up never takes a task
// away from the worker meant for it, and never loses one either (every worker looks at the queue
// under the lock before it sleeps).
struct ThreadPool::Impl {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    // The queue's size, readable without the lock by polling workers.
    std::atomic<std::size_t> queued{0};
    std::atomic<bool> stopping{false};
    // Under the mutex: workers polling, workers asleep (not yet holding a token), tokens handed out.
    unsigned int spinning = 0;
    unsigned int sleeping = 0;
    unsigned int wakeTokens = 0;
    std::vector<std::thread> workers;

    static void runTask(std::function<void()>& task) {
        // A task that lets an exception escape must not take the worker (and the process) down.
        try {
            task();
        } catch (const std::exception& e) {
            logging::log(logging::Severity::error, std::string("Uncaught exception in a pool task: ") + e.what());
        } catch (...) {
            logging::log(logging::Severity::error, "Uncaught exception in a pool task");
        }
    }

    void runWorker() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (!queue.empty()) {
                std::function<void()> task = std::move(queue.front());
                queue.pop_front();
                queued.store(queue.size(), std::memory_order_relaxed);
                lock.unlock();
                runTask(task);
                task = nullptr;  // the task's captures die outside the lock
                lock.lock();
                continue;
            }
            if (stopping.load(std::memory_order_relaxed)) {
                return;
            }
            ++spinning;
            lock.unlock();
            spinUntil(
                [this] {
                    return queued.load(std::memory_order_relaxed) != 0 || stopping.load(std::memory_order_relaxed);
                },
                WORKER_SPIN);
            lock.lock();
            --spinning;
            if (!queue.empty() || stopping.load(std::memory_order_relaxed)) {
                continue;
            }
            ++sleeping;
            wake.wait(lock, [this] { return wakeTokens != 0 || stopping.load(std::memory_order_relaxed); });
            --sleeping;
            if (wakeTokens != 0) {
                --wakeTokens;
            }
        }
    }

    // Called with the lock held after tasks were queued: how many sleepers to wake.
    unsigned int wakesNeeded() {
        const std::size_t coming = std::size_t(spinning) + wakeTokens;
        const std::size_t untaken = queue.size() > coming ? queue.size() - coming : 0;
        const unsigned int wakeable = sleeping - wakeTokens;
        const auto wakes = static_cast<unsigned int>(std::min<std::size_t>(untaken, wakeable));
        wakeTokens += wakes;
        return wakes;
    }

    void notify(unsigned int wakes) {
        // Beyond a couple of wakes one call that wakes every sleeper is cheaper for the poster than a
        // call per wake; the surplus sleepers find no token and go back to sleep without polling.
        if (wakes > 2) {
            wake.notify_all();
            return;
        }
        for (unsigned int i = 0; i < wakes; ++i) {
            wake.notify_one();
        }
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping.store(true, std::memory_order_relaxed);
        }
        wake.notify_all();
        for (auto& worker : workers) {
            if (worker.joinable()) {
                worker.join();
            }
        }
    }
};

ThreadPool::ThreadPool(unsigned int threadCount) : m_impl(std::make_unique<Impl>()) {
    try {
        m_impl->workers.reserve(threadCount);
        for (unsigned int i = 0; i < threadCount; ++i) {
            m_impl->workers.emplace_back([impl = m_impl.get()] { impl->runWorker(); });
        }
    } catch (...) {
        m_impl->stop();
        throw;
    }
}

ThreadPool::~ThreadPool() { m_impl->stop(); }

void ThreadPool::post(std::function<void()> task) {
    unsigned int wakes;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_impl->queue.push_back(std::move(task));
        m_impl->queued.store(m_impl->queue.size(), std::memory_order_relaxed);
        wakes = m_impl->wakesNeeded();
    }
    m_impl->notify(wakes);
}

void ThreadPool::post(std::vector<std::function<void()>> tasks) {
    if (tasks.empty()) {
        return;
    }
    unsigned int wakes;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        // All or none: a task that cannot be queued takes the ones queued before it back out.
        std::size_t added = 0;
        try {
            for (auto& task : tasks) {
                m_impl->queue.push_back(std::move(task));
                ++added;
            }
        } catch (...) {
            for (; added > 0; --added) {
                m_impl->queue.pop_back();
            }
            throw;
        }
        m_impl->queued.store(m_impl->queue.size(), std::memory_order_relaxed);
        wakes = m_impl->wakesNeeded();
    }
    m_impl->notify(wakes);
}

unsigned int ThreadPool::threadCount() const { return static_cast<unsigned int>(m_impl->workers.size()); }

unsigned int availableProcessors() {
    static const unsigned int count = [] {
#ifdef __linux__
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
            return static_cast<unsigned int>(CPU_COUNT(&set));
        }
#endif
        return std::max(std::thread::hardware_concurrency(), 1U);
    }();
    return count;
}

ThreadPool& defaultThreadPool() {
    static ThreadPool pool(CONCURRENCY_LEVEL);
    return pool;
}

void Latch::countDown() {
    // Notified under the lock: a waiter that saw zero takes the lock once before it returns, so the
    // latch outlives this call even when the waiter destroys it right away.
    std::lock_guard<std::mutex> lock(m_mutex);
    const unsigned long count = m_count.load(std::memory_order_relaxed);
    if (count == 0) {
        return;
    }
    m_count.store(count - 1, std::memory_order_release);
    if (count == 1) {
        m_condition.notify_all();
    }
}

void Latch::wait() {
    if (spinUntil([this] { return m_count.load(std::memory_order_acquire) == 0; }, LATCH_SPIN)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condition.wait(lock, [this] { return m_count.load(std::memory_order_relaxed) == 0; });
}

bool Latch::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_condition.wait_for(lock, timeout, [this] { return m_count.load(std::memory_order_relaxed) == 0; });
}

unsigned long Latch::count() const { return m_count.load(std::memory_order_acquire); }

namespace {

// The items of one loop and what its caller and helpers share. Owned jointly by the caller and the
// helper tasks: a task that starts after the caller has taken every item finds nothing left and touches
// nothing but this, so the body is held by reference. Whoever finishes the last item opens the latch,
// so an item costs an atomic step rather than a lock; the caller's wait polls a while before it sleeps,
// since a loop's items may take a fraction of a millisecond, about what waking a sleeper costs.
class ItemLoop {
public:
    enum class Kind { PLAIN, REPORTING };

    ItemLoop(std::size_t count, const std::function<void(std::size_t)>& body, Kind kind,
             std::function<void()> firstStarted = {})
        : m_count(count),
          m_body(body),
          m_reporting(kind == Kind::REPORTING),
          m_firstStarted(std::move(firstStarted)),
          m_remaining(count),
          m_done(count == 0 ? 0 : 1) {}

    void help() {
        if (m_firstStarted && !m_helperStarted.exchange(true)) {
            m_firstStarted();
        }
        work();
    }

    void work() {
        for (std::size_t i = m_next.fetch_add(1); i < m_count; i = m_next.fetch_add(1)) {
            try {
                m_body(i);
            } catch (...) {
                m_error.keep(i, std::current_exception());
                if (m_reporting) {
                    stop();
                }
            }
            if (m_reporting) {
                m_finishedItems.fetch_add(1, std::memory_order_relaxed);
            }
            finish(1);
        }
    }

    // No item starts after this; the ones nobody claimed count as finished.
    void stop() {
        const std::size_t claimed = m_next.exchange(m_count);
        if (claimed < m_count) {
            finish(m_count - claimed);
        }
    }

    bool waitFor(std::chrono::milliseconds timeout) { return m_done.waitFor(timeout); }
    void wait() { m_done.wait(); }
    // Only grows: one thread's reads of one atomic never go back.
    double progress() const { return double(m_finishedItems.load(std::memory_order_relaxed)) / double(m_count); }
    void rethrowIfFailed() { m_error.rethrowIfAny(); }

private:
    void finish(std::size_t items) {
        if (m_remaining.fetch_sub(items) == items) {
            m_done.countDown();
        }
    }

    const std::size_t m_count;
    const std::function<void(std::size_t)>& m_body;
    const bool m_reporting;
    const std::function<void()> m_firstStarted;
    std::atomic<bool> m_helperStarted{false};
    std::atomic<std::size_t> m_next{0};
    std::atomic<std::size_t> m_remaining;
    std::atomic<std::size_t> m_finishedItems{0};
    Latch m_done;
    FirstException m_error;
};

void runInOrder(std::size_t count, const std::function<void(std::size_t)>& body) {
    for (std::size_t i = 0; i < count; ++i) {
        body(i);
    }
}

}  // namespace

void forEachItem(std::size_t count, const LoopHelpers& helpers, const std::function<void(std::size_t)>& body) {
    if (helpers.tasks == 0 || count < 2) {
        runInOrder(count, body);
        return;
    }
    const auto loop = std::make_shared<ItemLoop>(count, body, ItemLoop::Kind::PLAIN, helpers.firstStarted);
    try {
        std::vector<std::function<void()>> tasks(helpers.tasks, [loop] { loop->help(); });
        helpers.pool.post(std::move(tasks));
    } catch (...) {
        // The caller does the rest.
    }
    loop->work();
    loop->wait();
    loop->rethrowIfFailed();
}

void forEachItem(std::size_t count, bool parallel, const std::function<void(std::size_t)>& body) {
    if (!parallel || count < 2 || CONCURRENCY_LEVEL < 2) {
        runInOrder(count, body);
        return;
    }
    forEachItem(count, LoopHelpers(defaultThreadPool(), std::min<std::size_t>(count - 1, CONCURRENCY_LEVEL - 1)), body);
}

bool forEachItemReporting(std::size_t count, const std::function<void(std::size_t)>& body,
                          utils::ProgressCallback& progress, std::chrono::milliseconds interval) {
    if (progress.setProgressAndCheckAbort(0.0)) {
        return false;
    }
    if (count == 0) {
        return true;
    }
    const auto loop = std::make_shared<ItemLoop>(count, body, ItemLoop::Kind::REPORTING);
    defaultThreadPool().post(
        std::vector<std::function<void()>>(std::min<std::size_t>(count, CONCURRENCY_LEVEL), [loop] { loop->help(); }));
    // However this is left, the items that started end first: they use the caller's body.
    struct Join {
        ItemLoop& loop;
        ~Join() {
            loop.stop();
            loop.wait();
        }
    } join{*loop};
    while (!loop->waitFor(interval)) {
        if (progress.setProgressAndCheckAbort(loop->progress())) {
            loop->stop();
            loop->wait();
            loop->rethrowIfFailed();
            return false;
        }
    }
    loop->rethrowIfFailed();
    return true;
}

namespace detail {

unsigned long chunkLength(unsigned long n, unsigned long minChunk, unsigned int concurrency) {
    return std::max<unsigned long>({minChunk, 1UL, n / std::max(concurrency, 1U)});
}

void forEachChunk(unsigned long n, unsigned long minChunk, ThreadPool& pool,
                  const std::function<void(unsigned long, unsigned long)>& range) {
    const unsigned long chunk = chunkLength(n, minChunk, CONCURRENCY_LEVEL);
    const std::size_t chunks = (n + chunk - 1) / chunk;
    const std::size_t helpers =
        chunks < 2 ? 0 : std::min<std::size_t>({chunks - 1, CONCURRENCY_LEVEL - 1, pool.threadCount()});
    forEachItem(chunks, LoopHelpers(pool, helpers),
                [&](std::size_t c) { range(c * chunk, std::min<unsigned long>(n, (c + 1) * chunk)); });
}

}  // namespace detail

}  // namespace cn::threading

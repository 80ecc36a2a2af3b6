#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace utils {
class ProgressCallback;
}  // namespace utils

namespace cn::threading {

namespace detail {
// Online processors plus one, and never less than 2: a caller that waits on pool work while
// holding a worker must still leave one worker free when the hardware count is 1 or unknown.
unsigned int computeConcurrencyLevel();
}  // namespace detail

// Internal linkage on purpose: every source file holds its own copy, computed at static
// initialisation.
static const unsigned int CONCURRENCY_LEVEL = detail::computeConcurrencyLevel();

// Fixed workers serving one task queue, first come first served. An idle worker polls the queue for
// fifty microseconds before it sleeps, so that the bursts of one computation find their workers
// awake. Destruction runs every queued task (also those that running tasks post meanwhile), then
// joins the workers.
class ThreadPool {
public:
    explicit ThreadPool(unsigned int threadCount);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Callable from any thread, including a worker.
    void post(std::function<void()> task);
    // Queues all the tasks under one lock and wakes the sleeping workers they need at once; queues
    // none of them when it throws.
    void post(std::vector<std::function<void()>> tasks);
    unsigned int threadCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The processors this process may run on (its affinity mask, as the first call finds it), at least 1.
// Work split for speed rather than to keep a caller responsive gains nothing from more threads than
// these: one more only shares a processor, and a thread descheduled mid-share holds everyone up.
unsigned int availableProcessors();

// The process-wide pool of CONCURRENCY_LEVEL workers, started on first use.
ThreadPool& defaultThreadPool();

// Posts f and returns a shared future of its result; an exception thrown by f is stored and
// rethrown by every get().
template <typename T>
std::shared_future<T> runParallel(std::function<T()> f, ThreadPool& pool = defaultThreadPool()) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(f));
    std::shared_future<T> future = task->get_future().share();
    pool.post([task] { (*task)(); });
    return future;
}

// Count-down latch: never counts below zero, releases every waiter at zero. A waiter polls for fifty
// microseconds before it sleeps, so that work about to finish does not pay for a wake-up.
class Latch {
public:
    explicit Latch(unsigned long count) : m_count(count) {}
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    void countDown();
    void wait();
    // False when the count is still non-zero after the timeout.
    bool waitFor(std::chrono::milliseconds timeout);
    unsigned long count() const;

private:
    // Changed under the mutex only; read without it by a waiter that polls before it sleeps.
    std::atomic<unsigned long> m_count;
    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
};

namespace detail {

// The length of parallelFor's chunks: about one per thread, never below minChunk.
unsigned long chunkLength(unsigned long n, unsigned long minChunk, unsigned int concurrency);

// parallelFor's loop over its chunks [begin, end).
void forEachChunk(unsigned long n, unsigned long minChunk, ThreadPool& pool,
                  const std::function<void(unsigned long, unsigned long)>& range);

}  // namespace detail

// Who helps the caller of forEachItem: up to `tasks` tasks posted to `pool` in one batch.
struct LoopHelpers {
    LoopHelpers(ThreadPool& p, std::size_t n, std::function<void()> onFirstStart = {})
        : pool(p), tasks(n), firstStarted(std::move(onFirstStart)) {}

    ThreadPool& pool;
    std::size_t tasks;
    // Run by the first helper to start, also one that finds no item left, so that it may run after the
    // loop has returned: it must hold nothing of the caller's.
    std::function<void()> firstStarted;
};

// body(0) .. body(count - 1), each exactly once. The calling thread and the helpers claim the items one
// at a time from one counter, so a helper that starts late, or never, costs nothing: the caller takes
// its items instead (a failed post leaves the caller every item), and a call from a pool thread never
// waits on a queue that only busy workers could drain. Returns once every item that started has
// finished, then rethrows the exception of the lowest-numbered item that threw; the other items all run.
void forEachItem(std::size_t count, const LoopHelpers& helpers, const std::function<void(std::size_t)>& body);

// The same with up to CONCURRENCY_LEVEL - 1 helpers on the default pool when parallel and count > 1;
// otherwise the caller runs the items in order and the first exception ends the loop.
void forEachItem(std::size_t count, bool parallel, const std::function<void(std::size_t)>& body);

// body(0) .. body(count - 1) on up to CONCURRENCY_LEVEL tasks of the default pool, items claimed one at
// a time, while the calling thread reports to progress, at the start and then every interval until the
// items end, the fraction of them finished (a value that only grows). A true answer stops the items not
// yet started, as does an item that throws. Returns once every item that started has finished: true when
// every item ran, false when progress asked to stop; before either it rethrows the exception of the
// lowest-numbered item that threw, and it lets through what progress or the post threw. The calling
// thread runs no item, so it must not hold the last free worker of the default pool.
bool forEachItemReporting(std::size_t count, const std::function<void(std::size_t)>& body,
                          utils::ProgressCallback& progress, std::chrono::milliseconds interval);

// f(0) .. f(n - 1) in chunks of about n / CONCURRENCY_LEVEL indices (at least minChunk), the chunks
// shared as forEachItem's items between the caller and at most one fewer helpers on pool than either
// the chunks or CONCURRENCY_LEVEL, nor more than the pool's threads.
template <typename F>
void parallelFor(unsigned long n, F&& f, unsigned long minChunk = 1, ThreadPool& pool = defaultThreadPool()) {
    detail::forEachChunk(n, minChunk, pool, [&f](unsigned long begin, unsigned long end) {
        for (unsigned long i = begin; i < end; ++i) {
            f(i);
        }
    });
}

}  // namespace cn::threading

#pragma once

#include <algorithm>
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

// Handle of an unfinished parallel loop. Destroying it waits for the loop's chunks, so a caller
// that unwinds early never leaves tasks running on its functor.
class Waiter {
public:
    Waiter() = default;
    explicit Waiter(std::shared_ptr<Latch> latch) : m_latch(std::move(latch)) {}
    Waiter(Waiter&&) noexcept = default;
    Waiter& operator=(Waiter&& other) noexcept {
        if (this != &other) {
            wait();
            m_latch = std::move(other.m_latch);
        }
        return *this;
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() { wait(); }

    void wait() {
        if (m_latch) {
            m_latch->wait();
        }
    }
    bool waitFor(std::chrono::milliseconds timeout) { return !m_latch || m_latch->waitFor(timeout); }
    bool empty() const { return !m_latch; }

private:
    std::shared_ptr<Latch> m_latch;
};

namespace detail {

// How a loop over n items is cut: `tasks` chunks of `chunk` indices are posted (the last one of
// the asynchronous form may be shorter); in the synchronous form the caller runs the indices
// from `callerBegin` to n itself.
struct ChunkPlan {
    unsigned long chunk;
    unsigned long tasks;
    unsigned long callerBegin;

    bool operator==(const ChunkPlan& o) const {
        return chunk == o.chunk && tasks == o.tasks && callerBegin == o.callerBegin;
    }
};

inline ChunkPlan planChunks(unsigned long n, unsigned long minChunk, unsigned int concurrency, bool async) {
    const unsigned long chunk = std::max<unsigned long>({minChunk, 1UL, n / std::max(concurrency, 1U)});
    const unsigned long remainder = n % chunk;
    unsigned long tasks = n / chunk;
    if (async && remainder != 0) {
        ++tasks;
    }
    return {chunk, tasks, async ? n : std::min(n, tasks * chunk)};
}

}  // namespace detail

namespace details {

template <typename F, bool B = false>
void callForRangeAndCountDown(F& f, unsigned long begin, unsigned long end, Latch& latch) {
    // Counted down even when f throws, so a waiter is never stranded.
    struct CountDown {
        Latch& latch;
        ~CountDown() { latch.countDown(); }
    } countDown{latch};
    for (unsigned long i = begin; i < end; ++i) {
        f(i);
    }
}

template <typename T>
void callAndCountDown(T const& f, Latch& latch) {
    struct CountDown {
        Latch& latch;
        ~CountDown() { latch.countDown(); }
    } countDown{latch};
    f();
}

}  // namespace details

namespace detail {

// The first exception thrown by any chunk of a synchronous loop, kept for the caller.
class FirstException {
public:
    void keep(std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_error) {
            m_error = std::move(error);
        }
    }
    // Takes the error out before rethrowing, so that the exception object belongs to the rethrowing
    // thread alone: a chunk's copy of this holder may be destroyed on a pool thread after the wait.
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
    std::mutex m_mutex;
    std::exception_ptr m_error;
};

// Posts chunkTask(begin, end) for every chunk of the plan, in one post so that the workers wake at
// once. When that fails nothing was posted: every chunk is counted down, so that nobody waits for it.
template <typename MakeTask>
void postChunks(ThreadPool& pool, const ChunkPlan& plan, unsigned long n, Latch& latch, MakeTask chunkTask) {
    try {
        std::vector<std::function<void()>> tasks;
        tasks.reserve(plan.tasks);
        for (unsigned long k = 0; k < plan.tasks; ++k) {
            const unsigned long begin = k * plan.chunk;
            tasks.emplace_back(chunkTask(begin, std::min(begin + plan.chunk, n)));
        }
        pool.post(std::move(tasks));
    } catch (...) {
        for (unsigned long k = 0; k < plan.tasks; ++k) {
            latch.countDown();
        }
        throw;
    }
}

// Runs f(0) .. f(n-1) on the pool. Synchronous form: the caller runs the short tail itself; on
// every exit it first waits for the posted chunks (they use f and whatever f refers to), then
// rethrows its own share's exception, or else the first one a posted chunk threw; it returns an
// empty Waiter. Asynchronous form: returns a Waiter; f must outlive it and must not throw.
template <typename F, bool B = false>
Waiter parallelForImpl(F& f, unsigned long n, bool async, unsigned long minChunk, ThreadPool& pool) {
    const ChunkPlan plan = planChunks(n, minChunk, CONCURRENCY_LEVEL, async);
    auto latch = std::make_shared<Latch>(plan.tasks);
    Waiter waiter(latch);
    if (async) {
        postChunks(pool, plan, n, *latch, [&f, &latch](unsigned long begin, unsigned long end) {
            return [&f, begin, end, latch] { details::callForRangeAndCountDown<F, B>(f, begin, end, *latch); };
        });
        return waiter;
    }

    auto chunkError = std::make_shared<FirstException>();
    postChunks(pool, plan, n, *latch, [&f, &latch, &chunkError](unsigned long begin, unsigned long end) {
        return [&f, begin, end, latch, chunkError] {
            // Declared first so that the count goes down only after the error is kept.
            struct CountDown {
                Latch& latch;
                ~CountDown() { latch.countDown(); }
            } countDown{*latch};
            try {
                for (unsigned long i = begin; i < end; ++i) {
                    f(i);
                }
            } catch (...) {
                chunkError->keep(std::current_exception());
            }
        };
    });
    for (unsigned long i = plan.callerBegin; i < n; ++i) {
        f(i);
    }
    waiter.wait();
    chunkError->rethrowIfAny();
    return Waiter();
}

}  // namespace detail

// Convenience form of the synchronous loop on the default pool.
template <typename F>
void parallelFor(unsigned long n, F&& f, unsigned long minChunk = 1, ThreadPool& pool = defaultThreadPool()) {
    detail::parallelForImpl(f, n, false, minChunk, pool);
}

// body(0) .. body(count - 1), on idle workers too when parallel; rethrows the first exception one threw.
void forEachItem(std::size_t count, bool parallel, const std::function<void(std::size_t)>& body);

}  // namespace cn::threading

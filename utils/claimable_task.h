#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "utils/threading.h"

namespace cn::threading {

// A task posted to a pool that whoever comes first runs: a pool worker, or the thread that asks for
// the result while the task still waits in the queue. A thread waiting for pool work therefore never
// waits on a queue that only busy workers (itself among them) could drain, whatever the pool's size.
template <typename T>
class ClaimableTask {
public:
    ClaimableTask(std::function<T()> f, ThreadPool& pool) : m_state(std::make_shared<State>()) {
        m_state->task = std::packaged_task<T()>(std::move(f));
        m_future = m_state->task.get_future();
        pool.post([state = m_state] { state->runIfUnclaimed(); });
    }
    ClaimableTask(const ClaimableTask&) = delete;
    ClaimableTask& operator=(const ClaimableTask&) = delete;
    // Never leaves the task running on what the caller is about to release.
    ~ClaimableTask() { cancelOrWait(); }

    // The result, running the task here when no worker has taken it yet; rethrows the task's exception.
    // Once only, and not after cancelOrWait.
    T get() {
        m_state->runIfUnclaimed();
        return m_future.get();
    }

    // True once the task has ended, waiting at most timeout for it; never runs it here, so that the
    // caller stays free to do other work between the waits. Not after get or cancelOrWait.
    template <typename Rep, typename Period>
    bool waitFor(const std::chrono::duration<Rep, Period>& timeout) const {
        return m_future.wait_for(timeout) == std::future_status::ready;
    }

    // Drops the task when it has not started, else waits for it to end (without rethrowing).
    void cancelOrWait() {
        if (!m_future.valid()) {
            return;  // taken or dropped already
        }
        if (!m_state->claimed.exchange(true)) {
            m_future = std::future<T>();
            return;
        }
        m_future.wait();
    }

private:
    struct State {
        std::atomic<bool> claimed{false};
        std::packaged_task<T()> task;

        void runIfUnclaimed() {
            if (!claimed.exchange(true)) {
                task();
            }
        }
    };

    std::shared_ptr<State> m_state;
    std::future<T> m_future;
};

}  // namespace cn::threading

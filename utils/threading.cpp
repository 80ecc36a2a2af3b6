#include "utils/threading.h"

#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "utils/logging.h"

namespace cn::threading {

namespace detail {

unsigned int computeConcurrencyLevel() { return std::max(std::thread::hardware_concurrency() + 1, 2U); }

}  // namespace detail

struct ThreadPool::Impl {
    boost::asio::io_context queue;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::vector<std::thread> workers;

    void runWorker() {
        // A task that lets an exception escape must not take the worker (and the process) down.
        for (;;) {
            try {
                queue.run();
                return;
            } catch (const std::exception& e) {
                logging::log(logging::Severity::error, std::string("Uncaught exception in a pool task: ") + e.what());
            } catch (...) {
                logging::log(logging::Severity::error, "Uncaught exception in a pool task");
            }
        }
    }

    void stop() {
        work.reset();
        for (auto& worker : workers) {
            if (worker.joinable()) {
                worker.join();
            }
        }
    }
};

ThreadPool::ThreadPool(unsigned int threadCount) : m_impl(std::make_unique<Impl>()) {
    m_impl->work.emplace(m_impl->queue.get_executor());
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

void ThreadPool::post(std::function<void()> task) { boost::asio::post(m_impl->queue, std::move(task)); }

unsigned int ThreadPool::threadCount() const { return static_cast<unsigned int>(m_impl->workers.size()); }

ThreadPool& defaultThreadPool() {
    static ThreadPool pool(CONCURRENCY_LEVEL);
    return pool;
}

void Latch::countDown() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_count == 0) {
        return;
    }
    if (--m_count == 0) {
        m_condition.notify_all();
    }
}

void Latch::wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condition.wait(lock, [this] { return m_count == 0; });
}

bool Latch::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_condition.wait_for(lock, timeout, [this] { return m_count == 0; });
}

unsigned long Latch::count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

}  // namespace cn::threading

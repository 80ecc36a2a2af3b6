/*
 * Keeps the buffers of freed OpenCV images in a process-wide pool and hands them to later images
 * of similar size. allocate lays out the steps and takes a buffer from the pool or the heap.
 * deallocate hands it back through give, which frees the oldest idle buffers beyond
 * MAX_RECYCLED_BYTES. One mutex guards the idle list, its byte total and the in-use capacities,
 * and heap calls run outside it.
 */
#include "edges/recycling_allocator.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <opencv2/core/mat.hpp>

namespace edges::detail {

namespace {

class RecyclingAllocator : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, std::size_t* step, cv::AccessFlag,
                           cv::UMatUsageFlags) const override {
        std::size_t total = CV_ELEM_SIZE(type);
        // Folds the sizes from the last dimension inward, writing the packed size into each step
        // unless the caller supplied data and a step. Example: 480 x 640 CV_8UC3 gives step {1920,
        // 3} and total 921600.
        for (int i = dims - 1; i >= 0; --i) {
            if (step) {
                if (data0 && step[i] != cv::Mat::AUTO_STEP) {
                    CV_Assert(total <= step[i]);
                    total = step[i];
                } else {
                    step[i] = total;
                }
            }
            total *= static_cast<std::size_t>(sizes[i]);
        }
        auto* u = new cv::UMatData(this);
        u->data = u->origdata = data0 ? static_cast<uchar*>(data0) : take(total);
        u->size = total;
        // Marked so that deallocate leaves caller-supplied memory to its owner.
        if (data0) u->flags |= cv::UMatData::USER_ALLOCATED;
        return u;
    }

    // Buffers always live in host memory, so there is nothing more to allocate.
    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

    void deallocate(cv::UMatData* u) const override {
        if (!u) return;
        CV_Assert(u->urefcount == 0);
        CV_Assert(u->refcount == 0);
        if (!(u->flags & cv::UMatData::USER_ALLOCATED)) give(u->origdata);
        delete u;
    }

    std::size_t idleBytes() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_idleBytes;
    }

private:
    struct Buffer {
        uchar* data;
        std::size_t capacity;
    };

    uchar* take(std::size_t bytes) const {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The smallest fitting buffer, so that a small image never takes the one a larger image
            // will ask for next; of equal ones the newest, likeliest still to be in the caches.
            auto best = m_idle.end();
            for (auto it = m_idle.begin(); it != m_idle.end(); ++it) {
                // Only buffers at most twice the request qualify: with 1 MB and 3 MB idle, a 1.2
                // MB image gets a fresh buffer and a 2 MB image takes the 3 MB one.
                if (it->capacity >= bytes && it->capacity / 2 <= bytes &&
                    (best == m_idle.end() || it->capacity <= best->capacity)) {
                    best = it;
                }
            }
            if (best != m_idle.end()) {
                const Buffer buffer = *best;
                m_idle.erase(best);
                m_idleBytes -= buffer.capacity;
                // A reused buffer keeps its own capacity, not the size asked for now.
                m_capacities.emplace(buffer.data, buffer.capacity);
                return buffer.data;
            }
        }
        // At least one byte, so a zero-byte request still gets a real allocation.
        auto* data = static_cast<uchar*>(cv::fastMalloc(std::max<std::size_t>(bytes, 1)));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_capacities.emplace(data, bytes);
        return data;
    }

    void give(uchar* data) const {
        std::deque<Buffer> freed;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = m_capacities.find(data);
            CV_Assert(it != m_capacities.end());
            m_idle.push_back({data, it->second});
            m_idleBytes += it->second;
            m_capacities.erase(it);
            // Trims from the front, where the oldest buffers sit. A buffer larger than
            // MAX_RECYCLED_BYTES is freed at once, because the loop runs until the list is empty
            // if it has to.
            while (m_idleBytes > MAX_RECYCLED_BYTES && !m_idle.empty()) {
                freed.push_back(m_idle.front());
                m_idleBytes -= m_idle.front().capacity;
                m_idle.pop_front();
            }
        }
        for (const Buffer& buffer : freed) cv::fastFree(buffer.data);
    }

    mutable std::mutex m_mutex;
    mutable std::deque<Buffer> m_idle;
    mutable std::size_t m_idleBytes = 0;
    // Capacity of every buffer in use.
    mutable std::unordered_map<uchar*, std::size_t> m_capacities;
};

RecyclingAllocator& allocator() {
    // Never destroyed: images it allocated may be released by other static objects at exit.
    static auto* instance = new RecyclingAllocator();
    return *instance;
}

}  // namespace

cv::MatAllocator* recyclingAllocator() { return &allocator(); }

std::size_t recycledBytes() { return allocator().idleBytes(); }

}  // namespace edges::detail

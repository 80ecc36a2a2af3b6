#pragma once

namespace cn {

// Scope guard over a caller-owned counter: a drawing component draws nothing while its counter
// is non-zero. Move-only, so every increment is matched by exactly one decrement. Used on the
// host's user-interface thread only, hence no atomics.
class DrawingDisabler {
public:
    explicit DrawingDisabler(unsigned long& counter) : m_counter(&counter) { ++*m_counter; }
    DrawingDisabler(DrawingDisabler&& other) noexcept : m_counter(other.m_counter) { other.m_counter = nullptr; }
    DrawingDisabler& operator=(DrawingDisabler&& other) noexcept {
        if (this != &other) {
            release();
            m_counter = other.m_counter;
            other.m_counter = nullptr;
        }
        return *this;
    }
    DrawingDisabler(const DrawingDisabler&) = delete;
    DrawingDisabler& operator=(const DrawingDisabler&) = delete;
    ~DrawingDisabler() { release(); }

private:
    void release() {
        if (m_counter) {
            --*m_counter;
            m_counter = nullptr;
        }
    }

    unsigned long* m_counter;
};

}  // namespace cn

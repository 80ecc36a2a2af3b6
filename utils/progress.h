#pragma once

#include <mutex>

namespace utils {

// Progress sink of every long operation. The fraction runs from 0 at the start to 1 at the end;
// a true answer asks the operation to stop at its next convenient point.
class ProgressCallback {
public:
    virtual bool setProgressAndCheckAbort(double progress) = 0;
    virtual ~ProgressCallback() = default;
};

// Forwards progress mapped onto [from, to] of the wrapped sink, unclamped, so wrappers nest.
class ProgressIntervalWrapper : public ProgressCallback {
public:
    ProgressIntervalWrapper(ProgressCallback& wrapped, double from, double to)
        : m_wrapped(wrapped), m_from(from), m_to(to) {}
    ProgressIntervalWrapper(const ProgressIntervalWrapper&) = delete;
    ProgressIntervalWrapper& operator=(const ProgressIntervalWrapper&) = delete;

    bool setProgressAndCheckAbort(double x) override {
        return m_wrapped.setProgressAndCheckAbort(m_from + (m_to - m_from) * x);
    }

private:
    ProgressCallback& m_wrapped;
    double m_from;
    double m_to;
};

// Reported to by worker threads and polled by the thread that waits for them. The stored
// progress never decreases; once aborted, every report answers true.
class CrossThreadProgressCallback : public ProgressCallback {
public:
    CrossThreadProgressCallback() = default;
    CrossThreadProgressCallback(const CrossThreadProgressCallback&) = delete;
    CrossThreadProgressCallback& operator=(const CrossThreadProgressCallback&) = delete;

    bool setProgressAndCheckAbort(double x) override;
    double currentProgress() const;
    void setAborted();

private:
    mutable std::mutex m_mutex;
    double m_progress = 0.0;
    bool m_aborted = false;
};

class NoProgressCallback : public ProgressCallback {
public:
    bool setProgressAndCheckAbort(double) override { return false; }
};

}  // namespace utils

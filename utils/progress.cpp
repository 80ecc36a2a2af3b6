/*
 * Holds progress and an abort flag under one mutex, shared by reporting workers and a polling
 * thread.
 */
#include "utils/progress.h"

namespace utils {

bool CrossThreadProgressCallback::setProgressAndCheckAbort(double x) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A late smaller report is ignored: 0.5 then 0.3 leaves 0.5.
    if (!(m_progress > x)) {
        m_progress = x;
    }
    return m_aborted;
}

double CrossThreadProgressCallback::currentProgress() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_progress;
}

void CrossThreadProgressCallback::setAborted() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_aborted = true;
}

}  // namespace utils

#include "edges/criteria.h"

#include <opencv2/core/utility.hpp>

namespace edges::detail {

namespace {

// The improvement rule shared by the patience criteria: true (and the count reset) for an accepted
// hop that changed the best value, else the count grows.
bool registerImprovement(bool accepted, double bestValue, double& lastBestValue, std::uint64_t& count) {
    // Written as !(==) so that a NaN on either side counts as a change.
    if (accepted && !(bestValue == lastBestValue)) {
        lastBestValue = bestValue;
        count = 0;
        return true;
    }
    ++count;
    return false;
}

}  // namespace

bool IterBasedCriterion::shouldStop(std::size_t iteration, bool accepted, double, double bestValue) {
    if (registerImprovement(accepted, bestValue, m_lastBestValue, m_count)) {
        return false;
    }
    return iteration >= m_minIteration && m_count >= m_patience;
}

bool KfBasedCriterion::shouldStop(std::size_t, bool accepted, double, double bestValue) {
    if (registerImprovement(accepted, bestValue, m_lastBestValue, m_count)) {
        return false;
    }
    return (bestValue > m_upperThreshold && m_count > 1) || (bestValue > 0.85 * m_referenceValue && m_count > 4) ||
           (bestValue > 0.5 * m_referenceValue && m_count > 9);
}

void TimeBasedCriterion::init(double) { m_startTicks = cv::getTickCount(); }

bool TimeBasedCriterion::shouldStop(std::size_t, bool, double, double) {
    const double elapsed = static_cast<double>(cv::getTickCount() - m_startTicks) / cv::getTickFrequency();
    return elapsed > m_seconds;
}

void LogicalOperation::init(double value) {
    m_first.init(value);
    m_second.init(value);
}

bool LogicalOperation::shouldStop(std::size_t iteration, bool accepted, double value, double bestValue) {
    const bool second = m_second.shouldStop(iteration, accepted, value, bestValue);
    const bool first = m_first.shouldStop(iteration, accepted, value, bestValue);
    return performOperation(first, second);
}

}  // namespace edges::detail

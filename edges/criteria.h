#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace edges::detail {

// Half-width of the box of normalised pose parameters that the edge search explores.
constexpr double RELATIVE_LIMIT_SIZE = 1.0;

// Stop rule of a basin-hopping search. init() is called once before the first hop with the first
// local optimum; shouldStop() after every hop i (from 0) with whether the hop was accepted, its value
// and the best value so far. Values are in the objective's own units (larger is better for a
// maximised objective). A criterion serves one search.
class TerminationCriterion {
public:
    virtual ~TerminationCriterion() = default;
    virtual void init(double value) = 0;
    virtual bool shouldStop(std::size_t iteration, bool accepted, double value, double bestValue) = 0;
};

// Stops after `patience` hops without improvement, but never before hop `minIteration`. An
// improvement is an accepted hop whose best value differs from the last one seen (NaN always differs).
class IterBasedCriterion : public TerminationCriterion {
public:
    IterBasedCriterion(std::uint64_t minIteration, std::uint64_t patience)
        : m_minIteration(minIteration), m_patience(patience) {}
    void init(double value) override { m_lastBestValue = value; }
    bool shouldStop(std::size_t iteration, bool accepted, double value, double bestValue) override;

private:
    std::uint64_t m_minIteration;
    std::uint64_t m_patience;
    double m_lastBestValue = 0.0;
    std::uint64_t m_count = 0;
};

// Stops once the best value has reached a level set by the keyframes' own scores and has not improved
// for a while: the higher the level, the shorter the wait.
class KfBasedCriterion : public TerminationCriterion {
public:
    KfBasedCriterion(double referenceValue, double upperThreshold)
        : m_referenceValue(referenceValue), m_upperThreshold(upperThreshold) {}
    void init(double value) override { m_lastBestValue = value; }
    bool shouldStop(std::size_t iteration, bool accepted, double value, double bestValue) override;

private:
    double m_referenceValue;
    double m_upperThreshold;
    double m_lastBestValue = 0.0;
    std::uint64_t m_count = 0;
};

// Stops once strictly more than `seconds` have passed since init(), on a monotonic tick counter.
class TimeBasedCriterion : public TerminationCriterion {
public:
    explicit TimeBasedCriterion(double seconds) : m_seconds(seconds) {}
    void init(double value) override;
    bool shouldStop(std::size_t iteration, bool accepted, double value, double bestValue) override;

private:
    double m_seconds;
    std::int64_t m_startTicks = 0;
};

// Stops once `hops` hops are done (after the first for a count of none or one): a count of hops in
// place of a clock, for searches that must end at the same hop on any machine.
class HopCountCriterion : public TerminationCriterion {
public:
    explicit HopCountCriterion(std::uint64_t hops) : m_hops(hops) {}
    void init(double) override {}
    bool shouldStop(std::size_t iteration, bool, double, double) override { return iteration + 1 >= m_hops; }

private:
    std::uint64_t m_hops;
};

// Combines two criteria it does not own (the caller keeps both alive). Both are always asked, the
// second first, so the counters on both sides advance on every hop.
class LogicalOperation : public TerminationCriterion {
public:
    LogicalOperation(TerminationCriterion& first, TerminationCriterion& second) : m_first(first), m_second(second) {}
    LogicalOperation(const LogicalOperation&) = delete;
    LogicalOperation& operator=(const LogicalOperation&) = delete;

    void init(double value) override;
    bool shouldStop(std::size_t iteration, bool accepted, double value, double bestValue) override;
    virtual bool performOperation(bool first, bool second) const = 0;

private:
    TerminationCriterion& m_first;
    TerminationCriterion& m_second;
};

class DisjunctionOfCriteria : public LogicalOperation {
public:
    using LogicalOperation::LogicalOperation;
    bool performOperation(bool first, bool second) const override { return first || second; }
};

class ConjunctionOfCriteria : public LogicalOperation {
public:
    using LogicalOperation::LogicalOperation;
    bool performOperation(bool first, bool second) const override { return first && second; }
};

// Whether a locally optimised point of the search may be accepted at all.
class Bounds {
public:
    virtual ~Bounds() = default;
    virtual bool shouldAccept(const std::vector<double>& point) const = 0;
};

}  // namespace edges::detail

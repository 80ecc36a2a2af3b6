#include "edges/basin_hopping.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include <nlopt.hpp>

#include "utils/progress.h"

namespace edges::detail {

namespace {

std::mt19937_64 g_engine(5489u);
// Searches on different threads would otherwise race on the engine's state.
std::mutex g_engineMutex;

double drawFromEngine(double min, double max) {
    std::lock_guard<std::mutex> lock(g_engineMutex);
    return drawUniform(g_engine, min, max);
}

// Forwards to the caller's criterion with values turned back into the objective's own units.
class TerminationCriterionWrapper : public TerminationCriterion {
public:
    TerminationCriterionWrapper(TerminationCriterion* criterion, double sign) : m_criterion(criterion), m_sign(sign) {}
    void init(double value) override {
        if (m_criterion) m_criterion->init(m_sign * value);
    }
    bool shouldStop(std::size_t iteration, bool accepted, double value, double bestValue) override {
        return m_criterion && m_criterion->shouldStop(iteration, accepted, m_sign * value, m_sign * bestValue);
    }

private:
    TerminationCriterion* m_criterion;
    double m_sign;
};

// Runs the caller's optimiser so that the search always minimises sign x objective.
class OptWrapper {
public:
    OptWrapper(nlopt::opt& optimizer, double sign)
        : m_optimizer(optimizer),
          m_sign(sign),
          m_lower(optimizer.get_lower_bounds()),
          m_upper(optimizer.get_upper_bounds()) {}

    // The optimiser writes its best point and value even when it ends roundoff-limited or forced to
    // stop; those two endings come back as their (negative) result codes so that the caller rejects
    // the run instead of losing the whole search.
    // A start outside the optimiser's own box (a hop's displacement easily leaves it) is moved onto
    // the box, which the optimiser would otherwise refuse as an invalid argument.
    nlopt::result minimize(std::vector<double>& x, double& value) const {
        std::vector<double> point(x);
        for (std::size_t j = 0; j < point.size() && j < m_lower.size() && j < m_upper.size(); ++j) {
            point[j] = std::max(m_lower[j], std::min(m_upper[j], point[j]));
        }
        double optimum = 0.0;
        nlopt::result result;
        try {
            result = m_optimizer.optimize(point, optimum);
        } catch (const nlopt::roundoff_limited&) {
            result = nlopt::ROUNDOFF_LIMITED;
        } catch (const nlopt::forced_stop&) {
            result = nlopt::FORCED_STOP;
        }
        x.swap(point);
        value = m_sign * optimum;
        return result;
    }

private:
    nlopt::opt& m_optimizer;
    double m_sign;
    std::vector<double> m_lower;
    std::vector<double> m_upper;
};

double uniform01() { return drawFromEngine(0.0, 1.0); }

void makeRandomDisplacement(const std::vector<double>& stepScales, double stepFactor, std::vector<double>& point) {
    for (std::size_t j = 0; j < point.size(); ++j) {
        point[j] += stepScales[j] * stepFactor * drawFromEngine(-1.0, 1.0);
    }
}

// Always draws, even when the outcome is certain, so that the engine's sequence does not depend on it.
bool runMetropolis(double currentValue, double newValue, double temperature) {
    const double u = uniform01();
    return std::exp(-(newValue - currentValue) / temperature) >= u;
}

}  // namespace

std::mt19937_64& basinHoppingEngine() { return g_engine; }

double drawUniform(std::mt19937_64& engine, double min, double max) {
    constexpr double TWO_TO_64 = 18446744073709551616.0;
    for (;;) {
        const double result = static_cast<double>(engine()) / TWO_TO_64 * (max - min) + min;
        if (result < max) return result;
    }
}

double adaptStepFactor(double stepFactor, std::size_t accepted, std::size_t hopsDone, std::size_t interval) {
    if (interval == 0 || hopsDone == 0 || hopsDone % interval != 0) return stepFactor;
    const double rate = static_cast<double>(accepted) / static_cast<double>(hopsDone);
    if (rate > 0.5) return stepFactor / 0.9;
    if (rate < 0.5) return stepFactor * 0.9;
    return stepFactor;
}

LowerAndUpperBounds::LowerAndUpperBounds(double lower, double upper)
    : m_lower{lower}, m_upper{upper}, m_perCoordinate(false) {}

LowerAndUpperBounds::LowerAndUpperBounds(std::vector<double> lower, std::vector<double> upper)
    : m_lower(std::move(lower)), m_upper(std::move(upper)), m_perCoordinate(true) {
    if (m_lower.size() != m_upper.size()) {
        throw BasinHoppingException("Lower and upper bounds differ in length");
    }
}

bool LowerAndUpperBounds::shouldAccept(const std::vector<double>& point) const {
    if (m_perCoordinate && point.size() != m_lower.size()) {
        throw BasinHoppingException("A point of " + std::to_string(point.size()) + " coordinates against bounds of " +
                                    std::to_string(m_lower.size()));
    }
    for (std::size_t i = 0; i < point.size(); ++i) {
        const std::size_t b = m_perCoordinate ? i : 0;
        if (m_lower[b] > point[i]) return false;
        if (m_upper[b] < point[i]) return false;
    }
    return true;
}

double runBasinHopping(nlopt::opt& optimizer, std::vector<double>& x, const Bounds& bounds, std::size_t iterations,
                       double temperature, const std::vector<double>& stepScales, std::size_t interval, bool minimizes,
                       TerminationCriterion* criterion, utils::ProgressCallback* progress) {
    if (interval == 0) {
        throw BasinHoppingException("The step adaptation interval must be at least 1");
    }
    if (stepScales.size() != x.size()) {
        throw BasinHoppingException("One step scale per coordinate is needed: " + std::to_string(stepScales.size()) +
                                    " for " + std::to_string(x.size()));
    }
    const double sign = minimizes ? 1.0 : -1.0;
    const OptWrapper local(optimizer, sign);
    TerminationCriterionWrapper stopRule(criterion, sign);

    double best = 0.0;
    local.minimize(x, best);
    // A first run that produced no number must not block every later comparison.
    if (std::isnan(best)) best = std::numeric_limits<double>::infinity();
    std::vector<double> current(x);
    double currentValue = best;
    stopRule.init(best);

    double stepFactor = 1.0;
    std::size_t acceptedCount = 0;
    std::vector<double> trial;
    for (std::size_t i = 0; i < iterations; ++i) {
        if (progress && progress->setProgressAndCheckAbort(static_cast<double>(i) / static_cast<double>(iterations))) {
            break;
        }
        trial = current;
        makeRandomDisplacement(stepScales, stepFactor, trial);
        double trialValue = 0.0;
        const nlopt::result result = local.minimize(trial, trialValue);
        const bool accepted =
            result >= 1 && bounds.shouldAccept(trial) && runMetropolis(currentValue, trialValue, temperature);
        if (accepted) {
            current = trial;
            currentValue = trialValue;
            ++acceptedCount;
            if (trialValue < best) {
                x = trial;
                best = trialValue;
            }
        }
        stepFactor = adaptStepFactor(stepFactor, acceptedCount, i + 1, interval);
        if (stopRule.shouldStop(i, accepted, trialValue, best)) break;
    }
    return sign * best;
}

double runBasinHopping(nlopt::opt& optimizer, std::vector<double>& x, const Bounds& bounds, std::size_t iterations,
                       double temperature, double stepSize, std::size_t interval, bool minimizes,
                       TerminationCriterion* criterion, utils::ProgressCallback* progress) {
    return runBasinHopping(optimizer, x, bounds, iterations, temperature, std::vector<double>(x.size(), stepSize),
                           interval, minimizes, criterion, progress);
}

}  // namespace edges::detail

#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "edges/criteria.h"
#include "utils/base_exception.h"

namespace nlopt {
class opt;
}
namespace utils {
class ProgressCallback;
}

namespace edges::detail {

class BasinHoppingException : public utils::BaseException {
public:
    using utils::BaseException::BaseException;
};

// Accepts a point when lower <= c <= upper for every coordinate c; a NaN coordinate passes. One pair of
// bounds for every coordinate, or one pair per coordinate.
class LowerAndUpperBounds : public Bounds {
public:
    LowerAndUpperBounds(double lower, double upper);
    // Throws BasinHoppingException when the two lists differ in length.
    LowerAndUpperBounds(std::vector<double> lower, std::vector<double> upper);

    // Per-coordinate bounds throw BasinHoppingException for a point of another dimension.
    bool shouldAccept(const std::vector<double>& point) const override;

private:
    std::vector<double> m_lower;
    std::vector<double> m_upper;
    bool m_perCoordinate;
};

// Basin hopping around the local optimiser `optimizer`, which the caller has set up completely
// (algorithm, dimension, objective and its direction, bounds, tolerances). `minimizes` says whether
// that objective is minimised or maximised. From x it optimises locally, then makes up to
// `iterations` hops: a random displacement of the current point by stepScales[j] x a step factor x
// u, u uniform in [-1, 1), a local optimisation, and acceptance when the local run succeeded, the
// bounds accept the point and the Metropolis test at `temperature` passes. Every `interval` hops the
// step factor grows by 1 / 0.9 when more than half of all hops so far were accepted and shrinks by
// 0.9 when fewer. Before hop i, progress gets i / iterations and may stop the search; after it,
// the criterion may. Criterion values are in the objective's own units.
//
// A local run that ends roundoff-limited or by a forced stop (as SLSQP often does) rejects only that
// hop (the first run keeps the point and value the optimiser reached); every other optimiser error
// propagates. On return (and when an error propagates) x holds the
// best point found; the best value is returned.
//
// The random source is one process-wide engine whose draws are serialised: searches may run on
// several threads at once, though they then share one sequence and are no longer reproducible.
double runBasinHopping(nlopt::opt& optimizer, std::vector<double>& x, const Bounds& bounds, std::size_t iterations,
                       double temperature, const std::vector<double>& stepScales, std::size_t interval, bool minimizes,
                       TerminationCriterion* criterion, utils::ProgressCallback* progress);

// The same with one step size for every coordinate.
double runBasinHopping(nlopt::opt& optimizer, std::vector<double>& x, const Bounds& bounds, std::size_t iterations,
                       double temperature, double stepSize, std::size_t interval, bool minimizes,
                       TerminationCriterion* criterion, utils::ProgressCallback* progress);

// The process-wide engine of the search: seeded with 5489 at load, never reseeded, so each search
// continues the sequence of the ones before it. Read it only while no search runs.
std::mt19937_64& basinHoppingEngine();

// One 64-bit output x mapped to x / 2^64 x (max - min) + min, drawn again while not below max.
double drawUniform(std::mt19937_64& engine, double min, double max);

// The step factor after `hopsDone` hops of which `accepted` were accepted (counted from the start).
double adaptStepFactor(double stepFactor, std::size_t accepted, std::size_t hopsDone, std::size_t interval);

}  // namespace edges::detail

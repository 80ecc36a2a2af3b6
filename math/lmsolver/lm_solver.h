#pragma once

// Levenberg-Marquardt minimisation of the sum of squared residuals of an objective, with optional box
// constraints on the parameters.
//
// Each attempt solves the damped normal equations (diag(H) * (1 + 10^k) + offdiag(H)) delta = J^T r and
// tries x - delta. A worse (or non-finite) result raises the damping exponent k and retries with the same
// H and g; a better one is accepted and lowers k. k starts at -3 and stays within [-16, 16]; when even
// 10^16 does not help, that last finite attempt is accepted anyway so that the run keeps moving.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "math/lmsolver/matrix.h"
#include "math/lmsolver/objective.h"
#include "utils/base_exception.h"

namespace cn {
namespace pnp {

template <typename M, typename Traits = DefaultMatrixTraits<M>>
struct LMSolver {
    // Accepted steps after which the run stops (0 behaves like 1).
    std::size_t maxIterations = 20;
    // The run stops when the largest absolute step component or residual falls below it.
    double tolerance = 1.1920928955078125e-07;
    // Output: the Euclidean norm of the residual vector at the returned parameters.
    double lastError = 3.4028234663852886e+38;

    // params: the start point on entry, the solution on a true return, untouched on a false return.
    // constraints: one (lower, upper) pair per parameter, or empty. Returns false when an evaluation of the
    // objective fails, when the start point is not finite, or when the error at the start is not finite;
    // a true return always carries finite parameters and a finite lastError.
    bool run(std::vector<double>& params, const ObjectiveFunctionI<M>& objective, bool useSvd = false,
             const Constraints& constraints = Constraints());
};

namespace detail {

inline bool allFinite(const std::vector<double>& v) {
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

}  // namespace detail

template <typename M, typename Traits>
bool LMSolver<M, Traits>::run(std::vector<double>& params, const ObjectiveFunctionI<M>& objective, bool useSvd,
                              const Constraints& constraints) {
    constexpr int MIN_DAMPING = -16;
    constexpr int MAX_DAMPING = 16;
    const double ln10 = std::log(10.0);

    if (params.size() != objective.paramCount())
        throw utils::BaseException("LMSolver: the start point does not have the objective's parameter count");
    std::vector<double> x = params;
    applyConstraints(constraints, x);
    if (!detail::allFinite(x)) return false;

    const std::size_t n = objective.paramCount();
    std::vector<double> r(objective.measurementCount(), 0.0);
    std::vector<double> g(n, 0.0);
    std::vector<double> delta(n, 0.0);
    std::vector<double> xn(n, 0.0);
    ResidualRange residuals(r);
    M jacobian = objective.initializeJacobian();
    M normal = objective.initializeJacobianSq();

    if (!objective.computeView(x, residuals, jacobian, true)) return false;
    double err = norm(r);
    if (!std::isfinite(err)) return false;
    lastError = err;
    if (n == 0) return true;  // everything fixed: nothing to move
    Traits::transposeAndMul(jacobian, normal);
    Traits::transposeAndMulByVec(jacobian, r, g);

    int k = -3;
    std::size_t accepted = 0;
    for (;;) {
        const double f = std::exp(k * ln10) + 1.0;
        Traits::diagonalMulByScalar(normal, f);
        std::fill(delta.begin(), delta.end(), 0.0);
        Traits::solveLinearEquation(normal, g, delta, useSvd);
        Traits::diagonalMulByScalar(normal, 1.0 / f);

        // A singular system may leave a non-finite step; like a non-finite error it is a failed attempt.
        bool finiteAttempt = detail::allFinite(delta);
        double e = err;
        if (finiteAttempt) {
            for (std::size_t i = 0; i < n; ++i) xn[i] = x[i] - delta[i];
            applyConstraints(constraints, xn);
            finiteAttempt = detail::allFinite(xn);  // a huge step can still overflow
        }
        if (finiteAttempt) {
            if (!objective.computeView(xn, residuals, jacobian, false)) return false;
            e = norm(r);
            finiteAttempt = std::isfinite(e);
        }

        if (!finiteAttempt || e > err) {
            ++k;
            if (k <= MAX_DAMPING) continue;
            if (!finiteAttempt) {
                // Nothing finite within reach: keep the current point.
                lastError = err;
                params = x;
                return true;
            }
        }

        k = std::max(k - 1, MIN_DAMPING);
        x.swap(xn);
        if (!objective.computeView(x, residuals, jacobian, true)) return false;
        Traits::transposeAndMul(jacobian, normal);
        Traits::transposeAndMulByVec(jacobian, r, g);

        ++accepted;
        if (accepted >= maxIterations || infNorm(delta) < tolerance || infNorm(r) < tolerance) {
            lastError = e;
            params = x;
            return true;
        }
        err = e;
    }
}

extern template struct LMSolver<MatrixCv<double>, DefaultMatrixTraits<MatrixCv<double>>>;
extern template struct LMSolver<MatrixWithRegularization, MatrixWithRegularizationTraits>;

using DenseLMSolver = LMSolver<MatrixCv<double>, DefaultMatrixTraits<MatrixCv<double>>>;
using RegularizedLMSolver = LMSolver<MatrixWithRegularization, MatrixWithRegularizationTraits>;

}  // namespace pnp
}  // namespace cn

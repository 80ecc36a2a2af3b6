// Rigid alignment of 3-D points (6 parameters, 3 residuals per point, analytic Jacobian) solved by our
// Levenberg-Marquardt solver and by Ceres (dense QR and dense normal Cholesky) with the same Jacobian
// and the same iteration cap; plain least squares and with a Huber loss on data with 20 % outliers.
//
// Counters: cost = 0.5 * sum of squared residuals at the solution (after each solver's own loss, so the
// Huber costs of the two solvers are not comparable), iters = accepted steps.

#include <benchmark/benchmark.h>
#include <ceres/ceres.h>

#include <array>
#include <map>
#include <vector>

#include <boost/make_shared.hpp>

#include "math/lmsolver/lm_solver.h"
#include "math/tests/support/rigid_alignment.h"

namespace {

// Both solvers stop after this many iterations; Ceres receives it as max_num_iterations.
constexpr std::size_t MAX_ITERATIONS = 20;
const std::array<double, 6> TRUTH{0.3, -0.2, 0.5, 0.4, -1.0, 2.0};
const std::vector<double> START{0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

// Each (points, outliers) data set is built once per process and cached, so every benchmark at one
// size solves the same points and no timed loop pays for generating them. std::map keeps element
// addresses across insertions, so the returned reference stays valid as more sizes are added.
const testing_support::AlignmentData& dataset(std::size_t points, bool outliers) {
    static std::map<std::pair<std::size_t, bool>, testing_support::AlignmentData> cache;
    auto it = cache.find({points, outliers});
    if (it == cache.end())
        it = cache
                 .emplace(std::make_pair(points, outliers),
                          testing_support::makeAlignment(points, TRUTH, 0.01, outliers ? 0.2 : 0.0, 5))
                 .first;
    return it->second;
}

class AlignmentCost : public ceres::CostFunction {
public:
    // Wraps the shared residual code for Ceres with one parameter block of 6 values. It holds a
    // reference, so the data must outlive it, which the static cache in dataset ensures.
    explicit AlignmentCost(const testing_support::AlignmentData& data) : m_data(data) {
        set_num_residuals(static_cast<int>(data.source.size()));
        mutable_parameter_block_sizes()->push_back(6);
    }
    bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
        // Ceres asks for residuals alone by passing null jacobians or a null first block. The
        // Jacobian is row-major with 6 entries per residual, so row i starts at rows + 6 * i.
        const bool withJacobian = jacobians != nullptr && jacobians[0] != nullptr;
        double* rows = withJacobian ? jacobians[0] : nullptr;
        testing_support::alignmentResiduals(m_data, parameters[0], residuals, withJacobian,
                                            [rows](std::size_t i) { return rows + 6 * i; });
        return true;
    }

private:
    const testing_support::AlignmentData& m_data;
};

// Counts Jacobian evaluations: one at the start and one per accepted step.
class Counting : public cn::pnp::ObjectiveFunctionBase<cn::pnp::MatrixCv<double>> {
public:
    explicit Counting(const cn::pnp::ObjectiveFunctionI<cn::pnp::MatrixCv<double>>& inner)
        : ObjectiveFunctionBase(inner.paramCount(), inner.measurementCount()), m_inner(inner) {}
    bool computeView(const std::vector<double>& p, cn::pnp::ResidualRange& r, cn::pnp::MatrixCv<double>& j,
                     bool computeJacobian) const override {
        // The counters are mutable because computeView is const; evaluations counts every call,
        // jacobians only the calls that asked for a Jacobian.
        if (computeJacobian) ++jacobians;
        ++evaluations;
        return m_inner.computeView(p, r, j, computeJacobian);
    }
    mutable int jacobians = 0;
    mutable int evaluations = 0;

private:
    const cn::pnp::ObjectiveFunctionI<cn::pnp::MatrixCv<double>>& m_inner;
};

void ours(benchmark::State& state, bool huber, bool useSvd) {
    const auto& data = dataset(static_cast<std::size_t>(state.range(0)), huber);
    const testing_support::RigidAlignmentObjective objective(
        data, huber ? boost::make_shared<cn::pnp::HuberLoss>() : boost::shared_ptr<cn::pnp::LossFunction>());
    // The loss is null for plain least squares and a default-constructed HuberLoss otherwise;
    // Counting wraps the objective so that each run's work can be read back.
    const Counting counting(objective);
    double lastError = 0;
    int steps = 0;
    int evaluations = 0;
    for (auto _ : state) {
        cn::pnp::DenseLMSolver solver{MAX_ITERATIONS, 1.1920928955078125e-07, 3.4028234663852886e+38};
        std::vector<double> p = START;
        // The counters persist across timed iterations, so they are reset before each run. Steps
        // subtracts the initial Jacobian evaluation: 6 Jacobians mean 5 accepted steps.
        counting.jacobians = 0;
        counting.evaluations = 0;
        solver.run(p, counting, useSvd);
        steps = counting.jacobians - 1;
        evaluations = counting.evaluations;
        // Keeps the solution observable so that the solve is not optimised away.
        benchmark::DoNotOptimize(p.data());
        lastError = solver.lastError;
    }
    // The counters report the last timed run; lastError is squared and halved to form the cost.
    state.counters["cost"] = 0.5 * lastError * lastError;
    state.counters["iters"] = steps;
    state.counters["evals"] = evaluations;
    state.counters["residuals"] = static_cast<double>(data.source.size());
}

void ceresSolve(benchmark::State& state, bool huber, ceres::LinearSolverType type) {
    const auto& data = dataset(static_cast<std::size_t>(state.range(0)), huber);
    ceres::Solver::Options options;
    options.linear_solver_type = type;
    options.max_num_iterations = static_cast<int>(MAX_ITERATIONS);
    options.num_threads = 1;
    options.logging_type = ceres::SILENT;
    options.minimizer_progress_to_stdout = false;
    ceres::Solver::Summary summary;
    AlignmentCost cost(data);
    // The cost and the loss are built once, outside the loop. The problem is rebuilt each
    // iteration, so every solve starts from START and problem construction counts as timed work.
    ceres::HuberLoss loss(0.05);
    for (auto _ : state) {
        std::vector<double> p = START;
        ceres::Problem::Options problemOptions;
        // Both objects live on this stack frame and are reused by the next iteration, so the
        // Problem must not delete them.
        problemOptions.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        problemOptions.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        ceres::Problem problem(problemOptions);
        problem.AddResidualBlock(&cost, huber ? &loss : nullptr, p.data());
        ceres::Solve(options, &problem, &summary);
        benchmark::DoNotOptimize(p.data());
    }
    state.counters["cost"] = summary.final_cost;
    // The first entry of summary.iterations describes the starting point before any step, hence
    // the subtraction.
    state.counters["iters"] = static_cast<double>(summary.iterations.size() - 1);
    state.counters["residuals"] = static_cast<double>(data.source.size());
}

void BM_LMSolver_LU(benchmark::State& s) { ours(s, false, false); }
void BM_LMSolver_SVD(benchmark::State& s) { ours(s, false, true); }
void BM_Ceres_DenseQR(benchmark::State& s) { ceresSolve(s, false, ceres::DENSE_QR); }
void BM_Ceres_DenseNormalCholesky(benchmark::State& s) { ceresSolve(s, false, ceres::DENSE_NORMAL_CHOLESKY); }
void BM_LMSolver_Huber_LU(benchmark::State& s) { ours(s, true, false); }
void BM_Ceres_Huber_DenseQR(benchmark::State& s) { ceresSolve(s, true, ceres::DENSE_QR); }
void BM_Ceres_Huber_DenseNormalCholesky(benchmark::State& s) { ceresSolve(s, true, ceres::DENSE_NORMAL_CHOLESKY); }

// 70, 200 and 660 points: 210 to 1980 residuals.
#define SIZES Arg(70)->Arg(200)->Arg(660)->Unit(benchmark::kMicrosecond)
// Each benchmark runs at the three point counts, which it reads back as state.range(0).
BENCHMARK(BM_LMSolver_LU)->SIZES;
BENCHMARK(BM_LMSolver_SVD)->SIZES;
BENCHMARK(BM_Ceres_DenseQR)->SIZES;
BENCHMARK(BM_Ceres_DenseNormalCholesky)->SIZES;
BENCHMARK(BM_LMSolver_Huber_LU)->SIZES;
BENCHMARK(BM_Ceres_Huber_DenseQR)->SIZES;
BENCHMARK(BM_Ceres_Huber_DenseNormalCholesky)->SIZES;

}  // namespace

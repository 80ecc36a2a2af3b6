// The face fit at the tracking engine's size: the synthetic head mesh (about 2,600 points, scaled to 2
// units) with A = 50 local expression modifiers, 1,000 matchings with 1 px noise, a 640 x 480 camera.
//
// - solveFacePnP: one tracked frame as the engine runs it (Huber loss), from a pose 0.1 rad and 0.1
//   units off and neutral arguments.
// - The same least-squares problem without a robust loss (the same residuals and analytic Jacobian,
//   the argument penalties, the same start, bounds and 20-iteration cap) solved by our
//   Levenberg-Marquardt and by Ceres Solver with dense QR and with dense normal Cholesky.
// - Three keyframes (333 matchings each) with focal estimation: our focal search (runs from the current
//   focal length and from 1000, 5000 and 25000 pixels, the best one kept) against the same search with
//   Ceres runs.
//
// Counters: cost is the final 0.5 * sum of squared residuals (image residuals weighted, penalties
// appended), jacobians the Jacobian evaluations per search, gap_px the mean distance of the fitted projections from the
// noise-free ones, focal the fitted focal length (true 900 from a start of 700).

#include <benchmark/benchmark.h>

#include <limits>
#include <random>
#include <vector>

#include <ceres/ceres.h>

#include "face_core/model/lk_model.h"
#include "math/lmsolver/lm_solver.h"
#include "synth/face_data.h"
#include "tracking/solvers/face/face_solver.h"
#include "tracking/solvers/face/rigidity.h"
#include "tracking/tests/support/face_scene.h"

namespace {

// The number of expression arguments: it sets the modifier count, the model options and the length
// of every zero start vector below.
constexpr std::size_t ARGS = 50;

rg::Geo synthHeadGeo() { return synth::makeHeadGeo(synth::makeHeadMesh(false), 0.1f); }

struct Scene {
    rg::Geo geo = synthHeadGeo();
    mw::model::LKModel model{face_test::makeModifiers(geo, ARGS, 11)};
    mw::model::HModelOptions options{ARGS};
    std::vector<double> trueArgs;
    mw::solver::SolverArguments arguments;
    glm::mat4 trueModels[3];
    double scale = 0.0;

    // keyFrames must be at most 3, the length of angles, translations and trueModels. trueFocal
    // takes the pictures and startFocal is the camera the fit starts from.
    Scene(std::size_t keyFrames, std::size_t matchings, float trueFocal, float startFocal) {
        // Fixed seed, so every run gets the same true arguments, surface points and noise, and the
        // counters can be compared across runs.
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> arg(-0.5, 0.5);
        // True arguments are drawn uniformly in [-0.5, 0.5); the fit starts from all zeros.
        for (std::size_t j = 0; j < ARGS; ++j) trueArgs.push_back(arg(rng));
        const glm::vec3 angles[] = {{0.1f, -0.3f, 0.05f}, {0.0f, 0.4f, 0.0f}, {-0.15f, 0.0f, -0.1f}};
        const glm::vec3 translations[] = {{0.1f, -0.05f, 0.2f}, {-0.2f, 0.0f, -0.3f}, {0.0f, 0.15f, 0.0f}};
        for (std::size_t k = 0; k < keyFrames; ++k) {
            trueModels[k] = math::toMat4(angles[k], translations[k]);
            // Each keyframe's start pose is its true pose moved by (0.1, -0.1, 0.05) rad and (0.1,
            // 0.05, -0.1) units; 1.0 is the pixel noise on the matchings.
            arguments.keyFrames.push_back(face_test::makeKeyFrame(
                model, geo, trueArgs, face_test::makeCamera(trueFocal), angles[k], translations[k],
                face_test::randomSurfacePoints(geo, matchings, rng, true), rng, 1.0,
                angles[k] + glm::vec3(0.1f, -0.1f, 0.05f), translations[k] + glm::vec3(0.1f, 0.05f, -0.1f)));
            // The images are projected with the true focal length, then the keyframe's camera is
            // replaced by the start one. In focalScene that is 700 against a true 900, so the fit
            // has to recover the focal length.
            arguments.keyFrames.back().mvp.projection = face_test::makeCamera(startFocal).projection;
        }
        // Fills scale from the geometry and the keyframes; solver() and solveFacePnP both take it.
        mw::reg::findRegularization(geo, arguments.keyFrames, scale);
    }

    // A fresh solver with neutral (all-zero) arguments and the scene's scale, so every benchmark
    // starts from the same state.
    mw::solver::Solver solver() const {
        return mw::solver::Solver(model, geo, std::vector<double>(ARGS, 0.0), scale, options, {}, {}, {},
                                  mw::solver::SmoothingConfig());
    }
};

// The whole regularised objective as one Ceres cost over one parameter block.
class WrappedObjective : public ceres::CostFunction {
public:
    // One residual block covers all measurements and one parameter block covers all parameters.
    // The Jacobian buffer and residual vector are made once and reused by every Evaluate call,
    // which is why they are mutable.
    explicit WrappedObjective(const cn::pnp::ObjectiveWithRegularization& objective)
        : m_objective(objective),
          m_jacobian(objective.initializeJacobian()),
          m_residuals(objective.measurementCount()) {
        set_num_residuals(static_cast<int>(objective.measurementCount()));
        mutable_parameter_block_sizes()->push_back(static_cast<int>(objective.paramCount()));
    }

    // Ceres wants a dense row-major Jacobian of residuals by parameters. The wrapped objective
    // gives dense rows first, then sparse rows for the regularisation, and this method copies both
    // into that layout.
    bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
        const std::size_t n = m_objective.paramCount();
        const std::vector<double> x(parameters[0], parameters[0] + n);
        cn::pnp::ResidualRange range(m_residuals);
        // Ceres passes null jacobians when it only needs the cost, so only the residuals are
        // computed then.
        const bool withJacobian = jacobians != nullptr && jacobians[0] != nullptr;
        // Returning false tells Ceres the evaluation failed at these parameters.
        if (!m_objective.computeView(x, range, m_jacobian, withJacobian)) return false;
        std::copy(m_residuals.begin(), m_residuals.end(), residuals);
        if (!withJacobian) return true;
        double* j = jacobians[0];
        const cn::pnp::MatrixCv<double>& dense = m_jacobian.dense();
        for (std::size_t r = 0; r < dense.rows(); ++r) std::copy(dense.rowPtr(r), dense.rowPtr(r) + n, j + r * n);
        // Sparse rows only carry their nonzero entries, so their whole range is zeroed first; the
        // scatter below then fills the rest.
        std::fill(j + dense.rows() * n, j + m_residuals.size() * n, 0.0);
        for (std::size_t s = 0; s < m_jacobian.sparseRows().size(); ++s) {
            const cn::pnp::SparseVectorD& row = m_jacobian.sparseRows()[s];
            for (std::size_t e = 0; e < row.indices.size(); ++e)
                j[(dense.rows() + s) * n + row.indices[e]] = row.values[e];
        }
        return true;
    }

private:
    const cn::pnp::ObjectiveWithRegularization& m_objective;
    mutable cn::pnp::MatrixWithRegularization m_jacobian;
    mutable std::vector<double> m_residuals;
};

// Counts the Jacobian evaluations of our solver.
class CountingObjective : public cn::pnp::ObjectiveFunctionI<cn::pnp::MatrixWithRegularization> {
public:
    // Passes every call through to the wrapped objective unchanged, so the solver sees the same
    // problem; it only counts the calls that ask for a Jacobian.
    explicit CountingObjective(const cn::pnp::ObjectiveWithRegularization& inner) : m_inner(inner) {}
    bool computeView(const std::vector<double>& params, cn::pnp::ResidualRange& residuals,
                     cn::pnp::MatrixWithRegularization& jacobian, bool computeJacobian) const override {
        if (computeJacobian) ++jacobians;
        return m_inner.computeView(params, residuals, jacobian, computeJacobian);
    }
    cn::pnp::MatrixWithRegularization initializeJacobian() const override { return m_inner.initializeJacobian(); }
    cn::pnp::MatrixWithRegularization initializeJacobianSq() const override { return m_inner.initializeJacobianSq(); }
    std::size_t paramCount() const override { return m_inner.paramCount(); }
    std::size_t measurementCount() const override { return m_inner.measurementCount(); }

    // Mutable because computeView is const; it counts for this one object, which lives for one
    // search.
    mutable std::size_t jacobians = 0;

private:
    const cn::pnp::ObjectiveWithRegularization& m_inner;
};

// Summed by every runCeres call. The focal benchmark resets it before its loop, so calls from
// other benchmarks do not reach its counter.
std::size_t g_ceresJacobians = 0;

// One Ceres run on the objective from params (updated in place); returns the final residual norm.
double runCeres(const cn::pnp::ObjectiveWithRegularization& objective, const cn::pnp::Constraints& bounds,
                std::vector<double>& params, ceres::LinearSolverType linearSolver) {
    ceres::Problem::Options problemOptions;
    // The cost function lives on this stack frame, so the Problem must not delete it when it is
    // destroyed.
    problemOptions.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(problemOptions);
    WrappedObjective cost(objective);
    problem.AddResidualBlock(&cost, nullptr, params.data());
    // A bound of minus or plus the largest double means that side is unbounded, and no Ceres bound
    // is set for it.
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        if (bounds[i].first > -std::numeric_limits<double>::max())
            problem.SetParameterLowerBound(params.data(), static_cast<int>(i), bounds[i].first);
        if (bounds[i].second < std::numeric_limits<double>::max())
            problem.SetParameterUpperBound(params.data(), static_cast<int>(i), bounds[i].second);
    }
    ceres::Solver::Options options;
    options.linear_solver_type = linearSolver;
    // Same iteration cap as our solver, so both stop under the same limit.
    options.max_num_iterations = static_cast<int>(mw::solver::detail::FACE_FIT_MAX_ITERATIONS);
    // One thread, so the timings do not depend on how many cores the machine has.
    options.num_threads = 1;
    options.logging_type = ceres::SILENT;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
    g_ceresJacobians += static_cast<std::size_t>(summary.num_jacobian_evaluations);
    // Ceres' final_cost is 0.5 times the sum of squared residuals, so this gives back the residual
    // norm that lm.lastError reports; for example, a cost of 8 gives 4, and the counter's 0.5 * 4
    // * 4 gives 8 again.
    return std::sqrt(2.0 * summary.final_cost);
}

// Mean pixel gap for keyframe k: the true arguments and pose through the true 900 px camera,
// against the fitted arguments and pose through a camera of the fitted focal length.
double gapOf(const Scene& scene, const mw::solver::SolverResult& result, std::size_t k, float focal) {
    std::vector<rg::SurfacePoint> points;
    for (const auto& m : scene.arguments.keyFrames[k].matchings) points.push_back(m.surfacePoint);
    const cn::scene::Mvp fitted = face_test::makeCamera(focal);
    return face_test::meanReprojectionGap(scene.model, scene.geo, face_test::makeCamera(900.0f), points, scene.trueArgs,
                                          scene.trueModels[k], result.modelArgs, math::toMat4(result.transforms[k]),
                                          &fitted);
}

// Built on first use and then shared by the single-frame benchmarks: one keyframe of 1000
// matchings with the focal length already right.
const Scene& frameScene() {
    static const Scene scene(1, 1000, 900.0f, 900.0f);
    return scene;
}

// Three keyframes of 333 matchings each, starting at 700 px against a true 900.
const Scene& focalScene() {
    static const Scene scene(3, 333, 900.0f, 700.0f);
    return scene;
}

void BM_SolveFacePnP(benchmark::State& state) {
    const Scene& scene = frameScene();
    const mw::solver::KeyFrameMatchings& keyFrame = scene.arguments.keyFrames[0];
    // solveFacePnP takes surface points and image points as two parallel lists, so the keyframe's
    // matchings are split once, outside the timed loop.
    std::vector<rg::SurfacePoint> points;
    std::vector<glm::vec2> image;
    for (const auto& m : keyFrame.matchings) {
        points.push_back(m.surfacePoint);
        image.push_back(m.imagePoint);
    }
    ot::tracking::ExecutorResult result;
    for (auto _ : state) {
        // Each iteration starts from zero arguments and the keyframe's start camera and pose, so
        // each one solves the same frame from the same state.
        mw::solver::solveFacePnP(scene.model, scene.geo, scene.options, {std::vector<double>(ARGS, 0.0)}, scene.scale,
                                 keyFrame.mvp, std::vector<bool>(6, false), {}, mw::solver::SmoothingConfig(), false,
                                 points, image, {}, result);
        benchmark::DoNotOptimize(result);
    }
    // Repacks the last iteration's result as a SolverResult, so gapOf can measure it the same way
    // as the solver benchmarks.
    mw::solver::SolverResult asResult;
    asResult.transforms = result.transforms;
    asResult.modelArgs = result.faceArgs;
    state.counters["gap_px"] = gapOf(scene, asResult, 0, 900.0f);
}
BENCHMARK(BM_SolveFacePnP)->Unit(benchmark::kMillisecond);

// 0: ours, 1: Ceres dense QR, 2: Ceres dense normal Cholesky.
void BM_FaceFitPlain(benchmark::State& state) {
    const Scene& scene = frameScene();
    const mw::solver::Solver solver = scene.solver();
    double error = 0.0;
    for (auto _ : state) {
        // The problem and objective are rebuilt inside the loop, so the time includes building
        // them, and params returns to the same start each iteration.
        const mw::solver::detail::FaceFitProblem problem = solver.buildProblem(scene.arguments);
        const auto objective = solver.buildObjective(scene.arguments, problem, nullptr);
        std::vector<double> params = problem.start;
        if (state.range(0) == 0) {
            cn::pnp::RegularizedLMSolver lm;
            lm.maxIterations = mw::solver::detail::FACE_FIT_MAX_ITERATIONS;
            lm.tolerance = mw::solver::detail::FACE_FIT_TOLERANCE;
            lm.run(params, *objective, false, problem.bounds);
            // The cost counter is computed from the last iteration's error.
            error = lm.lastError;
        } else {
            error = runCeres(*objective, problem.bounds, params,
                             state.range(0) == 1 ? ceres::DENSE_QR : ceres::DENSE_NORMAL_CHOLESKY);
        }
        benchmark::DoNotOptimize(params);
    }
    state.counters["cost"] = 0.5 * error * error;
}
BENCHMARK(BM_FaceFitPlain)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Runs Ceres once from the current parameters, then once for each candidate focal length. It keeps
// the parameters of the run with the lowest error and returns that error.
double ceresFocalSearch(const cn::pnp::ObjectiveWithRegularization& objective, const cn::pnp::Constraints& bounds,
                        std::vector<double>& params, ceres::LinearSolverType linearSolver) {
    std::vector<double> trial = params;
    double best = runCeres(objective, bounds, trial, linearSolver);
    params = trial;
    for (double candidate : mw::solver::FACE_FOCAL_CANDIDATES) {
        // The focal length is the last parameter. trial still holds the previous run's fitted
        // values, so each candidate run starts from them with only the focal length reset.
        trial.back() = candidate;
        const double error = runCeres(objective, bounds, trial, linearSolver);
        // A candidate wins only if it lowers the error by more than the tolerance, so near-ties
        // keep the earlier result.
        if (best - error > mw::solver::detail::FACE_FIT_TOLERANCE) {
            params = trial;
            best = error;
        }
    }
    return best;
}

void BM_FaceFitFocalThreeKeyFrames(benchmark::State& state) {
    const Scene& scene = focalScene();
    // A copy, so focal estimation can be switched on without changing the shared scene.
    mw::solver::SolverArguments arguments = scene.arguments;
    arguments.estimateFocalLength = true;
    const mw::solver::Solver solver = scene.solver();
    double error = 0.0;
    double focal = 0.0;
    std::size_t jacobians = 0;
    // Zeroed here so the counter covers only this benchmark's Ceres runs.
    g_ceresJacobians = 0;
    for (auto _ : state) {
        const mw::solver::detail::FaceFitProblem problem = solver.buildProblem(arguments);
        const auto objective = solver.buildObjective(arguments, problem, nullptr);
        std::vector<double> params = problem.start;
        if (state.range(0) == 0) {
            const CountingObjective counting(*objective);
            error = mw::solver::detail::searchFocalLength(params, counting, problem.bounds);
            // Summed over all iterations; kAvgIterations below divides the sum by the iteration
            // count, which gives the evaluations per search.
            jacobians += counting.jacobians;
        } else {
            error = ceresFocalSearch(*objective, problem.bounds, params,
                                     state.range(0) == 1 ? ceres::DENSE_QR : ceres::DENSE_NORMAL_CHOLESKY);
        }
        // The focal length is the last parameter of the fitted vector.
        focal = params.back();
        benchmark::DoNotOptimize(params);
    }
    state.counters["cost"] = 0.5 * error * error;
    state.counters["focal"] = focal;
    state.counters["jacobians"] = benchmark::Counter(
        static_cast<double>(state.range(0) == 0 ? jacobians : g_ceresJacobians), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FaceFitFocalThreeKeyFrames)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

/*
 * Fits a face model's expression arguments, each keyframe's head pose and, on request, a focal
 * length to matchings between image points and surface points. The Solver constructors check the
 * activation types, the start arguments and the fixed indices against the model. solve() calls
 * buildProblem to lay out one parameter vector: six pose values per keyframe, then the raw model
 * arguments, then the focal length. buildProblem wraps that vector in a ParametersFixer and
 * attaches the penalties and bounds. solve() then runs Levenberg-Marquardt on objectives from
 * buildObjective, either once per loss or through searchFocalLength. The fitted arguments are
 * activated and kept in m_currentArgs, so the next solve on the same Solver starts from them.
 * solveFacePnP builds a one-keyframe SolverArguments from an Mvp and point lists and runs a fresh
 * Solver with a Huber loss.
 */
#include "tracking/solvers/face/face_solver.h"

#include <cfloat>
#include <limits>
#include <string>

#include "math/geometry.h"
#include "math/lmsolver/lm_solver.h"
#include "math/lmsolver/loss_function.h"
#include "math/lmsolver/parameters_fixer.h"
#include "tracking/solvers/face/face_objective.h"
#include "tracking/solvers/face/model_args_regularization.h"
#include "tracking/solvers/rigid/rigid_params.h"
#include "tracking/solvers/rigid/smoothing_penalties.h"
#include "utils/base_exception.h"

namespace mw::solver {
namespace {

// Returns one activation per model argument, in model order, built from the options' activation
// type list.
std::vector<boost::shared_ptr<ActivationFunction>> activationsFor(const mw::model::HModel& model,
                                                                  const mw::model::HModelOptions& options) {
    const std::size_t argsCount = model.argsCount();
    // Options without activation types (the default record) leave every argument as it is.
    if (options.activationTypes.empty()) return fillActivationFunctions(std::vector<std::size_t>(argsCount, 0));
    // A partial list is rejected rather than padded, e.g. 3 types for 50 arguments throws.
    if (options.activationTypes.size() != argsCount) {
        throw utils::BaseException("Face fit: " + std::to_string(options.activationTypes.size()) +
                                   " activation types for " + std::to_string(argsCount) + " model arguments");
    }
    return fillActivationFunctions(options.activationTypes);
}

// Start arguments are activated values; an empty list means every argument starts at 0.
std::vector<double> checkedStartArgs(const std::vector<double>& args, std::size_t argsCount) {
    if (args.empty()) return std::vector<double>(argsCount, 0.0);
    if (args.size() != argsCount) {
        throw utils::BaseException("Face fit: " + std::to_string(args.size()) + " starting arguments for " +
                                   std::to_string(argsCount) + " model arguments");
    }
    return args;
}

// buildProblem writes fixed[argsOffset + m] without its own check, so an index of argsCount or
// more would mark the focal slot or fall past the vector. Duplicate indices are harmless.
void checkFixedArgs(const std::vector<std::size_t>& fixedArgs, std::size_t argsCount) {
    for (std::size_t m : fixedArgs) {
        if (m >= argsCount)
            throw utils::BaseException("Face fit: fixed argument " + std::to_string(m) + " of " +
                                       std::to_string(argsCount));
    }
}

// Every Levenberg-Marquardt run in this file gets these limits; lastError starts at the largest
// float until a run sets it.
cn::pnp::RegularizedLMSolver makeLMSolver() {
    cn::pnp::RegularizedLMSolver lm;
    lm.maxIterations = detail::FACE_FIT_MAX_ITERATIONS;
    lm.tolerance = detail::FACE_FIT_TOLERANCE;
    lm.lastError = std::numeric_limits<float>::max();
    return lm;
}

}  // namespace

namespace detail {

double searchFocalLength(std::vector<double>& params,
                         const cn::pnp::ObjectiveFunctionI<cn::pnp::MatrixWithRegularization>& objective,
                         const cn::pnp::Constraints& bounds) {
    // The tie margin keeps a focal length that the matchings do not determine (few or no matchings)
    // from jumping to whichever candidate happened to shave off rounding noise.
    cn::pnp::RegularizedLMSolver lm = makeLMSolver();
    // trial is never reset between runs, so each candidate changes only the focal length and keeps
    // the pose and arguments the previous run reached.
    std::vector<double> trial = params;
    double best = std::numeric_limits<double>::infinity();
    if (lm.run(trial, objective, false, bounds)) {
        best = lm.lastError;
        params = trial;
    }
    for (double candidate : FACE_FOCAL_CANDIDATES) {
        // The focal length is the last free parameter, because buildProblem places it last and
        // never fixes it.
        trial.back() = candidate;
        // A candidate replaces the best only if it lowers the error by more than the tolerance.
        // For example, a best of 0.50000 and a candidate at 0.49995 improve by 5e-5, which is
        // below 1e-4, so the earlier params stay.
        if (lm.run(trial, objective, false, bounds) && best - lm.lastError > FACE_FIT_TOLERANCE) {
            params = trial;
            best = lm.lastError;
        }
    }
    return best;
}

}  // namespace detail

// Extrapolation happens in raw form: next raw = 2·last − previous, which is then activated. For
// example, raw values 0.2 then 0.5 give calcFunction(0.8).
std::vector<double> predictModelArgs(const std::vector<std::vector<double>>& history,
                                     const std::vector<boost::shared_ptr<ActivationFunction>>& activations) {
    if (history.empty()) throw utils::BaseException("Argument prediction from an empty history");
    // A frame without arguments (no expression keyed yet) shows the neutral head.
    const auto frame = [&activations](const std::vector<double>& args) {
        if (args.empty()) return std::vector<double>(activations.size(), 0.0);
        if (args.size() != activations.size()) {
            throw utils::BaseException("Argument prediction: " + std::to_string(args.size()) + " arguments for " +
                                       std::to_string(activations.size()) + " activations");
        }
        return args;
    };
    const std::vector<double> last = frame(history.back());
    // With one history vector that vector is returned as given, without a raw round trip.
    if (history.size() == 1) return last;
    const std::vector<double> previous = frame(history[history.size() - 2]);
    std::vector<double> result(last.size());
    for (std::size_t j = 0; j < last.size(); ++j) {
        const ActivationFunction& f = *activations[j];
        result[j] = f.calcFunction(2.0 * toRawArg(f, last[j]) - toRawArg(f, previous[j]));
    }
    return result;
}

Solver::Solver(const mw::model::HModel& model, const rg::Geo& geo, const std::vector<double>& initialArgs,
               double residualScale, const mw::model::HModelOptions& options, const std::vector<std::size_t>& fixedArgs,
               const Losses& losses, const std::vector<double>& helperTolerances, const SmoothingConfig& smoothing)
    : m_model(model),
      m_geo(geo),
      m_activations(activationsFor(model, options)),
      m_currentArgs(checkedStartArgs(initialArgs, model.argsCount())),
      m_residualScale(residualScale),
      m_options(options),
      m_fixedArgs(fixedArgs),
      m_losses(losses.empty() ? Losses(1) : losses),
      m_helperTolerances(helperTolerances),
      m_smoothing(smoothing) {
    // This runs after the member initialisers, so activation types and start arguments are checked
    // before fixed indices. The members are initialised in their declaration order, which the
    // initialiser list follows.
    checkFixedArgs(fixedArgs, model.argsCount());
}

// activationsFor runs here to feed the prediction and again in the delegated constructor; either
// call can throw first.
Solver::Solver(const mw::model::HModel& model, const rg::Geo& geo, const std::vector<std::vector<double>>& argsHistory,
               double residualScale, const mw::model::HModelOptions& options, const std::vector<std::size_t>& fixedArgs,
               const Losses& losses, const std::vector<double>& helperTolerances, const SmoothingConfig& smoothing)
    : Solver(model, geo, predictModelArgs(argsHistory, activationsFor(model, options)), residualScale, options,
             fixedArgs, losses, helperTolerances, smoothing) {}

detail::FaceFitProblem Solver::buildProblem(const SolverArguments& arguments) const {
    const std::size_t keyFrames = arguments.keyFrames.size();
    if (keyFrames == 0) throw utils::BaseException("Face fit without keyframes");
    if (arguments.focalKeyFrameIndex >= keyFrames) {
        throw utils::BaseException("Face fit: focal keyframe " + std::to_string(arguments.focalKeyFrameIndex) + " of " +
                                   std::to_string(keyFrames) + " keyframes");
    }
    // fixedDoF may be shorter than six; the missing trailing flags leave those pose values free.
    if (arguments.fixedDoF.size() > POSE_PARAMS) {
        throw utils::BaseException("Face fit: " + std::to_string(arguments.fixedDoF.size()) +
                                   " fixed pose flags, at most 6 expected");
    }
    const std::size_t argsCount = m_model.argsCount();
    const bool withFocal = arguments.estimateFocalLength;
    detail::FaceFitProblem problem;
    // Keyframe k's pose occupies 6k..6k+5 (three rotation values, then translation). For example,
    // 2 keyframes, 50 arguments and a focal length give 63 parameters: arguments at 12..61 and the
    // focal length at 62.
    problem.argsOffset = POSE_PARAMS * keyFrames;
    const std::size_t paramsCount = problem.argsOffset + argsCount + (withFocal ? 1 : 0);
    // The objective evaluates rotations in the same form: rotation vectors unless single angles are
    // held, which only Euler angles can do.
    problem.useRodrigues = cn::pnp::shouldUseRodrigues(arguments.fixedDoF);

    std::vector<double> rawArgs(argsCount);
    // The optimiser works on raw arguments; activation is applied inside the objective and again
    // after the fit.
    for (std::size_t j = 0; j < argsCount; ++j) rawArgs[j] = toRawArg(*m_activations[j], m_currentArgs[j]);

    std::vector<double> start(paramsCount, 0.0);
    for (std::size_t k = 0; k < keyFrames; ++k) {
        const KeyFrameMatchings& keyFrame = arguments.keyFrames[k];
        const std::vector<double> pose = cn::pnp::detail::matrixToRotationTranslationVec(
            math::toMat4(keyFrame.eulerAngles, keyFrame.translation), problem.useRodrigues);
        for (std::size_t j = 0; j < POSE_PARAMS; ++j) start[POSE_PARAMS * k + j] = pose[j];
        if (!problem.useRodrigues) {
            // Held angles must stay exactly the keyframe's, not a re-decomposition of them.
            for (int j = 0; j < 3; ++j) start[POSE_PARAMS * k + j] = keyFrame.eulerAngles[j];
        }
    }
    std::copy(rawArgs.begin(), rawArgs.end(), start.begin() + static_cast<std::ptrdiff_t>(problem.argsOffset));
    // The focal length starts from the focal keyframe's projection[0][0].
    if (withFocal) start.back() = arguments.keyFrames[arguments.focalKeyFrameIndex].mvp.projection[0][0];

    std::vector<bool> fixed(paramsCount, false);
    for (std::size_t k = 0; k < keyFrames; ++k)
        for (std::size_t j = 0; j < arguments.fixedDoF.size(); ++j) fixed[POSE_PARAMS * k + j] = arguments.fixedDoF[j];
    for (std::size_t m : m_fixedArgs) fixed[problem.argsOffset + m] = true;
    // The fixer keeps the full start so that mergeParams can put the held values back after the
    // runs.
    problem.fixer = std::make_shared<const cn::pnp::ParametersFixer>(start, fixed);
    const cn::pnp::ParametersFixer& fixer = *problem.fixer;
    // From here on, problem.start, bounds and penalties are indexed by free parameter, not by full
    // position.
    problem.start = fixer.separateNotFixedParams(start);

    // The penalties need the fixer's index mapping, so they can only be built after it. They are
    // appended in order: argument shape terms, argument smoothing, then pose smoothing.
    detail::configureModelArgsRegularization(fixer, problem.argsOffset, argsCount, m_options.regularizations,
                                             problem.penalties);
    detail::configureModelArgsSmoothingRegularization(m_smoothing.modelArgs, fixer, problem.argsOffset, rawArgs,
                                                      problem.penalties);
    cn::pnp::configureGlobalTransformSmoothingRegularization(
        m_smoothing.xyTranslation, m_smoothing.depth, m_smoothing.rotation, problem.start,
        arguments.keyFrames[arguments.focalKeyFrameIndex].mvp.view, problem.useRodrigues, fixer, problem.penalties);

    // Pose values are unbounded; only free slots whose full index falls in the argument block get
    // raw argument bounds.
    problem.bounds.assign(problem.start.size(), {-DBL_MAX, DBL_MAX});
    for (std::size_t i = 0; i < problem.start.size(); ++i) {
        const std::size_t full = fixer.notFixedToAllIdx(i);
        if (full >= problem.argsOffset && full < problem.argsOffset + argsCount)
            problem.bounds[i] = {MIN_RAW_ARG, MAX_RAW_ARG};
    }
    if (withFocal) problem.bounds.back() = {MIN_FACE_FOCAL_LENGTH, MAX_FACE_FOCAL_LENGTH};
    // Weighting the image residuals, not the penalties, sets their balance: a larger scale makes
    // the matchings dominate the penalty rows.
    problem.residualWeight = m_residualScale * m_options.regularizationWeight;
    return problem;
}

boost::shared_ptr<cn::pnp::ObjectiveWithRegularization> Solver::buildObjective(
    const SolverArguments& arguments, const detail::FaceFitProblem& problem,
    const boost::shared_ptr<cn::pnp::LossFunction>& loss) const {
    // A null loss is passed through as is; the header treats that as a run without a robust loss.
    const boost::shared_ptr<cn::pnp::ObjectiveFunctionI<cn::pnp::MatrixCv<double>>> objective(
        new MWAnalyticObjective(m_model, m_geo, arguments, m_activations, *problem.fixer, loss, m_helperTolerances));
    return boost::shared_ptr<cn::pnp::ObjectiveWithRegularization>(
        new cn::pnp::ObjectiveWithRegularization(objective, problem.penalties, problem.residualWeight));
}

SolverResult Solver::solve(const SolverArguments& arguments) {
    const detail::FaceFitProblem problem = buildProblem(arguments);
    const cn::pnp::ParametersFixer& fixer = *problem.fixer;
    const std::size_t keyFrames = arguments.keyFrames.size();
    const std::size_t argsCount = m_model.argsCount();
    const std::size_t argsOffset = problem.argsOffset;
    const bool withFocal = arguments.estimateFocalLength;
    const bool useRodrigues = problem.useRodrigues;
    std::vector<double> params = problem.start;
    // With focal estimation the configured losses are not used: the whole search runs on one
    // objective built without a loss.
    if (withFocal) {
        detail::searchFocalLength(params, *buildObjective(arguments, problem, nullptr), problem.bounds);
    } else {
        // The runs share one solver and one params vector, so each loss continues from where the
        // previous one stopped. run's result is ignored, and a run that fails leaves params as
        // they were.
        cn::pnp::RegularizedLMSolver lm = makeLMSolver();
        for (const auto& loss : m_losses)
            lm.run(params, *buildObjective(arguments, problem, loss), false, problem.bounds);
    }

    // mergeParams restores fixed pose values and arguments to their start values around the fitted
    // free ones.
    const std::vector<double> full = fixer.mergeParams(params);
    SolverResult result;
    // Storing the activated fit in m_currentArgs is what makes the next solve on this Solver start
    // from it.
    for (std::size_t j = 0; j < argsCount; ++j) m_currentArgs[j] = m_activations[j]->calcFunction(full[argsOffset + j]);
    result.modelArgs = m_currentArgs;
    result.focalLength = withFocal ? static_cast<float>(full.back()) : 0.0f;
    for (std::size_t k = 0; k < keyFrames; ++k) {
        const auto first = full.begin() + static_cast<std::ptrdiff_t>(POSE_PARAMS * k);
        const glm::vec3 translation(static_cast<float>(first[3]), static_cast<float>(first[4]),
                                    static_cast<float>(first[5]));
        // Without Rodrigues, the first three values already are Euler angles, held ones included.
        glm::vec3 angles(static_cast<float>(first[0]), static_cast<float>(first[1]), static_cast<float>(first[2]));
        if (useRodrigues) {
            // With Rodrigues, the rotation vector is turned into a matrix and split back into
            // Euler angles; the translation is taken as it is.
            const std::vector<double> pose(first, first + POSE_PARAMS);
            angles =
                math::toEulerAnglesAndTranslation(cn::pnp::detail::rotationTranslationVecToMatrix(pose, true)).first;
        }
        result.transforms.emplace_back(angles, translation);
    }
    return result;
}

void solveFacePnP(const mw::model::HModel& model, const rg::Geo& geo, const mw::model::HModelOptions& options,
                  const std::vector<std::vector<double>>& argsHistory, double residualScale, const cn::scene::Mvp& mvp,
                  const std::vector<bool>& fixedDoF, const std::vector<std::size_t>& fixedArgs,
                  const SmoothingConfig& smoothing, bool estimateFocalLength,
                  const std::vector<rg::SurfacePoint>& surfacePoints, const std::vector<glm::vec2>& imagePoints,
                  const std::vector<double>& helperTolerances, ot::tracking::ExecutorResult& result) {
    if (surfacePoints.size() != imagePoints.size()) {
        throw utils::BaseException("Face fit: " + std::to_string(surfacePoints.size()) + " surface points for " +
                                   std::to_string(imagePoints.size()) + " image points");
    }
    // The Huber loss keeps no state, so every frame shares one.
    static const Solver::Losses HUBER{boost::shared_ptr<cn::pnp::LossFunction>(new cn::pnp::HuberLoss)};

    SolverArguments arguments;
    // The fit always has exactly one keyframe, so the result holds one transform.
    arguments.keyFrames.resize(1);
    KeyFrameMatchings& keyFrame = arguments.keyFrames.front();
    keyFrame.matchings.reserve(imagePoints.size());
    for (std::size_t i = 0; i < imagePoints.size(); ++i)
        keyFrame.matchings.push_back({imagePoints[i], surfacePoints[i]});
    keyFrame.mvp = mvp;
    // The starting pose comes from the Mvp's model matrix.
    std::tie(keyFrame.eulerAngles, keyFrame.translation) = math::toEulerAnglesAndTranslation(mvp.model);
    arguments.fixedDoF = fixedDoF;
    arguments.estimateFocalLength = estimateFocalLength;

    // A new Solver is built on each call, so the start arguments come only from the prediction
    // over argsHistory; the updated m_currentArgs is discarded when the call returns.
    Solver solver(model, geo, argsHistory, residualScale, options, fixedArgs, HUBER, helperTolerances, smoothing);
    const SolverResult fitted = solver.solve(arguments);
    result.transforms = fitted.transforms;
    result.focal = fitted.focalLength;
    result.faceArgs = fitted.modelArgs;
}

}  // namespace mw::solver

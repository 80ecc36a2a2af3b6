#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "face_core/model/h_model.h"
#include "face_core/model/h_model_options.h"
#include "math/lmsolver/objective.h"
#include "math/lmsolver/parameters_fixer.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/scene/mvp.h"
#include "tracking/executor_types.h"
#include "tracking/solvers/face/activation.h"
#include "tracking/solvers/face/solver_arguments.h"

namespace mw::solver {

namespace detail {

// The least-squares problem that one solve minimises, before any run.
struct FaceFitProblem {
    std::size_t argsOffset = 0;
    bool useRodrigues = true;
    // Shared so that its address stays fixed: the penalties and objectives refer to it.
    std::shared_ptr<const cn::pnp::ParametersFixer> fixer;
    std::vector<double> start;  // free parameters
    cn::pnp::Constraints bounds;
    std::vector<boost::shared_ptr<cn::pnp::RegularizationI>> penalties;
    double residualWeight = 0.0;
};

// Runs Levenberg-Marquardt from the current focal length (the last free parameter) and then from each
// of FACE_FOCAL_CANDIDATES, each run continuing the pose and arguments where the run before it ended;
// params become the best run's. Errors closer than the runs' stopping tolerance are a tie, which the
// earlier run wins. Returns the best run's final residual norm (+infinity when no run succeeded).
double searchFocalLength(std::vector<double>& params,
                         const cn::pnp::ObjectiveFunctionI<cn::pnp::MatrixWithRegularization>& objective,
                         const cn::pnp::Constraints& bounds);

// The limits of every Levenberg-Marquardt run of a face fit.
inline constexpr std::size_t FACE_FIT_MAX_ITERATIONS = 20;
inline constexpr double FACE_FIT_TOLERANCE = 1e-4;

}  // namespace detail

// Weights of the penalties that pull a fit towards its start (the previous frame when tracking); 0
// switches a penalty off.
struct SmoothingConfig {
    SmoothingConfig() = default;
    SmoothingConfig(float depth, float xyTranslation, float rotation, float modelArgs)
        : depth(depth), xyTranslation(xyTranslation), rotation(rotation), modelArgs(modelArgs) {}

    float depth = 0.0f;          // change of the head origin's depth in the focal keyframe's camera
    float xyTranslation = 0.0f;  // change of its camera-space x and y
    float rotation = 0.0f;       // rotation angle from the start
    float modelArgs = 0.0f;      // change of each raw model argument
};

struct SolverResult {
    // Per keyframe: (Euler angles x, y, z in radians with R = Rz * Ry * Rx, translation).
    std::vector<std::pair<glm::vec3, glm::vec3>> transforms;
    // Activated: the values the model takes.
    std::vector<double> modelArgs;
    // Pixels; 0 when the focal length was not estimated.
    float focalLength = 0.0f;
};

// Fits the model arguments shared by all keyframes, each keyframe's head pose and, on request, the
// focal length to the keyframes' matchings by Levenberg-Marquardt: image residuals times
// (residual scale x the options' regularisation weight), plus one row per argument penalty and per
// pose smoothing penalty. Raw arguments are bounded to [MIN_RAW_ARG, MAX_RAW_ARG], the focal length
// to [MIN_FACE_FOCAL_LENGTH, MAX_FACE_FOCAL_LENGTH]. A fit reports no failure: a run that cannot
// improve, or cannot even start (a non-finite image point), leaves its start.
class Solver {
public:
    using Losses = std::vector<boost::shared_ptr<cn::pnp::LossFunction>>;

    // The model, geometry and options are referred to and must outlive the solver. initialArgs are
    // activated, one per model argument (empty: all 0). One run per loss, in order; an empty list is
    // one run without a robust loss. Throws utils::BaseException when the arguments, activation types
    // or fixed argument indices do not fit the model.
    Solver(const mw::model::HModel& model, const rg::Geo& geo, const std::vector<double>& initialArgs,
           double residualScale, const mw::model::HModelOptions& options, const std::vector<std::size_t>& fixedArgs,
           const Losses& losses, const std::vector<double>& helperTolerances, const SmoothingConfig& smoothing);
    // As above, starting from predictModelArgs of the history (oldest first, at least one vector).
    Solver(const mw::model::HModel& model, const rg::Geo& geo, const std::vector<std::vector<double>>& argsHistory,
           double residualScale, const mw::model::HModelOptions& options, const std::vector<std::size_t>& fixedArgs,
           const Losses& losses, const std::vector<double>& helperTolerances, const SmoothingConfig& smoothing);

    // Needs at least one keyframe and a focal keyframe index naming one. The fitted arguments become
    // the start of the next solve.
    SolverResult solve(const SolverArguments& arguments);

    const std::vector<double>& currentArgs() const { return m_currentArgs; }

    // What solve() minimises from the current arguments, and its objective with a loss (may be empty):
    // image residuals times the problem's weight followed by the penalty rows. The arguments and the
    // problem must outlive the objective.
    detail::FaceFitProblem buildProblem(const SolverArguments& arguments) const;
    boost::shared_ptr<cn::pnp::ObjectiveWithRegularization> buildObjective(
        const SolverArguments& arguments, const detail::FaceFitProblem& problem,
        const boost::shared_ptr<cn::pnp::LossFunction>& loss) const;

private:
    const mw::model::HModel& m_model;
    const rg::Geo& m_geo;
    std::vector<boost::shared_ptr<ActivationFunction>> m_activations;
    std::vector<double> m_currentArgs;
    double m_residualScale;
    const mw::model::HModelOptions& m_options;
    std::vector<std::size_t> m_fixedArgs;
    Losses m_losses;
    std::vector<double> m_helperTolerances;
    SmoothingConfig m_smoothing;
};

inline constexpr double MIN_FACE_FOCAL_LENGTH = 200.0;
inline constexpr double MAX_FACE_FOCAL_LENGTH = 200000.0;
// Focal lengths, in pixels, from which the focal search restarts after the run from the current one.
inline constexpr double FACE_FOCAL_CANDIDATES[] = {1000.0, 5000.0, 25000.0};

// The next frame's activated arguments: the last of the history, or with two or more vectors the
// linear extrapolation of the last two in raw form. An empty vector stands for the neutral arguments
// (all 0). Throws utils::BaseException for an empty history or a vector that holds neither nothing nor
// one value per activation.
std::vector<double> predictModelArgs(const std::vector<std::vector<double>>& history,
                                     const std::vector<boost::shared_ptr<ActivationFunction>>& activations);

// The tracking engine's fit of one frame: the head pose and expression arguments from the Mvp's
// model matrix and the predicted arguments, with a Huber loss; user tracks are the last image
// points, one tolerance each. Writes the pose, the focal length (0 unless estimated) and the
// arguments into result. Throws utils::BaseException when the point lists differ in length.
void solveFacePnP(const mw::model::HModel& model, const rg::Geo& geo, const mw::model::HModelOptions& options,
                  const std::vector<std::vector<double>>& argsHistory, double residualScale, const cn::scene::Mvp& mvp,
                  const std::vector<bool>& fixedDoF, const std::vector<std::size_t>& fixedArgs,
                  const SmoothingConfig& smoothing, bool estimateFocalLength,
                  const std::vector<rg::SurfacePoint>& surfacePoints, const std::vector<glm::vec2>& imagePoints,
                  const std::vector<double>& helperTolerances, ot::tracking::ExecutorResult& result);

}  // namespace mw::solver

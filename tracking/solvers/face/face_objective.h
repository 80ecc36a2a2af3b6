#pragma once

#include <cstddef>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <glm/vec3.hpp>

#include "face_core/model/h_model.h"
#include "math/lmsolver/objective.h"
#include "math/lmsolver/parameters_fixer.h"
#include "rigged_geo/geo.h"
#include "tracking/solvers/face/activation.h"
#include "tracking/solvers/face/solver_arguments.h"

namespace mw::solver {

// The parameters of one key frame's pose: three of rotation, three of translation.
constexpr std::size_t POSE_PARAMS = 6;

// The position of a surface point of the neutral mesh on the head deformed by args: the weighted
// sum of its three corners, each deformed by the model.
glm::dvec3 deformSurfacePoint(const mw::model::HModel& model, const rg::Geo& geo, const std::vector<double>& args,
                              const rg::SurfacePoint& point);

// Reprojection residuals of a face fit over the free parameters of the layout of SolverArguments:
// for each keyframe and each of its matchings, projected u minus image x, then v minus image y, in
// pixels, with the analytic Jacobian. The projection is a pinhole camera read from each keyframe's
// projection matrix (focal lengths [0][0], [1][1], principal point -[2][0], -[2][1]); an estimated
// focal length replaces both focal lengths of the keyframes it applies to. User tracks are the last
// matchings of the last keyframe, one tolerance each, and the loss is wrapped so that their
// residuals are weighed by their tolerances.
class MWAnalyticObjective : public cn::pnp::ObjectiveFunctionWithLoss<cn::pnp::MatrixCv<double>> {
public:
    // Every reference must outlive the objective and stay unchanged. Throws utils::BaseException when
    // the activations, the fixer's parameter count, the flags, the focal keyframe or the user-track
    // count do not fit the arguments, or when a surface point names a point outside the geometry or
    // the model.
    MWAnalyticObjective(const mw::model::HModel& model, const rg::Geo& geo, const SolverArguments& arguments,
                        const std::vector<boost::shared_ptr<ActivationFunction>>& activations,
                        const cn::pnp::ParametersFixer& fixer, const boost::shared_ptr<cn::pnp::LossFunction>& loss,
                        const std::vector<double>& helperTolerances);

    // Writes the same Jacobian entries on every call and leaves the others (other keyframes' pose
    // columns, fixed parameters, the focal column of keyframes with their own focal length) as they are:
    // zero in a matrix from initializeJacobian.
    bool computeImpl(const std::vector<double>& params, cn::pnp::ResidualRange& residuals,
                     cn::pnp::MatrixCv<double>& jacobian, bool computeJacobian) const override;

    bool usesRotationVectors() const { return m_useRodrigues; }

private:
    // A surface point of a linear model: neutral position plus gradient times activated arguments,
    // both fixed for the objective's life.
    struct LinearSurfacePoint {
        glm::dvec3 base{0.0};
        std::vector<glm::dvec3> grad;
    };

    void computeKeyFrame(std::size_t k, const std::vector<double>& full, const std::vector<double>& activated,
                         const std::vector<double>& activationSlopes, double focal, std::size_t firstRow,
                         std::size_t firstMatching, cn::pnp::ResidualRange& residuals,
                         cn::pnp::MatrixCv<double>& jacobian, bool computeJacobian) const;

    const mw::model::HModel& m_model;
    const rg::Geo& m_geo;
    const SolverArguments& m_arguments;
    const std::vector<boost::shared_ptr<ActivationFunction>>& m_activations;
    const cn::pnp::ParametersFixer& m_fixer;
    bool m_useRodrigues;
    std::size_t m_argsCount;
    // Filled for a model known to be linear (grad independent of the arguments): one entry per
    // matching of every keyframe in residual order; empty otherwise.
    std::vector<LinearSurfacePoint> m_linearPoints;
};

}  // namespace mw::solver

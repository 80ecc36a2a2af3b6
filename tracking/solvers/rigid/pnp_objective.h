#pragma once

#include <cstddef>
#include <vector>

#include <boost/range/sub_range.hpp>
#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "math/lmsolver/objective.h"
#include "math/lmsolver/parameters_fixer.h"

namespace cn::pnp {

// Reprojection residuals, in pixels, of object points placed by the rigid pose parameters and
// projected by a fixed view and projection: two rows per point (projected minus observed x, then
// y), with the analytic Jacobian over the free parameters. With seven full parameters the focal
// value drives the projection's [0][0] entry and [1][1] follows at the aspect given at
// construction. User-track pairs are the last points; the loss is wrapped so that their residuals
// are weighted by their tolerances.
class PnPObjective : public ObjectiveFunctionWithLoss<MatrixCv<double> > {
public:
    // The two point vectors and the fixer are referred to, not copied: they must outlive the
    // objective. Point k of each vector belong together; there is one helper tolerance per
    // user-track pair.
    PnPObjective(const std::vector<glm::vec3>& objectPoints, const std::vector<glm::vec2>& imagePoints,
                 const glm::mat4& view, const glm::mat4& projection, const ParametersFixer& fixer, bool useRodrigues,
                 const boost::shared_ptr<LossFunction>& loss, const std::vector<double>& helperTolerances);

    bool computeImpl(const std::vector<double>& params, ResidualRange& residuals, MatrixCv<double>& jacobian,
                     bool computeJacobian) const override;

    // The per-point work of computeImpl for one pose and one (possibly focal-adjusted) projection.
    void fillErrorAndJacobian(const glm::dvec3& rotation, const glm::dvec3& translation, const glm::dmat4& projection,
                              ResidualRange& residuals, MatrixCv<double>& jacobian, bool computeJacobian) const;

private:
    const std::vector<glm::vec3>& m_objectPoints;
    const std::vector<glm::vec2>& m_imagePoints;
    bool m_useRodrigues;
    glm::dmat4 m_view;
    glm::dmat4 m_projection;
    const ParametersFixer& m_fixer;
    double m_aspect;  // projection [0][0] / [1][1]
};

namespace detail {

// The model matrix of rotation parameters (Euler or Rodrigues) and a translation, and, when
// asked, dR/dp_j for the three rotation parameters.
struct ModelAndDifferential {
    glm::dmat4 model;
    glm::dmat3 differentials[3];
};
ModelAndDifferential createModelAndDifferential(const glm::dvec3& rotation, const glm::dvec3& translation,
                                                bool computeDifferential, bool useRodrigues);

}  // namespace detail
}  // namespace cn::pnp

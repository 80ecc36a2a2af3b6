#include "tracking/solvers/rigid/pnp_objective.h"

#include <cfloat>
#include <cmath>
#include <string>

#include <opencv2/calib3d.hpp>

#include "math/geometry.h"
#include "math/lmsolver/loss_function.h"
#include "utils/base_exception.h"

namespace cn::pnp {
namespace {

// dR/dx, dR/dy, dR/dz of R = Rz(z) * Ry(y) * Rx(x), column-major ([c][r]).
void eulerDifferentials(const glm::dvec3& angles, glm::dmat3 (&d)[3]) {
    const double cx = std::cos(angles.x), sx = std::sin(angles.x);
    const double cy = std::cos(angles.y), sy = std::sin(angles.y);
    const double cz = std::cos(angles.z), sz = std::sin(angles.z);
    // Rows of each derivative, written row by row and stored transposed.
    const double dx[9] = {0.0,
                          sx * sz + cx * sy * cz,
                          cx * sz - sx * sy * cz,
                          0.0,
                          cx * sy * sz - sx * cz,
                          -sx * sy * sz - cx * cz,
                          0.0,
                          cx * cy,
                          -sx * cy};
    const double dy[9] = {-sy * cz,     sx * cy * cz, cx * cy * cz, -sy * sz, sx * cy * sz,
                          cx * cy * sz, -cy,          -sx * sy,     -cx * sy};
    const double dz[9] = {-cy * sz,
                          -sx * sy * sz - cx * cz,
                          sx * cz - cx * sy * sz,
                          cy * cz,
                          sx * sy * cz - cx * sz,
                          cx * sy * cz + sx * sz,
                          0.0,
                          0.0,
                          0.0};
    const double* rows[3] = {dx, dy, dz};
    for (int j = 0; j < 3; ++j) {
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                d[j][c][r] = rows[j][3 * r + c];
            }
        }
    }
}

// Rows x, y and w of a 4x4 matrix (z, the depth, is never needed here), applied to (X, 1).
struct ProjectedRows {
    ProjectedRows() = default;
    explicit ProjectedRows(const glm::dmat4& m)
        : x(m[0][0], m[1][0], m[2][0], m[3][0]),
          y(m[0][1], m[1][1], m[2][1], m[3][1]),
          w(m[0][3], m[1][3], m[2][3], m[3][3]) {}

    // (x, y, w) of m * (p, 1).
    glm::dvec3 apply(const glm::dvec3& p) const {
        return {x.x * p.x + x.y * p.y + x.z * p.z + x.w, y.x * p.x + y.y * p.y + y.z * p.z + y.w,
                w.x * p.x + w.y * p.y + w.z * p.z + w.w};
    }

    glm::dvec3 offset() const { return {x.w, y.w, w.w}; }

    glm::dvec4 x{0.0}, y{0.0}, w{0.0};
};

std::size_t checkedMeasurementCount(const std::vector<glm::vec3>& objectPoints,
                                    const std::vector<glm::vec2>& imagePoints,
                                    const std::vector<double>& helperTolerances) {
    if (objectPoints.size() != imagePoints.size()) {
        throw utils::BaseException("PnP objective: object and image point counts differ");
    }
    if (helperTolerances.size() > objectPoints.size()) {
        throw utils::BaseException("PnP objective: more user-track tolerances than points");
    }
    return 2 * objectPoints.size();
}

// The residuals read rotation and translation, and the focal value when there is a seventh
// parameter, straight from the merged vector: any other length would read or write past it.
std::size_t checkedFreeCount(const ParametersFixer& fixer) {
    const std::size_t full = fixer.initialAllParams().size();
    if (full != 6 && full != 7) {
        throw utils::BaseException("PnP objective: expected 6 or 7 pose parameters, got " + std::to_string(full));
    }
    return fixer.notFixedSize();
}

// User-track residuals are weighted by their tolerances around the base loss. Without user tracks
// and without a base loss that weighting is the identity, so plain least squares skips it.
boost::shared_ptr<LossFunction> wrapLoss(const boost::shared_ptr<LossFunction>& loss,
                                         const std::vector<double>& helperTolerances) {
    if (!loss && helperTolerances.empty()) {
        return loss;
    }
    return boost::shared_ptr<LossFunction>(new HelpersLoss(helperTolerances, loss));
}

}  // namespace

namespace detail {

ModelAndDifferential createModelAndDifferential(const glm::dvec3& rotation, const glm::dvec3& translation,
                                                bool computeDifferential, bool useRodrigues) {
    ModelAndDifferential result;
    if (!useRodrigues) {
        result.model = math::toMat4(rotation, translation);
        if (computeDifferential) {
            eulerDifferentials(rotation, result.differentials);
        }
        return result;
    }
    cv::Matx33d r;
    cv::Matx<double, 3, 9> jacobian;
    const cv::Vec3d vector(rotation.x, rotation.y, rotation.z);
    if (computeDifferential) {
        cv::Rodrigues(vector, r, jacobian);
    } else {
        cv::Rodrigues(vector, r);
    }
    result.model = glm::dmat4(1.0);
    for (int c = 0; c < 3; ++c) {
        for (int row = 0; row < 3; ++row) {
            result.model[c][row] = r(row, c);
        }
    }
    result.model[3] = glm::dvec4(translation, 1.0);
    if (computeDifferential) {
        for (int j = 0; j < 3; ++j) {
            for (int row = 0; row < 3; ++row) {
                for (int c = 0; c < 3; ++c) {
                    result.differentials[j][c][row] = jacobian(j, 3 * row + c);
                }
            }
        }
    }
    return result;
}

}  // namespace detail

PnPObjective::PnPObjective(const std::vector<glm::vec3>& objectPoints, const std::vector<glm::vec2>& imagePoints,
                           const glm::mat4& view, const glm::mat4& projection, const ParametersFixer& fixer,
                           bool useRodrigues, const boost::shared_ptr<LossFunction>& loss,
                           const std::vector<double>& helperTolerances)
    : ObjectiveFunctionWithLoss<MatrixCv<double> >(checkedFreeCount(fixer),
                                                   checkedMeasurementCount(objectPoints, imagePoints, helperTolerances),
                                                   wrapLoss(loss, helperTolerances)),
      m_objectPoints(objectPoints),
      m_imagePoints(imagePoints),
      m_useRodrigues(useRodrigues),
      m_view(view),
      m_projection(projection),
      m_fixer(fixer),
      m_aspect(projection[0][0] / projection[1][1]) {}

bool PnPObjective::computeImpl(const std::vector<double>& params, ResidualRange& residuals, MatrixCv<double>& jacobian,
                               bool computeJacobian) const {
    if (params.size() != paramCount()) {
        throw utils::BaseException("PnP objective: " + std::to_string(params.size()) + " parameters given, " +
                                   std::to_string(paramCount()) + " free");
    }
    const std::vector<double> full = m_fixer.mergeParams(params);
    glm::dmat4 projection = m_projection;
    if (full.size() > 6) {
        projection[0][0] = full[6];
        projection[1][1] = full[6] / m_aspect;
    }
    fillErrorAndJacobian(glm::dvec3(full[0], full[1], full[2]), glm::dvec3(full[3], full[4], full[5]), projection,
                         residuals, jacobian, computeJacobian);
    return true;
}

void PnPObjective::fillErrorAndJacobian(const glm::dvec3& rotation, const glm::dvec3& translation,
                                        const glm::dmat4& projection, ResidualRange& residuals,
                                        MatrixCv<double>& jacobian, bool computeJacobian) const {
    const detail::ModelAndDifferential md =
        detail::createModelAndDifferential(rotation, translation, computeJacobian, m_useRodrigues);
    const glm::dmat4 modelView = m_view * md.model;
    const ProjectedRows full(projection * modelView);

    // Every free parameter moves the x, y and w of the projected point linearly in (X, 1): a rotation
    // entry by P * V * dR/dp_j, a translation entry by a column of P * V, the focal value by the
    // camera point's x and y / aspect (no change of w).
    const std::size_t freeCount = m_fixer.notFixedSize();
    ProjectedRows columns[7];
    bool constant[7] = {};  // translation columns do not depend on the point
    if (computeJacobian) {
        const glm::dmat4 projectionView = projection * m_view;
        for (std::size_t i = 0; i < freeCount; ++i) {
            const std::size_t j = m_fixer.notFixedToAllIdx(i);
            glm::dmat4 d(0.0);
            if (j < 3) {
                for (int c = 0; c < 3; ++c) {
                    d[c] = glm::dvec4(md.differentials[j][c], 0.0);
                }
                d = projectionView * d;
            } else if (j < 6) {
                d[3] = projectionView[static_cast<int>(j - 3)];
                constant[i] = true;
            } else {
                for (int c = 0; c < 4; ++c) {
                    d[c] = glm::dvec4(modelView[c].x, modelView[c].y / m_aspect, 0.0, 0.0);
                }
            }
            columns[i] = ProjectedRows(d);
        }
    }

    auto out = residuals.begin();
    for (std::size_t k = 0; k < m_objectPoints.size(); ++k) {
        const glm::dvec3 x(m_objectPoints[k]);
        const glm::dvec3 p = full.apply(x);
        double w = p.z;
        if (std::abs(w) < FLT_EPSILON) {
            w = w >= 0.0 ? FLT_EPSILON : -FLT_EPSILON;
        }
        const double invW = 1.0 / w;
        const double u = p.x * invW;
        const double v = p.y * invW;
        out[2 * k] = u - m_imagePoints[k].x;
        out[2 * k + 1] = v - m_imagePoints[k].y;
        if (!computeJacobian) {
            continue;
        }
        // d(p.x / w) = (dp.x * w - p.x * dp.w) / w^2 = (dp.x - u * dp.w) / w.
        double* rowX = jacobian.rowPtr(2 * k);
        double* rowY = jacobian.rowPtr(2 * k + 1);
        for (std::size_t i = 0; i < freeCount; ++i) {
            const glm::dvec3 dp = constant[i] ? columns[i].offset() : columns[i].apply(x);
            rowX[i] = (dp.x - u * dp.z) * invW;
            rowY[i] = (dp.y - v * dp.z) * invW;
        }
    }
}

}  // namespace cn::pnp

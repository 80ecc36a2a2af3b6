/*
 * Finds which face correspondences the current head deformation and camera matrix already
 * reproduce within a pixel threshold. findInliers checks the inputs, deforms each surface point
 * with deformSurfacePoint using the face model's model and neutral geometry, projects it in double
 * precision, and compares the squared pixel error with the squared threshold.
 */
#include "tracking/solvers/face/solver_face_model.h"

#include <algorithm>
#include <string>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "tracking/solvers/face/face_objective.h"
#include "utils/base_exception.h"

namespace mw::solver {

std::vector<std::size_t> findInliers(const SolverFaceModelI& faceModel, const std::vector<double>& args,
                                     const glm::mat4& mvp, const std::vector<rg::SurfacePoint>& points,
                                     const std::vector<glm::vec2>& imagePoints, double threshold) {
    if (points.size() != imagePoints.size()) {
        throw utils::BaseException("Face inliers: " + std::to_string(points.size()) + " surface points for " +
                                   std::to_string(imagePoints.size()) + " image points");
    }
    const mw::model::HModel& model = faceModel.mods().model;
    const rg::Geo& geo = faceModel.modelGeometry();
    // An index is valid only if both the geometry and the model have that vertex, hence the
    // smaller of the two counts.
    const std::size_t headPoints = std::min(geo.pointsCount(), model.verticesCount());
    const glm::dmat4 m(mvp);
    // Comparing squares avoids a square root. With threshold 2 the bound is 4, so an error of (1,
    // 1.5), squared length 3.25, is an inlier.
    const float squaredThreshold = static_cast<float>(threshold * threshold);
    std::vector<std::size_t> inliers;
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (std::size_t idx : points[i].pointIdx) {
            // Indices are checked before deformation, so a bad index throws instead of being read.
            if (idx >= headPoints)
                throw utils::BaseException("Face inliers: surface point on point " + std::to_string(idx) +
                                           ", the head has " + std::to_string(headPoints));
        }
        const glm::dvec4 c = m * glm::dvec4(deformSurfacePoint(model, geo, args, points[i]), 1.0);
        const glm::vec2 projected(static_cast<float>(c.x / c.w), static_cast<float>(c.y / c.w));
        const glm::vec2 e = projected - imagePoints[i];
        if (e.x * e.x + e.y * e.y <= squaredThreshold) inliers.push_back(i);
    }
    return inliers;
}

}  // namespace mw::solver

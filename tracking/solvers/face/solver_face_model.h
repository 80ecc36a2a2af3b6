#pragma once

#include <cstddef>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include "face_core/model/face_model.h"
#include "rigged_geo/geo.h"

namespace mw::solver {

// What the tracking engine asks of the head tracker's face model.
class SolverFaceModelI {
public:
    virtual ~SolverFaceModelI() = default;
    // The expression modifier set: its model, options and tracking options.
    virtual const mw::ModsData& mods() const = 0;
    // The neutral head geometry that the expression modifiers deform.
    virtual const rg::Geo& modelGeometry() const = 0;
    // The residual scale of the fit at a frame.
    virtual double residualsWeightScaleAt(double frame) const = 0;
    // When false the last two expression arguments (the blinks) stay fixed.
    virtual bool blinkingEnabled() const = 0;
};

// Ascending indices of the surface points that the head deformed by the activated args and projected
// by mvp (projection * view * model) places within threshold pixels of their image points, inclusive.
// A non-finite distance is never an inlier. Throws utils::BaseException when the point lists differ
// in length or a surface point lies outside the head.
std::vector<std::size_t> findInliers(const SolverFaceModelI& faceModel, const std::vector<double>& args,
                                     const glm::mat4& mvp, const std::vector<rg::SurfacePoint>& points,
                                     const std::vector<glm::vec2>& imagePoints, double threshold);

}  // namespace mw::solver

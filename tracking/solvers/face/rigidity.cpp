/*
 * Converts between the residual scale and the rigidity knob, and derives the scale from how large
 * the first mesh of a geometry appears after projection. findRegularization calls
 * calculateRegularization once for each keyframe with enough matchings and keeps the smallest
 * result.
 */
#include "tracking/solvers/face/rigidity.h"

#include <algorithm>
#include <limits>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

namespace mw::reg {

double residualsScale2rigidityKnob(double scale) { return RIGIDITY_UNIT / scale; }
double rigidityKnob2residualsScale(double knob) { return RIGIDITY_UNIT / knob; }

double calculateRegularization(const rg::Geo& geo, const cn::scene::Mvp& mvp) {
    const rg::Mesh& mesh = geo.mesh(0);
    const glm::mat4 m = mvp.projection * mvp.view * mvp.model;
    float minX = 0.0f, maxX = 0.0f, minY = 0.0f, maxY = 0.0f;
    for (std::size_t i = 0; i < mesh.pointsCount(); ++i) {
        const glm::vec4 p = m * glm::vec4(mesh.point(i), 1.0f);
        const float x = p.x / p.w;
        const float y = p.y / p.w;
        // The first point seeds the box so that the bounds are not held at zero when every point
        // lies on one side of the origin.
        if (i == 0) {
            minX = maxX = x;
            minY = maxY = y;
            continue;
        }
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
    }
    // A box 0.4 wide and 0.2 tall gives 1 / 0.4 = 2.5.
    return 1.0 / static_cast<double>(std::max(maxX - minX, maxY - minY));
}

bool findRegularization(const rg::Geo& geo, const std::vector<mw::solver::KeyFrameMatchings>& keyFrames,
                        double& scale) {
    scale = std::numeric_limits<double>::max();
    bool found = false;
    for (const mw::solver::KeyFrameMatchings& keyFrame : keyFrames) {
        if (keyFrame.matchings.size() <= 2) continue;
        const double s = calculateRegularization(geo, keyFrame.mvp);
        if (s < scale) scale = s;
        found = true;
    }
    return found;
}

}  // namespace mw::reg

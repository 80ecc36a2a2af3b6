#pragma once

#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "rigged_geo/scene/mvp.h"
#include "tracking/solvers/rigid/point_pair.h"

namespace cn::pnp {

// Pose by pins for a rigid object (or the camera looking at it), built once per interaction from
// the view at its start. Every call starts again from that view, so equal pins give equal poses.
class RigidTackmarkSolver {
public:
    // Fixed flags: three rotation then three translation flags, or none.
    RigidTackmarkSolver(const scene::Mvp& mvp, const std::vector<bool>& fixedFlags);

    // The model matrix that puts the pins' model points onto their image points: unchanged
    // without pins; with no flag set, the closed one-pin or two-pin form; otherwise one plain
    // least-squares refinement holding the fixed degrees of freedom.
    glm::mat4 findTransformation(const std::vector<glm::vec2>& imagePoints,
                                 const std::vector<glm::vec3>& modelPoints) const;

    // Model matrix and focal length (pixels) by the direct focal search, for any pin count.
    std::pair<glm::mat4, float> findTransformationAndFocalLength(const std::vector<glm::vec2>& imagePoints,
                                                                 const std::vector<glm::vec3>& modelPoints) const;

private:
    scene::Mvp m_mvp;
    std::vector<bool> m_fixedFlags;
};

// One pair per pin, in order; pins without a model point (the longer list's tail) are left out.
std::vector<PointPair> makePointPairs(const std::vector<glm::vec2>& imagePoints,
                                      const std::vector<glm::vec3>& modelPoints);

}  // namespace cn::pnp

#pragma once

#include "rigged_geo/geo.h"
#include "rigged_geo/rigged/rigged_geo.h"
#include "rigged_geo/rigged/scene_holder.h"

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include <cstddef>
#include <vector>

namespace rg::testing {

// A tube of radius 0.5 along x (sections at x = 0..6, eight points around each, quads between sections)
// skinned by a chain b0 (x = 0) -> b1 (x = 2) -> b2 (x = 4) with non-bone nodes between the bones, plus a
// root bone "other" in a tree of its own that moves no point. Weights per section: x = 0, 1: b0;
// x = 2: b0 0.5 + b1 0.5; x = 3: b1; x = 4: b1 0.3 + b2 0.7; x = 5, 6: b2.
constexpr size_t TUBE_SECTIONS = 7;
constexpr size_t TUBE_AROUND = 8;
constexpr size_t BONE_B0 = 0, BONE_B1 = 1, BONE_B2 = 2, BONE_OTHER = 3;

RiggedGeo makeTubeRigged();
// The tube with a fifth bone "ghost" that half-weighs the tip section (x = 6) but that no node carries.
constexpr size_t BONE_GHOST = 4;
RiggedGeo makeTubeWithUnplacedBone();

inline size_t tubePoint(size_t section, size_t around) { return section * TUBE_AROUND + around % TUBE_AROUND; }

// A surface point inside the quad between sections s and s + 1, starting at angle index a.
SurfacePoint tubeSurfacePoint(size_t section, size_t around, const glm::vec3& barycentric = {0.2f, 0.3f, 0.5f});
// Surface points spread over every quad of the tube.
std::vector<SurfacePoint> tubeSurfacePoints();

// A camera 15 units in front of the tube's middle, looking down -z at it, 800 px focal length, 1280x720.
glm::mat4 testView();
glm::mat4 testProjection();

glm::mat4 translation(float x, float y, float z);
glm::mat4 rotationXYZ(float x, float y, float z);  // Rz · Ry · Rx

// Pixels of surface points under a rigged geometry posed by its own local transforms, placed by
// global · holder initial transform, through camera (projection · view).
std::vector<glm::vec2> projectSurfacePoints(const SceneHolder& holder, const glm::mat4& global, const glm::mat4& camera,
                                            const std::vector<SurfacePoint>& points);

}  // namespace rg::testing

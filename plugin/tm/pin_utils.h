#pragma once

// Conversions between pin lists and point lists, the mouse in image pixels, and the matrices and
// depth test that draw pins in the host's viewer. Matrices are column-major; m[c][r] is column c,
// row r. The drawing functions need the viewer's current OpenGL context.

#include <cstddef>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "rigged_geo/geo.h"
#include "rigged_geo/scene/mvp.h"
#include "zantrope_cpp/pin.h"

namespace DD {
namespace Image {
class ViewerContext;
}  // namespace Image
}  // namespace DD

namespace tmk::detail {

// A null context counts as the 2D viewer.
bool is2dMode(const DD::Image::ViewerContext* context);
zp::Pin pin(const glm::vec2& imagePosition, const rg::SurfacePoint& surfacePoint, bool enabled);
std::vector<glm::vec2> toImagePoints(const std::vector<zp::Pin>& pins);
std::vector<rg::SurfacePoint> toSurfacePoints(const std::vector<zp::Pin>& pins);
// Pins whose surface point is not on geo are left out.
std::vector<glm::vec3> toObjectPoints(const rg::Geo& geo, const std::vector<zp::Pin>& pins);
// min(n, point count) distinct points of geo in random order, from the C library's generator.
std::vector<glm::vec3> fillModelPointCloud(const rg::Geo& geo, std::size_t n);

// Object space to the viewer's clip space: the current GL projection and model-view times the Mvp.
glm::mat4 calcCommonMvpMat(const cn::scene::Mvp& mvp);
// Normalised x, y and a [0, 1] depth to window pixels and depth-buffer depth, from the current
// GL viewport and depth range.
glm::mat4 calcCommonViewPortMat();
// The same from given values (viewport x, y, width, height; depth range near, far).
glm::mat4 viewPortMat(int x, int y, int width, int height, double depthNear, double depthFar);
// The 3D viewer's projection turned to viewport pixels.
glm::mat4 getProjectionMat(const DD::Image::ViewerContext& context);
// The same from the viewer's projection and viewport box (x, y, r, t).
glm::mat4 projectionToViewport(const glm::mat4& projection, float x, float y, float r, float t);
// The mouse in pixels of the Mvp's projection: the mouse itself in the 2D viewer.
glm::vec2 getMousePos(const cn::scene::Mvp& mvp, const DD::Image::ViewerContext* context);
// A depth-buffer value as a linear depth in [0, 1] between near and far.
float linearizeDepth(float depth, float far, float near);
// How far the point lies behind the drawn surface: 0 in front of or on it, 1 from 1 % of its own
// linear depth behind it. Reads one depth value back from the frame buffer.
float pointBelowConfidence(const glm::vec3& point, const glm::mat4& common, const glm::mat4& viewport,
                           const glm::mat4& projection);
// The measure from the point's window depth and the depth buffer's value under it.
float belowConfidence(float pointDepth, float bufferDepth, const glm::mat4& projection);
// Fades the colour's alpha for a hidden pin and sets it with point size 5.
void setupPinDrawing(const glm::vec3& point, const glm::mat4& common, const glm::mat4& viewport,
                     const glm::mat4& projection, glm::vec4& colour);

}  // namespace tmk::detail

/*
 * Geometry and drawing helpers for pins: they convert pin lists to image, surface or object
 * points, sample a random model point cloud, and build the matrices that carry a point from object
 * space to window pixels. The depth test projects a point with the common matrix, maps its depth
 * to [0, 1], moves it to window coordinates and compares it with the depth-buffer value read
 * there. setupPinDrawing fades the pin's colour by that result. The GL-reading functions need the
 * viewer's current OpenGL context.
 */
#include "plugin/tm/pin_utils.h"

#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "math/geometry.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/matrix_conversion.h"
#include "plugin/tm/projector.h"
#include "zantrope_cpp/detail/convert.h"

namespace tmk {

// The surface point becomes a position at time t, then goes through model, view and projection and
// is divided by w. On failure imagePoint is left as it was.
bool Projector::project(double t, const rg::SurfacePoint& surfacePoint, glm::vec2& imagePoint) const {
    glm::vec3 position(0.0f);
    if (!getSurfacePoint(t, surfacePoint, position)) return false;
    const cn::scene::Mvp mvp = getMvp(t);
    const glm::vec4 q = mvp.projection * mvp.view * mvp.model * glm::vec4(position, 1.0f);
    imagePoint = glm::vec2(q.x / q.w, q.y / q.w);
    return true;
}

namespace detail {

namespace {

// glGetFloatv returns 16 floats column by column, so element c*4 + r is column c, row r of the glm
// matrix.
glm::mat4 currentGlMatrix(GLenum which) {
    GLfloat m[16];
    glGetFloatv(which, m);
    glm::mat4 out;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) out[c][r] = m[c * 4 + r];
    return out;
}

}  // namespace

bool is2dMode(const DD::Image::ViewerContext* context) {
    return !context || cn::compat::viewerMode(*context) == cn::compat::VIEWER_MODE_2D;
}

zp::Pin pin(const glm::vec2& imagePosition, const rg::SurfacePoint& surfacePoint, bool) {
    // The one caller adds a pin the user has just placed: it always takes part in the solve.
    return zp::Pin(imagePosition, zp::detail::convert(surfacePoint), true);
}

std::vector<glm::vec2> toImagePoints(const std::vector<zp::Pin>& pins) {
    std::vector<glm::vec2> points;
    points.reserve(pins.size());
    for (const zp::Pin& p : pins) points.push_back(p.imgPos());
    return points;
}

std::vector<rg::SurfacePoint> toSurfacePoints(const std::vector<zp::Pin>& pins) {
    std::vector<rg::SurfacePoint> points;
    points.reserve(pins.size());
    for (const zp::Pin& p : pins) points.push_back(zp::detail::convert(p.surfacePoint()));
    return points;
}

std::vector<glm::vec3> toObjectPoints(const rg::Geo& geo, const std::vector<zp::Pin>& pins) {
    std::vector<glm::vec3> points;
    points.reserve(pins.size());
    for (const zp::Pin& p : pins) {
        glm::vec3 position(0.0f);
        if (rg::getSurfacePoint(geo, zp::detail::convert(p.surfacePoint()), position)) points.push_back(position);
    }
    return points;
}

// A partial Fisher-Yates shuffle: position i swaps with a random j in [i, m), so the first k
// points are distinct. Example: m = 5, n = 2 gives k = 2, with j drawn from 0..4 and then from
// 1..4. An empty geo gives k = 0 and an empty result.
std::vector<glm::vec3> fillModelPointCloud(const rg::Geo& geo, std::size_t n) {
    if (n == 0) return {};
    std::vector<glm::vec3> points(geo.pBegin(), geo.pEnd());
    const std::size_t m = points.size();
    const std::size_t k = std::min(n, m);
    for (std::size_t i = 0; i < k; ++i) {
        // Two rand() calls are combined because rand() may give as few as 15 bits.
        const int low = std::rand();
        const int high = std::rand();
        const auto mixed =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(low) ^ (static_cast<std::uint32_t>(high) << 16));
        // The absolute value of the most negative number stays out of range of a signed int.
        const std::uint32_t r = mixed < 0 ? static_cast<std::uint32_t>(0) - static_cast<std::uint32_t>(mixed)
                                          : static_cast<std::uint32_t>(mixed);
        const std::size_t j = i + r % (m - i);
        std::swap(points[i], points[j]);
    }
    points.resize(k);
    return points;
}

// The product applies right to left: the model matrix first, the GL projection last.
glm::mat4 calcCommonMvpMat(const cn::scene::Mvp& mvp) {
    return currentGlMatrix(GL_PROJECTION_MATRIX) * currentGlMatrix(GL_MODELVIEW_MATRIX) * mvp.projection * mvp.view *
           mvp.model;
}

// x goes from [-1, 1] to [x, x + width] and depth from [0, 1] to [near, far]. Example: with x = 0
// and width = 800, -1 goes to 0, 0 to 400 and 1 to 800.
glm::mat4 viewPortMat(int x, int y, int width, int height, double depthNear, double depthFar) {
    glm::mat4 m(0.0f);
    m[0][0] = static_cast<float>(width) / 2.0f;
    m[1][1] = static_cast<float>(height) / 2.0f;
    m[2][2] = static_cast<float>(depthFar - depthNear);
    m[3][0] = static_cast<float>(x) + static_cast<float>(width) / 2.0f;
    m[3][1] = static_cast<float>(y) + static_cast<float>(height) / 2.0f;
    m[3][2] = static_cast<float>(depthNear);
    m[3][3] = 1.0f;
    return m;
}

glm::mat4 calcCommonViewPortMat() {
    GLint vp[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, vp);
    GLdouble range[2] = {0.0, 1.0};
    glGetDoublev(GL_DEPTH_RANGE, range);
    return viewPortMat(vp[0], vp[1], vp[2], vp[3], range[0], range[1]);
}

glm::mat4 projectionToViewport(const glm::mat4& M, float x, float y, float r, float t) {
    glm::mat4 m = M;
    m[0][0] = M[0][0] * r;
    m[1][0] = M[1][0] * r;
    m[3][0] = M[3][0] * r;
    m[0][1] = M[0][1] * t;
    m[1][1] = M[1][1] * t;
    m[3][1] = M[3][1] * t;
    // The first two entries of column 2, which multiplies z, are replaced rather than scaled.
    // Example: x = 0, r = 800 and M[3][0] = 0 give 400.
    m[2][0] = x + (r - r * M[3][0]) / 2.0f;
    m[2][1] = y + (t - t * M[3][1]) / 2.0f;
    return m;
}

glm::mat4 getProjectionMat(const DD::Image::ViewerContext& context) {
    const DD::Image::Box box = cn::compat::viewerViewport(context);
    return projectionToViewport(cn::toGlm(cn::compat::viewerProjection(context)), static_cast<float>(box.x()),
                                static_cast<float>(box.y()), static_cast<float>(box.r()), static_cast<float>(box.t()));
}

glm::vec2 getMousePos(const cn::scene::Mvp& mvp, const DD::Image::ViewerContext* context) {
    const glm::vec3 mouse = cn::compat::viewerMouse(*context);
    if (is2dMode(context)) return glm::vec2(mouse);
    return glm::vec2(math::transform(mouse, mvp.projection * mvp.view));
}

float linearizeDepth(float depth, float far, float near) {
    // Example with near 1 and far 3: depth 0 gives z = 1 and a result of 0, and depth 1 gives z =
    // 3 and a result of 1.
    const float z = 2.0f * far * near / (far + near - (2.0f * depth - 1.0f) * (far - near));
    return (z - near) / (far - near);
}

float belowConfidence(float pointDepth, float bufferDepth, const glm::mat4& projection) {
    // For a GL perspective matrix, P[3][2] / (P[2][2] - 1) is the near plane and P[3][2] /
    // (P[2][2] + 1) the far one.
    const float near = projection[3][2] / (projection[2][2] - 1.0f);
    const float far = projection[3][2] / (projection[2][2] + 1.0f);
    const float b = linearizeDepth(bufferDepth, far, near);
    const float a = linearizeDepth(pointDepth, far, near);
    // u is positive when the point is farther than the buffer. Example: a = 0.5 with b = 0.499
    // gives 0.2, and with b = 0.49 gives 2, clamped to 1. a = b = 0 gives 0/0, which the next line
    // turns into 0.
    const float u = (a - b) / (a * 0.01f);
    if (std::isnan(u)) return 0.0f;
    return std::max(0.0f, std::min(1.0f, u));
}

float pointBelowConfidence(const glm::vec3& point, const glm::mat4& common, const glm::mat4& viewport,
                           const glm::mat4& projection) {
    glm::vec3 q = math::transform(point, common);
    // Clip depth in [-1, 1] is moved to the [0, 1] that viewPortMat expects.
    q.z = q.z * 0.5f + 0.5f;
    const glm::vec3 r = math::transform(q, viewport);
    GLfloat depth = 1.0f;
    glReadPixels(static_cast<GLint>(std::lround(r.x)), static_cast<GLint>(std::lround(r.y)), 1, 1, GL_DEPTH_COMPONENT,
                 GL_FLOAT, &depth);
    return belowConfidence(r.z, depth, projection);
}

void setupPinDrawing(const glm::vec3& point, const glm::mat4& common, const glm::mat4& viewport,
                     const glm::mat4& projection, glm::vec4& colour) {
    const float c = pointBelowConfidence(point, common, viewport, projection);
    // A fully hidden pin keeps 40 % of its alpha, so 1 becomes 0.4. The caller's colour is changed
    // as well.
    colour.a *= 1.0f - 0.6f * c;
    glColor4f(colour.r, colour.g, colour.b, colour.a);
    glPointSize(5.0f);
}

}  // namespace detail
}  // namespace tmk

/*
 * Implements the out-of-line geometry helpers that the header declares. The point-in-triangle and
 * 2-D point-in-polygon tests share one rule: they collect signed edge areas and accept when all of
 * them lie on one side of zero, within a tolerance scaled by their spread, so boundaries count as
 * inside. intersectTriangle intersects the ray with the triangle's plane, drops non-finite hits
 * and passes the rest to that triangle test.
 */
#include "math/geometry.h"

#include <glm/gtc/matrix_inverse.hpp>

namespace math {

namespace {

// Tests the projection of p along the triangle's normal m. Signs of the three edge tests are compared
// against a tolerance relative to their spread, so edges and vertices count as inside and a degenerate
// triangle (m = 0) contains every point.
bool isInsideTriangle(const glm::vec3& p, const glm::vec3& a, const glm::vec3& b, const glm::vec3& c) {
    const glm::vec3 m = glm::cross(c - a, b - a);
    const float s1 = glm::dot(m, glm::cross(b - a, p - a));
    const float s2 = glm::dot(m, glm::cross(c - b, p - b));
    const float s3 = glm::dot(m, glm::cross(a - c, p - c));
    // A non-finite coordinate makes a sign undefined; min and max would silently skip it.
    if (std::isnan(s1) || std::isnan(s2) || std::isnan(s3)) return false;
    // 0 joins the range so that lo <= 0 <= hi; when all signs agree, one bound is exactly 0.
    const float lo = std::min({0.0f, s1, s2, s3});
    const float hi = std::max({0.0f, s1, s2, s3});
    // For example, s = (4, 2, -1e-7) gives lo = -1e-7, hi = 4 and tol = 4e-6, so lo >= -tol and a
    // point lying on an edge still counts as inside.
    const float tol = (hi - lo) * 1e-6f;
    return hi <= tol || lo >= -tol;
}

}  // namespace

glm::vec3 unbreakRotation(const glm::vec3& reference, const glm::vec3& angles) {
    static const float period = 6.2831855f;
    constexpr float pi = 3.1415927f;
    glm::vec3 result;
    for (int i = 0; i < 3; ++i) {
        // Example: d = 7 gives c = 7, fmod(10.1416, 6.2832) = 3.8584 and k = 7 - 3.8584 + 3.1416 =
        // 6.2832, so the angle drops by one turn; d = 1 gives k = 0.
        const float d = angles[i] - reference[i];
        const float c = std::abs(d);
        // The multiple of a whole turn nearest to |d|.
        float k = c - std::fmod(c + pi, period) + pi;
        // fmod works on |d|, so k comes out non-negative and takes the sign of d here.
        if (std::signbit(k) != std::signbit(d)) k = -k;
        result[i] = angles[i] - k;
    }
    return result;
}

void transformPointsInPlace(std::vector<glm::vec3>& points, const glm::mat4& m) {
    // The matrix is checked once for the whole batch, and the divide by w is skipped when it is
    // affine.
    if (detail::noProjectionTransformation(m)) {
        for (glm::vec3& p : points) p = transformNoDiv(p, m);
    } else {
        for (glm::vec3& p : points) p = transform(p, m);
    }
}

Ray createCameraRay(const glm::mat4& m, const glm::vec2& p) { return createCameraRayFromInverse(glm::inverse(m), p); }

Ray createCameraRayFromInverse(const glm::mat4& inverse, const glm::vec2& p) {
    // The image point is unprojected at depth 0 and divided by w; the direction is not normalised.
    const glm::vec4 q = inverse * glm::vec4(p.x, p.y, 0.0f, 1.0f);
    Ray ray;
    ray.origin = glm::vec3(0.0f);
    ray.direction = glm::vec3(q) / q.w;
    return ray;
}

glm::vec3 intersect(const Plane& plane, const Ray& ray) {
    const float t = -glm::dot(plane.normal, ray.origin - plane.point) / glm::dot(plane.normal, ray.direction);
    return ray.origin + t * ray.direction;
}

bool intersectTriangle(const Ray& ray, const glm::vec3& a, const glm::vec3& b, const glm::vec3& c, glm::vec3& hit) {
    Plane plane;
    plane.point = a;
    // The normal's length cancels in intersect's ratio, so only its direction matters.
    plane.normal = glm::cross(c - a, b - a);
    hit = intersect(plane, ray);
    // A degenerate triangle or a ray along its plane gives a non-finite point, which the tolerance test
    // below would take for inside.
    if (!std::isfinite(hit.x) || !std::isfinite(hit.y) || !std::isfinite(hit.z)) return false;
    return isInsideTriangle(hit, a, b, c);
}

bool isInside(const glm::vec2& p, const std::vector<glm::vec2>& polygon) {
    const size_t n = polygon.size();
    float lo = 0.0f, hi = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const glm::vec2& a = polygon[i];
        const glm::vec2& b = polygon[(i + 1) % n];
        // This is the cross product of the edge with a to p; its sign tells which side of the edge
        // p lies on, and % n closes the polygon.
        const float d = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
        if (std::isnan(d)) return false;
        lo = std::min(lo, d);
        hi = std::max(hi, d);
    }
    const float tol = (hi - lo) * 1e-6f;
    return hi <= tol || lo >= -tol;
}

bool isInside(const glm::vec3& p, const std::vector<glm::vec3>& polygon) {
    for (size_t i = 0; i + 2 < polygon.size(); ++i) {
        if (isInsideTriangle(p, polygon[0], polygon[i + 1], polygon[i + 2])) return true;
    }
    return false;
}

bool isBackFace(const std::vector<glm::vec2>& polygon) {
    const size_t n = polygon.size();
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const glm::vec2& a = polygon[i];
        const glm::vec2& b = polygon[(i + 1) % n];
        // The a.x*a.y and b.x*b.y products cancel around a closed polygon, leaving twice the
        // signed area. The CCW unit square gives terms 0, 0, 2, 0 = 2 > 0, so it is not a back
        // face.
        sum += (a.x - b.x) * (a.y + b.y);
    }
    return sum <= 0.0f;
}

void removeDuplicates(std::vector<glm::vec3>& polygon) {
    // std::unique drops only adjacent, exactly equal points.
    polygon.erase(std::unique(polygon.begin(), polygon.end()), polygon.end());
    if (polygon.size() > 1 && polygon.back() == polygon.front()) polygon.pop_back();
}

glm::vec3 calculatePolygonNormal(const std::vector<glm::vec3>& polygon) {
    glm::vec3 n(0.0f);
    const size_t count = polygon.size();
    for (size_t i = 0; i < count; ++i) {
        const glm::vec3& a = polygon[i];
        const glm::vec3& b = polygon[(i + 1) % count];
        n.x += (a.y - b.y) * (a.z + b.z);
        n.y += (a.z - b.z) * (a.x + b.x);
        n.z += (a.x - b.x) * (a.y + b.y);
    }
    return n * (1.0f / std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z));
}

glm::mat4 toFormat(float width, float height) {
    glm::mat4 m(0.0f);
    m[0][0] = m[1][1] = width / 2.0f;
    m[3][0] = width / 2.0f;
    m[3][1] = height / 2.0f;
    m[2][2] = m[3][3] = 1.0f;
    return m;
}

glm::mat4 projMat(float s, float k, float near, float far) {
    glm::mat4 m(0.0f);
    m[0][0] = 2.0f * s;
    m[1][1] = 2.0f * s * k;
    // The -1 places -z in w; a point at z = -near maps to depth -1 and one at z = -far to +1 after
    // division.
    m[2][2] = -(far + near) / (far - near);
    m[2][3] = -1.0f;
    m[3][2] = -2.0f * far * near / (far - near);
    return m;
}

}  // namespace math

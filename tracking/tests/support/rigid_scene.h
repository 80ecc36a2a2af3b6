#pragma once

// Synthetic rigid scenes for the pose-solver tests and benchmarks: a pinhole camera projecting to
// pixels (y up), a known object pose, object points in a box and their projections with pixel
// noise and gross outliers. Header-only so that the benchmarks can share it.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "math/geometry.h"
#include "rigged_geo/scene/mvp.h"
#include "tracking/solvers/rigid/point_pair.h"

namespace rigid_test {

constexpr float IMAGE_WIDTH = 1920.0f;
constexpr float IMAGE_HEIGHT = 1080.0f;

// Camera space to pixels: focal `focal`, principal point at the image centre, near 0.1, far 1000.
inline glm::mat4 makeProjection(float focal, float width = IMAGE_WIDTH, float height = IMAGE_HEIGHT) {
    return cn::scene::pixelProjection(focal, 0.5f * width, 0.5f * height, 0.1f, 1000.0f);
}

// A camera at (2, 1.5, 9) looking at the world origin, and an object placed near the origin.
inline cn::scene::Mvp makeCamera(float focal = 1500.0f) {
    cn::scene::Mvp mvp;
    mvp.view = glm::lookAt(glm::vec3(2.0f, 1.5f, 9.0f), glm::vec3(0.0f), glm::vec3(0.0f, 1.0f, 0.0f));
    mvp.viewInverse = glm::inverse(mvp.view);
    mvp.projection = makeProjection(focal);
    mvp.model = math::toMat4(glm::vec3(0.3f, -0.5f, 0.2f), glm::vec3(0.2f, -0.1f, 0.4f));
    return mvp;
}

inline glm::vec2 project(const cn::scene::Mvp& mvp, const glm::vec3& objectPoint) {
    const glm::vec4 p = mvp.projection * mvp.view * mvp.model * glm::vec4(objectPoint, 1.0f);
    return glm::vec2(p.x / p.w, p.y / p.w);
}

inline std::vector<glm::vec3> randomObjectPoints(std::mt19937& rng, std::size_t n, float halfSize = 1.0f) {
    std::uniform_real_distribution<float> coordinate(-halfSize, halfSize);
    std::vector<glm::vec3> points(n);
    for (glm::vec3& p : points) {
        p = glm::vec3(coordinate(rng), coordinate(rng), coordinate(rng));
    }
    return points;
}

// Corners of a flat board, cols x rows of them `spacing` apart in the object's xy plane around
// `centre`; each corner is moved off the plane by up to half of `thickness` either way (0: coplanar).
inline std::vector<glm::vec3> boardPoints(std::mt19937& rng, int cols, int rows, float spacing, float thickness,
                                          const glm::vec3& centre = glm::vec3(0.2f, -0.1f, 0.3f)) {
    std::uniform_real_distribution<float> offPlane(-0.5f * thickness, 0.5f * thickness);
    std::vector<glm::vec3> points;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const glm::vec3 corner((static_cast<float>(c) - 0.5f * static_cast<float>(cols - 1)) * spacing,
                                   (static_cast<float>(r) - 0.5f * static_cast<float>(rows - 1)) * spacing,
                                   thickness > 0.0f ? offPlane(rng) : 0.0f);
            points.push_back(centre + corner);
        }
    }
    return points;
}

// A model matrix that puts the object's origin `distance` units in front of the camera of `mvp`,
// somewhere in the middle half of the image, with its z axis turned away from the camera by `tilt`
// radians about a random axis and spun by a random angle about itself.
inline glm::mat4 facingModel(const cn::scene::Mvp& mvp, float distance, float tilt, std::mt19937& rng) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const glm::vec2 pixel((0.25f + 0.5f * unit(rng)) * IMAGE_WIDTH, (0.25f + 0.5f * unit(rng)) * IMAGE_HEIGHT);
    const glm::vec3 ray = glm::normalize(math::createCameraRay(mvp.projection, pixel).direction);
    const float heading = 6.2831853f * unit(rng);
    const float spin = 6.2831853f * unit(rng);
    const glm::mat4 turn = glm::rotate(glm::mat4(1.0f), tilt, glm::vec3(std::cos(heading), std::sin(heading), 0.0f));
    const glm::mat4 inCamera = glm::translate(glm::mat4(1.0f), (distance / -ray.z) * ray) * turn *
                               glm::rotate(glm::mat4(1.0f), spin, glm::vec3(0.0f, 0.0f, 1.0f));
    return mvp.viewInverse * inCamera;
}

struct Pairs {
    std::vector<cn::pnp::PointPair> pairs;
    std::vector<bool> outlier;
};

// Exact projections plus Gaussian noise of `noise` pixels; a share `outlierRatio` of the pairs (the
// first ones after a shuffle by the generator) is moved to a random pixel at least 30 pixels away.
inline Pairs makePairs(const cn::scene::Mvp& mvp, const std::vector<glm::vec3>& points, std::mt19937& rng,
                       float noise = 0.0f, float outlierRatio = 0.0f) {
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    Pairs result;
    for (const glm::vec3& p : points) {
        glm::vec2 pixel = project(mvp, p);
        const bool isOutlier = unit(rng) < outlierRatio;
        if (isOutlier) {
            glm::vec2 moved;
            do {
                moved = glm::vec2(unit(rng) * IMAGE_WIDTH, unit(rng) * IMAGE_HEIGHT);
            } while (glm::distance(moved, pixel) < 30.0f);
            pixel = moved;
        } else if (noise > 0.0f) {
            pixel += noise * glm::vec2(gauss(rng), gauss(rng));
        }
        result.pairs.push_back({pixel, p});
        result.outlier.push_back(isOutlier);
    }
    return result;
}

// `model` turned by `angle` radians about a fixed oblique axis through its origin and moved by
// `shift` world units.
inline glm::mat4 perturb(const glm::mat4& model, float angle, float shift) {
    const glm::mat4 turn = glm::rotate(glm::mat4(1.0f), angle, glm::normalize(glm::vec3(1.0f, -2.0f, 0.5f)));
    glm::mat4 result = model * turn;
    result[3] += glm::vec4(shift * glm::normalize(glm::vec3(0.3f, 1.0f, -0.6f)), 0.0f);
    return result;
}

// Angle, in degrees, of the rotation between two rigid matrices; atan2 of the sine and cosine
// parts stays accurate for tiny angles, where acos of the trace would not.
inline double rotationErrorDeg(const glm::mat4& a, const glm::mat4& b) {
    const glm::dmat3 r = glm::transpose(glm::dmat3(glm::mat3(a))) * glm::dmat3(glm::mat3(b));
    const glm::dvec3 axis(r[1][2] - r[2][1], r[2][0] - r[0][2], r[0][1] - r[1][0]);
    const double angle = std::atan2(0.5 * glm::length(axis), 0.5 * (r[0][0] + r[1][1] + r[2][2] - 1.0));
    return angle * 180.0 / M_PI;
}

inline double translationError(const glm::mat4& a, const glm::mat4& b) {
    return glm::distance(glm::dvec3(glm::vec3(a[3])), glm::dvec3(glm::vec3(b[3])));
}

inline double maxAbsDifference(const glm::mat4& a, const glm::mat4& b) {
    double worst = 0.0;
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            worst = std::max(worst, std::abs(static_cast<double>(a[c][r]) - b[c][r]));
        }
    }
    return worst;
}

}  // namespace rigid_test

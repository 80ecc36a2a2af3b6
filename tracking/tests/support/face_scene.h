#pragma once

// Synthetic head-fit scenes for the face solver tests and benchmarks: a closed head-like mesh, smooth
// linear modifiers over it, a pinhole camera, and matchings of random surface points with their
// projections under a known pose and known arguments. Header-only so that the benchmarks can share
// it.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "face_core/model/h_model.h"
#include "math/geometry.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/mesh.h"
#include "rigged_geo/scene/mvp.h"
#include "tracking/solvers/face/key_frame_matchings.h"

namespace face_test {

constexpr float IMAGE_WIDTH = 640.0f;
constexpr float IMAGE_HEIGHT = 480.0f;

// An ellipsoid of rings x segments points plus the two poles, about 2 units tall, with a nose bump
// towards +z; triangles and quads.
inline rg::Geo makeHeadGeo(int rings = 14, int segments = 20) {
    const double pi = 3.14159265358979323846;
    rg::MeshBuilder builder;
    builder.addPoint(glm::vec3(0.0f, 1.0f, 0.0f));
    for (int r = 1; r <= rings; ++r) {
        const double theta = pi * r / (rings + 1);
        for (int s = 0; s < segments; ++s) {
            const double phi = 2.0 * pi * s / segments;
            glm::dvec3 p(0.75 * std::sin(theta) * std::sin(phi), std::cos(theta),
                         0.85 * std::sin(theta) * std::cos(phi));
            const double nose = std::exp(-(p.x * p.x + (p.y + 0.1) * (p.y + 0.1)) / 0.04);
            if (p.z > 0.0) p.z += 0.25 * nose;
            builder.addPoint(glm::vec3(p));
        }
    }
    builder.addPoint(glm::vec3(0.0f, -1.0f, 0.0f));
    const auto ring = [segments](int r, int s) {
        return static_cast<std::uint32_t>(1 + (r - 1) * segments + (s % segments));
    };
    const std::uint32_t bottom = static_cast<std::uint32_t>(1 + rings * segments);
    for (int s = 0; s < segments; ++s) {
        builder.addFace(std::vector<std::uint32_t>{0, ring(1, s + 1), ring(1, s)});
        builder.addFace(std::vector<std::uint32_t>{bottom, ring(rings, s), ring(rings, s + 1)});
    }
    for (int r = 1; r < rings; ++r) {
        for (int s = 0; s < segments; ++s) {
            builder.addFace(std::vector<std::uint32_t>{ring(r, s), ring(r, s + 1), ring(r + 1, s + 1), ring(r + 1, s)});
        }
    }
    rg::Geo geo;
    geo.addMesh(builder.mesh());
    return geo;
}

// argsCount smooth, local modifiers, as expressions move parts of a face: argument j moves a point p
// by 0.2 d_j exp(-|p - c_j|^2 / 0.15) with a centre c_j at a random point of the head's front half and
// a random direction d_j mostly across the face (a small share along z), so that a camera in front
// sees every modifier.
inline std::vector<std::vector<glm::dvec3>> makeModifiers(const rg::Geo& geo, std::size_t argsCount,
                                                          unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_int_distribution<std::size_t> point(0, geo.pointsCount() - 1);
    std::vector<glm::dvec3> directions(argsCount), centres(argsCount);
    for (std::size_t j = 0; j < argsCount; ++j) {
        directions[j] = glm::normalize(glm::dvec3(gauss(rng), gauss(rng), 0.3 * gauss(rng)));
        do {
            centres[j] = glm::dvec3(geo.point(point(rng)));
        } while (centres[j].z < 0.0);
    }
    std::vector<std::vector<glm::dvec3>> offsets(geo.pointsCount(), std::vector<glm::dvec3>(argsCount));
    for (std::size_t v = 0; v < geo.pointsCount(); ++v) {
        const glm::dvec3 p(geo.point(v));
        for (std::size_t j = 0; j < argsCount; ++j) {
            const glm::dvec3 d = p - centres[j];
            offsets[v][j] = 0.2 * directions[j] * std::exp(-glm::dot(d, d) / 0.15);
        }
    }
    return offsets;
}

// A linear model behind the model interface only (so the solver cannot tell it is linear), with an
// optional quadratic term in argument 0: offset_0 gets a_0^2 times `bend`.
class TestModel : public mw::model::HModel {
public:
    TestModel(std::vector<std::vector<glm::dvec3>> offsets, bool quadratic)
        : m_offsets(std::move(offsets)), m_quadratic(quadratic) {}

    std::size_t argsCount() const override { return m_offsets.empty() ? 0 : m_offsets[0].size(); }
    std::size_t verticesCount() const override { return m_offsets.size(); }
    void apply(const std::vector<double>& args, rg::Geo& geo) const override {
        for (std::size_t v = 0; v < geo.pointsCount() && v < m_offsets.size(); ++v)
            geo.point(v) = glm::vec3(apply(args, v, glm::dvec3(geo.point(v))));
    }
    glm::dvec3 apply(const std::vector<double>& args, std::size_t vertex, glm::dvec3 base) const override {
        for (std::size_t j = 0; j < args.size(); ++j) base += args[j] * m_offsets[vertex][j];
        if (m_quadratic && !args.empty()) base += args[0] * args[0] * bend(vertex);
        return base;
    }
    std::vector<glm::dvec3> grad(const std::vector<double>& args, std::size_t vertex) const override {
        std::vector<glm::dvec3> g = m_offsets[vertex];
        if (m_quadratic && !g.empty()) g[0] += 2.0 * args[0] * bend(vertex);
        return g;
    }

private:
    glm::dvec3 bend(std::size_t vertex) const { return glm::dvec3(0.1, 0.05 * (vertex % 3), -0.08); }

    std::vector<std::vector<glm::dvec3>> m_offsets;
    bool m_quadratic;
};

// A camera at (0.4, 0.3, 7) looking at the origin, principal point at the image centre.
inline cn::scene::Mvp makeCamera(float focal = 800.0f) {
    cn::scene::Mvp mvp;
    mvp.view = glm::lookAt(glm::vec3(0.4f, 0.3f, 7.0f), glm::vec3(0.0f), glm::vec3(0.0f, 1.0f, 0.0f));
    mvp.viewInverse = glm::inverse(mvp.view);
    mvp.projection = cn::scene::pixelProjection(focal, 0.5f * IMAGE_WIDTH, 0.5f * IMAGE_HEIGHT, 0.1f, 100.0f);
    return mvp;
}

// Random surface points: a random face, weights on its first, one middle and its last corner. With
// frontOnly, only faces whose corners all lie in front of the plane z = 0 (the face side of a head
// looking along +z), where the features of a tracked face are.
inline std::vector<rg::SurfacePoint> randomSurfacePoints(const rg::Geo& geo, std::size_t n, std::mt19937& rng,
                                                         bool frontOnly = false) {
    std::uniform_int_distribution<std::size_t> face(0, geo.facesCount() - 1);
    std::uniform_real_distribution<float> unit(0.05f, 1.0f);
    std::vector<rg::SurfacePoint> points(n);
    for (rg::SurfacePoint& sp : points) {
        // One mesh: its local point indices are the geometry-wide ones.
        std::vector<std::size_t> corners;
        do {
            const auto view = geo.face(face(rng));
            corners.assign(view.begin(), view.end());
        } while (frontOnly &&
                 std::any_of(corners.begin(), corners.end(), [&geo](std::size_t i) { return geo.point(i).z <= 0.0f; }));
        sp.pointIdx = {corners[0], corners[corners.size() / 2], corners.back()};
        glm::vec3 w(unit(rng), unit(rng), unit(rng));
        sp.barycentric = w / (w.x + w.y + w.z);
    }
    return points;
}

inline glm::dvec3 deformed(const mw::model::HModel& model, const rg::Geo& geo, const std::vector<double>& args,
                           const rg::SurfacePoint& sp) {
    glm::dvec3 p(0.0);
    for (int c = 0; c < 3; ++c)
        p += double(sp.barycentric[c]) * model.apply(args, sp.pointIdx[c], glm::dvec3(geo.point(sp.pointIdx[c])));
    return p;
}

// Pixels of a model-space point under the Mvp (model matrix included), in double precision.
inline glm::dvec2 project(const cn::scene::Mvp& mvp, const glm::dvec3& p) {
    const glm::dvec4 c = glm::dmat4(mvp.projection) * glm::dmat4(mvp.view) * glm::dmat4(mvp.model) * glm::dvec4(p, 1.0);
    return glm::dvec2(c.x / c.w, c.y / c.w);
}

// A keyframe whose matchings are the exact projections of the surface points deformed by args, with
// the head at (angles, translation), plus Gaussian noise of `noise` pixels per axis. Its start pose is
// `startAngles`, `startTranslation`, and its Mvp's model matrix that start.
inline mw::solver::KeyFrameMatchings makeKeyFrame(const mw::model::HModel& model, const rg::Geo& geo,
                                                  const std::vector<double>& args, const cn::scene::Mvp& camera,
                                                  const glm::vec3& angles, const glm::vec3& translation,
                                                  const std::vector<rg::SurfacePoint>& points, std::mt19937& rng,
                                                  double noise, const glm::vec3& startAngles,
                                                  const glm::vec3& startTranslation) {
    std::normal_distribution<double> gauss(0.0, noise > 0.0 ? noise : 1.0);
    cn::scene::Mvp truth = camera;
    truth.model = math::toMat4(angles, translation);
    mw::solver::KeyFrameMatchings keyFrame;
    for (const rg::SurfacePoint& sp : points) {
        glm::dvec2 pixel = project(truth, deformed(model, geo, args, sp));
        if (noise > 0.0) pixel += glm::dvec2(gauss(rng), gauss(rng));
        keyFrame.matchings.push_back({glm::vec2(pixel), sp});
    }
    keyFrame.mvp = camera;
    keyFrame.mvp.model = math::toMat4(startAngles, startTranslation);
    keyFrame.eulerAngles = startAngles;
    keyFrame.translation = startTranslation;
    return keyFrame;
}

// Mean distance, in pixels, between the projections of the points under a fitted pose and arguments
// (seen by fittedCamera, the true camera when null) and their noise-free projections under the true
// ones.
inline double meanReprojectionGap(const mw::model::HModel& model, const rg::Geo& geo, const cn::scene::Mvp& camera,
                                  const std::vector<rg::SurfacePoint>& points, const std::vector<double>& trueArgs,
                                  const glm::mat4& trueModel, const std::vector<double>& fittedArgs,
                                  const glm::mat4& fittedModel, const cn::scene::Mvp* fittedCamera = nullptr) {
    if (points.empty()) return 0.0;
    cn::scene::Mvp truth = camera, fitted = fittedCamera != nullptr ? *fittedCamera : camera;
    truth.model = trueModel;
    fitted.model = fittedModel;
    double sum = 0.0;
    for (const rg::SurfacePoint& sp : points)
        sum += glm::distance(project(truth, deformed(model, geo, trueArgs, sp)),
                             project(fitted, deformed(model, geo, fittedArgs, sp)));
    return sum / static_cast<double>(points.size());
}

}  // namespace face_test

/*
 * Estimates how much larger a given head is than the face model's neutral head. detectScale
 * samples evenly spaced vertices and builds a linear least-squares system. The first unknown of
 * that system is the scale, and the other unknowns absorb the modifiers' shape directions at zero
 * arguments. It solves the normal equations of that system. When the samples would read past
 * either head or the modifiers, when the system is singular, or when the scale is not finite, it
 * returns the ratio of the two bounding-box diagonals.
 */
#include "plugin/mw/tm/head_scale.h"

#include <cmath>
#include <vector>

#include <Eigen/Dense>
#include <glm/geometric.hpp>

#include "face_core/model/face_model.h"
#include "geo_processing/placement.h"
#include "rigged_geo/geo.h"

namespace mw::tm {

namespace {

float bboxDiagonal(const rg::Geo& geo) {
    const auto box = geo_processing::scene::calculateBbox(geo);
    return glm::length(box.second - box.first);
}

}  // namespace

float detectScale(const mw::FaceModel& model, const rg::Geo& geo, std::size_t samples) {
    const rg::Geo& neutral = model.geo();
    const mw::model::LKModel& mods = model.faceMods().model;
    // For example, 6000 points and 333 samples give stride 18, so vertices 0, 18, …, 5976 are
    // read. Zero samples give stride 0, and fits below is then false.
    const std::size_t stride = samples ? geo.pointsCount() / samples : 0;
    const std::size_t args = mods.argsCount();
    const std::size_t lastIndex = stride * (samples ? samples - 1 : 0);
    // Read nothing outside either head or the modifiers.
    const bool fits = samples > 0 && lastIndex < geo.pointsCount() && lastIndex < neutral.pointsCount() &&
                      lastIndex < mods.verticesCount();
    if (fits) {
        // Each sample gives three rows, one per axis. Column 0 holds the neutral coordinate and
        // columns 1..args hold the modifiers' gradients, so x(0) is the scale and the remaining
        // unknowns are the scale times each argument.
        Eigen::MatrixXf a(3 * samples, args + 1);
        Eigen::VectorXf b(3 * samples);
        // The gradients are taken at the all-zero argument vector, so each column is a modifier's
        // derivative at vertex v for the neutral shape.
        const std::vector<double> zeros(args, 0.0);
        for (std::size_t k = 0; k < samples; ++k) {
            const std::size_t v = k * stride;
            const glm::vec3& n = neutral.point(v);
            const glm::vec3& g = geo.point(v);
            const std::vector<glm::dvec3> grad = mods.grad(zeros, v);
            for (int c = 0; c < 3; ++c) {
                const Eigen::Index row = static_cast<Eigen::Index>(3 * k + c);
                a(row, 0) = n[c];
                for (std::size_t j = 0; j < args; ++j)
                    a(row, static_cast<Eigen::Index>(j + 1)) = static_cast<float>(grad[j][c]);
                b(row) = g[c];
            }
        }
        // This is an (args+1) square system. The full-pivot LU tells a rank-deficient system apart
        // before solving, instead of returning a meaningless scale.
        const Eigen::MatrixXf normal = a.transpose() * a;
        const Eigen::FullPivLU<Eigen::MatrixXf> lu(normal);
        if (lu.isInvertible()) {
            const Eigen::VectorXf x = lu.solve(a.transpose() * b);
            if (std::isfinite(x(0))) return x(0);
        }
    }
    // This is the fallback. For example, a head whose bounding box has a diagonal twice as long as
    // the neutral head's gives 2.
    return bboxDiagonal(geo) / bboxDiagonal(neutral);
}

}  // namespace mw::tm

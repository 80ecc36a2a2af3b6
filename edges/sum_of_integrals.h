#pragma once

#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>

#include "edges/integral_kf.h"
#include "edges/integral_mesh.h"

namespace edges::details {

// The contour integral plus the keyframe edge-point integral, the latter only where it rests on
// enough points to mean something.
struct SumOfIntegrals {
    // The fewest counted keyframe points for the keyframe term to take part.
    static constexpr std::uint64_t MIN_KEYFRAME_SAMPLES = 100;

    SumOfIntegrals(const Mesh& mesh, const std::vector<EdgePoint>& points, const Mask2D& mask, double density)
        : meshIntegral(mesh, mask, density), kfIntegral(points, mask) {}

    void setGradient(const Gradient& gradient) {
        meshIntegral.setGradient(gradient);
        kfIntegral.setGradient(gradient);
    }

    // The contour mean (0 without samples) plus, with at least MIN_KEYFRAME_SAMPLES counted keyframe
    // points, their mean.
    double operator()(const glm::mat4& modelView, const glm::mat4& projection) const {
        double value = meshIntegral(modelView, projection);
        const auto [count, sum] = kfIntegral.calcSumAndCount(modelView, projection);
        if (count >= MIN_KEYFRAME_SAMPLES) value += sum / static_cast<double>(count);
        return value;
    }

    MeshBasedIntegralCalculator meshIntegral;
    KfBasedIntegralCalculator kfIntegral;
};

}  // namespace edges::details

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>

#include "edges/integral_kf.h"
#include "edges/integral_mesh.h"
#include "edges/partial_sum.h"

namespace edges::detail {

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

    // The same in parts that threads can take apart: the contour, then each chunk of keyframe points.
    // Combined, they give the value above to the last bit.
    std::size_t parts() const { return 1 + kfIntegral.chunkCount(); }
    PartialSum calcPart(std::size_t part, const glm::mat4& modelView, const glm::mat4& projection) const {
        if (part == 0) {
            const auto [sum, count] = meshIntegral.calcSumAndCount(modelView, projection);
            return {sum, count};
        }
        const auto [count, sum] = kfIntegral.calcChunkSumAndCount(part - 1, modelView, projection);
        return {sum, count};
    }
    double combine(const PartialSum* partials) const {
        double value = partials[0].count == 0 ? 0.0 : partials[0].sum / static_cast<double>(partials[0].count);
        std::uint64_t count = 0;
        double sum = 0.0;
        for (std::size_t part = 1; part < parts(); ++part) {
            count += partials[part].count;
            sum += partials[part].sum;
        }
        if (count >= MIN_KEYFRAME_SAMPLES) value += sum / static_cast<double>(count);
        return value;
    }

    MeshBasedIntegralCalculator meshIntegral;
    KfBasedIntegralCalculator kfIntegral;
};

}  // namespace edges::detail

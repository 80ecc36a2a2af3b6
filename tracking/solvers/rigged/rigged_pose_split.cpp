/*
 * Validates rigged-pose solver input and converts a pose between its pair form, the flat parameter
 * vector and the free/fixed split the solver works on. createSplittedParams and mergeParams are
 * the steps around a solve: free values go to the solver, and the flags interleave them with the
 * fixed values again. Also reads the pair form from text.
 */
#include "tracking/solvers/rigged/rigged_pose_split.h"

#include "math/geometry.h"
#include "tracking/solvers/rigged/rigged_params.h"

#include <string>

namespace rg {
namespace detail {

void checkRiggedPoseInput(const SceneHolder& holder, const std::vector<bool>& fixedFlags,
                          const std::vector<SurfacePoint>& surfacePoints, size_t imagePointsCount,
                          const DecomposedTransforms& transforms) {
    const size_t bones = holder.getBonesCount();
    // One pair for the global transform plus one per bone.
    if (transforms.size() != bones + 1) {
        throw RiggedPoseException("expected " + std::to_string(bones + 1) + " transforms, got " +
                                  std::to_string(transforms.size()));
    }
    if (!fixedFlags.empty() && fixedFlags.size() != detail::calcParamCount(bones)) {
        throw RiggedPoseException("expected " + std::to_string(detail::calcParamCount(bones)) + " fixed flags, got " +
                                  std::to_string(fixedFlags.size()));
    }
    if (surfacePoints.size() < imagePointsCount) {
        throw RiggedPoseException("fewer surface points than image points");
    }
    // Each surface point names three geometry point indices, and every one must exist.
    const size_t points = holder.riggedGeo().pointsCount();
    for (const SurfacePoint& sp : surfacePoints) {
        for (size_t k = 0; k < 3; ++k) {
            if (sp.pointIdx[k] >= points) {
                throw RiggedPoseException("surface point outside the geometry");
            }
        }
    }
}

SplittedParams createSplittedParams(const SceneHolder& holder, const std::vector<SurfacePoint>& surfacePoints,
                                    const DecomposedTransforms& transforms, const std::vector<bool>& fixedFlags) {
    const size_t n = holder.getBonesCount();
    SplittedParams split;
    split.fixedFlags.assign(detail::calcParamCount(n), false);
    // affected is indexed by bone, so transform j uses entry j − 1; the global transform is never
    // forced fixed.
    const std::vector<bool> affected = getAffectedBones(surfacePoints, holder.riggedGeo());
    for (size_t j = 0; j <= n; ++j) {
        const std::pair<glm::vec3, glm::vec3>& t = transforms[j];
        const double values[6] = {t.first.x, t.first.y, t.first.z, t.second.x, t.second.y, t.second.z};
        const bool forced = j > 0 && !affected[j - 1];
        for (size_t c = 0; c < 6; ++c) {
            const size_t i = 6 * j + c;
            // Empty flags leave a parameter free unless its whole bone is forced.
            const bool flag = forced || (!fixedFlags.empty() && fixedFlags[i]);
            split.fixedFlags[i] = flag;
            (flag ? split.fixedValues : split.freeParams).push_back(values[c]);
        }
    }
    return split;
}

std::vector<double> mergeParams(const SplittedParams& split) {
    std::vector<double> full;
    detail::mergeParams(split.freeParams, split.fixedValues, split.fixedFlags, full, nullptr, nullptr);
    return full;
}

DecomposedTransforms paramsToDecomposedTransformations(const std::vector<double>& full) {
    DecomposedTransforms out;
    out.reserve(full.size() / 6);
    // Values are narrowed to float; a trailing partial group is dropped.
    for (size_t k = 0; k + 6 <= full.size(); k += 6) {
        out.emplace_back(glm::vec3(float(full[k]), float(full[k + 1]), float(full[k + 2])),
                         glm::vec3(float(full[k + 3]), float(full[k + 4]), float(full[k + 5])));
    }
    return out;
}

std::vector<double> decomposedTransformationsToParams(const DecomposedTransforms& transforms,
                                                      const std::vector<bool>& fixedFlags) {
    std::vector<double> out;
    for (size_t j = 0; j < transforms.size(); ++j) {
        const std::pair<glm::vec3, glm::vec3>& t = transforms[j];
        const float values[6] = {t.first.x, t.first.y, t.first.z, t.second.x, t.second.y, t.second.z};
        for (size_t c = 0; c < 6; ++c) {
            const size_t i = 6 * j + c;
            // Indices past the flags count as free, so empty flags return every value.
            if (i >= fixedFlags.size() || !fixedFlags[i]) {
                out.push_back(values[c]);
            }
        }
    }
    return out;
}

DecomposedTransforms matsToDecomposed(const glm::mat4& global, const std::vector<glm::mat4>& bones) {
    DecomposedTransforms out;
    out.reserve(bones.size() + 1);
    // The global transform goes first, matching the parameter layout.
    out.push_back(math::toEulerAnglesAndTranslation(global));
    for (const glm::mat4& m : bones) {
        out.push_back(math::toEulerAnglesAndTranslation(m));
    }
    return out;
}

}  // namespace detail

std::istream& operator>>(std::istream& is, DecomposedTransforms& transforms) {
    transforms.clear();
    std::vector<float> values;
    float v;
    // Reads floats until one cannot be extracted.
    while (is >> v) {
        values.push_back(v);
    }
    if (values.size() % 6 != 0) {
        // Incomplete last group: the vector stays empty, as it was cleared above.
        is.setstate(std::ios::failbit);
        return is;
    }
    for (size_t k = 0; k < values.size(); k += 6) {
        transforms.emplace_back(glm::vec3(values[k], values[k + 1], values[k + 2]),
                                glm::vec3(values[k + 3], values[k + 4], values[k + 5]));
    }
    return is;
}

}  // namespace rg

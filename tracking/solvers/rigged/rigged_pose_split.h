#pragma once

#include "rigged_geo/geo.h"
#include "rigged_geo/rigged/scene_holder.h"
#include "utils/base_exception.h"

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <cstddef>
#include <istream>
#include <utility>
#include <vector>

namespace rg {

// (Euler angles in radians, translation) per transform: the global transform first, then one per bone in
// bone-index order. Pair k holds parameters 6k to 6k + 5 of the rigged-pose parameter vector.
using DecomposedTransforms = std::vector<std::pair<glm::vec3, glm::vec3>>;

// Input to a rigged-pose solve that does not fit the scene holder.
class RiggedPoseException : public utils::BaseException {
public:
    using utils::BaseException::BaseException;
};

namespace detail {

// A rigged pose split for the solver: the free values are the solver's parameter vector.
struct SplittedParams {
    std::vector<bool> fixedFlags;     // 6 x (bone count + 1), true = fixed
    std::vector<double> freeParams;   // increasing full index
    std::vector<double> fixedValues;  // increasing full index
};

// Throws RiggedPoseException unless the transforms hold one pair per transform, the flags are empty or one
// per parameter, every surface point lies on the geometry and there are at least as many surface points as
// image points.
void checkRiggedPoseInput(const SceneHolder& holder, const std::vector<bool>& fixedFlags,
                          const std::vector<SurfacePoint>& surfacePoints, size_t imagePointsCount,
                          const DecomposedTransforms& transforms);

// Splits a pose; on top of the given flags, all six parameters of every bone that moves none of the surface
// points (and is no ancestor of one that does) are fixed. Empty flags leave every parameter free.
SplittedParams createSplittedParams(const SceneHolder& holder, const std::vector<SurfacePoint>& surfacePoints,
                                    const DecomposedTransforms& transforms, const std::vector<bool>& fixedFlags);

std::vector<double> mergeParams(const SplittedParams& split);
DecomposedTransforms paramsToDecomposedTransformations(const std::vector<double>& full);
// The values of the free parameters only.
std::vector<double> decomposedTransformationsToParams(const DecomposedTransforms& transforms,
                                                      const std::vector<bool>& fixedFlags);
DecomposedTransforms matsToDecomposed(const glm::mat4& global, const std::vector<glm::mat4>& bones);

}  // namespace detail

// Text form: floats separated by white space, six per transform. A count that is not a multiple of six
// leaves the vector empty and the stream failed.
std::istream& operator>>(std::istream& is, DecomposedTransforms& transforms);

}  // namespace rg

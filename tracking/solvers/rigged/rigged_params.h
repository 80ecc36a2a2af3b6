#pragma once

#include "rigged_geo/rigged/bones_tree.h"
#include "rigged_geo/rigged/rigged_geo.h"

#include <glm/mat4x4.hpp>

#include <cstddef>
#include <vector>

// A rigged pose as a flat vector of doubles: six per transform, the global transform first, then one group
// per bone in bone-index order. In each group: Euler angles about x, y, z (radians, the rotation
// Rz·Ry·Rx) then the translation. The global group acts on top of the scene holder's initial global
// transform; a bone group is the bone's complete local transform.
namespace rg {
namespace detail {

using ParamsIt = std::vector<double>::const_iterator;

size_t calcParamCount(size_t bonesCount);

// The fixed flags of a pose of bonesCount bones: empty flags leave every parameter free.
std::vector<bool> flagsOrAllFree(const std::vector<bool>& flags, size_t bonesCount);

// Translation · rotation of six parameters, evaluated in single precision and widened.
glm::dmat4 paramsToMatrix(ParamsIt first);
std::vector<glm::dmat4> paramsToMatrices(ParamsIt begin, ParamsIt end);

// Fills full from the free and the fixed values by the flags (true = fixed). freeIndices receives the full
// index of every free parameter, fullToFree the free index of every parameter (the largest size_t for a
// fixed one); either may be null.
void mergeParams(const std::vector<double>& freeParams, const std::vector<double>& fixedValues,
                 const std::vector<bool>& fixedFlags, std::vector<double>& full, std::vector<size_t>* freeIndices,
                 std::vector<size_t>* fullToFree);

// inverse(global of an ancestor bone) · global of one of its descendants.
struct SavedTransform {
    size_t boneIdx;
    glm::dmat4 relativeTransform;
};

// Entry b lists every descendant of bone b in the forest, depth-first pre-order.
std::vector<std::vector<SavedTransform>> buildSavedTransforms(const std::vector<BonesTree>& forest,
                                                              const std::vector<glm::dmat4>& globals);

}  // namespace detail

// The bone global transforms after bone boneIdx alone takes the local transform local: only the bone and
// its descendants change, each by one product with its saved relative transform.
void restoreTransformBoneChanged(const detail::BoneTransforms<double>& transforms,
                                 const std::vector<std::vector<detail::SavedTransform>>& saved, const glm::dmat4& local,
                                 size_t boneIdx, std::vector<glm::dmat4>& out);

}  // namespace rg

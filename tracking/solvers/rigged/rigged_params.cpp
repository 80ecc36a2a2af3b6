/*
 * Converts between the flat rigged-pose parameter vector and matrices, and merges free and fixed
 * values into that vector. It also builds, per bone, the global transforms of its descendants
 * relative to it, so restoreTransformBoneChanged can update a subtree after one bone's local
 * transform changes without walking the tree again.
 */
#include "tracking/solvers/rigged/rigged_params.h"

#include <glm/matrix.hpp>

#include <cmath>
#include <limits>

namespace rg {
namespace detail {

// One six-value group per bone plus the global group; e.g. 2 bones give 18.
size_t calcParamCount(size_t bonesCount) { return 6 * bonesCount + 6; }

std::vector<bool> flagsOrAllFree(const std::vector<bool>& flags, size_t bonesCount) {
    return flags.empty() ? std::vector<bool>(calcParamCount(bonesCount), false) : flags;
}

glm::dmat4 paramsToMatrix(ParamsIt first) {
    const float rx = float(first[0]), ry = float(first[1]), rz = float(first[2]);
    // Half-angle sines and cosines for the quaternion of Rz·Ry·Rx.
    const float cx = std::cos(rx * 0.5f), sx = std::sin(rx * 0.5f);
    const float cy = std::cos(ry * 0.5f), sy = std::sin(ry * 0.5f);
    const float cz = std::cos(rz * 0.5f), sz = std::sin(rz * 0.5f);
    const float w = cx * cy * cz + sx * sy * sz;
    const float x = sx * cy * cz - cx * sy * sz;
    const float y = cx * sy * cz + sx * cy * sz;
    const float z = cx * cy * sz - sx * sy * cz;

    glm::mat4 m(1.0f);
    // glm matrices are column-major, so m[c][r] is column c, row r; these nine entries are the
    // rotation of the unit quaternion (w, x, y, z).
    m[0][0] = 1.0f - 2.0f * (y * y + z * z);
    m[0][1] = 2.0f * (x * y + w * z);
    m[0][2] = 2.0f * (x * z - w * y);
    m[1][0] = 2.0f * (x * y - w * z);
    m[1][1] = 1.0f - 2.0f * (x * x + z * z);
    m[1][2] = 2.0f * (y * z + w * x);
    m[2][0] = 2.0f * (x * z + w * y);
    m[2][1] = 2.0f * (y * z - w * x);
    m[2][2] = 1.0f - 2.0f * (x * x + y * y);
    // The translation goes in column 3, so the result is translation · rotation.
    m[3] = glm::vec4(float(first[3]), float(first[4]), float(first[5]), 1.0f);
    return glm::dmat4(m);
}

std::vector<glm::dmat4> paramsToMatrices(ParamsIt begin, ParamsIt end) {
    std::vector<glm::dmat4> out;
    out.reserve(size_t(end - begin) / 6);
    // A trailing group of fewer than six values is ignored.
    for (ParamsIt it = begin; end - it >= 6; it += 6) {
        out.push_back(paramsToMatrix(it));
    }
    return out;
}

void mergeParams(const std::vector<double>& freeParams, const std::vector<double>& fixedValues,
                 const std::vector<bool>& fixedFlags, std::vector<double>& full, std::vector<size_t>* freeIndices,
                 std::vector<size_t>* fullToFree) {
    full.resize(fixedFlags.size());
    if (freeIndices) {
        freeIndices->clear();
        freeIndices->reserve(freeParams.size());
    }
    if (fullToFree) {
        fullToFree->assign(fixedFlags.size(), std::numeric_limits<size_t>::max());
    }
    // Both lists are consumed in full-index order. Example: flags F,T,F, free a,b and fixed c give
    // full a,c,b, freeIndices 0,2 and fullToFree 0, max, 1.
    size_t freeCursor = 0, fixedCursor = 0;
    for (size_t i = 0; i < fixedFlags.size(); ++i) {
        if (fixedFlags[i]) {
            full[i] = fixedValues[fixedCursor++];
        } else {
            full[i] = freeParams[freeCursor];
            if (freeIndices) {
                freeIndices->push_back(i);
            }
            if (fullToFree) {
                (*fullToFree)[i] = freeCursor;
            }
            ++freeCursor;
        }
    }
}

namespace {

void collectDescendants(const BonesTree& tree, std::vector<size_t>& path, std::vector<std::vector<size_t>>& lists) {
    const size_t b = tree.boneIdx();
    // path holds the ancestors of the current bone, so each bone joins every ancestor's list when
    // first reached, giving pre-order.
    for (size_t ancestor : path) {
        lists[ancestor].push_back(b);
    }
    path.push_back(b);
    for (size_t i = 0; i < tree.childrenCount(); ++i) {
        collectDescendants(tree.child(i), path, lists);
    }
    path.pop_back();
}

}  // namespace

std::vector<std::vector<SavedTransform>> buildSavedTransforms(const std::vector<BonesTree>& forest,
                                                              const std::vector<glm::dmat4>& globals) {
    std::vector<std::vector<size_t>> descendants(globals.size());
    std::vector<size_t> path;
    for (const BonesTree& tree : forest) {
        collectDescendants(tree, path, descendants);
    }
    std::vector<std::vector<SavedTransform>> table(globals.size());
    for (size_t a = 0; a < globals.size(); ++a) {
        // Leaf bones keep an empty entry and need no inverse.
        if (descendants[a].empty()) {
            continue;
        }
        const glm::dmat4 inv = glm::inverse(globals[a]);
        table[a].reserve(descendants[a].size());
        for (size_t d : descendants[a]) {
            table[a].push_back({d, inv * globals[d]});
        }
    }
    return table;
}

}  // namespace detail

void restoreTransformBoneChanged(const detail::BoneTransforms<double>& transforms,
                                 const std::vector<std::vector<detail::SavedTransform>>& saved, const glm::dmat4& local,
                                 size_t boneIdx, std::vector<glm::dmat4>& out) {
    out = transforms.global;
    // The bone's new global is its parent's global times the new local; each descendant keeps its
    // pose relative to the bone, so saved must come from the same globals as transforms.
    out[boneIdx] = transforms.globalParent[boneIdx] * local;
    for (const detail::SavedTransform& s : saved[boneIdx]) {
        out[s.boneIdx] = out[boneIdx] * s.relativeTransform;
    }
}

}  // namespace rg

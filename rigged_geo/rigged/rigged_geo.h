#pragma once

#include "rigged_geo/geo.h"
#include "rigged_geo/rigged/bone.h"
#include "rigged_geo/rigged/bones_tree.h"
#include "rigged_geo/rigged/geo_node.h"
#include "utils/base_exception.h"

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace rg {

// Bone data that does not fit the geometry it is meant to skin.
class RiggedGeoException : public utils::BaseException {
public:
    using utils::BaseException::BaseException;
};

namespace detail {

bool allFinite(const glm::mat4& m);

// Per bone: its global transform and the global transform of its parent node.
template <typename T>
struct BoneTransforms {
    explicit BoneTransforms(size_t bonesCount)
        : global(bonesCount, glm::tmat4x4<T>(T(1))), globalParent(bonesCount, glm::tmat4x4<T>(T(1))) {}

    std::vector<glm::tmat4x4<T>> global;
    std::vector<glm::tmat4x4<T>> globalParent;
};

// Bind-pose data of the skinning. All vectors are empty when the rigged geometry has no bones.
struct Untransformed {
    struct BoneAffection {
        float weight;
        size_t boneIdx;
        glm::mat4 weightedOffset;  // the bone's offset matrix for the point's mesh, times the weight
    };

    std::vector<glm::vec3> points;                       // by geometry-wide point index
    std::vector<glm::vec3> normals;                      // mesh after mesh, meshes without normals contributing none
    std::vector<size_t> pointNormalsEnd;                 // per point, end of its run in pointNormals
    std::vector<size_t> pointNormals;                    // indices into normals, grouped by owning point
    std::vector<std::vector<BoneAffection>> affections;  // per point, ordered by bone, mesh, list position

    void applyScale(float s);
};

// What a rigged geometry's copies share until one of them changes it: the bind data, the bones
// and the node tree, which posing never touches.
struct Rig {
    Untransformed untransformed;
    std::vector<Bone> bones;
    std::map<std::string, size_t> boneNameToIdx;
    GeoNode nodesTree{std::string(), glm::mat4(1.0f)};
    std::vector<BonesTree> bonesForest;
};

template <typename T>
void processNode(const GeoNode& node, BoneTransforms<T>& transforms, glm::tmat4x4<T> parent,
                 const std::vector<glm::tmat4x4<T>>& localTransforms,
                 const std::map<std::string, size_t>& boneNameToIdx) {
    glm::tmat4x4<T> current;
    const auto it = boneNameToIdx.find(node.name());
    if (it != boneNameToIdx.end() && it->second < localTransforms.size()) {
        // A bone node's own transform is replaced by the bone's local transform.
        const size_t b = it->second;
        transforms.globalParent[b] = parent;
        current = parent * localTransforms[b];
        transforms.global[b] = current;
    } else {
        current = parent * glm::tmat4x4<T>(node.transform());
    }
    for (size_t i = 0; i < node.childrenCount(); ++i) {
        processNode(node.child(i), transforms, current, localTransforms, boneNameToIdx);
    }
}

template <typename T>
BoneTransforms<T> calculateGlobalTransforms(const GeoNode& root, const std::vector<glm::tmat4x4<T>>& localTransforms,
                                            const std::map<std::string, size_t>& boneNameToIdx) {
    BoneTransforms<T> transforms(localTransforms.size());
    processNode(root, transforms, glm::tmat4x4<T>(T(1)), localTransforms, boneNameToIdx);
    return transforms;
}

// Linear blend of the influences; weights are used as stored, never normalised.
template <typename T>
glm::tmat4x4<T> getPointTransform(const std::vector<glm::tmat4x4<T>>& globalTransforms,
                                  const std::vector<Untransformed::BoneAffection>& affections) {
    if (affections.empty()) {
        return glm::tmat4x4<T>(T(1));
    }
    glm::tmat4x4<T> sum(T(0));
    for (const Untransformed::BoneAffection& a : affections) {
        sum += globalTransforms[a.boneIdx] * glm::tmat4x4<T>(a.weightedOffset);
    }
    sum[3][3] = T(1);
    return sum;
}

}  // namespace detail

// Skinned geometry: bind geometry, bones, node tree and one local transform per bone. The posed geometry
// and the bone global transforms are caches brought up to date lazily by the const reads that need them,
// so one object is used by one thread at a time. Copies share the bind data, bones and node tree
// (detail::Rig) until one of them scales or simplifies its own: a scene read once and posed by many
// holders is held once.
class RiggedGeo {
public:
    // With posed set, geo is taken to be already posed by localTransforms and is turned into the bind pose.
    RiggedGeo(Geo geo, const std::vector<Bone>& bones, GeoNode nodesTree, const std::vector<glm::mat4>& localTransforms,
              bool posed);
    RiggedGeo(const RiggedGeo& other);
    RiggedGeo(RiggedGeo&& other) noexcept;
    RiggedGeo& operator=(const RiggedGeo& other);
    RiggedGeo& operator=(RiggedGeo&& other) noexcept;
    ~RiggedGeo();

    void swap(RiggedGeo& other) noexcept;

    // Bone and point indices out of range make the accessors below throw std::out_of_range.
    bool changed() const { return m_changed; }
    const std::vector<glm::mat4>& localTransforms() const { return m_localTransforms; }
    const glm::mat4& localTransform(size_t boneIdx) const { return m_localTransforms.at(boneIdx); }
    const std::vector<Bone>& getBones() const { return m_rig->bones; }
    const GeoNode& getNodesTree() const { return m_rig->nodesTree; }
    const std::vector<BonesTree>& bonesForest() const { return m_rig->bonesForest; }
    const std::map<std::string, size_t>& boneNameToIdx() const { return m_rig->boneNameToIdx; }
    size_t bonesCount() const { return m_rig->bones.size(); }
    size_t pointsCount() const { return m_geo.pointsCount(); }
    // The bind data of the skinning; empty without bones.
    const detail::Untransformed& untransformed() const { return m_rig->untransformed; }
    const std::string& boneName(size_t boneIdx) const { return m_rig->bones.at(boneIdx).name; }

    const Geo& transformed() const;
    const glm::mat4& globalTransform(size_t boneIdx) const;
    const glm::mat4& globalParentTransform(size_t boneIdx) const;

    void setLocalTransform(size_t boneIdx, const glm::mat4& transform);

    // Throws std::out_of_range when no bone carries the name.
    size_t boneIdx(const std::string& name) const;
    bool boneExists(const std::string& name) const;

    size_t pointBoneAffectionsCount(size_t point) const;
    PointBoneAffection pointBoneAffection(size_t point, size_t k) const;

    void applyScale(float s);
    void optimizeNodesTree();

    // The skinned position of one geometry-wide point under the given bone global transforms, each
    // coordinate rounded to single precision.
    template <typename T>
    glm::tvec3<T> transformedPoint(size_t point, const std::vector<glm::tmat4x4<T>>& globalTransforms) const {
        if (m_rig->bones.empty()) {
            return glm::tvec3<T>(m_geo.point(point));
        }
        const detail::Untransformed& u = m_rig->untransformed;
        const glm::tmat4x4<T> m = detail::getPointTransform(globalTransforms, u.affections[point]);
        const glm::tvec4<T> p = m * glm::tvec4<T>(glm::tvec3<T>(u.points[point]), T(1));
        return glm::tvec3<T>(T(float(p.x)), T(float(p.y)), T(float(p.z)));
    }

    // Whether the two hold one and the same bind data, bones and node tree.
    bool sharesRigWith(const RiggedGeo& other) const { return m_rig == other.m_rig; }

    void recalculateTransformsIfRequired() const;
    void recalculateGlobalTransforms() const;
    void doReacalculateGeo(bool invert) const;

private:
    RiggedGeo();
    // A copy of the rig for a change, which then replaces the rig: the rig in hand is never written, even
    // when this object seems to hold it alone, since the copy released last, on another thread, may have
    // read it just before, and nothing orders those reads before these writes.
    std::shared_ptr<detail::Rig> rigToChange() const;

    mutable Geo m_geo;
    mutable detail::BoneTransforms<float> m_boneTransforms;
    mutable bool m_changed;
    std::vector<glm::mat4> m_localTransforms;
    std::shared_ptr<const detail::Rig> m_rig;  // shared by copies and never written: a change replaces it
};

void swap(RiggedGeo& a, RiggedGeo& b) noexcept;

// Node-tree simplification; neither removes or merges a bone node.
// A chain of single-child non-bone nodes becomes one node with the top node's name and the chain's product.
void collapseNonBoneNodes(const std::map<std::string, size_t>& boneNameToIdx, GeoNode& node);
// Drops non-bone leaves; a non-bone node whose children all go stays, as a leaf. The root always stays.
void removeNonBoneLeaves(const std::map<std::string, size_t>& boneNameToIdx, GeoNode& node);

// One flag per bone: set when the bone moves a face point of one of the surface points, or is an ancestor
// of such a bone. Surface-point indices outside the geometry are ignored.
std::vector<bool> getAffectedBones(const std::vector<SurfacePoint>& points, const RiggedGeo& rigged);
bool getAffectedBonesRec(const BonesTree& tree, std::vector<bool>& flags);

}  // namespace rg

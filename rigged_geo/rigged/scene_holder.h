#pragma once

#include "rigged_geo/geo.h"
#include "rigged_geo/rigged/rigged_geo.h"

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace rg {

// A rigged geometry placed in the scene. A bone lands in the scene at
// current global · initial global · (its global transform in the rigged geometry). The cached geometry
// carries the initial global transform only; the current one is applied by whoever draws or solves.
// Const reads may recalculate, so one holder is used from one thread at a time.
class SceneHolder {
public:
    SceneHolder(RiggedGeo rigged, const glm::mat4& initialGlobalTransform);
    SceneHolder(const SceneHolder& other);
    SceneHolder(SceneHolder&& other) noexcept;
    SceneHolder& operator=(const SceneHolder& other);
    SceneHolder& operator=(SceneHolder&& other) noexcept;
    ~SceneHolder();

    void swap(SceneHolder& other) noexcept;

    const RiggedGeo& riggedGeo() const { return m_riggedGeo; }

    const glm::mat4& getGlobalTransform() const { return m_globalTransform; }
    void setGlobalTransform(const glm::mat4& transform) { m_globalTransform = transform; }
    const glm::mat4& getInitialGlobalTransform() const { return m_initialGlobalTransform; }

    size_t getBonesCount() const { return m_riggedGeo.bonesCount(); }
    const std::string& getBoneName(size_t boneIdx) const { return m_riggedGeo.boneName(boneIdx); }
    const std::vector<BonesTree>& getBonesForest() const { return m_riggedGeo.bonesForest(); }
    const std::vector<glm::mat4>& getBoneLocalTransforms() const { return m_riggedGeo.localTransforms(); }
    const glm::mat4& getBoneLocalTransform(size_t boneIdx) const { return m_riggedGeo.localTransform(boneIdx); }
    const glm::mat4& getInitialBoneLocalTransform(size_t boneIdx) const {
        return m_initialBoneLocalTransforms.at(boneIdx);
    }

    void setBoneTransformation(size_t boneIdx, const glm::mat4& local);

    // Scene-space transforms of a bone and of its parent node.
    glm::mat4 getBoneGlobalTransform(size_t boneIdx) const;
    glm::mat4 getBoneParentTransform(size_t boneIdx) const;

    // Sets the bone's local transform so that its scene-space transform becomes target. Throws
    // RiggedGeoException, leaving the bone as it was, when the bone's parent transform in the scene cannot be
    // inverted or the result is not finite.
    void moveBoneTo(const glm::mat4& target, size_t boneIdx);

    // The posed geometry placed by the initial global transform; always matches the current bone transforms.
    const Geo& transformedGeo() const;
    void updateTransformedGeo() const;

    bool empty() const;

private:
    RiggedGeo m_riggedGeo;
    mutable Geo m_transformedGeo;
    glm::mat4 m_globalTransform;
    glm::mat4 m_initialGlobalTransform;
    std::vector<glm::mat4> m_initialBoneLocalTransforms;
    // Set by the bone setters; the cache is rebuilt on the next read. Tracked here rather than through the
    // rigged geometry's own flag, which other const reads clear.
    mutable bool m_cacheStale = true;
};

enum class PaintingMode { TWO_COLORS = 0, DEPTH_RAINBOW = 1, RAINBOW = 2 };

// One RGB colour per geometry-wide point, blended from per-bone colours by the skin weights.
std::vector<glm::vec3> generateAffectionsBasedColors(const RiggedGeo& rigged, PaintingMode mode,
                                                     const glm::vec3& firstColor, const glm::vec3& secondColor);

}  // namespace rg

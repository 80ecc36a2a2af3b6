/*
 * Places one posed copy of a rigged geometry in the scene. Bone edits go to the rigged geometry.
 * The posed geometry, moved by the initial global transform, is cached and rebuilt on the first
 * read after a change. Bone transforms are reported with the current and initial global transforms
 * applied, and point colours blend per-bone colours, chosen by bone depth or index, with each
 * point's weights.
 */
#include "rigged_geo/rigged/scene_holder.h"

#include <glm/matrix.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace rg {

// The initial bone local transforms are a snapshot taken from the rigged geometry, and the cache
// is filled at once.
SceneHolder::SceneHolder(RiggedGeo rigged, const glm::mat4& initialGlobalTransform)
    : m_riggedGeo(std::move(rigged)),
      m_globalTransform(1.0f),
      m_initialGlobalTransform(initialGlobalTransform),
      m_initialBoneLocalTransforms(m_riggedGeo.localTransforms()) {
    updateTransformedGeo();
}

SceneHolder::SceneHolder(const SceneHolder& other) = default;

SceneHolder::SceneHolder(SceneHolder&& other) noexcept
    : m_riggedGeo(std::move(other.m_riggedGeo)),
      m_transformedGeo(std::move(other.m_transformedGeo)),
      m_globalTransform(other.m_globalTransform),
      m_initialGlobalTransform(other.m_initialGlobalTransform),
      m_initialBoneLocalTransforms(std::move(other.m_initialBoneLocalTransforms)),
      m_cacheStale(other.m_cacheStale) {
    // The source keeps an empty rigged geometry; its empty cache is then up to date.
    other.m_cacheStale = false;
}

SceneHolder& SceneHolder::operator=(const SceneHolder& other) {
    SceneHolder copy(other);
    swap(copy);
    return *this;
}

SceneHolder& SceneHolder::operator=(SceneHolder&& other) noexcept {
    swap(other);
    return *this;
}

SceneHolder::~SceneHolder() = default;

void SceneHolder::swap(SceneHolder& other) noexcept {
    using std::swap;
    m_riggedGeo.swap(other.m_riggedGeo);
    swap(m_transformedGeo, other.m_transformedGeo);
    swap(m_globalTransform, other.m_globalTransform);
    swap(m_initialGlobalTransform, other.m_initialGlobalTransform);
    swap(m_initialBoneLocalTransforms, other.m_initialBoneLocalTransforms);
    swap(m_cacheStale, other.m_cacheStale);
}

// changed() stays set until the rigged geometry recomputes, so it also carries earlier changes
// that have not yet been read.
void SceneHolder::setBoneTransformation(size_t boneIdx, const glm::mat4& local) {
    m_riggedGeo.setLocalTransform(boneIdx, local);
    // An equal matrix leaves the rigged geometry unchanged and needs no rebuild.
    m_cacheStale = m_cacheStale || m_riggedGeo.changed();
}

// The rigged geometry recomputes its bone transforms first when a change is pending; the current
// global transform is applied outermost.
glm::mat4 SceneHolder::getBoneGlobalTransform(size_t boneIdx) const {
    return (m_globalTransform * m_initialGlobalTransform) * m_riggedGeo.globalTransform(boneIdx);
}

glm::mat4 SceneHolder::getBoneParentTransform(size_t boneIdx) const {
    return (m_globalTransform * m_initialGlobalTransform) * m_riggedGeo.globalParentTransform(boneIdx);
}

// Solves parent * local = target. For example, a parent translated by (0, 1, 0) and a target
// translated by (2, 1, 0) give a local translation by (2, 0, 0).
void SceneHolder::moveBoneTo(const glm::mat4& target, size_t boneIdx) {
    const glm::mat4 parent = getBoneParentTransform(boneIdx);
    const glm::mat4 local = glm::inverse(parent) * target;
    // Checked after the inverse is taken; a throw leaves the bone unchanged.
    if (glm::determinant(parent) == 0.0f || !detail::allFinite(local)) {
        throw RiggedGeoException("cannot move bone '" + getBoneName(boneIdx) + "': its parent transform is singular");
    }
    setBoneTransformation(boneIdx, local);
}

const Geo& SceneHolder::transformedGeo() const {
    if (m_cacheStale) {
        updateTransformedGeo();
    }
    return m_transformedGeo;
}

// Copies the whole posed geometry and applies only the initial global transform, not
// m_globalTransform.
void SceneHolder::updateTransformedGeo() const {
    m_transformedGeo = m_riggedGeo.transformed();
    transformInPlace(m_transformedGeo, m_initialGlobalTransform);
    m_cacheStale = false;
}

bool SceneHolder::empty() const { return m_riggedGeo.transformed().empty(); }

namespace {

// Roots get depth 1 and each level adds one, so depth 0 marks a bone in no tree: a root, its child
// and its grandchild get 1, 2 and 3.
void getBoneDepthsRec(const BonesTree& tree, size_t depth, std::vector<size_t>& depths) {
    depths[tree.boneIdx()] = depth + 1;
    for (size_t i = 0; i < tree.childrenCount(); ++i) {
        getBoneDepthsRec(tree.child(i), depth + 1, depths);
    }
}

struct Hsv {
    float h, s, v;
};

// Gives hue in degrees from 0 up to 360, with saturation and value as fractions. For example, (1,
// 0.5, 0) gives v = 1, delta = 1, s = 1 and h = 0.5 * 60 = 30.
Hsv toHsv(const glm::vec3& c) {
    const float v = std::max({c.r, c.g, c.b});
    const float m = std::min({c.r, c.g, c.b});
    const float delta = v - m;
    if (v == 0.0f) {
        return {0.0f, 0.0f, v};
    }
    const float s = delta / v;
    if (delta == 0.0f) {
        return {0.0f, s, v};  // grey: the hue is irrelevant
    }
    float h;
    if (c.r == v) {
        h = (c.g - c.b) * 60.0f / delta;
    } else if (c.g == v) {
        h = (c.b - c.r) * 60.0f / delta + 120.0f;
    } else {
        h = (c.r - c.g) * 60.0f / delta + 240.0f;
    }
    if (h < 0.0f) {
        h += 360.0f;
    }
    return {h, s, v};
}

// Rotates the hue by k * step degrees; one subtraction is enough because the callers' steps add at
// most 360. Sector 0, and sector 6 for a hue of exactly 360, take the default branch.
glm::vec3 getColor(const Hsv& base, float k, float step) {
    float h = base.h + k * step;
    if (h > 360.0f) {
        h -= 360.0f;
    }
    const float s = base.s;
    const float v = base.v;
    if (s == 0.0f) {
        return glm::vec3(v);
    }
    const float sector = std::floor(h / 60.0f);
    const float f = h / 60.0f - sector;
    const float p = v * (1.0f - s);
    const float q = v * (1.0f - s * f);
    const float t = v * (1.0f - s * (1.0f - f));
    switch (static_cast<int>(sector)) {
        case 1:
            return {q, v, p};
        case 2:
            return {p, v, t};
        case 3:
            return {p, q, v};
        case 4:
            return {t, p, v};
        case 5:
            return {v, p, q};
        default:
            return {v, t, p};
    }
}

}  // namespace

// Points with no influence keep firstColor, as does every point when there are no bones. Weights
// are used unnormalised, so sums other than 1 scale the colour.
std::vector<glm::vec3> generateAffectionsBasedColors(const RiggedGeo& rigged, PaintingMode mode,
                                                     const glm::vec3& firstColor, const glm::vec3& secondColor) {
    const size_t bonesCount = rigged.bonesCount();
    std::vector<size_t> depths(bonesCount, 0);
    for (const BonesTree& tree : rigged.bonesForest()) {
        getBoneDepthsRec(tree, 0, depths);
    }
    std::vector<glm::vec3> boneColors(bonesCount, glm::vec3(0.0f));
    if (bonesCount > 0) {
        const size_t maxDepth = *std::max_element(depths.begin(), depths.end());
        const Hsv base = toHsv(firstColor);
        for (size_t b = 0; b < bonesCount; ++b) {
            switch (mode) {
                case PaintingMode::TWO_COLORS:
                    // Roots, at depth 1, get secondColor, their children get firstColor, and so
                    // on; bones in no tree get firstColor.
                    boneColors[b] = depths[b] % 2 == 0 ? firstColor : secondColor;
                    break;
                // With maxDepth 3, depths 1, 2 and 3 shift the hue by 120, 240 and 360 degrees, so
                // the deepest bones return to the base hue.
                case PaintingMode::DEPTH_RAINBOW:
                    // Bones but no forest: every bone has depth 0 and keeps the first colour's hue.
                    boneColors[b] = getColor(base, float(depths[b]), maxDepth == 0 ? 0.0f : 360.0f / float(maxDepth));
                    break;
                case PaintingMode::RAINBOW:
                    // Bone b shifts the hue by b * 360 / bonesCount degrees, so 4 bones get 0, 90,
                    // 180 and 270.
                    boneColors[b] = getColor(base, float(b), 360.0f / float(bonesCount));
                    break;
            }
        }
    }
    // transformed() brings the posing up to date before the points are counted.
    const size_t pointsCount = rigged.transformed().pointsCount();
    std::vector<glm::vec3> colors(pointsCount, firstColor);
    if (bonesCount == 0) {
        return colors;
    }
    for (size_t p = 0; p < pointsCount; ++p) {
        const size_t count = rigged.pointBoneAffectionsCount(p);
        if (count == 0) {
            continue;
        }
        glm::vec3 c(0.0f);
        for (size_t k = 0; k < count; ++k) {
            const PointBoneAffection a = rigged.pointBoneAffection(p, k);
            c += a.weight * boneColors[a.boneIdx];
        }
        colors[p] = c;
    }
    return colors;
}

}  // namespace rg

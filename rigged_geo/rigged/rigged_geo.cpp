/*
 * Skins a geometry by its bones. The constructor checks the bone data and flattens the bind pose
 * into per-point influences and per-point runs of normals, which it keeps with the bones and node
 * tree in a rig that copies share. Setting a local transform only marks the object changed; a
 * later const read walks the node tree and rewrites the posed points and normals from the bind
 * data. Scaling and node-tree simplification change a copy of the rig, then install it.
 */
#include "rigged_geo/rigged/rigged_geo.h"

#include <glm/gtc/matrix_access.hpp>
#include <glm/matrix.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

namespace rg {

namespace {

// Normals a mesh contributes to the geometry-wide normal order, and how they are owned.
size_t meshNormalsCount(const Mesh& mesh) {
    return mesh.normalsAttribute() == AttributeType::NOT_PRESENTED ? 0 : mesh.normalsCount();
}

// One past the last flat vertex index of face f.
size_t faceEnd(const Mesh& mesh, size_t f) {
    // Faces lie back to back, so face f ends where face f + 1 starts and the last face ends at the
    // vertex count: faces starting at 0, 3 and 7 of 10 vertices give face 2 the vertices 7 to 9.
    return f + 1 < mesh.facesCount() ? mesh.flatVertexIdx(f + 1, 0) : mesh.verticesCount();
}

// Rejects bone data that buildUntransformed would index out of range: it reads mesh j, offset j
// and the point indices of every weighted mesh j.
void checkBones(const Geo& geo, const std::vector<Bone>& bones) {
    for (const Bone& bone : bones) {
        if (bone.weights.size() > geo.meshesCount()) {
            throw RiggedGeoException("bone '" + bone.name + "' has weights for more meshes than the geometry holds");
        }
        if (bone.offsets.size() < bone.weights.size()) {
            throw RiggedGeoException("bone '" + bone.name + "' has fewer offset matrices than weighted meshes");
        }
        for (size_t j = 0; j < bone.weights.size(); ++j) {
            const size_t count = geo.mesh(j).pointsCount();
            for (const auto& w : bone.weights[j]) {
                if (w.first >= count) {
                    throw RiggedGeoException("bone '" + bone.name + "' weights a point outside its mesh");
                }
            }
        }
    }
}

detail::Untransformed buildUntransformed(const Geo& geo, const std::vector<Bone>& bones) {
    detail::Untransformed u;
    if (bones.empty()) {
        return u;
    }
    const size_t pointsCount = geo.pointsCount();
    u.points.reserve(pointsCount);
    for (size_t m = 0; m < geo.meshesCount(); ++m) {
        const Mesh& mesh = geo.mesh(m);
        for (size_t p = 0; p < mesh.pointsCount(); ++p) {
            u.points.push_back(mesh.point(p));
        }
    }
    u.affections.resize(pointsCount);
    // There is one influence per weight entry, ordered by bone, mesh and entry. The offset is
    // premultiplied by the weight, so posing needs one product per influence.
    for (size_t i = 0; i < bones.size(); ++i) {
        const Bone& bone = bones[i];
        for (size_t j = 0; j < bone.weights.size(); ++j) {
            for (const auto& pw : bone.weights[j]) {
                const size_t q = geo.flatPointIdx(j, pw.first);
                u.affections[q].push_back({pw.second, i, bone.offsets[j] * pw.second});
            }
        }
    }

    // owned[q] lists the indices into u.normals of the normals that move with geometry-wide point
    // q; counter is the index of the current mesh's first normal.
    std::vector<std::vector<size_t>> owned(pointsCount);
    size_t counter = 0;
    for (size_t m = 0; m < geo.meshesCount(); ++m) {
        const Mesh& mesh = geo.mesh(m);
        const size_t base = geo.cumulativePointsCount(m);
        const size_t count = meshNormalsCount(mesh);
        for (size_t n = 0; n < count; ++n) {
            u.normals.push_back(mesh.normal(n));
        }
        // Arrays shorter than the mesh asks for leave the missing normals unowned rather than read past the end.
        if (mesh.normalsAttribute() == AttributeType::POINT_BASED) {
            const size_t owners = std::min(count, mesh.pointsCount());
            for (size_t p = 0; p < owners; ++p) {
                owned[base + p].push_back(counter + p);
            }
        } else if (mesh.normalsAttribute() == AttributeType::VERTEX_BASED) {
            // With vertex-based normals, normal v belongs to the point at vertex v of its face.
            // For example, a face starting at vertex 3 with points 5, 8 and 2 gives normals 3, 4
            // and 5 to those points.
            for (size_t f = 0; f < mesh.facesCount(); ++f) {
                const size_t begin = mesh.flatVertexIdx(f, 0);
                const size_t end = faceEnd(mesh, f);
                for (size_t v = begin; v < end && v < count; ++v) {
                    const size_t p = mesh.facePoint(f, v - begin);
                    if (p < mesh.pointsCount()) {
                        owned[base + p].push_back(counter + v);
                    }
                }
            }
        }
        counter += count;
    }
    // Flattens owned: point q's normals run in pointNormals from pointNormalsEnd[q - 1] (or from 0
    // when q = 0) up to pointNormalsEnd[q]. Runs {0}, {}, {1, 2} give pointNormals 0, 1, 2 and
    // ends 1, 1, 3.
    u.pointNormalsEnd.reserve(pointsCount);
    for (const auto& run : owned) {
        u.pointNormals.insert(u.pointNormals.end(), run.begin(), run.end());
        u.pointNormalsEnd.push_back(u.pointNormals.size());
    }
    return u;
}

// A uniform scale s of space leaves a transform's linear part alone and multiplies its translation
// by s; this function does exactly that and nothing more.
void scaleTranslation(glm::mat4& m, float s) {
    m[3][0] *= s;
    m[3][1] *= s;
    m[3][2] *= s;
}

void scaleNodeTree(GeoNode& node, float s) {
    scaleTranslation(node.transform(), s);
    for (size_t i = 0; i < node.childrenCount(); ++i) {
        scaleNodeTree(node.child(i), s);
    }
}

bool isBone(const std::map<std::string, size_t>& boneNameToIdx, const GeoNode& node) {
    return boneNameToIdx.count(node.name()) != 0;
}

// A blend whose linear part has collapsed (weights summing to zero) cannot be undone.
bool invertible(const glm::mat4& m) {
    // The threshold follows the largest linear entry cubed, so it scales with the units: entries
    // around 100 need a determinant above 1e-3.
    float scale = 0.0f;
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) {
            scale = std::max(scale, std::abs(m[c][r]));
        }
    }
    if (!(scale > 0.0f) || !std::isfinite(scale)) {
        return false;
    }
    const double det = glm::determinant(glm::dmat3(glm::mat3(m)));
    return std::abs(det) > 1e-9 * double(scale) * scale * scale;
}

// The inverse of a point's blend, or nothing when the blend cannot be undone.
std::optional<glm::mat4> unposing(const glm::mat4& blend) {
    if (!invertible(blend)) {
        return std::nullopt;
    }
    const glm::mat4 inverse = glm::inverse(blend);
    if (!detail::allFinite(inverse)) {
        return std::nullopt;
    }
    return inverse;
}

}  // namespace

bool detail::allFinite(const glm::mat4& m) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            if (!std::isfinite(m[c][r])) {
                return false;
            }
        }
    }
    return true;
}

// Normals are left alone because a uniform scale does not turn directions. weightedOffset is the
// weight times the offset, so scaling its translation matches scaling the offset's translation.
void detail::Untransformed::applyScale(float s) {
    for (glm::vec3& p : points) {
        p *= s;
    }
    for (auto& list : affections) {
        for (BoneAffection& a : list) {
            scaleTranslation(a.weightedOffset, s);
        }
    }
}

namespace {

std::shared_ptr<const detail::Rig> emptyRig() {
    static const std::shared_ptr<const detail::Rig> empty = std::make_shared<const detail::Rig>();
    return empty;
}

}  // namespace

RiggedGeo::RiggedGeo() : m_boneTransforms(0), m_changed(false), m_rig(emptyRig()) {}

RiggedGeo::RiggedGeo(Geo geo, const std::vector<Bone>& bones, GeoNode nodesTree,
                     const std::vector<glm::mat4>& localTransforms, bool posed)
    : m_geo(std::move(geo)),
      m_boneTransforms(bones.size()),
      m_changed(!bones.empty()),
      m_localTransforms(localTransforms) {
    checkBones(m_geo, bones);
    auto rig = std::make_shared<detail::Rig>();
    rig->untransformed = buildUntransformed(m_geo, bones);
    rig->bones = bones;
    // emplace keeps the first bone of a given name; a later bone with the same name is never found
    // by name and never enters the forest.
    for (size_t i = 0; i < bones.size(); ++i) {
        rig->boneNameToIdx.emplace(bones[i].name, i);
    }
    rig->nodesTree.swap(nodesTree);
    rig->bonesForest = buildBonesForest(rig->boneNameToIdx, rig->nodesTree);
    // Missing local transforms become identities and extra ones are dropped, which leaves exactly
    // one per bone.
    m_localTransforms.resize(bones.size(), glm::mat4(1.0f));
    // Still written below through rig, before this object and its rig are shared with anyone.
    m_rig = rig;
    // The bind data is first built from the posed input, so unposing sends each given point
    // through the inverse of its blend into the bind pose; the bind data is then rebuilt from that
    // result. m_changed stays set, so the first read poses the geometry back.
    if (!bones.empty() && posed) {
        doReacalculateGeo(true);
        detail::Untransformed& u = rig->untransformed;
        u = buildUntransformed(m_geo, rig->bones);
        // A point whose blend cannot be undone kept the given position as its bind position. Skinning
        // it again with that blend would move it, so it loses its influences and stays where it was
        // given, in this pose and in every other.
        for (std::vector<detail::Untransformed::BoneAffection>& affections : u.affections) {
            if (!unposing(detail::getPointTransform(m_boneTransforms.global, affections))) {
                affections.clear();
            }
        }
    }
}

RiggedGeo::RiggedGeo(const RiggedGeo& other) = default;

// Starts from the empty, boneless state and swaps, so the source is left holding that state.
RiggedGeo::RiggedGeo(RiggedGeo&& other) noexcept : RiggedGeo() { swap(other); }

RiggedGeo& RiggedGeo::operator=(const RiggedGeo& other) {
    RiggedGeo copy(other);
    swap(copy);
    return *this;
}

RiggedGeo& RiggedGeo::operator=(RiggedGeo&& other) noexcept {
    swap(other);
    return *this;
}

RiggedGeo::~RiggedGeo() = default;

void RiggedGeo::swap(RiggedGeo& other) noexcept {
    using std::swap;
    swap(m_geo, other.m_geo);
    swap(m_boneTransforms, other.m_boneTransforms);
    swap(m_changed, other.m_changed);
    swap(m_localTransforms, other.m_localTransforms);
    swap(m_rig, other.m_rig);
}

void swap(RiggedGeo& a, RiggedGeo& b) noexcept { a.swap(b); }

const Geo& RiggedGeo::transformed() const {
    recalculateTransformsIfRequired();
    return m_geo;
}

const glm::mat4& RiggedGeo::globalTransform(size_t boneIdx) const {
    recalculateTransformsIfRequired();
    return m_boneTransforms.global.at(boneIdx);
}

const glm::mat4& RiggedGeo::globalParentTransform(size_t boneIdx) const {
    recalculateTransformsIfRequired();
    return m_boneTransforms.globalParent.at(boneIdx);
}

// Marks the object changed only when some entry differs. Setting an identity over an identity
// leaves changed() false, and SceneHolder reads that flag to skip its rebuild.
void RiggedGeo::setLocalTransform(size_t boneIdx, const glm::mat4& transform) {
    glm::mat4& stored = m_localTransforms.at(boneIdx);
    bool same = true;
    for (int c = 0; c < 4 && same; ++c) {
        for (int r = 0; r < 4 && same; ++r) {
            same = stored[c][r] == transform[c][r];  // a NaN never compares equal
        }
    }
    if (!same) {
        stored = transform;
        m_changed = true;
    }
}

size_t RiggedGeo::boneIdx(const std::string& name) const { return m_rig->boneNameToIdx.at(name); }

bool RiggedGeo::boneExists(const std::string& name) const { return m_rig->boneNameToIdx.count(name) != 0; }

// Guards the boneless case, where affections is empty and at() would throw for every point.
size_t RiggedGeo::pointBoneAffectionsCount(size_t point) const {
    return m_rig->bones.empty() ? 0 : m_rig->untransformed.affections.at(point).size();
}

PointBoneAffection RiggedGeo::pointBoneAffection(size_t point, size_t k) const {
    const detail::Untransformed::BoneAffection& a = m_rig->untransformed.affections.at(point).at(k);
    return PointBoneAffection(a.weight, a.boneIdx);
}

// Scales everything positional: bind points, offset and local translations, node-tree translations
// and the posed geometry. When s == 1 it returns before the rig is copied.
void RiggedGeo::applyScale(float s) {
    if (s == 1.0f) {
        return;
    }
    // m_rig is replaced only after every step has run, so a throw leaves this object and every
    // other holder on the old rig.
    const std::shared_ptr<detail::Rig> rig = rigToChange();
    rig->untransformed.applyScale(s);
    for (Bone& bone : rig->bones) {
        for (glm::mat4& m : bone.offsets) {
            scaleTranslation(m, s);
        }
    }
    scaleNodeTree(rig->nodesTree, s);
    m_geo.applyScale(s);
    for (glm::mat4& m : m_localTransforms) {
        scaleTranslation(m, s);
    }
    m_rig = rig;
}

// Collapsing first can turn a chain into a single non-bone leaf, which the removal pass then
// drops. Neither pass touches bone nodes or their ancestry, so bonesForest needs no rebuild.
void RiggedGeo::optimizeNodesTree() {
    const std::shared_ptr<detail::Rig> rig = rigToChange();
    collapseNonBoneNodes(rig->boneNameToIdx, rig->nodesTree);
    removeNonBoneLeaves(rig->boneNameToIdx, rig->nodesTree);
    m_rig = rig;
}

// Copies the node tree deeply; the subtrees of the bones forest stay shared, since they are never
// changed.
std::shared_ptr<detail::Rig> RiggedGeo::rigToChange() const { return std::make_shared<detail::Rig>(*m_rig); }

// The flag is cleared only after the work is done, so a throw leaves it set for the next read.
void RiggedGeo::recalculateTransformsIfRequired() const {
    if (m_changed) {
        doReacalculateGeo(false);
        m_changed = false;
    }
}

void RiggedGeo::recalculateGlobalTransforms() const {
    m_boneTransforms =
        detail::calculateGlobalTransforms<float>(m_rig->nodesTree, m_localTransforms, m_rig->boneNameToIdx);
}

// Always starts from the bind data in the rig, never from the current geometry, so poses do not
// accumulate; without bones the geometry stays as given.
void RiggedGeo::doReacalculateGeo(bool invert) const {
    recalculateGlobalTransforms();
    if (m_rig->bones.empty()) {
        return;
    }
    const detail::Untransformed& u = m_rig->untransformed;
    std::vector<glm::vec3> normals(u.normals.size(), glm::vec3(0.0f));
    size_t i = 0;
    for (size_t m = 0; m < m_geo.meshesCount(); ++m) {
        Mesh& mesh = m_geo.mesh(m);
        for (size_t p = 0; p < mesh.pointsCount(); ++p, ++i) {
            glm::mat4 t = detail::getPointTransform(m_boneTransforms.global, u.affections[i]);
            const size_t nBegin = i == 0 ? 0 : u.pointNormalsEnd[i - 1];
            const size_t nEnd = u.pointNormalsEnd[i];
            if (invert) {
                const std::optional<glm::mat4> inverse = unposing(t);
                if (!inverse) {
                    // The given point cannot be unposed: it stays as its own bind value.
                    for (size_t k = nBegin; k < nEnd; ++k) {
                        normals[u.pointNormals[k]] = u.normals[u.pointNormals[k]];
                    }
                    continue;
                }
                t = *inverse;
            }
            // Points use w = 1 and so take the translation. Normals use w = 0, turn by the linear
            // part only and are not renormalised.
            mesh.point(p) = glm::vec3(t * glm::vec4(u.points[i], 1.0f));
            for (size_t k = nBegin; k < nEnd; ++k) {
                const size_t n = u.pointNormals[k];
                normals[n] = glm::vec3(t * glm::vec4(u.normals[n], 0.0f));
            }
        }
    }
    size_t n = 0;
    for (size_t m = 0; m < m_geo.meshesCount(); ++m) {
        Mesh& mesh = m_geo.mesh(m);
        const size_t count = meshNormalsCount(mesh);
        for (size_t k = 0; k < count; ++k, ++n) {
            mesh.normal(k) = normals[n];
        }
    }
}

// Folds a non-bone single child into a non-bone parent, then tests the same node again so that a
// whole chain folds. For example, A(T1) -> B(T2) -> C(T3) -> bone D becomes A(T1 * T2 * T3) -> D,
// and D is then visited. Any other node only passes the visit on to its children.
void collapseNonBoneNodes(const std::map<std::string, size_t>& boneNameToIdx, GeoNode& node) {
    if (node.childrenCount() != 1) {
        for (size_t i = 0; i < node.childrenCount(); ++i) {
            collapseNonBoneNodes(boneNameToIdx, node.child(i));
        }
        return;
    }
    if (isBone(boneNameToIdx, node) || isBone(boneNameToIdx, node.child(0))) {
        collapseNonBoneNodes(boneNameToIdx, node.child(0));
        return;
    }
    GeoNode merged(node.name(), node.transform() * node.child(0).transform());
    merged.copyChildren(node.child(0));
    node.swap(merged);
    collapseNonBoneNodes(boneNameToIdx, node);
}

// Each kept child is pruned in place first and then deep-copied into kept. Kept's child list then
// replaces this node's by swap, while the node's name and transform stay.
void removeNonBoneLeaves(const std::map<std::string, size_t>& boneNameToIdx, GeoNode& node) {
    GeoNode kept(node.name(), node.transform());
    for (size_t i = 0; i < node.childrenCount(); ++i) {
        GeoNode& child = node.child(i);
        if (child.childrenCount() > 0 || isBone(boneNameToIdx, child)) {
            removeNonBoneLeaves(boneNameToIdx, child);
            kept.addChild(child);
        }
    }
    node.swap(kept);
}

std::vector<bool> getAffectedBones(const std::vector<SurfacePoint>& points, const RiggedGeo& rigged) {
    std::vector<bool> flags(rigged.bonesCount(), false);
    if (flags.empty()) {
        return flags;
    }
    const size_t pointsCount = rigged.pointsCount();
    for (const SurfacePoint& sp : points) {
        for (size_t k = 0; k < 3; ++k) {
            const size_t p = sp.pointIdx[k];
            if (p >= pointsCount) {
                continue;
            }
            for (size_t a = 0; a < rigged.pointBoneAffectionsCount(p); ++a) {
                flags[rigged.pointBoneAffection(p, a).boneIdx] = true;
            }
        }
    }
    for (const BonesTree& tree : rigged.bonesForest()) {
        getAffectedBonesRec(tree, flags);
    }
    return flags;
}

// The child call sits outside the ||, so every subtree is visited even when this bone is already
// set; a leaf returns its own flag.
bool getAffectedBonesRec(const BonesTree& tree, std::vector<bool>& flags) {
    for (size_t i = 0; i < tree.childrenCount(); ++i) {
        const bool r = getAffectedBonesRec(tree.child(i), flags);
        flags[tree.boneIdx()] = flags[tree.boneIdx()] || r;
    }
    return flags[tree.boneIdx()];
}

}  // namespace rg

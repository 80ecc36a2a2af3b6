/*
 * Maps geometry-wide ("flat") point and face indices onto a mesh and a local index, and builds the
 * operations that work across meshes on top of that mapping. Two cumulative count tables, each
 * seeded with 0 and extended by addMesh, hold for mesh m the number of points or faces in all
 * meshes before it; meshOf searches them and the accessors forward to the found mesh. The mesh
 * vector always ends with an empty sentinel, which addMesh keeps last and the counting, equality
 * and transform loops leave out. Surface points are three flat point indices with weights, built
 * from a face by fan triangulation and turned back into positions.
 */
#include "rigged_geo/geo.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <string>

#include "math/geometry.h"

namespace rg {

namespace {

// Index of the last table entry not above idx, skipping meshes that hold no elements: the mesh in
// which the flat index idx falls.
std::size_t meshOf(const std::vector<std::size_t>& cumulative, std::size_t idx) {
    // The tables start with 0 and idx is never below it, so upper_bound never returns begin and
    // the subtraction cannot underflow. Example: face counts 3, 0, 2 give {0, 3, 3, 5}; idx 3
    // finds the 5 at index 3, so mesh 2, skipping the empty mesh 1.
    const auto it = std::upper_bound(cumulative.begin(), cumulative.end(), idx);
    return static_cast<std::size_t>(it - cumulative.begin()) - 1;
}

}  // namespace

// One sentinel mesh and a 0 in each table, so back() and meshOf work on an empty geometry.
Geo::Geo() : m_meshes(1), m_cumulativePointsCount{0}, m_cumulativeFacesCount{0} {}

// Delegating to the default constructor first means the swap hands other a valid empty geometry
// with its sentinel.
Geo::Geo(Geo&& other) noexcept : Geo() { swap(*this, other); }

Geo& Geo::operator=(Geo&& other) noexcept {
    swap(*this, other);
    return *this;
}

// Copy-and-swap: if the copy throws, *this is left as it was.
Geo& Geo::operator=(const Geo& other) {
    Geo copy(other);
    swap(*this, copy);
    return *this;
}

void Geo::addMesh(const Mesh& mesh) {
    // Inserting before the last element keeps the sentinel at the end; each table gains the
    // running total including the new mesh.
    m_meshes.insert(m_meshes.end() - 1, mesh);
    m_cumulativePointsCount.push_back(m_cumulativePointsCount.back() + mesh.pointsCount());
    m_cumulativeFacesCount.push_back(m_cumulativeFacesCount.back() + mesh.facesCount());
}

void Geo::addMesh(Mesh&& mesh) { addMesh(static_cast<const Mesh&>(mesh)); }

std::pair<std::size_t, std::size_t> Geo::locateFace(std::size_t faceIdx) const {
    const std::size_t m = meshOf(m_cumulativeFacesCount, faceIdx);
    // Local index is the flat index minus the faces of all earlier meshes.
    return {m, faceIdx - m_cumulativeFacesCount[m]};
}

std::pair<std::size_t, std::size_t> Geo::locatePoint(std::size_t pointIdx) const {
    const std::size_t m = meshOf(m_cumulativePointsCount, pointIdx);
    return {m, pointIdx - m_cumulativePointsCount[m]};
}

const glm::vec3& Geo::point(std::size_t i) const {
    const auto [m, local] = locatePoint(i);
    return m_meshes[m].point(local);
}

glm::vec3& Geo::point(std::size_t i) {
    const auto [m, local] = locatePoint(i);
    return m_meshes[m].point(local);
}

Mesh::ConstFaceView Geo::face(std::size_t i) const {
    const auto [m, local] = locateFace(i);
    return m_meshes[m].face(local);
}

Mesh::FaceView Geo::face(std::size_t i) {
    const auto [m, local] = locateFace(i);
    return m_meshes[m].face(local);
}

Mesh::ConstFaceVerticesView Geo::faceVertices(std::size_t i) const {
    const auto [m, local] = locateFace(i);
    return m_meshes[m].faceVertices(local);
}

Mesh::FaceVerticesView Geo::faceVertices(std::size_t i) {
    const auto [m, local] = locateFace(i);
    return m_meshes[m].faceVertices(local);
}

void Geo::applyScale(float s) {
    if (s == 1.0f) {
        return;
    }
    for (Mesh& mesh : m_meshes) {
        for (auto it = mesh.pBegin(); it != mesh.pEnd(); ++it) {
            *it *= s;
        }
    }
}

void swap(Geo& a, Geo& b) noexcept {
    using std::swap;
    swap(a.m_meshes, b.m_meshes);
    swap(a.m_cumulativePointsCount, b.m_cumulativePointsCount);
    swap(a.m_cumulativeFacesCount, b.m_cumulativeFacesCount);
}

// Compares meshes only; the sentinels are not part of the comparison.
bool operator==(const Geo& a, const Geo& b) {
    if (a.meshesCount() != b.meshesCount()) {
        return false;
    }
    for (std::size_t m = 0; m < a.meshesCount(); ++m) {
        if (a.mesh(m) != b.mesh(m)) {
            return false;
        }
    }
    return true;
}

bool operator!=(const Geo& a, const Geo& b) { return !(a == b); }

// glm matrices are indexed [column][row]; the comparison is exact, so a matrix that is only nearly
// the identity is still applied.
bool isExactIdentity(const glm::mat4& m) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            if (m[c][r] != (c == r ? 1.0f : 0.0f)) {
                return false;
            }
        }
    }
    return true;
}

void transformInPlace(Geo& geo, const glm::mat4& m) {
    if (isExactIdentity(m)) {
        return;
    }
    // Stops before the sentinel, since meshesCount() excludes it.
    for (std::size_t i = 0; i < geo.meshesCount(); ++i) {
        transformInPlace(geo.mesh(i), m);
    }
}

Geo transform(const Geo& geo, const glm::mat4& m) {
    Geo result(geo);
    transformInPlace(result, m);
    return result;
}

std::size_t FaceIdSet::findMax() const {
    // The set is ascending and NO_FACE is the largest size_t, so it can only be the last element;
    // walking backwards skips it and the next element is the maximum. An empty set and one holding
    // only NO_FACE both give 0, like a set whose maximum is 0.
    for (auto it = m_ids.rbegin(); it != m_ids.rend(); ++it) {
        if (*it != NO_FACE) {
            return *it;
        }
    }
    return 0;
}

Geo removeIgnorableFaces(const Geo& geo, const FaceIdSet& ignored) {
    if (ignored.empty()) {
        return geo;
    }
    Geo result;
    // Every mesh is added, even one left with no faces, so mesh count and point numbering match
    // the input; ignored is tested with flat indices of the input geometry.
    for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
        const Mesh& mesh = geo.mesh(m);
        MeshBuilder builder(mesh, MeshBuilder::COPY_POINTS | MeshBuilder::COPY_POINT_BASED_ATTRIBUTES);
        for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
            if (!ignored.contains(geo.flatFaceIdx(m, f))) {
                builder.addFace(mesh.face(f));
            }
        }
        result.addMesh(builder.mesh());
    }
    return result;
}

std::ostream& operator<<(std::ostream& out, const SurfacePoint& sp) {
    return out << sp.barycentric[0] << ' ' << sp.barycentric[1] << ' ' << sp.barycentric[2] << ' ' << sp.pointIdx[0]
               << ' ' << sp.pointIdx[1] << ' ' << sp.pointIdx[2];
}

std::istream& operator>>(std::istream& in, SurfacePoint& sp) {
    SurfacePoint read;
    in >> read.barycentric[0] >> read.barycentric[1] >> read.barycentric[2] >> read.pointIdx[0] >> read.pointIdx[1] >>
        read.pointIdx[2];
    // A half-read surface point is never handed out.
    if (in) {
        // Assigning only after all six reads succeed keeps sp unchanged on a failed read.
        sp = read;
    }
    return in;
}

bool pointValid(const Geo& geo, const std::size_t& idx) { return idx < geo.pointsCount(); }

bool surfacePointValid(const Geo& geo, const SurfacePoint& sp) {
    return pointValid(geo, sp.pointIdx[0]) && pointValid(geo, sp.pointIdx[1]) && pointValid(geo, sp.pointIdx[2]);
}

glm::vec3 getPoint(const Geo& geo, const std::size_t& idx) { return geo.point(idx); }

bool getSurfacePoint(const Geo& geo, const SurfacePoint& sp, glm::vec3& out) {
    if (!surfacePointValid(geo, sp)) {
        return false;
    }
    // Weights are used as given: (1, 1, 0) yields the sum of two points, not their midpoint.
    out = (sp.barycentric[0] * geo.point(sp.pointIdx[0]) + sp.barycentric[1] * geo.point(sp.pointIdx[1])) +
          sp.barycentric[2] * geo.point(sp.pointIdx[2]);
    return true;
}

std::vector<glm::vec3> toObjectPoints(const Geo& geo, const std::vector<SurfacePoint>& sps) {
    std::vector<glm::vec3> points;
    points.reserve(sps.size());
    // Invalid surface points are dropped, so output positions no longer line up with input indices
    // after one.
    for (const SurfacePoint& sp : sps) {
        glm::vec3 p;
        if (getSurfacePoint(geo, sp, p)) {
            points.push_back(p);
        }
    }
    return points;
}

bool barIsInsideTriangle(const glm::vec3& bar) { return bar[0] >= 0.0f && bar[1] >= 0.0f && bar[2] >= 0.0f; }

bool getSurfacePoint(const Geo& geo, std::size_t faceIdx, const glm::vec3& p, SurfacePoint& sp) {
    if (faceIdx >= geo.facesCount()) {
        return false;
    }
    const auto [m, local] = geo.locateFace(faceIdx);
    const Mesh& mesh = geo.mesh(m);
    const Mesh::ConstFaceView face = mesh.face(local);
    const std::size_t n = static_cast<std::size_t>(face.size());
    if (n < 3) {
        return false;
    }
    const auto corner = [&](std::size_t k) { return face.begin()[static_cast<std::ptrdiff_t>(k)]; };
    // A face naming a point its mesh lacks has no surface to project onto.
    for (std::size_t k = 0; k < n; ++k) {
        if (corner(k) >= mesh.pointsCount()) {
            return false;
        }
    }
    // Corner indices are local to mesh m; adding the mesh's point offset turns them into flat
    // indices.
    const std::size_t offset = geo.cumulativePointsCount(m);
    // Starting at 0 means only a triangle with a determinant above zero can be chosen.
    float best = 0.0f;
    bool found = false;
    // Fan from corner 0: a five-corner face gives triangles (0,1,2), (0,2,3), (0,3,4); among those
    // holding p, the one with the largest determinant wins.
    for (std::size_t k = 2; k < n; ++k) {
        const std::uint32_t i0 = corner(0), i1 = corner(k - 1), i2 = corner(k);
        float u, v, w, determinant;
        math::barycentric(p, mesh.point(i0), mesh.point(i1), mesh.point(i2), u, v, w, &determinant);
        // A NaN weight or determinant fails these comparisons, so degenerate input is never kept.
        if (u >= 0.0f && v >= 0.0f && w >= 0.0f && determinant > best) {
            best = determinant;
            sp.barycentric = glm::vec3(u, v, w);
            sp.pointIdx = {offset + i0, offset + i1, offset + i2};
            found = true;
        }
    }
    return found;
}

}  // namespace rg

rg::SurfacePoint onFaceSurfacePoint(const rg::Geo& geo, std::size_t faceIdx) {
    if (faceIdx >= geo.facesCount()) {
        throw rg::GeometryError("Face index " + std::to_string(faceIdx) + " is out of range");
    }
    const auto [m, local] = geo.locateFace(faceIdx);
    const rg::Mesh::ConstFaceView face = geo.mesh(m).face(local);
    if (face.size() < 3) {
        throw rg::GeometryError("Face " + std::to_string(faceIdx) + " has fewer than three corners");
    }
    const std::size_t offset = geo.cumulativePointsCount(m);
    rg::SurfacePoint sp;
    // Positive weights summing to 1 put the point strictly inside the triangle of the first three
    // corners.
    sp.barycentric = glm::vec3(0.3f, 0.4f, 0.3f);
    sp.pointIdx = {offset + face.begin()[0], offset + face.begin()[1], offset + face.begin()[2]};
    return sp;
}

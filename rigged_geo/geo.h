#pragma once

#include <array>
#include <cstddef>
#include <iosfwd>
#include <iterator>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "rigged_geo/mesh.h"
#include "utils/base_exception.h"

namespace rg {

// Raised where a geometry cannot answer a request, instead of reading past its arrays.
class GeometryError : public utils::BaseException {
public:
    using utils::BaseException::BaseException;
};

// Stands for "no face" wherever a geometry-wide face index is optional.
constexpr std::size_t NO_FACE = std::numeric_limits<std::size_t>::max();

class Geo;

namespace detail {

// Element ranges that each mesh offers to the flat iterators of a geometry.
struct MeshToPointsIt {
    template <typename M>
    static auto begin(M& m) {
        return m.pBegin();
    }
    template <typename M>
    static auto end(M& m) {
        return m.pEnd();
    }
};

struct MeshToNormalsIt {
    template <typename M>
    static auto begin(M& m) {
        return m.nBegin();
    }
    template <typename M>
    static auto end(M& m) {
        return m.nEnd();
    }
};

struct MeshToFacesIt {
    template <typename M>
    static auto begin(M& m) {
        return m.fBegin();
    }
    template <typename M>
    static auto end(M& m) {
        return m.fEnd();
    }
};

struct MeshToFaceVerticesIt {
    template <typename M>
    static auto begin(M& m) {
        return m.fvBegin();
    }
    template <typename M>
    static auto end(M& m) {
        return m.fvEnd();
    }
};

// Forward iterator over one kind of element of all meshes in turn; meshes without such elements
// are skipped. The end position lies behind the sentinel mesh.
template <typename InnerIt, typename Adaptor, typename MeshIt, typename GeoType>
class FlatMeshIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = typename std::iterator_traits<InnerIt>::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = typename std::iterator_traits<InnerIt>::pointer;
    using reference = typename std::iterator_traits<InnerIt>::reference;

    FlatMeshIterator() = default;
    FlatMeshIterator(MeshIt mesh, GeoType* geo) : m_mesh(mesh), m_geo(geo) { settle(); }

    reference operator*() const { return *m_inner; }
    auto operator->() const { return &*m_inner; }
    FlatMeshIterator& operator++() {
        ++m_inner;
        if (m_inner == m_innerEnd) {
            ++m_mesh;
            settle();
        }
        return *this;
    }
    FlatMeshIterator operator++(int) {
        FlatMeshIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const FlatMeshIterator& other) const {
        return m_mesh == other.m_mesh && (m_mesh == meshesEnd() || m_inner == other.m_inner);
    }
    bool operator!=(const FlatMeshIterator& other) const { return !(*this == other); }

    MeshIt mesh() const { return m_mesh; }
    InnerIt inner() const { return m_inner; }

private:
    MeshIt meshesEnd() const { return m_geo->rawMeshesEnd(); }

    // Stops on the first element of the first non-empty mesh from m_mesh on, or behind all meshes.
    void settle() {
        for (; m_mesh != meshesEnd(); ++m_mesh) {
            m_inner = Adaptor::begin(*m_mesh);
            m_innerEnd = Adaptor::end(*m_mesh);
            if (m_inner != m_innerEnd) {
                return;
            }
        }
    }

    MeshIt m_mesh{};
    GeoType* m_geo = nullptr;
    InnerIt m_inner{};
    InnerIt m_innerEnd{};
};

}  // namespace detail

// An ordered list of meshes that behaves, for points and faces, like one mesh: points and faces have
// geometry-wide ("flat") indices, numbered mesh after mesh. The mesh list always ends with an empty
// sentinel mesh, which is not counted.
class Geo {
    using MeshVector = std::vector<Mesh>;

public:
    using MeshIt = MeshVector::iterator;
    using ConstMeshIt = MeshVector::const_iterator;
    using PointIt = detail::FlatMeshIterator<std::vector<glm::vec3>::iterator, detail::MeshToPointsIt, MeshIt, Geo>;
    using ConstPointIt = detail::FlatMeshIterator<std::vector<glm::vec3>::const_iterator, detail::MeshToPointsIt,
                                                  ConstMeshIt, const Geo>;
    using NormalIt = detail::FlatMeshIterator<std::vector<glm::vec3>::iterator, detail::MeshToNormalsIt, MeshIt, Geo>;
    using ConstNormalIt = detail::FlatMeshIterator<std::vector<glm::vec3>::const_iterator, detail::MeshToNormalsIt,
                                                   ConstMeshIt, const Geo>;
    using FaceIt = detail::FlatMeshIterator<Mesh::FaceIt, detail::MeshToFacesIt, MeshIt, Geo>;
    using ConstFaceIt = detail::FlatMeshIterator<Mesh::ConstFaceIt, detail::MeshToFacesIt, ConstMeshIt, const Geo>;
    using FaceVerticesRangeIt =
        detail::FlatMeshIterator<Mesh::FaceVerticesRangeIt, detail::MeshToFaceVerticesIt, MeshIt, Geo>;
    using ConstFaceVerticesRangeIt =
        detail::FlatMeshIterator<Mesh::ConstFaceVerticesRangeIt, detail::MeshToFaceVerticesIt, ConstMeshIt, const Geo>;

    Geo();
    Geo(const Geo&) = default;
    // Leaves the source a valid empty geometry.
    Geo(Geo&& other) noexcept;
    // Exchanges the two geometries.
    Geo& operator=(Geo&& other) noexcept;
    Geo& operator=(const Geo& other);
    ~Geo() = default;

    // Both overloads insert a copy before the sentinel and leave the argument unchanged.
    void addMesh(const Mesh& mesh);
    void addMesh(Mesh&& mesh);

    std::size_t meshesCount() const { return m_meshes.size() - 1; }
    // i == meshesCount() designates the sentinel. Changing a mesh's point or face count through the
    // writable form breaks the geometry-wide index tables.
    const Mesh& mesh(std::size_t i) const { return m_meshes[i]; }
    Mesh& mesh(std::size_t i) { return m_meshes[i]; }
    ConstMeshIt mBegin() const { return m_meshes.begin(); }
    ConstMeshIt mEnd() const { return m_meshes.end() - 1; }
    MeshIt mBegin() { return m_meshes.begin(); }
    MeshIt mEnd() { return m_meshes.end() - 1; }

    std::size_t pointsCount() const { return m_cumulativePointsCount.back(); }
    std::size_t facesCount() const { return m_cumulativeFacesCount.back(); }
    // A geometry with points but no faces is empty.
    bool empty() const { return facesCount() == 0; }
    std::size_t cumulativePointsCount(std::size_t m) const { return m_cumulativePointsCount[m]; }
    std::size_t cumulativeFacesCount(std::size_t m) const { return m_cumulativeFacesCount[m]; }
    std::size_t flatPointIdx(std::size_t m, std::size_t i) const { return m_cumulativePointsCount[m] + i; }
    std::size_t flatFaceIdx(std::size_t m, std::size_t f) const { return m_cumulativeFacesCount[m] + f; }

    // The mesh holding flat face index faceIdx and the face's index within it (faceIdx < facesCount()).
    std::pair<std::size_t, std::size_t> locateFace(std::size_t faceIdx) const;
    // The mesh holding flat point index pointIdx and the point's index within it (pointIdx < pointsCount()).
    std::pair<std::size_t, std::size_t> locatePoint(std::size_t pointIdx) const;

    ConstPointIt pBegin() const { return ConstPointIt(m_meshes.begin(), this); }
    ConstPointIt pEnd() const { return ConstPointIt(m_meshes.end() - 1, this); }
    PointIt pBegin() { return PointIt(m_meshes.begin(), this); }
    PointIt pEnd() { return PointIt(m_meshes.end() - 1, this); }
    ConstNormalIt nBegin() const { return ConstNormalIt(m_meshes.begin(), this); }
    ConstNormalIt nEnd() const { return ConstNormalIt(m_meshes.end() - 1, this); }
    NormalIt nBegin() { return NormalIt(m_meshes.begin(), this); }
    NormalIt nEnd() { return NormalIt(m_meshes.end() - 1, this); }
    ConstFaceIt fBegin() const { return ConstFaceIt(m_meshes.begin(), this); }
    ConstFaceIt fEnd() const { return ConstFaceIt(m_meshes.end() - 1, this); }
    FaceIt fBegin() { return FaceIt(m_meshes.begin(), this); }
    FaceIt fEnd() { return FaceIt(m_meshes.end() - 1, this); }
    ConstFaceVerticesRangeIt fvBegin() const { return ConstFaceVerticesRangeIt(m_meshes.begin(), this); }
    ConstFaceVerticesRangeIt fvEnd() const { return ConstFaceVerticesRangeIt(m_meshes.end() - 1, this); }
    FaceVerticesRangeIt fvBegin() { return FaceVerticesRangeIt(m_meshes.begin(), this); }
    FaceVerticesRangeIt fvEnd() { return FaceVerticesRangeIt(m_meshes.end() - 1, this); }

    // Random access by flat index; the index is not tested.
    const glm::vec3& point(std::size_t i) const;
    glm::vec3& point(std::size_t i);
    Mesh::ConstFaceView face(std::size_t i) const;
    Mesh::FaceView face(std::size_t i);
    Mesh::ConstFaceVerticesView faceVertices(std::size_t i) const;
    Mesh::FaceVerticesView faceVertices(std::size_t i);

    // Multiplies every point by s; normals and UVs stay. Exactly 1 changes nothing.
    void applyScale(float s);

private:
    template <typename, typename, typename, typename>
    friend class detail::FlatMeshIterator;
    friend void swap(Geo& a, Geo& b) noexcept;

    ConstMeshIt rawMeshesEnd() const { return m_meshes.end(); }
    MeshIt rawMeshesEnd() { return m_meshes.end(); }

    MeshVector m_meshes;
    std::vector<std::size_t> m_cumulativePointsCount;
    std::vector<std::size_t> m_cumulativeFacesCount;
};

void swap(Geo& a, Geo& b) noexcept;

// Mesh counts equal and meshes pairwise equal (exact).
bool operator==(const Geo& a, const Geo& b);
bool operator!=(const Geo& a, const Geo& b);

// All sixteen entries exactly those of the identity.
bool isExactIdentity(const glm::mat4& m);

// Transforms meshes 0 .. meshesCount() - 1; the exact identity touches nothing.
void transformInPlace(Geo& geo, const glm::mat4& m);
Geo transform(const Geo& geo, const glm::mat4& m);

// Ascending set of geometry-wide face indices.
class FaceIdSet {
public:
    using const_iterator = std::set<std::size_t>::const_iterator;
    using iterator = std::set<std::size_t>::iterator;

    FaceIdSet() = default;
    // The ids of [first, last); in linear time when they come in increasing order.
    template <typename It>
    FaceIdSet(It first, It last) : m_ids(first, last) {}

    void add(const std::size_t& id) { m_ids.insert(id); }
    void remove(const std::size_t& id) { m_ids.erase(id); }
    void remove(const_iterator it) { m_ids.erase(it); }
    bool contains(const std::size_t& id) const { return m_ids.count(id) != 0; }
    std::size_t size() const { return m_ids.size(); }
    bool empty() const { return m_ids.empty(); }
    void clear() { m_ids.clear(); }

    const_iterator begin() const { return m_ids.begin(); }
    const_iterator end() const { return m_ids.end(); }
    iterator begin() { return m_ids.begin(); }
    iterator end() { return m_ids.end(); }

    bool operator==(const FaceIdSet& other) const { return m_ids == other.m_ids; }
    bool operator!=(const FaceIdSet& other) const { return !(*this == other); }

    // The largest element other than NO_FACE; 0 when there is none.
    std::size_t findMax() const;

private:
    std::set<std::size_t> m_ids;
};

// Same meshes and points; only the faces in ignored are left out, so flat face indices change while
// flat point indices do not. Vertex-based normals and UVs are not carried over.
Geo removeIgnorableFaces(const Geo& geo, const FaceIdSet& ignored);

// A point on the surface: barycentric weights on three geometry-wide point indices. The weights are
// neither normalised nor required to be non-negative.
struct SurfacePoint {
    glm::vec3 barycentric{0.0f};
    std::array<std::size_t, 3> pointIdx{{0, 0, 0}};
};

inline bool operator==(const SurfacePoint& a, const SurfacePoint& b) {
    return a.barycentric == b.barycentric && a.pointIdx == b.pointIdx;
}
inline bool operator!=(const SurfacePoint& a, const SurfacePoint& b) { return !(a == b); }

// Text form: "w0 w1 w2 i0 i1 i2" in the stream's current float format. Reading a malformed text leaves
// the stream in its fail state.
std::ostream& operator<<(std::ostream& out, const SurfacePoint& sp);
std::istream& operator>>(std::istream& in, SurfacePoint& sp);

bool pointValid(const Geo& geo, const std::size_t& idx);
// All three indices valid; the weights are not looked at.
bool surfacePointValid(const Geo& geo, const SurfacePoint& sp);
// Precondition: pointValid(geo, idx).
glm::vec3 getPoint(const Geo& geo, const std::size_t& idx);
// False, with out untouched, for an invalid surface point.
bool getSurfacePoint(const Geo& geo, const SurfacePoint& sp, glm::vec3& out);
// Positions of the valid surface points only, in input order.
std::vector<glm::vec3> toObjectPoints(const Geo& geo, const std::vector<SurfacePoint>& sps);
// All weights >= 0 (a NaN weight fails).
bool barIsInsideTriangle(const glm::vec3& bar);
// The surface point of p (projected onto the face's plane) on face faceIdx: of the fan triangles that
// contain the projection, the best-conditioned one. False when none does, for faces with fewer than
// three corners, and for an out-of-range face or corner, or a non-finite input.
bool getSurfacePoint(const Geo& geo, std::size_t faceIdx, const glm::vec3& p, SurfacePoint& sp);

}  // namespace rg

// A fixed point inside face faceIdx: weights (0.3, 0.4, 0.3) on its first three corners. Throws
// rg::GeometryError for a face with fewer than three corners or an index out of range.
rg::SurfacePoint onFaceSurfacePoint(const rg::Geo& geo, std::size_t faceIdx);

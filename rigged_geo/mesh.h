#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "utils/range.h"

namespace rg {

// How an attribute array (normals or UVs) is indexed.
enum AttributeType : int {
    POINT_BASED = 0,    // one element per point, looked up by the corner's point index
    VERTEX_BASED = 1,   // one element per face corner, looked up by the corner's flat vertex index
    NOT_PRESENTED = 2,  // no attribute; the array is not consulted
};

class Mesh;

namespace detail {

using IndexIt = std::vector<std::uint32_t>::iterator;
using ConstIndexIt = std::vector<std::uint32_t>::const_iterator;

// One face corner; normal and uv are null when the mesh has no such attribute.
struct FaceVertex {
    glm::vec3* point = nullptr;
    glm::vec3* normal = nullptr;
    glm::vec2* uv = nullptr;
};

struct ConstFaceVertex {
    const glm::vec3* point = nullptr;
    const glm::vec3* normal = nullptr;
    const glm::vec2* uv = nullptr;
};

// Walks the corners of one face; the current corner is recomputed after every step.
template <typename Vertex, typename MeshType>
class FaceVerticesIt {
public:
    using PositionIt = std::conditional_t<std::is_const_v<MeshType>, ConstIndexIt, IndexIt>;
    using iterator_category = std::forward_iterator_tag;
    using value_type = Vertex;
    using difference_type = std::ptrdiff_t;
    using pointer = const Vertex*;
    using reference = const Vertex&;

    FaceVerticesIt() = default;
    FaceVerticesIt(PositionIt position, MeshType* mesh)
        : m_position(position), m_mesh(mesh), m_vertex(mesh->faceVertex(position)) {}

    reference operator*() const { return m_vertex; }
    pointer operator->() const { return &m_vertex; }
    FaceVerticesIt& operator++() {
        ++m_position;
        m_vertex = m_mesh->faceVertex(m_position);
        return *this;
    }
    FaceVerticesIt operator++(int) {
        FaceVerticesIt old = *this;
        ++*this;
        return old;
    }
    bool operator==(const FaceVerticesIt& other) const { return m_position == other.m_position; }
    bool operator!=(const FaceVerticesIt& other) const { return !(*this == other); }
    PositionIt position() const { return m_position; }

private:
    PositionIt m_position{};
    MeshType* m_mesh = nullptr;
    Vertex m_vertex{};
};

// Walks the faces of a mesh; View is a face view (point indices) or a corner range.
template <typename View, typename MeshType>
class FacesIt {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = View;
    using difference_type = std::ptrdiff_t;
    using pointer = const View*;
    using reference = const View&;

    FacesIt() = default;
    FacesIt(std::size_t position, MeshType* mesh) : m_position(position), m_mesh(mesh), m_view(makeView()) {}

    reference operator*() const { return m_view; }
    pointer operator->() const { return &m_view; }
    FacesIt& operator++() {
        ++m_position;
        m_view = makeView();
        return *this;
    }
    FacesIt operator++(int) {
        FacesIt old = *this;
        ++*this;
        return old;
    }
    bool operator==(const FacesIt& other) const { return m_position == other.m_position; }
    bool operator!=(const FacesIt& other) const { return !(*this == other); }
    // Index of the current face within its mesh.
    std::size_t position() const { return m_position; }

private:
    View makeView() const {
        using ViewIt = typename View::iterator;
        if constexpr (std::is_same_v<ViewIt, IndexIt> || std::is_same_v<ViewIt, ConstIndexIt>) {
            return m_mesh->face(m_position);
        } else {
            return m_mesh->faceVertices(m_position);
        }
    }

    std::size_t m_position = 0;
    MeshType* m_mesh = nullptr;
    View m_view{};
};

}  // namespace detail

// Polygon mesh: points, faces as runs of point indices in one flat array, optional normals and UVs
// stored per point or per face corner. Built only through MeshBuilder. Faces may have any number of
// corners, zero included.
class Mesh {
public:
    using FaceVertex = detail::FaceVertex;
    using ConstFaceVertex = detail::ConstFaceVertex;
    using IndexIt = detail::IndexIt;
    using ConstIndexIt = detail::ConstIndexIt;
    using OffsetIt = std::vector<std::size_t>::const_iterator;
    using FaceView = utils::Range<IndexIt>;
    using ConstFaceView = utils::Range<ConstIndexIt>;
    using VerticesIt = detail::FaceVerticesIt<FaceVertex, Mesh>;
    using ConstVerticesIt = detail::FaceVerticesIt<ConstFaceVertex, const Mesh>;
    using FaceVerticesView = utils::Range<VerticesIt>;
    using ConstFaceVerticesView = utils::Range<ConstVerticesIt>;
    using FaceIt = detail::FacesIt<FaceView, Mesh>;
    using ConstFaceIt = detail::FacesIt<ConstFaceView, const Mesh>;
    using FaceVerticesRangeIt = detail::FacesIt<FaceVerticesView, Mesh>;
    using ConstFaceVerticesRangeIt = detail::FacesIt<ConstFaceVerticesView, const Mesh>;

    Mesh() = default;
    Mesh(const Mesh&) = default;
    // Takes over the source's contents and leaves it an empty mesh.
    Mesh(Mesh&& other) noexcept;
    // Exchanges the two meshes.
    Mesh& operator=(Mesh&& other) noexcept;
    Mesh& operator=(const Mesh& other);
    ~Mesh() = default;

    std::size_t pointsCount() const { return m_points.size(); }
    std::size_t facesCount() const { return m_faceOffsets.size(); }
    std::size_t verticesCount() const { return m_facePoints.size(); }
    std::size_t normalsCount() const { return m_normals.size(); }
    std::size_t uvsCount() const { return m_uvs.size(); }
    AttributeType normalsAttribute() const { return m_normalsAttribute; }
    AttributeType uvsAttribute() const { return m_uvsAttribute; }

    const glm::vec3& point(std::size_t i) const { return m_points[i]; }
    glm::vec3& point(std::size_t i) { return m_points[i]; }
    std::vector<glm::vec3>::const_iterator pBegin() const { return m_points.begin(); }
    std::vector<glm::vec3>::const_iterator pEnd() const { return m_points.end(); }
    std::vector<glm::vec3>::iterator pBegin() { return m_points.begin(); }
    std::vector<glm::vec3>::iterator pEnd() { return m_points.end(); }

    const glm::vec3& normal(std::size_t i) const { return m_normals[i]; }
    glm::vec3& normal(std::size_t i) { return m_normals[i]; }
    std::vector<glm::vec3>::const_iterator nBegin() const { return m_normals.begin(); }
    std::vector<glm::vec3>::const_iterator nEnd() const { return m_normals.end(); }
    std::vector<glm::vec3>::iterator nBegin() { return m_normals.begin(); }
    std::vector<glm::vec3>::iterator nEnd() { return m_normals.end(); }

    const glm::vec2& uv(std::size_t i) const { return m_uvs[i]; }
    glm::vec2& uv(std::size_t i) { return m_uvs[i]; }
    std::vector<glm::vec2>::const_iterator uvBegin() const { return m_uvs.begin(); }
    std::vector<glm::vec2>::const_iterator uvEnd() const { return m_uvs.end(); }
    std::vector<glm::vec2>::iterator uvBegin() { return m_uvs.begin(); }
    std::vector<glm::vec2>::iterator uvEnd() { return m_uvs.end(); }

    std::size_t flatVertexIdx(std::size_t f, std::size_t k) const { return m_faceOffsets[f] + k; }
    std::size_t flatVertexIdx(ConstIndexIt it) const { return static_cast<std::size_t>(it - m_facePoints.cbegin()); }

    std::uint32_t facePoint(std::size_t f, std::size_t k) const { return m_facePoints[m_faceOffsets[f] + k]; }
    std::uint32_t& facePoint(std::size_t f, std::size_t k) { return m_facePoints[m_faceOffsets[f] + k]; }

    // Resolved through the attribute kind; the kind must be POINT_BASED or VERTEX_BASED.
    const glm::vec3& vertexNormal(std::size_t v) const;
    glm::vec3& vertexNormal(std::size_t v);
    const glm::vec2& vertexUv(std::size_t v) const;
    glm::vec2& vertexUv(std::size_t v);
    const glm::vec3& normal(std::size_t f, std::size_t k) const { return vertexNormal(flatVertexIdx(f, k)); }
    glm::vec3& normal(std::size_t f, std::size_t k) { return vertexNormal(flatVertexIdx(f, k)); }
    const glm::vec2& uv(std::size_t f, std::size_t k) const { return vertexUv(flatVertexIdx(f, k)); }
    glm::vec2& uv(std::size_t f, std::size_t k) { return vertexUv(flatVertexIdx(f, k)); }

    // Point indices of the face whose offset offsetIt designates; empty at the end of the offsets.
    ConstFaceView getFaceView(OffsetIt offsetIt) const;
    FaceView getFaceView(OffsetIt offsetIt);
    ConstFaceView face(std::size_t f) const { return getFaceView(m_faceOffsets.cbegin() + f); }
    FaceView face(std::size_t f) { return getFaceView(m_faceOffsets.cbegin() + f); }

    ConstFaceIt fBegin() const { return ConstFaceIt(0, this); }
    ConstFaceIt fEnd() const { return ConstFaceIt(facesCount(), this); }
    FaceIt fBegin() { return FaceIt(0, this); }
    FaceIt fEnd() { return FaceIt(facesCount(), this); }
    ConstFaceIt cfBegin() const { return fBegin(); }
    ConstFaceIt cfEnd() const { return fEnd(); }

    // The corner at position it of the flat index array; all pointers null at its end.
    ConstFaceVertex faceVertex(ConstIndexIt it) const;
    FaceVertex faceVertex(IndexIt it);

    ConstFaceVerticesView getFaceVerticesView(OffsetIt offsetIt) const;
    FaceVerticesView getFaceVerticesView(OffsetIt offsetIt);
    ConstFaceVerticesView faceVertices(std::size_t f) const { return getFaceVerticesView(m_faceOffsets.cbegin() + f); }
    FaceVerticesView faceVertices(std::size_t f) { return getFaceVerticesView(m_faceOffsets.cbegin() + f); }

    ConstFaceVerticesRangeIt fvBegin() const { return ConstFaceVerticesRangeIt(0, this); }
    ConstFaceVerticesRangeIt fvEnd() const { return ConstFaceVerticesRangeIt(facesCount(), this); }
    FaceVerticesRangeIt fvBegin() { return FaceVerticesRangeIt(0, this); }
    FaceVerticesRangeIt fvEnd() { return FaceVerticesRangeIt(facesCount(), this); }

    // Flat arrays for hot loops that walk every face: face f's indices run from faceOffsets()[f] to
    // the next offset, or to the end of facePoints() for the last face.
    const std::vector<std::uint32_t>& facePoints() const { return m_facePoints; }
    const std::vector<std::size_t>& faceOffsets() const { return m_faceOffsets; }
    const std::vector<glm::vec3>& points() const { return m_points; }
    const std::vector<glm::vec3>& normals() const { return m_normals; }
    const std::vector<glm::vec2>& uvs() const { return m_uvs; }

private:
    friend class MeshBuilder;
    friend void swap(Mesh& a, Mesh& b) noexcept;
    friend void transformInPlace(Mesh& mesh, const glm::mat4& m);

    std::pair<std::size_t, std::size_t> faceBounds(OffsetIt offsetIt) const;

    std::vector<glm::vec3> m_points;
    std::vector<std::uint32_t> m_facePoints;
    std::vector<std::size_t> m_faceOffsets;
    std::vector<glm::vec3> m_normals;
    AttributeType m_normalsAttribute = NOT_PRESENTED;
    std::vector<glm::vec2> m_uvs;
    AttributeType m_uvsAttribute = NOT_PRESENTED;
};

void swap(Mesh& a, Mesh& b) noexcept;

// Exact comparison: no tolerance, a NaN coordinate differs from everything, 0.0 equals -0.0.
bool operator==(const Mesh& a, const Mesh& b);
bool operator!=(const Mesh& a, const Mesh& b);

// Points become m * (p, 1), divided by w only when m is projective; normals are multiplied by the
// upper-left 3x3 block only (no inverse transpose, no renormalisation). UVs and faces stay.
void transformInPlace(Mesh& mesh, const glm::mat4& m);

// The only way to assemble a mesh.
class MeshBuilder {
public:
    static constexpr std::size_t COPY_NOTHING = 0;
    static constexpr std::size_t COPY_POINTS = 1;
    static constexpr std::size_t COPY_FACES = 2;
    static constexpr std::size_t COPY_GEOMETRY = 3;
    static constexpr std::size_t COPY_POINT_BASED_NORMALS = 4;
    static constexpr std::size_t COPY_POINT_BASED_UVS = 8;
    static constexpr std::size_t COPY_VERTEX_BASED_NORMALS = 0x10;
    static constexpr std::size_t COPY_VERTEX_BASED_UVS = 0x20;
    static constexpr std::size_t COPY_NORMALS = 0x14;
    static constexpr std::size_t COPY_UVS = 0x28;
    static constexpr std::size_t COPY_POINT_BASED_ATTRIBUTES = 0xc;
    static constexpr std::size_t COPY_VERTEX_BASED_ATTRIBUTES = 0x30;
    static constexpr std::size_t COPY_ATTRIBUTES = 0x3c;
    static constexpr std::size_t COPY_ALL = 0x3f;

    MeshBuilder() = default;
    // Starts from the selected parts of source; indices are not re-based.
    MeshBuilder(const Mesh& source, std::size_t flags);

    MeshBuilder& addPoint(const glm::vec3& p) {
        m_mesh.m_points.push_back(p);
        return *this;
    }

    // Neither the number of indices nor their range is tested.
    template <typename Indices>
    MeshBuilder& addFace(const Indices& indices) {
        m_mesh.m_faceOffsets.push_back(m_mesh.m_facePoints.size());
        m_mesh.m_facePoints.insert(m_mesh.m_facePoints.end(), std::begin(indices), std::end(indices));
        return *this;
    }

    // Appends every face view of a range of face iterators, indices unchanged.
    template <typename FaceRange>
    MeshBuilder& addFaces(const FaceRange& faces) {
        for (const auto& face : faces) {
            addFace(face);
        }
        return *this;
    }

    // NOT_PRESENTED only sets the kind and leaves the array as it is.
    MeshBuilder& setNormalsAttribute(AttributeType kind, const std::vector<glm::vec3>& normals);
    MeshBuilder& setUvsAttribute(AttributeType kind, const std::vector<glm::vec2>& uvs);

    std::size_t pointsCount() const { return m_mesh.pointsCount(); }
    std::size_t facesCount() const { return m_mesh.facesCount(); }

    // Moves the mesh out; the builder starts over from an empty mesh.
    Mesh mesh();

private:
    Mesh m_mesh;
};

}  // namespace rg

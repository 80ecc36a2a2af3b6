/*
 * Tests for rg::detail::transformNonConvexFaces, which takes a Geo and returns a new one whose
 * faces have repeated corners removed and non-convex polygons split, leaving the input Geo as it
 * was. lift and drop place a flat shape in one of three coordinate planes and read it back.
 * makeMesh builds a mesh whose normals and UVs record which face and corner, or which point, each
 * value came from, so the tests can follow attributes through the split. split wraps one mesh in a
 * Geo, runs the transform, and expects exactly one mesh back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "rigged_geo/geo.h"
#include "rigged_geo/non_convex_faces.h"

namespace {

using Face = std::vector<std::uint32_t>;
using Flat = std::vector<glm::vec2>;

// The L hexagon, counter-clockwise in its own plane.
const Flat L_SHAPE{{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};

// Chooses which pair of world axes carries the flat coordinates, so one shape can be tested in
// each plane.
enum class Plane { XY, XZ, YZ };

// Inverse of drop for every plane: drop(lift(p, plane), plane) == p, e.g. YZ sends (1, 2) to (0,
// 2, 1) and drop reads back (z, y) = (1, 2).
glm::vec3 lift(const glm::vec2& p, Plane plane) {
    switch (plane) {
        case Plane::XZ:
            return {p.x, 0.0f, p.y};
        case Plane::YZ:
            return {0.0f, p.y, p.x};
        default:
            return {p.x, p.y, 0.0f};
    }
}

glm::vec2 drop(const glm::vec3& p, Plane plane) {
    switch (plane) {
        case Plane::XZ:
            return {p.x, p.z};
        case Plane::YZ:
            return {p.z, p.y};
        default:
            return {p.x, p.y};
    }
}

// One face over the given points; per-corner normals and UVs encode (face, corner) so that their
// travel can be followed, per-point ones are marked by the point index.
rg::Mesh makeMesh(const std::vector<glm::vec3>& points, const std::vector<Face>& faces, rg::AttributeType normals,
                  rg::AttributeType uvs) {
    rg::MeshBuilder b;
    for (const auto& p : points) b.addPoint(p);
    std::vector<glm::vec3> ns;
    std::vector<glm::vec2> ts;
    for (std::size_t f = 0; f < faces.size(); ++f) {
        b.addFace(faces[f]);
        for (std::size_t k = 0; k < faces[f].size(); ++k) {
            // Vertex-based values encode face f and corner k, e.g. corner 3 of face 1 gets normal
            // (1, 3, 1) and UV (1, 3).
            ns.emplace_back(float(f), float(k), 1.0f);
            ts.emplace_back(float(f), float(k));
        }
    }
    // Point-based values replace the corner ones and carry only the point index; the UV's -1 can
    // never equal a corner value, whose second component is a corner index of at least 0.
    if (normals == rg::POINT_BASED) {
        ns.clear();
        for (std::size_t i = 0; i < points.size(); ++i) ns.emplace_back(float(i), 0.0f, 0.0f);
    }
    if (uvs == rg::POINT_BASED) {
        ts.clear();
        for (std::size_t i = 0; i < points.size(); ++i) ts.emplace_back(float(i), -1.0f);
    }
    // NOT_PRESENTED leaves the attribute unset instead of passing an empty list.
    if (normals != rg::NOT_PRESENTED) b.setNormalsAttribute(normals, ns);
    if (uvs != rg::NOT_PRESENTED) b.setUvsAttribute(uvs, ts);
    return b.mesh();
}

std::vector<glm::vec3> lifted(const Flat& flat, Plane plane) {
    std::vector<glm::vec3> points;
    for (const auto& p : flat) points.push_back(lift(p, plane));
    return points;
}

// Consecutive corners 0 .. n-1, e.g. iota(6) is the whole L hexagon in its stored order.
Face iota(std::size_t n) {
    Face f(n);
    for (std::size_t i = 0; i < n; ++i) f[i] = std::uint32_t(i);
    return f;
}

Face faceOf(const rg::Mesh& m, std::size_t f) { return {m.face(f).begin(), m.face(f).end()}; }

// Shoelace formula over the face's corners in plane coordinates, summed in double; positive means
// counter-clockwise, and the L hexagon gives 0.5 * 6 = 3.
double signedArea(const rg::Mesh& m, std::size_t f, Plane plane) {
    const Face face = faceOf(m, f);
    double s = 0;
    for (std::size_t k = 0; k < face.size(); ++k) {
        const glm::vec2 a = drop(m.point(face[k]), plane), b = drop(m.point(face[(k + 1) % face.size()]), plane);
        s += double(a.x) * b.y - double(a.y) * b.x;
    }
    return 0.5 * s;
}

// Face f with its corners turned to start at its smallest point index, for order-free comparison.
Face rotated(Face face) {
    // Only the start moves, never the cyclic order, so {3, 0, 1} becomes {0, 1, 3} and a reversed
    // face still compares unequal.
    std::rotate(face.begin(), std::min_element(face.begin(), face.end()), face.end());
    return face;
}

rg::Mesh split(const rg::Mesh& mesh) {
    rg::Geo geo;
    geo.addMesh(mesh);
    const rg::Geo out = rg::detail::transformNonConvexFaces(geo);
    EXPECT_EQ(out.meshesCount(), 1u);
    return out.mesh(0);
}

// Points 0 and 4 share a position, and points 0, 2, 5 and 6 lie on the line y = x, so corners can
// repeat by position under different indices.
TEST(NonConvexFaces, CornerCleaningAndWholeFaces) {
    const std::vector<glm::vec3> square{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 0}, {2, 2, 0}, {3, 3, 0}};
    struct Case {
        std::string name;
        Face face;
        Face expected;
    };
    const std::vector<Case> cases{
        {"convex quad stays one face", {0, 1, 2, 3}, {0, 1, 2, 3}},
        {"second corner repeats the first", {0, 4, 2, 3}, {0, 2, 3}},
        {"closing repeat dropped", {0, 1, 2, 3, 4}, {0, 1, 2, 3}},
        {"one corner", {2}, {}},
        {"all corners coincide", {0, 4, 0, 4}, {}},
        {"empty face", {}, {}},
        {"segment", {0, 1}, {0, 1}},
        {"triangle untouched", {3, 0, 1}, {3, 0, 1}},
        {"collinear corners kept whole", {0, 2, 5, 6}, {0, 2, 5, 6}},
        {"point index out of range kept as is", {0, 1, 2, 99}, {0, 1, 2, 99}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const rg::Mesh out = split(makeMesh(square, {c.face}, rg::VERTEX_BASED, rg::VERTEX_BASED));
        ASSERT_EQ(out.facesCount(), 1u);
        // Empty expectations are compared as they are; others are compared after rotated, so the
        // face may start at any corner but must keep its order, e.g. {0, 4, 2, 3} loses point 4 as
        // a copy of point 0 and gives {0, 2, 3}.
        EXPECT_EQ(c.expected.empty() ? faceOf(out, 0) : rotated(faceOf(out, 0)),
                  c.expected.empty() ? c.expected : rotated(c.expected));
        // Dropped corners must take their vertex-based normals and UVs with them, so both lists
        // stay one per corner.
        EXPECT_EQ(out.normalsCount(), out.verticesCount());
        EXPECT_EQ(out.uvsCount(), out.verticesCount());
    }
}

// The L has a reflex corner at (1, 1), so it must become two quads whose areas add up to 3; in
// each plane and winding the sign of each part's area must keep the input's winding.
TEST(NonConvexFaces, LShapeSplitsInEveryPlaneKeepingWinding) {
    for (Plane plane : {Plane::XY, Plane::XZ, Plane::YZ}) {
        for (bool clockwise : {false, true}) {
            SCOPED_TRACE(std::to_string(int(plane)) + (clockwise ? " clockwise" : " counter-clockwise"));
            Face face = iota(L_SHAPE.size());
            if (clockwise) std::reverse(face.begin(), face.end());
            const rg::Mesh out = split(makeMesh(lifted(L_SHAPE, plane), {face}, rg::NOT_PRESENTED, rg::NOT_PRESENTED));
            ASSERT_EQ(out.facesCount(), 2u);
            double total = 0;
            for (std::size_t f = 0; f < 2; ++f) {
                EXPECT_EQ(out.face(f).size(), 4);
                const double a = signedArea(out, f, plane);
                EXPECT_EQ(a < 0, clockwise);
                total += std::abs(a);
            }
            EXPECT_FLOAT_EQ(total, 3.0);
        }
    }
}

TEST(NonConvexFaces, AttributesTravelWithTheirCorners) {
    // Point 6 repeats point 0 to check that dropped corners take their attributes with them.
    std::vector<glm::vec3> points = lifted(L_SHAPE, Plane::XY);
    // Point 6 sits where point 0 does, so the seven-corner face closes on a repeat and is really
    // the L hexagon.
    points.push_back(points[0]);
    const std::vector<Face> faces{{0, 1, 2}, {0, 1, 2, 3, 4, 5, 6}, {3, 4, 5}};
    for (rg::AttributeType kind : {rg::POINT_BASED, rg::VERTEX_BASED}) {
        SCOPED_TRACE(int(kind));
        const rg::Mesh in = makeMesh(points, faces, kind, kind);
        const rg::Mesh out = split(in);
        EXPECT_EQ(out.points(), in.points());
        EXPECT_EQ(out.normalsAttribute(), kind);
        EXPECT_EQ(out.uvsAttribute(), kind);
        // The triangles before and after stay whole and the L becomes output faces 1 and 2, so
        // four faces in all, in input order.
        ASSERT_EQ(out.facesCount(), 4u);
        EXPECT_EQ(faceOf(out, 0), faces[0]);
        EXPECT_EQ(faceOf(out, 3), faces[2]);
        // Point-based attributes belong to points, which are unchanged, so their arrays must come
        // back as they were.
        if (kind == rg::POINT_BASED) {
            EXPECT_EQ(out.normals(), in.normals());
            EXPECT_EQ(out.uvs(), in.uvs());
            continue;
        }
        ASSERT_EQ(out.normalsCount(), out.verticesCount());
        ASSERT_EQ(out.uvsCount(), out.verticesCount());
        // Input face that each output face came from.
        const std::size_t sourceFace[] = {0, 1, 1, 2};
        for (std::size_t f = 0; f < 4; ++f) {
            for (std::size_t k = 0; k < std::size_t(out.face(f).size()); ++k) {
                const std::uint32_t p = out.facePoint(f, k);
                const Face& src = faces[sourceFace[f]];
                // The corner's position in its source face, found by point index; point 6 is
                // dropped, so the first match for point 0 is corner 0, e.g. point 3 in output face
                // 1 expects normal (1, 3, 1).
                const std::size_t srcCorner = std::size_t(std::find(src.begin(), src.end(), p) - src.begin());
                EXPECT_EQ(out.normal(f, k), glm::vec3(float(sourceFace[f]), float(srcCorner), 1.0f));
                EXPECT_EQ(out.uv(f, k), glm::vec2(float(sourceFace[f]), float(srcCorner)));
            }
        }
    }
}

// Meshes keep their count and order; an empty mesh stays empty, and faces with NaN or infinite
// corners come back unchanged rather than being split or removed.
TEST(NonConvexFaces, EveryMeshConvertedInOrderAndBadPointsSurvive) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    rg::Geo geo;
    geo.addMesh(makeMesh(lifted(L_SHAPE, Plane::XZ), {iota(6)}, rg::NOT_PRESENTED, rg::VERTEX_BASED));
    geo.addMesh(rg::Mesh());
    geo.addMesh(makeMesh({{0, 0, 0}, {1, 0, 0}, {nan, 1, 0}, {0, 1, 0}, {inf, 0, 0}}, {{0, 1, 2, 3}, {0, 1, 4, 3}},
                         rg::NOT_PRESENTED, rg::NOT_PRESENTED));
    const rg::Geo before = geo;
    const rg::Geo out = rg::detail::transformNonConvexFaces(geo);
    ASSERT_EQ(out.meshesCount(), 3u);
    EXPECT_EQ(out.mesh(0).facesCount(), 2u);
    EXPECT_EQ(out.mesh(1).facesCount(), 0u);
    EXPECT_EQ(out.mesh(2).facesCount(), 2u);
    EXPECT_EQ(faceOf(out.mesh(2), 0), (Face{0, 1, 2, 3}));
    EXPECT_EQ(faceOf(out.mesh(2), 1), (Face{0, 1, 4, 3}));
    // The transform returns a new Geo and leaves the input as the copy taken before it.
    EXPECT_TRUE(geo.mesh(0) == before.mesh(0));
}

}  // namespace

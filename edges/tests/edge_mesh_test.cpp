/*
 * Tests createMesh, which turns a geometry into the detail::Mesh used for edge work, on three
 * kinds of input: ignored and kept faces mixed, cancelled builds, and empty or broken geometry.
 * Recorder stands in for the progress callback, recording each reported value and asking for an
 * abort at a chosen point. The tests then read the mesh's triangles, face planes and edge infos,
 * and drive its face-type and visibility checkers with look-at view matrices.
 */
#include "edges/edge_mesh.h"

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include "rigged_geo/geo.h"
#include "synth/simple_meshes.h"
#include "utils/progress.h"

namespace edges {
namespace {

class Recorder : public utils::ProgressCallback {
public:
    explicit Recorder(double stopAbove = 2.0, int stopAfterCalls = -1)
        : m_stopAbove(stopAbove), m_stopAfterCalls(stopAfterCalls) {}
    bool setProgressAndCheckAbort(double p) override {
        values.push_back(p);
        // Aborts once a value exceeds stopAbove, or once more than stopAfterCalls values have been
        // recorded. The defaults, 2.0 and -1, never abort for progress within 0 to 1; with
        // stopAfterCalls 0 the first call already aborts, and with 2 the third does.
        return p > m_stopAbove || (m_stopAfterCalls >= 0 && int(values.size()) > m_stopAfterCalls);
    }
    // Every reported value in call order, the one that triggered an abort included.
    std::vector<double> values;

private:
    double m_stopAbove;
    int m_stopAfterCalls;
};

// One triangle on the three given corners, added as face 0 1 2 of a fresh builder.
rg::Mesh triangleMesh(const std::vector<glm::vec3>& corners) {
    rg::MeshBuilder b;
    for (const glm::vec3& c : corners) b.addPoint(c);
    b.addFace(std::vector<std::uint32_t>{0, 1, 2});
    return b.mesh();
}

// Returns the first face plane whose normal lies within about 2.6 degrees of the given unit normal
// (dot above 0.999). When none does it returns facePlanes.size(), so callers must compare the
// result with that size.
std::size_t facePositionWithNormal(const detail::Mesh& mesh, const glm::vec3& normal) {
    for (std::size_t i = 0; i < mesh.facePlanes.size(); ++i) {
        if (glm::dot(mesh.facePlanes[i].normal, normal) > 0.999f) return i;
    }
    return mesh.facePlanes.size();
}

TEST(CreateMesh, IgnoredFacesOnlyOccludeAndProgressOnlyGrows) {
    // Faces 0-5: a big box (ignored); 6-11: a small box behind it; 12 and 13: one triangle twice, the
    // first copy (smaller id) ignored, so the second one goes with it when welding drops repeats.
    const std::vector<glm::vec3> tri = {glm::vec3(0, 5, 0), glm::vec3(1, 5, 0), glm::vec3(0, 6, 0)};
    const rg::Geo geo =
        synth::geoOf({synth::boxMesh(glm::vec3(0), glm::vec3(1.0f)),
                      synth::boxMesh(glm::vec3(0, 0, -3), glm::vec3(0.25f)), triangleMesh(tri), triangleMesh(tri)});
    rg::FaceIdSet ignored;
    for (std::size_t f : {0, 1, 2, 3, 4, 5, 12}) ignored.add(f);
    Recorder progress;
    std::shared_ptr<detail::Mesh> mesh = createMesh(geo, ignored, progress);
    ASSERT_TRUE(mesh);

    ASSERT_FALSE(progress.values.empty());
    // Progress starts at exactly 0, never falls and ends at exactly 1.
    EXPECT_EQ(progress.values.front(), 0.0);
    EXPECT_TRUE(std::is_sorted(progress.values.begin(), progress.values.end()));
    EXPECT_EQ(progress.values.back(), 1.0);

    // Only the small box survives: six faces, its 12 edges, every corner near z = -3, and no edge
    // refers to a face past the sixth.
    EXPECT_EQ(mesh->triangles.size(), 6u);
    EXPECT_EQ(mesh->facePlanes.size(), 6u);
    EXPECT_EQ(mesh->edgeInfos.size(), 12u);
    for (const glm::uvec3& t : mesh->triangles) {
        for (int k = 0; k < 3; ++k) EXPECT_LT(mesh->vertices[t[k]].z, -2.7f);
    }
    for (const auto& e : mesh->edgeInfos) EXPECT_LT(e.face1, 6u);

    // The ignored big box still hides the small box's front face from cameras on +z.
    const std::size_t front = facePositionWithNormal(*mesh, glm::vec3(0, 0, 1));
    ASSERT_LT(front, 6u);
    const glm::vec3 centre = glm::vec3(0, 2.5f, -1.625f);
    const glm::mat4 mv = glm::lookAt(centre + glm::vec3(0, 0, 30), centre, glm::vec3(0, 1, 0));
    // One type byte per remaining triangle, filled in by the checker for this view.
    std::vector<std::uint8_t> types(mesh->triangles.size(), 0);
    mesh->faceTypeChecker.loadTypeMasksAndGetIndices(mv, types);
    EXPECT_EQ(types[front], detail::FACE_TYPE_FRONT | detail::FACE_TYPE_HIDDEN_BIT);

    // A copy stays whole once the original is gone.
    const detail::Mesh copy = *mesh;
    // Dropping the shared pointer frees the original mesh, so the calls below use only what the
    // copy holds.
    mesh.reset();
    std::vector<std::uint8_t> again(copy.triangles.size(), 0);
    copy.faceTypeChecker.loadTypeMasksAndGetIndices(mv, again);
    EXPECT_EQ(again, types);
}

TEST(CreateMesh, CancelGivesNull) {
    const rg::Geo geo = synth::geoOf({synth::sphereMesh(glm::vec3(1, 2, 1), 12, 24)});
    struct Case {
        const char* name;
        double stopAbove;
        int stopAfterCalls;
    };
    // The three cases abort on the first report, on the third report, and on the first report
    // above 0.5.
    for (const Case& c : {Case{"at once", 2.0, 0}, Case{"visibility", 2.0, 2}, Case{"face types", 0.5, -1}}) {
        Recorder progress(c.stopAbove, c.stopAfterCalls);
        // An aborted build returns null rather than a partial mesh.
        EXPECT_EQ(createMesh(geo, {}, progress), nullptr) << c.name;
        if (c.stopAbove < 1.0) {
            // The face-type half never reports below its start.
            const auto start = std::find(progress.values.begin(), progress.values.end(), 0.5);
            ASSERT_NE(start, progress.values.end());
            // Once the value 0.5 has been reported, no later report goes below it.
            EXPECT_TRUE(std::all_of(start, progress.values.end(), [](double p) { return p >= 0.5; }));
        }
    }
}

TEST(CreateMesh, EmptyAndBrokenGeometriesGiveUsableMeshes) {
    rg::MeshBuilder broken;
    broken.addPoint(glm::vec3(0)).addPoint(glm::vec3(1, 0, 0)).addPoint(glm::vec3(0, 1, 0));
    broken.addFace(std::vector<std::uint32_t>{0, 1, 2});
    // After the valid triangle come a face naming the absent point 7 and a face with no corners;
    // only the first can become a triangle, which is why the count below is 1.
    broken.addFace(std::vector<std::uint32_t>{0, 1, 7});
    broken.addFace(std::vector<std::uint32_t>{});
    struct Case {
        const char* name;
        rg::Geo geo;
        std::size_t triangles;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", rg::Geo(), 0});
    cases.push_back({"missing corners", synth::geoOf({broken.mesh()}), 1});
    for (Case& c : cases) {
        utils::NoProgressCallback progress;
        const auto mesh = createMesh(c.geo, {}, progress);
        ASSERT_TRUE(mesh) << c.name;
        EXPECT_EQ(mesh->triangles.size(), c.triangles) << c.name;
        std::vector<std::uint8_t> types(c.triangles, 0);
        const glm::mat4 mv = glm::lookAt(glm::vec3(0, 0, 10), glm::vec3(0), glm::vec3(0, 1, 0));
        // The checkers run here only to show that they accept the result for a view from +z; their
        // output is not checked.
        mesh->faceTypeChecker.loadTypeMasksAndGetIndices(mv, types);
        mesh->visibilityChecker.markInvisibleFaces(mv, types);
    }

    const auto empty = createEmptyMesh();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->vertices.empty() && empty->triangles.empty() && empty->edgeInfos.empty());
    // The empty mesh has no triangles, yet two type bytes are passed, and the first returned list
    // must still be empty.
    std::vector<std::uint8_t> types(2, 0xF1);
    const auto lists = empty->faceTypeChecker.loadTypeMasksAndGetIndices(glm::mat4(1.0f), types);
    EXPECT_TRUE(std::get<0>(lists).empty());
}

}  // namespace
}  // namespace edges

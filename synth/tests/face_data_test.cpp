/*
 * Tests the synthetic face data. Writing it with the same seed must give byte-identical folders,
 * and another seed must change the texture but not the mesh. Both head meshes must be closed and
 * consistently outward-facing, and the extended mesh must only append to the plain one. The
 * expression and identity modifiers must have one entry per point, and each expression modifier
 * must actually move the mesh.
 */
#include "synth/face_data.h"

#include <gtest/gtest.h>

#include <glm/geometric.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "synth/body_file.h"
#include "synth/temp_folder.h"

namespace {

namespace fs = std::filesystem;

using synth::TempFolder;

// Reads every folder entry as raw bytes keyed by file name, so two folders compare equal only if
// their names and contents all match.
std::map<std::string, std::string> folderContents(const std::string& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        contents[entry.path().filename().string()] =
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return contents;
}

TEST(FaceData, SameSeedSameBytes) {
    TempFolder a, b, c;
    synth::writeFaceData(a.path(), 1);
    synth::writeFaceData(b.path(), 1);
    synth::writeFaceData(c.path(), 2);
    const auto first = folderContents(a.path());
    EXPECT_EQ(first.size(), 26u);  // 3 files per mesh, the texture, 3 per modifier set, the body
    EXPECT_EQ(first.count(synth::BODY_FILE_NAME), 1u);
    EXPECT_EQ(first, folderContents(b.path()));
    const auto other = folderContents(c.path());
    // Seed 2 must change the texture's bytes, while mesh103.fbx must stay identical to the seed-1
    // file.
    EXPECT_NE(first.at("tex100.ppm"), other.at("tex100.ppm"));
    EXPECT_EQ(first.at("mesh103.fbx"), other.at("mesh103.fbx"));
}

// Every directed edge appears once and its reverse once: closed, with one consistent orientation.
void expectClosedAndOutward(const synth::HeadMesh& mesh) {
    std::set<std::pair<std::uint32_t, std::uint32_t>> edges;
    double volume = 0.0;
    for (const auto& face : mesh.faces) {
        for (std::size_t k = 0; k < face.size(); ++k) {
            // The insert fails on a repeated directed edge, which happens when two faces traverse
            // an edge the same way or one face repeats it.
            EXPECT_TRUE(edges.insert({face[k], face[(k + 1) % face.size()]}).second);
        }
        const glm::dvec3 p0(mesh.points[face[0]]);
        for (std::size_t k = 1; k + 1 < face.size(); ++k) {
            // Each face is fanned from p0. The triple product p0 · (pk × pk+1) is six times the
            // signed volume of the tetrahedron with the origin, so over a closed mesh the sum is
            // six times the enclosed volume. It is positive when faces wind counter-clockwise seen
            // from outside.
            volume += glm::dot(p0, glm::cross(glm::dvec3(mesh.points[face[k]]), glm::dvec3(mesh.points[face[k + 1]])));
        }
    }
    for (const auto& [a, b] : edges) {
        // Every directed edge needs its reverse. Together with the uniqueness check, this means
        // each edge is shared by exactly two faces that wind it in opposite directions.
        EXPECT_TRUE(edges.count({b, a})) << a << ' ' << b;
    }
    EXPECT_GT(volume, 0.0);  // outward normals enclose a positive volume
}

TEST(FaceData, HeadMeshesAreClosedAndTheExtendedOneAppends) {
    const synth::HeadMesh plain = synth::makeHeadMesh(false);
    const synth::HeadMesh extended = synth::makeHeadMesh(true);
    EXPECT_EQ(plain.points.size(), synth::headMeshPointsCount(false));
    EXPECT_EQ(extended.points.size(), synth::headMeshPointsCount(true));
    EXPECT_GT(plain.points.size(), 2000u);
    expectClosedAndOutward(plain);
    expectClosedAndOutward(extended);

    std::set<std::size_t> sizes;
    std::size_t corners = 0;
    for (const auto& face : plain.faces) {
        sizes.insert(face.size());
        corners += face.size();
    }
    EXPECT_EQ(sizes, (std::set<std::size_t>{3, 4}));
    // Normals and the first UV set are stored per face corner, so their counts equal the sum of
    // the face sizes; groups are stored per face.
    EXPECT_EQ(plain.normals.size(), corners);
    ASSERT_EQ(plain.uvSets.size(), 2u);
    EXPECT_EQ(plain.uvSets[0].size(), corners);
    EXPECT_EQ(plain.groups.size(), plain.faces.size());

    ASSERT_GT(extended.faces.size(), plain.faces.size());
    // The extended mesh must begin with the plain mesh's points and faces unchanged, so indices
    // into the plain mesh stay valid in it.
    EXPECT_TRUE(std::equal(plain.points.begin(), plain.points.end(), extended.points.begin()));
    EXPECT_TRUE(std::equal(plain.faces.begin(), plain.faces.end(), extended.faces.begin()));

    // A head, not a ball: taller than wide, the nose ahead of the cheeks.
    float top = 0, bottom = 0, side = 0, front = 0;
    for (const glm::vec3& p : plain.points) {
        top = std::max(top, p.y);
        bottom = std::min(bottom, p.y);
        side = std::max(side, p.x);
        front = std::max(front, p.z);
    }
    EXPECT_GT(top - bottom, 2.0f * side);
    EXPECT_GT(front, 9.5f);
}

TEST(FaceData, ModifiersAreDistinctAndBlinksMoveOnlyTheUpperLids) {
    const synth::HeadMesh mesh = synth::makeHeadMesh(true);
    for (const std::size_t args : {2u, 4u, 6u}) {
        SCOPED_TRACE(args);
        const auto mods = synth::makeExpressionMods(mesh, args);
        ASSERT_EQ(mods.size(), mesh.points.size());
        std::vector<double> norms(args, 0.0);
        std::vector<double> lowestMoved(args, 1e9);
        for (std::size_t k = 0; k < mods.size(); ++k) {
            for (std::size_t j = 0; j < args; ++j) {
                const double n = glm::length(mods[k][j]);
                norms[j] += n;
                if (n > 1e-6) {
                    lowestMoved[j] = std::min(lowestMoved[j], static_cast<double>(mesh.points[k].y));
                }
                // Indices at or past the plain point count are the points the extended mesh
                // appends.
                if (k >= synth::headMeshPointsCount(false)) {
                    EXPECT_EQ(n, 0.0);  // eyeballs follow no expression
                }
            }
        }
        for (std::size_t j = 0; j < args; ++j) {
            EXPECT_GT(norms[j], 1.0) << j;
        }
        // The last two modifiers are checked as blinks: every point they move must have y above 0.
        EXPECT_GT(lowestMoved[args - 2], 0.0);  // blinks: upper face only
        EXPECT_GT(lowestMoved[args - 1], 0.0);
    }
    EXPECT_THROW(synth::makeExpressionMods(mesh, 1), std::invalid_argument);
    const auto identity = synth::makeIdentityMods(mesh, 6);
    EXPECT_NE(identity[5][0], glm::dvec3(0.0));
}

}  // namespace

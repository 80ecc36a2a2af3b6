/*
 * Supplies the edge tests with shared fixtures: two edge meshes built once on first use, a pinhole
 * matrix and a horizontal intensity ramp. buildMesh runs its stages in a fixed order. It flattens
 * the geometry and merges nearby vertices, then derives visibility, edge infos, triangles, face
 * planes and face types, each from the results of the stages before it.
 */
#include "support/edge_scenes.h"

#include <cmath>

#include "edges/edge_mesh.h"
#include "rigged_geo/geo.h"
#include "synth/camera_path.h"
#include "synth/simple_meshes.h"
#include "utils/progress.h"

namespace edges::testing {

namespace {

// The view-sphere level given to both precalculations; per the icosphere test, level 1 has 80
// faces.
constexpr std::size_t COARSE_LEVEL = 1;

// The edge mesh as edges::createMesh assembles it, but with the view precalculations on a coarser
// sphere: the per-pose decisions are the same for these convex shapes, at a fraction of the time.
std::shared_ptr<detail::Mesh> buildMesh(rg::Mesh source, std::size_t level) {
    std::vector<rg::Mesh> meshes;
    meshes.push_back(std::move(source));
    const rg::Geo geo = synth::geoOf(std::move(meshes));
    auto mesh = std::make_shared<detail::Mesh>();
    detail::FacesWithIds facesWithIds;
    detail::flattenGeo(geo, mesh->vertices, facesWithIds);
    // Merges vertices closer than 1e-5, so faces meeting at a corner refer to one index instead of
    // separate copies.
    detail::joinVertices(1e-5f, mesh->vertices, facesWithIds);
    detail::Faces faces;
    // The precalculations take the faces alone; the ids paired with them are dropped here.
    for (const auto& face : facesWithIds) faces.push_back(face.first);
    utils::NoProgressCallback progress;
    mesh->visibilityChecker = detail::precalc::FaceVisibilityChecker(faces, mesh->vertices, level, progress);
    mesh->edgeInfos = detail::buildEdgeInfos(mesh->vertices, faces);
    mesh->triangles = detail::triangulateFaces(faces);
    mesh->facePlanes = detail::buildFacePlanes(mesh->vertices, mesh->triangles);
    // Built last because it reads the triangles, edge infos and visibility checker set above.
    mesh->faceTypeChecker = detail::precalc::FaceTypeCheckerComposition(
        mesh->triangles, mesh->vertices, mesh->edgeInfos, mesh->visibilityChecker, level, progress);
    return mesh;
}

rg::Mesh wedgeMesh() {
    // w is half the base width. Each long side runs 2 in z and w in x, so it leans atan(w / 2) =
    // 15 degrees from the axis, and the two sides meet at 30 degrees.
    const float w = 2.0f * std::tan(15.0f * 3.14159265f / 180.0f);
    rg::MeshBuilder b;
    for (const glm::vec3& p : {glm::vec3(0, -1, 1), glm::vec3(0, 1, 1), glm::vec3(-w, -1, -1), glm::vec3(-w, 1, -1),
                               glm::vec3(w, -1, -1), glm::vec3(w, 1, -1)}) {
        b.addPoint(p);
    }
    // Points 0-1 are the apex edge, and 2-3 and 4-5 are the base edges at x = -w and x = w. Three
    // quads are the two long sides and the base; two triangles close the ends at y = -1 and y = 1.
    const std::vector<std::vector<std::uint32_t>> faces = {
        {0, 4, 5, 1}, {0, 1, 3, 2}, {2, 3, 5, 4}, {0, 2, 4}, {1, 5, 3}};
    for (const auto& f : faces) b.addFace(f);
    return b.mesh();
}

}  // namespace

const detail::Mesh& cubeEdgeMesh() {
    // A function-local static: built on the first call, and every later call returns the same
    // mesh.
    static const std::shared_ptr<detail::Mesh> mesh =
        buildMesh(synth::boxMesh(glm::vec3(0.0f), glm::vec3(1.0f)), COARSE_LEVEL);
    return *mesh;
}

const detail::Mesh& wedgeEdgeMesh() {
    static const std::shared_ptr<detail::Mesh> mesh = buildMesh(wedgeMesh(), COARSE_LEVEL);
    return *mesh;
}

glm::mat4 pinhole(float focal, float cx, float cy) { return synth::openPinhole(focal, cx, cy); }

cv::Mat_<float> rampImage(int rows, int cols, float slope) {
    cv::Mat_<float> image(rows, cols);
    for (int r = 0; r < rows; ++r) {
        // Each column c holds slope * c, the same down every row.
        for (int c = 0; c < cols; ++c) image(r, c) = slope * static_cast<float>(c);
    }
    return image;
}

}  // namespace edges::testing

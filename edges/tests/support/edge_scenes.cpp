#include "support/edge_scenes.h"

#include <cmath>

#include "edges/edge_mesh.h"
#include "rigged_geo/geo.h"
#include "support/mesh_shapes.h"
#include "utils/progress.h"

namespace edges::testing {

namespace {

std::shared_ptr<details::Mesh> buildMesh(rg::Mesh mesh) {
    std::vector<rg::Mesh> meshes;
    meshes.push_back(std::move(mesh));
    const rg::Geo geo = edges_test::geoOf(std::move(meshes));
    utils::NoProgressCallback progress;
    return edges::createMesh(geo, rg::FaceIdSet(), progress);
}

rg::Mesh wedgeMesh() {
    const float w = 2.0f * std::tan(15.0f * 3.14159265f / 180.0f);
    rg::MeshBuilder b;
    for (const glm::vec3& p : {glm::vec3(0, -1, 1), glm::vec3(0, 1, 1), glm::vec3(-w, -1, -1), glm::vec3(-w, 1, -1),
                               glm::vec3(w, -1, -1), glm::vec3(w, 1, -1)}) {
        b.addPoint(p);
    }
    const std::vector<std::vector<std::uint32_t>> faces = {
        {0, 4, 5, 1}, {0, 1, 3, 2}, {2, 3, 5, 4}, {0, 2, 4}, {1, 5, 3}};
    for (const auto& f : faces) b.addFace(f);
    return b.mesh();
}

}  // namespace

const details::Mesh& cubeEdgeMesh() {
    static const std::shared_ptr<details::Mesh> mesh = buildMesh(edges_test::boxMesh(glm::vec3(0.0f), glm::vec3(1.0f)));
    return *mesh;
}

const details::Mesh& wedgeEdgeMesh() {
    static const std::shared_ptr<details::Mesh> mesh = buildMesh(wedgeMesh());
    return *mesh;
}

glm::mat4 pinhole(float focal, float cx, float cy) {
    glm::mat4 p(0.0f);
    p[0][0] = focal;
    p[1][1] = focal;
    p[2][0] = -cx;
    p[2][1] = -cy;
    p[2][2] = -1.0f;
    p[3][2] = -0.1f;
    p[2][3] = -1.0f;
    return p;
}

cv::Mat_<float> rampImage(int rows, int cols, float slope) {
    cv::Mat_<float> image(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) image(r, c) = slope * static_cast<float>(c);
    }
    return image;
}

}  // namespace edges::testing

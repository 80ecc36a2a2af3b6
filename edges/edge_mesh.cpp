/*
 * Builds the shared mesh model from a geometry: its faces are flattened, welded within
 * WELD_TOLERANCE and partitioned so that kept faces come before ignored ones. The visibility
 * precalculation runs over all faces, ignored ones included. The face list is then cut to the kept
 * faces for edge data, triangles, planes and face types. An interrupted precalculation yields an
 * empty optional, and the shared-pointer overload turns that into null.
 */
#include "edges/edge_mesh.h"

#include <algorithm>
#include <utility>

#include "rigged_geo/geo.h"
#include "utils/progress.h"

namespace edges {
namespace detail {

namespace {

constexpr float WELD_TOLERANCE = 1e-5f;
constexpr std::size_t VIEW_SPHERE_LEVEL = 3;

bool isNotIgnorable(const FaceWithId& face, const rg::FaceIdSet& ignored) { return !ignored.contains(face.second); }

// Kept faces first, by swapping from both ends; returns where the ignored faces begin.
std::size_t partIgnorable(FacesWithIds& faces, const rg::FaceIdSet& ignored) {
    std::size_t front = 0, back = faces.size();
    while (true) {
        while (front < back && isNotIgnorable(faces[front], ignored)) ++front;
        while (front < back && !isNotIgnorable(faces[back - 1], ignored)) --back;
        if (front >= back) return front;
        std::swap(faces[front], faces[back - 1]);
        ++front;
        --back;
    }
}

void unzipFaces(const FacesWithIds& faces, Faces& out) {
    out.clear();
    out.reserve(faces.size());
    for (const FaceWithId& face : faces) out.push_back(face.first);
}

}  // namespace

std::optional<Mesh> createMesh(const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces,
                               utils::ProgressCallback& progress) {
    Mesh mesh;
    FacesWithIds facesWithIds;
    flattenGeo(geo, mesh.vertices, facesWithIds);
    joinVertices(WELD_TOLERANCE, mesh.vertices, facesWithIds);
    const std::size_t keptCount = partIgnorable(facesWithIds, ignoredFaces);
    Faces faces;
    unzipFaces(facesWithIds, faces);
    // Releases the id pairs, since only the face list is used from here on.
    facesWithIds = FacesWithIds();
    try {
        {
            utils::ProgressIntervalWrapper first(progress, 0.0, 0.5);
            // Built before the cut below, so that ignored faces still act as occluders.
            precalc::FaceVisibilityChecker visibility(faces, mesh.vertices, VIEW_SPHERE_LEVEL, first);
            mesh.visibilityChecker = std::move(visibility);
        }
        // Drops the ignored tail, so every list built after this indexes kept faces only.
        faces.resize(keptCount);
        mesh.edgeInfos = buildEdgeInfos(mesh.vertices, faces);
        mesh.triangles = triangulateFaces(faces);
        mesh.facePlanes = buildFacePlanes(mesh.vertices, mesh.triangles);
        {
            utils::ProgressIntervalWrapper second(progress, 0.5, 1.0);
            precalc::FaceTypeCheckerComposition faceTypes(mesh.triangles, mesh.vertices, mesh.edgeInfos,
                                                          mesh.visibilityChecker, VIEW_SPHERE_LEVEL, second);
            mesh.faceTypeChecker = std::move(faceTypes);
        }
    } catch (const precalc::CalculationIterrupt&) {
        return std::nullopt;
    }
    return mesh;
}

}  // namespace detail

std::shared_ptr<detail::Mesh> createMesh(const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces,
                                         utils::ProgressCallback& progress) {
    std::optional<detail::Mesh> mesh = detail::createMesh(geo, ignoredFaces, progress);
    if (!mesh) return nullptr;
    return std::make_shared<detail::Mesh>(std::move(*mesh));
}

std::shared_ptr<detail::Mesh> createEmptyMesh() { return std::make_shared<detail::Mesh>(); }

}  // namespace edges

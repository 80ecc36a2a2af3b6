/*
 * Draws the mesh faces that the mesh's face type checker returns as undecided for the current
 * modelView, as translucent blue triangles blended over the scene.
 */
#include "plugin/cn/render/debug/icosphere_precalc_renderer.h"

#include <GL/gl.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "edges/edge_mesh.h"
#include "plugin/cn/render/primitives.h"

namespace cn::render::debug {

IcospherePrecalcRenderer::IcospherePrecalcRenderer(const std::shared_ptr<const edges::detail::Mesh>& mesh)
    : m_mesh(mesh) {}

void IcospherePrecalcRenderer::operator()(const glm::mat4& modelView, const glm::mat4& projection) const {
    // Without a mesh nothing is drawn.
    if (!m_mesh) {
        return;
    }
    // Unlike the other overlays, this one passes the real matrices, so vertices are given in model
    // space.
    ScopedOpenGlStateHandle state(modelView, projection);
    std::vector<std::uint8_t> faceTypes(m_mesh->triangles.size(), 0);
    // One type byte per triangle, starting at 0; only the first element of the returned tuple is
    // used.
    const auto indices = m_mesh->faceTypeChecker.loadTypeMasksAndGetIndices(modelView, faceTypes);
    const auto& undecided = std::get<0>(indices);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glColor4f(0.0f, 0.0f, 1.0f, 0.3f);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    glBegin(GL_TRIANGLES);
    for (std::uint32_t f : undecided) {
        // Face indices past the triangle list, and triangles naming a vertex past the vertex list,
        // are skipped rather than read.
        if (f >= m_mesh->triangles.size()) {
            continue;
        }
        const glm::uvec3& t = m_mesh->triangles[f];
        const std::size_t n = m_mesh->vertices.size();
        if (t.x >= n || t.y >= n || t.z >= n) {
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            drawPoint(m_mesh->vertices[t[k]]);
        }
    }
    glEnd();
}

}  // namespace cn::render::debug

#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "edges/edge_point.h"
#include "edges/gradient.h"
#include "edges/mask_2d.h"

namespace edges::detail {

struct Mesh;

// The largest rotation displacement (radians, on each Euler angle) the edge search considers.
constexpr double ROTATION_LIMIT_SIZE = 0.5235987755982988;

// A tenth of the mean side of the vertices' bounding box (0 for no vertices): the translation scale
// of the edge search.
double calcTranslationLimitSize(const std::vector<glm::vec3>& vertices);

// The contour integral of a pose: the mean, over samples along the mesh's outline edges and visible
// sharp creases as projected into the image, of the gradient component across the edge (unsigned, so
// neither the edge's nor the image's polarity matters). `density` is samples per pixel of projected
// edge length. Samples the gradient cannot take or that fall on non-zero mask pixels are skipped, and
// so are edges whose projection has no length (both ends on one point) or no finite length.
//
// The model-view maps model space to camera space, the projection camera space to pixels. The three
// evaluations are const and may run concurrently from several threads; their scratch buffers belong
// to the calculator and are reused, so evaluations allocate nothing once warm. setGradient must not
// overlap an evaluation. The mesh must outlive the calculator.
// Samples per pixel of projected edge length of every contour integral of the edge refinement: a
// sample every 5 pixels.
constexpr double MESH_DENSITY = 0.2;

class MeshBasedIntegralCalculator {
public:
    MeshBasedIntegralCalculator(const Mesh& mesh, const Mask2D& mask, double density);
    ~MeshBasedIntegralCalculator();
    MeshBasedIntegralCalculator(const MeshBasedIntegralCalculator&) = delete;
    MeshBasedIntegralCalculator& operator=(const MeshBasedIntegralCalculator&) = delete;

    void setGradient(const Gradient& gradient) { m_gradient = gradient; }

    // The mean response; 0 when no sample was taken.
    double operator()(const glm::mat4& modelView, const glm::mat4& projection) const;
    // (sum, count) of the sampled responses.
    std::pair<double, std::uint64_t> calcSumAndCount(const glm::mat4& modelView, const glm::mat4& projection) const;
    // One entry per sample, in visiting order.
    std::vector<EdgeResponseAtPoint> calcEdgeResponses(const glm::mat4& modelView, const glm::mat4& projection) const;

    struct Cache {
        std::vector<glm::vec2> projectedVertices;
        std::vector<std::uint8_t> faceTypes;
    };

private:
    class CacheLease;
    class IntegralCalculator;
    class ResponseListBuilder;

    template <typename Visitor>
    void visitContourEdges(const glm::mat4& modelView, const glm::mat4& projection, Visitor& visitor) const;
    template <typename Visitor>
    void visitPointsOnEdge(const glm::vec2& a, const glm::vec2& b, Visitor& visitor) const;

    Gradient m_gradient;
    Mask2D m_mask;
    double m_density;
    const Mesh* m_mesh;
    // Idle scratch buffers, one per evaluation that ran at once so far; an evaluation takes one and
    // gives it back. They live and die with the calculator, whichever threads used them.
    mutable std::mutex m_cachesMutex;
    mutable std::vector<std::unique_ptr<Cache>> m_idleCaches;
};

// The sample indices i of an edge cut into `pieces` equal pieces, sample i at fraction (i + 0.5) /
// pieces from a along d, that can lie where a gradient of cols x rows pixels can be sampled: [first,
// last] (first > last when none). Keeps a walk along an edge whose end projects near infinity from
// stepping through samples that all lie outside the image.
std::pair<double, double> sampleIndexRange(const glm::vec2& a, const glm::vec2& d, double pieces, int cols, int rows);

}  // namespace edges::detail

#include "edges/integral_kf.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <glm/geometric.hpp>

#include "math/geometry.h"

namespace edges::detail {

namespace {

// cos(70 degrees): the most oblique view of a surface point that still counts. Exact for a model-view
// without scale; a scaled one scales the normal with it.
constexpr float MIN_FACING_COSINE = 0.34202f;

// Points transformed per block: the block's figures stay on the stack.
constexpr std::size_t BLOCK = 256;

// Row k of m (p, 1), summed in the order of GLM's matrix-vector product, so that the figures equal
// those of math::transform to the last bit.
inline float row(const glm::mat4& m, int k, float x, float y, float z) {
    return (m[0][k] * x + m[1][k] * y) + (m[2][k] * z + m[3][k]);
}

// What a block of points needs before its samples are taken: whether each faces the camera, its
// image position and the image position of its gradient direction's tip. Branch-free over arrays,
// so that the compiler runs it as vector arithmetic; the operations are those of the point-by-point
// form (transform, length, dot), in the same order.
struct Block {
    float px[BLOCK], py[BLOCK], qx[BLOCK], qy[BLOCK];
    bool facing[BLOCK];

    void fill(const std::vector<float>* coordinates, std::size_t begin, std::size_t n, const glm::mat4& modelView,
              const glm::mat4& pmv) {
        const float* x = coordinates[0].data() + begin;
        const float* y = coordinates[1].data() + begin;
        const float* z = coordinates[2].data() + begin;
        const float* nx = coordinates[3].data() + begin;
        const float* ny = coordinates[4].data() + begin;
        const float* nz = coordinates[5].data() + begin;
        const float* gx = coordinates[6].data() + begin;
        const float* gy = coordinates[7].data() + begin;
        const float* gz = coordinates[8].data() + begin;
        for (std::size_t i = 0; i < n; ++i) {
            const float cw = row(modelView, 3, x[i], y[i], z[i]);
            const float cx = row(modelView, 0, x[i], y[i], z[i]) / cw;
            const float cy = row(modelView, 1, x[i], y[i], z[i]) / cw;
            const float cz = row(modelView, 2, x[i], y[i], z[i]) / cw;
            const float tw = row(modelView, 3, nx[i], ny[i], nz[i]);
            const float tx = row(modelView, 0, nx[i], ny[i], nz[i]) / tw - cx;
            const float ty = row(modelView, 1, nx[i], ny[i], nz[i]) / tw - cy;
            const float tz = row(modelView, 2, nx[i], ny[i], nz[i]) / tw - cz;
            const float length = std::sqrt(cx * cx + cy * cy + cz * cz);
            facing[i] = (-cx / length) * tx + (-cy / length) * ty + (-cz / length) * tz >= MIN_FACING_COSINE;

            const float pw = row(pmv, 3, x[i], y[i], z[i]);
            px[i] = row(pmv, 0, x[i], y[i], z[i]) / pw;
            py[i] = row(pmv, 1, x[i], y[i], z[i]) / pw;
            const float qw = row(pmv, 3, gx[i], gy[i], gz[i]);
            qx[i] = row(pmv, 0, gx[i], gy[i], gz[i]) / qw;
            qy[i] = row(pmv, 1, gx[i], gy[i], gz[i]) / qw;
        }
    }
};

}  // namespace

KfBasedIntegralCalculator::KfBasedIntegralCalculator(const std::vector<EdgePoint>& points, const Mask2D& mask)
    : m_points(points), m_mask(mask) {
    for (std::vector<float>& c : m_coordinates) c.reserve(points.size());
    for (const EdgePoint& point : points) {
        const glm::vec3 tips[3] = {point.position, point.position + point.normal,
                                   point.position + point.gradientDirection};
        for (int t = 0; t < 3; ++t) {
            for (int k = 0; k < 3; ++k) m_coordinates[3 * t + k].push_back(tips[t][k]);
        }
    }
}

template <typename Visitor>
void KfBasedIntegralCalculator::visitCountedPoints(const glm::mat4& modelView, const glm::mat4& projection,
                                                   std::size_t first, std::size_t end, Visitor&& visitor) const {
    const glm::mat4 pmv = projection * modelView;
    const bool masked = !m_mask.empty();
    Block block;
    for (std::size_t begin = first; begin < end; begin += BLOCK) {
        const std::size_t n = std::min(BLOCK, end - begin);
        block.fill(m_coordinates, begin, n, modelView, pmv);
        for (std::size_t i = 0; i < n; ++i) {
            if (!block.facing[i]) continue;
            const glm::vec2 p(block.px[i], block.py[i]);
            if (!m_gradient.canTakeAt(p) || (masked && isMasked(m_mask, p))) continue;
            const glm::vec2 d = glm::vec2(block.qx[i], block.qy[i]) - p;
            const float length = std::sqrt(d.x * d.x + d.y * d.y);
            // A direction seen end-on has no image direction; its NaN response would poison the sum.
            if (!(length > 0.0f) || !std::isfinite(length)) continue;
            const glm::vec2 g = m_gradient.at(p);
            visitor(m_points[begin + i], static_cast<double>((d.x / length) * g.x + (d.y / length) * g.y));
        }
    }
}

std::pair<std::uint64_t, double> KfBasedIntegralCalculator::calcChunkSumAndCount(std::size_t chunk,
                                                                                 const glm::mat4& modelView,
                                                                                 const glm::mat4& projection) const {
    std::uint64_t count = 0;
    double sum = 0.0;
    const std::size_t begin = std::min(chunk * CHUNK_POINTS, m_points.size());
    const std::size_t end = std::min(begin + CHUNK_POINTS, m_points.size());
    visitCountedPoints(modelView, projection, begin, end, [&](const EdgePoint&, double response) {
        ++count;
        sum += response;
    });
    return {count, sum};
}

std::pair<std::uint64_t, double> KfBasedIntegralCalculator::calcSumAndCount(const glm::mat4& modelView,
                                                                            const glm::mat4& projection) const {
    std::uint64_t count = 0;
    double sum = 0.0;
    for (std::size_t chunk = 0; chunk < chunkCount(); ++chunk) {
        const auto [counted, chunkSum] = calcChunkSumAndCount(chunk, modelView, projection);
        count += counted;
        sum += chunkSum;
    }
    return {count, sum};
}

double KfBasedIntegralCalculator::operator()(const glm::mat4& modelView, const glm::mat4& projection) const {
    const auto [count, sum] = calcSumAndCount(modelView, projection);
    return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

std::vector<EdgeResponseAtPoint> KfBasedIntegralCalculator::calcEdgeResponses(const glm::mat4& modelView,
                                                                              const glm::mat4& projection) const {
    std::vector<EdgeResponseAtPoint> responses;
    visitCountedPoints(modelView, projection, 0, m_points.size(), [&](const EdgePoint& point, double response) {
        responses.push_back(
            {point.position, glm::normalize(glm::cross(point.gradientDirection, point.normal)), response});
    });
    return responses;
}

}  // namespace edges::detail

#include "edges/integral_mesh.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "edges/edge_mesh.h"
#include "edges/mesh_geometry.h"

namespace edges::detail {

double calcTranslationLimitSize(const std::vector<glm::vec3>& vertices) {
    if (vertices.empty()) return 0.0;
    glm::vec3 lo(FLT_MAX), hi(-FLT_MAX);
    for (const glm::vec3& v : vertices) {
        lo = glm::min(lo, v);
        hi = glm::max(hi, v);
    }
    const glm::vec3 extent = hi - lo;
    const float sum = extent.x + extent.y + extent.z;
    return static_cast<double>(sum) / 3.0 / 10.0;
}

std::pair<double, double> sampleIndexRange(const glm::vec2& a, const glm::vec2& d, double pieces, int cols, int rows) {
    const std::pair<double, double> none(1.0, 0.0);
    if (cols < 2 || rows < 2) return none;
    double t0 = 0.0, t1 = 1.0;
    const auto clip = [&](double p, double dp, double lo, double hi) {
        if (dp == 0.0) {
            if (!(p >= lo && p <= hi)) t0 = 2.0;
            return;
        }
        double ta = (lo - p) / dp, tb = (hi - p) / dp;
        if (ta > tb) std::swap(ta, tb);
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
    };
    // The sampleable box is [0.5, cols - 0.5) x [0.5, rows - 0.5); one index of margin on each side
    // leaves the exact decision to Gradient::canTakeAt.
    clip(a.x, d.x, 0.5, cols - 0.5);
    clip(a.y, d.y, 0.5, rows - 0.5);
    if (!(t0 <= t1)) return none;
    const double first = std::max(0.0, std::floor(t0 * pieces - 0.5) - 1.0);
    const double last = std::min(pieces - 1.0, std::ceil(t1 * pieces - 0.5) + 1.0);
    return {first, last};
}

#if defined(__GNUC__)
#define ZANTROPE_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define ZANTROPE_ALWAYS_INLINE inline
#endif

namespace {

// A running sum and count of responses, in sample order.
struct Accumulator {
    double sum;
    std::uint64_t count;
    void operator()(const glm::vec2&, double response) {
        sum += response;
        ++count;
    }
};

// `samples` samples from p on, a step s apart, each that the gradient can take and the mask leaves
// in giving the sink its response across the unit normal n. Inlined into the edge walk so that a
// summing sink's figures stay in registers.
template <typename Sink>
ZANTROPE_ALWAYS_INLINE void walkSamples(const Gradient& gradient, const Mask2D& mask, glm::vec2 p, const glm::vec2 s,
                                        std::uint64_t samples, const glm::vec2 n, Sink&& sink) {
    if (!mask.empty() || gradient.interpolation() != Gradient::BILINEAR) {
        for (std::uint64_t i = 0; i < samples; ++i, p += s) {
            if (!gradient.canTakeAt(p) || isMasked(mask, p)) continue;
            const glm::vec2 g = gradient.at(p);
            sink(p, static_cast<double>(std::abs(g.x * n.x + g.y * n.y)));
        }
        return;
    }
    // The usual case, with nothing called inside the loop: the figures a sink sums stay in registers
    // across it.
#if defined(__SSE2__)
    // Both coordinates of a sample at once, and both channels of a bilinear lookup's pixel pairs: the
    // same operations on the same operands as Gradient::canTakeAt and Gradient::bilinearAt, so the
    // responses are the same to the last bit, in about half the instructions.
    const cv::Mat_<cv::Vec2f>& image = gradient.image();
    const uchar* data = image.data;
    const std::size_t step = image.step[0];
    const __m128 limits =
        _mm_setr_ps(static_cast<float>(image.cols - 1), static_cast<float>(image.rows - 1), 1.0f, 1.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 normal = _mm_setr_ps(n.x, n.y, 0.0f, 0.0f);
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 stride = _mm_setr_ps(s.x, s.y, 0.0f, 0.0f);
    __m128 point = _mm_setr_ps(p.x, p.y, 0.0f, 0.0f);
    [[maybe_unused]] __m128d total = _mm_set_sd(0.0);
    [[maybe_unused]] std::uint64_t count = 0;
    if constexpr (std::is_same_v<std::decay_t<Sink>, Accumulator>) {
        total = _mm_set_sd(sink.sum);
        count = sink.count;
    }
    for (std::uint64_t i = 0; i < samples; ++i, point = _mm_add_ps(point, stride)) {
        const __m128 q = _mm_sub_ps(point, half);
        const __m128 inside = _mm_and_ps(_mm_cmpge_ps(q, _mm_setzero_ps()), _mm_cmplt_ps(q, limits));
        if ((_mm_movemask_ps(inside) & 3) != 3) continue;
        const __m128i corner = _mm_cvttps_epi32(q);
        const __m128 fraction = _mm_sub_ps(q, _mm_cvtepi32_ps(corner));
        const int x0 = _mm_cvtsi128_si32(corner);
        const int y0 = _mm_cvtsi128_si32(_mm_shuffle_epi32(corner, _MM_SHUFFLE(1, 1, 1, 1)));
        const auto* row0 =
            reinterpret_cast<const float*>(data + static_cast<std::ptrdiff_t>(y0) * static_cast<std::ptrdiff_t>(step)) +
            2 * x0;
        const auto* row1 = reinterpret_cast<const float*>(reinterpret_cast<const uchar*>(row0) + step);
        // (1 - fx, fx, 1 - fy, fy), then each weight for both channels of a pixel.
        const __m128 weights = _mm_unpacklo_ps(_mm_sub_ps(one, fraction), fraction);
        const __m128 wx = _mm_shuffle_ps(weights, weights, _MM_SHUFFLE(1, 1, 0, 0));
        const __m128 wy = _mm_shuffle_ps(weights, weights, _MM_SHUFFLE(3, 3, 2, 2));
        const __m128 top = _mm_mul_ps(_mm_loadu_ps(row0), wx);
        const __m128 bottom = _mm_mul_ps(_mm_loadu_ps(row1), wx);
        // (top x, top y, bottom x, bottom y), then weighted across the rows.
        const __m128 rows = _mm_add_ps(_mm_movelh_ps(top, bottom), _mm_movehl_ps(bottom, top));
        const __m128 weighted = _mm_mul_ps(rows, wy);
        const __m128 g = _mm_add_ps(weighted, _mm_movehl_ps(weighted, weighted));
        const __m128 across = _mm_mul_ps(g, normal);
        const __m128 dot = _mm_add_ss(across, _mm_shuffle_ps(across, across, _MM_SHUFFLE(1, 1, 1, 1)));
        const __m128 response = _mm_and_ps(dot, absMask);
        if constexpr (std::is_same_v<std::decay_t<Sink>, Accumulator>) {
            // The sum kept in a register of its own: left to the compiler it went through memory.
            total = _mm_add_sd(total, _mm_cvtss_sd(total, response));
            ++count;
        } else {
            sink(glm::vec2(_mm_cvtss_f32(point), _mm_cvtss_f32(_mm_shuffle_ps(point, point, _MM_SHUFFLE(1, 1, 1, 1)))),
                 static_cast<double>(_mm_cvtss_f32(response)));
        }
    }
    if constexpr (std::is_same_v<std::decay_t<Sink>, Accumulator>) {
        sink.sum = _mm_cvtsd_f64(total);
        sink.count = count;
    }
#else
    for (std::uint64_t i = 0; i < samples; ++i, p += s) {
        if (!gradient.canTakeAt(p)) continue;
        const glm::vec2 g = gradient.bilinearAt(p);
        sink(p, static_cast<double>(std::abs(g.x * n.x + g.y * n.y)));
    }
#endif
}

}  // namespace

// Hands out idle scratch buffers and takes them back, so concurrent evaluations never share one.
class MeshBasedIntegralCalculator::CacheLease {
public:
    explicit CacheLease(const MeshBasedIntegralCalculator& owner) : m_owner(owner) {
        {
            std::lock_guard<std::mutex> lock(owner.m_cachesMutex);
            if (!owner.m_idleCaches.empty()) {
                m_cache = std::move(owner.m_idleCaches.back());
                owner.m_idleCaches.pop_back();
            }
        }
        if (!m_cache) m_cache = std::make_unique<Cache>();
    }
    ~CacheLease() {
        std::lock_guard<std::mutex> lock(m_owner.m_cachesMutex);
        m_owner.m_idleCaches.push_back(std::move(m_cache));
    }
    CacheLease(const CacheLease&) = delete;
    CacheLease& operator=(const CacheLease&) = delete;

    Cache& operator*() const { return *m_cache; }

private:
    const MeshBasedIntegralCalculator& m_owner;
    std::unique_ptr<Cache> m_cache;
};

class MeshBasedIntegralCalculator::IntegralCalculator {
public:
    void beginEdge(const glm::vec3&, const glm::vec3&, const glm::vec2&, const glm::vec2&) {}
    void operator()(const glm::vec2&, double response) {
        sum += response;
        ++count;
    }
    double sum = 0.0;
    std::uint64_t count = 0;
};

class MeshBasedIntegralCalculator::ResponseListBuilder {
public:
    void beginEdge(const glm::vec3& modelA, const glm::vec3& modelB, const glm::vec2& a, const glm::vec2& b) {
        m_modelA = modelA;
        m_modelB = modelB;
        m_a = a;
        m_b = b;
    }
    // The model-space point follows the projected fraction linearly (no perspective correction).
    void operator()(const glm::vec2& p, double response) {
        const float t = glm::length(p - m_a) / glm::length(m_b - m_a);
        const glm::vec3 edge = m_modelB - m_modelA;
        responses.push_back({m_modelA + t * edge, edge / glm::length(edge), response});
    }
    std::vector<EdgeResponseAtPoint> responses;

private:
    glm::vec3 m_modelA{0.0f}, m_modelB{0.0f};
    glm::vec2 m_a{0.0f}, m_b{0.0f};
};

MeshBasedIntegralCalculator::MeshBasedIntegralCalculator(const Mesh& mesh, const Mask2D& mask, double density)
    : m_mask(mask), m_density(density), m_mesh(&mesh) {}

MeshBasedIntegralCalculator::~MeshBasedIntegralCalculator() = default;

template <typename Visitor>
void MeshBasedIntegralCalculator::visitPointsOnEdge(const glm::vec2& a, const glm::vec2& b, Visitor& visitor) const {
    const glm::vec2 d = b - a;
    const float len = glm::length(d);
    // Both ends on one point would give a NaN normal and a NaN response that poisons the mean.
    if (!(len > 0.0f) || !std::isfinite(len)) return;
    const glm::vec2 n(-d.y / len, d.x / len);
    const double pieces = std::max(1.0, std::round(static_cast<double>(len) * m_density));
    const glm::vec2 s = d * static_cast<float>(1.0 / pieces);
    const auto [first, last] = sampleIndexRange(a, d, pieces, m_gradient.image().cols, m_gradient.image().rows);
    if (first > last) return;
    const glm::vec2 start = a + s * static_cast<float>(first + 0.5);
    const auto samples = static_cast<std::uint64_t>(last - first) + 1;
    if constexpr (std::is_same_v<Visitor, IntegralCalculator>) {
        // The running sum and count stay in registers instead of going through memory at every
        // sample; the additions are the same, in the same order.
        Accumulator accumulator{visitor.sum, visitor.count};
        walkSamples(m_gradient, m_mask, start, s, samples, n, accumulator);
        visitor.sum = accumulator.sum;
        visitor.count = accumulator.count;
    } else {
        walkSamples(m_gradient, m_mask, start, s, samples, n, visitor);
    }
}

template <typename Visitor>
void MeshBasedIntegralCalculator::visitContourEdges(const glm::mat4& modelView, const glm::mat4& projection,
                                                    Visitor& visitor) const {
    const Mesh& mesh = *m_mesh;
    const CacheLease lease(*this);
    Cache& cache = *lease;
    cache.faceTypes.resize(mesh.triangles.size());
    const auto [facesToDecide, verticesToProject, edgesToCheck] =
        mesh.faceTypeChecker.loadTypeMasksAndGetIndices(modelView, cache.faceTypes);
    const glm::vec4 camera = glm::inverse(modelView) * glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
    detectTypesOfUnknownFaces(mesh.facePlanes, glm::vec3(camera) / camera.w, facesToDecide, cache.faceTypes);
    doProjection(mesh.vertices, verticesToProject, projection * modelView, cache.projectedVertices);

    const std::vector<std::uint8_t>& types = cache.faceTypes;
    for (const std::uint32_t e : edgesToCheck) {
        const EdgeInfo& edge = mesh.edgeInfos[e];
        const std::uint8_t a = types[edge.face0];
        const std::uint8_t b = types[edge.face1];
        const bool outline = (a == FACE_TYPE_FRONT && !(b & FACE_TYPE_FRONT_BIT)) ||
                             (b == FACE_TYPE_FRONT && !(a & FACE_TYPE_FRONT_BIT));
        const bool crease = edge.isSharp && a == FACE_TYPE_FRONT && b == FACE_TYPE_FRONT;
        if (!outline && !crease) continue;
        const glm::vec2& pa = cache.projectedVertices[edge.vertex0];
        const glm::vec2& pb = cache.projectedVertices[edge.vertex1];
        visitor.beginEdge(mesh.vertices[edge.vertex0], mesh.vertices[edge.vertex1], pa, pb);
        visitPointsOnEdge(pa, pb, visitor);
    }
}

std::pair<double, std::uint64_t> MeshBasedIntegralCalculator::calcSumAndCount(const glm::mat4& modelView,
                                                                              const glm::mat4& projection) const {
    IntegralCalculator calculator;
    visitContourEdges(modelView, projection, calculator);
    return {calculator.sum, calculator.count};
}

double MeshBasedIntegralCalculator::operator()(const glm::mat4& modelView, const glm::mat4& projection) const {
    const auto [sum, count] = calcSumAndCount(modelView, projection);
    return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

std::vector<EdgeResponseAtPoint> MeshBasedIntegralCalculator::calcEdgeResponses(const glm::mat4& modelView,
                                                                                const glm::mat4& projection) const {
    ResponseListBuilder builder;
    visitContourEdges(modelView, projection, builder);
    return std::move(builder.responses);
}

}  // namespace edges::detail

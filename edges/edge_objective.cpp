#include "edges/edge_objective.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "edges/basin_hopping.h"
#include "edges/recycling_allocator.h"
#include "math/geometry.h"

namespace edges::detail {

StartPose decomposeStartPose(const glm::mat4& model, const glm::mat4& view) {
    const glm::vec3 axis(model[0]);
    const float s = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
    if (!(s > 0.0f) || !std::isfinite(s)) {
        throw EdgeObjectiveException("The start model matrix's first axis has no finite, non-zero length");
    }
    // Each axis is brought to unit length on its own: dividing all three by the first axis's length
    // would leave a block that is no rotation when the scales differ, and its quaternion would turn
    // the start pose. One axis without length (a model squashed flat) is rebuilt from the other two.
    glm::mat4 normalized = model;
    int degenerate = -1;
    for (int c = 0; c < 3; ++c) {
        const float length = glm::length(glm::vec3(model[c]));
        if (length > 0.0f && std::isfinite(length)) {
            normalized[c] = model[c] * (1.0f / length);
        } else if (degenerate < 0) {
            degenerate = c;
        } else {
            throw EdgeObjectiveException("The start model matrix has two axes without finite, non-zero length");
        }
    }
    if (degenerate >= 0) {
        const int a = (degenerate + 1) % 3, b = (degenerate + 2) % 3;
        normalized[degenerate] =
            glm::vec4(glm::normalize(glm::cross(glm::vec3(normalized[a]), glm::vec3(normalized[b]))), 0.0f);
    }
    const glm::mat4 modelView = view * normalized;

    const glm::quat q = math::detail::matrixToQuat(modelView);
    const float w = q.w, x = q.x, y = q.y, z = q.z;
    const float sinPitch = 2.0f * (y * z + w * x);
    const float cosPitch = w * w - x * x - y * y + z * z;
    // Both vanish only at the gimbal lock, where pitch and roll share one degree of freedom.
    const float pitch = sinPitch == 0.0f && cosPitch == 0.0f ? 2.0f * std::atan2(x, w) : std::atan2(sinPitch, cosPitch);
    const float yaw = std::asin(std::clamp(-2.0f * (x * z - w * y), -1.0f, 1.0f));
    const float roll = std::atan2(2.0f * (x * y + w * z), w * w + x * x - y * y - z * z);

    StartPose start;
    start.modelScale = glm::vec3(s);
    start.angles = {pitch, yaw, roll};
    start.translation = {modelView[3][0], modelView[3][1], modelView[3][2]};
    return start;
}

glm::mat4 makeModelViewMat(const StartPose& start, const ParameterScales& scales, const double* x) {
    float angle[3];
    for (int i = 0; i < 3; ++i) angle[i] = static_cast<float>(scales.rotation * x[i] + start.angles[i]);
    const float cx = std::cos(0.5f * angle[0]), sx = std::sin(0.5f * angle[0]);
    const float cy = std::cos(0.5f * angle[1]), sy = std::sin(0.5f * angle[1]);
    const float cz = std::cos(0.5f * angle[2]), sz = std::sin(0.5f * angle[2]);
    // Rz(roll) Ry(yaw) Rx(pitch) as a quaternion.
    const float qw = cx * cy * cz + sx * sy * sz;
    const float qx = sx * cy * cz - cx * sy * sz;
    const float qy = cx * sy * cz + sx * cy * sz;
    const float qz = cx * cy * sz - sx * sy * cz;

    glm::mat4 m(1.0f);
    m[0] = glm::vec4(1.0f - 2.0f * (qy * qy + qz * qz), 2.0f * (qx * qy + qw * qz), 2.0f * (qx * qz - qw * qy), 0.0f);
    m[1] = glm::vec4(2.0f * (qx * qy - qw * qz), 1.0f - 2.0f * (qx * qx + qz * qz), 2.0f * (qy * qz + qw * qx), 0.0f);
    m[2] = glm::vec4(2.0f * (qx * qz + qw * qy), 2.0f * (qy * qz - qw * qx), 1.0f - 2.0f * (qx * qx + qy * qy), 0.0f);
    for (int c = 0; c < 3; ++c) m[c] *= glm::vec4(glm::vec3(start.modelScale[c]), 1.0f);
    m[3] = glm::vec4(static_cast<float>(scales.translation * x[3] + start.translation[0]),
                     static_cast<float>(scales.translation * x[4] + start.translation[1]),
                     static_cast<float>(scales.depth * x[5] + start.translation[2]), 1.0f);
    return m;
}

namespace {

void blurLevels(const cv::Mat_<float>& image, cv::Mat_<float>& blurred1, cv::Mat_<float>& blurred2) {
    blurred1.allocator = recyclingAllocator();
    blurred2.allocator = recyclingAllocator();
    cv::GaussianBlur(image, blurred1, cv::Size(5, 5), 0.0, 0.0, cv::BORDER_REFLECT_101);
    cv::GaussianBlur(blurred1, blurred2, cv::Size(11, 11), 0.0, 0.0, cv::BORDER_REFLECT_101);
}

}  // namespace

GradientLevels buildGradientLvls(const cv::Mat_<float>& image) {
    GradientLevels levels;
    if (image.empty()) return levels;
    cv::Mat_<float> blurred1, blurred2;
    blurLevels(image, blurred1, blurred2);
    levels[2] = Gradient(blurred2, true, Gradient::BILINEAR, Gradient::SOBEL);
    levels[1] = Gradient(blurred1, true, Gradient::BILINEAR, Gradient::SOBEL);
    levels[0] = Gradient(image, true, Gradient::BILINEAR, Gradient::SOBEL);
    return levels;
}

Gradient buildCoarsestGradientLvl(const cv::Mat_<float>& image) {
    if (image.empty()) return Gradient();
    cv::Mat_<float> blurred1, blurred2;
    blurLevels(image, blurred1, blurred2);
    return Gradient(blurred2, true, Gradient::BILINEAR, Gradient::SOBEL);
}

namespace objective {

namespace {

// Unknown until the first pooled gradient has started a task.
std::atomic<std::int64_t> g_poolStartLatency{-1};
std::atomic<unsigned> g_lightGradients{0};

// A running mean weighting the newest figure 1 / 2^shift; the first figure stands alone. Racing
// updates may lose one figure, which a running mean can afford.
void blend(std::atomic<std::int64_t>& mean, std::int64_t figure, int shift) {
    if (figure < 0) figure = 0;
    const std::int64_t old = mean.load(std::memory_order_relaxed);
    mean.store(old < 0 ? figure : old + ((figure - old) >> shift), std::memory_order_relaxed);
}

}  // namespace

void EvaluationCost::note(std::int64_t nanoseconds) const { blend(m_nanoseconds, nanoseconds, 2); }

std::int64_t poolStartLatency() { return g_poolStartLatency.load(std::memory_order_relaxed); }

void notePoolStartLatency(std::int64_t nanoseconds) { blend(g_poolStartLatency, nanoseconds, 3); }

bool poolPays(std::int64_t evaluationNanoseconds) {
    const std::int64_t latency = poolStartLatency();
    if (latency < 0) return true;
    // The caller alone gets through latency / cost items before help arrives, and a helper stalled
    // by the scheduler mid-item holds the caller up: the pool must win by a clear margin.
    if ((EVALUATIONS - 1) * std::max<std::int64_t>(evaluationNanoseconds, 0) > 3 * latency) return true;
    return g_lightGradients.fetch_add(1, std::memory_order_relaxed) % PROBE_INTERVAL == PROBE_INTERVAL - 1;
}

}  // namespace objective

std::shared_ptr<Bounds> createBoxBounds() { return std::make_shared<LowerAndUpperBounds>(-1.0, RELATIVE_LIMIT_SIZE); }

}  // namespace edges::detail

#pragma once

// Crafted detection scenes: a box, keyframes that see chosen surface points, and a current frame
// whose key points are the same points under another pose, with the same descriptors and histograms.
// No feature detector takes part, so the matches are exactly known.

#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "features/detection.h"
#include "math/geometry.h"
#include "rigged_geo/scene/geometer.h"
#include "support/textured_scene.h"
#include "synth/box_mesh.h"

namespace feature_test {

inline constexpr int W = 320;
inline constexpr int H = 240;
inline const glm::vec3 BOX(1.6f, 1.2f, 0.9f);

// Surface points of a box of that size that the view sees (checked by ray casting), away from the face
// borders.
inline std::vector<glm::vec3> visiblePoints(const rg::Geo& geo, const glm::vec3& size, const cn::scene::Mvp& mvp,
                                            std::size_t count, std::mt19937& rng) {
    std::uniform_real_distribution<float> inset(-0.4f, 0.4f);
    std::uniform_int_distribution<int> axis(0, 5);
    const cn::scene::BruteForceGeometer geometer(geo, mvp, true);
    std::vector<glm::vec3> points;
    while (points.size() < count) {
        const int a = axis(rng);
        glm::vec3 p(inset(rng) * size.x, inset(rng) * size.y, inset(rng) * size.z);
        p[a / 2] = (a % 2 ? 0.5f : -0.5f) * size[a / 2];
        glm::vec3 hit;
        if (geometer.unproject(project(mvp, p), &hit, nullptr) != rg::NO_FACE && glm::length(hit - p) < 1e-3f) {
            points.push_back(p);
        }
    }
    return points;
}

inline cv::Mat_<unsigned char> randomDescriptors(int n, std::mt19937& rng) {
    cv::Mat_<unsigned char> d(n, features::DESCRIPTOR_ROW_SIZE);
    std::uniform_int_distribution<int> byte(0, 255);
    for (unsigned char& b : d) b = static_cast<unsigned char>(byte(rng));
    return d;
}

inline cv::Mat_<float> randomHistograms(int n, std::mt19937& rng) {
    cv::Mat_<float> h(n, features::HIST_DESCRIPTOR_ROW_SIZE);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    for (float& v : h) v = value(rng);
    return h;
}

// Key points of the given object points as seen by mvp, each with its own descriptor and histogram row.
// A key point is a position in the frame matrix, half a pixel left of and below the view point.
inline features::detail::FrameData frameOf(const cn::scene::Mvp& mvp, const std::vector<glm::vec3>& points,
                                           const cv::Mat_<unsigned char>& descriptors,
                                           const cv::Mat_<float>& histograms) {
    features::detail::FrameData f;
    for (const glm::vec3& p : points) {
        const glm::vec2 q = project(mvp, p);
        f.keyPoints.emplace_back(q.x - 0.5f, q.y - 0.5f, 6.0f);
    }
    f.descriptors = descriptors;
    f.histograms = histograms;
    return f;
}

// A box of the given size seen from the given distance, in the current frame and in keyframes.
struct Scene {
    explicit Scene(const glm::vec3& boxSize = BOX, float cameraDistance = 5.0f)
        : size(boxSize),
          distance(cameraDistance),
          geo(synth::makeBoxGeo(boxSize)),
          current(feature_test::cameraAt(W, H, cameraDistance,
                                         math::toMat4(glm::vec3(0.5f, 0.6f, 0.1f), glm::vec3(0.1f, -0.2f, 0.0f)))) {}

    glm::vec3 size;
    float distance;
    rg::Geo geo;
    cn::scene::Mvp current;
    std::mt19937 rng{7};

    cn::scene::Mvp keyFrameView(const glm::vec3& angles) const {
        return feature_test::cameraAt(W, H, distance, math::toMat4(angles, glm::vec3(0.0f)));
    }

    // A keyframe with `count` visible points, and the current frame's key points of the same points
    // (same descriptors), appended to `frame`.
    features::detail::KeyFrameInfo addKeyFrame(const glm::vec3& angles, std::size_t count,
                                               features::detail::FrameData& frame) {
        const cn::scene::Mvp view = keyFrameView(angles);
        const std::vector<glm::vec3> points = visiblePoints(geo, size, view, count, rng);
        const cv::Mat_<unsigned char> d = randomDescriptors(static_cast<int>(count), rng);
        const cv::Mat_<float> h = randomHistograms(static_cast<int>(count), rng);
        const features::detail::FrameData seen = frameOf(current, points, d, h);
        frame.keyPoints.insert(frame.keyPoints.end(), seen.keyPoints.begin(), seen.keyPoints.end());
        frame.descriptors.push_back(d);
        frame.histograms.push_back(h);
        return features::detail::KeyFrameInfo{0.0, view, frameOf(view, points, d, h)};
    }
};

}  // namespace feature_test

#pragma once

#include <cstddef>
#include <vector>

#include <glm/mat2x2.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "features/matching.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/scene/mvp.h"
#include "tracking/solvers/rigid/point_pair.h"

// The object's pose in a frame from posed keyframes: keyframe key points lifted onto the model,
// matched into the frame, and the pooled 2D-3D pairs solved by sample consensus and a robust refinement.
namespace features::detail {

// A key point's position in the frame matrix (pixel centres at whole numbers, row 0 at the bottom as the
// host stores frames) as a view point: pixel centres at half-integers.
inline glm::vec2 toViewPoint(const cv::Point2f& p) { return {p.x + 0.5f, p.y + 0.5f}; }

struct KeyFrameInfo {
    double frame;
    cn::scene::Mvp mvp;
    FrameData data;
};

struct Correspondence {
    glm::vec2 imagePoint;   // the current frame's key point, a view point
    glm::vec3 objectPoint;  // the keyframe key point's surface point, model space
    float distance;         // descriptor distance of the match
    // How far, relatively, the current frame's key point and the keyframe's key point may stray (pixels
    // of their own frames).
    float imageSpread = 1.0f;
    float keyFrameSpread = 1.0f;
    // Where the object point moves, in model space, when the keyframe key point moves by one pixel along
    // the keyframe's x and y; zero when a neighbouring pixel shows another face.
    glm::vec3 stepX{0.0f};
    glm::vec3 stepY{0.0f};
};

// How far a key point's position may stray, relative to a key point of the finest scale: a point found
// on a coarser level of the detector's scale space is placed on that level's coarser grid.
float localisationSpread(const cv::KeyPoint& keyPoint);

// The pose whose projection puts the pairs' object points nearest their image points, each pair's
// squared pixel distance weighted: Levenberg-Marquardt from `model` over the rigid motions of the object
// in camera space, mvp's view and projection fixed. Returns `model` when no step lowers the cost.
glm::mat4 refineWeighted(const std::vector<cn::pnp::PointPair>& pairs, const std::vector<double>& weights,
                         const cn::scene::Mvp& mvp, const glm::mat4& model);
// The same with a symmetric weight matrix per pair (the inverse of the covariance of its pixel distance),
// for pairs whose distance may stray further in one direction than across it.
glm::mat4 refineWithWeightMatrices(const std::vector<cn::pnp::PointPair>& pairs,
                                   const std::vector<glm::dmat2>& information, const cn::scene::Mvp& mvp,
                                   const glm::mat4& model);

// The keyframe key points that lie on the visible surface (back faces culled) and not on an ignored
// face, with their model-space points and their descriptor and histogram rows, in input order.
struct UnprojectedKeyPoints {
    std::vector<cv::KeyPoint> keyPoints;
    std::vector<glm::vec3> objectPoints;
    // Per kept key point, the object point's moves for a one-pixel step along x and along y (see
    // Correspondence).
    std::vector<glm::vec3> stepsX;
    std::vector<glm::vec3> stepsY;
    cv::Mat_<unsigned char> descriptors;
    cv::Mat_<float> histograms;
};

UnprojectedKeyPoints unproject(const FrameData& data, const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces,
                               const cn::scene::Mvp& mvp, int width, int height);

struct PositionDetection {
    glm::mat4 model{1.0f};
    std::vector<cn::pnp::PointPair> inliers;  // feature pairs, then helper pairs
    bool found = false;
};

// The pose of geo in `frame`, seen through mvp's camera (its model matrix plays no part), from the
// keyframes. width x height is the face-id raster used to lift keyframe key points. Helper pairs
// (user tracks) take part in every step after matching, one weight each. Not found (identity, no
// pairs) when too few distinct image points remain or the sample consensus fails. Throws
// utils::BaseException when the helper weights do not match the helper pairs or when a frame's data
// is inconsistent.
PositionDetection detectPositionImpl(const cn::scene::Mvp& mvp, const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces,
                                     const FrameData& frame, int width, int height,
                                     const std::vector<KeyFrameInfo>& keyFrames,
                                     const std::vector<cn::pnp::PointPair>& helperPairs,
                                     const std::vector<double>& helperWeights);

// The two halves of detectPositionImpl. First every keyframe's key points lifted onto geo and matched
// into `frame`, pooled by ascending descriptor distance (earlier keyframes first on equal distances);
// then the pose from such a pool of `keyFrameCount` keyframes' pairs, with the helper pairs.
std::vector<Correspondence> pooledCorrespondences(const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces,
                                                  const FrameData& frame, int width, int height,
                                                  const std::vector<KeyFrameInfo>& keyFrames);
PositionDetection poseFromCorrespondences(const std::vector<Correspondence>& pool, const cn::scene::Mvp& mvp,
                                          std::size_t keyFrameCount, const std::vector<cn::pnp::PointPair>& helperPairs,
                                          const std::vector<double>& helperWeights);

// Throws utils::BaseException unless the matrices hold one row of the right width per key point.
void checkFrameData(const FrameData& data);

// The number of distinct image points (exact equality).
std::size_t countPointPairsWithUniqueImagePoint(const std::vector<cn::pnp::PointPair>& pairs);

// Merges a sorted batch into the sorted pool; on equal distances the pool's entries stay first.
void mergeByDistance(std::vector<Correspondence>& pool, const std::vector<Correspondence>& batch);

}  // namespace features::detail

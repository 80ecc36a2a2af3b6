#pragma once

// The edge data a posed keyframe contributes to edge refinement: the object's inner image edges lifted
// onto the model surface, the edge energies of the keyframe's own pose, and their byte form for caches.

#include <array>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>
#include <opencv2/core/mat.hpp>

#include "edges/edge_point.h"
#include "rigged_geo/scene/mvp.h"
#include "utils/base_exception.h"

namespace rg {
class Geo;
class FaceIdSet;
}  // namespace rg

namespace edges {

namespace detail {
struct Mesh;
}

class KeyFrameException : public utils::BaseException {
public:
    using utils::BaseException::BaseException;
};

struct KeyFrameData {
    // Edge energy of the keyframe's own pose at gradient levels 0, 1 and 2.
    std::array<double, 3> edgeEnergies{};
    // In the order the walk along the edge chains accepted them.
    std::vector<EdgePoint> edgePoints;

    static void serialize(const KeyFrameData& data, std::vector<char>& out);
    static std::optional<KeyFrameData> deserialize(const std::vector<char>& in);
};

// image: the keyframe in grey, values in [0, 1]; mask: non-zero where the image is to be ignored, same
// size, or empty; mesh: the edge mesh of geo; ignoredFaces: geometry-wide faces that never give points;
// density: points per pixel of edge chain. Throws KeyFrameException for a mask of another size.
KeyFrameData buildKeyFrameData(const cv::Mat_<float>& image, const cv::Mat_<unsigned char>& mask,
                               const detail::Mesh& mesh, const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces,
                               const cn::scene::Mvp& mvp, double density);

namespace detail {

std::vector<EdgePoint> unprojectEdges(const cv::Mat_<float>& image, const cv::Mat_<unsigned char>& mask,
                                      const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces, const Mesh& mesh,
                                      const cn::scene::Mvp& mvp, double density);

// The points of all records, records in order and each record's points in its own order.
std::vector<EdgePoint> mergeEdgePointLists(const std::vector<KeyFrameData>& keyFrames);

// The cache record: "STEC" and four zero bytes, version 1, the point count, the three energies, nine
// floats per point, all little-endian. out is resized to exactly the record. A short, foreign, other
// version or wrongly sized buffer reads as no record.
void serialize(const KeyFrameData& data, std::vector<char>& out);
std::optional<KeyFrameData> deserialize(const std::vector<char>& in);

// (low, high) Canny thresholds from the gradient magnitudes inside the silhouette, sorted descending,
// the drawn contour length and the region's size; 20 and 40 without magnitudes.
std::pair<double, double> calcCannyThresholds(const std::vector<float>& descendingMagnitudes, float totalLength,
                                              int width, int height);

// Judges one pixel centre of an edge chain and gives its point when accepted.
using EdgePixelProcessor = std::function<std::optional<EdgePoint>(const glm::vec2& pixelCentre)>;

// Walks the chains of the Canny raster (255 on edge pixels, the region's size, origin at the region's
// corner; used as visit state and left changed) breadth first, keeping a pixel every `spacing` pixels
// of path; with spacing above 1 no kept pixel lies directly beside another. skip covers the whole frame:
// its non-zero pixels neither start nor continue a chain.
std::vector<EdgePoint> walkEdgeChains(cv::Mat_<unsigned char>& canny, const cv::Rect& region,
                                      const cv::Mat_<unsigned char>& skip, double spacing,
                                      const EdgePixelProcessor& process);

}  // namespace detail

}  // namespace edges

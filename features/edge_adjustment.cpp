/*
 * Implements the edge refinement seam by forwarding to the edges library: adjust to the pose
 * adjustment, responses to the edge responses. When hop limits were given at construction, they
 * bound the search in place of the seconds.
 */
#include "features/edge_adjustment.h"

#include "edges/edge_adjustment.h"

namespace features::detail {

glm::mat4 EdgesLibraryAdjustment::adjust(const edges::detail::Mesh& mesh, const cn::scene::Mvp& start,
                                         const cv::Mat_<float>& grey, const cv::Mat_<unsigned char>& mask,
                                         const std::vector<edges::KeyFrameData>& keyFrames,
                                         utils::ProgressCallback& progress, const edges::PositionTest* test,
                                         double minSeconds, double maxSeconds) const {
    // The seconds are ignored on this path.
    if (m_hops) return edges::edjustModel(mesh, start, grey, mask, keyFrames, progress, test, *m_hops);
    return edges::edjustModel(mesh, start, grey, mask, keyFrames, progress, test, minSeconds, maxSeconds);
}

edges::EdgeResponses EdgesLibraryAdjustment::responses(const edges::detail::Mesh& mesh, const cn::scene::Mvp& mvp,
                                                       const cv::Mat_<float>& grey, const cv::Mat_<unsigned char>& mask,
                                                       const std::vector<edges::KeyFrameData>& keyFrames) const {
    return edges::calcEdgeResponses(mesh, mvp, grey, mask, keyFrames);
}

}  // namespace features::detail

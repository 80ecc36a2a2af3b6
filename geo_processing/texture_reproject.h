#pragma once

#include <vector>

#include <boost/function.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <opencv2/core.hpp>

#include "rigged_geo/scene/mvp.h"
#include "utils/progress.h"

namespace rg {
class Geo;
}

// Building a model's UV texture from frames in which the model is posed. Images are four float
// channels: colour, then coverage (frames) or confidence (reprojected textures). A UV (u, v) lands on
// the texture position (u * columns, v * rows), row 0 being v = 0, and texel (column, row) covers
// [column, column + 1] x [row, row + 1]: it stands for the UV of its centre,
// ((column + 0.5) / columns, (row + 0.5) / rows). Frame positions follow the projection convention of
// cn::scene::Mvp (pixels, y up): frame row y holds the pixels whose centres are (x + 0.5, y + 0.5).
namespace texture_reproject {

using Texture = cv::Mat_<cv::Vec4f>;

// Fills, for frame number i, the frame image, the view of the model and the geometry (object
// coordinates, faces carrying the texture's UVs); false stops the build.
using FrameSource = boost::function<bool(unsigned long, cv::Mat_<cv::Vec4f>&, cn::scene::Mvp&, rg::Geo&)>;

// One frame copied into a rows x cols texture through the UVs of every face that owns at least one
// pixel of the frame's face-id raster; hidden parts of such a face are copied too. Each texel's
// alpha is the frame's alpha times the face's confidence |cos(angle to the view ray)|^exponent (1
// for exponent 0). Progress is reported once per face, in batches of faces done; a stop asked by
// the progress sink returns the texture filled so far. Runs on the default thread pool, so it must be
// called from outside that pool.
// Throws utils::BaseException for negative sizes or a negative or non-finite exponent.
cv::Mat reprojectTexture(const cv::Mat_<cv::Vec4f>& frame, const cn::scene::Mvp& view, const rg::Geo& geo, int rows,
                         int cols, float exponent, bool backFaceCulling, utils::ProgressCallback& progress);

// Reprojects frames 0 .. count - 1, optionally matches each one's brightness and colour to the
// blend of the earlier ones, blends them by confidence and grows the colours `edgeGrowthPercent`
// percent of the rows into the empty texels. True when built; false, with `output` untouched, when
// the frame source or the progress sink stopped the build. An empty frame source throws
// boost::bad_function_call.
bool buildTexture(unsigned long count, int rows, int cols, float exponent, float edgeGrowthPercent,
                  bool backFaceCulling, bool matchBrightness, bool matchColour, const FrameSource& frameSource,
                  cv::Mat_<cv::Vec4f>& output, utils::ProgressCallback& progress);

namespace detail {

// A face corner after clipping: where it lands in the texture and in the frame, and its homogeneous
// w, the weight of perspective-correct interpolation.
struct ProjectedCorner {
    glm::vec2 texel;
    glm::vec2 frame;
    float weight;
};

// |cos|^exponent of the angle between the face normal (from its camera-space corners) and the view
// ray through the mean of its frame positions; 0 for a degenerate face.
float getPixelConfidence(const std::vector<glm::vec3>& cameraCorners, const std::vector<ProjectedCorner>& corners,
                         const glm::mat4& projection, float exponent);

// Scan-converts the fan triangles of the corners in texture space and copies the frame colours,
// alpha scaled by the confidence: each texel whose centre lies in a triangle takes the bilinear sample
// of the frame at the exact position its centre maps to (perspective-correct). A texel is written
// when that position keeps a full bilinear neighbourhood inside the frame, between the centres of the
// outermost pixels. Later triangles overwrite earlier ones.
void useBresenhamForFace(const std::vector<ProjectedCorner>& corners, float confidence,
                         const cv::Mat_<cv::Vec4f>& frame, cv::Mat_<cv::Vec4f>& texture);

}  // namespace detail

}  // namespace texture_reproject

#pragma once

#include <opencv2/core.hpp>

namespace math {

// Both fits weigh every texel by the product of its confidences (channel 3) in the reference and
// in the image, so only texels both of them see count. Reference and image must be of one size
// (utils::BaseException otherwise). They return false and leave the image unchanged when the fit
// cannot be solved (no texel seen by both, colours without spread) or its solution is not finite.
// Images of a texture's size are processed in rows on the default thread pool, so call them from
// outside that pool.

// Fits the 3 x 3 matrix X minimising sum d^2 |X * imageColour - referenceColour|^2 and replaces
// every colour of the image by X * colour; channel 3 stays.
bool equalizeColour(const cv::Mat_<cv::Vec<float, 4> >& reference, cv::Mat_<cv::Vec<float, 4> >& image);

// Fits gain and offset of the grey values (0.299 R + 0.587 G + 0.114 B) and applies them to each
// colour channel of the image; channel 3 stays.
bool equalizeBrightness(const cv::Mat_<cv::Vec<float, 4> >& reference, cv::Mat_<cv::Vec<float, 4> >& image);

// Gives every empty texel (confidence not above 0) within `margin` texels of a filled one the
// whole value, confidence included, of its nearest filled texel. Distances are OpenCV's 5 x 5
// chamfer approximation of the Euclidean distance. Nothing happens for margin <= 0.
void expandEdges(cv::Mat_<cv::Vec<float, 4> >& texture, float margin);

}  // namespace math

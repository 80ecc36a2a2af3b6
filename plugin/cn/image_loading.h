#pragma once

#include <opencv2/core/mat.hpp>

#include "DDImage/Channel.h"
#include "DDImage/ChannelSet.h"

namespace DD {
namespace Image {
class ImagePlane;
class Iop;
}  // namespace Image
}  // namespace DD

// Whole host images as OpenCV float matrices. Matrices keep the host's row order: row 0 is the
// bottom row of the format, so pixel y grows upwards; red, green, blue, alpha are elements 0 to 3.
namespace cn {

using ChannelWeight = float (*)(DD::Image::Channel);

// Each validates the operator, requests the whole format box once and fetches it as one plane. False
// with the matrix untouched when the host aborted the operator; true otherwise.
bool loadRgbMat(DD::Image::Iop* iop, cv::Mat_<cv::Vec<float, 3> >& out);
bool loadRgbaMat(DD::Image::Iop* iop, cv::Mat_<cv::Vec<float, 4> >& out);
// The weighted sum of the set's channels over the sum of their weights. False with the matrix
// untouched also when the weights sum to 0 (a set without any weighted channel), which would
// otherwise give an image of NaN.
bool loadMat(DD::Image::Iop* iop, DD::Image::ChannelSet channels, ChannelWeight weight, cv::Mat_<float>& out);

// The conversions from a fetched plane, over the plane's whole box.
void planeToRgbMat(const DD::Image::ImagePlane& plane, cv::Mat_<cv::Vec<float, 3> >& out);
void planeToRgbaMat(const DD::Image::ImagePlane& plane, cv::Mat_<cv::Vec<float, 4> >& out);
bool planeToMat(const DD::Image::ImagePlane& plane, DD::Image::ChannelSet channels, ChannelWeight weight,
                cv::Mat_<float>& out);

}  // namespace cn

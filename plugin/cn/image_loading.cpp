/*
 * Turns a host image operator's output into OpenCV float matrices. fetchFormat validates the
 * operator, requests its full format box once and fetches it as one ImagePlane. The planeTo*
 * functions then copy that plane into a matrix: three or four elements per pixel, or one weighted
 * mix of chosen channels. Matrix row i reads plane row b.y()+i and column j reads b.x()+j. The
 * load* functions run fetch then conversion, and return false when the host aborts; loadMat also
 * returns false when the weights give no usable sum.
 */
#include "plugin/cn/image_loading.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <vector>

#include "DDImage/ImagePlane.h"
#include "DDImage/Iop.h"
#include "plugin/cn/host_compat.h"

namespace cn {

namespace {

using DD::Image::Channel;
using DD::Image::ChannelSet;
using DD::Image::ImagePlane;

// Index 0 is never tested: the set's channels from 1 to MAX_CHANNELS-1 are collected in ascending
// order, so weights are always applied in the same order.
std::vector<Channel> channelsOf(ChannelSet set) {
    std::vector<Channel> channels;
    for (int c = 1; c < ImagePlane::MAX_CHANNELS; ++c)
        if (set.contains(Channel(c))) channels.push_back(Channel(c));
    return channels;
}

ChannelSet setOf(std::initializer_list<Channel> channels) {
    ChannelSet set;
    for (Channel c : channels) set += c;
    return set;
}

// One request and one fetch of the whole format box (not the data window); false when aborted.
bool fetchFormat(DD::Image::Iop* iop, ChannelSet channels, ImagePlane& plane) {
    if (!iop) return false;
    // The operator is validated before its format is read, so the box is built from the current
    // format.
    iop->validate(true);
    const DD::Image::Box box(iop->format().x(), iop->format().y(), iop->format().r(), iop->format().t());
    compat::forgetRequests(*iop);
    iop->request(box, channels, 1);
    // Abort is checked after the request and again after the fetch; plane is assigned only after
    // both pass, so on false the caller's plane keeps its old contents.
    if (iop->aborted()) return false;
    ImagePlane fetched(box, channels);
    iop->fetchPlane(fetched);
    if (iop->aborted()) return false;
    plane = std::move(fetched);
    return true;
}

template <int N>
void planeToVecMat(const ImagePlane& plane, const Channel (&channels)[N], cv::Mat_<cv::Vec<float, N> >& out) {
    const DD::Image::Box& b = plane.bounds();
    out.create(std::max(b.h(), 0), std::max(b.w(), 0));
    for (int i = 0; i < out.rows; ++i)
        for (int j = 0; j < out.cols; ++j)
            for (int k = 0; k < N; ++k) out(i, j)[k] = plane.at(b.x() + j, b.y() + i, channels[k]);
}

constexpr Channel RGB[] = {compat::CHANNEL_RED, compat::CHANNEL_GREEN, compat::CHANNEL_BLUE};
constexpr Channel RGBA[] = {compat::CHANNEL_RED, compat::CHANNEL_GREEN, compat::CHANNEL_BLUE, compat::CHANNEL_ALPHA};

}  // namespace

void planeToRgbMat(const ImagePlane& plane, cv::Mat_<cv::Vec<float, 3> >& out) { planeToVecMat(plane, RGB, out); }

void planeToRgbaMat(const ImagePlane& plane, cv::Mat_<cv::Vec<float, 4> >& out) { planeToVecMat(plane, RGBA, out); }

bool planeToMat(const ImagePlane& plane, ChannelSet channels, ChannelWeight weight, cv::Mat_<float>& out) {
    const std::vector<Channel> list = channelsOf(channels);
    float sum = 0;
    for (Channel c : list) sum += weight(c);
    // This one test rejects a zero, infinite or NaN sum, and out is left untouched; for example
    // red and green weighted 2 each give a sum of 4, so each contributes 0.5.
    if (!(std::isfinite(sum) && sum != 0)) {
        spdlog::warn("The chosen channels carry no weight: no image is loaded from them");
        return false;
    }
    const float normaliser = 1.0f / sum;
    const DD::Image::Box& b = plane.bounds();
    out.create(std::max(b.h(), 0), std::max(b.w(), 0));
    // Zeroed first because each channel is added on top with +=.
    out.setTo(0.0f);
    for (Channel c : list) {
        const float w = weight(c) * normaliser;
        // Channels with zero weight are skipped, so they are never read from the plane.
        if (w == 0) continue;
        for (int i = 0; i < out.rows; ++i)
            for (int j = 0; j < out.cols; ++j) out(i, j) += w * plane.at(b.x() + j, b.y() + i, c);
    }
    return true;
}

bool loadRgbMat(DD::Image::Iop* iop, cv::Mat_<cv::Vec<float, 3> >& out) {
    ImagePlane plane;
    if (!fetchFormat(iop, setOf({RGB[0], RGB[1], RGB[2]}), plane)) return false;
    planeToRgbMat(plane, out);
    return true;
}

bool loadRgbaMat(DD::Image::Iop* iop, cv::Mat_<cv::Vec<float, 4> >& out) {
    ImagePlane plane;
    if (!fetchFormat(iop, setOf({RGBA[0], RGBA[1], RGBA[2], RGBA[3]}), plane)) return false;
    planeToRgbaMat(plane, out);
    return true;
}

bool loadMat(DD::Image::Iop* iop, ChannelSet channels, ChannelWeight weight, cv::Mat_<float>& out) {
    // A weightless set is refused before any fetch: the host's work would be thrown away.
    float sum = 0;
    for (Channel c : channelsOf(channels)) sum += weight(c);
    if (!(std::isfinite(sum) && sum != 0)) {
        spdlog::warn("The chosen channels carry no weight: no image is loaded from them");
        return false;
    }
    ImagePlane plane;
    if (!fetchFormat(iop, channels, plane)) return false;
    return planeToMat(plane, channels, weight, out);
}

}  // namespace cn

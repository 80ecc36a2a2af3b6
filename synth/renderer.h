#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <opencv2/core/mat.hpp>

#include "rigged_geo/geo.h"
#include "rigged_geo/scene/mvp.h"

namespace synth {

struct RenderSettings {
    std::uint8_t background = 24;  // grey level where no face is seen
    // Gaussian blur against aliasing at the silhouette; 0 turns it off.
    float blurSigma = 0.6f;
    bool skipBackFaces = true;
    // What lies behind the geometry: an 8-bit grey picture of the frame's size (row 0 at the top) shown
    // wherever no face is seen, as a still scene behind a moving object; empty for the flat background
    // grey.
    cv::Mat backdrop;
    // Samples per pixel along each axis: every pixel averages k x k samples spread evenly over its area,
    // as a camera's sensor integrates the light, so an outline crossing a pixel gives it the covered
    // fraction instead of a staircase; 1 samples the pixel centre alone. From 1 to MAX_SUPERSAMPLE.
    int supersample = 1;

    static constexpr int MAX_SUPERSAMPLE = 8;
};

// Draws a textured geometry into 8-bit grey frames. Every covered sample takes the texture's value at the
// surface point seen through it (found through the face-id raster and its geometer), so a camera moved
// by a sub-pixel amount gives a frame moved by exactly that amount.
//
// Pixel convention: the frame's row 0 is the top of the picture, as images are stored; the views count
// y up from the bottom edge with pixel centres at half-integers, so column c, row r is the view pixel
// whose centre is (c + 0.5, height - r - 0.5), and that is where it is sampled. With k samples per axis
// the samples lie at (c + (i + 0.5) / k, height - r - 1 + (j + 0.5) / k) for i, j in [0, k).
//
// Every mesh of the geometry needs point-based UVs (synth::makeBoxMesh has them); a mesh without them is
// drawn in the background grey. The renderer is deterministic and keeps the geometry and texture by value.
class Renderer {
public:
    // Throws std::invalid_argument for a non-positive size, a texture that is not 8-bit grey, a backdrop
    // that is not 8-bit grey of the frame's size, or a sample count outside [1, MAX_SUPERSAMPLE].
    Renderer(rg::Geo geo, cv::Mat texture, int width, int height, RenderSettings settings = {});
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // One frame (CV_8UC1, height rows by width columns) seen through mvp. Between its stages the calling
    // thread asks stopRequested (when given); a true answer ends the drawing with an empty matrix, so
    // that a large frame does not hold a stop until it is drawn.
    cv::Mat render(const cn::scene::Mvp& mvp, const std::function<bool()>& stopRequested = {});

    int width() const { return m_width; }
    int height() const { return m_height; }

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    int m_width;
    int m_height;
};

}  // namespace synth

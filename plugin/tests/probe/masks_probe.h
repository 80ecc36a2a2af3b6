#pragma once

// What the masks probe operator lets a test ask of the masks component and its surface mask knob.
// Plain and header-only types only: matrices are 16 floats, column-major.

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace cnprobe {

// Input 0 is the background, input 1 the mask; each has a second copy at the frame last asked for.
class MasksProbeI {
public:
    virtual ~MasksProbeI() = default;

    // The node's geometry, one mesh (no faces: no geometry).
    virtual void setGeometry(const std::vector<std::array<float, 3>>& points,
                             const std::vector<std::vector<unsigned>>& faces) = 0;
    virtual void setCamera(const std::array<float, 16>& view, const std::array<float, 16>& projection) = 0;
    virtual void setModel(const std::array<float, 16>& model) = 0;
    virtual void setBackFaceCulling(bool cull) = 0;
    virtual void setDisplay3d(int display) = 0;

    // The 2D mask: moving the node to t, and without moving it.
    virtual bool load2dMask(double t, cv::Mat_<float>& alpha, bool& inverted) = 0;
    virtual bool load2dMaskAt(double t, cv::Mat_<float>& alpha, bool& inverted) = 0;
    virtual unsigned long long maskHashAt(double t) const = 0;
    virtual double outputFrame() const = 0;
    virtual std::vector<std::string> activeWarnings() const = 0;

    virtual std::vector<std::size_t> ignorableFaces() const = 0;
    virtual std::vector<std::size_t> paintedFaces() const = 0;
    // The faces the brush could paint at the last stroke's start, and how often that view was analysed.
    virtual std::vector<std::size_t> visibleFaces() const = 0;
    virtual std::size_t recomputations() const = 0;
    virtual float brushRadius() const = 0;
    // Guards the component holds on the pin drawing.
    virtual unsigned long pinGuards() const = 0;
    // Holds a surface-mask drawing guard open, as a tracking run does, or closes it.
    virtual void holdMaskDrawingDisabled(bool hold) = 0;
};

}  // namespace cnprobe

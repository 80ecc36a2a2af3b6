#pragma once

// What the input probe operators let a test ask of the camera and image input components inside
// the loaded module. Plain and header-only types only: the test program does not link the framework.

#include <glm/mat4x4.hpp>
#include <opencv2/core/mat.hpp>
#include <string>
#include <utility>
#include <vector>

namespace cnprobe {

// Input 0 is the background (its format, with the "pixel_aspect" knob's aspect, is the image
// format), input 1 the camera. "translate" and "rotate" hold the object's global transformation.
class CameraProbeI {
public:
    virtual ~CameraProbeI() = default;

    virtual bool isDefaultCamera() const = 0;
    virtual int mode() const = 0;
    virtual glm::mat4 inverseView(double t) const = 0;
    virtual glm::mat4 unchangedProjection(double t) const = 0;
    virtual glm::mat4 projection(double t) const = 0;
    virtual float focalPx(double t) const = 0;
    virtual float customMm(double t) const = 0;
    virtual float pxToMm(double t) const = 0;
    virtual float prevFocalPx() const = 0;

    // Each runs in one undo group when withUndo.
    virtual void setFocalPx(float px, bool withUndo) = 0;
    virtual void setFocalPxAt(double t, float px, bool withUndo) = 0;
    virtual void setFocalKeyAt(double t, bool withUndo) = 0;
    virtual void removeFocalKeyAt(double t, bool withUndo) = 0;
    // The model scale changes from oldScale to newScale, in one undo group.
    virtual void scaleChange(float oldScale, float newScale) = 0;

    virtual int modeChangedCalls() const = 0;
    virtual std::vector<std::pair<bool, bool> > focalChangedCalls() const = 0;
    // Leaves the component with empty callbacks.
    virtual void dropCallbacks() = 0;
};

// Input 0 is the background; imageAt(t) reads it at frame t through a second copy of the input.
class ImageProbeI {
public:
    virtual ~ImageProbeI() = default;

    virtual bool loadRgb(cv::Mat_<cv::Vec<float, 3> >& image) = 0;
    virtual bool loadRgbAt(double t, cv::Mat_<cv::Vec<float, 3> >& image) = 0;
    virtual bool loadAlpha(cv::Mat_<float>& alpha) = 0;
    virtual bool loadAlphaAt(double t, cv::Mat_<float>& alpha) = 0;
    // channelMask: bit c - 1 for channel c (red 1, green 2, blue 3, alpha 4).
    virtual bool loadGrey(cv::Mat_<unsigned char>& image, unsigned channelMask) = 0;
    virtual bool loadGreyAt(double t, cv::Mat_<unsigned char>& image, unsigned channelMask) = 0;

    virtual unsigned long long hash() const = 0;
    virtual unsigned long long hashAt(double t) const = 0;
    // Width and height of the format; (0, 0) when there is none.
    virtual std::pair<int, int> formatSize() const = 0;
    virtual std::pair<int, int> frameRange() const = 0;

    virtual std::vector<std::string> activeWarnings() const = 0;
    virtual std::string warningText(const std::string& key) const = 0;
};

}  // namespace cnprobe

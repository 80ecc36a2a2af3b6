#pragma once

// What the pins probe operator lets a test ask: a pin knob on a box seen by a fixed pinhole camera
// (640 x 480 pixels, focal length in pixels), its pose kept in a bone-transform knob, its keys in
// "keyframes". Matrices are 16 floats, column-major.

#include <array>
#include <vector>

namespace cnprobe {

class PinsProbeI {
public:
    virtual ~PinsProbeI() = default;
    // The box's edge lengths and the camera's focal length (pixels; the principal point is the
    // image centre).
    virtual void setBox(float x, float y, float z) = 0;
    virtual void setFocal(float focal) = 0;
    // The global transform at t as a matrix, and set (as a key at t) outside any undo step.
    virtual std::array<float, 16> modelAt(double t) = 0;
    virtual void placeAt(double t, const std::array<float, 16>& model) = 0;
    // Image pixels of a model point at t under the current pose.
    virtual std::array<float, 2> projectAt(double t, float x, float y, float z) = 0;
    // Calls of the solve-and-key path: setKeyAt and the global transform writes so far.
    virtual int keysSet() const = 0;
    virtual int transformWrites() const = 0;
    virtual float focalAt(double t) const = 0;
    virtual void setFocalMode(int mode) = 0;
    // The pins of a frame: (x, y, enabled) each, positions as the pin knob sees them.
    virtual std::vector<std::array<float, 3>> pinsAt(int frame) = 0;
};

}  // namespace cnprobe

namespace cnprobe {

// The head builder's per-keyframe pin store alone, with its legacy table.
class FacePinsProbeI {
public:
    virtual ~FacePinsProbeI() = default;
    virtual std::vector<int> keyframes() const = 0;
    // (x, y, enabled) of each pin of the frame.
    virtual std::vector<std::array<float, 3>> pinsAt(int frame) const = 0;
};

}  // namespace cnprobe

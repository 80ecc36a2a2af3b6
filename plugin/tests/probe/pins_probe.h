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

namespace cnprobe {

// The head tracker's face pin tool on the latest face model's neutral head, seen by the pins
// probe's camera (640 x 480, 800 pixels focal length): animated pins, the expression keyed per
// frame, the pose in the bone-transform knobs and keys in "keyframes".
class FaceEmotionsProbeI {
public:
    virtual ~FaceEmotionsProbeI() = default;
    // Places the head at t outside any undo step.
    virtual void placeAt(double t, const std::array<float, 16>& model) = 0;
    virtual std::array<float, 16> modelAt(double t) = 0;
    // Image pixels at t of a point of the head's mesh, under the current pose.
    virtual std::array<float, 2> projectPointAt(double t, std::size_t point) = 0;
    virtual std::size_t pointsCount() = 0;
    // The expression keyed at t (empty without a key) and the keyed frames.
    virtual std::vector<double> expressionAt(double t) const = 0;
    virtual std::vector<double> expressionKeys() const = 0;
    // The number of pins of a frame as the pin knob sees them.
    virtual std::size_t pinsCount(int frame) = 0;
};

}  // namespace cnprobe

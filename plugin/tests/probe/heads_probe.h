#pragma once

// What the head probe operators let a test ask of the head components inside the loaded module.
// Plain and header-only types only: the test program does not link the framework.
//
// "HeadBuilderProbe" makes a head as the head builder does: input 0 is its texture, "scale" its
// scale, "keyframes" its keyframes, then its Model section. "HeadTrackerProbe" makes a head as the head tracker does:
// input 0 is the built head, input 1 its texture, "scale" its scale, then "track_blinking" and the expression knob with
// its copy and paste buttons. Each operator's hash covers its head as the node's does.

#include <functional>
#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

namespace cnprobe {

class HeadProbeI {
public:
    virtual ~HeadProbeI() = default;

    // The face model in force, brought up to date as the node's geometry would.
    virtual int modelVersion() = 0;
    virtual float modelScale() = 0;
    virtual std::size_t modelUv() = 0;

    virtual std::vector<std::string> activeWarnings() const = 0;
    virtual std::string warningText(const std::string& key) const = 0;

    virtual cv::Mat_<cv::Vec<float, 3> > texture() = 0;
    virtual unsigned long long textureHash() = 0;
    virtual bool defaultTexture() = 0;

    // Called inside each write's undo group once the write is made, as a gesture's later steps read
    // the node before its group closes; none when empty.
    virtual void onWrite(std::function<void()> f) = 0;
};

class HeadBuilderProbeI : public virtual HeadProbeI {
public:
    // In one undo group.
    virtual void setModelArgs(const std::vector<double>& args) = 0;
    virtual std::vector<double> modelArgs() const = 0;
    virtual unsigned long long geometryHash() const = 0;
};

class HeadTrackerProbeI : public virtual HeadProbeI {
public:
    // Each in one undo group.
    virtual void setModelArgsAt(double t, const std::vector<double>& args) = 0;
    virtual void setKeyAt(double t) = 0;
    virtual void removeKeyAt(double t) = 0;
    virtual std::vector<double> modelArgsAt(double t) const = 0;
    virtual bool isKeyAt(double t) const = 0;
    virtual unsigned long long geometryHashAt(double t) const = 0;
    virtual bool blinking() const = 0;

    // The built head as the input component holds it: its version id (-1 for none), scale, point
    // count and hash.
    virtual int inputVersion() = 0;
    virtual float inputScale() = 0;
    virtual std::size_t inputPoints() = 0;
    virtual unsigned long long inputFaceHash() = 0;
    virtual unsigned long long inputFaceGroupHash(int group) = 0;
};

}  // namespace cnprobe

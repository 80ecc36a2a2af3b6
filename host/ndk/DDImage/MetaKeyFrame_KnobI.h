#pragma once

#include <set>

namespace DD {
namespace Image {

class MetaKeyFrame_KnobI;

// Answers the keyframe toolbar: which keys it shows and what its add and delete buttons do.
class MetaKeyFrameDelegate {
public:
    enum KeyPressed { ADD = 0, DELETE = 1 };

    virtual ~MetaKeyFrameDelegate();
    virtual void getKeyFrames(const MetaKeyFrame_KnobI* knob, std::set<float>& keys) = 0;
    virtual void metaKeyFrameKeyPressed(const MetaKeyFrame_KnobI* knob, KeyPressed key, float t) = 0;
};

class MetaKeyFrame_KnobI {
public:
    virtual ~MetaKeyFrame_KnobI();
    // The delegate is not owned; null detaches it.
    virtual void setDelegate(MetaKeyFrameDelegate* delegate) = 0;
    virtual MetaKeyFrameDelegate* delegate() const = 0;
    // What the toolbar shows: the delegate's keys, none without one.
    virtual std::set<float> keyFrames() const = 0;
};

}  // namespace Image
}  // namespace DD

#pragma once

#include <set>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "DDImage/Knob.h"
#include "DDImage/MetaKeyFrame_KnobI.h"
#include "DDImage/OutputContext.h"

namespace cn {
class Undo;
class KfStorageKnob;
}  // namespace cn

// What a node gives its keyframes component.
class KFManagmentI {
public:
    virtual ~KFManagmentI() = default;
    virtual const DD::Image::OutputContext& uiContext() const = 0;
    virtual DD::Image::Knob* knob(const char* name) const = 0;
    virtual bool isNodeActive() const = 0;
    virtual void setCameraFocalLengthKeyAt(double t) = 0;
    virtual void removeCameraFocalLengthKeyAt(double t) = 0;
    virtual int cameraFocalLengthMode() const = 0;
    // Keys or unkeys the node's result knobs (transform, focal length, ...) at t.
    virtual void setKeysAt(double t, cn::Undo& undo) = 0;
    virtual void removeKeysAt(double t, cn::Undo& undo) = 0;
};

// A node's keyframes: kept in the hidden "keyframes" knob, shown on the timeline while the node
// is the active one, added and removed with the "meta_keyframes" toolbar, each press one undo step.
class KFManagment {
public:
    static constexpr int VARYING_FOCAL_LENGTH_MODE = 2;

    explicit KFManagment(const boost::shared_ptr<KFManagmentI>& adapter);
    KFManagment(const KFManagment&) = delete;
    KFManagment& operator=(const KFManagment&) = delete;

    void processKeyFrameKnobs(DD::Image::Knob_Closure& f);
    void processMetaKeyFrameKnobs(DD::Image::Knob_Closure& f);
    cn::KfStorageKnob* getKfStorageKnob() const;

    std::vector<double> allKeyFrames() const;  // ascending
    bool isKeyAt(double t) const;
    void setKeyAt(double t, cn::Undo& undo);
    void removeKeyAt(double t, cn::Undo& undo);

    void build_handles(DD::Image::ViewerContext* context);
    void onCameraFocalLengthModeChangedCallback();

    class KeyFrameDelegate : public DD::Image::MetaKeyFrameDelegate {
    public:
        explicit KeyFrameDelegate(KFManagment& owner) : m_owner(owner) {}
        void getKeyFrames(const DD::Image::MetaKeyFrame_KnobI* knob, std::set<float>& keys) override;
        void metaKeyFrameKeyPressed(const DD::Image::MetaKeyFrame_KnobI* knob, KeyPressed pressed, float t) override;

    private:
        KFManagment& m_owner;
    };

private:
    boost::shared_ptr<KFManagmentI> m_adapter;
    KeyFrameDelegate m_delegate;
    bool m_shownActive = false;
};

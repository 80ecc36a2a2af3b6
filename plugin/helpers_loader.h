#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>

#include "DDImage/Knob.h"
#include "DDImage/LinkableI.h"
#include "plugin/ot/helpers_storage.h"
#include "utils/drawing_disabler.h"

namespace DD {
namespace Image {
class Node;
class Op;
class OutputContext;
class ViewerContext;
}  // namespace Image
}  // namespace DD

namespace cn {
class Undo;
}

// What a tracker node gives its user tracks.
class HelpersLoaderI {
public:
    virtual ~HelpersLoaderI() = default;
    virtual DD::Image::Op* op() = 0;
    virtual DD::Image::Node* node() const = 0;
    virtual const DD::Image::OutputContext& uiContext() const = 0;
    virtual bool panel_visible() const = 0;
    virtual DD::Image::Knob* knob(const char* name) const = 0;
    virtual glm::mat4 globalTransformationMatAt(double t) const = 0;
    // Posed by its bones at t, in model space.
    virtual const rg::Geo& transformedGeoAt(double t) = 0;
    virtual glm::mat4 cameraViewMatAt(double t) const = 0;
    // Onto image pixels.
    virtual glm::mat4 cameraProjMatAt(double t) const = 0;
    virtual glm::mat4 cameraViewProjMatAt(double t) const = 0;
    // Ascending.
    virtual std::vector<double> allKeyFrames() const = 0;
    // A keyed panel warning, neither timed nor modal.
    virtual void showWarning(const std::string& key, const std::string& text) = 0;
    virtual void hideWarning(const std::string& key) = 0;
    // An alert box.
    virtual void showModalWarning(const std::string& text) = 0;
};

// Holds the undo group of a user-track import from its first hidden press to its last. Writes nothing
// to the script.
class HelpersImportUndoStorageKnob : public DD::Image::Knob {
public:
    HelpersImportUndoStorageKnob(DD::Image::Knob_Closure* closure, const char* name);
    ~HelpersImportUndoStorageKnob() override;
    const char* Class() const override { return "HelpersUndoStorageKnob"; }
    bool not_default() const override { return false; }

    cn::Undo* group() const { return m_undo.get(); }
    void hold(std::unique_ptr<cn::Undo> undo) { m_undo = std::move(undo); }
    void close() { m_undo.reset(); }

private:
    std::unique_ptr<cn::Undo> m_undo;
};

// The user tracks of a tracker node: the "UserTracks" tab, the import protocol of the import script,
// the pairs handed to the tracking engine, their drawing in the 2D viewer, and links for XY knobs.
class HelpersLoader : public DD::Image::LinkableI {
public:
    explicit HelpersLoader(boost::shared_ptr<HelpersLoaderI> node);
    ~HelpersLoader() override;

    void processColorsSetupKnobs(DD::Image::Knob_Closure& f);
    void processHelpersTableTabKnobs(DD::Image::Knob_Closure& f);
    bool knob_changed(DD::Image::Knob* knob);
    void build_handles(DD::Image::ViewerContext* ctx);

    std::vector<ot::Helper> loadHelpersAt(double t) { return m_storage.loadHelpersAt(t); }
    std::vector<ot::Helper> loadHelpersAtNextFrame(double t, double next) {
        return m_storage.loadHelpersAtNextFrame(t, next);
    }
    cn::DrawingDisabler disableHelpersDrawing() { return cn::DrawingDisabler(m_drawingDisabled); }
    unsigned long drawingDisabledCount() const { return m_drawingDisabled; }

    std::vector<DD::Image::LinkableKnobInfo> getLinkableKnobs(int type) const override;
    bool canCreateNewLinkableKnob(int type) const override;
    DD::Image::LinkableKnobInfo createNewLinkableKnob(int type) const override;

    static void drawHelpersCaller(void* data, DD::Image::ViewerContext* ctx);
    void drawHelpers(DD::Image::ViewerContext* ctx);

    HelpersLoaderI& node() { return *m_node; }
    const HelpersLoaderI& node() const { return *m_node; }
    ot::HelpersStorage& storage() { return m_storage; }

private:
    HelpersImportUndoStorageKnob& undoStorage() const;

    boost::shared_ptr<HelpersLoaderI> m_node;
    ot::HelpersStorage m_storage;
    float m_color[4] = {1.0f, 0.0f, 1.0f, 1.0f};
    unsigned long m_drawingDisabled = 0;
};

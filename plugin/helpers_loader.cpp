/*
 * Builds the "UserTracks" tab of a tracker node and turns presses on its buttons into edits of the
 * helpers storage, each wrapped in a cn::Undo step. An import script brackets its work with two
 * hidden buttons. The begin press parks an Undo group in the hidden storage knob. Any addUserTrack
 * press made before the end press joins that group. The end press initializes the imported helpers
 * inside the group and then closes it. build_handles registers drawHelpers as a viewer draw
 * callback, and drawHelpers projects each helper's surface point with the node's camera and
 * transform. It then draws the residual to the helper's image point and a cross at that point.
 */
#include "plugin/helpers_loader.h"

#include <GL/gl.h>

#include <typeinfo>

#include "DDImage/Knobs.h"
#include "DDImage/OutputContext.h"
#include "DDImage/ViewerContext.h"
#include "math/geometry.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/render/draw_residual.h"
#include "plugin/cn/render/primitives.h"
#include "plugin/cn/render/viewer_access.h"
#include "plugin/cn/scripts.h"
#include "plugin/cn/undo.h"

namespace compat = cn::compat;

namespace {

// Flags for the buttons the import script presses: the user never sees them, and a press does not
// force a re-render.
constexpr unsigned long long HIDDEN_BUTTON_FLAGS = compat::FLAG_INVISIBLE | compat::FLAG_NO_RERENDER;

}  // namespace

HelpersImportUndoStorageKnob::HelpersImportUndoStorageKnob(DD::Image::Knob_Closure* closure, const char* name)
    : DD::Image::Knob(closure, name) {}

HelpersImportUndoStorageKnob::~HelpersImportUndoStorageKnob() = default;

// m_node is declared before m_storage, so the node pointer is already set when the storage is
// built with a reference to this loader.
HelpersLoader::HelpersLoader(boost::shared_ptr<HelpersLoaderI> node) : m_node(std::move(node)), m_storage(*this) {}

HelpersLoader::~HelpersLoader() = default;

void HelpersLoader::processColorsSetupKnobs(DD::Image::Knob_Closure& f) {
    compat::makeAColorKnob(f, m_color, "helpers_color", "helpers");
    DD::Image::Tooltip(f, "Specify helpers color.");
    // The color only tints the overlay that drawHelpers paints, so changing it needs no re-render.
    DD::Image::SetFlags(f, compat::FLAG_NO_RERENDER);
}

void HelpersLoader::processHelpersTableTabKnobs(DD::Image::Knob_Closure& f) {
    compat::makeTabKnob(f, "UserTracks");
    // The storage's own knobs come first in the tab, ahead of every button.
    m_storage.processKnobs(f);
    DD::Image::Button(f, "addUserTrack", nullptr);
    DD::Image::SetFlags(f, HIDDEN_BUTTON_FLAGS);
    // undoStorage finds this knob by this exact name, so the two strings must change together.
    compat::makeCustomKnob<HelpersImportUndoStorageKnob>(f, "_helpers_import_undo_storage");
    DD::Image::SetFlags(f, HIDDEN_BUTTON_FLAGS);
    DD::Image::Button(f, "_begin_helpers_import_undo", nullptr);
    DD::Image::SetFlags(f, HIDDEN_BUTTON_FLAGS);
    DD::Image::Button(f, "_end_helpers_import_undo", nullptr);
    DD::Image::SetFlags(f, HIDDEN_BUTTON_FLAGS);
    // The script's text comes from scripts::trackerImport(), and STARTLINE puts the button on a
    // new row of the panel.
    compat::makePyScriptKnob(f, scripts::trackerImport().c_str(), "import_tracker", "import tracker");
    DD::Image::Tooltip(f,
                       "Import user tracks from a Tracker or a CameraTracker node. Use a Tracker node to create user "
                       "tracks.");
    DD::Image::SetFlags(f, compat::FLAG_NO_RERENDER | compat::FLAG_STARTLINE);
    DD::Image::Button(f, "delete_helpers", "delete helpers");
    DD::Image::Tooltip(f, "Remove the selected helper tracks.");
    DD::Image::SetFlags(f, compat::FLAG_NO_RERENDER);
    DD::Image::Button(f, "set_reference_frame", "set reference frame");
    DD::Image::Tooltip(f,
                       "Use current frame as reference frame to selected helper tracks.Current frame should be "
                       "keyframe.");
    DD::Image::SetFlags(f, compat::FLAG_NO_RERENDER);
}

HelpersImportUndoStorageKnob& HelpersLoader::undoStorage() const {
    // The knob is looked up by name on every call. A missing knob, or one of another class, throws
    // std::bad_cast, which propagates out of knob_changed.
    auto* storage = dynamic_cast<HelpersImportUndoStorageKnob*>(m_node->knob("_helpers_import_undo_storage"));
    if (!storage) throw std::bad_cast();
    return *storage;
}

bool HelpersLoader::knob_changed(DD::Image::Knob* knob) {
    // A null knob yields an empty name, which matches no branch, so the call returns false.
    const std::string name = knob ? knob->name() : std::string();
    // The UI frame, not the output frame. Only set_reference_frame uses it.
    const double now = m_node->uiContext().frame();
    if (name == "_begin_helpers_import_undo") {
        HelpersImportUndoStorageKnob& storage = undoStorage();
        // A second begin press while a group is open keeps that group instead of replacing it, so
        // earlier imported tracks stay in the same step.
        if (!storage.group()) storage.hold(std::make_unique<cn::Undo>());
    } else if (name == "_end_helpers_import_undo") {
        HelpersImportUndoStorageKnob& storage = undoStorage();
        if (cn::Undo* group = storage.group()) {
            // Initialization is recorded into the open group before close destroys it, so the
            // import and its initialization undo together.
            m_storage.initializeImportedHelpers(*group);
            storage.close();
        } else {
            // Pressed without a begin (by hand or by a script): the press is its own step.
            cn::Undo undo;
            m_storage.initializeImportedHelpers(undo);
        }
    } else if (name == "addUserTrack") {
        // Inside an open import, each added track joins the import's group. Outside one, each
        // press is its own step.
        if (cn::Undo* group = undoStorage().group()) {
            m_storage.addNewHelper(*group);
        } else {
            cn::Undo undo;
            m_storage.addNewHelper(undo);
        }
    } else if (name == "delete_helpers") {
        cn::Undo undo;
        m_storage.deleteSelected(undo);
    } else if (name == "set_reference_frame") {
        cn::Undo undo;
        m_storage.setSelectedHelpersReferenceFrame(now, undo);
    } else if (name == "helpers") {
        // An edit of the knob named "helpers" is validated as one undo step.
        cn::Undo undo;
        m_storage.validateModifiedHelpers(undo);
    } else {
        // Unhandled names return false, so the caller can offer the knob to other components.
        return false;
    }
    return true;
}

void HelpersLoader::build_handles(DD::Image::ViewerContext* ctx) {
    // Draws only in viewer mode 0 and only while the node's panel is open.
    if (!ctx || compat::viewerMode(*ctx) != 0 || !m_node->panel_visible()) return;
    // Also skipped for viewer events numbered 3 or lower, and while any DrawingDisabler from
    // disableHelpersDrawing holds the counter above zero.
    if (cn::render::viewerEvent(*ctx) <= 3 || m_drawingDisabled != 0) return;
    // The static trampoline receives this loader as its data pointer, so the loader must outlive
    // the registered handle.
    cn::render::addDrawHandle(*ctx, &HelpersLoader::drawHelpersCaller, this, m_node->node());
}

void HelpersLoader::drawHelpersCaller(void* data, DD::Image::ViewerContext* ctx) {
    static_cast<HelpersLoader*>(data)->drawHelpers(ctx);
}

void HelpersLoader::drawHelpers(DD::Image::ViewerContext* ctx) {
    // Painting happens only on the line-drawing event, even though build_handles registers the
    // handle for other events too.
    if (!ctx || cn::render::viewerEvent(*ctx) != cn::compat::VIEWER_EVENT_DRAW_LINES) return;
    const double t = m_node->uiContext().frame();
    const std::vector<ot::Helper> helpers = loadHelpersAt(t);
    // The global transform followed by the camera's view-projection maps the model-space surface
    // points onto image pixels.
    const glm::mat4 mvp = m_node->cameraViewProjMatAt(t) * m_node->globalTransformationMatAt(t);
    const rg::Geo& geo = m_node->transformedGeoAt(t);
    const auto zoom = static_cast<float>(cn::render::viewerZoom(*ctx));
    for (const ot::Helper& helper : helpers) {
        glm::vec3 position;
        // A helper whose surface point cannot be resolved on the current geometry is skipped
        // rather than drawn at a wrong place.
        if (!rg::getSurfacePoint(geo, helper.surfacePoint, position)) continue;
        const glm::vec3 q = math::transform(position, mvp);
        // The residual line, from the helper's image point to where the model projects, is
        // translucent cyan whatever the chosen color.
        glColor4f(0.0f, 1.0f, 1.0f, 0.5f);
        cn::render::drawResidual(helper.imagePoint, glm::vec2(q.x, q.y));
        glColor4f(m_color[0], m_color[1], m_color[2], m_color[3]);
        glLineWidth(2.0f);
        // The size is divided by the zoom to keep the cross constant on screen. At zoom 2 it spans
        // 3.5 image units, and a zoom of zero or below falls back to 1.
        cn::render::drawCross(helper.imagePoint, 7.0f / (zoom > 0.0f ? zoom : 1.0f));
        // Restores the default width so that later drawing is unaffected.
        glLineWidth(1.0f);
    }
}

std::vector<DD::Image::LinkableKnobInfo> HelpersLoader::getLinkableKnobs(int type) const {
    std::vector<DD::Image::LinkableKnobInfo> list;
    // Only XY-knob requests get links. The const_cast is needed because loadLinks is not const.
    if (type == cn::compat::LINKABLE_XY_KNOBS) const_cast<ot::HelpersStorage&>(m_storage).loadLinks(list);
    return list;
}

// This loader never offers to create a linkable knob.
bool HelpersLoader::canCreateNewLinkableKnob(int) const { return false; }

DD::Image::LinkableKnobInfo HelpersLoader::createNewLinkableKnob(int) const {
    // Returns an empty, non-linkable info, which matches canCreateNewLinkableKnob returning false.
    return compat::makeLinkableKnobInfo(nullptr, "", false, false, {});
}

/*
 * Builds the Export section of a node's panel and turns the chosen menu entry into host-Python
 * calls that create nodes. The mode table passed in sets which exports exist. onSceneChanged,
 * reached through the adapter's scene callback, narrows that table to m_modeList, dropping
 * Armapose and bone modes when the geometry has no bones, and fills the menu with one entry per
 * bone after the other modes. The selected index m_selected maps back to a mode, or, past the
 * list's end, to a bone. Two hidden array knobs publish the camera relative to the object per
 * frame through InvProvider.
 */
#include "plugin/exporting.h"

#include <algorithm>
#include <boost/format.hpp>
#include <glm/gtc/matrix_access.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/matrix.hpp>
#include <iomanip>
#include <limits>
#include <sstream>

#include "DDImage/Knob.h"
#include "DDImage/Knobs.h"
#include "DDImage/Op.h"
#include "DDImage/OutputContext.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/python_text.h"
#include "plugin/cn/scripts.h"
#include "plugin/cn/text_utils.h"
#include "rigged_geo/rigged/scene_holder.h"

using namespace DD::Image;

namespace {

// An empty null-ended item list: the menu starts with no entries and is filled by setMenuItems
// once a scene has been seen.
const char* const NO_ITEMS[] = {nullptr};

// Gives the export-module function that callExportMethod calls; the empty fallback is reached only
// for a value outside the enum.
const char* methodOf(Exporting::ExportMode mode) {
    switch (mode) {
        case Exporting::TRANSFORM_GEO:
            return "export_transform_geo";
        case Exporting::AXIS:
            return "export_axis";
        case Exporting::ARMAPOSE:
            return "export_armapose";
        case Exporting::CAMERA:
            return "export_camera";
        case Exporting::TRACKED_CAMERA:
            return "export_tracked_camera";
        case Exporting::BONE:
            return "export_transforms_as_transform_geo";
    }
    return "";
}

std::vector<std::string> boneNamesOf(const rg::SceneHolder& holder) {
    std::vector<std::string> names;
    for (size_t i = 0; i < holder.getBonesCount(); ++i) names.push_back(holder.getBoneName(i));
    return names;
}

}  // namespace

// Built once on first call and then shared. It has no Armapose or bone modes, so its menu never
// shows bone entries.
const Exporting::ModeTable& buildLikenerExportModes() {
    static const Exporting::ModeTable modes = {
        {Exporting::TRANSFORM_GEO,
         {"TransformGeo",
          "create TransformGeo node containing the positions of the head in 3D according to the input camera. If you "
          "are using the default camera or the custom focal length mode then new camera will also be created."}},
        {Exporting::AXIS,
         {"Axis",
          "create Axis node containing the positions of the head in 3D according to the input camera. If you are "
          "using the default camera or the custom focal length mode then new camera will also be created."}},
        {Exporting::CAMERA,
         {"Camera",
          "create Camera node for using with built head. Use it if you're using default camera or custom focal "
          "length."}},
        {Exporting::TRACKED_CAMERA,
         {"Camera positions",
          "create Camera node containing the positions of the camera based on an assumption that the head is static. "
          "If you are not in the 'focal length from camera' mode then current focal length will be used."}},
    };
    return modes;
}

// Holds every mode; Armapose and bone entries appear only when the scene has bones (see
// onSceneChanged).
const Exporting::ModeTable& buildTrackerExportModes() {
    static const Exporting::ModeTable modes = {
        {Exporting::TRANSFORM_GEO,
         {"TransformGeo",
          "create TransformGeo node containing the movement of the object in 3D according to the input camera. If "
          "you are using the default camera or the custom focal length mode then new camera will also be created."}},
        {Exporting::AXIS,
         {"Axis",
          "create Axis node containing the movement of the object in 3D according to the input camera. If you are "
          "using the default camera or the custom focal length mode then new camera will also be created."}},
        {Exporting::ARMAPOSE,
         {"Armapose",
          "create Armapose node containing the movement of the object in 3D according to the input camera and the "
          "object deformations. If you are using the default camera or the custom focal length mode then new camera "
          "will also be created."}},
        {Exporting::CAMERA,
         {"Camera",
          "create Camera node for using with tracked object. Use it if you're using default camera or custom focal "
          "length."}},
        {Exporting::TRACKED_CAMERA,
         {"tracked Camera",
          "create Camera node containing the movement of the camera based on an assumption that the object is "
          "static. If you are not in the 'focal length from camera' mode then current focal length will be used."}},
        {Exporting::BONE, {"bone", "create TransformGeo node containing the movement of the corresponding bone."}},
    };
    return modes;
}

// The scene callback and both providers keep this object's address, which is why copying is
// deleted. Provider mode 0 serves rotation and mode 1 serves translation.
Exporting::Exporting(const ModeTable& modes, const boost::shared_ptr<ExportingI>& adapter)
    : m_modes(modes), m_adapter(adapter), m_rotationProvider(*this, 0), m_translationProvider(*this, 1) {
    m_adapter->addSceneChangeCallback([this](const rg::SceneHolder& holder) { onSceneChanged(holder); });
}

void Exporting::processExportKnobs(Knob_Closure& f) {
    const bool making = cn::compat::makingKnobs(f);
    cn::compat::makeTextKnob(f, nullptr, nullptr, "<b>Export</b>");
    // m_selected is bound to the menu, so the index of the chosen entry lands in it directly.
    Knob* mode = cn::compat::makeEnumerationKnob(f, &m_selected, NO_ITEMS, "export_mode", " ");
    cn::compat::setKnobFlags(f, cn::compat::FLAG_DO_NOT_WRITE | cn::compat::FLAG_STARTLINE |
                                    cn::compat::FLAG_NO_RERENDER | cn::compat::FLAG_NO_UNDO);
    Button(f, "export", "export");
    Tooltip(f, "Create a node of the selected type.");
    cn::compat::setKnobFlags(f, cn::compat::FLAG_NO_RERENDER);
    Knob* link = cn::compat::makeBoolKnob(f, &m_link, "link_output", "link output");
    Tooltip(f,
            "If checked all result changes in Solidtrail will be passed to an exported node. If you want to move "
            "exported data (copy to another script for example) uncheck this");
    cn::compat::setKnobFlags(f, cn::compat::FLAG_NO_RERENDER | cn::compat::FLAG_NO_ANIMATION);
    Knob* rotate = cn::compat::makeArrayKnob(f, m_camRotate, 3, "cam_rotate", "");
    cn::compat::setKnobFlags(f, cn::compat::FLAG_NO_RERENDER | cn::compat::FLAG_INVISIBLE);
    Knob* translate = cn::compat::makeArrayKnob(f, m_camTranslate, 3, "cam_translate", "");
    cn::compat::setKnobFlags(f, cn::compat::FLAG_NO_RERENDER | cn::compat::FLAG_INVISIBLE);
    // Pointers and value providers are set only on the building pass; later passes keep them.
    if (making) {
        m_modeKnob = mode;
        m_linkKnob = link;
        cn::compat::setArrayValueProvider(rotate, &m_rotationProvider);
        cn::compat::setArrayValueProvider(translate, &m_translationProvider);
        // A rebuilt panel gets the menu of the scene seen so far.
        if (!m_modeList.empty()) {
            std::vector<std::string> entries;
            for (ExportMode m : m_modeList) {
                // BONE sorts last in the table, so bone entries come after the others here just as
                // in generateExportMenu, which keeps the indices equal.
                if (m != BONE) entries.push_back(m_modes.at(m).name);
            }
            for (const std::string& bone : m_boneNames) entries.push_back(m_modes.at(BONE).name + " '" + bone + "'");
            cn::addExtraSpaces(entries);
            cn::compat::setMenuItems(m_modeKnob, entries);
            if (m_modeKnob) m_modeKnob->tooltip(generateExportTooltip());
        }
    }
}

bool Exporting::knob_changed(Knob* knob) {
    if (!knob) return false;
    if (knob->name() == "export") {
        doExport();
        return true;
    }
    if (knob->name() == "export_mode") {
        // Linking applies only to modes before BONE, so the option is greyed out for bone exports.
        if (m_linkKnob) m_linkKnob->enable(isLinkableMode());
        return true;
    }
    return false;
}

// Indices past the mode list belong to bone entries and resolve to its last mode, which is BONE
// whenever bone entries exist. Example: a tracker with bones has six modes, and index 7 gives
// BONE. A negative index counts as 0, and an empty list (no scene yet) gives TRANSFORM_GEO.
Exporting::ExportMode Exporting::exportMode() const {
    if (m_modeList.empty()) return TRANSFORM_GEO;
    const int selected = std::max(m_selected, 0);
    if (static_cast<size_t>(selected) < m_modeList.size()) return m_modeList[selected];
    return m_modeList.back();
}

bool Exporting::isLinkableMode() const { return exportMode() < BONE; }

// Bone entries follow the non-bone modes, whose count is the list size minus one for BONE.
// Example: with six modes, m_selected 7 gives bone 7+1-6 = 2.
int Exporting::getExportedBoneIdx() const { return m_selected + 1 - static_cast<int>(m_modeList.size()); }

std::vector<std::string> Exporting::generateExportMenu(const rg::SceneHolder& holder) const {
    std::vector<std::string> entries;
    // The bone mode expands into one entry per bone, named as the bone mode's name followed by the
    // bone name in quotes.
    for (ExportMode mode : m_modeList) {
        if (mode != BONE) {
            entries.push_back(m_modes.at(mode).name);
            continue;
        }
        for (size_t i = 0; i < holder.getBonesCount(); ++i)
            entries.push_back(m_modes.at(BONE).name + " '" + holder.getBoneName(i) + "'");
    }
    cn::addExtraSpaces(entries);
    return entries;
}

std::string Exporting::generateExportTooltip() const {
    std::string tooltip = "Specify export mode: <ul>";
    for (ExportMode mode : m_modeList) {
        const ExportModeDescription& d = m_modes.at(mode);
        tooltip += "<li><b>" + d.name + ":</b> " + d.description + "</li>";
    }
    return tooltip + "</ul>";
}

void Exporting::onSceneChanged(const rg::SceneHolder& holder) {
    const bool hasBones = holder.getBonesCount() > 0;
    std::vector<ExportMode> modes;
    for (const auto& entry : m_modes) {
        // Modes come in table order, that is, ascending enum values; without bones, Armapose and
        // BONE are dropped.
        if ((entry.first != ARMAPOSE && entry.first != BONE) || hasBones) modes.push_back(entry.first);
    }
    // Bone entries name bones by position: a rig with other bones must not keep the old names.
    std::vector<std::string> bones =
        std::count(modes.begin(), modes.end(), BONE) ? boneNamesOf(holder) : std::vector<std::string>();
    // An unchanged scene leaves the menu and selection alone, so the user's choice survives
    // repeated callbacks.
    if (modes == m_modeList && bones == m_boneNames) return;
    m_modeList = modes;
    m_boneNames = bones;
    const std::vector<std::string> entries = generateExportMenu(holder);
    cn::compat::setMenuItems(m_modeKnob, entries);
    // A selection that no longer exists, such as index 8 after the rig shrinks to seven entries,
    // goes back to the first entry.
    if (static_cast<size_t>(std::max(m_selected, 0)) >= entries.size() || m_selected < 0) {
        m_selected = 0;
        cn::compat::setMenuIndex(m_modeKnob, 0);
    }
    if (m_modeKnob) m_modeKnob->tooltip(generateExportTooltip());
    if (m_linkKnob) m_linkKnob->enable(isLinkableMode());
}

void Exporting::doExport() {
    // Nothing is exported before a scene has filled the mode list.
    if (m_modeList.empty()) return;
    switch (exportMode()) {
        case TRANSFORM_GEO:
        case AXIS:
        case ARMAPOSE:
            callExportMethod(methodOf(exportMode()));
            export_camera_if_required();
            break;
        case CAMERA:
            // A Camera export runs directly only when the adapter reports the default camera or a
            // non-constant focal length. Otherwise the user is asked whether to export the tracked
            // camera instead, and a refusal exports nothing.
            if (m_adapter->isDefaultCameraOrNotConstantFL()) {
                callExportMethod(methodOf(CAMERA));
            } else {
                // The name is empty when the table has no tracked-camera mode.
                const std::string name = m_modes.count(TRACKED_CAMERA) ? m_modes.at(TRACKED_CAMERA).name : "";
                if (m_adapter->showQuestionDialog("You have a connected camera and don't use custom focal length. Do "
                                                  "you want to export " +
                                                  name + " instead?"))
                    callExportMethod(methodOf(TRACKED_CAMERA));
            }
            break;
        case TRACKED_CAMERA:
            callExportMethod(methodOf(TRACKED_CAMERA));
            break;
        case BONE:
            exportBone(getExportedBoneIdx());
            break;
    }
}

// Offers an extra Camera export only when the adapter reports the default camera or a non-constant
// focal length.
void Exporting::export_camera_if_required() {
    if (!m_adapter->isDefaultCameraOrNotConstantFL()) return;
    if (m_adapter->showQuestionDialog(
            "You are using the default camera or custom focal length, would you like to export a Camera node too?"))
        callExportMethod(methodOf(CAMERA));
}

// The export module's source runs first in the same script. Its function then gets the node and
// the link flag as a Python bool.
void Exporting::callExportMethod(const std::string& method) {
    m_adapter->runPythonScriptInNuke((boost::format("%s\nZantropeExportingUtils.%s(nuke.thisNode(), %s)") %
                                      scripts::exportScript() % method % (m_link ? "True" : "False"))
                                         .str());
}

// Writes four rows of four curves, each "{curve xF v0 v1 ...}", with m[c][r] giving row r, column
// c of glm's column-major matrix. The values belong to consecutive frames from firstFrame; for
// example, two matrices from frame 10 give curves like {curve x10 a b}.
std::string Exporting::boneAnimationText(const std::vector<glm::mat4>& matrices, double firstFrame) {
    std::ostringstream out;
    // Nine significant digits bring every float back to itself.
    out << std::setprecision(std::numeric_limits<float>::max_digits10);
    for (int r = 0; r < 4; ++r) {
        if (r) out << ' ';
        out << '{';
        for (int c = 0; c < 4; ++c) {
            if (c) out << ' ';
            out << "{curve x" << firstFrame;
            for (const glm::mat4& m : matrices) out << ' ' << m[c][r];
            out << '}';
        }
        out << '}';
    }
    return out.str();
}

// The index is checked against both the live geometry and the names the menu shows, because menu
// entries name bones by position and the rig may have changed since.
void Exporting::exportBone(int bone) {
    const std::vector<double> keys = m_adapter->knobsKeyFrames();
    if (keys.empty()) return;
    const rg::SceneHolder& holder = m_adapter->sceneHolder();
    if (bone < 0 || static_cast<size_t>(bone) >= holder.getBonesCount() ||
        static_cast<size_t>(bone) >= m_boneNames.size() || holder.getBoneName(bone) != m_boneNames[bone]) {
        Op::message_f('!', "%s", "The selected bone is not in the current geometry: choose the bone to export again.");
        return;
    }
    std::vector<glm::mat4> matrices;
    // Samples every whole frame from the first key to the last; for example, keys 5 and 8 give
    // frames 5, 6, 7 and 8.
    for (double f = keys.front(); f <= keys.back(); f += 1)
        matrices.push_back(m_adapter->sceneHolderAt(f).getBoneGlobalTransform(bone));
    const std::string text = boneAnimationText(matrices, keys.front());
    // The text is quoted so it fits inside the Python single-quoted string.
    m_adapter->runPythonScriptInNuke(
        (boost::format("%s\nZantropeExportingUtils.export_transforms_as_transform_geo(nuke.thisNode(), '%s')") %
         scripts::exportScript() % cn::pythonQuoted(text))
            .str());
}

std::vector<double> Exporting::cameraRelativeValuesAt(int mode, double t) const {
    // The inverse of the object's global transform times the camera's inverse view gives the
    // camera's pose in the object's frame.
    const glm::mat4 m = glm::inverse(m_adapter->globalTransformationMatAt(t)) * m_adapter->cameraInverseViewMatAt(t);
    if (mode == 0) {
        // The rotation part becomes a quaternion, then Euler angles, then degrees.
        const glm::vec3 angles = glm::degrees(glm::eulerAngles(glm::quat_cast(glm::mat3(m))));
        return {angles.x, angles.y, angles.z};
    }
    // Column 3 of glm's column-major matrix holds the translation; any other mode gives zeros.
    if (mode == 1) return {m[3][0], m[3][1], m[3][2]};
    return {0, 0, 0};
}

// Always enabled, so the knob values always come from cameraRelativeValuesAt at the context's
// frame.
bool Exporting::InvProvider::provideValuesEnabled(const ArrayKnobI*, const OutputContext&) const { return true; }

std::vector<double> Exporting::InvProvider::provideValues(const ArrayKnobI*, const OutputContext& context) const {
    return m_owner.cameraRelativeValuesAt(m_mode, context.frame());
}

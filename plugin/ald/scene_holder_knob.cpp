/*
 * Draws the holder's skeleton in the viewer and turns presses on its points into key edits through
 * the hidden axis knob. draw_handle takes a SkeletonDrawing, built by walking each bone tree from
 * its root, and draws lines, point handles and names that do not overlap. A press calls
 * startAxisTransform, which loads that transform into the axis knob and shows its manipulator.
 * knob_changed then writes every manipulator change back as keys at the press frame, inside
 * addToUndo and stopAddToUndo. The transform ends on undo or redo, on a click off the points, when
 * the frame changes, or when a table edit touches another bone.
 */
#include "plugin/ald/scene_holder_knob.h"

#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <glm/trigonometric.hpp>

#include "DDImage/Knobs.h"
#include "DDImage/Op.h"
#include "DDImage/ViewerContext.h"
#include "DDImage/gl.h"
#include "math/geometry.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/matrix_conversion.h"

namespace ald {

namespace {

namespace compat = cn::compat;

// Sizes in window pixels, as glPointSize and glLineWidth take them.
constexpr float POINT_SIZE = 6;
constexpr float LINE_WIDTH = 2;
// The viewer's label font, in window pixels.
constexpr float LABEL_CHAR_WIDTH = 8;
constexpr float LABEL_HEIGHT = 13;

// Where labels already went in the window; a label that would overlap one of them is left out, so
// that a dense skeleton (fingers, a face rig) shows readable names instead of an ink blot. Bones come
// in tree order, so a parent keeps its name over its children.
class LabelPlaces {
public:
    // Reads the GL matrices in force when it is built, so one instance serves one draw pass;
    // draw_handle makes it there, under the same matrices as the joints.
    LabelPlaces() {
        GLdouble modelview[16], projection[16];
        GLint viewport[4];
        glGetDoublev(GL_MODELVIEW_MATRIX, modelview);
        glGetDoublev(GL_PROJECTION_MATRIX, projection);
        glGetIntegerv(GL_VIEWPORT, viewport);
        // Projection times modelview takes a world point to clip space.
        m_toClip = glm::make_mat4(projection) * glm::make_mat4(modelview);
        m_viewport = glm::dvec4(viewport[0], viewport[1], viewport[2], viewport[3]);
    }

    // True when the label fits; its place is then taken.
    bool take(const glm::vec3& anchor, std::size_t characters) {
        const glm::dvec4 clip = m_toClip * glm::dvec4(anchor, 1.0);
        if (!(clip.w > 0)) return true;  // behind the eye: drawn (clipped) as before, taking no place
        // Maps normalised device coordinates from -1..1 to window pixels: with a viewport at 0
        // that is 800 wide, clip.x/clip.w of 0 gives x = 400.
        const double x = m_viewport[0] + (clip.x / clip.w + 1) * m_viewport[2] / 2;
        const double y = m_viewport[1] + (clip.y / clip.w + 1) * m_viewport[3] / 2;
        // The box grows right and up from the anchor: the name " hip" has 4 characters, so its box
        // is 32 by 13 pixels.
        const Box box{x, y, x + LABEL_CHAR_WIDTH * static_cast<double>(characters), y + LABEL_HEIGHT};
        // Strict comparisons, so boxes that only share an edge do not collide; each label is
        // checked against every one placed before it.
        for (const Box& b : m_taken)
            if (box.x0 < b.x1 && b.x0 < box.x1 && box.y0 < b.y1 && b.y0 < box.y1) return false;
        m_taken.push_back(box);
        return true;
    }

private:
    struct Box {
        double x0, y0, x1, y1;
    };
    glm::dmat4 m_toClip;
    glm::dvec4 m_viewport;
    std::vector<Box> m_taken;
};

using cn::toGlm;

}  // namespace

// knob_changed treats every knob whose name begins with this text as the axis knob.
const char* const SceneHolderKnob::AXIS_KNOB_NAME = "current_transform_";

SceneHolderKnob::SceneHolderKnob(DD::Image::Knob_Closure* closure, const char* name)
    : BaseSceneHolderKnob(closure, name) {
    // Without a closure no axis knob is made here.
    if (closure) configureAxisKnob(*closure);
}

SceneHolderKnob* SceneHolderKnob::processKnob(DD::Image::Knob_Closure& f, const char* name) {
    // On passes that do not make knobs, the axis knob is visited here, just before this knob,
    // matching the order of the making pass.
    if (!compat::makingKnobs(f)) configureAxisKnob(f);
    return compat::makeCustomKnob<SceneHolderKnob>(f, name);
}

void SceneHolderKnob::configureAxisKnob(DD::Image::Knob_Closure& f) {
    DD::Image::Knob* axis = compat::makeAxisKnob(f, nullptr, AXIS_KNOB_NAME, AXIS_KNOB_NAME);
    // Flags and axis setup are applied only when the knob is made.
    if (!compat::makingKnobs(f)) return;
    // The manipulator stays hidden until startAxisTransform clears this flag, and its values are
    // not saved with the script.
    compat::setKnobFlags(f, compat::FLAG_NO_HANDLES | compat::FLAG_DO_NOT_WRITE);
    compat::setupAxisKnob(axis, compat::AXIS_ENABLE_ROTATION);
    compat::setupAxisKnob(axis, compat::AXIS_ENABLE_TRANSLATION);
    compat::setupAxisKnob(axis, compat::AXIS_ENABLE_SCALE);
}

const char* SceneHolderKnob::Class() const { return "BonesTransformationControls"; }

DD::Image::Knob* SceneHolderKnob::transformKnob() const { return knob(AXIS_KNOB_NAME); }

void SceneHolderKnob::processResultKnobs(DD::Image::Knob_Closure& f, bool fixed) {
    processBaseSceneHolderKnobs(f, fixed);
}

void SceneHolderKnob::processColorSetupKnobs(DD::Image::Knob_Closure& f) {
    compat::makeAColorKnob(f, m_pivotsColor, "bone_pivots_color", "bone pivots");
    DD::Image::Tooltip(f,
                       "Specify bone's pivots color. Set alpha to 0 if you don't want bone's pivots to be drawn in a "
                       "viewer.");
    compat::makeAColorKnob(f, m_joiningColor, "bone_joining_color", "skeleton");
    DD::Image::Tooltip(f,
                       "Specify a color of model's skeleton. Set alpha to 0 if you don't want model's skeleton to be "
                       "drawn in a viewer.");
    compat::makeAColorKnob(f, m_namesColor, "bone_names_color", "bone names");
    DD::Image::Tooltip(f,
                       "Specify bone's names color. Set alpha to 0 if you don't want bone's names to be drawn in a "
                       "viewer.");
}

void SceneHolderKnob::startAxisTransform(std::size_t idx) {
    // The press frame is kept; knob_changed writes keys at this frame.
    m_axisTransform.start(uiFrame(), idx);
    glm::vec3 rotation(0.0f), translation(0.0f), scale(1.0f);
    // The global transform carries no scale, so its scale stays 1.
    if (idx == TRANSFORM_GLOBAL) {
        const RotationAndTranslation global = getGlobalRotRadAndTrAt(m_axisTransform.frame());
        rotation = global.first;
        translation = global.second;
    } else {
        selectTableRowByBoneIdx(idx);
        // Scale, rotation and translation of T * R * S: the columns' lengths are the scale.
        glm::mat4 rigid = getBoneGlobalTransform(idx);
        // Dividing each column by its length leaves a pure rotation for the Euler extraction: a
        // column (2,0,0) gives scale 2 and becomes (1,0,0). A zero-length column is left as it is,
        // with scale 0.
        for (int c = 0; c < 3; ++c) {
            scale[c] = glm::length(glm::vec3(rigid[c]));
            if (scale[c] > 0.0f) rigid[c] /= scale[c];
        }
        const RotationAndTranslation rt = math::toEulerAnglesAndTranslation(rigid);
        rotation = rt.first;
        translation = rt.second;
    }
    DD::Image::Knob* axis = transformKnob();
    if (!axis) return;
    // Axis knob slots: 0-2 hold the rotation in degrees, 3-5 the translation and 6-8 the scale.
    for (int i = 0; i < 3; ++i) {
        compat::setKnobValue(*axis, glm::degrees(static_cast<double>(rotation[i])), i);
        compat::setKnobValue(*axis, translation[i], 3 + i);
        compat::setKnobValue(*axis, scale[i], 6 + i);
    }
    compat::clearFlag(*axis, compat::FLAG_NO_HANDLES);
}

void SceneHolderKnob::stopAxisTransform() {
    // Hides the manipulator again before the transform is marked inactive.
    if (DD::Image::Knob* axis = transformKnob()) compat::setFlag(*axis, compat::FLAG_NO_HANDLES);
    m_axisTransform.stop();
}

bool SceneHolderKnob::onPointEvent(int event, std::size_t index) {
    // A press on the point already being moved restarts it, so the knob is read back from the
    // stored keys.
    if (event == compat::VIEWER_EVENT_PUSH) {
        startAxisTransform(index);
        return true;
    }
    return event == compat::VIEWER_EVENT_DRAG || event == compat::VIEWER_EVENT_RELEASE;
}

bool SceneHolderKnob::onFieldEvent(unsigned int state) {
    // Clicks with modifier states above the limit go to the host; any other click off the points
    // ends the transform.
    if (state > compat::STATE_UNMODIFIED_MAX) return false;
    stopAxisTransform();
    return true;
}

bool SceneHolderKnob::build_handle(DD::Image::ViewerContext* context) {
    // Once the viewer leaves the press frame, the transform stops, so the manipulator cannot write
    // to a frame the viewer no longer shows.
    if (m_axisTransform.active() && m_axisTransform.frame() != uiFrame()) stopAxisTransform();
    const DD::Image::Op* node = op();
    return node && compat::viewerKeyState(context).mode != compat::VIEWER_MODE_2D && node->node_selected() &&
           !compat::nodeDisabled(*node);
}

SceneHolderKnob::SkeletonDrawing SceneHolderKnob::skeletonDrawing() const {
    SkeletonDrawing drawing;
    // The global point uses only the translation of the global transform.
    drawing.global = getGlobalRotRadAndTrAt(uiFrame()).second;
    for (const rg::BonesTree& root : getScene().getBonesForest()) addBonesTree(root, nullptr, drawing);
    return drawing;
}

void SceneHolderKnob::addBonesTree(const rg::BonesTree& tree, const glm::vec3* parent, SkeletonDrawing& drawing) const {
    const std::size_t bone = tree.boneIdx();
    // Column 3 of the column-major matrix is the bone's position.
    const glm::vec3 position(getBoneGlobalTransform(bone)[3]);
    // Root bones get no line, because they have no parent.
    if (parent) drawing.lines.emplace_back(*parent, position);
    // The bone under the manipulator loses its point and name, but its lines are still drawn.
    if (!(m_axisTransform.active() && m_axisTransform.idx() == bone))
        drawing.joints.push_back({bone, position, " " + getScene().getBoneName(bone)});
    // position stays valid while the children are drawn, because each recursive call returns
    // before it goes out of scope.
    for (std::size_t c = 0; c < tree.childrenCount(); ++c) addBonesTree(tree.child(c), &position, drawing);
}

bool SceneHolderKnob::axisControlsCallback(DD::Image::ViewerContext* context, DD::Image::Knob* knob, int index) {
    auto* self = dynamic_cast<SceneHolderKnob*>(knob);
    // A negative index is rejected before the cast to size_t.
    if (!self || index < 0) return false;
    return self->onPointEvent(compat::viewerKeyState(context).event, static_cast<std::size_t>(index));
}

bool SceneHolderKnob::fieldCallback(DD::Image::ViewerContext* context, DD::Image::Knob* knob, int) {
    auto* self = dynamic_cast<SceneHolderKnob*>(knob);
    return self && self->onFieldEvent(compat::viewerKeyState(context).state);
}

void SceneHolderKnob::draw_handle(DD::Image::ViewerContext* context) {
    const SkeletonDrawing drawing = skeletonDrawing();
    // Blending lets a colour's alpha hide its element while its handles stay where they are.
    glPushAttrib(GL_ENABLE_BIT | GL_CURRENT_BIT | GL_LINE_BIT | GL_POINT_BIT | GL_COLOR_BUFFER_BIT);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glPointSize(POINT_SIZE);
    glColor4fv(m_pivotsColor);
    // TRANSFORM_GLOBAL is INT_MAX, so the cast to int keeps its value.
    compat::makePointHandle(*this, context, &axisControlsCallback, static_cast<int>(TRANSFORM_GLOBAL), drawing.global.x,
                            drawing.global.y, drawing.global.z);
    glLineWidth(LINE_WIDTH);
    glColor4fv(m_joiningColor);
    glBegin(GL_LINES);
    for (const auto& line : drawing.lines) {
        glVertex3f(line.first.x, line.first.y, line.first.z);
        glVertex3f(line.second.x, line.second.y, line.second.z);
    }
    glEnd();
    LabelPlaces labels;
    for (const SkeletonDrawing::Joint& joint : drawing.joints) {
        // Reset for each joint, because the name colour set below would otherwise carry over to
        // the next point.
        glPointSize(POINT_SIZE);
        glColor4fv(m_pivotsColor);
        compat::makePointHandle(*this, context, &axisControlsCallback, static_cast<int>(joint.idx), joint.position.x,
                                joint.position.y, joint.position.z);
        // A label that would overlap is skipped, but its joint keeps its handle.
        if (!labels.take(joint.position, joint.name.size())) continue;
        glColor4fv(m_namesColor);
        compat::drawText(joint.name, joint.position.x, joint.position.y, joint.position.z);
    }
    // The field handle exists only during a transform, so a click off the points can end it.
    if (m_axisTransform.active()) compat::addViewerHandle(*this, context, &fieldCallback, 0);
    glPopAttrib();
}

bool SceneHolderKnob::knob_changed(DD::Image::Knob* changed) {
    if (!changed) return false;
    // Undo or redo restores keys the manipulator no longer matches, so the transform ends.
    if (changed->doingUndoRedo()) {
        stopAxisTransform();
        return true;
    }
    if (changed->name().compare(0, std::char_traits<char>::length(AXIS_KNOB_NAME), AXIS_KNOB_NAME) != 0)
        return BaseSceneHolderKnob::knob_changed(changed);
    // The axis knob's own changes are kept out of undo; the resulting key edit is recorded by
    // addToUndo below.
    compat::setFlag(*changed, compat::FLAG_NO_UNDO);
    if (!m_axisTransform.active()) return true;
    // The matrix is read at the UI frame, which equals the press frame because build_handle stops
    // the transform when the frame changes.
    const glm::mat4 matrix = toGlm(compat::axisKnobMatrixAt(changed, uiFrame()));
    addToUndo();
    if (m_axisTransform.idx() == TRANSFORM_GLOBAL) {
        const RotationAndTranslation rt = math::toEulerAnglesAndTranslation(matrix);
        setGlobalRotAndTrAt(rt.first, rt.second, m_axisTransform.frame());
    } else {
        // When moveBoneTo returns false nothing is written, but the undo bracket is still closed.
        moveBoneTo(m_axisTransform.idx(), matrix);
    }
    stopAddToUndo();
    return true;
}

void SceneHolderKnob::onTableKnobModified(const std::set<int>& editedRows, const std::vector<int>& selectedRows) {
    BaseSceneHolderKnob::onTableKnobModified(editedRows, selectedRows);
    // During a transform, a single-row edit of the moving bone reloads the manipulator, a
    // single-row edit of another row ends the transform, and edits of several rows leave it alone.
    if (m_axisTransform.active()) {
        if (editedRows.size() != 1) return;
        if (getBoneIdx(*editedRows.begin()) == m_axisTransform.idx())
            startAxisTransform(m_axisTransform.idx());
        else
            stopAxisTransform();
        return;
    }
    // With no transform running, selecting exactly one row whose bone exists starts a transform on
    // that bone.
    if (selectedRows.size() != 1) return;
    const std::size_t bone = getBoneIdx(selectedRows.front());
    if (bone < getScene().getBonesCount()) startAxisTransform(bone);
}

}  // namespace ald

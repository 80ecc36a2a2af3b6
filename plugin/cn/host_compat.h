#pragma once

// The one place where plug-in code reaches kit calls whose names and signatures are not yet
// confirmed against the real host kit, and the one place where it spells the host's numbers;
// porting rewrites this file pair only. Both files follow the kit's areas: knob makers; values,
// keys and flags; tables; viewer and handles; images and channels; geometry; contexts.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "DDImage/ArrayKnobI.h"
#include "DDImage/Attribute.h"
#include "DDImage/Axis_KnobI.h"

#include "DDImage/Box.h"
#include "DDImage/Box3.h"
#include "DDImage/CameraOp.h"
#include "DDImage/Format.h"
#include "DDImage/GeoOp.h"
#include "DDImage/ImagePlane.h"
#include "DDImage/Image_Cache.h"
#include "DDImage/Iop.h"
#include "DDImage/Knob.h"
#include "DDImage/Knobs.h"
#include "DDImage/LinkableI.h"
#include "DDImage/MetaKeyFrame_KnobI.h"
#include "DDImage/OutputContext.h"
#include "DDImage/PlanarIop.h"
#include "DDImage/Table_KnobI.h"

namespace cn {
namespace compat {

// ---- Knob makers ----

// A plug-in knob of class K made from (closure, name, args...) on the host's knob-making pass;
// the knob in force at this position on every pass (null when another kind stands there).
template <class K, class... Args>
K* makeCustomKnob(DD::Image::Knob_Callback f, const char* name, Args&&... args) {
    return DD::Image::CustomKnob<K>(f, name, std::forward<Args>(args)...);
}

// True on the pass in which the host makes the knobs, false when it only stores values.
bool makingKnobs(const DD::Image::Knob_Closure& f);

DD::Image::Knob* makeBoolKnob(DD::Image::Knob_Callback f, bool* value, const char* name, const char* label);
DD::Image::Knob* makeIntKnob(DD::Image::Knob_Callback f, int* value, const char* name, const char* label);
DD::Image::Knob* makeFloatKnob(DD::Image::Knob_Callback f, float* value, const char* name, const char* label);
// A double knob (a slider with the flags the caller sets).
DD::Image::Knob* makeDoubleKnob(DD::Image::Knob_Callback f, double* value, const char* name, const char* label);
DD::Image::Knob* makeArrayKnob(DD::Image::Knob_Callback f, float* values, int size, const char* name,
                               const char* label);
DD::Image::Knob* makeXyzKnob(DD::Image::Knob_Callback f, float* values, const char* name, const char* label);
// A range of two floats.
DD::Image::Knob* makeRangeKnob(DD::Image::Knob_Callback f, float* range, const char* name, const char* label);
DD::Image::Knob* makeColorKnob(DD::Image::Knob_Callback f, float* rgb, const char* name, const char* label);
DD::Image::Knob* makeAColorKnob(DD::Image::Knob_Callback f, float* rgba, const char* name, const char* label);
DD::Image::Knob* makeEnumerationKnob(DD::Image::Knob_Callback f, int* value, const char* const* items, const char* name,
                                     const char* label);
DD::Image::Knob* makeStringKnob(DD::Image::Knob_Callback f, const char** text, const char* name, const char* label);
DD::Image::Knob* makeFileKnob(DD::Image::Knob_Callback f, const char** path, const char* name, const char* label);
// A text knob (name and label may be null) and a Python-script button.
DD::Image::Knob* makeTextKnob(DD::Image::Knob_Callback f, const char* name, const char* label, const char* text);
DD::Image::Knob* makePyScriptKnob(DD::Image::Knob_Callback f, const char* command, const char* name, const char* label);
DD::Image::Knob* makeAxisKnob(DD::Image::Knob_Callback f, DD::Image::Matrix4* matrix, const char* name,
                              const char* label);
DD::Image::Knob* makeTableKnob(DD::Image::Knob_Callback f, const char* name, const char* label);
DD::Image::Knob* makeMetaKeyFrameKnob(DD::Image::Knob_Callback f, const char* name, const char* label);
// The texture node's texture format.
using FormatKnobValue = DD::Image::FormatPair;
DD::Image::Knob* makeFormatKnob(DD::Image::Knob_Callback f, FormatKnobValue* formats, const char* name,
                                const char* label);
// A chooser of the channels of input `input` bound to channels.
DD::Image::Knob* makeInputChannelSetKnob(DD::Image::Knob_Callback f, DD::Image::ChannelSet* channels, int input,
                                         const char* name, const char* label);

// Panel layout: the host's line break between knob rows, a tab, the begin and end of a knob group,
// and a closed group whose knobs are those made up to the end call.
DD::Image::Knob* makeNewline(DD::Image::Knob_Callback f);
DD::Image::Knob* makeTabKnob(DD::Image::Knob_Callback f, const char* label);
DD::Image::Knob* makeGroupBegin(DD::Image::Knob_Callback f, const char* name, const char* label);
DD::Image::Knob* makeGroupEnd(DD::Image::Knob_Callback f);
DD::Image::Knob* beginClosedGroup(DD::Image::Knob_Callback f, const char* name, const char* label);
void endGroup(DD::Image::Knob_Callback f);
// A viewer toolbar; the knobs made up to the end call belong to it. The nodes' toolbars all stand at
// one position of the viewer.
constexpr int VIEWER_TOOLBAR_POSITION = 16;
DD::Image::Knob* beginToolbar(DD::Image::Knob_Callback f, const char* name, int position);
void endToolbar(DD::Image::Knob_Callback f);

// Set-up of the knob just made: its flags and its slider range.
void setKnobFlags(DD::Image::Knob_Callback f, unsigned long long flags);
void clearKnobFlags(DD::Image::Knob_Callback f, unsigned long long flags);
void setKnobRange(DD::Image::Knob_Callback f, double minimum, double maximum);

// Which edits an axis knob's manipulator allows, one set-up call each.
constexpr int AXIS_ENABLE_ROTATION = DD::Image::Axis_KnobI::ENABLE_ROTATION;
constexpr int AXIS_ENABLE_TRANSLATION = DD::Image::Axis_KnobI::ENABLE_TRANSLATION;
constexpr int AXIS_ENABLE_SCALE = DD::Image::Axis_KnobI::ENABLE_SCALE;
void setupAxisKnob(DD::Image::Knob* knob, int what);

// Replaces the items of an enumeration knob.
void setMenuItems(DD::Image::Knob* knob, const std::vector<std::string>& items);
void setMenuIndex(DD::Image::Knob* knob, int index);
std::vector<std::string> menuItems(DD::Image::Knob* knob);
// Lets the host read an array knob's values from provider instead of its storage.
void setArrayValueProvider(DD::Image::Knob* knob, DD::Image::ArrayKnobI::ValueProvider* provider);
void setKeyFrameDelegate(DD::Image::Knob* knob, DD::Image::MetaKeyFrameDelegate* delegate);

// ---- Values, keys and flags ----

// Knob flags by the host's values; plug-in code names them only through these.
constexpr unsigned long long FLAG_SLIDER = 0x2;
constexpr unsigned long long FLAG_LOG_SLIDER = 0x4;
constexpr unsigned long long FLAG_FORCE_RANGE = 0x10;
constexpr unsigned long long FLAG_DISABLED = 0x80;
constexpr unsigned long long FLAG_NO_ANIMATION = 0x100;
constexpr unsigned long long FLAG_DO_NOT_WRITE = 0x200;
constexpr unsigned long long FLAG_INVISIBLE = 0x400;
constexpr unsigned long long FLAG_STARTLINE = 0x1000;
constexpr unsigned long long FLAG_ENDLINE = 0x2000;
constexpr unsigned long long FLAG_NO_RERENDER = 0x4000;
constexpr unsigned long long FLAG_NO_HANDLES = 0x8000;
constexpr unsigned long long FLAG_HIDDEN = 0x40000;
constexpr unsigned long long FLAG_NO_UNDO = 0x80000;
constexpr unsigned long long FLAG_SMALL_UI = 0x2000000;
constexpr unsigned long long FLAG_MODIFIES_GEOMETRY = 0x100000000ull;
constexpr unsigned long long FLAG_EARLY_STORE = 0x200000000ull;

void setFlag(DD::Image::Knob& knob, unsigned long long flags);
void clearFlag(DD::Image::Knob& knob, unsigned long long flags);
bool knobEnabled(const DD::Image::Knob& knob);
void setKnobEnabled(DD::Image::Knob& knob, bool enabled);
bool knobVisible(const DD::Image::Knob* knob);

// Knob values of a channel (channel 0 unless named), at the knob's own frame or at t.
double knobValue(const DD::Image::Knob& knob);
double knobValueAt(const DD::Image::Knob& knob, double t, int channel = 0);
// Sets a channel (-1: every channel) at the knob's frame: a key there only where it is animated.
void setKnobValue(DD::Image::Knob& knob, double value, int channel = -1);
// Sets a channel (-1: every channel) at t, which animates it and keys t.
void setKnobValueAt(DD::Image::Knob& knob, double value, double t, int channel = -1);
bool knobAnimated(const DD::Image::Knob& knob);
// Animates a channel (-1: every channel), keyed at the knob's frame with its value.
void animateKnob(DD::Image::Knob& knob, int channel = -1);
// Drops the animation of every channel, which keeps its value at the knob's frame.
void clearKnobAnimation(DD::Image::Knob& knob);

// Keys of a knob's channels.
bool isKnobKeyAt(const DD::Image::Knob& knob, double t, int channel);
void setKnobKeyAt(DD::Image::Knob& knob, double t, int channel);
int knobKeyCount(const DD::Image::Knob& knob);
// Removes the key at t of a channel (-1: every channel).
void removeKnobKeyAt(DD::Image::Knob& knob, double t, int channel = -1);
// The axis knob's matrix at frame t (null knob: identity).
DD::Image::Matrix4 axisKnobMatrixAt(const DD::Image::Knob* knob, double t);

// The host's "is there a key at" value question; its argument points to the time as a double.
constexpr int VALUE_QUESTION_IS_KEY_AT = DD::Image::ValueStuffI::IS_KEY_AT;

// Keyframe-toolbar presses.
constexpr int META_KEY_ADD = DD::Image::MetaKeyFrameDelegate::ADD;
constexpr int META_KEY_DELETE = DD::Image::MetaKeyFrameDelegate::DELETE;

// What another node may link to: the kind of knob asked for (the position knobs of user tracks) and
// one linkable knob.
constexpr int LINKABLE_XY_KNOBS = 12;
DD::Image::LinkableKnobInfo makeLinkableKnobInfo(DD::Image::Knob* knob, const std::string& name, bool enabled,
                                                 bool absolute, const std::vector<int>& indices);

// ---- Tables ----

DD::Image::Table_KnobI* tableInterface(DD::Image::Knob* knob);

// Table column kinds by the host's numbers.
constexpr int TABLE_NUMBER_COLUMN = 1;
constexpr int TABLE_ANIMATED_COLUMN = 2;
constexpr int TABLE_FLAG_COLUMN = 4;
// A table column of values per frame.
constexpr int TABLE_PER_FRAME_COLUMN = 5;
// A text column; flag is the host's per-column marker of string columns.
int addTableTextColumn(DD::Image::Table_KnobI& table, const std::string& name, const std::string& label, bool editable,
                       int width, bool hidden = false, bool flag = false);
int addTableColumn(DD::Image::Table_KnobI& table, const std::string& name, const std::string& label, int type,
                   bool editable, int width, bool hidden);
void setAnimatedColumns(DD::Image::Table_KnobI& table, const std::vector<int>& columns);

// Rows and the user's selection.
int rowCount(const DD::Image::Table_KnobI& table);
int insertRow(DD::Image::Table_KnobI& table, int index);
int appendRow(DD::Image::Table_KnobI& table);
void removeRow(DD::Image::Table_KnobI& table, int row);
void deleteSelectedRows(DD::Image::Table_KnobI& table);
void selectOnlyRow(DD::Image::Table_KnobI& table, int row);
std::vector<int> selectedRows(const DD::Image::Table_KnobI& table);

// The rows of the user's last edit when it edited cells; empty otherwise.
std::set<int> editedRows(const DD::Image::Table_KnobI& table);
// The cells of the user's last table edit, (row, column) ascending, and the kind of that change
// (1 or 2: cells were edited).
std::vector<std::pair<int, int>> editedCells(const DD::Image::Table_KnobI& table);
int lastTableChangeType(const DD::Image::Table_KnobI& table);

// Cells: text, flags, numbers, and animated values with their keys.
std::string cellText(const DD::Image::Table_KnobI& table, int row, int column);
bool setCellText(DD::Image::Table_KnobI& table, int row, int column, const std::string& text);
bool cellFlag(const DD::Image::Table_KnobI& table, int row, int column);
void setCellFlag(DD::Image::Table_KnobI& table, int row, int column, bool value);
double cellNumber(const DD::Image::Table_KnobI& table, int row, int column);
void setCellNumber(DD::Image::Table_KnobI& table, int row, int column, double value);
double cellValueAt(const DD::Image::Table_KnobI& table, int row, int column, double t);
void setCellValueAt(DD::Image::Table_KnobI& table, int row, int column, double t, double value);
int cellKeyCount(const DD::Image::Table_KnobI& table, int row, int column);
double cellKeyTime(const DD::Image::Table_KnobI& table, int row, int column, int k);
void removeCellKeyAt(DD::Image::Table_KnobI& table, int row, int column, double t);
void clearCellAnimation(DD::Image::Table_KnobI& table, int row, int column);
void setCellAnimated(DD::Image::Table_KnobI& table, int row, int column);

// ---- Viewer and handles ----

// What an operator shows in the viewer (getViewableModes): the 2D viewer and the 3D views.
constexpr int VIEWABLE_2D_AND_3D = 3;
// An operator's answer to whether it has handles (doAnyHandles): in every viewer, whatever the mode.
constexpr int HANDLES_EVERYWHERE = 3;

// Viewer events, mouse buttons and modifier bits by the host's numbers.
constexpr int VIEWER_EVENT_DRAW_LINES = 5;
constexpr int VIEWER_EVENT_PUSH = 7;
constexpr int VIEWER_EVENT_DRAG = 8;
constexpr int VIEWER_EVENT_RELEASE = 9;
constexpr int VIEWER_EVENT_KEY_PRESS = 10;
constexpr int VIEWER_EVENT_MOVE = 16;
constexpr int MOUSE_BUTTON_LEFT = 1;
constexpr int MOUSE_BUTTON_RIGHT = 3;
constexpr unsigned int MODIFIER_SHIFT = 0x02000000u;
constexpr unsigned int MODIFIER_CTRL = 0x04000000u;
constexpr unsigned int MODIFIER_ANY = 0xFE000000u;
// Event states up to this hold no modifier and no button beyond the first.
constexpr unsigned int STATE_UNMODIFIED_MAX = 0x1FFFFFF;
// The code of the Escape key (other keys are their character codes).
constexpr int KEY_CODE_ESCAPE = 16777216;
// The viewer mode of the 2D viewer.
constexpr int VIEWER_MODE_2D = 0;

// The viewer as a key handle sees it. Without a viewer context it reads as no viewer at all (no
// mode, no event), so no key handle is built and no shortcut fires.
struct ViewerKeyState {
    int event = -1;          // the host's event number; `VIEWER_EVENT_KEY_PRESS` is a key press
    int mode = -1;           // `VIEWER_MODE_2D` is the 2D transform mode
    unsigned int state = 0;  // keyboard modifiers
    int key = 0;             // the pressed key's code
};
ViewerKeyState viewerKeyState(const DD::Image::ViewerContext* context);

// The viewer's mode (0 the 2D viewer, 1 the 3D perspective view, 2 to 7 the orthographic views).
int viewerMode(const DD::Image::ViewerContext& context);
// The viewer's playback flag and its request to pan so that an image point is in the middle.
bool viewerIsPlaying(const DD::Image::ViewerContext& context);
void requestViewerCentre(DD::Image::ViewerContext& context, float x, float y);
// The viewer's pressed mouse button (`MOUSE_BUTTON_LEFT`, `MOUSE_BUTTON_RIGHT`), keyboard modifier
// bits (`MODIFIER_SHIFT`, `MODIFIER_CTRL`), and the mouse: image pixels in the 2D viewer, world space
// in 3D views.
int viewerButton(const DD::Image::ViewerContext& context);
unsigned int viewerModifiers(const DD::Image::ViewerContext& context);
glm::vec3 viewerMouse(const DD::Image::ViewerContext& context);
// The mouse in window pixels of the viewport, y upwards.
glm::vec2 viewerWindowMouse(const DD::Image::ViewerContext& context);
// The viewer's own camera position in world space (3D views).
glm::vec3 viewerCameraPosition(const DD::Image::ViewerContext& context);
// The 3D view (world to eye), the projection of the pass and the viewport (x, y, r, t).
DD::Image::Matrix4 viewerViewMatrix(const DD::Image::ViewerContext& context);
DD::Image::Matrix4 viewerProjection(const DD::Image::ViewerContext& context);
DD::Image::Box viewerViewport(const DD::Image::ViewerContext& context);

// Window coordinates and depth ((z + 1) / 2) of p under matrix and viewport.
void glProject(const glm::vec3& p, const DD::Image::Matrix4& matrix, const DD::Image::Box& viewport, float& x, float& y,
               float& z);
// A window point and depth back through a matrix (projection x model-view) and a viewport box.
glm::vec3 glUnproject(const glm::vec3& window, const DD::Image::Matrix4& matrix, const DD::Image::Box& viewport);
// Text in the current colour with its lower left corner at a 3D point of the viewer.
void drawText(const std::string& text, float x, float y, float z);

// The brush cursor a viewer-wide handle may show.
constexpr int CURSOR_BRUSH = 3;
typedef bool (*KnobHandleCallback)(DD::Image::ViewerContext* context, DD::Image::Knob* knob, int index);
// Registers one keyboard handle (context 22) of the knob at (0, 0, 0) with the default cursor.
void addKeyboardHandle(DD::Image::Knob& knob, DD::Image::ViewerContext* context, KnobHandleCallback callback);
// A handle of the knob: a point handle at (x, y, z), drawn in the current colour and point size,
// or one taking the events of the whole viewer that no point handle takes.
void makePointHandle(DD::Image::Knob& knob, DD::Image::ViewerContext* context, KnobHandleCallback callback, int index,
                     float x, float y, float z);
// The viewer-wide handle shows `cursor` (0 the viewer's own) while it takes the events.
void addViewerHandle(DD::Image::Knob& knob, DD::Image::ViewerContext* context, KnobHandleCallback callback, int index,
                     int cursor = 0);

// ---- Images and channels ----

// The colour channels of an image, and its forward motion channels.
constexpr DD::Image::Channel CHANNEL_RED = DD::Image::Chan_Red;
constexpr DD::Image::Channel CHANNEL_GREEN = DD::Image::Chan_Green;
constexpr DD::Image::Channel CHANNEL_BLUE = DD::Image::Chan_Blue;
constexpr DD::Image::Channel CHANNEL_ALPHA = DD::Image::Chan_Alpha;
constexpr DD::Image::Channel CHANNEL_MOTION_U = DD::Image::Chan_U;
constexpr DD::Image::Channel CHANNEL_MOTION_V = DD::Image::Chan_V;

// The channels an image carries, and its data window as x, y, r, t.
bool imageHasChannel(const DD::Image::Iop& iop, DD::Image::Channel channel);
DD::Image::Box imageDataWindow(const DD::Image::Iop& iop);
// Drops what earlier consumers asked of an image, before a request of our own.
void forgetRequests(DD::Image::Iop& iop);
// Pixel (x, y) of one channel of a plane; a sink that is never read for a pixel or channel outside it.
float& planePixel(DD::Image::ImagePlane& plane, int x, int y, DD::Image::Channel channel);
// A request of one copy of a split input.
DD::Image::PlanarIop::Request copyRequest(int input, int copy, const DD::Image::Box& box,
                                          const DD::Image::ChannelSet& channels, int count);

// The width of a format's pixel over its height.
double pixelAspect(const DD::Image::Format& format);
void setPixelAspect(DD::Image::Format& format, double aspect);

// Whether the host's disk cache takes and gives files at all.
bool diskCacheActive(const DD::Image::Image_Cache& cache);

// ---- Geometry ----

// Attribute types, groups and the four-float value of the kit's geometry lists.
using AttributeVector = DD::Image::Vector4;
constexpr DD::Image::AttribType ATTRIBUTE_FLOAT = DD::Image::FLOAT_ATTRIB;
constexpr DD::Image::AttribType ATTRIBUTE_VECTOR = DD::Image::VECTOR4_ATTRIB;
constexpr DD::Image::AttribType ATTRIBUTE_NORMAL = DD::Image::NORMAL_ATTRIB;
constexpr DD::Image::AttribType ATTRIBUTE_INT = DD::Image::INT_ATTRIB;
constexpr DD::Image::AttribType ATTRIBUTE_STRING = DD::Image::STD_STRING_ATTRIB;
constexpr DD::Image::AttribType ATTRIBUTE_MATRIX = DD::Image::MATRIX4_ATTRIB;
constexpr DD::Image::GroupType GROUP_NONE = DD::Image::Group_None;
constexpr DD::Image::GroupType GROUP_PRIMITIVES = DD::Image::Group_Primitives;
constexpr DD::Image::GroupType GROUP_VERTICES = DD::Image::Group_Vertices;
constexpr DD::Image::GroupType GROUP_POINTS = DD::Image::Group_Points;
constexpr DD::Image::GroupType GROUP_OBJECT = DD::Image::Group_Object;
constexpr DD::Image::GroupType GROUP_MATRIX = DD::Image::Group_Matrix;
constexpr DD::Image::GroupType GROUP_ATTRIBUTES = DD::Image::Group_Attributes;
// How many groups an operator's geometry hash is made of, numbered from 0.
constexpr int GROUP_COUNT = 6;

// Bits of the host's rebuild mask, bit n for group n, and all of them.
constexpr unsigned REBUILD_PRIMITIVES = 1u << GROUP_PRIMITIVES;
constexpr unsigned REBUILD_POINTS = 1u << GROUP_POINTS;
constexpr unsigned REBUILD_ATTRIBUTES = 1u << GROUP_ATTRIBUTES;
constexpr unsigned REBUILD_ALL = (1u << GROUP_COUNT) - 1;
// The groups the host rebuilds on this evaluation.
int rebuildMask(const DD::Image::GeoOp& op);

// Grows a float box by a point.
void expandBox(DD::Image::Box3& box, const glm::vec3& p);
// A connected camera's projection to normalised device coordinates at frame t.
DD::Image::Matrix4 cameraProjectionAt(const DD::Image::CameraOp& camera, double t);

// ---- Contexts ----

double outputFrame(const DD::Image::Op& op);
bool nodeDisabled(const DD::Image::Op& op);
// The host's hint of how costly the operator is to compute.
void setSlownessHint(DD::Image::Op& op, int slowness);
// A copy of a context moved to frame t, and the context itself moved there.
DD::Image::OutputContext contextAtFrame(const DD::Image::OutputContext& context, double t);
void setContextFrame(DD::Image::OutputContext& context, double t);

}  // namespace compat
}  // namespace cn

#pragma once

// The one place where plug-in code reaches kit calls whose names and signatures are not yet
// confirmed against the real host kit; porting rewrites this file pair only.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

#include "DDImage/ArrayKnobI.h"
#include "DDImage/Attribute.h"
#include "DDImage/Box3.h"
#include "DDImage/CameraOp.h"
#include "DDImage/Format.h"
#include "DDImage/GeoOp.h"
#include "DDImage/ImagePlane.h"
#include "DDImage/Image_Cache.h"
#include "DDImage/Iop.h"
#include "DDImage/Knob.h"
#include "DDImage/Knobs.h"
#include "DDImage/MetaKeyFrame_KnobI.h"
#include "DDImage/Table_KnobI.h"

namespace cn {
namespace compat {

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

// The host's "is there a key at" value question; its argument points to the time as a double.
constexpr int VALUE_QUESTION_IS_KEY_AT = DD::Image::ValueStuffI::IS_KEY_AT;

// Keyframe-toolbar presses.
constexpr int META_KEY_ADD = DD::Image::MetaKeyFrameDelegate::ADD;
constexpr int META_KEY_DELETE = DD::Image::MetaKeyFrameDelegate::DELETE;

// A plug-in knob of class K made from (closure, name, args...) on the host's knob-making pass;
// the knob in force at this position on every pass (null when another kind stands there).
template <class K, class... Args>
K* makeCustomKnob(DD::Image::Knob_Callback f, const char* name, Args&&... args) {
    return DD::Image::CustomKnob<K>(f, name, std::forward<Args>(args)...);
}

DD::Image::Knob* makeTableKnob(DD::Image::Knob_Callback f, const char* name, const char* label);
DD::Image::Knob* makeMetaKeyFrameKnob(DD::Image::Knob_Callback f, const char* name, const char* label);
// A text knob (name and label may be null) and a Python-script button.
DD::Image::Knob* makeTextKnob(DD::Image::Knob_Callback f, const char* name, const char* label, const char* text);
DD::Image::Knob* makePyScriptKnob(DD::Image::Knob_Callback f, const char* command, const char* name, const char* label);
DD::Image::Knob* makeEnumerationKnob(DD::Image::Knob_Callback f, int* value, const char* const* items, const char* name,
                                     const char* label);
DD::Image::Knob* makeBoolKnob(DD::Image::Knob_Callback f, bool* value, const char* name, const char* label);
DD::Image::Knob* makeArrayKnob(DD::Image::Knob_Callback f, float* values, int size, const char* name,
                               const char* label);
// Replaces the items of an enumeration knob.
void setMenuItems(DD::Image::Knob* knob, const std::vector<std::string>& items);
void setMenuIndex(DD::Image::Knob* knob, int index);
std::vector<std::string> menuItems(DD::Image::Knob* knob);
// Sets the flags on the knob just made.
void setKnobFlags(DD::Image::Knob_Callback f, unsigned long long flags);
// Lets the host read an array knob's values from provider instead of its storage.
void setArrayValueProvider(DD::Image::Knob* knob, DD::Image::ArrayKnobI::ValueProvider* provider);
// True on the pass in which the host makes the knobs, false when it only stores values.
bool makingKnobs(const DD::Image::Knob_Closure& f);
DD::Image::Table_KnobI* tableInterface(DD::Image::Knob* knob);
void setKeyFrameDelegate(DD::Image::Knob* knob, DD::Image::MetaKeyFrameDelegate* delegate);

// Table columns and cells.
int addTextColumn(DD::Image::Table_KnobI& table, const std::string& name, bool editable, int width, bool hidden,
                  bool flag);
int rowCount(const DD::Image::Table_KnobI& table);
void removeRow(DD::Image::Table_KnobI& table, int row);
std::string cellText(const DD::Image::Table_KnobI& table, int row, int column);
bool setCellText(DD::Image::Table_KnobI& table, int row, int column, const std::string& text);

// Bone knobs: knob makers, animated channels (-1: every channel), flags, axis set-up, table columns
// and animated cells, and the operator's frame and rebuild mask.
DD::Image::Knob* makeXyzKnob(DD::Image::Knob_Callback f, float* values, const char* name, const char* label);
DD::Image::Knob* makeAColorKnob(DD::Image::Knob_Callback f, float* rgba, const char* name, const char* label);
DD::Image::Knob* makeFileKnob(DD::Image::Knob_Callback f, const char** path, const char* name, const char* label);
DD::Image::Knob* makeAxisKnob(DD::Image::Knob_Callback f, DD::Image::Matrix4* matrix, const char* name,
                              const char* label);
// The axis knob's set-up call; without a value, the host's default.
void setupAxisKnob(DD::Image::Knob* knob);
void setupAxisKnob(DD::Image::Knob* knob, int what);
void setKnobRange(DD::Image::Knob_Callback f, double minimum, double maximum);

double knobValueAt(const DD::Image::Knob& knob, double t, int channel);
void setKnobValue(DD::Image::Knob& knob, double value, int channel);
void setKnobValueAt(DD::Image::Knob& knob, double value, double t, int channel);
void setKnobAnimated(DD::Image::Knob& knob, int channel);
bool isKnobKeyAt(const DD::Image::Knob& knob, double t, int channel);
void setKnobKeyAt(DD::Image::Knob& knob, double t, int channel);
void removeKnobKeyAt(DD::Image::Knob& knob, double t, int channel);
void setFlag(DD::Image::Knob& knob, unsigned long long flags);
void clearFlag(DD::Image::Knob& knob, unsigned long long flags);

// Table column kinds by the host's numbers.
constexpr int TABLE_NUMBER_COLUMN = 1;
constexpr int TABLE_ANIMATED_COLUMN = 2;
constexpr int TABLE_FLAG_COLUMN = 4;
int addTableTextColumn(DD::Image::Table_KnobI& table, const std::string& name, const std::string& label, bool editable,
                       int width);
int addTableColumn(DD::Image::Table_KnobI& table, const std::string& name, const std::string& label, int type,
                   bool editable, int width, bool hidden);
void setAnimatedColumns(DD::Image::Table_KnobI& table, const std::vector<int>& columns);
void setTableColumnHidden(DD::Image::Table_KnobI& table, int column, bool hidden);
int insertRow(DD::Image::Table_KnobI& table, int index);
void selectOnlyRow(DD::Image::Table_KnobI& table, int row);
std::vector<int> selectedRows(const DD::Image::Table_KnobI& table);
// The rows of the user's last edit when it edited cells; empty otherwise.
std::set<int> editedRows(const DD::Image::Table_KnobI& table);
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

double outputFrame(const DD::Image::Op& op);
bool nodeDisabled(const DD::Image::Op& op);
// Text in the current colour with its lower left corner at a 3D point of the viewer.
void drawText(const std::string& text, float x, float y, float z);
// The axis knob's matrix at frame t (null knob: identity).
DD::Image::Matrix4 axisKnobMatrixAt(const DD::Image::Knob* knob, double t);
int rebuildMask(const DD::Image::GeoOp& op);

// The viewer as a key handle sees it. Without a viewer context it reads as no viewer at all (no
// mode, no event), so no key handle is built and no shortcut fires.
struct ViewerKeyState {
    int event = -1;          // the host's event number; 10 is a key press
    int mode = -1;           // 0 is the 2D transform mode
    unsigned int state = 0;  // keyboard modifiers
    int key = 0;             // the pressed key's code
};
ViewerKeyState viewerKeyState(const DD::Image::ViewerContext* context);

typedef bool (*KnobHandleCallback)(DD::Image::ViewerContext* context, DD::Image::Knob* knob, int index);
// Registers one keyboard handle (context 22) of the knob at (0, 0, 0) with the default cursor.
void addKeyboardHandle(DD::Image::Knob& knob, DD::Image::ViewerContext* context, KnobHandleCallback callback);

// Attribute types, groups and the four-float value of the kit's geometry lists.
using AttributeVector = DD::Image::Vector4;
constexpr DD::Image::AttribType ATTRIBUTE_FLOAT = DD::Image::FLOAT_ATTRIB;
constexpr DD::Image::AttribType ATTRIBUTE_VECTOR = DD::Image::VECTOR4_ATTRIB;
constexpr DD::Image::AttribType ATTRIBUTE_NORMAL = DD::Image::NORMAL_ATTRIB;
constexpr DD::Image::AttribType ATTRIBUTE_INT = DD::Image::INT_ATTRIB;
constexpr DD::Image::AttribType ATTRIBUTE_STRING = DD::Image::STD_STRING_ATTRIB;
constexpr DD::Image::AttribType ATTRIBUTE_MATRIX = DD::Image::MATRIX4_ATTRIB;
constexpr DD::Image::GroupType GROUP_NONE = DD::Image::Group_None;
constexpr DD::Image::GroupType GROUP_VERTICES = DD::Image::Group_Vertices;
constexpr DD::Image::GroupType GROUP_POINTS = DD::Image::Group_Points;
constexpr DD::Image::GroupType GROUP_OBJECT = DD::Image::Group_Object;

// The colour channels of an image.
constexpr DD::Image::Channel CHANNEL_RED = DD::Image::Chan_Red;
constexpr DD::Image::Channel CHANNEL_GREEN = DD::Image::Chan_Green;
constexpr DD::Image::Channel CHANNEL_BLUE = DD::Image::Chan_Blue;
constexpr DD::Image::Channel CHANNEL_ALPHA = DD::Image::Chan_Alpha;

// Drops what earlier consumers asked of an image, before a request of our own.
void forgetRequests(DD::Image::Iop& iop);

// A connected camera's projection to normalised device coordinates at frame t.
DD::Image::Matrix4 cameraProjectionAt(const DD::Image::CameraOp& camera, double t);

// The width of a format's pixel over its height.
double pixelAspect(const DD::Image::Format& format);
void setPixelAspect(DD::Image::Format& format, double aspect);

// Whether the host's disk cache takes and gives files at all.
bool diskCacheActive(const DD::Image::Image_Cache& cache);

// A float knob.
DD::Image::Knob* makeFloatKnob(DD::Image::Knob_Callback f, float* value, const char* name, const char* label);
// Knob values of channel 0, at the knob's own frame or at t.
double knobValue(const DD::Image::Knob& knob);
double knobValueAt(const DD::Image::Knob& knob, double t);
// Sets every channel at the knob's frame: a key there only where a channel is animated.
void setKnobValue(DD::Image::Knob& knob, double value);
// Sets every channel at t, which animates it and keys t.
void setKnobValueAt(DD::Image::Knob& knob, double value, double t);
bool knobAnimated(const DD::Image::Knob& knob);
// Animates every channel, keyed at the knob's frame with its value.
void animateKnob(DD::Image::Knob& knob);
// Drops the animation of every channel, which keeps its value at the knob's frame.
void clearKnobAnimation(DD::Image::Knob& knob);
int knobKeyCount(const DD::Image::Knob& knob);
void removeKnobKeyAt(DD::Image::Knob& knob, double t);

// Value knobs of the viewer component's groups, and the host's line break between knob rows.
DD::Image::Knob* makeIntKnob(DD::Image::Knob_Callback f, int* value, const char* name, const char* label);
DD::Image::Knob* makeColorKnob(DD::Image::Knob_Callback f, float* rgb, const char* name, const char* label);
DD::Image::Knob* makeNewline(DD::Image::Knob_Callback f);
// The force-range flag, set after a range.
void forceRange(DD::Image::Knob_Callback f);
bool knobVisible(const DD::Image::Knob* knob);

// The viewer's playback flag and its request to pan so that an image point is in the middle.
bool viewerIsPlaying(const DD::Image::ViewerContext& context);
void requestViewerCentre(DD::Image::ViewerContext& context, float x, float y);

// Grows a float box by a point.
void expandBox(DD::Image::Box3& box, const glm::vec3& p);

// Head components: the geometry groups a built head's input hash is made of.
constexpr DD::Image::GroupType GROUP_PRIMITIVES = DD::Image::Group_Primitives;
constexpr DD::Image::GroupType GROUP_MATRIX = DD::Image::Group_Matrix;
constexpr DD::Image::GroupType GROUP_ATTRIBUTES = DD::Image::Group_Attributes;

// The texture node: its texture format and frames text knobs, the frame of its input copies and the
// pixels of the plane it renders.
using FormatKnobValue = DD::Image::FormatPair;
DD::Image::Knob* makeFormatKnob(DD::Image::Knob_Callback f, FormatKnobValue* formats, const char* name,
                                const char* label);
DD::Image::Knob* makeStringKnob(DD::Image::Knob_Callback f, const char** text, const char* name, const char* label);
void setContextFrame(DD::Image::OutputContext& context, double frame);
// Pixel (x, y) of one channel of a plane; a sink that is never read for a pixel or channel outside it.
float& planePixel(DD::Image::ImagePlane& plane, int x, int y, DD::Image::Channel channel);

}  // namespace compat
}  // namespace cn

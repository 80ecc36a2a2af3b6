#pragma once

#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DDImage/ValueStuffI.h"

namespace DD {
namespace Image {

class Op;
class Node;
class Hash;
class OutputContext;
class ViewerContext;
class Knob_Closure;
class Table_KnobI;
class ArrayKnobI;
class Axis_KnobI;
class Enumeration_KnobI;
class MetaKeyFrame_KnobI;
typedef Knob_Closure& Knob_Callback;
typedef unsigned long long FlagMask;

namespace kit {
struct KnobData;
}

// Knob kinds as the knob closure takes them. The numbers above 100 are this kit's own.
enum KnobKind : int {
    INT_KNOB = 3,
    ENUMERATION_KNOB = 4,
    BOOL_KNOB = 6,
    FLOAT_KNOB = 8,
    XY_KNOB = 12,
    COLOR_KNOB = 18,
    ACOLOR_KNOB = 19,
    TAB_KNOB = 20,
    CUSTOM_KNOB = 21,
    PYSCRIPT_KNOB = 22,
    SPACER_KNOB = 25,
    TEXT_KNOB = 26,
    BUTTON_KNOB = 32,
    TOOLBAR_KNOB = 56,
    TABLE_KNOB = 63,
    LAYOUT_KNOB = 76,
    DOUBLE_KNOB = 101,
    FILE_KNOB = 102,
    STRING_KNOB = 103,
    FORMAT_KNOB = 104,
    INPUT_CHANNELSET_KNOB = 105,
    XYZ_KNOB = 106,
    ARRAY_KNOB = 107,
    AXIS_KNOB = 108,
    METAKEYFRAME_KNOB = 109,
    RANGE_KNOB = 110,
};

// What the storage pointer given to the closure points to. 18 is the custom store; the others
// are this kit's own.
enum StoreType : int {
    NO_STORE = 0,
    BOOL_STORE = 1,
    INT_STORE = 2,
    FLOAT_STORE = 3,   // float[channels]
    DOUBLE_STORE = 4,  // double[channels]
    STRING_STORE = 5,  // const char*, owned by the knob
    CHANNELSET_STORE = 6,
    FORMAT_STORE = 7,  // FormatPair
    MATRIX_STORE = 8,  // Matrix4
    CUSTOM_STORE = 18,
};

class Knob : public ValueStuffI {
public:
    // Flags.
    static constexpr FlagMask SLIDER = 0x2;
    static constexpr FlagMask LOG_SLIDER = 0x4;
    static constexpr FlagMask FORCE_RANGE = 0x10;
    static constexpr FlagMask DISABLED = 0x80;
    static constexpr FlagMask NO_ANIMATION = 0x100;
    static constexpr FlagMask DO_NOT_WRITE = 0x200;
    static constexpr FlagMask INVISIBLE = 0x400;
    static constexpr FlagMask STARTLINE = 0x1000;
    static constexpr FlagMask ENDLINE = 0x2000;
    static constexpr FlagMask NO_RERENDER = 0x4000;
    static constexpr FlagMask NO_HANDLES = 0x8000;
    static constexpr FlagMask HIDDEN = 0x40000;
    static constexpr FlagMask NO_UNDO = 0x80000;
    static constexpr FlagMask SMALL_UI = 0x2000000;
    static constexpr FlagMask MODIFIES_GEOMETRY = 0x100000000ull;
    // Stored before every other knob in a store pass.
    static constexpr FlagMask EARLY_STORE = 0x200000000ull;

    // Splits a script text into words: white space separates words, "{...}" nests and is kept
    // verbatim inside one word (the outer braces dropped), "..." takes backslash escapes.
    // Unbalanced braces or quotes give size() -1 and no words.
    class Script_List {
    public:
        explicit Script_List(const char* text);
        int size() const { return m_count; }
        const char* operator[](int i) const { return m_words[static_cast<std::size_t>(i)].c_str(); }
        const std::vector<std::string>& words() const { return m_words; }

    private:
        std::vector<std::string> m_words;
        int m_count = 0;
    };

    // A whole word as a decimal number, "inf", "-inf" or "nan"; false (value untouched) otherwise.
    static bool to_double(const char* word, double& value);
    // The word as the script reader reads it back: bare when it can be, else quoted.
    static std::string quoteWord(const std::string& word);

    // A custom knob: made once, when the closure makes knobs, and handed to it.
    Knob(Knob_Closure* closure, const char* name, const char* label = nullptr);
    ~Knob() override;
    Knob(const Knob&) = delete;
    Knob& operator=(const Knob&) = delete;

    const std::string& name() const;
    const std::string& label() const;
    void label(const char* text);
    int kind() const;
    virtual const char* Class() const;
    Op* op() const;  // the node's main operator
    Node* node() const;
    Knob* knob(const char* name) const;  // first knob of that name on the same node

    // Flags; visible, enable and disable change them at run time.
    FlagMask flags() const;
    bool flag(FlagMask f) const;
    void set_flag(FlagMask f);
    void clear_flag(FlagMask f);
    void visible(bool shown);
    bool isVisible() const;
    void enable();
    void disable();
    void enable(bool on);
    bool isEnabled() const;
    const std::string& tooltip() const;
    void tooltip(const std::string& text);
    void setRange(double minimum, double maximum);
    double rangeMin() const;
    double rangeMax() const;

    // Values by channel (-1: every channel) at the operator's frame or at t. A plain set keys the
    // frame only where the channel is animated; a set at t always keys t.
    int channels() const;
    double get_value(int channel = 0) const;
    double get_value_at(double t, int channel = 0) const;
    bool set_value(double value, int channel = 0);
    bool set_value_at(double value, double t, int channel = 0);
    bool is_animated(int channel = -1) const;
    void set_animated(int channel = -1);
    void clear_animated(int channel = -1);
    bool is_key_at(double t, int channel = -1) const;
    int getNumKeys(int channel = 0) const;
    double getKeyTime(int k, int channel = 0) const;
    bool remove_key_at(double t, int channel = -1);
    // A reference "Node.knob[.channel]" read at the same frame; empty clears it. A set clears it too.
    bool set_expression(const std::string& reference, int channel = -1);
    std::string expression(int channel = 0) const;
    // Texts of text, string and file knobs.
    const char* get_text() const;
    bool set_text(const char* text);

    virtual Table_KnobI* tableKnob();
    virtual ArrayKnobI* arrayKnob();
    virtual Axis_KnobI* axisKnob();
    virtual Enumeration_KnobI* enumerationKnob();
    virtual MetaKeyFrame_KnobI* metaKeyFrameKnob();

    // Script text. quote = true puts a text of several words into braces.
    virtual bool to_script(std::ostream& out, const OutputContext* context, bool quote) const;
    virtual bool from_script(const char* text);
    virtual bool not_default() const;
    virtual void append(Hash& hash, const OutputContext* context);
    bool value_stuff(int what, ValueStuffArg* arg) const override;
    virtual void get_key_list(std::set<int>& keys) const;
    virtual bool keyframesDisplayed() const;
    virtual bool build_handle(ViewerContext* context);
    virtual void draw_handle(ViewerContext* context);

    // Viewer handles, registered from draw_handle. The callback gets the event's viewer context,
    // this knob and the index, and answers true when it takes the event. Contexts: 0 a point
    // handle at (x, y, z), drawn as a point in the current colour and point size; 20 the whole
    // viewer; 22 the keyboard.
    typedef bool HandleCallback(ViewerContext* context, Knob* knob, int index);
    void begin_handle(ViewerContext* context, int handleContext, HandleCallback* callback, int index, float x = 0,
                      float y = 0, float z = 0, int cursor = 0);
    void end_handle(ViewerContext* context);
    void make_handle(ViewerContext* context, int handleContext, HandleCallback* callback, int index, float x = 0,
                     float y = 0, float z = 0);

    // The knob's value changed: the node's hash and viewers are stale. No knob_changed follows.
    void changed();
    void redraw();
    void error(const char* format, ...);
    void warning(const char* format, ...);

    // Undo.
    void add_to_undo();
    void new_undo(const void* controller);
    void new_undo(const char* name = nullptr);
    void stop_add_to_undo();
    bool doingUndoRedo() const;

    kit::KnobData& data() const { return *m_data; }

protected:
    // Built-in knobs of the kit.
    explicit Knob(int kind);

private:
    std::unique_ptr<kit::KnobData> m_data;
};

// Made by the host for each pass over an operator's knobs. In the first pass it makes the knobs;
// in later ones it hands back the knob made at the same position and stores values.
class Knob_Closure {
public:
    virtual ~Knob_Closure();
    virtual bool makeKnobs() const = 0;
    virtual bool acceptsName(const char* name) const = 0;
    // The generic maker: returns the knob in force at this position. For a custom knob
    // (CUSTOM_KNOB, CUSTOM_STORE) storage is the knob made for the first pass, null later.
    virtual Knob* operator()(int kind, int storeType, void* storage, const char* name, const char* label = nullptr,
                             const void* extra = nullptr) = 0;
    virtual Knob* lastKnob() const = 0;
};

}  // namespace Image
}  // namespace DD

#pragma once

#include <string>
#include <utility>

#include "DDImage/ChannelSet.h"
#include "DDImage/Format.h"
#include "DDImage/Knob.h"
#include "DDImage/Matrix4.h"

namespace DD {
namespace Image {

// Applied to the knob made last, only while the closure makes knobs.
void SetFlags(Knob_Callback f, FlagMask flags);
void ClearFlags(Knob_Callback f, FlagMask flags);
void Tooltip(Knob_Callback f, const char* text);
void Tooltip(Knob_Callback f, const std::string& text);
void SetRange(Knob_Callback f, double minimum, double maximum);

// Makers of the built-in knobs; each returns the knob in force.
Knob* Int_knob(Knob_Callback f, int* p, const char* name, const char* label = nullptr);
Knob* Enumeration_knob(Knob_Callback f, int* p, const char* const* items, const char* name,
                       const char* label = nullptr);  // items end with a null
Knob* Bool_knob(Knob_Callback f, bool* p, const char* name, const char* label = nullptr);
Knob* Float_knob(Knob_Callback f, float* p, const char* name, const char* label = nullptr);
Knob* Double_knob(Knob_Callback f, double* p, const char* name, const char* label = nullptr);
Knob* XY_knob(Knob_Callback f, float* p, const char* name, const char* label = nullptr);
Knob* XYZ_knob(Knob_Callback f, float* p, const char* name, const char* label = nullptr);
Knob* Color_knob(Knob_Callback f, float* p, const char* name, const char* label = nullptr);
Knob* AColor_knob(Knob_Callback f, float* p, const char* name, const char* label = nullptr);
Knob* Range_knob(Knob_Callback f, float* p, const char* name, const char* label = nullptr);
Knob* Array_knob(Knob_Callback f, float* p, int size, const char* name, const char* label = nullptr);
Knob* String_knob(Knob_Callback f, const char** p, const char* name, const char* label = nullptr);
Knob* File_knob(Knob_Callback f, const char** p, const char* name, const char* label = nullptr);
Knob* Text_knob(Knob_Callback f, const char* text);
Knob* Text_knob(Knob_Callback f, const char* name, const char* label, const char* text);
Knob* Format_knob(Knob_Callback f, FormatPair* p, const char* name, const char* label = nullptr);
Knob* Input_ChannelSet_knob(Knob_Callback f, ChannelSet* p, int input, const char* name, const char* label = nullptr);
Knob* Axis_knob(Knob_Callback f, Matrix4* p, const char* name, const char* label = nullptr);
Knob* Button(Knob_Callback f, const char* name, const char* label = nullptr);
Knob* PyScript_knob(Knob_Callback f, const char* command, const char* name, const char* label = nullptr);
Knob* Tab_knob(Knob_Callback f, const char* name, const char* label = nullptr);
Knob* Spacer(Knob_Callback f, int width);
Knob* Toolbar_knob(Knob_Callback f, const char* name, const char* label = nullptr);
Knob* Table_knob(Knob_Callback f, const char* name, const char* label = nullptr);
Knob* MetaKeyFrame_knob(Knob_Callback f, const char* name, const char* label = nullptr);
Knob* Newline(Knob_Callback f, const char* label = nullptr);

// The custom entry: makes K from (closure, name, args...) only when the closure makes knobs and
// accepts the name; returns the knob in force, or null when another kind of knob stands there.
template <class K, class... Args>
K* CustomKnob(Knob_Callback f, const char* name, Args&&... args) {
    Knob* made = nullptr;
    if (f.makeKnobs() && f.acceptsName(name)) made = new K(&f, name, std::forward<Args>(args)...);
    return dynamic_cast<K*>(f(CUSTOM_KNOB, CUSTOM_STORE, made, name));
}

}  // namespace Image
}  // namespace DD

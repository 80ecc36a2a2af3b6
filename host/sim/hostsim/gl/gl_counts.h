#pragma once

// Counts of a few OpenGL calls made by plug-in code during viewer passes and events.

#include <map>
#include <string>

namespace hostsim {

// The counted entry points: glBegin, glCallList, glCallLists, glNewList, glEndList, glGenLists,
// glDeleteLists, glTexImage2D, glGenTextures, glMultMatrixf, glPushMatrix, glPopMatrix,
// glStencilFunc, glStencilOp, glClear, glAccum, glColor4fv, glTexCoord2fv.
class GlCallCounter {
public:
    // False when the executable does not export the counting entry points (linked without
    // -rdynamic), so calls from the kit and plug-ins go past it.
    static bool active();
    // Counting happens only between start and stop (the viewer starts it around plug-in calls).
    static void setCounting(bool on);
    static bool counting();
    // While set, glGenLists answers 0, as a driver without display lists does; counted or not.
    static void setGenListsFails(bool fails);
    static void reset();
    static long count(const std::string& function);
    static std::map<std::string, long> all();
};

}  // namespace hostsim

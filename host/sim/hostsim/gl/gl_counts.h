#pragma once

// Counts of a few OpenGL calls made by plug-in code during viewer passes and events.

#include <map>
#include <string>

namespace hostsim {

// The counted entry points: glBegin, glCallList, glCallLists, glNewList, glEndList, glGenLists,
// glDeleteLists, glTexImage2D, glGenTextures, glMultMatrixf, glPushMatrix, glPopMatrix,
// glStencilFunc, glStencilOp, glClear, glAccum, glColor4fv.
class GlCallCounter {
public:
    // False when the executable does not export the counting entry points (linked without
    // -rdynamic), so calls from the kit and plug-ins go past it.
    static bool active();
    // Counting happens only between start and stop (the viewer starts it around plug-in calls).
    static void setCounting(bool on);
    static bool counting();
    static void reset();
    static long count(const std::string& function);
    static std::map<std::string, long> all();
};

}  // namespace hostsim

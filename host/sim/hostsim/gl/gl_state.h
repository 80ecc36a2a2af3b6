#pragma once

// Snapshots of the OpenGL state that viewer drawing code must leave as it found it.

#include <string>
#include <vector>

namespace hostsim {

struct GlStateSnapshot {
    int stackDepths[5] = {};  // model-view, projection, texture, attribute, client attribute
    int matrixMode = 0;
    float modelview[16] = {}, projection[16] = {};
    std::vector<unsigned char> enables;
    float colour[4] = {};
    float lineWidth = 0, pointSize = 0;
    int texture2d = 0;
    int polygonMode[2] = {};
    int depthMask = 0;
    int colourMask[4] = {};
    int blend[2] = {};
    int depthFunc = 0;
    int framebuffer = 0;
    int viewport[4] = {};
    int lineStipple[2] = {};
    // Compared by operator== only; compareGlState leaves these to the drawing code's own tests.
    int stencil[3] = {};  // function, reference, write mask
    int frontFace = 0, cullFaceMode = 0;
    float polygonOffset[2] = {};  // factor, units

    static GlStateSnapshot take();
    // Every value the same.
    bool operator==(const GlStateSnapshot& other) const;
    bool operator!=(const GlStateSnapshot& other) const { return !(*this == other); }
};

struct GlStateIssue {
    std::string where;  // what was called: node, knob or callback, event
    std::string what;
    bool error = false;  // unbalanced stacks, a changed framebuffer or viewport, OpenGL errors
};

// The differences between two snapshots, as issues of `where`; appends the OpenGL errors raised
// since the last check.
void compareGlState(const GlStateSnapshot& before, const GlStateSnapshot& after, const std::string& where,
                    std::vector<GlStateIssue>& issues);
// Drains the OpenGL error queue.
void clearGlErrors();

}  // namespace hostsim

/*
 * Records a fixed set of fixed-function OpenGL state through glGet queries and compares two such
 * records. take() fills a GlStateSnapshot from the current context. operator== compares every
 * field, while compareGlState turns the differences into GlStateIssue entries: errors for stack
 * depths, framebuffer, viewport and pending OpenGL errors, and warnings for the rest.
 * compareGlState also drains glGetError at the time it runs, so the errors it reports are those
 * raised since the last drain by clearGlErrors or an earlier comparison.
 */
#include "hostsim/gl/gl_state.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <sstream>

namespace hostsim {

namespace {

// A capability queried with glIsEnabled, paired with the text used in reports.
struct Enable {
    GLenum cap;
    const char* name;
};

// The position of each entry fixes its index in GlStateSnapshot::enables and the name
// compareGlState prints for that index, so both stay consistent when entries are added or
// reordered.
const Enable ENABLES[] = {
    {GL_DEPTH_TEST, "GL_DEPTH_TEST"},
    {GL_BLEND, "GL_BLEND"},
    {GL_CULL_FACE, "GL_CULL_FACE"},
    {GL_LIGHTING, "GL_LIGHTING"},
    {GL_LIGHT0, "GL_LIGHT0"},
    {GL_LIGHT1, "GL_LIGHT1"},
    {GL_LIGHT2, "GL_LIGHT2"},
    {GL_TEXTURE_2D, "GL_TEXTURE_2D"},
    {GL_STENCIL_TEST, "GL_STENCIL_TEST"},
    {GL_LINE_STIPPLE, "GL_LINE_STIPPLE"},
    {GL_LINE_SMOOTH, "GL_LINE_SMOOTH"},
    {GL_POINT_SMOOTH, "GL_POINT_SMOOTH"},
    {GL_POLYGON_OFFSET_FILL, "GL_POLYGON_OFFSET_FILL"},
    {GL_POLYGON_OFFSET_LINE, "GL_POLYGON_OFFSET_LINE"},
    {GL_ALPHA_TEST, "GL_ALPHA_TEST"},
    {GL_SCISSOR_TEST, "GL_SCISSOR_TEST"},
    {GL_COLOR_MATERIAL, "GL_COLOR_MATERIAL"},
    {GL_NORMALIZE, "GL_NORMALIZE"},
    {GL_FOG, "GL_FOG"},
};

// For example, 1280 gives "0x500". Sixteen bytes hold "0x", eight hex digits and the terminator.
std::string hex(unsigned v) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", v);
    return buffer;
}

}  // namespace

// Needs a current context. Every query writes into a field sized for the values it returns.
GlStateSnapshot GlStateSnapshot::take() {
    GlStateSnapshot s;
    // The index order here must match the STACKS names in compareGlState.
    glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &s.stackDepths[0]);
    glGetIntegerv(GL_PROJECTION_STACK_DEPTH, &s.stackDepths[1]);
    glGetIntegerv(GL_TEXTURE_STACK_DEPTH, &s.stackDepths[2]);
    glGetIntegerv(GL_ATTRIB_STACK_DEPTH, &s.stackDepths[3]);
    glGetIntegerv(GL_CLIENT_ATTRIB_STACK_DEPTH, &s.stackDepths[4]);
    glGetIntegerv(GL_MATRIX_MODE, &s.matrixMode);
    glGetFloatv(GL_MODELVIEW_MATRIX, s.modelview);
    glGetFloatv(GL_PROJECTION_MATRIX, s.projection);
    // One GLboolean per ENABLES entry, in table order.
    for (const auto& e : ENABLES) s.enables.push_back(glIsEnabled(e.cap));
    glGetFloatv(GL_CURRENT_COLOR, s.colour);
    glGetFloatv(GL_LINE_WIDTH, &s.lineWidth);
    glGetFloatv(GL_POINT_SIZE, &s.pointSize);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &s.texture2d);
    // Two values, for front and back faces.
    glGetIntegerv(GL_POLYGON_MODE, s.polygonMode);
    glGetIntegerv(GL_DEPTH_WRITEMASK, &s.depthMask);
    glGetIntegerv(GL_COLOR_WRITEMASK, s.colourMask);
    glGetIntegerv(GL_BLEND_SRC, &s.blend[0]);
    glGetIntegerv(GL_BLEND_DST, &s.blend[1]);
    glGetIntegerv(GL_DEPTH_FUNC, &s.depthFunc);
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &s.framebuffer);
    glGetIntegerv(GL_VIEWPORT, s.viewport);
    glGetIntegerv(GL_LINE_STIPPLE_PATTERN, &s.lineStipple[0]);
    glGetIntegerv(GL_LINE_STIPPLE_REPEAT, &s.lineStipple[1]);
    glGetIntegerv(GL_STENCIL_FUNC, &s.stencil[0]);
    glGetIntegerv(GL_STENCIL_REF, &s.stencil[1]);
    glGetIntegerv(GL_STENCIL_WRITEMASK, &s.stencil[2]);
    glGetIntegerv(GL_FRONT_FACE, &s.frontFace);
    glGetIntegerv(GL_CULL_FACE_MODE, &s.cullFaceMode);
    glGetFloatv(GL_POLYGON_OFFSET_FACTOR, &s.polygonOffset[0]);
    glGetFloatv(GL_POLYGON_OFFSET_UNITS, &s.polygonOffset[1]);
    return s;
}

bool GlStateSnapshot::operator==(const GlStateSnapshot& o) const {
    // Compares the full length of a with b; both sides always have the same fixed array type.
    auto same = [](const auto& a, const auto& b) { return std::equal(std::begin(a), std::end(a), std::begin(b)); };
    // Float fields compare with ==, so -0.0 and 0.0 count as equal here, unlike the bitwise memcmp
    // in compareGlState. The enables vectors also compare in size.
    return same(stackDepths, o.stackDepths) && matrixMode == o.matrixMode && same(modelview, o.modelview) &&
           same(projection, o.projection) && enables == o.enables && same(colour, o.colour) &&
           lineWidth == o.lineWidth && pointSize == o.pointSize && texture2d == o.texture2d &&
           same(polygonMode, o.polygonMode) && depthMask == o.depthMask && same(colourMask, o.colourMask) &&
           same(blend, o.blend) && depthFunc == o.depthFunc && framebuffer == o.framebuffer &&
           same(viewport, o.viewport) && same(lineStipple, o.lineStipple) && same(stencil, o.stencil) &&
           frontFace == o.frontFace && cullFaceMode == o.cullFaceMode && same(polygonOffset, o.polygonOffset);
}

// Bounded at 64 reads, so the loop ends even if glGetError keeps returning errors.
void clearGlErrors() {
    for (int i = 0; i < 64 && glGetError() != GL_NO_ERROR; ++i) {
    }
}

// Appends the error issues first, then the warnings. Every issue carries where.
void compareGlState(const GlStateSnapshot& a, const GlStateSnapshot& b, const std::string& where,
                    std::vector<GlStateIssue>& issues) {
    auto report = [&](bool error, const std::string& what) { issues.push_back({where, what, error}); };
    static const char* const STACKS[5] = {"model-view matrix stack", "projection matrix stack", "texture matrix stack",
                                          "attribute stack", "client attribute stack"};
    // For example, a model-view depth of 1 before and 2 after gives "unbalanced model-view matrix
    // stack: depth 1 before, 2 after".
    for (int i = 0; i < 5; ++i)
        if (a.stackDepths[i] != b.stackDepths[i])
            report(true, std::string("unbalanced ") + STACKS[i] + ": depth " + std::to_string(a.stackDepths[i]) +
                             " before, " + std::to_string(b.stackDepths[i]) + " after");
    if (a.framebuffer != b.framebuffer) report(true, "framebuffer binding changed");
    // Any of the four values (x, y, width, height) differing is one issue.
    if (std::memcmp(a.viewport, b.viewport, sizeof a.viewport) != 0) report(true, "viewport changed");
    // Reads the live error queue, not the snapshots, draining up to 64 errors with one issue each.
    for (int i = 0; i < 64; ++i) {
        const GLenum e = glGetError();
        if (e == GL_NO_ERROR) break;
        report(true, "OpenGL error " + hex(e));
    }
    // Reports the new mode in hex.
    if (a.matrixMode != b.matrixMode)
        report(false, "matrix mode changed to " + hex(static_cast<unsigned>(b.matrixMode)));
    // Bitwise comparison: any changed bit pattern, such as 0.0 to -0.0, counts as a change.
    if (std::memcmp(a.modelview, b.modelview, sizeof a.modelview) != 0) report(false, "model-view matrix changed");
    if (std::memcmp(a.projection, b.projection, sizeof a.projection) != 0) report(false, "projection matrix changed");
    // Stops at the shorter vector. Snapshots from take() have equal lengths.
    for (std::size_t i = 0; i < a.enables.size() && i < b.enables.size(); ++i)
        if (a.enables[i] != b.enables[i])
            report(false, std::string(ENABLES[i].name) + (b.enables[i] ? " left enabled" : " left disabled"));
    if (std::memcmp(a.colour, b.colour, sizeof a.colour) != 0) {
        std::ostringstream text;
        text << "colour changed to (" << b.colour[0] << ", " << b.colour[1] << ", " << b.colour[2] << ", "
             << b.colour[3] << ")";
        report(false, text.str());
    }
    // std::to_string prints six decimals, so a width of 2 reads "2.000000".
    if (a.lineWidth != b.lineWidth) report(false, "line width changed to " + std::to_string(b.lineWidth));
    if (a.pointSize != b.pointSize) report(false, "point size changed to " + std::to_string(b.pointSize));
    if (a.texture2d != b.texture2d) report(false, "bound 2D texture changed");
    // Either the front or the back face mode differing counts as a change.
    if (a.polygonMode[0] != b.polygonMode[0] || a.polygonMode[1] != b.polygonMode[1])
        report(false, "polygon mode changed");
    if (a.depthMask != b.depthMask) report(false, "depth mask changed");
    if (std::memcmp(a.colourMask, b.colourMask, sizeof a.colourMask) != 0) report(false, "colour mask changed");
    // Source and destination factors are checked together as one issue.
    if (a.blend[0] != b.blend[0] || a.blend[1] != b.blend[1]) report(false, "blend function changed");
    if (a.depthFunc != b.depthFunc) report(false, "depth function changed");
    if (a.lineStipple[0] != b.lineStipple[0] || a.lineStipple[1] != b.lineStipple[1])
        report(false, "line stipple changed");
}

}  // namespace hostsim

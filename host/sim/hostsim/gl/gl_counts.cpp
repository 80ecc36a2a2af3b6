/*
 * Interposes the C entry points of eighteen OpenGL functions. Because the executable defines them
 * with C linkage, calls that the dynamic linker resolves to these wrappers first add to a
 * per-function counter while counting is on, then forward to the next definition found with
 * dlsym(RTLD_NEXT, ...), which is cached on first use. GlCallCounter's static methods switch
 * counting on and off, read and clear the counters, and make glGenLists report failure. active()
 * tells whether glBegin resolves to this file's definition at all.
 */
#include "hostsim/gl/gl_counts.h"

#include <dlfcn.h>

#include <GL/gl.h>

#include <cstdlib>

namespace hostsim {

namespace {

// Indices shared by NAMES, g_counts and the lookup table in next(); an entry added here needs its
// name at the same position in NAMES, and COUNTED_TOTAL stays last as the size.
enum Counted {
    BEGIN,
    CALL_LIST,
    CALL_LISTS,
    NEW_LIST,
    END_LIST,
    GEN_LISTS,
    DELETE_LISTS,
    TEX_IMAGE_2D,
    GEN_TEXTURES,
    MULT_MATRIXF,
    PUSH_MATRIX,
    POP_MATRIX,
    STENCIL_FUNC,
    STENCIL_OP,
    CLEAR,
    ACCUM,
    COLOR4FV,
    TEX_COORD2FV,
    COUNTED_TOTAL
};

// Serves as both the dlsym symbol and the key that count() and all() match and report.
const char* const NAMES[COUNTED_TOTAL] = {
    "glBegin",       "glCallList",   "glCallLists",   "glNewList",     "glEndList",    "glGenLists",
    "glDeleteLists", "glTexImage2D", "glGenTextures", "glMultMatrixf", "glPushMatrix", "glPopMatrix",
    "glStencilFunc", "glStencilOp",  "glClear",       "glAccum",       "glColor4fv",   "glTexCoord2fv"};

// Zero at start; only real() increments these, and reset() clears them.
long g_counts[COUNTED_TOTAL] = {};
bool g_counting = false;
bool g_genListsFails = false;

// The cached pointer is filled once per entry. RTLD_NEXT searches the objects loaded after this
// one, so a wrapper never finds itself. A failed lookup aborts rather than calling through a null
// pointer.
void* next(Counted which) {
    static void* table[COUNTED_TOTAL] = {};
    void*& f = table[which];
    if (!f) {
        f = dlsym(RTLD_NEXT, NAMES[which]);
        if (!f) std::abort();  // libGL always exports these
    }
    return f;
}

// Counts at lookup time, before the forwarded call runs, so a call is counted whatever the driver
// then does.
template <class F>
F real(Counted which) {
    if (g_counting) ++g_counts[which];
    return reinterpret_cast<F>(next(which));
}

}  // namespace

// Equal only when the process-wide glBegin is this file's wrapper. Otherwise calls bypass the
// counters.
bool GlCallCounter::active() { return dlsym(RTLD_DEFAULT, "glBegin") == reinterpret_cast<void*>(&::glBegin); }
void GlCallCounter::setCounting(bool on) { g_counting = on; }
bool GlCallCounter::counting() { return g_counting; }
void GlCallCounter::setGenListsFails(bool fails) { g_genListsFails = fails; }

void GlCallCounter::reset() {
    for (long& c : g_counts) c = 0;
}

// Linear search over the names; an unknown name and an uncalled function both give 0.
long GlCallCounter::count(const std::string& function) {
    for (int i = 0; i < COUNTED_TOTAL; ++i)
        if (function == NAMES[i]) return g_counts[i];
    return 0;
}

// Every counted function appears, including those still at 0.
std::map<std::string, long> GlCallCounter::all() {
    std::map<std::string, long> out;
    for (int i = 0; i < COUNTED_TOTAL; ++i) out[NAMES[i]] = g_counts[i];
    return out;
}

}  // namespace hostsim

using hostsim::real;

extern "C" {

void glBegin(GLenum mode) { real<void (*)(GLenum)>(hostsim::BEGIN)(mode); }
void glCallList(GLuint list) { real<void (*)(GLuint)>(hostsim::CALL_LIST)(list); }
void glCallLists(GLsizei n, GLenum type, const GLvoid* lists) {
    real<void (*)(GLsizei, GLenum, const GLvoid*)>(hostsim::CALL_LISTS)(n, type, lists);
}
void glNewList(GLuint list, GLenum mode) { real<void (*)(GLuint, GLenum)>(hostsim::NEW_LIST)(list, mode); }
void glEndList() { real<void (*)()>(hostsim::END_LIST)(); }
GLuint glGenLists(GLsizei range) {
    // Fetching f counts the call even when failure is forced, and the driver is then not called: 0
    // is returned directly.
    const auto f = real<GLuint (*)(GLsizei)>(hostsim::GEN_LISTS);
    return hostsim::g_genListsFails ? 0 : f(range);
}
void glDeleteLists(GLuint list, GLsizei range) { real<void (*)(GLuint, GLsizei)>(hostsim::DELETE_LISTS)(list, range); }
void glTexImage2D(GLenum target, GLint level, GLint internalFormat, GLsizei width, GLsizei height, GLint border,
                  GLenum format, GLenum type, const GLvoid* pixels) {
    real<void (*)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const GLvoid*)>(hostsim::TEX_IMAGE_2D)(
        target, level, internalFormat, width, height, border, format, type, pixels);
}
void glGenTextures(GLsizei n, GLuint* textures) {
    real<void (*)(GLsizei, GLuint*)>(hostsim::GEN_TEXTURES)(n, textures);
}
void glMultMatrixf(const GLfloat* m) { real<void (*)(const GLfloat*)>(hostsim::MULT_MATRIXF)(m); }
void glPushMatrix() { real<void (*)()>(hostsim::PUSH_MATRIX)(); }
void glPopMatrix() { real<void (*)()>(hostsim::POP_MATRIX)(); }
void glStencilFunc(GLenum func, GLint ref, GLuint mask) {
    real<void (*)(GLenum, GLint, GLuint)>(hostsim::STENCIL_FUNC)(func, ref, mask);
}
void glStencilOp(GLenum fail, GLenum zfail, GLenum zpass) {
    real<void (*)(GLenum, GLenum, GLenum)>(hostsim::STENCIL_OP)(fail, zfail, zpass);
}
void glClear(GLbitfield mask) { real<void (*)(GLbitfield)>(hostsim::CLEAR)(mask); }
void glAccum(GLenum op, GLfloat value) { real<void (*)(GLenum, GLfloat)>(hostsim::ACCUM)(op, value); }
void glColor4fv(const GLfloat* v) { real<void (*)(const GLfloat*)>(hostsim::COLOR4FV)(v); }
void glTexCoord2fv(const GLfloat* v) { real<void (*)(const GLfloat*)>(hostsim::TEX_COORD2FV)(v); }

}  // extern "C"

#pragma once

// Leak-checker suppressions for the OpenGL driver, which keeps a few allocations to the end of
// the process. A test program defines __lsan_default_suppressions once and includes these.
#define HOSTSIM_GL_LEAK_SUPPRESSIONS \
    "leak:libOSMesa\n"               \
    "leak:libEGL_mesa\n"             \
    "leak:libGLX_mesa\n"             \
    "leak:swrast_dri\n"              \
    "leak:libgallium\n"              \
    "leak:libglapi\n"                \
    "leak:libLLVM\n"

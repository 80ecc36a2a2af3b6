#pragma once

// Marks what the core API's shared library exports; everything else in it stays hidden.
#if defined(_WIN32)
#define ZP_API
#else
#define ZP_API __attribute__((visibility("default")))
#endif

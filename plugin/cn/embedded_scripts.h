#pragma once

// The Python sources under plugin/scripts/, compiled into the library by the build.
namespace scripts {
namespace embedded {

extern const char* const UTILS;
extern const char* const UPDATING;
extern const char* const TRACKER_IMPORT;
extern const char* const EXPORT;
extern const char* const ANALYSIS;

}  // namespace embedded
}  // namespace scripts

#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "zantrope_cpp/api.h"

namespace zp {

// (major, minor, patch) of this library.
ZP_API std::tuple<std::int32_t, std::int32_t, std::int32_t> version();
// "major.minor.patch".
ZP_API std::string versionString();
// The date and time of the build, as "Mmm dd yyyy, hh:mm:ss" (the day padded by a space below 10).
ZP_API std::string buildTimestampString();

}  // namespace zp

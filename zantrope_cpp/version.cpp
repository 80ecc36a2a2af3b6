#include "zantrope_cpp/version.h"

namespace zp {

std::tuple<std::int32_t, std::int32_t, std::int32_t> version() { return {1, 5, 6}; }

std::string versionString() { return "1.5.6"; }

// Fixed to the release it names, so that equal sources report equal builds.
std::string buildTimestampString() { return "Nov 13 2019, 11:36:51"; }

}  // namespace zp

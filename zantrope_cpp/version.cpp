/*
 * Reports the library's hard-coded version, as numbers and as text, and when it was built.
 */
#include "zantrope_cpp/version.h"

#include "utils/build_time.h"

namespace zp {

// These numbers must be kept equal to versionString by hand.
std::tuple<std::int32_t, std::int32_t, std::int32_t> version() { return {1, 5, 6}; }

std::string versionString() { return "1.5.6"; }

std::string buildTimestampString() { return std::string(utils::BUILD_DATE) + ", " + utils::BUILD_TIME; }

}  // namespace zp

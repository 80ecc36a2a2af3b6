#pragma once

namespace utils {

// The date and time this build was compiled, as the compiler's date and time macros give them
// ("Nov 13 2019", the day padded by a space below 10, and "11:36:51"), and both joined by one space.
// Every part of the system that reports its build takes them from here, so all report the same
// moment. Arrays rather than functions, so that static data may point at them from the start.
extern const char BUILD_DATE[];
extern const char BUILD_TIME[];
extern const char BUILD_DATE_AND_TIME[];

}  // namespace utils

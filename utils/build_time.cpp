/*
 * Fills the declared build stamp arrays from the compiler's date and time macros.
 */
#include "utils/build_time.h"

namespace utils {

const char BUILD_DATE[] = __DATE__;
const char BUILD_TIME[] = __TIME__;
// Adjacent string literals merge at compile time, so no code runs to join them.
const char BUILD_DATE_AND_TIME[] = __DATE__ " " __TIME__;

}  // namespace utils

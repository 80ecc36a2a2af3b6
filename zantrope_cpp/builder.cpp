/*
 * Out-of-line destructor definition for the abstract builder interface.
 */
#include "zantrope_cpp/builder.h"

namespace zp::detail {

Builder::~Builder() = default;

}  // namespace zp::detail

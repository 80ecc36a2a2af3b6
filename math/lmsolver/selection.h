#pragma once

#include <cstddef>
#include <vector>

namespace cn {
namespace pnp {

// The element that would stand at position k (counted from 0) if values were sorted ascending; values
// must be non-negative (-0 counts as 0) and not NaN (+inf is allowed). Reorders values. Large inputs are narrowed by
// radix passes on the bit patterns (which order non-negative doubles like their values), so the cost is
// linear without the branchy partitioning of a comparison selection.
double selectNonNegative(std::vector<double>& values, std::size_t k);

}  // namespace pnp
}  // namespace cn

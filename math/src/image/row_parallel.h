#pragma once

#include <vector>

#include "utils/threading.h"

namespace math::detail {

// Runs f(row) for every row on the default pool; rows are independent, so the result does not
// depend on how they are spread. f must not throw. Not for use from a pool thread.
template <typename F>
void forEachRow(int rows, F&& f) {
    if (rows <= 0) {
        return;
    }
    constexpr unsigned long MIN_ROWS_PER_TASK = 16;
    cn::threading::parallelFor(
        static_cast<unsigned long>(rows), [&f](unsigned long r) { f(static_cast<int>(r)); }, MIN_ROWS_PER_TASK);
}

// Per-row partial sums added up in row order, so the total is the same whatever the thread count.
template <typename Sums, typename F>
Sums sumOverRows(int rows, F&& rowSums) {
    std::vector<Sums> partial(static_cast<size_t>(rows > 0 ? rows : 0));
    forEachRow(rows, [&](int r) { partial[static_cast<size_t>(r)] = rowSums(r); });
    Sums total{};
    for (const Sums& s : partial) {
        total += s;
    }
    return total;
}

}  // namespace math::detail

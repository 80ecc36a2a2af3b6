#pragma once

#include <vector>

#include "utils/threading.h"

namespace math::detail {

// Runs f(row) for every row of a rows x cols image; rows are independent, so the result does not
// depend on how they are spread. Images of a texture's size go to the default pool, whose workers
// must therefore not be the callers; small ones, where handing work over costs more than it saves,
// stay on the calling thread. f must not throw.
template <typename F>
void forEachRow(int rows, int cols, F&& f) {
    if (rows <= 0) {
        return;
    }
    constexpr long long MIN_PARALLEL_TEXELS = 1 << 16;
    if (static_cast<long long>(rows) * cols < MIN_PARALLEL_TEXELS) {
        for (int r = 0; r < rows; ++r) {
            f(r);
        }
        return;
    }
    constexpr unsigned long MIN_ROWS_PER_TASK = 16;
    cn::threading::parallelFor(
        static_cast<unsigned long>(rows), [&f](unsigned long r) { f(static_cast<int>(r)); }, MIN_ROWS_PER_TASK);
}

// Per-row partial sums added up in row order, so the total is the same whatever the thread count.
template <typename Sums, typename F>
Sums sumOverRows(int rows, int cols, F&& rowSums) {
    std::vector<Sums> partial(static_cast<size_t>(rows > 0 ? rows : 0));
    forEachRow(rows, cols, [&](int r) { partial[static_cast<size_t>(r)] = rowSums(r); });
    Sums total{};
    for (const Sums& s : partial) {
        total += s;
    }
    return total;
}

}  // namespace math::detail

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "math/lmsolver/selection.h"

namespace {

// Against a full sort, on sizes either side of the switch to radix narrowing and on value sets that
// exercise ties, zeros, infinities and values sharing long bit prefixes.
TEST(SelectNonNegative, MatchesSortedOrder) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double inf = std::numeric_limits<double>::infinity();
    const std::size_t sizes[] = {1, 2, 7, 255, 256, 257, 1000, 4001};
    for (std::size_t n : sizes) {
        for (int kind = 0; kind < 5; ++kind) {
            std::vector<double> values(n);
            for (double& v : values) {
                const double u = unit(rng);
                switch (kind) {
                    case 0:
                        v = u * u * 1e3;
                        break;  // spread
                    case 1:
                        v = double(int(u * 4));
                        break;  // heavy ties, zeros
                    case 2:
                        v = 1.0 + u * 1e-12;
                        break;  // long shared prefixes
                    case 3:
                        v = u < 0.6 ? 0.0 : u;
                        break;  // mostly zero
                    default:
                        v = u < 0.3 ? inf : std::ldexp(u, int(u * 2000) - 1000);
                        break;
                }
            }
            std::vector<double> sorted = values;
            std::sort(sorted.begin(), sorted.end());
            for (std::size_t k : {std::size_t{0}, n / 2, n - 1}) {
                std::vector<double> work = values;
                EXPECT_EQ(cn::pnp::selectNonNegative(work, k), sorted[k]) << n << " " << kind << " " << k;
            }
        }
    }
}

}  // namespace

#include "rigged_geo/convex_partition.h"

#include <cmath>
#include <limits>

namespace rg {
namespace {

constexpr double PI = 3.14159265358979323846;

double cross(const glm::dvec2& a, const glm::dvec2& b) { return a.x * b.y - a.y * b.x; }

// > 0 when c lies left of the line a -> b.
double side(const glm::dvec2& a, const glm::dvec2& b, const glm::dvec2& c) { return cross(b - a, c - a); }

double signedArea2(const std::vector<glm::dvec2>& poly) {
    double area = 0.0;
    for (std::size_t i = 0, n = poly.size(); i < n; ++i) {
        area += cross(poly[i], poly[(i + 1) % n]);
    }
    return area;
}

bool onSegment(const glm::dvec2& a, const glm::dvec2& b, const glm::dvec2& p) {
    return std::min(a.x, b.x) <= p.x && p.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= p.y &&
           p.y <= std::max(a.y, b.y);
}

// Closed segments: touching counts as meeting.
bool segmentsMeet(const glm::dvec2& a, const glm::dvec2& b, const glm::dvec2& c, const glm::dvec2& d) {
    const double d1 = side(c, d, a);
    const double d2 = side(c, d, b);
    const double d3 = side(a, b, c);
    const double d4 = side(a, b, d);
    if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0))) {
        return true;
    }
    return (d1 == 0 && onSegment(c, d, a)) || (d2 == 0 && onSegment(c, d, b)) || (d3 == 0 && onSegment(a, b, c)) ||
           (d4 == 0 && onSegment(a, b, d));
}

bool hasZeroEdge(const std::vector<glm::dvec2>& poly) {
    for (std::size_t i = 0, n = poly.size(); i < n; ++i) {
        if (poly[i] == poly[(i + 1) % n]) {
            return true;
        }
    }
    return false;
}

// Left turns only (straight corners allowed, spikes not) and one full turn around.
bool isConvexCcw(const std::vector<glm::dvec2>& poly) {
    const std::size_t n = poly.size();
    double turning = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const glm::dvec2 e0 = poly[(i + 1) % n] - poly[i];
        const glm::dvec2 e1 = poly[(i + 2) % n] - poly[(i + 1) % n];
        const double c = cross(e0, e1);
        const double d = e0.x * e1.x + e0.y * e1.y;
        if (c < 0 || (c == 0 && d < 0)) {
            return false;
        }
        turning += std::atan2(c, d);
    }
    return turning < 3.0 * PI;
}

bool isSimple(const std::vector<glm::dvec2>& poly) {
    const std::size_t n = poly.size();
    for (std::size_t i = 0; i < n; ++i) {
        const glm::dvec2& a = poly[i];
        const glm::dvec2& b = poly[(i + 1) % n];
        // Neighbouring edges share a corner and may only fold back onto each other.
        const glm::dvec2& c = poly[(i + 2) % n];
        if (side(a, b, c) == 0 && ((b - a).x * (c - b).x + (b - a).y * (c - b).y) < 0) {
            return false;
        }
        for (std::size_t j = i + 2; j < n; ++j) {
            if (i == 0 && j == n - 1) {
                continue;
            }
            if (segmentsMeet(a, b, poly[j], poly[(j + 1) % n])) {
                return false;
            }
        }
    }
    return true;
}

class Partitioner {
public:
    explicit Partitioner(const std::vector<glm::dvec2>& poly) : m_p(poly), m_n(poly.size()), m_cells(m_n * m_n) {}

    bool run(std::vector<std::vector<std::size_t>>& pieces) {
        for (std::size_t i = 0; i + 1 < m_n; ++i) {
            cell(i, i + 1).weight = 0;
        }
        for (std::size_t len = 2; len < m_n; ++len) {
            for (std::size_t i = 0; i + len < m_n; ++i) {
                const std::size_t j = i + len;
                if (j == m_n - 1 && i == 0 ? true : isDiagonal(i, j)) {
                    solve(i, j);
                }
            }
        }
        if (cell(0, m_n - 1).front.empty()) {
            return false;
        }
        pieces.push_back(chain(0, m_n - 1, 0));
        for (auto& piece : m_closed) {
            pieces.push_back(std::move(piece));
        }
        return true;
    }

private:
    // One way the piece holding the cut (i, j) may look: i's successor a and j's predecessor b, the
    // apex k of the triangle i, k, j it contains, and which entries of the cells (i, k) and (k, j) it
    // grew from (-1 where the triangle's side is a cut).
    struct Entry {
        std::size_t a;
        std::size_t b;
        std::size_t k;
        int left;
        int right;
    };
    struct Cell {
        int weight = -1;  // fewest pieces of the sub-polygon i..j; -1 while (i, j) is no usable cut
        std::vector<Entry> front;
    };

    Cell& cell(std::size_t i, std::size_t j) { return m_cells[i * m_n + j]; }
    const glm::dvec2& p(std::size_t i) const { return m_p[i]; }

    bool inCone(std::size_t i, std::size_t j) const {
        const glm::dvec2& prev = p((i + m_n - 1) % m_n);
        const glm::dvec2& next = p((i + 1) % m_n);
        if (side(prev, p(i), next) >= 0) {
            return side(p(i), p(j), prev) > 0 && side(p(j), p(i), next) > 0;
        }
        return !(side(p(i), p(j), next) >= 0 && side(p(j), p(i), prev) >= 0);
    }

    bool isDiagonal(std::size_t i, std::size_t j) const {
        if (!inCone(i, j) || !inCone(j, i)) {
            return false;
        }
        for (std::size_t u = 0; u < m_n; ++u) {
            const std::size_t v = (u + 1) % m_n;
            if (u == i || u == j || v == i || v == j) {
                continue;
            }
            if (segmentsMeet(p(i), p(j), p(u), p(v))) {
                return false;
            }
        }
        return true;
    }

    // Successor a1 leaves a smaller corner at i than a2.
    bool betterAtStart(std::size_t i, std::size_t a1, std::size_t a2) const {
        return cross(p(a2) - p(i), p(a1) - p(i)) > 0;
    }
    // Predecessor k1 leaves a smaller corner at j than k2.
    bool betterAtEnd(std::size_t j, std::size_t k1, std::size_t k2) const {
        return cross(p(k1) - p(j), p(k2) - p(j)) > 0;
    }

    // The triangle i, k, j may join the piece of the left sub-polygon on (i, k), the piece of the right
    // one on (k, j), or both; joining on both sides is needed where a piece has straight corners.
    void solve(std::size_t i, std::size_t j) {
        int best = std::numeric_limits<int>::max();
        std::vector<Entry> candidates;
        for (std::size_t k = i + 1; k < j; ++k) {
            const Cell& left = cell(i, k);
            const Cell& right = cell(k, j);
            if (left.weight < 0 || right.weight < 0) {
                continue;
            }
            const int base = left.weight + right.weight + 1;
            for (int l = -1; l < static_cast<int>(left.front.size()); ++l) {
                const std::size_t a = l < 0 ? k : left.front[l].a;
                const std::size_t beforeK = l < 0 ? i : left.front[l].b;
                if (side(p(i), p(a), p(j)) < 0) {
                    continue;
                }
                for (int r = -1; r < static_cast<int>(right.front.size()); ++r) {
                    const std::size_t afterK = r < 0 ? j : right.front[r].a;
                    const std::size_t b = r < 0 ? k : right.front[r].b;
                    if (side(p(k), p(afterK), p(beforeK)) < 0 || side(p(j), p(i), p(b)) < 0) {
                        continue;
                    }
                    const int count = base - (l >= 0) - (r >= 0);
                    if (count < best) {
                        best = count;
                        candidates.clear();
                    }
                    if (count == best) {
                        candidates.push_back(Entry{a, b, k, l, r});
                    }
                }
            }
        }
        if (candidates.empty()) {
            return;
        }
        Cell& c = cell(i, j);
        c.weight = best;
        for (std::size_t x = 0; x < candidates.size(); ++x) {
            bool dominated = false;
            const Entry& ex = candidates[x];
            for (std::size_t y = 0; y < candidates.size() && !dominated; ++y) {
                const Entry& ey = candidates[y];
                if (x == y) {
                    continue;
                }
                const bool noWorse = !betterAtStart(i, ex.a, ey.a) && !betterAtEnd(j, ex.b, ey.b);
                const bool strict = betterAtStart(i, ey.a, ex.a) || betterAtEnd(j, ey.b, ex.b);
                dominated = noWorse && (strict || y < x);
            }
            if (!dominated) {
                c.front.push_back(ex);
            }
        }
    }

    // The corners i, ..., j of the piece holding the cut (i, j); finished pieces go to m_closed.
    std::vector<std::size_t> chain(std::size_t i, std::size_t j, std::size_t entryIdx) {
        const Entry entry = cell(i, j).front[entryIdx];
        const std::size_t k = entry.k;
        std::vector<std::size_t> result = sideChain(i, k, entry.left);
        const std::vector<std::size_t> tail = sideChain(k, j, entry.right);
        result.insert(result.end(), tail.begin() + 1, tail.end());
        return result;
    }

    // One side of a triangle: the chain of the joined piece, or the bare cut with the sub-polygon
    // behind it closed off.
    std::vector<std::size_t> sideChain(std::size_t from, std::size_t to, int joined) {
        if (joined >= 0) {
            return chain(from, to, static_cast<std::size_t>(joined));
        }
        if (to - from >= 2) {
            m_closed.push_back(chain(from, to, 0));
        }
        return {from, to};
    }

    const std::vector<glm::dvec2>& m_p;
    std::size_t m_n;
    std::vector<Cell> m_cells;
    std::vector<std::vector<std::size_t>> m_closed;
};

}  // namespace

PolygonOrientation polygonOrientation(const std::vector<glm::dvec2>& polygon) {
    const double area = signedArea2(polygon);
    if (area > 0) {
        return PolygonOrientation::COUNTER_CLOCKWISE;
    }
    if (area < 0) {
        return PolygonOrientation::CLOCKWISE;
    }
    return PolygonOrientation::DEGENERATE;
}

bool optimalConvexPartition(const std::vector<glm::dvec2>& polygon, std::vector<std::vector<std::size_t>>& pieces) {
    pieces.clear();
    const std::size_t n = polygon.size();
    if (n < 3 || polygonOrientation(polygon) != PolygonOrientation::COUNTER_CLOCKWISE || hasZeroEdge(polygon)) {
        return false;
    }
    for (const auto& q : polygon) {
        if (!std::isfinite(q.x) || !std::isfinite(q.y)) {
            return false;
        }
    }
    if (isConvexCcw(polygon)) {
        pieces.emplace_back();
        for (std::size_t i = 0; i < n; ++i) {
            pieces.back().push_back(i);
        }
        return true;
    }
    if (n > MAX_PARTITION_CORNERS || !isSimple(polygon)) {
        return false;
    }
    Partitioner partitioner(polygon);
    if (!partitioner.run(pieces)) {
        pieces.clear();
        return false;
    }
    return true;
}

}  // namespace rg

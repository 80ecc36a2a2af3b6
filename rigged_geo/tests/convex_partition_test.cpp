/*
 * Checks rg::optimalConvexPartition against independent geometry helpers. Random polygons are
 * built from points sorted by angle around the origin and kept only if simple and
 * counter-clockwise. Each is partitioned, validated by expectValidPartition, and its piece count
 * compared with bruteMinimum, an exhaustive search over sets of diagonals. Hand-picked shapes pin
 * exact counts, including collinear corners and a thin sliver. Malformed inputs must be refused
 * with the output cleared. Both checkers rely on diagonal, which in turn uses meet and
 * insideStrict.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include <glm/common.hpp>
#include <glm/geometric.hpp>

#include "rigged_geo/convex_partition.h"

namespace {

using Poly = std::vector<glm::dvec2>;
using Pieces = std::vector<std::vector<std::size_t>>;

constexpr double PI = 3.14159265358979323846;

// Z component of the 2D cross product: positive when b lies counter-clockwise of a.
double cross(const glm::dvec2& a, const glm::dvec2& b) { return a.x * b.y - a.y * b.x; }
// Positive for a left turn a→b→c, negative for a right turn, exactly zero when collinear.
double orient(const glm::dvec2& a, const glm::dvec2& b, const glm::dvec2& c) { return cross(b - a, c - a); }

// Signed shoelace area, positive for counter-clockwise order; the unit square
// (0,0),(1,0),(1,1),(0,1) gives terms 0,1,1,0, so 0.5·2 = 1.
double area(const Poly& poly) {
    double s = 0;
    for (std::size_t i = 0; i < poly.size(); ++i) s += cross(poly[i], poly[(i + 1) % poly.size()]);
    return 0.5 * s;
}

// Closed segments meet, touching included.
bool meet(const glm::dvec2& a, const glm::dvec2& b, const glm::dvec2& c, const glm::dvec2& d) {
    // A bounding-box test; it is only consulted after an exact collinearity test, where being in
    // the box means lying on the segment.
    auto within = [](const glm::dvec2& p, const glm::dvec2& q, const glm::dvec2& r) {
        return std::min(p.x, q.x) <= r.x && r.x <= std::max(p.x, q.x) && std::min(p.y, q.y) <= r.y &&
               r.y <= std::max(p.y, q.y);
    };
    const double o1 = orient(a, b, c), o2 = orient(a, b, d), o3 = orient(c, d, a), o4 = orient(c, d, b);
    // Proper crossing: each segment's ends lie strictly on opposite sides of the other.
    if (o1 * o2 < 0 && o3 * o4 < 0) return true;
    // Touching cases: an endpoint exactly collinear with the other segment and within its box, so
    // shared ends and overlaps count as meeting.
    return (o1 == 0 && within(a, b, c)) || (o2 == 0 && within(a, b, d)) || (o3 == 0 && within(c, d, a)) ||
           (o4 == 0 && within(c, d, b));
}

// Even-odd ray cast towards +x, except that a point on any edge counts as outside.
bool insideStrict(const Poly& poly, const glm::dvec2& p) {
    bool in = false;
    for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
        // Passing p twice makes a zero-length segment, so meet reports whether p lies on this
        // edge.
        if (orient(poly[j], poly[i], p) == 0 && meet(poly[j], poly[i], p, p)) return false;
        // The half-open y test counts a vertex at the ray's height once and skips horizontal
        // edges, so the division never divides by zero.
        if ((poly[i].y > p.y) != (poly[j].y > p.y) &&
            p.x < (poly[j].x - poly[i].x) * (p.y - poly[i].y) / (poly[j].y - poly[i].y) + poly[i].x) {
            in = !in;
        }
    }
    return in;
}

// Tests every pair of edges i→i+1 and j→j+1; exact equality is used, so near-touching polygons
// pass.
bool simple(const Poly& poly) {
    const std::size_t n = poly.size();
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const bool adjacent = j == i + 1 || (i == 0 && j == n - 1);
            const glm::dvec2 &a = poly[i], &b = poly[(i + 1) % n], &c = poly[j], &d = poly[(j + 1) % n];
            // A repeated vertex anywhere makes the polygon non-simple.
            if (a == c) return false;
            // Edges that share no vertex must not even touch.
            if (!adjacent && meet(a, b, c, d)) return false;
            // Consecutive edges share b; a collinear fold-back such as (0,0),(1,0),(0.5,0) has
            // orient 0 and dot((1,0),(-0.5,0)) < 0.
            if (adjacent && j == i + 1 && orient(a, b, d) == 0 && glm::dot(b - a, d - b) < 0) return false;
            // The wrap-around pair: the last edge c→a and the first edge a→b share a.
            if (adjacent && j != i + 1 && orient(c, a, b) == 0 && glm::dot(a - c, b - a) < 0) return false;
        }
    }
    return true;
}

// A diagonal as a segment whose midpoint is inside and which meets the boundary only at its ends.
bool diagonal(const Poly& poly, std::size_t i, std::size_t j) {
    const std::size_t n = poly.size();
    // Neighbouring vertices form an edge, not a diagonal.
    if ((i + 1) % n == j || (j + 1) % n == i) return false;
    for (std::size_t u = 0; u < n; ++u) {
        const std::size_t v = (u + 1) % n;
        // Edges incident to i or j share an end with the candidate; any contact there is handled
        // by the vertex test below.
        if (u == i || u == j || v == i || v == j) continue;
        if (meet(poly[i], poly[j], poly[u], poly[v])) return false;
    }
    for (std::size_t u = 0; u < n; ++u) {
        // Any other vertex lying on the segment, e.g. a collinear corner it passes through,
        // disqualifies it.
        if (u != i && u != j && orient(poly[i], poly[j], poly[u]) == 0 && meet(poly[i], poly[j], poly[u], poly[u]))
            return false;
    }
    // Midpoint strictly inside rules out segments running outside, such as across the notch of an
    // L.
    return insideStrict(poly, (poly[i] + poly[j]) * 0.5);
}

// Fewest pieces by trying every set of non-crossing diagonals, smallest sets first: the pieces are
// convex when no corner is split into a part wider than a half turn.
std::size_t bruteMinimum(const Poly& poly) {
    const std::size_t n = poly.size();
    std::vector<std::pair<std::size_t, std::size_t>> diags;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 2; j < n; ++j)
            if (diagonal(poly, i, j)) diags.emplace_back(i, j);
    // At each corner, angles are measured counter-clockwise from the outgoing edge. The incoming
    // neighbour sits at the interior angle, and chosen diagonals fall between. The sorted gaps are
    // the corner angles of the pieces meeting there.
    auto convexCorners = [&](const std::vector<std::size_t>& chosen) {
        for (std::size_t v = 0; v < n; ++v) {
            const glm::dvec2 e0 = poly[(v + 1) % n] - poly[v];
            auto angle = [&](const glm::dvec2& d) {
                double a = std::atan2(cross(e0, d), glm::dot(e0, d));
                // Maps atan2's (-π, π] onto [0, 2π).
                return a < 0 ? a + 2 * PI : a;
            };
            std::vector<double> angles{0.0, angle(poly[(v + n - 1) % n] - poly[v])};
            for (std::size_t c : chosen) {
                if (diags[c].first == v) angles.push_back(angle(poly[diags[c].second] - poly[v]));
                if (diags[c].second == v) angles.push_back(angle(poly[diags[c].first] - poly[v]));
            }
            std::sort(angles.begin(), angles.end());
            for (std::size_t t = 0; t + 1 < angles.size(); ++t)
                if (angles[t + 1] - angles[t] > PI + 1e-12) return false;
        }
        return true;
    };
    std::vector<std::size_t> chosen;
    // Depth-first choice of exactly `left` diagonals with rising indices from `from`, so each set
    // is tried once.
    std::function<bool(std::size_t, std::size_t)> search = [&](std::size_t from, std::size_t left) {
        if (left == 0) return convexCorners(chosen);
        for (std::size_t c = from; c < diags.size(); ++c) {
            bool crossing = false;
            for (std::size_t o : chosen) {
                const auto &d = diags[c], &e = diags[o];
                // Diagonals sharing an endpoint would always "meet" there, so they are not tested
                // for crossing.
                if (d.first == e.first || d.first == e.second || d.second == e.first || d.second == e.second) continue;
                crossing = crossing || meet(poly[d.first], poly[d.second], poly[e.first], poly[e.second]);
            }
            if (crossing) continue;
            chosen.push_back(c);
            if (search(c + 1, left - 1)) return true;
            // Backtrack and try the next diagonal in this slot.
            chosen.pop_back();
        }
        return false;
    };
    // s non-crossing diagonals cut the polygon into s+1 pieces, so the first s that works is the
    // minimum. For the L shape, s = 0 fails at the reflex corner (1,1) and s = 1 succeeds, giving
    // 2.
    for (std::size_t s = 0; s <= n; ++s)
        if (search(0, s)) return s + 1;
    return 0;
}

// The pieces tile the polygon: convex, counter-clockwise, boundary edges used once, cuts used once
// each way along true diagonals, and the areas add up.
void expectValidPartition(const Poly& poly, const Pieces& pieces) {
    const std::size_t n = poly.size();
    // Counts each piece edge as an ordered pair of polygon indices.
    std::map<std::pair<std::size_t, std::size_t>, int> directed;
    double total = 0;
    for (const auto& piece : pieces) {
        ASSERT_GE(piece.size(), 3u);
        Poly corners;
        for (std::size_t idx : piece) {
            ASSERT_LT(idx, n);
            corners.push_back(poly[idx]);
        }
        EXPECT_GT(area(corners), 0.0);
        total += area(corners);
        for (std::size_t t = 0; t < piece.size(); ++t) {
            const std::size_t a = piece[t], b = piece[(t + 1) % piece.size()], c = piece[(t + 2) % piece.size()];
            // Tolerance admits straight corners made by collinear points.
            EXPECT_GE(orient(poly[a], poly[b], poly[c]), -1e-12) << "reflex corner " << b;
            ++directed[{a, b}];
        }
    }
    EXPECT_NEAR(total, area(poly), 1e-9);
    for (const auto& [edge, count] : directed) {
        EXPECT_EQ(count, 1);
        // In counter-clockwise input, boundary edges run i→i+1; a reversed boundary edge falls
        // through to the diagonal check and fails it.
        const bool boundary = (edge.first + 1) % n == edge.second;
        if (!boundary) {
            EXPECT_TRUE(diagonal(poly, edge.first, edge.second)) << edge.first << "-" << edge.second;
            // Every cut must appear once in each direction, once in each of the two pieces it
            // separates.
            EXPECT_EQ((directed.count({edge.second, edge.first})), 1u);
        }
    }
    // Every polygon edge is covered exactly once in its own direction.
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(directed.count({i, (i + 1) % n}), 1u) << "edge " << i;
}

TEST(ConvexPartition, MatchesBruteForceMinimumOnRandomSimplePolygons) {
    // A fixed seed keeps trials and failure messages reproducible.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int checked = 0;
    for (int trial = 0; trial < 600 && checked < 300; ++trial) {
        // n cycles through 4..9, keeping the exhaustive search small.
        const std::size_t n = 4 + trial % 6;
        std::vector<double> angles(n);
        for (auto& a : angles) a = unit(rng) * 2 * PI;
        std::sort(angles.begin(), angles.end());
        const bool snapped = trial % 3 == 0;  // a coarse grid makes collinear corners and straight angles
        Poly poly;
        for (double a : angles) {
            const double r = 0.15 + 0.85 * unit(rng);
            glm::dvec2 p(r * std::cos(a), r * std::sin(a));
            // Rounding to quarter units.
            if (snapped) p = glm::round(p * 4.0) / 4.0;
            poly.push_back(p);
        }
        // Snapping can produce clockwise, flat or self-touching polygons; these are skipped and
        // not counted.
        if (area(poly) <= 0 || !simple(poly)) continue;
        ++checked;
        Pieces pieces;
        ASSERT_TRUE(rg::optimalConvexPartition(poly, pieces)) << "trial " << trial;
        expectValidPartition(poly, pieces);
        EXPECT_EQ(pieces.size(), bruteMinimum(poly)) << "trial " << trial;
        if (HasFailure()) break;
    }
    // At least 200 of the up to 600 trials must pass the filter for the comparison to mean
    // anything.
    EXPECT_GE(checked, 200);
}

Poly lShape() { return {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}; }

TEST(ConvexPartition, KnownShapes) {
    struct Case {
        const char* name;
        Poly poly;
        std::size_t pieces;
    };
    const std::vector<Case> cases{
        {"square", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 1},
        {"square with straight corners", {{0, 0}, {0.5, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0.5}}, 1},
        {"L", lShape(), 2},
        {"comb", {{0, 0}, {5, 0}, {5, 2}, {4, 2}, {4, 1}, {3, 1}, {3, 2}, {2, 2}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, 4},
        {"thin sliver", {{0, 0}, {1000, 0}, {1000, 1e-3}, {500, 5e-4}, {0, 1e-3}}, 2},
        {"arrow", {{0, 0}, {2, 1}, {0, 2}, {1, 1}}, 2},
    };
    for (const auto& c : cases) {
        // Labels any failure below with the case name.
        SCOPED_TRACE(c.name);
        Pieces pieces;
        ASSERT_TRUE(rg::optimalConvexPartition(c.poly, pieces));
        EXPECT_EQ(pieces.size(), c.pieces);
        expectValidPartition(c.poly, pieces);
    }
}

TEST(ConvexPartition, RefusesWhatItCannotPartition) {
    Poly clockwise = lShape();
    std::reverse(clockwise.begin(), clockwise.end());
    const Poly crossed{{0, 0}, {2, 0}, {2, 2}, {1, -1}, {0, 2}};
    // Empty, two points, clockwise, a collinear fold-back, self-crossing, a repeated vertex and a
    // NaN coordinate.
    const std::vector<Poly> refused{
        {},
        {{0, 0}, {1, 0}},
        clockwise,
        {{0, 0}, {1, 0}, {2, 0}, {1, 0}},
        crossed,
        {{0, 0}, {1, 0}, {1, 0}, {1, 1}},
        {{0, 0}, {1, 0}, {std::nan(""), 0.5}, {1, 1}, {0, 1}},
    };
    for (std::size_t i = 0; i < refused.size(); ++i) {
        // Pre-filled so the check below shows refusal clears the output.
        Pieces pieces{{1, 2, 3}};
        EXPECT_FALSE(rg::optimalConvexPartition(refused[i], pieces)) << i;
        EXPECT_TRUE(pieces.empty()) << i;
    }
    EXPECT_EQ(rg::polygonOrientation(clockwise), rg::PolygonOrientation::CLOCKWISE);
    EXPECT_EQ(rg::polygonOrientation({{0, 0}, {1, 1}, {2, 2}, {3, 3}}), rg::PolygonOrientation::DEGENERATE);
}

TEST(ConvexPartition, LargeConcaveFaceStaysFast) {
    // A star of 120 corners: every other corner reflex.
    Poly star;
    for (int i = 0; i < 120; ++i) {
        // Odd i get radius 0.5, the inner corners.
        const double a = 2 * PI * i / 120, r = i % 2 ? 0.5 : 1.0;
        star.emplace_back(r * std::cos(a), r * std::sin(a));
    }
    Pieces pieces;
    ASSERT_TRUE(rg::optimalConvexPartition(star, pieces));
    expectValidPartition(star, pieces);
}

}  // namespace

/*
 * Estimates how densely a geometry's edges cover the image. calcDensity projects every point of
 * each mesh once, walks each face as a closed polygon and hands each edge to processLine.
 * processLine clips and rasterises the edge with Bresenham steps. processPoint folds each sample
 * into the record of its row, and processResults turns all rows into one ratio.
 */
#include "geo_processing/render/wireframe_density.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "rigged_geo/geo.h"
#include "rigged_geo/render/clipping.h"

namespace cn::render {

namespace {

bool finite(const glm::vec3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

}  // namespace

double WireframeDensityCalculator::calcDensity(const boost::shared_ptr<rg::Geo>& geo, const glm::mat4& matrix,
                                               const math::AABBox<int>& box) const {
    if (!geo) {
        return 0.0;
    }
    // One row per image line; std::max turns a box with maxY below minY into no rows, so every
    // sample is dropped and the result is 0.
    std::vector<Row> rows(static_cast<size_t>(std::max(box.maxY - box.minY, 0)));
    // Without a projective part the divide by w can be skipped.
    const bool affine = math::detail::noProjectionTransformation(matrix);
    std::vector<glm::vec3> projected;
    for (size_t m = 0; m < geo->meshesCount(); ++m) {
        const rg::Mesh& mesh = geo->mesh(m);
        // Reused across meshes; face indices are local to each mesh.
        projected.resize(mesh.pointsCount());
        for (size_t i = 0; i < mesh.pointsCount(); ++i) {
            projected[i] =
                affine ? math::transformNoDiv(mesh.point(i), matrix) : math::transform(mesh.point(i), matrix);
        }
        const std::vector<std::uint32_t>& indices = mesh.facePoints();
        const std::vector<size_t>& offsets = mesh.faceOffsets();
        for (size_t f = 0; f < offsets.size(); ++f) {
            const size_t begin = offsets[f];
            // The last face runs to the end of the index array.
            const size_t end = f + 1 < offsets.size() ? offsets[f + 1] : indices.size();
            const size_t n = end - begin;
            for (size_t k = 0; k < n; ++k) {
                const std::uint32_t a = indices[begin + k];
                // Wrapping to the first corner closes the polygon; a one-point face yields one
                // zero-length edge from the point to itself.
                const std::uint32_t b = indices[begin + (k + 1) % n];
                // Indices past the mesh's points are skipped instead of read.
                if (a < projected.size() && b < projected.size()) {
                    processLine(box, projected[a], projected[b], rows);
                }
            }
        }
    }
    return processResults(rows) * 0.5;
}

void WireframeDensityCalculator::processLine(const math::AABBox<int>& box, glm::vec3 a, glm::vec3 b,
                                             std::vector<Row>& rows) const {
    if (!clipLine(createClippingBox(box), a, b)) {
        return;
    }
    // A clipped segment lies in the box; one with a NaN coordinate passes the clip untouched.
    if (!finite(a) || !finite(b)) {
        return;
    }
    int x0 = static_cast<int>(std::round(a.x));
    int y0 = static_cast<int>(std::round(a.y));
    int x1 = static_cast<int>(std::round(b.x));
    int y1 = static_cast<int>(std::round(b.y));

    // Stepping along the longer axis gives one sample per pixel along it, so a segment yields
    // max(|dx|, |dy|) + 1 samples.
    const bool steep = std::abs(x1 - x0) < std::abs(y1 - y0);
    if (steep) {
        std::swap(x0, y0);
        std::swap(x1, y1);
    }
    // From here x is the major coordinate.
    if (x0 > x1) {
        std::swap(x0, x1);
        std::swap(y0, y1);
    }
    const int length = x1 - x0;
    const int delta = std::abs(y1 - y0);
    const int step = y0 < y1 ? 1 : -1;
    // Starting the error at half the length rounds the minor coordinate to the nearest pixel.
    // Example: length 10 and delta 3 move the minor coordinate at major offsets 2, 6 and 9, ending
    // on y1.
    int error = length / 2;
    int m = y0;
    for (int major = x0; major <= x1; ++major) {
        if (steep) {
            processPoint(box, m, major, rows);
        } else {
            processPoint(box, major, m, rows);
        }
        error -= delta;
        if (error < 0) {
            error += length;
            m += step;
        }
    }
}

void WireframeDensityCalculator::processPoint(const math::AABBox<int>& box, int x, int y,
                                              std::vector<Row>& rows) const {
    // The box's minimum corner is taken as (0, 0), as calcDensity's contract states; samples
    // outside it or past the rows handed in are dropped.
    if (x < 0 || x >= box.maxX || y < 0 || y >= box.maxY || static_cast<size_t>(y) >= rows.size()) {
        return;
    }
    Row& row = rows[static_cast<size_t>(y)];
    row.minX = std::min(row.minX, x);
    row.maxX = std::max(row.maxX, x);
    ++row.count;
}

double WireframeDensityCalculator::processResults(const std::vector<Row>& rows) const {
    // 64-bit sums keep the totals of many wide rows from overflowing int.
    long long span = 0;
    long long samples = 0;
    for (const Row& row : rows) {
        if (row.maxX >= row.minX) {
            // A row counts its whole extent from leftmost to rightmost sample, gaps included:
            // samples at x 0 and 9 give a span of 10 with count 2.
            span += static_cast<long long>(row.maxX) - row.minX + 1;
            samples += row.count;
        }
    }
    return span > 0 ? static_cast<double>(samples) / static_cast<double>(span) : 0.0;
}

}  // namespace cn::render

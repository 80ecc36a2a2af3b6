#pragma once

#include <climits>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "math/geometry.h"

namespace rg {
class Geo;
}

namespace cn::render {

// How densely a geometry's edges cover the image when drawn as a one-pixel wireframe: the average
// number of line samples per covered pixel, counted per row without an image-sized buffer.
class WireframeDensityCalculator {
public:
    // Samples of one image row; maxX < minX means the row has none.
    struct Row {
        int minX = INT_MAX;
        int maxX = INT_MIN;
        int count = 0;  // a pixel sampled twice counts twice
    };

    // matrix: object coordinates to image pixels (projection * view * model, y up). box: the whole
    // image, minimum corner (0, 0). Edges shared by two faces are drawn twice, hence the halving.
    // A null geometry gives 0. The geometry comes as a shared pointer so that a pool task keeps it
    // alive while it runs.
    double calcDensity(const boost::shared_ptr<rg::Geo>& geo, const glm::mat4& matrix,
                       const math::AABBox<int>& box) const;

    // Clips the segment to the image (depth in [-1, 1]) and samples it with integer Bresenham steps.
    void processLine(const math::AABBox<int>& box, glm::vec3 a, glm::vec3 b, std::vector<Row>& rows) const;

    // Counts the sample when it lies inside the box and on one of the rows.
    void processPoint(const math::AABBox<int>& box, int x, int y, std::vector<Row>& rows) const;

    // Samples per covered pixel over the rows that have samples; 0 when none has.
    double processResults(const std::vector<Row>& rows) const;
};

}  // namespace cn::render

/*
 * Plain batch filing: binBatch runs the shared binBatchWith steps with NarrowRowSpans, four rows
 * of spans per group.
 */
#include "rigged_geo/render/band_filing.h"

#include "rigged_geo/render/band_filing_steps.h"

namespace cn::render::detail {

void binBatch(Run& run, const BandLayout& layout, const PreparedTriangle* triangles, std::size_t count) {
    binBatchWith(run, layout, triangles, count, NarrowRowSpans());
}

}  // namespace cn::render::detail

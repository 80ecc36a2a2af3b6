#pragma once

#include <cstddef>

#include <glm/vec3.hpp>

#include "rigged_geo/render/band_records.h"
#include "rigged_geo/render/triangle_setup.h"

// Band filing: prepared triangles into the records of every band of rows they reach, in face order, as their
// cells, their spans or their corners.
namespace cn::render::detail {

struct SetAside;

// What the wide set-up reads besides its batch: the bands, the projections of the mesh being set up and, for
// the triangles it sets aside, the tile row of every raster row and which side goes aside (the triangles
// facing the view, rather than the others).
struct WideSetUp {
    BandLayout layout;
    const glm::vec3* projected;
    const int* tileRowOf;
    bool asideFacing;
};

// Files count triangles, at most SET_UP_BATCH, in face order under every band of rows each reaches; a triangle
// whose rows hold no cell centre is dropped.
void binBatch(Run& run, const BandLayout& layout, const PreparedTriangle* triangles, std::size_t count);
// The same with eight rows of spans at a time. Only where the processor has AVX2.
void binBatchWide(Run& run, const BandLayout& layout, const PreparedTriangle* triangles, std::size_t count);

// Sets up and files the faces a batch holds, if any, in face order, eight triangles side by side: with the same
// records as prepareReadyTriangle and binBatch make; empties the batch. With hidden, kept triangles of the side
// set aside go there instead. Only where the processor has AVX2.
void fileFaceBatch(Run& run, FaceBatch& batch, const WideSetUp& setUp, bool skipBackFaces, SetAside* hidden);

}  // namespace cn::render::detail

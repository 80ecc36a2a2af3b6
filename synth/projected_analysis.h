#pragma once

// Analysis files written from exactly projected surface points rather than from the optical flow of
// rendered frames: they isolate the tracking engine from the analysis, and they cost nothing to make
// at any image size.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>

#include "rigged_geo/geo.h"

namespace synth {

// Deterministic surface points spread over every face (fan triangles of each face, random weights).
std::vector<rg::SurfacePoint> sampleSurface(const rg::Geo& geo, std::size_t perFace, unsigned seed);

// A frame's geometry as posed there (model coordinates), its model matrix, the view and the projection
// to pixels (y up).
struct FrameView {
    const rg::Geo* geo;
    glm::mat4 model;
    glm::mat4 view;
    glm::mat4 projection;
};

// Writes an analysis file of frames first..last: each pass records the samples seen at each frame
// (front-facing, not hidden, inside the image), forward ids 1 + i, backward ids 1000001 + i. Rows are
// stored top row first as the analysis file has them. The samples must lie on the faces of the
// geometry's fan triangles, as sampleSurface makes them. Throws std::runtime_error when the file cannot
// be written.
void writeProjectedAnalysis(const std::string& path, int width, int height, int first, int last,
                            const std::vector<rg::SurfacePoint>& samples,
                            const std::function<FrameView(int)>& frameView);

}  // namespace synth

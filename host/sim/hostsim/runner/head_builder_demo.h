#pragma once

// zp_host demo head-builder: photos of a synthetic head of known shape at known poses (one photo a
// frame), read as a plate through a camera, and the head builder; on every photo the head is
// centred and twelve pins are pressed on the face where the builder shows it and dragged to where
// the photo has it, each in a view zoomed in on the gesture, the builder solving the shape and the
// pose at each release. The head fills five eighths of the photo's height, or on a photo too narrow
// for that, eight tenths of its width at its widest; where the head is larger than on a 640x480 photo
// the rigidity is the one the automatic rigidity gives there, else the automatic one. Prints per photo
// the distance of the pinned points from their true places (pixels) and the rotation off the true
// one (degrees), and the shape arguments against the true ones; with an output folder writes the
// photos, the saved script, the exported nodes and the viewer at the last photo. Exit status 1 when
// the pinned points are off by more than 0.5 px on average, or a step failed.

#include <iosfwd>

#include "hostsim/runner/command_line.h"

namespace hostsim {
namespace runner {

int runHeadBuilderDemo(const DemoOptions& options, std::ostream& out, std::ostream& err);

}  // namespace runner
}  // namespace hostsim

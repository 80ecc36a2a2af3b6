#pragma once

// zp_host demo: a session built in code and played as a user plays it, printing what it does and
// how the result compares with the truth the session was built from.
//
// "track-cube": a plate of a textured box turning in front of a camera, the box's geometry and the
// object tracker; the clip is analysed, the first frame posed with pins dragged in the viewer,
// tracked to the end, the last frame posed with pins and the track refined between the two. Prints
// per frame the distance of the box's corners from their true places (pixels) and the rotation off
// the true one (degrees); with an output folder writes the saved script, the exported nodes and the
// viewer at the last frame. Exit status 1 when the refined track is off by more than 0.5 px on
// average, or a step failed.
//
// "head-builder": photos of a synthetic head of known shape at known poses (head_builder_demo.h).

#include <functional>
#include <iosfwd>

#include "DDImage/Vector2.h"
#include "hostsim/runner/command_line.h"

namespace hostsim {

class Viewer;

namespace runner {

constexpr double DEMO_MEAN_ERROR_LIMIT_PX = 0.5;

// The track-cube plate: a box of these half sizes, filmed through a 30.72 mm lens on a 24.576 mm back
// (on a 4:3 frame or a narrower one; trackCubeFocalMm).
constexpr double TRACK_CUBE_BOX_HALF[3] = {0.8, 0.6, 0.45};
constexpr double TRACK_CUBE_FOCAL_MM = 30.72;
constexpr double TRACK_CUBE_APERTURE_MM = 24.576;

// The box's translate and rotate (degrees) at frame (1 to frames) of a clip of that length. The box
// drifts towards the camera and turns about all three axes, a step a frame up to 40 frames and by
// the same total over any longer clip, so that it never leaves the view.
struct BoxMotion {
    double translate[3];
    double rotate[3];
};
BoxMotion trackCubeMotion(int frame, int frames);

// The track-cube camera's focal length in millimetres for frames of that size. The lens frames the
// box on the width of a 4:3 frame or a narrower one (TRACK_CUBE_FOCAL_MM); a frame wider than 4:3 is
// framed by its height, as the 4:3 frame of that height is, through a shorter lens, so that the box
// stays inside a wide, short plate.
double trackCubeFocalMm(int width, int height);
// The same in pixels.
double trackCubeFocalPx(int width, int height);

// The track-cube plate's samples per pixel along each axis for frames of that size: enough that the
// texture's detail is averaged over each pixel's area, as a camera integrates it, rather than picked
// at one point per pixel, which on a small frame shows a different texel as the box moves a fraction
// of a pixel (from 1 at large sizes up to the renderer's limit).
int trackCubePlateSamples(int width, int height);

// One pin the track-cube demo dragged: pressed at from and released at to (image pixels), reported at
// fromWindow and toWindow in the viewer's window, where the demo made sure they lie inside it.
struct PinGesture {
    DD::Image::Vector2 from, to, fromWindow, toWindow;
};

// Shown each pin gesture right after its release, with the viewer it was made in, still in that view.
using PinGestureSeen = std::function<void(const Viewer& viewer, const PinGesture& gesture)>;

int runDemo(const DemoOptions& options, std::ostream& out, std::ostream& err, const PinGestureSeen& seen = {});

}  // namespace runner
}  // namespace hostsim

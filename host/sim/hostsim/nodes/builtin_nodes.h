#pragma once

// The host's own nodes that export and import flows create and read: Camera, Axis, TransformGeo
// and Tracker. Their knob sets are ours.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "DDImage/Matrix4.h"

namespace DD {
namespace Image {
class Node;
}  // namespace Image
}  // namespace DD

namespace hostsim {
namespace nodes {

// Registers the classes once per process; the session calls it.
void registerBuiltinNodes();
void registerSyntheticPlate();
void registerFileReaders();

// The file of a sequence at a frame: a run of '#' or one "%0Nd" in the file's name (after the last
// '/') becomes the frame number; a name without either is the path itself, whatever its folders hold.
std::string framePath(const std::string& pattern, int frame);

// T * Rz * Ry * Rx * S from "translate", "rotate" (degrees) and "scaling", then TransformGeo's
// "matrix" on the right; the identity for a node without them.
DD::Image::Matrix4 transformAt(const DD::Image::Node& node, double t);

// A Camera's focal length and horizontal aperture in millimetres at t.
double cameraFocalAt(const DD::Image::Node& node, double t);
double cameraApertureAt(const DD::Image::Node& node, double t);

// Tracks of a Tracker: the table "tracks" with columns "name", "enable", "track_x", "track_y".
struct Track {
    std::string name;
    bool enabled = true;
    std::map<double, std::pair<double, double>> positions;  // frame -> (x, y), frames keyed in x
};
std::vector<Track> trackerTracks(const DD::Image::Node& node);
// Appends a track with positions keyed at their frames (inside a user action).
void addTrack(DD::Image::Node& node, const Track& track);

}  // namespace nodes
}  // namespace hostsim

#pragma once

// The output geometry of the nodes that pose their input geometry (the pin node and the object
// tracker): the input's objects, with its topology and other attributes, at the posed points.

namespace DD {
namespace Image {
class GeoOp;
class GeometryList;
class Scene;
}  // namespace Image
}  // namespace DD

class Armapose;

namespace node_geometry {

// Fills list with input's geometry (none when input is null), then overwrites its points, point
// normals and UVs with armapose's posed geometry at frame t and every object's matrix with the
// global transform there.
void writePosedGeometry(DD::Image::GeoOp* input, Armapose& armapose, double t, DD::Image::Scene& scene,
                        DD::Image::GeometryList& list);

}  // namespace node_geometry

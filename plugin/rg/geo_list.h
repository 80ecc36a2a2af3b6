#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>

#include "rigged_geo/geo.h"
#include "rigged_geo/rigged/bone.h"
#include "rigged_geo/rigged/geo_node.h"
#include "rigged_geo/rigged/rigged_geo.h"

namespace DD {
namespace Image {
class GeometryList;
class GeoInfo;
}  // namespace Image
}  // namespace DD

// Rigged geometry carried in host geometry lists: one polygon object per mesh, then one
// attribute-only object per bone, then one for the scene node tree.
namespace rg {

extern const char* const BONE_NAME_ATTRIB;
extern const char* const LOCAL_TRANSFORM_ATTRIB;
extern const char* const OFFSETS_ATTRIB;
extern const char* const AF_W_ATTRIB;
extern const char* const AF_M_ATTRIB;
extern const char* const AF_P_ATTRIB;
extern const char* const NODE_NAMES_ATTRIB;
extern const char* const NODE_TRANSFORMS_ATTRIB;
extern const char* const NODE_PARENTS_ATTRIB;

// Host attribute group of an attribute kind and back: per point <-> points (2), per corner <->
// vertices (1). A kind without attribute maps to -1, a group without kind to NOT_PRESENTED.
int attributeType(AttributeType kind);
AttributeType attributeType(int group);

std::size_t calcNodesCount(const GeoNode& root);

void writeRiggedGeo(DD::Image::GeometryList& list, const RiggedGeo& rigged, const Geo& geo);
// mask: the host's rebuild bits (`cn::compat::REBUILD_PRIMITIVES`, `REBUILD_POINTS`, `REBUILD_ATTRIBUTES`).
void writeGeo(DD::Image::GeometryList& list, const Geo& geo, unsigned mask);
void appendPointsAndFaces(DD::Image::GeometryList& list, const Geo& geo);
void appendAttributes(DD::Image::GeometryList& list, const Geo& geo);
void appendBonesInformation(DD::Image::GeometryList& list, const RiggedGeo& rigged);
void appendNodesTree(DD::Image::GeometryList& list, const GeoNode& root);

// In-place rewrites of a list whose object i holds mesh i. Objects or attributes smaller than their
// mesh, and meshes without an object, are left as they are.
void rewritePoints(const Geo& geo, DD::Image::GeometryList& list);
void rewritePBNormals(const Geo& geo, DD::Image::GeometryList& list);
void rewritePBUvs(const Geo& geo, DD::Image::GeometryList& list);
void rewriteGlobalTransforms(const glm::mat4& m, DD::Image::GeometryList& list);

// Reads any geometry list back. When every mesh object carries the same matrix it becomes
// globalTransform (identity without meshes) and the meshes stay in object space; otherwise each mesh
// is moved by its own matrix and globalTransform is left alone. Objects that break the layout (a bone
// or node-tree object with missing, short or out-of-range attributes, a node tree that is not a tree,
// faces naming missing points, attributes of the wrong size) are skipped, each with a line in
// `problems` for the node to show as a warning.
void parseGeometryList(const DD::Image::GeometryList& list, bool splitFaces, RiggedGeo& out, glm::mat4& globalTransform,
                       std::vector<std::string>* problems = nullptr);

}  // namespace rg

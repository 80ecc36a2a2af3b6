#pragma once

#include <string>
#include <vector>

#include "rigged_geo/rigged/rigged_geo.h"
#include "scene_loader/animation.h"
#include "utils/base_exception.h"

struct aiScene;

namespace ald {

// A scene whose data contradicts itself (an index beyond its array, a missing array). Scenes that
// went through the importer's validation never raise it.
class SceneParseException : public utils::BaseException {
public:
    using utils::BaseException::BaseException;
};

// The rigged geometry of an imported scene: scene mesh i becomes mesh i of the geometry; skinned
// meshes stay in their bind space, meshes without bones are moved into scene space by the global
// transform of the first node (depth first) that holds them; the node tree is kept, then simplified.
// Throws SceneParseException for a null or inconsistent scene, or one with a point that is not finite
// (the message names the mesh).
rg::RiggedGeo parceScene(const aiScene* scene);

// The scene's animations mapped onto geo's bones; channels of nodes that are not bones are skipped.
// Key times become host frame numbers at 24 frames per second counted from frame 1.
std::vector<rg::Animation> parseAnimations(const aiScene* scene, const rg::RiggedGeo& geo);

// Frame number of a key time: 1 + 24 / ticksPerSecond * time. An unknown rate (0, negative or not
// finite) counts as one tick per second.
double keyFrame(double ticksPerSecond, double time);

}  // namespace ald

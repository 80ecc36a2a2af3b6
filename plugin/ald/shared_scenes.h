#pragma once

// Rigged scenes read from files, shared by every operator that asks for the same file. The host
// makes an operator of a node per frame it evaluates; each one reading and parsing the file again
// made a long model cost seconds and hundreds of megabytes per hundred frames.

#include <memory>
#include <string>
#include <vector>

#include "rigged_geo/rigged/rigged_geo.h"
#include "scene_loader/animation.h"

namespace ald {

struct LoadedScene {
    rg::RiggedGeo geo;
    std::vector<rg::Animation> animations;
};

// The scene of the file at path. A file read before is read again only when forced or when its
// size or modification time changed; otherwise every caller gets the same scene. Null when the
// file cannot be read, with the loader's text in error. UI thread only, like every operator call.
std::shared_ptr<const LoadedScene> loadSharedScene(const std::string& path, bool force, std::string& error);

}  // namespace ald

#pragma once

#include <cstddef>

#include "rigged_geo/rigged/rigged_geo.h"

namespace synth {

// A tube of the given radius along x from 0 to bones - 1, bone b at x = b in a chain (each bone's
// parent is the bone before it, with a joint node half way between them), skinning sections rings of
// `around` points each: a ring is blended between its two nearest bones. Quads wound counter-clockwise
// seen from outside; point s * around + a is ring s, angle index a.
rg::RiggedGeo makeBoneChainTube(std::size_t bones, std::size_t sections, std::size_t around, float radius = 1.0f);

}  // namespace synth

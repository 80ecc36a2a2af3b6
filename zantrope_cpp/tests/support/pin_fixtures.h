/*
 * Builds SurfacePoint and Pin values from plain numbers for tests, and compares them member by
 * member: barycentric weights, point indices, image position and the enabled flag.
 */
#pragma once

#include <glm/vec2.hpp>

#include "zantrope_cpp/pin.h"

namespace zp::testing {

inline SurfacePoint surfacePoint(float w0, float w1, float w2, unsigned i0, unsigned i1, unsigned i2) {
    SurfacePoint sp;
    sp.barycentric = {w0, w1, w2};
    sp.pointIdx = {i0, i1, i2};
    return sp;
}

// The pin of the documented examples: points 10, 11, 12 weighted 0.25, 0.25, 0.5, at (320, 240).
inline SurfacePoint exampleSurfacePoint() { return surfacePoint(0.25f, 0.25f, 0.5f, 10, 11, 12); }
inline Pin examplePin() { return Pin({320.0f, 240.0f}, exampleSurfacePoint(), true); }

// Floats compare exactly, so a value that changed even in its last bit through a round trip counts
// as different.
inline bool sameSurfacePoint(const SurfacePoint& a, const SurfacePoint& b) {
    return a.barycentric == b.barycentric && a.pointIdx == b.pointIdx;
}

inline bool samePin(const Pin& a, const Pin& b) {
    return a.imgPos() == b.imgPos() && sameSurfacePoint(a.surfacePoint(), b.surfacePoint()) &&
           a.enabled() == b.enabled();
}

}  // namespace zp::testing

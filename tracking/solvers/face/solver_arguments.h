#pragma once

#include <cstddef>
#include <vector>

#include "tracking/solvers/face/key_frame_matchings.h"

namespace mw::solver {

// The input of one face fit.
//
// Parameter layout of the fit (K keyframes, A model arguments): six pose parameters per keyframe
// (rotation in entries 6k .. 6k + 2, translation in 6k + 3 .. 6k + 5), then the A raw (not yet
// activated) arguments from 6K, then the focal length in pixels when it is estimated. The rotation is
// a rotation vector unless one or two rotation flags are fixed; then it is the Euler angles x, y, z
// (R = Rz * Ry * Rx), the only form in which single angles can be held.
struct SolverArguments {
    std::vector<KeyFrameMatchings> keyFrames;
    // The keyframe whose projection gives the starting focal length and whose view the pose
    // smoothing measures in.
    std::size_t focalKeyFrameIndex = 0;
    // Up to six flags: rotation 0, 1, 2, translation x, y, z; missing ones are free. A set flag keeps
    // that pose parameter of every keyframe at its start.
    std::vector<bool> fixedDoF;
    bool estimateFocalLength = false;
    // With estimateFocalLength, only keyframe focalKeyFrameIndex is projected with the estimated focal
    // length; the others keep their own projections.
    bool focalLengthOnlyForFocalKeyFrame = false;
};

}  // namespace mw::solver

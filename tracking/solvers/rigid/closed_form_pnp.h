#pragma once

#include <optional>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>

#include "rigged_geo/scene/mvp.h"
#include "tracking/solvers/rigid/point_pair.h"

// Poses that need no iteration of their own. Each takes the current pose and camera as an Mvp and
// returns a new model matrix; view and projection stay as they are. When the configuration is
// degenerate (a viewing ray parallel to the image plane, coincident points, too few pairs) the
// starting model matrix is returned unchanged, or, from the try forms, no pose at all.
namespace cn::pnp {

// Moves the object parallel to the image plane so that the pair fits exactly; the rotation and
// the camera-space depth of the pair's point stay.
glm::mat4 solveP1P(const PointPair& pair, const scene::Mvp& mvp);

// Turns the object about the camera ray through the better-fitting pair's current point and
// slides it along that ray so that the other pair fits. The better-fitting pair keeps its current
// image position. A needed turn beyond a quarter turn is not reached: the turn taken is the
// angle within a quarter turn that has the same sine.
glm::mat4 solveP2P(PointPair first, PointPair second, const scene::Mvp& mvp);

// Whole pose from four or more pairs: OpenCV's EPnP and its SQPnP both solve them, and the pose
// with the smaller reprojection error over the pairs is returned (EPnP on a tie), so flat and thin
// objects get a sound pose too. The result does not depend on the starting model matrix. Empty for
// fewer pairs or when neither method finds a pose. Object points on one line get one of the poses
// that fit them, a turn about the line being free.
std::optional<glm::mat4> trySolveEPnP(const std::vector<PointPair>& pairs, const scene::Mvp& mvp);

// trySolveEPnP with the starting pose in place of no pose, like the other closed forms; for a caller
// to whom "no pose" and "stay where you are" mean the same. A caller that goes on to trust the pose
// (pose detection) takes trySolveEPnP and handles the failure; a consensus takes trySolveSample.
glm::mat4 solveEPnP(const std::vector<PointPair>& pairs, const scene::Mvp& mvp);

// The pose of one consensus sample (four or more pairs), solved by what the sample needs: when its
// object points are (nearly) coplanar, where EPnP goes astray, from the homography of their plane
// refined by Gauss-Newton on all of them (a few microseconds), and otherwise by EPnP; OpenCV's SQPnP,
// then EPnP, only when the chosen method finds no pose. Like trySolveEPnP it does not depend on the
// starting model matrix, and is empty for fewer pairs or no pose; also for object points on one line
// (coincident and non-finite ones count as such), whose pose no sample can tell.
std::optional<glm::mat4> trySolveSample(const std::vector<PointPair>& pairs, const scene::Mvp& mvp);

// trySolveSample with the starting pose in place of no pose.
glm::mat4 solveSample(const std::vector<PointPair>& pairs, const scene::Mvp& mvp);

namespace detail {

// Whether the object points lie close to one plane: their spread across their flattest direction is
// at most a fifth of their spread along the middle one (standard deviations, from the covariance's
// eigenvalues). Collinear or coincident points count as planar.
bool isNearPlanar(const std::vector<PointPair>& pairs);

// The pinhole calibration of a projection to pixels, for OpenCV's camera frame (this system's
// camera space with z negated): rows 0, 1 and 3 of the projection over its first three columns,
// the third column negated. Column-major like every glm matrix: [c][r].
glm::dmat3 toCvCalibration(const glm::mat4& projection);

// Pixel distance between the pair's image point and its object point projected by the Mvp.
float calcResidual(const PointPair& pair, const scene::Mvp& mvp);

}  // namespace detail
}  // namespace cn::pnp

#pragma once

// The iterative step of the closed-form solvers' planar pose, compiled on its own: its fixed-size
// Eigen code is as costly to build as the rest of those solvers together. Included only by them.

#include <vector>

#include <Eigen/Core>

namespace cn::pnp::detail {

// Levenberg-Marquardt on the normalised reprojection of X = R (P - centroid) + C: `offsets` are the
// object points less their centroid, `rays` their normalised image points (x / z, y / z) in the same
// order. A step moves X by a small turn w and a shift: X' = X + w x R (P - centroid) + dC. Takes the
// rotation R and the centre C on to the minimum and returns the sum of squared distances there;
// infinite, with R and C left where it became so, when a point lies behind the camera.
double refinePoseOnRays(Eigen::Matrix3d& rotation, Eigen::Vector3d& centre, const std::vector<Eigen::Vector3d>& offsets,
                        const std::vector<Eigen::Vector2d>& rays);

}  // namespace cn::pnp::detail

/*
 * Refines a rigid pose by Levenberg-Marquardt on normalised image rays. squaredError scores a
 * pose, and any point not in front of z = 0 makes that score infinite. refinePoseOnRays
 * relinearises only after an accepted step. After a rejected step it re-solves the same normal
 * equations with more damping, and it writes R and C back only when the error drops.
 */
#include "tracking/solvers/rigid/planar_refinement.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

namespace cn::pnp::detail {
namespace {

// Counts rejected trial steps as well as accepted ones.
constexpr int MAX_EVALUATIONS = 30;

double squaredError(const Eigen::Matrix3d& r, const Eigen::Vector3d& c, const std::vector<Eigen::Vector3d>& offsets,
                    const std::vector<Eigen::Vector2d>& rays) {
    double sum = 0.0;
    for (const Eigen::Vector3d& offset : offsets) {
        const Eigen::Vector3d x = r * offset + c;
        // Negated so that a NaN depth also scores infinite; such a trial is never below a finite
        // error, so it is always rejected.
        if (!(x.z() > 0.0)) {
            return std::numeric_limits<double>::infinity();
        }
        // The ray shares the offset's index, so rays needs at least as many entries as offsets.
        sum += (x.head<2>() / x.z() - rays[&offset - offsets.data()]).squaredNorm();
    }
    return sum;
}

}  // namespace

double refinePoseOnRays(Eigen::Matrix3d& r, Eigen::Vector3d& c, const std::vector<Eigen::Vector3d>& offsets,
                        const std::vector<Eigen::Vector2d>& rays) {
    const int n = static_cast<int>(offsets.size());
    // An infinite start skips the loop and returns R and C unchanged.
    double error = squaredError(r, c, offsets, rays);
    double damping = 1e-4;
    bool linearised = false;
    Eigen::Matrix<double, 6, 6> jtj;
    Eigen::Matrix<double, 6, 1> jtr;
    for (int evaluation = 0; evaluation < MAX_EVALUATIONS && std::isfinite(error); ++evaluation) {
        if (!linearised) {
            jtj.setZero();
            jtr.setZero();
            for (int i = 0; i < n; ++i) {
                const Eigen::Vector3d turned = r * offsets[i];
                const Eigen::Vector3d x = turned + c;
                const double iz = 1.0 / x.z();
                const Eigen::Vector2d residual = x.head<2>() * iz - rays[i];
                Eigen::Matrix<double, 2, 3> byPoint;
                byPoint << iz, 0.0, -x.x() * iz * iz, 0.0, iz, -x.y() * iz * iz;
                Eigen::Matrix3d cross;  // d(w x Y)/dw = -[Y]x
                cross << 0.0, turned.z(), -turned.y(), -turned.z(), 0.0, turned.x(), turned.y(), -turned.x(), 0.0;
                Eigen::Matrix<double, 2, 6> j;
                j.leftCols<3>() = byPoint * cross;
                j.rightCols<3>() = byPoint;
                jtj += j.transpose() * j;
                jtr += j.transpose() * residual;
            }
            linearised = true;
        }
        Eigen::Matrix<double, 6, 6> damped = jtj;
        // The diagonal grows by the factor 1 + damping, which damps each parameter in proportion
        // to its own curvature.
        damped.diagonal() *= 1.0 + damping;
        const Eigen::Matrix<double, 6, 1> step = -damped.ldlt().solve(jtr);
        if (!step.allFinite()) {
            break;
        }
        const double angle = step.head<3>().norm();
        // The first three entries are a rotation vector applied on the left, as in the Jacobian's
        // w x (R P).
        const Eigen::Matrix3d turn = angle > 0.0 ? Eigen::AngleAxisd(angle, step.head<3>() / angle).toRotationMatrix()
                                                 : Eigen::Matrix3d::Identity();
        const Eigen::Matrix3d nextRotation = turn * r;
        const Eigen::Vector3d nextCentre = c + step.tail<3>();
        const double nextError = squaredError(nextRotation, nextCentre, offsets, rays);
        if (!(nextError < error)) {
            damping *= 10.0;
            if (damping > 1e6) {
                break;
            }
            continue;
        }
        // A relative gain under 1e-8, say from 1.0 to 0.999999999995, still takes the step and
        // then stops.
        const bool settled = nextError > (1.0 - 1e-8) * error;
        r = nextRotation;
        c = nextCentre;
        error = nextError;
        // Eases the damping tenfold on success, with a floor: 1e-4, 1e-5, 1e-6, 1e-6.
        damping = std::max(1e-6, 0.1 * damping);
        linearised = false;
        if (settled) {
            break;
        }
    }
    return error;
}

}  // namespace cn::pnp::detail

#include "tracking/solvers/rigid/closed_form_pnp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>
#include <opencv2/calib3d.hpp>

#include "math/geometry.h"
#include "tracking/solvers/rigid/planar_refinement.h"

namespace cn::pnp {
namespace {

// Spread across the points' line, as a variance relative to the spread along it, at or below which
// they lie on that line: rounding of points on one line (1e-14 and below) is within, a sample across
// two rows of a board (above 1e-3) is not.
constexpr double COLLINEAR = 1e-10;

bool isFinite(const glm::mat4& m) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            if (!std::isfinite(m[c][r])) {
                return false;
            }
        }
    }
    return true;
}

bool isFinite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Unit direction, in camera space, of the viewing ray through a pixel.
glm::vec3 rayDirection(const glm::mat4& projection, const glm::vec2& pixel) {
    return glm::normalize(math::createCameraRay(projection, pixel).direction);
}

// OpenCV wants the points in front of the camera at positive z: this system's camera space with
// z negated. The flip is its own inverse.
glm::mat4 flipZ() {
    glm::mat4 f(1.0f);
    f[2][2] = -1.0f;
    return f;
}

// A pose from one of OpenCV's PnP methods: mirrored object frame to OpenCV camera frame, and its
// reprojection error.
struct CvPose {
    glm::dmat4 objectToCamera;
    double error;  // sum of squared pixel distances over the pairs
};

// Sum of squared pixel distances of the pairs under the pose; infinite when a point is not in
// front of the camera, whose pixel would be a mirror image.
double reprojectionError(const glm::dmat4& objectToCamera, const cv::Mat_<double>& objectPoints,
                         const cv::Mat_<cv::Vec2d>& imagePoints, const cv::Matx33d& calibration) {
    double sum = 0.0;
    for (int i = 0; i < objectPoints.rows; ++i) {
        const glm::dvec4 c =
            objectToCamera * glm::dvec4(objectPoints(i, 0), objectPoints(i, 1), objectPoints(i, 2), 1.0);
        const cv::Vec3d h = calibration * cv::Vec3d(c.x, c.y, c.z);
        if (!(h[2] > 0.0)) {
            return std::numeric_limits<double>::infinity();
        }
        const double dx = h[0] / h[2] - imagePoints(i, 0)[0];
        const double dy = h[1] / h[2] - imagePoints(i, 0)[1];
        sum += dx * dx + dy * dy;
    }
    return std::isfinite(sum) ? sum : std::numeric_limits<double>::infinity();
}

std::optional<CvPose> solveInCvFrame(const cv::Mat_<double>& objectPoints, const cv::Mat_<cv::Vec2d>& imagePoints,
                                     const cv::Matx33d& calibration, int method) {
    cv::Vec3d rotation(0.0, 0.0, 0.0);
    cv::Vec3d translation(0.0, 0.0, 0.0);
    try {
        if (!cv::solvePnP(objectPoints, imagePoints, calibration, cv::noArray(), rotation, translation, false,
                          method)) {
            return std::nullopt;
        }
    } catch (const cv::Exception&) {
        // Degenerate samples (all points on one line, a singular calibration) are not a pose.
        return std::nullopt;
    }
    if (!std::isfinite(cv::norm(rotation)) || !std::isfinite(cv::norm(translation))) {
        return std::nullopt;
    }
    cv::Matx33d r;
    cv::Rodrigues(rotation, r);
    CvPose pose{glm::dmat4(1.0), 0.0};
    for (int c = 0; c < 3; ++c) {
        for (int row = 0; row < 3; ++row) {
            pose.objectToCamera[c][row] = r(row, c);
        }
        pose.objectToCamera[3][c] = translation[c];
    }
    pose.error = reprojectionError(pose.objectToCamera, objectPoints, imagePoints, calibration);
    return pose;
}

// The shortest turn that takes a direction in front of the camera onto the optical axis (0, 0, 1):
// Eigen's quaternion from two vectors, step for step, without its branch for opposite directions.
// That branch is never taken here (the direction's z is positive), and it alone instantiates a
// singular value decomposition whose code is most of this file's compile time.
Eigen::Matrix3d turnOntoOpticalAxis(const Eigen::Vector3d& direction) {
    const Eigen::Vector3d from = direction.normalized();
    const Eigen::Vector3d to = Eigen::Vector3d::UnitZ();
    const double cosine = to.dot(from);
    const Eigen::Vector3d axis = from.cross(to);
    const double s = std::sqrt((1.0 + cosine) * 2.0);
    const double invs = 1.0 / s;
    Eigen::Quaterniond turn;
    turn.vec() = axis * invs;
    turn.w() = s * 0.5;
    return turn.toRotationMatrix();
}

// A pose of nearly coplanar points, in OpenCV's frames, without OpenCV's general solvers (a sample
// costs a few microseconds where SQPnP costs a hundred or more). Seen along the ray through the
// points' image centroid, the plane maps to the image almost affinely; that map gives the plane's
// distance and its two mirrored tilts in closed form (a plane seen from afar has a second pose that
// reprojects it almost as well), and Levenberg-Marquardt takes each on to the reprojection minimum of
// the points as they are, off-plane spread included. The better of the two wins. No pose when the
// points are collinear or a point ends up behind the camera.
std::optional<CvPose> solvePlanarInCvFrame(const cv::Mat_<double>& objectPoints, const cv::Mat_<cv::Vec2d>& imagePoints,
                                           const cv::Matx33d& calibration) {
    const int n = objectPoints.rows;
    if (n < 4) {
        return std::nullopt;
    }
    const cv::Matx33d inverseCalibration = calibration.inv();
    std::vector<Eigen::Vector3d> offsets(static_cast<std::size_t>(n));  // from the centroid
    std::vector<Eigen::Vector2d> rays(static_cast<std::size_t>(n));     // normalised image points
    Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
    Eigen::Vector2d rayCentroid = Eigen::Vector2d::Zero();
    for (int i = 0; i < n; ++i) {
        offsets[i] = Eigen::Vector3d(objectPoints(i, 0), objectPoints(i, 1), objectPoints(i, 2));
        const cv::Vec3d m = inverseCalibration * cv::Vec3d(imagePoints(i, 0)[0], imagePoints(i, 0)[1], 1.0);
        if (!(std::abs(m[2]) > 0.0)) {
            return std::nullopt;
        }
        rays[i] = Eigen::Vector2d(m[0] / m[2], m[1] / m[2]);
        centroid += offsets[i];
        rayCentroid += rays[i];
    }
    centroid /= n;
    rayCentroid /= n;
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    for (Eigen::Vector3d& offset : offsets) {
        offset -= centroid;
        covariance += offset * offset.transpose();
    }
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen;
    eigen.computeDirect(covariance);
    // Plane axes: the two directions of largest spread; their cross product completes a proper frame.
    Eigen::Matrix3d objectAxes;
    objectAxes.col(0) = eigen.eigenvectors().col(2).normalized();
    objectAxes.col(1) = eigen.eigenvectors().col(1).normalized();
    objectAxes.col(2) = objectAxes.col(0).cross(objectAxes.col(1));
    const double spreadU = eigen.eigenvalues()(2), spreadV = eigen.eigenvalues()(1);
    if (!(spreadV > 1e-12 * spreadU) || !std::isfinite(spreadU) || !rayCentroid.allFinite()) {
        return std::nullopt;
    }

    // The frame turned so that the image centroid's ray is its optical axis; there x = A p + m for
    // plane coordinates p, and A = [r1 r2] / depth over the top two rows of the plane's rotation.
    const Eigen::Matrix3d toAxis = turnOntoOpticalAxis(Eigen::Vector3d(rayCentroid.x(), rayCentroid.y(), 1.0));
    Eigen::Matrix2d imageByPlane = Eigen::Matrix2d::Zero();
    Eigen::Vector2d imageCentre = Eigen::Vector2d::Zero();
    std::vector<Eigen::Vector2d> turnedRays(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const Eigen::Vector3d q = toAxis * Eigen::Vector3d(rays[i].x(), rays[i].y(), 1.0);
        if (!(q.z() > 0.0)) {
            return std::nullopt;
        }
        turnedRays[i] = q.head<2>() / q.z();
        imageCentre += turnedRays[i];
    }
    imageCentre /= n;
    for (int i = 0; i < n; ++i) {
        const Eigen::Vector2d p(offsets[i].dot(objectAxes.col(0)), offsets[i].dot(objectAxes.col(1)));
        imageByPlane += (turnedRays[i] - imageCentre) * p.transpose();
    }
    imageByPlane.col(0) /= spreadU;
    imageByPlane.col(1) /= spreadV;
    // |r1| = |r2| = 1 and r1 . r2 = 0 with r = (depth a, z): (1 - uk)(1 - vk) = w^2 k^2 for k = depth^2,
    // whose smaller root keeps both z real.
    const double uu = imageByPlane.col(0).squaredNorm(), vv = imageByPlane.col(1).squaredNorm();
    const double uv = imageByPlane.col(0).dot(imageByPlane.col(1));
    const double k = 2.0 / (uu + vv + std::sqrt((uu - vv) * (uu - vv) + 4.0 * uv * uv));
    if (!(k > 0.0) || !std::isfinite(k)) {
        return std::nullopt;
    }
    const double depth = std::sqrt(k);
    const double z1 = std::sqrt(std::max(0.0, 1.0 - uu * k));
    const double z2 = z1 > 1e-9 ? -uv * k / z1 : std::sqrt(std::max(0.0, 1.0 - vv * k));
    const Eigen::Vector3d placedOnAxis(depth * imageCentre.x(), depth * imageCentre.y(), depth);
    const auto candidate = [&](double sign) {
        Eigen::Matrix3d plane;
        plane.col(0) << depth * imageByPlane.col(0), sign * z1;
        plane.col(1) << depth * imageByPlane.col(1), sign * z2;
        plane.col(0).normalize();
        plane.col(1) -= plane.col(1).dot(plane.col(0)) * plane.col(0);
        plane.col(1).normalize();
        plane.col(2) = plane.col(0).cross(plane.col(1));
        return Eigen::Matrix3d(toAxis.transpose() * plane * objectAxes.transpose());
    };
    Eigen::Matrix3d rotation = candidate(1.0), otherRotation = candidate(-1.0);
    Eigen::Vector3d placed = toAxis.transpose() * placedOnAxis, otherPlaced = placed;

    double error = detail::refinePoseOnRays(rotation, placed, offsets, rays);
    const double otherError = detail::refinePoseOnRays(otherRotation, otherPlaced, offsets, rays);
    if (otherError < error) {
        rotation = otherRotation;
        placed = otherPlaced;
        error = otherError;
    }
    const Eigen::Vector3d translation = placed - rotation * centroid;
    if (!std::isfinite(error)) {
        return std::nullopt;
    }
    CvPose pose{glm::dmat4(1.0), 0.0};
    for (int c = 0; c < 3; ++c) {
        for (int row = 0; row < 3; ++row) {
            pose.objectToCamera[c][row] = rotation(row, c);
        }
        pose.objectToCamera[3][c] = translation(c);
    }
    pose.error = reprojectionError(pose.objectToCamera, objectPoints, imagePoints, calibration);
    if (!std::isfinite(pose.error)) {
        return std::nullopt;
    }
    return pose;
}

// Planar: the planar solver above, OpenCV's SQPnP should it find nothing.
enum class Methods { EPnP, Planar, Both };

// The object points go to OpenCV in the object's own frame, not placed by the current pose, so the
// pose found depends on the pairs and the camera alone, never on where the search starts. OpenCV's
// camera frame is this system's camera space mirrored (F), so the object frame is mirrored too (S, z
// negated) to leave OpenCV a proper rotation: it finds F x view x model x S.
std::optional<glm::mat4> solveWith(const std::vector<PointPair>& pairs, const scene::Mvp& mvp, Methods methods) {
    if (pairs.size() < 4) {
        return std::nullopt;
    }
    const int n = static_cast<int>(pairs.size());
    cv::Mat_<double> objectPoints(n, 3);
    cv::Mat_<cv::Vec2d> imagePoints(n, 1);
    for (int i = 0; i < n; ++i) {
        const glm::vec3& p = pairs[i].objectPoint();
        objectPoints(i, 0) = p.x;
        objectPoints(i, 1) = p.y;
        objectPoints(i, 2) = -p.z;
        imagePoints(i, 0) = cv::Vec2d(pairs[i].imagePoint().x, pairs[i].imagePoint().y);
    }
    const glm::dmat3 k = detail::toCvCalibration(mvp.projection);
    const cv::Matx33d calibration(k[0][0], k[1][0], k[2][0], k[0][1], k[1][1], k[2][1], k[0][2], k[1][2], k[2][2]);

    std::optional<CvPose> epnp, sqpnp;
    if (methods == Methods::Planar) {
        sqpnp = solvePlanarInCvFrame(objectPoints, imagePoints, calibration);
    }
    if (methods == Methods::EPnP || methods == Methods::Both) {
        epnp = solveInCvFrame(objectPoints, imagePoints, calibration, cv::SOLVEPNP_EPNP);
    }
    // A method that finds no pose hands over to the other.
    if (!sqpnp && (methods != Methods::EPnP || !epnp)) {
        sqpnp = solveInCvFrame(objectPoints, imagePoints, calibration, cv::SOLVEPNP_SQPNP);
    }
    if (!epnp && !sqpnp) {
        epnp = solveInCvFrame(objectPoints, imagePoints, calibration, cv::SOLVEPNP_EPNP);
    }
    // With both, the pose that reprojects the pairs better wins, EPnP on a tie.
    const CvPose* best = epnp ? &*epnp : nullptr;
    if (sqpnp && (!best || sqpnp->error < best->error)) {
        best = &*sqpnp;
    }
    if (!best) {
        return std::nullopt;
    }
    // F and S are their own inverses.
    const glm::dmat4 mirror(flipZ());
    const glm::dmat4 cvView = mirror * glm::dmat4(mvp.view);
    const glm::mat4 result(glm::inverse(cvView) * best->objectToCamera * mirror);
    if (!isFinite(result)) {
        return std::nullopt;
    }
    return result;
}

// Eigenvalues of a symmetric 3 x 3 matrix, ascending (the trigonometric closed form).
std::array<double, 3> symmetricEigenvalues(const glm::dmat3& a) {
    const double p1 = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
    const double q = (a[0][0] + a[1][1] + a[2][2]) / 3.0;
    const double p2 =
        (a[0][0] - q) * (a[0][0] - q) + (a[1][1] - q) * (a[1][1] - q) + (a[2][2] - q) * (a[2][2] - q) + 2.0 * p1;
    if (!(p2 > 0.0)) {
        return {q, q, q};  // a multiple of the identity (or not finite)
    }
    const double p = std::sqrt(p2 / 6.0);
    const glm::dmat3 b = (a - q * glm::dmat3(1.0)) / p;
    const double r = std::clamp(glm::determinant(b) / 2.0, -1.0, 1.0);
    const double phi = std::acos(r) / 3.0;
    const double largest = q + 2.0 * p * std::cos(phi);
    const double smallest = q + 2.0 * p * std::cos(phi + 2.0943951023931957);  // phi plus a third of a turn
    return {smallest, 3.0 * q - largest - smallest, largest};
}

// Variances of the object points along their principal directions, ascending.
std::array<double, 3> principalVariances(const std::vector<PointPair>& pairs) {
    if (pairs.empty()) {
        return {0.0, 0.0, 0.0};
    }
    glm::dvec3 mean(0.0);
    for (const PointPair& pair : pairs) {
        mean += glm::dvec3(pair.objectPoint());
    }
    mean /= static_cast<double>(pairs.size());
    glm::dmat3 covariance(0.0);
    for (const PointPair& pair : pairs) {
        const glm::dvec3 d = glm::dvec3(pair.objectPoint()) - mean;
        covariance += glm::outerProduct(d, d);
    }
    return symmetricEigenvalues(covariance);
}

// (1/5)^2 of the middle variance; a non-finite spread is no plane to trust either way.
bool isFlat(const std::array<double, 3>& variances) { return !(variances[0] > 0.04 * variances[1]); }

// Points on one line (a row of a board) leave the turn about it free: no method fixes a pose. Asking
// each in turn costs some 60 microseconds, a dozen ordinary samples' worth, which a progressive
// consensus over a board listed row by row would pay on many of its first samples. Coincident and
// non-finite points count as on one line. The spread across the line is taken as the trace less the
// largest variance: the closed form gets the largest to rounding, but the two smaller ones, when
// both are near 0, only to a square root of it.
bool isCollinear(const std::array<double, 3>& variances) {
    return !(variances[0] + variances[1] > COLLINEAR * variances[2]);
}

}  // namespace

namespace detail {

bool isNearPlanar(const std::vector<PointPair>& pairs) { return isFlat(principalVariances(pairs)); }

glm::dmat3 toCvCalibration(const glm::mat4& p) {
    glm::dmat3 k(0.0);
    const int rows[3] = {0, 1, 3};
    for (int r = 0; r < 3; ++r) {
        k[0][r] = p[0][rows[r]];
        k[1][r] = p[1][rows[r]];
        k[2][r] = -p[2][rows[r]];
    }
    return k;
}

float calcResidual(const PointPair& pair, const scene::Mvp& mvp) {
    const glm::vec4 p = mvp.projection * mvp.view * mvp.model * glm::vec4(pair.objectPoint(), 1.0f);
    return glm::length(glm::vec2(p.x / p.w, p.y / p.w) - pair.imagePoint());
}

}  // namespace detail

glm::mat4 solveP1P(const PointPair& pair, const scene::Mvp& mvp) {
    const glm::mat4 modelView = mvp.view * mvp.model;
    const glm::vec3 p(modelView * glm::vec4(pair.objectPoint(), 1.0f));
    const glm::vec3 ray = rayDirection(mvp.projection, pair.imagePoint());
    const glm::vec3 onRay = (p.z / ray.z) * ray;
    const glm::vec3 shift = onRay - p;
    if (!isFinite(shift)) {
        return mvp.model;
    }
    const glm::mat4 result = mvp.viewInverse * glm::translate(glm::mat4(1.0f), shift) * modelView;
    return isFinite(result) ? result : mvp.model;
}

glm::mat4 solveP2P(PointPair first, PointPair second, const scene::Mvp& mvp) {
    // A is the pair with the larger current error and is brought onto its ray; B stays put.
    if (detail::calcResidual(second, mvp) > detail::calcResidual(first, mvp)) {
        std::swap(first, second);
    }
    const PointPair& a = first;
    const PointPair& b = second;

    const glm::mat4 modelView = mvp.view * mvp.model;
    const glm::vec3 pA(modelView * glm::vec4(a.objectPoint(), 1.0f));
    const glm::vec3 pB(modelView * glm::vec4(b.objectPoint(), 1.0f));
    const float lengthB = glm::length(pB);
    if (!(lengthB > 0.0f)) {
        return mvp.model;
    }
    const glm::vec3 axis = pB / lengthB;
    const float k = glm::dot(axis, pA);
    const glm::vec3 foot = k * axis;
    const float h = std::abs(k);

    const glm::vec3 rayA = rayDirection(mvp.projection, a.imagePoint());
    const float along = glm::dot(axis, rayA);
    const glm::vec3 target = (h / along) * rayA;

    const glm::vec3 offsetNow = pA - foot;
    const glm::vec3 offsetWanted = target - foot;
    const float lengthNow = glm::length(offsetNow);
    const float lengthWanted = glm::length(offsetWanted);
    if (!(lengthNow > 0.0f) || !(lengthWanted > 0.0f) || !isFinite(offsetWanted)) {
        return mvp.model;
    }
    // Rounding can push the sine just past +-1.
    const float sine = glm::dot(glm::cross(offsetNow / lengthNow, offsetWanted / lengthWanted), axis);
    const float angle = std::asin(std::clamp(sine, -1.0f, 1.0f));
    const float shift = h * (lengthNow / lengthWanted - 1.0f);

    const glm::mat4 rotation = glm::rotate(glm::mat4(1.0f), angle, axis);
    const glm::mat4 translation = glm::translate(glm::mat4(1.0f), shift * axis);
    const glm::mat4 result = mvp.viewInverse * translation * rotation * modelView;
    return isFinite(result) ? result : mvp.model;
}

std::optional<glm::mat4> trySolveEPnP(const std::vector<PointPair>& pairs, const scene::Mvp& mvp) {
    // EPnP goes far astray on coplanar and nearly coplanar points (flat and thin objects), where
    // SQPnP stays within the data's noise; elsewhere either may be the closer.
    return solveWith(pairs, mvp, Methods::Both);
}

glm::mat4 solveEPnP(const std::vector<PointPair>& pairs, const scene::Mvp& mvp) {
    return trySolveEPnP(pairs, mvp).value_or(mvp.model);
}

std::optional<glm::mat4> trySolveSample(const std::vector<PointPair>& pairs, const scene::Mvp& mvp) {
    const std::array<double, 3> variances = principalVariances(pairs);
    if (isCollinear(variances)) {
        return std::nullopt;
    }
    return solveWith(pairs, mvp, isFlat(variances) ? Methods::Planar : Methods::EPnP);
}

glm::mat4 solveSample(const std::vector<PointPair>& pairs, const scene::Mvp& mvp) {
    return trySolveSample(pairs, mvp).value_or(mvp.model);
}

}  // namespace cn::pnp

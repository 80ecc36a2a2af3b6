#include "tracking/solvers/rigid/rigid_params.h"

#include <cmath>

#include <opencv2/calib3d.hpp>

#include "math/geometry.h"

namespace cn::pnp {

bool shouldUseRodrigues(const std::vector<bool>& fixedFlags) {
    if (fixedFlags.empty()) {
        return true;
    }
    int fixedRotations = 0;
    for (std::size_t i = 0; i < 3 && i < fixedFlags.size(); ++i) {
        fixedRotations += fixedFlags[i] ? 1 : 0;
    }
    return fixedRotations == 0 || fixedRotations == 3;
}

namespace {

// Euler angles (x, y, z) of R = Rz(z) * Ry(y) * Rx(x), the angle about y in [-pi/2, pi/2]. Near
// y = +-pi/2 the angles about x and z share one degree of freedom and their separate formulas turn
// into quotients of rounding noise; there x is solved from the rows that hold their combination,
// so the matrix is reproduced also at and near the lock. The angles are read from the matrix widened
// to double, not from a single-precision quaternion: near the lock the quaternion's float rounding
// alone turns the rebuilt rotation visibly, and a pose stored and read back must stay the same.
std::vector<double> eulerFromRotation(const glm::mat4& m) {
    // r(i, j): row i, column j.
    auto r = [&m](int i, int j) { return static_cast<double>(m[j][i]); };
    const double cosY = std::hypot(r(0, 0), r(1, 0));
    const double sinY = -r(2, 0);
    const double angleY = std::atan2(sinY, cosY);
    const double angleZ = std::atan2(r(1, 0), r(0, 0));
    if (std::abs(sinY) < 0.5) {
        return {std::atan2(r(2, 1), r(2, 2)), angleY, angleZ};
    }
    // Column 1, rows 0 and 1: [sinY cz, -sz; sinY sz, cz] (sin x, cos x) = (r01, r11).
    const double cz = std::cos(angleZ), sz = std::sin(angleZ);
    const double angleX = std::atan2((cz * r(0, 1) + sz * r(1, 1)) / sinY, cz * r(1, 1) - sz * r(0, 1));
    return {angleX, angleY, angleZ};
}

}  // namespace

namespace detail {

std::vector<std::pair<double, double> > getConstraints(std::size_t count, bool withFocalLength) {
    std::vector<std::pair<double, double> > bounds(count, {-MAX_GLOBAL_PARAM_VALUE, MAX_GLOBAL_PARAM_VALUE});
    if (withFocalLength && count > 0) {
        bounds.back() = {MIN_FOCAL_LENGTH, MAX_FOCAL_LENGTH};
    }
    return bounds;
}

glm::mat4 rotationTranslationVecToMatrix(const std::vector<double>& params, bool useRodrigues) {
    const glm::dvec3 rotation(params[0], params[1], params[2]);
    const glm::dvec3 translation(params[3], params[4], params[5]);
    if (!useRodrigues) {
        return glm::mat4(math::toMat4(rotation, translation));
    }
    cv::Matx33d r;
    cv::Rodrigues(cv::Vec3d(rotation.x, rotation.y, rotation.z), r);
    glm::mat4 model(1.0f);
    for (int c = 0; c < 3; ++c) {
        for (int row = 0; row < 3; ++row) {
            model[c][row] = static_cast<float>(r(row, c));
        }
    }
    model[3] = glm::vec4(glm::vec3(translation), 1.0f);
    return model;
}

std::vector<double> matrixToRotationTranslationVec(const glm::mat4& model, bool useRodrigues) {
    if (useRodrigues) {
        cv::Matx33d r;
        for (int c = 0; c < 3; ++c) {
            for (int row = 0; row < 3; ++row) {
                r(row, c) = model[c][row];
            }
        }
        cv::Vec3d rotation;
        cv::Rodrigues(r, rotation);
        return {rotation[0], rotation[1], rotation[2], model[3][0], model[3][1], model[3][2]};
    }
    std::vector<double> params = eulerFromRotation(model);
    params.insert(params.end(), {model[3][0], model[3][1], model[3][2]});
    return params;
}

std::vector<double> convertToRotationTranslationVec(const double* rotation, const double* translation) {
    return {rotation[0], rotation[1], rotation[2], translation[0], translation[1], translation[2]};
}

std::vector<double> buildParamsWithFocalLength(bool useRodrigues, const glm::mat4& model, double focal) {
    std::vector<double> params = matrixToRotationTranslationVec(model, useRodrigues);
    params.push_back(focal);
    return params;
}

}  // namespace detail
}  // namespace cn::pnp

#pragma once

// Rigid alignment of 3-D points: parameters (ax, ay, az, tx, ty, tz), residuals R(a) p_i + t - q_i with
// R = Rz(az) Ry(ay) Rx(ax), three per point, with the analytic Jacobian. Header-only so that benchmarks
// can share it with the tests.

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "math/lmsolver/objective.h"

namespace testing_support {

using Mat3 = std::array<double, 9>;  // row-major

inline Mat3 mul(const Mat3& a, const Mat3& b) {
    Mat3 c{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) c[3 * i + j] += a[3 * i + k] * b[3 * k + j];
    return c;
}

// Rotation and its derivatives by ax, ay, az.
struct RotationWithDerivatives {
    Mat3 r;
    Mat3 d[3];
};

inline RotationWithDerivatives rotationZYX(const double* a) {
    const double cx = std::cos(a[0]), sx = std::sin(a[0]);
    const double cy = std::cos(a[1]), sy = std::sin(a[1]);
    const double cz = std::cos(a[2]), sz = std::sin(a[2]);
    const Mat3 rx{1, 0, 0, 0, cx, -sx, 0, sx, cx};
    const Mat3 ry{cy, 0, sy, 0, 1, 0, -sy, 0, cy};
    const Mat3 rz{cz, -sz, 0, sz, cz, 0, 0, 0, 1};
    const Mat3 drx{0, 0, 0, 0, -sx, -cx, 0, cx, -sx};
    const Mat3 dry{-sy, 0, cy, 0, 0, 0, -cy, 0, -sy};
    const Mat3 drz{-sz, -cz, 0, cz, -sz, 0, 0, 0, 0};
    RotationWithDerivatives out;
    const Mat3 zy = mul(rz, ry);
    out.r = mul(zy, rx);
    out.d[0] = mul(zy, drx);
    out.d[1] = mul(mul(rz, dry), rx);
    out.d[2] = mul(mul(drz, ry), rx);
    return out;
}

struct AlignmentData {
    std::vector<double> source;  // x, y, z per point
    std::vector<double> target;
};

// Writes 3 residuals per point and, when withJacobian, their Jacobian rows: rowOf(i) points at the 6 doubles
// of row i.
template <typename RowOf>
void alignmentResiduals(const AlignmentData& data, const double* params, double* residuals, bool withJacobian,
                        RowOf rowOf) {
    const RotationWithDerivatives rot = rotationZYX(params);
    const std::size_t count = data.source.size() / 3;
    for (std::size_t i = 0; i < count; ++i) {
        const double* p = &data.source[3 * i];
        const double* q = &data.target[3 * i];
        for (int row = 0; row < 3; ++row) {
            const double* rr = &rot.r[3 * row];
            residuals[3 * i + row] = rr[0] * p[0] + rr[1] * p[1] + rr[2] * p[2] + params[3 + row] - q[row];
            if (withJacobian) {
                double* jr = rowOf(3 * i + row);
                for (int a = 0; a < 3; ++a) {
                    const double* dr = &rot.d[a][3 * row];
                    jr[a] = dr[0] * p[0] + dr[1] * p[1] + dr[2] * p[2];
                }
                jr[3] = row == 0 ? 1.0 : 0.0;
                jr[4] = row == 1 ? 1.0 : 0.0;
                jr[5] = row == 2 ? 1.0 : 0.0;
            }
        }
    }
}

// Points in a unit-ish cube moved by the true pose, with Gaussian noise and a share of gross outliers.
inline AlignmentData makeAlignment(std::size_t points, const std::array<double, 6>& truth, double noise,
                                   double outlierShare, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::normal_distribution<double> gauss(0.0, noise > 0 ? noise : 1.0);
    AlignmentData data;
    data.source.resize(3 * points);
    data.target.resize(3 * points);
    for (double& v : data.source) v = unit(rng);
    // The target is still zero here, so the residuals are R p + t.
    alignmentResiduals(data, truth.data(), data.target.data(), false,
                       [](std::size_t) { return static_cast<double*>(nullptr); });
    const std::size_t outliers = static_cast<std::size_t>(outlierShare * static_cast<double>(points));
    for (std::size_t i = 0; i < points; ++i) {
        for (int k = 0; k < 3; ++k) {
            if (noise > 0) data.target[3 * i + k] += gauss(rng);
            if (i < outliers) data.target[3 * i + k] += 3.0 * unit(rng);
        }
    }
    return data;
}

class RigidAlignmentObjective : public cn::pnp::ObjectiveFunctionWithLoss<cn::pnp::MatrixCv<double>> {
public:
    RigidAlignmentObjective(const AlignmentData& data, const boost::shared_ptr<cn::pnp::LossFunction>& loss)
        : ObjectiveFunctionWithLoss(6, data.source.size(), loss), m_data(data) {}

    bool computeImpl(const std::vector<double>& params, cn::pnp::ResidualRange& residuals,
                     cn::pnp::MatrixCv<double>& jacobian, bool computeJacobian) const override {
        alignmentResiduals(m_data, params.data(), &*residuals.begin(), computeJacobian,
                           [&jacobian](std::size_t i) { return jacobian.rowPtr(i); });
        return true;
    }

private:
    const AlignmentData& m_data;
};

}  // namespace testing_support

/*
 * Checks the face solver's objective. The analytic Jacobian is compared with central differences
 * across rotation forms, fixed parameters, focal-length estimation, activation kinds, helper rows
 * and three model kinds. Other tests compare the linear fast path with the generic model
 * interface, trace one on-axis point to the principal point, check that the constructor rejects
 * mismatched input, and check the inlier threshold. A full parameter vector holds six pose values
 * per keyframe, then the raw model arguments, then the focal length when it is estimated.
 * ParametersFixer removes the fixed entries, so the objective sees only free ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "face_core/model/face_model.h"
#include "face_core/model/lk_model.h"
#include "math/lmsolver/parameters_fixer.h"
#include "support/face_scene.h"
#include "tracking/solvers/face/activation.h"
#include "tracking/solvers/face/face_objective.h"
#include "tracking/solvers/face/solver_face_model.h"
#include "utils/base_exception.h"

namespace {

using cn::pnp::MatrixCv;
using cn::pnp::ParametersFixer;
using cn::pnp::ResidualRange;
using mw::solver::MWAnalyticObjective;
using mw::solver::SolverArguments;

// One model argument per modifier, so the activation lists and raw argument vectors below all have
// six entries.
constexpr std::size_t ARGS = 6;

// The same modifier offsets drive the fast linear model and both interface-based test models, so
// their fits are directly comparable.
struct Scene {
    rg::Geo geo = face_test::makeHeadGeo(8, 10);
    std::vector<std::vector<glm::dvec3>> offsets = face_test::makeModifiers(geo, ARGS);
    mw::model::LKModel lkModel{offsets};
    face_test::TestModel linearModel{offsets, false};
    face_test::TestModel quadraticModel{offsets, true};
};

// Two keyframes of 5 and 7 matchings seen by cameras with different focal lengths.
SolverArguments makeArguments(const Scene& scene, unsigned seed) {
    // A fixed seed keeps the random surface points and noise the same on every run.
    std::mt19937 rng(seed);
    SolverArguments arguments;
    const std::vector<double> args(ARGS, 0.1);
    const float focals[] = {800.0f, 950.0f};
    // Five plus seven matchings at two residuals each give the 24 measurements the tests expect.
    const std::size_t counts[] = {5, 7};
    for (int k = 0; k < 2; ++k) {
        const glm::vec3 angles(0.1f * k, -0.2f, 0.05f);
        const glm::vec3 translation(0.1f, -0.1f * k, 0.2f);
        arguments.keyFrames.push_back(face_test::makeKeyFrame(
            scene.lkModel, scene.geo, args, face_test::makeCamera(focals[k]), angles, translation,
            face_test::randomSurfacePoints(scene.geo, counts[k], rng), rng, 2.0, angles, translation));
    }
    return arguments;
}

std::vector<double> residualsAt(const MWAnalyticObjective& objective, const std::vector<double>& params) {
    std::vector<double> r(objective.measurementCount());
    ResidualRange range(r);
    MatrixCv<double> unused;
    // The last argument false skips the Jacobian, so an empty matrix is passed.
    objective.computeImpl(params, range, unused, false);
    return r;
}

// Largest difference between the analytic Jacobian and central differences, relative to the column's
// size. Steps of 1e-2 (10 pixels for the focal length) keep the single-precision rounding of camera
// points (about 1e-4 pixels) out of the differences.
double jacobianMismatch(const MWAnalyticObjective& objective, const std::vector<double>& params,
                        std::size_t focalColumn) {
    MatrixCv<double> jacobian = objective.initializeJacobian();
    std::vector<double> r(objective.measurementCount());
    ResidualRange range(r);
    EXPECT_TRUE(objective.computeImpl(params, range, jacobian, true));
    double worst = 0.0;
    for (std::size_t c = 0; c < params.size(); ++c) {
        const double h = c == focalColumn ? 10.0 : 1e-2;
        std::vector<double> plus = params, minus = params;
        plus[c] += h;
        minus[c] -= h;
        const std::vector<double> rp = residualsAt(objective, plus), rm = residualsAt(objective, minus);
        // The floor of 1e-3 keeps a column with near-zero analytic entries from turning tiny
        // absolute errors into large relative ones.
        double scale = 1e-3;
        for (std::size_t i = 0; i < r.size(); ++i) scale = std::max(scale, std::abs(jacobian(i, c)));
        for (std::size_t i = 0; i < r.size(); ++i) {
            const double numeric = (rp[i] - rm[i]) / (2.0 * h);
            worst = std::max(worst, std::abs(numeric - jacobian(i, c)) / scale);
        }
    }
    return worst;
}

TEST(FaceObjective, JacobianMatchesCentralDifferencesInEveryForm) {
    enum ModelKind { LK, GENERIC_LINEAR, QUADRATIC };
    struct Case {
        const char* name;
        ModelKind model;
        std::vector<bool> fixedDoF;
        bool focal;
        bool focalOnlyForFocalKeyFrame;
        std::vector<std::size_t> activationTypes;
        std::vector<bool> fixedArgs;
        std::size_t helpers;
    };
    // Type 0 is identity and type 1 is ELU; the mixed list puts both kinds into one objective.
    const std::vector<std::size_t> identity(ARGS, 0), elu(ARGS, 1), mixed{0, 1, 1, 0, 1, 1};
    const Case cases[] = {
        {"rotation vectors", LK, {}, false, false, identity, {}, 0},
        {"rotation vectors, all rotation fixed",
         LK,
         {true, true, true, false, false, false},
         false,
         false,
         mixed,
         {},
         0},
        {"euler, one rotation fixed", LK, {false, true, false, false, false, false}, false, false, identity, {}, 0},
        {"euler, two rotations fixed", LK, {true, false, true, false, false, false}, false, false, mixed, {}, 0},
        {"focal for every keyframe", LK, {}, true, false, mixed, {}, 0},
        {"focal for the focal keyframe", LK, {false, false, true}, true, true, elu, {}, 0},
        {"elu on both sides of zero", LK, {}, false, false, elu, {}, 0},
        {"fixed translation and arguments",
         LK,
         {false, false, false, false, true, false},
         true,
         false,
         mixed,
         {true, false, false, false, true, false},
         0},
        {"helper rows", LK, {}, false, false, mixed, {}, 3},
        {"model behind the interface", GENERIC_LINEAR, {true, false, false}, true, false, mixed, {}, 2},
        {"arguments bend the model", QUADRATIC, {}, true, false, mixed, {}, 0},
    };
    const Scene scene;
    // The raw arguments alternate in sign, so the ELU cases exercise both sides of its kink.
    const std::vector<double> rawArgs{0.4, -0.5, 0.3, -0.2, 0.6, -0.7};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SolverArguments arguments = makeArguments(scene, 11);
        arguments.fixedDoF = c.fixedDoF;
        arguments.estimateFocalLength = c.focal;
        arguments.focalLengthOnlyForFocalKeyFrame = c.focalOnlyForFocalKeyFrame;
        // The second keyframe, with seven matchings, is the focal one, so its rows are 10 to 23.
        arguments.focalKeyFrameIndex = 1;
        // The cast gives all three branches of the conditional one type, so the fast LK model and
        // the interface models can share a reference.
        const mw::model::HModel& model = c.model == LK ? static_cast<const mw::model::HModel&>(scene.lkModel)
                                         : c.model == GENERIC_LINEAR ? scene.linearModel
                                                                     : scene.quadraticModel;
        std::vector<double> full;
        std::vector<bool> fixed;
        for (std::size_t k = 0; k < 2; ++k) {
            const double pose[6] = {0.2 + 0.1 * k, -0.3, 0.15, 0.1, -0.2, 0.3 * k};
            full.insert(full.end(), pose, pose + 6);
            // A fixedDoF list shorter than six leaves the remaining entries free, and the same
            // list applies to every keyframe's pose.
            for (std::size_t j = 0; j < 6; ++j) fixed.push_back(j < c.fixedDoF.size() && c.fixedDoF[j]);
        }
        full.insert(full.end(), rawArgs.begin(), rawArgs.end());
        for (std::size_t j = 0; j < ARGS; ++j) fixed.push_back(j < c.fixedArgs.size() && c.fixedArgs[j]);
        if (c.focal) {
            full.push_back(870.0);
            fixed.push_back(false);
        }
        const ParametersFixer fixer(full, fixed);
        const auto activations = mw::solver::fillActivationFunctions(c.activationTypes);
        const std::vector<double> tolerances(c.helpers, 2.0);
        const MWAnalyticObjective objective(model, scene.geo, arguments, activations, fixer, nullptr, tolerances);
        EXPECT_EQ(objective.measurementCount(), 24u);
        EXPECT_EQ(objective.paramCount(), fixer.notFixedSize());
        const std::vector<double> params = fixer.separateNotFixedParams(full);
        // Without a focal length, this index matches no column, so every column uses the small
        // step.
        const std::size_t focalColumn = c.focal ? params.size() - 1 : params.size();
        EXPECT_LT(jacobianMismatch(objective, params, focalColumn), 5e-3);

        if (c.focalOnlyForFocalKeyFrame) {
            // Only the focal keyframe's rows (the last 14) depend on the focal length.
            MatrixCv<double> jacobian = objective.initializeJacobian();
            std::vector<double> r(objective.measurementCount());
            ResidualRange range(r);
            objective.computeImpl(params, range, jacobian, true);
            // The first keyframe's 5 matchings fill rows 0 to 9, which must not depend on the
            // focal length.
            for (std::size_t i = 0; i < 24; ++i) {
                if (i < 10)
                    EXPECT_EQ(jacobian(i, focalColumn), 0.0) << i;
                else
                    EXPECT_NE(jacobian(i, focalColumn), 0.0) << i;
            }
        }
    }
}

// The fast path for the linear modifier model and the model interface give the same fit.
TEST(FaceObjective, LinearModelAgreesWithTheModelInterface) {
    const Scene scene;
    SolverArguments arguments = makeArguments(scene, 5);
    arguments.estimateFocalLength = true;
    // Nineteen values: 12 pose values, 6 raw arguments and a focal length of 900. Nothing is
    // fixed, so the full vector is also the free vector.
    std::vector<double> full{0.1, 0.2, -0.1, 0.0,  0.1, -0.2, -0.3, 0.1, 0.2,  0.2,
                             0.0, 0.1, 0.5,  -0.4, 0.2, -0.9, 0.0,  0.3, 900.0};
    const ParametersFixer fixer(full, {});
    const auto activations = mw::solver::fillActivationFunctions({1, 1, 0, 1, 0, 1});
    const MWAnalyticObjective fast(scene.lkModel, scene.geo, arguments, activations, fixer, nullptr, {});
    const MWAnalyticObjective generic(scene.linearModel, scene.geo, arguments, activations, fixer, nullptr, {});
    MatrixCv<double> jf = fast.initializeJacobian(), jg = generic.initializeJacobian();
    std::vector<double> rf(24), rg(24);
    ResidualRange rangeF(rf), rangeG(rg);
    fast.computeImpl(full, rangeF, jf, true);
    generic.computeImpl(full, rangeG, jg, true);
    for (std::size_t i = 0; i < 24; ++i) {
        EXPECT_NEAR(rf[i], rg[i], 1e-6);
        for (std::size_t c = 0; c < full.size(); ++c)
            EXPECT_NEAR(jf(i, c), jg(i, c), 1e-6 * (1.0 + std::abs(jg(i, c))));
    }
}

TEST(FaceObjective, PointOnTheOpticalAxisProjectsToThePrincipalPoint) {
    rg::MeshBuilder builder;
    builder.addPoint(glm::vec3(0.0f)).addPoint(glm::vec3(1.0f, 0.0f, 0.0f)).addPoint(glm::vec3(0.0f, 1.0f, 0.0f));
    builder.addFace(std::vector<std::uint32_t>{0, 1, 2});
    rg::Geo geo;
    geo.addMesh(builder.mesh());
    const mw::model::LKModel model(
        std::vector<std::vector<glm::dvec3>>(3, std::vector<glm::dvec3>(1, glm::dvec3(0.0))));
    SolverArguments arguments;
    arguments.keyFrames.resize(1);
    // A focal length of 1000 with the principal point at (320, 240).
    arguments.keyFrames[0].mvp.projection = cn::scene::pixelProjection(1000.0f, 320.0f, 240.0f, 0.1f, 100.0f);
    rg::SurfacePoint origin;
    origin.barycentric = glm::vec3(1.0f, 0.0f, 0.0f);
    origin.pointIdx = {0, 1, 2};
    arguments.keyFrames[0].matchings.push_back({glm::vec2(300.0f, 250.0f), origin});
    // A zero rotation and a translation of −10 in z put the surface origin on the optical axis, in
    // front of the camera. The last entry is the single model argument.
    const std::vector<double> full{0.0, 0.0, 0.0, 0.0, 0.0, -10.0, 0.0};
    const ParametersFixer fixer(full, {});
    const auto activations = mw::solver::fillActivationFunctions({0});
    const MWAnalyticObjective objective(model, geo, arguments, activations, fixer, nullptr, {});
    const std::vector<double> r = residualsAt(objective, full);
    // The residual is projected minus observed: 320 − 300 = 20 in x and 240 − 250 = −10 in y.
    EXPECT_NEAR(r[0], 320.0 - 300.0, 1e-9);
    EXPECT_NEAR(r[1], 240.0 - 250.0, 1e-9);
}

TEST(FaceObjective, InputsThatDoNotFitAreRejected) {
    const Scene scene;
    const SolverArguments arguments = makeArguments(scene, 3);
    // Twelve pose values and six arguments. The z translation of each keyframe (entries 5 and 11)
    // is −5, putting the face in front of the camera.
    std::vector<double> full(12 + ARGS, 0.0);
    full[5] = full[11] = -5.0;
    const ParametersFixer fixer(full, {});
    const auto activations = mw::solver::fillActivationFunctions(std::vector<std::size_t>(ARGS, 0));
    EXPECT_NO_THROW(MWAnalyticObjective(scene.lkModel, scene.geo, arguments, activations, fixer, nullptr, {}));

    // Two activations for six arguments must throw.
    const auto tooFew = mw::solver::fillActivationFunctions({0, 0});
    EXPECT_THROW(MWAnalyticObjective(scene.lkModel, scene.geo, arguments, tooFew, fixer, nullptr, {}),
                 utils::BaseException);
    SolverArguments withFocal = arguments;
    withFocal.estimateFocalLength = true;  // the fixer lacks the focal entry
    EXPECT_THROW(MWAnalyticObjective(scene.lkModel, scene.geo, withFocal, activations, fixer, nullptr, {}),
                 utils::BaseException);
    // Eight helper tolerances must throw.
    const std::vector<double> tooManyHelpers(8, 1.0);
    EXPECT_THROW(MWAnalyticObjective(scene.lkModel, scene.geo, arguments, activations, fixer, nullptr, tooManyHelpers),
                 utils::BaseException);
    SolverArguments outside = arguments;
    // An index equal to the point count is one past the last point.
    outside.keyFrames[1].matchings[2].surfacePoint.pointIdx[1] = scene.geo.pointsCount();
    EXPECT_THROW(MWAnalyticObjective(scene.lkModel, scene.geo, outside, activations, fixer, nullptr, {}),
                 utils::BaseException);
    SolverArguments sevenFlags = arguments;
    // Seven rotation and translation flags for a six-value pose must throw.
    sevenFlags.fixedDoF.assign(7, false);
    EXPECT_THROW(MWAnalyticObjective(scene.lkModel, scene.geo, sevenFlags, activations, fixer, nullptr, {}),
                 utils::BaseException);
}

// A minimal face model for the inlier test. It keeps only a reference to the geometry, so the
// geometry must outlive it. The residual weight scale is 1 everywhere and blinking is enabled.
class TestFaceModel : public mw::solver::SolverFaceModelI {
public:
    TestFaceModel(const rg::Geo& geo, const mw::model::LKModel& model) : m_geo(geo) { m_mods.model = model; }
    const mw::ModsData& mods() const override { return m_mods; }
    const rg::Geo& modelGeometry() const override { return m_geo; }
    double residualsWeightScaleAt(double) const override { return 1.0; }
    bool blinkingEnabled() const override { return true; }

private:
    const rg::Geo& m_geo;
    mw::ModsData m_mods;
};

TEST(FaceInliers, ThresholdIsInclusiveAndBadDistancesAreOutliers) {
    const Scene scene;
    const TestFaceModel faceModel(scene.geo, scene.lkModel);
    cn::scene::Mvp mvp = face_test::makeCamera();
    mvp.model = math::toMat4(glm::vec3(0.1f, 0.3f, 0.0f), glm::vec3(0.0f, 0.2f, -0.5f));
    const glm::mat4 m = mvp.projection * mvp.view * mvp.model;
    const std::vector<double> args{0.3, -0.2, 0.0, 0.5, 0.1, -0.4};
    std::mt19937 rng(9);
    const std::vector<rg::SurfacePoint> points = face_test::randomSurfacePoints(scene.geo, 6, rng);
    // Exact projections, computed as the inlier test does, moved by 0, 0, 1, 3, 3 pixels and NaN.
    const float shifts[] = {0.0f, 0.0f, 1.0f, 3.0f, 3.0f, std::numeric_limits<float>::quiet_NaN()};
    std::vector<glm::vec2> image;
    for (std::size_t i = 0; i < points.size(); ++i) {
        // The deformed point is projected in double precision and divided by w before being
        // rounded to float pixels.
        const glm::dvec4 c =
            glm::dmat4(m) * glm::dvec4(mw::solver::deformSurfacePoint(scene.lkModel, scene.geo, args, points[i]), 1.0);
        image.push_back(glm::vec2(float(c.x / c.w), float(c.y / c.w)) + glm::vec2(shifts[i], 0.0f));
    }
    struct Case {
        double threshold;
        std::vector<std::size_t> inliers;
    };
    // The distances are 0, 0, 1, 3, 3 and NaN. Threshold 0 still admits the two exact points, so
    // the comparison includes the threshold itself. Threshold 2 adds the 1-pixel point, and 100
    // adds both 3-pixel points, while the NaN point is never an inlier.
    const Case cases[] = {{0.0, {0, 1}}, {0.5, {0, 1}}, {2.0, {0, 1, 2}}, {100.0, {0, 1, 2, 3, 4}}};
    for (const Case& c : cases) {
        EXPECT_EQ(mw::solver::findInliers(faceModel, args, m, points, image, c.threshold), c.inliers) << c.threshold;
    }
    // Empty inputs give no inliers.
    EXPECT_TRUE(mw::solver::findInliers(faceModel, args, m, {}, {}, 5.0).empty());
    // Image points that do not match the surface points in number must throw.
    EXPECT_THROW(mw::solver::findInliers(faceModel, args, m, points, {}, 5.0), utils::BaseException);
    std::vector<rg::SurfacePoint> outside = points;
    // A point index beyond the geometry must also throw.
    outside[0].pointIdx[0] = scene.geo.pointsCount() + 4;
    EXPECT_THROW(mw::solver::findInliers(faceModel, args, m, outside, image, 5.0), utils::BaseException);
}

}  // namespace

// Fits on the synthetic face data folder, read through the face model cache as the head tracker reads
// it: the head mesh, the expression modifiers and their tracking options.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "face_core/model/face_model.h"
#include "face_core/model/face_model_version.h"
#include "math/geometry.h"
#include "support/face_scene.h"
#include "synth/face_data.h"
#include "tracking/solvers/face/face_solver.h"
#include "tracking/solvers/face/rigidity.h"

namespace {

class SynthHeadFit : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_folder = (std::filesystem::temp_directory_path() /
                    ("synth_head_fit_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                     std::to_string(reinterpret_cast<std::uintptr_t>(&s_folder))))
                       .string();
        synth::writeFaceData(s_folder, 5);
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        std::filesystem::remove_all(s_folder, ignored);
    }

    static std::string s_folder;
};
std::string SynthHeadFit::s_folder;

// The head is about 20 units tall: seen from 75 units with a focal length of 2400 pixels it is some 630
// pixels tall, a close-up of a face.
cn::scene::Mvp makeCamera(float focal) {
    cn::scene::Mvp mvp;
    mvp.view = glm::lookAt(glm::vec3(5.0f, 3.0f, 75.0f), glm::vec3(0.0f), glm::vec3(0.0f, 1.0f, 0.0f));
    mvp.viewInverse = glm::inverse(mvp.view);
    mvp.projection = cn::scene::pixelProjection(focal, 320.0f, 240.0f, 1.0f, 1000.0f);
    return mvp;
}

// Surface points on the parts of the face that the expressions move (some argument moves every corner
// by at least 0.05 units), a third of them, and the rest anywhere on the face side.
std::vector<rg::SurfacePoint> facePoints(const mw::model::HModel& model, const rg::Geo& geo, std::size_t n,
                                         std::mt19937& rng) {
    const std::vector<double> zeros(model.argsCount(), 0.0);
    const auto moved = [&](const rg::SurfacePoint& sp) {
        for (std::size_t idx : sp.pointIdx) {
            double largest = 0.0;
            for (const glm::dvec3& g : model.grad(zeros, idx)) largest = std::max(largest, glm::length(g));
            if (largest < 0.05) return false;
        }
        return true;
    };
    std::vector<rg::SurfacePoint> points;
    while (points.size() < n / 3) {
        const rg::SurfacePoint sp = face_test::randomSurfacePoints(geo, 1, rng, true)[0];
        if (moved(sp)) points.push_back(sp);
    }
    const std::vector<rg::SurfacePoint> rest = face_test::randomSurfacePoints(geo, n - points.size(), rng, true);
    points.insert(points.end(), rest.begin(), rest.end());
    return points;
}

// Mouth open, smile, brow raise, cheek puff, left and right blink (the blinks are exponential linear
// units in the tracking options).
const std::vector<double> TRUE_SHAPE_ARGS{0.6, 0.4, -0.3, 0.5, 0.7, 0.6};

// The brows, cheeks and lids move by 0.5 to 0.6 units (15 to 20 pixels here) at an argument of 1, over
// a few dozen matchings each: 1 pixel of noise leaves such an argument uncertain by about 0.03, the
// lids (the fewest matchings) by up to twice that. The fits run at a tenth of the automatic rigidity,
// where the tracking options' pulls towards 0 shift the arguments of exact matchings by less than
// 0.001. Hence 0.08.
constexpr double SHAPE_ARGS_TOLERANCE = 0.08;
constexpr double RIGIDITY_FACTOR = 10.0;

TEST_F(SynthHeadFit, TrackedFrameComesBackFromNoisyMatchings) {
    const mw::FaceModel face = mw::FaceModel::instance(mw::LATEST_FACE_VERSION, s_folder);
    const mw::ModsData& mods = face.emotionsMods();
    const rg::Geo& geo = face.geo();
    ASSERT_EQ(mods.model.argsCount(), TRUE_SHAPE_ARGS.size());

    const glm::vec3 angles(0.1f, -0.3f, 0.05f), translation(1.0f, -0.5f, 2.0f);
    const glm::vec3 startAngles(0.05f, -0.2f, 0.0f), startTranslation(0.0f, 0.0f, 0.0f);
    std::mt19937 rng(3);
    const std::vector<rg::SurfacePoint> points = facePoints(mods.model, geo, 400, rng);
    const mw::solver::KeyFrameMatchings keyFrame =
        face_test::makeKeyFrame(mods.model, geo, TRUE_SHAPE_ARGS, makeCamera(2400.0f), angles, translation, points, rng,
                                1.0, startAngles, startTranslation);
    std::vector<glm::vec2> image;
    for (const auto& m : keyFrame.matchings) image.push_back(m.imagePoint);

    ot::tracking::ExecutorResult result;
    mw::solver::solveFacePnP(mods.model, geo, mods.trackingOptions, {std::vector<double>(TRUE_SHAPE_ARGS.size(), 0.0)},
                             RIGIDITY_FACTOR * mw::reg::calculateRegularization(geo, keyFrame.mvp), keyFrame.mvp,
                             std::vector<bool>(6, false), {}, mw::solver::SmoothingConfig(), false, points, image, {},
                             result);
    ASSERT_EQ(result.faceArgs.size(), TRUE_SHAPE_ARGS.size());
    for (std::size_t j = 0; j < TRUE_SHAPE_ARGS.size(); ++j)
        EXPECT_NEAR(result.faceArgs[j], TRUE_SHAPE_ARGS[j], SHAPE_ARGS_TOLERANCE) << j;
    const double gap = face_test::meanReprojectionGap(mods.model, geo, makeCamera(2400.0f), points, TRUE_SHAPE_ARGS,
                                                      math::toMat4(angles, translation), result.faceArgs,
                                                      math::toMat4(result.transforms[0]));
    EXPECT_LT(gap, 0.5);
}

// Three keyframes share one expression; the focal length is unknown at the start.
TEST_F(SynthHeadFit, ThreeKeyFramesShareArgumentsAndFindTheFocalLength) {
    const mw::FaceModel face = mw::FaceModel::instance(mw::LATEST_FACE_VERSION, s_folder);
    const mw::ModsData& mods = face.emotionsMods();
    const rg::Geo& geo = face.geo();
    const glm::vec3 angles[] = {{0.1f, -0.4f, 0.05f}, {0.0f, 0.3f, 0.0f}, {-0.15f, 0.0f, -0.1f}};
    const glm::vec3 translations[] = {{1.0f, -0.5f, 2.0f}, {-2.0f, 0.0f, -3.0f}, {0.0f, 1.5f, 0.0f}};
    std::mt19937 rng(4);
    mw::solver::SolverArguments arguments;
    for (int k = 0; k < 3; ++k) {
        arguments.keyFrames.push_back(face_test::makeKeyFrame(
            mods.model, geo, TRUE_SHAPE_ARGS, makeCamera(3000.0f), angles[k], translations[k],
            facePoints(mods.model, geo, 300, rng), rng, 1.0, angles[k] * 0.7f, translations[k] * 0.5f));
        arguments.keyFrames.back().mvp.projection = makeCamera(2000.0f).projection;
    }
    arguments.estimateFocalLength = true;
    double scale = 0.0;
    ASSERT_TRUE(mw::reg::findRegularization(geo, arguments.keyFrames, scale));
    mw::solver::Solver solver(mods.model, geo, std::vector<double>(TRUE_SHAPE_ARGS.size(), 0.0),
                              RIGIDITY_FACTOR * scale, mods.trackingOptions, {}, {}, {}, mw::solver::SmoothingConfig());
    const mw::solver::SolverResult result = solver.solve(arguments);
    EXPECT_NEAR(result.focalLength, 3000.0f, 0.03f * 3000.0f);
    for (std::size_t j = 0; j < TRUE_SHAPE_ARGS.size(); ++j)
        EXPECT_NEAR(result.modelArgs[j], TRUE_SHAPE_ARGS[j], SHAPE_ARGS_TOLERANCE) << j;
    for (int k = 0; k < 3; ++k) {
        std::vector<rg::SurfacePoint> points;
        for (const auto& m : arguments.keyFrames[k].matchings) points.push_back(m.surfacePoint);
        const cn::scene::Mvp fitted = makeCamera(result.focalLength);
        const double gap = face_test::meanReprojectionGap(mods.model, geo, makeCamera(3000.0f), points, TRUE_SHAPE_ARGS,
                                                          math::toMat4(angles[k], translations[k]), result.modelArgs,
                                                          math::toMat4(result.transforms[k]), &fitted);
        EXPECT_LT(gap, 0.5) << k;
    }
}

}  // namespace

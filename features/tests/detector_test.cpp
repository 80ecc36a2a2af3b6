/*
 * Tests the detector driver and its helpers, with fakes in place of the host and of the edge
 * refinement. FakeClient serves prepared detection data per frame and logs which frames were
 * loaded and which warnings were shown. FakeAdjustment logs what the refinement receives and
 * returns a fixed shift of the start pose. Together they let the tests check the driver's wiring:
 * which keyframes it loads and hands to the edge stage, the time bounds, the position test, the
 * result's pose and its progress reports. Driver bundles both fakes with a box geometry and an
 * empty mesh and runs detectAndAdjustPosition, by default at frame 100.
 */
#include "features/detector.h"

#include <map>

#include <glm/gtc/matrix_transform.hpp>

#include <gtest/gtest.h>

#include "edges/edge_mesh.h"
#include "support/crafted_scene.h"
#include "synth/texture.h"
#include "utils/base_exception.h"
#include "utils/progress.h"

namespace features {
namespace {

using feature_test::BOX;
using feature_test::H;
using feature_test::W;

// The whole W x H image; the box geometry's bounds follow, centred on the origin with half of BOX
// on each side.
const math::AABBox<int> IMAGE_BOX{0, 0, W, H};
const std::pair<glm::vec3, glm::vec3> GEO_BOX{-0.5f * BOX, 0.5f * BOX};

// A client over prepared detection data (empty data for frames without any), counting its calls.
class FakeClient final : public DetectionClient {
public:
    // Every frame gets the same uniform grey image of the test size; only the number of loads is
    // recorded.
    cv::Mat_<cv::Vec<float, 3> > loadImageAt(double frame) override {
        ++images;
        return cv::Mat_<cv::Vec<float, 3> >(H, W, cv::Vec3f(0.5f, 0.5f, 0.5f));
    }
    cv::Mat_<unsigned char> loadIgnorableMaskAt(double) override { return {}; }
    // Each requested frame is logged, so tests can count how many keyframes the driver passed to
    // the edge stage.
    edges::KeyFrameData loadFrameEdgeDataAt(double frame) override {
        edgeFrames.push_back(frame);
        return {};
    }
    // Frames missing from data yield empty detection data, so there is nothing to match there.
    FrameDetectionData loadFrameDetectionDataAt(double frame) override {
        detectionFrames.push_back(frame);
        const auto it = data.find(frame);
        return it == data.end() ? FrameDetectionData() : it->second;
    }
    // warnings is mutable because this override is const.
    void showWarning(const std::string& message) const override { warnings.push_back(message); }

    std::map<double, FrameDetectionData> data;
    int images = 0;
    std::vector<double> edgeFrames;
    std::vector<double> detectionFrames;
    mutable std::vector<std::string> warnings;
};

// Records the refinement's input and answers with a fixed shift of the start pose.
class FakeAdjustment final : public detail::EdgeAdjustment {
public:
    // Stores every input in the mutable fields below and reports 0.5 of its own progress, which
    // the tests expect to see in the driver's reports as 0.75.
    glm::mat4 adjust(const edges::detail::Mesh&, const cn::scene::Mvp& start, const cv::Mat_<float>& grey,
                     const cv::Mat_<unsigned char>&, const std::vector<edges::KeyFrameData>& keyFrames,
                     utils::ProgressCallback& progress, const edges::PositionTest* test, double minSeconds,
                     double maxSeconds) const override {
        ++calls;
        startModel = start.model;
        hadTest = test != nullptr;
        greySize = grey.size();
        keyFrameCount = keyFrames.size();
        seconds = {minSeconds, maxSeconds};
        progress.setProgressAndCheckAbort(0.5);
        // With a position test, it checks that the start pose passes and that the same pose moved
        // 0.5 units in x is refused.
        if (test) {
            acceptsStart = test->isAcceptable(start.model);
            glm::mat4 far = start.model;
            far[3] += glm::vec4(0.5f, 0.0f, 0.0f, 0.0f);  // some 70 pixels off
            acceptsFar = test->isAcceptable(far);
        }
        glm::mat4 refined = start.model;
        // The returned pose differs from the start by 0.01 in x, so a test can tell a refined
        // result from the unrefined current pose.
        refined[3][0] += 0.01f;
        return refined;
    }
    edges::EdgeResponses responses(const edges::detail::Mesh&, const cn::scene::Mvp& mvp, const cv::Mat_<float>&,
                                   const cv::Mat_<unsigned char>&,
                                   const std::vector<edges::KeyFrameData>&) const override {
        // Stores the pose the responses were asked for, so tests can check that the result's model
        // matrix is that pose; two contour responses mark the result as coming from here.
        responseModel = mvp.model;
        edges::EdgeResponses r;
        r.contourResponses.resize(2);
        return r;
    }

    // Mutable because adjust and responses are const. acceptsStart starts false and acceptsFar
    // starts true, so if the position test never ran, the checks on them fail.
    mutable int calls = 0;
    mutable glm::mat4 startModel{0.0f};
    mutable glm::mat4 responseModel{0.0f};
    mutable bool hadTest = false;
    mutable bool acceptsStart = false;
    mutable bool acceptsFar = true;
    mutable cv::Size greySize;
    mutable std::size_t keyFrameCount = 0;
    mutable std::pair<double, double> seconds;
};

// Logs every report and answers stop only on the report whose index equals stopAt; with the
// default of -1 it never stops. With stopAt 2, the third report stops the run.
class RecordingProgress : public utils::ProgressCallback {
public:
    explicit RecordingProgress(int stopAt = -1) : m_stopAt(stopAt) {}
    bool setProgressAndCheckAbort(double p) override {
        reports.push_back(p);
        return static_cast<int>(reports.size()) - 1 == m_stopAt;
    }
    std::vector<double> reports;

private:
    int m_stopAt;
};

// The object is turned by yaw radians about the y axis, seen from a camera distance units away.
cn::scene::Mvp viewAt(float yaw, float distance = 6.0f) {
    return feature_test::cameraAt(W, H, distance, math::toMat4(glm::vec3(0.0f, yaw, 0.0f), glm::vec3(0.0f)));
}

// Keyframes at times 0, 1, 2, ... seen from the given yaws (radians).
PosedKeyFrames keyFramesAt(const std::vector<float>& yaws) {
    PosedKeyFrames k;
    // Keyframe i gets time i, so a larger index is farther from frame 0.
    for (std::size_t i = 0; i < yaws.size(); ++i) k.emplace_back(static_cast<double>(i), viewAt(yaws[i]));
    return k;
}

std::vector<float> distinctYaws(std::size_t n) {
    std::vector<float> yaws;
    for (std::size_t i = 0; i < n; ++i) yaws.push_back(0.5f * static_cast<float>(i));  // 28.6 degrees apart
    return yaws;
}

// A camera 6 units from the origin along direction d, looking at it; the object unturned.
cn::scene::Mvp viewFrom(const glm::vec3& d) {
    // The projection comes from cameraAt; the view is replaced by a look-at from 6d, and
    // viewInverse is recomputed so it stays the inverse of the new view.
    cn::scene::Mvp mvp = feature_test::cameraAt(W, H, 6.0f, glm::mat4(1.0f));
    mvp.view = glm::lookAt(6.0f * d, glm::vec3(0.0f), glm::vec3(0.0f, 1.0f, 0.0f));
    mvp.viewInverse = glm::inverse(mvp.view);
    return mvp;
}

// Directions on three rings of eight (latitudes -0.6, 0, 0.6): any two more than 34 degrees apart.
glm::vec3 ringDirection(std::size_t i, float yawOffset = 0.0f) {
    // i % 3 picks the ring and i / 3 the longitude, in steps of a quarter turn divided by two. For
    // i = 5: latitude 0.6, longitude 0.785 rad.
    const float latitude = 0.6f * (static_cast<float>(i % 3) - 1.0f);
    const float longitude = 0.7853982f * static_cast<float>(i / 3) + yawOffset;
    return glm::vec3(std::cos(latitude) * std::sin(longitude), std::sin(latitude),
                     std::cos(latitude) * std::cos(longitude));
}

// The cover keeps at most 20 keyframes. A keyframe that repeats a view nearer in time is dropped
// before a distinct one; otherwise the one farthest in time from the frame goes. In the pairs
// case, 12 distinct views and 8 repeats fill the 20, the repeats taken nearest in time first, so
// the four latest odd keyframes are left out.
TEST(KeyFrameCover, AtMostTwentyNearestFirstSkippingSimilarViews) {
    struct Case {
        const char* name;
        std::vector<glm::vec3> directions;  // keyframe i at time i
        double frame;
        std::vector<std::size_t> leftOut;
    };
    std::vector<glm::vec3> distinct;
    // The three rings hold 24 directions, so these 21 are all distinct.
    for (std::size_t i = 0; i < 21; ++i) distinct.push_back(ringDirection(i));
    std::vector<glm::vec3> likeANearerOne = distinct;
    // Keyframe 5 becomes keyframe 2's view turned 0.1 rad, so it repeats a view that is nearer to
    // frame 0 in time.
    likeANearerOne[5] = ringDirection(2, 0.1f);
    std::vector<glm::vec3> pairs;  // odd keyframes look like the one before
    for (std::size_t i = 0; i < 24; ++i) pairs.push_back(ringDirection(i / 2, i % 2 ? 0.1f : 0.0f));
    const Case cases[] = {
        {"20 keyframes are all used", std::vector<glm::vec3>(distinct.begin(), distinct.end() - 1), 0.0, {}},
        {"21: the farthest in time", distinct, 0.0, {20}},
        {"21 seen from the other end of time", distinct, 20.0, {0}},
        {"one like a nearer view goes first", likeANearerOne, 0.0, {5}},
        {"similar views only fill up, nearest first", pairs, 0.0, {17, 19, 21, 23}},
    };
    for (const Case& c : cases) {
        PosedKeyFrames keyFrames;
        for (std::size_t i = 0; i < c.directions.size(); ++i)
            keyFrames.emplace_back(double(i), viewFrom(c.directions[i]));
        const std::vector<std::size_t> cover = detail::findBestKeyFramesCover(keyFrames, glm::vec3(0.0f), c.frame);
        EXPECT_EQ(cover.size(), std::min<std::size_t>(20, keyFrames.size())) << c.name;
        std::vector<std::size_t> missing;
        // The indices left out are collected in increasing order, so they compare directly with
        // leftOut.
        for (std::size_t i = 0; i < keyFrames.size(); ++i) {
            if (std::find(cover.begin(), cover.end(), i) == cover.end()) missing.push_back(i);
        }
        EXPECT_EQ(missing, c.leftOut) << c.name;
    }
}

// The result lists the previous keyframe in time, then the next, then the one whose view best
// matches the current one. In case two, at frame 4, these are index 1 (time 3), index 2 (time 6)
// and index 4 (yaw 1.5 against 1.6). Of equal times the first is taken. A keyframe at the frame
// itself counts only as best aligned. With nothing before the frame, only the next and the best
// aligned remain. Three keyframes are all returned.
TEST(EdgeKeyFrames, PreviousNextAndBestAligned) {
    struct Case {
        const char* name;
        std::vector<double> times;
        std::vector<float> yaws;
        double frame;
        float currentYaw;
        std::vector<std::size_t> expected;
    };
    const Case cases[] = {
        {"three: all of them", {5, 1, 9}, {0, 1, 2}, 4.0, 0.0f, {0, 1, 2}},
        {"previous, next, best aligned", {1, 3, 6, 8, 2}, {0, 1, 2, 3, 1.5f}, 4.0, 1.6f, {1, 2, 4}},
        {"first of equal times", {3, 3, 6, 9}, {0, 1, 2, 3}, 4.0, 3.0f, {0, 2, 3}},
        {"a keyframe at the frame is only best aligned", {4, 3, 6, 9}, {1.6f, 1, 2, 3}, 4.0, 1.6f, {1, 2, 0}},
        {"nothing before", {5, 6, 7, 8}, {0, 1, 2, 3}, 4.0, 2.9f, {0, 3}},
    };
    for (const Case& c : cases) {
        PosedKeyFrames keyFrames;
        for (std::size_t i = 0; i < c.times.size(); ++i) keyFrames.emplace_back(c.times[i], viewAt(c.yaws[i]));
        const cn::scene::Mvp current = viewAt(c.currentYaw);
        EXPECT_EQ(detail::selectEdgeKeyFrames(keyFrames, c.frame, glm::vec3(0.0f), current.view * current.model),
                  c.expected)
            << c.name;
    }
}

TEST(DetectionGeometry, ReferencePointOrientationAndFieldOfView) {
    // The origin lies in the first box and is returned as it is; the second box leaves it out, and
    // its centre (3, 2, 2) is returned.
    EXPECT_EQ(detail::referencePoint({glm::vec3(-1, -1, -1), glm::vec3(5, 5, 5)}), glm::vec3(0.0f));
    EXPECT_EQ(detail::referencePoint({glm::vec3(1, -1, -1), glm::vec3(5, 5, 5)}), glm::vec3(3, 2, 2));

    const cn::scene::Mvp front = viewAt(0.0f);
    // Seen from the front view, the direction from the reference point to the camera is the
    // model's +z.
    const glm::vec3 towardsCamera = detail::calcOrientationVec(glm::vec3(0.0f), front.view * front.model);
    EXPECT_NEAR(glm::length(towardsCamera - glm::vec3(0, 0, 1)), 0.0f, 1e-5f);

    const rg::Geo geo = synth::makeBoxGeo(BOX);
    struct Case {
        const char* name;
        glm::vec3 shift;
        bool outside;
    };
    // The camera is 6 units from the origin, so a shift of 12 along z puts the box behind it; a
    // 2-unit shift right keeps the larger part in view, while 4.5 does not.
    const Case cases[] = {
        {"centred", glm::vec3(0.0f), false},
        {"at the right border", glm::vec3(2.0f, 0.0f, 0.0f), false},
        {"out to the right", glm::vec3(4.5f, 0.0f, 0.0f), true},
        {"behind the camera", glm::vec3(0.0f, 0.0f, 12.0f), true},
    };
    for (const Case& c : cases) {
        cn::scene::Mvp mvp = front;
        mvp.model = glm::translate(glm::mat4(1.0f), c.shift);
        EXPECT_EQ(detail::isBiggestObjectPartOutsideFOV(geo, mvp.projection * mvp.view * mvp.model, W, H), c.outside)
            << c.name;
    }
}

// The current pose is yaw 0.3, so the edge stage has a best-aligned keyframe to pick.
struct Driver {
    FakeClient client;
    FakeAdjustment adjustment;
    rg::Geo geo = synth::makeBoxGeo(BOX);
    std::shared_ptr<edges::detail::Mesh> mesh = edges::createEmptyMesh();
    cn::scene::Mvp current = viewAt(0.3f);

    DetectionResult run(utils::ProgressCallback& progress, const PosedKeyFrames& keyFrames, double frame = 100.0) {
        return detail::detectAndAdjustPosition(client, progress, frame, IMAGE_BOX, current, geo, rg::FaceIdSet(), *mesh,
                                               GEO_BOX, keyFrames, {}, {}, adjustment);
    }
};

// With no detection data, the driver still refines, starting from the current pose and with no
// position test. Detection data is loaded for each covered keyframe plus the frame itself (21
// keyframes give 20 + 1). Three keyframes all go to the edge stage; with 20 or more, all at times
// before frame 100, there is no next keyframe, so only the previous and the best aligned go.
TEST(DetectAndAdjust, NothingDetectedStillRefinesTheCurrentPose) {
    struct Case {
        const char* name;
        std::size_t keyFrames;
        std::size_t loaded;  // detection data, the frame's own included
        std::size_t edgeKeyFrames;
    };
    const Case cases[] = {{"no keyframes", 0, 0, 0}, {"three", 3, 4, 3}, {"twenty", 20, 21, 2}, {"21", 21, 21, 2}};
    for (const Case& c : cases) {
        Driver d;
        RecordingProgress progress;
        const DetectionResult r = d.run(progress, keyFramesAt(distinctYaws(c.keyFrames)));
        EXPECT_TRUE(r.success) << c.name;
        EXPECT_EQ(d.client.detectionFrames.size(), c.loaded) << c.name;
        EXPECT_EQ(d.client.edgeFrames.size(), c.edgeKeyFrames) << c.name;
        EXPECT_EQ(d.adjustment.calls, 1) << c.name;
        EXPECT_FALSE(d.adjustment.hadTest) << c.name;
        EXPECT_EQ(d.adjustment.startModel, d.current.model) << c.name;
        EXPECT_EQ(d.adjustment.greySize, cv::Size(W, H)) << c.name;
        // The refinement is given at least 0.2 and at most 3 seconds.
        EXPECT_EQ(d.adjustment.seconds, std::make_pair(0.2, 3.0)) << c.name;
        EXPECT_EQ(r.modelMatrix, d.adjustment.responseModel) << c.name;
        EXPECT_NE(r.modelMatrix, d.current.model) << c.name;
        ASSERT_TRUE(r.edgeResponses) << c.name;
        EXPECT_EQ(r.edgeResponses->contourResponses.size(), 2u) << c.name;
        EXPECT_TRUE(r.pointPairs.empty()) << c.name;
        // Progress climbs through 0.5 and the refinement's half, and ends at 1.
        ASSERT_GE(progress.reports.size(), 3u) << c.name;
        EXPECT_TRUE(std::is_sorted(progress.reports.begin(), progress.reports.end())) << c.name;
        EXPECT_NE(std::find(progress.reports.begin(), progress.reports.end(), 0.5), progress.reports.end());
        EXPECT_NE(std::find(progress.reports.begin(), progress.reports.end(), 0.75), progress.reports.end());
        EXPECT_EQ(progress.reports.back(), 1.0) << c.name;
    }
}

// A stop at any of the five reports before the refinement fails the run, skips the refinement and
// suppresses the final report of 1. Loading two keyframes takes 0.35, 0.175 per keyframe.
TEST(DetectAndAdjust, StopsAtEachCheckBeforeTheRefinement) {
    // Two keyframes: reports 0, 0.175, 0.35 while loading, then 0.425 and 0.5.
    for (int stopAt = 0; stopAt < 5; ++stopAt) {
        Driver d;
        RecordingProgress progress(stopAt);
        const DetectionResult r = d.run(progress, keyFramesAt(distinctYaws(2)));
        EXPECT_FALSE(r.success) << stopAt;
        EXPECT_EQ(d.adjustment.calls, 0) << stopAt;
        EXPECT_EQ(progress.reports.size(), static_cast<std::size_t>(stopAt + 1)) << "no final 1 after a stop";
    }
    Driver d;
    RecordingProgress progress;
    d.run(progress, keyFramesAt(distinctYaws(2)));
    const std::vector<double> start(progress.reports.begin(), progress.reports.begin() + 5);
    EXPECT_EQ(start, (std::vector<double>{0.0, 0.175, 0.35, 0.425, 0.5}));
}

TEST(DetectAndAdjust, ObjectOutOfViewWarnsAndFails) {
    Driver d;
    // Twelve units along z places the box behind the camera.
    d.current.model = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, 12.0f));
    RecordingProgress progress;
    const DetectionResult r = d.run(progress, {});
    EXPECT_FALSE(r.success);
    // A failed run reports the identity matrix, not the current pose, and still ends its progress
    // at 1.
    EXPECT_EQ(r.modelMatrix, glm::mat4(1.0f));
    EXPECT_EQ(d.client.warnings, std::vector<std::string>{"Object is outside the field of view!"});
    EXPECT_EQ(d.adjustment.calls, 0);
    EXPECT_EQ(progress.reports.back(), 1.0);
}

// Two keyframes with 30 points each give 60 point pairs. The start pose is the identity, so a
// refinement start close to the truth can only come from the detection. The detected pose's
// position test accepts that start but refuses a 0.5-unit shift.
TEST(DetectAndAdjust, DetectedPoseIsRefinedWithinItsPositionTest) {
    feature_test::Scene s;
    detail::FrameData frame;
    const detail::KeyFrameInfo a = s.addKeyFrame(glm::vec3(0.3f, 0.4f, 0.0f), 30, frame);
    const detail::KeyFrameInfo b = s.addKeyFrame(glm::vec3(0.6f, 0.9f, 0.2f), 30, frame);
    Driver d;
    d.current = s.current;
    d.current.model = glm::mat4(1.0f);  // far from the truth: detection must find it
    // Copies the three fields the client serves: key points, descriptors and histograms.
    const auto toData = [](const detail::FrameData& f) {
        return FrameDetectionData{f.keyPoints, f.descriptors, f.histograms};
    };
    // Frames 1 and 2 hold the keyframes; frame 100 is the one Driver detects in.
    d.client.data = {{1.0, toData(a.data)}, {2.0, toData(b.data)}, {100.0, toData(frame)}};
    const PosedKeyFrames keyFrames{{1.0, a.mvp}, {2.0, b.mvp}};

    RecordingProgress progress;
    const DetectionResult r = d.run(progress, keyFrames);
    ASSERT_TRUE(r.success);
    EXPECT_LT(feature_test::maxReprojectionGap(s.current, d.adjustment.startModel, feature_test::boxCorners(BOX)),
              0.05f);
    EXPECT_TRUE(d.adjustment.hadTest);
    EXPECT_TRUE(d.adjustment.acceptsStart);
    EXPECT_FALSE(d.adjustment.acceptsFar);
    EXPECT_EQ(r.modelMatrix, d.adjustment.responseModel);
    EXPECT_EQ(r.pointPairs.size(), 60u);

    // The detection alone.
    FakeClient client;
    client.data = d.client.data;
    RecordingProgress alone;
    const DetectionResult only =
        detectPosition(client, alone, 100.0, IMAGE_BOX, d.current, d.geo, rg::FaceIdSet(), GEO_BOX, keyFrames, {}, {});
    ASSERT_TRUE(only.success);
    EXPECT_FALSE(only.edgeResponses);
    EXPECT_LT(feature_test::maxReprojectionGap(s.current, only.modelMatrix, feature_test::boxCorners(BOX)), 0.05f);
    EXPECT_EQ(alone.reports, (std::vector<double>{0.0, 0.35, 0.7, 0.8, 1.0}));
}

// A client that leaves the detection data to the default: computed from its image and mask.
class ImageClient final : public DetectionClient {
public:
    // loadFrameDetectionDataAt is not overridden, so the base class computes the data from this
    // image and mask.
    cv::Mat_<cv::Vec<float, 3> > loadImageAt(double) override { return image; }
    cv::Mat_<unsigned char> loadIgnorableMaskAt(double) override { return mask; }
    edges::KeyFrameData loadFrameEdgeDataAt(double) override { return {}; }
    void showWarning(const std::string&) const override {}

    cv::Mat_<cv::Vec3f> image;
    cv::Mat_<unsigned char> mask;
};

TEST(DetectionClientDefault, ComputesTheDataFromImageAndMaskAndRefusesAMissingImage) {
    ImageClient client;
    client.image = synth::makeColourFrame(96, 72, 4);
    EXPECT_GT(client.loadFrameDetectionDataAt(0.0).keyPoints.size(), 5u);
    // A mask that is nonzero everywhere removes every key point.
    client.mask = cv::Mat_<unsigned char>(72, 96, static_cast<unsigned char>(1));
    EXPECT_TRUE(client.loadFrameDetectionDataAt(0.0).keyPoints.empty());

    // No image at the frame to refine: a clear error, not a crash in the conversion.
    client.image = cv::Mat_<cv::Vec3f>();
    client.mask = cv::Mat_<unsigned char>();
    FakeAdjustment adjustment;
    utils::NoProgressCallback progress;
    const std::shared_ptr<edges::detail::Mesh> mesh = edges::createEmptyMesh();
    // An empty image at the frame to refine makes the driver throw BaseException.
    EXPECT_THROW(detail::detectAndAdjustPosition(client, progress, 0.0, IMAGE_BOX, viewAt(0.0f), synth::makeBoxGeo(BOX),
                                                 rg::FaceIdSet(), *mesh, GEO_BOX, {}, {}, {}, adjustment),
                 utils::BaseException);
}

}  // namespace
}  // namespace features

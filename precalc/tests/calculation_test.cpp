/*
 * Runs ot::precalc::calculate end to end against a RecordingClient, which serves frames from a
 * lambda and records the frames it was asked for, the progress values and the messages. The tests
 * check the archive's entry order, the progress text of both passes, requests refused before any
 * work, and stops and failures that leave an existing file untouched. They also check that the
 * saved tracks recover a known sub-pixel motion. Each test writes into a TempDir and compares the
 * folder listing afterwards, so a leftover temporary file would show up as an extra name.
 */
#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include "precalc/calculation.h"
#include "precalc/features.h"
#include "precalc/loader.h"
#include "support/precalc_fixtures.h"
#include "synth/box_mesh.h"
#include "synth/camera_path.h"
#include "synth/renderer.h"
#include "synth/texture.h"

namespace {

using ot::precalc::CalculationException;
using ot::precalc::FeatureInfo;
using ot::precalc::Info;
using ot::precalc::Loader;
using precalc_test::RecordingClient;

// Returns the message of a CalculationException, or "(no error)" when run returns normally; any
// other exception type passes through to the test.
std::string calculationError(const std::function<void()>& run) {
    try {
        run();
    } catch (const CalculationException& e) {
        return e.what();
    }
    return "(no error)";
}

// Two passes over first..last make 2n frames in all. For 1..100 forward at frame 100, 99 are done,
// giving 99/200 = 0.495 with 101 left. Backward at frame 1, 100 + 99 are done, giving 0.995. For
// the one-frame range -3..-3, the backward pass starts at 1/2 = 0.5.
TEST(AnalysisProgress, CountsFramesOfBothPasses) {
    struct Case {
        int first, last, frame;
        bool forward;
        double progress;
        const char* message;
    };
    const Case cases[] = {
        {1, 100, 1, true, 0.0, "200 frames left. Forward pass: 0/100"},
        {1, 100, 100, true, 0.495, "101 frames left. Forward pass: 99/100"},
        {1, 100, 100, false, 0.5, "100 frames left. Backward pass: 0/100"},
        {1, 100, 1, false, 0.995, "1 frames left. Backward pass: 99/100"},
        {-3, -3, -3, false, 0.5, "1 frames left. Backward pass: 0/1"},
        // The frame before the first closes the backward pass: the finished analysis's whole count.
        {1, 100, 0, false, 1.0, "0 frames left. Backward pass: 100/100"},
    };
    for (const Case& c : cases) {
        const auto [progress, message] = ot::precalc::detail::progressReport(c.first, c.last, c.frame, c.forward);
        EXPECT_DOUBLE_EQ(progress, c.progress) << c.message;
        EXPECT_EQ(message, c.message);
    }
}

// A hundred tiny frames: the calls the client sees and the entries in the archive, in order.
TEST(Analysis, HundredFramesGiveEveryEntryInOrder) {
    precalc_test::TempDir dir;
    const std::string path = dir.file("clip.zip");
    RecordingClient client([](int frame) { return precalc_test::noiseFrame(32, 24, frame); });
    ot::precalc::calculate(path, 32, 24, 1, 100, client);

    std::vector<std::string> expected;
    std::vector<int> frames;
    for (int f = 1; f <= 100; ++f) {
        expected.push_back(std::to_string(f));
        frames.push_back(f);
    }
    // The backward pass walks the range downward with "_backward" names, and HEADER is the last
    // entry, written after both passes.
    for (int f = 100; f >= 1; --f) {
        expected.push_back(std::to_string(f) + "_backward");
        frames.push_back(f);
    }
    expected.push_back("HEADER");
    EXPECT_EQ(precalc_test::archiveEntries(path), expected);
    EXPECT_EQ(client.loaded, frames);
    // There is one message per frame of each pass (200) plus the closing report.
    ASSERT_EQ(client.messages.size(), 201u);
    EXPECT_EQ(client.messages.front(), "200 frames left. Forward pass: 0/100");
    EXPECT_EQ(client.messages[99], "101 frames left. Forward pass: 99/100");
    EXPECT_EQ(client.messages[100], "100 frames left. Backward pass: 0/100");
    EXPECT_EQ(client.messages[199], "1 frames left. Backward pass: 99/100");
    // The finished analysis says its whole count once the file is in place.
    EXPECT_EQ(client.messages.back(), "0 frames left. Backward pass: 100/100");
    EXPECT_DOUBLE_EQ(client.progress.back(), 1.0);
    // Index 100 is the first backward report, exactly halfway.
    EXPECT_DOUBLE_EQ(client.progress[100], 0.5);
    EXPECT_TRUE(std::is_sorted(client.progress.begin(), client.progress.end()));
    EXPECT_EQ(Loader(path).loadInfo(), Info(32, 24, 1, 100));
    // Only the target remains, so the temporary file was renamed into place.
    EXPECT_EQ(dir.listing(), std::vector<std::string>{"clip.zip"});
}

TEST(Analysis, OneFrameRangeSavesItsDetectionsTwice) {
    precalc_test::TempDir dir;
    const std::string path = dir.file("one.zip");
    const cv::Mat frame = precalc_test::noiseFrame(64, 48, 5);
    RecordingClient client([&](int) { return frame; });
    ot::precalc::calculate(path, 64, 48, 5, 5, client);
    EXPECT_EQ(precalc_test::archiveEntries(path), (std::vector<std::string>{"5", "5_backward", "HEADER"}));
    EXPECT_EQ(client.loaded, (std::vector<int>{5, 5}));
    EXPECT_EQ(client.messages,
              (std::vector<std::string>{"2 frames left. Forward pass: 0/1", "1 frames left. Backward pass: 0/1",
                                        "0 frames left. Backward pass: 1/1"}));
    const Loader loader(path);
    const auto forward = loader.load(5, true);
    const auto backward = loader.load(5, false);
    ot::precalc::detail::Features features(64 * 48);
    // The forward entry holds exactly what a detector sized for 64*48 pixels finds on the same
    // frame.
    EXPECT_EQ(forward.size(), features.detectFeaturesAndCorners(frame).first.size());
    ASSERT_EQ(forward.size(), backward.size());
    ASSERT_FALSE(forward.empty());
    EXPECT_EQ(forward.front().id, 0u);
    // Backward ids continue right after the last forward id, so the two passes share no id.
    EXPECT_EQ(backward.front().id, forward.back().id + 1);
}

TEST(Analysis, RejectsImpossibleRequestsBeforeTouchingTheFile) {
    struct Case {
        unsigned long width, height;
        int first, last;
    };
    // The cases are a zero width, a zero height, first after last, and a width of 2^40.
    const Case cases[] = {{0, 10, 1, 2}, {10, 0, 1, 2}, {10, 10, 3, 2}, {1ul << 40, 10, 1, 2}};
    precalc_test::TempDir dir;
    for (const Case& c : cases) {
        RecordingClient client([](int) { return precalc_test::noiseFrame(10, 10, 1); });
        EXPECT_THROW(ot::precalc::calculate(dir.file("x.zip"), c.width, c.height, c.first, c.last, client),
                     CalculationException);
        // No message means the request was refused before the first progress call.
        EXPECT_TRUE(client.messages.empty());
    }
    // An empty listing means neither the file nor a temporary file was made.
    EXPECT_TRUE(dir.listing().empty());
}

// The user's sentence, then the file and the system's reason; a folder on the way that does not exist
// yet is made, as for every output.
TEST(Analysis, UnwritablePathFailsAtTheFirstSaveSayingWhy) {
    precalc_test::TempDir dir;
    std::filesystem::create_directories(dir.file("folder.zip"));
    RecordingClient client([](int frame) { return precalc_test::noiseFrame(32, 24, frame); });
    // The user's sentence wraps the Saver's "cannot write" text, which ends in the system's reason
    // for a directory at the path.
    EXPECT_EQ(calculationError([&] { ot::precalc::calculate(dir.file("folder.zip"), 32, 24, 1, 5, client); }),
              "Failed to save the analysis. Please check the file name: cannot write \"" + dir.file("folder.zip") +
                  "\": Is a directory");
    // The failure comes at the first save, after frame 1 was loaded and reported.
    EXPECT_EQ(client.messages.size(), 1u);
    EXPECT_EQ(client.loaded, std::vector<int>{1});

    RecordingClient made([](int frame) { return precalc_test::noiseFrame(32, 24, frame); });
    // The missing folders "no/folder" are created on the way.
    ot::precalc::calculate(dir.file("no/folder/clip.zip"), 32, 24, 1, 2, made);
    EXPECT_EQ(Loader(dir.file("no/folder/clip.zip")).loadInfo(), Info(32, 24, 1, 2));
}

// Whatever ends an analysis early, the file already at the path stays as it was and no temporary file
// is left: a stop returns normally, a failure names the frame.
TEST(Analysis, StopsAndFailuresKeepTheOldFile) {
    constexpr int W = 48, H = 36;
    struct Case {
        const char* name;
        int stopAtCall;
        int failFrame;       // not delivered
        int wrongSizeFrame;  // delivered at half size
        int throwFrame;      // the client throws
        std::string error;   // empty: calculate returns
        std::vector<int> loaded;
    };
    // Here loaded lists every frame requested before the end. The stop at call 8 has run the
    // forward pass 1..6 and then the backward frames 6 and 5.
    const std::vector<Case> cases = {
        {"stop at the first call", 0, -1, -1, -1, "", {}},
        {"stop in the backward pass", 8, -1, -1, -1, "", {1, 2, 3, 4, 5, 6, 6, 5}},
        {"frame 4 not delivered", -1, 4, -1, -1, "Failed to load frame 4 for the analysis", {1, 2, 3, 4}},
        {"frame 3 of another size",
         -1,
         -1,
         3,
         -1,
         "Frame 3 is not an 8-bit grey image of 48x36 pixels (got 24x18 with 1 channel(s))",
         {1, 2, 3}},
        {"client throws at frame 5", -1, -1, -1, 5, "client failure", {1, 2, 3, 4, 5}},
    };
    precalc_test::TempDir dir;
    const std::string path = dir.file("clip.zip");
    RecordingClient first([](int frame) { return precalc_test::noiseFrame(40, 30, frame); });
    // A first, smaller analysis (40x30, frames 1..2) makes the file that every case below must
    // leave intact.
    ot::precalc::calculate(path, 40, 30, 1, 2, first);
    const Info oldInfo(40, 30, 1, 2);

    for (const Case& c : cases) {
        // The lambda throws for throwFrame and halves both sides for wrongSizeFrame (48x36 becomes
        // 24x18). A value of -1 matches no frame.
        RecordingClient client([&](int frame) {
            if (frame == c.throwFrame) {
                throw std::runtime_error("client failure");
            }
            const int scale = frame == c.wrongSizeFrame ? 2 : 1;
            return precalc_test::noiseFrame(W / scale, H / scale, frame);
        });
        client.stopAtCall = c.stopAtCall;
        // failFrame only takes effect when useFailFrame is set, since -1 means no such frame.
        client.useFailFrame = c.failFrame >= 0;
        client.failFrame = c.failFrame;
        std::string error;
        try {
            ot::precalc::calculate(path, W, H, 1, 6, client);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(client.loaded, c.loaded) << c.name;
        // Only a finished analysis reports its whole count.
        EXPECT_TRUE(client.progress.empty() || client.progress.back() < 1) << c.name;
        EXPECT_EQ(Loader(path).loadInfo(), oldInfo) << c.name;
        EXPECT_EQ(dir.listing(), std::vector<std::string>{"clip.zip"}) << c.name;
    }
}

// A stop asked for while pool threads work on a frame ends the analysis there, not at the next frame's
// progress call: no frame is loaded and no progress reported after it, and the old file stays. A frame
// the client could not give because it was asked to stop is a stop too, not a failure.
TEST(Analysis, AStopDuringAFramesWorkEndsTheAnalysisThere) {
    constexpr int W = 48, H = 36;
    struct Case {
        int stopAfterLoading;
        int failFrame;            // not delivered (-1 none)
        std::vector<int> loaded;  // frame 1 is worked on alone; frame f + 1 loads while frame f is
    };
    // The first three cases stop after loading frames 1, 3 and 6. In the last case frame 3 is both
    // the stop point and not delivered, and it still counts as a stop.
    const std::vector<Case> cases = {{1, -1, {1}}, {3, -1, {1, 2, 3}}, {6, -1, {1, 2, 3, 4, 5, 6}}, {3, 3, {1, 2, 3}}};
    precalc_test::TempDir dir;
    const std::string path = dir.file("clip.zip");
    RecordingClient first([](int frame) { return precalc_test::noiseFrame(40, 30, frame); });
    ot::precalc::calculate(path, 40, 30, 1, 2, first);
    for (const Case& c : cases) {
        SCOPED_TRACE("stop after loading frame " + std::to_string(c.stopAfterLoading) + ", frame " +
                     std::to_string(c.failFrame) + " not delivered");
        RecordingClient client([](int frame) { return precalc_test::noiseFrame(W, H, frame); });
        client.stopAfterLoading = c.stopAfterLoading;
        client.useFailFrame = c.failFrame >= 0;
        client.failFrame = c.failFrame;
        EXPECT_EQ(calculationError([&] { ot::precalc::calculate(path, W, H, 1, 6, client); }), "(no error)");
        EXPECT_EQ(client.loaded, c.loaded);
        // There is one progress report per loaded frame, so nothing is reported after the stop.
        EXPECT_EQ(client.progress.size(), c.loaded.size());
        EXPECT_EQ(Loader(path).loadInfo(), Info(40, 30, 1, 2));
        EXPECT_EQ(dir.listing(), std::vector<std::string>{"clip.zip"});
    }
}

// A flat textured slab filling the frame moves by a known sub-pixel step a frame (the camera moves the
// other way). The analysis's tracks recover the step, with rows counted down the picture, in both passes.
TEST(Analysis, TracksRecoverASubPixelTranslation) {
    constexpr int W = 200, H = 160, FRAMES = 4;
    // The camera moves by minus these pixel steps converted to world units at the slab's depth. A
    // world offset d at depth z shifts the image by d * focal / z pixels, hence the factor depth /
    // camera.focal.
    const float dx = 0.3f, dyUp = 0.2f;  // view pixels per frame, y up
    const synth::Camera camera = synth::makeCamera(W, H, 60.0f);
    const float depth = 2.0f;
    const glm::mat4 model = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -depth));
    const synth::CameraPath path = synth::translatingPath(
        camera, glm::vec3(0.0f), glm::vec3(-dx, -dyUp, 0.0f) * (depth / camera.focal), FRAMES, model);
    // A 3x3 slab only 0.01 thick, textured from a 768x768 texture, fills the view at depth 2.
    synth::Renderer renderer(synth::makeBoxGeo({3.0f, 3.0f, 0.01f}), synth::makeTexture(768, 768, 11), W, H);
    std::vector<cv::Mat> frames;
    for (int i = 0; i < FRAMES; ++i) {
        frames.push_back(renderer.render(path.mvp(i)));
    }

    precalc_test::TempDir dir;
    const std::string file = dir.file("moving.zip");
    RecordingClient client([&](int frame) { return frames.at(frame - 1); });
    ot::precalc::calculate(file, W, H, 1, FRAMES, client);
    const Loader loader(file);
    ASSERT_EQ(loader.loadInfo(), Info(W, H, 1, FRAMES));

    // The vector is taken by value, so nth_element reorders a copy. For an even count this picks
    // the upper middle element.
    const auto median = [](std::vector<float> v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    std::set<std::uint32_t> passIds[2];
    for (const bool forward : {true, false}) {
        std::vector<float> moveX, moveY;
        for (int f = 1; f <= FRAMES; ++f) {
            const std::vector<FeatureInfo> records = loader.load(f, forward);
            ASSERT_FALSE(records.empty());
            for (std::size_t i = 1; i < records.size(); ++i) {
                // The id lookup below relies on ids being strictly ascending within an entry.
                ASSERT_LT(records[i - 1].id, records[i].id) << "ids unique and ascending within an entry";
            }
            for (const FeatureInfo& r : records) {
                passIds[forward ? 0 : 1].insert(r.id);
            }
            // Each pass compares a frame with the one before it in its own direction: f - 1
            // forward, f + 1 backward. A pass's first frame has no predecessor and is skipped.
            const int from = forward ? f - 1 : f + 1;
            if (from < 1 || from > FRAMES) {
                continue;
            }
            const std::vector<FeatureInfo> before = loader.load(from, forward);
            for (const FeatureInfo& r : records) {
                const auto it = std::lower_bound(before.begin(), before.end(), r.id,
                                                 [](const FeatureInfo& a, std::uint32_t id) { return a.id < id; });
                // Only tracks that are valid and have a forward-backward distance under 0.1 pixel
                // enter the medians.
                if (it != before.end() && it->id == r.id && r.flowQuality.valid &&
                    r.flowQuality.forwardBackwardDistance < 0.1f) {
                    moveX.push_back(r.x - it->x);
                    moveY.push_back(r.y - it->y);
                }
            }
        }
        ASSERT_GT(moveX.size(), 50u);
        // The backward pass sees the motion reversed. Rows count down the picture, so upward
        // motion shows as a negative y step in the forward pass.
        const float sign = forward ? 1.0f : -1.0f;
        EXPECT_NEAR(median(moveX), sign * dx, 0.05f) << (forward ? "forward" : "backward");
        EXPECT_NEAR(median(moveY), -sign * dyUp, 0.05f) << (forward ? "forward" : "backward");
    }
    EXPECT_EQ(*passIds[0].begin(), 0u);
    // Forward ids start at 0 and every backward id lies above every forward id.
    EXPECT_LT(*passIds[0].rbegin(), *passIds[1].begin()) << "the passes share no id";
}

}  // namespace

// The object tracker as a user works with it: a plate of a textured box turning and moving in front
// of a camera, the box's geometry and the camera connected; the clip analysed with the "analyse"
// button, the first frame posed by pins dragged in the viewer, tracked to the end, the last frame
// posed and the track refined between the two keyframes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <opencv2/core.hpp>

#include "DDImage/GeometryList.h"
#include "DDImage/ImagePlane.h"
#include "DDImage/Knob.h"
#include "DDImage/Op.h"
#include "DDImage/Table_KnobI.h"
#include "box_plate_fixture.h"
#include "hostsim/nodes/builtin_nodes.h"
#include "hostsim/session.h"
#include "hostsim/viewer.h"
#include "kit/node.h"
#include "plugin/cn/host_compat.h"
#include "precalc/loader.h"
#include "precalc/saver.h"
#include "synth/blocking_inputs.h"
#include "synth/box_mesh.h"
#include "synth/camera_path.h"
#include "synth/image_codecs.h"
#include "synth/projected_analysis.h"
#include "tracker_fixture.h"
#include "utils/zip_archive.h"

namespace {

using DD::Image::Node;
using DD::Image::Vector2;

constexpr int FIRST = 1;
constexpr int LAST = 12;
constexpr int ESCAPE = cn::compat::KEY_CODE_ESCAPE;

using namespace box_plate;

class SolidtrailFlow : public BoxPlateSession {
protected:
    SolidtrailFlow() : BoxPlateSession(FIRST, LAST) {}
    void SetUp() override {
        char pattern[] = "/tmp/zp_solidtrail_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // A finely detailed texture gives the analysis sharp features to follow.
        st = build("Solidtrail", {{"texture_size", "768"}});
        ASSERT_NE(st, nullptr);
        // The box turns and drifts a little every frame.
        for (int f = FIRST; f <= LAST; ++f) {
            const double k = f - FIRST;
            const double translate[3] = {0.1 + 0.01 * k, -0.2 + 0.006 * k, -4.5 + 0.02 * k};
            const double rotate[3] = {15 + 0.6 * k, 30 - 0.8 * k, 5 + 0.4 * k};
            for (int c = 0; c < 3; ++c) {
                const std::string axis(1, "xyz"[c]);
                ASSERT_TRUE(s.setKnob(plate, "translate." + axis, translate[c], f));
                ASSERT_TRUE(s.setKnob(plate, "rotate." + axis, rotate[c], f));
            }
        }
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    glm::mat4 truth(double t) { return cn::toGlm(hostsim::nodes::transformAt(*plate, t)); }
    glm::mat4 nodeModel(double t) { return cn::toGlm(s.geometryAt(st, t)[0].matrix); }
    // Mean distance in pixels of the box's eight corners placed by the node from their true places.
    double cornerError(double t) {
        const glm::mat4 model = nodeModel(t), real = truth(t);
        double sum = 0;
        for (int c = 0; c < 8; ++c) {
            const glm::vec3 q((c & 1) ? 0.8f : -0.8f, (c & 2) ? 0.6f : -0.6f, (c & 4) ? 0.45f : -0.45f);
            const Vector2 a = pixel(model, q), b = pixel(real, q);
            sum += std::hypot(double(a.x) - b.x, double(a.y) - b.y);
        }
        return sum / 8;
    }

    // Analyses the clip with the node's button (fresh), or gives the node an analysis of the box's
    // exact projections, which serves the tests that are not about the analysis in a fraction of
    // the time.
    void analyse(bool fresh = false) {
        const std::string path = dir + "/clip.precalc";
        if (fresh) {
            ASSERT_TRUE(s.setKnobText(st, "analysis_file_name", path));
            ASSERT_TRUE(s.press(st, "analyse"));
            ASSERT_EQ(s.logCount('!'), 0u) << s.lastLog('!');
            return;
        }
        const rg::Geo geo = synth::makeBoxGeo(glm::vec3(1.6f, 1.2f, 0.9f));
        synth::writeProjectedAnalysis(path, 320, 240, FIRST, LAST, synth::sampleSurface(geo, 40, 7), [&](int f) {
            return synth::FrameView{&geo, truth(f), glm::mat4(1.0f), synth::openPinhole(FOCAL_PX, 160, 120)};
        });
        ASSERT_TRUE(s.setKnobText(st, "analysis_file_name", path));
    }
    hostsim::Viewer& viewer() { return viewerOf(st); }
    // Presses the model point where the node shows it at the current frame and drags it in steps to
    // where the plate has it.
    void dragOnto(hostsim::Viewer& v, const glm::vec3& q) {
        const double t = s.frame();
        dragPin(v, pixel(nodeModel(t), q), pixel(truth(t), q));
    }
    // A keyframe at the current frame, posed by four pins on the front face.
    void poseByPins() {
        if (s.frame() == FIRST) {
            ASSERT_TRUE(s.press(st, "center_geo"));
        }
        auto& v = viewer();
        for (const glm::vec3& q : front) dragOnto(v, q);
    }
    std::set<double> keys(const char* knob = "translate") { return tracker_fixture::keyFrames(s, st, knob); }
    static std::set<double> range(double a, double b) { return tracker_fixture::frames(a, b); }
    void meanAndWorst(double from, double to, double& mean, double& worst) {
        mean = worst = 0;
        for (double t = from; t <= to; ++t) {
            const double e = cornerError(t);
            mean += e;
            worst = std::max(worst, e);
        }
        mean /= (to - from + 1);
    }
    std::vector<Node*> created(const char* className) {
        std::vector<Node*> out;
        for (Node* n : s.nodes())
            if (std::string(s.op(n)->Class()) == className) out.push_back(n);
        return out;
    }

    Node* st = nullptr;
    std::string dir;
};

TEST_F(SolidtrailFlow, AnalysePinTrackPinRefineSaveAndReload) {
    analyse(true);
    s.clearLog();
    ASSERT_TRUE(s.press(st, "show_analysis_info"));
    EXPECT_NE(s.lastLog('i').find("Frame range: [1, 12]"), std::string::npos) << s.lastLog('i');

    poseByPins();
    EXPECT_LT(cornerError(FIRST), 0.1);
    EXPECT_EQ(s.knobText(st, "keyframes"), "1");

    const auto steps = s.undoSteps();
    ASSERT_TRUE(s.press(st, "track_to_end"));
    EXPECT_EQ(s.logCount('!'), 0u) << s.lastLog('!');
    EXPECT_EQ(s.undoSteps(), steps + 1);
    EXPECT_EQ(keys(), range(FIRST, LAST));
    EXPECT_EQ(s.frame(), LAST);
    double mean = 0, worst = 0;
    meanAndWorst(FIRST + 1, LAST, mean, worst);
    EXPECT_LT(mean, 0.5);
    std::printf("track: mean %.3f px, worst %.3f px\n", mean, worst);

    poseByPins();
    EXPECT_EQ(s.knobText(st, "keyframes"), "1 12");
    ASSERT_TRUE(s.press(st, "refine"));
    EXPECT_EQ(s.logCount('!'), 0u) << s.lastLog('!');
    meanAndWorst(FIRST, LAST, mean, worst);
    EXPECT_LT(mean, 0.3);
    EXPECT_LT(worst, 1.0);
    std::printf("refine: mean %.3f px, worst %.3f px\n", mean, worst);

    // The whole graph saved and loaded gives the same text and the same geometry at every frame.
    const std::string text = s.saveScript();
    std::vector<std::vector<float>> geometry;
    for (int f = FIRST; f <= LAST; ++f) geometry.push_back(flatten(s.geometryAt(st, f)));
    s.loadScript(text);
    st = created("Solidtrail").at(0);
    EXPECT_EQ(s.saveScript(), text);
    for (int f = FIRST; f <= LAST; ++f) EXPECT_EQ(flatten(s.geometryAt(st, f)), geometry[f - FIRST]) << f;

    // A baked export places a host node exactly where the tracker puts the box.
    ASSERT_TRUE(s.setKnob(st, "link_output", 0));
    s.answer(false);  // keep the connected camera
    ASSERT_TRUE(s.press(st, "export"));
    const auto geos = created("TransformGeo");
    ASSERT_EQ(geos.size(), 1u);
    for (int f = FIRST; f <= LAST; ++f) {
        const glm::mat4 exported = cn::toGlm(hostsim::nodes::transformAt(*geos[0], f)), own = nodeModel(f);
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) EXPECT_NEAR(exported[c][r], own[c][r], 2e-4f * (1 + std::abs(own[c][r]))) << f;
    }
}

TEST_F(SolidtrailFlow, HotkeyTracksAndEscapeStopsARunningTrackAsOneStep) {
    analyse();
    poseByPins();
    const std::string before = s.saveNode(st);
    const auto steps = s.undoSteps();
    auto& v = viewer();
    // The user presses Escape while frame 6 is being tracked.
    bool stopped = false;
    s.duringFrame(6, [&] { stopped = v.keyDuringAction(ESCAPE); });
    EXPECT_TRUE(v.key('v'));
    s.duringFrame({}, {});
    EXPECT_TRUE(stopped);
    EXPECT_EQ(s.scriptCalls().back().text, "nuke.thisNode()['track_to_end'].execute()");
    const std::set<double> solved = keys();
    EXPECT_GE(solved.size(), 4u);
    EXPECT_LE(*solved.rbegin(), 7);
    EXPECT_EQ(s.logCount('!'), 0u) << s.lastLog('!');
    EXPECT_EQ(s.undoSteps(), steps + 1);
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(s.saveNode(st), before);

    // Escape with no run going stops nothing later: the hotkey then tracks to the end.
    s.setFrame(FIRST);
    EXPECT_TRUE(v.key(ESCAPE));
    EXPECT_TRUE(v.key('v'));
    EXPECT_EQ(keys(), range(FIRST, LAST));
}

TEST_F(SolidtrailFlow, ClearVariants) {
    analyse();
    poseByPins();
    ASSERT_TRUE(s.press(st, "track_to_end"));
    ASSERT_EQ(keys(), range(FIRST, LAST));
    const std::string tracked = s.saveNode(st);
    struct Case {
        const char* button;
        double frame;
        std::set<double> left;
    };
    const Case cases[] = {
        {"clear_fwd", 6, range(FIRST, 6)},
        {"clear_bkwd", 6, range(6, LAST)},
        {"clear_between_keyframes", 6, {FIRST}},
        {"clear_all", 6, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        s.setFrame(c.frame);
        if (std::string(c.button) == "clear_all") s.answer(true);
        ASSERT_TRUE(s.press(st, c.button));
        EXPECT_EQ(keys(), c.left);
        ASSERT_TRUE(s.undo());
        EXPECT_EQ(s.saveNode(st), tracked);
    }
}

TEST_F(SolidtrailFlow, ACancelledAnalysisKeepsThePreviousFile) {
    analyse(true);
    s.clearLog();
    ASSERT_TRUE(s.press(st, "show_analysis_info"));
    const std::string valid = s.lastLog('i');
    s.cancelAfterProgressCalls(3);
    ASSERT_TRUE(s.press(st, "analyse"));
    s.cancelAfterProgressCalls(-1);
    EXPECT_EQ(s.lastLog('!'), "Analysis stopped; the previous analysis file was kept.");
    s.clearLog();
    ASSERT_TRUE(s.press(st, "show_analysis_info"));
    EXPECT_EQ(s.lastLog('i'), valid);
}

// A frame of the clip that cannot be read stops the analysis at that frame: the alert names it, the
// previous analysis stays as it was, and no partial file is left beside it.
TEST_F(SolidtrailFlow, AFrameThatFailsToReadStopsTheAnalysisAndKeepsThePreviousFile) {
    analyse();
    const std::string path = dir + "/clip.precalc";
    const auto bytes = [](const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string previous = bytes(path);
    ASSERT_FALSE(previous.empty());
    // The plate written out as an image sequence, as a user's clip comes, with frame 4 missing.
    constexpr int MISSING = 4;
    // Files hold the top row first and colour as blue, green, red.
    const DD::Image::Channel bgr[] = {DD::Image::Chan_Blue, DD::Image::Chan_Green, DD::Image::Chan_Red};
    for (int f = FIRST; f <= LAST; ++f) {
        if (f == MISSING) continue;
        const DD::Image::ImagePlane plane = s.imageAt(plate, f);
        cv::Mat_<cv::Vec3b> image(240, 320);
        for (int y = 0; y < image.rows; ++y)
            for (int x = 0; x < image.cols; ++x)
                for (int c = 0; c < 3; ++c)
                    image(y, x)[c] = cv::saturate_cast<unsigned char>(plane.at(x, image.rows - 1 - y, bgr[c]) * 255.0f);
        char name[32];
        std::snprintf(name, sizeof name, "/clip.%04d.png", f);
        ASSERT_TRUE(synth::codecs::imwrite(dir + name, image));
    }
    Node* read = s.createNode(
        "ReadImages",
        {{"file", dir + "/clip.####.png"}, {"first", std::to_string(FIRST)}, {"last", std::to_string(LAST)}});
    s.connect(st, 0, read);
    s.clearLog();
    ASSERT_TRUE(s.press(st, "analyse"));
    EXPECT_EQ(s.lastLog('!'), "Failed to load frame 4 for the analysis");
    EXPECT_NE(s.lastLog('E').find("clip.0004.png"), std::string::npos) << s.lastLog('E');
    // The progress reported before frame 4 was asked for is the last: nothing after it was analysed.
    EXPECT_EQ(s.progressMessages().back(), "21 frames left. Forward pass: 3/12");
    EXPECT_TRUE(bytes(path) == previous) << "the previous analysis was replaced";
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_NE(entry.path().extension(), ".partial") << entry.path();
}

// A 2D mask reaches the engine: the plate's alpha covers the whole frame, so masking by it leaves
// nothing to track, while its inverse, and an unconnected mask input, mask nothing.
TEST_F(SolidtrailFlow, TheTwoDimensionalMaskReachesTheEngine) {
    analyse();
    poseByPins();
    const std::string posed = s.saveNode(st);
    ASSERT_TRUE(s.press(st, "track_next"));
    const glm::mat4 unmasked = nodeModel(FIRST + 1);
    ASSERT_TRUE(s.undo());
    ASSERT_EQ(s.saveNode(st), posed);

    struct Case {
        int mode;
        bool same;
    };
    // 2 plate alpha inverted, 3 mask input (nothing connected: the host's default image), 4 its
    // inverse, 1 plate alpha.
    for (const Case& c : {Case{2, true}, Case{3, true}, Case{1, false}}) {
        SCOPED_TRACE(c.mode);
        ASSERT_TRUE(s.setKnob(st, "ignore_mask", c.mode));
        s.setFrame(FIRST);
        s.clearLog();
        ASSERT_TRUE(s.press(st, "track_next"));
        EXPECT_EQ(s.logCount('!'), 0u) << s.lastLog('!');
        if (c.same) {
            EXPECT_EQ(nodeModel(FIRST + 1), unmasked);
        } else {
            EXPECT_NE(nodeModel(FIRST + 1), unmasked);
        }
        while (s.saveNode(st) != posed && s.undo()) {
        }
    }
}

// Keying a frame keys the focal length in the varying mode only; clearing the results of a solved
// frame drops its focal key in every mode, also one left from the varying mode.
TEST_F(SolidtrailFlow, FocalKeysByMode) {
    DD::Image::Knob* focal = s.knob(st, "focal_length");
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(s.setKnob(st, "focal_length_mode", 2));
        // A solved frame: transform and focal length keyed, no keyframe.
        ASSERT_TRUE(s.setKnob(st, "translate.x", 0.5, 5));
        ASSERT_TRUE(s.setKnob(st, "focal_length", 31.0, 5));
        ASSERT_TRUE(focal->is_key_at(5));
        ASSERT_TRUE(s.setKnob(st, "focal_length_mode", mode));
        ASSERT_TRUE(s.metaKey(st, "meta_keyframes", 0, 6));
        EXPECT_TRUE(s.knob(st, "translate")->is_key_at(6));
        EXPECT_EQ(focal->is_key_at(6), mode == 2);
        s.setFrame(3);
        s.answer(true);
        ASSERT_TRUE(s.press(st, "clear_all"));
        EXPECT_FALSE(focal->is_key_at(5));
        EXPECT_FALSE(focal->is_key_at(6));
        EXPECT_FALSE(s.knob(st, "translate")->is_key_at(5));
        EXPECT_FALSE(s.knob(st, "translate")->is_key_at(6));
        EXPECT_EQ(s.knobText(st, "keyframes"), "");
    }
}

TEST_F(SolidtrailFlow, PanelLayout) {
    std::vector<std::string> names;
    for (const auto& k : st->knobs) names.push_back(k->name());
    EXPECT_EQ(std::count(names.begin(), names.end(), "solid_trail_toolbar"), 2);
    const auto at = [&](const char* name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
    // Tracking buttons and the surface mask in the first toolbar, pins in the second, then the panel.
    EXPECT_LT(at("track_to_end"), at("mask3d"));
    EXPECT_LT(at("mask3d"), at("center_geo"));
    EXPECT_LT(at("center_geo"), at("controls"));
    EXPECT_LT(at("meta_keyframes"), at("warning_message"));
    EXPECT_LT(at("analysis_file_name"), at("focal_length_mode"));
    EXPECT_LT(at("focal_length_mode"), at("track_with_focal_length_estimation"));
    EXPECT_LT(at("ignore_mask"), at("helpers_color"));
    EXPECT_LT(at("helpers_color"), at("z_translation_smoothing"));
    EXPECT_LT(at("z_translation_smoothing"), at("helpers"));
    EXPECT_LT(at("helpers"), at("focal_length"));
    EXPECT_LT(at("focal_length"), at("export"));
    EXPECT_EQ(s.op(st)->knob("face_model_smoothing"), nullptr);
    EXPECT_EQ(s.op(st)->input_label(3, nullptr), std::string("mask"));
    EXPECT_EQ(s.op(st)->optional_input(), 3);
}

TEST_F(SolidtrailFlow, AnInactiveNodeDrawsNoWireframeOrPins) {
    poseByPins();
    auto& v = viewer();
    ASSERT_TRUE(v.redraw());
    EXPECT_FALSE(v.handles().empty());
    Node* other = s.createNode("Solidtrail");
    s.connect(other, {plate, cube, cam});
    s.openPanel(other);
    s.select(other);
    ASSERT_TRUE(v.redraw());
    for (const auto& h : v.handles()) EXPECT_NE(h.node, st) << "the inactive node draws no pins";
    std::size_t drawnInactive = 0;
    for (const auto& c : v.drawCalls()) drawnInactive += c.node == st;
    s.select(st);
    s.openPanel(st);
    s.deselect(other);
    s.closePanel(other);
    ASSERT_TRUE(v.redraw());
    std::size_t drawnActive = 0;
    for (const auto& c : v.drawCalls()) drawnActive += c.node == st;
    EXPECT_GT(drawnActive, drawnInactive) << "the wireframe comes back with the node";
}

// A run that throws on its way (here: the analysis file goes missing) shows why in an alert; the
// guards are released and no undo step stays open.
TEST_F(SolidtrailFlow, AFailedRunIsShownAndLeavesNoOpenStep) {
    analyse();
    poseByPins();
    std::filesystem::copy_file(dir + "/clip.precalc", dir + "/doomed.precalc");
    ASSERT_TRUE(s.setKnobText(st, "analysis_file_name", dir + "/doomed.precalc"));
    std::filesystem::remove(dir + "/doomed.precalc");
    s.clearLog();
    const auto steps = s.undoSteps();
    ASSERT_TRUE(s.press(st, "track_to_end"));
    EXPECT_EQ(s.logCount('X'), 0u);
    EXPECT_FALSE(s.lastLog('!').empty());
    EXPECT_EQ(keys(), std::set<double>{FIRST});
    EXPECT_EQ(s.undoSteps(), steps);
    auto& v = viewer();
    ASSERT_TRUE(v.redraw());
    EXPECT_FALSE(v.handles().empty()) << "the pins are drawn again";
}

// An analysis file replaced by something a read would wait on for ever (a FIFO nobody writes to) is
// refused as any unreadable file is, with an alert naming it, before anything waits.
TEST_F(SolidtrailFlow, AnAnalysisFileThatWouldHangTheReadIsShownNotWaitedOn) {
    analyse();
    poseByPins();
    const std::string path = dir + "/clip.precalc";
    const std::string reason = "failed to open the file \"" + path + "\": it is not a regular file";
    for (const synth::BlockingInput::Kind kind : synth::BlockingInput::kinds()) {
        std::filesystem::remove(path);
        const synth::BlockingInput input(kind, path);
        SCOPED_TRACE(input.name());
        const auto steps = s.undoSteps();
        s.clearLog();
        ASSERT_TRUE(s.press(st, "track_to_end"));
        EXPECT_EQ(s.logCount('X'), 0u);
        EXPECT_NE(s.lastLog('!').find(reason), std::string::npos) << s.lastLog('!');
        EXPECT_EQ(keys(), std::set<double>{FIRST});
        EXPECT_EQ(s.undoSteps(), steps);
        ASSERT_TRUE(s.press(st, "show_analysis_info"));
        EXPECT_NE(s.lastLog('i').find(reason), std::string::npos) << s.lastLog('i');
        EXPECT_FALSE(input.wasOpened());
    }
}

// A run that fails halfway (the analysis lacks a frame) keeps the frames it solved, as one undo
// step, and tells the user why it stopped.
TEST_F(SolidtrailFlow, AFailureHalfwayKeepsTheSolvedFramesAsOneStep) {
    analyse();
    const std::string holed = dir + "/holed.precalc";
    {
        zip_utils::ZipReader in(dir + "/clip.precalc");
        zip_utils::ZipWriter out(holed);
        std::vector<std::string> names = {"HEADER"};
        for (int f = FIRST; f <= LAST; ++f)
            if (f != 7) names.insert(names.end(), {std::to_string(f), std::to_string(f) + "_backward"});
        for (const std::string& name : names) {
            auto entry = in.readEntry(name);
            ASSERT_TRUE(entry) << name;
            ASSERT_TRUE(out.writeEntry(name, entry.buffer(), entry.bufferSize()));
        }
        ASSERT_TRUE(out.finish());
    }
    ASSERT_TRUE(s.setKnobText(st, "analysis_file_name", holed));
    poseByPins();
    const std::string before = s.saveNode(st);
    const auto steps = s.undoSteps();
    s.clearLog();
    ASSERT_TRUE(s.press(st, "track_to_end"));
    EXPECT_EQ(s.logCount('X'), 0u) << s.lastLog('X');
    EXPECT_EQ(s.logCount('!'), 1u);
    const std::set<double> solved = keys();
    EXPECT_GE(solved.size(), 4u);
    EXPECT_LT(*solved.rbegin(), 8) << "nothing past the hole";
    for (double t : solved) EXPECT_LT(cornerError(t), 0.5) << t;
    EXPECT_EQ(s.undoSteps(), steps + 1);
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(s.saveNode(st), before);
}

// A user track imported from a host tracker pulls the solve onto it as hard as its tolerance says,
// and other nodes may link to it.
TEST_F(SolidtrailFlow, AnImportedUserTrackPullsTheTrack) {
    analyse();
    poseByPins();
    // The track follows a point of the front face, 6 pixels off to the right after frame 1.
    const glm::vec3 point(0.6f, 0.45f, 0.45f);
    hostsim::nodes::Track track{"corner", true, {}};
    for (int f = FIRST; f <= LAST; ++f) {
        const Vector2 q = pixel(truth(f), point);
        track.positions[f] = {q.x + (f > FIRST ? 6.0 : 0.0), q.y};
    }
    Node* tracker = s.createNode("Tracker");
    ASSERT_TRUE(s.act([&] { hostsim::nodes::addTrack(*tracker, track); }));
    s.select(tracker);
    ASSERT_TRUE(s.press(st, "import_tracker"));
    s.deselect(tracker);
    DD::Image::Table_KnobI& table = *s.knob(st, "helpers")->tableKnob();
    ASSERT_EQ(table.getRowCount(), 1);
    EXPECT_EQ(s.linkableKnobs(st, 12).size(), 1u);

    auto offTrack = [&](double tolerance) {
        const std::string before = s.saveNode(st);
        EXPECT_TRUE(s.act([&] { table.setCellFloat(0, 4, tolerance); }));
        s.setFrame(FIRST);
        EXPECT_TRUE(s.press(st, "track_to_end"));
        double worst = 0;
        for (int f = FIRST + 4; f <= LAST; ++f) {
            const Vector2 q = pixel(nodeModel(f), point);
            worst = std::max(worst, std::hypot(q.x - track.positions[f].first, q.y - track.positions[f].second));
        }
        while (s.saveNode(st) != before && s.undo()) {
        }
        return worst;
    };
    EXPECT_LT(offTrack(0.25), 1.0);
    EXPECT_GT(offTrack(20), 3.0);
}

// The refine between keyframes 1 and 12 where the analysis loses the box from frame 5 to 8: there
// every point it followed before is 5 to 10 px off, so that no pose keeps more than four of them (the
// engine then measures 7 px, which still weighs a little), and the points it starts to follow at the
// first of those frames a pass meets (5 forward, 8 backward) show the box sliding and turning away
// after it, a pixel apart. Each pass follows them there, and their errors, counted on top of the
// 7 px they started with, reach what the weights by image size take as a loss. Held where it last
// weighed something, near the box, each pass meets the other across the loss and the refine stays
// within 3 px of the box; taken as they are, the lost poses pull it 7 px off.
TEST_F(SolidtrailFlow, ARefineHoldsEachPassWhereItLastWeighedSomething) {
    constexpr int LOST_FROM = 5, LOST_TO = 8;
    constexpr std::uint32_t FRESH = 500000;  // added to the ids of the points followed from within the loss
    constexpr float SLIDE = 0.05f;           // units and radians a frame
    analyse();
    // Where the fresh points show the box to a pass: slid and turned further away each frame.
    const rg::Geo geo = synth::makeBoxGeo(glm::vec3(1.6f, 1.2f, 0.9f));
    const auto drifting = [&](const std::string& name, int from, int step) {
        const std::string path = dir + "/" + name;
        synth::writeProjectedAnalysis(path, 320, 240, FIRST, LAST, synth::sampleSurface(geo, 40, 7), [&](int f) {
            const float k = static_cast<float>((f - from) * step) * SLIDE;
            const glm::mat4 moved = glm::translate(glm::mat4(1.0f), glm::vec3(k, 0.5f * k, 0.0f)) * truth(f) *
                                    glm::rotate(glm::mat4(1.0f), k, glm::vec3(0.0f, 1.0f, 0.0f));
            return synth::FrameView{&geo, moved, glm::mat4(1.0f), synth::openPinhole(FOCAL_PX, 160, 120)};
        });
        return path;
    };
    const std::string awayForward = drifting("away_forward.precalc", LOST_FROM, 1);
    const std::string awayBackward = drifting("away_backward.precalc", LOST_TO, -1);
    const std::string path = dir + "/lost.precalc";
    {
        const ot::precalc::Loader real(dir + "/clip.precalc");
        const ot::precalc::Loader movedForward(awayForward), movedBackward(awayBackward);
        ot::precalc::detail::Saver out(path);
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        for (int f = FIRST; f <= LAST; ++f)
            for (const bool forward : {true, false}) {
                std::vector<ot::precalc::FeatureInfo> records = real.load(f, forward);
                if (f >= LOST_FROM && f <= LOST_TO) {
                    std::vector<ot::precalc::FeatureInfo> lost;
                    for (ot::precalc::FeatureInfo r : records) {
                        const float angle = 6.2831853f * unit(rng), off = 5.0f + 5.0f * unit(rng);
                        r.x += off * std::cos(angle);
                        r.y += off * std::sin(angle);
                        lost.push_back(r);
                    }
                    // The first frame of the loss a pass meets shows the fresh points where they are;
                    // the others show them on the box moved away.
                    const bool first = f == (forward ? LOST_FROM : LOST_TO);
                    for (ot::precalc::FeatureInfo r :
                         first ? records : (forward ? movedForward : movedBackward).load(f, forward)) {
                        r.id += FRESH;
                        if (!first) {
                            r.x += 2.0f * unit(rng) - 1.0f;
                            r.y += 2.0f * unit(rng) - 1.0f;
                        }
                        lost.push_back(r);
                    }
                    records = lost;
                }
                ASSERT_TRUE(out.save(f, records, forward));
            }
        ASSERT_TRUE(out.saveInfo(real.loadInfo()));
        ASSERT_TRUE(out.commit());
    }
    ASSERT_TRUE(s.setKnobText(st, "analysis_file_name", path));
    poseByPins();
    s.setFrame(LAST);
    poseByPins();
    ASSERT_EQ(s.knobText(st, "keyframes"), "1 12");
    s.clearLog();
    ASSERT_TRUE(s.press(st, "refine"));
    EXPECT_EQ(s.logCount('!'), 0u) << s.lastLog('!');
    EXPECT_EQ(s.logCount('X'), 0u) << s.lastLog('X');
    for (int f = LOST_FROM; f <= LOST_TO; ++f) EXPECT_LT(cornerError(f), 3.0) << "frame " << f;
}

}  // namespace

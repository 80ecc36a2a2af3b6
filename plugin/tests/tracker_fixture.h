#pragma once

// A session with the tracker probe: a box moving in front of a still camera, an analysis file made
// from the box's exact projections, and helpers to key poses and keyframes as a user does.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <glm/gtc/matrix_access.hpp>

#include "DDImage/Knob.h"
#include "DDImage/Op.h"
#include "hostsim/session.h"
#include "probe/tracker_probe.h"
#include "synth/box_mesh.h"
#include "synth/projected_analysis.h"

namespace tracker_fixture {

// The frames at which a knob of the node holds a key (its first channel's keys).
inline std::set<double> keyFrames(const hostsim::Session& s, DD::Image::Node* node, const char* knob) {
    std::set<double> out;
    const DD::Image::Knob* k = s.knob(node, knob);
    for (int i = 0; i < k->getNumKeys(0); ++i) out.insert(k->getKeyTime(i, 0));
    return out;
}

// Every whole frame from a to b.
inline std::set<double> frames(double a, double b) {
    std::set<double> out;
    for (double t = a; t <= b; ++t) out.insert(t);
    return out;
}

}  // namespace tracker_fixture

class TrackerSession : public ::testing::Test {
protected:
    static constexpr int ADD_KEY = 0;
    static constexpr int REMOVE_KEY = 1;

    void SetUp() override {
        char pattern[] = "/tmp/zp_tracker_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        s.loadPlugin(ZP_CN_PROBE_PATH);
        node = s.createNode("CnTrackerProbe");
        ASSERT_NE(node, nullptr);
        s.openPanel(node);
        s.select(node);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    cnprobe::TrackerProbeI& probe() { return dynamic_cast<cnprobe::TrackerProbeI&>(*s.op(node)); }

    // An analysis of frames first..last of the box's true motion, as the node's analysis file.
    std::string analyse(int first, int last, int width = 320, int height = 240,
                        const std::string& name = "clip.precalc") {
        const std::string path = dir + "/" + name;
        const rg::Geo geo = synth::makeBoxGeo(glm::vec3(1.0f));
        const auto samples = synth::sampleSurface(geo, 40, 7);
        synth::writeProjectedAnalysis(path, width, height, first, last, samples, [&](int f) {
            return synth::FrameView{&geo, cnprobe::trackerProbeTruth(f), cnprobe::trackerProbeView(),
                                    cnprobe::trackerProbeProjection(cnprobe::TRACKER_PROBE_FOCAL, width, height)};
        });
        EXPECT_TRUE(s.setKnobText(node, "analysis_file_name", path));
        return path;
    }

    // Keys the node's pose at t to the truth (keys only, no keyframe).
    void keyTruth(double t) {
        const auto rt = math::toEulerAnglesAndTranslation(cnprobe::trackerProbeTruth(t));
        for (int c = 0; c < 3; ++c) {
            const char* axis[] = {"x", "y", "z"};
            ASSERT_TRUE(s.setKnob(node, std::string("rotate.") + axis[c], rt.first[c], t));
            ASSERT_TRUE(s.setKnob(node, std::string("translate.") + axis[c], rt.second[c], t));
        }
    }
    // A keyframe at t posed at the truth.
    void keyframe(double t) {
        keyTruth(t);
        ASSERT_TRUE(s.metaKey(node, "meta_keyframes", ADD_KEY, t));
    }

    std::set<double> keys(const char* knob = "translate") { return tracker_fixture::keyFrames(s, node, knob); }
    static std::set<double> range(double a, double b) { return tracker_fixture::frames(a, b); }
    glm::mat4 pose(double t) {
        glm::vec3 r, tr;
        for (int c = 0; c < 3; ++c) {
            r[c] = static_cast<float>(s.knob(node, "rotate")->get_value_at(t, c));
            tr[c] = static_cast<float>(s.knob(node, "translate")->get_value_at(t, c));
        }
        return math::toMat4(r, tr);
    }
    // Mean distance in pixels between the box corners placed by the node's pose and by the truth.
    double cornerError(double t) {
        const glm::mat4 camera =
            cnprobe::trackerProbeProjection(cnprobe::TRACKER_PROBE_FOCAL, 320, 240) * cnprobe::trackerProbeView();
        double sum = 0;
        for (int c = 0; c < 8; ++c) {
            const glm::vec4 p((c & 1) ? 0.5f : -0.5f, (c & 2) ? 0.5f : -0.5f, (c & 4) ? 0.5f : -0.5f, 1.0f);
            const glm::vec4 a = camera * pose(t) * p;
            const glm::vec4 b = camera * cnprobe::trackerProbeTruth(t) * p;
            sum += glm::length(glm::vec2(a) / a.w - glm::vec2(b) / b.w);
        }
        return sum / 8;
    }
    std::vector<std::string> progressWith(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& m : s.progressMessages())
            if (m.rfind(prefix, 0) == 0) out.push_back(m);
        return out;
    }

    hostsim::Session s;
    DD::Image::Node* node = nullptr;
    std::string dir;
};

#pragma once

// The head tracker in a session over a synthetic face data folder, as a user meets it: a head built
// by the head builder (its shape set in its knob), a short plate of that head turning and changing
// its expression at known poses and expressions, read from image files, and the camera of the head
// builder's tests (400 pixels focal length on a 320 x 240 image, at the origin looking along -z).
// The clip's analysis is written from the exact projections of points on the moving head, so the
// tracking is measured apart from the optical flow.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "likener_fixture.h"
#include "synth/projected_analysis.h"
#include "tracker_fixture.h"

namespace mienwatch_test {

using namespace likener_test;

constexpr int FIRST = 1;
constexpr int LAST = 6;

inline hostsim::SessionOptions mienwatchOptions() {
    hostsim::SessionOptions o = options();
    o.first = FIRST;
    o.last = LAST;
    return o;
}

class MienwatchSession : public LikenerSession {
protected:
    void SetUp() override {
        LikenerSession::SetUp();
        const mw::FaceModel model = mw::FaceModel::instance(mw::LATEST_FACE_VERSION, mw::defaultModifiersPath());
        expressionCount = model.emotionsMods().model.argsCount();
        // The head builder's head: the shape keyed in its knob, output untransformed.
        lk = s.createNode("Likener");
        ASSERT_NE(lk, nullptr) << s.lastLog('X');
        mw::tm::ModelArgsAnimatedStorage shape(argsCount, mw::LATEST_FACE_VERSION.id);
        shape.setModelArgs(truthArgs);
        ASSERT_TRUE(s.setKnobText(lk, "ModelArgsStorageKnob", shape.serialize()));

        const float distance = FOCAL_PX * headHeight / HEAD_PIXELS;
        for (int f = FIRST; f <= LAST; ++f) {
            const float k = static_cast<float>(f - FIRST);
            poses.push_back(synth::knobPose(
                {4 + 0.8f * k, 12 - 2.0f * k, 2 + 0.5f * k},
                {(0.03f - 0.006f * k) * headHeight, (-0.02f + 0.004f * k) * headHeight, -distance * (1 + 0.01f * k)}));
            // Mouth opening and a smile growing, the brows rising a little, no blink.
            std::vector<double> e(expressionCount, 0.0);
            e[0] = 0.25 + 0.1 * k;
            if (expressionCount > 3) e[1] = 0.3 - 0.04 * k;
            if (expressionCount > 4) e[2] = 0.1 + 0.03 * k;
            expressions.push_back(e);
            expressedHeads.push_back(truthHead);
            model.emotionsMods().model.apply(e, expressedHeads.back());
        }
    }

    // The built head the tracker receives, with the expression of frame f applied. Made once: the
    // truth is read for every landmark of every measured frame, and nothing else holds the face
    // model between those reads, so each would load it again.
    const rg::Geo& headWithExpression(int f) const { return expressedHeads[f - FIRST]; }

    // The plate, rendered frame by frame with the head's texture fixed to its points.
    Node* makeClip() {
        for (int f = FIRST; f <= LAST; ++f)
            writeHeadFrame(headWithExpression(f), poses[f - FIRST], folder + "/clip_" + std::to_string(f) + ".png");
        return s.createNode(
            "ReadImages",
            {{"file", folder + "/clip_#.png"}, {"first", std::to_string(FIRST)}, {"last", std::to_string(LAST)}});
    }

    // The clip with the tracker on it: plate, built head and camera connected, the analysis written.
    void makeTracker() {
        plate = makeClip();
        mwNode = s.createNode("Mienwatch");
        ASSERT_NE(mwNode, nullptr) << s.lastLog('X');
        s.connect(mwNode, {plate, lk, cam});
        s.openPanel(mwNode);
        s.select(mwNode);
        s.setFrame(FIRST);
    }
    void writeAnalysis() {
        const std::string path = folder + "/clip.precalc";
        std::vector<rg::Geo> heads;
        for (int f = FIRST; f <= LAST; ++f) heads.push_back(headWithExpression(f));
        synth::writeProjectedAnalysis(
            path, WIDTH, HEIGHT, FIRST, LAST, synth::sampleSurface(truthHead, 1, 7), [&](int f) {
                return synth::FrameView{&heads[f - FIRST], poses[f - FIRST], glm::mat4(1.0f), plateProjection()};
            });
        ASSERT_TRUE(s.setKnobText(mwNode, "analysis_file_name", path));
    }

    glm::vec2 truthAtFrame(const Landmark& l, int f) const {
        const rg::Geo& head = headWithExpression(f);
        return pixel(poses[f - FIRST], synth::landmarkPoint(l, [&](std::size_t i) {
                         return glm::vec3(head.point(i)[0], head.point(i)[1], head.point(i)[2]);
                     }));
    }
    // Presses landmark k where the tracker shows it and drags it onto the plate's head.
    void dragOntoPlate(std::size_t k) {
        SCOPED_TRACE("landmark " + std::to_string(k));
        const int f = static_cast<int>(s.frame());
        dragInViewer(mwNode, shownAt(mwNode, landmarks[k], f), truthAtFrame(landmarks[k], f));
    }
    // The head placed over the plate at the current frame by its expression pins.
    void poseByPins() {
        for (std::size_t k = 0; k < landmarks.size(); ++k) dragOntoPlate(k);
    }

    // Mean and worst distance in pixels between where the tracker and the plate show the landmarks.
    void landmarkError(int f, double& mean, double& worst) {
        mean = worst = 0;
        for (const Landmark& l : landmarks) {
            const double d = glm::length(shownAt(mwNode, l, f) - truthAtFrame(l, f));
            mean += d;
            worst = std::max(worst, d);
        }
        mean /= static_cast<double>(landmarks.size());
    }

    mw::tm::ModelArgsAnimatedStorage expressionKeys() {
        mw::tm::ModelArgsAnimatedStorage storage(expressionCount, mw::LATEST_FACE_VERSION.id);
        EXPECT_TRUE(storage.deserialize(s.knobText(mwNode, "ModelEmotionsStorageKnob")));
        return storage;
    }
    std::set<double> keys(const char* knob) { return tracker_fixture::keyFrames(s, mwNode, knob); }
    static std::set<double> range(double a, double b) { return tracker_fixture::frames(a, b); }
    std::vector<Node*> created(const char* className) {
        std::vector<Node*> out;
        for (Node* n : s.nodes())
            if (std::string(s.op(n)->Class()) == className) out.push_back(n);
        return out;
    }

    Node* lk = nullptr;
    Node* plate = nullptr;
    Node* mwNode = nullptr;
    std::size_t expressionCount = 0;
    std::vector<glm::mat4> poses;
    std::vector<std::vector<double>> expressions;
    std::vector<rg::Geo> expressedHeads;
};

}  // namespace mienwatch_test

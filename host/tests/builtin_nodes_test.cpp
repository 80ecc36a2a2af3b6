/*
 * Checks that built-in nodes compute from their knobs. TransformGeo's matrix comes from translate,
 * rotate, scaling and its matrix knob, and moves with curves. Knob references from one node to
 * another read through at any frame, save and load unchanged, and read 0 on a loop or a missing
 * node. Tracker tracks come back the same after a save and reload of the script.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "hostsim/nodes/builtin_nodes.h"
#include "hostsim/session.h"
#include "kit/node.h"

using DD::Image::Matrix4;
using DD::Image::Node;
using DD::Image::Vector3;
using hostsim::Session;
namespace nodes = hostsim::nodes;

namespace {

// Compares each component within 1e-5 and labels any failure with what.
void expectNear(const Vector3& a, const Vector3& b, const char* what) {
    EXPECT_NEAR(a.x, b.x, 1e-5) << what;
    EXPECT_NEAR(a.y, b.y, 1e-5) << what;
    EXPECT_NEAR(a.z, b.z, 1e-5) << what;
}

TEST(BuiltinNodes, TransformGeoMatrixComesFromItsKnobs) {
    Session s;
    Node* geo = s.createNode("TransformGeo", {{"translate", "1 2 3"}, {"rotate", "0 0 90"}, {"scaling", "2 2 2"}});
    ASSERT_NE(geo, nullptr);
    // Rotating (1, 0, 0) by 90 degrees about z, after scaling by 2, then translating.
    expectNear(nodes::transformAt(*geo, 1).transform({1, 0, 0}), {1, 4, 3}, "T R S");
    ASSERT_TRUE(s.setKnobText(geo, "matrix", "1 0 0 0 0 1 0 0 0 0 1 0 5 0 0 1"));  // moves x by 5 first
    // The origin goes to (5, 0, 0), then to (10, 0, 0) scaled, (0, 10, 0) turned and (1, 12, 3)
    // moved.
    expectNear(nodes::transformAt(*geo, 1).transform({0, 0, 0}), {1, 12, 3}, "with matrix");
    // Curves move it over time.
    ASSERT_TRUE(s.setKnobText(geo, "translate", "{curve x1 0 x11 10} 0 0"));
    ASSERT_TRUE(s.setKnobText(geo, "matrix", "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1"));
    ASSERT_TRUE(s.setKnobText(geo, "rotate", "0 0 0"));
    // Frame 6 is halfway from frame 1 to frame 11, so x reads 5; the scaling of 2 still applies
    // but leaves the origin where it is.
    expectNear(nodes::transformAt(*geo, 6).transform({0, 0, 0}), {5, 0, 0}, "at 6");
}

TEST(BuiltinNodes, ReferencesFollowTheOtherKnobAndSurviveTheScript) {
    Session s;
    Node* axis = s.createNode("Axis", {{"translate", "{curve x1 0 x3 6} 1 2"}});
    Node* cam = s.createNode("Camera", {{"translate", "Axis1.translate.x Axis1.translate 0"}, {"focal", "30.72"}});
    ASSERT_TRUE(axis && cam);
    auto* t = s.knob(cam, "translate");
    // At frame 2 the Axis x curve reads 3, halfway between 0 at frame 1 and 6 at frame 3.
    EXPECT_DOUBLE_EQ(t->get_value_at(2, 0), 3);
    EXPECT_DOUBLE_EQ(t->get_value_at(2, 1), 1);  // same channel when none is named
    EXPECT_EQ(t->expression(0), "Axis1.translate.x");
    EXPECT_DOUBLE_EQ(nodes::cameraFocalAt(*cam, 1), 30.72);
    EXPECT_DOUBLE_EQ(nodes::cameraApertureAt(*cam, 1), 24.576f);
    const std::string text = s.saveScript();
    EXPECT_NE(text.find(" translate {Axis1.translate.x Axis1.translate 0}\n"), std::string::npos) << text;
    s.loadScript(text);
    EXPECT_EQ(s.saveScript(), text);
    // A reference loop reads as 0 rather than recursing forever; a missing node too.
    Node* a = s.node("Axis1");
    ASSERT_TRUE(s.setKnobText(a, "scaling", "Camera1.scaling Camera1.scaling 1"));
    ASSERT_TRUE(s.setKnobText(s.node("Camera1"), "scaling", "Axis1.scaling Nobody.scaling 1"));
    // Axis1.scaling x asks Camera1.scaling x, which asks Axis1.scaling x again, so the loop reads
    // 0; Camera1's y names a node that does not exist.
    EXPECT_EQ(s.knob(a, "scaling")->get_value_at(1, 0), 0);
    EXPECT_EQ(s.knob(s.node("Camera1"), "scaling")->get_value_at(1, 1), 0);
    EXPECT_FALSE(s.setKnobText(a, "rotate", "Axis1 0 0"));  // not a reference
}

TEST(BuiltinNodes, TrackerTracksRoundTripThroughTheScript) {
    Session s;
    Node* tracker = s.createNode("Tracker");
    ASSERT_NE(tracker, nullptr);
    nodes::Track one{"track 1", true, {{1, {10, 20}}, {2, {11.5, 20.25}}}};
    nodes::Track two{"corner", false, {{5, {100, 50}}}};
    s.act([&] {
        nodes::addTrack(*tracker, one);
        nodes::addTrack(*tracker, two);
    });
    const std::string text = s.saveScript();
    s.loadScript(text);
    const auto tracks = nodes::trackerTracks(*s.node("Tracker1"));
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].name, "track 1");
    EXPECT_EQ(tracks[0].positions, one.positions);
    EXPECT_FALSE(tracks[1].enabled);
    EXPECT_EQ(tracks[1].positions, two.positions);
}

}  // namespace

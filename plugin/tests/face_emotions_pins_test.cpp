// The head tracker's face pins on a probe node: animated pins shared by all frames, only the
// current frame solved for its expression, and the buttons and switches that remove them.

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "heads_fixture.h"
#include "hostsim/viewer.h"
#include "probe/pins_probe.h"

namespace {

using DD::Image::Node;
using DD::Image::Vector2;

class FaceEmotionsPins : public HeadSession {
protected:
    void SetUp() override {
        // Each test starts with a probe whose panel is open, which is selected, and with the frame
        // at 1.
        HeadSession::SetUp();
        node = s.createNode("CnFaceEmotionsProbe");
        ASSERT_NE(node, nullptr) << s.lastLog('X');
        s.openPanel(node);
        s.select(node);
        s.setFrame(1);
        // The same pose, 80 units down negative z, is placed at frames 1 to 3, so the head stands
        // still and only pins or expressions can change it.
        const glm::mat4 place = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -80));
        std::array<float, 16> m{};
        std::copy(glm::value_ptr(place), glm::value_ptr(place) + 16, m.begin());
        ASSERT_TRUE(s.act([&] {
            for (double t : {1.0, 2.0, 3.0}) probe().placeAt(t, m);
        }));
        // Four faces are picked once per test and referred to by index in nudge and shown.
        corners = frontFaces(4);
    }
    cnprobe::FaceEmotionsProbeI& probe() { return dynamic_cast<cnprobe::FaceEmotionsProbeI&>(*s.op(node)); }

    // Faces of the front of the head, spread over it, by their first three corners.
    std::vector<std::array<std::size_t, 3>> frontFaces(std::size_t n) {
        const rg::Geo head = model(latest()).geo();
        std::vector<std::array<std::size_t, 3>> candidates;
        float maxZ = -1e9f;
        // The largest z of any point marks the front of the head.
        for (std::size_t i = 0; i < head.pointsCount(); ++i) maxZ = std::max(maxZ, head.point(i)[2]);
        // Only points of the head mesh itself count as its own; any points past that count are
        // left out.
        const std::size_t own = std::min(head.pointsCount(), synth::headMeshPointsCount(false));
        for (std::size_t f = 0; f < head.facesCount(); ++f) {
            std::vector<std::size_t> c;
            for (auto i : head.face(f)) c.push_back(static_cast<std::size_t>(i));
            // Candidates are faces whose first three corners are all own points and whose first
            // corner lies within 3 units of the front.
            if (c[0] < own && c[1] < own && c[2] < own && head.point(c[0])[2] > maxZ - 3)
                candidates.push_back({c[0], c[1], c[2]});
        }
        std::vector<std::array<std::size_t, 3>> picked{candidates.front()};
        // Farthest-point picking in x and y: each round adds the candidate whose first corner is
        // farthest from the nearest face already picked, so the picks spread over the face.
        while (picked.size() < n) {
            auto best = candidates.front();
            float bestDistance = -1;
            for (const auto& c : candidates) {
                float nearest = 1e30f;
                for (const auto& q : picked) {
                    const float dx = head.point(c[0])[0] - head.point(q[0])[0];
                    const float dy = head.point(c[0])[1] - head.point(q[0])[1];
                    nearest = std::min(nearest, dx * dx + dy * dy);
                }
                // A strict comparison, so among equal distances the earliest candidate wins;
                // picked faces have distance 0 and lose to any other.
                if (nearest > bestDistance) bestDistance = nearest, best = c;
            }
            picked.push_back(best);
        }
        return picked;
    }
    // Inside the face next to its first corner, where the probe shows it at t.
    Vector2 shown(std::size_t k, double t) {
        Vector2 p(0, 0);
        // The weights sum to 1, so the point is a convex mix of the projected corners: inside the
        // face and close to its first corner.
        const float w[3] = {0.8f, 0.1f, 0.1f};
        for (int c = 0; c < 3; ++c) {
            const auto q = probe().projectPointAt(t, corners[k][c]);
            p.x += w[c] * q[0], p.y += w[c] * q[1];
        }
        return p;
    }
    hostsim::Viewer& viewer() {
        auto& v = s.viewer(node, hostsim::View2D, {640, 480});
        // Set on every call, so each nudge starts from the same 2D view of a 640 x 480 viewer.
        v.setView2D(1, 0, 0);
        return v;
    }
    // Drags face point k by a few pixels, as a user nudges a pin onto the plate.
    void nudge(std::size_t k, double t) {
        auto& v = viewer();
        // Drawn before the push, so the push works on the current frame's drawing.
        ASSERT_TRUE(v.redraw());
        const Vector2 from = shown(k, t);
        ASSERT_TRUE(v.push(from)) << k;
        // Each point gets its own offset: k = 0 moves (3, 2) pixels and k = 3 moves (6, -1).
        const float dx = 3.0f + k, dy = 2.0f - k;
        // Three drag steps of a third each, then a release at the full offset.
        for (int i = 1; i <= 3; ++i) v.drag(from.x + dx * i / 3, from.y + dy * i / 3);
        ASSERT_TRUE(v.release(from.x + dx, from.y + dy));
    }
    static bool anyNonZero(const std::vector<double>& v) {
        return std::any_of(v.begin(), v.end(), [](double a) { return a != 0.0; });
    }

    Node* node = nullptr;
    std::vector<std::array<std::size_t, 3>> corners;
};

TEST_F(FaceEmotionsPins, OnlyTheCurrentFrameIsSolvedAndItsExpressionKeyed) {
    for (std::size_t k = 0; k < 4; ++k) nudge(k, 1);
    EXPECT_TRUE(anyNonZero(probe().expressionAt(1)));
    const std::array<float, 16> first = probe().modelAt(1);
    s.setFrame(2);
    for (std::size_t k = 0; k < 4; ++k) nudge(k, 2);
    // Solving frame 2 must leave frame 1's pose bit for bit.
    EXPECT_EQ(probe().modelAt(1), first) << "frame 1 keeps its pose";
    EXPECT_TRUE(anyNonZero(probe().expressionAt(2)));
    // Expression keys exist only on the frames that were solved.
    EXPECT_EQ(probe().expressionKeys(), (std::vector<double>{1, 2}));
    EXPECT_EQ(s.logCount('X'), 0u);
    EXPECT_EQ(s.logCount('!'), 0u) << s.lastLog('!');

    // "unmorph" keys a neutral expression where the user stands, without moving the head.
    s.setFrame(3);
    const std::array<float, 16> third = probe().modelAt(3);
    ASSERT_TRUE(s.press(node, "unmorph"));
    // The neutral expression is all zeros, with as many values as the solved one.
    EXPECT_EQ(probe().expressionAt(3), std::vector<double>(probe().expressionAt(1).size(), 0.0));
    EXPECT_EQ(probe().modelAt(3), third);
}

TEST_F(FaceEmotionsPins, RemovePinsTakesThePinsOfEveryFrame) {
    for (std::size_t k = 0; k < 3; ++k) nudge(k, 1);
    s.setFrame(2);
    nudge(0, 2);
    // Three pins, although four nudges were made: nudging point 0 again at frame 2 reuses its pin
    // instead of adding one, and the count at frame 1 shows the pins shared across frames.
    ASSERT_EQ(probe().pinsCount(1), 3u);
    const std::size_t steps = s.undoSteps();
    ASSERT_TRUE(s.press(node, "remove_pins"));
    EXPECT_EQ(probe().pinsCount(1), 0u);
    EXPECT_EQ(probe().pinsCount(2), 0u);
    // Removing the pins of every frame is a single undo step.
    EXPECT_EQ(s.undoSteps(), steps + 1);
}

TEST_F(FaceEmotionsPins, SpringingPinsBackOnRemovesEveryPinAndOffChangesNothing) {
    for (std::size_t k = 0; k < 3; ++k) nudge(k, 1);
    ASSERT_TRUE(s.setKnob(node, "spring_pins_back", 0));
    // Turning the switch off keeps the pins.
    EXPECT_EQ(probe().pinsCount(1), 3u);
    ASSERT_TRUE(s.setKnob(node, "spring_pins_back", 1));
    EXPECT_EQ(probe().pinsCount(1), 0u);
    // Frame 5 was never pinned; after springing back it also has none.
    EXPECT_EQ(probe().pinsCount(5), 0u);
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(probe().pinsCount(1), 3u) << "one undo step brings them back";
}

}  // namespace

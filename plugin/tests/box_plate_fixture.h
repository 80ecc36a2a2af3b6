#pragma once

// A session in which a node that poses geometry on a plate (the pin node, the object tracker) is
// wired as a user wires it: a camera, a `SyntheticPlate` of a textured box seen through it, the
// box's geometry and the node, with its panel open and selected at the first frame; and the 2D
// viewer gesture that drags a pin from one pixel to another.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "DDImage/GeometryList.h"
#include "DDImage/Matrix4.h"
#include "DDImage/Vector2.h"
#include "hostsim/session.h"
#include "hostsim/viewer.h"
#include "plugin/cn/matrix_conversion.h"

namespace box_plate {

constexpr float FOCAL_PX = 400;  // 30.72 mm on a 24.576 mm back, 320 pixels wide

// Every point and every matrix of every object, in order.
inline std::vector<float> flatten(const DD::Image::GeometryList& list) {
    std::vector<float> values;
    for (unsigned i = 0; i < list.objects(); ++i) {
        if (const DD::Image::PointList* points = list[i].point_list())
            for (const auto& p : *points) values.insert(values.end(), {p.x, p.y, p.z});
        values.insert(values.end(), list[i].matrix.array(), list[i].matrix.array() + 16);
    }
    return values;
}

// The pixel of model point q with the box at model, through the plate's camera (focal in pixels).
inline DD::Image::Vector2 pixel(const glm::mat4& model, const glm::vec3& q, float focal = FOCAL_PX) {
    const glm::vec3 c = glm::vec3(model * glm::vec4(q, 1.0f));
    return DD::Image::Vector2(160 + focal * c.x / -c.z, 120 + focal * c.y / -c.z);
}

class BoxPlateSession : public ::testing::Test {
protected:
    BoxPlateSession(double first, double last) : s(options(first, last)) {}

    // The 320 x 240 graph with a node of nodeClass; plateKnobs are the plate's at creation.
    DD::Image::Node* build(const std::string& nodeClass,
                           const std::vector<std::pair<std::string, std::string>>& plateKnobs) {
        s.loadPlugin(ZP_PLUGIN_PATH);
        cam = s.createNode("Camera", {{"focal", "30.72"}, {"haperture", "24.576"}});
        plate = s.createNode("SyntheticPlate", plateKnobs);
        s.connect(plate, 0, cam);
        cube = s.createNode("Cube", {{"cube", "-0.8 -0.6 -0.45 0.8 0.6 0.45"}});
        DD::Image::Node* node = s.createNode(nodeClass);
        if (!node) return nullptr;
        s.connect(node, {plate, cube, cam});
        s.openPanel(node);
        s.select(node);
        s.setFrame(s.options().first);
        return node;
    }
    hostsim::Viewer& viewerOf(DD::Image::Node* node) {
        auto& v = s.viewer(node, hostsim::View2D, {320, 240});
        v.setView2D(1, 0, 0);
        return v;
    }
    // Redraws, presses at from and drags to to in six steps, as a hand does.
    static void dragPin(hostsim::Viewer& v, const DD::Image::Vector2& from, const DD::Image::Vector2& to) {
        ASSERT_TRUE(v.redraw());
        ASSERT_TRUE(v.push(from)) << from.x << " " << from.y;
        for (int i = 1; i <= 6; ++i) {
            const float k = i / 6.0f;
            v.drag(from.x + (to.x - from.x) * k, from.y + (to.y - from.y) * k);
        }
        ASSERT_TRUE(v.release(to));
    }

    hostsim::Session s;
    DD::Image::Node *cam = nullptr, *plate = nullptr, *cube = nullptr;
    // Points inside the box's front face.
    const std::vector<glm::vec3> front = {
        {-0.6f, -0.45f, 0.45f}, {0.6f, -0.45f, 0.45f}, {0.6f, 0.45f, 0.45f}, {-0.6f, 0.45f, 0.45f}};

private:
    static hostsim::SessionOptions options(double first, double last) {
        hostsim::SessionOptions o;
        o.width = 320;
        o.height = 240;
        o.first = first;
        o.last = last;
        return o;
    }
};

}  // namespace box_plate

#pragma once

// The head builder in a session over a synthetic face data folder written for the test, as a user
// meets it: a plate of a head rendered at a known shape and known poses, read from image files,
// and a camera of 400 pixels focal length on a 320 x 240 image at the origin looking along -z.
// Pins are placed by viewer gestures: a press on the model point where the node shows it, a drag
// onto where the plate shows it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "DDImage/GeometryList.h"
#include "DDImage/Knob.h"
#include "DDImage/Op.h"
#include "face_core/model/face_model.h"
#include "face_core/model/face_model_version.h"
#include "hostsim/session.h"
#include "hostsim/viewer.h"
#include "plugin/cn/matrix_conversion.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/scene/mvp.h"
#include "synth/face_data.h"
#include "synth/head_builder_scene.h"
#include "synth/image_codecs.h"
#include "zantrope_cpp/detail/pins_storage.h"
#include "zantrope_cpp/model_args_animated_storage.h"

namespace likener_test {

using DD::Image::Knob;
using DD::Image::Node;
using DD::Image::Vector2;

constexpr float FOCAL_PX = 400;  // 30.72 mm on a 24.576 mm back, 320 pixels wide
constexpr int WIDTH = 320;
constexpr int HEIGHT = 240;
// How tall the head appears on the plate, in pixels.
constexpr float HEAD_PIXELS = 150;

inline hostsim::SessionOptions options() {
    hostsim::SessionOptions o;
    o.width = WIDTH;
    o.height = HEIGHT;
    o.first = 1;
    o.last = 10;
    return o;
}

inline glm::vec2 pixel(const glm::mat4& model, const glm::vec3& q) {
    const glm::vec3 c = glm::vec3(model * glm::vec4(q, 1.0f));
    return glm::vec2(WIDTH / 2.0f + FOCAL_PX * c.x / -c.z, HEIGHT / 2.0f + FOCAL_PX * c.y / -c.z);
}

class LikenerSession : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "likener_test_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        synth::writeFaceData(folder + "/face_data", 1);
        ASSERT_EQ(setenv("ZANTROPE_DATA_PATH", folder.c_str(), 1), 0);
        s.loadPlugin(ZP_PLUGIN_PATH);

        const mw::FaceModel model = mw::FaceModel::instance(mw::LATEST_FACE_VERSION, mw::defaultModifiersPath());
        synth::HeadBuilderTruth t = synth::makeHeadBuilderTruth(model, 12);
        neutral = std::move(t.neutral);
        truthHead = std::move(t.head);
        truthArgs = std::move(t.args);
        argsCount = truthArgs.size();
        headHeight = t.height;
        landmarks = std::move(t.landmarks);
        truth = synth::headBuilderPoses(3, headHeight, FOCAL_PX * headHeight / HEAD_PIXELS);

        cam = s.createNode("Camera", {{"focal", "30.72"}, {"haperture", "24.576"}});
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    using Landmark = synth::HeadLandmark;

    // The pixel projection of the plate's camera, as the renderer takes it.
    static glm::mat4 plateProjection() {
        return cn::scene::pixelProjection(FOCAL_PX, WIDTH / 2.0f, HEIGHT / 2.0f, 0.1f, 1000.0f);
    }

    // Writes one frame of the plate: the head (of the truth head's points, however deformed) seen at
    // the model matrix, with the plate's texture fixed to the truth head's points.
    void writeHeadFrame(const rg::Geo& head, const glm::mat4& model, const std::string& path) const {
        EXPECT_TRUE(synth::codecs::imwrite(
            path, synth::HeadPlateRenderer(truthHead, FOCAL_PX, WIDTH, HEIGHT).render(head, model)));
    }

    // The head rendered with a synthetic texture at the three poses, frames 1 to 3 of a plate.
    Node* makePlate() {
        synth::HeadPlateRenderer renderer(truthHead, FOCAL_PX, WIDTH, HEIGHT);
        for (int frame = 1; frame <= 3; ++frame)
            EXPECT_TRUE(synth::codecs::imwrite(folder + "/plate_" + std::to_string(frame) + ".png",
                                               renderer.render(truth[frame - 1])));
        return s.createNode("ReadImages", {{"file", folder + "/plate_#.png"}, {"first", "1"}, {"last", "3"}});
    }

    Node* makeLikener(Node* plate = nullptr) {
        Node* node = s.createNode("Likener");
        EXPECT_NE(node, nullptr);
        if (!node) return nullptr;
        if (plate) s.connect(node, 1, plate);
        s.connect(node, 2, cam);
        s.openPanel(node);
        s.select(node);
        // The pins are placed on the posed head, which the output carries while this is on.
        EXPECT_TRUE(s.setKnob(node, "output_transformed_geo", 1));
        return node;
    }

    hostsim::Viewer& viewer(Node* node) {
        auto& v = s.viewer(node, hostsim::View2D, {WIDTH, HEIGHT});
        v.setView2D(1, 0, 0);
        return v;
    }

    // The points of every object of a geometry list, x y z after one another.
    static std::vector<float> pointsOf(const DD::Image::GeometryList& list) {
        std::vector<float> values;
        for (unsigned i = 0; i < list.objects(); ++i)
            if (const DD::Image::PointList* points = list[i].point_list())
                for (const auto& p : *points) values.insert(values.end(), {p.x, p.y, p.z});
        return values;
    }

    // The face model's default texture read as an image node (not yet connected), and the index of
    // the UV set the texture is painted in: never the head's first, so that a head drawn with the first
    // set shows apart from one drawn with the texture's own.
    struct DefaultTexture {
        Node* image = nullptr;
        double uvSet = 0;
    };
    void makeDefaultTextureImage(DefaultTexture& out) {
        const mw::FaceModel model = mw::FaceModel::instance(mw::LATEST_FACE_VERSION, mw::defaultModifiersPath());
        ASSERT_TRUE(model.defaultTextureInfo().has_value());
        const std::vector<std::string> uvSets = model.uvSetNames();
        const auto textureSet = std::find(uvSets.begin(), uvSets.end(), mw::LATEST_FACE_VERSION.textureUvSetName);
        ASSERT_NE(textureSet, uvSets.end());
        ASSERT_NE(textureSet, uvSets.begin()) << "the texture's UV set must differ from the head's first";
        out.uvSet = static_cast<double>(textureSet - uvSets.begin());
        out.image =
            s.createNode("ReadImages", {{"file", model.defaultTextureInfo()->path}, {"first", "1"}, {"last", "1"}});
        ASSERT_NE(out.image, nullptr);
    }
    // The viewer redrawn and read back.
    static hostsim::RgbaImage drawn(hostsim::Viewer& v) {
        EXPECT_TRUE(v.redraw());
        return v.readPixels();
    }
    // The mean difference of two read-backs per channel value, 0 to 255.
    static double difference(const hostsim::RgbaImage& a, const hostsim::RgbaImage& b) {
        double sum = 0;
        for (std::size_t i = 0; i < std::min(a.data.size(), b.data.size()); ++i)
            sum += std::abs(static_cast<int>(a.data[i]) - static_cast<int>(b.data[i]));
        return sum / static_cast<double>(std::max<std::size_t>(1, a.data.size()));
    }

    // Where the node shows a landmark at its frame t, in pixels (the output must be transformed).
    glm::vec2 shownAt(Node* node, const Landmark& l, double t) {
        const DD::Image::GeometryList list = s.geometryAt(node, t);
        EXPECT_GE(list.objects(), 1u);
        const DD::Image::PointList& points = *list[0].point_list();
        return pixel(cn::toGlm(list[0].matrix), synth::landmarkPoint(l, [&](std::size_t i) {
                         EXPECT_LT(i, points.size());
                         return glm::vec3(points[i].x, points[i].y, points[i].z);
                     }));
    }
    glm::vec2 truthAt(const Landmark& l, int frame) const {
        return pixel(truth[frame - 1], synth::landmarkPoint(l, [&](std::size_t i) {
                         return glm::vec3(truthHead.point(i)[0], truthHead.point(i)[1], truthHead.point(i)[2]);
                     }));
    }

    // Presses at `from` in the node's viewer and drags in steps to `to`, as a user moves a pin.
    void dragInViewer(Node* node, const glm::vec2& from, const glm::vec2& to) {
        auto& v = viewer(node);
        ASSERT_TRUE(v.redraw());
        ASSERT_TRUE(v.push(Vector2(from.x, from.y))) << "pressed at " << from.x << " " << from.y;
        for (int i = 1; i <= 5; ++i) {
            const float a = i / 5.0f;
            v.drag(from.x + (to.x - from.x) * a, from.y + (to.y - from.y) * a);
        }
        ASSERT_TRUE(v.release(Vector2(to.x, to.y)));
    }
    // Presses landmark k where the node shows it and drags it onto the plate's head at frame.
    void dragLandmark(Node* node, std::size_t k, int frame) {
        SCOPED_TRACE("landmark " + std::to_string(k));
        dragInViewer(node, shownAt(node, landmarks[k], s.frame()), truthAt(landmarks[k], frame));
    }

    // The worst distance, in pixels, between where the node and the plate show the landmarks.
    double worstError(Node* node, int frame) {
        double worst = 0;
        for (const Landmark& l : landmarks) {
            const glm::vec2 d = shownAt(node, l, frame) - truthAt(l, frame);
            worst = std::max(worst, static_cast<double>(glm::length(d)));
        }
        return worst;
    }

    std::vector<double> shapeArgs(Node* node) {
        mw::tm::ModelArgsAnimatedStorage storage(argsCount, mw::LATEST_FACE_VERSION.id);
        EXPECT_TRUE(storage.deserialize(s.knobText(node, "ModelArgsStorageKnob")));
        return storage.modelArgs();
    }
    static bool anyNonZero(const std::vector<double>& v) {
        return std::any_of(v.begin(), v.end(), [](double a) { return a != 0.0; });
    }
    std::size_t pinsAt(Node* node, int frame) {
        zp::detail::PinsStorage pins;
        EXPECT_TRUE(pins.deserialize(s.knobText(node, "pins_storage")));
        return pins.pinsCount(frame);
    }
    glm::vec3 rotationAt(Node* node, double t) {
        Knob* k = s.knob(node, "rotate");
        return glm::vec3(k->get_value_at(t, 0), k->get_value_at(t, 1), k->get_value_at(t, 2));
    }
    glm::vec3 translationAt(Node* node, double t) {
        Knob* k = s.knob(node, "translate");
        return glm::vec3(k->get_value_at(t, 0), k->get_value_at(t, 1), k->get_value_at(t, 2));
    }

    hostsim::Session s{options()};
    std::string folder;
    Node* cam = nullptr;
    rg::Geo neutral, truthHead;
    std::size_t argsCount = 0;
    std::vector<double> truthArgs;
    float headHeight = 0;
    std::vector<glm::mat4> truth;
    std::vector<Landmark> landmarks;
};

}  // namespace likener_test

#pragma once

// A pin node on a moving box, driven in the host stand-in as a user works: keyframes posed by pins
// dragged in the viewer, then "magic_keyframe" on a frame between them. Shared by the magic keyframe's
// end-to-end tests and its benchmark.

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <opencv2/core/mat.hpp>

#include "DDImage/GeometryList.h"
#include "DDImage/ImagePlane.h"
#include "DDImage/Knob.h"
#include "DDImage/Op.h"
#include "hostsim/session.h"
#include "hostsim/viewer.h"
#include "math/geometry.h"
#include "plugin/cn/matrix_conversion.h"

namespace magic_key_scene {

using DD::Image::Node;

// The plate's box is 1.6 x 1.2 x 0.9, posed T * Rz * Ry * Rx (degrees), seen by a camera at the
// origin looking along -z with a 30.72 mm lens on a 24.576 mm back.
class Scene {
public:
    // Frames 1 to last; the box moves from its first pose to its last, bending away from the straight
    // path at the middle frame so that a pose interpolated between keyframes misses it there. The
    // image class, when given, is put between the plate and the node.
    Scene(int width, int height, double last, std::string cacheDir, std::string imageClass = std::string())
        : m_width(width),
          m_height(height),
          m_last(last),
          m_cacheDir(std::move(cacheDir)),
          m_imageClass(std::move(imageClass)) {
        start();
    }

    float focalPx() const { return m_width * 30.72f / 24.576f; }

    bool build() {
        hostsim::Session& s = *session;
        Node* cam = s.createNode("Camera", {{"focal", "30.72"}, {"haperture", "24.576"}});
        plate = s.createNode("SyntheticPlate", {{"samples", "4"}});
        s.connect(plate, 0, cam);
        const float from[6] = {0.1f, -0.2f, -6.0f, 15.0f, 30.0f, 5.0f}, to[6] = {-0.3f, 0.0f, -5.5f, 5.0f, 10.0f, 0.0f};
        const char* channels[6] = {"translate.x", "translate.y", "translate.z", "rotate.x", "rotate.y", "rotate.z"};
        bool ok = true;
        for (int i = 0; i < 6; ++i) {
            ok = ok && s.setKnob(plate, channels[i], from[i], 1.0);
            ok = ok && s.setKnob(plate, channels[i], to[i], m_last);
        }
        const double middle = std::floor((1 + m_last) / 2);
        ok = ok && s.setKnob(plate, "translate.x", -0.05, middle) && s.setKnob(plate, "rotate.y", 26.0, middle);
        Node* image = plate;
        if (!m_imageClass.empty()) {
            counter = s.createNode(m_imageClass);
            s.connect(counter, 0, plate);
            image = counter;
        }
        cube = s.createNode("Cube", {{"cube", "-0.8 -0.6 -0.45 0.8 0.6 0.45"}});
        tm = s.createNode("Tackmark");
        if (!tm || !cube || !image) return false;
        s.connect(tm, {image, cube, cam});
        s.openPanel(tm);
        s.select(tm);
        return ok;
    }

    // The same graph in a fresh session on the same disk cache, at the same frame.
    void restart() {
        const std::string script = session->saveScript();
        const double frame = session->frame();
        start();
        session->loadScript(script);
        plate = counter = cube = tm = nullptr;
        for (Node* n : session->nodes()) {
            const std::string cls = session->op(n)->Class();
            if (cls == "Tackmark") tm = n;
            if (cls == "SyntheticPlate") plate = n;
            if (cls == "Cube") cube = n;
            if (!m_imageClass.empty() && cls == m_imageClass) counter = n;
        }
        session->openPanel(tm);
        session->select(tm);
        session->setFrame(frame);
    }

    void goTo(double t) { session->setFrame(t); }

    glm::vec2 pixel(const glm::mat4& model, const glm::vec3& q) const {
        const glm::vec3 c = glm::vec3(model * glm::vec4(q, 1.0f));
        return glm::vec2(m_width / 2.0f + focalPx() * c.x / -c.z, m_height / 2.0f + focalPx() * c.y / -c.z);
    }
    glm::mat4 truthAt(double t) const {
        const DD::Image::Knob* translate = session->knob(plate, "translate");
        const DD::Image::Knob* rotate = session->knob(plate, "rotate");
        auto r = [&](int c) { return glm::radians(static_cast<float>(rotate->get_value_at(t, c))); };
        const glm::vec3 move(translate->get_value_at(t, 0), translate->get_value_at(t, 1),
                             translate->get_value_at(t, 2));
        return glm::translate(glm::mat4(1.0f), move) * glm::rotate(glm::mat4(1.0f), r(2), glm::vec3(0, 0, 1)) *
               glm::rotate(glm::mat4(1.0f), r(1), glm::vec3(0, 1, 0)) *
               glm::rotate(glm::mat4(1.0f), r(0), glm::vec3(1, 0, 0));
    }
    glm::mat4 nodeModel(double t) const { return cn::toGlm(session->geometryAt(tm, t)[0].matrix); }
    // The farthest box corner from where the plate has it, in pixels.
    double worstCornerError(double t) const { return worstCornerError(nodeModel(t), t); }
    double worstCornerError(const glm::mat4& model, double t) const {
        double worst = 0;
        const glm::mat4 truth = truthAt(t);
        for (float x : {-0.8f, 0.8f})
            for (float y : {-0.6f, 0.6f})
                for (float z : {-0.45f, 0.45f}) {
                    const glm::vec2 d = pixel(model, {x, y, z}) - pixel(truth, {x, y, z});
                    worst = std::max(worst, double(std::hypot(d.x, d.y)));
                }
        return worst;
    }

    // Presses the model point where the node shows it and drags it to where the plate has it.
    bool dragOnto(const glm::vec3& q) {
        const double t = session->frame();
        hostsim::Viewer& v = viewer();
        const glm::vec2 from = pixel(nodeModel(t), q), to = pixel(truthAt(t), q);
        if (!v.redraw() || !v.push(from.x, from.y)) return false;
        for (int i = 1; i <= 4; ++i) {
            const float k = i / 4.0f;
            v.drag(from.x + (to.x - from.x) * k, from.y + (to.y - from.y) * k);
        }
        return v.release(to.x, to.y);
    }
    // Keys frame t by four pins on the front face. The first keyframe starts from "center_geo"; on a
    // later one the earlier pins still sit where the model shows, so further rounds settle them.
    bool poseKeyFrame(double t, bool first) {
        session->setFrame(t);
        if (first && !session->press(tm, "center_geo")) return false;
        const std::vector<glm::vec3> front = {
            {-0.6f, -0.45f, 0.45f}, {0.6f, -0.45f, 0.45f}, {0.6f, 0.45f, 0.45f}, {-0.6f, 0.45f, 0.45f}};
        for (int round = 0; round < 5 && worstCornerError(t) > 0.1; ++round)
            for (const glm::vec3& q : front)
                if (!dragOnto(q)) return false;
        return worstCornerError(t) < 0.25;
    }

    // Keys frame t at the plate's pose through the transform knobs and the keyframe toolbar, as a
    // user who types the values would; quicker than pins on big plates.
    bool keyFrameByKnobs(double t) {
        const std::pair<glm::vec3, glm::vec3> pose = math::toEulerAnglesAndTranslation(truthAt(t));
        const char* axes[3] = {".x", ".y", ".z"};
        for (int i = 0; i < 3; ++i) {
            if (!session->setKnob(tm, std::string("translate") + axes[i], pose.second[i], t) ||
                !session->setKnob(tm, std::string("rotate") + axes[i], glm::degrees(pose.first[i]), t))
                return false;
        }
        return session->metaKey(tm, "meta_keyframes", 0, t) && worstCornerError(t) < 0.1;
    }

    // The plate at t as float RGB with row 0 at the bottom, the host's order.
    cv::Mat_<cv::Vec3f> plateAt(double t) {
        const DD::Image::ImagePlane plane = session->imageAt(plate, t);
        cv::Mat_<cv::Vec3f> image(m_height, m_width);
        for (int y = 0; y < m_height; ++y)
            for (int x = 0; x < m_width; ++x)
                image(y, x) = cv::Vec3f(plane.at(x, y, DD::Image::Chan_Red), plane.at(x, y, DD::Image::Chan_Green),
                                        plane.at(x, y, DD::Image::Chan_Blue));
        return image;
    }

    std::unique_ptr<hostsim::Session> session;
    Node *plate = nullptr, *counter = nullptr, *cube = nullptr, *tm = nullptr;

private:
    void start() {
        m_viewer = nullptr;
        session.reset();
        hostsim::SessionOptions o;
        o.width = m_width;
        o.height = m_height;
        o.first = 1;
        o.last = m_last;
        o.cacheDir = m_cacheDir;
        session = std::make_unique<hostsim::Session>(o);
        session->loadPlugin(ZP_PLUGIN_PATH);
    }
    hostsim::Viewer& viewer() {
        if (!m_viewer) {
            m_viewer = &session->viewer(tm, hostsim::View2D, {m_width, m_height});
            m_viewer->setView2D(1, 0, 0);
        }
        return *m_viewer;
    }

    int m_width, m_height;
    double m_last;
    std::string m_cacheDir;
    std::string m_imageClass;
    hostsim::Viewer* m_viewer = nullptr;
};

}  // namespace magic_key_scene

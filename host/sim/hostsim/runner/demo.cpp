#include "hostsim/runner/demo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <glm/gtc/type_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "hostsim/glm_matrix.h"
#include "hostsim/interrupts.h"
#include "hostsim/nodes/builtin_nodes.h"
#include "hostsim/runner/demo_session.h"
#include "hostsim/runner/head_builder_demo.h"
#include "hostsim/session.h"
#include "hostsim/viewer.h"

namespace hostsim {
namespace runner {

namespace {

namespace fs = std::filesystem;
using DD::Image::Vector2;

constexpr int PLATE_TEXTURE_SIZE = 768;

class TrackCubeDemo {
public:
    TrackCubeDemo(const DemoOptions& options, std::ostream& out)
        : m_options(options), m_demo(options, out, STEPS), m_out(out), m_session(m_demo.session()) {
        m_focalPx = TRACK_CUBE_FOCAL_MM / TRACK_CUBE_APERTURE_MM * options.width;
    }

    int run(std::ostream& err);

private:
    void step(const std::string& what) { m_demo.step(what); }
    bool checked(bool ok, const std::string& what, std::ostream& err) { return m_demo.checked(ok, what, err); }

    glm::mat4 truth(double t) const { return toGlm(nodes::transformAt(*m_plate, t)); }
    glm::mat4 tracked(double t) { return toGlm(m_session.geometryAt(m_tracker, t)[0].matrix); }
    Vector2 pixel(const glm::mat4& model, const glm::vec3& q) const {
        const glm::vec3 c = glm::vec3(model * glm::vec4(q, 1.0f));
        return Vector2(static_cast<float>(0.5 * m_options.width + m_focalPx * c.x / -c.z),
                       static_cast<float>(0.5 * m_options.height + m_focalPx * c.y / -c.z));
    }
    double cornerError(const glm::mat4& model, const glm::mat4& real) const {
        double sum = 0;
        for (int c = 0; c < 8; ++c) {
            const glm::vec3 q((c & 1) ? TRACK_CUBE_BOX_HALF[0] : -TRACK_CUBE_BOX_HALF[0],
                              (c & 2) ? TRACK_CUBE_BOX_HALF[1] : -TRACK_CUBE_BOX_HALF[1],
                              (c & 4) ? TRACK_CUBE_BOX_HALF[2] : -TRACK_CUBE_BOX_HALF[2]);
            const Vector2 a = pixel(model, q), b = pixel(real, q);
            sum += std::hypot(double(a.x) - b.x, double(a.y) - b.y);
        }
        return sum / 8;
    }
    static double rotationError(const glm::mat4& model, const glm::mat4& real) {
        return rotationErrorDeg(glm::value_ptr(model), glm::value_ptr(real));
    }

    void buildSession();
    // Pins on the front face of the box, each pressed where the tracker shows the box and dragged
    // in steps to where the plate has it.
    bool poseByPins(std::ostream& err);

    static constexpr int STEPS = 8;
    const DemoOptions& m_options;
    DemoSession m_demo;
    std::ostream& m_out;
    Session& m_session;
    double m_focalPx = 0;
    Node* m_camera = nullptr;
    Node* m_plate = nullptr;
    Node* m_cube = nullptr;
    Node* m_tracker = nullptr;
    Viewer* m_viewer = nullptr;
};

void TrackCubeDemo::buildSession() {
    m_camera = m_session.createNode("Camera", {{"focal", std::to_string(TRACK_CUBE_FOCAL_MM)},
                                               {"haperture", std::to_string(TRACK_CUBE_APERTURE_MM)}});
    // A finely detailed texture gives the analysis sharp features to follow.
    m_plate = m_session.createNode("SyntheticPlate", {{"texture_size", std::to_string(PLATE_TEXTURE_SIZE)}});
    m_session.connect(m_plate, 0, m_camera);
    for (int f = 1; f <= m_options.frames; ++f) {
        const BoxMotion box = trackCubeMotion(f, m_options.frames);
        for (int c = 0; c < 3; ++c) {
            const std::string axis(1, "xyz"[c]);
            m_session.setKnob(m_plate, "translate." + axis, box.translate[c], f);
            m_session.setKnob(m_plate, "rotate." + axis, box.rotate[c], f);
        }
    }
    const std::string box = std::to_string(-TRACK_CUBE_BOX_HALF[0]) + " " + std::to_string(-TRACK_CUBE_BOX_HALF[1]) +
                            " " + std::to_string(-TRACK_CUBE_BOX_HALF[2]) + " " +
                            std::to_string(TRACK_CUBE_BOX_HALF[0]) + " " + std::to_string(TRACK_CUBE_BOX_HALF[1]) +
                            " " + std::to_string(TRACK_CUBE_BOX_HALF[2]);
    m_cube = m_session.createNode("Cube", {{"cube", box}});
    m_tracker = m_session.createNode("Solidtrail");
    if (!m_tracker) throw SessionError("the plug-in offers no Solidtrail node");
    m_session.connect(m_tracker, {m_plate, m_cube, m_camera});
    m_session.openPanel(m_tracker);
    m_session.select(m_tracker);
    m_session.setFrame(1);
    m_viewer = &m_session.viewer(m_tracker, View2D, {m_options.width, m_options.height});
    m_viewer->setView2D(1, 0, 0);
}

bool TrackCubeDemo::poseByPins(std::ostream& err) {
    const double t = m_session.frame();
    const glm::vec3 front[] = {
        {-0.6f, -0.45f, 0.45f}, {0.6f, -0.45f, 0.45f}, {0.6f, 0.45f, 0.45f}, {-0.6f, 0.45f, 0.45f}};
    for (const glm::vec3& q : front) {
        const Vector2 from = pixel(tracked(t), q), to = pixel(truth(t), q);
        m_viewer->redraw();
        if (!m_viewer->push(from)) {
            err << "zp_host demo: no pin handle took the press at (" << from.x << ", " << from.y << ")\n";
            return false;
        }
        for (int i = 1; i <= 6; ++i) {
            const float k = i / 6.0f;
            m_viewer->drag(from.x + (to.x - from.x) * k, from.y + (to.y - from.y) * k);
        }
        m_viewer->release(to);
        m_out << "      pin (" << q.x << ", " << q.y << ", " << q.z << ") dragged from (" << from.x << ", " << from.y
              << ") to (" << to.x << ", " << to.y << ")\n";
    }
    return checked(true, "posing by pins", err);
}

int TrackCubeDemo::run(std::ostream& err) {
    const int last = m_options.frames;
    char size[64];
    std::snprintf(size, sizeof size, "%d frames of %dx%d", last, m_options.width, m_options.height);

    step("Loading the plug-in and building the session: Camera, SyntheticPlate (" + std::string(size) +
         "), Cube, Solidtrail");
    m_demo.loadPlugins();
    buildSession();

    const fs::path& work = m_demo.work();

    step("Analysing the clip into " + (work / "clip.precalc").string());
    m_session.setKnobText(m_tracker, "analysis_file_name", (work / "clip.precalc").string());
    if (!checked(m_session.press(m_tracker, "analyse"), "the analysis", err)) return 1;

    step("Posing frame 1 with pins in the viewer");
    if (!checked(m_session.press(m_tracker, "center_geo"), "centring the box", err)) return 1;
    if (!poseByPins(err)) return 1;

    step("Tracking to the end (\"track_to_end\")");
    if (!checked(m_session.press(m_tracker, "track_to_end"), "tracking", err)) return 1;
    std::vector<glm::mat4> firstPass;
    for (int f = 1; f <= last; ++f) firstPass.push_back(tracked(f));

    step("Posing frame " + std::to_string(last) + " with pins in the viewer");
    m_session.setFrame(last);
    if (!poseByPins(err)) return 1;

    step("Refining between the keyframes (\"refine\")");
    if (!checked(m_session.press(m_tracker, "refine"), "refining", err)) return 1;

    step("Comparing with the truth");
    char line[160];
    m_out << "      frame  tracked px  refined px  refined rot deg\n";
    double trackedSum = 0, refinedSum = 0, refinedWorst = 0, rotationSum = 0;
    for (int f = 1; f <= last; ++f) {
        const glm::mat4 real = truth(f), refined = tracked(f);
        const double a = cornerError(firstPass[static_cast<std::size_t>(f - 1)], real);
        const double b = cornerError(refined, real);
        const double r = rotationError(refined, real);
        trackedSum += a;
        refinedSum += b;
        rotationSum += r;
        refinedWorst = std::max(refinedWorst, b);
        std::snprintf(line, sizeof line, "      %5d  %10.3f  %10.3f  %15.4f\n", f, a, b, r);
        m_out << line;
    }
    const double trackedMean = trackedSum / last, refinedMean = refinedSum / last;
    std::snprintf(line, sizeof line, "      mean   %10.3f  %10.3f  %15.4f   (worst refined %.3f px)\n", trackedMean,
                  refinedMean, rotationSum / last, refinedWorst);
    m_out << line;

    return m_demo.finish(m_tracker, *m_viewer, "track_cube.zps", "the refined track is", refinedMean, err);
}

}  // namespace

BoxMotion trackCubeMotion(int frame, int frames) {
    // The motion of 40 frames, a step of one frame each, spread over a longer clip; a shorter one
    // makes the same steps and ends sooner, as larger steps would lose the tracker. The sideways
    // drift keeps the turning box's corners some 25 px inside a 640x480 frame to the end.
    constexpr double STEPS = 39;
    const double step = frames > STEPS + 1 ? STEPS / (frames - 1) : 1;
    const double k = step * (frame - 1);
    return BoxMotion{{0.1 + 0.006 * k, -0.2 + 0.005 * k, -4.5 + 0.02 * k}, {15 + 0.6 * k, 30 - 0.8 * k, 5 + 0.4 * k}};
}

int runDemo(const DemoOptions& options, std::ostream& out, std::ostream& err) {
    try {
        if (options.name == "head-builder") return runHeadBuilderDemo(options, out, err);
        TrackCubeDemo demo(options, out);
        return demo.run(err);
    } catch (const std::exception& e) {
        throwIfInterrupted();  // the interrupt is the cause
        err << "zp_host demo: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace runner
}  // namespace hostsim

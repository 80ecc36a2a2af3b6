#include "hostsim/runner/demo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <glm/gtc/type_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "hostsim/glm_matrix.h"
#include "hostsim/interrupts.h"
#include "hostsim/nodes/builtin_nodes.h"
#include "hostsim/owned_temporaries.h"
#include "hostsim/runner/demo_session.h"
#include "hostsim/runner/demo_view.h"
#include "hostsim/runner/head_builder_demo.h"
#include "hostsim/session.h"
#include "hostsim/viewer.h"
#include "kit/script_text.h"
#include "synth/renderer.h"

namespace hostsim {
namespace runner {

namespace {

namespace fs = std::filesystem;
using DD::Image::Vector2;

constexpr int PLATE_TEXTURE_SIZE = 768;
// Texels between the samples of a plate pixel at most: finer than the texture's finest detail (cells
// of 4 texels), so that what a pixel shows is the average over its area and not one texel's value
// that changes as the box moves by a fraction of a pixel.
constexpr double PLATE_TEXELS_PER_SAMPLE = 1.5;
class TrackCubeDemo {
public:
    TrackCubeDemo(const DemoOptions& options, std::ostream& out, const PinGestureSeen& seen)
        : m_options(options), m_demo(options, out, STEPS), m_out(out), m_session(m_demo.session()), m_seen(seen) {
        m_focalPx = trackCubeFocalPx(options.width, options.height);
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
    // Pins on the corners of the box's front face, each pressed where the viewer shows the pin (on
    // the tracked box for a new one) and dragged in steps to where the plate shows that corner.
    // Fails when a press or a release would lie outside the viewer, or the posed frame is off.
    bool poseByPins(std::ostream& err);
    static constexpr int STEPS = 8;
    static constexpr double PIN_INSET = 0.95;
    // How far (pixels, mean over the corners) a frame posed with pins may be from the truth: the
    // pins are placed exactly, so only the solve's rounding is left.
    static constexpr double POSED_LIMIT_PX = 0.1;
    const DemoOptions& m_options;
    DemoSession m_demo;
    std::ostream& m_out;
    Session& m_session;
    const PinGestureSeen& m_seen;
    double m_focalPx = 0;
    Node* m_camera = nullptr;
    Node* m_plate = nullptr;
    Node* m_cube = nullptr;
    Node* m_tracker = nullptr;
    Viewer* m_viewer = nullptr;
    std::optional<DemoView> m_view;
    bool m_pinsPlaced = false;
};

void TrackCubeDemo::buildSession() {
    // The focal length as the shortest decimal that reads back the same: the camera then projects the
    // box where the demo computes it.
    m_camera = m_session.createNode(
        "Camera", {{"focal", DD::Image::kit::formatNumber(trackCubeFocalMm(m_options.width, m_options.height))},
                   {"haperture", std::to_string(TRACK_CUBE_APERTURE_MM)}});
    // A finely detailed texture gives the analysis sharp features to follow; on a small frame many
    // texels fall in a pixel, which the plate then averages as a camera's pixel does.
    m_plate = m_session.createNode(
        "SyntheticPlate", {{"texture_size", std::to_string(PLATE_TEXTURE_SIZE)},
                           {"samples", std::to_string(trackCubePlateSamples(m_options.width, m_options.height))}});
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
    // Pins that stay where they are put: with springing back, each pin placed after the first pulls
    // the others back towards the box as it was, and the posed frame ends between the two.
    m_session.setKnob(m_tracker, "spring_pins_back", 0);
    m_session.openPanel(m_tracker);
    m_session.select(m_tracker);
    m_session.setFrame(1);
    m_viewer = &m_session.viewer(m_tracker, View2D, viewerSizeFor(m_options.width, m_options.height));
    m_view.emplace(*m_viewer, m_options.width, m_options.height);
    m_view->whole();
}

bool TrackCubeDemo::poseByPins(std::ostream& err) {
    const double t = m_session.frame();
    // A little inside the corners, so that every press lands on the box rather than on its outline.
    const double x = PIN_INSET * TRACK_CUBE_BOX_HALF[0], y = PIN_INSET * TRACK_CUBE_BOX_HALF[1],
                 z = TRACK_CUBE_BOX_HALF[2];
    const glm::vec3 front[] = {{-x, -y, z}, {x, -y, z}, {x, y, z}, {-x, y, z}};
    // The first press of a gesture fixes every pin of the frame where it is shown, so the pins placed
    // before are shown where the box was then, until each is dragged.
    const glm::mat4 shown = tracked(t);
    for (const glm::vec3& q : front) {
        const Vector2 from = pixel(m_pinsPlaced ? shown : tracked(t), q), to = pixel(truth(t), q);
        m_view->gesture(from, to);
        if (!m_view->inViewer(from) || !m_view->inViewer(to)) {
            err << "zp_host demo: the pin at (" << from.x << ", " << from.y << ") or its place (" << to.x << ", "
                << to.y << ") lies outside the viewer\n";
            return false;
        }
        // Each event of the user's is an action of its own: an interrupt is taken between them, not at
        // the end of the posing.
        throwIfInterrupted();
        m_viewer->redraw();
        throwIfInterrupted();
        if (!m_viewer->push(from)) {
            throwIfInterrupted();
            err << "zp_host demo: no pin handle took the press at (" << from.x << ", " << from.y << ")\n";
            return false;
        }
        for (int i = 1; i <= 6; ++i) {
            throwIfInterrupted();
            const float k = i / 6.0f;
            m_viewer->drag(from.x + (to.x - from.x) * k, from.y + (to.y - from.y) * k);
        }
        throwIfInterrupted();
        m_viewer->release(to);
        // As the user sees it: from where to where in the viewer, then in the image.
        const Vector2 a = m_view->window(from), b = m_view->window(to);
        char line[240];
        std::snprintf(line, sizeof line,
                      "      pin (%g, %g, %g) dragged from (%.2f, %.2f) to (%.2f, %.2f) in the viewer at zoom %.3g, "
                      "from (%.3f, %.3f) to (%.3f, %.3f) in the image\n",
                      q.x, q.y, q.z, a.x, a.y, b.x, b.y, m_view->zoom(), from.x, from.y, to.x, to.y);
        m_out << line;
        if (m_seen) m_seen(*m_viewer, PinGesture{from, to, a, b});
    }
    m_pinsPlaced = true;
    m_view->whole();
    const double off = cornerError(tracked(t), truth(t));
    char line[120];
    std::snprintf(line, sizeof line, "      the posed frame is off by %.4f px\n", off);
    m_out << line;
    if (!(off <= POSED_LIMIT_PX)) {
        std::snprintf(line, sizeof line, "zp_host demo: the frame posed with pins is off by %.3f px (limit %.1f px)\n",
                      off, POSED_LIMIT_PX);
        err << line;
        return false;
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

    // Named, not where: the work folder goes at the end, and --out gets the file with the results.
    step("Analysing the clip (" + std::string(TRACK_CUBE_ANALYSIS_NAME) + ")");
    m_session.setKnobText(m_tracker, "analysis_file_name", (work / TRACK_CUBE_ANALYSIS_NAME).string());
    if (!checked(m_session.press(m_tracker, "analyse"), "the analysis", err)) return 1;
    m_demo.keepWithResults(work / TRACK_CUBE_ANALYSIS_NAME, TRACK_CUBE_ANALYSIS_NAME);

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

double trackCubeFocalMm(int width, int height) {
    const double framed = height * 4.0 / 3.0;
    return framed < width ? TRACK_CUBE_FOCAL_MM * framed / width : TRACK_CUBE_FOCAL_MM;
}

double trackCubeFocalPx(int width, int height) {
    return trackCubeFocalMm(width, height) / TRACK_CUBE_APERTURE_MM * width;
}

int trackCubePlateSamples(int width, int height) {
    // The densest texels on screen: the texture's half height over the box's shortest edge, seen
    // from the box's starting distance.
    const double shortest = 2 * std::min({TRACK_CUBE_BOX_HALF[0], TRACK_CUBE_BOX_HALF[1], TRACK_CUBE_BOX_HALF[2]});
    const double texelsPerUnit = 0.5 * PLATE_TEXTURE_SIZE / shortest;
    const double texelsPerPixel = texelsPerUnit * -trackCubeMotion(1, 1).translate[2] / trackCubeFocalPx(width, height);
    const int samples = static_cast<int>(std::ceil(texelsPerPixel / PLATE_TEXELS_PER_SAMPLE));
    return std::clamp(samples, 1, synth::RenderSettings::MAX_SUPERSAMPLE);
}

BoxMotion trackCubeMotion(int frame, int frames) {
    // The motion of 40 frames, a step of one frame each, spread over a longer clip; a shorter one
    // makes the same steps and ends sooner, as larger steps would lose the tracker. The sideways
    // drift keeps the turning box's corners some 25 px inside a 640x480 frame to the end.
    constexpr double STEPS = 39;
    const double step = frames > STEPS + 1 ? STEPS / (frames - 1) : 1;
    const double k = step * (frame - 1);
    return BoxMotion{{0.1 + 0.006 * k, -0.2 + 0.005 * k, -4.5 + 0.02 * k}, {15 + 0.6 * k, 30 - 0.8 * k, 5 + 0.4 * k}};
}

int runDemo(const DemoOptions& options, std::ostream& out, std::ostream& err, const PinGestureSeen& seen) {
    try {
        if (options.name == "head-builder") return runHeadBuilderDemo(options, out, err);
        TrackCubeDemo demo(options, out, seen);
        return demo.run(err);
    } catch (const std::exception& e) {
        throwIfInterrupted();  // the interrupt is the cause
        err << "zp_host demo: " << withDemoFileNames(e.what(), TemporaryFolder::base()) << "\n";
        return 1;
    }
}

}  // namespace runner
}  // namespace hostsim

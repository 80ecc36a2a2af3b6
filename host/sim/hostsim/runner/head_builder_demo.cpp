#include "hostsim/runner/head_builder_demo.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <glm/common.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <glm/mat4x4.hpp>

#include "DDImage/GeometryList.h"
#include "face_core/model/face_model.h"
#include "face_core/model/face_model_version.h"
#include "hostsim/glm_matrix.h"
#include "hostsim/interrupts.h"
#include "hostsim/output_file.h"
#include "hostsim/owned_temporaries.h"
#include "hostsim/runner/demo_session.h"
#include "hostsim/runner/demo_view.h"
#include "hostsim/viewer.h"
#include "synth/face_data.h"
#include "synth/head_builder_scene.h"
#include "synth/image_codecs.h"
#include "tracking/solvers/face/rigidity.h"
#include "zantrope_cpp/model_args_animated_storage.h"

namespace hostsim {
namespace runner {

namespace {

namespace fs = std::filesystem;
using DD::Image::Vector2;

// The camera's lens: 30.72 mm on a 24.576 mm back; the head fills five eighths of the frame's height.
constexpr double FOCAL_MM = 30.72;
constexpr double APERTURE_MM = 24.576;
constexpr double HEAD_TO_FRAME_HEIGHT = 0.625;
// At most this share of the frame's width at the head's widest.
constexpr double HEAD_TO_FRAME_WIDTH = 0.8;
constexpr std::size_t PINS_PER_PHOTO = 12;
constexpr int DRAG_STEPS = 5;

// The synthetic face data the builder's head model is read from (ZANTROPE_DATA_PATH), in a folder of
// its own that goes with the demo; with --out it goes into that folder with the results, where the
// saved script needs it to load again.
class FaceDataFolder {
public:
    FaceDataFolder() : m_temporary(makeFaceDataFolder()), m_path(m_temporary->path()) {
        synth::writeFaceData((m_path / FACE_DATA_NAME).string(), 1);
        if (::setenv("ZANTROPE_DATA_PATH", m_path.c_str(), 1) != 0) throw SessionError("cannot set ZANTROPE_DATA_PATH");
    }
    FaceDataFolder(const FaceDataFolder&) = delete;
    FaceDataFolder& operator=(const FaceDataFolder&) = delete;
    const fs::path& path() const { return m_path; }

private:
    std::unique_ptr<TemporaryFolder> m_temporary;
    fs::path m_path;
};

class HeadBuilderDemo {
public:
    HeadBuilderDemo(const DemoOptions& options, std::ostream& out)
        : m_options(options),
          m_photos(options.frames),
          m_demo(options, out, options.frames + 3),
          m_out(out),
          m_session(m_demo.session()),
          m_focalPx(static_cast<float>(FOCAL_MM / APERTURE_MM * options.width)) {}

    int run(std::ostream& err);

private:
    void buildSession();
    // The poses for the head m_headPx high in the photos.
    void placeHead();
    // The largest width and height of the head's box over the photos, in pixels.
    glm::vec2 headExtent() const;
    void setRigidity();
    // The pinned points where the builder shows them at photo t, in pixels.
    std::vector<glm::vec2> shownAt(int t);
    std::vector<glm::vec2> truthAt(int t) const;
    bool posePhoto(int t, std::ostream& err);

    const DemoOptions& m_options;
    const int m_photos;
    // After the session, whose checks of the --out folder come before the face data is written.
    DemoSession m_demo;
    FaceDataFolder m_faceData;
    std::ostream& m_out;
    Session& m_session;
    const float m_focalPx;
    synth::HeadBuilderTruth m_truth;
    float m_headPx = 0;  // the head's height in the photos
    std::vector<glm::mat4> m_poses;
    std::optional<synth::HeadPlateRenderer> m_renderer;
    Node* m_camera = nullptr;
    Node* m_plate = nullptr;
    Node* m_builder = nullptr;
    Viewer* m_viewer = nullptr;
    std::optional<DemoView> m_view;
};

void HeadBuilderDemo::buildSession() {
    const mw::FaceModel model = mw::FaceModel::instance(mw::LATEST_FACE_VERSION, mw::defaultModifiersPath());
    m_truth = synth::makeHeadBuilderTruth(model, PINS_PER_PHOTO);
    m_renderer.emplace(m_truth.head, m_focalPx, m_options.width, m_options.height);
    m_headPx = static_cast<float>(HEAD_TO_FRAME_HEIGHT * m_options.height);
    placeHead();
    // On a photo too narrow for the head so framed, the head is framed by the width instead: the photos,
    // their projection and the head's motion all scale with its size in pixels.
    const float widest = headExtent().x;
    if (widest > HEAD_TO_FRAME_WIDTH * m_options.width) {
        m_headPx *= static_cast<float>(HEAD_TO_FRAME_WIDTH * m_options.width / widest);
        placeHead();
    }
    const fs::path pattern = m_demo.work() / "head_photo_#.png";
    for (int t = 1; t <= m_photos; ++t) {
        const fs::path photo = m_demo.work() / headPhotoName(t);
        std::vector<unsigned char> png;
        if (!synth::codecs::imencode(".png", m_renderer->render(m_poses[static_cast<std::size_t>(t - 1)]), png))
            throw SessionError("cannot encode the photo for \"" + photo.string() + "\"");
        writeOutputFile(photo.string(), std::string(png.begin(), png.end()));
        m_demo.keepWithResults(photo, headPhotoName(t));
    }
    // Named, not where: the work folder goes at the end, and --out gets the photos with the results.
    m_out << "      " << m_photos << " photos (" << pattern.filename().string() << ")\n";

    m_camera = m_session.createNode("Camera",
                                    {{"focal", std::to_string(FOCAL_MM)}, {"haperture", std::to_string(APERTURE_MM)}});
    m_plate = m_session.createNode("ReadImages",
                                   {{"file", pattern.string()}, {"first", "1"}, {"last", std::to_string(m_photos)}});
    m_builder = m_session.createNode("Likener");
    if (!m_builder) throw SessionError("the plug-in offers no Likener node");
    m_session.connect(m_builder, 1, m_plate);
    m_session.connect(m_builder, 2, m_camera);
    m_session.openPanel(m_builder);
    m_session.select(m_builder);
    // The pins are placed on the posed head, which the output carries while this is on.
    m_session.setKnob(m_builder, "output_transformed_geo", 1);
    m_session.setFrame(1);
    m_viewer = &m_session.viewer(m_builder, View2D, viewerSizeFor(m_options.width, m_options.height));
    m_view.emplace(*m_viewer, m_options.width, m_options.height);
    m_view->whole();
    setRigidity();
}

void HeadBuilderDemo::placeHead() {
    const float distance = m_focalPx * m_truth.height / m_headPx;
    m_poses = synth::headBuilderPoses(static_cast<std::size_t>(m_photos), m_truth.height, distance);
}

glm::vec2 HeadBuilderDemo::headExtent() const {
    glm::vec2 extent(0.0f);
    for (const glm::mat4& pose : m_poses) {
        glm::vec2 low(std::numeric_limits<float>::max()), high(-std::numeric_limits<float>::max());
        for (auto p = m_truth.head.pBegin(); p != m_truth.head.pEnd(); ++p) {
            const glm::vec2 q = m_renderer->pixel(pose, glm::vec3((*p).x, (*p).y, (*p).z));
            low = glm::min(low, q);
            high = glm::max(high, q);
        }
        extent = glm::max(extent, high - low);
    }
    return extent;
}

void HeadBuilderDemo::setRigidity() {
    // The automatic rigidity weighs the pins against the head's size in the photo, so the head keeps off
    // them by the same share of its size on any photo: on a larger photo by more pixels, though the pins,
    // placed zoomed in, are no further off. Where the head is larger than on the default photo the user
    // sets the rigidity the automatic one gives there, so that a pin weighs by its pixels as on the
    // default photo; up to that size the automatic one stays.
    const int defaultHeight = DemoOptions().height;
    const double defaultHeadPx = HEAD_TO_FRAME_HEIGHT * defaultHeight;
    if (m_headPx <= defaultHeadPx) return;
    const glm::vec2 extent = headExtent();
    const double rigidity = mw::reg::RIGIDITY_UNIT * std::max(extent.x, extent.y) * defaultHeadPx / m_headPx;
    m_session.setKnob(m_builder, "auto_rigidity", 0);
    m_session.setKnob(m_builder, "model_rigidity", rigidity);
    char line[160];
    std::snprintf(line, sizeof line, "      rigidity %.4g (the automatic one for the head on a photo %d high)\n",
                  rigidity, defaultHeight);
    m_out << line;
}

std::vector<glm::vec2> HeadBuilderDemo::shownAt(int t) {
    const DD::Image::GeometryList list = m_session.geometryAt(m_builder, t);
    if (list.objects() < 1 || !list[0].point_list()) throw SessionError("the head builder shows no head");
    const DD::Image::PointList& points = *list[0].point_list();
    const glm::mat4 pose = toGlm(list[0].matrix);
    std::vector<glm::vec2> out;
    for (const synth::HeadLandmark& l : m_truth.landmarks) {
        out.push_back(m_renderer->pixel(pose, synth::landmarkPoint(l, [&](std::size_t i) {
                                            if (i >= points.size())
                                                throw SessionError(
                                                    "the head builder's head has fewer points than the model");
                                            return glm::vec3(points[i].x, points[i].y, points[i].z);
                                        })));
    }
    return out;
}

std::vector<glm::vec2> HeadBuilderDemo::truthAt(int t) const {
    std::vector<glm::vec2> out;
    for (const synth::HeadLandmark& l : m_truth.landmarks)
        out.push_back(
            m_renderer->pixel(m_poses[static_cast<std::size_t>(t - 1)], synth::landmarkPoint(m_truth.head, l)));
    return out;
}

bool HeadBuilderDemo::posePhoto(int t, std::ostream& err) {
    m_session.setFrame(t);
    if (!m_demo.checked(m_session.press(m_builder, "center_geo"), "centring the head", err)) return false;
    const std::vector<glm::vec2> to = truthAt(t);
    for (std::size_t k = 0; k < to.size(); ++k) {
        // Each press goes where the builder shows the point now: earlier pins have moved the head.
        const glm::vec2 shown = shownAt(t)[k];
        const Vector2 from(shown.x, shown.y), place(to[k].x, to[k].y);
        // Zoomed in on the gesture, as a user pins a small face: at a zoom of 1 the pins of a head a few
        // dozen pixels tall lie within the press's reach of each other, and a press meant for a new pin
        // takes one placed before.
        m_view->gesture(from, place);
        if (!m_view->inViewer(from) || !m_view->inViewer(place)) {
            err << "zp_host demo: the point at (" << from.x << ", " << from.y << ") or its place (" << place.x << ", "
                << place.y << ") lies outside the viewer\n";
            return false;
        }
        throwIfInterrupted();
        m_viewer->redraw();
        if (!m_viewer->push(from)) {
            err << "zp_host demo: no point of the head took the press at (" << from.x << ", " << from.y << ")\n";
            return false;
        }
        for (int i = 1; i <= DRAG_STEPS; ++i) {
            throwIfInterrupted();
            const float a = static_cast<float>(i) / DRAG_STEPS;
            m_viewer->drag(from.x + (place.x - from.x) * a, from.y + (place.y - from.y) * a);
        }
        m_viewer->release(place);
        char line[160];
        std::snprintf(line, sizeof line, "      pin %2zu dragged from (%7.2f, %7.2f) to (%7.2f, %7.2f) at zoom %.3g\n",
                      k + 1, from.x, from.y, place.x, place.y, m_view->zoom());
        m_out << line;
        m_out.flush();
        if (!m_demo.checked(true, "placing pin " + std::to_string(k + 1), err)) return false;
    }
    m_view->whole();
    return true;
}

int HeadBuilderDemo::run(std::ostream& err) {
    char line[200];
    std::snprintf(line, sizeof line, "%d photos of %dx%d", m_photos, m_options.width, m_options.height);
    m_demo.step("Loading the plug-in and building the session: Camera, ReadImages (" + std::string(line) +
                "), Likener");
    m_out << "      synthetic face data (" << FACE_DATA_NAME << ")\n";
    for (const std::string& name : synth::faceDataFileNames()) {
        const std::string kept = FACE_DATA_NAME + ("/" + name);
        m_demo.keepWithResults(m_faceData.path() / kept, kept);
    }
    m_demo.loadPlugins();
    buildSession();

    for (int t = 1; t <= m_photos; ++t) {
        m_demo.step("Posing photo " + std::to_string(t) + " with " + std::to_string(PINS_PER_PHOTO) +
                    " pins in the viewer");
        if (!posePhoto(t, err)) return 1;
    }

    m_demo.step("Comparing with the truth (keyframes " + m_session.knobText(m_builder, "keyframes") + ")");
    m_out << "      photo  pins mean px  pins worst px  rot deg\n";
    double sum = 0, worst = 0;
    for (int t = 1; t <= m_photos; ++t) {
        const std::vector<glm::vec2> shown = shownAt(t), real = truthAt(t);
        double frameSum = 0, frameWorst = 0;
        for (std::size_t k = 0; k < shown.size(); ++k) {
            const double d = glm::length(shown[k] - real[k]);
            frameSum += d;
            frameWorst = std::max(frameWorst, d);
        }
        const double mean = frameSum / static_cast<double>(shown.size());
        const double rotation = rotationErrorDeg(m_session.geometryAt(m_builder, t)[0].matrix.array(),
                                                 glm::value_ptr(m_poses[static_cast<std::size_t>(t - 1)]));
        sum += mean;
        worst = std::max(worst, frameWorst);
        std::snprintf(line, sizeof line, "      %5d  %12.3f  %13.3f  %7.4f\n", t, mean, frameWorst, rotation);
        m_out << line;
    }
    const double mean = sum / m_photos;
    std::snprintf(line, sizeof line, "      mean   %12.3f  %13.3f\n", mean, worst);
    m_out << line;

    mw::tm::ModelArgsAnimatedStorage storage(m_truth.args.size(), mw::LATEST_FACE_VERSION.id);
    std::vector<double> shape;
    if (storage.deserialize(m_session.knobText(m_builder, "ModelArgsStorageKnob"))) shape = storage.modelArgs();
    m_out << "      shape argument  solved    truth   difference\n";
    for (std::size_t i = 0; i < m_truth.args.size(); ++i) {
        const double solved = i < shape.size() ? shape[i] : std::nan("");
        std::snprintf(line, sizeof line, "      %14zu  %7.4f  %7.4f  %+10.4f\n", i, solved, m_truth.args[i],
                      solved - m_truth.args[i]);
        m_out << line;
    }

    const int status = m_demo.finish(m_builder, *m_viewer, "head_builder.zps", "the pinned points are", mean, err);
    if (!m_demo.outDir().empty())
        m_out << "The saved script reads its head model from the face data beside it:\n  "
              << loadCommand(m_demo.outDir() / "head_builder.zps", m_options, m_demo.outDir()) << "\n";
    return status;
}

}  // namespace

int runHeadBuilderDemo(const DemoOptions& options, std::ostream& out, std::ostream& err) {
    HeadBuilderDemo demo(options, out);
    return demo.run(err);
}

}  // namespace runner
}  // namespace hostsim

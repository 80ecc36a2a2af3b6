/*
 * Poses an object at the current frame from the camera's image. The keyframe button runs feature
 * detection followed by edge refinement. It is matched against the other keyframes' poses and any
 * helper point pairs. On success it sets the global transformation and the key in one Undo step,
 * and stores a debug drawing. The debug buttons run detection alone or refinement alone, write
 * edge slices to a CSV file, or clear the drawing. Detection records, edge records and the edge
 * mesh are cached per owner under keys built from hashes of their inputs, and the first two are
 * also written to disk.
 */
#include "plugin/magic_key.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <glm/gtc/matrix_inverse.hpp>
#include <opencv2/imgproc.hpp>

#include "DDImage/Format.h"
#include "DDImage/Knob.h"
#include "DDImage/Knobs.h"
#include "DDImage/OutputContext.h"
#include "edges/edge_adjustment.h"
#include "edges/edge_inspection.h"
#include "edges/edge_keyframe.h"
#include "edges/edge_mesh.h"
#include "features/detector.h"
#include "features/edge_adjustment.h"
#include "features/feature_calculator.h"
#include "features/frame_detection_data.h"
#include "plugin/cn/disk_lru_cache.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/op_progress_callback.h"
#include "plugin/cn/render/debug/detected_features_renderer.h"
#include "plugin/cn/render/debug/edge_response_renderer.h"
#include "plugin/cn/text_utils.h"
#include "plugin/cn/undo.h"
#include "plugin/magic_key_keys.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/rigged/scene_holder.h"
#include "tracking/executor.h"
#include "utils/base_exception.h"
#include "utils/file_writer.h"

// The node stores the current DebugDrawing under this key. Presses write it, and doDebugRenderPass
// reads it.
const char* const MagicKey::DEBUG_RENDER_PASS_KEY = "tm_debug_render_pass";

namespace {

using cn::caching::Storage;

const char* const DETECTING_MESSAGE = "Detecting pose...";
const char* const ADJUSTING_MESSAGE = "Adjusting pose...";
const char* const PREPARING_GEOMETRY_MESSAGE = "Preparing geometry...";
const char* const RIGGED_NOT_SUPPORTED = "Object detection for rigged geo is not supported.";
// Points per pixel of edge chain in a keyframe's edge record.
constexpr double EDGE_SAMPLING_DENSITY = 0.2;
// Lower and upper bounds, in seconds, on the time allowed for clock-bounded refinement.
constexpr double MIN_ADJUSTING_SECONDS = 0.2;
constexpr double MAX_ADJUSTING_SECONDS = 3.0;
// The number of samples written per slice in the CSV file.
constexpr int SLICE_SAMPLES = 100;

// The edge refinement of both presses. Users' searches stop on the clock. A whole number of hops in
// ZANTROPE_EDGE_SEARCH_HOPS bounds the coarse search in hops instead, from a seeded engine, so that a
// test's refined pose is the same on a loaded machine as on an idle one.
features::detail::EdgesLibraryAdjustment edgeRefinement() {
    const char* text = std::getenv("ZANTROPE_EDGE_SEARCH_HOPS");
    // An unset or empty variable keeps the clock-bounded default.
    if (!text || !*text) return features::detail::EdgesLibraryAdjustment();
    char* end = nullptr;
    const unsigned long long hops = std::strtoull(text, &end, 10);
    // Trailing characters or a zero fall back to the default. Text of "500" gives HopLimits{0,
    // 500}, while "500x" or "0" does not.
    if (*end != '\0' || hops == 0) return features::detail::EdgesLibraryAdjustment();
    return features::detail::EdgesLibraryAdjustment(edges::detail::HopLimits{0, hops});
}

// A debug drawing in the camera's image space.
using DebugDrawing = boost::function<void(const glm::mat4& modelView, const glm::mat4& projection)>;

class ImageLoadingException : public utils::BaseException {
public:
    ImageLoadingException() : utils::BaseException("Image loading error") {}
};

// The UI frame, so each press acts on the frame the user is viewing.
double currentFrame(const MagicKeyI& node) { return node.uiContext().frame(); }

cn::scene::Mvp getMvpAt(const MagicKeyI& node, double t) {
    cn::scene::Mvp mvp;
    mvp.model = node.globalTransformationMatAt(t);
    mvp.view = node.cameraViewMatAt(t);
    // The view's inverse is computed once here for every consumer of the Mvp.
    mvp.viewInverse = glm::inverse(mvp.view);
    mvp.projection = node.cameraProjMatAt(t);
    return mvp;
}

// Every keyframe but the frame being solved, whose own pose is what the press replaces.
features::PosedKeyFrames buildKeyFrameMvps(const MagicKeyI& node, double t) {
    features::PosedKeyFrames views;
    for (double k : node.allKeyFrames())
        if (k != t) views.emplace_back(k, getMvpAt(node, k));
    return views;
}

math::AABBox<int> imageBox(const DD::Image::Format& format) {
    math::AABBox<int> box;
    // The box spans the format's x, y, r and t.
    box.minX = format.x();
    box.minY = format.y();
    box.maxX = format.r();
    box.maxY = format.t();
    return box;
}

cv::Mat_<cv::Vec<float, 3> > loadImage(MagicKeyI& node, double t) {
    cv::Mat_<cv::Vec<float, 3> > image;
    // A failed load throws, which aborts the whole press.
    if (!node.loadBgRgbImageAt(t, image)) throw ImageLoadingException();
    return image;
}

cv::Mat_<unsigned char> loadMask(MagicKeyI& node, double t) {
    cv::Mat_<unsigned char> mask;
    // A failed mask load returns an empty matrix instead of throwing, and callers pass it on as
    // is.
    if (!node.load2dMaskAt(t, mask)) return cv::Mat_<unsigned char>();
    return mask;
}

cv::Mat_<float> toGrey(const cv::Mat_<cv::Vec<float, 3> >& rgb) {
    cv::Mat_<float> grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    return grey;
}

edges::KeyFrameData edgeRecordAt(MagicKeyI& node, MagicKey::EdgeKeyFrameCache& cache, const edges::detail::Mesh& mesh,
                                 double t) {
    const cn::scene::Mvp view = getMvpAt(node, t);
    const rg::FaceIdSet faces = node.ignorableFaceIds();
    // The key combines the image, the mask, the ignored faces, the pose and the geometry. Any
    // change in one of them misses the cache and rebuilds the record.
    const DD::Image::Hash key = magic_key::edgeKeyFrameKey(node.imageInputHash(t), node.mask2dInputHash(t), faces, view,
                                                           node.singleGeometryHashAt(t));
    // A hit skips loading the image altogether.
    if (boost::optional<edges::KeyFrameData> cached = cache.get(key)) return std::move(*cached);
    const cv::Mat_<float> grey = toGrey(loadImage(node, t));
    const rg::Geo& geo = node.transformedGeoAt(t);
    const cv::Mat_<unsigned char> mask = loadMask(node, t);
    edges::KeyFrameData record = edges::buildKeyFrameData(grey, mask, mesh, geo, faces, view, EDGE_SAMPLING_DENSITY);
    // A new record is written to disk and then kept in the memory part of the cache.
    cn::caching::detail::writeToDisk(key, record);
    cache.memory().store(key, record);
    return record;
}

// The detector's data source for one press: images and masks from the node, per-frame records from
// the node's caches.
class DetectionClient final : public features::DetectionClient {
public:
    // The client holds references only, so it must not outlive the node, the caches or the mesh.
    // Copying is deleted.
    DetectionClient(MagicKeyI& node, MagicKey::DetectionCache& detections, MagicKey::EdgeKeyFrameCache& edgeKeyFrames,
                    const edges::detail::Mesh& mesh)
        : m_node(node), m_detections(detections), m_edgeKeyFrames(edgeKeyFrames), m_mesh(mesh) {}
    DetectionClient(const DetectionClient&) = delete;
    DetectionClient& operator=(const DetectionClient&) = delete;

    cv::Mat_<cv::Vec<float, 3> > loadImageAt(double t) override { return loadImage(m_node, t); }
    cv::Mat_<unsigned char> loadIgnorableMaskAt(double t) override { return loadMask(m_node, t); }
    edges::KeyFrameData loadFrameEdgeDataAt(double t) override {
        return edgeRecordAt(m_node, m_edgeKeyFrames, m_mesh, t);
    }
    features::FrameDetectionData loadFrameDetectionDataAt(double t) override {
        // The key covers only the image and the mask, so a record survives pose and geometry
        // changes.
        const DD::Image::Hash key = magic_key::detectionKey(m_node.imageInputHash(t), m_node.mask2dInputHash(t));
        if (boost::optional<features::FrameDetectionData> cached = m_detections.get(key)) return std::move(*cached);
        const cv::Mat_<unsigned char> mask = loadIgnorableMaskAt(t);
        const cv::Mat_<cv::Vec<float, 3> > image = loadImageAt(t);
        features::FrameDetectionData record = features::computeKeyFrameData(image, mask);
        cn::caching::detail::writeToDisk(key, record);
        m_detections.memory().store(key, record);
        return record;
    }
    void showWarning(const std::string& message) const override { m_node.showWarningMessage(message); }

private:
    MagicKeyI& m_node;
    MagicKey::DetectionCache& m_detections;
    MagicKey::EdgeKeyFrameCache& m_edgeKeyFrames;
    const edges::detail::Mesh& m_mesh;
};

DebugDrawing debugDrawingOf(const features::DetectionResult& result) {
    // Edge responses are drawn when the result has them. Otherwise the matched point pairs are
    // drawn.
    if (result.edgeResponses) return cn::render::debug::EdgeResponseRenderer(*result.edgeResponses);
    return cn::render::debug::DetectedFeaturesRenderer(result.pointPairs);
}

const std::string& magicKeyLabel() {
    // The label is built on the first call and then reused.
    static const std::string label = cn::getIconLabelText("MagicKey.png");
    return label;
}

}  // namespace

MagicKey::MagicKey(const boost::shared_ptr<MagicKeyI>& node)
    : m_node(node),
      m_detectionCacheOwner(node->ownerId()),
      m_edgeKeyFrameCacheOwner(node->ownerId()),
      m_meshCacheOwner(node->ownerId()) {
    // Each cache is created here for this owner, and the accessors below fetch the same instance
    // by the owner id.
    Storage<DetectionCache>::forOwner(m_detectionCacheOwner, DETECTION_CACHE_CAPACITY);
    Storage<EdgeKeyFrameCache>::forOwner(m_edgeKeyFrameCacheOwner, EDGE_KEYFRAME_CACHE_CAPACITY);
    Storage<MeshCache>::forOwner(m_meshCacheOwner, MESH_CACHE_CAPACITY);
}

MagicKey::DetectionCache& MagicKey::detectionCache() const {
    return Storage<DetectionCache>::forOwner(m_detectionCacheOwner, DETECTION_CACHE_CAPACITY);
}

MagicKey::EdgeKeyFrameCache& MagicKey::edgeKeyFrameCache() const {
    return Storage<EdgeKeyFrameCache>::forOwner(m_edgeKeyFrameCacheOwner, EDGE_KEYFRAME_CACHE_CAPACITY);
}

MagicKey::MeshCache& MagicKey::meshCache() const {
    return Storage<MeshCache>::forOwner(m_meshCacheOwner, MESH_CACHE_CAPACITY);
}

void MagicKey::processMagicKeyframeKnobs(DD::Image::Knob_Closure& f) {
    DD::Image::Button(f, "magic_keyframe", magicKeyLabel().c_str());
    DD::Image::Tooltip(f, "Set keyframe automatically");
    DD::Image::Spacer(f, 5);
}

void MagicKey::processDebugTabKnobs(DD::Image::Knob_Closure& f) {
    DD::Image::Button(f, "adjust_pose", "adjust pose");
    DD::Image::Button(f, "detect_pose", "detect pose");
    DD::Image::Button(f, "draw_slices", "draw slices");
    DD::Image::Button(f, "clear_viewer", "clear viewer");
    cn::compat::makeFileKnob(f, &m_sliceViewerPath, "slice_viewer_path", "slices file");
    cn::compat::makeBoolKnob(f, &m_smoothedSlices, "smoothed_slices", "smoothed slices");
    cn::compat::makeBoolKnob(f, &m_renderDebugInfo, "debug_info_rendering", "render debug info");
}

bool MagicKey::knob_changed(DD::Image::Knob* knob) {
    // A null knob is not handled.
    if (!knob) return false;
    const std::string name = knob->name();
    if (name == "magic_keyframe") {
        // The keyframe button detects and refines, while detect_pose only detects. adjust_pose
        // refines alone, and draw_slices only writes the slices file.
        doDetection(true);
    } else if (name == "adjust_pose") {
        doEdjusting(true);
    } else if (name == "draw_slices") {
        doEdjusting(false);
    } else if (name == "detect_pose") {
        doDetection(false);
    } else if (name == "clear_viewer") {
        clearDebugRenderPass();
    } else {
        return false;
    }
    return true;
}

void MagicKey::doDetection(bool adjust) {
    MagicKeyI& node = *m_node;
    if (node.sceneHolder().empty()) return;
    // Rigged geometry is refused with a warning. An empty scene returns silently.
    if (node.sceneHolder().getBonesCount() != 0) {
        node.showWarningMessage(RIGGED_NOT_SUPPORTED);
        return;
    }
    const std::shared_ptr<edges::detail::Mesh> mesh = loadEdjustingMesh();
    // Without an edge mesh nothing is solved.
    if (!mesh) return;

    const double t = currentFrame(node);
    const cn::scene::Mvp view = getMvpAt(node, t);
    const features::PosedKeyFrames keyFrames = buildKeyFrameMvps(node, t);
    // The transformed geometry is held by value for the rest of the press.
    const rg::Geo geo = node.transformedGeoAt(t);
    DetectionClient client(node, detectionCache(), edgeKeyFrameCache(), *mesh);
    cn::OpProgressCallback progress(*node.op(), true, DETECTING_MESSAGE);
    const math::AABBox<int> box = imageBox(node.imageFormat());
    const std::pair<glm::vec3, glm::vec3> objectBox = node.transformedGeoBBox();
    std::vector<cn::pnp::PointPair> pairs;
    std::vector<double> weights;
    // The helpers at t are split into 2D–3D point pairs with their weights, for both kinds of
    // detection.
    ot::decomposeHelpers(geo, node.loadHelpersAt(t), pairs, weights);
    const rg::FaceIdSet faces = node.ignorableFaceIds();

    const features::DetectionResult result =
        adjust ? features::detail::detectAndAdjustPosition(client, progress, t, box, view, geo, faces, *mesh, objectBox,
                                                           keyFrames, pairs, weights, edgeRefinement())
               : features::detectPosition(client, progress, t, box, view, geo, faces, objectBox, keyFrames, pairs,
                                          weights);
    // On failure the pose, the keys and the previous debug drawing are all left as they were.
    if (!result.success) return;

    // getStored creates an empty drawing slot when none exists, and the new drawing then replaces
    // its value.
    node.getStored(DEBUG_RENDER_PASS_KEY, [] { return boost::any(DebugDrawing()); }) =
        boost::any(debugDrawingOf(result));
    cn::Undo undo;
    // The pose and the key go into the same Undo, so one undo reverts the whole press.
    node.setGlobalTransformationMatAt(t, result.modelMatrix, undo);
    node.setKeyAt(t, undo);
}

void MagicKey::doEdjusting(bool adjust) {
    MagicKeyI& node = *m_node;
    // Unlike detection, refinement gives no warning for rigged geometry.
    if (node.sceneHolder().empty() || node.sceneHolder().getBonesCount() != 0) return;
    const std::shared_ptr<edges::detail::Mesh> mesh = loadEdjustingMesh();
    if (!mesh) return;
    const double t = currentFrame(node);
    const cn::scene::Mvp view = getMvpAt(node, t);
    std::vector<edges::KeyFrameData> keyFrames;
    for (const auto& k : buildKeyFrameMvps(node, t))
        keyFrames.push_back(edgeRecordAt(node, edgeKeyFrameCache(), *mesh, k.first));
    const cv::Mat_<float> grey = toGrey(loadImage(node, t));
    const cv::Mat_<unsigned char> mask = loadMask(node, t);
    if (!adjust) {
        // The slices go to a file the user named; nothing is run.
        if (!m_sliceViewerPath || !*m_sliceViewerPath) return;
        // Written as every file the user asks for (a failure names the file and why, once).
        utils::FileWriter file(m_sliceViewerPath);
        edges::serializeSlicesCsv(file.stream(), *mesh, view, grey, mask, keyFrames, m_smoothedSlices, nullptr,
                                  SLICE_SAMPLES);
        // Commit is called only after every slice has been written.
        file.commit();
        return;
    }
    cn::OpProgressCallback progress(*node.op(), true, ADJUSTING_MESSAGE);
    // Refinement stops on the clock between the two bounds, unless a hop count is set.
    const glm::mat4 model = edgeRefinement().adjust(*mesh, view, grey, mask, keyFrames, progress, nullptr,
                                                    MIN_ADJUSTING_SECONDS, MAX_ADJUSTING_SECONDS);
    cn::scene::Mvp refined = view;
    refined.model = model;
    node.getStored(DEBUG_RENDER_PASS_KEY, [] { return boost::any(DebugDrawing()); }) = boost::any(DebugDrawing(
        cn::render::debug::EdgeResponseRenderer(edges::calcEdgeResponses(*mesh, refined, grey, mask, keyFrames))));
    cn::Undo undo;
    // Refinement sets the pose but adds no key, unlike the keyframe button.
    node.setGlobalTransformationMatAt(t, model, undo);
}

void MagicKey::doDebugRenderPass() {
    // Drawing happens only while "render debug info" is on.
    if (!m_renderDebugInfo) return;
    MagicKeyI& node = *m_node;
    const boost::any& stored = node.getStored(DEBUG_RENDER_PASS_KEY, [] { return boost::any(DebugDrawing()); });
    const DebugDrawing* drawing = boost::any_cast<DebugDrawing>(&stored);
    // A missing or empty drawing draws nothing.
    if (!drawing || !*drawing) return;
    const double t = currentFrame(node);
    (*drawing)(node.cameraViewMatAt(t) * node.globalTransformationMatAt(t), node.cameraProjMatAt(t));
}

void MagicKey::clearDebugRenderPass() {
    // Clearing stores an empty drawing, which doDebugRenderPass then skips.
    m_node->getStored(DEBUG_RENDER_PASS_KEY, [] { return boost::any(DebugDrawing()); }) = boost::any(DebugDrawing());
}

std::shared_ptr<edges::detail::Mesh> MagicKey::loadEdjustingMesh() {
    MagicKeyI& node = *m_node;
    const double t = currentFrame(node);
    const rg::FaceIdSet faces = node.ignorableFaceIds();
    // The mesh key covers only the ignored faces and the geometry hash at the current frame, so a
    // new pose reuses the mesh.
    const DD::Image::Hash key = magic_key::meshKey(faces, node.singleGeometryHashAt(t));
    MeshCache& cache = meshCache();
    if (boost::optional<std::shared_ptr<edges::detail::Mesh> > cached = cache.get(key)) return *cached;
    cn::OpProgressCallback progress(*node.op(), true, PREPARING_GEOMETRY_MESSAGE);
    std::shared_ptr<edges::detail::Mesh> mesh = edges::createMesh(node.transformedGeoAt(t), faces, progress);
    // A null mesh is not cached, so the next call tries to build it again.
    if (mesh) cache.store(key, mesh);
    return mesh;
}

boost::optional<edges::KeyFrameData> MagicKey::loadEdjustingKeyFrameDataAt(int frame) {
    const std::shared_ptr<edges::detail::Mesh> mesh = loadEdjustingMesh();
    if (!mesh) return boost::none;
    // The record's pose is taken at the given frame, while the mesh is built from the current
    // frame's geometry.
    return edgeRecordAt(*m_node, edgeKeyFrameCache(), *mesh, frame);
}

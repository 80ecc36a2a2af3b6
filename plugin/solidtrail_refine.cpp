// Refinement between keyframes: each span is tracked forward from its left keyframe and backward from
// its right one into memory, the two passes are blended frame by frame by their tracking metrics, and
// only the blend of the inner frames is written.

#include <cstdlib>

#include "DDImage/Format.h"
#include "DDImage/KnobChangeGroup.h"
#include "DDImage/Op.h"
#include "DDImage/OutputContext.h"
#include "face_core/model/face_model.h"
#include "math/geometry.h"
#include "math/merging/merging.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/undo.h"
#include "plugin/cn/warnings_manager.h"
#include "plugin/solidtrail.h"
#include "precalc/loader.h"
#include "tracking/solvers/face/solver_face_model.h"

namespace compat = cn::compat;

namespace {

const char* const UNCENTERED_WARNING_KEY = "UNCENTERED_FIX_USED";
const char* const UNCENTERED_WARNING_TEXT = "The model is uncentered. Refinement quality may suffer.";
constexpr unsigned long UNCENTERED_WARNING_TIMEOUT_SECONDS = 10800;

}  // namespace

// Works on the span around the current frame. leftKeyOrFirstTrackingFrame and
// rightKeyOrLastTrackingFrame set the found flags only for a real keyframe. If the two bounds are
// adjacent or equal, nothing lies between them and the method returns. It warns about the analysed
// range only when one side was not a real keyframe. For example, with bounds 10 and 11 and both
// keys found, it returns silently. The guard and the undo live in the inner block, so both are
// destroyed before the viewer is moved back to returnTo.
void Solidtrail::refine() {
    const DD::Image::OutputContext returnTo = m_node->uiContext();
    const double c = currentFrame();
    bool leftFound = false;
    bool rightFound = false;
    const int left = leftKeyOrFirstTrackingFrame(&leftFound);
    const int right = rightKeyOrLastTrackingFrame(&rightFound);
    if (std::abs(left - right) <= 1) {
        if (!(leftFound && rightFound)) {
            const ot::precalc::Info info = m_node->getPrecalcInfo();
            DD::Image::Op::message_f('!', "You can only refine in analysed range [%d, %d]", info.firstFrame,
                                     info.lastFrame);
        }
        return;
    }
    {
        RefineDrawingDisabler guard(*m_node);
        cn::Undo undo;
        DD::Image::Op* op = m_node->op();
        // On a keyframe, each side is refined as its own span: left..c, then c..right. n counts
        // those spans for the progress text, so with only a right key the message reads 1/1. Off a
        // keyframe, both neighbours must be real keys to refine left..right as one span.
        if (m_node->isKeyAt(c)) {
            const int n = (leftFound ? 1 : 0) + (rightFound ? 1 : 0);
            if (leftFound) {
                op->progressMessage("Refinement... %d/%d", 1, n);
                doRefine(left, c, undo);
            }
            if (rightFound) {
                op->progressMessage("Refinement... %d/%d", leftFound ? 2 : 1, n);
                doRefine(c, right, undo);
            }
            if (n == 0) DD::Image::Op::message_f('!', "There are no keyframes around keyframe %.0f", c);
        } else if (leftFound && rightFound) {
            op->progressMessage("Refining...");
            doRefine(left, right, undo);
        } else {
            const ot::precalc::Info info = m_node->getPrecalcInfo();
            DD::Image::Op::message_f('!', "There should be keyframes around frame %.0f in analysed range [%d, %d]", c,
                                     info.firstFrame, info.lastFrame);
        }
    }
    m_node->gotoContext(returnTo, true);
}

// Refines each pair of consecutive keyframes under one undo object and one drawing guard. With
// keys 10, 20 and 30, m is 2, so it refines 10..20 (1/2) and then 20..30 (2/2). Each key is the
// end of both spans it touches, and doRefine writes only inner frames, so no key is overwritten.
void Solidtrail::refineAll() {
    const DD::Image::OutputContext returnTo = m_node->uiContext();
    const std::vector<double> keys = m_node->allKeyFrames();
    if (keys.size() < 2) {
        DD::Image::Op::message_f('!', "%s", "You need at least 2 keyframes to run refine");
        return;
    }
    {
        RefineDrawingDisabler guard(*m_node);
        cn::Undo undo;
        const int m = static_cast<int>(keys.size()) - 1;
        for (int i = 1; i <= m; ++i) {
            m_node->op()->progressMessage("Refinement... %d/%d", i, m);
            doRefine(keys[static_cast<std::size_t>(i - 1)], keys[static_cast<std::size_t>(i)], undo);
        }
    }
    m_node->gotoContext(returnTo, true);
}

// Truncates both frames to int and orders them. n is the number of inner frames, so a=14, b=10
// gives lo=10, hi=14 and n=3, which means frames 11, 12 and 13 are written. Adjacent or equal
// frames give n<=0, and it returns false before any tracking. It also returns false when either
// tracking pass does not finish.
bool Solidtrail::doRefine(double a, double b, cn::Undo& undo) {
    int lo = static_cast<int>(a);
    int hi = static_cast<int>(b);
    if (lo > hi) std::swap(lo, hi);
    const int n = hi - lo - 1;
    if (n <= 0) return false;
    RefineTrack forward;
    RefineTrack backward;
    if (!doRefineTracking(lo, hi, forward, backward)) return false;

    double scale = 0.0;
    // For face tracking the measures are preprocessed without an image size. Otherwise the
    // format's pixel area is passed, with each side clamped at 0 and multiplied in 64 bits. For
    // example, a 1920x1080 box gives 2073600.
    if (m_node->faceTracking()) {
        scale = ot::merging::preprocessMeasures(forward.metrics, backward.metrics);
    } else {
        const DD::Image::Box& box = m_node->imageFormat();
        const auto pixels = static_cast<std::uint64_t>(std::max(0, box.r() - box.x())) *
                            static_cast<std::uint64_t>(std::max(0, box.t() - box.y()));
        scale = ot::merging::preprocessMeasures(forward.metrics, backward.metrics, pixels);
    }
    // The bounds of the transformed geometry go to the merge as min and max corners. The merge
    // reports through uncentered, which raises a warning that is shown for the timeout given in
    // seconds.
    const DD::Image::Box3 box = m_node->transformedGeoBBox();
    bool uncentered = false;
    // Only the weights by image size tell a lost pass (weight 0) from the refine's worst frame.
    const bool holdWhereLost = !m_node->faceTracking();
    const std::vector<std::vector<glm::mat4>> merged =
        ot::merging::mergeTransforms(forward.transforms, backward.transforms, forward.metrics, backward.metrics, scale,
                                     glm::vec3(box.min().x, box.min().y, box.min().z),
                                     glm::vec3(box.max().x, box.max().y, box.max().z), &uncentered, holdWhereLost);
    if (uncentered) {
        m_node->warningsManager().showWarning(UNCENTERED_WARNING_KEY, UNCENTERED_WARNING_TEXT,
                                              UNCENTERED_WARNING_TIMEOUT_SECONDS, false);
    }
    // The merged rows are indexed [0 for global, bone+1][frame-lo]. Every save step writes indices
    // 1..n only, so the keyframes at index 0 and n+1 keep their values.
    saveTransforms(undo, lo, n, merged);
    if (m_estimateFocal) mergeAndSaveFocalLengths(undo, lo, n, forward, backward, scale);
    if (m_node->faceTracking()) mergeAndSaveFaceModelArgs(undo, lo, n, forward, backward, scale);
    m_node->op()->progressFraction(1, 2);
    return true;
}

// Both passes share one loader and one executor. They also share counter, so the progress of the
// backward pass continues from where the forward pass stopped. The forward client is scoped so
// that it is destroyed before the backward one is built. If the forward pass does not finish, the
// backward pass never runs.
bool Solidtrail::doRefineTracking(int lo, int hi, RefineTrack& forward, RefineTrack& backward) {
    const ot::precalc::Loader loader(m_node->getAnalysisFilename());
    const ot::tracking::Executor executor = makeExecutor(loader);
    int counter = 0;
    {
        RefineTEClient client(*this, lo, hi, true, counter, forward);
        if (!executor.doTracking(lo, hi, client, true, false).finished) return false;
    }
    RefineTEClient client(*this, lo, hi, false, counter, backward);
    return executor.doTracking(hi, lo, client, true, false).finished;
}

// Row 0 goes to the global transformation and row j goes to bone j-1, both at frame lo+i. The loop
// also stops at the row's own size, so a short row writes fewer frames. The group is held across
// every write.
void Solidtrail::saveTransforms(cn::Undo& undo, int lo, int n, const std::vector<std::vector<glm::mat4>>& merged) {
    DD::Image::KnobChangeGroup group;
    for (std::size_t j = 0; j < merged.size(); ++j) {
        for (int i = 1; i <= n && static_cast<std::size_t>(i) < merged[j].size(); ++i) {
            const glm::mat4& m = merged[j][static_cast<std::size_t>(i)];
            if (j == 0) {
                m_node->setGlobalTransformationMatAt(lo + i, m, undo);
            } else {
                m_node->setBoneTransformationMatAt(lo + i, j - 1, m, undo);
            }
        }
    }
}

// Blends the two focal-length tracks by their metrics with the same scale as the transforms. It
// writes only the n inner frames, and the last flag is set when the node is not face tracking.
void Solidtrail::mergeAndSaveFocalLengths(cn::Undo& undo, int lo, int n, const RefineTrack& forward,
                                          const RefineTrack& backward, double scale) {
    const std::vector<float> merged =
        ot::merging::mergeFocalLengths(forward.focalLengths, forward.metrics, backward.focalLengths, backward.metrics,
                                       0.0, scale, !m_node->faceTracking());
    for (int i = 1; i <= n && static_cast<std::size_t>(i) < merged.size(); ++i) {
        m_node->setCameraFocalLengthAt(lo + i, merged[static_cast<std::size_t>(i)], undo);
    }
}

// Blends the per-frame face model argument vectors of both passes in the same way, writing inner
// frames lo+1..lo+n only.
void Solidtrail::mergeAndSaveFaceModelArgs(cn::Undo& undo, int lo, int n, const RefineTrack& forward,
                                           const RefineTrack& backward, double scale) {
    const std::vector<std::vector<double>> merged = mw::mergeFaceModelArgs(
        forward.faceModelArgs, backward.faceModelArgs, forward.metrics, backward.metrics, 0.0, scale);
    for (int i = 1; i <= n && static_cast<std::size_t>(i) < merged.size(); ++i) {
        m_node->setFaceModelArgsAt(lo + i, merged[static_cast<std::size_t>(i)], undo);
    }
}

// ---- The refine client ----

Solidtrail::RefineTEClient::RefineTEClient(Solidtrail& controller, int lo, int hi, bool forward, int& counter,
                                           RefineTrack& track)
    : BaseTEClient(controller, lo, hi), m_counter(counter), m_track(track), m_forward(forward) {
    // Every track array has d = hi-lo+1 slots, with both keyframes included. For lo=10 and hi=14,
    // d is 5, frame 10 is slot 0 and frame 14 is slot 4. The transforms have one identity-filled
    // row for the global transform plus one per bone. Both ends are seeded from the node's stored
    // values, so each pass starts from its own keyframe. A private scene copy is kept only when
    // there are bones to pose.
    const std::size_t bones = m_node.sceneHolder().getBonesCount();
    const auto d = static_cast<std::size_t>(hi - lo + 1);
    m_track.metrics.assign(d, 0.0);
    m_track.faceModelArgs.assign(d, {});
    m_track.focalLengths.assign(d, 0.0f);
    m_track.transforms.assign(bones + 1, std::vector<glm::mat4>(d, glm::mat4(1.0f)));
    initializeInFrame(lo);
    initializeInFrame(hi);
    if (bones > 0) m_scene.emplace(m_node.sceneHolder());
}

// Maps a frame to its slot as an offset from m_from. Frames below m_from or beyond the track size
// are not checked.
std::size_t Solidtrail::RefineTEClient::index(int frame) const { return static_cast<std::size_t>(frame - m_from); }

void Solidtrail::RefineTEClient::initializeInFrame(int frame) {
    const std::size_t k = index(frame);
    m_track.transforms[0][k] = m_node.globalTransformationMatAt(frame);
    for (std::size_t i = 1; i < m_track.transforms.size(); ++i) {
        m_track.transforms[i][k] = m_node.boneTransformationMatAt(frame, i - 1);
    }
    m_track.focalLengths[k] = m_node.cameraFocalLengthAt(frame);
    m_track.faceModelArgs[k] = m_node.faceModelArgsAt(frame);
    m_track.metrics[k] = 0.0;
}

// When the focal length is being estimated, the stored focal for this frame replaces p[0][0], and
// p[1][1] is scaled by the same ratio to keep their proportion. For example, p00=2, p11=3 and
// focal 4 give p00=4 and p11=6. A zero p[0][0] is left alone, because it would be a division by
// zero.
glm::mat4 Solidtrail::RefineTEClient::projectionMatAt(int frame) {
    glm::mat4 p = m_node.cameraProjMatAt(frame);
    if (m_controller.m_estimateFocal && p[0][0] != 0.0f) {
        const float focal = m_track.focalLengths[index(frame)];
        p[1][1] *= focal / p[0][0];
        p[0][0] = focal;
    }
    return p;
}

// Without a face model and without bones, the node's own transformed geometry is returned
// unchanged. With bones, the private scene is posed from this pass's bone rows at the frame. With
// a face model, the geometry is rebuilt from the model and this frame's arguments. That result is
// cached until a different frame is asked for.
const rg::Geo& Solidtrail::RefineTEClient::transformedGeoAt(int frame) {
    const std::size_t k = index(frame);
    const std::shared_ptr<mw::solver::SolverFaceModelI> face = m_node.faceModel();
    if (!face) {
        if (!m_scene) return m_node.sceneHolder().transformedGeo();
        for (std::size_t i = 1; i < m_track.transforms.size(); ++i) {
            m_scene->setBoneTransformation(i - 1, m_track.transforms[i][k]);
        }
        return m_scene->transformedGeo();
    }
    if (m_cachedGeo && m_cachedFrame == frame) return *m_cachedGeo;
    m_cachedGeo = face->modelGeometry();
    face->mods().model.apply(m_track.faceModelArgs[k], *m_cachedGeo);
    m_cachedFrame = frame;
    return *m_cachedGeo;
}

// The viewer jumps at both ends of every span, and at every frame when the span has at most 12
// frames. Longer spans jump every step frames, starting at offset. For lo=0 and hi=99, s is 100,
// step is 7 and 100%7 is 2, so offset is 4. The jumps fall on 0, 4, 11, ..., 95 and 99.
bool Solidtrail::RefineTEClient::movesViewerAt(int lo, int hi, int f) {
    if (f == lo || f == hi) return true;
    const int s = hi + 1 - lo;
    if (s <= 12) return true;
    const int step = s / 13;
    const int offset = lo + (step + s % step) / 2;
    return f >= offset && (f - offset) % step == 0;
}

bool Solidtrail::RefineTEClient::shouldContinueTracking(int frame) {
    // p counts the calls across both passes. The denominator is twice the inner frame count, so
    // for lo=10 and hi=14 each call advances the bar by 1/6. A stop request makes this return
    // false, which ends the tracking.
    const int p = m_counter++;
    DD::Image::Op* op = m_node.op();
    // Both passes solve the frames between the keyframes; the merge after them closes the bar.
    op->progressFraction(static_cast<double>(p) / (2.0 * (m_to - m_from - 1)), 2);
    if (movesViewerAt(m_from, m_to, frame)) {
        m_node.gotoContext(compat::contextAtFrame(m_node.uiContext(), frame), false);
    }
    return !stopRequested();
}

void Solidtrail::RefineTEClient::onTrackedResultAt(int frame, const ot::tracking::ExecutorResult& result) {
    const std::size_t k = index(frame);
    // Copies at most as many transforms as the track has rows, and ignores any extra ones in the
    // result. The focal length and face arguments are overwritten for every tracked frame.
    for (std::size_t j = 0; j < result.transforms.size() && j < m_track.transforms.size(); ++j) {
        m_track.transforms[j][k] = math::toMat4(result.transforms[j]);
    }
    m_track.focalLengths[k] = result.focal;
    m_track.faceModelArgs[k] = result.faceArgs;
}

// A frame's metric stays at 0 unless the executor reports one for it. initializeInFrame sets 0 on
// the two keyframes.
void Solidtrail::RefineTEClient::onTrackedMetricAt(int frame, float metric) { m_track.metrics[index(frame)] = metric; }

/*
 * Implements the builder state shared by the head and body builders: pins per keyframe, a model
 * matrix per keyframe, the projection and the keyframe set. Pin calls check the index against that
 * keyframe's pin count, then forward to the pin store. solveForCurrentPins gathers matchings for
 * all keyframes through loadMatchings. With more than three enabled pins on the solved keyframe,
 * it hands every keyframe to the derived fit solveForMatchings; otherwise it solves a rigid
 * transform for that keyframe alone. buildTexture feeds each frame, with its keyframe's MVP and
 * the applied-args model, to the texture reprojection. save and load must walk the members in the
 * same order.
 */
#include "zantrope_cpp/detail/builder_impl.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "geo_processing/texture_reproject.h"
#include "math/geometry.h"
#include "rigged_geo/scene/geometer.h"
#include "tracking/solvers/rigid/rigid_tackmark_solver.h"
#include "utils/progress.h"
#include "zantrope_cpp/detail/convert.h"
#include "zantrope_cpp/detail/geo_impl.h"
#include "zantrope_cpp/detail/pin_placement.h"
#include "zantrope_cpp/exceptions.h"

namespace zp::detail {

namespace {

// More enabled pins than this on the solved keyframe make the solve a fit of the model to all keyframes.
constexpr std::size_t MAX_PINS_FOR_RIGID_SOLVE = 3;

// (pitch, yaw, roll) in radians of a rotation quaternion, about x, y and z.
glm::vec3 eulerAngles(const glm::quat& q) {
    // The quaternion parts are widened to double, so the products below are formed at double
    // precision before the angles are cast back to float.
    const double x = q.x, y = q.y, z = q.z, w = q.w;
    const double pitchY = 2.0 * (y * z + w * x);
    const double pitchX = w * w - x * x - y * y + z * z;
    // When both atan2 arguments are zero, atan2 gives no usable direction, so pitch is taken from
    // x and w instead. For the identity quaternion (0,0,0,1), pitchY is 0 and pitchX is 1, so
    // pitch is atan2(0,1) = 0 and the fallback is not used.
    const double pitch = (pitchY == 0.0 && pitchX == 0.0) ? 2.0 * std::atan2(x, w) : std::atan2(pitchY, pitchX);
    // Rounding can push the product slightly past ±1, where asin would return NaN, so the value is
    // clamped first.
    const double yaw = std::asin(std::clamp(-2.0 * (x * z - w * y), -1.0, 1.0));
    const double roll = std::atan2(2.0 * (x * y + w * z), w * w + x * x - y * y - z * z);
    return glm::vec3(static_cast<float>(pitch), static_cast<float>(yaw), static_cast<float>(roll));
}

}  // namespace

// The core geometry is copied into a new API Geo wrapper on every call.
Geo BuilderImpl::appliedArgsModel() const { return convert(appliedArgsModelRg()); }

std::vector<glm::vec3> BuilderImpl::appliedArgsModelVertices() const {
    const rg::Geo& geo = appliedArgsModelRg();
    // Copies every point of the applied-args model, in point order.
    return std::vector<glm::vec3>(geo.pBegin(), geo.pEnd());
}

// A keyframe without pins has a count of 0, so every index throws. With 2 pins, index 2 throws and
// indices 0 and 1 pass.
void BuilderImpl::checkPin(int keyframe, std::size_t index) const {
    const std::size_t count = m_pins.pinsCount(keyframe);
    if (index >= count) {
        throw InvalidArgumentException("pin " + std::to_string(index) + " of frame " + std::to_string(keyframe) +
                                       " is out of range (" + std::to_string(count) + " pins there)");
    }
}

Pin BuilderImpl::pin(int keyframe, std::size_t index) const {
    checkPin(keyframe, index);
    return m_pins.pin(keyframe, index);
}

// The image point is cast onto the model through the keyframe's MVP. Only a pin that pinOnSurface
// returns is stored; an empty result leaves the store as it was and goes back to the caller
// unchanged.
boost::optional<Pin> BuilderImpl::addPin(int keyframe, const glm::vec2& imagePoint) {
    const boost::optional<Pin> pin = pinOnSurface(appliedArgsModelRg(), kfMpv(keyframe), imagePoint);
    if (pin) m_pins.addPin(keyframe, *pin);
    return pin;
}

void BuilderImpl::movePin(int keyframe, std::size_t index, const glm::vec2& imagePoint) {
    checkPin(keyframe, index);
    m_pins.movePin(keyframe, index, imagePoint);
}

void BuilderImpl::pinEnable(int keyframe, std::size_t index, bool enabled) {
    checkPin(keyframe, index);
    m_pins.pinEnable(keyframe, index, enabled);
}

void BuilderImpl::removePin(int keyframe, std::size_t index) {
    checkPin(keyframe, index);
    m_pins.removePin(keyframe, index);
}

// Setting a matrix also adds the frame to the keyframe set, so every stored matrix belongs to a
// keyframe.
void BuilderImpl::setModelMat(int keyframe, const glm::mat4& model) {
    setKeyframe(keyframe);
    m_modelMats[keyframe] = model;
}

// The centring depends on the current arguments, because it is computed from the applied-args
// model.
void BuilderImpl::centerModelMat(int keyframe) {
    setModelMat(keyframe, detail::centerModelMat(appliedArgsModelRg(), m_projection));
}

glm::mat4 BuilderImpl::modelMat(int keyframe) const {
    const auto it = m_modelMats.find(keyframe);
    // A keyframe without a stored matrix gets the identity, so kfMpv and loadMatchings can run
    // before any matrix has been set.
    return it == m_modelMats.end() ? glm::mat4(1.0f) : it->second;
}

// Drops the keyframe, its matrix and its pins together.
void BuilderImpl::removeKeyframe(int keyframe) {
    m_keyframes.erase(keyframe);
    m_modelMats.erase(keyframe);
    m_pins.removePins(keyframe);
}

void BuilderImpl::setFocalLength(float focal) { detail::setFocalLength(m_projection, focal); }

cn::scene::Mvp BuilderImpl::kfMpv(int keyframe) const {
    cn::scene::Mvp mvp;
    mvp.model = modelMat(keyframe);
    // The camera sits at the origin with identity view, so only the model matrix and the shared
    // projection differ between keyframes.
    mvp.view = glm::mat4(1.0f);
    mvp.viewInverse = glm::mat4(1.0f);
    mvp.projection = m_projection;
    return mvp;
}

std::vector<mw::solver::KeyFrameMatchings> BuilderImpl::loadMatchings(std::vector<int>& usedKeyframes) const {
    usedKeyframes.clear();
    std::vector<mw::solver::KeyFrameMatchings> result;
    const rg::Geo& model = appliedArgsModelRg();
    // keyframes() comes from a std::set, so the entries appear in ascending frame order.
    for (int keyframe : keyframes()) {
        mw::solver::KeyFrameMatchings entry;
        // The model matrix is split into a rotation and a translation, and the solver entry takes
        // the rotation as Euler angles.
        const auto [rotation, translation] = math::toQuatAndTranslation(modelMat(keyframe));
        entry.eulerAngles = eulerAngles(rotation);
        entry.translation = translation;
        entry.mvp = kfMpv(keyframe);
        for (std::size_t i = 0; i < pinsCount(keyframe); ++i) {
            const Pin current = pin(keyframe, i);
            const rg::SurfacePoint sp = convert(current.surfacePoint());
            // A pin left from another model would make the solvers read past the model's points.
            if (current.enabled() && rg::surfacePointValid(model, sp)) {
                entry.matchings.push_back({current.imgPos(), sp});
            }
        }
        // A keyframe with no usable pin is left out of both vectors, so usedKeyframes[i] always
        // names the frame of result[i].
        if (!entry.matchings.empty()) {
            usedKeyframes.push_back(keyframe);
            result.push_back(std::move(entry));
        }
    }
    return result;
}

// Returns with no change when the keyframe has no enabled pin on a valid surface point.
void BuilderImpl::solveForCurrentPins(int keyframe) {
    std::vector<int> used;
    const std::vector<mw::solver::KeyFrameMatchings> matchings = loadMatchings(used);
    const auto found = std::find(used.begin(), used.end(), keyframe);
    if (found == used.end()) {
        return;
    }
    // The position in used is also the position in matchings, because loadMatchings fills the two
    // vectors in parallel.
    const auto index = static_cast<std::size_t>(found - used.begin());
    const mw::solver::KeyFrameMatchings& current = matchings[index];
    // With 4 or more matchings, the whole model is fitted across all keyframes, and the fit may
    // update every keyframe's matrix. With 3 or fewer, only this keyframe's rigid pose is solved.
    if (current.matchings.size() > MAX_PINS_FOR_RIGID_SOLVE) {
        const std::vector<glm::mat4> models = solveForMatchings(matchings, index);
        // The loop is bounded by both sizes, so a fit that returns fewer matrices leaves the
        // remaining keyframes' matrices untouched.
        for (std::size_t i = 0; i < used.size() && i < models.size(); ++i) {
            setModelMat(used[i], models[i]);
        }
        return;
    }
    std::vector<glm::vec2> imagePoints;
    std::vector<glm::vec3> modelPoints;
    const rg::Geo& model = appliedArgsModelRg();
    for (const mw::solver::Matching& matching : current.matchings) {
        glm::vec3 point(0.0f);
        // A matching whose surface point cannot be evaluated on the model is skipped, so the image
        // and model point lists stay paired.
        if (rg::getSurfacePoint(model, matching.surfacePoint, point)) {
            imagePoints.push_back(matching.imagePoint);
            modelPoints.push_back(point);
        }
    }
    // The six flags match the fixedDoF values the face fit passes, all false.
    const cn::pnp::RigidTackmarkSolver solver(kfMpv(keyframe), std::vector<bool>(6, false));
    setModelMat(keyframe, solver.findTransformation(imagePoints, modelPoints));
}

// Always reports success, and copies the applied-args model into geo on each call.
bool BuilderImpl::loadBuildTextureInputs(const std::vector<cv::Mat_<cv::Vec4f>>& frames,
                                         const std::vector<int>& keyframes, unsigned long i, cv::Mat_<cv::Vec4f>& image,
                                         cn::scene::Mvp& mvp, rg::Geo& geo) const {
    // The index i selects both frames[i] and keyframes[i]. buildTexture has already checked that
    // the two vectors have the same length.
    image = frames[i];
    mvp = kfMpv(keyframes[i]);
    geo = appliedArgsModelRg();
    return true;
}

cv::Mat_<cv::Vec4f> BuilderImpl::buildTexture(const std::vector<cv::Mat_<cv::Vec4f>>& frames,
                                              const std::vector<int>& keyframes, int rows, int cols,
                                              float faceAnglesAffection, float uvExpandPercents, bool backFaceCulling,
                                              bool equalizeBrightness, bool equalizeColour) const {
    // Each frame must pair with one keyframe. A mismatch throws before any reprojection starts.
    if (frames.size() != keyframes.size()) {
        throw InvalidArgumentException("buildTexture: " + std::to_string(frames.size()) + " frames for " +
                                       std::to_string(keyframes.size()) + " keyframes");
    }
    // No progress is reported to callers.
    utils::NoProgressCallback progress;
    cv::Mat_<cv::Vec4f> texture;
    texture_reproject::buildTexture(
        keyframes.size(), rows, cols, faceAnglesAffection, uvExpandPercents, backFaceCulling, equalizeBrightness,
        equalizeColour,
        [&](unsigned long i, cv::Mat_<cv::Vec4f>& image, cn::scene::Mvp& mvp, rg::Geo& geo) {
            return loadBuildTextureInputs(frames, keyframes, i, image, mvp, geo);
        },
        texture, progress);
    return texture;
}

// The text is read into a fresh store built with the same argument count and version. The target
// store is replaced only when every check passes.
bool replaceModelArgs(mw::tm::ModelArgsAnimatedStorage& store, const std::string& text) {
    mw::tm::ModelArgsAnimatedStorage read(store.argsCount(), store.version());
    // A text written for a model with a different argument count is rejected, even if it parses.
    if (!read.deserialize(text) || read.argsCount() != store.argsCount()) {
        return false;
    }
    for (double frame : read.keyFrames()) {
        const std::vector<double> args = read.modelArgsAt(frame);
        // One NaN or infinite value at any keyframe rejects the whole text. For example, a value
        // list of {0.5, NaN} fails, and the target store keeps its previous contents.
        if (args.size() != store.argsCount() ||
            !std::all_of(args.begin(), args.end(), [](double a) { return std::isfinite(a); })) {
            return false;
        }
    }
    store = std::move(read);
    return true;
}

// The order is pins, projection, matrices, keyframes, then the arguments text; load reads the same
// order.
void BuilderImpl::save(TextOArchive& ar) const {
    ar.save(m_pins);
    ar.save(m_projection);
    ar.save(m_modelMats);
    ar.save(m_keyframes);
    archiveProperty(ar, *this, &BuilderImpl::currentArgs, &BuilderImpl::setArgs);
}

// The class version is ignored. The arguments text goes to setArgs, and the bool it returns is
// dropped by archiveProperty.
void BuilderImpl::load(TextIArchive& ar, unsigned) {
    ar.load(m_pins);
    ar.load(m_projection);
    ar.load(m_modelMats);
    ar.load(m_keyframes);
    archiveProperty(ar, *this, &BuilderImpl::currentArgs, &BuilderImpl::setArgs);
}

}  // namespace zp::detail

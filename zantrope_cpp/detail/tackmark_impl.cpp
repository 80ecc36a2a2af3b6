/*
 * Fits a rigid pose of a geo to the pins of each keyframe. Pins are kept in an AnimatedPinsStorage
 * and read per keyframe with a projector built from that keyframe's model matrix and the single
 * projection matrix that all keyframes share. solveForCurrentPins collects the enabled pins, turns
 * their surface points into model points, and hands both to the rigid solver, which sets the
 * keyframe's model matrix and, with enough pins and estimation on, the focal length. Every
 * operation that needs the surface throws AbsentGeoException until setGeo has been called.
 */
#include "zantrope_cpp/detail/tackmark_impl.h"

#include <sstream>
#include <string>

#include "rigged_geo/scene/geometer.h"
#include "tracking/solvers/rigid/rigid_tackmark_solver.h"
#include "zantrope_cpp/detail/convert.h"
#include "zantrope_cpp/detail/geo_impl.h"
#include "zantrope_cpp/detail/pin_placement.h"
#include "zantrope_cpp/detail/serialize.h"
#include "zantrope_cpp/exceptions.h"

namespace zp::detail {

namespace {

// Pins needed before the focal length is estimated along with the pose.
constexpr std::size_t MIN_PINS_FOR_FOCAL_LENGTH = 4;

}  // namespace

const rg::Geo& TackmarkImpl::geo() const {
    // Throwing here lets callers such as solveForCurrentPins call geo() purely as a check that
    // stops them early.
    if (!m_geo) {
        throw AbsentGeoException("the operation requires geo");
    }
    return *m_geo;
}

void TackmarkImpl::setFocalLength(int, float focal) { detail::setFocalLength(m_projection, focal); }

void TackmarkImpl::removeKeyframe(int keyframe) {
    m_keyframes.erase(keyframe);
    // The model matrix is dropped together with the keyframe; pins are left as they are.
    m_modelMats.erase(keyframe);
}

void TackmarkImpl::setModelMat(int keyframe, const glm::mat4& model) {
    // Storing a model matrix also makes the frame a keyframe.
    setKeyframe(keyframe);
    m_modelMats[keyframe] = model;
}

glm::mat4 TackmarkImpl::modelMat(int keyframe) const {
    const auto it = m_modelMats.find(keyframe);
    // A frame without a stored matrix uses the identity.
    return it == m_modelMats.end() ? glm::mat4(1.0f) : it->second;
}

void TackmarkImpl::centerModelMat(int keyframe) { setModelMat(keyframe, detail::centerModelMat(geo(), m_projection)); }

cn::scene::Mvp TackmarkImpl::getMvp(int keyframe) const {
    cn::scene::Mvp mvp;
    mvp.model = modelMat(keyframe);
    mvp.view = glm::mat4(1.0f);
    // The camera is always the identity: the whole pose lives in the model matrix.
    mvp.viewInverse = glm::mat4(1.0f);
    mvp.projection = m_projection;
    return mvp;
}

glm::vec3 TackmarkImpl::modelPoint(const SurfacePoint& sp) const {
    glm::vec3 point(0.0f);
    rg::getSurfacePoint(geo(), convert(sp), point);
    return point;
}

glm::vec2 TackmarkImpl::project(int keyframe, const SurfacePoint& sp) const {
    const glm::vec3 point = modelPoint(sp);
    const cn::scene::Mvp mvp = getMvp(keyframe);
    const glm::vec4 projected = mvp.projection * mvp.view * mvp.model * glm::vec4(point, 1.0f);
    return glm::vec2(projected) / projected.w;
}

AnimatedPinsStorage::Projector TackmarkImpl::getProjector(int keyframe) const {
    return [this, keyframe](const SurfacePoint& sp) { return project(keyframe, sp); };
}

boost::optional<Pin> TackmarkImpl::addPin(int keyframe, const glm::vec2& imgPos) {
    const boost::optional<Pin> pin = pinOnSurface(geo(), getMvp(keyframe), imgPos);
    // A miss stores nothing and returns none.
    if (pin) m_pins.addPin(keyframe, *pin);
    return pin;
}

void TackmarkImpl::checkPinIndex(std::size_t index) const {
    // The index is checked against the pin count across all keyframes, since pinsCount here takes
    // no frame.
    if (index >= m_pins.pinsCount()) {
        throw InvalidArgumentException("pin " + std::to_string(index) + " is out of range (" +
                                       std::to_string(m_pins.pinsCount()) + " pins)");
    }
}

void TackmarkImpl::movePin(int keyframe, std::size_t index, const glm::vec2& imgPos) {
    checkPinIndex(index);
    m_pins.movePin(keyframe, index, imgPos);
}

void TackmarkImpl::pinEnable(int keyframe, std::size_t index, bool enabled) {
    checkPinIndex(index);
    m_pins.pinEnable(keyframe, index, enabled);
}

void TackmarkImpl::removePin(std::size_t index) {
    checkPinIndex(index);
    m_pins.removePin(index);
}

Pin TackmarkImpl::pin(int keyframe, std::size_t index) const {
    checkPinIndex(index);
    return m_pins.pin(keyframe, index, getProjector(keyframe));
}

void TackmarkImpl::solveForCurrentPins(int keyframe) {
    // Called only for its throw when no geo is set, before any pins are gathered.
    geo();
    std::vector<glm::vec2> imagePoints;
    std::vector<glm::vec3> modelPoints;
    for (std::size_t i = 0; i < m_pins.pinsCount(); ++i) {
        const Pin current = pin(keyframe, i);
        if (current.enabled()) {
            imagePoints.push_back(current.imgPos());
            modelPoints.push_back(modelPoint(current.surfacePoint()));
        }
    }
    // The solver is built from this keyframe's current MVP.
    const cn::pnp::RigidTackmarkSolver solver(getMvp(keyframe), std::vector<bool>(6, false));
    // Focal length is estimated only with at least 4 enabled pins; with 3 enabled pins only the
    // pose is solved, even with estimation on.
    if (m_estimateFocalLength && imagePoints.size() >= MIN_PINS_FOR_FOCAL_LENGTH) {
        const auto [model, focal] = solver.findTransformationAndFocalLength(imagePoints, modelPoints);
        // The focal length is set before the model matrix; it changes the projection that every
        // keyframe shares.
        setFocalLength(keyframe, focal);
        setModelMat(keyframe, model);
    } else {
        setModelMat(keyframe, solver.findTransformation(imagePoints, modelPoints));
    }
}

std::string TackmarkImpl::serialize() const {
    std::ostringstream out;
    detail::serialize(out, *this);
    return out.str();
}

bool TackmarkImpl::deserialize(const std::string& text) {
    std::istringstream in(text);
    // The result is held back until the pins are checked, since a failed read can leave the pin
    // store partly replaced.
    const bool read = detail::deserialize(in, *this);
    if (m_pins.isValidState()) {
        return read;
    }
    // An inconsistent pin store gets its keyframes rebuilt, and the call reports failure even if
    // the archive read itself succeeded.
    m_pins.rebuildKeyframes();
    return false;
}

// The field order must match load exactly; the geo is not archived and has to be set again after
// loading.
void TackmarkImpl::save(TextOArchive& ar) const {
    ar.save(m_pins);
    ar.save(m_projection);
    ar.save(m_modelMats);
    ar.save(m_keyframes);
    ar.writeBool(m_estimateFocalLength);
}

// The class version is not checked.
void TackmarkImpl::load(TextIArchive& ar, unsigned) {
    ar.load(m_pins);
    ar.load(m_projection);
    ar.load(m_modelMats);
    ar.load(m_keyframes);
    m_estimateFocalLength = ar.readBool();
}

}  // namespace zp::detail

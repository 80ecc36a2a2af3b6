/*
 * Converts focal lengths between millimetres and pixels, builds each mode's projection and moves
 * translations for a new scale, using only glm and cmath.
 */
#include "plugin/cn/focal_length.h"

#include <cmath>

namespace cn {
namespace focal {

namespace {

// Rejects 0, negatives, NaN and infinities alike.
bool positiveFinite(float value) { return std::isfinite(value) && value > 0; }

}  // namespace

float pxToMmCoef(float cameraFocalMm, float cameraFocalPx) {
    if (!positiveFinite(cameraFocalMm) || !positiveFinite(cameraFocalPx)) return 0;
    return cameraFocalMm / cameraFocalPx;
}

float mmToPxCoef(float cameraFocalMm, float cameraFocalPx) {
    if (!positiveFinite(cameraFocalMm) || !positiveFinite(cameraFocalPx)) return 0;
    return cameraFocalPx / cameraFocalMm;
}

glm::mat4 modeProjection(const glm::mat4& cameraProjection, int mode, float customFocalPx, double pixelAspect) {
    glm::mat4 p = cameraProjection;
    if (mode == MODE_CUSTOM_CONSTANT || mode == MODE_CUSTOM_VARYING) {
        p[0][0] = customFocalPx;
        p[1][1] = customFocalPx;
    }
    // Only a square focal is stretched: 1000 on both terms with aspect 2 gives [1][1] = 2000,
    // while unequal terms are kept.
    if (p[0][0] == p[1][1]) p[1][1] = static_cast<float>(p[1][1] * pixelAspect);
    return p;
}

glm::vec3 scaledTranslation(const glm::vec3& translation, const glm::vec3& cameraPosition, float ratio) {
    // Equals camera + ratio × (translation − camera), so a ratio of 2 doubles the distance from
    // the camera.
    return translation * ratio + cameraPosition * (1.0f - ratio);
}

}  // namespace focal
}  // namespace cn

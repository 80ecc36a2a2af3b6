#pragma once

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

// Focal lengths live in millimetres of the camera's film back in knobs and in pixels of the image
// format (projection element [0][0]) everywhere else. These are the conversions between the two and
// the projection of each focal-length mode, free of the host so that they can be checked alone.
namespace cn {
namespace focal {

// Focal-length modes: the value of the "focal_length_mode" knob.
constexpr int MODE_FROM_CAMERA = 0;
constexpr int MODE_CUSTOM_CONSTANT = 1;
constexpr int MODE_CUSTOM_VARYING = 2;

// Millimetres per pixel for a camera of cameraFocalMm whose own projection has cameraFocalPx at
// [0][0]. 0 when either is not a positive finite number, so that a degenerate camera gives a zero
// focal length instead of an infinite one that would poison every solve.
float pxToMmCoef(float cameraFocalMm, float cameraFocalPx);
// Pixels per millimetre; 0 under the same conditions.
float mmToPxCoef(float cameraFocalMm, float cameraFocalPx);

// The projection of a mode from the camera's own projection (camera space to format pixels, made
// with a pixel aspect of 1): the custom modes put customFocalPx on both diagonal terms; a square
// pixel focal is then stretched vertically by the format's pixel aspect.
glm::mat4 modeProjection(const glm::mat4& cameraProjection, int mode, float customFocalPx, double pixelAspect);

// A keyed translation after the model scale changed by ratio about the camera position, which keeps
// every projected point of the model where it was.
glm::vec3 scaledTranslation(const glm::vec3& translation, const glm::vec3& cameraPosition, float ratio);

}  // namespace focal
}  // namespace cn

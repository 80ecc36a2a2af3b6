#pragma once

// OpenGL for drawing in the viewer: the fixed-function API, and the host's helpers.

#include <GL/gl.h>

#include "DDImage/Box.h"
#include "DDImage/Matrix4.h"

namespace DD {
namespace Image {

// A point through a matrix (usually projection x model-view) to window coordinates of the
// viewport box: divides by w, maps x and y onto the box, depth (z + 1) / 2. False when w is 0.
bool GLProject(float x, float y, float z, const Matrix4& matrix, const Box& viewport, float* winX, float* winY,
               float* winZ);
// The inverse: window coordinates and depth back through the inverse matrix. False when the
// matrix is singular or w is 0.
bool GLUnproject(float winX, float winY, float winZ, const Matrix4& matrix, const Box& viewport, float* x, float* y,
                 float* z);

// Draws text with the host's 8x13 bitmap font, its lower left corner at a 3D point, in the
// current colour.
void gl_text(const char* text, float x, float y, float z);

}  // namespace Image
}  // namespace DD

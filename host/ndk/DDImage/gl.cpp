/*
 * Implements the viewer's projection helpers and bitmap text. GLProject multiplies a point by a
 * column-major Matrix4, divides by w and maps the result onto the viewport box. GLUnproject
 * inverts the matrix by Gauss-Jordan elimination and runs the same mapping backwards. gl_text
 * draws one glyph per character at the current raster position and appends a record of it to
 * kit::textLog(), whether anything was drawn or not.
 */
#include "DDImage/gl.h"

#include <cmath>
#include <cstring>

#include "kit/font.h"
#include "kit/viewer.h"

namespace DD {
namespace Image {

namespace {

// Computes out = M * in, reading m[c][r] as row r of column c, so the matrix is stored column by
// column.
void multiply(const Matrix4& m, const double in[4], double out[4]) {
    for (int r = 0; r < 4; ++r) {
        out[r] = 0;
        for (int c = 0; c < 4; ++c) out[r] += static_cast<double>(m[c][r]) * in[c];
    }
}

// Gauss-Jordan with partial pivoting on a row-major copy; false when singular.
bool invert(const Matrix4& m, double inv[4][4]) {
    // Each row holds the matrix on the left and the identity on the right. The row operations that
    // turn the left half into the identity turn the right half into the inverse.
    double a[4][8];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            a[r][c] = m[c][r];
            a[r][c + 4] = r == c ? 1 : 0;
        }
    for (int col = 0; col < 4; ++col) {
        // The row with the largest magnitude in this column becomes the pivot, which keeps the
        // division below away from tiny divisors.
        int pivot = col;
        for (int r = col + 1; r < 4; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
        // If even the largest candidate is effectively zero, the matrix has no inverse.
        if (std::fabs(a[pivot][col]) < 1e-300) return false;
        if (pivot != col)
            for (int c = 0; c < 8; ++c) std::swap(a[pivot][c], a[col][c]);
        const double d = a[col][col];
        // Scales the pivot row so its diagonal becomes 1.
        for (int c = 0; c < 8; ++c) a[col][c] /= d;
        // Eliminates this column from every other row, above and below, so no back substitution is
        // needed.
        for (int r = 0; r < 4; ++r) {
            if (r == col) continue;
            const double f = a[r][col];
            if (f == 0) continue;
            for (int c = 0; c < 8; ++c) a[r][c] -= f * a[col][c];
        }
    }
    // The right half is now the inverse, row-major, so inv[r][c] is row r, column c.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) inv[r][c] = a[r][c + 4];
    return true;
}

}  // namespace

bool GLProject(float x, float y, float z, const Matrix4& matrix, const Box& viewport, float* winX, float* winY,
               float* winZ) {
    const double in[4] = {x, y, z, 1};
    double out[4];
    multiply(matrix, in, out);
    // A w of 0 cannot be divided by, so no window coordinate is written.
    if (out[3] == 0) return false;
    const double nx = out[0] / out[3], ny = out[1] / out[3], nz = out[2] / out[3];
    // For example, nx = 0 with a viewport x of 10 and a width of 200 gives 10 + 0.5 * 200 = 110,
    // the middle of the box.
    if (winX) *winX = static_cast<float>(viewport.x() + (nx + 1) * 0.5 * viewport.w());
    if (winY) *winY = static_cast<float>(viewport.y() + (ny + 1) * 0.5 * viewport.h());
    // Depth maps from -1..1 to 0..1.
    if (winZ) *winZ = static_cast<float>((nz + 1) * 0.5);
    return true;
}

bool GLUnproject(float winX, float winY, float winZ, const Matrix4& matrix, const Box& viewport, float* x, float* y,
                 float* z) {
    // A zero-sized viewport would divide by zero in the mapping below.
    if (viewport.w() == 0 || viewport.h() == 0) return false;
    double inv[4][4];
    if (!invert(matrix, inv)) return false;
    // Maps window coordinates back to normalised ones: winX at viewport.x() gives -1, and winX at
    // viewport.x() + w gives +1.
    const double ndc[4] = {2.0 * (winX - viewport.x()) / viewport.w() - 1,
                           2.0 * (winY - viewport.y()) / viewport.h() - 1, 2.0 * winZ - 1, 1};
    double out[4];
    for (int r = 0; r < 4; ++r) {
        out[r] = 0;
        for (int c = 0; c < 4; ++c) out[r] += inv[r][c] * ndc[c];
    }
    if (out[3] == 0) return false;
    if (x) *x = static_cast<float>(out[0] / out[3]);
    if (y) *y = static_cast<float>(out[1] / out[3]);
    if (z) *z = static_cast<float>(out[2] / out[3]);
    return true;
}

void gl_text(const char* text, float x, float y, float z) {
    if (!text) return;
    kit::TextRecord record;
    record.text = text;
    record.position = Vector3(x, y, z);
    // The raster position goes through the current GL matrices, and GL reports afterwards whether
    // it landed inside the view.
    glRasterPos3f(x, y, z);
    GLboolean valid = GL_FALSE;
    glGetBooleanv(GL_CURRENT_RASTER_POSITION_VALID, &valid);
    record.valid = valid == GL_TRUE;
    GLfloat raster[4] = {0, 0, 0, 0};
    glGetFloatv(GL_CURRENT_RASTER_POSITION, raster);
    glGetFloatv(GL_CURRENT_RASTER_COLOR, record.colour);
    record.windowX = raster[0];
    record.windowY = raster[1];
    record.windowZ = raster[2];
    // With an invalid raster position, glBitmap would draw nothing, so the glyphs are skipped; the
    // record is still logged with valid false.
    if (record.valid) {
        GLint alignment = 4;
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
        // Glyph rows are one byte each, so unpack alignment must be 1. The caller's setting is
        // saved and put back afterwards.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        for (const char* c = text; *c; ++c) {
            const unsigned char* glyph = kit::fontGlyph(static_cast<unsigned char>(*c));
            // Each bitmap advances the raster position by the font width, which places the next
            // glyph to its right.
            glBitmap(kit::FONT_WIDTH, kit::FONT_HEIGHT, 0, 0, static_cast<float>(kit::FONT_WIDTH), 0, glyph);
        }
        glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    }
    // Logged for every non-null text, whether drawn or not.
    kit::textLog().push_back(record);
}

}  // namespace Image
}  // namespace DD

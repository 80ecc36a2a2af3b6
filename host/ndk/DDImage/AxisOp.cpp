/*
 * Implements the axis and camera operators. Knob values are read at the requested frame through
 * the node's knobs; when there is no node or no such knob, the operator's stored values are used.
 * AxisOp builds a local matrix from translate, rotate and scaling, then puts its parent input's
 * matrix in front of it, recursively. CameraOp inverts that matrix to get its view and builds a
 * perspective projection from focal, aperture, near and far. It can also map that projection to a
 * format's pixels and project world points through both.
 */
#include "DDImage/AxisOp.h"

#include "DDImage/CameraOp.h"
#include "DDImage/Knobs.h"
#include "kit/knob_data.h"
#include "kit/node.h"

namespace DD {
namespace Image {

namespace {

Vector3 tripleAt(const Node* node, const char* name, double t, const float* fallback) {
    const Knob* k = node ? node->findKnob(name) : nullptr;
    // If the knob has fewer than three channels, all three stored values are used, so knob values
    // and stored values are never mixed.
    if (!k || k->channels() < 3) return {fallback[0], fallback[1], fallback[2]};
    return {static_cast<float>(k->get_value_at(t, 0)), static_cast<float>(k->get_value_at(t, 1)),
            static_cast<float>(k->get_value_at(t, 2))};
}

double valueAt(const Node* node, const char* name, double t, double fallback) {
    const Knob* k = node ? node->findKnob(name) : nullptr;
    return k ? k->get_value_at(t, 0) : fallback;
}

}  // namespace

AxisOp::AxisOp(Node* node) : Op(node) {}

bool AxisOp::test_input(int, Op* op) const { return dynamic_cast<AxisOp*>(op) != nullptr; }

Op* AxisOp::default_input(int) const { return nullptr; }

void AxisOp::knobs(Knob_Callback f) {
    XYZ_knob(f, m_translate, "translate");
    XYZ_knob(f, m_rotate, "rotate");
    f(XYZ_KNOB, FLOAT_STORE, m_scaling, "scaling");
}

Matrix4 AxisOp::localMatrixAt(const OutputContext& context) const {
    // Knobs are read at the asked frame, so one operator answers for any time.
    const double t = context.frame();
    return kit::composeTRS(tripleAt(node(), "translate", t, m_translate), tripleAt(node(), "rotate", t, m_rotate),
                           tripleAt(node(), "scaling", t, m_scaling));
}

Matrix4 AxisOp::matrixAt(const OutputContext& context) const {
    Matrix4 m = localMatrixAt(context);
    // Only an AxisOp parent counts, and a self-input is skipped. The parent's matrix goes on the
    // left, so it applies after the child's own transform.
    if (inputs() > 0)
        if (auto* parent = dynamic_cast<AxisOp*>(input(0)); parent && parent != this) m = parent->matrixAt(context) * m;
    return m;
}

CameraOp::CameraOp(Node* node) : AxisOp(node) {}

void CameraOp::knobs(Knob_Callback f) {
    AxisOp::knobs(f);
    Float_knob(f, &m_focal, "focal", "focal length");
    Float_knob(f, &m_haperture, "haperture", "horiz aperture");
    Float_knob(f, &m_near, "near");
    Float_knob(f, &m_far, "far");
}

double CameraOp::focalAt(double frame) const { return valueAt(node(), "focal", frame, m_focal); }
double CameraOp::apertureAt(double frame) const { return valueAt(node(), "haperture", frame, m_haperture); }

Matrix4 CameraOp::viewMatrixAt(const OutputContext& context) const { return matrixAt(context).inverse(); }

Matrix4 CameraOp::projectionAt(const OutputContext& context) const {
    const double t = context.frame();
    const double focal = focalAt(t), aperture = apertureAt(t);
    const double n = valueAt(node(), "near", t, m_near), f = valueAt(node(), "far", t, m_far);
    Matrix4 p;
    // Example: focal 50 on aperture 24.576 gives 50 / 12.288 ≈ 4.07. A zero or negative aperture
    // gives 0, which collapses x and y.
    const double scale = aperture > 0 ? focal / (aperture / 2) : 0;
    p[0][0] = p[1][1] = static_cast<float>(scale);
    // When near equals far, the division would be by zero, so depth falls back to -1 and 0.
    p[2][2] = static_cast<float>(f != n ? -(f + n) / (f - n) : -1);
    p[3][2] = static_cast<float>(f != n ? -2 * f * n / (f - n) : 0);
    // Puts -z into w, so points in front of the camera (negative z) get a positive w.
    p[2][3] = -1;
    p[3][3] = 0;
    return p;
}

void CameraOp::to_format(Matrix4& projection, const Format& format) {
    const double halfW = format.w() / 2.0;
    const double aspect = format.pixel_aspect() > 0 ? format.pixel_aspect() : 1.0;
    const double cx = format.x() + halfW, cy = format.y() + format.h() / 2.0;
    // Each column's x and y rows are scaled and then offset by the centre times that column's w.
    // After dividing by w, x becomes halfW * ndcX + cx. Example: a width of 2048 from x 0 gives
    // halfW 1024 and cx 1024, so ndc -1, 0 and 1 land on pixels 0, 1024 and 2048.
    for (int c = 0; c < 4; ++c) {
        const double w = projection[c][3];
        projection[c][0] = static_cast<float>(halfW * projection[c][0] + cx * w);
        projection[c][1] = static_cast<float>(halfW / aspect * projection[c][1] + cy * w);
    }
}

bool CameraOp::projectToFormat(const Vector3& world, const Format& format, const OutputContext& context,
                               Vector2& pixel) const {
    Matrix4 p = projectionAt(context);
    to_format(p, format);
    double h[4];
    (p * viewMatrixAt(context)).transform4(world, h);
    // A w at or below zero means the point is on or behind the camera plane, so the division is
    // not attempted.
    if (h[3] <= 0) return false;
    pixel = Vector2(static_cast<float>(h[0] / h[3]), static_cast<float>(h[1] / h[3]));
    return true;
}

CameraOp* CameraOp::default_camera() {
    // Created on the first call and never deleted, so the pointer stays valid for the rest of the
    // process.
    static auto* camera = new CameraOp(nullptr);
    return camera;
}

}  // namespace Image
}  // namespace DD

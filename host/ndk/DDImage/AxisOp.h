#pragma once

#include "DDImage/Matrix4.h"
#include "DDImage/Op.h"

namespace DD {
namespace Image {

// A placed object: "translate", "rotate" (degrees) and "scaling", composed as T * Rz * Ry * Rx * S,
// under its parent input's matrix when one is connected.
class AxisOp : public Op {
public:
    explicit AxisOp(Node* node);

    const char* Class() const override { return "Axis"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 1; }
    bool test_input(int input, Op* op) const override;
    Op* default_input(int input) const override;
    void knobs(Knob_Callback f) override;

    // The object's matrix (parent included) at the context's frame.
    Matrix4 matrixAt(const OutputContext& context) const;
    // The same at the operator's frame.
    Matrix4 matrix() const { return matrixAt(outputContext()); }
    Matrix4 localMatrixAt(const OutputContext& context) const;

protected:
    float m_translate[3] = {0, 0, 0};
    float m_rotate[3] = {0, 0, 0};
    float m_scaling[3] = {1, 1, 1};
};

}  // namespace Image
}  // namespace DD

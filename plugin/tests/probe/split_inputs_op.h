#pragma once

// The input set-up the tracker nodes use: every input is an image split in two copies, copy 0 at the
// operator's frame and copy 1 at the frame last asked for through `inputAtOtherFrame`, so a read at
// another frame never moves the operator's own.

#include "DDImage/Iop.h"
#include "DDImage/Op.h"
#include "DDImage/OutputContext.h"

namespace cnprobe {

class SplitInputsOp : public DD::Image::Op {
public:
    SplitInputsOp(DD::Image::Node* node, int inputs) : DD::Image::Op(node), m_inputs(inputs) {}

    int minimum_inputs() const override { return m_inputs; }
    int maximum_inputs() const override { return m_inputs; }
    int split_input(int) const override { return 2; }
    void inputContext(int, int copy, DD::Image::OutputContext& context) const override {
        context = outputContext();
        if (copy == 1) context.setFrame(m_askedFrame);
    }
    bool test_input(int, DD::Image::Op* op) const override { return dynamic_cast<DD::Image::Iop*>(op) != nullptr; }
    DD::Image::Op* default_input(int) const override { return DD::Image::Iop::default_input(outputContext()); }

    // Input n's copy at frame t.
    DD::Image::Op* inputAtOtherFrame(int n, double t) const {
        m_askedFrame = t;
        return input(n, 1);
    }

private:
    int m_inputs;
    mutable double m_askedFrame = 0;
};

}  // namespace cnprobe

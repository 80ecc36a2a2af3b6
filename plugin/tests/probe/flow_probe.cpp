// The flow evaluation tool under its own class name: the plug-in registers no description for it, the
// test module does, with a view of what it shows.

#include "probe/flow_probe.h"

#include <algorithm>

#include "DDImage/Iop.h"
#include "DDImage/Knobs.h"
#include "DDImage/Op.h"
#include "plugin/flow_evaluation_tool.h"

using namespace DD::Image;

namespace {

class FlowProbe : public FlowEvaluationTool, public cnprobe::FlowProbeI {
public:
    using FlowEvaluationTool::FlowEvaluationTool;

    std::vector<Record> records() const override {
        std::vector<Record> out;
        for (const FlowData& r : flowRecords()) {
            out.push_back({r.x0, r.y0, r.x1, r.y1, r.index0, r.index1, r.featureQuality, r.flowQuality, isDrawn(r)});
        }
        return out;
    }
    std::vector<std::array<float, 4>> importedFlow() const override {
        std::vector<std::array<float, 4>> out;
        for (const auto& pair : FlowEvaluationTool::importedFlow()) {
            out.push_back({pair.first.x, pair.first.y, pair.second.x, pair.second.y});
        }
        return out;
    }
    unsigned long long cacheKey(double t) const override { return FlowEvaluationTool::cacheKey(t).value(); }
};

// An image with forward motion channels: u and v grow with x and y ("u" + x * "du", "v" + y * "dv"),
// over a format of "width" x "height"; colour and alpha black.
class MotionProbe : public Iop {
public:
    explicit MotionProbe(Node* node) : Iop(node) {}
    const char* Class() const override { return "CnMotionProbe"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void knobs(Knob_Callback f) override {
        Float_knob(f, &m_u, "u");
        Float_knob(f, &m_v, "v");
        Float_knob(f, &m_du, "du");
        Float_knob(f, &m_dv, "dv");
        Int_knob(f, &m_width, "width");
        Int_knob(f, &m_height, "height");
        Bool_knob(f, &m_motion, "motion");
    }
    void engine(int y, int x, int r, ChannelSet channels, Row& row) override {
        for (int c = 1; c <= 4; ++c) {
            if (channels.contains(static_cast<Channel>(c)))
                std::fill_n(row.writable(static_cast<Channel>(c)) + x, r - x, 0.f);
        }
        if (channels.contains(Chan_U)) {
            for (int i = x; i < r; ++i) row.writable(Chan_U)[i] = m_u + float(i) * m_du;
        }
        if (channels.contains(Chan_V)) std::fill_n(row.writable(Chan_V) + x, r - x, m_v + float(y) * m_dv);
    }

protected:
    void _validate(bool) override {
        m_info.format = m_info.fullSizeFormat = Format(m_width, m_height);
        m_info.box = Box(0, 0, m_width, m_height);
        m_info.channels = m_motion
                              ? ChannelSet(Mask_RGBA.value() | ChannelSet(Chan_U).value() | ChannelSet(Chan_V).value())
                              : Mask_RGBA;
    }

private:
    float m_u = 0, m_v = 0, m_du = 0, m_dv = 0;
    int m_width = 32, m_height = 24;
    bool m_motion = true;
};

Op* makeMotionProbe(Node* node) { return new MotionProbe(node); }
const Op::Description MOTION_PROBE_DESCRIPTION("CnMotionProbe", &makeMotionProbe);

Op* makeFlowProbe(Node* node) { return new FlowProbe(node); }
const Op::Description FLOW_TOOL_DESCRIPTION("FlowEvaluationTool", &makeFlowProbe);

}  // namespace

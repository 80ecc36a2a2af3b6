#include "hostsim/nodes/builtin_nodes.h"

#include "DDImage/Knobs.h"
#include "DDImage/Op.h"
#include "DDImage/Table_KnobI.h"
#include "kit/knob_data.h"
#include "kit/node.h"

namespace hostsim {
namespace nodes {

using namespace DD::Image;

namespace {

// Knobs of a placed object: translate, rotate in degrees, scaling.
class TransformOp : public Op {
public:
    TransformOp(Node* node, const char* className, int inputs) : Op(node), m_class(className), m_inputs(inputs) {}
    const char* Class() const override { return m_class; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return m_inputs; }
    void knobs(Knob_Callback f) override {
        XYZ_knob(f, m_translate, "translate");
        XYZ_knob(f, m_rotate, "rotate");
        f(XYZ_KNOB, FLOAT_STORE, m_scaling, "scaling");
        more(f);
    }

protected:
    virtual void more(Knob_Callback) {}

private:
    const char* m_class;
    int m_inputs;
    float m_translate[3] = {0, 0, 0};
    float m_rotate[3] = {0, 0, 0};
    float m_scaling[3] = {1, 1, 1};
};

class CameraOp : public TransformOp {
public:
    explicit CameraOp(Node* node) : TransformOp(node, "Camera", 0) {}

protected:
    void more(Knob_Callback f) override {
        Float_knob(f, &m_focal, "focal", "focal length");
        Float_knob(f, &m_haperture, "haperture", "horiz aperture");
        Float_knob(f, &m_near, "near");
        Float_knob(f, &m_far, "far");
    }

private:
    float m_focal = 50, m_haperture = 24.576f, m_near = 0.1f, m_far = 10000;
};

class TransformGeoOp : public TransformOp {
public:
    explicit TransformGeoOp(Node* node) : TransformOp(node, "TransformGeo", 1) {}

protected:
    void more(Knob_Callback f) override {
        Array_knob(f, m_matrix, 16, "matrix");  // column by column, applied after T * R * S
    }

private:
    float m_matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
};

class TrackerOp : public Op {
public:
    explicit TrackerOp(Node* node) : Op(node) {}
    const char* Class() const override { return "Tracker"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 1; }
    void knobs(Knob_Callback f) override {
        Knob* k = Table_knob(f, "tracks");
        if (f.makeKnobs()) {
            Table_KnobI* t = k->tableKnob();
            t->addStringColumn("name", "name", true, 100);
            t->addColumn("enable", "e", Table_KnobI::FlagColumn, true, 20);
            t->addColumn("track_x", "x", Table_KnobI::AnimatedColumn, true, 80);
            t->addColumn("track_y", "y", Table_KnobI::AnimatedColumn, true, 80);
        }
    }
};

template <class T>
Op* build(Node* node) {
    return new T(node);
}

Vector3 triple(const Knob* k, double t, float fallback) {
    if (!k || k->channels() < 3) return {fallback, fallback, fallback};
    return {static_cast<float>(k->get_value_at(t, 0)), static_cast<float>(k->get_value_at(t, 1)),
            static_cast<float>(k->get_value_at(t, 2))};
}

double valueAt(const Node& node, const char* knob, double t, double fallback) {
    const Knob* k = node.findKnob(knob);
    return k ? k->get_value_at(t, 0) : fallback;
}

}  // namespace

void registerBuiltinNodes() {
    static const Op::Description camera("Camera", build<CameraOp>);
    static const Op::Description axis("Axis", [](Node* n) -> Op* { return new TransformOp(n, "Axis", 1); });
    static const Op::Description transformGeo("TransformGeo", build<TransformGeoOp>);
    static const Op::Description tracker("Tracker", build<TrackerOp>);
}

Matrix4 transformAt(const Node& node, double t) {
    const Knob* translate = node.findKnob("translate");
    if (!translate) return Matrix4();
    Matrix4 m = kit::composeTRS(triple(translate, t, 0), triple(node.findKnob("rotate"), t, 0),
                                triple(node.findKnob("scaling"), t, 1));
    if (const Knob* extra = node.findKnob("matrix"); extra && extra->channels() == 16) {
        Matrix4 e;
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) e[c][r] = static_cast<float>(extra->get_value_at(t, c * 4 + r));
        m = m * e;
    }
    return m;
}

double cameraFocalAt(const Node& node, double t) { return valueAt(node, "focal", t, 50); }
double cameraApertureAt(const Node& node, double t) { return valueAt(node, "haperture", t, 24.576); }

std::vector<Track> trackerTracks(const Node& node) {
    std::vector<Track> out;
    Knob* k = node.findKnob("tracks");
    Table_KnobI* t = k ? k->tableKnob() : nullptr;
    if (!t) return out;
    for (int r = 0; r < t->getRowCount(); ++r) {
        Track track;
        track.name = t->getCellString(r, 0);
        track.enabled = t->getCellBool(r, 1);
        for (int key = 0; key < t->getKeyCount(r, 2); ++key) {
            const double f = t->getKeyTime(r, 2, key);
            track.positions[f] = {t->getValueAt(r, 2, f), t->getValueAt(r, 3, f)};
        }
        out.push_back(std::move(track));
    }
    return out;
}

void addTrack(Node& node, const Track& track) {
    Knob* k = node.findKnob("tracks");
    Table_KnobI* t = k ? k->tableKnob() : nullptr;
    if (!t) return;
    const int r = t->addRow();
    t->setCellString(r, 0, track.name);
    t->setCellBool(r, 1, track.enabled);
    for (const auto& p : track.positions) {
        t->setValueAt(r, 2, p.first, p.second.first);
        t->setValueAt(r, 3, p.first, p.second.second);
    }
}

}  // namespace nodes
}  // namespace hostsim

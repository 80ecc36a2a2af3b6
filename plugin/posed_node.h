#pragma once

// The host wiring the posed nodes (the pin node, the head builder and the two trackers) share: their
// inputs, answered from one table; what they show in the viewer; their warnings; the active-node
// watch; their key-value storage knob. A change to how these nodes meet the host is one edit here.
// Only node sources include this.

#include <algorithm>
#include <stdexcept>
#include <string>

#include <boost/any.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "DDImage/CameraOp.h"
#include "DDImage/Iop.h"
#include "DDImage/Op.h"
#include "plugin/cn/active_node_watcher.h"
#include "plugin/cn/convertible_to_iop_impl.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/key_value_storage_knob.h"
#include "plugin/cn/warnings_manager.h"
#include "plugin/node_adapters.h"

namespace posed_node {

// What an input takes, what stands there while nothing is connected, and whether it is drawn.
enum class InputKind {
    Plate,     // an image; the host's default image
    Mask,      // the optional image; the host's default image
    Texture,   // an image; nothing (the face model's default texture is drawn)
    Camera,    // a camera; the host's default camera
    Geometry,  // geometry as the host's geometry operator takes it; undrawn, the posed output is drawn
    Head,      // a head the head builder made, as the node tests it; nothing; undrawn
};

struct Input {
    int number;
    const char* label;
    InputKind kind;
};

// A posed node over the host operator HostOp (a geometry modifier or source). Node derives from it
// and holds the components under the names node_adapters expects. The input table lists every
// input by number from 0 and outlives the node; the plate adapter feeds the host's conversion of the
// node to an image.
template <class Node, class HostOp>
class PosedNode : public HostOp, public ConvertibleToIopImpl {
public:
    template <std::size_t N>
    PosedNode(DD::Image::Node* node, const Input (&inputs)[N], const char* storageKnobName,
              const boost::shared_ptr<ImageInputI>& plate)
        : HostOp(node),
          ConvertibleToIopImpl(plate),
          m_watcher(*this),
          m_warnings(WarningsManager::getWarningsManagerForNode(*this)),
          m_inputs(inputs),
          m_inputCount(static_cast<int>(N)),
          m_storageKnobName(storageKnobName) {}

    int minimum_inputs() const override { return m_inputCount; }
    int maximum_inputs() const override { return m_inputCount; }
    int optional_input() const override {
        const Input* mask =
            std::find_if(m_inputs, m_inputs + m_inputCount, [](const Input& in) { return in.kind == InputKind::Mask; });
        return mask != m_inputs + m_inputCount ? mask->number : HostOp::optional_input();
    }
    const char* input_label(int input, char* buffer) const override {
        const Input* in = find(input);
        return in ? in->label : HostOp::input_label(input, buffer);
    }
    bool test_input(int input, DD::Image::Op* op) const override {
        const Input* in = find(input);
        if (!in) return HostOp::test_input(input, op);
        switch (in->kind) {
            case InputKind::Plate:
            case InputKind::Mask:
            case InputKind::Texture:
                return dynamic_cast<DD::Image::Iop*>(op) != nullptr;
            case InputKind::Camera:
                return dynamic_cast<DD::Image::CameraOp*>(op) != nullptr;
            case InputKind::Head:
                return testHeadInput(op);
            case InputKind::Geometry:
                break;
        }
        return HostOp::test_input(input, op);
    }
    DD::Image::Op* default_input(int input) const override {
        const Input* in = find(input);
        if (!in) return HostOp::default_input(input);
        switch (in->kind) {
            case InputKind::Plate:
            case InputKind::Mask:
                return DD::Image::Iop::default_input(this->outputContext());
            case InputKind::Camera:
                return DD::Image::CameraOp::default_camera();
            case InputKind::Texture:
            case InputKind::Head:
                return nullptr;
            case InputKind::Geometry:
                break;
        }
        return HostOp::default_input(input);
    }
    void add_input_handle(int input, DD::Image::ViewerContext* context) override {
        const Input* in = find(input);
        if (in && (in->kind == InputKind::Geometry || in->kind == InputKind::Head)) return;
        HostOp::add_input_handle(input, context);
    }
    int getViewableModes() const override { return cn::compat::VIEWABLE_2D_AND_3D; }
    int doAnyHandles(DD::Image::ViewerContext*) override { return cn::compat::HANDLES_EVERYWHERE; }

    WarningsManager& warningsManager() override { return *m_warnings; }

    // Input n at the node's own frame, and the plate's format (a fallback while it gives none).
    DD::Image::Op* getInput(int n) const { return this->input(n); }
    const DD::Image::Format& imageFormat() const { return node_adapters::plateFormat(static_cast<const Node&>(*this)); }

    // Values kept with the node outside the script; a missing key gets factory()'s value first. The
    // node's operators at other frames share the knob without making it, so one found missing is
    // looked up by name.
    boost::any& getStored(const std::string& key, const boost::function0<boost::any>& factory) {
        if (!m_keyValueStorage)
            m_keyValueStorage = dynamic_cast<cn::KeyValueStorageKnob*>(this->knob(m_storageKnobName));
        if (!m_keyValueStorage) throw std::logic_error("the node's key-value storage is used before its knobs exist");
        if (!m_keyValueStorage->contains(key)) {
            boost::any value = factory();
            m_keyValueStorage->set(key, value);
        }
        return m_keyValueStorage->get(key);
    }

    cn::ActiveNodeWatcher m_watcher;
    boost::shared_ptr<WarningsManager> m_warnings;

protected:
    // The hidden key-value storage knob, made first among the node's own knobs.
    void storageKnob(DD::Image::Knob_Callback f) {
        auto* storage = cn::compat::makeCustomKnob<cn::KeyValueStorageKnob>(f, m_storageKnobName);
        if (cn::compat::makingKnobs(f) && storage) m_keyValueStorage = storage;
    }
    // Whether op may stand at a head input; only a node with one answers.
    virtual bool testHeadInput(DD::Image::Op*) const { return false; }

private:
    const Input* find(int input) const {
        const Input* in =
            std::find_if(m_inputs, m_inputs + m_inputCount, [input](const Input& i) { return i.number == input; });
        return in != m_inputs + m_inputCount ? in : nullptr;
    }

    const Input* m_inputs;
    int m_inputCount;
    const char* m_storageKnobName;
    cn::KeyValueStorageKnob* m_keyValueStorage = nullptr;
};

}  // namespace posed_node

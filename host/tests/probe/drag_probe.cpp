// A pin the user drags in the viewer, and a key that counts its presses: gestures whose results
// land in knobs, so that a replay shows them in the saved script and undoes them.

#include "DDImage/Knobs.h"
#include "DDImage/Op.h"
#include "DDImage/ViewerContext.h"
#include "DDImage/gl.h"

using namespace DD::Image;

namespace {

class PinKnob : public Knob {
public:
    PinKnob(Knob_Closure* f, const char* name) : Knob(f, name) {}
    const char* Class() const override { return "PinKnob"; }
    bool build_handle(ViewerContext*) override { return true; }
    void draw_handle(ViewerContext* ctx) override {
        Knob* pin = knob("pin");
        glPushAttrib(GL_CURRENT_BIT | GL_POINT_BIT);
        glColor4f(1, 1, 0, 1);
        glPointSize(5);
        make_handle(ctx, POINT_HANDLE, &PinKnob::pinCallback, 0, static_cast<float>(pin->get_value(0)),
                    static_cast<float>(pin->get_value(1)), 0);
        glPopAttrib();
        begin_handle(ctx, KEYBOARD_HANDLE, &PinKnob::keyCallback, 0);
        end_handle(ctx);
    }

    // The push opens the gesture's undo step; drag and release move the pin within it.
    static bool pinCallback(ViewerContext* ctx, Knob* knob, int) {
        Knob* pin = knob->knob("pin");
        if (ctx->event() == PUSH) pin->new_undo("move pin");
        if (ctx->event() != PUSH && ctx->event() != DRAG && ctx->event() != RELEASE) return false;
        if (ctx->event() != PUSH) {
            pin->set_value(ctx->x(), 0);
            pin->set_value(ctx->y(), 1);
        }
        return true;
    }

    static bool keyCallback(ViewerContext* ctx, Knob* knob, int) {
        if (ctx->event() != KEY || ctx->key_ != 'v') return false;
        Knob* presses = knob->knob("v_presses");
        presses->new_undo("press v");
        presses->set_value(presses->get_value() + 1);
        return true;
    }
};

class DragProbe : public Op {
public:
    explicit DragProbe(Node* node) : Op(node) {}
    const char* Class() const override { return "DragProbe"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void knobs(Knob_Callback f) override {
        XY_knob(f, m_pin, "pin");
        Int_knob(f, &m_presses, "v_presses");
        CustomKnob<PinKnob>(f, "pin_handle");
    }
    int doAnyHandles(ViewerContext*) override { return 3; }
    void build_handles(ViewerContext* ctx) override { build_knob_handles(ctx); }

private:
    float m_pin[2] = {100, 50};
    int m_presses = 0;
};

Op* buildDragProbe(Node* node) { return new DragProbe(node); }
const Op::Description dragProbe("DragProbe", buildDragProbe);

}  // namespace

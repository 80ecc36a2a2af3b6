// A viewer probe: draws a known green triangle over the image, a point handle, a viewer-wide and
// a keyboard handle, and text; records every event its handles get.

#include <stdexcept>

#include "DDImage/Knobs.h"
#include "DDImage/Op.h"
#include "DDImage/ViewerContext.h"
#include "DDImage/gl.h"
#include "probe/viewer_probe.h"

using namespace DD::Image;

namespace {

// Declared ahead of HandleKnob, whose callbacks cast their knob's op to it; the members are used
// only in definitions placed after the full class.
class ViewerProbe;

// build_handle returns true, so the host asks this knob to draw its handles. Its three handles all
// report through record.
class HandleKnob : public Knob {
public:
    HandleKnob(Knob_Closure* f, const char* name) : Knob(f, name) {}
    const char* Class() const override { return "HandleKnob"; }
    bool build_handle(ViewerContext*) override { return true; }
    void draw_handle(ViewerContext* ctx) override;

    // The point handle records every event it gets and takes it.
    static bool pointCallback(ViewerContext* ctx, Knob* knob, int index) {
        return record(ctx, knob, "point", index, true);
    }
    static bool viewerCallback(ViewerContext* ctx, Knob* knob, int index);
    // 'v' is taken; 'u' is taken and asks the host for an update, as a node moving its input to
    // another frame does.
    static bool keyCallback(ViewerContext* ctx, Knob* knob, int index);

private:
    // Appends one ViewerEventRecord and returns answer as the callback's result. When the knob's
    // op is not a ViewerProbe, it records nothing and returns false, so the event is not taken.
    static bool record(ViewerContext* ctx, Knob* knob, const char* kind, int index, bool answer);
};

// An op with no inputs that draws into the viewer and exposes its recorded state through
// ViewerProbeI for the tests.
class ViewerProbe : public Op, public probe::ViewerProbeI {
public:
    explicit ViewerProbe(Node* node) : Op(node) {}
    const char* Class() const override { return "ViewerProbe"; }
    probe::ViewerProbeState& viewerState() override { return m_state; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }

    // These knobs are the test's controls: handle_x/handle_y place the point handle, viewer_takes
    // sets the viewer handle's answer, and broken, triangle and throws steer draw.
    void knobs(Knob_Callback f) override {
        Float_knob(f, &handleX, "handle_x");
        Float_knob(f, &handleY, "handle_y");
        Bool_knob(f, &viewerTakes, "viewer_takes");
        Bool_knob(f, &broken, "broken");
        Bool_knob(f, &triangle, "triangle");
        Bool_knob(f, &throws, "throws");
        CustomKnob<HandleKnob>(f, "handles");
    }
    int doAnyHandles(ViewerContext*) override { return 3; }
    // Each pass is counted, then the knobs build their handles, then drawCaller is registered with
    // this op as its data pointer.
    void build_handles(ViewerContext* ctx) override {
        ++m_state.buildPasses;
        build_knob_handles(ctx);
        ctx->add_draw_handle(&ViewerProbe::drawCaller, this, node(), 16);
    }

    static void drawCaller(void* self, ViewerContext* ctx) { static_cast<ViewerProbe*>(self)->draw(ctx); }

    void draw(ViewerContext* ctx) {
        // Events other than DRAW_LINES return before they are recorded, so drawEvents only ever
        // holds DRAW_LINES.
        if (ctx->event() != DRAW_LINES) return;
        m_state.drawEvents.push_back(ctx->event());
        // With broken or throws set, draw leaves the matrix stack and line width changed; the
        // runner's broken-drawing test expects that to be reported.
        if (broken || throws) {
            glPushMatrix();  // never popped
            glLineWidth(4);
        }
        if (throws) throw std::runtime_error("probe failure");
        if (!triangle) return;
        // Pushing the current colour keeps the green and orange from outliving the call. The
        // corners are in image coordinates, so image point (60,60) lies inside the triangle.
        glPushAttrib(GL_CURRENT_BIT);
        glColor4f(0, 1, 0, 1);
        glBegin(GL_TRIANGLES);
        glVertex3f(40, 40, 0);
        glVertex3f(140, 40, 0);
        glVertex3f(40, 140, 0);
        glEnd();
        glColor4f(1, 0.5f, 0, 1);
        gl_text("probe", 200, 100, 0);
        glPopAttrib();
    }

    // Public so HandleKnob can read them. A new probe draws the triangle and neither fails nor
    // throws.
    float handleX = 100, handleY = 200;
    bool viewerTakes = false;
    bool broken = false;
    bool triangle = true;
    bool throws = false;

private:
    probe::ViewerProbeState m_state;
};

void HandleKnob::draw_handle(ViewerContext* ctx) {
    auto* probe = dynamic_cast<ViewerProbe*>(op());
    if (!probe) return;
    // Colour and point size are pushed with their attribute bits, so only the point handle uses
    // them.
    glPushAttrib(GL_CURRENT_BIT | GL_POINT_BIT);
    glColor4f(1, 0, 0, 1);
    glPointSize(5);
    // The position is read on every draw, so editing handle_x/handle_y moves the point.
    make_handle(ctx, POINT_HANDLE, &HandleKnob::pointCallback, 0, probe->handleX, probe->handleY, 0);
    glPopAttrib();
    // The viewer and keyboard handles draw nothing; they exist only to receive events.
    begin_handle(ctx, VIEWER_HANDLE, &HandleKnob::viewerCallback, -2, 0, 0, 0, 0);
    end_handle(ctx);
    begin_handle(ctx, KEYBOARD_HANDLE, &HandleKnob::keyCallback, 0);
    end_handle(ctx);
}

bool HandleKnob::viewerCallback(ViewerContext* ctx, Knob* knob, int index) {
    auto* probe = dynamic_cast<ViewerProbe*>(knob->op());
    return record(ctx, knob, "viewer", index, probe && probe->viewerTakes);
}

bool HandleKnob::keyCallback(ViewerContext* ctx, Knob* knob, int index) {
    // Only a KEY event for 'u' is an update; every event is recorded, but only the keys 'v' and
    // 'u' are taken.
    const bool update = ctx->event() == KEY && ctx->key_ == 'u';
    // For 'u', the op is sent again to its own output context, second argument true, before the
    // event is recorded.
    if (update && knob->op()) knob->op()->gotoContext(knob->op()->outputContext(), true);
    return record(ctx, knob, "key", index, ctx->event() == KEY && (ctx->key_ == 'v' || update));
}

bool HandleKnob::record(ViewerContext* ctx, Knob* knob, const char* kind, int index, bool answer) {
    auto* probe = dynamic_cast<ViewerProbe*>(knob->op());
    if (!probe) return false;
    probe->viewerState().events.push_back(
        {kind, index, ctx->event(), ctx->button(), ctx->key_, ctx->state_, ctx->x(), ctx->y()});
    return answer;
}

// Registers the class name ViewerProbe during static initialisation, so a script block of that
// class builds this op once the module is loaded.
Op* buildViewerProbe(Node* node) { return new ViewerProbe(node); }
const Op::Description viewerProbe("ViewerProbe", buildViewerProbe);

}  // namespace

#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "DDImage/Knob.h"
#include "plugin/cn/undo.h"
#include "plugin/tm/general_pins_storage_i.h"
#include "plugin/tm/projector.h"
#include "plugin/tm/tackmark_i.h"
#include "utils/drawing_disabler.h"

namespace DD {
namespace Image {
class ViewerContext;
}  // namespace Image
}  // namespace DD

namespace rg {
class Geo;
}

namespace tmk {

// One pin gesture (a drag from press to release, an add or a removal) and the undo group that
// makes it one host undo step.
class PinInteractionContext {
public:
    // Ctrl-only drags move the pin this many times slower than the mouse.
    static constexpr float FINE_MOVEMENT_DIVISOR = 3.333f;

    void start(const std::vector<TackmarkI::Transform>& transformations, const glm::vec2& position, float focalLength,
               int pin);
    void stop();
    glm::vec2 getPinPos(const glm::vec2& mouse, bool fine) const;

    bool active() const { return m_active; }
    int pin() const { return m_pin; }
    float initialFocalLength() const { return m_focalLength; }
    const std::vector<TackmarkI::Transform>& initialTransformations() const { return m_transformations; }
    // Null while no gesture is open.
    cn::Undo* undo() const { return m_undo.get(); }

private:
    bool m_active = false;
    std::vector<TackmarkI::Transform> m_transformations;
    glm::vec2 m_start{0.0f};
    int m_pin = -1;
    std::unique_ptr<cn::Undo> m_undo;
    float m_focalLength = 0.0f;
};

// The base of every pin knob ("controls"): draws the pins, their residuals and handles in the 2D
// viewer, adds a pin where the user clicks on the model, drags pins with a re-solve per drag step,
// removes a pin on a right click, pins and unpins a frame's pins, and re-solves the other keyed
// frames when the constant focal length changes. The derived knob gives the pin storage and the solve.
class TackmarkKnobBase : public DD::Image::Knob {
public:
    TackmarkKnobBase(DD::Image::Knob_Closure* closure, TackmarkI& tool, const char* name, bool pinUnpin);
    ~TackmarkKnobBase() override;

    const char* Class() const override { return "TackmarkKnobBase"; }
    bool not_default() const override { return true; }
    // The knob holds no value of its own: the pins are in the storage knob.
    bool to_script(std::ostream&, const DD::Image::OutputContext*, bool) const override { return true; }
    bool from_script(const char*) override { return true; }
    bool build_handle(DD::Image::ViewerContext* context) override;
    void draw_handle(DD::Image::ViewerContext* context) override;

    virtual void knobs(DD::Image::Knob_Closure& f);
    virtual bool knob_changed(DD::Image::Knob* knob);
    virtual void processColorSetupKnobs(DD::Image::Knob_Closure& f);
    virtual void onCameraFocalLengthModeChanged() = 0;
    virtual void removePins();
    virtual bool doTransformationRecalculationOnFlChange() const;
    virtual bool doTransformationRecalculationOnRemovePin() const;
    virtual void startInteractionWithPin(int pin, const glm::vec2& position, bool isNew);
    virtual void updateKnobs(double time, const Projector& projector) = 0;
    virtual void drawAllPins(DD::Image::ViewerContext* context);
    virtual GeneralPinsStorageI& pointTable() = 0;
    virtual bool doSpringPinsBack() const = 0;

    void removeKeysAt(double time, cn::Undo& undo);
    cn::DrawingDisabler disablePinsDrawing() { return cn::DrawingDisabler(m_drawingDisabled); }
    const rg::Geo& transformedGeoAt(double time) const;
    cn::scene::Mvp get2dModeMvp(double time) const;
    cn::scene::Mvp get3dModeMvp(double time, const DD::Image::ViewerContext& context) const;
    bool approveHandler(const glm::vec2& position, const cn::scene::Mvp& mvp, rg::SurfacePoint& surfacePoint);
    void onCameraFocalLengthChanged(bool includeCurrentFrame, bool useAllKeyFrames);
    void recalcTransformationsWithPrevImagePoints(float previousFocal, float newFocal, bool includeCurrentFrame,
                                                  bool useAllKeyFrames);

    const PinInteractionContext& interaction() const { return m_interaction; }
    TackmarkI& tool() const { return m_tool; }
    double currentTime() const;
    static int frameOf(double time) { return static_cast<int>(time); }

protected:
    PinInteractionContext& interactionContext() { return m_interaction; }

private:
    static bool handlerCaller(DD::Image::ViewerContext* context, DD::Image::Knob* knob, int index);
    static bool fieldCaller(DD::Image::ViewerContext* context, DD::Image::Knob* knob, int index);
    // Runs a gesture step; an error ends the gesture and goes to the host's alert box.
    bool guarded(const char* what, const std::function<bool()>& step);

    bool handlerCallback(DD::Image::ViewerContext* context, int pin);
    bool fieldCallback(DD::Image::ViewerContext* context);
    bool handlerLMBCallback(DD::Image::ViewerContext* context, int pin);
    void changeHandler(int pin, const Projector& projector, const glm::vec2& mouse, bool fine);
    void finishInteractionWithPin();
    void drawResidualAndPin(DD::Image::ViewerContext* context, const cn::scene::Mvp& mvp, const glm::mat4& common,
                            const glm::mat4& viewport, const glm::vec3* objectPoint, const glm::vec2& imagePosition,
                            glm::vec4 colour, int pin);

    TackmarkI& m_tool;
    glm::vec4 m_pinsColor{1.0f, 0.0f, 0.0f, 1.0f};
    glm::vec4 m_residualsColor{0.0f, 1.0f, 1.0f, 0.5f};
    glm::vec4 m_unpinnedPinsColor{1.0f, 1.0f, 0.0f, 1.0f};
    unsigned long m_drawingDisabled = 0;
    PinInteractionContext m_interaction;
    bool m_dragStepOpen = true;
    bool m_pinUnpin;
};

// The six flags of the global transform (rx, ry, rz, tx, ty, tz) of a node's fixed degrees of freedom.
std::vector<bool> globalFixedDoF(const std::vector<bool>& fixed);

namespace detail {

// Projects through the node's camera and the pin knob's posed geometry, whatever the viewer.
class TMProjector : public Projector {
public:
    TMProjector(const TackmarkKnobBase& knob, const DD::Image::ViewerContext* context)
        : m_knob(knob), m_context(context) {}

    bool getSurfacePoint(double t, const rg::SurfacePoint& surfacePoint, glm::vec3& position) const override;
    cn::scene::Mvp getMvp(double t) const override { return m_knob.get2dModeMvp(t); }

private:
    const TackmarkKnobBase& m_knob;
    const DD::Image::ViewerContext* m_context;
};

}  // namespace detail

}  // namespace tmk

#pragma once

#include <optional>

#include <boost/shared_ptr.hpp>
#include <opencv2/core/mat.hpp>

#include "DDImage/Hash.h"
#include "plugin/masks_i.h"
#include "utils/drawing_disabler.h"

namespace DD {
namespace Image {
class Format;
class Iop;
class Knob;
class Knob_Closure;
}  // namespace Image
}  // namespace DD

namespace rg {
class FaceIdSet;
}  // namespace rg

namespace ot::mask3d {
class Mask3DKnob;
}  // namespace ot::mask3d

// What must not drive the track: a 2D matte (the alpha of the plate or of the mask input, optionally
// inverted) and the faces of the model painted with the surface-mask brush. The component hands the
// alpha and the inverted flag to its consumers as loaded; they exclude the pixels with non-zero
// alpha, or with zero alpha when inverted.
class Masks {
public:
    // The 2D mask's sources, in menu order.
    enum Mode { NONE = 0, SOURCE_ALPHA = 1, SOURCE_ALPHA_INVERTED = 2, MASK_ALPHA = 3, MASK_ALPHA_INVERTED = 4 };

    static const char* const FORMAT_MISMATCH_KEY;
    static const char* const FORMAT_MISMATCH_TEXT;
    static constexpr unsigned long FORMAT_MISMATCH_TIMEOUT = 18000;

    explicit Masks(const boost::shared_ptr<MasksI>& node);
    ~Masks();
    Masks(const Masks&) = delete;
    Masks& operator=(const Masks&) = delete;

    void process2dMaskKnobs(DD::Image::Knob_Closure& f);
    // The surface mask knob "mask3d" and its brush controls, for the viewer toolbar.
    void process3dMaskKnobs(DD::Image::Knob_Closure& f);
    // After the toolbar: the colour of painted faces.
    void processColorsSetupKnobs(DD::Image::Knob_Closure& f);
    bool knob_changed(DD::Image::Knob* knob);

    // The painted faces, or none while the user ignores them.
    const rg::FaceIdSet& getIgnorableFaceIds() const;
    // While the guard lives the surface mask is neither drawn nor painted.
    cn::DrawingDisabler disable3dMaskDrawing();

    // The 2D mask at frame t, moving the node there first when it is elsewhere. False (inverted
    // untouched) when there is no mask, nothing connected, a format mismatch or an abort.
    bool load2dMask(cv::Mat_<float>& alpha, bool& inverted, double t);
    // At the node's current context.
    bool load2dMask(cv::Mat_<float>& alpha, bool& inverted);
    // At frame t without moving the node.
    bool load2dMaskAt(double t, cv::Mat_<float>& alpha, bool& inverted);
    // Changes whenever the 2D mask at t does; all bits set when there is none.
    DD::Image::Hash hashMask2dAt(double t) const;

    DD::Image::Iop* mask() const;
    DD::Image::Iop* maskAt(double t) const;

    int mode() const { return m_mode; }
    MasksI& node() const { return *m_node; }
    ot::mask3d::Mask3DKnob* surfaceMaskKnob() const { return m_knob; }
    bool pinsHidden() const { return m_pinsGuard.has_value(); }

private:
    bool loadMaskAlphaFromIop(DD::Image::Iop* iop, const DD::Image::Format& format, cv::Mat_<float>& alpha);

    boost::shared_ptr<MasksI> m_node;
    std::optional<cn::DrawingDisabler> m_pinsGuard;
    int m_mode = NONE;
    ot::mask3d::Mask3DKnob* m_knob = nullptr;
};

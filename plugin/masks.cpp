/*
 * Turns the node's mask settings into what the tracker may not use. The mode knob picks the 2D
 * matte's source: either the plate's alpha, read through the node, or the mask input's alpha, read
 * by loadMaskAlphaFromIop after a format check. hashMask2dAt derives a cache key from that same
 * choice. The surface mask knob, made by process3dMaskKnobs, supplies the painted faces and the
 * brush state. While the brush is on, knob_changed holds a drawing guard that hides the node's
 * pins.
 */
#include "plugin/masks.h"

#include <cstdint>

#include "DDImage/Format.h"
#include "DDImage/Iop.h"
#include "DDImage/Knob.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/image_loading.h"
#include "plugin/ot/mask3d/mask3d_knob.h"
#include "plugin/ui_strings.h"
#include "rigged_geo/geo.h"

const char* const Masks::FORMAT_MISMATCH_KEY = "MASK2D_FORMAT_MISMATCH";
const char* const Masks::FORMAT_MISMATCH_TEXT = "2D mask format is not equal to frame format";

namespace {

// The key for "no mask": all 64 bits set. hashMask2dAt returns it for NONE and for a mask-input
// mode whose mask operator is null.
const DD::Image::Hash NO_MASK_HASH(~std::uint64_t(0));

// Every channel of the mask weighs the same: only alpha is asked for.
float calcMaskCoef(DD::Image::Channel) { return 1.0f; }

// Modes 3 and 4 read the mask input, modes 2 and 4 are inverted, and modes 1 to 4 all load a mask.
// For example, MASK_ALPHA_INVERTED (4) passes all three tests, while NONE (0) passes none.
bool usesMaskInput(int mode) { return mode == Masks::MASK_ALPHA || mode == Masks::MASK_ALPHA_INVERTED; }
bool isInverted(int mode) { return mode == Masks::SOURCE_ALPHA_INVERTED || mode == Masks::MASK_ALPHA_INVERTED; }
bool isMaskMode(int mode) { return mode >= Masks::SOURCE_ALPHA && mode <= Masks::MASK_ALPHA_INVERTED; }

}  // namespace

Masks::Masks(const boost::shared_ptr<MasksI>& node) : m_node(node) {}

Masks::~Masks() = default;

void Masks::process2dMaskKnobs(DD::Image::Knob_Closure& f) {
    cn::compat::makeEnumerationKnob(f, &m_mode, ui_strings::MASK_ENUM, "ignore_mask", "mask");
    DD::Image::Tooltip(f, "Specify regions to exclude from tracking.");
    cn::compat::setKnobFlags(f, cn::compat::FLAG_NO_RERENDER);
}

void Masks::process3dMaskKnobs(DD::Image::Knob_Closure& f) {
    // m_knob stays null until this runs, which is why every other member checks it first.
    m_knob = ot::mask3d::Mask3DKnob::knobs(f, *this, "mask3d");
}

void Masks::processColorsSetupKnobs(DD::Image::Knob_Closure& f) {
    if (m_knob) m_knob->processColorSetupKnob(f);
}

bool Masks::knob_changed(DD::Image::Knob* knob) {
    if (!m_knob || !m_knob->knob_changed(knob)) return false;
    // The new guard is in place before the old one goes, so the pins never flash back in between.
    std::optional<cn::DrawingDisabler> guard;
    if (m_knob->isBrushEnabled()) guard.emplace(m_node->disablePinsDrawing());
    // After the swap, the previous guard sits in the local and is released on return. With the
    // brush off, m_pinsGuard ends empty and the pins draw again.
    std::swap(guard, m_pinsGuard);
    return true;
}

const rg::FaceIdSet& Masks::getIgnorableFaceIds() const {
    // A function-local static, so the returned reference stays valid when there is no knob.
    static const rg::FaceIdSet NONE_PAINTED;
    return m_knob ? m_knob->ignorableFaceIds() : NONE_PAINTED;
}

cn::DrawingDisabler Masks::disable3dMaskDrawing() {
    if (m_knob) return m_knob->disableDrawing();
    // Without a knob there is nothing to hide; the guard still has to count somewhere.
    static unsigned long noKnobCounter = 0;
    return cn::DrawingDisabler(noKnobCounter);
}

DD::Image::Iop* Masks::mask() const { return dynamic_cast<DD::Image::Iop*>(m_node->maskInput()); }

DD::Image::Iop* Masks::maskAt(double t) const { return dynamic_cast<DD::Image::Iop*>(m_node->maskInputAt(t)); }

bool Masks::load2dMask(cv::Mat_<float>& alpha, bool& inverted, double t) {
    if (!isMaskMode(m_mode)) return false;
    inverted = isInverted(m_mode);
    // Only a different frame moves the node, and gotoContext is asked not to update. The
    // two-argument overload then reads at that context.
    if (t != m_node->outputContext().frame()) {
        DD::Image::OutputContext context = m_node->outputContext();
        cn::compat::setContextFrame(context, t);
        m_node->gotoContext(context, false);
    }
    return load2dMask(alpha, inverted);
}

bool Masks::load2dMask(cv::Mat_<float>& alpha, bool& inverted) {
    if (!isMaskMode(m_mode)) return false;
    inverted = isInverted(m_mode);
    if (usesMaskInput(m_mode)) return loadMaskAlphaFromIop(mask(), m_node->imageFormat(), alpha);
    return m_node->loadBGAlpfa(alpha);
}

bool Masks::load2dMaskAt(double t, cv::Mat_<float>& alpha, bool& inverted) {
    if (!isMaskMode(m_mode)) return false;
    inverted = isInverted(m_mode);
    if (usesMaskInput(m_mode)) return loadMaskAlphaFromIop(maskAt(t), m_node->imageFormatAt(t), alpha);
    return m_node->loadBGAlpfaAt(t, alpha);
}

bool Masks::loadMaskAlphaFromIop(DD::Image::Iop* iop, const DD::Image::Format& format, cv::Mat_<float>& alpha) {
    // The host's default input stands for an unconnected one: nothing to load and nothing to warn about.
    if (!iop || iop == DD::Image::Iop::default_input(m_node->outputContext())) return false;
    // Validated so that its format is set before it is read.
    iop->validate(true);
    const DD::Image::Format& own = iop->format();
    // Only the box (x, y, r, t) is compared. A mismatch shows the warning for
    // FORMAT_MISMATCH_TIMEOUT and loads nothing; a match hides any earlier warning.
    if (own.x() != format.x() || own.y() != format.y() || own.r() != format.r() || own.t() != format.t()) {
        m_node->showWarning(FORMAT_MISMATCH_KEY, FORMAT_MISMATCH_TEXT, FORMAT_MISMATCH_TIMEOUT);
        return false;
    }
    m_node->hideWarning(FORMAT_MISMATCH_KEY);
    return cn::loadMat(iop, cn::compat::CHANNEL_ALPHA, &calcMaskCoef, alpha);
}

DD::Image::Hash Masks::hashMask2dAt(double t) const {
    if (m_mode == SOURCE_ALPHA || m_mode == SOURCE_ALPHA_INVERTED) {
        DD::Image::Hash hash = m_node->bgHashAt(t);
        // The inverted flag is appended, so flipping the inversion alone still changes the key.
        hash.append(isInverted(m_mode));
        return hash;
    }
    if (usesMaskInput(m_mode)) {
        DD::Image::Iop* iop = maskAt(t);
        if (!iop) return NO_MASK_HASH;
        DD::Image::Hash hash = iop->hash();
        hash.append(isInverted(m_mode));
        return hash;
    }
    return NO_MASK_HASH;
}

/*
 * Builds the tracker node's clip analysis section and runs the analysis. The section's knobs hold
 * the file name, the channels and a hidden frame range, and pressing the hidden run button reads
 * that range and hands the node's image input to the analysis library. PrecalcClient is the
 * callback object the library drives: it moves the node to each requested frame, returns a flipped
 * grey image, reports progress and records whether the run stopped. While the analysis runs, pin,
 * wireframe and mask drawing are switched off by guards that last until their block closes, and
 * afterwards the node goes back to the frame it showed before.
 */
#include "plugin/precalc_calculation.h"

#include <exception>

#include <opencv2/core.hpp>

#include "DDImage/Format.h"
#include "DDImage/Knob.h"
#include "DDImage/Knobs.h"
#include "DDImage/Op.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/scripts.h"
#include "plugin/ui_strings.h"
#include "precalc/loader.h"

namespace compat = cn::compat;

namespace {

// Loads only the file's info; any std::exception the loader throws becomes false, so callers can
// branch on the result without a try block.
bool analysisFileReads(const std::string& path) {
    try {
        ot::precalc::Loader(path).loadInfo();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// The node handle must not be null: every later method calls through it without a check.
PrecalcCalculation::PrecalcCalculation(boost::shared_ptr<PrecalcCalculationI> node)
    : m_node(std::move(node)), m_channels(DD::Image::ChannelSet(7u)) {}

// Each Tooltip and SetFlags call applies to the knob made just before it, so the order of calls
// here decides which knob gets which text and flags. The last three knobs are invisible;
// knob_changed answers the button by reading the two frame knobs.
void PrecalcCalculation::processAnalysisKnobs(DD::Image::Knob_Closure& f) {
    compat::makeTextKnob(f, "", "<b>Analyze Input</b>", "");
    compat::makeFileKnob(f, &m_fileName, "analysis_file_name", "analysis file");
    DD::Image::Tooltip(f,
                       "Specify analysis file name. The file name should have one of the next extensions: .precalc, "
                       ".pcalc, .precalculation. The extension will be generated  automatically for incorrect file "
                       "names.");
    DD::Image::SetFlags(f, compat::FLAG_NO_RERENDER);
    DD::Image::Spacer(f, 5);
    compat::makePyScriptKnob(f, scripts::analysis().c_str(), "analyse", "analyse");
    DD::Image::Tooltip(f,
                       "Analyze input and save the result to the analysis file. Correct analysis file is requred for "
                       "tracking. You should complete the analysis to obtain the correct file.");
    DD::Image::Button(f, "show_analysis_info", "show info");
    DD::Image::Tooltip(f, "show information about the analysis file");
    DD::Image::SetFlags(f, compat::FLAG_NO_RERENDER | compat::FLAG_ENDLINE);
    compat::makeInputChannelSetKnob(f, &m_channels, m_node->imageInputNumber(), "tracking_channels",
                                    "tracking channels");
    DD::Image::Tooltip(f, "Specify channels used for analysis.");
    DD::Image::SetFlags(f, compat::FLAG_NO_RERENDER | compat::FLAG_ENDLINE);
    compat::makeFloatKnob(f, &m_firstFrame, "_analysis_first_frame", nullptr);
    DD::Image::SetFlags(f, compat::FLAG_NO_RERENDER | compat::FLAG_INVISIBLE);
    compat::makeFloatKnob(f, &m_lastFrame, "_analysis_last_frame", nullptr);
    DD::Image::SetFlags(f, compat::FLAG_NO_RERENDER | compat::FLAG_INVISIBLE);
    DD::Image::Button(f, "_run_analysis", nullptr);
    DD::Image::SetFlags(f, compat::FLAG_NO_RERENDER | compat::FLAG_INVISIBLE);
}

bool PrecalcCalculation::knob_changed(DD::Image::Knob* knob) {
    // A null knob gets an empty name, which matches neither button, so the change is left to the
    // caller with false.
    const std::string name = knob ? knob->name() : std::string();
    if (name == "show_analysis_info") {
        showPrecalcInfo();
        return true;
    }
    if (name == "_run_analysis") {
        runAnalysis();
        return true;
    }
    return false;
}

// A file knob not yet given a value leaves the pointer null, which reads as the empty path.
std::string PrecalcCalculation::getAnalysisFilename() const { return m_fileName ? m_fileName : ""; }

ot::precalc::Info PrecalcCalculation::getPrecalcInfo() const {
    return ot::precalc::Loader(getAnalysisFilename()).loadInfo();
}

// A loading or formatting error becomes the message text instead of propagating, so the button
// always ends in an info message, naming the file either way.
void PrecalcCalculation::showPrecalcInfo() const {
    const std::string name = getAnalysisFilename();
    std::string message;
    try {
        message = ui_strings::precalcShowInfoMessage(name, ot::precalc::makeString(getPrecalcInfo()));
    } catch (const std::exception& e) {
        message = ui_strings::precalcShowInfoLoadingErrorMessage(name, e.what());
    }
    DD::Image::Op::message_f('i', "%s", message.c_str());
}

void PrecalcCalculation::runAnalysis() {
    // Nothing runs when no channel is chosen, when the hidden frame knobs cannot be found, or when
    // the range is reversed. Knob values are floats cut toward zero, so 12.7 and 20.2 analyse
    // frames 12 to 20, and 10 to 10 analyses a single frame.
    if (m_channels.empty()) return;
    DD::Image::Knob* firstFrameKnob = m_node->knob("_analysis_first_frame");
    DD::Image::Knob* lastFrameKnob = m_node->knob("_analysis_last_frame");
    if (!firstFrameKnob || !lastFrameKnob) return;
    const int first = static_cast<int>(compat::knobValue(*firstFrameKnob));
    const int last = static_cast<int>(compat::knobValue(*lastFrameKnob));
    if (first <= last) runPrecalc(first, last);
}

void PrecalcCalculation::runPrecalc(int first, int last) {
    DD::Image::Op* op = m_node->op();
    // The viewer frame is saved before any frame is loaded, so the node can return to it once the
    // client has stepped through the range.
    const double returnFrame = op->uiContext().frame();
    PrecalcClient client(*this, op->uiContext());
    // Resets the bar before the library reports its first fraction.
    op->progressFraction(0, 0);
    {
        const cn::DrawingDisabler pins = m_node->disablePinsDrawing();
        const cn::DrawingDisabler wireframe = m_node->disableWireframeDrawing();
        const cn::DrawingDisabler mask3d = m_node->disable3dMaskDrawing();
        const DD::Image::Box& box = m_node->imageFormat();
        // Size from the plate box edges: a box from 0 to 1920 by 0 to 1080 gives 1920 by 1080; a
        // negative difference is passed as zero.
        const int width = box.r() - box.x();
        const int height = box.t() - box.y();
        ot::precalc::calculate(getAnalysisFilename(), static_cast<unsigned long>(std::max(0, width)),
                               static_cast<unsigned long>(std::max(0, height)), first, last, client);
        if (client.stopped()) {
            // A stopped analysis leaves the file at the path as it was: a valid one is still there to track with.
            const char* alert = analysisFileReads(getAnalysisFilename())
                                    ? "Analysis stopped; the previous analysis file was kept."
                                    : "Analysis file is not valid because analysis has not been finished.";
            DD::Image::Op::message_f('!', "%s", alert);
        }
    }
    // The finished analysis closed the bar at its whole count; a stopped one stays where it stopped.
    op->gotoContext(compat::contextAtFrame(client.context(), returnFrame), false);
}

PrecalcCalculation::PrecalcClient::PrecalcClient(PrecalcCalculation& owner, const DD::Image::OutputContext& context)
    : m_owner(owner), m_context(context) {}

bool PrecalcCalculation::PrecalcClient::onProgress(double fraction, const std::string& text) {
    // Returning false asks the library to stop. A fraction below 1 is refused on cancel or abort;
    // at 1 or more the message and bar are still shown.
    DD::Image::Op* op = m_owner.m_node->op();
    // The whole count comes once the file is in place: a cancel then stops nothing.
    if (fraction < 1 && (op->cancelled() || op->aborted())) {
        m_stopped = true;
        return false;
    }
    op->progressMessage("%s", text.c_str());
    op->progressFraction(fraction, 0);
    return true;
}

bool PrecalcCalculation::PrecalcClient::stopRequested() {
    // The user's cancel only: an abort also comes from a frame that failed to read, which is a failure.
    DD::Image::Op* op = m_owner.m_node->op();
    // Only a cancel marks the run stopped; other aborts are left to the load and progress paths.
    if (!op->cancelled()) return false;
    m_stopped = true;
    return true;
}

bool PrecalcCalculation::PrecalcClient::loadImageAt(int frame, cv::Mat& image) {
    DD::Image::Op* op = m_owner.m_node->op();
    // Each requested frame replaces the stored context, so after the run context() holds the last
    // frame loaded, and runPrecalc builds its return context from it.
    m_context = compat::contextAtFrame(m_context, frame);
    op->gotoContext(m_context, false);
    cv::Mat_<unsigned char> grey;
    if (m_owner.m_node->loadBGGrayscaleEqualizedImage(grey, m_owner.m_channels)) {
        // The host's rows run bottom-up; the analysis takes the top row first.
        cv::flip(grey, image, 0);
        return true;
    }
    // A failed load marks the run stopped, so runPrecalc then checks and reports the file state;
    // the load failure itself is shown only when the user has not cancelled.
    m_stopped = true;
    if (!op->cancelled()) DD::Image::Op::message_f('!', "%s", "Failed to load input image");
    return false;
}

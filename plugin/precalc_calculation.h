#pragma once

#include <string>

#include <boost/shared_ptr.hpp>
#include <opencv2/core/mat.hpp>

#include "DDImage/ChannelSet.h"
#include "DDImage/OutputContext.h"
#include "precalc/calculation.h"
#include "precalc/feature_info.h"
#include "utils/drawing_disabler.h"

namespace DD {
namespace Image {
class Format;
class Knob;
class Knob_Closure;
class Op;
}  // namespace Image
}  // namespace DD

// What a tracker node gives its clip analysis section.
class PrecalcCalculationI {
public:
    virtual ~PrecalcCalculationI() = default;
    virtual const DD::Image::Format& imageFormat() const = 0;
    virtual int imageInputNumber() const = 0;
    virtual DD::Image::Op* op() = 0;
    virtual DD::Image::Knob* knob(const char* name) const = 0;
    // The image input at the node's current frame as 8-bit grey of the channels, rows bottom-up.
    virtual bool loadBGGrayscaleEqualizedImage(cv::Mat_<unsigned char>& image, DD::Image::ChannelSet channels) = 0;
    virtual cn::DrawingDisabler disableWireframeDrawing() = 0;
    virtual cn::DrawingDisabler disablePinsDrawing() = 0;
    virtual cn::DrawingDisabler disable3dMaskDrawing() = 0;
};

// The "Analyze Input" section of the tracker nodes: the analysis file every track and refine run
// reads, computed from the node's image input through the hidden knobs the "analyse" script sets.
class PrecalcCalculation {
public:
    explicit PrecalcCalculation(boost::shared_ptr<PrecalcCalculationI> node);

    void processAnalysisKnobs(DD::Image::Knob_Closure& f);
    bool knob_changed(DD::Image::Knob* knob);

    std::string getAnalysisFilename() const;
    // Opens the file anew; throws when it is missing, unreadable or foreign.
    ot::precalc::Info getPrecalcInfo() const;
    void showPrecalcInfo() const;
    void runAnalysis();
    void runPrecalc(int first, int last);

    class PrecalcClient : public ot::precalc::CalculationClient {
    public:
        PrecalcClient(PrecalcCalculation& owner, const DD::Image::OutputContext& context);
        bool onProgress(double fraction, const std::string& text) override;
        bool loadImageAt(int frame, cv::Mat& image) override;
        bool stopRequested() override;

        bool stopped() const { return m_stopped; }
        const DD::Image::OutputContext& context() const { return m_context; }

    private:
        PrecalcCalculation& m_owner;
        DD::Image::OutputContext m_context;
        bool m_stopped = false;
    };

private:
    boost::shared_ptr<PrecalcCalculationI> m_node;
    DD::Image::ChannelSet m_channels;
    const char* m_fileName = nullptr;
    float m_firstFrame = 0.0f;
    float m_lastFrame = 0.0f;
};

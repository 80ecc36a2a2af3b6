/*
 * Shows, over the passed-through plate of input 0, each feature an analysis file lists for the
 * viewer's frame, linked to the same feature in the next frame and coloured by how good feature
 * and link are, plus the motion vectors of input 1. build_handles gets the records through
 * flowList, which serves them from the host's disk cache keyed by cacheKey or else computes them
 * with computeFlowList and stores them. It then derives the imported vectors, which in feature
 * mode start at those records, so the records must come first. Input 0 is split into two copies,
 * the current and the next frame, which the link quality compares patch by patch. draw, reached
 * through drawCaller, paints the records that pass the quality ranges.
 */
#include "plugin/flow_evaluation_tool.h"

#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <opencv2/imgproc.hpp>

#include "DDImage/Image_Cache.h"
#include "DDImage/Knobs.h"
#include "DDImage/ViewerContext.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/image_loading.h"
#include "plugin/cn/render/viewer_access.h"
#include "plugin/ui_strings.h"
#include "precalc/feature_info.h"
#include "precalc/loader.h"

namespace {

// 40 bytes by the header's static_assert; a cache file is a plain array of such records, so its
// size divided by this is its record count.
constexpr std::size_t RECORD_BYTES = sizeof(FlowEvaluationTool::FlowData);

// Every channel weighs the same when the motion channels are loaded.
float plainWeight(DD::Image::Channel) { return 1.0f; }

// Holds the two frames of input 0 as grey (the plain mean of red, green and blue).
struct GreyFrame {
    cv::Mat_<float> grey;
    int x = 0;  // the image's left and bottom edges in image pixels
    int y = 0;
    bool loaded = false;
};

bool loadGrey(DD::Image::Iop* iop, GreyFrame& frame) {
    if (!iop) return false;
    cv::Mat_<cv::Vec3f> rgb;
    if (!cn::loadRgbMat(iop, rgb) || rgb.empty()) return false;
    frame.grey.create(rgb.rows, rgb.cols);
    for (int i = 0; i < rgb.rows; ++i) {
        for (int j = 0; j < rgb.cols; ++j) {
            const cv::Vec3f& p = rgb(i, j);
            frame.grey(i, j) = (p[0] + p[1] + p[2]) / 3.0f;
        }
    }
    const DD::Image::Format& format = iop->format();
    frame.x = format.x();
    frame.y = format.y();
    frame.loaded = true;
    return true;
}

// The 2w x 2w window whose lower left corner is (floor(x) - w, floor(y) - w); reads outside the image
// take its nearest pixel.
cv::Mat_<float> patch(const GreyFrame& frame, float x, float y, int w) {
    cv::Mat_<float> out(2 * w, 2 * w);
    // Offsets into the grey matrix, whose index 0 stands for the format's left and bottom edges;
    // clamping rows and columns repeats the border pixels for windows that reach past the image.
    const int left = int(std::floor(x)) - w - frame.x, bottom = int(std::floor(y)) - w - frame.y;
    for (int i = 0; i < 2 * w; ++i) {
        const int row = std::clamp(bottom + i, 0, frame.grey.rows - 1);
        for (int j = 0; j < 2 * w; ++j) out(i, j) = frame.grey(row, std::clamp(left + j, 0, frame.grey.cols - 1));
    }
    return out;
}

// The file's identity beyond its name: re-analysing into the same name gives other records.
void appendFileIdentity(DD::Image::Hash& key, const char* path) {
    // A file that cannot be read adds a zero size and a zero time instead of throwing, so the key
    // is still made.
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    key.append(static_cast<unsigned long long>(error ? 0 : size));
    const auto time = std::filesystem::last_write_time(path, error);
    key.append(static_cast<long long>(error ? 0 : time.time_since_epoch().count()));
}

}  // namespace

// The two frames of input 0 a list is computed from.
struct FlowEvaluationTool::Frames {
    GreyFrame t0;
    GreyFrame t1;
};

FlowEvaluationTool::FlowEvaluationTool(DD::Image::Node* node) : DD::Image::NoIop(node) {}

FlowEvaluationTool::~FlowEvaluationTool() = default;

const char* FlowEvaluationTool::Class() const { return "FlowEvaluationTool"; }

const char* FlowEvaluationTool::node_help() const { return "FlowEvaluationTool"; }

const char* FlowEvaluationTool::input_label(int input, char*) const {
    if (input == 0) return "bg";
    if (input == 1) return "motion";
    return nullptr;
}

bool FlowEvaluationTool::test_input(int, DD::Image::Op* op) const { return dynamic_cast<DD::Image::Iop*>(op); }

DD::Image::Op* FlowEvaluationTool::default_input(int input) const {
    // Motion vectors come only from a connected image.
    return input == 1 ? nullptr : DD::Image::NoIop::default_input(input);
}

int FlowEvaluationTool::split_input(int input) const { return input == 0 ? 2 : 1; }

// split_input makes two copies of input 0; copy 1 is set one frame later than the output, so
// copies 0 and 1 hold frames t and t + 1 for the flow comparison.
void FlowEvaluationTool::inputContext(int input, int copy, DD::Image::OutputContext& context) const {
    context = outputContext();
    if (input == 0 && copy == 1) cn::compat::setContextFrame(context, outputContext().frame() + 1);
}

void FlowEvaluationTool::knobs(DD::Image::Knob_Callback f) {
    using namespace cn::compat;
    makeFileKnob(f, &m_fileName, "precalcFileName", "Precalc filename");
    DD::Image::Tooltip(f, "Name of precalc file created by Solidtrail");
    makeBoolKnob(f, &m_calcMetrics, "calcMetrics", "Calc metrics");
    DD::Image::Tooltip(f, "If true flow and features metrics won't be calculated. It may speed up visualization");

    makeGroupBegin(f, "flowMetricParameters", "Flow metric parameters");
    makeIntKnob(f, &m_windowSize, "windowSize", "Window size");
    setKnobRange(f, 1, 20);
    setKnobFlags(f, FLAG_SLIDER);
    DD::Image::Tooltip(f, "Window size used for flow evaluation(window height = window width = 2  * window size)");
    makeGroupEnd(f);

    makeGroupBegin(f, "thresholds", "Thresholds");
    makeRangeKnob(f, m_flowThreshold, "flowThreshold", "Flow threshold");
    setKnobRange(f, 0, 1);
    DD::Image::Tooltip(f, "Flow vectors with confidence measure < Flow threshold won't be drawn");
    makeRangeKnob(f, m_cornerThreshold, "cornerThreshold", "Corner threshold");
    setKnobRange(f, 0, 300);
    DD::Image::Tooltip(f, "Corners(features) with confidence measure < Corner threshold won't be drawn");
    makeGroupEnd(f);

    makeGroupBegin(f, "sizes", "Sizes");
    makeFloatKnob(f, &m_featureSize, "featureSize", "Feature size");
    setKnobRange(f, 1, 20);
    setKnobFlags(f, FLAG_SLIDER);
    makeFloatKnob(f, &m_flowSize, "flowSize", "Flow size");
    setKnobRange(f, double(0.6f), 8);
    setKnobFlags(f, FLAG_SLIDER);
    makeGroupEnd(f);

    makeGroupBegin(f, "colors", "Colors");
    makeAColorKnob(f, m_badColour, "badColor", "Bad color");
    makeAColorKnob(f, m_goodColour, "goodColor", "Good color");
    makeGroupEnd(f);

    makeGroupBegin(f, "drawFlags", "Draw flags");
    makeBoolKnob(f, &m_drawFeatures, "drawFeatures", "Draw features");
    DD::Image::Tooltip(f, "Features will be drawn if checked");
    makeBoolKnob(f, &m_drawFlow, "drawFlow", "Draw flow");
    DD::Image::Tooltip(f, "Flow vectors will be drawn if checked");
    makeGroupEnd(f);

    makeGroupBegin(f, "importedFlow", "Imported flow");
    makeEnumerationKnob(f, &m_importedFlowMode, ui_strings::IMPORTED_FLOW_LABELS, "importedFlowEnum",
                        "Draw imported flow for");
    makeIntKnob(f, &m_gridStep, "pointsDistance", "Points distance for imported flow");
    setKnobRange(f, 3, 50);
    setKnobFlags(f, FLAG_SLIDER);
    makeGroupEnd(f);
}

int FlowEvaluationTool::knob_changed(DD::Image::Knob* k) {
    if (!k) return 0;
    if (k->name() == "precalcFileName") {
        openReader();
        return 1;
    }
    if (k->name() == "importedFlowEnum") {
        if (DD::Image::Knob* grid = knob("pointsDistance")) {
            // The grid step only matters for the dense grid, so its knob is enabled only in that
            // mode.
            grid->enable(static_cast<int>(std::lround(cn::compat::knobValue(*k))) == DENSE_POINTS);
        }
        return 1;
    }
    return DD::Image::NoIop::knob_changed(k);
}

void FlowEvaluationTool::openReader() {
    // Any earlier loader is dropped before the new name is opened; an empty name leaves none, and
    // computeFlowList then returns no records.
    m_reader.reset();
    if (m_fileName && *m_fileName) m_reader = std::make_unique<ot::precalc::Loader>(m_fileName);
}

int FlowEvaluationTool::doAnyHandles(DD::Image::ViewerContext* context) {
    // In the 2D viewer the tool asks for handles whatever the base class would answer; elsewhere
    // the base decides.
    if (context && cn::compat::viewerMode(*context) == cn::compat::VIEWER_MODE_2D) return 3;
    return DD::Image::NoIop::doAnyHandles(context);
}

void FlowEvaluationTool::build_handles(DD::Image::ViewerContext* context) {
    build_knob_handles(context);
    if (!context || cn::compat::viewerMode(*context) != cn::compat::VIEWER_MODE_2D) return;
    m_flow.clear();
    m_importedFlow.clear();
    try {
        // The records come first: in feature mode rebuildImportedFlow starts one vector at each
        // record.
        m_flow = flowList(uiContext().frame());
        rebuildImportedFlow();
    } catch (const std::exception& e) {
        // A missing or foreign analysis file, or a frame it lacks: shown on the node, not a failed redraw.
        m_flow.clear();
        m_importedFlow.clear();
        error("%s", e.what());
        return;
    }
    // The draw callback is registered only when both lists were built without error.
    cn::render::addDrawHandle(*context, &FlowEvaluationTool::drawCaller, this, node());
}

DD::Image::Hash FlowEvaluationTool::cacheKey(double t) const {
    DD::Image::Hash key;
    key.append(t);
    key.append(m_fileName ? m_fileName : "");
    // The window size is clamped as patchCorrelation clamps it, so 0 and 1, which give the same
    // patches, share a key.
    key.append(std::max(1, m_windowSize));
    key.append(m_calcMetrics);
    // Without these a re-analysis into the same file name or a changed plate would show stale records.
    appendFileIdentity(key, m_fileName ? m_fileName : "");
    // Both copies of input 0, frames t and t + 1, are hashed, since either changes the
    // correlations.
    for (int copy = 0; copy < 2; ++copy) {
        if (const DD::Image::Op* bg = input(0, copy)) key.append(bg->hash());
    }
    return key;
}

std::vector<FlowEvaluationTool::FlowData> FlowEvaluationTool::flowList(double t) {
    if (!m_fileName || !*m_fileName) return {};
    DD::Image::Image_Cache& cache = DD::Image::Image_Cache::mainCache();
    // Without an active disk cache the records are recomputed on every call.
    if (!cn::compat::diskCacheActive(cache)) return computeFlowList(t);
    // An image's hash is only settled once it is validated.
    for (int copy = 0; copy < 2; ++copy) {
        if (auto* bg = dynamic_cast<DD::Image::Iop*>(input(0, copy))) bg->validate(true);
    }
    const DD::Image::Hash key = cacheKey(t);
    if (cache.has_file(key)) {
        // A trailing partial record in the file is dropped by the integer division.
        const std::size_t count = std::size_t(cache.fileSize(key) / RECORD_BYTES);
        std::unique_ptr<std::remove_pointer_t<decltype(cache.open(key, false))>> reader(cache.open(key, false));
        if (!reader) {
            warning("%s", "Error opening flow data cache directory.\n");
            return {};
        }
        std::vector<FlowData> records(count);
        // A short read keeps only the complete records it returned: reading 100 bytes of 120
        // leaves 2 records.
        const std::size_t got = count ? reader->read(records.data(), count * RECORD_BYTES) : 0;
        if (!reader->good()) warning("%s", "Error reading flow data cache directory.\n");
        reader->close();
        records.resize(std::min(count, got / RECORD_BYTES));
        return records;
    }
    // An empty list is stored too, as a zero-size file, so the next call for the frame reads no
    // records instead of recomputing.
    std::vector<FlowData> records = computeFlowList(t);
    std::unique_ptr<std::remove_pointer_t<decltype(cache.create(key))>> writer(cache.create(key));
    // Failing to create a cache file still returns the computed records.
    if (!writer) {
        warning("%s", "Error creating new cache directory for flow data.\n");
        return records;
    }
    if (!records.empty()) writer->write(records.data(), records.size() * RECORD_BYTES);
    if (!writer->good()) warning("%s", "Error writing flow data to cache.\n");
    writer->close();
    return records;
}

std::vector<FlowEvaluationTool::FlowData> FlowEvaluationTool::computeFlowList(double t) {
    // The loader is opened here when knob_changed has not opened one yet.
    if (!m_reader) openReader();
    if (!m_reader) return {};
    const ot::precalc::Info info = m_reader->loadInfo();
    const std::vector<ot::precalc::FeatureInfo> now = m_reader->load(t, true);
    const std::vector<ot::precalc::FeatureInfo> next = m_reader->load(t + 1, true);

    std::vector<FlowData> records;
    std::size_t k = 0;
    // A merge join on feature id, which needs both lists sorted by ascending id. With ids {2, 5,
    // 7} now and {1, 5, 7, 9} next, id 2 moves k past 1 to 5 and is skipped, then 5 and 7 match,
    // giving index pairs (1, 1) and (2, 2). The loop ends as soon as the next list is used up.
    for (std::size_t i = 0; i < now.size() && k < next.size(); ++i) {
        while (k < next.size() && next[k].id < now[i].id) ++k;
        if (k == next.size() || next[k].id != now[i].id) continue;
        const ot::precalc::FeatureInfo& a = now[i];
        const ot::precalc::FeatureInfo& b = next[k];
        FlowData r{};
        r.x0 = ot::precalc::toViewX(a.x);
        r.y0 = ot::precalc::toViewY(a.y, info.imageHeight);
        r.x1 = ot::precalc::toViewX(b.x);
        r.y1 = ot::precalc::toViewY(b.y, info.imageHeight);
        r.index0 = i;
        r.index1 = k;
        // Without metrics every feature quality starts at 0 and, with flow quality left at its
        // zero start, both normalise below to 1.
        r.featureQuality = m_calcMetrics ? a.minEigenValue : 0.0f;
        records.push_back(r);
    }
    // Returning here also keeps the median and minimum below from reading an empty list.
    if (records.empty()) return records;

    if (m_calcMetrics) {
        Frames frames;
        loadGrey(dynamic_cast<DD::Image::Iop*>(input(0, 0)), frames.t0);
        loadGrey(dynamic_cast<DD::Image::Iop*>(input(0, 1)), frames.t1);
        for (FlowData& r : records) r.flowQuality = patchCorrelation(frames, r);
    }

    // Feature quality: the minimum to 0 and the median to 0.5, higher values above without limit.
    std::vector<float> values(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) values[i] = records[i].featureQuality;
    // With an even count this picks the upper of the two middle values.
    const std::size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(middle), values.end());
    const float median = values[middle];
    const float minimum = *std::min_element(values.begin(), values.end());
    for (FlowData& r : records) {
        // With qualities {1, 3, 9} the minimum is 1 and the median 3, giving 0, 0.5 and 2. When
        // median and minimum are equal, every value is shifted so the minimum lands on 1.
        r.featureQuality = median != minimum ? (r.featureQuality - minimum) * 0.5f / (median - minimum)
                                             : r.featureQuality - minimum + 1.0f;
    }
    // Flow quality: min-max onto [0, 1].
    float low = records[0].flowQuality, high = low;
    for (const FlowData& r : records) {
        low = std::min(low, r.flowQuality);
        high = std::max(high, r.flowQuality);
    }
    for (FlowData& r : records) {
        // With all flow qualities equal, every one becomes 1.
        r.flowQuality = high != low ? (r.flowQuality - low) / (high - low) : r.flowQuality - low + 1.0f;
    }
    return records;
}

float FlowEvaluationTool::patchCorrelation(const Frames& frames, const FlowData& record) const {
    // Either frame failing to load makes every correlation 0.
    if (!frames.t0.loaded || !frames.t1.loaded) return 0.0f;
    const int w = std::max(1, m_windowSize);
    const cv::Mat_<float> a = patch(frames.t0, record.x0, record.y0, w);
    const cv::Mat_<float> b = patch(frames.t1, record.x1, record.y1, w);
    cv::Mat result;
    // Both patches have the same size, so the result is a single value, the normalised correlation
    // coefficient in [-1, 1].
    cv::matchTemplate(a, b, result, cv::TM_CCOEFF_NORMED);
    const float value = result.at<float>(0, 0);
    // A flat patch has no defined correlation.
    return std::isfinite(value) ? value : 0.0f;
}

void FlowEvaluationTool::rebuildImportedFlow() {
    m_importedFlow.clear();
    auto* motion = dynamic_cast<DD::Image::Iop*>(input(1));
    if (!motion) return;
    // Validated before its channels are asked for.
    motion->validate(true);
    if (!cn::compat::imageHasChannel(*motion, cn::compat::CHANNEL_MOTION_U) ||
        !cn::compat::imageHasChannel(*motion, cn::compat::CHANNEL_MOTION_V)) {
        return;
    }
    cv::Mat_<float> u, v;
    if (!cn::loadMat(motion, cn::compat::CHANNEL_MOTION_U, &plainWeight, u) ||
        !cn::loadMat(motion, cn::compat::CHANNEL_MOTION_V, &plainWeight, v)) {
        return;  // aborted
    }
    const DD::Image::Format& format = motion->format();
    // Maps image pixel coordinates to matrix indices, taking the matrix to start at the format's
    // left and bottom edges, and refuses points outside the loaded matrix.
    const auto at = [&](int x, int y, glm::vec2& uv) {
        const int row = y - format.y(), column = x - format.x();
        if (row < 0 || column < 0 || row >= u.rows || column >= u.cols) return false;
        uv = glm::vec2(u(row, column), v(row, column));
        return true;
    };
    glm::vec2 uv;
    // The dense grid walks the whole format box from its lower left corner in steps of the grid
    // step and is not cut short by an abort.
    if (m_importedFlowMode == DENSE_POINTS) {
        const int step = std::max(1, m_gridStep);  // a step below 1 would never end the walk
        for (int x = format.x(); x < format.r(); x += step) {
            for (int y = format.y(); y < format.t(); y += step) {
                if (at(x, y, uv)) m_importedFlow.emplace_back(glm::vec2(x, y), glm::vec2(x, y) + uv);
            }
        }
        return;
    }
    // In feature mode each vector starts at a record's exact start and reads the motion pixel
    // under it; the walk stops when the motion input aborts.
    for (const FlowData& r : m_flow) {
        if (motion->aborted()) break;
        const glm::vec2 p(r.x0, r.y0);
        if (at(int(std::floor(r.x0)), int(std::floor(r.y0)), uv)) m_importedFlow.emplace_back(p, p + uv);
    }
}

bool FlowEvaluationTool::isDrawn(const FlowData& r) const {
    // Both ranges include their ends.
    return r.flowQuality >= m_flowThreshold[0] && r.flowQuality <= m_flowThreshold[1] &&
           r.featureQuality >= m_cornerThreshold[0] && r.featureQuality <= m_cornerThreshold[1];
}

void FlowEvaluationTool::qualityColour(float q, float rgba[4]) const {
    // A linear blend that is not clamped: q = 0.25 with the default colours gives (0.75, 0.25, 0,
    // 0.7), and feature qualities above 1 extrapolate past the good colour.
    for (int c = 0; c < 4; ++c) rgba[c] = (1.0f - q) * m_badColour[c] + q * m_goodColour[c];
}

void FlowEvaluationTool::drawCaller(void* self, DD::Image::ViewerContext* context) {
    if (self && context) static_cast<FlowEvaluationTool*>(self)->draw(*context);
}

void FlowEvaluationTool::draw(DD::Image::ViewerContext& context) {
    // Only in the line pass, after the opaque, transparent, stippled and shadow passes.
    if (cn::render::viewerEvent(context) <= 3) return;
    // Line width, point size and colour are saved here and restored at the end, so the viewer's
    // own drawing keeps its state.
    glPushAttrib(GL_LINE_BIT | GL_POINT_BIT | GL_CURRENT_BIT);
    glLineWidth(m_flowSize);
    glPointSize(m_featureSize);
    float colour[4];
    for (const FlowData& r : m_flow) {
        if (!isDrawn(r)) continue;
        if (m_drawFlow) {
            qualityColour(r.flowQuality, colour);
            glColor4fv(colour);
            glBegin(GL_LINES);
            glVertex2f(r.x0, r.y0);
            glVertex2f(r.x1, r.y1);
            glEnd();
        }
        if (m_drawFeatures) {
            qualityColour(r.featureQuality, colour);
            glColor4fv(colour);
            glBegin(GL_POINTS);
            glVertex2f(r.x0, r.y0);
            glEnd();
        }
    }
    // Imported vectors are drawn in their own colour, ignoring the quality ranges and the draw
    // flags.
    glColor4fv(m_importedColour);
    glBegin(GL_LINES);
    for (const auto& pair : m_importedFlow) {
        glVertex2f(pair.first.x, pair.first.y);
        glVertex2f(pair.second.x, pair.second.y);
    }
    glEnd();
    glPopAttrib();
}

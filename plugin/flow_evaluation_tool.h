#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>

#include "DDImage/Hash.h"
#include "DDImage/NoIop.h"

namespace ot::precalc {
class Loader;
}  // namespace ot::precalc

// A diagnostic operator: over the passed-through plate it shows how good each feature of an
// analysis file and its flow to the next frame are, coloured from a bad to a good colour, and the
// motion vectors of a second input for comparison. It is not offered to users; builds for
// diagnostics register it themselves.
//
// Positions are image pixels of the host's viewer (x to the right, y up from the bottom row): the
// analysis file's columns and rows converted to view points as the tracking engine converts them.
class FlowEvaluationTool : public DD::Image::NoIop {
public:
    // One flow vector; 40 bytes, also the layout of the tool's disk-cache files.
    struct FlowData {
        float x0;
        float y0;
        float x1;
        float y1;
        std::uint64_t index0;  // in frame t's feature list
        std::uint64_t index1;  // in frame t + 1's
        float featureQuality;
        float flowQuality;
    };
    static_assert(sizeof(FlowData) == 40, "FlowData is the 40-byte cache record");

    // Imported motion vectors: start and end.
    using ImportedFlow = std::vector<std::pair<glm::vec2, glm::vec2>>;

    static constexpr int PRECALC_FEATURES = 0;
    static constexpr int DENSE_POINTS = 1;

    explicit FlowEvaluationTool(DD::Image::Node* node);
    ~FlowEvaluationTool() override;

    const char* Class() const override;
    const char* node_help() const override;
    int minimum_inputs() const override { return 1; }
    int maximum_inputs() const override { return 2; }
    const char* input_label(int input, char* buffer) const override;
    bool test_input(int input, DD::Image::Op* op) const override;
    DD::Image::Op* default_input(int input) const override;
    int split_input(int input) const override;
    void inputContext(int input, int copy, DD::Image::OutputContext& context) const override;
    void knobs(DD::Image::Knob_Callback f) override;
    int knob_changed(DD::Image::Knob* k) override;
    int doAnyHandles(DD::Image::ViewerContext* context) override;
    void build_handles(DD::Image::ViewerContext* context) override;

    const std::vector<FlowData>& flowRecords() const { return m_flow; }
    const ImportedFlow& importedFlow() const { return m_importedFlow; }
    // The records of frame t, from the disk cache when it holds them.
    std::vector<FlowData> flowList(double t);
    // The key of frame t's cache file.
    DD::Image::Hash cacheKey(double t) const;
    // Whether a record passes the quality ranges and is drawn.
    bool isDrawn(const FlowData& record) const;
    // The colour of a quality between the bad and the good colour.
    void qualityColour(float quality, float rgba[4]) const;

protected:
    std::vector<FlowData> computeFlowList(double t);

private:
    static void drawCaller(void* self, DD::Image::ViewerContext* context);
    void draw(DD::Image::ViewerContext& context);
    struct Frames;
    float patchCorrelation(const Frames& frames, const FlowData& record) const;
    void rebuildImportedFlow();
    void openReader();

    const char* m_fileName = nullptr;
    bool m_calcMetrics = true;
    int m_windowSize = 7;
    float m_goodColour[4] = {0.0f, 1.0f, 0.0f, 0.7f};
    float m_badColour[4] = {1.0f, 0.0f, 0.0f, 0.7f};
    float m_importedColour[4] = {0.0f, 0.0f, 1.0f, 0.7f};
    float m_cornerThreshold[2] = {0.0f, 300.0f};
    float m_flowThreshold[2] = {0.0f, 1.0f};
    float m_featureSize = 1.8f;
    float m_flowSize = 1.0f;
    bool m_drawFeatures = true;
    bool m_drawFlow = true;
    int m_importedFlowMode = PRECALC_FEATURES;
    int m_gridStep = 13;
    std::vector<FlowData> m_flow;
    ImportedFlow m_importedFlow;
    std::unique_ptr<ot::precalc::Loader> m_reader;
};

// The flow evaluation tool, registered by the test module only, on a hand-made analysis file and two
// small frames: pairing by id, the two qualities and their normalisation, the quality ranges, the
// disk-cache files and what selects them, imported motion vectors, and the lines in the viewer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "DDImage/Image_Cache.h"
#include "DDImage/Knob.h"
#include "hostsim/session.h"
#include "hostsim/viewer.h"
#include "precalc/feature_info.h"
#include "precalc/saver.h"
#include "probe/flow_probe.h"

namespace fs = std::filesystem;

namespace {

constexpr int W = 64;
constexpr int H = 48;
// Frame 2 is frame 1 moved right and up by this much.
constexpr int SHIFT_X = 8;
constexpr int SHIFT_Y = 4;

// Grey noise of frame 1 at image pixel (x, y), y up; deterministic.
float noise(int x, int y) {
    std::uint32_t h = std::uint32_t(x) * 73856093u ^ std::uint32_t(y) * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return float(h % 200 + 28) / 255.0f;
}

// Frame f of the plate: the noise moved by (f - 1) shifts.
void writeFrame(const fs::path& path, int frame, int seed = 0) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << W << ' ' << H << "\n255\n";
    for (int row = 0; row < H; ++row) {
        const int y = H - 1 - row;  // files hold the top row first
        for (int x = 0; x < W; ++x) {
            const unsigned char v =
                (unsigned char)std::lround(255 * noise(x - (frame - 1) * SHIFT_X + seed, y - (frame - 1) * SHIFT_Y));
            out.put(char(v)).put(char(v)).put(char(v));
        }
    }
}

// A record at view point (x, y) (y up), written as the analysis file keeps it: pixel centres at whole
// numbers, rows from the top.
ot::precalc::FeatureInfo feature(std::uint32_t id, float x, float y, float eigen) {
    ot::precalc::FeatureInfo f;
    f.id = id;
    f.x = ot::precalc::fromViewX(x);
    f.y = ot::precalc::fromViewY(y, H);
    f.minEigenValue = eigen;
    return f;
}

class FlowTool : public ::testing::Test {
protected:
    FlowTool() : folder(fs::temp_directory_path() / ("flow_tool_" + std::to_string(::getpid()))), s(options()) {}
    hostsim::SessionOptions options() {
        fs::create_directories(folder / "cache");
        hostsim::SessionOptions o;
        o.width = W;
        o.height = H;
        o.cacheDir = (folder / "cache").string();
        return o;
    }
    void SetUp() override {
        writeFrame(folder / "plate1.ppm", 1);
        writeFrame(folder / "plate2.ppm", 2);
        writeAnalysis(1.0f);
        s.loadPlugin(ZP_CN_PROBE_PATH);
        plate = s.createNode("ReadImages", {{"file", (folder / "plate#.ppm").string()}, {"first", "1"}, {"last", "2"}});
        node = s.createNode("FlowEvaluationTool");
        ASSERT_NE(node, nullptr);
        s.connect(node, 0, plate);
        s.openPanel(node);
        s.setFrame(1);
        ASSERT_TRUE(s.setKnobText(node, "precalcFileName", analysis().string()));
    }
    void TearDown() override { fs::remove_all(folder); }

    fs::path analysis() const { return folder / "clip.precalc"; }
    // Frame 1: ids 1 to 6, and 7 which frame 2 lacks. Frame 2: ids 1 to 3 followed exactly, 4 to 6
    // found at wrong places, and 9 new. Frame 3 shares no id with frame 2.
    void writeAnalysis(float eigenScale) {
        ot::precalc::detail::Saver saver(analysis().string());
        std::vector<ot::precalc::FeatureInfo> f1, f2;
        const float xs[] = {14, 22, 30, 38, 20, 34, 44};
        const float ys[] = {14, 20, 26, 16, 30, 12, 24};
        for (std::uint32_t id = 1; id <= 7; ++id) {
            f1.push_back(feature(id, xs[id - 1], ys[id - 1], eigenScale * 10.0f * float(id)));
            if (id <= 3) f2.push_back(feature(id, xs[id - 1] + SHIFT_X, ys[id - 1] + SHIFT_Y, 1));
            if (id >= 4 && id <= 6) f2.push_back(feature(id, xs[7 - id], ys[id - 3] + 3, 1));
        }
        f2.push_back(feature(9, 10, 10, 1));
        const std::vector<ot::precalc::FeatureInfo> f3 = {feature(20, 5, 5, 1), feature(21, 9, 9, 1)};
        ASSERT_TRUE(saver.save(1, f1, true));
        ASSERT_TRUE(saver.save(2, f2, true));
        ASSERT_TRUE(saver.save(3, f3, true));
        ASSERT_TRUE(saver.save(4, f3, true));
        ASSERT_TRUE(saver.saveInfo(ot::precalc::Info(W, H, 1, 4)));
        ASSERT_TRUE(saver.commit());
    }
    cnprobe::FlowProbeI& probe() { return dynamic_cast<cnprobe::FlowProbeI&>(*s.op(node)); }
    // One viewer window for the whole test, showing image pixels at twice their size.
    hostsim::Viewer& viewer() {
        if (!m_viewer) {
            m_viewer = &s.viewer(node, hostsim::View2D, {2 * W, 2 * H});
            m_viewer->setView2D(2, 0, 0);
        }
        return *m_viewer;
    }
    std::vector<cnprobe::FlowProbeI::Record> show() {
        EXPECT_TRUE(viewer().redraw());
        return probe().records();
    }
    std::size_t cacheFiles() const {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(folder / "cache")) n += e.is_regular_file() ? 1 : 0;
        return n;
    }

    fs::path folder;
    hostsim::Session s;
    DD::Image::Node* plate = nullptr;
    DD::Image::Node* node = nullptr;

private:
    hostsim::Viewer* m_viewer = nullptr;
};

TEST_F(FlowTool, FeaturesArePairedByIdAndRated) {
    const auto records = show();
    ASSERT_EQ(records.size(), 6u) << "id 7 has no partner, id 9 no origin";
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].index0, i);
        EXPECT_EQ(records[i].index1, i);
    }
    // Positions in the viewer's image pixels, y up, as the features were made.
    EXPECT_FLOAT_EQ(records[0].x0, 14);
    EXPECT_FLOAT_EQ(records[0].y0, 14);
    EXPECT_FLOAT_EQ(records[0].x1, 14 + SHIFT_X);
    EXPECT_FLOAT_EQ(records[0].y1, 14 + SHIFT_Y);
    // Eigenvalues 10 to 60: the minimum maps to 0, the (upper) median 40 to 0.5.
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_NEAR(records[i].featureQuality, (10.0f * float(i + 1) - 10.0f) * 0.5f / 30.0f, 1e-5f) << i;
        EXPECT_GE(records[i].flowQuality, 0.0f);
        EXPECT_LE(records[i].flowQuality, 1.0f);
        EXPECT_TRUE(records[i].drawn);
    }
    // Followed features correlate; the misplaced ones do not.
    for (int good = 0; good < 3; ++good) {
        EXPECT_GT(records[good].flowQuality, 0.9f) << good;
        for (int bad = 3; bad < 6; ++bad) EXPECT_LT(records[bad].flowQuality, records[good].flowQuality);
    }
    EXPECT_EQ(s.logCount('X'), 0u);
}

TEST_F(FlowTool, WithoutMetricsEveryQualityIsOne) {
    ASSERT_TRUE(s.setKnob(node, "calcMetrics", 0));
    const auto records = show();
    ASSERT_EQ(records.size(), 6u);
    for (const auto& r : records) {
        EXPECT_EQ(r.featureQuality, 1.0f);
        EXPECT_EQ(r.flowQuality, 1.0f);
    }
}

TEST_F(FlowTool, FramesWithoutCommonIdsAndMissingFramesShowNothing) {
    s.setFrame(2);  // frame 3 shares no id with frame 2
    EXPECT_TRUE(show().empty());
    s.setFrame(4);  // frame 5 is not in the file
    EXPECT_TRUE(show().empty());
    EXPECT_EQ(s.logCount('X'), 0u) << "reported on the node, not thrown at the viewer";
    ASSERT_TRUE(s.setKnobText(node, "precalcFileName", ""));
    s.setFrame(1);
    EXPECT_TRUE(show().empty());
}

TEST_F(FlowTool, QualityRangesHideRecords) {
    const auto all = show();
    ASSERT_TRUE(s.setKnob(node, "flowThreshold.0", 0.5));
    int drawn = 0;
    const auto records = show();
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].drawn, all[i].flowQuality >= 0.5f) << i;
        drawn += records[i].drawn ? 1 : 0;
    }
    EXPECT_EQ(drawn, 3) << "the followed features only";
    ASSERT_TRUE(s.setKnob(node, "flowThreshold.0", 0));
    ASSERT_TRUE(s.setKnob(node, "cornerThreshold.1", 0.5));
    for (const auto& r : show()) EXPECT_EQ(r.drawn, r.featureQuality <= 0.5f);
}

TEST_F(FlowTool, TheCacheFileFollowsWindowSizeMetricsFileAndPlate) {
    show();

    ASSERT_EQ(cacheFiles(), 1u);
    auto& cache = DD::Image::Image_Cache::mainCache();
    const long opens = cache.opens;
    const auto first = show();
    EXPECT_GT(cache.opens, opens) << "the second view reads the file";
    ASSERT_TRUE(s.setKnob(node, "windowSize", 4));
    show();

    EXPECT_EQ(cacheFiles(), 2u);
    ASSERT_TRUE(s.setKnob(node, "windowSize", 7));
    const auto again = show();
    EXPECT_EQ(cacheFiles(), 2u) << "back to the old window size finds the old file";
    ASSERT_EQ(again.size(), first.size());
    for (std::size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].flowQuality, first[i].flowQuality);
    ASSERT_TRUE(s.setKnob(node, "calcMetrics", 0));
    show();
    EXPECT_EQ(cacheFiles(), 3u);
    ASSERT_TRUE(s.setKnob(node, "calcMetrics", 1));

    // The same file name analysed again: other records, not the stale ones.
    writeAnalysis(2.0f);
    ASSERT_TRUE(s.setKnobText(node, "precalcFileName", analysis().string()));
    const auto reanalysed = show();
    EXPECT_EQ(cacheFiles(), 4u);
    // Another plate under the same analysis.
    writeFrame(folder / "other1.ppm", 1, 5);
    writeFrame(folder / "other2.ppm", 2, 5);
    const unsigned long long before = probe().cacheKey(1);
    ASSERT_TRUE(s.setKnobText(plate, "file", (folder / "other#.ppm").string()));
    EXPECT_NE(probe().cacheKey(1), before);
    show();
    EXPECT_EQ(cacheFiles(), 5u);
}

TEST_F(FlowTool, PointsDistanceIsEnabledForDensePointsOnly) {
    DD::Image::Knob* grid = s.knob(node, "pointsDistance");
    EXPECT_TRUE(grid->isEnabled()) << "before any change";
    for (const int mode : {1, 0, 1}) {
        ASSERT_TRUE(s.setKnob(node, "importedFlowEnum", mode));
        EXPECT_EQ(grid->isEnabled(), mode == 1);
    }
}

TEST_F(FlowTool, ImportedMotionIsDrawnAtFeaturesOrOnAGrid) {
    DD::Image::Node* motion =
        s.createNode("CnMotionProbe", {{"u", "3"}, {"v", "-2"}, {"du", "0.5"}, {"width", "64"}, {"height", "48"}});
    ASSERT_NE(motion, nullptr);
    s.connect(node, 1, motion);
    const auto records = show();
    auto flow = probe().importedFlow();
    ASSERT_EQ(flow.size(), records.size()) << "one per feature";
    for (const auto& f : flow) {
        EXPECT_FLOAT_EQ(f[2] - f[0], 3 + 0.5f * std::floor(f[0]));
        EXPECT_FLOAT_EQ(f[3] - f[1], -2);
    }
    ASSERT_TRUE(s.setKnob(node, "importedFlowEnum", 1));
    show();
    flow = probe().importedFlow();
    ASSERT_EQ(flow.size(), 20u) << "x 0, 13, 26, 39, 52 by y 0, 13, 26, 39";
    EXPECT_EQ(flow[1][0], 0);
    EXPECT_EQ(flow[1][1], 13);
    ASSERT_TRUE(s.setKnob(node, "pointsDistance", 0));
    show();
    EXPECT_EQ(probe().importedFlow().size(), std::size_t(W * H)) << "a step below 1 counts as 1";
    ASSERT_TRUE(s.setKnob(motion, "motion", 0));
    show();
    EXPECT_TRUE(probe().importedFlow().empty()) << "no motion channels";
}

TEST_F(FlowTool, LinesAndPointsAreDrawnInTheirQualityColours) {
    auto& v = viewer();
    const auto records = show();
    ASSERT_EQ(records.size(), 6u);

    const auto image = v.readPixels();
    // Window pixels of an image point at twice the size; a saturated colour within a pixel of it.
    const auto near = [&](float x, float y, auto test) {
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const std::uint8_t* p = image.at(int(std::floor(2 * x)) + dx, int(std::floor(2 * y)) + dy);
                if (p && test(p)) return true;
            }
        }
        return false;
    };
    const auto green = [](const std::uint8_t* p) { return p[1] > 200 && p[0] < 80 && p[2] < 80; };
    const auto red = [](const std::uint8_t* p) { return p[0] > 200 && p[1] < 80 && p[2] < 80; };
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        // The middle of each flow line: followed features good (green), misplaced ones bad (red).
        const float mx = (r.x0 + r.x1) / 2, my = (r.y0 + r.y1) / 2;
        if (r.flowQuality > 0.9f) {
            EXPECT_TRUE(near(mx, my, green)) << i;
        }
        if (r.flowQuality < 0.1f) {
            EXPECT_TRUE(near(mx, my, red)) << i;
        }
    }
    ASSERT_TRUE(s.setKnob(node, "drawFlow", 0));
    ASSERT_TRUE(s.setKnob(node, "drawFeatures", 0));
    ASSERT_TRUE(v.redraw());
    const auto bare = v.readPixels();
    for (const auto& r : records) {
        const std::uint8_t* p = bare.at(int(2 * (r.x0 + r.x1) / 2), int(2 * (r.y0 + r.y1) / 2));
        ASSERT_NE(p, nullptr);
        EXPECT_FALSE(green(p) || red(p));
    }
    for (const auto& issue : v.stateIssues()) ADD_FAILURE() << issue.where << ": " << issue.what;
}

}  // namespace

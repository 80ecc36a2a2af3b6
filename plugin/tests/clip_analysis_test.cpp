// The clip analysis section through the tracker probe: analysing the image input over the frames the
// hidden knobs give, the information box, and what a cancelled analysis leaves.

#include "tracker_fixture.h"

#include <csignal>
#include <fstream>
#include <iterator>

#include "hostsim/interrupts.h"
#include "hostsim/nodes/builtin_nodes.h"
#include "kit/runtime.h"

namespace {

class ClipAnalysis : public TrackerSession {
protected:
    void SetUp() override {
        TrackerSession::SetUp();
        Node* plate = s.createNode("SyntheticPlate");
        s.connect(node, 0, plate);
    }
    using Node = DD::Image::Node;

    bool run(double first, double last) {
        return s.setKnob(node, "_analysis_first_frame", first) && s.setKnob(node, "_analysis_last_frame", last) &&
               s.press(node, "_run_analysis");
    }
    std::string info() {
        s.clearLog();
        EXPECT_TRUE(s.press(node, "show_analysis_info"));
        return s.lastLog('i');
    }
};

TEST_F(ClipAnalysis, AnalysesTheRangeAndReturnsTheViewer) {
    const std::string path = dir + "/plate.precalc";
    ASSERT_TRUE(s.setKnobText(node, "analysis_file_name", path));
    s.setFrame(7);
    ASSERT_TRUE(run(1, 4));
    EXPECT_EQ(s.logCount('!'), 0u) << s.lastLog('!');
    EXPECT_EQ(s.frame(), 7);
    EXPECT_EQ(info(), "Information about file \"" + path + "\": \nImage format: 320x240\nFrame range: [1, 4]");
    EXPECT_NE(s.progressMessages().back().find("pass"), std::string::npos) << s.progressMessages().back();
    EXPECT_EQ(s.progressFractions().back(), 1.0);

    // One frame is a range too; a first frame after the last does nothing at all.
    ASSERT_TRUE(run(3, 3));
    EXPECT_EQ(info(), "Information about file \"" + path + "\": \nImage format: 320x240\nFrame range: [3, 3]");
    const auto calls = s.progressMessages().size();
    ASSERT_TRUE(run(5, 2));
    EXPECT_EQ(s.progressMessages().size(), calls);
    EXPECT_EQ(info(), "Information about file \"" + path + "\": \nImage format: 320x240\nFrame range: [3, 3]");

    // Without channels there is nothing to analyse.
    ASSERT_TRUE(s.setKnob(node, "tracking_channels", 0));
    ASSERT_TRUE(run(1, 2));
    EXPECT_EQ(s.progressMessages().size(), calls);
}

TEST_F(ClipAnalysis, InformationBoxShowsTheHeaderOrWhyNot) {
    const std::string big = analyse(1, 100, 1920, 1080, "big.precalc");
    EXPECT_EQ(info(), "Information about file \"" + big + "\": \nImage format: 1920x1080\nFrame range: [1, 100]");
    const std::string missing = dir + "/missing.precalc";
    ASSERT_TRUE(s.setKnobText(node, "analysis_file_name", missing));
    EXPECT_EQ(info().rfind("Failed to load information about \"" + missing + "\". Error: \n", 0), 0u);
}

TEST_F(ClipAnalysis, CancelledAnalysisKeepsThePreviousFileAndLeavesNoNewOne) {
    const std::string path = dir + "/plate.precalc";
    ASSERT_TRUE(s.setKnobText(node, "analysis_file_name", path));
    ASSERT_TRUE(run(1, 3));
    const std::string valid = info();

    for (long calls : {2L, 6L}) {  // in the forward pass and in the backward pass
        s.clearLog();
        s.cancelAfterProgressCalls(calls);
        ASSERT_TRUE(run(1, 4));
        s.cancelAfterProgressCalls(-1);
        EXPECT_EQ(s.lastLog('!'), "Analysis stopped; the previous analysis file was kept.");
        EXPECT_EQ(s.logCount('!'), 1u);
        EXPECT_EQ(info(), valid);
    }

    // Cancelled on a new file, or over one that does not read: there is no valid file, and tracking
    // refuses it.
    const std::string damaged = dir + "/damaged.precalc";
    std::ofstream(damaged) << "not an analysis";
    for (const std::string& target : {damaged, dir + "/fresh.precalc"}) {
        ASSERT_TRUE(s.setKnobText(node, "analysis_file_name", target));
        s.clearLog();
        s.cancelAfterProgressCalls(2);
        ASSERT_TRUE(run(1, 4));
        s.cancelAfterProgressCalls(-1);
        EXPECT_EQ(s.lastLog('!'), "Analysis file is not valid because analysis has not been finished.") << target;
    }
    EXPECT_EQ(s.logCount('!'), 1u);
    EXPECT_EQ(info().rfind("Failed to load information about", 0), 0u);
    keyTruth(1);
    s.setFrame(1);
    s.clearLog();
    ASSERT_TRUE(s.press(node, "track_to_end"));
    EXPECT_FALSE(s.lastLog('!').empty());
    EXPECT_EQ(keys(), std::set<double>{1});
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Ctrl-C while the analysis the user started runs: the host's cancel stops it at its next progress
// report, the previous file stays as it was, no temporary file is left, and the script of the
// button stops without a traceback (the runner reports the interrupt).
TEST_F(ClipAnalysis, InterruptStopsTheAnalysisAtItsNextReportAndKeepsThePreviousFile) {
    const std::string path = dir + "/plate.precalc";
    ASSERT_TRUE(s.setKnobText(node, "analysis_file_name", path));
    ASSERT_TRUE(run(1, 3));
    const std::string valid = info(), previous = fileBytes(path);

    const hostsim::InterruptHandling interrupts;
    int reports = 0, messagesAfterSignal = 0;
    s.onProgress([&](const hostsim::ProgressReport& report) {
        if (DD::Image::kit::interruptRequested() != 0)
            messagesAfterSignal += report.isMessage;
        else if (++reports == 3)
            std::raise(SIGINT);
    });
    s.clearLog();
    const bool pressed = s.press(node, "analyse");
    s.onProgress({});
    const int signal = DD::Image::kit::interruptRequested();
    DD::Image::kit::clearInterrupt();
    EXPECT_TRUE(pressed);
    EXPECT_EQ(signal, SIGINT);
    EXPECT_EQ(messagesAfterSignal, 0);
    EXPECT_EQ(s.logCount('P'), 0u) << s.lastLog('P');
    EXPECT_EQ(s.logCount('X'), 0u) << s.lastLog('X');
    EXPECT_EQ(s.lastLog('!'), "Analysis stopped; the previous analysis file was kept.");
    EXPECT_EQ(fileBytes(path), previous);
    EXPECT_EQ(info(), valid);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"plate.precalc"});
}

}  // namespace

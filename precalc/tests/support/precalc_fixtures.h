#pragma once

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "precalc/calculation.h"
#include "synth/temp_folder.h"

namespace precalc_test {

using TempDir = synth::TempFolder;

// A client that hands out frames made by a function and records every call. It answers stop at the
// progress call numbered stopAtCall (0-based; -1 never) and, with useFailFrame, fails to deliver
// failFrame. Asked whether to stop while a frame is worked on, it says yes once it has loaded
// stopAfterLoading (-1 never).
class RecordingClient : public ot::precalc::CalculationClient {
public:
    explicit RecordingClient(std::function<cv::Mat(int)> frames) : m_frames(std::move(frames)) {}

    bool onProgress(double progress, const std::string& message) override;
    bool loadImageAt(int frame, cv::Mat& image) override;
    bool stopRequested() override;

    int stopAtCall = -1;
    int stopAfterLoading = -1;
    int failFrame = -1;
    bool useFailFrame = false;
    std::vector<double> progress;
    std::vector<std::string> messages;
    std::vector<int> loaded;

private:
    std::function<cv::Mat(int)> m_frames;
};

// A small textured grey frame (noise with some squares), different for every seed.
cv::Mat noiseFrame(int width, int height, int seed);

}  // namespace precalc_test

namespace precalc_test {

// Entry names of a zip archive in the order they were written; empty when it can't be opened.
std::vector<std::string> archiveEntries(const std::string& path);

}  // namespace precalc_test

#pragma once

#include <chrono>
#include <string>
#include <utility>

#include <opencv2/core/mat.hpp>

#include "utils/base_exception.h"

namespace ot::precalc {

// The caller's side of an analysis. Every call comes from the thread that called calculate.
class CalculationClient {
public:
    // The fraction done (0 to 1) and a status line; false stops the analysis. Once the file is in
    // place a last report gives the whole count at 1, its answer unheeded: nothing is left to stop.
    virtual bool onProgress(double progress, const std::string& message) = 0;
    // Fills image with the frame: 8-bit, one channel, the width and height given to calculate, stored
    // top row first (row 0 is the top of the picture; a host whose rows run bottom-up flips them here).
    // False when the frame can't be had, which fails the analysis.
    virtual bool loadImageAt(int frame, cv::Mat& image) = 0;
    // Asked about every STOP_POLL while pool threads work on a frame: true stops the analysis as a false
    // answer of onProgress does, at the work's next check rather than at the next frame.
    virtual bool stopRequested() { return false; }
    virtual ~CalculationClient() = default;
};

// The analysis could not be completed: it could not be saved, a frame could not be had or was not an
// 8-bit grey image of the analysed size, or an image operation failed. what() is for the user.
class CalculationException : public utils::BaseException {
public:
    using utils::BaseException::BaseException;
};

constexpr std::chrono::milliseconds STOP_POLL{50};

// Analyses frames first..last (inclusive) into the analysis file at path: optical-flow features of
// every frame in a forward and a backward pass, then the header. The file at path is replaced only when
// the whole analysis succeeded: a stop by the client returns normally and a failure throws
// CalculationException, and both leave any earlier file at path as it was.
void calculate(const std::string& path, unsigned long width, unsigned long height, int first, int last,
               CalculationClient& client);

namespace detail {

// Fraction done and status line reported before frame f of a pass is requested, e.g. 0.5 and
// "100 frames left. Backward pass: 0/100" for the first frame of the backward pass over 1..100; the
// frame before the first closes the backward pass ("0 frames left. Backward pass: 100/100", 1).
std::pair<double, std::string> progressReport(int first, int last, long long frame, bool forward);

}  // namespace detail

}  // namespace ot::precalc

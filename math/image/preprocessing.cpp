#include "math/image/preprocessing.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "utils/base_exception.h"
#include "utils/threading.h"

namespace math {

namespace {

template <typename Pixel, typename IsAbnormal>
bool anyPixel(const cv::Mat_<Pixel>& image, IsAbnormal isAbnormal) {
    for (int r = 0; r < image.rows; ++r) {
        const Pixel* row = image[r];
        for (int c = 0; c < image.cols; ++c) {
            if (isAbnormal(row[c])) {
                return true;
            }
        }
    }
    return false;
}

// Both comparisons are false for NaN, so NaN passes as normal.
inline bool outsideUnit(float v) { return v < 0.0f || v > 1.0f; }

}  // namespace

bool containsAbnormalValues(const cv::Mat_<float>& image) { return anyPixel(image, outsideUnit); }

bool containsAbnormalValues(const cv::Mat_<cv::Vec<float, 3> >& image) {
    return anyPixel(
        image, [](const cv::Vec<float, 3>& p) { return outsideUnit(p[0]) || outsideUnit(p[1]) || outsideUnit(p[2]); });
}

void truncate(const cv::Mat_<float>& src, cv::Mat_<float>& dst) {
    cv::Mat_<float> out(src.size());
    for (int r = 0; r < src.rows; ++r) {
        const float* in = src[r];
        float* o = out[r];
        for (int c = 0; c < src.cols; ++c) {
            const float v = in[c];
            // Written so that a NaN falls through both tests unchanged.
            o[c] = v > 1.0f ? 1.0f : (v < 0.0f ? 0.0f : v);
        }
    }
    dst = out;
}

void equalizeHist(const cv::Mat_<float>& src, cv::Mat_<float>& dst, int bins, double levelShareLimit) {
    if (bins <= 0) {
        throw utils::BaseException("equalizeHist: the number of bins must be positive");
    }
    if (src.empty()) {
        dst.release();
        return;
    }
    cv::Mat_<float> norm;
    cv::normalize(src, norm, 1.0, 0.0, cv::NORM_MINMAX, CV_32F);

    const float n = static_cast<float>(bins);
    // One bin index rule for counting and for the lookup, so every pixel finds its own count.
    auto binOf = [bins, n](float x) {
        if (!(x > 0.0f)) {  // also NaN
            return 0;
        }
        x = std::min(x, 1.0f);
        return std::min(static_cast<int>(n * x), bins);
    };

    std::vector<double> hist(static_cast<size_t>(bins) + 1, 0.0);
    for (int r = 0; r < norm.rows; ++r) {
        const float* row = norm[r];
        for (int c = 0; c < norm.cols; ++c) {
            hist[binOf(row[c])] += 1.0;
        }
    }
    // Every pixel to share(its bin's cumulative count).
    const auto lookUp = [&](auto share) {
        cv::Mat_<float> out(src.size());
        for (int r = 0; r < norm.rows; ++r) {
            const float* row = norm[r];
            float* o = out[r];
            for (int c = 0; c < norm.cols; ++c) {
                o[c] = share(hist[binOf(row[c])]);
            }
        }
        dst = out;
    };
    if (levelShareLimit < 1.0) {
        const double limit = levelShareLimit * static_cast<double>(norm.total());
        double sum = 0.0;
        for (double& h : hist) {
            sum += std::min(h, limit);
            h = sum;
        }
        lookUp([sum](double h) { return static_cast<float>(h / sum); });
        return;
    }
    for (int k = 1; k <= bins; ++k) {
        hist[k] += hist[k - 1];
    }
    const float s = (1.0f / static_cast<float>(src.rows)) / static_cast<float>(src.cols);
    lookUp([s](double h) { return static_cast<float>(h) * s; });
}

void equalizeHistWithClahe(const cv::Mat_<unsigned char>& src, cv::Mat_<unsigned char>& dst) {
    if (src.empty()) {
        dst.release();
        return;
    }
    cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE(1.0, cv::Size(16, 16));
    cv::Mat out;
    clahe->apply(src, out);
    dst = out;
}

void enhanceContrastWithDog(const cv::Mat_<float>& src, cv::Mat_<float>& dst, float factor, bool smooth) {
    if (src.empty()) {
        dst.release();
        return;
    }
    // A fresh matrix for the blur: writing into a header that shares src's buffer would blur the
    // caller's image in place.
    cv::Mat base;
    if (smooth) {
        cv::GaussianBlur(src, base, cv::Size(3, 3), 0.0, 0.0);
    } else {
        base = src;
    }
    cv::Mat g1;
    cv::Mat g2;
    cv::GaussianBlur(src, g1, cv::Size(5, 5), 0.0, 0.0);
    cv::GaussianBlur(g1, g2, cv::Size(11, 11), 0.0, 0.0);
    cv::Mat detail = g1 - g2;
    cv::Mat out;
    cv::scaleAdd(detail, static_cast<double>(factor), base, out);
    out.convertTo(out, CV_32F);
    dst = out;
}

bool preprocessForBetterPrecalc(const cv::Mat_<float>& src, cv::Mat_<unsigned char>& dst,
                                const std::function<bool()>& stopRequested) {
    dst.release();
    if (src.empty()) {
        return true;
    }
    // A band's rows need the first blur of the detail layer this many rows beyond them (the second
    // blur's radius). Blurs of a sub-matrix read its parent's pixels past its edges and apply the border
    // rule only at the image's own, so the layer of rows widened by that much is exact on the band's.
    constexpr int SECOND_BLUR_RADIUS = 5;
    const auto band = [&src](int r0, int r1, cv::Mat_<unsigned char>& bytes) {
        const int e0 = std::max(0, r0 - SECOND_BLUR_RADIUS);
        const int e1 = std::min(src.rows, r1 + SECOND_BLUR_RADIUS);
        cv::Mat_<float> enhanced;
        enhanceContrastWithDog(src.rowRange(e0, e1), enhanced, 10.0f, true);
        cv::Mat_<float> clamped;
        truncate(enhanced.rowRange(r0 - e0, r1 - e0), clamped);
        clamped.convertTo(bytes, CV_8U, 255.0, 0.0);
    };

    constexpr int BAND_ROWS = 64;
    const int bands = (src.rows + BAND_ROWS - 1) / BAND_ROWS;
    const int perRound = static_cast<int>(cn::threading::CONCURRENCY_LEVEL);
    cv::Mat_<unsigned char> bytes(src.size());
    for (int first = 0; first < bands; first += perRound) {
        if (stopRequested && stopRequested()) {
            return false;
        }
        const int count = std::min(perRound, bands - first);
        cn::threading::forEachItem(static_cast<std::size_t>(count), true, [&](std::size_t i) {
            const int r0 = (first + static_cast<int>(i)) * BAND_ROWS;
            const int r1 = std::min(src.rows, r0 + BAND_ROWS);
            cv::Mat_<unsigned char> rows = bytes.rowRange(r0, r1);
            band(r0, r1, rows);
        });
    }
    if (stopRequested && stopRequested()) {
        return false;
    }
    equalizeHistWithClahe(bytes, dst);
    return true;
}

}  // namespace math

#include "math/image/texture_equalization.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "math/image/row_parallel.h"
#include "utils/base_exception.h"

namespace math {

namespace {

using Texel = cv::Vec<float, 4>;
using Texture = cv::Mat_<Texel>;

void requireSameSize(const Texture& reference, const Texture& image, const char* what) {
    if (reference.size() != image.size()) {
        throw utils::BaseException(std::string(what) + ": reference and image differ in size");
    }
}

// Smallest eigenvalue of a normal matrix, relative to its largest, that still counts as regular.
constexpr double MIN_EIGENVALUE_RATIO = 1e-10;

bool allFinite(const cv::Mat& m) { return cv::checkRange(m, true); }

// Solves the accumulated normal equations; the same system the dense least-squares form reaches
// through its normal matrix, without a design matrix that grows with the texture.
// A normal matrix built from data without spread (one grey level, colours on a line) is singular
// up to float rounding, which an exact pivot test misses; solving it anyway would apply a wild gain.
bool wellConditioned(const cv::Mat& normal) {
    cv::Mat eigenvalues;
    if (!cv::eigen(normal, eigenvalues)) {
        return false;
    }
    double lo = 0.0;
    double hi = 0.0;
    cv::minMaxLoc(eigenvalues, &lo, &hi);
    return hi > 0.0 && lo > MIN_EIGENVALUE_RATIO * hi;
}

bool solveNormal(const cv::Mat& normal, const cv::Mat& rhs, cv::Mat& x) {
    if (!allFinite(normal) || !allFinite(rhs) || !wellConditioned(normal)) {
        return false;
    }
    if (!cv::solve(normal, rhs, x, cv::DECOMP_LU)) {
        return false;
    }
    return allFinite(x);
}

// A texel with a NaN or infinite value is left out of a fit rather than spoiling it.
inline bool finite3(const double* v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

inline float grey(const Texel& t) { return 0.299f * t[0] + 0.587f * t[1] + 0.114f * t[2]; }

// Normal equations of the colour fit. Every channel's rows of the design matrix share one row
// v = d * (r, g, b), so the 9 x 9 normal matrix is three copies of sum v v^T on its diagonal and
// block j of the right-hand side is sum v * (d * ref_j).
struct ColourSums {
    cv::Matx33d gram = cv::Matx33d::zeros();
    cv::Matx33d cross = cv::Matx33d::zeros();  // column j: sum v * (d * ref_j)

    ColourSums& operator+=(const ColourSums& o) {
        gram += o.gram;
        cross += o.cross;
        return *this;
    }
};

ColourSums colourRowSums(const Texel* ref, const Texel* img, int cols) {
    ColourSums s;
    for (int c = 0; c < cols; ++c) {
        const float d = ref[c][3] * img[c][3];
        if (d == 0.0f) {
            continue;
        }
        const double v[3] = {d * img[c][0], d * img[c][1], d * img[c][2]};
        const double b[3] = {d * ref[c][0], d * ref[c][1], d * ref[c][2]};
        if (!finite3(v) || !finite3(b)) {
            continue;
        }
        for (int i = 0; i < 3; ++i) {
            for (int k = 0; k < 3; ++k) {
                s.gram(i, k) += v[i] * v[k];
                s.cross(i, k) += v[i] * b[k];
            }
        }
    }
    return s;
}

struct BrightnessSums {
    cv::Matx22d normal = cv::Matx22d::zeros();
    cv::Matx21d rhs = cv::Matx21d::zeros();

    BrightnessSums& operator+=(const BrightnessSums& o) {
        normal += o.normal;
        rhs += o.rhs;
        return *this;
    }
};

// Design row (d * imageGrey, d), right-hand side d * referenceGrey.
BrightnessSums brightnessRowSums(const Texel* ref, const Texel* img, int cols) {
    BrightnessSums s;
    for (int c = 0; c < cols; ++c) {
        const float d = ref[c][3] * img[c][3];
        if (d == 0.0f) {
            continue;
        }
        const double a0 = d * grey(img[c]);
        const double a1 = d;
        const double b = d * grey(ref[c]);
        if (!std::isfinite(a0) || !std::isfinite(a1) || !std::isfinite(b)) {
            continue;
        }
        s.normal(0, 0) += a0 * a0;
        s.normal(0, 1) += a0 * a1;
        s.normal(1, 1) += a1 * a1;
        s.rhs(0) += a0 * b;
        s.rhs(1) += a1 * b;
    }
    return s;
}

}  // namespace

bool equalizeColour(const Texture& reference, Texture& image) {
    requireSameSize(reference, image, "equalizeColour");
    const ColourSums sums = detail::sumOverRows<ColourSums>(
        reference.rows, reference.cols, [&](int r) { return colourRowSums(reference[r], image[r], reference.cols); });
    cv::Mat normal = cv::Mat::zeros(9, 9, CV_64F);
    cv::Mat rhs(9, 1, CV_64F);
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
            for (int k = 0; k < 3; ++k) {
                normal.at<double>(3 * j + i, 3 * j + k) = sums.gram(i, k);
            }
            rhs.at<double>(3 * j + i) = sums.cross(i, j);
        }
    }
    cv::Mat x;
    if (!solveNormal(normal, rhs, x)) {
        return false;
    }
    cv::Matx33f m;
    for (int j = 0; j < 3; ++j) {
        for (int k = 0; k < 3; ++k) {
            m(j, k) = static_cast<float>(x.at<double>(3 * j + k));
        }
    }
    detail::forEachRow(image.rows, image.cols, [&](int r) {
        Texel* row = image[r];
        for (int c = 0; c < image.cols; ++c) {
            Texel& t = row[c];
            const float in[3] = {t[0], t[1], t[2]};
            for (int j = 0; j < 3; ++j) {
                t[j] = m(j, 0) * in[0] + m(j, 1) * in[1] + m(j, 2) * in[2];
            }
        }
    });
    return true;
}

bool equalizeBrightness(const Texture& reference, Texture& image) {
    requireSameSize(reference, image, "equalizeBrightness");
    BrightnessSums sums = detail::sumOverRows<BrightnessSums>(reference.rows, reference.cols, [&](int r) {
        return brightnessRowSums(reference[r], image[r], reference.cols);
    });
    sums.normal(1, 0) = sums.normal(0, 1);
    cv::Mat x;
    if (!solveNormal(cv::Mat(sums.normal), cv::Mat(sums.rhs), x)) {
        return false;
    }
    const float gain = static_cast<float>(x.at<double>(0));
    const float offset = static_cast<float>(x.at<double>(1));
    detail::forEachRow(image.rows, image.cols, [&](int r) {
        Texel* row = image[r];
        for (int c = 0; c < image.cols; ++c) {
            for (int j = 0; j < 3; ++j) {
                row[c][j] = row[c][j] * gain + offset;
            }
        }
    });
    return true;
}

namespace {

// Per distance-transform label, the value of the filled texel that carries it.
std::vector<Texel> generatePixelGroupValues(const Texture& texture, const cv::Mat_<int>& labels,
                                            const cv::Mat_<unsigned char>& empty) {
    int maxLabel = 0;
    for (int r = 0; r < labels.rows; ++r) {
        for (int c = 0; c < labels.cols; ++c) {
            maxLabel = std::max(maxLabel, labels(r, c));
        }
    }
    std::vector<Texel> values(static_cast<size_t>(maxLabel) + 1, Texel(0.0f, 0.0f, 0.0f, 0.0f));
    for (int r = 0; r < texture.rows; ++r) {
        for (int c = 0; c < texture.cols; ++c) {
            const int label = labels(r, c);
            if (empty(r, c) == 0 && label >= 0) {
                values[label] = texture(r, c);
            }
        }
    }
    return values;
}

}  // namespace

void expandEdges(Texture& texture, float margin) {
    if (texture.empty() || !(margin > 0.0f)) {
        return;
    }
    // Filled texels are the zeros the distance transform measures from.
    cv::Mat_<unsigned char> empty(texture.size());
    bool anyFilled = false;
    for (int r = 0; r < texture.rows; ++r) {
        for (int c = 0; c < texture.cols; ++c) {
            const bool filled = texture(r, c)[3] > 0.0f;
            empty(r, c) = filled ? 0 : 255;
            anyFilled = anyFilled || filled;
        }
    }
    if (!anyFilled) {
        return;
    }
    cv::Mat_<float> distance;
    cv::Mat_<int> labels;
    cv::distanceTransform(empty, distance, labels, cv::DIST_L2, cv::DIST_MASK_PRECISE, cv::DIST_LABEL_PIXEL);
    const std::vector<Texel> values = generatePixelGroupValues(texture, labels, empty);
    for (int r = 0; r < texture.rows; ++r) {
        for (int c = 0; c < texture.cols; ++c) {
            const int label = labels(r, c);
            if (empty(r, c) != 0 && distance(r, c) <= margin && label >= 0 &&
                static_cast<size_t>(label) < values.size()) {
                texture(r, c) = values[label];
            }
        }
    }
}

}  // namespace math

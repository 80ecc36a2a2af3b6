/*
 * Merges a forward and a backward pass over the same frames, each with per-frame weights, into one
 * sequence of floats or 4x4 matrices. Merger::merge makes each pass's weights non-increasing along
 * its direction and may hold values where a pass is lost. It then picks either one stitch frame or
 * a crossing interval of at least five frames (or all frames). mergeOnInterval bends both passes
 * to agree at the interval's ends, then blends them by a smoothed per-frame share. The
 * preprocessMeasures overloads turn raw measures into weights plus a threshold, and the free
 * functions wrap Merger for focal lengths, model matrices and face-model arguments.
 */
#include "math/merging/merging.h"

#include <algorithm>
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/imgproc.hpp>

#include "math/merging/rotation_blend.h"
#include "utils/base_exception.h"

namespace ot::merging {

namespace {

// Below this, a weight drop or a blend denominator counts as zero. ramp then uses the plain linear
// fraction, and the blend uses an even half.
constexpr double EPS = 1e-7;

// Value-type operations: a difference, a correction by a fraction of it, an interpolation.
template <typename T>
struct Ops;

template <>
struct Ops<float> {
    using Diff = float;
    static Diff subtract(float x, float y) { return x - y; }
    // With d = x - y, a fraction of 1 turns y into x and a fraction of 0 leaves v unchanged.
    static void correct(float& v, double f, const Diff& d) { v += static_cast<float>(f) * d; }
    static float interpolate(float a, float b, double t) { return a + static_cast<float>(t) * (b - a); }
};

template <>
struct Ops<glm::mat4> {
    // Rotation kept as axis and angle, so that correct can apply any fraction of the angle.
    struct Diff {
        glm::vec3 axis;
        float angle;
        glm::vec3 translation;
    };
    static Diff subtract(const glm::mat4& x, const glm::mat4& y) {
        Diff d;
        // The relative rotation is y's transpose times x, taken in y's own frame. correct
        // multiplies its fraction on the right of v's rotation, the same side.
        toAxisAngle(glm::transpose(glm::mat3(y)) * glm::mat3(x), d.axis, d.angle);
        d.translation = glm::vec3(x[3]) - glm::vec3(y[3]);
        return d;
    }
    static void correct(glm::mat4& v, double f, const Diff& d) {
        const float ff = static_cast<float>(f);
        // v is rebuilt from its upper 3x3, so the w entries of columns 0 to 2 become 0. Column 3
        // keeps its w and gets f times the translation difference added.
        const glm::mat3 r = glm::mat3(v) * axisAngleMatrix(d.axis, ff * d.angle);
        const glm::vec4 t = v[3] + glm::vec4(ff * d.translation, 0.0f);
        v = glm::mat4(r);
        v[3] = t;
    }
    static glm::mat4 interpolate(const glm::mat4& a, const glm::mat4& b, double t) {
        return makeLinearInterpolation(a, b, static_cast<float>(t));
    }
};

// Maps a measure to a weight: 1 below lo, 0 from hi up, and in between 9 / (x + 8) rescaled to
// read 1 at x = 1 and 0 at x = hi. For example, hi = 10 gives d = 0.5, and x = 4 maps to (0.75 -
// 0.5) / 0.5 = 0.5.
double computeMedianMetric(double x, double lo, double hi) {
    const double d = 9.0 / (hi + 8.0);
    if (x < lo) {
        return 1.0;
    }
    if (x < hi) {
        return (9.0 / (x + 8.0) - d) / (1.0 - d);
    }
    return 0.0;
}

// (k / length) x Z, with Z the share of the weight drop from the start of the ramp; a flat weight gives Z 1.
double ramp(std::size_t k, std::size_t length, double wStart, double wK, double wEnd) {
    // A ramp of zero length is taken whole.
    if (length == 0) {
        return 1.0;
    }
    const double den = wStart - wEnd;
    // ramp is 0 at k = 0 and 1 at k = length. With non-increasing weights, z stays within 0 to 1.
    // For example, k = 2, length = 4 and weights 1, 0.5, 0 give 0.5 * 0.5 = 0.25.
    const double z = den > EPS ? (wStart - wK) / den : 1.0;
    return static_cast<double>(k) / static_cast<double>(length) * z;
}

}  // namespace

template <typename T>
std::vector<T> Merger<T>::merge() {
    const std::size_t n = forwardValues.size();
    if (backwardValues.size() != n || forwardWeights.size() != n || backwardWeights.size() != n) {
        throw utils::BaseException("The passes to merge differ in length");
    }
    if (n == 0) {
        return {};
    }
    // Running minimum, so a weight never rises again along its pass: forward {1, 0.2, 0.8} becomes
    // {1, 0.2, 0.2}. The backward weights get the same treatment with decreasing index, so every
    // ramp over them has a monotone drop.
    for (std::size_t i = 1; i < n; ++i) {
        forwardWeights[i] = std::min(forwardWeights[i], forwardWeights[i - 1]);
    }
    for (std::size_t i = n - 1; i-- > 0;) {
        backwardWeights[i] = std::min(backwardWeights[i], backwardWeights[i + 1]);
    }
    // By the image-size weights 0 marks a pass that has lost the object: its later values are no drift
    // to correct, they may lie thousands of units away or behind the camera. Taken as they were, the
    // blend took half of them wherever neither pass weighed anything, and the correction that makes
    // one pass meet the other at the far end of the crossing was their whole distance. Such a pass
    // holds its last value that still weighed something. (By the range weights 0 is only the worst
    // measure of the refine, no loss.)
    for (std::size_t i = 1; i < n && holdWhereLost; ++i) {
        // This test also catches NaN and negative weights. Since the weights are running minima, a
        // lost pass stays lost from there on. The first frame of each pass is never replaced.
        if (!(forwardWeights[i] > 0.0)) {
            forwardValues[i] = forwardValues[i - 1];
        }
    }
    for (std::size_t i = n - 1; holdWhereLost && i-- > 0;) {
        if (!(backwardWeights[i] > 0.0)) {
            backwardValues[i] = backwardValues[i + 1];
        }
    }
    const MeasureChecker below{threshold};
    // a is the first frame whose forward weight satisfies below, or n when none does.
    // lastGoodForward is therefore n - 1 when the forward pass never drops, and 0 when it drops at
    // frame 0.
    std::size_t a = n;
    for (std::size_t i = 0; i < n; ++i) {
        if (below(forwardWeights[i])) {
            a = i;
            break;
        }
    }
    const std::size_t lastGoodForward = a == 0 ? 0 : a - 1;
    std::size_t firstGoodBackward = 0;
    // rend() - rit is one past the last frame whose backward weight satisfies below. It is clamped
    // to n - 1, and firstGoodBackward stays 0 when no frame matches.
    const auto rit = std::find_if(backwardWeights.rbegin(), backwardWeights.rend(), below);
    if (rit != backwardWeights.rend()) {
        firstGoodBackward = std::min<std::size_t>(static_cast<std::size_t>(backwardWeights.rend() - rit), n - 1);
    }
    std::size_t s = std::min(lastGoodForward, firstGoodBackward);
    std::size_t e = std::max(lastGoodForward, firstGoodBackward);
    // A crossing of a single frame, on three or more frames, is joined at that frame by stitch
    // rather than blended.
    if (n >= 3 && s == e) {
        return stitch(s);
    }
    // Widens until the interval spans at least five frames or all of them. s falls when at least
    // as many frames precede s as lie from e to the end; otherwise e grows. For example, n = 10
    // and [4, 5] become [4, 6], then [3, 6], then [3, 7].
    while (!(e - s > 3 || e - s + 1 >= n)) {
        if (s > 0 && s >= n - e) {
            --s;
        } else if (e + 1 < n) {
            ++e;
        } else {
            // Reached only when s is 0 and e is n - 1, that is, when the interval already covers
            // everything.
            break;
        }
    }
    return mergeOnInterval(ClosedInterval{s, e});
}

template <typename T>
std::vector<T> Merger<T>::mergeOnInterval(const ClosedInterval& interval) {
    const std::size_t n = forwardValues.size();
    const std::size_t s = static_cast<std::size_t>(interval.first);
    const std::size_t e = static_cast<std::size_t>(interval.last);
    const std::size_t len = e - s;
    const std::vector<double>& fw = forwardWeights;
    const std::vector<double>& bw = backwardWeights;

    // The ramp is 0 at s and 1 at e. The forward pass is therefore moved by the whole gap at e and
    // not at all at s.
    const auto toBackward = Ops<T>::subtract(backwardValues[e], forwardValues[e]);
    for (std::size_t k = 0; k <= len; ++k) {
        Ops<T>::correct(forwardValues[s + k], ramp(k, len, fw[s], fw[s + k], fw[e]), toBackward);
    }
    // Taken after the forward correction, which left frame s as it was. The backward pass is bent
    // from no change at e to the full gap at s, so both passes agree at both ends of the interval.
    const auto toForward = Ops<T>::subtract(forwardValues[s], backwardValues[s]);
    for (std::size_t k = 0; k <= len; ++k) {
        Ops<T>::correct(backwardValues[e - k], ramp(k, len, bw[e], bw[e - k], bw[s]), toForward);
    }

    // alpha is the backward pass's share. It is 0 up to s and 1 from e on. In between, it is the
    // backward weight above weightOffset over both weights above it: forward 0.2, backward 0.6 and
    // offset 0 give 0.75. Near-zero denominators give 0.5.
    cv::Mat alpha(1, static_cast<int>(n), CV_64F);
    for (std::size_t k = 0; k < n; ++k) {
        double v = 0.0;
        if (k >= e) {
            v = 1.0;
        } else if (k > s) {
            const double den = bw[k] + fw[k] - 2.0 * weightOffset;
            v = std::abs(den) < EPS ? 0.5 : (bw[k] - weightOffset) / den;
        }
        alpha.at<double>(0, static_cast<int>(k)) = v;
    }
    if (n >= 3) {
        // The 3-wide Gaussian smooths jumps of the share between neighbouring frames, reflecting
        // at the borders.
        cv::Mat blurred;
        cv::GaussianBlur(alpha, blurred, cv::Size(3, 1), 0.0, 0.0, cv::BORDER_REFLECT_101);
        alpha = blurred;
    }
    // Blurring can shift the end values, so they are pinned: the result always starts on the
    // forward pass and ends on the backward one.
    alpha.at<double>(0, 0) = 0.0;
    alpha.at<double>(0, static_cast<int>(n - 1)) = 1.0;

    std::vector<T> result(n);
    for (std::size_t k = 0; k < n; ++k) {
        result[k] = Ops<T>::interpolate(forwardValues[k], backwardValues[k], alpha.at<double>(0, static_cast<int>(k)));
    }
    return result;
}

template <typename T>
std::vector<T> Merger<T>::stitch(std::size_t m) {
    const std::size_t n = forwardValues.size();
    const std::vector<double>& fw = forwardWeights;
    const std::vector<double>& bw = backwardWeights;
    // Both passes are bent to meet halfway at frame m. Forward frames before m use a ramp starting
    // at 0 on frame 0, and backward frames after m use one starting at 0 on frame n - 1. Neither
    // loop reaches its ramp's 1, so frame m is set to the midpoint separately.
    const T mid = Ops<T>::interpolate(forwardValues[m], backwardValues[m], 0.5);
    std::vector<T> result(n);
    const auto toMidForward = Ops<T>::subtract(mid, forwardValues[m]);
    for (std::size_t k = 0; k < m; ++k) {
        result[k] = forwardValues[k];
        Ops<T>::correct(result[k], ramp(k, m, fw[0], fw[k], fw[m]), toMidForward);
    }
    const auto toMidBackward = Ops<T>::subtract(mid, backwardValues[m]);
    const std::size_t len = n - 1 - m;
    for (std::size_t k = 0; k < len; ++k) {
        const std::size_t i = n - 1 - k;
        result[i] = backwardValues[i];
        Ops<T>::correct(result[i], ramp(k, len, bw[n - 1], bw[i], bw[m]), toMidBackward);
    }
    result[m] = mid;
    return result;
}

// Instantiated for the two value types that Ops supports.
template struct Merger<float>;
template struct Merger<glm::mat4>;

double preprocessMeasures(std::vector<double>& forward, std::vector<double>& backward, std::uint64_t pixelCount) {
    // Below 400000 pixels, base is 1.2, so lo is 0.4 and hi is 7.2; larger images raise all three
    // with the square root of the pixel count.
    const double base = 0.6 * std::max(2.0, std::sqrt(static_cast<double>(pixelCount) / 100000.0));
    const double lo = base / 3.0;
    const double hi = 6.0 * base;
    for (auto* v : {&forward, &backward}) {
        for (double& x : *v) {
            x = computeMedianMetric(x, lo, hi);
        }
    }
    // The returned threshold is the weight that base itself maps to.
    return computeMedianMetric(base, lo, hi);
}

double preprocessMeasures(std::vector<double>& forward, std::vector<double>& backward) {
    std::vector<double> all(forward);
    all.insert(all.end(), backward.begin(), backward.end());
    if (all.empty()) {
        return 1.0;
    }
    const auto [mn, mx] = std::minmax_element(all.begin(), all.end());
    const double minV = *mn;
    const double range = *mx - minV;
    // Equal measures say nothing about either pass: every frame weighs the same.
    auto rescale = [&](double x) { return range > 0.0 ? 1.0 - (x - minV) / range : 1.0; };
    // rescale falls as the measure grows, so the threshold is the weight of the measure one third
    // up the sorted order. For example, {0, 1, 2, 3, 4, 5} gives k = 2 and a threshold of 1 - 2/5
    // = 0.6. nth_element only reorders the combined copy.
    const std::size_t k = all.size() / 3;
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
    const double threshold = rescale(all[k]);
    for (auto* v : {&forward, &backward}) {
        for (double& x : *v) {
            x = rescale(x);
        }
    }
    return threshold;
}

std::vector<float> mergeFocalLengths(const std::vector<float>& forward, const std::vector<double>& forwardWeights,
                                     const std::vector<float>& backward, const std::vector<double>& backwardWeights,
                                     double weightOffset, double threshold, bool holdWhereLost) {
    Merger<float> m{forward, forwardWeights, backward, backwardWeights, weightOffset, threshold, holdWhereLost};
    return m.merge();
}

std::vector<glm::mat4> mergeModelMats(const std::vector<glm::mat4>& forward, const std::vector<double>& forwardWeights,
                                      const std::vector<glm::mat4>& backward,
                                      const std::vector<double>& backwardWeights, double weightOffset, double threshold,
                                      bool holdWhereLost) {
    Merger<glm::mat4> m{forward, forwardWeights, backward, backwardWeights, weightOffset, threshold, holdWhereLost};
    return m.merge();
}

std::vector<glm::mat4> mergeModelMatsWithFixing(const glm::vec3& boxMin, const glm::vec3& boxMax,
                                                std::vector<glm::mat4> forward,
                                                const std::vector<double>& forwardWeights,
                                                std::vector<glm::mat4> backward,
                                                const std::vector<double>& backwardWeights, double weightOffset,
                                                double threshold, bool* usedFixing, bool holdWhereLost) {
    // Fixing is used when the box misses the model origin on some axis. For example, min (1, -1,
    // -1) and max (3, 1, 1) need fixing, with centre (2, 0, 0).
    bool fixing = false;
    for (int i = 0; i < 3; ++i) {
        fixing = fixing || boxMin[i] > 0.0f || boxMax[i] < 0.0f;
    }
    if (usedFixing != nullptr) {
        *usedFixing = fixing;
    }
    if (!fixing) {
        return mergeModelMats(forward, forwardWeights, backward, backwardWeights, weightOffset, threshold,
                              holdWhereLost);
    }
    // Multiplying on the right by a translation to the centre makes the box centre each matrix's
    // model origin. correct turns rotations about that origin and only shifts the translation
    // column, so corrections then turn the box about its centre instead of sweeping it round a
    // point outside. tInv afterwards returns the matrices to the original model frame.
    const glm::vec3 centre = (boxMin + boxMax) / 2.0f;
    const glm::mat4 t = glm::translate(glm::mat4(1.0f), centre);
    const glm::mat4 tInv = glm::translate(glm::mat4(1.0f), -centre);
    for (auto* v : {&forward, &backward}) {
        for (glm::mat4& m : *v) {
            m = m * t;
        }
    }
    std::vector<glm::mat4> merged =
        mergeModelMats(forward, forwardWeights, backward, backwardWeights, weightOffset, threshold, holdWhereLost);
    for (glm::mat4& m : merged) {
        m = m * tInv;
    }
    return merged;
}

std::vector<std::vector<glm::mat4>> mergeTransforms(const std::vector<std::vector<glm::mat4>>& forward,
                                                    const std::vector<std::vector<glm::mat4>>& backward,
                                                    const std::vector<double>& forwardWeights,
                                                    const std::vector<double>& backwardWeights, double threshold,
                                                    const glm::vec3& boxMin, const glm::vec3& boxMax, bool* usedFixing,
                                                    bool holdWhereLost) {
    // Pairs beyond the shorter list are dropped. Only the first pair uses the box and sets
    // usedFixing. All pairs share one set of weights and use weightOffset 0.
    std::vector<std::vector<glm::mat4>> out;
    const std::size_t count = std::min(forward.size(), backward.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (i == 0) {
            out.push_back(mergeModelMatsWithFixing(boxMin, boxMax, forward[i], forwardWeights, backward[i],
                                                   backwardWeights, 0.0, threshold, usedFixing, holdWhereLost));
        } else {
            out.push_back(mergeModelMats(forward[i], forwardWeights, backward[i], backwardWeights, 0.0, threshold,
                                         holdWhereLost));
        }
    }
    return out;
}

}  // namespace ot::merging

namespace mw {

// Returns forward as it is when it is empty or the frame counts differ. Otherwise each argument
// index is merged separately over the frames, up to the shortest argument vector. Longer vectors
// keep forward's extra values, and merged values pass through float precision.
std::vector<std::vector<double>> mergeFaceModelArgs(const std::vector<std::vector<double>>& forward,
                                                    const std::vector<std::vector<double>>& backward,
                                                    const std::vector<double>& forwardWeights,
                                                    const std::vector<double>& backwardWeights, double weightOffset,
                                                    double threshold) {
    std::vector<std::vector<double>> result(forward);
    if (forward.empty() || backward.size() != forward.size()) {
        return result;
    }
    std::size_t args = forward.front().size();
    for (std::size_t f = 0; f < forward.size(); ++f) {
        args = std::min({args, forward[f].size(), backward[f].size()});
    }
    const std::size_t frames = forward.size();
    for (std::size_t k = 0; k < args; ++k) {
        // holdWhereLost is not set here, so it keeps Merger's default. merge throws if the weight
        // vectors do not have one entry per frame.
        ot::merging::Merger<float> m;
        m.forwardValues.resize(frames);
        m.backwardValues.resize(frames);
        for (std::size_t f = 0; f < frames; ++f) {
            m.forwardValues[f] = static_cast<float>(forward[f][k]);
            m.backwardValues[f] = static_cast<float>(backward[f][k]);
        }
        m.forwardWeights = forwardWeights;
        m.backwardWeights = backwardWeights;
        m.weightOffset = weightOffset;
        m.threshold = threshold;
        const std::vector<float> merged = m.merge();
        for (std::size_t f = 0; f < frames; ++f) {
            result[f][k] = static_cast<double>(merged[f]);
        }
    }
    return result;
}

}  // namespace mw

#pragma once

#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

namespace ot::merging {

// Inclusive index range.
struct ClosedInterval {
    std::uint64_t first;
    std::uint64_t last;
};

// True when the threshold is greater than a weight: the frame is not trustworthy.
struct MeasureChecker {
    double threshold;
    bool operator()(double weight) const { return threshold > weight; }
};

// Blends a forward series (exact at index 0) and a backward series (exact at the last index) by their
// per-frame weights (larger is better). T is float or a rigid 4x4 float matrix. With holdWhereLost (for
// the weights by image size, where 0 is a median error of 6 x base or more) a pass whose weight has
// fallen to 0 has lost the object: from there it holds its last value of a weight above 0.
template <typename T>
struct Merger {
    std::vector<T> forwardValues;
    std::vector<double> forwardWeights;
    std::vector<T> backwardValues;
    std::vector<double> backwardWeights;
    double weightOffset = 0.0;
    double threshold = 0.0;
    bool holdWhereLost = false;

    // The merged series; alters this merger's copies of the values and weights. Throws
    // utils::BaseException when the series and weights differ in length.
    std::vector<T> merge();
    std::vector<T> mergeOnInterval(const ClosedInterval& interval);

private:
    std::vector<T> stitch(std::size_t m);
};

extern template struct Merger<float>;
extern template struct Merger<glm::mat4>;

// Replaces both passes' measures (smaller is better) by weights for an image of pixelCount pixels and
// returns the threshold below which a weight marks a frame as not trustworthy.
double preprocessMeasures(std::vector<double>& forward, std::vector<double>& backward, std::uint64_t pixelCount);
// The same by the measures' range; all-equal or no measures give weight 1 everywhere and threshold 1.
double preprocessMeasures(std::vector<double>& forward, std::vector<double>& backward);

std::vector<float> mergeFocalLengths(const std::vector<float>& forward, const std::vector<double>& forwardWeights,
                                     const std::vector<float>& backward, const std::vector<double>& backwardWeights,
                                     double weightOffset, double threshold, bool holdWhereLost = false);
std::vector<glm::mat4> mergeModelMats(const std::vector<glm::mat4>& forward, const std::vector<double>& forwardWeights,
                                      const std::vector<glm::mat4>& backward,
                                      const std::vector<double>& backwardWeights, double weightOffset, double threshold,
                                      bool holdWhereLost = false);
// Blends rotations about the centre of the box when the model's origin lies outside it; usedFixing
// (may be null) tells whether it did.
std::vector<glm::mat4> mergeModelMatsWithFixing(const glm::vec3& boxMin, const glm::vec3& boxMax,
                                                std::vector<glm::mat4> forward,
                                                const std::vector<double>& forwardWeights,
                                                std::vector<glm::mat4> backward,
                                                const std::vector<double>& backwardWeights, double weightOffset,
                                                double threshold, bool* usedFixing, bool holdWhereLost = false);
// Series per transform: index 0 the global transform (merged with fixing), then one per bone.
std::vector<std::vector<glm::mat4>> mergeTransforms(const std::vector<std::vector<glm::mat4>>& forward,
                                                    const std::vector<std::vector<glm::mat4>>& backward,
                                                    const std::vector<double>& forwardWeights,
                                                    const std::vector<double>& backwardWeights, double threshold,
                                                    const glm::vec3& boxMin, const glm::vec3& boxMax, bool* usedFixing,
                                                    bool holdWhereLost = false);

}  // namespace ot::merging

namespace mw {

// Per frame a vector of arguments; each argument's series is merged on its own.
std::vector<std::vector<double>> mergeFaceModelArgs(const std::vector<std::vector<double>>& forward,
                                                    const std::vector<std::vector<double>>& backward,
                                                    const std::vector<double>& forwardWeights,
                                                    const std::vector<double>& backwardWeights, double weightOffset,
                                                    double threshold);

}  // namespace mw

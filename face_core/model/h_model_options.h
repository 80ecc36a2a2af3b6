#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mw::model {

// Penalty shapes of a regularisation term.
enum RegularizationType : std::size_t {
    REGULARIZATION_NONE = 0,
    REGULARIZATION_NORMAL = 1,
    REGULARIZATION_SQUARED = 2,
    REGULARIZATION_LOGARITHMIC = 3,
};
constexpr std::size_t REGULARIZATION_TYPES_COUNT = 4;

// Activations of a model argument.
enum ActivationType : std::size_t {
    ACTIVATION_IDENTITY = 0,
    ACTIVATION_ELU = 1,  // exponential linear unit
};
constexpr std::size_t ACTIVATION_TYPES_COUNT = 2;

// One regularisation term of a modifier set. secondArg == firstArg for a term on one argument.
struct RegularizationDescription {
    std::size_t firstArg = 0;
    std::size_t secondArg = 0;
    double target = 0.0;  // not stored in options files
    std::size_t functionType = REGULARIZATION_NONE;
    double coefficient = 0.0;
};

inline bool operator==(const RegularizationDescription& a, const RegularizationDescription& b) {
    return a.firstArg == b.firstArg && a.secondArg == b.secondArg && a.target == b.target &&
           a.functionType == b.functionType && a.coefficient == b.coefficient;
}

constexpr double DEFAULT_REGULARIZATION_WEIGHT = 60.0;

// Options of one modifier set. An empty regularisation list pulls every argument towards 0.
struct HModelOptions {
    HModelOptions() = default;
    // argsCount identity activations, no regularisations, the default weight.
    explicit HModelOptions(std::size_t argsCount) : activationTypes(argsCount, ACTIVATION_IDENTITY) {}

    std::vector<RegularizationDescription> regularizations;
    std::vector<std::size_t> activationTypes;
    // Weight of the image residuals against the regularisation terms.
    double regularizationWeight = DEFAULT_REGULARIZATION_WEIGHT;
};

// Reads an options text file ("LKE3"); throws mw::HModelException when it cannot be opened, has
// another first word, ends early, holds a token that is not a number, or names a penalty or
// activation type outside the known ones.
HModelOptions readHModelOptions(const std::string& path);
// Writes the options text file; the targets are not written. Reports no error.
void writeHModelOptions(const std::string& path, const HModelOptions& options);

}  // namespace mw::model

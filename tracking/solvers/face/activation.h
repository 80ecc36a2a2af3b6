#pragma once

#include <cstddef>
#include <vector>

#include <boost/shared_ptr.hpp>

// Model arguments are optimised as raw values x and enter the model activated, as f(x), so that an
// argument's range can be shaped. Arguments are stored and exchanged activated.
namespace mw::solver {

class ActivationFunction {
public:
    virtual ~ActivationFunction() = default;
    virtual double calcFunction(double x) const = 0;
    // df/dx at the raw value x.
    virtual double calcDerivative(double x) const = 0;
    // The raw value of an activated value y; not finite for a y outside the function's range.
    virtual double calcInverse(double y) const = 0;
};

// Activation kinds of a modifier set's options.
inline constexpr std::size_t IDENTITY_ACTIVATION = 0;
inline constexpr std::size_t ELU_ACTIVATION = 1;

// Slope of the exponential linear unit below 0: f(x) = ELU_ALPHA * (e^x - 1), so f > -ELU_ALPHA.
inline constexpr double ELU_ALPHA = 0.1;

// One function per type, objects shared between arguments of the same type. Throws
// utils::BaseException for a type other than IDENTITY_ACTIVATION and ELU_ACTIVATION.
std::vector<boost::shared_ptr<ActivationFunction>> fillActivationFunctions(const std::vector<std::size_t>& types);

// The raw bounds of every argument in a fit.
inline constexpr double MIN_RAW_ARG = -1.0;
inline constexpr double MAX_RAW_ARG = 1.0;

// The raw value of an activated argument, the activated value first clamped into
// [f(MIN_RAW_ARG), f(MAX_RAW_ARG)]: a fit clamps its start to the raw bounds anyway, and below the
// range of f (an exponential linear unit at or below -ELU_ALPHA) the inverse has no finite value.
// A NaN becomes f(MIN_RAW_ARG).
double toRawArg(const ActivationFunction& activation, double activated);

}  // namespace mw::solver

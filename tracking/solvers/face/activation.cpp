/*
 * Builds the activation objects named by each argument's type code and maps activated values back
 * to raw ones. Each call to fillActivationFunctions creates one identity and one ELU object and
 * hands the same shared object to every argument of that type. toRawArg reads an object's forward
 * values at the raw bounds to clamp before it inverts.
 */
#include "tracking/solvers/face/activation.h"

#include <cmath>
#include <string>

#include "utils/base_exception.h"

namespace mw::solver {
namespace {

class IdentityActivationFunction final : public ActivationFunction {
public:
    double calcFunction(double x) const override { return x; }
    double calcDerivative(double) const override { return 1.0; }
    double calcInverse(double y) const override { return y; }
};

// Below 0, expm1 keeps small values accurate. Example at x = -1: f = 0.1 * (e^-1 - 1) ≈ -0.0632,
// and calcInverse gives log1p(-0.632) = ln(0.368) ≈ -1. Both sides give 0 at x = 0, but the slope
// jumps there from 0.1 to 1.
class ELUActivationFunction final : public ActivationFunction {
public:
    double calcFunction(double x) const override { return x >= 0.0 ? x : ELU_ALPHA * std::expm1(x); }
    double calcDerivative(double x) const override { return x >= 0.0 ? 1.0 : ELU_ALPHA * std::exp(x); }
    double calcInverse(double y) const override { return y >= 0.0 ? y : std::log1p(y / ELU_ALPHA); }
};

}  // namespace

std::vector<boost::shared_ptr<ActivationFunction>> fillActivationFunctions(const std::vector<std::size_t>& types) {
    const boost::shared_ptr<ActivationFunction> identity(new IdentityActivationFunction);
    const boost::shared_ptr<ActivationFunction> elu(new ELUActivationFunction);
    std::vector<boost::shared_ptr<ActivationFunction>> result;
    result.reserve(types.size());
    for (std::size_t type : types) {
        if (type == IDENTITY_ACTIVATION) {
            result.push_back(identity);
        } else if (type == ELU_ACTIVATION) {
            result.push_back(elu);
        } else {
            // result.size() is the position of the offending type, since each earlier type pushed
            // exactly one entry.
            throw utils::BaseException("Unknown activation type " + std::to_string(type) + " of argument " +
                                       std::to_string(result.size()));
        }
    }
    return result;
}

double toRawArg(const ActivationFunction& activation, double activated) {
    // For ELU the bounds are f(-1) ≈ -0.0632 and f(1) = 1. So -0.08 gives -1, 2 gives 1, and 0.5
    // is inverted to 0.5.
    const double lowest = activation.calcFunction(MIN_RAW_ARG);
    const double highest = activation.calcFunction(MAX_RAW_ARG);
    if (!(activated >= lowest)) return MIN_RAW_ARG;
    if (activated > highest) return MAX_RAW_ARG;
    return activation.calcInverse(activated);
}

}  // namespace mw::solver

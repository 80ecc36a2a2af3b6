/*
 * Maps between a full parameter vector and its free entries. The constructor builds both index
 * maps from the fixed flags. separateNotFixedParams reduces a full vector to its free entries, and
 * mergeParams writes free values back into a copy of the initial vector. When nothing is fixed,
 * both maps are the identity and both calls return their input as it is.
 */
#include "math/lmsolver/parameters_fixer.h"

#include <numeric>
#include <string>

#include "utils/base_exception.h"

namespace cn {
namespace pnp {

ParametersFixer::ParametersFixer(const std::vector<double>& initialParams, const std::vector<bool>& fixed)
    : m_initialParams(initialParams) {
    // An empty flag vector means nothing is fixed; any other length must match the parameter
    // count.
    if (!fixed.empty() && fixed.size() != initialParams.size()) {
        throw utils::BaseException("Fixed-parameter flags: " + std::to_string(fixed.size()) + " flags for " +
                                   std::to_string(initialParams.size()) + " parameters");
    }
    fillNotFixedParamsIdx(fixed);
}

void ParametersFixer::fillNotFixedParamsIdx(const std::vector<bool>& fixed) {
    const std::size_t n = m_initialParams.size();
    m_notFixedToAll.clear();
    m_allToNotFixed.clear();
    bool anyFixed = false;
    for (bool f : fixed) anyFixed = anyFixed || f;
    // With no true flag, including empty flags, both maps are the identity, so fixNeeded is false.
    if (!anyFixed) {
        m_notFixedToAll.resize(n);
        std::iota(m_notFixedToAll.begin(), m_notFixedToAll.end(), std::size_t{0});
        m_allToNotFixed = m_notFixedToAll;
        return;
    }
    // Example: flags {false, true, false} give notFixedToAll {0, 2} and allToNotFixed {0,
    // UNDEFINED_IDX, 1}.
    m_allToNotFixed.assign(n, UNDEFINED_IDX);
    for (std::size_t i = 0; i < n; ++i) {
        if (fixed[i]) continue;
        m_allToNotFixed[i] = m_notFixedToAll.size();
        m_notFixedToAll.push_back(i);
    }
}

std::vector<double> ParametersFixer::separateNotFixedParams(const std::vector<double>& all) const {
    if (!fixNeeded()) return all;
    std::vector<double> result(m_notFixedToAll.size());
    // at throws std::out_of_range when all is shorter than the full parameter vector.
    for (std::size_t k = 0; k < m_notFixedToAll.size(); ++k) result[k] = all.at(m_notFixedToAll[k]);
    return result;
}

std::vector<double> ParametersFixer::mergeParams(const std::vector<double>& notFixed) const {
    if (!fixNeeded()) return notFixed;
    // Fixed entries keep their initial values. With the flags above, initial {a, b, c} and
    // notFixed {x, y}, the result is {x, b, y}.
    std::vector<double> result = m_initialParams;
    for (std::size_t i = 0; i < result.size(); ++i)
        if (m_allToNotFixed[i] != UNDEFINED_IDX) result[i] = notFixed.at(m_allToNotFixed[i]);
    return result;
}

}  // namespace pnp
}  // namespace cn

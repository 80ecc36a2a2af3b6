#pragma once

#include <cstddef>
#include <limits>
#include <vector>

namespace cn {
namespace pnp {

// Keeps some parameters at their initial values: a solver optimises the free ones only and merges the
// result back into the full vector.
class ParametersFixer {
public:
    // Marks a fixed parameter in the map from all parameters to free ones.
    static constexpr std::size_t UNDEFINED_IDX = std::numeric_limits<std::size_t>::max();

    // fixed: empty (nothing fixed) or one flag per parameter, true keeping the parameter at its initial value.
    ParametersFixer(const std::vector<double>& initialParams, const std::vector<bool>& fixed);

    bool fixNeeded() const { return m_notFixedToAll.size() < m_initialParams.size(); }
    std::size_t notFixedSize() const { return m_notFixedToAll.size(); }
    std::size_t notFixedToAllIdx(std::size_t i) const { return m_notFixedToAll[i]; }
    std::size_t allToNotFixedIdx(std::size_t i) const { return m_allToNotFixed[i]; }
    const std::vector<double>& initialAllParams() const { return m_initialParams; }

    std::vector<double> separateNotFixedParams(const std::vector<double>& all) const;
    std::vector<double> mergeParams(const std::vector<double>& notFixed) const;

private:
    void fillNotFixedParamsIdx(const std::vector<bool>& fixed);

    std::vector<double> m_initialParams;
    std::vector<std::size_t> m_notFixedToAll;
    std::vector<std::size_t> m_allToNotFixed;
};

}  // namespace pnp
}  // namespace cn

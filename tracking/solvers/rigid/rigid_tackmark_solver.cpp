/*
 * Pins are paired in order and routed by their count and the fixed flags, to a closed one-pin or
 * two-pin form or to the iterative solve. Every route starts from the Mvp stored at construction,
 * and the methods are const, so no state carries over between calls.
 */
#include "tracking/solvers/rigid/rigid_tackmark_solver.h"

#include <algorithm>

#include "tracking/solvers/rigid/closed_form_pnp.h"
#include "tracking/solvers/rigid/pnp.h"

namespace cn::pnp {

std::vector<PointPair> makePointPairs(const std::vector<glm::vec2>& imagePoints,
                                      const std::vector<glm::vec3>& modelPoints) {
    const std::size_t n = std::min(imagePoints.size(), modelPoints.size());
    std::vector<PointPair> pairs;
    pairs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        pairs.push_back({imagePoints[i], modelPoints[i]});
    }
    return pairs;
}

RigidTackmarkSolver::RigidTackmarkSolver(const scene::Mvp& mvp, const std::vector<bool>& fixedFlags)
    : m_mvp(mvp), m_fixedFlags(fixedFlags) {}

glm::mat4 RigidTackmarkSolver::findTransformation(const std::vector<glm::vec2>& imagePoints,
                                                  const std::vector<glm::vec3>& modelPoints) const {
    const std::vector<PointPair> pairs = makePointPairs(imagePoints, modelPoints);
    if (pairs.empty()) {
        return m_mvp.model;
    }
    // The one-pin and two-pin forms take no flags, so a single fixed flag sends even one or two
    // pins to the iterative solve.
    const bool anyFixed = std::find(m_fixedFlags.begin(), m_fixedFlags.end(), true) != m_fixedFlags.end();
    if (!anyFixed && pairs.size() == 1) {
        return solveP1P(pairs[0], m_mvp);
    }
    if (!anyFixed && pairs.size() == 2) {
        return solveP2P(pairs[0], pairs[1], m_mvp);
    }
    // One plain least-squares stage from m_mvp's model, with an empty parameter vector and default
    // smoothing, whose weights are all 0.
    return solvePnP(pairs, m_mvp, m_fixedFlags, LossSchedule(1), std::vector<double>(), SmoothingConfig());
}

std::pair<glm::mat4, float> RigidTackmarkSolver::findTransformationAndFocalLength(
    const std::vector<glm::vec2>& imagePoints, const std::vector<glm::vec3>& modelPoints) const {
    // No empty-pin shortcut here: the pairs go to the focal search whatever their count.
    return solvePnPWithFocalLengthDirectSearch(makePointPairs(imagePoints, modelPoints), m_mvp, m_fixedFlags);
}

}  // namespace cn::pnp

/*
 * Least-squares objectives that wrap an inner objective and add residual rows after its own.
 * ObjectiveWithRegularization scales the inner residuals and appends one penalty per
 * regularisation, with derivatives held in sparse rows. LMObjectiveWithPenalties appends one
 * weighted deviation per parameter. Both check the residual range against measurementCount and
 * give the inner objective the first inner-measurementCount entries. Both return the inner
 * objective's false at once, before writing their own rows. RegularizationBase supplies
 * forward-difference derivatives for regularisation rows.
 */
#include "math/lmsolver/objective.h"

#include <string>

#include "utils/base_exception.h"

namespace cn {
namespace pnp {

// Explicit instantiations matching the extern declarations in the header, so these templates are
// compiled in this unit.
template class ObjectiveFunctionBase<MatrixCv<double>>;
template class ObjectiveFunctionBase<MatrixWithRegularization>;
template class ObjectiveFunctionWithLoss<MatrixCv<double>>;

namespace {

// Throws when the range handed to computeView does not hold exactly the objective's
// measurementCount residuals.
void checkResidualCount(const ResidualRange& residuals, std::size_t expected) {
    if (static_cast<std::size_t>(residuals.size()) != expected) {
        throw utils::BaseException("Residual range of " + std::to_string(residuals.size()) + " entries, expected " +
                                   std::to_string(expected));
    }
}

}  // namespace

void RegularizationBase::fillDerivativesByAffectedParams(const std::vector<double>& params, double penalty,
                                                         std::vector<double>& derivatives) const {
    // Derivative i is (penalty with the i-th affected parameter raised by step, minus penalty) /
    // step. For example, a penalty x squared at x = 1 gives (1.0201 - 1) / 0.01 = 2.01. The
    // caller's penalty must be the value at params itself.
    constexpr double step = 0.01;
    std::vector<double> probe = params;
    // One derivative per affected id, in the order of m_affectedParamsIds. Each probe value is put
    // back before the next, so only one parameter is shifted at a time.
    derivatives.resize(m_affectedParamsIds.size());
    for (std::size_t i = 0; i < m_affectedParamsIds.size(); ++i) {
        const std::size_t id = m_affectedParamsIds[i];
        const double original = probe[id];
        probe[id] = original + step;
        const double value = computeRegularizationPenalty(probe);
        probe[id] = original;
        derivatives[i] = (value - penalty) / step;
    }
}

// measurementCount is the inner count plus one row per regularisation. Null regularisations and
// affected ids at or above paramCount are rejected here, before any evaluation.
ObjectiveWithRegularization::ObjectiveWithRegularization(
    const boost::shared_ptr<ObjectiveFunctionI<MatrixCv<double>>>& inner,
    const std::vector<boost::shared_ptr<RegularizationI>>& regularizations, double scale)
    : ObjectiveFunctionBase<MatrixWithRegularization>(inner->paramCount(),
                                                      inner->measurementCount() + regularizations.size()),
      m_inner(inner),
      m_regularizations(regularizations),
      m_scale(scale) {
    for (const auto& regularization : m_regularizations) {
        if (!regularization) throw utils::BaseException("Empty regularisation in a regularised objective");
        for (std::size_t id : regularization->affectedParamsIds())
            if (id >= paramCount())
                throw utils::BaseException("Regularisation of parameter " + std::to_string(id) +
                                           " in an objective of " + std::to_string(paramCount()) + " parameters");
    }
}

// The sparse row j gets the affected ids of regularisation j as indices, so
// fillDerivativesByAffectedParams fills its values in the same order.
MatrixWithRegularization ObjectiveWithRegularization::initializeJacobian() const {
    std::vector<SparseVectorD> sparse(m_regularizations.size());
    for (std::size_t j = 0; j < m_regularizations.size(); ++j) {
        sparse[j].indices = m_regularizations[j]->affectedParamsIds();
        sparse[j].values.assign(sparse[j].indices.size(), 0.0);
    }
    return MatrixWithRegularization(MatrixCv<double>(m_inner->measurementCount(), paramCount(), 0.0), sparse);
}

bool ObjectiveWithRegularization::computeView(const std::vector<double>& params, ResidualRange& residuals,
                                              MatrixWithRegularization& jacobian, bool computeJacobian) const {
    // The shape is checked only when a Jacobian is requested. The dense block is zeroed before the
    // inner objective writes into it.
    checkResidualCount(residuals, measurementCount());
    const std::size_t m = m_inner->measurementCount();
    if (computeJacobian) {
        if (jacobian.dense().rows() != m || jacobian.sparseRows().size() != m_regularizations.size())
            throw utils::BaseException("Jacobian does not have the shape of the regularised objective");
        jacobian.dense().setTo(0.0);
    }
    // The inner objective sees only the first m residuals; the penalties follow at m + j.
    ResidualRange inner(residuals.begin(), residuals.begin() + static_cast<std::ptrdiff_t>(m));
    if (!m_inner->computeView(params, inner, jacobian.dense(), computeJacobian)) return false;

    // The inner residuals and their Jacobian rows are scaled by the same factor, so the
    // derivatives still match. The penalty rows stay unscaled, which weights data against
    // penalties.
    for (double& r : inner) r *= m_scale;
    if (computeJacobian) {
        for (std::size_t i = 0; i < m; ++i) jacobian.dense().mulRow(i, m_scale);
    }

    for (std::size_t j = 0; j < m_regularizations.size(); ++j) {
        const double penalty = m_regularizations[j]->computeRegularizationPenalty(params);
        // The penalty value just computed is passed on, so the forward difference needs only one
        // extra evaluation per affected parameter.
        residuals[static_cast<std::ptrdiff_t>(m + j)] = penalty;
        if (computeJacobian)
            m_regularizations[j]->fillDerivativesByAffectedParams(params, penalty, jacobian.sparseRows()[j].values);
    }
    return true;
}

// Adds one penalty row per parameter, so references and weights must each have paramCount entries.
LMObjectiveWithPenalties::LMObjectiveWithPenalties(const boost::shared_ptr<ObjectiveFunctionI<MatrixCv<double>>>& inner,
                                                   const std::vector<double>& referenceValues,
                                                   const std::vector<double>& weights)
    : ObjectiveFunctionBase<MatrixCv<double>>(inner->paramCount(), inner->measurementCount() + inner->paramCount()),
      m_inner(inner),
      m_referenceValues(referenceValues),
      m_weights(weights) {
    if (referenceValues.size() != paramCount() || weights.size() != paramCount()) {
        throw utils::BaseException("Penalty references and weights need one entry per parameter (" +
                                   std::to_string(paramCount()) + ")");
    }
}

bool LMObjectiveWithPenalties::computeView(const std::vector<double>& x, ResidualRange& residuals,
                                           MatrixCv<double>& jacobian, bool computeJacobian) const {
    checkResidualCount(residuals, measurementCount());
    const std::size_t m = m_inner->measurementCount();
    const std::size_t p = paramCount();
    // The penalty rows are written whenever the matrix has the full shape, with or without computeJacobian.
    const bool shaped = jacobian.rows() == m + p && jacobian.cols() == p;
    if (computeJacobian && !shaped)
        throw utils::BaseException("Jacobian does not have the shape of the penalised objective");

    ResidualRange inner(residuals.begin(), residuals.begin() + static_cast<std::ptrdiff_t>(m));
    // When the matrix has the full shape, the inner objective receives its top m rows; otherwise
    // it receives an empty matrix.
    MatrixCv<double> innerJacobian = shaped ? jacobian.view(0, m, 0, p) : MatrixCv<double>();
    if (!m_inner->computeView(x, inner, innerJacobian, computeJacobian)) return false;

    // The penalty block is cleared after the inner call, and then only the diagonal is set.
    // Residual i depends only on x[i], with derivative weight i. For example, x = 2, reference 1.5
    // and weight 4 give residual 2 and Jacobian entry 4.
    if (shaped) jacobian.view(m, m + p, 0, p).setTo(0.0);
    for (std::size_t i = 0; i < p; ++i) {
        residuals[static_cast<std::ptrdiff_t>(m + i)] = (x[i] - m_referenceValues[i]) * m_weights[i];
        if (shaped) jacobian(m + i, i) = m_weights[i];
    }
    return true;
}

}  // namespace pnp
}  // namespace cn

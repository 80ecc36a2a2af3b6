#pragma once

// Least-squares objectives: residuals and Jacobian for a parameter vector. An objective reports a failed
// evaluation by returning false; every wrapper passes that on at once.

#include <cstddef>
#include <vector>

#include <boost/range/sub_range.hpp>
#include <boost/shared_ptr.hpp>

#include "math/lmsolver/loss_function.h"
#include "math/lmsolver/matrix.h"

namespace cn {
namespace pnp {

template <typename M>
class ObjectiveFunctionI {
public:
    virtual ~ObjectiveFunctionI() = default;
    // Writes measurementCount() residuals and, when asked, the Jacobian (row i: derivatives of residual i).
    virtual bool computeView(const std::vector<double>& params, ResidualRange& residuals, M& jacobian,
                             bool computeJacobian) const = 0;
    virtual M initializeJacobian() const = 0;
    // Zero paramCount() x paramCount() matrix: the solver's normal matrix.
    virtual M initializeJacobianSq() const = 0;
    virtual std::size_t paramCount() const = 0;
    virtual std::size_t measurementCount() const = 0;
};

template <typename M>
class ObjectiveFunctionBase : public ObjectiveFunctionI<M> {
public:
    ObjectiveFunctionBase(std::size_t paramCount, std::size_t measurementCount)
        : m_paramCount(paramCount), m_measurementCount(measurementCount) {}

    M initializeJacobian() const override { return M(m_measurementCount, m_paramCount, 0.0); }
    M initializeJacobianSq() const override { return M(m_paramCount, m_paramCount, 0.0); }
    std::size_t paramCount() const override { return m_paramCount; }
    std::size_t measurementCount() const override { return m_measurementCount; }

private:
    std::size_t m_paramCount;
    std::size_t m_measurementCount;
};

// Applies a robust loss (may be empty) around the raw residuals and Jacobian of computeImpl.
template <typename M>
class ObjectiveFunctionWithLoss : public ObjectiveFunctionBase<M> {
public:
    ObjectiveFunctionWithLoss(std::size_t paramCount, std::size_t measurementCount,
                              const boost::shared_ptr<LossFunction>& loss)
        : ObjectiveFunctionBase<M>(paramCount, measurementCount), m_loss(loss) {}

    bool computeView(const std::vector<double>& params, ResidualRange& residuals, M& jacobian,
                     bool computeJacobian) const override {
        if (!computeImpl(params, residuals, jacobian, computeJacobian)) return false;
        if (!m_loss) return true;
        if (computeJacobian) {
            std::vector<double> factors(static_cast<std::size_t>(residuals.size()), 1.0);
            ResidualRange factorRange(factors);
            m_loss->compute(residuals, factorRange);
            for (std::size_t i = 0; i < factors.size(); ++i) jacobian.mulRow(i, factors[i]);
        } else {
            m_loss->compute(residuals);
        }
        return true;
    }

    // Raw residuals and Jacobian, with the contract of computeView.
    virtual bool computeImpl(const std::vector<double>& params, ResidualRange& residuals, M& jacobian,
                             bool computeJacobian) const = 0;

    // Share of loss weights strictly above threshold, computed from the weighted residuals at params;
    // 0 when the evaluation fails or there is no loss.
    float getInliersCoeff(const std::vector<double>& params, double threshold) const {
        const std::size_t n = this->measurementCount();
        if (!m_loss || n == 0) return 0.0f;
        std::vector<double> residuals(n, 0.0);
        ResidualRange range(residuals);
        M empty;
        if (!computeView(params, range, empty, false)) return 0.0f;
        const std::vector<double> weights = pnp::computeWeights(*m_loss, residuals);
        std::size_t above = 0;
        for (double w : weights)
            if (w > threshold) ++above;
        return static_cast<float>(static_cast<double>(above) / static_cast<double>(n));
    }

    const boost::shared_ptr<LossFunction>& loss() const { return m_loss; }

private:
    boost::shared_ptr<LossFunction> m_loss;
};

// A penalty residual over a few parameters, with its derivatives.
class RegularizationI {
public:
    virtual ~RegularizationI() = default;
    virtual double computeRegularizationPenalty(const std::vector<double>& params) const = 0;
    // Derivatives by each affected parameter in the order of affectedParamsIds(); penalty is the value at params.
    virtual void fillDerivativesByAffectedParams(const std::vector<double>& params, double penalty,
                                                 std::vector<double>& derivatives) const = 0;
    virtual const std::vector<std::size_t>& affectedParamsIds() const = 0;
};

// Forward-difference derivatives (step 0.01) of the penalty its subclass defines.
class RegularizationBase : public RegularizationI {
public:
    explicit RegularizationBase(const std::vector<std::size_t>& affectedParamsIds)
        : m_affectedParamsIds(affectedParamsIds) {}

    void fillDerivativesByAffectedParams(const std::vector<double>& params, double penalty,
                                         std::vector<double>& derivatives) const override;
    const std::vector<std::size_t>& affectedParamsIds() const override { return m_affectedParamsIds; }

private:
    std::vector<std::size_t> m_affectedParamsIds;
};

// Inner residuals times scale, followed by one unscaled penalty row per regularisation, held as sparse rows.
class ObjectiveWithRegularization : public ObjectiveFunctionBase<MatrixWithRegularization> {
public:
    ObjectiveWithRegularization(const boost::shared_ptr<ObjectiveFunctionI<MatrixCv<double>>>& inner,
                                const std::vector<boost::shared_ptr<RegularizationI>>& regularizations, double scale);

    bool computeView(const std::vector<double>& params, ResidualRange& residuals, MatrixWithRegularization& jacobian,
                     bool computeJacobian) const override;
    MatrixWithRegularization initializeJacobian() const override;

private:
    boost::shared_ptr<ObjectiveFunctionI<MatrixCv<double>>> m_inner;
    std::vector<boost::shared_ptr<RegularizationI>> m_regularizations;
    double m_scale;
};

// Inner residuals followed by one penalty per parameter: (x[i] - reference[i]) * weight[i].
class LMObjectiveWithPenalties : public ObjectiveFunctionBase<MatrixCv<double>> {
public:
    LMObjectiveWithPenalties(const boost::shared_ptr<ObjectiveFunctionI<MatrixCv<double>>>& inner,
                             const std::vector<double>& referenceValues, const std::vector<double>& weights);

    bool computeView(const std::vector<double>& x, ResidualRange& residuals, MatrixCv<double>& jacobian,
                     bool computeJacobian) const override;

private:
    boost::shared_ptr<ObjectiveFunctionI<MatrixCv<double>>> m_inner;
    std::vector<double> m_referenceValues;
    std::vector<double> m_weights;
};

extern template class ObjectiveFunctionBase<MatrixCv<double>>;
extern template class ObjectiveFunctionBase<MatrixWithRegularization>;
extern template class ObjectiveFunctionWithLoss<MatrixCv<double>>;

}  // namespace pnp
}  // namespace cn

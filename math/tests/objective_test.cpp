/*
 * Tests for the nonlinear least-squares objective layer. A two-parameter objective
 * (SmallObjective) and a small penalty (QuadraticPenalty) are fed to the loss-weighted,
 * regularized and per-parameter-penalty wrappers, and their residual and Jacobian outputs are
 * checked against hand-computed numbers. Each wrapper runs through computeView with a Jacobian
 * from its own initializeJacobian, so the row layout under test is the one the wrapper allocates.
 * The last tests cover ParametersFixer index maps and selectElements ordering.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <boost/make_shared.hpp>
#include <opencv2/core.hpp>

#include "math/lmsolver/objective.h"
#include "math/lmsolver/parameters_fixer.h"
#include "math/lmsolver/select_elements.h"
#include "utils/base_exception.h"

namespace {

using cn::pnp::MatrixCv;
using cn::pnp::MatrixWithRegularization;
using cn::pnp::ResidualRange;

// r0 = p0 * p1 - 1, r1 = p0 + 2 p1; fails when p0 is negative.
class SmallObjective : public cn::pnp::ObjectiveFunctionWithLoss<MatrixCv<double>> {
public:
    // A null loss is the default, so the plain instance in the loss test gives the unweighted
    // residuals that the robust ones are compared with.
    explicit SmallObjective(const boost::shared_ptr<cn::pnp::LossFunction>& loss = nullptr)
        : ObjectiveFunctionWithLoss(2, 2, loss) {}
    // At p = (3, 4) both residuals are 11 and the Jacobian is [[4, 3], [1, 2]]; the tests below
    // reuse these numbers.
    bool computeImpl(const std::vector<double>& p, ResidualRange& r, MatrixCv<double>& j,
                     bool computeJacobian) const override {
        // Returning false here lets every wrapper test check that a failed evaluation propagates
        // out of computeView.
        if (p[0] < 0) return false;
        r[0] = p[0] * p[1] - 1;
        r[1] = p[0] + 2 * p[1];
        if (computeJacobian) {
            j(0, 0) = p[1];
            j(0, 1) = p[0];
            j(1, 0) = 1;
            j(1, 1) = 2;
        }
        return true;
    }
};

// Penalty s * p[id]^2 + c * p[other], numerical derivatives from the base class.
class QuadraticPenalty : public cn::pnp::RegularizationBase {
public:
    // ids goes to RegularizationBase, and the order of affectedParamsIds() decides which parameter
    // gets the squared term and which the linear one.
    QuadraticPenalty(std::vector<std::size_t> ids, double s, double c) : RegularizationBase(ids), m_s(s), m_c(c) {}
    double computeRegularizationPenalty(const std::vector<double>& p) const override {
        const auto& ids = affectedParamsIds();
        double v = 0;
        // Empty ids give a zero penalty, which the second regularization in the layout test relies
        // on.
        if (!ids.empty()) v += m_s * p[ids[0]] * p[ids[0]];
        if (ids.size() > 1) v += m_c * p[ids[1]];
        return v;
    }

private:
    double m_s, m_c;
};

// initializeJacobian is measurementCount × paramCount and starts at zero; the squared form is
// paramCount × paramCount.
TEST(ObjectiveFunctionBase, ShapesOfBothMatrixTypes) {
    const SmallObjective o;
    EXPECT_EQ(o.paramCount(), 2u);
    EXPECT_EQ(o.measurementCount(), 2u);
    EXPECT_EQ(o.initializeJacobian().rows(), 2u);
    EXPECT_EQ(o.initializeJacobianSq().cols(), 2u);
    EXPECT_EQ(cv::countNonZero(o.initializeJacobian().mat()), 0);

    // Three parameters and seven measurements show that MatrixWithRegularization takes its rows
    // from the measurement count and keeps a 3 × 3 square form.
    class Reg : public cn::pnp::ObjectiveFunctionBase<MatrixWithRegularization> {
    public:
        Reg() : ObjectiveFunctionBase(3, 7) {}
        bool computeView(const std::vector<double>&, ResidualRange&, MatrixWithRegularization&, bool) const override {
            return true;
        }
    } reg;
    EXPECT_EQ(reg.initializeJacobian().rows(), 7u);
    EXPECT_EQ(reg.initializeJacobian().cols(), 3u);
    EXPECT_EQ(reg.initializeJacobianSq().rows(), 3u);
}

// Robust residuals and each Jacobian row must equal the raw ones times the Huber weights computed
// from the raw residuals, so weighting is applied after computeImpl.
TEST(ObjectiveFunctionWithLoss, LossScalesResidualsAndJacobianRows) {
    auto huber = boost::make_shared<cn::pnp::HuberLoss>();
    const SmallObjective raw, robust(huber);
    const std::vector<double> p{3.0, 4.0};
    std::vector<double> r0(2), r1(2);
    ResidualRange rr0(r0), rr1(r1);
    MatrixCv<double> j0 = raw.initializeJacobian(), j1 = robust.initializeJacobian();
    ASSERT_TRUE(raw.computeView(p, rr0, j0, true));
    ASSERT_TRUE(robust.computeView(p, rr1, j1, true));
    const std::vector<double> w = cn::pnp::computeWeights(*huber, r0);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_DOUBLE_EQ(r1[i], r0[i] * w[i]);
        for (std::size_t c = 0; c < 2; ++c) EXPECT_DOUBLE_EQ(j1(i, c), j0(i, c) * w[i]);
    }
    std::vector<double> r2(2);
    ResidualRange rr2(r2);
    // Prefilled with 9 so that a residual-only call that wrote the Jacobian would show.
    MatrixCv<double> untouched(2, 2, 9.0);
    ASSERT_TRUE(robust.computeView(p, rr2, untouched, false));
    EXPECT_EQ(r2, r1);
    EXPECT_EQ(untouched(0, 0), 9.0);
    // p0 = −1 makes computeImpl fail, and the wrapper must return false.
    EXPECT_FALSE(robust.computeView({-1.0, 0.0}, rr2, untouched, true));
}

// Expected results: 1 when every weighted residual counts as an inlier, and 0 when evaluation
// fails, when the weighting leaves a zero threshold, or when no loss is set.
TEST(ObjectiveFunctionWithLoss, InliersCoefficient) {
    // 10 residuals: 6 exact zeros, so the second weighting after Tukey has a zero threshold.
    class Many : public cn::pnp::ObjectiveFunctionWithLoss<MatrixCv<double>> {
    public:
        Many(const boost::shared_ptr<cn::pnp::LossFunction>& loss, std::vector<double> values)
            : ObjectiveFunctionWithLoss(1, values.size(), loss), m_values(std::move(values)) {}
        bool computeImpl(const std::vector<double>& p, ResidualRange& r, MatrixCv<double>&, bool) const override {
            if (p[0] < 0) return false;
            for (std::size_t i = 0; i < m_values.size(); ++i) r[static_cast<std::ptrdiff_t>(i)] = m_values[i];
            return true;
        }
        std::vector<double> m_values;
    };
    auto tukey = boost::make_shared<cn::pnp::TukeyLoss>();
    const Many spread(tukey, {0.1, -0.2, 0.15, 0.12, -0.05, 0.3, 0.2, -0.1, 50.0, -60.0});
    // The outliers are weighted to exact zeros, which the second weighting counts as perfect inliers.
    EXPECT_FLOAT_EQ(spread.getInliersCoeff({1.0}, 0.0), 1.0f);
    // The parameter −1 makes computeImpl fail, which yields a coefficient of 0 rather than an
    // exception.
    EXPECT_EQ(spread.getInliersCoeff({-1.0}, 0.0), 0.0f);
    const Many mostlyZero(tukey, {0, 0, 0, 0, 0, 0, 0.1, 0.2, 0.3, 5});
    EXPECT_EQ(mostlyZero.getInliersCoeff({1.0}, 0.0), 0.0f);
    const Many noLoss(nullptr, {1, 2});
    // With no loss function the coefficient is 0 whatever the residuals are.
    EXPECT_EQ(noLoss.getInliersCoeff({1.0}, 0.0), 0.0f);
}

// Layout is the inner residuals scaled by 0.5, then one unscaled row per regularization. Here the
// first penalty is 2·4² + 3·3 = 41, and the second, with no ids, stays 0.
TEST(ObjectiveWithRegularization, LayoutWithPenaltyRows) {
    auto inner = boost::make_shared<SmallObjective>();
    const std::vector<boost::shared_ptr<cn::pnp::RegularizationI>> regs{
        boost::make_shared<QuadraticPenalty>(std::vector<std::size_t>{1, 0}, 2.0, 3.0),
        boost::make_shared<QuadraticPenalty>(std::vector<std::size_t>{}, 0.0, 0.0)};
    const cn::pnp::ObjectiveWithRegularization obj(inner, regs, 0.5);
    EXPECT_EQ(obj.paramCount(), 2u);
    EXPECT_EQ(obj.measurementCount(), 4u);
    MatrixWithRegularization j = obj.initializeJacobian();
    EXPECT_EQ(j.denseRows(), 2u);
    ASSERT_EQ(j.sparseRows().size(), 2u);
    // Sparse row indices keep the order of affectedParamsIds, {1, 0}, not sorted order, so
    // values[0] is the derivative by p1.
    EXPECT_EQ(j.sparseRows()[0].indices, (std::vector<std::size_t>{1, 0}));
    EXPECT_TRUE(j.sparseRows()[1].indices.empty());
    // The square matrix carries no sparse rows.
    EXPECT_EQ(obj.initializeJacobianSq().sparseRows().size(), 0u);

    const std::vector<double> p{3.0, 4.0};
    // Residuals are prefilled with −7 and the dense Jacobian with 123, so every output entry is
    // seen to be overwritten.
    std::vector<double> r(4, -7.0);
    ResidualRange rr(r);
    j.dense().setTo(123.0);
    ASSERT_TRUE(obj.computeView(p, rr, j, true));
    EXPECT_DOUBLE_EQ(r[0], 0.5 * 11.0);
    EXPECT_DOUBLE_EQ(r[1], 0.5 * 11.0);
    EXPECT_DOUBLE_EQ(r[2], 2.0 * 16.0 + 3.0 * 3.0);  // penalty rows are not scaled
    EXPECT_EQ(r[3], 0.0);
    // The inner entries J(0,0) = p1 = 4 and J(1,1) = 2 are scaled by 0.5 like the residuals.
    EXPECT_DOUBLE_EQ(j.dense()(0, 0), 0.5 * 4.0);
    EXPECT_DOUBLE_EQ(j.dense()(1, 1), 0.5 * 2.0);
    // Forward differences with step 0.01: d(2 y^2)/dy = 4 y + 0.02, linear term exact.
    EXPECT_NEAR(j.sparseRows()[0].values[0], 16.0 + 0.02, 1e-9);
    EXPECT_NEAR(j.sparseRows()[0].values[1], 3.0, 1e-9);

    // Without regularisations: scaled inner residuals, empty sparse part.
    const cn::pnp::ObjectiveWithRegularization bare(inner, {}, 2.0);
    MatrixWithRegularization jb = bare.initializeJacobian();
    std::vector<double> rb(2);
    ResidualRange rrb(rb);
    ASSERT_TRUE(bare.computeView(p, rrb, jb, true));
    // Scale 2 doubles the inner residual 11 to 22.
    EXPECT_DOUBLE_EQ(rb[0], 22.0);
    EXPECT_TRUE(jb.sparseRows().empty());
    // Inner failure passes through even with no regularizations.
    EXPECT_FALSE(bare.computeView({-1.0, 0.0}, rrb, jb, true));

    const std::vector<boost::shared_ptr<cn::pnp::RegularizationI>> outside{
        boost::make_shared<QuadraticPenalty>(std::vector<std::size_t>{2}, 1.0, 0.0)};
    // Index 2 lies outside the two parameters, so construction throws.
    EXPECT_THROW(cn::pnp::ObjectiveWithRegularization(inner, outside, 1.0), utils::BaseException);
}

// Penalty rows follow the inner rows, one per parameter. The expected r[2] = 1 equals weight 0.5 ×
// (p0 3 − target 1).
TEST(LMObjectiveWithPenalties, PenaltyRowPerParameter) {
    auto inner = boost::make_shared<SmallObjective>();
    const cn::pnp::LMObjectiveWithPenalties obj(inner, {1.0, 2.0}, {0.5, 0.0});
    EXPECT_EQ(obj.measurementCount(), 4u);
    MatrixCv<double> j = obj.initializeJacobian();
    j.setTo(9.0);
    std::vector<double> r(4);
    ResidualRange rr(r);
    ASSERT_TRUE(obj.computeView({3.0, 4.0}, rr, j, true));
    EXPECT_EQ(r[2], 1.0);
    EXPECT_EQ(r[3], 0.0);  // zero weight: zero residual and zero Jacobian entry
    // Inner rows are not scaled here: J(0,0) is p1 = 4.
    EXPECT_EQ(j(0, 0), 4.0);
    // Penalty row 2 holds the weight 0.5 in column 0 only.
    EXPECT_EQ(j(2, 0), 0.5);
    EXPECT_EQ(j(2, 1), 0.0);
    EXPECT_EQ(j(3, 0), 0.0);
    EXPECT_EQ(j(3, 1), 0.0);
    // Residuals only still refresh the penalty rows.
    j.setTo(9.0);
    ASSERT_TRUE(obj.computeView({3.0, 4.0}, rr, j, false));
    EXPECT_EQ(j(2, 0), 0.5);
    EXPECT_EQ(j(2, 1), 0.0);
    // A failing inner evaluation propagates.
    EXPECT_FALSE(obj.computeView({-3.0, 4.0}, rr, j, true));
    // One target for two weights and two parameters throws.
    EXPECT_THROW(cn::pnp::LMObjectiveWithPenalties(inner, {1.0}, {1.0, 1.0}), utils::BaseException);
}

// ids {0, 2} with s = 0 and c = −3.5 make the penalty −3.5·p2, so the derivative by p0 is 0 and by
// p2 is −3.5. d is sized to the two affected ids, not to the three parameters.
TEST(RegularizationBase, ForwardDifferenceOfLinearPenalty) {
    const QuadraticPenalty linear({0, 2}, 0.0, -3.5);
    const std::vector<double> p{1.0, 2.0, 3.0};
    std::vector<double> d;
    linear.fillDerivativesByAffectedParams(p, linear.computeRegularizationPenalty(p), d);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_NEAR(d[0], 0.0, 1e-12);
    EXPECT_NEAR(d[1], -3.5, 1e-9);
}

TEST(ParametersFixer, Maps) {
    const auto undefined = cn::pnp::ParametersFixer::UNDEFINED_IDX;
    // UNDEFINED_IDX is pinned to the largest 64-bit unsigned value.
    EXPECT_EQ(undefined, 18446744073709551615ull);
    const std::vector<double> init{10, 20, 30};
    // An empty flag vector and all-false flags both mean nothing is fixed, and every map is the
    // identity.
    for (const std::vector<bool>& none : {std::vector<bool>{}, std::vector<bool>{false, false, false}}) {
        const cn::pnp::ParametersFixer f(init, none);
        EXPECT_FALSE(f.fixNeeded());
        EXPECT_EQ(f.notFixedSize(), 3u);
        EXPECT_EQ(f.allToNotFixedIdx(2), 2u);
        EXPECT_EQ(f.separateNotFixedParams({1, 2, 3}), (std::vector<double>{1, 2, 3}));
        EXPECT_EQ(f.mergeParams({4, 5, 6}), (std::vector<double>{4, 5, 6}));
    }
    // Fixing p1 leaves free indices 0 and 2. notFixedToAllIdx maps 0→0 and 1→2, and
    // allToNotFixedIdx maps the fixed 1 to UNDEFINED_IDX.
    const cn::pnp::ParametersFixer f(init, {false, true, false});
    EXPECT_TRUE(f.fixNeeded());
    EXPECT_EQ(f.notFixedSize(), 2u);
    EXPECT_EQ(f.notFixedToAllIdx(0), 0u);
    EXPECT_EQ(f.notFixedToAllIdx(1), 2u);
    EXPECT_EQ(f.allToNotFixedIdx(0), 0u);
    EXPECT_EQ(f.allToNotFixedIdx(1), undefined);
    EXPECT_EQ(f.allToNotFixedIdx(2), 1u);
    EXPECT_EQ(f.separateNotFixedParams({1, 2, 3}), (std::vector<double>{1, 3}));
    // mergeParams fills the fixed slot from the initial values (20) between the two free values.
    EXPECT_EQ(f.mergeParams({7, 8}), (std::vector<double>{7, 20, 8}));
    EXPECT_EQ(f.initialAllParams(), init);

    const cn::pnp::ParametersFixer all(init, {true, true, true});
    EXPECT_EQ(all.notFixedSize(), 0u);
    EXPECT_EQ(all.mergeParams({}), init);
    // A flag vector that is neither empty nor one flag per parameter throws.
    EXPECT_THROW(cn::pnp::ParametersFixer(init, {true}), utils::BaseException);
}

TEST(SelectElements, OrderAndDuplicates) {
    const std::vector<int> items{5, 6, 7};
    // The output follows index order and repeats duplicated indices.
    EXPECT_EQ(utils::selectElements(items, {2, 0, 2}), (std::vector<int>{7, 5, 7}));
    EXPECT_TRUE(utils::selectElements(items, {}).empty());
}

}  // namespace

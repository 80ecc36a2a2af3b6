/*
 * Checks the helpers that build argument penalties for the face fit.
 * configureModelArgsRegularization makes one term per description, or a default pull per free
 * argument when the list is empty, and drops terms that touch a fixed argument.
 * configureModelArgsSmoothingRegularization appends pulls towards a start, and
 * calculateFaceModelFeatureCoverage adds up how strongly each argument moves the sampled surface
 * points. Every case places two pose parameters before four arguments, so an argument's index in
 * the free vector depends on which earlier parameters are fixed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "face_core/model/lk_model.h"
#include "math/lmsolver/parameters_fixer.h"
#include "tracking/solvers/face/argument_penalties.h"
#include "tracking/solvers/face/model_args_regularization.h"
#include "utils/base_exception.h"

namespace {

using mw::model::RegularizationDescription;
using mw::solver::detail::FaceArgumentRegularization;
using mw::solver::detail::FaceArgumentRegularizationWithSymmetry;
using Penalties = std::vector<boost::shared_ptr<cn::pnp::RegularizationI>>;

// Fills the fields a case varies: functionType picks the penalty's shape (1, 2 and 3 are used, 4
// is rejected), coefficient scales it and target is the value it pulls towards.
RegularizationDescription description(std::size_t first, std::size_t second, std::size_t type, double coefficient,
                                      double target = 0.0) {
    RegularizationDescription d;
    d.firstArg = first;
    d.secondArg = second;
    d.functionType = type;
    d.coefficient = coefficient;
    d.target = target;
    return d;
}

// Two pose parameters (free, fixed) before four arguments, each argument's fixed flag as given.
cn::pnp::ParametersFixer makeFixer(const std::vector<bool>& argFixed) {
    // Pose values 0.5 and 0.7, then argument values 0.1 to 0.4; the value checks below evaluate
    // penalties on these.
    std::vector<double> params{0.5, 0.7, 0.1, 0.2, 0.3, 0.4};
    std::vector<bool> fixed{false, true};
    fixed.insert(fixed.end(), argFixed.begin(), argFixed.end());
    return cn::pnp::ParametersFixer(params, fixed);
}

TEST(ModelArgsRegularization, TermsPerDescriptionSkippingFixedArguments) {
    struct Case {
        const char* name;
        std::vector<bool> argFixed;
        std::vector<RegularizationDescription> descriptions;
        std::vector<std::vector<std::size_t>> affected;  // free indices per appended term
    };
    // In the tie case argument 0 sits at free index 1 (pose parameter 1 is fixed) and argument 3
    // at free index 4, hence {1, 4}; with argument 1 fixed, arguments 2 and 3 move to free indices
    // 2 and 3.
    const Case cases[] = {
        {"empty list pulls every free argument", {false, true, false, false}, {}, {{1}, {2}, {3}}},
        {"empty list, all fixed", {true, true, true, true}, {}, {}},
        {"one pull and one tie",
         {false, false, false, false},
         {description(2, 2, 3, 1.0, 0.25), description(0, 3, 2, 4.0)},
         {{3}, {1, 4}}},
        {"a fixed argument drops its description",
         {false, true, false, false},
         {description(1, 1, 1, 1.0), description(0, 1, 2, 1.0), description(1, 0, 2, 1.0), description(2, 3, 1, 1.0)},
         {{2, 3}}},
        {"both fixed", {true, false, false, true}, {description(0, 3, 1, 1.0)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cn::pnp::ParametersFixer fixer = makeFixer(c.argFixed);
        Penalties penalties;
        // 2 is where the arguments start among all parameters and 4 is their count; terms are
        // appended to penalties.
        mw::solver::detail::configureModelArgsRegularization(fixer, 2, 4, c.descriptions, penalties);
        ASSERT_EQ(penalties.size(), c.affected.size());
        for (std::size_t i = 0; i < penalties.size(); ++i) EXPECT_EQ(penalties[i]->affectedParamsIds(), c.affected[i]);
    }

    // The default pull has strength 1 towards 0; a description's pull keeps its target and shape.
    const cn::pnp::ParametersFixer fixer = makeFixer({false, false, false, false});
    // Pose parameter 1 is fixed, so the free vector is {0.5, 0.1, 0.2, 0.3, 0.4}.
    const std::vector<double> free = fixer.separateNotFixedParams({0.5, 0.7, 0.1, 0.2, 0.3, 0.4});
    Penalties penalties;
    mw::solver::detail::configureModelArgsRegularization(fixer, 2, 4, {}, penalties);
    // penalties[2] pulls argument 2, at free index 3 with value 0.3, so the default pull gives
    // 0.3.
    EXPECT_DOUBLE_EQ(penalties[2]->computeRegularizationPenalty(free), 0.3);
    penalties.clear();
    mw::solver::detail::configureModelArgsRegularization(fixer, 2, 4, {description(1, 1, 2, 3.0, 0.5)}, penalties);
    // Argument 1 is at 0.2 against target 0.5, and shape 2 with coefficient 3 gives 3 * (0.2 -
    // 0.5)^2 = 0.27.
    EXPECT_NEAR(penalties[0]->computeRegularizationPenalty(free), 3.0 * 0.09, 1e-15);
}

TEST(ModelArgsRegularization, BadDescriptionsAreRejected) {
    const cn::pnp::ParametersFixer fixer = makeFixer({false, false, false, false});
    Penalties penalties;
    // Second argument index 4 is past the four arguments.
    EXPECT_THROW(
        mw::solver::detail::configureModelArgsRegularization(fixer, 2, 4, {description(0, 4, 1, 1.0)}, penalties),
        utils::BaseException);
    // Function type 4 is not an accepted shape.
    EXPECT_THROW(
        mw::solver::detail::configureModelArgsRegularization(fixer, 2, 4, {description(1, 1, 4, 1.0)}, penalties),
        utils::BaseException);
}

TEST(ModelArgsRegularization, SmoothingPullsFreeArgumentsTowardsTheirStart) {
    const std::vector<double> start{0.1, -0.4, 0.2, 0.6};
    Penalties penalties{boost::shared_ptr<cn::pnp::RegularizationI>(
        new FaceArgumentRegularization(0, 0.0, mw::solver::detail::getRegularizationFunction(1, 1.0)))};
    // Strength 0 appends no terms, leaving the one existing penalty.
    mw::solver::detail::configureModelArgsSmoothingRegularization(0.0f, makeFixer({false, false, false, false}), 2,
                                                                  start, penalties);
    EXPECT_EQ(penalties.size(), 1u);

    const cn::pnp::ParametersFixer fixer = makeFixer({false, false, false, false});
    mw::solver::detail::configureModelArgsSmoothingRegularization(5.0f, fixer, 2, start, penalties);
    // One pull per free argument, each targeting that argument's start value.
    ASSERT_EQ(penalties.size(), 5u);  // appended after the existing term
    const std::vector<double> free{0.0, 0.3, -0.4, 0.2, 0.7};
    // Free arguments 0.3, -0.4, 0.2 and 0.7 against starts 0.1, -0.4, 0.2 and 0.6 give gaps 0.2,
    // 0, 0 and 0.1, times strength 5.
    const double expected[] = {5.0 * 0.2, 0.0, 0.0, 5.0 * 0.1};
    for (std::size_t j = 0; j < 4; ++j) {
        const auto* pull = dynamic_cast<const FaceArgumentRegularization*>(penalties[1 + j].get());
        ASSERT_NE(pull, nullptr);
        EXPECT_EQ(pull->target(), start[j]);
        EXPECT_NEAR(pull->computeRegularizationPenalty(free), expected[j], 1e-12);
    }

    Penalties withFixed;
    mw::solver::detail::configureModelArgsSmoothingRegularization(5.0f, makeFixer({true, false, true, false}), 2, start,
                                                                  withFixed);
    // Only arguments 1 and 3 are free, so two terms are added.
    EXPECT_EQ(withFixed.size(), 2u);
}

TEST(ModelArgsRegularization, CoverageWeighsGradientLengths) {
    // Two vertices, two arguments: argument 0 moves vertex 0 by length 2, argument 1 vertex 1 by 3.
    const mw::model::LKModel model(std::vector<std::vector<glm::dvec3>>{{glm::dvec3(0.0, 2.0, 0.0), glm::dvec3(0.0)},
                                                                        {glm::dvec3(0.0), glm::dvec3(3.0, 0.0, 0.0)}});
    rg::SurfacePoint a;
    a.barycentric = glm::vec3(0.25f, 0.75f, 0.0f);
    a.pointIdx = {0, 1, 1};
    rg::SurfacePoint b;
    b.barycentric = glm::vec3(1.0f, 0.0f, 0.0f);
    b.pointIdx = {0, 0, 0};
    // Point a weighs vertex 0 by 0.25 and vertex 1 by 0.75, and point b puts all weight on vertex
    // 0, so argument 0 collects 0.25 * 2 + 2 and argument 1 collects 0.75 * 3.
    const std::vector<double> coverage = mw::solver::detail::calculateFaceModelFeatureCoverage(model, {a, b}, {0, 0});
    ASSERT_EQ(coverage.size(), 2u);
    EXPECT_DOUBLE_EQ(coverage[0], 0.25 * 2.0 + 2.0);
    EXPECT_DOUBLE_EQ(coverage[1], 0.75 * 3.0);
    b.pointIdx[2] = 2;
    // Vertex index 2 does not exist in the two-vertex model.
    EXPECT_THROW(mw::solver::detail::calculateFaceModelFeatureCoverage(model, {b}, {0, 0}), utils::BaseException);
}

}  // namespace

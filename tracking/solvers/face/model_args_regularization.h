#pragma once

#include <cstddef>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "face_core/model/h_model.h"
#include "face_core/model/h_model_options.h"
#include "math/lmsolver/objective.h"
#include "math/lmsolver/parameters_fixer.h"
#include "rigged_geo/geo.h"

// Setting up the argument penalties of a face fit. Model argument j is full parameter argsOffset + j;
// the terms act on free indices, so a fixed argument gets none. Both functions only append.
namespace mw::solver::detail {

// The terms of a modifier set's options: a pull of one argument towards its target, or a tie
// between two arguments; a description naming a fixed argument is skipped. An empty list pulls
// every free argument towards 0 with strength 1. Throws utils::BaseException for a description
// naming an argument beyond argsCount or an unknown penalty shape.
void configureModelArgsRegularization(const cn::pnp::ParametersFixer& fixer, std::size_t argsOffset,
                                      std::size_t argsCount,
                                      const std::vector<mw::model::RegularizationDescription>& descriptions,
                                      std::vector<boost::shared_ptr<cn::pnp::RegularizationI>>& out);

// A pull of strength weight on every free argument towards its value in initialArgs (the raw start
// of the fit); nothing for a weight of 0.
void configureModelArgsSmoothingRegularization(float weight, const cn::pnp::ParametersFixer& fixer,
                                               std::size_t argsOffset, const std::vector<double>& initialArgs,
                                               std::vector<boost::shared_ptr<cn::pnp::RegularizationI>>& out);

// For each argument, how strongly it moves the surface points: the sum over the points' corners of
// weight x the length of the corner's gradient. Throws utils::BaseException for a point outside the
// model.
std::vector<double> calculateFaceModelFeatureCoverage(const mw::model::HModel& model,
                                                      const std::vector<rg::SurfacePoint>& points,
                                                      const std::vector<double>& args);

}  // namespace mw::solver::detail

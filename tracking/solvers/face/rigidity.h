#pragma once

#include <vector>

#include "rigged_geo/geo.h"
#include "rigged_geo/scene/mvp.h"
#include "tracking/solvers/face/key_frame_matchings.h"

// The residual scale of a face fit: image residuals are multiplied by one over the head's size in
// pixels, so that the balance between image error and argument penalties does not depend on how
// large the head appears. The head pin tools show it as a rigidity knob value k = 0.001 / scale.
namespace mw::reg {

// The rigidity knob for a residual scale of one, a head one pixel across: k = RIGIDITY_UNIT / scale,
// so a head h pixels across takes RIGIDITY_UNIT * h.
constexpr double RIGIDITY_UNIT = 0.001;

double residualsScale2rigidityKnob(double scale);
double rigidityKnob2residualsScale(double knob);

// One over the larger side, in pixels, of the bounding box of the projected points of the first
// mesh of geo; +infinity for a first mesh without points. Points behind the camera are projected
// like the others.
double calculateRegularization(const rg::Geo& geo, const cn::scene::Mvp& mvp);

// The smallest calculateRegularization over the keyframes with more than 2 matchings (the view
// where the head looks largest). False, with scale the largest double, when no keyframe has that
// many.
bool findRegularization(const rg::Geo& geo, const std::vector<mw::solver::KeyFrameMatchings>& keyFrames, double& scale);

}  // namespace mw::reg

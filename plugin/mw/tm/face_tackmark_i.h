#pragma once

#include <utility>
#include <vector>

#include <glm/vec3.hpp>

#include "plugin/tm/tackmark_i.h"

namespace mw {
struct ModsData;
}

namespace rg {
class Geo;
}

namespace mw::tm {

// What a head node gives its face pin tool: the pin tool's operations and the head model's.
class FaceTackmarkI : public TackmarkI {
public:
    // The modifier set the face solve fits: identity on the head builder, expressions on the tracker.
    virtual const mw::ModsData& mods() = 0;
    // The neutral head the arguments deform.
    virtual const rg::Geo& modelGeometry() = 0;
    // The arguments in force at t; a fit starts from them.
    virtual std::vector<double> modelArgsAt(double t) = 0;
    virtual void setModelArgsAt(double t, const std::vector<double>& args, cn::Undo& undo) = 0;
    // (rotation in radians, translation) stored at t.
    virtual std::pair<glm::vec3, glm::vec3> globalTransformationAt(double t) const = 0;
};

}  // namespace mw::tm

#pragma once

#include <cstddef>
#include <vector>

#include <glm/vec3.hpp>

#include "rigged_geo/geo.h"

namespace mw::model {

// A head model: deforms a fixed neutral mesh by a vector of real-valued arguments, in the order of
// the model's arguments.
class HModel {
public:
    virtual ~HModel() = default;

    virtual std::size_t argsCount() const = 0;
    virtual std::size_t verticesCount() const = 0;
    // Adds the offsets of args to the points of geo, in geometry-wide order.
    virtual void apply(const std::vector<double>& args, rg::Geo& geo) const = 0;
    // The position of one vertex deformed from base.
    virtual glm::dvec3 apply(const std::vector<double>& args, std::size_t vertex, glm::dvec3 base) const = 0;
    // d position / d argument j for every argument j.
    virtual std::vector<glm::dvec3> grad(const std::vector<double>& args, std::size_t vertex) const = 0;
};

}  // namespace mw::model

#pragma once

// The stand-in's twin of the plug-in's matrix conversion (host code includes nothing of the
// plug-in): the kit's 4x4 matrices and GLM's are both column-major, so the array copies as it is.

#include <glm/gtc/type_ptr.hpp>
#include <glm/mat4x4.hpp>

#include "DDImage/Matrix4.h"

namespace hostsim {

inline glm::mat4 toGlm(const DD::Image::Matrix4& m) { return glm::make_mat4(m.array()); }

}  // namespace hostsim

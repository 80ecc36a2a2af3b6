#pragma once

#include <glm/mat4x4.hpp>

namespace edges {

// A caller's judgement of a candidate pose for edge refinement: isAcceptable receives the candidate's
// model matrix (model space to world space, as the model matrix of a camera's Mvp) and answers
// whether the pose may be used.
class PositionTest {
public:
    virtual bool isAcceptable(const glm::mat4& model) const = 0;
    virtual ~PositionTest() = default;
};

}  // namespace edges

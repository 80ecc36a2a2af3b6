#pragma once

#include <memory>

#include <glm/mat4x4.hpp>

namespace edges::detail {
struct Mesh;
}

namespace cn::render::debug {

// The faces of an edge-analysis mesh whose side the view-direction precalculation leaves undecided
// for the current view, as filled translucent blue triangles in model space. A developer aid.
class IcospherePrecalcRenderer {
public:
    explicit IcospherePrecalcRenderer(const std::shared_ptr<const edges::detail::Mesh>& mesh);
    void operator()(const glm::mat4& modelView, const glm::mat4& projection) const;

private:
    std::shared_ptr<const edges::detail::Mesh> m_mesh;
};

}  // namespace cn::render::debug

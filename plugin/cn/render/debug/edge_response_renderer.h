#pragma once

#include <vector>

#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "edges/edge_inspection.h"

namespace cn::render::debug {

// The per-sample edge responses of an edge refinement: a short piece of the edge at each sample,
// brighter for a stronger response; mesh responses magenta (black for negative ones), keyframe
// responses red (blue for negative ones). Copies share the data.
class EdgeResponseRenderer {
public:
    class RendererImpl {
    public:
        RendererImpl(const std::vector<edges::EdgeResponseAtPoint>& responses, const glm::vec3& positiveRgb,
                     const glm::vec3& negativeRgb);
        void operator()(const glm::mat4& modelView, const glm::mat4& projection) const;

    private:
        std::vector<edges::EdgeResponseAtPoint> m_responses;
        glm::vec4 m_positiveColor;
        glm::vec4 m_negativeColor;
    };

    explicit EdgeResponseRenderer(const edges::EdgeResponses& responses);
    // The mesh responses, then the keyframe responses.
    void operator()(const glm::mat4& modelView, const glm::mat4& projection) const;

    // The brightness factor of a response r >= 0: (log2(255 r + 1) - 1) / 8; 7/8 at 1, 0 at 1/255.
    static double brightness(double r);

private:
    boost::shared_ptr<RendererImpl> m_mesh;
    boost::shared_ptr<RendererImpl> m_keyFrames;
};

}  // namespace cn::render::debug

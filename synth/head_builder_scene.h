#pragma once

// A head of known shape photographed at known poses, for the head builder's tests and demo: the face
// model's neutral head, the same head moved by chosen shape arguments (the truth), points on the
// face where a user places pins, and plates of the truth head rendered through a camera at the
// origin looking along -z (pixel coordinates with y up, the principal point at the frame's centre).

#include <cstddef>
#include <memory>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <opencv2/core/mat.hpp>

#include "rigged_geo/geo.h"

namespace mw {
class FaceModel;
}  // namespace mw

namespace synth {

class Renderer;

// A point inside a face of the head, next to its first corner: a press exactly on a vertex would fall
// between the vertex's faces.
struct HeadLandmark {
    std::size_t corners[3];
};

// The landmark's point given the points of a geometry with the model's point order (point(i) gives
// point i), or given the geometry itself.
template <class PointAt>
glm::vec3 landmarkPoint(const HeadLandmark& landmark, const PointAt& point) {
    constexpr float WEIGHTS[3] = {0.8f, 0.1f, 0.1f};
    glm::vec3 out(0.0f);
    for (int c = 0; c < 3; ++c) out += WEIGHTS[c] * glm::vec3(point(landmark.corners[c]));
    return out;
}
glm::vec3 landmarkPoint(const rg::Geo& geo, const HeadLandmark& landmark);

// n front points of the face spread over it: the first is the frontmost, each next the farthest (in
// x and y) from those already taken. Only faces of the head's own points whose first corner lies in
// front of frontZ count: the eyeballs behind the lids are never what a press on the face hits.
std::vector<HeadLandmark> pickHeadLandmarks(const rg::Geo& neutral, std::size_t n, float frontZ);

// T * Rz * Ry * Rx, angles in degrees: the transform knobs' convention.
glm::mat4 knobPose(const glm::vec3& degrees, const glm::vec3& translation);

struct HeadBuilderTruth {
    rg::Geo neutral;           // the model's head at zero arguments
    rg::Geo head;              // the photographed head
    std::vector<double> args;  // its shape arguments, one per the model's identity argument
    float height = 0;          // the neutral head's extent in y, model units
    float minZ = 0, maxZ = 0;  // and in z
    std::vector<HeadLandmark> landmarks;
};

// The truth head of the tests and the demo: fixed arguments over the first six identity arguments
// (0.2 beyond), and landmarks picked over the front fifth of the head.
HeadBuilderTruth makeHeadBuilderTruth(const mw::FaceModel& model, std::size_t landmarks = 12);

// n poses (n >= 1) of a head `height` tall at `distance` in front of the camera, turning left and
// right, nodding and leaning, and moving a little; the same n gives the same poses.
std::vector<glm::mat4> headBuilderPoses(std::size_t n, float height, float distance);

// Renders the truth head with a synthetic texture mapped frontally over its extent.
class HeadPlateRenderer {
public:
    HeadPlateRenderer(const rg::Geo& head, float focalPx, int width, int height);
    ~HeadPlateRenderer();
    HeadPlateRenderer(const HeadPlateRenderer&) = delete;
    HeadPlateRenderer& operator=(const HeadPlateRenderer&) = delete;

    // An 8-bit grey frame, top row first.
    cv::Mat render(const glm::mat4& pose);
    // The same for the head deformed (same points in the same order, moved), its texture staying
    // on the head's points as they were.
    cv::Mat render(const rg::Geo& deformed, const glm::mat4& pose) const;
    // The renderer's pixel projection.
    glm::mat4 projection() const;
    // Where a model point at a pose shows on the plate, in pixels with y up.
    glm::vec2 pixel(const glm::mat4& pose, const glm::vec3& point) const;

private:
    rg::Geo texturedLike(const rg::Geo& head) const;

    std::vector<glm::vec2> m_uvs;
    std::unique_ptr<Renderer> m_renderer;
    float m_focal;
    int m_width;
    int m_height;
};

}  // namespace synth

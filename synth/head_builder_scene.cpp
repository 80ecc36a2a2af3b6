/*
 * Builds the head builder's synthetic scene: makeHeadBuilderTruth moves the model's neutral head
 * by fixed shape arguments, measures its extents and spreads landmarks with pickHeadLandmarks.
 * headBuilderPoses composes poses with knobPose. HeadPlateRenderer fixes per-point UVs from the
 * head's x/y extent once, then renders textured copies through a pixel projection that pixel()
 * repeats by hand.
 */
#include "synth/head_builder_scene.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "face_core/model/face_model.h"
#include "rigged_geo/mesh.h"
#include "rigged_geo/scene/mvp.h"
#include "synth/face_data.h"
#include "synth/renderer.h"
#include "synth/texture.h"

namespace synth {

namespace {

glm::vec3 pointOf(const rg::Geo& geo, std::size_t i) {
    return glm::vec3(geo.point(i)[0], geo.point(i)[1], geo.point(i)[2]);
}

}  // namespace

glm::vec3 landmarkPoint(const rg::Geo& geo, const HeadLandmark& landmark) {
    return landmarkPoint(landmark, [&](std::size_t i) { return pointOf(geo, i); });
}

std::vector<HeadLandmark> pickHeadLandmarks(const rg::Geo& neutral, std::size_t n, float frontZ) {
    // Faces with a corner at or past the smaller of the geometry's point count and
    // headMeshPointsCount(false) are skipped.
    const std::size_t own = std::min(neutral.pointsCount(), headMeshPointsCount(false));
    std::vector<HeadLandmark> candidates;
    for (std::size_t f = 0; f < neutral.facesCount(); ++f) {
        std::vector<std::size_t> corners;
        for (auto i : neutral.face(f)) corners.push_back(static_cast<std::size_t>(i));
        // Only the first three corners count, so a quad's landmark lies in its first triangle.
        if (corners.size() < 3 || corners[0] >= own || corners[1] >= own || corners[2] >= own) continue;
        // Only the first corner is tested against frontZ, since it carries 0.8 of the landmark's
        // weight.
        if (pointOf(neutral, corners[0]).z <= frontZ) continue;
        candidates.push_back(HeadLandmark{{corners[0], corners[1], corners[2]}});
    }
    std::vector<HeadLandmark> picked;
    if (candidates.empty() || n == 0) return picked;
    HeadLandmark front = candidates.front();
    for (const HeadLandmark& l : candidates)
        if (landmarkPoint(neutral, l).z > landmarkPoint(neutral, front).z) front = l;
    picked.push_back(front);
    // Farthest-point sampling on squared x/y distance. Once every candidate is picked, each scores
    // 0 and beats the -1 start, so larger n repeats landmarks.
    while (picked.size() < n) {
        HeadLandmark best = candidates.front();
        float bestDistance = -1;
        for (const HeadLandmark& l : candidates) {
            float nearest = std::numeric_limits<float>::max();
            for (const HeadLandmark& q : picked) {
                const glm::vec2 d = glm::vec2(landmarkPoint(neutral, l)) - glm::vec2(landmarkPoint(neutral, q));
                nearest = std::min(nearest, glm::dot(d, d));
            }
            if (nearest > bestDistance) {
                bestDistance = nearest;
                best = l;
            }
        }
        picked.push_back(best);
    }
    return picked;
}

glm::mat4 knobPose(const glm::vec3& degrees, const glm::vec3& translation) {
    // Rotations apply about x, then y, then z, then the translation: degrees {0, 90, 0} turns +x
    // to -z before moving.
    return glm::translate(glm::mat4(1.0f), translation) *
           glm::rotate(glm::mat4(1.0f), glm::radians(degrees.z), glm::vec3(0, 0, 1)) *
           glm::rotate(glm::mat4(1.0f), glm::radians(degrees.y), glm::vec3(0, 1, 0)) *
           glm::rotate(glm::mat4(1.0f), glm::radians(degrees.x), glm::vec3(1, 0, 0));
}

HeadBuilderTruth makeHeadBuilderTruth(const mw::FaceModel& model, std::size_t landmarks) {
    HeadBuilderTruth t;
    t.neutral = model.geo();
    const std::size_t argsCount = model.faceMods().model.argsCount();
    const std::vector<double> shape = {0.6, -0.45, 0.5, 0.35, -0.3, 0.4};
    // The first min(argsCount, 6) arguments take these values and the rest take 0.2. With 4
    // arguments this gives {0.6, -0.45, 0.5, 0.35}; with 8 it gives the six values, then 0.2, 0.2.
    t.args.assign(shape.begin(), shape.begin() + static_cast<long>(std::min(argsCount, shape.size())));
    t.args.resize(argsCount, 0.2);
    t.head = t.neutral;
    model.faceMods().model.apply(t.args, t.head);

    // Extents start inverted, so the first point sets every bound.
    float minY = std::numeric_limits<float>::max(), maxY = -minY;
    t.minZ = minY;
    t.maxZ = -minY;
    for (auto p = t.neutral.pBegin(); p != t.neutral.pEnd(); ++p) {
        minY = std::min(minY, (*p).y);
        maxY = std::max(maxY, (*p).y);
        t.minZ = std::min(t.minZ, (*p).z);
        t.maxZ = std::max(t.maxZ, (*p).z);
    }
    t.height = maxY - minY;
    // The front fifth of the depth: with z from -0.1 to 0.1, frontZ is 0.06.
    t.landmarks = pickHeadLandmarks(t.neutral, landmarks, t.minZ + 0.8f * (t.maxZ - t.minZ));
    return t;
}

std::vector<glm::mat4> headBuilderPoses(std::size_t n, float height, float distance) {
    // Three views a user would take first: turned right, turned left, nearly frontal.
    std::vector<glm::mat4> poses = {knobPose({6, 18, 3}, {0.04f * height, -0.03f * height, -distance}),
                                    knobPose({-5, -16, -4}, {-0.05f * height, 0.02f * height, -1.1f * distance}),
                                    knobPose({3, 4, 7}, {0.02f * height, 0.04f * height, -0.95f * distance})};
    // Fewer than three asked for truncates the fixed views. Further poses depend only on their
    // index: at i = 3 the yaw is 24·sin(3.9), about -16.5°.
    poses.resize(std::min(n, poses.size()));
    for (std::size_t i = poses.size(); i < n; ++i) {
        const float k = static_cast<float>(i);
        poses.push_back(
            knobPose({8.0f * std::sin(0.7f * k + 1.0f), 24.0f * std::sin(1.3f * k), 5.0f * std::sin(0.9f * k + 2.0f)},
                     {0.04f * height * std::sin(k), 0.03f * height * std::cos(1.7f * k),
                      -distance * (1.0f + 0.08f * std::sin(2.1f * k))}));
    }
    return poses;
}

HeadPlateRenderer::HeadPlateRenderer(const rg::Geo& head, float focalPx, int width, int height)
    : m_focal(focalPx), m_width(width), m_height(height) {
    float minX = std::numeric_limits<float>::max(), maxX = -minX, minY = minX, maxY = -minX;
    for (auto p = head.pBegin(); p != head.pEnd(); ++p) {
        minX = std::min(minX, (*p).x), maxX = std::max(maxX, (*p).x);
        minY = std::min(minY, (*p).y), maxY = std::max(maxY, (*p).y);
    }
    // Each UV is the point's normalised x and y, with (0, 0) at the head's lower-left bound.
    for (auto p = head.pBegin(); p != head.pEnd(); ++p)
        m_uvs.emplace_back(((*p).x - minX) / (maxX - minX), ((*p).y - minY) / (maxY - minY));
    // m_uvs must be filled before this, because texturedLike reads them.
    m_renderer = std::make_unique<Renderer>(texturedLike(head), makeTexture(256, 256, 7), width, height);
}

HeadPlateRenderer::~HeadPlateRenderer() = default;

rg::Geo HeadPlateRenderer::texturedLike(const rg::Geo& head) const {
    rg::Geo textured;
    for (std::size_t m = 0; m < head.meshesCount(); ++m) {
        rg::MeshBuilder builder(head.mesh(m), rg::MeshBuilder::COPY_GEOMETRY);
        // Each mesh takes the first pointsCount UVs of m_uvs, indexed as its own points.
        std::vector<glm::vec2> meshUvs(m_uvs.begin(), m_uvs.begin() + static_cast<long>(builder.pointsCount()));
        builder.setUvsAttribute(rg::POINT_BASED, meshUvs);
        textured.addMesh(builder.mesh());
    }
    return textured;
}

glm::mat4 HeadPlateRenderer::projection() const {
    // Principal point at the frame's centre, with clip planes at 0.1 and 1000.
    return cn::scene::pixelProjection(m_focal, m_width / 2.0f, m_height / 2.0f, 0.1f, 1000.0f);
}

cv::Mat HeadPlateRenderer::render(const glm::mat4& pose) {
    cn::scene::Mvp mvp;
    mvp.model = pose;
    mvp.projection = projection();
    // Uses the renderer built once for the construction-time head.
    return m_renderer->render(mvp);
}

cv::Mat HeadPlateRenderer::render(const rg::Geo& deformed, const glm::mat4& pose) const {
    // A new renderer is built on each call. The UVs from construction keep the texture on point
    // indices, not on the deformed positions.
    Renderer renderer(texturedLike(deformed), makeTexture(256, 256, 7), m_width, m_height);
    cn::scene::Mvp mvp;
    mvp.model = pose;
    mvp.projection = projection();
    return renderer.render(mvp);
}

glm::vec2 HeadPlateRenderer::pixel(const glm::mat4& pose, const glm::vec3& point) const {
    const glm::vec3 c = glm::vec3(pose * glm::vec4(point, 1.0f));
    // The camera looks along -z, so -c.z is the depth. With focal 1000, width 640 and c = (0.1, 0,
    // -2), x = 320 + 1000·0.1/2 = 370.
    return glm::vec2(m_width / 2.0f + m_focal * c.x / -c.z, m_height / 2.0f + m_focal * c.y / -c.z);
}

}  // namespace synth

/*
 * Builds synthetic frames of a unit box for the edge tests: a cached box geometry, a model and
 * pinhole pose for it, a greyscale render from face ids, and the mean projected corner error
 * between two model matrices. renderFrame rasterises face ids at k times the frame size, shades
 * each face by its id with an optional dark stroke over one face, then averages down to the frame
 * size and optionally blurs.
 */
#include "support/edge_frames.h"

#include <algorithm>

#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/imgproc.hpp>

#include "rigged_geo/render/ids_renderer.h"
#include "support/edge_scenes.h"
#include "synth/simple_meshes.h"

namespace edges::testing {

const rg::Geo& cubeGeo() {
    // Built once on the first call and shared by every later call; C++ initialises a
    // function-local static only once, even across threads.
    static const rg::Geo geo = [] {
        std::vector<rg::Mesh> meshes;
        meshes.push_back(synth::boxMesh(glm::vec3(0.0f), glm::vec3(1.0f)));
        return synth::geoOf(std::move(meshes));
    }();
    return geo;
}

cn::scene::Mvp cubeMvp(int width, int height, float focal, const glm::vec3& angles, const glm::vec3& position) {
    cn::scene::Mvp mvp;
    glm::mat4 m = glm::translate(glm::mat4(1.0f), position);
    // With the rotations composed after the translation, points turn about x first, then y, then
    // z, and are then moved to position.
    m = glm::rotate(m, angles.z, glm::vec3(0, 0, 1));
    m = glm::rotate(m, angles.y, glm::vec3(0, 1, 0));
    m = glm::rotate(m, angles.x, glm::vec3(1, 0, 0));
    mvp.model = m;
    mvp.projection = pinhole(focal, 0.5f * float(width), 0.5f * float(height));
    return mvp;
}

cv::Mat_<float> renderFrame(const rg::Geo& geo, const cn::scene::Mvp& mvp, int width, int height,
                            const FrameStyle& style) {
    static const float GREYS[6] = {0.35f, 0.55f, 0.75f, 0.9f, 0.45f, 0.65f};
    // A supersample factor below 1 counts as 1.
    const int k = std::max(1, style.supersample);
    const int w = width * k;
    const int h = height * k;
    // Pixel (c, r) of the fine raster covers [c, c + 1) x [r, r + 1) of k times the frame's pixels, so a
    // block of k x k fine pixels covers exactly one pixel of the frame.
    const glm::mat4 projection = glm::scale(glm::mat4(1.0f), glm::vec3(float(k), float(k), 1.0f)) * mvp.projection;
    cn::render::IdsRenderer renderer(w, h);
    // The rasteriser's cell c is the edge code's pixel c, spanning [c, c + 1) and sampled at its centre.
    renderer.render(geo, mvp.view * mvp.model, projection, true);
    cv::Mat_<unsigned char> stroke = cv::Mat_<unsigned char>::zeros(h, w);
    // The stroke's endpoints drop to whole frame pixels before scaling, and the line is 3 frame
    // pixels wide at any k.
    if (style.strokeFace >= 0) {
        cv::line(stroke, cv::Point(int(style.from.x) * k, int(style.from.y) * k),
                 cv::Point(int(style.to.x) * k, int(style.to.y) * k), cv::Scalar(255), 3 * k);
    }
    cv::Mat_<float> image(h, w);
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            const std::size_t face = renderer.ids().data[std::size_t(r) * std::size_t(w) + std::size_t(c)];
            // The background is 0.1; faces cycle through six greys by id, and stroke pixels on the
            // chosen face become 0.05.
            float v = 0.1f;
            if (face != rg::NO_FACE) {
                v = style.oneGrey ? 0.6f : GREYS[face % 6];
                if (int(face) == style.strokeFace && stroke(r, c)) v = 0.05f;
            }
            image(r, c) = v;
        }
    }
    // Area interpolation averages each k x k block into one frame pixel.
    if (k > 1) cv::resize(cv::Mat(image), image, cv::Size(width, height), 0.0, 0.0, cv::INTER_AREA);
    if (style.blurSigma > 0.0f) cv::GaussianBlur(image, image, cv::Size(0, 0), style.blurSigma);
    return image;
}

double meanCornerError(const cn::scene::Mvp& mvp, const glm::mat4& model) {
    double total = 0.0;
    for (int i = 0; i < 8; ++i) {
        // The bits of i pick the signs of the eight points (±1, ±1, ±1).
        const glm::vec4 corner(i & 1 ? 1.0f : -1.0f, i & 2 ? 1.0f : -1.0f, i & 4 ? 1.0f : -1.0f, 1.0f);
        const glm::vec4 a = mvp.projection * mvp.view * mvp.model * corner;
        const glm::vec4 b = mvp.projection * mvp.view * model * corner;
        // Both points use the same view and projection, so each distance measures only the change
        // of model matrix, after the divide by w.
        total += glm::length(glm::vec2(a) / a.w - glm::vec2(b) / b.w);
    }
    return total / 8.0;
}

}  // namespace edges::testing

// Places a cube on a photograph with pins and bakes its texture from that photograph: how a program that
// uses the core API starts. It sees only the public headers and the shared library.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat4x4.hpp>
#include <opencv2/core/mat.hpp>

#include "zantrope_cpp/exceptions.h"
#include "zantrope_cpp/geo.h"
#include "zantrope_cpp/skinweave.h"
#include "zantrope_cpp/tackmark.h"
#include "zantrope_cpp/version.h"

namespace {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;
constexpr int FRAME = 1;

// Camera space to image pixels (y up), principal point in the middle of the image, camera looking along -z.
glm::mat4 pixelProjection(float focal, float near, float far) {
    glm::mat4 p(0.0f);
    p[0][0] = focal;
    p[1][1] = focal;
    p[2][0] = -WIDTH / 2.0f;
    p[2][1] = -HEIGHT / 2.0f;
    p[2][2] = -(far + near) / (far - near);
    p[2][3] = -1.0f;
    p[3][2] = -2.0f * far * near / (far - near);
    return p;
}

glm::vec2 project(const glm::mat4& projection, const glm::mat4& model, const glm::vec3& point) {
    const glm::vec4 h = projection * model * glm::vec4(point, 1.0f);
    return glm::vec2(h) / h.w;
}

// A unit cube around the origin; each face has its own tile of a 3 x 2 texture atlas.
zp::Mesh cube() {
    zp::MeshBuilder builder;
    for (int i = 0; i < 8; ++i) {
        builder.addPoint({(i & 1) ? 0.5f : -0.5f, (i & 2) ? 0.5f : -0.5f, (i & 4) ? 0.5f : -0.5f});
    }
    const std::uint32_t faces[6][4] = {{4, 5, 7, 6}, {1, 3, 7, 5}, {2, 6, 7, 3},
                                       {0, 2, 3, 1}, {0, 4, 6, 2}, {0, 1, 5, 4}};
    std::vector<glm::vec2> uvs;
    for (int f = 0; f < 6; ++f) {
        builder.addFace({faces[f][0], faces[f][1], faces[f][2], faces[f][3]});
        const glm::vec2 tile(static_cast<float>(f % 3), static_cast<float>(f / 3));
        for (const glm::vec2& corner : {glm::vec2(0, 0), glm::vec2(1, 0), glm::vec2(1, 1), glm::vec2(0, 1)}) {
            uvs.push_back((tile + corner) / glm::vec2(3.0f, 2.0f));
        }
    }
    builder.setUvsAttribute(zp::VERTEX_BASED, uvs);
    return builder.mesh();
}

// Stands in for the photograph a real program would load: a colour ramp.
cv::Mat_<cv::Vec4f> photograph() {
    cv::Mat_<cv::Vec4f> image(HEIGHT, WIDTH);
    for (int y = 0; y < HEIGHT; ++y) {
        for (int x = 0; x < WIDTH; ++x) {
            image(y, x) = cv::Vec4f(x / float(WIDTH), y / float(HEIGHT), 0.5f, 1.0f);
        }
    }
    return image;
}

int run() {
    std::printf("Zantrope core API %s\n", zp::versionString().c_str());
    zp::Geo geo;
    geo.addMesh(cube());
    const glm::mat4 projection = pixelProjection(800.0f, 0.1f, 100.0f);

    // Where the photograph shows the cube. A real program does not know it; here it makes up where the
    // user drags the pins to.
    glm::mat4 shown = glm::translate(glm::mat4(1.0f), glm::vec3(0.3f, -0.2f, -3.5f));
    shown = glm::rotate(shown, 0.35f, glm::vec3(0.0f, 1.0f, 0.0f));
    shown = glm::rotate(shown, -0.25f, glm::vec3(1.0f, 0.0f, 0.0f));

    zp::Tackmark tackmark;
    tackmark.setGeo(geo);
    tackmark.setProjectionMat(projection);
    tackmark.centerModelMat(FRAME);

    // The user clicks points of the cube's front face as first placed, then drags each pin to where the
    // photograph shows that point.
    const std::vector<glm::vec3> clicked = {
        {-0.3f, -0.3f, 0.5f}, {0.3f, -0.3f, 0.5f}, {0.3f, 0.3f, 0.5f}, {-0.3f, 0.3f, 0.5f}, {0.1f, 0.0f, 0.5f}};
    for (std::size_t i = 0; i < clicked.size(); ++i) {
        if (!tackmark.addPin(FRAME, project(projection, tackmark.modelMat(FRAME), clicked[i]))) {
            std::printf("pin %zu missed the cube\n", i);
            return 1;
        }
        tackmark.movePin(FRAME, i, project(projection, shown, clicked[i]));
    }
    tackmark.solveForCurrentPins(FRAME);

    float worst = 0.0f;
    for (std::size_t i = 0; i < clicked.size(); ++i) {
        const glm::vec2 placed = project(projection, tackmark.modelMat(FRAME), clicked[i]);
        worst = std::max(worst, glm::distance(placed, tackmark.pin(FRAME, i).imgPos()));
    }
    std::printf("%zu pins placed the cube within %.5f pixels\n", tackmark.pinsCount(), worst);

    // The model matrix found is the view of the cube's geometry for the texture builder.
    zp::Skinweave skinweave;
    skinweave.setOutputTextureSize({384, 256});
    const cv::Mat_<cv::Vec4f> texture =
        skinweave.buildTexture({geo}, {photograph()}, {tackmark.modelMat(FRAME)}, {projection});
    int covered = 0;
    for (int r = 0; r < texture.rows; ++r) {
        for (int c = 0; c < texture.cols; ++c) {
            covered += texture(r, c)[3] > 0.0f ? 1 : 0;
        }
    }
    std::printf("texture %d x %d, %d texels seen\n", texture.cols, texture.rows, covered);
    return worst < 0.01f && covered > 0 ? 0 : 1;
}

}  // namespace

int main() {
    try {
        return run();
    } catch (const zp::BaseException& e) {
        std::printf("error: %s\n", e.what());
    } catch (const std::exception& e) {
        std::printf("unexpected error: %s\n", e.what());
    }
    return 1;
}

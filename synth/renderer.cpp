#include "synth/renderer.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/vec2.hpp>
#include <opencv2/imgproc.hpp>

#include "math/geometry.h"
#include "rigged_geo/render/ids_renderer.h"
#include "rigged_geo/scene/geometer.h"
#include "synth/texture.h"
#include "utils/threading.h"

namespace synth {

struct Renderer::Impl {
    rg::Geo geo;
    cv::Mat texture;
    RenderSettings settings;
    cn::render::IdsRenderer ids;
    // Per geometry-wide point: its UV, and whether its mesh has point-based UVs at all.
    std::vector<glm::vec2> uvs;
    std::vector<std::uint8_t> hasUv;

    Impl(rg::Geo g, cv::Mat t, int width, int height, RenderSettings s)
        : geo(std::move(g)), texture(std::move(t)), settings(s), ids(width * s.supersample, height * s.supersample) {
        for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
            const rg::Mesh& mesh = geo.mesh(m);
            const bool pointUvs = mesh.uvsAttribute() == rg::POINT_BASED && mesh.uvsCount() == mesh.pointsCount();
            for (std::size_t i = 0; i < mesh.pointsCount(); ++i) {
                uvs.push_back(pointUvs ? mesh.uv(i) : glm::vec2(0.0f));
                hasUv.push_back(pointUvs ? 1 : 0);
            }
        }
    }

    // The surface point under a pixel whose raster cell names `face` but whose centre the exact face
    // test puts just outside the face's outline (a centre on an edge, within rounding): the face's plane
    // is extended, so the texture continues smoothly up to the silhouette.
    bool extrapolate(std::size_t face, const glm::vec2& pixel, const std::vector<glm::vec3>& cameraPoints,
                     const glm::mat4& projection, rg::SurfacePoint& sp) const {
        const auto corners = geo.face(face);
        if (corners.size() < 3) {
            return false;
        }
        const auto [m, local] = geo.locateFace(face);
        (void)local;
        const std::size_t offset = geo.cumulativePointsCount(m);
        auto it = corners.begin();
        const std::size_t i0 = offset + *it++;
        const std::size_t i1 = offset + *it++;
        const std::size_t i2 = offset + *it;
        if (i0 >= cameraPoints.size() || i1 >= cameraPoints.size() || i2 >= cameraPoints.size()) {
            return false;
        }
        const glm::vec3& a = cameraPoints[i0];
        const glm::vec3& b = cameraPoints[i1];
        const glm::vec3& c = cameraPoints[i2];
        const math::Ray ray = math::createCameraRay(projection, pixel);
        const glm::vec3 hit = math::intersect(math::Plane{a, glm::cross(b - a, c - a)}, ray);
        glm::vec3 w;
        math::barycentric(hit, a, b, c, w[0], w[1], w[2], nullptr);
        if (!std::isfinite(w[0]) || !std::isfinite(w[1]) || !std::isfinite(w[2])) {
            return false;
        }
        sp.barycentric = w;
        sp.pointIdx = {i0, i1, i2};
        return true;
    }
};

Renderer::Renderer(rg::Geo geo, cv::Mat texture, int width, int height, RenderSettings settings)
    : m_width(width), m_height(height) {
    if (width <= 0 || height <= 0) {
        throw std::invalid_argument("Renderer: the frame size must be positive");
    }
    if (texture.empty() || texture.type() != CV_8UC1) {
        throw std::invalid_argument("Renderer: the texture must be a non-empty 8-bit grey image");
    }
    if (!settings.backdrop.empty() &&
        (settings.backdrop.type() != CV_8UC1 || settings.backdrop.cols != width || settings.backdrop.rows != height)) {
        throw std::invalid_argument("Renderer: the backdrop must be an 8-bit grey picture of the frame's size");
    }
    const int k = settings.supersample;
    if (k < 1 || k > RenderSettings::MAX_SUPERSAMPLE) {
        throw std::invalid_argument("Renderer: the samples per pixel along each axis must be from 1 to " +
                                    std::to_string(RenderSettings::MAX_SUPERSAMPLE));
    }
    if (width > std::numeric_limits<int>::max() / k || height > std::numeric_limits<int>::max() / k) {
        throw std::invalid_argument("Renderer: the frame is too large for its samples per pixel");
    }
    m_impl = std::make_unique<Impl>(std::move(geo), std::move(texture), width, height, settings);
}

Renderer::~Renderer() = default;

cv::Mat Renderer::render(const cn::scene::Mvp& view, const std::function<bool()>& stopRequested) {
    const auto stop = [&stopRequested] { return stopRequested && stopRequested(); };
    if (stop()) {
        return cv::Mat();
    }
    Impl& impl = *m_impl;
    const int k = impl.settings.supersample;
    // The samples are the pixel centres of a raster k times as fine: scaling the projected pixel
    // coordinates by k puts fine pixel (c, r) over [c, c + 1) x [r, r + 1) in k-ths of a frame pixel. At
    // k = 1 the view is used as it is, so that nothing is rounded differently.
    cn::scene::Mvp mvp = view;
    if (k > 1) {
        mvp.projection = glm::scale(glm::mat4(1.0f), glm::vec3(float(k), float(k), 1.0f)) * view.projection;
    }
    const glm::mat4 modelView = mvp.view * mvp.model;
    impl.ids.render(impl.geo, modelView, mvp.projection, impl.settings.skipBackFaces);
    if (stop()) {
        return cv::Mat();
    }
    const cn::render::IdsRenderer::IdsMat& raster = impl.ids.ids();
    const cn::scene::IdsMaskGeometer geometer(impl.geo, mvp, raster);

    std::vector<glm::vec3> cameraPoints;
    cameraPoints.reserve(impl.geo.pointsCount());
    for (auto it = impl.geo.pBegin(); it != impl.geo.pEnd(); ++it) {
        cameraPoints.push_back(math::transform(*it, modelView));
    }

    // The grey seen through a fine pixel (column x, row y counted up), or false where its sample sees
    // what lies behind the geometry.
    const std::size_t fineWidth = raster.width();
    const auto sample = [&](int x, int y, float& grey) {
        const std::size_t face = raster.data[static_cast<std::size_t>(y) * fineWidth + static_cast<std::size_t>(x)];
        if (face == rg::NO_FACE) {
            return false;
        }
        const glm::vec2 pixel(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f);
        rg::SurfacePoint sp;
        if (geometer.unproject(pixel, nullptr, &sp) == rg::NO_FACE &&
            !impl.extrapolate(face, pixel, cameraPoints, mvp.projection, sp)) {
            return false;
        }
        if (!impl.hasUv[sp.pointIdx[0]]) {
            grey = static_cast<float>(impl.settings.background);  // an untextured face hides the backdrop
            return true;
        }
        const glm::vec3& w = sp.barycentric;
        const float sum = w[0] + w[1] + w[2];
        if (!(std::fabs(sum) > 1e-12f)) {
            return false;
        }
        const glm::vec2 uv =
            (impl.uvs[sp.pointIdx[0]] * w[0] + impl.uvs[sp.pointIdx[1]] * w[1] + impl.uvs[sp.pointIdx[2]] * w[2]) / sum;
        grey = sampleTexture(impl.texture, uv.x, uv.y);
        return true;
    };

    cv::Mat frame(m_height, m_width, CV_32F, cv::Scalar(static_cast<float>(impl.settings.background)));
    if (!impl.settings.backdrop.empty()) {
        impl.settings.backdrop.convertTo(frame, CV_32F);
    }
    if (stop()) {
        return cv::Mat();
    }
    const int width = m_width;
    const int height = m_height;
    const float share = 1.0f / static_cast<float>(k * k);
    cn::threading::parallelFor(static_cast<unsigned long>(height), [&](unsigned long row) {
        const int yUp = height - 1 - static_cast<int>(row);
        float* out = frame.ptr<float>(static_cast<int>(row));
        for (int x = 0; x < width; ++x) {
            if (k == 1) {
                sample(x, yUp, out[x]);
                continue;
            }
            // A sample that sees past the geometry sees the backdrop's pixel.
            const float behind = out[x];
            float sum = 0.0f;
            for (int j = 0; j < k; ++j) {
                for (int i = 0; i < k; ++i) {
                    float grey = behind;
                    sample(x * k + i, yUp * k + j, grey);
                    sum += grey;
                }
            }
            out[x] = sum * share;
        }
    });
    if (stop()) {
        return cv::Mat();
    }
    if (impl.settings.blurSigma > 0.0f) {
        cv::GaussianBlur(frame, frame, cv::Size(0, 0), impl.settings.blurSigma);
    }
    cv::Mat result;
    frame.convertTo(result, CV_8U);
    return result;
}

}  // namespace synth

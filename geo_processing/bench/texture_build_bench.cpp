// Texture building at production size: a 2048 x 2048 texture from 10 HD frames of a UV-mapped mesh
// of 20,000 triangles, with the time split into reprojection, blending and colour matching.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/core.hpp>

#include "geo_processing/texture_reproject.h"
#include "math/image/confidence_blending.h"
#include "math/image/texture_equalization.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/render/ids_renderer.h"

namespace {

constexpr int FRAMES = 10;
constexpr int FRAME_WIDTH = 1920;
constexpr int FRAME_HEIGHT = 1080;
constexpr int TEXTURE_SIZE = 2048;
// 101 x 101 = 10,201 points and 2 * 100 * 100 = 20,000 triangles.
constexpr int GRID = 100;  // 100 x 100 quads, two triangles each

using Texture = cv::Mat_<cv::Vec4f>;

// A gently waved square, so that faces meet the cameras at varied angles.
rg::Geo wavedSurface() {
    rg::MeshBuilder builder;
    std::vector<glm::vec2> uvs;
    for (int j = 0; j <= GRID; ++j) {
        for (int i = 0; i <= GRID; ++i) {
            const glm::vec2 uv(static_cast<float>(i) / GRID, static_cast<float>(j) / GRID);
            const float z = 0.1f * std::sin(6.0f * uv.x) * std::cos(5.0f * uv.y);
            // Maps uv from [0, 1] to the square [-1, 1] in x and y, with a height wave of
            // amplitude 0.1.
            builder.addPoint(glm::vec3(uv * 2.0f - 1.0f, z));
            uvs.push_back(uv);
        }
    }
    for (int j = 0; j < GRID; ++j) {
        for (int i = 0; i < GRID; ++i) {
            // a is the quad's lower-left vertex, and up is the 101-point row stride. For j = i =
            // 0, the faces are {0, 1, 102} and {0, 102, 101}, which split the quad along its
            // diagonal.
            const unsigned a = static_cast<unsigned>(j * (GRID + 1) + i);
            const unsigned up = static_cast<unsigned>(GRID + 1);
            builder.addFace(std::vector<unsigned>{a, a + 1, a + 1 + up});
            builder.addFace(std::vector<unsigned>{a, a + 1 + up, a + up});
        }
    }
    // There is one uv per point, in the same order as addPoint.
    builder.setUvsAttribute(rg::POINT_BASED, uvs);
    rg::Geo geo;
    geo.addMesh(builder.mesh());
    return geo;
}

cn::scene::Mvp viewOf(int frame) {
    // Frame 0 gets -0.3 rad and frame 9 gets +0.3 rad, so the eyes lie on an arc of radius 2.2 at
    // height 0.3.
    const float angle = 0.6f * (static_cast<float>(frame) / (FRAMES - 1) - 0.5f);
    const glm::vec3 eye(2.2f * std::sin(angle), 0.3f, 2.2f * std::cos(angle));
    cn::scene::Mvp view;
    view.view = glm::lookAt(eye, glm::vec3(0.0f), glm::vec3(0.0f, 1.0f, 0.0f));
    view.viewInverse = glm::inverse(view.view);
    const float f = 1500.0f, near = 0.1f, far = 100.0f;
    glm::mat4 p(0.0f);
    p[0][0] = f;
    p[1][1] = f;
    // glm is column-major, so x_clip = f * x - 0.5 * W * z and w = -z. After the divide, x = -f *
    // x / z + W / 2, so pixels are centred on the frame; y works the same way.
    p[2][0] = -0.5f * FRAME_WIDTH;
    p[2][1] = -0.5f * FRAME_HEIGHT;
    // Depth uses the usual OpenGL mapping of near and far to [-1, 1].
    p[2][2] = -(far + near) / (far - near);
    p[2][3] = -1.0f;
    p[3][2] = -2.0f * far * near / (far - near);
    view.projection = p;
    return view;
}

struct Scene {
    rg::Geo geo = wavedSurface();
    std::vector<Texture> frames;
    std::vector<cn::scene::Mvp> views;

    Scene() {
        // The fixed seed gives the same frames on every run.
        cv::RNG rng(11);
        for (int i = 0; i < FRAMES; ++i) {
            Texture frame(FRAME_HEIGHT, FRAME_WIDTH);
            rng.fill(frame, cv::RNG::UNIFORM, 0.0, 1.0);
            // The fill randomizes all four channels, so alpha is then set to 1 for every pixel.
            frame.forEach([](cv::Vec4f& p, const int*) { p[3] = 1.0f; });
            frames.push_back(frame);
            views.push_back(viewOf(i));
        }
    }
};

const Scene& scene() {
    // Built once on first use and shared by every benchmark. Ten 1920 x 1080 four-float frames
    // take about 316 MB.
    static const Scene s;
    return s;
}

double peakMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux, ru_maxrss is in kilobytes, so this gives megabytes.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_BuildTexture(benchmark::State& state) {
    const Scene& s = scene();
    // Each call copies frame i, its view and the mesh into the out parameters, so those copies
    // fall inside the timed build.
    const texture_reproject::FrameSource source = [&s](unsigned long i, Texture& frame, cn::scene::Mvp& view,
                                                       rg::Geo& geo) {
        frame = s.frames[i];
        view = s.views[i];
        geo = s.geo;
        return true;
    };
    double seconds = 0.0;
    for (auto _ : state) {
        Texture out;
        utils::NoProgressCallback progress;
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(texture_reproject::buildTexture(FRAMES, TEXTURE_SIZE, TEXTURE_SIZE, 2.0f, 5.0f, false,
                                                                 true, true, source, out, progress));
        // Only the build call is timed. For example, two iterations taking 6 s give 6000 / (2 *
        // 10) = 300 ms per frame.
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ms_per_frame"] = 1e3 * seconds / (static_cast<double>(state.iterations()) * FRAMES);
    state.counters["peak_MB"] = peakMegabytes();
    // The pre-rendered frames of the fixture, held for the whole run; the build's own share of the
    // peak is the rest.
    state.counters["frames_MB"] =
        FRAMES * static_cast<double>(FRAME_WIDTH) * FRAME_HEIGHT * sizeof(cv::Vec4f) / 1048576.0;
}
// The build is run exactly twice.
BENCHMARK(BM_BuildTexture)->Unit(benchmark::kMillisecond)->Iterations(2);

// The three stages of one frame, each timed alone.
void BM_StageReproject(benchmark::State& state) {
    const Scene& s = scene();
    int i = 0;
    for (auto _ : state) {
        utils::NoProgressCallback progress;
        benchmark::DoNotOptimize(texture_reproject::reprojectTexture(s.frames[i], s.views[i], s.geo, TEXTURE_SIZE,
                                                                     TEXTURE_SIZE, 2.0f, false, progress));
        // Cycles through the ten frames.
        i = (i + 1) % FRAMES;
    }
}
BENCHMARK(BM_StageReproject)->Unit(benchmark::kMillisecond);

// The face-id raster of one frame, which reprojection starts with.
void BM_StageRaster(benchmark::State& state) {
    const Scene& s = scene();
    // The renderer is created once, so only rasterization is timed.
    cn::render::IdsRenderer renderer(FRAME_WIDTH, FRAME_HEIGHT);
    int i = 0;
    for (auto _ : state) {
        // View and model are combined into one model-view matrix.
        renderer.render(s.geo, s.views[i].view * s.views[i].model, s.views[i].projection, false);
        benchmark::DoNotOptimize(renderer.faceIdSet());
        i = (i + 1) % FRAMES;
    }
}
BENCHMARK(BM_StageRaster)->Unit(benchmark::kMillisecond);

Texture reprojected(int i) {
    const Scene& s = scene();
    utils::NoProgressCallback progress;
    return texture_reproject::reprojectTexture(s.frames[i], s.views[i], s.geo, TEXTURE_SIZE, TEXTURE_SIZE, 2.0f, false,
                                               progress);
}

void BM_StageBlend(benchmark::State& state) {
    // The reprojection happens before the loop, so only addImg is timed; each iteration adds the
    // same texture again.
    const Texture tex = reprojected(0);
    math::ConfidenceBlendingMerger merger(TEXTURE_SIZE, TEXTURE_SIZE);
    for (auto _ : state) {
        merger.addImg(tex);
    }
}
BENCHMARK(BM_StageBlend)->Unit(benchmark::kMillisecond);

void BM_StageColourMatching(benchmark::State& state) {
    math::ConfidenceBlendingMerger merger(TEXTURE_SIZE, TEXTURE_SIZE);
    // The merger is primed with frame 0, and frame 1's texture is matched against its result.
    merger.addImg(reprojected(0));
    const Texture tex = reprojected(1);
    for (auto _ : state) {
        // Each iteration starts from an unchanged copy, since the equalize calls write into work.
        // The two buildResult calls are part of the timing.
        Texture work = tex.clone();
        math::equalizeBrightness(merger.buildResult(true), work);
        math::equalizeColour(merger.buildResult(true), work);
        benchmark::DoNotOptimize(work.data);
    }
}
BENCHMARK(BM_StageColourMatching)->Unit(benchmark::kMillisecond);

// Reference and image of n x n random texels for the colour fit.
std::pair<Texture, Texture> randomFitPair(int n) {
    Texture reference(n, n), image(n, n);
    cv::RNG rng(5);
    // Both textures take values in [0.1, 1] in all four channels, alpha included.
    rng.fill(reference, cv::RNG::UNIFORM, 0.1, 1.0);
    rng.fill(image, cv::RNG::UNIFORM, 0.1, 1.0);
    return {reference, image};
}

// The colour fit as a dense 3N x 9 least-squares system, the form the accumulated normal equations
// replace; at 512 x 512 it already takes 56 MB.
void BM_ColourFitDenseDesignMatrix(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto [reference, image] = randomFitPair(n);
    for (auto _ : state) {
        const int texels = n * n;
        cv::Mat a = cv::Mat::zeros(3 * texels, 9, CV_64F);
        cv::Mat b(3 * texels, 1, CV_64F);
        for (int p = 0; p < texels; ++p) {
            const cv::Vec4f& r = reference(p / n, p % n);
            const cv::Vec4f& t = image(p / n, p % n);
            // Each texel's equations are weighted by the product of its two alphas.
            const float d = r[3] * t[3];
            for (int j = 0; j < 3; ++j) {
                // For colour channel j, the row holds the weighted image RGB in columns 3j to 3j +
                // 2, so the nine unknowns form a 3 x 3 colour matrix.
                double* row = a.ptr<double>(3 * p + j);
                row[3 * j] = d * t[0];
                row[3 * j + 1] = d * t[1];
                row[3 * j + 2] = d * t[2];
                b.at<double>(3 * p + j) = d * r[j];
            }
        }
        cv::Mat x;
        // DECOMP_NORMAL solves through the normal equations of the 786,432 x 9 system, the same
        // system the accumulated form builds without storing rows.
        benchmark::DoNotOptimize(cv::solve(a, b, x, cv::DECOMP_NORMAL));
    }
}
BENCHMARK(BM_ColourFitDenseDesignMatrix)->Arg(512)->Unit(benchmark::kMillisecond);

void BM_ColourFitAccumulated(benchmark::State& state) {
    const auto [reference, image] = randomFitPair(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Texture work = image.clone();
        // The same reference and image as the dense version, so the two timings compare directly.
        benchmark::DoNotOptimize(math::equalizeColour(reference, work));
    }
}
BENCHMARK(BM_ColourFitAccumulated)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace

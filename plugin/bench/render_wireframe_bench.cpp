// The node's wireframe in a 1920 x 1080 viewer on the software renderer: a redraw of an unchanged
// model replays its display list; the first draw after a change builds the list as well.

#include <benchmark/benchmark.h>

#include <GL/gl.h>

#include <glm/gtc/matrix_transform.hpp>

#include "hostsim/gl/gl_context.h"
#include "hostsim/gl/gl_counts.h"
#include "hostsim/gl/leak_suppressions.h"
#include "rigged_geo/geo.h"
#include "plugin/cn/render/render.h"
#include "plugin/cn/render/renderable_geo.h"
#include "plugin/cn/render/wireframe_density_handle.h"
#include "support/pixel_frame.h"
#include "synth/simple_meshes.h"

extern "C" const char* __lsan_default_suppressions() { return HOSTSIM_GL_LEAK_SUPPRESSIONS; }

namespace {

constexpr int W = 1920;
constexpr int H = 1080;

// One context and framebuffer, allocated on first use, shared by all three benchmarks and never
// freed.
hostsim::GlFramebuffer& gl() {
    static auto* context = new hostsim::GlContext();
    static auto* framebuffer = new hostsim::GlFramebuffer(*context, W, H);
    return *framebuffer;
}

// The geometry hash is just version, so incrementing version makes the next handle.update see a
// changed model.
struct Source : cn::render::RenderableGeoHandleI {
    rg::Geo geo;
    std::uint64_t version = 1;
    DD::Image::Hash singleGeometryHash() override { return DD::Image::Hash(version); }
    const rg::Geo& transformedGeo() override { return geo; }
    cn::render::PointColors genPointColors() override { return boost::none; }
    DD::Image::Hash pointColorsHash() override { return DD::Image::Hash(); }
};

// A UV sphere of 2 x 250 x 200 = 100,000 triangles filling most of the image.
Source& model() {
    // Built once and shared. The benchmarks that bump version change it for whichever one runs
    // after them.
    static Source* source = [] {
        auto* s = new Source;
        s->geo = synth::geoOf({synth::sphereMesh(glm::vec3(1.0f), 201, 250)});
        return s;
    }();
    return *source;
}

struct View {
    glm::mat4 view = glm::lookAt(glm::vec3(0, 0, 3.2f), glm::vec3(0.0f), glm::vec3(0, 1, 0));
    // Maps normalized device coordinates to pixels: x from -1..1 becomes 0..1920 and y becomes
    // 0..1080.
    glm::mat4 projection = glm::translate(glm::mat4(1.0f), glm::vec3(W / 2.0f, H / 2.0f, 0)) *
                           glm::scale(glm::mat4(1.0f), glm::vec3(W / 2.0f, H / 2.0f, 1)) *
                           glm::perspective(glm::radians(40.0f), float(W) / float(H), 0.1f, 100.0f);
};

// glFinish makes the timing include the renderer's completed work, not just the queued calls.
void draw(cn::render::RenderableGeoHandle& handle) {
    static const View v;
    static const cn::render::WireframeDensityHandle density(false);
    cn::render::WireframeRenderingParams params(false);
    params.adaptiveOpacity = false;
    rendertest::beginPixelFrame(gl());
    cn::render::renderAtZoom(1.0, handle, density, v.view, v.projection, glm::mat4(1.0f), glm::mat4(1.0f),
                             glm::mat4(1.0f), params, 0, cn::render::MotionBlurParams());
    glFinish();
}

void BM_RedrawUnchangedModel(benchmark::State& state) {
    Source& source = model();
    cn::render::RenderableGeoHandle handle;
    handle.update(source);
    // The first draw, outside the loop, builds the list, so the timed loop only replays it.
    draw(handle);
    for (auto _ : state) {
        handle.update(source);  // same hashes: the list is kept
        draw(handle);
    }
    state.counters["faces"] = static_cast<double>(source.geo.facesCount());
}

void BM_FirstDrawBuildsTheList(benchmark::State& state) {
    Source& source = model();
    cn::render::RenderableGeoHandle handle;
    for (auto _ : state) {
        ++source.version;
        handle.update(source);
        draw(handle);
    }
}

// Without display lists every redraw emits the geometry again.
void BM_RedrawImmediateMode(benchmark::State& state) {
    Source& source = model();
    cn::render::RenderableGeoHandle handle;
    // Display list creation is made to fail, and version is bumped so update sees a change while
    // it fails. The flag is cleared afterwards so other benchmarks are unaffected.
    hostsim::GlCallCounter::setGenListsFails(true);
    ++source.version;
    handle.update(source);
    for (auto _ : state) {
        draw(handle);
    }
    hostsim::GlCallCounter::setGenListsFails(false);
}

}  // namespace

BENCHMARK(BM_RedrawUnchangedModel)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FirstDrawBuildsTheList)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RedrawImmediateMode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

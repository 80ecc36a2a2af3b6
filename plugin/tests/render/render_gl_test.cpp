// The rendering core and the overlays drawn into a headless software GL context, checked by the
// pixels read back and by the GL calls made.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <GL/gl.h>

#include <boost/make_shared.hpp>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/core.hpp>

#include "edges/edge_inspection.h"
#include "edges/edge_mesh.h"
#include "hostsim/gl/gl_context.h"
#include "hostsim/gl/gl_counts.h"
#include "hostsim/gl/gl_state.h"
#include "hostsim/gl/leak_suppressions.h"
#include "plugin/cn/render/debug/detected_features_renderer.h"
#include "plugin/cn/render/debug/edge_response_renderer.h"
#include "plugin/cn/render/debug/icosphere_precalc_renderer.h"
#include "plugin/cn/render/debug/track_renderer.h"
#include "plugin/cn/render/draw_residual.h"
#include "plugin/cn/render/primitives.h"
#include "plugin/cn/render/render.h"
#include "plugin/cn/render/renderable_geo.h"
#include "plugin/cn/render/texture_handle.h"
#include "plugin/cn/render/wireframe_density_handle.h"
#include "rigged_geo/geo.h"
#include "support/pixel_frame.h"
#include "synth/box_mesh.h"
#include "utils/progress.h"

// LeakSanitizer calls this hook at startup to get its default suppressions. Returning the host
// simulator's list keeps the driver's known leftovers out of the report.
extern "C" const char* __lsan_default_suppressions() { return HOSTSIM_GL_LEAK_SUPPRESSIONS; }

namespace {

using Counter = hostsim::GlCallCounter;

// The size of the offscreen framebuffer, which is also the image pixel space the cameras project
// to.
constexpr int W = 160;
constexpr int H = 120;

// One context for the whole program, kept to its end: the software driver frees its caches only
// partly when a context is destroyed, which the leak checker would report.
hostsim::GlFramebuffer& gl() {
    static auto* context = new hostsim::GlContext();
    // The framebuffer is bound to the context and is also never freed; both are made on the first
    // call.
    static auto* framebuffer = new hostsim::GlFramebuffer(*context, W, H);
    return *framebuffer;
}

// Row 0 at the bottom; RGBA.
std::vector<std::array<std::uint8_t, 4>> readPixels() {
    const hostsim::RgbaImage image = gl().readPixels();
    // memcpy copies image.data.size() bytes into a buffer of W * H RGBA pixels, so the read-back
    // image must not be larger than that.
    std::vector<std::array<std::uint8_t, 4>> pixels(static_cast<std::size_t>(W * H));
    std::memcpy(pixels.data(), image.data.data(), image.data.size());
    return pixels;
}

// Reads back the whole frame on every call and indexes it by y * W + x, with y counted from the
// bottom.
std::array<std::uint8_t, 4> pixel(int x, int y) { return readPixels()[static_cast<std::size_t>(y * W + x)]; }

// The geometry and colour source for RenderableGeoHandle. The tests change a hash to make the
// handle rebuild its list.
struct GeoSource : cn::render::RenderableGeoHandleI {
    rg::Geo geo;
    cn::render::PointColors colors;
    DD::Image::Hash hash{1};
    DD::Image::Hash colorsHash{2};
    DD::Image::Hash singleGeometryHash() override { return hash; }
    const rg::Geo& transformedGeo() override { return geo; }
    cn::render::PointColors genPointColors() override { return colors; }
    DD::Image::Hash pointColorsHash() override { return colorsHash; }
};

// A camera looking at the origin from eye, to image pixels of W x H.
struct Camera {
    glm::mat4 view;
    glm::mat4 projection;
};

// toFormat maps normalised -1..1 to 0..W and 0..H, so projected points land in the pixel space
// that readPixels returns.
Camera cameraAt(const glm::vec3& eye, float nearPlane = 0.1f) {
    const glm::mat4 toFormat = glm::translate(glm::mat4(1.0f), glm::vec3(W / 2.0f, H / 2.0f, 0)) *
                               glm::scale(glm::mat4(1.0f), glm::vec3(W / 2.0f, H / 2.0f, 1));
    return Camera{glm::lookAt(eye, glm::vec3(0.0f), glm::vec3(0, 1, 0)),
                  toFormat * glm::perspective(glm::radians(40.0f), float(W) / float(H), nearPlane, 100.0f)};
}

glm::vec2 project(const Camera& c, const glm::vec3& p) {
    const glm::vec4 q = c.projection * c.view * glm::vec4(p, 1.0f);
    // The perspective divide: x and y are image pixels, and z is dropped.
    return glm::vec2(q) / q.w;
}

// True when green is at least 41 and more than 20 above both red and blue.
bool greenish(const std::array<std::uint8_t, 4>& p) { return p[1] > 40 && p[1] > p[0] + 20 && p[1] > p[2] + 20; }

bool anyNear(const std::vector<std::array<std::uint8_t, 4>>& pixels, glm::vec2 at, int radius,
             bool (*test)(const std::array<std::uint8_t, 4>&)) {
    // Floors the point and scans the (2r+1)-pixel square around it, skipping pixels outside the
    // frame. A radius of 0 tests only that pixel.
    const int cx = static_cast<int>(std::floor(at.x)), cy = static_cast<int>(std::floor(at.y));
    for (int y = cy - radius; y <= cy + radius; ++y) {
        for (int x = cx - radius; x <= cx + radius; ++x) {
            if (x >= 0 && y >= 0 && x < W && y < H && test(pixels[static_cast<std::size_t>(y * W + x)])) return true;
        }
    }
    return false;
}

int countIf(const std::vector<std::array<std::uint8_t, 4>>& pixels, bool (*test)(const std::array<std::uint8_t, 4>&)) {
    int n = 0;
    for (const auto& p : pixels) n += test(p) ? 1 : 0;
    return n;
}

// Any pixel whose channels sum above 30 counts as drawn.
bool lit(const std::array<std::uint8_t, 4>& p) { return p[0] + p[1] + p[2] > 30; }

class RenderGl : public testing::Test {
protected:
    void SetUp() override {
        // Without counting GL entry points, every Counter check below would read 0, so the test
        // stops early.
        ASSERT_TRUE(Counter::active()) << "the test program exports no counting GL entry points";
        rendertest::beginPixelFrame(gl());
        // The reset comes after beginPixelFrame, so that clear's own GL calls are not counted.
        Counter::reset();
        Counter::setCounting(true);
        Counter::setGenListsFails(false);
    }
    void TearDown() override {
        // The failure switch is cleared on exit, so a test that sets it cannot carry it into the
        // next test.
        Counter::setGenListsFails(false);
        Counter::setCounting(false);
    }

    // Draws source through a fresh handle with the given options and checks the GL state survives.
    void draw(GeoSource& source, const Camera& camera, const cn::render::WireframeRenderingParams& params,
              const cn::render::MotionBlurParams& blur = cn::render::MotionBlurParams(),
              const glm::mat4& model = glm::mat4(1.0f), const glm::mat4& prev = glm::mat4(1.0f),
              const glm::mat4& next = glm::mat4(1.0f), double zoom = 1.0) {
        // The update, which may build the display list, runs before the snapshot. So only
        // renderAtZoom is held to leaving the GL state as it found it.
        handle.update(source);
        const auto before = hostsim::GlStateSnapshot::take();
        cn::render::renderAtZoom(zoom, handle, density, camera.view, camera.projection, prev, model, next, params, 0,
                                 blur);
        EXPECT_TRUE(before == hostsim::GlStateSnapshot::take()) << "GL state changed by the drawing";
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }

    static cn::render::WireframeRenderingParams plainParams() {
        // Unlit, with no adaptive opacity and an opaque colour, so the pixel checks depend only on
        // the geometry and the depth pass.
        cn::render::WireframeRenderingParams p(false);
        p.lit = false;
        p.adaptiveOpacity = false;
        p.color[3] = 1.0f;
        return p;
    }

    cn::render::RenderableGeoHandle handle;
    cn::render::WireframeDensityHandle density{false};
};

rg::Geo degenerateGeo() {
    rg::MeshBuilder b;
    b.addPoint(glm::vec3(-1, -1, 0));
    b.addPoint(glm::vec3(1, -1, 0));
    b.addPoint(glm::vec3(1, 1, 0));
    // Faces of two, one and zero corners; none of them can form a triangle.
    b.addFace(std::vector<unsigned>{0, 1});
    b.addFace(std::vector<unsigned>{2});
    b.addFace(std::vector<unsigned>{});
    rg::Geo geo;
    geo.addMesh(b.mesh());
    return geo;
}

TEST_F(RenderGl, FacesOfFewerThanThreeCornersDrawNothing) {
    GeoSource source;
    source.geo = degenerateGeo();
    draw(source, cameraAt(glm::vec3(0, 0, 5)), plainParams());
    // No face reaches glBegin, and no pixel is lit.
    EXPECT_EQ(Counter::count("glBegin"), 0);
    EXPECT_EQ(countIf(readPixels(), lit), 0);
    EXPECT_EQ(handle.geoSize(), 5u * 3u + 3u);

    GeoSource empty;
    empty.hash = DD::Image::Hash(5);
    // An empty geometry under a new hash brings the size to 0.
    handle.update(empty);
    EXPECT_EQ(handle.geoSize(), 0u);
}

TEST_F(RenderGl, CubeWireframeShowsItsVisibleEdgesOnly) {
    GeoSource source;
    source.geo = synth::makeBoxGeo(glm::vec3(2.0f));
    // The eye is off every axis, so three faces front the camera.
    const glm::vec3 eye(4.0f, 3.0f, 5.0f);
    const Camera camera = cameraAt(eye);
    draw(source, camera, plainParams());
    const auto pixels = readPixels();

    // An edge is seen when one of its two faces faces the camera; the others lie behind the surface.
    const glm::vec3 normals[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    int visibleSamples = 0, visibleHits = 0, hiddenSamples = 0, hiddenHits = 0;
    for (int a = 0; a < 8; ++a) {
        for (int b = a + 1; b < 8; ++b) {
            // Each cube corner comes from the three low bits of the index: bit 0 gives x, bit 1
            // gives y and bit 2 gives z, each as ±1.
            const glm::vec3 pa((a & 1) ? 1 : -1, (a & 2) ? 1 : -1, (a & 4) ? 1 : -1);
            const glm::vec3 pb((b & 1) ? 1 : -1, (b & 2) ? 1 : -1, (b & 4) ? 1 : -1);
            // Only corner pairs at distance 2 share an edge; face diagonals (about 2.83) and space
            // diagonals (about 3.46) are skipped.
            if (glm::length(pa - pb) != 2.0f) continue;  // not an edge
            bool seen = false;
            for (const glm::vec3& n : normals) {
                const glm::vec3 mid = (pa + pb) * 0.5f;
                // Both ends lie on the face with outward normal n when their dot product with n is
                // 1. The edge is seen if the eye lies on n's side of that face.
                const bool onFace = glm::dot(pa, n) == 1.0f && glm::dot(pb, n) == 1.0f;
                if (onFace && glm::dot(eye - mid, n) > 0.0f) seen = true;
            }
            // Samples run from 10% to 90% along the edge, leaving out the corners, where visible
            // edges meet hidden ones.
            for (int i = 2; i <= 18; ++i) {
                const glm::vec2 at = project(camera, glm::mix(pa, pb, i / 20.0f));
                if (seen) {
                    ++visibleSamples;
                    visibleHits += anyNear(pixels, at, 1, greenish) ? 1 : 0;
                } else {
                    ++hiddenSamples;
                    // A hidden sample checks only its own pixel, so a nearby visible line is less
                    // likely to count as a hit.
                    hiddenHits += anyNear(pixels, at, 0, greenish) ? 1 : 0;
                }
            }
        }
    }
    ASSERT_GT(visibleSamples, 0);
    ASSERT_GT(hiddenSamples, 0);
    // At least 90% of the visible samples must hit, and at most 20% of the hidden ones may.
    EXPECT_GE(visibleHits, visibleSamples * 9 / 10);
    EXPECT_LE(hiddenHits, hiddenSamples / 5) << "the depth pre-pass hides the edges behind the cube";
}

TEST_F(RenderGl, ListNameZeroDrawsInImmediateMode) {
    GeoSource source;
    source.geo = synth::makeBoxGeo(glm::vec3(2.0f));
    const Camera camera = cameraAt(glm::vec3(4.0f, 3.0f, 5.0f));
    draw(source, camera, plainParams());
    const int withList = countIf(readPixels(), greenish);
    // The first draw builds one list.
    EXPECT_EQ(Counter::count("glNewList"), 1);
    EXPECT_EQ(Counter::count("glCallList"), 2) << "depth pre-pass and wireframe replay the list";

    rendertest::beginPixelFrame(gl());
    Counter::reset();
    // glGenLists now fails, and the new hash forces a rebuild under that failure.
    Counter::setGenListsFails(true);
    source.hash = DD::Image::Hash(99);
    draw(source, camera, plainParams());
    EXPECT_EQ(Counter::count("glNewList"), 0);
    EXPECT_EQ(Counter::count("glCallList"), 0);
    EXPECT_EQ(Counter::count("glBegin"), 12) << "six faces, twice";
    // Immediate mode must light exactly as many greenish pixels as the list did.
    EXPECT_EQ(countIf(readPixels(), greenish), withList);
}

TEST_F(RenderGl, ColoursSuppressTextureCoordinates) {
    const rg::Geo box = synth::makeBoxGeo(glm::vec3(1.0f));
    ASSERT_NE(box.mesh(0).uvsAttribute(), rg::NOT_PRESENTED);
    // With no colours, each of the 24 corners (four per face) gets a texture coordinate.
    cn::render::doVertexCalls(box, boost::none);
    EXPECT_EQ(Counter::count("glTexCoord2fv"), 24);
    EXPECT_EQ(Counter::count("glColor4fv"), 0);

    Counter::reset();
    // With one colour per point, colours replace the texture coordinates at every corner.
    cn::render::doVertexCalls(box, std::vector<glm::vec4>(box.pointsCount(), glm::vec4(1, 0, 0, 1)));
    EXPECT_EQ(Counter::count("glTexCoord2fv"), 0);
    EXPECT_EQ(Counter::count("glColor4fv"), 24);

    Counter::reset();
    // With three colours for a box of more points, the colours are ignored and texture coordinates
    // are sent.
    cn::render::doVertexCalls(box, std::vector<glm::vec4>(3, glm::vec4(1, 0, 0, 1)));
    EXPECT_EQ(Counter::count("glColor4fv"), 0) << "too few colours are not read past their end";
    EXPECT_EQ(Counter::count("glTexCoord2fv"), 24);
}

TEST_F(RenderGl, MotionBlurCopiesPerSide) {
    GeoSource source;
    source.geo = synth::makeBoxGeo(glm::vec3(1.0f));
    const Camera camera = cameraAt(glm::vec3(0, 0, 8));
    struct Case {
        int samples;
        float shutter;
        int mode;
        float custom;
        int copies;
    };
    // The rows follow the motion-blur plans. One sample, no shutter, or a 0.001 shutter give no
    // copies. Shutter 2 centred gives 4 + 4 copies, and the custom offsets 1 and -1 give 8 copies
    // on one side.
    const Case cases[] = {{1, 0.5f, 0, 0, 0}, {8, 0.0f, 0, 0, 0},    {8, 0.001f, 0, 0, 0},  {8, 0.001f, 1, 0, 0},
                          {8, 2.0f, 0, 0, 8}, {8, 0.5f, 3, 1.0f, 8}, {8, 0.5f, 3, -1.0f, 8}};
    for (const Case& c : cases) {
        cn::render::MotionBlurParams blur;
        blur.enabled = true;
        blur.samples = c.samples;
        blur.shutter = c.shutter;
        blur.shutterOffset = c.mode;
        blur.customShutterOffset = c.custom;
        Counter::reset();
        // prev and next sit one unit left and right of the model, so the copies are drawn apart
        // from it.
        draw(source, camera, plainParams(), blur, glm::mat4(1.0f), glm::translate(glm::mat4(1.0f), glm::vec3(-1, 0, 0)),
             glm::translate(glm::mat4(1.0f), glm::vec3(1, 0, 0)));
        // Depth pre-pass and wireframe, then the stencil mask and one list call per copy.
        EXPECT_EQ(Counter::count("glCallList"), c.copies == 0 ? 2 : 3 + c.copies)
            << "samples " << c.samples << " shutter " << c.shutter << " mode " << c.mode;
    }
}

TEST_F(RenderGl, MotionBlurCopiesStayOutsideTheSilhouette) {
    GeoSource source;
    source.geo = synth::makeBoxGeo(glm::vec3(1.0f));
    const Camera camera = cameraAt(glm::vec3(0, 0, 8));
    cn::render::MotionBlurParams blur;
    blur.enabled = true;
    // Shutter 2 centred reaches the previous and next frames, which sit 1.5 units to either side.
    blur.shutter = 2.0f;
    draw(source, camera, plainParams(), blur, glm::mat4(1.0f), glm::translate(glm::mat4(1.0f), glm::vec3(-1.5f, 0, 0)),
         glm::translate(glm::mat4(1.0f), glm::vec3(1.5f, 0, 0)));
    const auto pixels = readPixels();
    // Copies between the neighbouring frames left and right of the cube, none inside its front face.
    EXPECT_TRUE(anyNear(pixels, project(camera, glm::vec3(-1.2f, 0.5f, 0.5f)), 1, greenish));
    EXPECT_TRUE(anyNear(pixels, project(camera, glm::vec3(1.2f, 0.5f, 0.5f)), 1, greenish));
    // The centre of the front face stays dark within 3 pixels, so the copies are kept out of the
    // cube's own silhouette.
    EXPECT_FALSE(anyNear(pixels, project(camera, glm::vec3(0.0f, 0.0f, 0.5f)), 3, lit));
}

TEST_F(RenderGl, DensityZeroDrawsFullyOpaque) {
    GeoSource source;
    source.geo = synth::makeBoxGeo(glm::vec3(2.0f));
    const Camera camera = cameraAt(glm::vec3(0, 0, 6));
    // Clears the frame, draws with the given adaptive switch and alpha, and returns the pixels.
    const auto drawn = [&](bool adaptive, float alpha) {
        rendertest::beginPixelFrame(gl());
        auto params = plainParams();
        params.adaptiveOpacity = adaptive;
        params.color[3] = alpha;
        draw(source, camera, params);  // nothing computed yet: the density reads 0
        return readPixels();
    };
    const auto opaque = drawn(false, 1.0f);
    EXPECT_EQ(drawn(true, 0.5f), opaque) << "alpha 0.5 times an unbounded factor is clamped to 1";
    // Without adaptive opacity, alpha 0.5 is drawn as it is, so the pixels differ from the opaque
    // ones.
    EXPECT_NE(drawn(false, 0.5f), opaque);
}

struct Texture : cn::render::TextureHandleI {
    DD::Image::Hash hash{7};
    // An 8 x 4 float RGB image.
    cv::Mat textureImage() const override { return cv::Mat(4, 8, CV_32FC3, cv::Scalar(1.0f, 0.5f, 0.25f)); }
    DD::Image::Hash textureHash() const override { return hash; }
};

TEST_F(RenderGl, UnchangedTextureHashUploadsNothing) {
    auto source = boost::make_shared<Texture>();
    cn::render::TextureHandle texture(source);
    // There is no texture name before the first update.
    EXPECT_EQ(texture.textureIdx(), 0u);
    texture.update();
    EXPECT_NE(texture.textureIdx(), 0u);
    EXPECT_EQ(Counter::count("glTexImage2D"), 1);
    texture.update();
    // The hash is still 7, so there is no second upload.
    EXPECT_EQ(Counter::count("glTexImage2D"), 1);
    source->hash = DD::Image::Hash(8);
    const unsigned name = texture.textureIdx();
    texture.update();
    EXPECT_EQ(Counter::count("glTexImage2D"), 2);
    EXPECT_EQ(texture.textureIdx(), name) << "one texture name for the handle's life";
    GLint bound = -1;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    // The update leaves no texture bound.
    EXPECT_EQ(bound, 0);
}

TEST_F(RenderGl, ChangedGeometryOrColoursRebuildTheList) {
    GeoSource source;
    source.geo = synth::makeBoxGeo(glm::vec3(1.0f));
    handle.update(source);
    // A second update with both hashes unchanged builds nothing.
    handle.update(source);
    EXPECT_EQ(Counter::count("glNewList"), 1);
    source.colorsHash = DD::Image::Hash(3);
    handle.update(source);
    // A change to the colours hash alone triggers a rebuild, and a change to the geometry hash
    // alone triggers another.
    EXPECT_EQ(Counter::count("glNewList"), 2);
    source.hash = DD::Image::Hash(4);
    handle.update(source);
    EXPECT_EQ(Counter::count("glNewList"), 3);
}

struct ByteTexture : cn::render::TextureHandleI {
    // An 8-bit RGB image of the same size.
    cv::Mat textureImage() const override { return cv::Mat(4, 8, CV_8UC3, cv::Scalar(255, 0, 0)); }
    DD::Image::Hash textureHash() const override { return DD::Image::Hash(1); }
};

TEST_F(RenderGl, ATextureOfAnotherPixelTypeIsNotUploaded) {
    cn::render::TextureHandle texture(boost::make_shared<ByteTexture>());
    texture.update();
    EXPECT_EQ(Counter::count("glTexImage2D"), 0) << "its bytes would be read as floats, past the image's end";
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Overlays, in image pixels under the viewer's matrices.

TEST_F(RenderGl, TrackOverlayDrawsOnlyFramesOfTheRun) {
    ot::tracking::detail::DebugRendererDataCollector::DebugRendererData data;
    data.firstFrame = 10;
    // Two frames starting at 10. Frame 10 holds an inlier seen at (40, 40), and frame 11 an
    // outlier at (100, 60); both use the origin as their 3D point.
    data.frames = {{{glm::vec3(0, 0, 0), glm::vec2(40, 40), true}}, {{glm::vec3(0, 0, 0), glm::vec2(100, 60), false}}};
    const cn::render::debug::TrackRenderer overlay(data);
    const Camera camera = cameraAt(glm::vec3(0, 0, 5));
    // Frame 9 is before the run and frame 12 is past its two frames, so nothing is drawn and the
    // state is kept.
    for (int frame : {9, 12}) {
        const auto before = hostsim::GlStateSnapshot::take();
        overlay.renderAt(frame, camera.view, camera.projection);
        EXPECT_TRUE(before == hostsim::GlStateSnapshot::take());
        EXPECT_EQ(Counter::count("glBegin"), 0) << frame;
    }
    const auto before = hostsim::GlStateSnapshot::take();
    overlay.renderAt(10, camera.view, camera.projection);
    EXPECT_TRUE(before == hostsim::GlStateSnapshot::take());
    const auto pixels = readPixels();
    // An inlier's cross is pink; the residual runs to the origin's projection, the image centre.
    EXPECT_TRUE(anyNear(pixels, glm::vec2(42, 42), 1,
                        [](const std::array<std::uint8_t, 4>& p) { return p[0] > 200 && p[2] > 90 && p[1] < 60; }));
    EXPECT_TRUE(anyNear(pixels, glm::vec2(W / 2.0f, H / 2.0f), 1, lit)) << "the point at the projection";
}

TEST_F(RenderGl, EdgeResponseColours) {
    // The clear colour is grey, so a black mark stands out from it.
    rendertest::beginPixelFrame(gl(), glm::vec4(0.5f, 0.5f, 0.5f, 1.0f));
    const Camera camera = cameraAt(glm::vec3(0, 0, 5));
    edges::EdgeResponses responses;
    // Mesh responses 0 (left) and 1 (middle), a keyframe response of -1 (right); edges run along x.
    responses.contourResponses = {{glm::vec3(-0.8f, 0, 0), glm::vec3(1, 0, 0), 0.0},
                                  {glm::vec3(0, 0, 0), glm::vec3(1, 0, 0), 1.0}};
    responses.keyFrameResponses = {{glm::vec3(0.8f, 0, 0), glm::vec3(1, 0, 0), -1.0}};
    const cn::render::debug::EdgeResponseRenderer overlay(responses);
    const auto before = hostsim::GlStateSnapshot::take();
    overlay(camera.view, camera.projection);
    EXPECT_TRUE(before == hostsim::GlStateSnapshot::take());

    const auto at = [&](const glm::vec3& p) {
        const glm::vec2 q = project(camera, p);
        return pixel(static_cast<int>(q.x), static_cast<int>(q.y));
    };
    // A response of 0 is drawn black.
    const auto black = at(glm::vec3(-0.8f, 0, 0));
    EXPECT_LT(black[0] + black[1] + black[2], 30);
    const auto magenta = at(glm::vec3(0, 0, 0));
    // Red and blue near 223 come from 0.875, the brightness of a response of 1, times 255.
    EXPECT_NEAR(magenta[0], 223, 12);
    EXPECT_LT(magenta[1], 20);
    EXPECT_NEAR(magenta[2], 223, 12);
    // The keyframe response of -1 is blue at the same brightness.
    const auto blue = at(glm::vec3(0.8f, 0, 0));
    EXPECT_LT(blue[0], 20);
    EXPECT_LT(blue[1], 20);
    EXPECT_NEAR(blue[2], 223, 12);
}

TEST_F(RenderGl, AnEdgeSeenEndOnDrawsNothing) {
    const Camera camera = cameraAt(glm::vec3(0, 0, 5));
    edges::EdgeResponses responses;
    // An edge pointing along z, straight at the camera, projects to a single point.
    responses.contourResponses = {{glm::vec3(0, 0, 0), glm::vec3(0, 0, 1), 1.0}};
    const cn::render::debug::EdgeResponseRenderer overlay(responses);
    overlay(camera.view, camera.projection);
    EXPECT_EQ(Counter::count("glBegin"), 0);
    EXPECT_EQ(countIf(readPixels(), lit), 0);
}

TEST_F(RenderGl, UndecidedFacesOfTheEdgeMeshInBlue) {
    utils::NoProgressCallback progress;
    const auto mesh = edges::createMesh(synth::makeBoxGeo(glm::vec3(2.0f)), rg::FaceIdSet(), progress);
    ASSERT_TRUE(mesh);
    // From inside the mesh's nearest distance band no face is decided.
    const Camera camera = cameraAt(glm::vec3(0, 0, 1.2f));
    const cn::render::debug::IcospherePrecalcRenderer overlay(mesh);
    const auto before = hostsim::GlStateSnapshot::take();
    overlay(camera.view, camera.projection);
    EXPECT_TRUE(before == hostsim::GlStateSnapshot::take());
    // The centre pixel shows blue faces with almost no red or green.
    const auto centre = pixel(W / 2, H / 2);
    EXPECT_GT(centre[2], 40);
    EXPECT_LT(centre[0] + centre[1], 10);
    // A null mesh must be accepted.
    cn::render::debug::IcospherePrecalcRenderer(nullptr)(camera.view, camera.projection);
}

TEST_F(RenderGl, OverlaysWithNothingToDrawKeepTheState) {
    const Camera camera = cameraAt(glm::vec3(0, 0, 5));
    const auto before = hostsim::GlStateSnapshot::take();
    // Empty inputs for both overlays make no glBegin call and leave the state unchanged.
    cn::render::debug::EdgeResponseRenderer(edges::EdgeResponses())(camera.view, camera.projection);
    cn::render::debug::DetectedFeaturesRenderer({})(camera.view, camera.projection);
    EXPECT_TRUE(before == hostsim::GlStateSnapshot::take());
    EXPECT_EQ(Counter::count("glBegin"), 0);

    cn::render::debug::DetectedFeaturesRenderer({{glm::vec2(30, 30), glm::vec3(0, 0, 0)}})(camera.view,
                                                                                           camera.projection);
    EXPECT_TRUE(before == hostsim::GlStateSnapshot::take());
    EXPECT_TRUE(anyNear(readPixels(), glm::vec2(32, 32), 1, [](const std::array<std::uint8_t, 4>& p) {
        return p[0] > 200 && p[2] > 200 && p[1] < 60;
    })) << "a magenta cross at the image point";
}

TEST_F(RenderGl, ScopedStateAppendsTheCameraToTheViewerMatrices) {
    const Camera camera = cameraAt(glm::vec3(0, 0, 5));
    {
        // The state set up by the handle lasts until the end of this block.
        cn::render::ScopedOpenGlStateHandle state(camera.view, camera.projection);
        GLfloat modelView[16], projection[16];
        glGetFloatv(GL_MODELVIEW_MATRIX, modelView);
        glGetFloatv(GL_PROJECTION_MATRIX, projection);
        // The modelview holds the camera view; index 14 is its z translation in column-major
        // order.
        EXPECT_FLOAT_EQ(modelView[14], camera.view[3][2]);
        // The viewer's pixels-to-device matrix times the camera's projection to pixels.
        const glm::mat4 expected =
            glm::mat4(2.0f / W, 0, 0, 0, 0, 2.0f / H, 0, 0, 0, 0, 1, 0, -1, -1, 0, 1) * camera.projection;
        // glGetFloatv returns column-major values, the same order glm stores, so the 16 values
        // compare directly.
        for (int i = 0; i < 16; ++i) EXPECT_NEAR(projection[i], (&expected[0][0])[i], 1e-5f) << i;
        glEnable(GL_LIGHTING);
        glPointSize(3.0f);
    }
    // Both changes made inside the scope are undone when it ends: lighting is off and the point
    // size is back to 1.
    EXPECT_FALSE(glIsEnabled(GL_LIGHTING));
    GLfloat size = 0;
    glGetFloatv(GL_POINT_SIZE, &size);
    EXPECT_EQ(size, 1.0f);
}

TEST_F(RenderGl, ProjectorGivesWindowCoordinatesAndDepth) {
    cn::render::NukeProjector projector;
    projector.viewport = DD::Image::Box(0, 0, 200, 100);
    // With its other settings left as constructed, the origin maps to the viewport centre (100,
    // 50) at depth 0.5.
    const glm::vec3 centre = projector(glm::vec3(0, 0, 0));
    EXPECT_FLOAT_EQ(centre.x, 100.0f);
    EXPECT_FLOAT_EQ(centre.y, 50.0f);
    EXPECT_FLOAT_EQ(centre.z, 0.5f);
    // x and y of 1 reach the far corner: (1 + 1) / 2 × 200 = 200 and (1 + 1) / 2 × 100 = 100. A z
    // of 1 gives depth 1.
    const glm::vec3 corner = projector(glm::vec3(1, 1, 1));
    EXPECT_FLOAT_EQ(corner.x, 200.0f);
    EXPECT_FLOAT_EQ(corner.y, 100.0f);
    EXPECT_FLOAT_EQ(corner.z, 1.0f);
}

}  // namespace

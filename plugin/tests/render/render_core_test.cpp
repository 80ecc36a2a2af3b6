// What the viewer drawing computes without a GL context: cache keys, motion-blur plans, the adaptive
// opacity and the camera and model warnings.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <glm/gtc/matrix_transform.hpp>

#include "DDImage/Format.h"
#include "DDImage/OutputContext.h"
#include "rigged_geo/geo.h"
#include "plugin/cn/render/cached_bounding_box.h"
#include "plugin/cn/render/debug/edge_response_renderer.h"
#include "plugin/cn/render/render.h"
#include "plugin/cn/render/render2d.h"
#include "plugin/cn/render/render2d_i.h"
#include "plugin/cn/render/scene_state.h"
#include "plugin/cn/render/state_watcher.h"
#include "plugin/cn/render/wireframe_density_handle.h"
#include "synth/box_mesh.h"

namespace {

using cn::render::MotionBlurParams;

// Maps a source to its state by integer tenths, so sources 10 to 19 share state 1, and counts each
// rebuild.
struct CountingWatcher : cn::StateWatcher<int, int> {
    int rebuilds = 0;
    void makeUpdating(int) override { ++rebuilds; }
    int createState(int source) const override { return source / 10; }
};

TEST(StateWatcher, RebuildsOnlyWhenTheStateChanges) {
    CountingWatcher w;  // starts at state 0
    // Source 5 gives state 0, the same as the starting state, so nothing rebuilds.
    w.update(5);
    EXPECT_EQ(w.rebuilds, 0);
    // Source 12 gives state 1, a change. Source 19 also gives state 1, so the two updates cause
    // one rebuild.
    w.update(12);
    w.update(19);
    EXPECT_EQ(w.rebuilds, 1);
    // Source 3 gives state 0 again, a change back, so a second rebuild happens and the state ends
    // at 0.
    w.update(3);
    EXPECT_EQ(w.rebuilds, 2);
    EXPECT_EQ(w.state(), 0);
}

// Its rebuild throws while fail is set. Its state is the source value unchanged.
struct ThrowingWatcher : cn::StateWatcher<int, int> {
    bool fail = true;
    int rebuilds = 0;
    void makeUpdating(int) override {
        if (fail) throw std::runtime_error("no geometry");
        ++rebuilds;
    }
    int createState(int source) const override { return source; }
};

TEST(StateWatcher, AFailedRebuildIsTriedAgain) {
    ThrowingWatcher w;
    // The throw leaves the watcher at its old state, so the same source 1 rebuilds on the next
    // update.
    EXPECT_THROW(w.update(1), std::runtime_error);
    w.fail = false;
    w.update(1);
    EXPECT_EQ(w.rebuilds, 1);
}

TEST(SceneState, EqualOnlyForTheSameHashAndEveryMatrixElement) {
    const DD::Image::Hash h(42);
    const glm::mat4 m = glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 3));
    EXPECT_EQ(cn::scene::SceneState(h, m), cn::scene::SceneState(h, m));
    EXPECT_NE(cn::scene::SceneState(h, m), cn::scene::SceneState(DD::Image::Hash(43), m));
    glm::mat4 moved = m;
    // A change of 1e-6 in one element is enough to make the states differ; there is no tolerance.
    moved[3][2] += 1e-6f;
    EXPECT_NE(cn::scene::SceneState(h, m), cn::scene::SceneState(h, moved));
    glm::mat4 nan = m;
    nan[0][1] = std::numeric_limits<float>::quiet_NaN();
    // NaN never equals itself, so a state holding one is unequal even to its own copy and would
    // rebuild on each update.
    EXPECT_NE(cn::scene::SceneState(h, nan), cn::scene::SceneState(h, nan));
    // The default state answers no real one, so the first update always rebuilds.
    EXPECT_NE(cn::scene::SceneState(), cn::scene::SceneState(DD::Image::Hash(), glm::mat4(1.0f)));
    // The default state's hash has all bits set.
    EXPECT_EQ(cn::scene::SceneState().hash().value(), ~std::uint64_t{0});
}

// Counts geometry reads, so the test can tell when the box was recomputed.
struct BoxSource : cn::render::CachedBoundingBoxI {
    rg::Geo geo;
    DD::Image::Hash hash{1};
    int reads = 0;
    DD::Image::Hash singleGeometryHash() override { return hash; }
    const rg::Geo& transformedGeo() override {
        ++reads;
        return geo;
    }
};

TEST(CachedBoundingBox, FollowsTheGeometryHashOnly) {
    BoxSource source;
    cn::render::CachedBoundingBox box;
    // An empty box has its min above its max.
    EXPECT_GT(box.boundingBox().min().x, box.boundingBox().max().x) << "empty at construction";
    // The first update sees hash 1, which differs from the starting state, so the empty geometry
    // is read (read 1).
    box.update(source);
    EXPECT_GT(box.boundingBox().min().x, box.boundingBox().max().x) << "an empty geometry gives an empty box";

    source.geo = synth::makeBoxGeo(glm::vec3(2, 4, 6));
    // The geometry changed but the hash did not, so nothing is read and the box stays empty.
    box.update(source);
    EXPECT_GT(box.boundingBox().min().x, box.boundingBox().max().x) << "same hash: nothing recomputed";
    source.hash = DD::Image::Hash(2);
    // The new hash makes the box read the 2 x 4 x 6 box centred on the origin (read 2). That gives
    // x from -1, y up to 2 and z from -3.
    box.update(source);
    EXPECT_FLOAT_EQ(box.boundingBox().min().x, -1.0f);
    EXPECT_FLOAT_EQ(box.boundingBox().max().y, 2.0f);
    EXPECT_FLOAT_EQ(box.boundingBox().min().z, -3.0f);
    EXPECT_EQ(source.reads, 2);
}

TEST(MotionBlur, SampleCountsPerSide) {
    struct Case {
        bool enabled;
        int samples;
        float shutter;
        int mode;
        float custom;
        int past;
        int future;
        float start;
        float end;
    };
    // Each row gives the inputs, then the samples before and after the current frame, then the
    // span in frames. With 8 samples and shutter 2 centred, there are 4 samples each side over -1
    // to 1, half the shutter each way. Mode 1 opens at the frame (0 to 0.5), and mode 2 closes
    // there (-0.5 to 0).
    const Case cases[] = {
        {false, 8, 0.5f, 0, 0.0f, 0, 0, 0, 0},                // off
        {true, 1, 0.5f, 0, 0.0f, 0, 0, 0, 0},                 // one sample
        {true, 8, 0.0f, 0, 0.0f, 0, 0, 0, 0},                 // no shutter
        {true, 8, 0.001f, 0, 0.0f, 0, 0, 0, 0},               // centred, too short
        {true, 8, 0.001f, 1, 0.0f, 0, 0, 0, 0},               // start, too short
        {true, 8, 2.0f, 0, 0.0f, 4, 4, -1.0f, 1.0f},          // centred over two frames
        {true, 8, 0.5f, 3, 1.0f, 0, 8, 0.0f, 1.0f},           // custom 1: the future only
        {true, 8, 0.5f, 3, -1.0f, 8, 0, -1.0f, 0.0f},         // custom -1: the past only
        {true, 8, 0.5f, 1, 0.0f, 0, 8, 0.0f, 0.5f},           // start
        {true, 8, 0.5f, 2, 0.0f, 8, 0, -0.5f, 0.0f},          // end
        {true, 8, 0.2f, 3, 0.5f, 0, 8, 0.0f, 0.7f},           // the span always holds the current frame
        {true, 6, 0.5f, 0, 0.0f, 3, 3, -0.25f, 0.25f},        // centred
        {true, 8, 0.5f, 7, 0.0f, 0, 8, 0.0f, 0.5f},           // an unknown mode opens at the frame
        {true, 8, 0.5f, 3, std::nanf(""), 0, 0, 0.0f, 0.0f},  // no span from a NaN offset
    };
    for (const Case& c : cases) {
        MotionBlurParams p;
        p.enabled = c.enabled;
        p.samples = c.samples;
        p.shutter = c.shutter;
        p.shutterOffset = c.mode;
        p.customShutterOffset = c.custom;
        const auto plan = cn::render::planMotionBlur(p);
        SCOPED_TRACE(testing::Message() << "samples " << c.samples << " shutter " << c.shutter << " mode " << c.mode
                                        << " custom " << c.custom);
        EXPECT_EQ(plan.pastSamples, c.past);
        EXPECT_EQ(plan.futureSamples, c.future);
        // With no samples on either side, the span is left unchecked.
        if (c.past + c.future > 0) {
            EXPECT_FLOAT_EQ(plan.start, c.start);
            EXPECT_FLOAT_EQ(plan.end, c.end);
        }
    }
}

TEST(AdaptiveOpacity, FactorFromDensityAndZoom) {
    // From zoom 1 and density 1, which give 0.4, doubling the zoom raises the factor to 0.6, and
    // doubling the density lowers it to 0.2.
    EXPECT_DOUBLE_EQ(cn::render::adaptiveOpacityFactor(1.0, 1.0), 0.4);
    EXPECT_DOUBLE_EQ(cn::render::adaptiveOpacityFactor(2.0, 1.0), 0.6);  // zoomed in: lines spread out
    EXPECT_DOUBLE_EQ(cn::render::adaptiveOpacityFactor(1.0, 2.0), 0.2);
    EXPECT_DOUBLE_EQ(cn::render::adaptiveOpacityFactor(1.0, 64.0), 0.2) << "never below 0.2";
    EXPECT_TRUE(std::isinf(cn::render::adaptiveOpacityFactor(1.0, 0.0))) << "density 0: fully opaque";
    EXPECT_DOUBLE_EQ(cn::render::adaptiveOpacityFactor(0.0, 0.0), 0.2) << "not a number";
}

// A camera at the origin looking along -z with the given planes, to image pixels of 640 x 480.
glm::mat4 cameraProjection(float nearPlane, float farPlane) {
    // Maps normalised -1..1 to pixels 0..640 and 0..480 by scaling by half the size and then
    // shifting by half the size.
    const glm::mat4 toFormat =
        glm::translate(glm::mat4(1.0f), glm::vec3(320, 240, 0)) * glm::scale(glm::mat4(1.0f), glm::vec3(320, 240, 1));
    return toFormat * glm::perspective(glm::radians(50.0f), 640.0f / 480.0f, nearPlane, farPlane);
}

// Joins the keys of the raised warnings with single spaces, in the order of the warning table. No
// raised warnings gives "".
std::string shownWarnings(const std::array<bool, cn::render::RENDER_WARNINGS_COUNT>& shown) {
    std::string keys;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i]) keys += std::string(keys.empty() ? "" : " ") + cn::render::renderWarningTexts()[i].key;
    }
    return keys;
}

TEST(RenderWarnings, CameraAndModelProblems) {
    // The model is the cube from -1 to 1, and each case places it with viewModel.
    const glm::vec3 lo(-1.0f), hi(1.0f);
    // Ten units ahead along -z, between the planes 0.1 and 100.
    const glm::mat4 inFront = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -10));
    struct Case {
        const char* what;
        glm::mat4 viewModel;
        glm::mat4 projection;
        std::size_t geoSize;
        const char* expected;
    };
    // The thresholds are bracketed: near 0.0005 warns but 0.001 does not, and a size of 2000000
    // passes while one more warns. A model behind the camera raises both the near warning and the
    // z-fighting warning.
    const Case cases[] = {
        {"a well set-up camera", inFront, cameraProjection(0.1f, 100.0f), 1000, ""},
        {"near 0.0005", inFront, cameraProjection(0.0005f, 100.0f), 1000, "RENDER_WARNING_ZERO_NEAR"},
        {"near 0.001", inFront, cameraProjection(0.001f, 100.0f), 1000, ""},
        {"behind the camera", glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, 10)), cameraProjection(0.1f, 100.0f),
         1000, "RENDER_WARNING_NEAR RENDER_WARNING_Z_FIGHTING"},
        {"beyond the far plane", glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -500)), cameraProjection(0.1f, 100.0f),
         1000, "RENDER_WARNING_FAR"},
        {"in front of the near plane", glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -3)),
         cameraProjection(5.0f, 100.0f), 1000, "RENDER_WARNING_NEAR"},
        {"planes swapped", inFront, cameraProjection(100.0f, 0.1f), 1000, "RENDER_WARNING_NEAR_FAR_ORDER"},
        {"400000 faces, no points", inFront, cameraProjection(0.1f, 100.0f), 2000000, ""},
        {"and one point more", inFront, cameraProjection(0.1f, 100.0f), 2000001, "RENDER_WARNING_MODEL_SIZE"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shownWarnings(cn::render::evaluateRenderWarnings(lo, hi, c.viewModel, c.projection, c.geoSize)),
                  c.expected)
            << c.what;
    }
}

TEST(RenderWarnings, TextsAndKeys) {
    const auto& texts = cn::render::renderWarningTexts();
    // The texts and keys are indexed by the warning enum.
    EXPECT_STREQ(texts[cn::render::ZERO_NEAR_WARNING].text, "Camera's near plane is close to zero.");
    EXPECT_STREQ(texts[cn::render::Z_FIGHTING_WARNING].text,
                 "Z fighting is possible. Fix camera's near and far planes.");
    EXPECT_STREQ(texts[cn::render::MODEL_SIZE_WARNING].key, "RENDER_WARNING_MODEL_SIZE");
}

TEST(EdgeResponseOverlay, BrightnessOfAResponse) {
    using cn::render::debug::EdgeResponseRenderer;
    // A response of 1 gives 0.875, and a response of 1/255 gives 0.
    EXPECT_DOUBLE_EQ(EdgeResponseRenderer::brightness(1.0), 0.875);
    EXPECT_NEAR(EdgeResponseRenderer::brightness(1.0 / 255.0), 0.0, 1e-12);
    EXPECT_LT(EdgeResponseRenderer::brightness(0.0), 0.0) << "clamped to black by GL";
}

// The parts of a node the density handle reads.
struct DensityNode : Render2dI {
    // The density handle reads these fields through the Render2dI overrides below. geometryReads
    // counts the calls of transformedGeoAt.
    rg::Geo geo = synth::makeBoxGeo(glm::vec3(2.0f));
    DD::Image::Hash hash{1};
    glm::mat4 model = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -6));
    DD::Image::OutputContext context{1.0};
    DD::Image::Format format{320, 240};
    int geometryReads = 0;

    // Projects straight to 320 x 240 pixels; the camera view matrix is the identity.
    glm::mat4 viewProjection() const {
        return glm::translate(glm::mat4(1.0f), glm::vec3(160, 120, 0)) *
               glm::scale(glm::mat4(1.0f), glm::vec3(160, 120, 1)) *
               glm::perspective(glm::radians(50.0f), 320.0f / 240.0f, 0.1f, 100.0f);
    }
    // The density computed directly for the model's current place over the whole 320 x 240 frame,
    // to compare with what the handle reports.
    double expected() const {
        return cn::render::WireframeDensityCalculator().calcDensity(
            boost::shared_ptr<rg::Geo>(new rg::Geo(geo)), viewProjection() * model, math::AABBox<int>{0, 0, 320, 240});
    }

    DD::Image::Node* node() const override { return nullptr; }
    const DD::Image::OutputContext& uiContext() const override { return context; }
    bool panel_visible() const override { return true; }
    glm::mat4 globalTransformationMatAt(double) const override { return model; }
    DD::Image::Hash singleGeometryHashAt(double) override { return hash; }
    const rg::Geo& transformedGeoAt(double) override {
        ++geometryReads;
        return geo;
    }
    const rg::RiggedGeo* riggedGeo() override { return nullptr; }
    bool isNodeActive() const override { return true; }
    const DD::Image::Format& imageFormat() const override { return format; }
    glm::mat4 cameraViewMatAt(double) const override { return glm::mat4(1.0f); }
    glm::mat4 cameraProjMatAt(double) const override { return viewProjection(); }
    glm::mat4 cameraViewProjMatAt(double) const override { return viewProjection(); }
    // Any call here throws and so fails the test.
    WarningsManager& warningsManager() override { throw std::logic_error("no panel"); }
    bool textureAvailable() const override { return false; }
    unsigned textureIdx() const override { return 0; }
    void loadOrUpdateTexture() override {}
    void addSceneChangeCallback(const boost::function<void(const rg::SceneHolder&)>&) override {}
};

TEST(WireframeDensityHandle, ComputesOnThePoolOncePerViewOfTheGeometry) {
    DensityNode node;
    cn::render::WireframeDensityHandle handle(true);
    // Before any update the density reads 0.
    EXPECT_EQ(handle.density(), 0.0) << "nothing computed yet";
    handle.update(node);
    const double first = node.expected();
    ASSERT_GT(first, 0.0);
    EXPECT_DOUBLE_EQ(handle.density(), first);
    // A second update with the same hash and the same matrices reads no geometry.
    handle.update(node);
    EXPECT_EQ(node.geometryReads, 1) << "same geometry, same view: no new computation";

    // A new geometry drops the old value: the next density is the new geometry's.
    node.geo = synth::makeBoxGeo(glm::vec3(0.5f));
    // The new hash, not just the new geometry, is what triggers the recomputation.
    node.hash = DD::Image::Hash(2);
    handle.update(node);
    EXPECT_EQ(node.geometryReads, 2);
    EXPECT_DOUBLE_EQ(handle.density(), node.expected());

    // A moved model is a new view.
    node.model = glm::translate(glm::mat4(1.0f), glm::vec3(0.5f, 0, -8));
    // Only the model matrix changed, yet the geometry is read a third time.
    handle.update(node);
    EXPECT_EQ(node.geometryReads, 3);
}

}  // namespace

/*
 * Tests the experimental edge post-processing. One test finds when doExperimentalPostprocessing
 * gives the solved pose back unchanged and how far it gets through the data provider first.
 * Another finds the pixel band in which ReprojectionPositionTest accepts a pose, and a third how
 * makeEdgeMask turns a float mask into 0 and 255. FakeProvider records each request in order, so
 * the tests can check which loads happened.
 */
#include "tracking/edge_post_processing.h"

#include <string>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include "edges/edge_mesh.h"
#include "support/tracking_scene.h"
#include "synth/simple_meshes.h"

namespace tracking::experimental {
namespace {

class FakeProvider : public ExperimentalDataProvider {
public:
    // Logs the frame asked for; an emptied image makes the load fail.
    bool loadRgbImageAt(int frame, cv::Mat_<cv::Vec3f>& out) override {
        calls.push_back("image " + std::to_string(frame));
        out = image;
        return !image.empty();
    }
    std::shared_ptr<edges::detail::Mesh> loadEdjustingMesh() override {
        calls.push_back("mesh");
        return mesh;
    }
    // There is never keyframe data.
    std::optional<edges::KeyFrameData> loadEdjustingKeyFrameDataAt(int) override {
        calls.push_back("keyframe");
        return std::nullopt;
    }

    std::vector<std::string> calls;
    // The defaults are an empty mesh and a 40 x 60 constant image; the cases reset or release them
    // to make a load fail.
    std::shared_ptr<edges::detail::Mesh> mesh = edges::createEmptyMesh();
    cv::Mat_<cv::Vec3f> image = cv::Mat_<cv::Vec3f>(40, 60, cv::Vec3f(0.2f, 0.4f, 0.6f));
};

// Places n pairs on a grid four wide with spacing 10, each image point being the xy of its world
// point at z = 0; for example i = 5 gives (10, 10, 0).
std::vector<cn::pnp::PointPair> gridPairs(std::size_t n) {
    std::vector<cn::pnp::PointPair> pairs;
    for (std::size_t i = 0; i < n; ++i) {
        const glm::vec3 p(float(i % 4) * 10.0f, float(i / 4) * 10.0f, 0.0f);
        pairs.push_back({glm::vec2(p), p});
    }
    return pairs;
}

TEST(EdgePostProcessing, EarlyReturnsKeepTheSolvedPose) {
    std::vector<rg::Mesh> meshes;
    meshes.push_back(synth::boxMesh(glm::vec3(0.0f), glm::vec3(1.0f)));
    tracking_test::FakeClient client(tracking_test::rigidHolder(synth::geoOf(std::move(meshes))), glm::mat4(1.0f),
                                     glm::mat4(1.0f));
    const glm::mat4 model = glm::translate(glm::mat4(1.0f), glm::vec3(0.5f, -2.0f, -9.0f));
    struct Case {
        const char* name;
        std::size_t pairs;
        int fixedIndex;  // -1: none fixed
        bool mesh;
        bool image;
        std::vector<std::string> calls;
    };
    // By these cases, fewer than ten pairs or any fixed value returns before the provider is
    // asked; a missing mesh stops after the mesh request, and a missing image after the image
    // request for frame 7.
    const std::vector<Case> cases = {
        {"nine pairs", 9, -1, true, true, {}},
        {"one fixed rotation", 10, 1, true, true, {}},
        {"one fixed translation", 10, 5, true, true, {}},
        {"no mesh", 10, -1, false, true, {"mesh"}},
        {"no image", 10, -1, true, false, {"mesh", "image 7"}},
        // The empty mesh projects nowhere, so the adjustment gives the pose back.
        {"ten pairs", 10, -1, true, true, {"mesh", "image 7"}},
    };
    for (const Case& c : cases) {
        FakeProvider provider;
        if (!c.mesh) provider.mesh.reset();
        if (!c.image) provider.image.release();
        // client is shared by all cases, so its flags are reset each time.
        client.fixed.assign(6, false);
        if (c.fixedIndex >= 0) client.fixed[std::size_t(c.fixedIndex)] = true;
        const glm::mat4 out = doExperimentalPostprocessing(client, provider, 7, gridPairs(c.pairs), {}, model,
                                                           glm::mat4(1.0f), glm::mat4(1.0f));
        EXPECT_EQ(out, model) << c.name;
        EXPECT_EQ(provider.calls, c.calls) << c.name;
    }
}

TEST(EdgePostProcessing, PositionToleranceIsThreePixelsEitherWay) {
    // Pixels are the world's x and y: a model shifted by d pixels is d pixels off for every pair.
    // Eight pairs keep the error's float sum exact.
    const std::vector<cn::pnp::PointPair> pairs = gridPairs(8);
    const glm::mat4 solved = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 4.0f, 0.0f));
    const ReprojectionPositionTest test(glm::mat4(1.0f), pairs, nullptr, solved);
    struct Case {
        float dy;
        bool acceptable;
    };
    // By these cases, a pose passes when its per-pair offset |dy| is within 3 of the solved pose's
    // 4, ends included, that is [1, 7]; so -1 passes while -0.99 and 0 fail.
    const Case cases[] = {{4.0f, true},   {7.0f, true},   {1.0f, true},    {-1.0f, true},
                          {7.01f, false}, {0.99f, false}, {-0.99f, false}, {0.0f, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(test.isAcceptable(glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, c.dy, 0.0f))), c.acceptable)
            << c.dy;
    }
}

TEST(EdgePostProcessing, EdgeMaskFollowsTheInvertedFlag) {
    cv::Mat_<float> mask(1, 3);
    mask << 0.0f, 0.5f, 1.0f;
    // Any non-zero value, 0.5 included, counts as set; the inverted mask is its complement.
    const cv::Mat_<unsigned char> plain = makeEdgeMask(mask, false);
    const cv::Mat_<unsigned char> inverted = makeEdgeMask(mask, true);
    EXPECT_EQ(plain(0, 0), 0);
    EXPECT_EQ(plain(0, 1), 255);
    EXPECT_EQ(plain(0, 2), 255);
    EXPECT_EQ(inverted(0, 0), 255);
    EXPECT_EQ(inverted(0, 1), 0);
    EXPECT_EQ(inverted(0, 2), 0);
}

}  // namespace
}  // namespace tracking::experimental

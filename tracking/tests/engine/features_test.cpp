#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "rigged_geo/mesh.h"
#include "rigged_geo/render/ids_renderer.h"
#include "rigged_geo/scene/geometer.h"
#include "rigged_geo/scene/mvp.h"
#include "synth/box_mesh.h"
#include "synth/camera_path.h"
#include "synth/simple_meshes.h"
#include "tracking/detail/execution.h"
#include "tracking/features/feature.h"
#include "tracking/features/features_processing.h"

namespace {

using namespace ot::tracking::features;
using ot::precalc::FlowQuality;

Feature makeFeature(glm::vec2 p, float quality = 1.0f, FlowQuality q = {0.0f, 0.0f, 1}) {
    return Feature(1, 0, p, glm::vec3(0.0f), rg::SurfacePoint{}, true, true, true, quality, q, 0.0f);
}

std::size_t enabledCount(const std::vector<Feature>& fs) {
    return static_cast<std::size_t>(std::count_if(fs.begin(), fs.end(), [](const Feature& f) { return f.enabled(); }));
}

std::vector<Feature*> pointers(std::vector<Feature>& fs) { return getAllFeatures(fs.begin(), fs.end()); }

TEST(Feature, SetImagePointKeepsThePreviousOne) {
    Feature f = makeFeature({1, 2});
    EXPECT_EQ(f.prevImagePoint(), glm::vec2(1, 2));
    f.setImagePoint({3, 4});
    f.setImagePoint({5, 6});
    EXPECT_EQ(f.prevImagePoint(), glm::vec2(3, 4));
    EXPECT_EQ(f.imagePoint(), glm::vec2(5, 6));
}

TEST(Checkers, MaskAndEigen) {
    cv::Mat_<float> mask = cv::Mat_<float>::zeros(10, 10);
    mask(3, 4) = 1.0f;
    struct Case {
        glm::vec2 p;
        bool keep, keepInverted;
    };
    // Pixel (4, 3) covers [4, 5) x [3, 4): its centre, its corner and a point just inside are in it, a
    // point just left of it is not.
    for (const Case& c : {Case{{4.5f, 3.5f}, false, true}, Case{{4, 3}, false, true}, Case{{4.99f, 3.99f}, false, true},
                          Case{{3.99f, 3.5f}, true, false}, Case{{5, 3}, true, false}, Case{{20, 20}, true, true},
                          Case{{-1, 3}, true, true}, Case{{-0.5f, 3}, true, true}}) {
        EXPECT_EQ(MaskFeatureChecker(mask, false)(makeFeature(c.p)), c.keep) << c.p.x << "," << c.p.y;
        EXPECT_EQ(MaskFeatureChecker(mask, true)(makeFeature(c.p)), c.keepInverted) << c.p.x << "," << c.p.y;
    }
    const cv::Mat_<float> empty;
    EXPECT_FALSE(MaskFeatureChecker(empty, false)(makeFeature({20, 20})));
    EXPECT_FALSE(MaskFeatureChecker(empty, true)(makeFeature({20, 20})));

    cv::Mat eigen(10, 10, CV_32F, cv::Scalar(0.5f));
    EXPECT_FALSE(EigenFeatureChecker(eigen, 0.6f)(makeFeature({2, 2})));
    EXPECT_TRUE(EigenFeatureChecker(eigen, 0.5f)(makeFeature({2, 2})));
    EXPECT_TRUE(EigenFeatureChecker(eigen, 0.6f)(makeFeature({12, 2})));
}

TEST(Checkers, ErrorIsStrictAndUnresolvedPointsFail) {
    rg::MeshBuilder b;
    b.addPoint({0, 0, 0});
    b.addPoint({1, 0, 0});
    b.addPoint({0, 1, 0});
    b.addFace(std::vector<std::uint32_t>{0, 1, 2});
    rg::Geo geo;
    geo.addMesh(b.mesh());
    rg::SurfacePoint sp;
    sp.barycentric = {1, 0, 0};
    sp.pointIdx = {0, 1, 2};
    const Feature f(1, 0, {3, 4}, glm::vec3(0), sp, true, true, true, 1.0f, {}, 0.0f);
    EXPECT_FALSE(ErrorFeatureChecker(geo, glm::mat4(1.0f), 5.0f)(f));
    EXPECT_TRUE(ErrorFeatureChecker(geo, glm::mat4(1.0f), 5.001f)(f));
    rg::SurfacePoint outside = sp;
    outside.pointIdx = {0, 1, 7};
    const Feature g(1, 0, {0, 0}, glm::vec3(0), outside, true, true, true, 1.0f, {}, 0.0f);
    EXPECT_FALSE(ErrorFeatureChecker(geo, glm::mat4(1.0f), 5.0f)(g));
}

TEST(Checkers, FlowQualityQuantile) {
    struct Case {
        int valid;
        float rejectedAbove;  // errors and distances above this are rejected
    };
    for (const Case& c : {Case{250, 248.0f}, Case{100, 100.0f}, Case{201, 199.0f}}) {
        std::vector<Feature> fs;
        for (int i = 1; i <= c.valid; ++i) {
            // Errors ascending, distances descending: both thresholds matter.
            fs.push_back(
                makeFeature({0, 0}, 1.0f, FlowQuality{static_cast<float>(c.valid + 1 - i), static_cast<float>(i), 1}));
        }
        fs.push_back(makeFeature({0, 0}, 1.0f, FlowQuality{0.0f, 0.0f, 0}));
        const FlowQualityFeatureChecker check(fs, 0.01f);
        int rejected = 0;
        for (const Feature& f : fs) {
            const bool above = f.flowQuality().trackerError > c.rejectedAbove ||
                               f.flowQuality().forwardBackwardDistance > c.rejectedAbove;
            const bool keep = check(f);
            rejected += keep ? 0 : 1;
            if (f.flowQuality().valid) {
                EXPECT_EQ(keep, !above) << c.valid;
            } else {
                EXPECT_FALSE(keep);
            }
        }
        EXPECT_EQ(rejected, 1 + 2 * static_cast<int>(c.valid - c.rejectedAbove)) << c.valid;
    }
}

TEST(Filters, MinimumCountRule) {
    struct Case {
        std::size_t enabled, left;
    };
    auto rejectAll = [](const Feature&) { return false; };
    for (const Case& c : {Case{20, 14}, Case{14, 14}, Case{15, 14}, Case{3, 3}}) {
        std::vector<Feature> fs(c.enabled, makeFeature({0, 0}));
        fs.push_back(makeFeature({0, 0}));
        fs.back().setEnabled(false);
        applyFilter(fs, rejectAll, FILTER_MIN_ENABLED);
        EXPECT_EQ(enabledCount(fs), c.left) << c.enabled;
        // The first ones in list order go.
        for (std::size_t i = 0; i < c.enabled; ++i) {
            EXPECT_EQ(fs[i].enabled(), i >= c.enabled - c.left) << i;
        }
        EXPECT_FALSE(fs.back().enabled()) << "filters never enable";
    }
}

TEST(Filters, EnoughFeaturesToSolve) {
    std::vector<Feature> fs(5, makeFeature({0, 0}));
    EXPECT_NO_THROW(checkEnabledFeatures(12, pointers(fs)));
    fs.pop_back();
    try {
        checkEnabledFeatures(12, pointers(fs));
        FAIL();
    } catch (const ot::tracking::detail::ExecutionException& e) {
        EXPECT_STREQ(e.what(),
                     "There is not enougth features to track the object from frame 12. Possibly the object is too "
                     "small or the filtering is too strong");
    }
}

// Features on a regular lattice, quality falling with the index.
std::vector<Feature> lattice(int cols, int rows, float spacing, glm::vec2 origin = {0, 0}) {
    std::vector<Feature> fs;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            fs.push_back(makeFeature(origin + spacing * glm::vec2(c, r), 10000.0f - static_cast<float>(fs.size())));
        }
    }
    return fs;
}

std::vector<std::uint32_t> rankByQuality(const std::vector<Feature>& features) {
    std::vector<std::uint32_t> ranking;
    extendRanking(features, ranking);
    return ranking;
}

void thin(std::vector<Feature>& fs, const math::AABBox<int>& box) { thinFeatures(fs, rankByQuality(fs), box); }

TEST(Thinning, Cases) {
    const math::AABBox<int> box{0, 0, 240, 200};
    {
        std::vector<Feature> fs(1000, makeFeature({5, 5}));
        thin(fs, box);
        EXPECT_EQ(enabledCount(fs), 1000u) << "1000 features are left alone";
    }
    {
        // 1001 on one spot: one survives the grid, the top-up brings the best 500 back.
        std::vector<Feature> fs = lattice(1001, 1, 0.0f, {5, 5});
        thin(fs, box);
        EXPECT_EQ(enabledCount(fs), 500u);
        for (std::size_t i = 0; i < fs.size(); ++i) {
            EXPECT_EQ(fs[i].enabled(), i < 500) << i;
        }
    }
    {
        // 1001 of one quality on one spot: the ranking keeps the list's order, so the first 500 come back.
        std::vector<Feature> fs(1001, makeFeature({5, 5}, 2.0f));
        thin(fs, box);
        for (std::size_t i = 0; i < fs.size(); ++i) {
            EXPECT_EQ(fs[i].enabled(), i < 500) << i;
        }
    }
    {
        // 1001 on one spot of which 2 are disabled: 999 enabled are left alone, and disabled ones stay so.
        std::vector<Feature> fs = lattice(1001, 1, 0.0f, {5, 5});
        fs[0].setEnabled(false);
        fs[7].setEnabled(false);
        thin(fs, box);
        EXPECT_EQ(enabledCount(fs), 999u);
        EXPECT_FALSE(fs[0].enabled());
        EXPECT_FALSE(fs[7].enabled());
    }
    {
        // 1200 spread so that the full-width grid keeps 900: no search, no top-up.
        std::vector<Feature> fs = lattice(30, 30, 6.0f, {10, 10});
        std::vector<Feature> crowded = lattice(300, 1, 0.0f, {10, 10});
        for (Feature& f : crowded) {
            fs.push_back(makeFeature(f.imagePoint(), 1.0f));
        }
        thin(fs, box);
        EXPECT_EQ(enabledCount(fs), 900u);
        EXPECT_EQ(enabledCount(std::vector<Feature>(fs.begin(), fs.begin() + 900)), 900u);
    }
    {
        // 3000 all apart on the full-width grid: a coarser grid is searched for and keeps at most 1000.
        std::vector<Feature> fs = lattice(60, 50, 4.0f);
        thin(fs, box);
        EXPECT_LE(enabledCount(fs), 1000u);
        EXPECT_GE(enabledCount(fs), 500u);
        EXPECT_TRUE(fs[0].enabled()) << "the best feature always stays";
    }
    {
        // Left of or above the box: suppressed.
        std::vector<Feature> fs = lattice(1000, 1, 0.0f, {5, 5});
        std::vector<Feature> outside = lattice(1, 2, 0.0f, {-3, 5});
        outside[1] = makeFeature({5, -3}, 0.0f);
        outside[0] = makeFeature({-3, 5}, 0.0f);
        fs.insert(fs.end(), outside.begin(), outside.end());
        thin(fs, box);
        EXPECT_FALSE(fs[1000].enabled());
        EXPECT_FALSE(fs[1001].enabled());
    }
}

// On the full-width grid a kept feature suppresses the cells of the disc cv::circle draws with radius 3:
// a feature three pixels along an axis from it is dropped, one three pixels along both axes is kept,
// at the grid's edges as well as inside.
TEST(Thinning, SuppressionDiscIsTheDrawnCircle) {
    const math::AABBox<int> box{0, 0, 400, 300};
    std::vector<Feature> fs;
    for (int j = 0; j < 15; ++j) {
        for (int i = 0; i < 30; ++i) {
            // The last column of anchors lies on the grid's right edge, the first row on its bottom edge.
            const glm::vec2 anchor(i == 29 ? 399.0f : 5.0f + 10.0f * static_cast<float>(i),
                                   j == 0 ? 0.0f : 5.0f + 20.0f * static_cast<float>(j));
            fs.push_back(makeFeature(anchor, 3.0f));
            fs.push_back(makeFeature(anchor + glm::vec2(i == 29 ? -3.0f : 3.0f, 3.0f), 2.0f));
            if (fs.size() < 3 * 200) {
                fs.push_back(makeFeature(anchor + glm::vec2(0.0f, 3.0f), 1.0f));
            }
        }
    }
    ASSERT_GT(fs.size(), 1000u);
    thin(fs, box);
    for (const Feature& f : fs) {
        EXPECT_EQ(f.enabled(), f.quality() > 1.5f) << f.imagePoint().x << "," << f.imagePoint().y;
    }
}

// A ranking is quality falling and, of equal qualities, list order; extending it as features join gives
// the ranking of the whole list, and thinning refuses a ranking of another list.
TEST(Thinning, RankingGrowsWithTheList) {
    std::vector<Feature> all;
    for (int i = 0; i < 5000; ++i) {
        // Few distinct qualities, so most features tie; both zeros, negative qualities and NaN among them.
        const float quality = i % 97 == 0    ? -0.0f
                              : i % 101 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                             : static_cast<float>((i * 7919) % 13) - 1.0f;
        all.push_back(makeFeature({static_cast<float>(i % 70), static_cast<float>(i / 70)}, quality));
    }
    const std::vector<std::uint32_t> whole = rankByQuality(all);
    ASSERT_EQ(whole.size(), all.size());
    // NaN ranks last: compared as the lowest quality.
    auto rankedQuality = [&all](std::uint32_t i) {
        return std::isnan(all[i].quality()) ? -std::numeric_limits<float>::infinity() : all[i].quality();
    };
    for (std::size_t k = 1; k < whole.size(); ++k) {
        const float a = rankedQuality(whole[k - 1]);
        const float b = rankedQuality(whole[k]);
        ASSERT_TRUE(a > b || (a == b && whole[k - 1] < whole[k])) << k;
    }
    EXPECT_TRUE(std::isnan(all[whole.back()].quality()));
    std::vector<Feature> growing;
    std::vector<std::uint32_t> ranking;
    for (const std::size_t size : {0, 1, 1200, 1201, 5000}) {
        growing.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(size));
        extendRanking(growing, ranking);
        EXPECT_EQ(ranking, rankByQuality(growing)) << size;
    }
    growing.erase(growing.begin() + 10, growing.end());
    extendRanking(growing, ranking);
    EXPECT_EQ(ranking, rankByQuality(growing)) << "a ranking of a longer list is replaced";
    EXPECT_THROW(thinFeatures(all, ranking, math::AABBox<int>{0, 0, 70, 80}), std::invalid_argument);
}

TEST(Thinning, EmptyAndDegenerateBoxes) {
    {
        // Nothing rendered: every feature is suppressed, then the best 500 come back.
        std::vector<Feature> fs = lattice(60, 50, 4.0f);
        std::reverse(fs.begin(), fs.end());
        thin(fs, math::AABBox<int>{INT_MAX, INT_MAX, INT_MIN, INT_MIN});
        EXPECT_EQ(enabledCount(fs), 500u);
        for (const Feature& f : fs) {
            EXPECT_EQ(f.enabled(), f.quality() > 9500.5f);
        }
    }
    {
        std::vector<Feature> fs = lattice(60, 50, 4.0f);
        thin(fs, math::AABBox<int>{7, 0, 7, 200});
        EXPECT_EQ(enabledCount(fs), 3000u) << "a box without width is not thinned";
    }
    {
        std::vector<Feature> fs = lattice(60, 50, 4.0f);
        thin(fs, math::AABBox<int>{0, 9, 240, 9});
        EXPECT_EQ(enabledCount(fs), 500u) << "a box without height has no grid rows";
    }
}

}  // namespace

namespace {

struct BoxView {
    BoxView()
        : geo(synth::makeBoxGeo(glm::vec3(1.6f, 1.2f, 0.9f))),
          camera(synth::makeCamera(160, 120)),
          view(synth::lookAtView(glm::vec3(2.5f, 2.0f, 5.0f), glm::vec3(0.0f))) {
        mvp.model = glm::mat4(1.0f);
        mvp.view = view;
        mvp.viewInverse = glm::inverse(view);
        mvp.projection = camera.projection();
    }
    rg::Geo geo;
    synth::Camera camera;
    glm::mat4 view;
    cn::scene::Mvp mvp;
};

// The faces a ray cast finds through the pixels are the drawn ones; the rest of the box faces away.
TEST(Checkers, VisibilityKeepsTheDrawnFacesOnly) {
    const BoxView box;
    cn::render::IdsRenderer renderer(160, 120);
    EXPECT_FALSE(VisibilityFeatureChecker(renderer.faceIdSet())(makeFeature({80, 60}))) << "nothing drawn yet";
    renderer.render(box.geo, box.view, box.mvp.projection, true);
    const cn::scene::BruteForceGeometer caster(box.geo, box.mvp, true);
    std::set<std::size_t> seen;
    for (int y = 0; y < 120; y += 2) {
        for (int x = 0; x < 160; x += 2) {
            const std::size_t face = caster.unproject({x + 0.5f, y + 0.5f}, nullptr, nullptr);
            if (face != rg::NO_FACE) {
                seen.insert(face);
            }
        }
    }
    ASSERT_GE(seen.size(), 3u);
    ASSERT_LT(seen.size(), box.geo.facesCount());
    const rg::FaceIdSet drawn = renderer.faceIdSet();
    const VisibilityFeatureChecker visible(drawn);
    for (std::size_t face = 0; face < box.geo.facesCount() + 2; ++face) {
        const Feature f(1, face, {0, 0}, glm::vec3(0), rg::SurfacePoint{}, true, true, true, 1.0f, {}, 0.0f);
        EXPECT_EQ(visible(f), seen.count(face) == 1) << face;
    }
}

// The faces gathered while a render draws are those its raster holds afterwards: for a box, for a
// sphere of 10,000 triangles on a raster large enough for its bands to be drawn side by side, and for a
// view that shows nothing.
TEST(Checkers, FacesGatheredWhileDrawingAreTheRastersFaces) {
    const BoxView box;
    const rg::Geo sphere = synth::geoOf({synth::sphereMesh(glm::vec3(1.0f), 51, 100)});
    const glm::mat4 away = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, 20.0f));
    struct Case {
        const rg::Geo& geo;
        int width;
        int height;
        glm::mat4 model;
        bool drawsSome;
    };
    for (const Case& c : {Case{box.geo, 160, 120, glm::mat4(1.0f), true}, Case{sphere, 640, 480, glm::mat4(1.0f), true},
                          Case{box.geo, 160, 120, away, false}}) {
        const glm::mat4 projection = synth::makeCamera(c.width, c.height).projection();
        cn::render::IdsRenderer renderer(c.width, c.height);
        const rg::FaceIdSet drawn = renderGatheringFaces(renderer, c.geo, box.view * c.model, projection, true);
        EXPECT_EQ(drawn, renderer.faceIdSet()) << c.width;
        EXPECT_EQ(drawn.empty(), !c.drawsSome) << c.width;
        // The next render reads no band: a reader left behind would write to the gathered faces' lost set.
        renderer.render(c.geo, box.view * glm::translate(c.model, glm::vec3(0.3f, 0.0f, 0.0f)), projection, true);
    }
}

TEST(Checkers, OnObjectFollowsTheRenderedSilhouette) {
    const BoxView box;
    cn::render::IdsRenderer renderer(160, 120);
    renderer.render(box.geo, box.view, box.mvp.projection, true);
    const cn::scene::IdsMaskGeometer geometer(box.geo, box.mvp, renderer.ids());
    const OnObjectFeatureChecker onObject(geometer);
    const glm::vec4 c = box.mvp.projection * box.view * glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
    const glm::vec2 centre = glm::vec2(c) / c.w;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        glm::vec2 p;
        bool keep;
    };
    for (const Case& k :
         {Case{centre, true}, Case{{1.0f, 1.0f}, false}, Case{{159.0f, 119.0f}, false}, Case{{-30.0f, 60.0f}, false},
          Case{{400.0f, 60.0f}, false}, Case{{nan, nan}, false}, Case{{nan, 60.0f}, false}}) {
        EXPECT_EQ(onObject(makeFeature(k.p)), k.keep) << k.p.x << "," << k.p.y;
    }
}

}  // namespace

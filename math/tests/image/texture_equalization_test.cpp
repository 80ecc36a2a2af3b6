/*
 * Checks the texture equalisation routines: equalizeColour fits a 3x3 colour matrix and
 * equalizeBrightness a gain and offset that map an image texture onto a reference, and expandEdges
 * copies filled texels into nearby empty ones. Channel 3 of each texel is a confidence; a texel
 * pair counts in a fit with the weight given by the product of its two confidences, and a texel
 * with zero confidence counts as empty. Helpers build seeded random textures and apply a known
 * colour transform, so a fit can be checked against the transform it must undo. Two dense
 * least-squares solvers give an independent answer on unrelated data. Failed fits must return
 * false and leave the image byte for byte as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "math/image/texture_equalization.h"
#include "utils/base_exception.h"

namespace {

using Texel = cv::Vec4f;
using Texture = cv::Mat_<Texel>;

// A texture of varied colours and confidences from a fixed seed.
Texture randomTexture(int rows, int cols, uint64_t seed) {
    // Colours lie in [0.05, 1) and confidences in [0.2, 1), so every texel is seen and carries a
    // nonzero weight.
    cv::RNG rng(seed);
    Texture t(rows, cols);
    for (auto& p : t) {
        p = Texel(rng.uniform(0.05f, 1.0f), rng.uniform(0.05f, 1.0f), rng.uniform(0.05f, 1.0f),
                  rng.uniform(0.2f, 1.0f));
    }
    return t;
}

// Applies a colour matrix and an offset to every colour of `src`, keeping the confidences.
Texture transformed(const Texture& src, const cv::Matx33f& m, float offset = 0.0f) {
    // Works on a clone, so the source texture stays untouched.
    Texture out = src.clone();
    for (auto& p : out) {
        const cv::Vec3f c(p[0], p[1], p[2]);
        // Multiplies the colour, as a column vector, by the matrix; the offset is then added
        // equally to all three channels.
        const cv::Vec3f n = m * c;
        p = Texel(n[0] + offset, n[1] + offset, n[2] + offset, p[3]);
    }
    return out;
}

// Largest absolute difference over all four channels, confidence included; b must be at least as
// large as a.
double colourDistance(const Texture& a, const Texture& b) {
    double worst = 0.0;
    for (int r = 0; r < a.rows; ++r) {
        for (int c = 0; c < a.cols; ++c) {
            for (int j = 0; j < 4; ++j) {
                worst = std::max(worst, static_cast<double>(std::abs(a(r, c)[j] - b(r, c)[j])));
            }
        }
    }
    return worst;
}

TEST(TextureEqualization, ColourFitRecoversKnownMatrix) {
    // The large texture is split over threads; its fit must be as good as the small one's.
    for (const cv::Size size : {cv::Size(17, 12), cv::Size(300, 260)}) {
        const Texture reference = randomTexture(size.height, size.width, 1);
        struct Case {
            const char* name;
            cv::Matx33f toImage;  // image = toImage * reference
        };
        const Case cases[] = {
            {"half", cv::Matx33f(0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 0.5f)},
            {"mixing", cv::Matx33f(0.8f, 0.1f, 0.05f, 0.2f, 0.6f, 0.1f, 0.0f, 0.3f, 0.9f)},
        };
        for (const Case& c : cases) {
            // The fit must find the inverse of toImage, bringing every colour back to the
            // reference.
            Texture image = transformed(reference, c.toImage);
            // Only confidences of the image differ: the fit weighs, it must not bias.
            for (auto& p : image) p[3] = 0.5f;
            // The fit works in place; after it, each colour must be within 2e-5 of the reference
            // and each confidence must still be 0.5, so the fit writes only the colour channels.
            ASSERT_TRUE(math::equalizeColour(reference, image)) << c.name;
            for (int r = 0; r < image.rows; ++r) {
                for (int col = 0; col < image.cols; ++col) {
                    for (int j = 0; j < 3; ++j) {
                        ASSERT_NEAR(image(r, col)[j], reference(r, col)[j], 2e-5f) << c.name << " " << size;
                    }
                    EXPECT_EQ(image(r, col)[3], 0.5f);
                }
            }
        }
    }
}

TEST(TextureEqualization, BrightnessFitRecoversGainAndOffset) {
    for (const cv::Size size : {cv::Size(11, 9), cv::Size(300, 260)}) {
        const Texture reference = randomTexture(size.height, size.width, 2);
        struct Case {
            float gain;  // image = (reference - offset) / gain, so the fit must find gain and offset
            float offset;
        };
        const Case cases[] = {{2.0f, 0.0f}, {1.5f, -0.1f}, {0.8f, 0.2f}};
        for (const Case& c : cases) {
            const float s = 1.0f / c.gain;
            // With s = 1 / gain the image is s * reference - offset * s. For gain 1.5 and offset
            // -0.1 that is 0.667 * reference + 0.0667, and 1.5 * image - 0.1 gives the reference
            // back.
            Texture image = transformed(reference, cv::Matx33f(s, 0, 0, 0, s, 0, 0, 0, s), -c.offset * s);
            ASSERT_TRUE(math::equalizeBrightness(reference, image)) << c.gain;
            // Confidences are left unchanged, so the distance measures only the colour error.
            EXPECT_LE(colourDistance(image, reference), 2e-5) << c.gain << " " << size;
        }
    }
}

// The fits as dense least-squares systems, one design row per texel and channel, solved by OpenCV
// through their normal equations.
Texture denseColourFit(const Texture& reference, const Texture& image) {
    const int n = static_cast<int>(reference.total());
    // Zero-filled, as each row sets only three of the nine columns.
    cv::Mat a = cv::Mat::zeros(3 * n, 9, CV_64F), b(3 * n, 1, CV_64F);
    for (int p = 0; p < n; ++p) {
        // Index p runs in row-major order over texels: row p / cols, column p % cols.
        const Texel& r = reference(p / reference.cols, p % reference.cols);
        const Texel& t = image(p / reference.cols, p % reference.cols);
        const float d = r[3] * t[3];
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) a.at<double>(3 * p + j, 3 * j + k) = d * t[k];
            b.at<double>(3 * p + j) = d * r[j];
        }
    }
    cv::Mat x;
    // DECOMP_NORMAL solves A^T A x = A^T b, so the system is solved through its normal equations.
    EXPECT_TRUE(cv::solve(a, b, x, cv::DECOMP_NORMAL));
    cv::Matx33f m;
    // Reads x back in the same row-major order as the columns 3j + k.
    for (int i = 0; i < 9; ++i) m(i / 3, i % 3) = static_cast<float>(x.at<double>(i));
    return transformed(image, m);
}

Texture denseBrightnessFit(const Texture& reference, const Texture& image) {
    const int n = static_cast<int>(reference.total());
    cv::Mat a(n, 2, CV_64F), b(n, 1, CV_64F);
    // Fixed weights that turn a colour into one grey value, for both the image and the reference.
    auto grey = [](const Texel& t) { return 0.299f * t[0] + 0.587f * t[1] + 0.114f * t[2]; };
    for (int p = 0; p < n; ++p) {
        const Texel& r = reference(p / reference.cols, p % reference.cols);
        const Texel& t = image(p / reference.cols, p % reference.cols);
        const float d = r[3] * t[3];
        a.at<double>(p, 0) = d * grey(t);
        // The offset's column carries the weight d too, so the offset is fitted under the same
        // weighting as the gain.
        a.at<double>(p, 1) = d;
        b.at<double>(p) = d * grey(r);
    }
    cv::Mat x;
    EXPECT_TRUE(cv::solve(a, b, x, cv::DECOMP_NORMAL));
    const float gain = static_cast<float>(x.at<double>(0)), offset = static_cast<float>(x.at<double>(1));
    // Applies the fitted gain to all three channels and adds the offset to each.
    return transformed(image, cv::Matx33f::eye() * gain, offset);
}

TEST(TextureEqualization, FitsMatchTheDenseLeastSquaresSolution) {
    // Reference and image unrelated, so the fits have a real residual; some texels unseen.
    Texture reference = randomTexture(23, 29, 11);
    Texture image = randomTexture(23, 29, 12);
    // Zeroes 40 confidences in each texture along different index patterns, so some texels are
    // unseen in the reference, some in the image, and the fits must drop both kinds.
    for (int i = 0; i < 40; ++i) {
        reference(i % 23, (7 * i) % 29)[3] = 0.0f;
        image((3 * i) % 23, i % 29)[3] = 0.0f;
    }
    Texture colour = image.clone();
    ASSERT_TRUE(math::equalizeColour(reference, colour));
    // Both fits must agree with the dense solution to 1e-5, though neither can match the
    // reference.
    EXPECT_LE(colourDistance(colour, denseColourFit(reference, image)), 1e-5);
    Texture brightness = image.clone();
    ASSERT_TRUE(math::equalizeBrightness(reference, brightness));
    EXPECT_LE(colourDistance(brightness, denseBrightnessFit(reference, image)), 1e-5);
}

TEST(TextureEqualization, OnlyTexelsSeenByBothCount) {
    Texture reference = randomTexture(8, 8, 3);
    Texture image = transformed(reference, cv::Matx33f::eye() * 0.5f);
    // Garbage where the reference saw nothing must not disturb the fit.
    for (int c = 0; c < 8; ++c) {
        reference(0, c)[3] = 0.0f;
        // These texels hold a NaN with full image confidence; 0 times NaN is NaN, so a fit that
        // simply multiplied by the weight would be poisoned, and the exact results below show such
        // texels are left out.
        image(0, c) = Texel(100.0f, -3.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f);
    }
    Texture colour = image.clone();
    ASSERT_TRUE(math::equalizeColour(reference, colour));
    // Brightness is fitted in place on image, after the colour fit ran on its own clone.
    ASSERT_TRUE(math::equalizeBrightness(reference, image));
    // Row 0 is skipped: only the texels seen by both are checked.
    for (int r = 1; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
            for (int j = 0; j < 3; ++j) {
                EXPECT_NEAR(colour(r, c)[j], reference(r, c)[j], 2e-5f);
                EXPECT_NEAR(image(r, c)[j], reference(r, c)[j], 2e-5f);
            }
        }
    }
}

TEST(TextureEqualization, UnsolvableFitsLeaveImageUnchanged) {
    const Texture reference = randomTexture(6, 7, 4);
    struct Case {
        const char* name;
        Texture image;
    };
    Texture unseen = randomTexture(6, 7, 5);
    for (auto& p : unseen) p[3] = 0.0f;
    Texture grey = Texture(6, 7, Texel(0.4f, 0.4f, 0.4f, 1.0f));  // one colour: rank 1 for both fits
    Texture nanConfidence = randomTexture(6, 7, 6);
    // NaN confidences give no usable weight for any texel.
    for (auto& p : nanConfidence) p[3] = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"no texel seen by both", unseen}, {"no colour spread", grey}, {"no finite confidence", nanConfidence}};
    for (const Case& c : cases) {
        Texture colour = c.image.clone();
        Texture brightness = c.image.clone();
        EXPECT_FALSE(math::equalizeColour(reference, colour)) << c.name;
        EXPECT_FALSE(math::equalizeBrightness(reference, brightness)) << c.name;
        // Compares raw bytes because the NaN confidences would make an element-wise comparison
        // fail even when nothing changed.
        EXPECT_EQ(0, std::memcmp(colour.data, c.image.data, c.image.total() * sizeof(Texel))) << c.name;
        EXPECT_EQ(0, std::memcmp(brightness.data, c.image.data, c.image.total() * sizeof(Texel))) << c.name;
    }
}

TEST(TextureEqualization, SizeMismatchIsRejected) {
    Texture image = randomTexture(4, 4, 7);
    // One texture differs in columns and one in rows; both mismatches throw.
    EXPECT_THROW(math::equalizeColour(randomTexture(4, 5, 8), image), utils::BaseException);
    EXPECT_THROW(math::equalizeBrightness(randomTexture(3, 4, 8), image), utils::BaseException);
}

TEST(TextureEqualization, ExpandEdgesByMargin) {
    const Texel value(0.1f, 0.2f, 0.3f, 0.7f);
    Texture base(5, 5, Texel(0, 0, 0, 0));
    base(2, 2) = value;

    // A margin of zero, a negative margin and NaN all leave the texture as it was.
    for (float margin : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        Texture t = base.clone();
        math::expandEdges(t, margin);
        EXPECT_EQ(colourDistance(t, base), 0.0) << margin;
    }

    Texture t = base.clone();
    // With a margin of 1.5, the eight neighbours of (2, 2), diagonal ones included, take its full
    // texel, confidence too; texels two steps away stay empty.
    math::expandEdges(t, 1.5f);
    for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 5; ++c) {
            const bool near = std::abs(r - 2) <= 1 && std::abs(c - 2) <= 1;
            const Texel expected = near ? value : Texel(0, 0, 0, 0);
            for (int j = 0; j < 4; ++j) {
                EXPECT_EQ(t(r, c)[j], expected[j]) << r << "," << c;
            }
        }
    }
}

TEST(TextureEqualization, ExpandEdgesTakesNearestFilledTexel) {
    Texture t(1, 9, Texel(0, 0, 0, 0));
    t(0, 0) = Texel(1, 0, 0, 1);
    t(0, 8) = Texel(0, 1, 0, 0.5f);
    t(0, 5)[0] = 42.0f;  // colour without confidence counts as empty
    // Each empty texel within 3 takes the nearest filled one: columns 1-3 take column 0 and
    // columns 5-7 take column 8. Column 4 is 4 away from both and stays empty, and column 5's red
    // 42 is overwritten by column 8's 0.
    math::expandEdges(t, 3.0f);
    const float expectedRed[9] = {1, 1, 1, 1, 0, 0, 0, 0, 0};
    const float expectedAlpha[9] = {1, 1, 1, 1, 0, 0.5f, 0.5f, 0.5f, 0.5f};
    for (int c = 0; c < 9; ++c) {
        EXPECT_EQ(t(0, c)[0], expectedRed[c]) << c;
        EXPECT_EQ(t(0, c)[3], expectedAlpha[c]) << c;
    }

    Texture blank(3, 3, Texel(0, 0, 0, 0));
    // A texture with no filled texel stays all zero, and an empty texture stays empty.
    math::expandEdges(blank, 10.0f);
    EXPECT_EQ(cv::countNonZero(blank.reshape(1)), 0);
    Texture none;
    math::expandEdges(none, 2.0f);
    EXPECT_TRUE(none.empty());
}

}  // namespace

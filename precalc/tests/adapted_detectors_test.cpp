#include <vector>

#include <gtest/gtest.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "precalc/adapted_detectors.h"
#include "utils/threading.h"

namespace {

using ot::precalc::detail::GridAdaptedFeatureDetector;
using ot::precalc::detail::PyramidAdaptedFeatureDetector;
using ot::precalc::detail::retainBestInOrder;

std::vector<cv::KeyPoint> withResponses(const std::vector<float>& responses) {
    std::vector<cv::KeyPoint> keypoints;
    for (std::size_t i = 0; i < responses.size(); ++i) {
        keypoints.emplace_back(static_cast<float>(i), 0.0f, 1.0f, -1.0f, responses[i]);
    }
    return keypoints;
}

std::vector<float> xs(const std::vector<cv::KeyPoint>& keypoints) {
    std::vector<float> out;
    for (const cv::KeyPoint& k : keypoints) {
        out.push_back(k.pt.x);
    }
    return out;
}

TEST(RetainBest, KeepsTheBestAndTheirTiesInOrder) {
    struct Case {
        std::vector<float> responses;
        int n;
        std::vector<float> keptXs;
    };
    const Case cases[] = {
        {{1, 5, 3, 4}, 2, {1, 3}},    {{1, 5, 3, 4}, 4, {0, 1, 2, 3}}, {{1, 5, 3, 4}, 9, {0, 1, 2, 3}},
        {{2, 2, 2, 1}, 1, {0, 1, 2}}, {{0, 0, 0}, 1, {0, 1, 2}},       {{1, 5}, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<cv::KeyPoint> keypoints = withResponses(c.responses);
        retainBestInOrder(keypoints, c.n);
        EXPECT_EQ(xs(keypoints), c.keptXs);
    }
}

// Dark squares on a bright image: the grid finds their corners in image coordinates, and the pyramid
// adds corners of the halved image scaled back near the same places.
TEST(AdaptedDetectors, FindCornersInImageCoordinates) {
    cv::Mat image(128, 160, CV_8U, cv::Scalar(220));
    const std::vector<cv::Rect> squares{{20, 20, 30, 30}, {90, 60, 40, 40}};
    for (const cv::Rect& r : squares) {
        cv::rectangle(image, r, cv::Scalar(30), cv::FILLED);
    }
    const auto nearACorner = [&](const cv::Point2f& p, float tolerance) {
        for (const cv::Rect& r : squares) {
            for (const cv::Point2f c :
                 {cv::Point2f(r.x, r.y), cv::Point2f(r.x + r.width - 1, r.y), cv::Point2f(r.x, r.y + r.height - 1),
                  cv::Point2f(r.x + r.width - 1, r.y + r.height - 1)}) {
                if (std::abs(p.x - c.x) <= tolerance && std::abs(p.y - c.y) <= tolerance) {
                    return true;
                }
            }
        }
        return false;
    };
    const cv::Ptr<cv::Feature2D> corners = cv::GFTTDetector::create(50000, 0.2, 3, 6, false, 0.04);
    GridAdaptedFeatureDetector grid(corners, 50000, 4, 4);
    std::vector<cv::KeyPoint> found;
    grid.detect(image, found);
    EXPECT_GE(found.size(), 8u);
    for (const cv::KeyPoint& k : found) {
        EXPECT_TRUE(nearACorner(k.pt, 3.0f)) << k.pt;
    }

    PyramidAdaptedFeatureDetector pyramid(cv::makePtr<GridAdaptedFeatureDetector>(corners, 50000, 4, 4), 2);
    std::vector<cv::KeyPoint> all;
    pyramid.detect(image, all);
    int coarse = 0;
    for (const cv::KeyPoint& k : all) {
        EXPECT_TRUE(k.pt.x >= 0.0f && k.pt.x < image.cols && k.pt.y >= 0.0f && k.pt.y < image.rows);
        // The squares are still sharp enough on the first halving for their corners to be found there.
        if (k.octave == 1) {
            ++coarse;
            EXPECT_TRUE(nearACorner(k.pt, 4.0f)) << k.pt;
        }
    }
    EXPECT_GT(coarse, 0);
    EXPECT_GT(all.size(), found.size());

    // Too small a total for the cells gives nothing, as does an empty image.
    GridAdaptedFeatureDetector starved(corners, 15, 4, 4);
    starved.detect(image, found);
    EXPECT_TRUE(found.empty());
    grid.detect(cv::Mat(), found);
    EXPECT_TRUE(found.empty());
}

// Rows of cells detected on a pool give the serial grid's keypoints in the same order, with a mask, on
// textured and flat parts, and on a grid with more rows of cells than the image has rows of pixels.
TEST(AdaptedDetectors, GridOnAPoolEqualsTheSerialGrid) {
    cv::Mat image(150, 210, CV_8U, cv::Scalar(128));
    cv::randu(image(cv::Rect(0, 0, 140, 150)), cv::Scalar(0), cv::Scalar(255));
    cv::Mat mask(image.size(), CV_8U, cv::Scalar(255));
    cv::circle(mask, cv::Point(60, 70), 30, cv::Scalar(0), cv::FILLED);
    const cv::Ptr<cv::Feature2D> corners = cv::GFTTDetector::create(50000, 1e-4, 2, 6, false, 0.04);
    cn::threading::ThreadPool pool(3);
    struct Case {
        int rows;
        int cols;
        cv::Mat image;
    };
    const Case cases[] = {{16, 16, image}, {5, 3, image}, {8, 4, image.rowRange(0, 6)}};
    for (const Case& c : cases) {
        for (const bool masked : {false, true}) {
            const cv::Mat m = masked ? mask(cv::Rect(0, 0, c.image.cols, c.image.rows)) : cv::Mat();
            GridAdaptedFeatureDetector serial(corners, 50000, c.rows, c.cols);
            GridAdaptedFeatureDetector pooled(corners, 50000, c.rows, c.cols, &pool);
            std::vector<cv::KeyPoint> expected;
            std::vector<cv::KeyPoint> found;
            serial.detect(c.image, expected, m);
            pooled.detect(c.image, found, m);
            ASSERT_EQ(found.size(), expected.size()) << c.rows << "x" << c.cols << (masked ? " masked" : "");
            for (std::size_t i = 0; i < found.size(); ++i) {
                EXPECT_EQ(found[i].pt, expected[i].pt) << i;
                EXPECT_EQ(found[i].response, expected[i].response) << i;
            }
            if (c.rows == 16) {
                EXPECT_GT(found.size(), 100u);
            }
        }
    }
}

}  // namespace

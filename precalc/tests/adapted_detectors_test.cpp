#include <vector>

#include <gtest/gtest.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "precalc/adapted_detectors.h"

namespace {

using ot::precalc::details::GridAdaptedFeatureDetector;
using ot::precalc::details::PyramidAdaptedFeatureDetector;
using ot::precalc::details::retainBestInOrder;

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

}  // namespace

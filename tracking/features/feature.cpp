#include "tracking/features/feature.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "rigged_geo/render/ids_renderer.h"
#include "rigged_geo/scene/geometer.h"

namespace ot::tracking::features {

namespace {

constexpr std::size_t MAX_FEATURES = 1000;
constexpr std::size_t MIN_FEATURES = 500;
constexpr int NMS_RADIUS = 3;

// The pixel covering a view position: pixel (c, r) spans [c, c + 1) x [r, r + 1).
bool pixelOf(const glm::vec2& p, int cols, int rows, int& col, int& row) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
        return false;
    }
    const double cx = std::floor(static_cast<double>(p.x));
    const double cy = std::floor(static_cast<double>(p.y));
    if (cx < 0.0 || cy < 0.0 || cx >= cols || cy >= rows) {
        return false;
    }
    col = static_cast<int>(cx);
    row = static_cast<int>(cy);
    return true;
}

// One suppression pass over features sorted best first; returns how many it keeps.
std::size_t applyNms(const math::AABBox<int>& box, const std::vector<Feature*>& sorted, int gridWidth, bool disable) {
    const double boxWidth = static_cast<double>(box.maxX) - static_cast<double>(box.minX);
    const double scale = static_cast<double>(gridWidth) / boxWidth;
    const double rowsD = std::ceil((static_cast<double>(box.maxY) - static_cast<double>(box.minY)) * scale);
    const int rows = rowsD > 0.0 ? static_cast<int>(rowsD) : 0;
    const int cols = std::max(gridWidth, 0);
    cv::Mat grid = cv::Mat::zeros(std::max(rows, 1), std::max(cols, 1), CV_8UC1);
    std::size_t kept = 0;
    for (Feature* f : sorted) {
        const glm::vec2& p = f->prevImagePoint();
        const float gx = static_cast<float>(static_cast<double>(p.x - static_cast<float>(box.minX)) * scale);
        const float gy = static_cast<float>(static_cast<double>(p.y - static_cast<float>(box.minY)) * scale);
        bool keep =
            gx >= 0.0f && gy >= 0.0f && gy <= static_cast<float>(rows - 1) && gx <= static_cast<float>(cols - 1);
        if (keep) {
            const int c = static_cast<int>(gx + 0.5f);
            const int r = static_cast<int>(gy + 0.5f);
            keep = r < rows && c < cols && grid.at<unsigned char>(r, c) == 0;
            if (keep) {
                cv::circle(grid, cv::Point(c, r), NMS_RADIUS, cv::Scalar(255), -1, cv::LINE_8, 0);
                ++kept;
            }
        }
        if (!keep && disable) {
            f->setEnabled(false);
        }
    }
    return kept;
}

void topUp(const std::vector<Feature*>& sorted, std::size_t kept) {
    for (std::size_t i = 0; i < sorted.size() && kept < MIN_FEATURES; ++i) {
        if (!sorted[i]->enabled()) {
            sorted[i]->setEnabled(true);
            ++kept;
        }
    }
}

}  // namespace

bool MaskFeatureChecker::operator()(const Feature& f) const {
    if (m_mask.empty() || m_mask.rows == 0 || m_mask.cols == 0) {
        return false;
    }
    int col = 0;
    int row = 0;
    if (!pixelOf(f.imagePoint(), m_mask.cols, m_mask.rows, col, row)) {
        return true;
    }
    const float v = m_mask(row, col);
    return m_inverted ? v != 0.0f : v == 0.0f;
}

bool OnObjectFeatureChecker::operator()(const Feature& f) const {
    return m_geometer.unproject(f.imagePoint(), nullptr, nullptr) != rg::NO_FACE;
}

bool ErrorFeatureChecker::operator()(const Feature& f) const {
    glm::vec3 p;
    if (!rg::getSurfacePoint(m_geo, f.surfacePoint(), p)) {
        return false;
    }
    const glm::vec4 q = m_modelToImage * glm::vec4(p, 1.0f);
    const glm::vec2 projected(q.x / q.w, q.y / q.w);
    // A NaN distance fails the comparison, so a degenerate projection drops the feature.
    return glm::length(projected - f.imagePoint()) < m_threshold;
}

VisibilityFeatureChecker::VisibilityFeatureChecker(const cn::render::IdsRenderer& renderer)
    : m_visible(renderer.faceIdSet()) {}

FlowQualityFeatureChecker::FlowQualityFeatureChecker(const std::vector<Feature>& features, float quantile) {
    std::vector<float> errors;
    std::vector<float> distances;
    for (const Feature& f : features) {
        if (f.enabled() && f.flowQuality().valid) {
            errors.push_back(f.flowQuality().trackerError);
            distances.push_back(f.flowQuality().forwardBackwardDistance);
        }
    }
    if (errors.empty()) {
        return;
    }
    const std::size_t n = errors.size();
    std::size_t k = static_cast<std::size_t>(std::floor(static_cast<double>(n) * static_cast<double>(quantile)));
    k = std::min(k, n - 1);
    std::nth_element(errors.begin(), errors.begin() + k, errors.end(), std::greater<float>());
    std::nth_element(distances.begin(), distances.begin() + k, distances.end(), std::greater<float>());
    m_errorThreshold = errors[k];
    m_distanceThreshold = distances[k];
}

bool FlowQualityFeatureChecker::operator()(const Feature& f) const {
    if (!f.flowQuality().valid) {
        return false;
    }
    return f.flowQuality().trackerError <= m_errorThreshold &&
           f.flowQuality().forwardBackwardDistance <= m_distanceThreshold;
}

bool EigenFeatureChecker::operator()(const Feature& f) const {
    int col = 0;
    int row = 0;
    if (m_eigen.empty() || !pixelOf(f.imagePoint(), m_eigen.cols, m_eigen.rows, col, row)) {
        return true;
    }
    return m_eigen.at<float>(row, col) >= m_threshold;
}

bool cmpFeaturesByQuality(const Feature* a, const Feature* b) { return a->quality() > b->quality(); }

void thinFeatures(const std::vector<Feature*>& features, const math::AABBox<int>& box) {
    if (features.size() <= MAX_FEATURES) {
        return;
    }
    std::vector<Feature*> sorted(features);
    std::sort(sorted.begin(), sorted.end(), cmpFeaturesByQuality);

    // Nothing was rendered: no feature can lie on the grid, so all are suppressed and the best topped up.
    // Widths are computed in 64 bits only after this test, so the empty box's extreme bounds never
    // overflow.
    if (box.maxX < box.minX || box.maxY < box.minY) {
        for (Feature* f : sorted) {
            f->setEnabled(false);
        }
        topUp(sorted, 0);
        return;
    }
    const long long width = static_cast<long long>(box.maxX) - static_cast<long long>(box.minX);
    if (width == 0) {
        return;  // no grid scale exists for a box without width
    }
    const int w = static_cast<int>(width);
    int chosen = w;
    if (applyNms(box, sorted, w, false) > MAX_FEATURES) {
        if (w > 1) {
            int lo = 1;
            int hi = w;
            while (lo < hi) {
                const int mid = (lo + hi) / 2;
                if (applyNms(box, sorted, mid, false) > MAX_FEATURES) {
                    hi = mid;
                } else {
                    lo = mid + 1;
                }
            }
            chosen = lo - 1;
        } else {
            chosen = 0;
        }
    }
    topUp(sorted, applyNms(box, sorted, chosen, true));
}

}  // namespace ot::tracking::features

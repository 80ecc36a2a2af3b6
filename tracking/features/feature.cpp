#include "tracking/features/feature.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include <boost/sort/spreadsort/integer_sort.hpp>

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

// A quality as an unsigned number that falls as the quality rises (IEEE floats order as their bits once
// the negative ones are flipped); both zeros are one number, as they compare equal, and a quality that is
// not a number ranks below all others.
std::uint32_t descendingOrder(float quality) {
    if (std::isnan(quality)) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    std::uint32_t bits = 0;
    const float q = quality == 0.0f ? 0.0f : quality;
    std::memcpy(&bits, &q, sizeof(bits));
    const std::uint32_t ascending = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
    return ~ascending;
}

// Features ranked for thinning, best first, with what the suppression passes read of them kept in an
// array of their own, so that the passes do not walk the features themselves: their previous image
// points as offsets from the thinned box's corner, as every pass scales them.
struct Ranked {
    std::vector<Feature*> features;
    std::vector<glm::vec2> offsets;
};

// The cells of a filled disc of radius NMS_RADIUS as cv::circle draws it (8-connected), row by row from
// -NMS_RADIUS: the first and last column offset of each row. The disc is drawn once by OpenCV itself, so
// the grid marks the very cells a circle would.
struct DiscRow {
    int first;
    int last;
};
using Disc = std::array<DiscRow, 2 * NMS_RADIUS + 1>;

const Disc& nmsDisc() {
    static const Disc disc = [] {
        constexpr int SIDE = 2 * NMS_RADIUS + 1;
        cv::Mat drawn = cv::Mat::zeros(SIDE, SIDE, CV_8UC1);
        cv::circle(drawn, cv::Point(NMS_RADIUS, NMS_RADIUS), NMS_RADIUS, cv::Scalar(255), -1, cv::LINE_8, 0);
        Disc rows{};
        for (int r = 0; r < SIDE; ++r) {
            int first = SIDE;
            int last = -1;
            for (int c = 0; c < SIDE; ++c) {
                if (drawn.at<unsigned char>(r, c) != 0) {
                    first = std::min(first, c);
                    last = std::max(last, c);
                }
            }
            // A row without cells spans nothing: its first offset lies past its last.
            rows[static_cast<std::size_t>(r)] =
                first <= last ? DiscRow{first - NMS_RADIUS, last - NMS_RADIUS} : DiscRow{1, 0};
        }
        return rows;
    }();
    return disc;
}

// The suppression grid, a bit per cell. Its storage is kept between the passes of one thinning, and the
// finest grids, a bit per pixel of the box, clear an eighth of what a byte per cell would.
class NmsGrid {
public:
    void reset(int rows, int cols) {
        m_words = (static_cast<std::size_t>(cols) + 63) / 64;
        m_bits.assign(static_cast<std::size_t>(rows) * m_words, 0);
    }
    bool marked(int row, int col) const {
        const std::size_t c = static_cast<std::size_t>(col);
        return (m_bits[static_cast<std::size_t>(row) * m_words + c / 64] >> (c % 64) & 1u) != 0;
    }
    // Marks the cells [from, to] of a row; a span of the disc's width covers at most two words.
    void mark(int row, int from, int to) {
        static_assert(2 * NMS_RADIUS + 1 <= 64, "a disc row spans at most two words");
        std::uint64_t* bits = &m_bits[static_cast<std::size_t>(row) * m_words];
        const std::size_t first = static_cast<std::size_t>(from);
        const std::size_t last = static_cast<std::size_t>(to);
        const std::uint64_t fromFirst = ~std::uint64_t{0} << (first % 64);
        const std::uint64_t toLast = ~std::uint64_t{0} >> (63 - last % 64);
        if (first / 64 == last / 64) {
            bits[first / 64] |= fromFirst & toLast;
        } else {
            bits[first / 64] |= fromFirst;
            bits[last / 64] |= toLast;
        }
    }

private:
    std::size_t m_words = 0;
    std::vector<std::uint64_t> m_bits;
};

// One suppression pass over features ranked best first; returns how many it keeps. A pass that does not
// disable only tells whether more than MAX_FEATURES are kept, so it stops at the first one past that.
std::size_t applyNms(const math::AABBox<int>& box, const Ranked& ranked, int gridWidth, bool disable, NmsGrid& grid) {
    const double boxWidth = static_cast<double>(box.maxX) - static_cast<double>(box.minX);
    const double scale = static_cast<double>(gridWidth) / boxWidth;
    const double rowsD = std::ceil((static_cast<double>(box.maxY) - static_cast<double>(box.minY)) * scale);
    const int rows = rowsD > 0.0 ? static_cast<int>(rowsD) : 0;
    const int cols = std::max(gridWidth, 0);
    grid.reset(rows, cols);
    const Disc& disc = nmsDisc();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < ranked.offsets.size(); ++i) {
        const glm::vec2& o = ranked.offsets[i];
        const float gx = static_cast<float>(static_cast<double>(o.x) * scale);
        const float gy = static_cast<float>(static_cast<double>(o.y) * scale);
        bool keep =
            gx >= 0.0f && gy >= 0.0f && gy <= static_cast<float>(rows - 1) && gx <= static_cast<float>(cols - 1);
        if (keep) {
            const int c = static_cast<int>(gx + 0.5f);
            const int r = static_cast<int>(gy + 0.5f);
            keep = r < rows && c < cols && !grid.marked(r, c);
            if (keep) {
                for (int dy = -NMS_RADIUS; dy <= NMS_RADIUS; ++dy) {
                    const DiscRow& span = disc[static_cast<std::size_t>(dy + NMS_RADIUS)];
                    const int y = r + dy;
                    const int from = std::max(c + span.first, 0);
                    const int to = std::min(c + span.last, cols - 1);
                    if (y >= 0 && y < rows && from <= to) {
                        grid.mark(y, from, to);
                    }
                }
                ++kept;
                if (!disable && kept > MAX_FEATURES) {
                    return kept;
                }
            }
        }
        if (!keep && disable) {
            ranked.features[i]->setEnabled(false);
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

rg::FaceIdSet renderGatheringFaces(cn::render::IdsRenderer& renderer, const rg::Geo& geo, const glm::mat4& modelView,
                                   const glm::mat4& projection, bool skipBackFaces) {
    std::mutex mutex;
    std::vector<std::size_t> drawn;
    // Bands of a parallel render are read side by side: each keeps its own faces, once each, and hands
    // them over at its end.
    renderer.setBandReader([&](const cn::render::IdsRenderer::BandRows& rows) {
        std::vector<std::size_t> band;
        std::size_t last = rg::NO_FACE;
        for (int y = rows.rowBegin; y < rows.rowEnd; ++y) {
            const std::size_t* row = rows.ids + static_cast<std::size_t>(y - rows.rowBegin) * rows.width;
            for (int x = rows.colBegin; x < rows.colEnd; ++x) {
                const std::size_t id = row[x];
                if (id != last && id != rg::NO_FACE) {
                    band.push_back(id);
                }
                last = id;
            }
        }
        std::sort(band.begin(), band.end());
        band.erase(std::unique(band.begin(), band.end()), band.end());
        const std::lock_guard<std::mutex> lock(mutex);
        drawn.insert(drawn.end(), band.begin(), band.end());
    });
    // The reader refers to this call's locals, so it goes whether the render ends or throws.
    struct Detach {
        cn::render::IdsRenderer& renderer;
        ~Detach() { renderer.setBandReader(nullptr); }
    } detach{renderer};
    renderer.render(geo, modelView, projection, skipBackFaces);
    std::sort(drawn.begin(), drawn.end());
    drawn.erase(std::unique(drawn.begin(), drawn.end()), drawn.end());
    return rg::FaceIdSet(drawn.begin(), drawn.end());
}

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

void extendRanking(const std::vector<Feature>& features, std::vector<std::uint32_t>& ranking) {
    if (ranking.size() > features.size()) {
        ranking.clear();  // not a ranking of these features: they are ranked anew
    }
    const std::size_t ranked = ranking.size();
    if (ranked == features.size()) {
        return;
    }
    if (features.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("too many features to rank");
    }
    // The joining features are sorted on one integer each, their quality's order in the high half and their
    // index in the low half, then merged into the ranking on the same order.
    auto key = [&features](std::uint32_t i) { return std::uint64_t{descendingOrder(features[i].quality())} << 32 | i; };
    std::vector<std::uint64_t> keys;
    keys.reserve(features.size() - ranked);
    for (std::size_t i = ranked; i < features.size(); ++i) {
        keys.push_back(key(static_cast<std::uint32_t>(i)));
    }
    boost::sort::spreadsort::integer_sort(keys.begin(), keys.end());
    for (const std::uint64_t k : keys) {
        ranking.push_back(static_cast<std::uint32_t>(k));
    }
    const auto middle = ranking.begin() + static_cast<std::ptrdiff_t>(ranked);
    std::inplace_merge(ranking.begin(), middle, ranking.end(),
                       [&key](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
}

void thinFeatures(std::vector<Feature>& features, const std::vector<std::uint32_t>& ranking,
                  const math::AABBox<int>& box) {
    if (ranking.size() != features.size()) {
        throw std::invalid_argument("features are thinned on a ranking of other features");
    }
    Ranked ranked;
    for (const std::uint32_t i : ranking) {
        if (features[i].enabled()) {
            ranked.features.push_back(&features[i]);
        }
    }
    if (ranked.features.size() <= MAX_FEATURES) {
        return;
    }

    // Nothing was rendered: no feature can lie on the grid, so all are suppressed and the best topped up.
    // Widths are computed in 64 bits only after this test, so the empty box's extreme bounds never
    // overflow.
    if (box.maxX < box.minX || box.maxY < box.minY) {
        for (Feature* f : ranked.features) {
            f->setEnabled(false);
        }
        topUp(ranked.features, 0);
        return;
    }
    const long long width = static_cast<long long>(box.maxX) - static_cast<long long>(box.minX);
    if (width == 0) {
        return;  // no grid scale exists for a box without width
    }
    const int w = static_cast<int>(width);
    const glm::vec2 corner(static_cast<float>(box.minX), static_cast<float>(box.minY));
    ranked.offsets.reserve(ranked.features.size());
    for (const Feature* f : ranked.features) {
        ranked.offsets.push_back(f->prevImagePoint() - corner);
    }
    NmsGrid grid;
    int chosen = w;
    if (applyNms(box, ranked, w, false, grid) > MAX_FEATURES) {
        if (w > 1) {
            int lo = 1;
            int hi = w;
            while (lo < hi) {
                const int mid = (lo + hi) / 2;
                if (applyNms(box, ranked, mid, false, grid) > MAX_FEATURES) {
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
    topUp(ranked.features, applyNms(box, ranked, chosen, true, grid));
}

}  // namespace ot::tracking::features

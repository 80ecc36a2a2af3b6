/*
 * Lifts a posed keyframe's image edges onto the model surface. It renders face ids to find the
 * object's screen region and draws the mesh's contour and sharp edges as wide bands into a skip
 * raster. It runs Canny inside the region, with thresholds taken from the gradient magnitudes
 * under the silhouette. It then walks the Canny chains breadth first, refines the kept pixels to
 * the gradient peak and unprojects them into position, face normal and a scaled surface gradient
 * direction. buildKeyFrameData adds the pose's edge energies at three gradient levels. serialize
 * and deserialize move the result to and from a fixed little-endian byte record.
 */
#include "edges/edge_keyframe.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <tuple>

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <opencv2/imgproc.hpp>

#include "edges/edge_mesh.h"
#include "edges/edge_objective.h"
#include "edges/integral_kf.h"
#include "edges/integral_mesh.h"
#include "edges/mesh_geometry.h"
#include "math/geometry.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/render/clipping.h"
#include "rigged_geo/render/ids_renderer.h"
#include "rigged_geo/scene/geometer.h"

namespace edges {

namespace detail {

namespace {

// cos(70 degrees): faces turned further from the camera give no points.
constexpr float MIN_VIEW_COSINE = 0.34202f;
// Contour and sharp edges are drawn this wide; their neighbourhood gives no points.
constexpr int EDGE_BAND_THICKNESS = 10;
// Floors for the Canny thresholds: a computed low threshold under the first is raised to it, and
// the high one is then raised to at least the second.
constexpr double MIN_LOW_THRESHOLD = 20.0;
constexpr double MIN_HIGH_THRESHOLD = 40.0;

void checkMask(const cv::Mat_<float>& image, const cv::Mat_<unsigned char>& mask) {
    if (!mask.empty() && mask.size() != image.size()) {
        throw KeyFrameException("The keyframe mask is " + std::to_string(mask.cols) + "x" + std::to_string(mask.rows) +
                                ", the image " + std::to_string(image.cols) + "x" + std::to_string(image.rows));
    }
}

// std::round rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
int roundHalfAway(float v) { return static_cast<int>(std::round(v)); }

// Draws the projected contour and sharp edges into drawn (the frame's size, zeroed) and gives their
// clipped length.
float drawMeshEdges(const Mesh& mesh, const glm::mat4& modelView, const glm::mat4& projection,
                    cv::Mat_<unsigned char>& drawn) {
    std::vector<glm::vec2> projected;
    // Projects once with projection * modelView. The face types are then judged from these screen
    // points, and markInvisibleFaces updates them for the view.
    doProjection(mesh.vertices, projection * modelView, projected);
    std::vector<std::uint8_t> types;
    detectTypesOfFaces(mesh.triangles, projected, types);
    mesh.visibilityChecker.markInvisibleFaces(modelView, types);
    // front needs the byte to equal FACE_TYPE_FRONT exactly, while notFront only tests that the
    // front bit is clear.
    const auto front = [](std::uint8_t t) { return t == FACE_TYPE_FRONT; };
    const auto notFront = [](std::uint8_t t) { return (t & FACE_TYPE_FRONT_BIT) == 0; };
    // The clip box spans pixel coordinates 0..cols-1 and 0..rows-1. Both points get z 0, so the
    // depth range never clips.
    const cn::render::ClippingBox box{0.0f, float(drawn.cols - 1), 0.0f, float(drawn.rows - 1), -1.0f, 1.0f};
    float total = 0.0f;
    for (const EdgeInfo& edge : mesh.edgeInfos) {
        // Edges whose face or vertex indices fall outside the arrays are skipped, not indexed.
        if (edge.face0 >= types.size() || edge.face1 >= types.size() || edge.vertex0 >= projected.size() ||
            edge.vertex1 >= projected.size()) {
            continue;
        }
        const std::uint8_t a = types[edge.face0];
        const std::uint8_t b = types[edge.face1];
        // A contour edge has one front face and one face without the front bit. A non-contour edge
        // is drawn only when it is marked sharp and both faces are front.
        const bool contour = (front(a) && notFront(b)) || (front(b) && notFront(a));
        if (!contour && !(edge.isSharp && front(a) && front(b))) continue;
        glm::vec3 p(projected[edge.vertex0], 0.0f);
        glm::vec3 q(projected[edge.vertex1], 0.0f);
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(q.x) || !std::isfinite(q.y)) continue;
        if (!cn::render::clipLine(box, p, q)) continue;
        cv::line(drawn, cv::Point(roundHalfAway(p.x), roundHalfAway(p.y)),
                 cv::Point(roundHalfAway(q.x), roundHalfAway(q.y)), cv::Scalar(255), EDGE_BAND_THICKNESS, cv::LINE_8,
                 0);
        // Measured after clipping, so only the part of the edge inside the frame adds to the total
        // used for the thresholds.
        total += glm::length(glm::vec2(q) - glm::vec2(p));
    }
    return total;
}

// The rasters of one unprojection.
struct EdgeChecker {
    // Silhouette bounding box, in frame coordinates.
    cv::Rect region;
    // Frame-sized; non-zero where the mask or a drawn edge band lies.
    cv::Mat_<unsigned char> skip;
    // Region-sized Canny output, later used as the walk's visit state.
    cv::Mat_<unsigned char> canny;
};

cv::Mat_<unsigned char> calcCannyEdges(const cv::Mat_<unsigned char>& frame, const cv::Rect& region,
                                       const cn::render::IdsRenderer::IdsMat& ids, const cv::Mat_<unsigned char>& skip,
                                       float totalLength) {
    // Sobel runs on the region alone, so magnitude is indexed (r, c) relative to the region's
    // corner.
    const cv::Mat_<unsigned char> roi = frame(region);
    cv::Mat_<float> gx, gy, magnitude;
    cv::Sobel(roi, gx, CV_32F, 1, 0, 3);
    cv::Sobel(roi, gy, CV_32F, 0, 1, 3);
    cv::magnitude(gx, gy, magnitude);
    std::vector<float> values;
    for (int r = 0; r < region.height; ++r) {
        const int y = r + region.y;
        for (int c = 0; c < region.width; ++c) {
            const int x = c + region.x;
            // Only pixels outside skip and covered by a rendered face count, so the thresholds
            // come from the object's interior.
            if (skip(y, x) != 0 || ids.data[std::size_t(y) * ids.width() + std::size_t(x)] == rg::NO_FACE) continue;
            values.push_back(magnitude(r, c));
        }
    }
    // calcCannyThresholds indexes ranks, so it needs the magnitudes largest first.
    std::sort(values.begin(), values.end(), std::greater<float>());
    const auto [low, high] = calcCannyThresholds(values, totalLength, region.width, region.height);
    cv::Mat_<unsigned char> edges;
    // L2gradient is true, so Canny compares the same Euclidean magnitude that the thresholds were
    // taken from.
    cv::Canny(roi, edges, low, high, 3, true);
    return edges;
}

EdgeChecker buildEdgeChecker(const cv::Mat_<unsigned char>& frame, const cv::Mat_<unsigned char>& mask,
                             const cv::Rect& region, const Mesh& mesh, const cn::render::IdsRenderer::IdsMat& ids,
                             const glm::mat4& modelView, const glm::mat4& projection) {
    EdgeChecker checker;
    checker.region = region;
    // Drawn at full frame size, so bands crossing the region's border still mark skip pixels.
    cv::Mat_<unsigned char> drawn = cv::Mat_<unsigned char>::zeros(frame.rows, frame.cols);
    const float totalLength = drawMeshEdges(mesh, modelView, projection, drawn);
    if (mask.empty()) {
        checker.skip = drawn;
    } else {
        cv::Mat combined;
        // The per-pixel max merges the two: a pixel non-zero in either the mask or the band is
        // skipped.
        cv::max(cv::Mat(mask), cv::Mat(drawn), combined);
        checker.skip = combined;
    }
    checker.canny = calcCannyEdges(frame, region, ids, checker.skip, totalLength);
    return checker;
}

// The gradient of a region of the frame, looked up at full-frame positions.
class GradientRoiAdapter {
public:
    GradientRoiAdapter(const cv::Mat_<unsigned char>& frame, const cv::Rect& region)
        : m_origin(float(region.x), float(region.y)) {
        cv::Mat_<float> roi;
        // Scales the 8-bit region back to [0, 1] floats, so gradient values match the float
        // image's range.
        frame(region).convertTo(roi, CV_32F, 1.0 / 255.0);
        m_gradient = Gradient(roi, false, Gradient::BILINEAR, Gradient::SOBEL);
    }
    // Full-frame positions are shifted by the region's origin before the lookup.
    bool canTakeAt(const glm::vec2& p) const { return m_gradient.canTakeAt(p - m_origin); }
    glm::vec2 at(const glm::vec2& p) const { return m_gradient.at(p - m_origin); }

private:
    Gradient m_gradient;
    glm::vec2 m_origin;
};

struct EdgePointInfo {
    glm::vec3 position{0.0f};
    glm::vec3 normal{0.0f};
    glm::vec3 gradientDirection{0.0f};
    std::size_t face = rg::NO_FACE;
    float viewCosine = 0.0f;
};

// Face and viewCosine only serve the checks in processPoint and are dropped here.
EdgePoint createEdgePoint(const EdgePointInfo& info) {
    return EdgePoint{info.position, info.normal, info.gradientDirection};
}

bool isFinite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Where along the gradient through the pixel centre p the edge lies: the peak of a parabola through
// the gradient's strength across the edge one pixel before, at and one pixel after p, at most half a
// pixel away. A Canny pixel only says that the edge passes within half a pixel of its centre; bound
// there, the point would be off its edge by up to that much in every later frame.
glm::vec2 edgePeakNear(const glm::vec2& p, const GradientRoiAdapter& adapter) {
    const glm::vec2 g = adapter.at(p);
    const float strength = glm::length(g);
    // The negated test also returns p unchanged when strength is NaN.
    if (!(strength > 0.0f) || !std::isfinite(strength)) return p;
    const glm::vec2 u = g / strength;
    if (!adapter.canTakeAt(p - u) || !adapter.canTakeAt(p + u)) return p;
    // Neighbour gradients are projected onto u, so only their part across the edge counts.
    const float before = glm::dot(adapter.at(p - u), u);
    const float after = glm::dot(adapter.at(p + u), u);
    const float curvature = before - 2.0f * strength + after;
    if (!(curvature < 0.0f)) return p;  // not a peak
    // Vertex of the parabola through (-1, before), (0, strength), (1, after). With 2, 4 and 3,
    // curvature is -3 and t is about 0.167, a shift toward the stronger side.
    const float t = 0.5f * (before - after) / curvature;
    return p + std::max(-0.5f, std::min(0.5f, t)) * u;
}

std::optional<EdgePointInfo> processPoint(const glm::vec2& centre, const cn::scene::Geometer& geometer,
                                          const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces,
                                          const glm::mat4& modelView, const glm::mat4& projection,
                                          const GradientRoiAdapter& adapter) {
    // The unrefined centre must have a usable gradient before edgePeakNear looks at it.
    if (!adapter.canTakeAt(centre)) return std::nullopt;
    const glm::vec2 p = edgePeakNear(centre, adapter);
    EdgePointInfo info;
    info.face = geometer.unproject(p, &info.position, nullptr);
    // Drops points off the object, outside the geometry's face range or on an ignored face.
    if (info.face == rg::NO_FACE || info.face >= geo.facesCount() || ignoredFaces.contains(info.face)) {
        return std::nullopt;
    }
    const glm::vec2 g = adapter.at(p);
    const float gLength = glm::length(g);
    // A flat spot has no gradient direction to record.
    if (!(gLength > 0.0f) || !std::isfinite(gLength)) return std::nullopt;

    const auto [meshIdx, localFace] = geo.locateFace(info.face);
    const rg::Mesh& mesh = geo.mesh(meshIdx);
    const auto corners = mesh.face(localFace);
    const std::size_t n = static_cast<std::size_t>(corners.end() - corners.begin());
    if (n < 3) return std::nullopt;
    const glm::vec3 a = mesh.point(corners.begin()[0]);
    // Corners 0, n/3 and n - n/3 spread over the polygon: 0, 1, 2 for a triangle, 0, 1, 3 for a
    // quad.
    const glm::vec3 b = mesh.point(corners.begin()[n / 3]);
    const glm::vec3 c = mesh.point(corners.begin()[n - n / 3]);
    info.normal = glm::normalize(glm::cross(b - a, c - a));
    if (!isFinite(info.normal)) return std::nullopt;

    const glm::vec3 pc = math::transform(info.position, modelView);
    const glm::vec3 nc = math::transform(info.position + info.normal, modelView) - pc;
    // -pc / |pc| points from the surface point to the camera, so viewCosine measures how squarely
    // the face looks at the camera.
    info.viewCosine = glm::dot(-pc / glm::length(pc), nc);
    // The negated comparison also drops a NaN cosine.
    if (!(info.viewCosine >= MIN_VIEW_COSINE)) return std::nullopt;

    // One pixel further along the image gradient. Its camera ray meets the camera-space tangent
    // plane at x, which gives the gradient's direction on the surface.
    const glm::vec2 p2 = p + g / gLength;
    const glm::vec3 x = math::intersect(math::Plane{pc, nc}, math::createCameraRay(projection, p2));
    const float meanSide = (glm::length(b - a) + glm::length(c - b) + glm::length(c - a)) / 3.0f;
    const glm::vec3 xm = math::transform(x, glm::inverse(modelView));
    // Back in model space, normalized and scaled to the face's mean side length, so the vector's
    // length follows the mesh's scale.
    info.gradientDirection = glm::normalize(xm - info.position) * meanSide;
    if (!isFinite(info.gradientDirection)) return std::nullopt;
    return info;
}

void putU64(char* out, std::uint64_t v) {
    // Writes least significant byte first, so the record's bytes do not depend on the host's byte
    // order.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFFu);
}
std::uint64_t getU64(const char* in) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(static_cast<unsigned char>(in[i])) << (8 * i);
    return v;
}
void putF64(char* out, double d) {
    std::uint64_t v;
    // memcpy copies the double's bits unchanged, so a value reads back exactly, NaN and infinity
    // included.
    std::memcpy(&v, &d, 8);
    putU64(out, v);
}
double getF64(const char* in) {
    const std::uint64_t v = getU64(in);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}
void putF32(char* out, float f) {
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFFu);
}
float getF32(const char* in) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(in[i])) << (8 * i);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

// "STEC" followed by four zero bytes, as one little-endian word.
constexpr std::uint64_t RECORD_MAGIC = 0x43455453u;
constexpr std::uint64_t RECORD_VERSION = 1;
// Magic, version and count plus three 8-byte energies make 48 bytes. A point's nine 4-byte floats
// make 36.
constexpr std::size_t HEADER_SIZE = 48;
constexpr std::size_t POINT_SIZE = 36;

}  // namespace

std::pair<double, double> calcCannyThresholds(const std::vector<float>& values, float totalLength, int width,
                                              int height) {
    if (values.empty()) return {MIN_LOW_THRESHOLD, MIN_HIGH_THRESHOLD};
    const std::size_t n = values.size();
    const float diagonal = std::sqrt(float(width) * float(width) + float(height) * float(height));
    // s is the expected number of edge pixels: the drawn contour length, but at least twice the
    // region's diagonal.
    const float s = std::max(totalLength, 2.0f * diagonal);
    const auto nearest = [](float v) -> std::size_t {
        const float r = std::round(v);
        // Rounds, then clamps to [0, 1e18] so the conversion to size_t is defined for any float.
        return r <= 0.0f ? 0 : (r >= 1e18f ? std::size_t(1e18) : static_cast<std::size_t>(r));
    };
    // The high threshold sits at rank s/3 and the low one at rank 2s, clamped to the last value.
    const std::size_t iHigh = nearest(s / 3.0f);
    const std::size_t iLow = std::min(nearest(2.0f * s), n - 1);
    double high, low;
    // iHigh > n / 4 in integers is 4 iHigh > n without the overflow.
    if (iHigh > n / 4) {
        // Too few magnitudes for that rank: the upper quartile and the median are used. With n =
        // 1000 and s = 900, iHigh is 300 > 250, so values[250] and values[500].
        high = values[n / 4];
        low = values[n / 2];
    } else {
        high = values[iHigh];
        low = values[iLow];
    }
    if (low < MIN_LOW_THRESHOLD) {
        low = MIN_LOW_THRESHOLD;
        high = std::max(high, MIN_HIGH_THRESHOLD);
    }
    return {low, high};
}

std::vector<EdgePoint> walkEdgeChains(cv::Mat_<unsigned char>& canny, const cv::Rect& region,
                                      const cv::Mat_<unsigned char>& skip, double spacing,
                                      const EdgePixelProcessor& process) {
    // Visit states in the Canny raster.
    constexpr unsigned char UNVISITED = 255;
    constexpr unsigned char QUEUED = 0;
    constexpr unsigned char ACCEPTED = 1;
    constexpr double DIAGONAL = 1.4142135623730951;
    // Half the mean step of a walk through a pixel: a pixel this short of the spacing is taken.
    constexpr double SPACING_SLACK = 0.6035533905932737;
    static const int DX[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
    static const int DY[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
    static const double STEP[8] = {DIAGONAL, 1.0, DIAGONAL, 1.0, 1.0, DIAGONAL, 1.0, DIAGONAL};

    std::vector<EdgePoint> result;
    // A Canny raster of another size or an empty skip gives no points.
    if (canny.rows != region.height || canny.cols != region.width || skip.empty()) return result;
    const cv::Rect frame(0, 0, skip.cols, skip.rows);
    const auto inside = [&](int x, int y) {
        return x >= region.x && y >= region.y && x < region.x + region.width && y < region.y + region.height &&
               frame.contains(cv::Point(x, y));
    };
    // Turns frame coordinates into the Canny raster's region-relative index.
    const auto state = [&](int x, int y) -> unsigned char& { return canny(y - region.y, x - region.x); };

    struct Entry {
        int x;
        int y;
        double dist;
    };
    std::deque<Entry> queue;
    for (int sy = region.y; sy < region.y + region.height; ++sy) {
        for (int sx = region.x; sx < region.x + region.width; ++sx) {
            if (!inside(sx, sy) || skip(sy, sx) != 0 || state(sx, sy) != UNVISITED) continue;
            // A seed starts at dist = spacing, so the first pixel of every chain is judged at
            // once.
            queue.push_back({sx, sy, spacing});
            state(sx, sy) = QUEUED;
            while (!queue.empty()) {
                auto [x, y, dist] = queue.front();
                queue.pop_front();
                std::optional<EdgePoint> point;
                // dist is the path length since the last kept point. A pixel is only judged once
                // that length is within the slack of the spacing.
                if (dist >= spacing - SPACING_SLACK) {
                    point = process(glm::vec2(float(x) + 0.5f, float(y) + 0.5f));
                    // If accepted, the overshoot carries over: spacing 3 and dist 3.2 give -0.2,
                    // so the next judgement needs about 2.6 more path. If rejected, dist is capped
                    // at spacing, so the next pixel is tried at once.
                    dist = point ? std::min(spacing - dist, spacing) : std::min(dist, spacing);
                }
                for (int k = 0; k < 8; ++k) {
                    const int nx = x + DX[k];
                    const int ny = y + DY[k];
                    if (!inside(nx, ny)) continue;
                    if (skip(ny, nx) == 0 && state(nx, ny) == UNVISITED) {
                        // A neighbour keeps the dist of the pixel that first queued it. Later
                        // routes to it are ignored.
                        queue.push_back({nx, ny, dist + STEP[k]});
                        state(nx, ny) = QUEUED;
                    } else if ((DX[k] == 0 || DY[k] == 0) && state(nx, ny) == ACCEPTED && spacing > 1.0) {
                        point.reset();
                    }
                }
                if (point) {
                    result.push_back(*point);
                    // Marked ACCEPTED only after the neighbour pass, so later pixels beside it see
                    // the mark.
                    state(x, y) = ACCEPTED;
                }
            }
        }
    }
    return result;
}

std::vector<EdgePoint> unprojectEdges(const cv::Mat_<float>& image, const cv::Mat_<unsigned char>& mask,
                                      const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces, const Mesh& mesh,
                                      const cn::scene::Mvp& mvp, double density) {
    checkMask(image, mask);
    if (image.empty()) return {};
    // The negated test refuses zero, negatives and NaN; isfinite refuses infinity, so spacing is
    // finite and positive.
    if (!(density > 0.0) || !std::isfinite(density)) {
        throw KeyFrameException("The edge point density must be a positive number, not " + std::to_string(density));
    }
    const double spacing = 1.0 / density;
    const glm::mat4 modelView = mvp.view * mvp.model;
    cn::render::IdsRenderer renderer(image.cols, image.rows);
    renderer.render(geo, modelView, mvp.projection, true);
    const auto& touched = renderer.touched();
    // Nothing rendered means the object is off screen, and no points result.
    if (touched.empty()) return {};
    const cv::Rect region =
        cv::Rect(touched.minX, touched.minY, touched.maxX - touched.minX, touched.maxY - touched.minY) &
        cv::Rect(0, 0, image.cols, image.rows);
    if (region.empty()) return {};

    cv::Mat_<unsigned char> frame;
    // Scaled by 255 into 8 bits for Canny and the Sobel magnitudes. OpenCV saturates values
    // outside [0, 1].
    image.convertTo(frame, CV_8U, 255.0);
    EdgeChecker checker = buildEdgeChecker(frame, mask, region, mesh, renderer.ids(), modelView, mvp.projection);
    const GradientRoiAdapter adapter(frame, region);
    const cn::scene::IdsMaskGeometer geometer(geo, mvp, renderer.ids());
    // checker.canny is changed by the walk as its visit state.
    return walkEdgeChains(checker.canny, checker.region, checker.skip, spacing, [&](const glm::vec2& p) {
        const auto info = processPoint(p, geometer, geo, ignoredFaces, modelView, mvp.projection, adapter);
        return info ? std::optional<EdgePoint>(createEdgePoint(*info)) : std::nullopt;
    });
}

std::vector<EdgePoint> mergeEdgePointLists(const std::vector<KeyFrameData>& keyFrames) {
    std::size_t total = 0;
    for (const KeyFrameData& data : keyFrames) total += data.edgePoints.size();
    std::vector<EdgePoint> points;
    // Reserved to the summed size, so appending never reallocates.
    points.reserve(total);
    for (const KeyFrameData& data : keyFrames) {
        points.insert(points.end(), data.edgePoints.begin(), data.edgePoints.end());
    }
    return points;
}

void serialize(const KeyFrameData& data, std::vector<char>& out) {
    // out is zero-filled to the exact record size before any field is written.
    out.assign(HEADER_SIZE + POINT_SIZE * data.edgePoints.size(), 0);
    char* p = out.data();
    putU64(p, RECORD_MAGIC);
    putU64(p + 8, RECORD_VERSION);
    putU64(p + 16, data.edgePoints.size());
    // The three energies sit at byte offsets 24, 32 and 40.
    for (int i = 0; i < 3; ++i) putF64(p + 24 + 8 * i, data.edgeEnergies[std::size_t(i)]);
    p += HEADER_SIZE;
    for (const EdgePoint& point : data.edgePoints) {
        for (const glm::vec3* v : {&point.position, &point.normal, &point.gradientDirection}) {
            for (int i = 0; i < 3; ++i, p += 4) putF32(p, (*v)[i]);
        }
    }
}

std::optional<KeyFrameData> deserialize(const std::vector<char>& in) {
    // Magic, version and count take the first 24 bytes. A shorter buffer cannot be identified.
    if (in.size() < 24) return std::nullopt;
    const char* p = in.data();
    if (getU64(p) != RECORD_MAGIC || getU64(p + 8) != RECORD_VERSION) return std::nullopt;
    if (in.size() < HEADER_SIZE) return std::nullopt;
    const std::uint64_t count = getU64(p + 16);
    // Checked before multiplying, so that a corrupted count cannot wrap round to the right size.
    if (count > (in.size() - HEADER_SIZE) / POINT_SIZE || in.size() != HEADER_SIZE + POINT_SIZE * count) {
        return std::nullopt;
    }
    KeyFrameData data;
    for (int i = 0; i < 3; ++i) data.edgeEnergies[std::size_t(i)] = getF64(p + 24 + 8 * i);
    // Resized to count only after the size check, so a corrupted count cannot cause a huge
    // allocation.
    data.edgePoints.resize(count);
    p += HEADER_SIZE;
    for (EdgePoint& point : data.edgePoints) {
        for (glm::vec3* v : {&point.position, &point.normal, &point.gradientDirection}) {
            for (int i = 0; i < 3; ++i, p += 4) (*v)[i] = getF32(p);
        }
    }
    return data;
}

}  // namespace detail

// Forwards to detail::serialize.
void KeyFrameData::serialize(const KeyFrameData& data, std::vector<char>& out) { detail::serialize(data, out); }

// Forwards to detail::deserialize.
std::optional<KeyFrameData> KeyFrameData::deserialize(const std::vector<char>& in) { return detail::deserialize(in); }

KeyFrameData buildKeyFrameData(const cv::Mat_<float>& image, const cv::Mat_<unsigned char>& mask,
                               const detail::Mesh& mesh, const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces,
                               const cn::scene::Mvp& mvp, double density) {
    KeyFrameData data;
    // Points come first, because the keyframe calculator below is built from them.
    data.edgePoints = detail::unprojectEdges(image, mask, geo, ignoredFaces, mesh, mvp, density);
    const glm::mat4 modelView = mvp.view * mvp.model;
    const detail::GradientLevels levels = detail::buildGradientLvls(image);
    const detail::Mask2D mask2d = mask;
    detail::MeshBasedIntegralCalculator meshIntegral(mesh, mask2d, detail::MESH_DENSITY);
    detail::KfBasedIntegralCalculator kfIntegral(data.edgePoints, mask2d);
    // Energy l is measured on gradient level l with both calculators, so edgeEnergies[l] matches
    // that level.
    for (std::size_t level = 0; level < 3; ++level) {
        meshIntegral.setGradient(levels[level]);
        kfIntegral.setGradient(levels[level]);
        const auto [meshSum, meshCount] = meshIntegral.calcSumAndCount(modelView, mvp.projection);
        const auto [kfCount, kfSum] = kfIntegral.calcSumAndCount(modelView, mvp.projection);
        // A pose whose contour gives no sample has energy 0, as the integral's own mean has; a NaN here
        // would be cached and then sorted for the median of the stop rule.
        double energy = meshCount == 0 ? 0.0 : meshSum / static_cast<double>(meshCount);
        // The keyframe term adds its mean only when at least 100 of its points are counted.
        if (kfCount >= 100) energy += kfSum / static_cast<double>(kfCount);
        data.edgeEnergies[level] = energy;
    }
    return data;
}

}  // namespace edges

#include "geo_processing/texture_reproject.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <boost/function/function_base.hpp>
#include <glm/geometric.hpp>

#include "math/bilinear.h"
#include "math/geometry.h"
#include "math/image/confidence_blending.h"
#include "math/image/texture_equalization.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/render/clipping.h"
#include "rigged_geo/render/ids_renderer.h"
#include "utils/base_exception.h"
#include "utils/threading.h"

namespace texture_reproject {

namespace detail {

float getPixelConfidence(const std::vector<glm::vec3>& cameraCorners, const std::vector<ProjectedCorner>& corners,
                         const glm::mat4& projection, float exponent) {
    if (exponent == 0.0f) {
        return 1.0f;
    }
    if (corners.empty()) {
        return 0.0f;
    }
    glm::vec2 centroid(0.0f);
    for (const ProjectedCorner& c : corners) {
        centroid += c.frame;
    }
    centroid /= static_cast<float>(corners.size());
    const glm::vec3 normal = math::calculatePolygonNormal(cameraCorners);
    const glm::vec3 direction = glm::normalize(math::createCameraRay(projection, centroid).direction);
    const double cosine = glm::dot(normal, -direction);
    const float confidence = static_cast<float>(std::pow(std::abs(cosine), static_cast<double>(exponent)));
    // A degenerate face has no normal; its NaN would spread through the blend.
    return std::isfinite(confidence) ? confidence : 0.0f;
}

namespace {

struct ScanCorner {
    glm::vec2 sampling;  // texel position minus half a texel: texel centres at whole numbers
    glm::vec2 texel;
    glm::vec2 frame;
    float weight;
};

bool finite(const glm::vec2& v) { return std::isfinite(v.x) && std::isfinite(v.y); }

// Texture rows [begin, end) that one pass may write.
struct RowBand {
    int begin;
    int end;
};

// One fan triangle, scanned row by row exactly as the face-id rasteriser scans its triangles: a texel
// is written when its centre lies inside the triangle or on its outline; only rows inside the band
// are written. Texel centres and frame pixel centres both sit at half-integers, and the frame is
// sampled bilinearly at the exact position a texel centre maps to.
void scanTriangle(ScanCorner c0, ScanCorner c1, ScanCorner c2, float confidence, const Texture& frame, Texture& texture,
                  RowBand band) {
    if (c0.sampling.y == c1.sampling.y && c0.sampling.y == c2.sampling.y) {
        return;
    }
    if (c0.sampling.y > c1.sampling.y) std::swap(c0, c1);
    if (c0.sampling.y > c2.sampling.y) std::swap(c0, c2);
    if (c1.sampling.y > c2.sampling.y) std::swap(c1, c2);

    const float height = c2.sampling.y - c0.sampling.y;
    if (!(height > 0.0f)) {
        return;
    }
    const float firstHeight = c1.sampling.y - c0.sampling.y;
    // Rows whose centres lie in [c0.y, c2.y); only those inside the band are visited, the others would
    // be skipped texel by texel. Rows are counted in ints: far outside the texture a float count
    // would stop advancing.
    const float rowBegin = std::max(std::ceil(c0.sampling.y), static_cast<float>(band.begin));
    const float rowEnd = std::min(std::ceil(c2.sampling.y), static_cast<float>(band.end));
    if (!(rowBegin < rowEnd)) {
        return;
    }
    // The frame position of a pixel centre minus half a pixel is the bilinear sample's position.
    const float frameMaxX = static_cast<float>(frame.cols - 1);
    const float frameMaxY = static_cast<float>(frame.rows - 1);
    const glm::vec2 half(0.5f);

    for (int row = static_cast<int>(rowBegin); row < static_cast<int>(rowEnd); ++row) {
        const float i = static_cast<float>(row) - c0.sampling.y;
        const bool secondHalf = i > firstHeight || c1.sampling.y == c0.sampling.y;
        const float segmentHeight = secondHalf ? c2.sampling.y - c1.sampling.y : firstHeight;
        const float alpha = i / height;
        const float beta = (i - (secondHalf ? firstHeight : 0.0f)) / segmentHeight;
        float a = c0.sampling.x + (c2.sampling.x - c0.sampling.x) * alpha;
        float b = secondHalf ? c1.sampling.x + (c2.sampling.x - c1.sampling.x) * beta
                             : c0.sampling.x + (c1.sampling.x - c0.sampling.x) * beta;
        if (a > b) std::swap(a, b);
        // Clamped to the texture, so the column count is exact.
        const float columnBegin = std::max(std::ceil(a), 0.0f);
        const float columnEnd = std::min(std::floor(b), static_cast<float>(texture.cols - 1));
        if (!(columnBegin <= columnEnd)) {
            continue;
        }
        cv::Vec4f* out = texture[row];
        const float centreY = static_cast<float>(row) + 0.5f;
        for (int column = static_cast<int>(columnBegin); column <= static_cast<int>(columnEnd); ++column) {
            const glm::vec2 p(static_cast<float>(column) + 0.5f, centreY);
            float b0, b1, b2, determinant;
            math::barycentric(p, c0.texel, c1.texel, c2.texel, b0, b1, b2, &determinant);
            if (!(std::abs(determinant) >= 1e-5f)) {
                continue;
            }
            const float m0 = c0.weight * b0;
            const float m1 = c1.weight * b1;
            const float m2 = c2.weight * b2;
            const glm::vec2 s = (m0 * c0.frame + m1 * c1.frame + m2 * c2.frame) / (m0 + m1 + m2) - half;
            // The bilinear sample needs the pixel right of and above s inside the frame.
            if (!(s.x >= 0.0f && s.y >= 0.0f && s.x < frameMaxX && s.y < frameMaxY)) {
                continue;
            }
            const glm::vec4 colour = math::makeBilinearInterpolationImpl<glm::vec4>(frame, s);
            out[column] = cv::Vec4f(colour.r, colour.g, colour.b, confidence * colour.a);
        }
    }
}

// Fan triangles of a face, restricted to the texture rows [bandBegin, bandEnd).
void scanFaceInBand(const std::vector<ProjectedCorner>& corners, float confidence, const Texture& frame,
                    Texture& texture, int bandBegin, int bandEnd, std::vector<ScanCorner>& scan) {
    const RowBand band{bandBegin, bandEnd};
    if (corners.size() < 3 || frame.rows < 2 || frame.cols < 2) {
        return;
    }
    scan.clear();
    for (const ProjectedCorner& c : corners) {
        if (!finite(c.texel) || !finite(c.frame) || !std::isfinite(c.weight)) {
            return;
        }
        scan.push_back({c.texel - glm::vec2(0.5f), c.texel, c.frame, c.weight});
    }
    for (size_t k = 2; k < scan.size(); ++k) {
        scanTriangle(scan[0], scan[k - 1], scan[k], confidence, frame, texture, band);
    }
}

}  // namespace

void useBresenhamForFace(const std::vector<ProjectedCorner>& corners, float confidence, const Texture& frame,
                         Texture& texture) {
    std::vector<ScanCorner> scan;
    scanFaceInBand(corners, confidence, frame, texture, 0, texture.rows, scan);
}

}  // namespace detail

namespace {

// Faces are prepared and scanned this many at a time on the default pool, rather than one by one on
// the calling thread: a batch keeps every worker busy while its scratch stays small, and the result is
// the sequential one (see the band scan below). Progress is reported, on the calling thread, after
// each batch, so a stop request takes effect at most one batch late.
constexpr size_t FACES_PER_BATCH = 2048;

// A face ready for scanning: its clipped corners in texture and frame space and its confidence.
struct PreparedFace {
    std::vector<detail::ProjectedCorner> corners;
    float confidence = 0.0f;
    int firstRow = 0;  // texture rows the face may touch, [firstRow, endRow)
    int endRow = 0;
    // Scratch of the preparation.
    std::vector<glm::vec3> camera;
    std::vector<glm::vec2> texels;
};

// UVs that the mesh's own invariants promise; a mesh that breaks them is left out.
bool uvsUsable(const rg::Mesh& mesh) {
    switch (mesh.uvsAttribute()) {
        case rg::POINT_BASED:
            return mesh.uvsCount() >= mesh.pointsCount();
        case rg::VERTEX_BASED:
            return mesh.uvsCount() >= mesh.verticesCount();
        default:
            return false;
    }
}

struct FrameView {
    glm::mat4 modelView;
    bool affine;
    glm::mat4 projection;
    cn::render::ClippingBox zBox;
};

void prepareFace(const FrameView& fv, const rg::Mesh& mesh, size_t localFace, float exponent, int rows, int cols,
                 PreparedFace& out) {
    out.corners.clear();
    out.confidence = 0.0f;
    out.firstRow = out.endRow = 0;
    if (!uvsUsable(mesh)) {
        return;
    }
    const size_t begin = mesh.faceOffsets()[localFace];
    const size_t end = localFace + 1 < mesh.facesCount() ? mesh.faceOffsets()[localFace + 1] : mesh.facePoints().size();
    if (end - begin < 3) {
        return;
    }
    const glm::vec2 scale(static_cast<float>(cols), static_cast<float>(rows));
    out.camera.clear();
    out.texels.clear();
    for (size_t v = begin; v < end; ++v) {
        const std::uint32_t index = mesh.facePoints()[v];
        if (index >= mesh.pointsCount()) {
            return;
        }
        const glm::vec3& p = mesh.point(index);
        out.camera.push_back(fv.affine ? math::transformNoDiv(p, fv.modelView) : math::transform(p, fv.modelView));
        out.texels.push_back(mesh.vertexUv(v) * scale);
    }
    cn::render::clipPolygon(fv.zBox, out.camera, &out.texels);

    for (size_t k = 0; k < out.camera.size(); ++k) {
        const glm::vec4 h = fv.projection * glm::vec4(out.camera[k], 1.0f);
        out.corners.push_back({out.texels[k], glm::vec2(h.x, h.y) / h.w, h.w});
    }
    out.confidence = detail::getPixelConfidence(out.camera, out.corners, fv.projection, exponent);
    if (out.confidence == 0.0f || out.corners.size() < 3) {
        return;
    }
    float lo = out.corners[0].texel.y;
    float hi = lo;
    for (const detail::ProjectedCorner& c : out.corners) {
        lo = std::min(lo, c.texel.y);
        hi = std::max(hi, c.texel.y);
    }
    // The rows whose centres the scan may reach; a non-finite position leaves the face out.
    lo = std::ceil(lo - 0.5f);
    hi = std::ceil(hi - 0.5f);
    if (!(lo <= hi)) {
        return;
    }
    out.firstRow = static_cast<int>(std::clamp(lo, 0.0f, static_cast<float>(rows)));
    out.endRow = static_cast<int>(std::clamp(hi, 0.0f, static_cast<float>(rows)));
}

void checkTextureSize(int rows, int cols) {
    if (rows < 0 || cols < 0) {
        throw utils::BaseException("texture size " + std::to_string(cols) + " x " + std::to_string(rows) +
                                   " is negative");
    }
}

}  // namespace

cv::Mat reprojectTexture(const Texture& frame, const cn::scene::Mvp& view, const rg::Geo& geo, int rows, int cols,
                         float exponent, bool backFaceCulling, utils::ProgressCallback& progress) {
    checkTextureSize(rows, cols);
    if (!(exponent >= 0.0f) || !std::isfinite(exponent)) {
        throw utils::BaseException("the face-angle exponent must be finite and not negative");
    }
    Texture texture(rows, cols, cv::Vec4f(0.0f, 0.0f, 0.0f, 0.0f));
    if (frame.empty() || geo.empty() || rows == 0 || cols == 0) {
        return texture;
    }
    FrameView fv;
    fv.modelView = view.view * view.model;
    fv.affine = math::detail::noProjectionTransformation(fv.modelView);
    fv.projection = view.projection;
    fv.zBox = cn::render::createZClippingBox(view.projection);

    cn::render::IdsRenderer renderer(frame.cols, frame.rows);
    renderer.render(geo, fv.modelView, view.projection, backFaceCulling);
    const rg::FaceIdSet faceSet = renderer.faceIdSet();

    // (mesh, face within the mesh) of every visible face, in ascending face order.
    std::vector<std::pair<size_t, size_t>> faces;
    faces.reserve(faceSet.size());
    size_t mesh = 0;
    for (const size_t face : faceSet) {
        while (mesh + 1 < geo.meshesCount() && face >= geo.cumulativeFacesCount(mesh + 1)) {
            ++mesh;
        }
        if (face >= geo.facesCount()) {
            break;
        }
        faces.emplace_back(mesh, face - geo.cumulativeFacesCount(mesh));
    }

    // Faces are prepared in parallel; the scan splits the texture into bands of rows, and each band
    // runs through the batch's faces in ascending order, so where faces overlap the later one wins
    // exactly as in a sequential pass.
    const int bandCount = std::min(rows, static_cast<int>(cn::threading::CONCURRENCY_LEVEL) * 4);
    std::vector<PreparedFace> prepared(std::min(FACES_PER_BATCH, faces.size()));
    std::vector<std::vector<detail::ScanCorner>> bandScratch(static_cast<size_t>(bandCount));
    for (size_t first = 0; first < faces.size(); first += FACES_PER_BATCH) {
        const size_t count = std::min(FACES_PER_BATCH, faces.size() - first);
        cn::threading::parallelFor(count, [&](unsigned long k) {
            const auto& [m, local] = faces[first + k];
            prepareFace(fv, geo.mesh(m), local, exponent, rows, cols, prepared[k]);
        });
        cn::threading::parallelFor(static_cast<unsigned long>(bandCount), [&](unsigned long b) {
            const int bandBegin = static_cast<int>(static_cast<long long>(rows) * b / bandCount);
            const int bandEnd = static_cast<int>(static_cast<long long>(rows) * (b + 1) / bandCount);
            for (size_t k = 0; k < count; ++k) {
                const PreparedFace& face = prepared[k];
                if (face.confidence != 0.0f && face.firstRow < bandEnd && face.endRow > bandBegin) {
                    detail::scanFaceInBand(face.corners, face.confidence, frame, texture, bandBegin, bandEnd,
                                           bandScratch[b]);
                }
            }
        });
        for (size_t k = 1; k <= count; ++k) {
            const double done = static_cast<double>(first + k) / static_cast<double>(faces.size());
            if (progress.setProgressAndCheckAbort(done)) {
                return texture;
            }
        }
    }
    return texture;
}

bool buildTexture(unsigned long count, int rows, int cols, float exponent, float edgeGrowthPercent,
                  bool backFaceCulling, bool matchBrightness, bool matchColour, const FrameSource& frameSource,
                  Texture& output, utils::ProgressCallback& progress) {
    if (frameSource.empty()) {
        throw boost::bad_function_call();
    }
    checkTextureSize(rows, cols);
    math::ConfidenceBlendingMerger merger(rows, cols);
    for (unsigned long i = 0; i < count; ++i) {
        const double lo = static_cast<double>(i) / static_cast<double>(count);
        const double hi = static_cast<double>(i + 1) / static_cast<double>(count);
        Texture frame;
        cn::scene::Mvp view;
        rg::Geo geo;
        if (!frameSource(i, frame, view, geo)) {
            return false;
        }
        if (progress.setProgressAndCheckAbort(lo + 0.4 * (hi - lo))) {
            return false;
        }
        utils::ProgressIntervalWrapper frameProgress(progress, lo, hi);
        utils::ProgressIntervalWrapper reprojectProgress(frameProgress, 0.4, 0.9);
        Texture tex = reprojectTexture(frame, view, geo, rows, cols, exponent, backFaceCulling, reprojectProgress);
        if (i > 0 && (matchBrightness || matchColour)) {
            // The merger does not change between the two fits, so one reference serves both. A fit
            // that cannot be solved leaves tex as it is, which is the right fallback here.
            const Texture reference = merger.buildResult(true);
            if (matchBrightness) {
                math::equalizeBrightness(reference, tex);
            }
            if (matchColour) {
                math::equalizeColour(reference, tex);
            }
        }
        merger.addImg(tex);
        if (progress.setProgressAndCheckAbort(hi)) {
            return false;
        }
    }
    Texture texture = merger.finalize(false);
    math::expandEdges(texture, static_cast<float>(rows) * (edgeGrowthPercent / 100.0f));
    output = texture;
    return true;
}

}  // namespace texture_reproject

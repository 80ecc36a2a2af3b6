#include "rigged_geo/render/ids_renderer.h"

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "rigged_geo/render/ids_renderer_impl.h"
#include "rigged_geo/render/spans.h"
#include "rigged_geo/scene/mvp.h"
#include "utils/base_exception.h"
#include "utils/threading.h"

namespace cn::render {

namespace {

bool hasWideVectors() {
    // A renderer made during static initialisation may come before the library has read the processor's
    // features.
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    return has;
}

}  // namespace

IdsRenderer::IdsRenderer(int width, int height) : IdsRenderer(width, height, nullptr) {}

IdsRenderer::IdsRenderer(int width, int height, std::function<void(const BandRows&)> apartReader)
    : m_impl(std::make_unique<Impl>(width, height)) {
    const bool keepRaster = !apartReader;
    setBandReader(std::move(apartReader), keepRaster);
    m_impl->chooseBands(false);
}

IdsRenderer::IdsRenderer(const IdsRenderer& other) : m_impl(std::make_unique<Impl>(*other.m_impl)) {}
IdsRenderer::IdsRenderer(IdsRenderer&& other) noexcept = default;
IdsRenderer& IdsRenderer::operator=(const IdsRenderer& other) {
    if (this != &other) {
        m_impl = std::make_unique<Impl>(*other.m_impl);
    }
    return *this;
}
IdsRenderer& IdsRenderer::operator=(IdsRenderer&& other) noexcept = default;
IdsRenderer::~IdsRenderer() = default;

const IdsRenderer::IdsMat& IdsRenderer::ids() const { return m_impl->m_ids; }
int IdsRenderer::width() const { return m_impl->m_width; }
int IdsRenderer::height() const { return m_impl->m_height; }
void IdsRenderer::setParallel(bool parallel) { m_impl->m_parallel = parallel; }
void IdsRenderer::setWideSetUp(bool wide) { m_impl->m_wideSetUp = wide && hasWideVectors(); }
bool IdsRenderer::wideSetUp() const { return m_impl->m_wideSetUp; }
const IdsRenderer::Rect& IdsRenderer::touched() const { return m_impl->m_touched; }

void IdsRenderer::setBandReader(std::function<void(const BandRows&)> reader, bool keepRaster) {
    m_impl->holdRaster(keepRaster || !reader);
    m_impl->m_bandReader = std::move(reader);
    m_impl->m_keepRaster = keepRaster;
}

void IdsRenderer::render(const rg::Geo& geo, const glm::mat4& modelView, const glm::mat4& projection,
                         bool skipBackFaces) {
    const MatProjector projector{scene::nearPlane(projection), scene::farPlane(projection), projection};
    render(geo, modelView, projector, skipBackFaces);
}

void IdsRenderer::renderThrough(const rg::Geo& geo, const glm::mat4& modelView, const detail::ProjectorRef& projector,
                                bool skipBackFaces) {
    m_impl->render(geo, modelView, projector, skipBackFaces);
}

void IdsRenderer::renderTriangle(std::size_t faceIdx, glm::vec3 c0, glm::vec3 c1, glm::vec3 c2, bool skipBackFaces) {
    Impl& impl = *m_impl;
    detail::PreparedTriangle t;
    if (!detail::prepareTriangle(faceIdx, c0, c1, c2, skipBackFaces, impl.m_height, t)) {
        return;
    }
    impl.holdRaster(true);
    const detail::RowRange rows = detail::rowRange(t, impl.m_height);
    // Within render the touched rectangle already holds every written cell; direct calls widen it by what
    // they write so that the next reset clears it.
    Rect written;
    detail::rasteriseRows<false>(t.c0, t.c1, t.c2, t.face, impl.m_width, rows.begin, rows.end, impl.m_depth.data(),
                                 impl.m_ids.data.data(), 0, &written);
    impl.m_touched.widen(written);
}

void IdsRenderer::reset() {
    m_impl->clearRows(m_impl->m_touched, 0, m_impl->m_height);
    m_impl->m_touched = Rect();
}

rg::FaceIdSet IdsRenderer::faceIdSet() const {
    const Rect& touched = m_impl->m_touched;
    if (touched.empty()) {
        return {};
    }
    return m_impl->m_ids.faceIdSet(std::size_t(std::max(touched.minX, 0)), std::size_t(std::max(touched.minY, 0)),
                                   std::size_t(std::max(touched.maxX, 0)), std::size_t(std::max(touched.maxY, 0)));
}

IdsRenderer::Impl::Impl(int width, int height)
    : m_ids(0, 0),
      m_width(width),
      m_height(height),
      m_wideSetUp(hasWideVectors()),
      // Bands of at most 768 KiB of ids and depths, so that a band stays in cache while drawn.
      m_cacheBandRows(std::clamp(int(786432 / (std::max(width, 1) * 12)), 4, 256)) {
    if (width < 0 || height < 0) {
        throw utils::BaseException("A face-id raster cannot have a negative size");
    }
}

void IdsRenderer::Impl::holdRaster(bool hold) {
    if (hold == holdsRaster()) {
        return;
    }
    IdsMat ids(0, 0);
    std::vector<float> depth;
    if (hold) {
        ids = IdsMat(std::size_t(m_height), std::size_t(m_width));
        depth.assign(ids.data.size(), FLT_MAX);
    }
    m_ids = std::move(ids);
    m_depth.swap(depth);
    m_touched = Rect();
}

void IdsRenderer::Impl::beginRender(const rg::Geo& geo) {
    // Band records hold a face index in 32 bits.
    if (geo.facesCount() >= std::size_t(UINT32_MAX)) {
        throw utils::BaseException("Too many faces for a face-id raster");
    }
    chooseBands(m_parallel && cn::threading::CONCURRENCY_LEVEL > 1);
}

std::size_t IdsRenderer::Impl::piecesFor(std::size_t items, std::size_t minItems) const {
    if (!m_parallel || cn::threading::CONCURRENCY_LEVEL < 2) {
        return 1;
    }
    // A few pieces per worker, so that a worker that starts late or runs slowly holds nobody up.
    const std::size_t most = 3 * std::size_t(cn::threading::CONCURRENCY_LEVEL);
    return std::clamp<std::size_t>(items / std::max<std::size_t>(minItems, 1), 1, most);
}

std::size_t IdsRenderer::Impl::setUpPiecesFor(std::size_t faces) const {
    // A dense mesh goes into many more pieces than there are workers: a front face costs several times
    // a back one and the front faces gather where the mesh turns to the camera, so only small pieces let
    // the workers end together.
    const std::size_t few = piecesFor(faces, 1024);
    if (few == 1) {
        return 1;
    }
    return std::max(few, std::min<std::size_t>(faces / 2048, 10 * std::size_t(cn::threading::CONCURRENCY_LEVEL)));
}

void IdsRenderer::Impl::touchedFromBounds(const detail::Bounds& bounds) {
    if (!(bounds.minX <= bounds.maxX)) {
        return;  // no vertex drawn
    }
    // A cell is written only when its centre lies within the vertices' bounds, so cell i with
    // i + 0.5 >= min is at least floor(min) and cell i with i + 0.5 <= max is below floor(max) + 1. After
    // the image clip every coordinate lies in [0, size], so the integer conversions hold.
    m_touched.minX = static_cast<int>(bounds.minX);
    m_touched.minY = static_cast<int>(bounds.minY);
    m_touched.maxX = static_cast<int>(bounds.maxX) + 1;
    m_touched.maxY = static_cast<int>(bounds.maxY) + 1;
}

void IdsRenderer::Impl::clampTouched() {
    if (m_touched.empty()) {
        return;
    }
    m_touched.minX = std::max(m_touched.minX, 0);
    m_touched.minY = std::max(m_touched.minY, 0);
    m_touched.maxX = std::min(m_touched.maxX, m_width);
    m_touched.maxY = std::min(m_touched.maxY, m_height);
}

void IdsRenderer::Impl::clearRows(const Rect& rect, int rowBegin, int rowEnd) {
    if (rect.empty()) {
        return;
    }
    detail::clearCells(m_ids.data.data(), m_depth.data(), std::size_t(m_width), std::clamp(rect.minX, 0, m_width),
                       std::max({rect.minY, rowBegin, 0}), std::clamp(rect.maxX, 0, m_width),
                       std::min({rect.maxY, rowEnd, m_height}));
}

void IdsRenderer::Impl::render(const rg::Geo& geo, const glm::mat4& modelView, const detail::ProjectorRef& projector,
                               bool skipBackFaces) {
    // The previous render's cells are cleared band by band while drawing, which has the effect of reset().
    const Rect previous = m_touched;
    clearRuns();
    beginRender(geo);
    m_touched = Rect();
    try {
        const bool identity = rg::isExactIdentity(modelView);
        const bool affine = math::detail::noProjectionTransformation(modelView);
        const ClippingBox zBox = createZClippingBox(-projector.far, -projector.near);
        const ClippingBox imageBox = detail::rasterClippingBox(m_width, m_height);
        const bool setAside = setsAsideHidden(geo, skipBackFaces);
        bool anyAside = false;  // whether some mesh sets a side aside
        m_setAsideUsed = 0;
        if (setAside) {
            chooseTiles();
        }

        // A triangle is drawn within the bounds of its corners: of its mesh's ready points, or of its
        // clipped polygon, which its run keeps.
        detail::Bounds bounds;
        std::size_t faceBase = 0, pointBase = 0;
        m_projected.resize(geo.pointsCount() + 1);  // the wide set-up reads each point as four floats
        for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
            const rg::Mesh& mesh = geo.mesh(m);
            const std::size_t faces = mesh.facesCount();
            pointBase += mesh.pointsCount();
            if (faces == 0) {
                continue;
            }
            bounds.widen(preparePoints(mesh, pointBase - mesh.pointsCount(), modelView, affine, identity, zBox,
                                       imageBox, projector));
            // Consecutive runs of faces are set up side by side, each into its own run; a mesh set up in
            // one piece joins the last run, so that many small meshes do not make many runs.
            const std::size_t pieces = setUpPiecesFor(faces);
            if (pieces > 1 || m_runsUsed == 0) {
                for (std::size_t k = 0; k < pieces; ++k) {
                    nextRun();
                }
            }
            const std::size_t first = m_runsUsed - pieces;
            const bool meshAside = setAside && choosesSideAside(mesh);
            anyAside = anyAside || meshAside;
            if (setAside) {
                setAsideFor(m_runsUsed);
            }
            const std::function<glm::vec3(const glm::vec3&)> project = [&projector](const glm::vec3& p) {
                return projector.project(projector.projector, p);
            };
            threading::forEachItem(pieces, pieces > 1, [&](std::size_t piece) {
                setUpFaces(m_runs[first + piece], mesh, faceBase, faces * piece / pieces, faces * (piece + 1) / pieces,
                           zBox, imageBox, project, skipBackFaces, meshAside ? &m_setAside[first + piece] : nullptr);
            });
            faceBase += faces;
        }
        for (std::size_t k = 0; k < m_runsUsed; ++k) {
            bounds.widen(m_runs[k].bounds);
        }
        touchedFromBounds(bounds);
        clampTouched();
        drawBands(previous, anyAside ? Pass::FIRST : Pass::WHOLE);
        if (anyAside) {
            drawSetAside(geo);
        }
        if (drawsApart()) {
            m_touched = Rect();
        }
    } catch (...) {
        // A held raster holds (part of) the previous render and whatever was drawn of this one: keep both
        // rectangles so that the next render clears them. Drawn apart, no raster is left to clear.
        if (holdsRaster()) {
            m_touched.widen(previous);
        } else {
            m_touched = Rect();
        }
        clearRuns();
        throw;
    }
}

}  // namespace cn::render

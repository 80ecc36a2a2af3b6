/*
 * Estimates wireframe density off the user-interface thread. update() compares the geometry hash
 * and the view-projection times global matrix. makeUpdating then starts a background calcDensity
 * on a copy of the geometry, and density() collects the result into m_density once the future is
 * ready. No new computation starts while one runs, unless restart is set and the geometry changed.
 */
#include "plugin/cn/render/wireframe_density_handle.h"

#include <chrono>
#include <cstdint>

#include <boost/make_shared.hpp>

#include "DDImage/Format.h"
#include "DDImage/OutputContext.h"
#include "plugin/cn/render/render2d_i.h"
#include "rigged_geo/geo.h"
#include "utils/threading.h"

namespace cn::render {

namespace {

bool isRunning(const std::shared_future<double>& f) {
    // A zero wait only polls; an invalid future, one never started, counts as not running.
    return f.valid() && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

}  // namespace

WireframeDensityHandle::WireframeDensityHandle(bool restart)
    : m_lastGeometryHash(~std::uint64_t{0}), m_restart(restart) {}

cn::scene::SceneState WireframeDensityHandle::createState(Render2dI& node) const {
    const double t = node.uiContext().frame();
    return cn::scene::SceneState(node.singleGeometryHashAt(t),
                                 node.cameraViewProjMatAt(t) * node.globalTransformationMatAt(t));
}

void WireframeDensityHandle::makeUpdating(Render2dI& node) {
    const double t = node.uiContext().frame();
    const DD::Image::Hash geometryHash = node.singleGeometryHashAt(t);
    const bool running = isRunning(m_computation);
    // With restart, new geometry replaces a running computation instead of waiting for it. It also
    // clears the shown value, so density() waits for the fresh result.
    if (m_restart && geometryHash != m_lastGeometryHash) {
        m_lastGeometryHash = geometryHash;
        m_density.reset();
        start(node, t);
        return;
    }
    // A view change during a running computation is dropped. The watcher still stores the new
    // state, so that view is not retried until the state changes again.
    if (running) {
        return;
    }
    start(node, t);
}

void WireframeDensityHandle::start(Render2dI& node, double t) {
    const glm::mat4 m = node.cameraViewProjMatAt(t) * node.globalTransformationMatAt(t);
    const DD::Image::Format& format = node.imageFormat();
    math::AABBox<int> box;
    box.minX = format.x();
    box.minY = format.y();
    box.maxX = format.r();
    box.maxY = format.t();
    // The geometry, calculator, matrix and box are copied into the task, so it reads neither the
    // node nor this handle while it runs.
    auto geo = boost::make_shared<rg::Geo>(node.transformedGeoAt(t));
    const WireframeDensityCalculator calculator = m_calculator;
    m_computation =
        cn::threading::runParallel<double>([calculator, geo, m, box]() { return calculator.calcDensity(geo, m, box); });
}

double WireframeDensityHandle::density() const {
    // The old value is shown while a new computation runs; a ready future falls through and is
    // collected.
    if (m_density && (!m_computation.valid() || isRunning(m_computation))) {
        return *m_density;
    }
    if (!m_computation.valid()) {
        return 0.0;
    }
    try {
        m_density = m_computation.get();
    } catch (const std::exception&) {
        // A failed computation draws as an unknown density would; the next geometry change retries.
        m_density = 0.0;
    }
    return *m_density;
}

}  // namespace cn::render

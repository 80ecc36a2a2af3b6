#pragma once

#include <future>

#include <boost/optional.hpp>

#include "DDImage/Hash.h"
#include "geo_processing/render/wireframe_density.h"
#include "plugin/cn/render/scene_state.h"
#include "plugin/cn/render/state_watcher.h"

class Render2dI;

namespace cn::render {

// How dense the node's wireframe looks at the current view, computed on the default pool. While a
// computation runs the previous value is shown; with the restart flag a new geometry drops the
// previous value, so the next density() waits for the new one.
class WireframeDensityHandle : public cn::StateWatcher<cn::scene::SceneState, Render2dI&> {
public:
    explicit WireframeDensityHandle(bool restart);

    // Blocks only when no value may be shown yet. 0 when nothing was ever computed or the computation
    // failed.
    double density() const;

protected:
    void makeUpdating(Render2dI& node) override;
    cn::scene::SceneState createState(Render2dI& node) const override;

private:
    void start(Render2dI& node, double t);

    WireframeDensityCalculator m_calculator;
    DD::Image::Hash m_lastGeometryHash;
    std::shared_future<double> m_computation;
    mutable boost::optional<double> m_density;
    bool m_restart;
};

}  // namespace cn::render

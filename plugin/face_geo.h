#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "DDImage/Hash.h"
#include "plugin/mw/tm/face_geo_base.h"
#include "rigged_geo/geo.h"

namespace DD {
namespace Image {
class Knob;
}
}  // namespace DD

namespace cn {
class Undo;
}

namespace mw::tm {
class ModelArgsStorageKnob;
}

// The head builder's head: the face model's neutral head deformed by one head shape, cut by the
// face-part masks the user keeps, in the chosen UV set.
class FaceGeo : public mw::tm::FaceGeoBase {
public:
    explicit FaceGeo(const boost::shared_ptr<mw::tm::FaceGeoBaseI>& face);

    // The Model section: a mask toggle per mask name of every version (only the current model's
    // shown), the head shape and "selected_uv_set".
    void processModelKnobs(DD::Image::Knob_Closure& f) override;
    mw::FaceModelVersion currentFaceVersion() const override;
    std::size_t currentSelectedUv() const override;
    const mw::ModsData& mods() override;
    const rg::Geo& modelGeometry() override;
    void onModelUpdated(const mw::FaceModel& model) override;

    void setModelArgs(const std::vector<double>& args, cn::Undo& undo);
    std::vector<double> modelArgs() const;

    // A new head on every call; a shape whose argument count does not fit the model in force is a
    // node error and leaves the head undeformed.
    rg::Geo geometry();
    // Changes exactly when geometry() may: version, UV set, scale, mask toggles, arguments.
    DD::Image::Hash geometryHash() const;

private:
    void applyMasks(rg::Geo& geo) const;

    mw::tm::ModelArgsStorageKnob* m_argsKnob = nullptr;
    std::deque<bool> m_masksEnabled;  // one per mask knob; a deque keeps the knobs' storage in place
    std::vector<DD::Image::Knob*> m_maskKnobs;
    DD::Image::Knob* m_uvKnob = nullptr;
    int m_selectedUv = 0;
};

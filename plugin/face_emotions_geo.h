#pragma once

#include <optional>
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
class ModelArgsAnimatedStorageKnob;
}

// What a head tracker gives its expression geometry: the built head at its geometry input.
class FaceEmotionsGeoI : public mw::tm::FaceGeoBaseI {
public:
    virtual DD::Image::Hash inputFaceHash() = 0;
    // The model version the input head fits; empty when none does.
    virtual std::optional<mw::FaceModelVersion> appropriateFaceVersion() = 0;
    virtual const rg::Geo& inputFaceGeometry() = 0;
    // The input head's scale against its version's neutral head.
    virtual float inputFaceScale() = 0;
};

// The head tracker's head: the built head at the input, at the node's scale, deformed by the
// expression keyed at each frame. Without expression keys it follows the input head's model
// version; once keys exist it keeps the version they were made for.
class FaceEmotionsGeo : public mw::tm::FaceGeoBase {
public:
    explicit FaceEmotionsGeo(const boost::shared_ptr<FaceEmotionsGeoI>& face);

    // "track_blinking".
    void processModelKnobs(DD::Image::Knob_Closure& f) override;
    // "ModelEmotionsStorageKnob" and its copy and paste section.
    void processResultsKnobs(DD::Image::Knob_Closure& f);
    bool knob_changed(DD::Image::Knob* knob);
    bool blinkingEnabled() const { return m_blinking; }

    mw::FaceModelVersion currentFaceVersion() const override;
    float currentScale() const override;
    const mw::ModsData& mods() override;
    // The input head at the node's scale, kept until the input or the scale changes.
    const rg::Geo& modelGeometry() override;
    void onModelUpdated(const mw::FaceModel& model) override;

    void setModelArgsAt(double t, const std::vector<double>& args, cn::Undo& undo);
    std::vector<double> modelArgsAt(double t) const;
    void setModelArgsKeyAt(double t, cn::Undo& undo);
    void removeModelArgsKeyAt(double t, cn::Undo& undo);
    bool isModelArgsKeyAt(double t) const;

    // The head with the expression of t; one that does not fit the input head is a node error and
    // leaves the head without expression.
    rg::Geo geometryAt(double t);
    DD::Image::Hash geometryHashAt(double t) const;

private:
    boost::shared_ptr<FaceEmotionsGeoI> m_emotionsFace;
    std::optional<DD::Image::Hash> m_cachedHash;
    rg::Geo m_cachedGeometry;
    mw::tm::ModelArgsAnimatedStorageKnob* m_argsKnob = nullptr;
    bool m_blinking = true;
};

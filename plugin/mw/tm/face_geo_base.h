#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "face_core/model/face_model.h"
#include "face_core/model/face_model_version.h"

namespace DD {
namespace Image {
class Op;
class Knob_Closure;
}  // namespace Image
}  // namespace DD

namespace rg {
class Geo;
}

namespace mw::tm {

// What a head node gives its head geometry component.
class FaceGeoBaseI {
public:
    virtual ~FaceGeoBaseI() = default;
    // The node, for messages and errors.
    virtual DD::Image::Op* op() = 0;
    // The node's scale (the transform component's "scale" knob).
    virtual float scale() = 0;
    // A keyed warning in the node's warning panel.
    virtual void showWarning(const std::string& key, const std::string& text) = 0;
};

extern const char* const MASKS_KNOBS_PREFIX;
extern const char* const OLD_VERSION_WARNING_KEY;
extern const char* const WRONG_UV_SELECTED_WARNING_KEY;
extern const char* const OLD_VERSION_WARNING_TEXT;
extern const char* const WRONG_UV_SELECTED_WARNING_TEXT;
extern const char* const FACE_MODEL_LOADING_FAILED_TEXT;

// The mask knob names ("geo_" and the mask name in lower case), one per mask name of every model
// version in mw::getMaskNames() order, and the index of each mask name in that list (the first for a
// repeated name). Built once per process.
const std::vector<std::string>& maskKnobNames();
const std::map<std::string, std::size_t>& maskNameToIdx();

// The face model of a head node at the version, scale and UV set in force; the head builder and the
// head tracker each fill in where those come from and which modifiers deform which head.
class FaceGeoBase {
public:
    // Loads the latest model. When its files cannot be read the user is told to check the
    // installation and the error goes on, so the node is not made.
    explicit FaceGeoBase(const boost::shared_ptr<FaceGeoBaseI>& face);
    virtual ~FaceGeoBase();

    virtual void processModelKnobs(DD::Image::Knob_Closure& f) = 0;
    virtual mw::FaceModelVersion currentFaceVersion() const = 0;
    virtual float currentScale() const;
    virtual std::size_t currentSelectedUv() const;
    virtual const mw::ModsData& mods() = 0;
    virtual const rg::Geo& modelGeometry() = 0;
    virtual void onModelUpdated(const mw::FaceModel& model);

    // The model brought to the version, scale and UV set in force.
    mw::FaceModel& faceModel();

protected:
    boost::shared_ptr<FaceGeoBaseI> m_face;
    mw::FaceModel m_faceModel;
};

}  // namespace mw::tm

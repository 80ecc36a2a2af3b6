#pragma once

#include <optional>
#include <string>

#include <boost/shared_ptr.hpp>

#include "DDImage/Hash.h"
#include "face_core/model/face_model_version.h"
#include "rigged_geo/geo.h"

namespace DD {
namespace Image {
class Op;
class GeoOp;
}  // namespace Image
}  // namespace DD

namespace mw::tm {

extern const char* const LIKENER_INPUT_WRONG_WARNING_KEY;

// What a head tracker gives the input of its built head.
class LikenerInputI {
public:
    virtual ~LikenerInputI() = default;
    // The node; errors are reported on it.
    virtual DD::Image::Op* op() = 0;
    // What is connected to the built-head input: may be null or no geometry operator.
    virtual DD::Image::Op* geometryInput() const = 0;
    virtual void showWarning(const std::string& key, const std::string& text) = 0;
    virtual void hideWarning(const std::string& key) = 0;
};

// A head built by the head builder, read from a geometry input: its model version (found by its
// point count), its geometry in its own object coordinates and its scale against that version's
// neutral head. All three are read again only when the input's hash changes; moving the head
// upstream (its object matrix) is not a change.
class LikenerInput {
public:
    explicit LikenerInput(const boost::shared_ptr<LikenerInputI>& input);

    bool test_input(DD::Image::Op* op) const;
    void validateInput() const;
    // Every group but the matrix; all bits set when no geometry operator is connected.
    DD::Image::Hash inputFaceHash() const;
    // One group's hash, unvalidated; all bits set for the matrix group or without an input.
    DD::Image::Hash inputFaceHash(int group) const;
    void reloadInputFace();
    DD::Image::GeoOp* geoOp() const;

    float inputFaceScale();
    const rg::Geo& inputFaceGeometry();
    const std::optional<mw::FaceModelVersion>& appropriateFaceVersion();

private:
    rg::Geo inputGeometry(DD::Image::GeoOp& op) const;

    boost::shared_ptr<LikenerInputI> m_input;
    std::optional<DD::Image::Hash> m_hash;
    std::optional<mw::FaceModelVersion> m_version;
    rg::Geo m_geometry;
    float m_scale = 1.0f;
};

}  // namespace mw::tm

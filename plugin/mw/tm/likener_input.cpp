/*
 * Reads a head from a geometry input, recognises its face-model version from its point count, and
 * measures its scale against that version's neutral head. reloadInputFace is the only place these
 * values are recomputed. The three getters at the end call it first, and it returns at once while
 * the input's combined hash is unchanged. An unrecognised head is reported as an error on the node
 * and as a warning, and leaves the geometry empty and the version unset. A recognised head hides
 * the warning again.
 */
#include "plugin/mw/tm/likener_input.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>

#include "DDImage/GeoOp.h"
#include "DDImage/GeometryList.h"
#include "DDImage/Op.h"
#include "DDImage/Scene.h"
#include "face_core/model/face_model.h"
#include "face_core/model/h_model_exception.h"
#include "plugin/cn/host_compat.h"
#include "plugin/mw/tm/head_scale.h"
#include "plugin/rg/geo_list.h"
#include "rigged_geo/rigged/geo_node.h"
#include "rigged_geo/rigged/rigged_geo.h"

namespace mw::tm {

const char* const LIKENER_INPUT_WRONG_WARNING_KEY = "LIKENER_INPUT_WRONG";

namespace {

// A hash with every bit set. It stands for "no input" and takes the place of the matrix group, so
// moving the head upstream never looks like a new head.
const DD::Image::Hash ALL_ONES(~std::uint64_t(0));

}  // namespace

LikenerInput::LikenerInput(const boost::shared_ptr<LikenerInputI>& input) : m_input(input) {}

bool LikenerInput::test_input(DD::Image::Op* op) const { return dynamic_cast<DD::Image::GeoOp*>(op) != nullptr; }

void LikenerInput::validateInput() const {
    if (DD::Image::GeoOp* op = geoOp()) op->validate(true);
}

DD::Image::Hash LikenerInput::inputFaceHash() const {
    DD::Image::GeoOp* op = geoOp();
    if (!op) return ALL_ONES;
    op->validate(true);
    namespace compat = cn::compat;
    // Starting from the constant and appending the groups in a fixed order means a change to
    // primitives, vertices, points, object or attributes changes the result.
    DD::Image::Hash hash = ALL_ONES;
    hash.append(op->hash(compat::GROUP_PRIMITIVES));
    hash.append(op->hash(compat::GROUP_VERTICES));
    hash.append(op->hash(compat::GROUP_POINTS));
    hash.append(op->hash(compat::GROUP_OBJECT));
    hash.append(ALL_ONES);  // the matrix: moving the head is no new head
    hash.append(op->hash(compat::GROUP_ATTRIBUTES));
    return hash;
}

DD::Image::Hash LikenerInput::inputFaceHash(int group) const {
    DD::Image::GeoOp* op = geoOp();
    // The matrix group is answered with the constant as well, keeping this overload consistent
    // with the combined hash.
    if (!op || group == cn::compat::GROUP_MATRIX) return ALL_ONES;
    return op->hash(group);
}

DD::Image::GeoOp* LikenerInput::geoOp() const { return dynamic_cast<DD::Image::GeoOp*>(m_input->geometryInput()); }

rg::Geo LikenerInput::inputGeometry(DD::Image::GeoOp& op) const {
    DD::Image::Scene scene;
    DD::Image::GeometryList list;
    op.get_geometry(scene, list);
    // The list is parsed into an empty rigged head with an identity node transform. The head is
    // then returned with its transform applied.
    rg::RiggedGeo rigged(rg::Geo(), {}, rg::GeoNode(std::string(), glm::mat4(1.0f)), std::vector<glm::mat4>(), true);
    glm::mat4 matrix(1.0f);
    rg::parseGeometryList(list, false, rigged, matrix);
    return rigged.transformed();
}

void LikenerInput::reloadInputFace() {
    const DD::Image::Hash hash = inputFaceHash();
    // On the first call m_hash is empty, so the head is always read. The hash is stored before
    // reading, so a head that fails is not read again until its input changes.
    if (m_hash && *m_hash == hash) return;
    m_hash = hash;
    // The geometry is cleared first, so any early return below leaves it empty.
    m_geometry = rg::Geo();
    DD::Image::GeoOp* op = geoOp();
    if (!op) return;
    op->validate(true);
    rg::Geo geometry = inputGeometry(*op);
    m_version.reset();

    std::string message;
    try {
        // A version is looked up only for a single-mesh head. Otherwise the message names the mesh
        // count instead of the point count.
        if (geometry.meshesCount() == 1) m_version = mw::getFaceModelVersion(geometry.pointsCount());
        if (!m_version) {
            message = geometry.meshesCount() != 1 ? std::string("input face geometry should consist of single mesh")
                                                  : "latest version of input face geometry should have " +
                                                        std::to_string(mw::getLatestFaceVersionMeshPointsCount()) +
                                                        " vertices but provided geometry has " +
                                                        std::to_string(geometry.pointsCount()) + " vertices";
        }
    } catch (const mw::HModelException& e) {
        // The face data folder cannot be read: no head can be recognised until it can.
        m_version.reset();
        message = e.what();
    }
    if (!m_version) {
        // The error is raised only when the interface gives a node. The warning is shown in either
        // case.
        if (DD::Image::Op* node = m_input->op()) node->error("%s", message.c_str());
        m_input->showWarning(LIKENER_INPUT_WRONG_WARNING_KEY, message);
        return;
    }

    m_input->hideWarning(LIKENER_INPUT_WRONG_WARNING_KEY);
    // The face model for the recognised version is built with the default modifiers path, and only
    // to measure the scale.
    const mw::FaceModel model = mw::FaceModel::instance(*m_version, mw::defaultModifiersPath());
    m_geometry = std::move(geometry);
    m_scale = detectScale(model, m_geometry);
}

float LikenerInput::inputFaceScale() {
    reloadInputFace();
    return m_scale;
}

const rg::Geo& LikenerInput::inputFaceGeometry() {
    reloadInputFace();
    return m_geometry;
}

const std::optional<mw::FaceModelVersion>& LikenerInput::appropriateFaceVersion() {
    reloadInputFace();
    return m_version;
}

}  // namespace mw::tm

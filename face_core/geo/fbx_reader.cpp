/*
 * Loads a binary FBX file into an HModelGeo. The whole file is read into memory and
 * fbx::readFirstMesh decodes its first mesh. The control points, polygons, normals and UV channels
 * are then narrowed from double to float and fed to an rg::MeshBuilder. FBX parse errors are
 * rethrown as HModelException. UV channel 0 becomes the mesh's own UV attribute and later channels
 * go to uvSets, so HModelGeo::uvSet(k) matches FBX channel k. Masks and UV set names are left
 * empty.
 */
#include <fstream>
#include <iterator>

#include "face_core/geo/fbx_file.h"
#include "face_core/geo/readers.h"
#include "face_core/model/h_model_exception.h"
#include "utils/blocking_file.h"

namespace mw::geo {

namespace {

glm::vec3 convertVec3(const glm::dvec3& v) {
    return glm::vec3(static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z));
}

glm::vec2 convertVec2(const glm::dvec2& v) { return glm::vec2(static_cast<float>(v.x), static_cast<float>(v.y)); }

std::vector<glm::vec2> convertUvs(const std::vector<glm::dvec2>& uvs) {
    std::vector<glm::vec2> result;
    result.reserve(uvs.size());
    for (const glm::dvec2& uv : uvs) {
        result.push_back(convertVec2(uv));
    }
    return result;
}

}  // namespace

HModelGeo readFbx(const std::string& path) {
    std::ifstream file = utils::openInput(path, std::ios::binary);
    if (!file) {
        throw HModelException("failed to open face geometry file");
    }
    // The extra parentheses keep this a variable definition rather than a function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    fbx::MeshGeometry source;
    try {
        source = fbx::readFirstMesh(bytes);
    } catch (const fbx::ParseError& e) {
        throw HModelException(std::string("failed to parse face geometry FBX: ") + e.what());
    }
    if (source.controlPoints.empty()) {
        throw HModelException("face geometry has no points");
    }
    if (source.polygonVertexIndex.empty()) {
        throw HModelException("face geometry has no faces");
    }

    rg::MeshBuilder builder;
    for (const glm::dvec3& p : source.controlPoints) {
        builder.addPoint(convertVec3(p));
    }
    std::vector<std::uint32_t> face;
    // A non-negative entry is a corner of the open polygon. A negative entry is the complemented
    // last corner and closes it: -3 gives ~(-3) = 2. Corners after the final negative entry never
    // reach addFace and are dropped.
    for (const std::int32_t entry : source.polygonVertexIndex) {
        if (entry >= 0) {
            face.push_back(static_cast<std::uint32_t>(entry));
        } else {
            face.push_back(static_cast<std::uint32_t>(~entry));
            builder.addFace(face);
            face.clear();
        }
    }
    if (!source.normals.empty()) {
        std::vector<glm::vec3> normals;
        normals.reserve(source.normals.size());
        for (const glm::dvec3& n : source.normals) {
            normals.push_back(convertVec3(n));
        }
        // The FBX normals are stored per polygon-vertex, so they are set as VERTEX_BASED.
        builder.setNormalsAttribute(rg::VERTEX_BASED, normals);
    }

    HModelGeo result;
    // Channels are taken in order and the loop stops at the first absent one, so a gap hides every
    // later channel.
    for (std::size_t channel = 0; channel < fbx::MAX_UV_CHANNELS && source.hasUvChannel[channel]; ++channel) {
        if (channel == 0) {
            builder.setUvsAttribute(rg::VERTEX_BASED, convertUvs(source.uvs[0]));
        } else {
            result.uvSets.push_back(convertUvs(source.uvs[channel]));
        }
    }
    result.geo.addMesh(builder.mesh());
    return result;
}

}  // namespace mw::geo

#include <boost/lexical_cast.hpp>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>

#include "face_core/geo/readers.h"
#include "face_core/model/h_model_exception.h"

namespace mw::geo {

namespace {

// One face corner, zero-based; a missing uv or normal index is 0.
struct Vertex {
    std::uint32_t pointIdx = 0;
    std::uint32_t uvIdx = 0;
    std::uint32_t normalIdx = 0;
};

// OBJ counts from 1; 0 and (through lexical_cast's unsigned wrap-around) negative indices turn into
// values that the range check after reading rejects.
std::uint32_t parseIndex(const std::string& field) { return boost::lexical_cast<std::uint32_t>(field) - 1u; }

Vertex parseCorner(const std::string& token) {
    Vertex vertex;
    const std::size_t firstSlash = token.find('/');
    vertex.pointIdx = parseIndex(token.substr(0, firstSlash));
    if (firstSlash == std::string::npos) {
        return vertex;
    }
    const std::size_t secondSlash = token.find('/', firstSlash + 1);
    const std::string uv = token.substr(firstSlash + 1, secondSlash - firstSlash - 1);
    if (!uv.empty()) {
        vertex.uvIdx = parseIndex(uv);
    }
    if (secondSlash != std::string::npos) {
        const std::string normal = token.substr(secondSlash + 1);
        if (!normal.empty()) {
            vertex.normalIdx = parseIndex(normal);
        }
    }
    return vertex;
}

template <typename Vec>
Vec readVector(std::istringstream& line) {
    Vec v(0.0f);
    for (int c = 0; c < Vec::length(); ++c) {
        float value = 0.0f;
        if (!(line >> value)) {
            break;
        }
        v[c] = value;
    }
    return v;
}

}  // namespace

HModelGeo readObj(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        throw HModelException("failed to read model geometry");
    }
    std::vector<glm::vec3> points;
    std::vector<glm::vec3> normals;
    std::vector<glm::vec2> uvs;
    std::vector<std::vector<Vertex>> faces;
    std::map<std::string, std::vector<std::size_t>> groups;
    std::string group;

    std::string text;
    while (std::getline(file, text)) {
        std::istringstream line(text);
        std::string kind;
        if (!(line >> kind)) {
            continue;
        }
        if (kind == "v") {
            points.push_back(readVector<glm::vec3>(line));
        } else if (kind == "vn") {
            normals.push_back(readVector<glm::vec3>(line));
        } else if (kind == "vt") {
            uvs.push_back(readVector<glm::vec2>(line));
        } else if (kind == "g" || kind == "o") {
            std::string name;
            if (line >> name) {
                group = name;
            }
        } else if (kind == "f") {
            std::vector<Vertex> face;
            std::string token;
            while (line >> token) {
                face.push_back(parseCorner(token));
            }
            groups[group].push_back(faces.size());
            faces.push_back(std::move(face));
        }
    }

    const bool hasNormals = !normals.empty();
    const bool hasUvs = !uvs.empty();
    rg::MeshBuilder builder;
    for (const glm::vec3& p : points) {
        builder.addPoint(p);
    }
    std::vector<glm::vec3> cornerNormals;
    std::vector<glm::vec2> cornerUvs;
    std::vector<std::uint32_t> indices;
    for (const std::vector<Vertex>& face : faces) {
        indices.clear();
        for (const Vertex& v : face) {
            if (v.pointIdx >= points.size() || (hasUvs && v.uvIdx >= uvs.size()) ||
                (hasNormals && v.normalIdx >= normals.size())) {
                throw HModelException("model geometry index out of range");
            }
            indices.push_back(v.pointIdx);
            if (hasNormals) {
                cornerNormals.push_back(normals[v.normalIdx]);
            }
            if (hasUvs) {
                cornerUvs.push_back(uvs[v.uvIdx]);
            }
        }
        builder.addFace(indices);
    }
    if (hasNormals) {
        builder.setNormalsAttribute(rg::VERTEX_BASED, cornerNormals);
    }
    if (hasUvs) {
        builder.setUvsAttribute(rg::VERTEX_BASED, cornerUvs);
    }

    HModelGeo result;
    result.geo.addMesh(builder.mesh());
    buildMeshMasks(groups, faces.size(), result.masks);
    if (hasUvs) {
        result.uvSetNames.push_back("default uv");
    }
    return result;
}

}  // namespace mw::geo

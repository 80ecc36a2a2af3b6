/*
 * Parses Wavefront OBJ text into an HModelGeo in two passes. The first pass splits the text into
 * lines and tokens and collects points, normals, UVs and faces of parsed corners. It also records,
 * under the current group name, the index of each face the group receives. The second pass
 * range-checks every corner and feeds the points, the faces and per-corner normals and UVs to an
 * rg::MeshBuilder. Groups become MeshMasks through buildMeshMasks. One UV set name is recorded
 * when UVs exist.
 */
#include <boost/lexical_cast.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>

#include "face_core/geo/readers.h"
#include "face_core/model/h_model_exception.h"
#include "utils/blocking_file.h"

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
std::uint32_t parseIndex(std::string_view field) {
    // For example "7" becomes 6 and "0" wraps to 4294967295. An empty field, as in "/2", makes
    // lexical_cast throw boost::bad_lexical_cast.
    return boost::lexical_cast<std::uint32_t>(field.data(), field.size()) - 1u;
}

Vertex parseCorner(std::string_view token) {
    Vertex vertex;
    // Accepted forms are "p", "p/t", "p//n" and "p/t/n"; an empty UV or normal field leaves that
    // index at 0.
    const std::size_t firstSlash = token.find('/');
    vertex.pointIdx = parseIndex(token.substr(0, firstSlash));
    if (firstSlash == std::string_view::npos) {
        return vertex;
    }
    const std::size_t secondSlash = token.find('/', firstSlash + 1);
    // When there is no second slash, the length wraps to a huge count, which substr clamps to the
    // rest of the token; "1/2" gives uv = "2".
    const std::string_view uv = token.substr(firstSlash + 1, secondSlash - firstSlash - 1);
    if (!uv.empty()) {
        vertex.uvIdx = parseIndex(uv);
    }
    if (secondSlash != std::string_view::npos) {
        const std::string_view normal = token.substr(secondSlash + 1);
        if (!normal.empty()) {
            vertex.normalIdx = parseIndex(normal);
        }
    }
    return vertex;
}

// Whitespace-separated tokens of one line, in place. Carriage returns of files written on Windows
// count as whitespace.
class Tokens {
public:
    explicit Tokens(std::string_view line) : m_rest(line) {}

    // Skips leading blanks, takes the following run of non-blanks and drops both from m_rest. It
    // returns false at the end of the line, with token empty.
    bool next(std::string_view& token) {
        std::size_t begin = 0;
        while (begin < m_rest.size() && isBlank(m_rest[begin])) {
            ++begin;
        }
        std::size_t end = begin;
        while (end < m_rest.size() && !isBlank(m_rest[end])) {
            ++end;
        }
        token = m_rest.substr(begin, end - begin);
        m_rest.remove_prefix(end);
        return !token.empty();
    }

private:
    // Newline is not listed because the text is already split at '\n' before tokenising.
    static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

    std::string_view m_rest;
};

[[noreturn]] void fail(std::size_t lineNumber, const std::string& what) {
    throw HModelException("model geometry line " + std::to_string(lineNumber) + ": " + what);
}

// A coordinate: the whole token a finite number. from_chars reads the same digits whatever the
// process's locale, which the host may have set to a decimal comma.
float parseCoordinate(std::string_view token, std::size_t lineNumber) {
    std::string_view digits = token;
    // A single leading plus is stripped because from_chars does not accept one. A lone "+", "+-1"
    // and "++1" keep it and fail below.
    if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-' && digits[1] != '+') {
        digits.remove_prefix(1);
    }
    const char* const first = digits.data();
    const char* const last = first + digits.size();
    float value = 0.0f;
    std::from_chars_result read = std::from_chars(first, last, value);
    if (read.ec == std::errc::result_out_of_range) {
        // Too small for a float (it becomes 0 or a denormal) or too large (it becomes infinite).
        double wide = 0.0;
        // A value out of range even for a double, such as "1e400", keeps the error code and is
        // rejected below.
        read = std::from_chars(first, last, wide);
        value = static_cast<float>(wide);
    }
    // The ptr != last test rejects trailing text, as in "1.5x".
    if (read.ec != std::errc() || read.ptr != last || !std::isfinite(value)) {
        constexpr std::size_t SHOWN = 32;  // a line of binary junk must not become the message
        const std::string shown =
            token.size() > SHOWN ? std::string(token.substr(0, SHOWN)) + "..." : std::string(token);
        fail(lineNumber, "\"" + shown + "\" is not a finite number");
    }
    return value;
}

// Missing values read as 0 and values after the vector's own are ignored.
template <typename Vec>
Vec readVector(Tokens& tokens, std::size_t lineNumber) {
    // A missing value stays 0, so "vt 0.5" gives (0.5, 0).
    Vec v(0.0f);
    std::string_view token;
    for (int c = 0; c < Vec::length() && tokens.next(token); ++c) {
        v[c] = parseCoordinate(token, lineNumber);
    }
    return v;
}

}  // namespace

HModelGeo readObj(const std::string& path) {
    std::ifstream file = utils::openInput(path, std::ios::binary);
    if (!file) {
        throw HModelException("failed to read model geometry");
    }
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<glm::vec3> points;
    std::vector<glm::vec3> normals;
    std::vector<glm::vec2> uvs;
    std::vector<std::vector<Vertex>> faces;
    std::map<std::string, std::vector<std::size_t>> groups;
    std::string group;

    std::size_t lineNumber = 0;
    // Lines are split by hand at '\n'. A last line without a newline is still read, and at = end +
    // 1 then passes the text end, which stops the loop.
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        Tokens tokens(std::string_view(text).substr(at, end - at));
        at = end + 1;
        ++lineNumber;
        std::string_view kind;
        if (!tokens.next(kind)) {
            continue;
        }
        if (kind == "v") {
            points.push_back(readVector<glm::vec3>(tokens, lineNumber));
        } else if (kind == "vn") {
            normals.push_back(readVector<glm::vec3>(tokens, lineNumber));
        } else if (kind == "vt") {
            uvs.push_back(readVector<glm::vec2>(tokens, lineNumber));
        } else if (kind == "g" || kind == "o") {
            std::string_view name;
            if (tokens.next(name)) {
                group = name;
            }
        } else if (kind == "f") {
            std::vector<Vertex> face;
            std::string_view token;
            while (tokens.next(token)) {
                face.push_back(parseCorner(token));
            }
            if (face.size() < 3) {
                fail(lineNumber, "a face needs at least 3 corners");
            }
            // The face is filed under the group that is current at this line; its index is its
            // position in faces.
            groups[group].push_back(faces.size());
            faces.push_back(std::move(face));
        }
    }

    // Normal and UV indices are checked and used only when the file has such lines; otherwise the
    // corners' uv and normal indices are ignored.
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
            // Unlike the parse errors above, this message carries no line number.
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
    // The map is ordered by name, so the masks come out in ascending byte order. A group exists
    // only once a face arrives, so every mask has at least one face.
    buildMeshMasks(groups, faces.size(), result.masks);
    if (hasUvs) {
        result.uvSetNames.push_back("default uv");
    }
    return result;
}

}  // namespace mw::geo

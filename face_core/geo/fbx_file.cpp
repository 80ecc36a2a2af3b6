/*
 * Parses a binary FBX file held in memory into a tree of named nodes, then extracts the first
 * mesh's control points, polygon-vertex list, normals and UV channels. Reader checks the header
 * and version, then walks node records recursively, bounding every offset by the enclosing record.
 * Properties keep only their type and payload position; values are decoded on request, and
 * compressed arrays are inflated with zlib. findFirstMeshGeometry picks the geometry connected to
 * the first mesh model, and perPolygonVertex expands each layer element to one value per
 * polygon-vertex entry. Malformed input throws ParseError.
 */
#include "face_core/geo/fbx_file.h"

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

namespace mw::geo::fbx {

namespace {

// Depth limit for nested records: a deeper file fails with ParseError instead of recursing
// further.
constexpr int MAX_NESTING = 64;

struct Property {
    char type = 0;
    std::size_t offset = 0;  // of the payload (array data, string bytes or scalar)
    std::size_t size = 0;    // payload bytes in the file
    // Used by array properties only: the element count, and encoding 0 for raw or 1 for deflate.
    // Both stay zero for scalars and strings.
    std::uint32_t arrayLength = 0;
    std::uint32_t encoding = 0;
};

struct Node {
    std::string name;
    std::vector<Property> properties;
    std::vector<Node> children;

    // Returns the first child with that name, or null; later children with the same name are never
    // returned.
    const Node* child(const std::string& childName) const {
        for (const Node& c : children) {
            if (c.name == childName) {
                return &c;
            }
        }
        return nullptr;
    }
};

class Reader {
public:
    // Holds a reference, not a copy, so bytes must outlive the Reader and every Property read
    // through it.
    explicit Reader(const std::string& bytes) : m_bytes(bytes) {}

    std::vector<Node> parseDocument() {
        if (m_bytes.size() < BINARY_HEADER_SIZE ||
            std::memcmp(m_bytes.data(), BINARY_MAGIC, sizeof(BINARY_MAGIC)) != 0) {
            throw ParseError("not a binary FBX file");
        }
        // The version is the u32 at byte 23; only 7000 to 7999 are accepted.
        m_version = readU32(23);
        if (m_version < 7000 || m_version >= 8000) {
            throw ParseError("unsupported FBX version " + std::to_string(m_version));
        }
        // From this version on, record offsets are 8 bytes and headers 25 bytes, instead of 4 and
        // 13.
        m_wide = m_version >= FIRST_WIDE_RECORD_VERSION;
        std::vector<Node> nodes;
        std::size_t offset = BINARY_HEADER_SIZE;
        // The top-level list ends with a null record; the footer after it is not needed.
        while (offset + recordHeaderSize() <= m_bytes.size()) {
            std::optional<Node> node = parseNode(offset, m_bytes.size(), 0);
            if (!node) {
                break;
            }
            nodes.push_back(std::move(*node));
        }
        return nodes;
    }

    template <typename T>
    T scalar(const Property& p) const {
        // Each case reads as many bytes as parseProperty allotted to that type; readPod still
        // checks the end of the buffer.
        switch (p.type) {
            case 'Y':
                return static_cast<T>(readPod<std::int16_t>(p.offset));
            case 'C':
            case 'c':
                return static_cast<T>(readPod<std::uint8_t>(p.offset));
            case 'I':
                return static_cast<T>(readPod<std::int32_t>(p.offset));
            case 'F':
                return static_cast<T>(readPod<float>(p.offset));
            case 'D':
                return static_cast<T>(readPod<double>(p.offset));
            case 'L':
                return static_cast<T>(readPod<std::int64_t>(p.offset));
            default:
                throw ParseError(std::string("property of type '") + p.type + "' is not a number");
        }
    }

    std::string string(const Property& p) const {
        if (p.type != 'S' && p.type != 'R') {
            throw ParseError("property is not a string");
        }
        return m_bytes.substr(p.offset, p.size);
    }

    // An array property converted to T; integer and floating arrays convert into each other.
    template <typename T>
    std::vector<T> array(const Property& p) const {
        std::size_t elementSize = 0;
        switch (p.type) {
            case 'b':
                elementSize = 1;
                break;
            case 'i':
            case 'f':
                elementSize = 4;
                break;
            case 'l':
            case 'd':
                elementSize = 8;
                break;
            default:
                throw ParseError(std::string("property of type '") + p.type + "' is not an array");
        }
        const std::size_t rawSize = static_cast<std::size_t>(p.arrayLength) * elementSize;
        std::string raw;
        if (p.encoding == 0) {
            // A raw array whose element count needs more bytes than it stores is rejected before
            // any copy.
            if (rawSize > p.size) {
                throw ParseError("array longer than its data");
            }
            raw = m_bytes.substr(p.offset, rawSize);
        } else if (p.encoding == 1) {
            // deflate cannot expand data by more than about 1032 times: a larger claim is corrupt and
            // must not become a huge allocation.
            if (rawSize > p.size * 1100 + 1024) {
                throw ParseError("compressed array claims too many elements");
            }
            raw.assign(rawSize, '\0');
            uLongf destLength = static_cast<uLongf>(rawSize);
            const int result =
                uncompress(reinterpret_cast<Bytef*>(raw.data()), &destLength,
                           reinterpret_cast<const Bytef*>(m_bytes.data() + p.offset), static_cast<uLong>(p.size));
            // The output must fill exactly the declared length, so a short stream is an error too.
            if (result != Z_OK || destLength != rawSize) {
                throw ParseError("failed to decompress an array");
            }
        } else {
            throw ParseError("unknown array encoding " + std::to_string(p.encoding));
        }
        std::vector<T> values(p.arrayLength);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const char* at = raw.data() + i * elementSize;
            switch (p.type) {
                case 'b':
                    // Bytes pass through uint8_t, so values above 127 do not turn negative.
                    values[i] = static_cast<T>(static_cast<std::uint8_t>(*at));
                    break;
                case 'i':
                    values[i] = static_cast<T>(load<std::int32_t>(at));
                    break;
                case 'f':
                    values[i] = static_cast<T>(load<float>(at));
                    break;
                case 'l':
                    values[i] = static_cast<T>(load<std::int64_t>(at));
                    break;
                case 'd':
                    values[i] = static_cast<T>(load<double>(at));
                    break;
            }
        }
        return values;
    }

private:
    template <typename T>
    static T load(const char* at) {
        T value;
        std::memcpy(&value, at, sizeof(T));
        return value;
    }

    template <typename T>
    T readPod(std::size_t offset) const {
        // Compares the remaining length instead of computing offset + sizeof(T), which could wrap.
        if (offset > m_bytes.size() || m_bytes.size() - offset < sizeof(T)) {
            throw ParseError("unexpected end of file");
        }
        return load<T>(m_bytes.data() + offset);
    }

    std::uint32_t readU32(std::size_t offset) const { return readPod<std::uint32_t>(offset); }
    std::uint64_t readOffset(std::size_t offset) const {
        return m_wide ? readPod<std::uint64_t>(offset) : readPod<std::uint32_t>(offset);
    }
    // Three offsets plus a one-byte name length: 3 * 8 + 1 = 25 wide, or 3 * 4 + 1 = 13 narrow.
    std::size_t recordHeaderSize() const { return m_wide ? 25 : 13; }

    // The node at offset, or nothing for a null record; offset moves behind it. end bounds the
    // enclosing list.
    std::optional<Node> parseNode(std::size_t& offset, std::size_t end, int depth) {
        if (depth > MAX_NESTING) {
            throw ParseError("nodes nested too deeply");
        }
        const std::size_t width = m_wide ? 8 : 4;
        // The header must fit before any field is read; end is the parent record's end or the file
        // size.
        if (offset + recordHeaderSize() > end) {
            throw ParseError("unexpected end of node list");
        }
        const std::uint64_t endOffset = readOffset(offset);
        const std::uint64_t propertiesCount = readOffset(offset + width);
        const std::uint64_t propertiesLength = readOffset(offset + 2 * width);
        const std::size_t nameLength = readPod<std::uint8_t>(offset + 3 * width);
        // An end offset of zero marks the null record that closes a list; only its header is
        // skipped.
        if (endOffset == 0) {
            offset += recordHeaderSize();
            return std::nullopt;
        }
        const std::size_t nameStart = offset + recordHeaderSize();
        const std::size_t propertiesStart = nameStart + nameLength;
        // The checks short-circuit in order, so each subtraction runs only once the operands are
        // known to be ordered and cannot wrap. A property takes at least one byte, so more
        // properties than bytes is impossible.
        if (endOffset > end || endOffset <= offset || propertiesStart > endOffset ||
            propertiesLength > endOffset - propertiesStart || propertiesCount > propertiesLength) {
            throw ParseError("node record out of bounds");
        }
        Node node;
        node.name = m_bytes.substr(nameStart, nameLength);
        const std::size_t propertiesEnd = propertiesStart + static_cast<std::size_t>(propertiesLength);
        std::size_t at = propertiesStart;
        for (std::uint64_t i = 0; i < propertiesCount; ++i) {
            // at moves past each property in turn; parseProperty throws if one would run past
            // propertiesEnd.
            node.properties.push_back(parseProperty(at, propertiesEnd));
        }
        std::size_t childOffset = propertiesEnd;
        const std::size_t nodeEnd = static_cast<std::size_t>(endOffset);
        // Children fill the rest of the record, and a null child record ends them early.
        while (childOffset < nodeEnd) {
            std::optional<Node> child = parseNode(childOffset, nodeEnd, depth + 1);
            if (!child) {
                break;
            }
            node.children.push_back(std::move(*child));
        }
        // Jumps to the declared end even when the children stopped early, so any bytes after a
        // null child record are skipped.
        offset = nodeEnd;
        return node;
    }

    Property parseProperty(std::size_t& at, std::size_t end) {
        if (at >= end) {
            throw ParseError("property list out of bounds");
        }
        Property p;
        // The one-byte type code picks the payload layout. Scalars have a fixed size; arrays carry
        // a 12-byte header of length, encoding and stored size; strings carry a 4-byte length.
        p.type = m_bytes[at];
        ++at;
        std::size_t size = 0;
        switch (p.type) {
            case 'Y':
                size = 2;
                break;
            case 'C':
            case 'c':  // a single char as some writers store it; the same byte as 'C'
                size = 1;
                break;
            case 'I':
            case 'F':
                size = 4;
                break;
            case 'D':
            case 'L':
                size = 8;
                break;
            case 'f':
            case 'd':
            case 'l':
            case 'i':
            case 'b':
                // After the type byte at is at most end, so end - at cannot wrap.
                if (end - at < 12) {
                    throw ParseError("property list out of bounds");
                }
                p.arrayLength = readU32(at);
                p.encoding = readU32(at + 4);
                size = readU32(at + 8);
                at += 12;
                break;
            case 'S':
            case 'R':
                if (end - at < 4) {
                    throw ParseError("property list out of bounds");
                }
                size = readU32(at);
                at += 4;
                break;
            default:
                throw ParseError(std::string("unknown property type '") + p.type + "'");
        }
        // Covers the scalar sizes too, so every later read at p.offset stays inside the enclosing
        // list.
        if (size > end - at) {
            throw ParseError("property list out of bounds");
        }
        p.offset = at;
        p.size = size;
        at += size;
        return p;
    }

    const std::string& m_bytes;
    std::uint32_t m_version = 0;
    bool m_wide = false;
};

// True only for an array property with no elements; scalars and strings give false.
bool isEmptyArray(const Property& p) {
    const bool array = p.type == 'f' || p.type == 'd' || p.type == 'l' || p.type == 'i' || p.type == 'b';
    return array && p.arrayLength == 0;
}

// How a layer element's values map to the polygon-vertex list.
template <typename T>
std::vector<T> perPolygonVertex(const Reader& reader, const Node& layer, const std::string& valuesName,
                                const std::string& indexName, const std::vector<std::int32_t>& polygonVertices,
                                std::size_t controlPointsCount) {
    // Components per value: 3 for dvec3 normals and 2 for dvec2 UVs.
    constexpr int N = T::length();
    const Node* valuesNode = layer.child(valuesName);
    if (!valuesNode || valuesNode->properties.empty()) {
        throw ParseError(layer.name + " has no " + valuesName);
    }
    const std::vector<double> flat = reader.array<double>(valuesNode->properties.front());
    // Trailing numbers that do not fill a whole value are ignored.
    const std::size_t valuesCount = flat.size() / N;

    // These defaults apply when the layer lacks the mapping or reference node.
    std::string mapping = "ByPolygonVertex";
    std::string reference = "Direct";
    if (const Node* m = layer.child("MappingInformationType"); m && !m->properties.empty()) {
        mapping = reader.string(m->properties.front());
    }
    if (const Node* r = layer.child("ReferenceInformationType"); r && !r->properties.empty()) {
        reference = reader.string(r->properties.front());
    }
    std::vector<std::int64_t> indices;
    const bool indexed = reference == "IndexToDirect" || reference == "Index";
    if (indexed) {
        const Node* indexNode = layer.child(indexName);
        if (!indexNode || indexNode->properties.empty()) {
            throw ParseError(layer.name + " has no " + indexName);
        }
        indices = reader.array<std::int64_t>(indexNode->properties.front());
    } else if (reference != "Direct") {
        throw ParseError("unsupported reference type " + reference + " in " + layer.name);
    }

    // A corner skipped below keeps the zero vector.
    std::vector<T> result(polygonVertices.size(), T(0.0));
    std::size_t polygon = 0;
    for (std::size_t i = 0; i < polygonVertices.size(); ++i) {
        const std::int32_t entry = polygonVertices[i];
        std::size_t element = 0;
        if (mapping == "ByPolygonVertex") {
            element = i;
        } else if (mapping == "ByVertice" || mapping == "ByVertex" || mapping == "ByControlPoint") {
            // A negative entry is the complement of the polygon's last control point: -3 stands
            // for point 2.
            element = static_cast<std::size_t>(entry < 0 ? ~entry : entry);
            if (element >= controlPointsCount) {
                throw ParseError("polygon vertex index out of range");
            }
        } else if (mapping == "ByPolygon") {
            element = polygon;
        } else if (mapping == "AllSame") {
            element = 0;
        } else {
            throw ParseError("unsupported mapping type " + mapping + " in " + layer.name);
        }
        // The polygon counter advances after the closing corner, so under ByPolygon every corner
        // of polygon k reads element k.
        if (entry < 0) {
            ++polygon;
        }
        std::int64_t valueIndex = static_cast<std::int64_t>(element);
        if (indexed) {
            if (element >= indices.size()) {
                throw ParseError(indexName + " shorter than its mapping needs");
            }
            valueIndex = indices[element];
            if (valueIndex < 0) {
                continue;  // no value for this corner
            }
        }
        // valueIndex is non-negative here, so the unsigned comparison is exact.
        if (static_cast<std::uint64_t>(valueIndex) >= valuesCount) {
            throw ParseError(valuesName + " index out of range");
        }
        for (int c = 0; c < N; ++c) {
            result[i][c] = flat[static_cast<std::size_t>(valueIndex) * N + c];
        }
    }
    return result;
}

const Node* findFirstMeshGeometry(const Reader& reader, const std::vector<Node>& document) {
    const Node* objects = nullptr;
    const Node* connections = nullptr;
    for (const Node& n : document) {
        // Only the first Objects node and the first Connections node are used.
        if (n.name == "Objects" && !objects) {
            objects = &n;
        } else if (n.name == "Connections" && !connections) {
            connections = &n;
        }
    }
    if (!objects) {
        throw ParseError("no objects in the file");
    }
    // A mesh object is a node of the given name with at least three properties: an int64 id first
    // and the string "Mesh" third.
    auto isMeshObject = [&](const Node& n, const char* name) {
        return n.name == name && n.properties.size() >= 3 && n.properties[2].type == 'S' &&
               reader.string(n.properties[2]) == "Mesh" && n.properties[0].type == 'L';
    };
    const Node* firstGeometry = nullptr;
    for (const Node& n : objects->children) {
        if (isMeshObject(n, "Geometry")) {
            // Fallback: the first mesh geometry in file order, returned when the model search
            // finds none.
            firstGeometry = &n;
            break;
        }
    }
    // The first mesh model decides; its geometry is found through the object connections.
    for (const Node& model : objects->children) {
        if (!isMeshObject(model, "Model") || !connections) {
            continue;
        }
        const auto modelId = reader.scalar<std::int64_t>(model.properties[0]);
        // A C connection links a child id (property 1) to a parent id (property 2); only links
        // whose parent is this model are followed.
        for (const Node& c : connections->children) {
            if (c.name != "C" || c.properties.size() < 3 || c.properties[1].type != 'L' ||
                c.properties[2].type != 'L' || reader.scalar<std::int64_t>(c.properties[2]) != modelId) {
                continue;
            }
            const auto childId = reader.scalar<std::int64_t>(c.properties[1]);
            for (const Node& g : objects->children) {
                if (isMeshObject(g, "Geometry") && reader.scalar<std::int64_t>(g.properties[0]) == childId) {
                    return &g;
                }
            }
        }
        // Only the first mesh model is tried; if its connections reach no geometry, the fallback
        // is returned.
        break;
    }
    return firstGeometry;
}

}  // namespace

MeshGeometry readFirstMesh(const std::string& bytes) {
    Reader reader(bytes);
    // document owns the nodes that geometry points into, so it must stay alive while the mesh is
    // filled.
    const std::vector<Node> document = reader.parseDocument();
    const Node* geometry = findFirstMeshGeometry(reader, document);
    if (!geometry) {
        throw ParseError("no mesh geometry in the file");
    }
    MeshGeometry mesh;
    if (const Node* vertices = geometry->child("Vertices"); vertices && !vertices->properties.empty()) {
        const std::vector<double> flat = reader.array<double>(vertices->properties.front());
        // Three doubles per point; a trailing partial triple is dropped.
        mesh.controlPoints.resize(flat.size() / 3);
        for (std::size_t i = 0; i < mesh.controlPoints.size(); ++i) {
            mesh.controlPoints[i] = glm::dvec3(flat[3 * i], flat[3 * i + 1], flat[3 * i + 2]);
            // A single non-finite coordinate aborts the whole read.
            if (!std::isfinite(flat[3 * i]) || !std::isfinite(flat[3 * i + 1]) || !std::isfinite(flat[3 * i + 2])) {
                throw ParseError("control point " + std::to_string(i) + " is not finite");
            }
        }
    }
    if (const Node* indices = geometry->child("PolygonVertexIndex"); indices && !indices->properties.empty()) {
        mesh.polygonVertexIndex = reader.array<std::int32_t>(indices->properties.front());
    }
    for (const std::int32_t entry : mesh.polygonVertexIndex) {
        // Widened before ~ so that every int32 entry decodes to its point index.
        const std::int64_t point = entry < 0 ? ~static_cast<std::int64_t>(entry) : entry;
        if (static_cast<std::uint64_t>(point) >= mesh.controlPoints.size()) {
            throw ParseError("polygon vertex index out of range");
        }
    }
    // The last entry must be negative to close the final polygon; an empty list passes.
    if (!mesh.polygonVertexIndex.empty() && mesh.polygonVertexIndex.back() >= 0) {
        throw ParseError("the last polygon is not closed");
    }

    bool normalsRead = false;
    std::size_t uvLayersSeen = 0;
    for (const Node& layer : geometry->children) {
        // Only the first normal layer is read; any later ones are ignored.
        if (layer.name == "LayerElementNormal" && !normalsRead) {
            mesh.normals = perPolygonVertex<glm::dvec3>(reader, layer, "Normals", "NormalsIndex",
                                                        mesh.polygonVertexIndex, mesh.controlPoints.size());
            normalsRead = true;
        } else if (layer.name == "LayerElementUV") {
            // The channel is the layer's leading int property if it has one, else the number of UV
            // layers seen so far.
            std::size_t channel = uvLayersSeen;
            if (!layer.properties.empty() && layer.properties.front().type == 'I') {
                const auto index = reader.scalar<std::int64_t>(layer.properties.front());
                // A negative index becomes MAX_UV_CHANNELS, which the check below then skips.
                channel = index < 0 ? MAX_UV_CHANNELS : static_cast<std::size_t>(index);
            }
            ++uvLayersSeen;
            // Channels out of range or already filled are skipped, so the first usable layer for
            // each channel wins.
            if (channel >= MAX_UV_CHANNELS || mesh.hasUvChannel[channel]) {
                continue;
            }
            // Some writers leave a layer without its values: that layer has no UVs.
            const Node* values = layer.child("UV");
            if (!values || values->properties.empty() || isEmptyArray(values->properties.front())) {
                continue;
            }
            mesh.uvs[channel] = perPolygonVertex<glm::dvec2>(reader, layer, "UV", "UVIndex", mesh.polygonVertexIndex,
                                                             mesh.controlPoints.size());
            mesh.hasUvChannel[channel] = true;
        }
    }
    return mesh;
}

}  // namespace mw::geo::fbx

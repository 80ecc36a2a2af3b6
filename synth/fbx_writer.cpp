/*
 * Turns one mesh (control points, polygons, optional normals and UV channels) into binary FBX
 * bytes, and writes them to a file. FbxEncoder builds the node tree in one growing string.
 * beginNode leaves three zeroed offset slots, properties are appended after the name, child()
 * marks the open parent as having children, and endNode pops the record and fills its slots.
 * fbxBytes calls it in a fixed order: a header extension, then Objects holding one Geometry and
 * one Model, then Connections joining them.
 */
#include "synth/fbx_writer.h"

#include <zlib.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace synth {

namespace {

// Builds node records into one byte string; a record's end offset is patched when it closes.
class FbxEncoder {
public:
    // sizeof includes the terminating zero, so the magic takes 21 bytes. Then come 0x1a and 0, and
    // the version as a uint32 in the host's byte order.
    explicit FbxEncoder(const FbxWriteOptions& options) : m_options(options) {
        const char magic[] = "Kaydara FBX Binary  ";
        m_bytes.append(magic, sizeof(magic));  // with its terminating zero
        m_bytes.push_back('\x1a');
        m_bytes.push_back('\0');
        put<std::uint32_t>(options.version);
    }

    // Records where the end-offset slot begins so endNode can fill it. The name's length is stored
    // in a single byte.
    void beginNode(const std::string& name) {
        Open open;
        open.start = m_bytes.size();
        putOffset(0);  // end offset
        putOffset(0);  // property count
        putOffset(0);  // property list length
        m_bytes.push_back(static_cast<char>(name.size()));
        m_bytes.append(name);
        open.propertiesStart = m_bytes.size();
        m_open.push_back(open);
    }

    // Must pair with the latest unclosed beginNode. A record that has children closes them with a
    // null record before its end offset is taken, so the end offset counts that null record.
    void endNode() {
        Open open = m_open.back();
        m_open.pop_back();
        if (open.hasChildren) {
            nullRecord();
        }
        patchOffset(open.start, m_bytes.size());
        patchOffset(open.start + width(), open.properties);
        patchOffset(open.start + 2 * width(), open.propertiesLength);
    }

    // Properties go right after beginNode, children after them.
    void propertyI(std::int32_t v) { scalar('I', v); }
    void propertyL(std::int64_t v) { scalar('L', v); }
    void propertyChar(char type, char v) { scalar(type, v); }
    void propertyS(const std::string& s) {
        m_bytes.push_back('S');
        put<std::uint32_t>(static_cast<std::uint32_t>(s.size()));
        m_bytes.append(s);
        finishProperty();
    }
    void propertyArrayD(const std::vector<double>& values) { array('d', values); }
    void propertyArrayI(const std::vector<std::int32_t>& values) { array('i', values); }

    // Call before each nested beginNode, once the parent's properties are done. The first call
    // fixes the parent's property length so that child bytes are not counted in it. With no open
    // node, as for top-level records, it does nothing.
    void child() {
        if (!m_open.empty()) {
            Open& parent = m_open.back();
            if (!parent.hasChildren) {
                parent.hasChildren = true;
                parent.propertiesLength = m_bytes.size() - parent.propertiesStart;
            }
        }
    }

    // The null record here ends the top-level list. The string is moved out, so the encoder holds
    // no bytes afterwards.
    std::string finish() {
        nullRecord();
        // A footer as writers put it; readers of the node tree stop at the null record.
        m_bytes.append(16, '\0');
        put<std::uint32_t>(m_options.version);
        m_bytes.append(120, '\0');
        return std::move(m_bytes);
    }

private:
    struct Open {
        // Byte offset of this record's end-offset slot. The count and length slots follow it at
        // one and two widths.
        std::size_t start = 0;
        // First byte after the name, where property bytes begin.
        std::size_t propertiesStart = 0;
        std::uint64_t properties = 0;
        std::uint64_t propertiesLength = 0;
        bool hasChildren = false;
    };

    // Versions 7500 and above use 64-bit offsets. For example, at 7400 a null record is 3*4+1 = 13
    // bytes, and at 7500 it is 25 bytes.
    std::size_t width() const { return m_options.version >= 7500 ? 8 : 4; }

    template <typename T>
    void put(T value) {
        char raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof(T));
        m_bytes.append(raw, sizeof(T));
    }

    void putOffset(std::uint64_t value) {
        if (width() == 8) {
            put<std::uint64_t>(value);
        } else {
            put<std::uint32_t>(static_cast<std::uint32_t>(value));
        }
    }

    // Overwrites a slot in place, so the value must fit the width: at 4 bytes a value is narrowed
    // to 32 bits.
    void patchOffset(std::size_t at, std::uint64_t value) {
        if (width() == 8) {
            std::memcpy(&m_bytes[at], &value, 8);
        } else {
            const auto narrow = static_cast<std::uint32_t>(value);
            std::memcpy(&m_bytes[at], &narrow, 4);
        }
    }

    void nullRecord() { m_bytes.append(3 * width() + 1, '\0'); }

    // The length is taken from the byte count so far, so it stays right for properties of any
    // size.
    void finishProperty() {
        Open& open = m_open.back();
        ++open.properties;
        open.propertiesLength = m_bytes.size() - open.propertiesStart;
    }

    template <typename T>
    void scalar(char type, T value) {
        m_bytes.push_back(type);
        put<T>(value);
        finishProperty();
    }

    // Layout: type code, element count, encoding (1 means zlib, 0 raw), payload byte length, then
    // the payload. For example, 3 doubles give 24 raw bytes. compressBound sizes the buffer, then
    // it is cut to the length compress reports.
    template <typename T>
    void array(char type, const std::vector<T>& values) {
        m_bytes.push_back(type);
        put<std::uint32_t>(static_cast<std::uint32_t>(values.size()));
        std::string raw(values.size() * sizeof(T), '\0');
        if (!values.empty()) {
            std::memcpy(raw.data(), values.data(), raw.size());
        }
        if (m_options.compressArrays) {
            uLongf length = compressBound(static_cast<uLong>(raw.size()));
            std::string packed(length, '\0');
            if (compress(reinterpret_cast<Bytef*>(packed.data()), &length, reinterpret_cast<const Bytef*>(raw.data()),
                         static_cast<uLong>(raw.size())) != Z_OK) {
                throw std::runtime_error("failed to compress an FBX array");
            }
            packed.resize(length);
            put<std::uint32_t>(1);
            put<std::uint32_t>(static_cast<std::uint32_t>(packed.size()));
            m_bytes.append(packed);
        } else {
            put<std::uint32_t>(0);
            put<std::uint32_t>(static_cast<std::uint32_t>(raw.size()));
            m_bytes.append(raw);
        }
        finishProperty();
    }

    FbxWriteOptions m_options;
    std::string m_bytes;
    std::vector<Open> m_open;
};

// Each helper adds one child record that holds a single property.
void stringChild(FbxEncoder& e, const std::string& name, const std::string& value) {
    e.child();
    e.beginNode(name);
    e.propertyS(value);
    e.endNode();
}

void intChild(FbxEncoder& e, const std::string& name, std::int32_t value) {
    e.child();
    e.beginNode(name);
    e.propertyI(value);
    e.endNode();
}

// Writes glm vector components one after another: two vec3 values give six doubles.
template <typename Vec>
std::vector<double> flatten(const std::vector<Vec>& values) {
    std::vector<double> flat;
    flat.reserve(values.size() * Vec::length());
    for (const Vec& v : values) {
        for (int c = 0; c < Vec::length(); ++c) {
            flat.push_back(v[c]);
        }
    }
    return flat;
}

}  // namespace

std::string fbxBytes(const FbxMeshData& mesh, const FbxWriteOptions& options) {
    // Fixed object IDs; the Connections below refer to them.
    constexpr std::int64_t GEOMETRY_ID = 1001;
    constexpr std::int64_t MODEL_ID = 2001;
    FbxEncoder e(options);

    e.beginNode("FBXHeaderExtension");
    intChild(e, "FBXVersion", static_cast<std::int32_t>(options.version));
    e.endNode();

    e.beginNode("Objects");
    e.child();
    e.beginNode("Geometry");
    e.propertyL(GEOMETRY_ID);
    // The name is the object name, a zero byte, a 0x01 byte, then the class name.
    e.propertyS(std::string("Geometry::head") + '\0' + '\1' + "Geometry");
    e.propertyS("Mesh");
    e.child();
    e.beginNode("Vertices");
    e.propertyArrayD(flatten(mesh.controlPoints));
    e.endNode();
    // The last corner of each polygon is stored as its bitwise complement, marking where the
    // polygon ends. For example, triangle 0,1,2 is written as 0,1,-3.
    std::vector<std::int32_t> polygonVertices;
    for (const std::vector<std::uint32_t>& polygon : mesh.polygons) {
        for (std::size_t k = 0; k < polygon.size(); ++k) {
            const auto index = static_cast<std::int32_t>(polygon[k]);
            polygonVertices.push_back(k + 1 == polygon.size() ? ~index : index);
        }
    }
    e.child();
    e.beginNode("PolygonVertexIndex");
    e.propertyArrayI(polygonVertices);
    e.endNode();
    if (!mesh.normals.empty() || !mesh.pointNormals.empty()) {
        // When both kinds are present, per-corner normals are used and per-point ones are ignored.
        const bool perCorner = !mesh.normals.empty();
        e.child();
        e.beginNode("LayerElementNormal");
        e.propertyI(0);
        intChild(e, "Version", 101);
        stringChild(e, "Name", "");
        stringChild(e, "MappingInformationType", perCorner ? "ByPolygonVertex" : "ByVertice");
        stringChild(e, "ReferenceInformationType", "Direct");
        e.child();
        e.beginNode("Normals");
        e.propertyArrayD(flatten(perCorner ? mesh.normals : mesh.pointNormals));
        e.endNode();
        e.endNode();
    }
    // Each UV channel becomes its own layer element, numbered and named after its channel. An
    // empty channel still gets its header children but has no UV or UVIndex.
    for (const auto& [channel, uvs] : mesh.uvChannels) {
        e.child();
        e.beginNode("LayerElementUV");
        e.propertyI(channel);
        intChild(e, "Version", 101);
        stringChild(e, "Name", "map" + std::to_string(channel));
        stringChild(e, "MappingInformationType", "ByPolygonVertex");
        stringChild(e, "ReferenceInformationType", options.indexedUvs ? "IndexToDirect" : "Direct");
        if (uvs.empty()) {
            e.endNode();
            continue;
        }
        e.child();
        e.beginNode("UV");
        e.propertyArrayD(flatten(uvs));
        e.endNode();
        if (options.indexedUvs) {
            // An identity index 0..n-1, so each corner points at its own UV value.
            std::vector<std::int32_t> indices(uvs.size());
            for (std::size_t i = 0; i < indices.size(); ++i) {
                indices[i] = static_cast<std::int32_t>(i);
            }
            e.child();
            e.beginNode("UVIndex");
            e.propertyArrayI(indices);
            e.endNode();
        }
        e.endNode();
    }
    e.endNode();  // Geometry
    e.child();
    e.beginNode("Model");
    e.propertyL(MODEL_ID);
    e.propertyS(std::string("Model::head") + '\0' + '\1' + "Model");
    e.propertyS("Mesh");
    // Only added when shadingType is non-zero. The option is the property's type code, and 'Y' is
    // its value.
    if (options.shadingType != 0) {
        e.child();
        e.beginNode("Shading");
        e.propertyChar(options.shadingType, 'Y');
        e.endNode();
    }
    e.endNode();
    e.endNode();  // Objects

    // Two object-to-object links: the geometry to the model, and the model to ID 0.
    e.beginNode("Connections");
    e.child();
    e.beginNode("C");
    e.propertyS("OO");
    e.propertyL(GEOMETRY_ID);
    e.propertyL(MODEL_ID);
    e.endNode();
    e.child();
    e.beginNode("C");
    e.propertyS("OO");
    e.propertyL(MODEL_ID);
    e.propertyL(0);
    e.endNode();
    e.endNode();
    return e.finish();
}

void writeFbx(const std::string& path, const FbxMeshData& mesh, const FbxWriteOptions& options) {
    // The bytes are fully built before the file is opened, so a compression failure throws before
    // the file is touched. An open or write failure throws std::runtime_error.
    const std::string bytes = fbxBytes(mesh, options);
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("failed to write " + path);
    }
}

}  // namespace synth

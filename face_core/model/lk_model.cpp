/*
 * Holds a linear modifier model as a dense 3V by A matrix: column j is each vertex coordinate's
 * offset per unit of argument j, with rows 3v to 3v+2 holding vertex v's x, y and z. The file
 * constructor checks a 16-byte header: the magic, then the vertex count, argument count and
 * payload size, each a 4-byte word descrambled with encodeModel. It then passes the payload
 * through decryptModel and decompress into a float field and transposes that into the matrix.
 * apply, grad and getMods read the matrix, and applyScale multiplies it in place.
 */
#include "face_core/model/lk_model.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "face_core/model/detail/model_keys.h"
#include "face_core/model/encode_model.h"
#include "face_core/model/h_model_exception.h"
#include "face_core/model/model_codec.h"
#include "utils/blocking_file.h"

namespace mw::model {

namespace {

std::uint32_t readScrambled(const unsigned char* bytes) {
    std::uint32_t value;
    std::memcpy(&value, bytes, 4);
    // A 4-byte buffer is a single word, so encodeModel xors it with the sequence's first key
    // alone, and the same xor undoes the writer's.
    encodeModel(&value, 4);
    return value;
}

// zfp spends at least one bit on every 4x4 block, so a header whose field needs more blocks than the
// payload has bits cannot be genuine; this keeps a forged header from asking for gigabytes.
bool fieldFitsPayload(std::uint64_t nx, std::uint64_t ny, std::uint64_t payloadBytes) {
    // Blocks are counted rounding up in each direction. For example, A = 50 arguments and V = 1000
    // vertices give nx = 150 and ny = 1000, so 38 × 250 = 9500 blocks, which needs at least 1188
    // payload bytes.
    const std::uint64_t blocks = ((nx + 3) / 4) * ((ny + 3) / 4);
    return blocks <= payloadBytes * 8;
}

}  // namespace

LKModel::LKModel(const std::string& path) {
    // A folder opens as a stream too, with a nonsensical size.
    std::error_code error;
    std::ifstream file = utils::openInput(path, std::ios::binary);
    if (!file || !std::filesystem::is_regular_file(path, error)) {
        throw HModelException("failed to read model file");
    }
    file.seekg(0, std::ios::end);
    // tellg returns -1 when the position cannot be read. That becomes an empty buffer, which the
    // magic check then rejects.
    const std::streamoff fileSize = file.tellg();
    file.seekg(0, std::ios::beg);
    std::string bytes(fileSize > 0 ? static_cast<std::size_t>(fileSize) : 0, '\0');
    if (!file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
        throw HModelException("failed to read model file");
    }
    if (bytes.size() < 4 || std::memcmp(bytes.data(), detail::MODEL_FILE_MAGIC, 4) != 0) {
        throw HModelException("invalid model file header");
    }
    // This is checked after the magic, so a short file with the wrong magic reports a bad header
    // rather than truncation.
    if (bytes.size() < detail::MODEL_FILE_HEADER_SIZE) {
        throw HModelException("model file is truncated");
    }
    const auto* header = reinterpret_cast<const unsigned char*>(bytes.data());
    // Each field is a 32-bit word widened to 64 bits, so vertices * args and 3 * args cannot
    // overflow.
    const std::uint64_t vertices = readScrambled(header + 4);
    const std::uint64_t args = readScrambled(header + 8);
    const std::uint64_t payloadSize = readScrambled(header + 12);
    // Bytes after the declared payload are ignored. The subtraction cannot wrap, because the size
    // is at least the header size by this point.
    if (payloadSize > bytes.size() - detail::MODEL_FILE_HEADER_SIZE) {
        throw HModelException("model file is truncated");
    }
    // A field with no vertices or no arguments skips the block check.
    if (vertices * args != 0 && !fieldFitsPayload(3 * args, vertices, payloadSize)) {
        throw HModelException("model file payload is too short for its size");
    }

    const std::string stream = decryptModel(bytes.substr(detail::MODEL_FILE_HEADER_SIZE, payloadSize));
    const std::string values = decompress(stream, 3 * args, vertices);
    const auto* offsets = reinterpret_cast<const float*>(values.data());

    m_mods.resize(static_cast<Eigen::Index>(3 * vertices), static_cast<Eigen::Index>(args));
    // Column by column, so that the writes into the column-major matrix are sequential.
    for (std::uint64_t j = 0; j < args; ++j) {
        double* column = m_mods.col(static_cast<Eigen::Index>(j)).data();
        for (std::uint64_t v = 0; v < vertices; ++v) {
            // The decompressed floats are vertex-major: the x, y, z of argument j at vertex v
            // start at float (v * args + j) * 3, so the fast axis has length 3A.
            const float* offset = offsets + (v * args + j) * 3;
            column[3 * v] = offset[0];
            column[3 * v + 1] = offset[1];
            column[3 * v + 2] = offset[2];
        }
    }
}

LKModel::LKModel(const std::vector<std::vector<glm::dvec3>>& offsets) {
    const std::size_t vertices = offsets.size();
    // The first vertex's list fixes the argument count; an empty outer list gives a 0 by 0 matrix.
    const std::size_t args = offsets.empty() ? 0 : offsets.front().size();
    m_mods.resize(static_cast<Eigen::Index>(3 * vertices), static_cast<Eigen::Index>(args));
    for (std::size_t v = 0; v < vertices; ++v) {
        // A list of another length throws at that vertex, after earlier vertices have already been
        // written.
        if (offsets[v].size() != args) {
            throw HModelException("modifier offset lists differ in length");
        }
        for (std::size_t j = 0; j < args; ++j) {
            for (int c = 0; c < 3; ++c) {
                m_mods(static_cast<Eigen::Index>(3 * v + c), static_cast<Eigen::Index>(j)) = offsets[v][j][c];
            }
        }
    }
}

void LKModel::apply(const std::vector<double>& args, rg::Geo& geo) const {
    const Eigen::Index argsCount = m_mods.cols();
    Eigen::VectorXd offsets;
    // An args vector of the model's length is used in place. A shorter one is padded with zeros
    // and a longer one is cut; for example, 5 values for a 3-argument model use only the first 3.
    if (static_cast<Eigen::Index>(args.size()) == argsCount) {
        offsets.noalias() = m_mods * Eigen::Map<const Eigen::VectorXd>(args.data(), argsCount);
    } else {
        Eigen::VectorXd padded = Eigen::VectorXd::Zero(argsCount);
        const Eigen::Index n = std::min<Eigen::Index>(argsCount, static_cast<Eigen::Index>(args.size()));
        padded.head(n) = Eigen::Map<const Eigen::VectorXd>(args.data(), n);
        offsets.noalias() = m_mods * padded;
    }
    const std::size_t vertices = verticesCount();
    std::size_t k = 0;
    // Points are paired with matrix rows in geometry-wide order until either runs out, so extra
    // points keep their positions and extra vertices go unused. Offsets are summed in double and
    // added as float.
    for (auto it = geo.pBegin(); it != geo.pEnd() && k < vertices; ++it, ++k) {
        *it += glm::vec3(static_cast<float>(offsets[static_cast<Eigen::Index>(3 * k)]),
                         static_cast<float>(offsets[static_cast<Eigen::Index>(3 * k + 1)]),
                         static_cast<float>(offsets[static_cast<Eigen::Index>(3 * k + 2)]));
    }
}

glm::dvec3 LKModel::apply(const std::vector<double>& args, std::size_t vertex, glm::dvec3 base) const {
    checkVertex(vertex);
    const Eigen::Index row = static_cast<Eigen::Index>(3 * vertex);
    // Arguments past the model's count are ignored and missing ones count as 0, matching the
    // geometry-wide apply.
    const Eigen::Index n = std::min<Eigen::Index>(m_mods.cols(), static_cast<Eigen::Index>(args.size()));
    for (Eigen::Index j = 0; j < n; ++j) {
        const double a = args[static_cast<std::size_t>(j)];
        base.x += a * m_mods(row, j);
        base.y += a * m_mods(row + 1, j);
        base.z += a * m_mods(row + 2, j);
    }
    return base;
}

std::vector<glm::dvec3> LKModel::grad(const std::vector<double>& /*args*/, std::size_t vertex) const {
    checkVertex(vertex);
    const Eigen::Index row = static_cast<Eigen::Index>(3 * vertex);
    // The model is linear, so the gradient is just the rows 3·vertex to 3·vertex+2 of each column
    // and does not depend on args.
    std::vector<glm::dvec3> result(static_cast<std::size_t>(m_mods.cols()));
    for (Eigen::Index j = 0; j < m_mods.cols(); ++j) {
        result[static_cast<std::size_t>(j)] = glm::dvec3(m_mods(row, j), m_mods(row + 1, j), m_mods(row + 2, j));
    }
    return result;
}

void LKModel::applyScale(float scale) {
    // A scale of 1 skips the pass over the whole matrix.
    if (scale != 1.0f) {
        m_mods *= static_cast<double>(scale);
    }
}

std::vector<std::vector<glm::dvec3>> LKModel::getMods() const {
    // This is the inverse of the offsets constructor: result[v][j] is column j's triple at rows 3v
    // to 3v+2.
    std::vector<std::vector<glm::dvec3>> result(verticesCount(), std::vector<glm::dvec3>(argsCount()));
    for (std::size_t v = 0; v < result.size(); ++v) {
        for (std::size_t j = 0; j < argsCount(); ++j) {
            const Eigen::Index row = static_cast<Eigen::Index>(3 * v);
            const Eigen::Index col = static_cast<Eigen::Index>(j);
            result[v][j] = glm::dvec3(m_mods(row, col), m_mods(row + 1, col), m_mods(row + 2, col));
        }
    }
    return result;
}

void LKModel::checkVertex(std::size_t vertex) const {
    // Both single-vertex methods call this before reading rows 3·vertex to 3·vertex+2.
    if (vertex >= verticesCount()) {
        throw HModelException("model vertex index out of range");
    }
}

}  // namespace mw::model

// ReadImages (PFM, PPM and PNG sequences) and ReadOBJ. A file that cannot be read is an error on
// the node; reading its image then aborts, and its geometry is empty.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "DDImage/Knobs.h"
#include "DDImage/PlanarIop.h"
#include "DDImage/Polygon.h"
#include "DDImage/SourceGeo.h"
#include "hostsim/interrupts.h"
#include "hostsim/nodes/builtin_nodes.h"
#include "kit/runtime.h"
#include "synth/image_codecs.h"
#include "utils/blocking_file.h"

namespace hostsim {
namespace nodes {

using namespace DD::Image;

std::string framePath(const std::string& pattern, int frame) {
    // "####" (any run of #) or one printf-style "%0Nd" stands for the frame number, in the file's own
    // name only: a folder named "take#2" or "take%d" is a folder, not a frame number.
    const auto slash = pattern.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    const auto hashes = pattern.find('#', name);
    if (hashes != std::string::npos) {
        std::size_t end = hashes;
        while (end < pattern.size() && pattern[end] == '#') ++end;
        char digits[32];
        std::snprintf(digits, sizeof digits, "%0*d", static_cast<int>(end - hashes), frame);
        return pattern.substr(0, hashes) + digits + pattern.substr(end);
    }
    const auto percent = pattern.find('%', name);
    if (percent != std::string::npos) {
        std::size_t i = percent + 1;
        int width = 0;
        while (i < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[i])))
            width = std::min(width * 10 + (pattern[i++] - '0'), 16);
        if (i < pattern.size() && pattern[i] == 'd') {
            char digits[32];
            std::snprintf(digits, sizeof digits, "%0*d", width, frame);
            return pattern.substr(0, percent) + digits + pattern.substr(i + 1);
        }
    }
    return pattern;
}

namespace {

// Why the file at path cannot be opened for reading (the system's reason), or empty when it can.
std::string whyNotOpened(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return "it is a folder, not a file";
    // The open, or the read after it, would wait on it for ever.
    if (std::string blocking = utils::blockingFileReason(path); !blocking.empty()) return blocking;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return error == ENOENT ? "it does not exist" : std::string("it cannot be opened: ") + std::strerror(error);
    }
    ::close(fd);
    return {};
}

bool knownImageExtension(const std::string& path) {
    const auto dot = path.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = path.substr(dot + 1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == "pfm" || ext == "ppm" || ext == "pgm" || ext == "png";
}

class ReadImagesOp : public PlanarIop {
public:
    explicit ReadImagesOp(Node* node) : PlanarIop(node) {}
    const char* Class() const override { return "ReadImages"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void knobs(Knob_Callback f) override {
        File_knob(f, &m_file, "file");
        Int_knob(f, &m_first, "first");
        Int_knob(f, &m_last, "last");
    }
    void append(Hash& h) override {
        h.append(outputContext().frame());
        h.append(m_path);
    }

    void renderStripe(ImagePlane& plane) override {
        if (m_image.empty()) return;  // no file: black
        const Box& b = plane.bounds();
        const int channels = m_image.channels();
        for (int y = std::max(b.y(), 0); y < std::min(b.t(), m_image.rows); ++y) {
            const float* row = m_image.ptr<float>(m_image.rows - 1 - y);  // files store the top row first
            for (int x = std::max(b.x(), 0); x < std::min(b.r(), m_image.cols); ++x) {
                const float* p = row + x * channels;
                // OpenCV keeps colour as blue, green, red(, alpha).
                const float red = channels >= 3 ? p[2] : p[0], green = channels >= 3 ? p[1] : p[0];
                const float blue = p[0], alpha = channels == 4 ? p[3] : 1.f;
                plane.writableAt(x, y, Chan_Red) = red;
                plane.writableAt(x, y, Chan_Green) = green;
                plane.writableAt(x, y, Chan_Blue) = blue;
                plane.writableAt(x, y, Chan_Alpha) = alpha;
            }
        }
    }

protected:
    void _validate(bool) override {
        const int frame = static_cast<int>(std::lround(outputContext().frame()));
        kit::setRootPlateInfo(m_info);
        m_info.first = m_first;
        m_info.last = m_last;
        // Clamping to such a range would show one frame for the whole clip, as if it were a still.
        if (m_first > m_last) {
            m_path.clear();
            m_image.release();
            error("the first frame (%d) is after the last frame (%d)", m_first, m_last);
            return;
        }
        const std::string path = framePath(m_file ? m_file : "", std::min(std::max(frame, m_first), m_last));
        if (path == m_path && !m_image.empty()) {
            m_info.format = m_info.fullSizeFormat = Format(m_image.cols, m_image.rows);
            m_info.box = Box(0, 0, m_image.cols, m_image.rows);
            return;
        }
        m_path = path;
        m_image.release();
        if (path.empty()) return;
        if (!knownImageExtension(path)) {
            error("cannot read \"%s\": only PFM, PPM, PGM and PNG files are read", path.c_str());
            return;
        }
        // Tests signal a run while a given frame is read, as on a slow drive.
        pauseForTest(("read " + path).c_str());
        // Which it is, a file not there (a frame missing from the sequence) or one that does not decode,
        // tells the user what to mend.
        const std::string unopened = whyNotOpened(path);
        if (!unopened.empty()) {
            error("cannot read \"%s\": %s", path.c_str(), unopened.c_str());
            return;
        }
        cv::Mat raw;
        std::string unloaded;
        {
            // The node's error says what went wrong; the library's own warnings would say it again, and
            // so would the line it writes straight to the error stream for a header it cannot read.
            const auto level = cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
            std::ostringstream libraryWords;
            std::streambuf* const errors = std::cerr.rdbuf(libraryWords.rdbuf());
            try {
                raw = synth::codecs::imread(path, cv::IMREAD_UNCHANGED);
            } catch (const cv::Exception& e) {
                raw.release();
            } catch (const std::runtime_error& e) {
                unloaded = e.what();
            }
            std::cerr.rdbuf(errors);
            cv::utils::logging::setLogLevel(level);
        }
        if (!unloaded.empty()) {
            error("cannot read \"%s\": %s", path.c_str(), unloaded.c_str());
            return;
        }
        if (raw.empty()) {
            error("cannot read \"%s\": it does not decode as an image of its kind (damaged or of an unknown layout)",
                  path.c_str());
            return;
        }
        if (raw.dims != 2 || (raw.channels() != 1 && raw.channels() != 3 && raw.channels() != 4)) {
            error("cannot read \"%s\": it holds %d channels, where grey, RGB or RGBA images are read", path.c_str(),
                  raw.channels());
            return;
        }
        const double scale = raw.depth() == CV_8U ? 1.0 / 255 : raw.depth() == CV_16U ? 1.0 / 65535 : 1.0;
        raw.convertTo(m_image, CV_MAKETYPE(CV_32F, raw.channels()), scale);
        // Values that are not numbers would spread through every consumer: they read as 0.
        long bad = 0;
        for (int y = 0; y < m_image.rows; ++y) {
            float* p = m_image.ptr<float>(y);
            for (int i = 0; i < m_image.cols * m_image.channels(); ++i)
                if (!std::isfinite(p[i])) {
                    p[i] = 0.f;
                    ++bad;
                }
        }
        if (bad) warning("\"%s\" holds %ld values that are not finite numbers; they read as 0", path.c_str(), bad);
        m_info.format = m_info.fullSizeFormat = Format(m_image.cols, m_image.rows);
        m_info.box = Box(0, 0, m_image.cols, m_image.rows);
    }

private:
    const char* m_file = "";
    int m_first = 1, m_last = 1;
    std::string m_path;
    cv::Mat m_image;
};

// Reads "v x y z", "vt u v", "vn x y z" and "f a/b/c ..." (indices from 1, negative from the end);
// other lines are skipped. Throws a message naming the line when something does not parse.
struct ObjMesh {
    std::vector<Vector3> points;
    std::vector<Vector4> uvs;
    std::vector<Vector3> normals;
    struct Corner {
        unsigned point;
        int uv = -1, normal = -1;
    };
    std::vector<std::vector<Corner>> faces;
};

int objIndex(const std::string& token, std::size_t count, int line) {
    std::size_t used = 0;
    long value = 0;
    try {
        value = std::stol(token, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != token.size() || value == 0 || (value > 0 && static_cast<std::size_t>(value) > count) ||
        (value < 0 && static_cast<std::size_t>(-value) > count))
        throw std::runtime_error("line " + std::to_string(line) + ": bad index \"" + token + "\"");
    return static_cast<int>(value > 0 ? value - 1 : static_cast<long>(count) + value);
}

ObjMesh readObj(std::istream& in) {
    ObjMesh mesh;
    std::string text;
    int line = 0;
    auto number = [&line](std::istringstream& s) {
        double v;
        if (!(s >> v) || !std::isfinite(v)) throw std::runtime_error("line " + std::to_string(line) + ": bad number");
        return static_cast<float>(v);
    };
    while (std::getline(in, text)) {
        ++line;
        std::istringstream s(text);
        std::string tag;
        if (!(s >> tag) || tag[0] == '#') continue;
        if (tag == "v") {
            const float x = number(s), y = number(s), z = number(s);
            mesh.points.push_back({x, y, z});
        } else if (tag == "vt") {
            const float u = number(s), v = number(s);
            mesh.uvs.push_back({u, v, 0, 1});
        } else if (tag == "vn") {
            const float x = number(s), y = number(s), z = number(s);
            mesh.normals.push_back({x, y, z});
        } else if (tag == "f") {
            std::vector<ObjMesh::Corner> face;
            std::string corner;
            while (s >> corner) {
                std::vector<std::string> parts;
                std::stringstream cs(corner);
                std::string part;
                while (std::getline(cs, part, '/')) parts.push_back(part);
                if (parts.empty() || parts.size() > 3)
                    throw std::runtime_error("line " + std::to_string(line) + ": bad face corner \"" + corner + "\"");
                ObjMesh::Corner c;
                c.point = static_cast<unsigned>(objIndex(parts[0], mesh.points.size(), line));
                if (parts.size() > 1 && !parts[1].empty()) c.uv = objIndex(parts[1], mesh.uvs.size(), line);
                if (parts.size() > 2 && !parts[2].empty()) c.normal = objIndex(parts[2], mesh.normals.size(), line);
                face.push_back(c);
            }
            if (face.size() < 3)
                throw std::runtime_error("line " + std::to_string(line) + ": a face needs three corners");
            mesh.faces.push_back(std::move(face));
        }
    }
    return mesh;
}

class ReadObjOp : public SourceGeo {
public:
    explicit ReadObjOp(Node* node) : SourceGeo(node) {}
    const char* Class() const override { return "ReadOBJ"; }
    void knobs(Knob_Callback f) override {
        File_knob(f, &m_file, "file");
        GeoOp::knobs(f);
    }
    void get_geometry_hash() override {
        GeoOp::get_geometry_hash();
        // The file's name and size stand for its content.
        const std::string path = m_file ? m_file : "";
        std::ifstream in = utils::openInput(path, std::ios::binary | std::ios::ate);
        const long long size = in ? static_cast<long long>(in.tellg()) : -1;
        for (int g = 0; g < Group_Last; ++g) {
            hash(g).append(path);
            hash(g).append(size);
        }
    }
    void create_geometry(Scene&, GeometryList& out) override {
        out.delete_objects();
        m_readError.clear();
        const std::string path = m_file ? m_file : "";
        if (path.empty()) return;
        const std::string unopened = whyNotOpened(path);
        std::ifstream in = utils::openInput(path);
        if (!unopened.empty() || !in) {
            m_readError = "cannot read \"" + path + "\": " + (unopened.empty() ? "it cannot be opened" : unopened);
            return;
        }
        ObjMesh mesh;
        try {
            mesh = readObj(in);
        } catch (const std::exception& e) {
            m_readError = "cannot read \"" + path + "\": " + e.what();
            return;
        }
        out.add_object(0);
        *out.writable_points(0) = mesh.points;
        bool anyUv = false, anyNormal = false;
        for (const auto& face : mesh.faces) {
            auto* poly = new Polygon(static_cast<unsigned>(face.size()), true);
            for (unsigned i = 0; i < face.size(); ++i) {
                poly->vertex(i) = face[i].point;
                anyUv = anyUv || face[i].uv >= 0;
                anyNormal = anyNormal || face[i].normal >= 0;
            }
            out.add_primitive(0, poly);
        }
        Attribute* uv = anyUv ? out.writable_attribute(0, Group_Vertices, "uv", VECTOR4_ATTRIB) : nullptr;
        Attribute* n = anyNormal ? out.writable_attribute(0, Group_Vertices, "N", NORMAL_ATTRIB) : nullptr;
        std::size_t v = 0;
        for (const auto& face : mesh.faces)
            for (const auto& c : face) {
                if (uv && c.uv >= 0) uv->vector4(v) = mesh.uvs[static_cast<std::size_t>(c.uv)];
                if (n && c.normal >= 0) n->normal(v) = mesh.normals[static_cast<std::size_t>(c.normal)];
                ++v;
            }
    }

protected:
    // The file is read only when it changes; its error stands until then.
    void _validate(bool forReal) override {
        SourceGeo::_validate(forReal);
        if (!m_readError.empty()) error("%s", m_readError.c_str());
    }

private:
    const char* m_file = "";
    std::string m_readError;
};

}  // namespace

void registerFileReaders() {
    static const Op::Description images("ReadImages", [](Node* n) -> Op* { return new ReadImagesOp(n); });
    static const Op::Description obj("ReadOBJ", [](Node* n) -> Op* { return new ReadObjOp(n); });
}

}  // namespace nodes
}  // namespace hostsim

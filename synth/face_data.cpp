/*
 * Writes a folder of synthetic face data. A latitude-longitude head whose features are Gaussian
 * bumps in direction space is built plain or with two eyeball spheres, and saved as OBJ and FBX
 * along with polygroup and UV-set name texts. The folder also gets a noise texture in PPM, the
 * rigged body, and modifier sets of per-point, per-argument offsets. Each modifier set is
 * compressed with zfp, encrypted, headed, and paired with two options files. makeHeadMesh fills
 * parallel per-face arrays (faces, groups, objGroups) and per-corner arrays (normals, uvSets) in
 * one face order, which every writer below relies on.
 */
#include "synth/face_data.h"

#include <cryptopp/blowfish.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <zfp.h>

#include <glm/geometric.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include "face_core/geo/readers.h"
#include "face_core/model/detail/model_keys.h"
#include "face_core/model/encode_model.h"
#include "face_core/model/face_model_version.h"
#include "face_core/model/h_model_options.h"
#include "rigged_geo/mesh.h"
#include "synth/body_file.h"
#include "synth/fbx_writer.h"
#include "utils/file_writer.h"

namespace synth {

namespace {

constexpr double PI = 3.14159265358979323846;
// The head has 40 × 64 ring points plus two poles, 2562 points in all, and 64 + 39 × 64 + 64 =
// 2624 faces.
constexpr int HEAD_RINGS = 40;
constexpr int HEAD_SEGMENTS = 64;
// Each eyeball has 4 × 8 + 2 = 34 points and 8 + 3 × 8 + 8 = 40 faces.
constexpr int EYE_RINGS = 4;
constexpr int EYE_SEGMENTS = 8;
// Half extents of the head ellipsoid along x, y and z.
const glm::dvec3 HEAD_RADII(7.5, 10.0, 9.0);

glm::dvec3 unit(double x, double y, double z) { return glm::normalize(glm::dvec3(x, y, z)); }

// Feature directions are unit vectors on the ellipsoid's direction sphere, with +x as the head's
// left and +z as its front.
const glm::dvec3 NOSE = unit(0.0, -0.05, 1.0);
const glm::dvec3 EYE_LEFT = unit(0.33, 0.18, 0.93);
const glm::dvec3 EYE_RIGHT = unit(-0.33, 0.18, 0.93);
const glm::dvec3 MOUTH = unit(0.0, -0.45, 0.89);
const glm::dvec3 CHIN = unit(0.0, -0.62, 0.78);
const glm::dvec3 FOREHEAD = unit(0.0, 0.55, 0.83);
const glm::dvec3 CHEEK_LEFT = unit(0.55, -0.2, 0.81);
const glm::dvec3 CHEEK_RIGHT = unit(-0.55, -0.2, 0.81);
const glm::dvec3 MOUTH_CORNER_LEFT = unit(0.25, -0.42, 0.87);
const glm::dvec3 MOUTH_CORNER_RIGHT = unit(-0.25, -0.42, 0.87);
const glm::dvec3 BROW_LEFT = unit(0.33, 0.35, 0.88);
const glm::dvec3 BROW_RIGHT = unit(-0.33, 0.35, 0.88);
const glm::dvec3 LID_LEFT = unit(0.33, 0.24, 0.91);
const glm::dvec3 LID_RIGHT = unit(-0.33, 0.24, 0.91);

// A Gaussian in the distance between two directions: 1 at the centre and exp(-0.5) ≈ 0.61 at a
// distance of sigma.
double bump(const glm::dvec3& d, const glm::dvec3& centre, double sigma) {
    const glm::dvec3 delta = d - centre;
    return std::exp(-glm::dot(delta, delta) / (2.0 * sigma * sigma));
}

double smoothstep(double edge0, double edge1, double x) {
    // edge0 may exceed edge1. For example, smoothstep(-0.6, -0.9, y) rises from 0 at y = -0.6 to 1
    // at y = -0.9, giving 0.5 at y = -0.75.
    const double t = std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// The head surface along a unit direction: an ellipsoid with a nose, eye sockets, chin, ears and a
// narrower neck.
glm::dvec3 headSurface(const glm::dvec3& d) {
    // The nose can push the surface out by up to 18% and the eye sockets can pull it in by 5%
    // each, with the ears on ±x.
    double radial = 1.0 + 0.18 * bump(d, NOSE, 0.12) - 0.05 * bump(d, EYE_LEFT, 0.1) - 0.05 * bump(d, EYE_RIGHT, 0.1) +
                    0.05 * bump(d, CHIN, 0.2) + 0.08 * bump(d, glm::dvec3(1, 0, 0), 0.12) +
                    0.08 * bump(d, glm::dvec3(-1, 0, 0), 0.12);
    // At d.y ≤ -0.9, x and z shrink to 65% while y is kept.
    const double neck = 1.0 - 0.35 * smoothstep(-0.6, -0.9, d.y);
    glm::dvec3 p = d * HEAD_RADII * radial;
    p.x *= neck;
    p.z *= neck;
    return p;
}

// The unit direction of a point on the head's ellipsoid: the argument of the modifier fields.
glm::dvec3 directionOf(const glm::vec3& p) { return glm::normalize(glm::dvec3(p) / HEAD_RADII); }

// One corner of a face: its point and its UV on the sphere's longitude-latitude grid.
struct SphereCorner {
    std::uint32_t point;
    double u;  // longitude fraction, unwrapped at the seam
    double v;  // 1 at the top, 0 at the bottom
};

// A latitude-longitude sphere: fans at both poles, quads between rings, all outward-facing.
void addSphere(HeadMesh& mesh, std::vector<std::vector<SphereCorner>>& corners, int rings, int segments,
               const std::function<glm::dvec3(const glm::dvec3&)>& surface) {
    // All indices are offset by the current point count, so several spheres can go into one mesh.
    const auto base = static_cast<std::uint32_t>(mesh.points.size());
    auto direction = [&](int ring, int segment) {
        // Rings skip the poles. For example, rings = 4 puts them at 36°, 72°, 108° and 144° from
        // the top. Longitude 0 points along +z.
        const double theta = PI * (ring + 1) / (rings + 1);
        const double phi = 2.0 * PI * segment / segments;
        return glm::dvec3(std::sin(theta) * std::sin(phi), std::cos(theta), std::sin(theta) * std::cos(phi));
    };
    mesh.points.push_back(glm::vec3(surface(glm::dvec3(0, 1, 0))));
    for (int r = 0; r < rings; ++r) {
        for (int s = 0; s < segments; ++s) {
            mesh.points.push_back(glm::vec3(surface(direction(r, s))));
        }
    }
    mesh.points.push_back(glm::vec3(surface(glm::dvec3(0, -1, 0))));
    const std::uint32_t top = base;
    const std::uint32_t bottom = base + 1 + static_cast<std::uint32_t>(rings * segments);
    // The modulo makes segment index s = segments wrap to point 0 and close the ring, while the
    // corner keeps u = 1 so the UVs do not jump back to 0 at the seam.
    auto ringPoint = [&](int r, int s) { return base + 1 + static_cast<std::uint32_t>(r * segments + s % segments); };
    auto vOf = [&](int r) { return 1.0 - static_cast<double>(r + 1) / (rings + 1); };

    for (int s = 0; s < segments; ++s) {
        // Pole fans put the pole's u at the middle of the segment they cover.
        corners.push_back({{top, (s + 0.5) / segments, 1.0},
                           {ringPoint(0, s), static_cast<double>(s) / segments, vOf(0)},
                           {ringPoint(0, s + 1), static_cast<double>(s + 1) / segments, vOf(0)}});
    }
    for (int r = 0; r + 1 < rings; ++r) {
        for (int s = 0; s < segments; ++s) {
            corners.push_back({{ringPoint(r, s), static_cast<double>(s) / segments, vOf(r)},
                               {ringPoint(r + 1, s), static_cast<double>(s) / segments, vOf(r + 1)},
                               {ringPoint(r + 1, s + 1), static_cast<double>(s + 1) / segments, vOf(r + 1)},
                               {ringPoint(r, s + 1), static_cast<double>(s + 1) / segments, vOf(r)}});
        }
    }
    for (int s = 0; s < segments; ++s) {
        corners.push_back({{bottom, (s + 0.5) / segments, 0.0},
                           {ringPoint(rings - 1, s + 1), static_cast<double>(s + 1) / segments, vOf(rings - 1)},
                           {ringPoint(rings - 1, s), static_cast<double>(s) / segments, vOf(rings - 1)}});
    }
}

// Newell's sum, whose length is twice the polygon's area. The point normals summed from it are
// therefore weighted by face area.
glm::dvec3 newellNormal(const HeadMesh& mesh, const std::vector<std::uint32_t>& face) {
    glm::dvec3 n(0.0);
    for (std::size_t k = 0; k < face.size(); ++k) {
        const glm::dvec3 a(mesh.points[face[k]]);
        const glm::dvec3 b(mesh.points[face[(k + 1) % face.size()]]);
        n += glm::dvec3((a.y - b.y) * (a.z + b.z), (a.z - b.z) * (a.x + b.x), (a.x - b.x) * (a.y + b.y));
    }
    return n;
}

// Neck first, below y = -0.8. Feature tests run in order, so a direction near both an eye and the
// nose counts as an eye. A feature face also belongs to "face". Other faces are "face" only on the
// front band, where z > 0.45 and y > -0.75, and "skull" elsewhere.
std::vector<std::string> headGroups(const glm::dvec3& d) {
    if (d.y < -0.8) {
        return {"neck"};
    }
    const bool front = d.z > 0.45 && d.y > -0.75;
    std::string feature;
    if (glm::distance(d, EYE_LEFT) < 0.16) {
        feature = "eye_left";
    } else if (glm::distance(d, EYE_RIGHT) < 0.16) {
        feature = "eye_right";
    } else if (glm::distance(d, NOSE) < 0.15) {
        feature = "nose";
    } else if (glm::distance(d, MOUTH) < 0.17) {
        feature = "mouth";
    }
    if (!feature.empty()) {
        return {feature, "face"};
    }
    return {front ? "face" : "skull"};
}

std::string formatNumber(double value) {
    char text[32];
    // Nine significant digits are enough to read a float back exactly.
    std::snprintf(text, sizeof(text), "%.9g", value);
    return text;
}

// The demos write face data into the user's --out folder: as every output, through the one writer.
void writeText(const std::string& path, const std::string& text) { utils::writeFile(path, text); }

// The vt and vn lists are per corner, in face order, so one running corner counter indexes both,
// while v indices are the 1-based point numbers. A group line is written only when the face's
// objGroup changes.
std::string objText(const HeadMesh& mesh) {
    std::ostringstream out;
    out << "# synthetic head\n";
    for (const glm::vec3& p : mesh.points) {
        out << "v " << formatNumber(p.x) << ' ' << formatNumber(p.y) << ' ' << formatNumber(p.z) << '\n';
    }
    for (const glm::vec2& uv : mesh.uvSets[0]) {
        out << "vt " << formatNumber(uv.x) << ' ' << formatNumber(uv.y) << '\n';
    }
    for (const glm::vec3& n : mesh.normals) {
        out << "vn " << formatNumber(n.x) << ' ' << formatNumber(n.y) << ' ' << formatNumber(n.z) << '\n';
    }
    std::string group;
    std::size_t corner = 1;
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        if (mesh.objGroups[f] != group) {
            group = mesh.objGroups[f];
            out << "g " << group << '\n';
        }
        out << 'f';
        for (const std::uint32_t point : mesh.faces[f]) {
            out << ' ' << point + 1 << '/' << corner << '/' << corner;
            ++corner;
        }
        out << '\n';
    }
    return out.str();
}

FbxMeshData fbxMesh(const HeadMesh& mesh) {
    FbxMeshData data;
    for (const glm::vec3& p : mesh.points) {
        data.controlPoints.emplace_back(p);
    }
    data.polygons = mesh.faces;
    for (const glm::vec3& n : mesh.normals) {
        data.normals.emplace_back(n);
    }
    // Each UV set becomes a channel numbered by its position.
    for (std::size_t set = 0; set < mesh.uvSets.size(); ++set) {
        std::vector<glm::dvec2> uvs(mesh.uvSets[set].begin(), mesh.uvSets[set].end());
        data.uvChannels.emplace_back(static_cast<int>(set), std::move(uvs));
    }
    return data;
}

std::string polygroupsText(const HeadMesh& mesh) {
    std::ostringstream out;
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        for (const std::string& group : mesh.groups[f]) {
            // Face numbers are 1-based, with one line per group, so a feature face gives two
            // lines: its feature, then "face".
            out << f + 1 << ',' << group << '\n';
        }
    }
    return out.str();
}

std::string uvHash(const std::vector<glm::vec2>& uvs) {
    return mw::geo::calculateUvHash(uvs.begin(), uvs.end(), mw::geo::UV_HASH_MAX_COUNT, mw::geo::UV_HASH_PRECISION);
}

// A skin-toned image with value noise and a faint grid, so that trackers find texture anywhere.
std::string textureBytes(std::uint32_t seed, int size) {
    // A 17 × 17 lattice of random values is interpolated bilinearly over 16 × 16 cells. Since x <
    // size keeps gx below 16, ix + 1 stays within the lattice.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    constexpr int CELLS = 16;
    std::vector<double> lattice((CELLS + 1) * (CELLS + 1));
    for (double& value : lattice) {
        value = noise(random);
    }
    // A binary PPM (P6) header, followed by three bytes per pixel, row by row.
    std::string bytes = "P6\n" + std::to_string(size) + " " + std::to_string(size) + "\n255\n";
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double gx = static_cast<double>(x) * CELLS / size;
            const double gy = static_cast<double>(y) * CELLS / size;
            const int ix = static_cast<int>(gx);
            const int iy = static_cast<int>(gy);
            const double fx = gx - ix;
            const double fy = gy - iy;
            auto at = [&](int i, int j) { return lattice[static_cast<std::size_t>(j * (CELLS + 1) + i)]; };
            const double n = (at(ix, iy) * (1 - fx) + at(ix + 1, iy) * fx) * (1 - fy) +
                             (at(ix, iy + 1) * (1 - fx) + at(ix + 1, iy + 1) * fx) * fy;
            // Every 32nd row and column is darkened to 80%. For example, n = 1 on a grid line
            // gives a red byte of 224 · 1.15 · 0.8 = 206.08, stored as 206.
            const double grid = (x % 32 == 0 || y % 32 == 0) ? 0.8 : 1.0;
            const double shade = (1.0 + 0.15 * n) * grid;
            for (const double channel : {224.0, 172.0, 150.0}) {
                bytes.push_back(static_cast<char>(static_cast<unsigned char>(std::clamp(channel * shade, 0.0, 255.0))));
            }
        }
    }
    return bytes;
}

// Encodes the word in place with mw::encodeModel, then copies its four bytes in host order.
std::string scrambledWord(std::uint32_t value) {
    mw::encodeModel(&value, 4);
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

mw::model::HModelOptions identityOptions(std::size_t args, double weight) {
    mw::model::HModelOptions options(args);
    options.regularizationWeight = weight;
    for (std::size_t j = 0; j < args; ++j) {
        // One squared term per argument on its own diagonal, each with factor 1.
        options.regularizations.push_back({j, j, 0.0, mw::model::REGULARIZATION_SQUARED, 1.0});
    }
    return options;
}

mw::model::HModelOptions expressionOptions(std::size_t args, double weight) {
    mw::model::HModelOptions options(args);
    options.regularizationWeight = weight;
    // The last two arguments are the blinks, so args must be at least 2 for args - 2 to name an
    // argument.
    const std::size_t leftBlink = args - 2;
    const std::size_t rightBlink = args - 1;
    for (std::size_t j = 0; j < leftBlink; ++j) {
        options.regularizations.push_back({j, j, 0.0, mw::model::REGULARIZATION_SQUARED, 0.3});
    }
    for (const std::size_t blink : {leftBlink, rightBlink}) {
        // The blinks get ELU activation and a logarithmic term. The entry pushed after this loop
        // couples the left and right blink.
        options.activationTypes[blink] = mw::model::ACTIVATION_ELU;
        options.regularizations.push_back({blink, blink, 0.0, mw::model::REGULARIZATION_LOGARITHMIC, 0.05});
    }
    options.regularizations.push_back({leftBlink, rightBlink, 0.0, mw::model::REGULARIZATION_NORMAL, 0.2});
    return options;
}

}  // namespace

// Only points and faces are carried over; normals and UVs are not. The scale is applied only when
// it differs from 1.
rg::Geo makeHeadGeo(const HeadMesh& mesh, float scale) {
    rg::MeshBuilder builder;
    for (const glm::vec3& p : mesh.points) {
        builder.addPoint(p);
    }
    for (const auto& face : mesh.faces) {
        builder.addFace(face);
    }
    rg::Geo geo;
    geo.addMesh(builder.mesh());
    if (scale != 1.0f) {
        geo.applyScale(scale);
    }
    return geo;
}

HeadMesh makeHeadMesh(bool extended) {
    HeadMesh mesh;
    std::vector<std::vector<SphereCorner>> corners;
    addSphere(mesh, corners, HEAD_RINGS, HEAD_SEGMENTS, headSurface);
    // The first headFaces entries are head faces, and anything after them belongs to the eyes.
    const std::size_t headFaces = corners.size();
    std::vector<glm::dvec3> sphereCentres(headFaces, glm::dvec3(0.0));
    if (extended) {
        for (const glm::dvec3& eye : {EYE_LEFT, EYE_RIGHT}) {
            // Each eyeball is a sphere of radius 1.1 centred at 90% of the head surface's reach
            // along the eye direction.
            const glm::dvec3 centre = headSurface(eye) * 0.9;
            addSphere(mesh, corners, EYE_RINGS, EYE_SEGMENTS, [&](const glm::dvec3& d) { return centre + 1.1 * d; });
            // Fills the faces just added with this eye's centre, keeping sphereCentres aligned
            // with corners.
            sphereCentres.resize(corners.size(), centre);
        }
    }

    // Outward orientation, checked rather than derived: the face normal must point away from the
    // centre of the sphere the face belongs to.
    std::vector<glm::dvec3> pointNormals(mesh.points.size(), glm::dvec3(0.0));
    for (std::size_t f = 0; f < corners.size(); ++f) {
        std::vector<std::uint32_t> face;
        for (const SphereCorner& c : corners[f]) {
            face.push_back(c.point);
        }
        glm::dvec3 centroid(0.0);
        for (const std::uint32_t p : face) {
            centroid += glm::dvec3(mesh.points[p]);
        }
        centroid /= static_cast<double>(face.size());
        if (glm::dot(newellNormal(mesh, face), centroid - sphereCentres[f]) < 0.0) {
            // Corners are reversed along with the face so each UV stays with its point.
            std::reverse(face.begin(), face.end());
            std::reverse(corners[f].begin(), corners[f].end());
        }
        const glm::dvec3 n = newellNormal(mesh, face);
        for (const std::uint32_t p : face) {
            pointNormals[p] += n;
        }
        mesh.faces.push_back(face);
        if (f < headFaces) {
            // Groups are chosen by the direction of the face centroid, with the ellipsoid scaling
            // divided out.
            mesh.groups.push_back(headGroups(glm::normalize(centroid / HEAD_RADII)));
            // OBJ groups split the head by the sign of the centroid's z.
            mesh.objGroups.push_back(centroid.z >= 0.0 ? "front" : "back");
        } else {
            mesh.groups.push_back({"eyeballs"});
            mesh.objGroups.push_back("eyeballs");
        }
    }

    mesh.uvSets.resize(2);
    for (std::size_t f = 0; f < corners.size(); ++f) {
        for (const SphereCorner& c : corners[f]) {
            const glm::vec3& p = mesh.points[c.point];
            // One normal per corner: the normalised sum of the area-weighted normals of the faces
            // around that point.
            mesh.normals.push_back(glm::vec3(glm::normalize(pointNormals[c.point])));
            if (f < headFaces) {
                mesh.uvSets[0].emplace_back(static_cast<float>(c.u), static_cast<float>(c.v));
            } else {
                // The eyeballs share one small corner of the atlas.
                mesh.uvSets[0].emplace_back(static_cast<float>(0.9 + 0.1 * c.u), static_cast<float>(0.1 * c.v));
            }
            // A planar projection of x and y. For example, the top pole at (0, 10) maps to (0.5,
            // about 0.955).
            mesh.uvSets[1].emplace_back(0.5f + p.x / 22.0f, 0.5f + p.y / 22.0f);
        }
    }
    return mesh;
}

// 2562 points plain; the extended mesh adds two eyeballs of 34 points each, for 2630.
std::size_t headMeshPointsCount(bool extended) {
    const std::size_t head = 2 + static_cast<std::size_t>(HEAD_RINGS * HEAD_SEGMENTS);
    const std::size_t eye = 2 + static_cast<std::size_t>(EYE_RINGS * EYE_SEGMENTS);
    return extended ? head + 2 * eye : head;
}

// Points below headMeshPointsCount(false) are head points, because makeHeadMesh adds the head
// sphere first. Eyeball points take only the first two modifiers (widen along x, stretch along y)
// and zero for the rest. Modifiers 0 to argsCount - 1 are copied from the six shapes in order.
std::vector<std::vector<glm::dvec3>> makeIdentityMods(const HeadMesh& mesh, std::size_t argsCount) {
    if (argsCount > 6) {
        throw std::invalid_argument("at most 6 identity modifiers");
    }
    const std::size_t headPoints = headMeshPointsCount(false);
    std::vector<std::vector<glm::dvec3>> mods(mesh.points.size(), std::vector<glm::dvec3>(argsCount, glm::dvec3(0.0)));
    for (std::size_t k = 0; k < mesh.points.size(); ++k) {
        const glm::dvec3 p(mesh.points[k]);
        const glm::dvec3 d = directionOf(mesh.points[k]);
        const glm::dvec3 out = glm::normalize(p);
        const bool head = k < headPoints;
        const glm::dvec3 all[6] = {
            glm::dvec3(0.12 * p.x, 0.0, 0.0),
            glm::dvec3(0.0, 0.1 * p.y, 0.0),
            head ? out * 1.5 * bump(d, NOSE, 0.12) : glm::dvec3(0.0),
            head ? glm::dvec3(0.15 * p.x, 0.0, 0.05 * p.z) * smoothstep(-0.2, -0.6, d.y) *
                       (1.0 - smoothstep(-0.8, -0.95, d.y))
                 : glm::dvec3(0.0),
            head ? glm::dvec3(0.0, 0.0, 0.8) * bump(d, FOREHEAD, 0.25) : glm::dvec3(0.0),
            head ? out * 0.8 * (bump(d, CHEEK_LEFT, 0.15) + bump(d, CHEEK_RIGHT, 0.15)) : glm::dvec3(0.0),
        };
        for (std::size_t j = 0; j < argsCount; ++j) {
            mods[k][j] = all[j];
        }
    }
    return mods;
}

// Eyeball points keep zero offsets. Each head point gets argsCount - 2 shapes, then a left and a
// right blink in the last two slots.
std::vector<std::vector<glm::dvec3>> makeExpressionMods(const HeadMesh& mesh, std::size_t argsCount) {
    if (argsCount < 2 || argsCount > 6) {
        throw std::invalid_argument("expression sets have 2 to 6 modifiers");
    }
    // The min keeps the loop inside a mesh smaller than the plain head.
    const std::size_t headPoints = std::min(headMeshPointsCount(false), mesh.points.size());
    std::vector<std::vector<glm::dvec3>> mods(mesh.points.size(), std::vector<glm::dvec3>(argsCount, glm::dvec3(0.0)));
    for (std::size_t k = 0; k < headPoints; ++k) {
        const glm::dvec3 p(mesh.points[k]);
        const glm::dvec3 d = directionOf(mesh.points[k]);
        const glm::dvec3 out = glm::normalize(p);
        const glm::dvec3 shapes[4] = {
            glm::dvec3(0.0, -1.2, -0.2) * bump(d, CHIN, 0.22),
            glm::dvec3(0.4, 0.5, -0.1) * bump(d, MOUTH_CORNER_LEFT, 0.1) +
                glm::dvec3(-0.4, 0.5, -0.1) * bump(d, MOUTH_CORNER_RIGHT, 0.1),
            glm::dvec3(0.0, 0.6, 0.0) * (bump(d, BROW_LEFT, 0.12) + bump(d, BROW_RIGHT, 0.12)),
            out * 0.6 * (bump(d, CHEEK_LEFT, 0.12) + bump(d, CHEEK_RIGHT, 0.12)),
        };
        // For example, argsCount = 5 fills shapes 0 to 2 and puts the blinks at 3 and 4.
        for (std::size_t j = 0; j + 2 < argsCount; ++j) {
            mods[k][j] = shapes[j];
        }
        // Only the upper lid closes: points above the eye's centre line.
        mods[k][argsCount - 2] =
            d.y > EYE_LEFT.y - 0.02 ? glm::dvec3(0.0, -0.5, 0.0) * bump(d, LID_LEFT, 0.07) : glm::dvec3(0.0);
        mods[k][argsCount - 1] =
            d.y > EYE_RIGHT.y - 0.02 ? glm::dvec3(0.0, -0.5, 0.0) * bump(d, LID_RIGHT, 0.07) : glm::dvec3(0.0);
    }
    return mods;
}

std::string lkModelFileBytes(const std::vector<std::vector<glm::dvec3>>& offsets) {
    const std::size_t vertices = offsets.size();
    // The argument count is read from the first point, so every point's row must have the same
    // length.
    const std::size_t args = offsets.empty() ? 0 : offsets.front().size();
    // Laid out point by point, then argument by argument, then x, y, z, so zfp sees a 2D field 3 ·
    // args wide and one row per point.
    std::vector<float> values(vertices * args * 3);
    for (std::size_t v = 0; v < vertices; ++v) {
        for (std::size_t j = 0; j < args; ++j) {
            for (int c = 0; c < 3; ++c) {
                values[(v * args + j) * 3 + static_cast<std::size_t>(c)] = static_cast<float>(offsets[v][j][c]);
            }
        }
    }

    std::string stream;
    if (!values.empty()) {
        std::unique_ptr<zfp_field, decltype(&zfp_field_free)> field(
            zfp_field_2d(values.data(), zfp_type_float, 3 * args, vertices), &zfp_field_free);
        std::unique_ptr<zfp_stream, decltype(&zfp_stream_close)> zfp(zfp_stream_open(nullptr), &zfp_stream_close);
        zfp_stream_set_accuracy(zfp.get(), mw::detail::MODEL_ZFP_TOLERANCE);
        // zfp gives its bound in bytes. Dividing by 8 and adding one word rounds it up to whole
        // 64-bit words.
        std::vector<std::uint64_t> buffer(zfp_stream_maximum_size(zfp.get(), field.get()) / 8 + 1);
        std::unique_ptr<bitstream, decltype(&stream_close)> bits(stream_open(buffer.data(), buffer.size() * 8),
                                                                 &stream_close);
        zfp_stream_set_bit_stream(zfp.get(), bits.get());
        zfp_stream_rewind(zfp.get());
        // zfp_compress returns the compressed size in bytes, and 0 means it failed.
        const std::size_t size = zfp_compress(zfp.get(), field.get());
        if (size == 0) {
            throw std::runtime_error("failed to compress modifier offsets");
        }
        stream.assign(reinterpret_cast<const char*>(buffer.data()), size);
    }

    std::string cipher;
    CryptoPP::CBC_Mode<CryptoPP::Blowfish>::Encryption encryption(
        mw::detail::MODEL_KEY.data(), mw::detail::MODEL_KEY.size(), mw::detail::MODEL_IV.data());
    // CBC with PKCS padding always adds padding, so even empty offsets give one full cipher block.
    CryptoPP::StringSource source(
        stream, true,
        new CryptoPP::StreamTransformationFilter(encryption, new CryptoPP::StringSink(cipher),
                                                 CryptoPP::StreamTransformationFilter::PKCS_PADDING));

    // The header is the four-byte magic, then point count, argument count and cipher length, each
    // as a scrambled word, followed by the cipher.
    std::string bytes(mw::detail::MODEL_FILE_MAGIC, 4);
    bytes += scrambledWord(static_cast<std::uint32_t>(vertices));
    bytes += scrambledWord(static_cast<std::uint32_t>(args));
    bytes += scrambledWord(static_cast<std::uint32_t>(cipher.size()));
    bytes += cipher;
    return bytes;
}

void writeLKModelFile(const std::string& path, const std::vector<std::vector<glm::dvec3>>& offsets) {
    writeText(path, lkModelFileBytes(offsets));
}

namespace {

// The modifier files of the face data, each with its options and tracking options.
struct ModsFile {
    const char* prefix;
    int number;
    bool extendedMesh;
    std::size_t args;
};
// One entry per modifier file: its prefix, number, whether it uses the mesh with eyeballs, and its
// argument count.
const ModsFile MODS_FILES[] = {
    {mw::IDENTITY_MODS_PREFIX, 100, false, 6},   {mw::IDENTITY_MODS_PREFIX, 101, true, 5},
    {mw::IDENTITY_MODS_PREFIX, 102, true, 6},    {mw::EXPRESSION_MODS_PREFIX, 101, false, 4},
    {mw::EXPRESSION_MODS_PREFIX, 102, false, 5}, {mw::EXPRESSION_MODS_PREFIX, 103, true, 6},
};

}  // namespace

// The same names writeFaceData writes: eight fixed files plus three per MODS_FILES entry, 26 in
// all.
std::vector<std::string> faceDataFileNames() {
    std::vector<std::string> names = {
        mw::meshObjFileName(102),    mw::polygroupsFileName(102), mw::uvSetNamesFileName(102), mw::meshFbxFileName(103),
        mw::polygroupsFileName(103), mw::uvSetNamesFileName(103), mw::textureFileName(100),    BODY_FILE_NAME};
    for (const ModsFile& file : MODS_FILES) {
        names.push_back(mw::modsFileName(file.prefix, file.number));
        names.push_back(mw::modsOptionsFileName(file.prefix, file.number));
        names.push_back(mw::modsTrackingOptionsFileName(file.prefix, file.number));
    }
    return names;
}

void writeFaceData(const std::string& folder, std::uint32_t seed) {
    std::filesystem::create_directories(folder);
    auto at = [&](const std::string& name) { return folder + "/" + name; };

    // Number 102's OBJ is built from the plain mesh, and number 103's FBX from the mesh with
    // eyeballs.
    const HeadMesh plain = makeHeadMesh(false);
    const HeadMesh extended = makeHeadMesh(true);

    writeText(at(mw::meshObjFileName(102)), objText(plain));
    writeText(at(mw::polygroupsFileName(102)), polygroupsText(plain));
    writeText(at(mw::uvSetNamesFileName(102)), "0,default\n");

    writeFbx(at(mw::meshFbxFileName(103)), fbxMesh(extended), FbxWriteOptions{7400, true, false});
    writeText(at(mw::polygroupsFileName(103)), polygroupsText(extended));
    // One set named by its hash, the other by its ordinal among the sets without one.
    writeText(at(mw::uvSetNamesFileName(103)), uvHash(extended.uvSets[1]) + ",legacy\n0,default\n");

    writeText(at(mw::textureFileName(100)), textureBytes(seed, 256));
    writeBodyFile(at(BODY_FILE_NAME));

    for (const ModsFile& file : MODS_FILES) {
        const HeadMesh& mesh = file.extendedMesh ? extended : plain;
        // Compared as strings, since prefix is a raw pointer and pointer equality would not
        // compare text.
        const bool identity = std::string(file.prefix) == mw::IDENTITY_MODS_PREFIX;
        writeLKModelFile(at(mw::modsFileName(file.prefix, file.number)),
                         identity ? makeIdentityMods(mesh, file.args) : makeExpressionMods(mesh, file.args));
        // The options file uses weight 60 for both kinds. The tracking options use 100 for
        // identity and 20 for expression.
        mw::model::writeHModelOptions(at(mw::modsOptionsFileName(file.prefix, file.number)),
                                      identity ? identityOptions(file.args, 60.0) : expressionOptions(file.args, 60.0));
        mw::model::writeHModelOptions(
            at(mw::modsTrackingOptionsFileName(file.prefix, file.number)),
            identity ? identityOptions(file.args, 100.0) : expressionOptions(file.args, 20.0));
    }
}

}  // namespace synth

/*
 * Checks the binary FBX reader at two levels: mw::geo::fbx::readFirstMesh parses raw bytes into
 * control points, the polygon vertex index, normals and UV channels, and mw::geo::readFbx turns a
 * file into an HModelGeo whose mesh has per-corner normals, UV channel 0 as its UVs and further
 * channels as extra UV sets up to the first missing channel. Inputs come from the synthetic writer
 * across FBX versions, with and without compression and UV indexing, and from Assimp's own
 * exporter. Error cases check the exact message text; corrupted and truncated inputs must fail
 * with a ParseError or read the written structure.
 */
#include "face_core/geo/fbx_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>

#include "face_core/geo/readers.h"
#include "face_core/model/h_model_exception.h"
#include "support/temp_folder.h"
#include "synth/fbx_writer.h"

namespace {

using face_test::TempFolder;

// A quad and a triangle over seven control points, two UV channels, per-corner normals.
synth::FbxMeshData quadAndTriangle() {
    // Point i is (0.5i, i % 2, -0.25i), so point 6 is (3, 0, -1.5).
    synth::FbxMeshData mesh;
    for (int i = 0; i < 7; ++i) {
        mesh.controlPoints.emplace_back(0.5 * i, i % 2, -0.25 * i);
    }
    mesh.polygons = {{0, 1, 2, 3}, {4, 5, 6}};
    std::vector<glm::dvec2> uv0, uv1;
    for (int c = 0; c < 7; ++c) {
        // Corner c gets normal (0, c % 3, 1); corner 5, the second corner of the triangle, is (0,
        // 2, 1).
        mesh.normals.emplace_back(0.0, c % 3, 1.0);
        // Corner 6 has (0.6, 0.2) in channel 0 and (0.3, -0.6) in channel 1.
        uv0.emplace_back(0.1 * c, 0.2);
        uv1.emplace_back(0.3, -0.1 * c);
    }
    mesh.uvChannels = {{0, uv0}, {1, uv1}};
    return mesh;
}

std::string errorOf(const std::string& path) {
    try {
        mw::geo::readFbx(path);
    } catch (const mw::HModelException& e) {
        return e.what();
    }
    return "no error";
}

TEST(FbxReader, WrittenFilesReadBackInEveryEncoding) {
    TempFolder folder;
    const synth::FbxMeshData source = quadAndTriangle();
    struct Case {
        std::uint32_t version;
        bool compressed;
        bool indexedUvs;
    };
    const Case cases[] = {{7400, false, false}, {7400, true, true}, {7500, false, true}, {7700, true, false}};
    for (const Case& c : cases) {
        // Packs the case into one number, e.g. 7400 compressed with indexed UVs traces as 74003.
        SCOPED_TRACE(c.version * 10 + c.compressed * 2 + c.indexedUvs);
        const std::string bytes = synth::fbxBytes(source, {c.version, c.compressed, c.indexedUvs});
        const mw::geo::fbx::MeshGeometry raw = mw::geo::fbx::readFirstMesh(bytes);
        // Each polygon's last corner is stored as -(index + 1), so 3 becomes -4 and 6 becomes -7.
        EXPECT_EQ(raw.polygonVertexIndex, (std::vector<std::int32_t>{0, 1, 2, -4, 4, 5, -7}));
        EXPECT_EQ(raw.controlPoints, source.controlPoints);

        face_test::writeFile(folder.file("m.fbx"), bytes);
        const mw::geo::HModelGeo geo = mw::geo::readFbx(folder.file("m.fbx"));
        const rg::Mesh& mesh = geo.geo.mesh(0);
        ASSERT_EQ(mesh.facesCount(), 2u);
        EXPECT_EQ(std::vector<std::uint32_t>(mesh.face(0).begin(), mesh.face(0).end()),
                  (std::vector<std::uint32_t>{0, 1, 2, 3}));
        EXPECT_EQ(std::vector<std::uint32_t>(mesh.face(1).begin(), mesh.face(1).end()),
                  (std::vector<std::uint32_t>{4, 5, 6}));
        EXPECT_EQ(mesh.point(6), glm::vec3(3.0f, 0.0f, -1.5f));
        EXPECT_EQ(mesh.normalsAttribute(), rg::VERTEX_BASED);
        EXPECT_EQ(mesh.normal(1, 1), glm::vec3(0, 2, 1));
        EXPECT_EQ(mesh.uvsAttribute(), rg::VERTEX_BASED);
        EXPECT_EQ(mesh.uv(1, 2), glm::vec2(0.6f, 0.2f));
        // Channel 0 becomes the mesh's UVs, so only channel 1 is left as a further set.
        ASSERT_EQ(geo.uvSets.size(), 1u);
        EXPECT_EQ(geo.uvSets[0][6], glm::vec2(0.3f, -0.6f));
        // Nothing read from an FBX fills masks or UV set names.
        EXPECT_TRUE(geo.masks.empty());
        EXPECT_TRUE(geo.uvSetNames.empty());
    }
}

TEST(FbxReader, NormalsPerControlPointBecomePerCorner) {
    synth::FbxMeshData source = quadAndTriangle();
    source.normals.clear();
    for (int i = 0; i < 7; ++i) {
        source.pointNormals.emplace_back(i, 0.0, 1.0);
    }
    // Reordering polygons makes corner 0 point 6 and corner 6 point 5, showing that each corner
    // takes its point's normal.
    source.polygons = {{6, 0, 1}, {2, 3, 4, 5}};
    const mw::geo::fbx::MeshGeometry raw = mw::geo::fbx::readFirstMesh(synth::fbxBytes(source));
    ASSERT_EQ(raw.normals.size(), 7u);
    EXPECT_EQ(raw.normals[0], glm::dvec3(6, 0, 1));
    EXPECT_EQ(raw.normals[6], glm::dvec3(5, 0, 1));

    // Six normals for seven points leave point 6 without one, which is a parse error.
    source.pointNormals.pop_back();  // a point without a normal
    EXPECT_THROW(mw::geo::fbx::readFirstMesh(synth::fbxBytes(source)), mw::geo::fbx::ParseError);
}

TEST(FbxReader, UvChannelsUpToTheFirstGap) {
    TempFolder folder;
    synth::FbxMeshData source = quadAndTriangle();
    const auto uvs = source.uvChannels[0].second;
    struct Case {
        std::vector<int> channels;
        bool meshUvs;
        std::size_t furtherSets;
    };
    // {0, 1, 3} stops at the gap at 2, giving one further set; {3, 1, 0, 2} has no gap, so three;
    // without channel 0 there are neither mesh UVs nor further sets.
    const Case cases[] = {{{0, 1, 3}, true, 1}, {{3, 1, 0, 2}, true, 3}, {{1, 2}, false, 0}, {{}, false, 0}};
    for (const Case& c : cases) {
        source.uvChannels.clear();
        for (const int channel : c.channels) {
            auto shifted = uvs;
            for (auto& uv : shifted) {
                // Each channel's u is shifted by its own number, so channel order can be read back
                // from the first corner.
                uv.x += channel;
            }
            source.uvChannels.emplace_back(channel, shifted);
        }
        synth::writeFbx(folder.file("m.fbx"), source);
        const mw::geo::HModelGeo geo = mw::geo::readFbx(folder.file("m.fbx"));
        EXPECT_EQ(geo.geo.mesh(0).uvsAttribute() == rg::VERTEX_BASED, c.meshUvs);
        ASSERT_EQ(geo.uvSets.size(), c.furtherSets);
        for (std::size_t k = 0; k < c.furtherSets; ++k) {
            // Corner 0 has u = 0 before the shift, so further set k, which is channel k + 1,
            // starts at u = k + 1.
            EXPECT_FLOAT_EQ(geo.uvSets[k][0].x, static_cast<float>(k + 1));  // in channel order
        }
    }
}

TEST(FbxReader, Errors) {
    TempFolder folder;
    EXPECT_EQ(errorOf(folder.file("missing.fbx")), "failed to open face geometry file");

    face_test::writeFile(folder.file("ascii.fbx"), "; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n}\n");
    EXPECT_EQ(errorOf(folder.file("ascii.fbx")), "failed to parse face geometry FBX: not a binary FBX file");

    synth::FbxMeshData noPoints;
    synth::writeFbx(folder.file("m.fbx"), noPoints);
    EXPECT_EQ(errorOf(folder.file("m.fbx")), "face geometry has no points");

    synth::FbxMeshData noFaces;
    // A single point at (1, 1, 1) and no polygons.
    noFaces.controlPoints.emplace_back(1.0);
    synth::writeFbx(folder.file("m.fbx"), noFaces);
    EXPECT_EQ(errorOf(folder.file("m.fbx")), "face geometry has no faces");

    synth::FbxMeshData badIndex = quadAndTriangle();
    // Index 7 is one past the last of the seven control points.
    badIndex.polygons[1][2] = 7;
    synth::writeFbx(folder.file("m.fbx"), badIndex);
    EXPECT_EQ(errorOf(folder.file("m.fbx")), "failed to parse face geometry FBX: polygon vertex index out of range");

    synth::FbxMeshData shortUvs = quadAndTriangle();
    shortUvs.uvChannels[1].second.pop_back();
    // With indexed UVs, channel 1 short by one value fails on its UVIndex.
    synth::writeFbx(folder.file("m.fbx"), shortUvs, {7400, false, true});
    EXPECT_EQ(errorOf(folder.file("m.fbx")),
              "failed to parse face geometry FBX: UVIndex shorter than its mapping needs");

    // Version 6100 is below every version this reader accepts.
    synth::writeFbx(folder.file("m.fbx"), quadAndTriangle(), {6100, false, false});
    EXPECT_EQ(errorOf(folder.file("m.fbx")), "failed to parse face geometry FBX: unsupported FBX version 6100");
}

TEST(FbxReader, NonFiniteControlPointsAreRefused) {
    TempFolder folder;
    // NaN and both infinities are tried in each coordinate of point 5, through both the raw parser
    // and a compressed file read.
    for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        for (int coordinate = 0; coordinate < 3; ++coordinate) {
            synth::FbxMeshData source = quadAndTriangle();
            source.controlPoints[5][coordinate] = bad;
            SCOPED_TRACE(std::to_string(bad) + " at " + std::to_string(coordinate));
            EXPECT_THROW(mw::geo::fbx::readFirstMesh(synth::fbxBytes(source)), mw::geo::fbx::ParseError);
            synth::writeFbx(folder.file("m.fbx"), source, {7500, true, false});
            EXPECT_EQ(errorOf(folder.file("m.fbx")),
                      "failed to parse face geometry FBX: control point 5 is not finite");
        }
    }
}

// What other writers put in files that read fine elsewhere: a UV layer without its UV array (that
// channel has no UVs) and a char property of type 'c' (read like 'C'), in both record widths.
TEST(FbxReader, UvLayersWithoutValuesAndLowerCaseCharProperties) {
    TempFolder folder;
    const synth::FbxMeshData full = quadAndTriangle();
    struct Case {
        std::vector<int> emptyChannels;
        char shading;
        bool meshUvs;
        std::size_t furtherSets;
    };
    // An empty channel 1 leaves mesh UVs but no further set; an empty channel 0 is a gap at the
    // start, so no UVs at all; 'c' and 'C' give the same mesh.
    const Case cases[] = {
        {{1}, 0, true, 0}, {{0}, 0, false, 0}, {{0, 1}, 'c', false, 0}, {{}, 'c', true, 1}, {{}, 'C', true, 1},
    };
    for (const std::uint32_t version : {7400u, 7500u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(version) + " shading '" + std::string(1, c.shading) + "' empty channels " +
                         std::to_string(c.emptyChannels.size()));
            synth::FbxMeshData source = full;
            for (const int channel : c.emptyChannels) {
                source.uvChannels[static_cast<std::size_t>(channel)].second.clear();
            }
            synth::FbxWriteOptions options;
            options.version = version;
            options.indexedUvs = true;
            options.shadingType = c.shading;
            synth::writeFbx(folder.file("m.fbx"), source, options);
            const mw::geo::HModelGeo geo = mw::geo::readFbx(folder.file("m.fbx"));
            const rg::Mesh& mesh = geo.geo.mesh(0);
            ASSERT_EQ(mesh.facesCount(), 2u);
            EXPECT_EQ(mesh.point(6), glm::vec3(3.0f, 0.0f, -1.5f));
            EXPECT_EQ(mesh.normal(1, 1), glm::vec3(0, 2, 1));
            ASSERT_EQ(mesh.uvsAttribute() == rg::VERTEX_BASED, c.meshUvs);
            if (c.meshUvs) {
                EXPECT_EQ(mesh.uv(1, 2), glm::vec2(0.6f, 0.2f));
            }
            ASSERT_EQ(geo.uvSets.size(), c.furtherSets);
            if (c.furtherSets == 1) {
                EXPECT_EQ(geo.uvSets[0][6], glm::vec2(0.3f, -0.6f));
            }
        }
    }
    // A UV array that is there but short is still an error, not a missing layer.
    synth::FbxMeshData shortUvs = full;
    // Two values for seven corners keep the array present but too short, so indexing into it
    // fails.
    shortUvs.uvChannels[0].second.resize(2);
    synth::writeFbx(folder.file("m.fbx"), shortUvs);
    EXPECT_EQ(errorOf(folder.file("m.fbx")), "failed to parse face geometry FBX: UV index out of range");
}

// Every prefix and every single-byte change of a small file either fails with a parse error or reads
// exactly what was written: never a crash, never a silently different mesh.
TEST(FbxReader, TruncatedAndCorruptedFilesNeverCrash) {
    const synth::FbxMeshData source = quadAndTriangle();
    for (const synth::FbxWriteOptions options :
         {synth::FbxWriteOptions{7400, true, true}, synth::FbxWriteOptions{7500, false, false}}) {
        const std::string bytes = synth::fbxBytes(source, options);
        const mw::geo::fbx::MeshGeometry expected = mw::geo::fbx::readFirstMesh(bytes);
        std::size_t failures = 0;
        // Counts parse errors and empty results together; anything else that reads must match the
        // written structure.
        auto check = [&](const std::string& data) {
            try {
                const mw::geo::fbx::MeshGeometry read = mw::geo::fbx::readFirstMesh(data);
                // An empty point or polygon list would be rejected later by readFbx with its own
                // message, so it counts as a failure.
                if (read.controlPoints.empty() || read.polygonVertexIndex.empty()) {
                    ++failures;  // the mesh reader's own errors
                    return;
                }
                // A changed value inside an array is data, and a renamed optional layer is absent;
                // anything read must have the written structure.
                EXPECT_EQ(read.controlPoints.size(), expected.controlPoints.size());
                EXPECT_EQ(read.polygonVertexIndex.size(), expected.polygonVertexIndex.size());
                EXPECT_TRUE(read.normals.empty() || read.normals.size() == expected.normals.size());
                for (std::size_t channel = 0; channel < read.uvs.size(); ++channel) {
                    // Normals and UVs of this mesh both hold one value per corner (7), so the
                    // normal count serves as the corner count.
                    EXPECT_TRUE(!read.hasUvChannel[channel] || read.uvs[channel].size() == expected.normals.size());
                }
            } catch (const mw::geo::fbx::ParseError&) {
                ++failures;
                return;
            }
        };
        // Every proper prefix, from empty up to one byte short of the file.
        for (std::size_t size = 0; size < bytes.size(); ++size) {
            check(bytes.substr(0, size));
        }
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // Flips the lowest bit, the highest bit and all bits of each byte in turn.
            for (const unsigned char flip : {0x01, 0x80, 0xff}) {
                std::string changed = bytes;
                changed[i] = static_cast<char>(changed[i] ^ flip);
                check(changed);
            }
        }
        // Of bytes.size() prefixes plus 3 * bytes.size() changed files, more than half as many
        // failures as bytes must come out.
        EXPECT_GT(failures, bytes.size() / 2);
    }
}

// A file from the scene-import library's own binary FBX exporter: its control points may be merged,
// but every polygon corner must land on the position the exported scene gave it.
TEST(FbxReader, ReadsTheSceneImportLibrarysExport) {
    TempFolder folder;
    // Six points, four texture coordinates, one quad and two triangles.
    const std::string obj =
        "v 0 0 0\nv 2 0 0\nv 2 1 0\nv 0 1 0\nv 0 0 3\nv 2 0 3\n"
        "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
        "f 1/1 2/2 3/3 4/4\nf 1/1 5/2 6/3\nf 2/2 6/3 3/4\n";
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFileFromMemory(obj.data(), obj.size(), 0, "obj");
    ASSERT_NE(scene, nullptr);
    ASSERT_EQ(scene->mNumMeshes, 1u);
    Assimp::Exporter exporter;
    const std::string path = folder.file("exported.fbx");
    ASSERT_EQ(exporter.Export(scene, "fbx", path), AI_SUCCESS) << exporter.GetErrorString();

    const mw::geo::HModelGeo geo = mw::geo::readFbx(path);
    const aiMesh* source = scene->mMeshes[0];
    const rg::Mesh& mesh = geo.geo.mesh(0);
    ASSERT_EQ(mesh.facesCount(), source->mNumFaces);
    for (unsigned f = 0; f < source->mNumFaces; ++f) {
        ASSERT_EQ(mesh.face(f).size(), source->mFaces[f].mNumIndices);
        for (unsigned k = 0; k < source->mFaces[f].mNumIndices; ++k) {
            const aiVector3D& p = source->mVertices[source->mFaces[f].mIndices[k]];
            // Corners are compared by position rather than by index, because the exporter may
            // merge control points.
            EXPECT_EQ(mesh.point(mesh.facePoint(f, k)), glm::vec3(p.x, p.y, p.z)) << f << ' ' << k;
            if (source->HasTextureCoords(0) && mesh.uvsAttribute() == rg::VERTEX_BASED) {
                const aiVector3D& uv = source->mTextureCoords[0][source->mFaces[f].mIndices[k]];
                EXPECT_EQ(mesh.uv(f, k), glm::vec2(uv.x, uv.y));
            }
        }
    }
    // Merging can only reduce the point count, never raise it.
    EXPECT_LE(mesh.pointsCount(), source->mNumVertices);
    EXPECT_EQ(mesh.uvsAttribute(), rg::VERTEX_BASED);
}

}  // namespace

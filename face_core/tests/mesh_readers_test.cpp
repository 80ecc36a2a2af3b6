/*
 * Tests the geometry readers. readObj turns OBJ text into an HModelGeo holding the mesh,
 * face-group masks and UV set names. readPolygroups builds masks from a CSV of face index and
 * group name, and calculateUvHash turns quantised UVs into a CRC string. readUvSetNames names each
 * UV set from a CSV keyed by hash or ordinal. Error cases compare the mw::HModelException message
 * exactly through errorOf, while failed index conversions are expected to surface as
 * boost::bad_lexical_cast.
 */
#include "face_core/geo/readers.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/lexical_cast.hpp>
#include <cmath>
#include <cstring>
#include <locale>

#include "face_core/model/h_model_exception.h"
#include "support/temp_folder.h"
#include "synth/face_data.h"

namespace {

using face_test::TempFolder;
using face_test::writeFile;

template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const mw::HModelException& e) {
        return e.what();
    }
    return "no error";
}

// Five points, three UVs and two normals, so point index 6, UV 4 and normal 3 are the first out of
// range.
const char* const OBJ_POINTS =
    "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\n"
    "vt 0 0\nvt 1 0\nvt 1 1\n"
    "vn 0 0 1\nvn 0 1 0\n";

TEST(ReadObj, CornerFormsAndGroups) {
    TempFolder folder;
    writeFile(folder.file("m.obj"), std::string(OBJ_POINTS) +
                                        "# comment\nusemtl skin\ns 1\n"
                                        "f 1 2 3\n"  // point only: uv and normal 0
                                        "g top extra words\n"
                                        "f 1/2 2/3 3/1 4/2\n"  // a quad stays whole
                                        "o\n"                  // no name: the group stays
                                        "f 3//2 4//1 5//2\n"   // point and normal
                                        "g bottom\n"
                                        "f 5/3/1 4/2/2 1/1/1\n");
    // A group line takes only its first word as the name, and an empty o line leaves the current
    // group, so the second and third faces belong to top. Masks come out sorted by name, with the
    // ungrouped faces' empty name first.
    const mw::geo::HModelGeo geo = mw::geo::readObj(folder.file("m.obj"));
    const rg::Mesh& mesh = geo.geo.mesh(0);
    ASSERT_EQ(mesh.facesCount(), 4u);
    EXPECT_EQ(mesh.face(1).size(), 4u);
    // OBJ indices are 1-based: 3//2 names point 2.
    EXPECT_EQ(mesh.facePoint(2, 0), 2u);
    // Once any face carries a UV or normal index, both become per-corner attributes for every
    // face.
    EXPECT_EQ(mesh.uvsAttribute(), rg::VERTEX_BASED);
    EXPECT_EQ(mesh.normalsAttribute(), rg::VERTEX_BASED);
    struct Corner {
        std::size_t face, corner;
        glm::vec2 uv;
        glm::vec3 normal;
    };
    const Corner corners[] = {
        {0, 0, {0, 0}, {0, 0, 1}},  // missing indices name the first entries
        {1, 1, {1, 1}, {0, 0, 1}},
        {2, 0, {0, 0}, {0, 1, 0}},  // 3//2: uv 0, normal 1
        {3, 0, {1, 1}, {0, 0, 1}},
    };
    for (const Corner& c : corners) {
        EXPECT_EQ(mesh.uv(c.face, c.corner), c.uv);
        EXPECT_EQ(mesh.normal(c.face, c.corner), c.normal);
    }
    ASSERT_EQ(geo.masks.size(), 3u);
    EXPECT_EQ(geo.masks[0].name, "");  // faces before any group, sorted first
    EXPECT_EQ(geo.masks[0].flags, (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(geo.masks[1].name, "bottom");
    EXPECT_EQ(geo.masks[2].name, "top");
    EXPECT_EQ(geo.masks[2].flags, (std::vector<bool>{false, true, true, false}));
    // One name covers the mesh's own UVs, while uvSets stays empty.
    EXPECT_EQ(geo.uvSetNames, std::vector<std::string>{"default uv"});
    EXPECT_TRUE(geo.uvSets.empty());
}

TEST(ReadObj, WithoutUvsOrNormalsAndErrors) {
    TempFolder folder;
    // Point 2 has only two values and point 3 has four: the missing z reads as 0 and the extra
    // value is dropped.
    writeFile(folder.file("plain.obj"), "v 0 0 0\nv 1 0\nv 1 1 0 9\nf 1 2 3\n");
    const mw::geo::HModelGeo plain = mw::geo::readObj(folder.file("plain.obj"));
    EXPECT_EQ(plain.geo.mesh(0).uvsAttribute(), rg::NOT_PRESENTED);
    EXPECT_EQ(plain.geo.mesh(0).normalsAttribute(), rg::NOT_PRESENTED);
    EXPECT_TRUE(plain.uvSetNames.empty());
    EXPECT_EQ(plain.geo.mesh(0).point(1), glm::vec3(1, 0, 0));  // missing values read as 0

    EXPECT_EQ(errorOf([&] { mw::geo::readObj(folder.file("missing.obj")); }), "failed to read model geometry");
    // Index 6 exceeds the five points, 0 and -1 fall below 1, UV 4 exceeds three UVs and normal 3
    // exceeds two normals.
    const char* outOfRange[] = {"f 1 2 6\n", "f 0 1 2\n", "f -1 1 2\n", "f 1/4 2/1 3/1\n", "f 1//3 2//1 3//1\n"};
    for (const char* face : outOfRange) {
        SCOPED_TRACE(face);
        writeFile(folder.file("bad.obj"), std::string(OBJ_POINTS) + face);
        EXPECT_EQ(errorOf([&] { mw::geo::readObj(folder.file("bad.obj")); }), "model geometry index out of range");
    }
    // Indices that are not whole numbers, or an empty point index before a slash, fail in the
    // number conversion and surface as boost::bad_lexical_cast rather than as an HModelException.
    for (const char* face : {"f 1 x 3\n", "f /1 2 3\n", "f 1.5 2 3\n"}) {
        SCOPED_TRACE(face);
        writeFile(folder.file("bad.obj"), std::string(OBJ_POINTS) + face);
        EXPECT_THROW(mw::geo::readObj(folder.file("bad.obj")), boost::bad_lexical_cast);
    }
}

// Garbage that once read as data: a face needs 3 corners and a coordinate must be a finite number.
// The error names the line (OBJ_POINTS fills lines 1 to 10).
TEST(ReadObj, ShortFacesAndNonFiniteCoordinatesNameTheLine) {
    TempFolder folder;
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"f 1 2\n", "model geometry line 11: a face needs at least 3 corners"},
        {"f\n", "model geometry line 11: a face needs at least 3 corners"},
        {"f 1 2 3\r\nf 2 3\r\n", "model geometry line 12: a face needs at least 3 corners"},
        {"v nan 0 0\n", "model geometry line 11: \"nan\" is not a finite number"},
        {"\n# points\nvn 0 inf 0\n", "model geometry line 13: \"inf\" is not a finite number"},
        {"vt 0 -infinity\n", "model geometry line 11: \"-infinity\" is not a finite number"},
        {"v 1e39 0 0\n", "model geometry line 11: \"1e39\" is not a finite number"},
        {"v 0 0 abc\n", "model geometry line 11: \"abc\" is not a finite number"},
        {"v 1,5 0 0\n", "model geometry line 11: \"1,5\" is not a finite number"},
        {"v 2.5x 0 0\n", "model geometry line 11: \"2.5x\" is not a finite number"},
        {"v 0x1p3 0 0\n", "model geometry line 11: \"0x1p3\" is not a finite number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(folder.file("bad.obj"), std::string(OBJ_POINTS) + c.text);
        EXPECT_EQ(errorOf([&] { mw::geo::readObj(folder.file("bad.obj")); }), c.error);
    }
    // A line of junk is not copied whole into the message.
    writeFile(folder.file("bad.obj"), "v " + std::string(5000, '#') + "\n");
    const std::string junk = errorOf([&] { mw::geo::readObj(folder.file("bad.obj")); });
    // rfind at position 0 checks that the message starts with the quoted prefix. Staying under 100
    // characters shows the 5000-character token was cut.
    EXPECT_EQ(junk.rfind("model geometry line 1: \"####", 0), 0u) << junk;
    EXPECT_LT(junk.size(), 100u);

    // What real files hold still reads: signs, exponents, values below float's smallest normal, Windows
    // line ends, a fourth value ignored whatever it is.
    writeFile(folder.file("ok.obj"), "v +1 -2 3.5e-1\r\nv 1e-40 .5 -0\r\nv 1. 2 3 nan\r\nf 1 2 3\r\n");
    const rg::Mesh mesh = mw::geo::readObj(folder.file("ok.obj")).geo.mesh(0);
    EXPECT_EQ(mesh.point(0), glm::vec3(1.0f, -2.0f, 0.35f));
    EXPECT_EQ(mesh.point(1).y, 0.5f);
    EXPECT_LT(std::abs(mesh.point(1).x), 1e-39f);
    EXPECT_EQ(mesh.point(2), glm::vec3(1.0f, 2.0f, 3.0f));
    ASSERT_EQ(mesh.facesCount(), 1u);
}

// The synthetic head (about 900 KB of text) reads back exactly what was written: its numbers are
// printed with enough digits to round-trip a float.
TEST(ReadObj, ReadsTheSyntheticHeadMeshExactly) {
    const synth::HeadMesh head = synth::makeHeadMesh(false);
    const mw::geo::HModelGeo geo = mw::geo::readObj(face_test::sharedFaceDataFolder() + "/mesh102.obj");
    const rg::Mesh& mesh = geo.geo.mesh(0);
    ASSERT_EQ(mesh.pointsCount(), head.points.size());
    // ASSERT_EQ on floats demands exact equality, not a tolerance.
    for (std::size_t i = 0; i < head.points.size(); ++i) {
        ASSERT_EQ(mesh.point(i), head.points[i]) << i;
    }
    ASSERT_EQ(mesh.facesCount(), head.faces.size());
    // UVs and normals are per corner, so one counter runs over the corners of all faces in order
    // to index the flat reference arrays.
    std::size_t corner = 0;
    for (std::size_t f = 0; f < head.faces.size(); ++f) {
        ASSERT_EQ(std::vector<std::uint32_t>(mesh.face(f).begin(), mesh.face(f).end()), head.faces[f]) << f;
        for (std::size_t k = 0; k < head.faces[f].size(); ++k, ++corner) {
            ASSERT_EQ(mesh.uv(f, k), head.uvSets[0][corner]) << f;
            ASSERT_EQ(mesh.normal(f, k), head.normals[corner]) << f;
        }
    }
    EXPECT_EQ(geo.uvSetNames, std::vector<std::string>{"default uv"});
}

// A host may set a locale with a decimal comma for the whole process; the file's points stay points.
TEST(ReadObj, CoordinatesDoNotFollowTheProcessLocale) {
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    TempFolder folder;
    writeFile(folder.file("m.obj"), "v 1.5 -0.25 2\nv 0 1 0\nv 1 0 0\nf 1 2 3\n");
    // std::locale::global returns the old locale. It is restored on both the normal and the
    // exception path, so later tests in the process do not inherit the comma.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Comma));
    mw::geo::HModelGeo geo;
    try {
        geo = mw::geo::readObj(folder.file("m.obj"));
    } catch (...) {
        std::locale::global(previous);
        throw;
    }
    std::locale::global(previous);
    EXPECT_EQ(geo.geo.mesh(0).point(0), glm::vec3(1.5f, -0.25f, 2.0f));
}

TEST(ReadPolygroups, GroupsAndErrors) {
    TempFolder folder;
    // Face indices are 1-based and may carry a plus sign, and one face may sit in several groups:
    // face 3 is in eye and mouth. Names that differ only by case stay separate.
    writeFile(folder.file("p.csv"), "1,mouth\n+3,eye\n2,mouth\n3,mouth\n4,Eye\n");
    const std::vector<mw::geo::MeshMask> masks = mw::geo::readPolygroups(folder.file("p.csv"), 4);
    ASSERT_EQ(masks.size(), 3u);
    EXPECT_EQ(masks[0].name, "Eye");  // byte order: upper case first
    EXPECT_EQ(masks[1].name, "eye");
    EXPECT_EQ(masks[2].name, "mouth");
    // Each mask has one flag per face, four here, set for the faces listed under its name.
    EXPECT_EQ(masks[2].flags, (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(masks[0].flags, (std::vector<bool>{false, false, false, true}));

    struct Case {
        const char* text;
        const char* error;
    };
    // The out-of-range cases are 0, past the face count, negative and too large for an integer. A
    // blank line, or a row with other than two fields, fails in the CSV layer. Spaces around the
    // first field, or an empty or non-numeric one, fail the number check.
    const Case cases[] = {
        {"0,a\n", "invalid polygroups file: face index out of range"},
        {"5,a\n", "invalid polygroups file: face index out of range"},
        {"-2,a\n", "invalid polygroups file: face index out of range"},
        {"99999999999999999999999,a\n", "invalid polygroups file: face index out of range"},
        {"1,a\n\n2,a\n", "failed to parse polygroups CSV file: illegal format"},
        {"1,a,b\n", "failed to parse polygroups CSV file: illegal format"},
        {"1\n", "failed to parse polygroups CSV file: illegal format"},
        {" 1,a\n", "failed to parse polygroups file: the first field must be a number"},
        {"1 ,a\n", "failed to parse polygroups file: the first field must be a number"},
        {",a\n", "failed to parse polygroups file: the first field must be a number"},
        {"x,a\n", "failed to parse polygroups file: the first field must be a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(folder.file("bad.csv"), c.text);
        EXPECT_EQ(errorOf([&] { mw::geo::readPolygroups(folder.file("bad.csv"), 4); }), c.error);
    }
    writeFile(folder.file("last.csv"), "4,a\n");
    // Face 4 is the last valid index when there are four faces.
    EXPECT_EQ(mw::geo::readPolygroups(folder.file("last.csv"), 4).size(), 1u);
    EXPECT_EQ(errorOf([&] { mw::geo::readPolygroups(folder.file("missing.csv"), 4); }),
              "failed to open polygroups file");
}

// The same CRC computed independently: quantised little-endian words through zlib from its own start.
std::string referenceHash(const std::vector<glm::vec2>& uvs) {
    std::vector<unsigned char> bytes;
    for (const glm::vec2& uv : uvs) {
        for (const float value : {uv.x, uv.y}) {
            // Worked: 0.5 gives the word 50, and -0.005 gives -0.5, truncated to 0. A negative
            // result keeps its two's complement bits through the uint32 cast.
            const auto q = static_cast<std::uint32_t>(static_cast<std::int32_t>(value * 100.0f));
            for (int b = 0; b < 4; ++b) {
                bytes.push_back(static_cast<unsigned char>(q >> (8 * b)));
            }
        }
    }
    // With no UVs no bytes are hashed, so the string is just the decimal start value.
    return std::to_string(crc32(431121, bytes.data(), static_cast<uInt>(bytes.size())));
}

TEST(UvSetNames, HashQuantisesToTwoDecimals) {
    const std::vector<glm::vec2> uvs = {{0.5f, 0.25f}, {-0.005f, 0.999f}, {0.123f, -0.75f}};
    auto hash = [](const std::vector<glm::vec2>& v) {
        return mw::geo::calculateUvHash(v.begin(), v.end(), mw::geo::UV_HASH_MAX_COUNT, mw::geo::UV_HASH_PRECISION);
    };
    EXPECT_EQ(hash(uvs), referenceHash(uvs));
    EXPECT_EQ(hash({}), "431121");
    // Truncation towards zero: -0.005 and 0 give the same word, as do 0.999 and 0.99.
    EXPECT_EQ(hash({{-0.005f, 0.999f}}), hash({{0.0f, 0.99f}}));
    EXPECT_NE(hash({{0.01f, 0.0f}}), hash({{0.0f, 0.0f}}));
    // Only the first maxCount UVs count.
    EXPECT_EQ(mw::geo::calculateUvHash(uvs.begin(), uvs.end(), 1, 3), hash({uvs[0]}));
}

// Set 0 is the mesh's own per-corner UVs with k = 0.1. Sets 1 and up go into uvSets with k = 0.3,
// 0.5 and 0.7.
mw::geo::HModelGeo geoWithUvSets(std::size_t sets) {
    rg::MeshBuilder builder;
    for (int i = 0; i < 3; ++i) {
        builder.addPoint(glm::vec3(static_cast<float>(i), 0, 0));
    }
    builder.addFace(std::vector<std::uint32_t>{0, 1, 2});
    auto set = [](float k) { return std::vector<glm::vec2>{{k, 0.0f}, {0.0f, k}, {k, k}}; };
    builder.setUvsAttribute(rg::VERTEX_BASED, set(0.1f));
    mw::geo::HModelGeo geo;
    geo.geo.addMesh(builder.mesh());
    for (std::size_t k = 1; k < sets; ++k) {
        geo.uvSets.push_back(set(0.1f + 0.2f * static_cast<float>(k)));
    }
    return geo;
}

TEST(UvSetNames, HashOrdinalAndCustomRules) {
    TempFolder folder;
    const mw::geo::HModelGeo geo = geoWithUvSets(4);
    const std::string hash2 = referenceHash(geo.uvSets[1]);
    struct Case {
        std::string text;
        std::vector<std::string> names;
    };
    // An unnamed set gets "custom" and its 1-based position, so set 1, left out of the first case,
    // reads custom 2. Ordinals count only the sets no hash line claimed: with set 2 taken, ordinal
    // 2 reaches set 3. A line without exactly two fields voids every name in the file.
    const Case cases[] = {
        // Set 2 by its hash; the others count 0, 1, 2 among the unhashed.
        {hash2 + ",legacy\n0,main\n2,third\n", {"main", "custom 2", "legacy", "third"}},
        {"1,a\n1,b\n", {"custom 1", "b", "custom 3", "custom 4"}},                    // a later line replaces
        {"0,main\nbroken line\n", {"custom 1", "custom 2", "custom 3", "custom 4"}},  // one bad line: no names
        {"0,a,b\n", {"custom 1", "custom 2", "custom 3", "custom 4"}},
        {"", {"custom 1", "custom 2", "custom 3", "custom 4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(folder.file("names.csv"), c.text);
        EXPECT_EQ(mw::geo::readUvSetNames(folder.file("names.csv"), geo), c.names);
    }
    // A missing file is not an error: every set gets its default name.
    EXPECT_EQ(mw::geo::readUvSetNames(folder.file("missing.csv"), geo).size(), 4u);

    // A mesh without UVs still has an (empty) set 0, hashed to the start value.
    rg::MeshBuilder bare;
    bare.addPoint(glm::vec3(0.0f));
    mw::geo::HModelGeo noUvs;
    noUvs.geo.addMesh(bare.mesh());
    writeFile(folder.file("names.csv"), "431121,empty\n");
    // The match still goes by hash, not ordinal: 431121 is compared against set 0's hash, which
    // has no values to fold in.
    EXPECT_EQ(mw::geo::readUvSetNames(folder.file("names.csv"), noUvs), std::vector<std::string>{"empty"});
}

}  // namespace

/*
 * Tests LKModel, a linear model that moves each vertex by the sum of its per-argument offsets
 * scaled by the arguments, and the file format it loads from. Offsets built in memory check the
 * counts, the matrix layout, per-vertex apply and grad, whole-geometry apply and scaling. Files
 * written by the synth helpers check the compressed round trip. Hand-damaged copies of a good file
 * check that each header or payload fault ends in mw::HModelException. A last test feeds random
 * bytes straight to mw::decompress.
 */
#include "face_core/model/lk_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "face_core/model/encode_model.h"
#include "face_core/model/h_model_exception.h"
#include "face_core/model/model_codec.h"
#include "support/temp_folder.h"
#include "synth/face_data.h"

namespace {

using Offsets = std::vector<std::vector<glm::dvec3>>;

// Fixed seeds make each call reproducible. Every component is drawn uniformly from [-1, 1), and
// all vertices get the same number of offsets, which the constructor requires.
Offsets randomOffsets(std::size_t vertices, std::size_t args, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    Offsets offsets(vertices, std::vector<glm::dvec3>(args));
    for (auto& vertex : offsets) {
        for (auto& offset : vertex) {
            offset = glm::dvec3(value(random), value(random), value(random));
        }
    }
    return offsets;
}

// x keeps rising across meshes, so every point in the geometry is distinct and a point moved by
// the wrong vertex's offset shows up. A size of 0 adds a mesh with no points.
rg::Geo pointsGeo(const std::vector<std::size_t>& meshSizes) {
    rg::Geo geo;
    float x = 0.0f;
    for (const std::size_t n : meshSizes) {
        rg::MeshBuilder builder;
        for (std::size_t i = 0; i < n; ++i, x += 1.0f) {
            builder.addPoint(glm::vec3(x, -x, 2.0f * x));
        }
        geo.addMesh(builder.mesh());
    }
    return geo;
}

TEST(LKModel, OffsetListsRoundTripAndLayout) {
    const Offsets offsets = randomOffsets(5, 3, 1);
    const mw::model::LKModel model(offsets);
    EXPECT_EQ(model.verticesCount(), 5u);
    EXPECT_EQ(model.argsCount(), 3u);
    EXPECT_EQ(model.getMods(), offsets);
    // Row 3v + c, column j.
    EXPECT_EQ(model.matrix()(3 * 4 + 2, 1), offsets[4][1].z);

    const mw::model::LKModel empty(Offsets{});
    EXPECT_EQ(empty.verticesCount(), 0u);
    EXPECT_EQ(empty.argsCount(), 0u);
    // Offset lists of unequal length are rejected: here vertex 0 has one offset and vertex 1 none.
    EXPECT_THROW(mw::model::LKModel(Offsets{{glm::dvec3(1.0)}, {}}), mw::HModelException);
}

TEST(LKModel, PerVertexApplyAndGradAgainstTheOffsets) {
    const Offsets offsets = randomOffsets(4, 3, 2);
    const mw::model::LKModel model(offsets);
    const glm::dvec3 base(1.0, 2.0, 3.0);
    // No arguments, or all zeros, leave the point where it was.
    EXPECT_EQ(model.apply({}, 2, base), base);
    EXPECT_EQ(model.apply({0.0, 0.0, 0.0}, 2, base), base);
    const std::vector<double> args = {0.5, -2.0, 0.25};
    const glm::dvec3 expected = base + 0.5 * offsets[2][0] - 2.0 * offsets[2][1] + 0.25 * offsets[2][2];
    const glm::dvec3 moved = model.apply(args, 2, base);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(moved[c], expected[c], 1e-12);
    }
    // A shorter argument list sums over its own length.
    const glm::dvec3 partial = model.apply({0.5}, 2, base);
    EXPECT_NEAR(partial.x, base.x + 0.5 * offsets[2][0].x, 1e-12);
    // Linear: the gradient is the offsets whatever the arguments.
    EXPECT_EQ(model.grad(args, 3), offsets[3]);
    EXPECT_EQ(model.grad({}, 3), offsets[3]);
    // Vertex 4 is one past the last of the four vertices, so both calls throw.
    EXPECT_THROW(model.apply(args, 4, base), mw::HModelException);
    EXPECT_THROW(model.grad(args, 4), mw::HModelException);
}

TEST(LKModel, WholeGeometryApplyWalksPointsInGeometryOrder) {
    const Offsets offsets = randomOffsets(6, 2, 3);
    const mw::model::LKModel model(offsets);
    struct Case {
        std::vector<std::size_t> meshSizes;
        std::vector<double> args;
    };
    const Case cases[] = {
        {{6}, {0.0, 0.0}},      {{6}, {0.0, 1.0}}, {{2, 0, 4}, {0.7, -0.3}},
        {{6, 3}, {1.0, 2.0}},    // a longer mesh: the points beyond the model stay
        {{4}, {1.0, 2.0}},       // a shorter one: only its points move
        {{6}, {1.0}},            // missing arguments count as 0
        {{6}, {1.0, 2.0, 5.0}},  // extra ones are ignored
    };
    for (const Case& c : cases) {
        rg::Geo geo = pointsGeo(c.meshSizes);
        const rg::Geo before = geo;
        // apply walks the points of all meshes in turn with one running index. For sizes {2, 0,
        // 4}, the first point of the third mesh takes vertex 2's offsets.
        model.apply(c.args, geo);
        std::size_t k = 0;
        auto b = before.pBegin();
        for (auto it = geo.pBegin(); it != geo.pEnd(); ++it, ++b, ++k) {
            glm::vec3 expected = *b;
            // Points at or past the model's vertex count are expected to stay where they were.
            if (k < offsets.size()) {
                glm::dvec3 offset(0.0);
                // Only min(2, args) terms are summed, because the model holds two offsets per
                // vertex and missing arguments add nothing.
                for (std::size_t j = 0; j < std::min<std::size_t>(2, c.args.size()); ++j) {
                    offset += c.args[j] * offsets[k][j];
                }
                // The sum is formed in double and converted to float before it is added, hence the
                // 1e-5 tolerance rather than exact equality.
                expected += glm::vec3(offset);
            }
            EXPECT_NEAR(it->x, expected.x, 1e-5f);
            EXPECT_NEAR(it->y, expected.y, 1e-5f);
            EXPECT_NEAR(it->z, expected.z, 1e-5f);
        }
    }
}

TEST(LKModel, ApplyScaleScalesEveryOffset) {
    const Offsets offsets = randomOffsets(3, 2, 4);
    mw::model::LKModel model(offsets);
    // A factor of 1 leaves the offsets exactly as given. A factor of 2 doubles them, which shows
    // through grad because grad returns the stored offsets.
    model.applyScale(1.0f);
    EXPECT_EQ(model.getMods(), offsets);
    model.applyScale(2.0f);
    EXPECT_EQ(model.grad({}, 1)[1], 2.0 * offsets[1][1]);
}

TEST(LKModelFile, WriterToReaderRoundTripWithinTheCompressionAccuracy) {
    face_test::TempFolder folder;
    struct Case {
        std::size_t vertices;
        std::size_t args;
    };
    // Sizes that are and are not multiples of zfp's 4x4 blocks, a single vertex and an empty model.
    for (const Case c : {Case{37, 5}, Case{64, 4}, Case{1, 1}, Case{0, 0}, Case{9, 0}}) {
        SCOPED_TRACE(c.vertices);
        const Offsets offsets = randomOffsets(c.vertices, c.args, 5);
        const std::string path = folder.file("model.dat");
        synth::writeLKModelFile(path, offsets);
        // The path constructor must give back the same counts, even for zero arguments or zero
        // vertices.
        const mw::model::LKModel model(path);
        EXPECT_EQ(model.verticesCount(), c.vertices);
        EXPECT_EQ(model.argsCount(), c.args);
        const Offsets read = model.getMods();
        for (std::size_t v = 0; v < c.vertices; ++v) {
            for (std::size_t j = 0; j < c.args; ++j) {
                for (int k = 0; k < 3; ++k) {
                    // The stored values come back approximate, so each component is compared
                    // within 1e-4.
                    EXPECT_NEAR(read[v][j][k], offsets[v][j][k], 1e-4);
                }
            }
        }
    }
}

// Passes a word through mw::encodeModel in place, giving the form in which the header stores its
// numbers, so a test can plant a chosen value.
std::uint32_t scrambled(std::uint32_t value) {
    mw::encodeModel(&value, 4);
    return value;
}

// Header words sit after the four magic bytes, word i at byte 4 + 4i.
void setHeaderWord(std::string& bytes, std::size_t index, std::uint32_t value) {
    const std::uint32_t word = scrambled(value);
    std::memcpy(&bytes[4 + 4 * index], &word, 4);
}

TEST(LKModelFile, MalformedFilesGiveErrors) {
    face_test::TempFolder folder;
    const std::string good = synth::lkModelFileBytes(randomOffsets(40, 6, 6));
    // The header is 16 bytes: four magic bytes and three words. The rest is the payload, whose
    // length word 2 holds.
    const std::uint32_t payload = static_cast<std::uint32_t>(good.size() - 16);

    struct Case {
        const char* what;
        std::string bytes;
        const char* message;  // null: any mw::HModelException
    };
    std::vector<Case> cases;
    // Changing any one of the four magic bytes is enough to reject the header.
    for (std::size_t i = 0; i < 4; ++i) {
        std::string bytes = good;
        bytes[i] ^= 0x20;
        cases.push_back({"magic byte changed", bytes, "invalid model file header"});
    }
    cases.push_back({"empty", "", "invalid model file header"});
    // Ten bytes end inside the header words, so the file counts as truncated rather than as having
    // a bad header.
    cases.push_back({"header only", good.substr(0, 10), "model file is truncated"});
    cases.push_back({"payload cut", good.substr(0, good.size() - 9), "model file is truncated"});
    {
        std::string bytes = good;
        // Word 2 claims eight bytes more than the file holds.
        setHeaderWord(bytes, 2, payload + 8);
        cases.push_back({"length beyond the file", bytes, "model file is truncated"});
    }
    {
        std::string bytes = good;
        // A length three short of the real one is not a whole number of cipher blocks. Only the
        // exception type is checked.
        setHeaderWord(bytes, 2, payload - 3);
        cases.push_back({"length not whole cipher blocks", bytes, nullptr});
    }
    {
        std::string bytes = good;
        // Damaging the last byte breaks the cipher padding.
        bytes[bytes.size() - 1] ^= 0x5a;
        cases.push_back({"padding broken", bytes, nullptr});
    }
    {
        std::string bytes = good;
        // Huge values in words 0 and 1 describe a field the payload cannot fill, and this gets its
        // own message.
        setHeaderWord(bytes, 0, 0xfffffff0u);
        setHeaderWord(bytes, 1, 0xfffffff0u);
        cases.push_back({"oversized field", bytes, "model file payload is too short for its size"});
    }
    {
        // Garbage that deciphers cleanly: a stream that does not describe the field.
        std::string bytes = good;
        // Word 0 is raised to 4000 while the payload still deciphers cleanly, so the decoding
        // stage itself must notice the mismatch.
        setHeaderWord(bytes, 0, 4000);
        cases.push_back({"more vertices than the stream holds", bytes, nullptr});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder.file("bad.dat");
        face_test::writeFile(path, c.bytes);
        try {
            mw::model::LKModel model(path);
            ADD_FAILURE() << "no error";
        } catch (const mw::HModelException& e) {
            if (c.message) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
    // A missing file and a directory both fail at the read step with the same message.
    for (const std::string& path : {folder.file("missing.dat"), folder.path()}) {
        try {
            mw::model::LKModel model(path);
            ADD_FAILURE() << "no error";
        } catch (const mw::HModelException& e) {
            EXPECT_STREQ(e.what(), "failed to read model file");
        }
    }
}

TEST(ModelCodec, DecompressStopsAtTheEndOfItsPayload) {
    // Random bytes as a zfp stream: decoding must end with an error, never read past the buffer.
    std::mt19937 random(7);
    // Every size from empty to 200 random bytes must throw for the sizes 300 and 40.
    for (std::size_t size : {0u, 1u, 8u, 13u, 200u}) {
        std::string stream(size, '\0');
        for (char& c : stream) {
            c = static_cast<char>(random());
        }
        EXPECT_THROW(mw::decompress(stream, 300, 40), mw::HModelException);
    }
    // An empty stream with a first size of 0 yields an empty result, not an error.
    EXPECT_EQ(mw::decompress("", 0, 10).size(), 0u);
}

}  // namespace

/*
 * Checks the inspection output for a rendered cube: the slice table written by serializeSlicesCsv,
 * the contour and keyframe responses of calcEdgeResponses, and the per-view face data of
 * loadPrecalcData. Each test builds its own Scene, which renders one 160 by 120 frame of the
 * shared cube through a fixed camera. The table test reads the written text back through parse and
 * checks it row by row.
 */
#include "edges/edge_inspection.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include "edges/edge_mesh.h"
#include "edges/mesh_geometry.h"
#include "support/edge_frames.h"
#include "support/edge_scenes.h"

namespace edges {
namespace {

struct Scene {
    static constexpr int W = 160;
    static constexpr int H = 120;
    cn::scene::Mvp mvp = testing::cubeMvp(W, H, 150.0f, glm::vec3(0.4f, 0.6f, 0.1f), glm::vec3(0.0f, 0.0f, -8.0f));
    // The image is rendered from mvp, so the two members must keep this order, since members
    // initialise in declaration order.
    cv::Mat_<float> image = testing::renderFrame(testing::cubeGeo(), mvp, W, H, {});
};

struct Row {
    float x;
    double y;
    std::string axis, type;
};

// Reads the first line into header, then rows of four whitespace-separated fields until the first
// one that fails to parse. A malformed or truncated row therefore ends the list silently and shows
// up only as a short count.
std::vector<Row> parse(const std::string& text, std::string& header) {
    std::istringstream in(text);
    std::getline(in, header);
    std::vector<Row> rows;
    Row r;
    while (in >> r.x >> r.y >> r.axis >> r.type) rows.push_back(r);
    return rows;
}

TEST(EdgeInspection, SlicesTableLayout) {
    const Scene scene;
    const detail::Mesh& mesh = testing::cubeEdgeMesh();
    for (const bool blur : {false, true}) {
        std::ostringstream out;
        serializeSlicesCsv(out, mesh, scene.mvp, scene.image, {}, {}, blur, nullptr, 4);
        std::string header;
        const std::vector<Row> rows = parse(out.str(), header);
        EXPECT_EQ(header, "X Y Axis Type");
        // Three types, six axes and five samples per axis make 90 rows. Row i has type i / 30,
        // axis (i / 5) % 6 and sample i % 5; row 37, for example, is Mesh, Ry, sample 2.
        ASSERT_EQ(rows.size(), 90u);
        const std::string text = out.str();
        // The header plus one newline per row, so every row, the last included, ends with one.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 91);
        std::map<std::string, double> centre;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            const char* types[] = {"KF", "Mesh", "Sum"};
            const char* axes[] = {"Rx", "Ry", "Rz", "Tx", "Ty", "Tz"};
            EXPECT_EQ(row.type, types[i / 30]);
            EXPECT_EQ(row.axis, axes[(i / 5) % 6]);
            // Without keyframes the keyframe term is 0 and the sum is the contour alone.
            if (row.type == "KF") {
                EXPECT_EQ(row.y, 0.0);
            }
            if (row.type == "Sum") {
                // Sum rows 60 to 89 sit exactly 30 after the Mesh row of the same axis and sample.
                EXPECT_EQ(row.y, rows[i - 30].y);
            }
            // The middle row of every axis is the start pose.
            if (i % 5 == 2) {
                if (centre.count(row.type)) {
                    // Every axis of a type shares one centre value, since all six start from the
                    // same pose.
                    EXPECT_EQ(row.y, centre[row.type]);
                }
                centre[row.type] = row.y;
            }
        }
        EXPECT_GT(centre["Mesh"], 0.0);
        // The rotation axes span the default +-30 degrees around the start angle.
        EXPECT_NEAR(rows[4].x - rows[0].x, 2.0 * 0.5235988, 1e-5);
    }
    std::ostringstream out;
    EXPECT_THROW(serializeSlicesCsv(out, mesh, scene.mvp, scene.image, {}, {}, false, nullptr, 0), KeyFrameException);
}

TEST(EdgeInspection, ResponsesOfContourAndKeyFrames) {
    const Scene scene;
    const detail::Mesh& mesh = testing::cubeEdgeMesh();
    const EdgeResponses none = calcEdgeResponses(mesh, scene.mvp, scene.image, {}, {});
    EXPECT_FALSE(none.contourResponses.empty());
    EXPECT_TRUE(none.keyFrameResponses.empty());

    KeyFrameData record;
    record.edgePoints.push_back({glm::vec3(0.0f, 0.0f, 1.0f), glm::vec3(0, 0, 1), glm::vec3(0.2f, 0, 0)});
    const EdgeResponses one = calcEdgeResponses(mesh, scene.mvp, scene.image, {}, {record, record});
    // There is one response list per record, even when the two records are identical.
    EXPECT_EQ(one.keyFrameResponses.size(), 2u);
    // A 3 by 3 byte matrix, passed where the other calls pass an empty one and not sized like the
    // 160 by 120 frame, throws.
    EXPECT_THROW(calcEdgeResponses(mesh, scene.mvp, scene.image, cv::Mat_<unsigned char>(3, 3), {}), KeyFrameException);
}

TEST(EdgeInspection, PrecalcDataOfAView) {
    struct Case {
        std::uint8_t type;
        std::uint32_t visibility, side;
    };
    const Case cases[] = {{0xF3, 0, 0}, {0xF1, 1, 0}, {0xF0, 1, 1}, {0xF2, 0, 1}, {0x00, 1, 2}, {0x02, 0, 2}};
    for (const Case& c : cases) {
        // Each type byte is checked against its expected visibility and side, and the byte is
        // printed on failure.
        const PrecalcData::FaceInfo info = detail::faceInfoOf(c.type);
        EXPECT_EQ(info.visibility, c.visibility) << int(c.type);
        EXPECT_EQ(info.side, c.side) << int(c.type);
    }
    const detail::Mesh& mesh = testing::cubeEdgeMesh();
    // A camera inside the box: nothing is decided and every vertex must be projected.
    const PrecalcData inside = loadPrecalcData(mesh, glm::mat4(1.0f));
    EXPECT_EQ(inside.faces.size(), mesh.triangles.size());
    EXPECT_EQ(inside.vertices.size(), mesh.vertices.size());
    ASSERT_EQ(inside.faceInfos.size(), mesh.triangles.size());
    for (const auto& info : inside.faceInfos) {
        EXPECT_EQ(info.side, 2u);
        EXPECT_EQ(info.visibility, 1u);
    }
    EXPECT_EQ(inside.indices.size(), mesh.vertices.size());
    // From outside, some faces are known.
    const PrecalcData outside = loadPrecalcData(mesh, Scene().mvp.view * Scene().mvp.model);
    // One face with a side other than 2 is enough to pass; not every face has to be decided.
    EXPECT_TRUE(std::any_of(outside.faceInfos.begin(), outside.faceInfos.end(),
                            [](const PrecalcData::FaceInfo& i) { return i.side != 2u; }));
}

}  // namespace
}  // namespace edges

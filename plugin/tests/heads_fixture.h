#pragma once

// A session with the head probes loaded over a synthetic face data folder written for the test,
// and the head model itself to check the probes' heads against.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>

#include "DDImage/GeometryList.h"
#include "DDImage/Op.h"
#include "face_core/model/face_model.h"
#include "face_core/model/face_model_version.h"
#include "hostsim/session.h"
#include "plugin/rg/geo_list.h"
#include "probe/heads_probe.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/rigged/geo_node.h"
#include "rigged_geo/rigged/rigged_geo.h"
#include "synth/face_data.h"

class HeadSession : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "heads_test_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        synth::writeFaceData(folder + "/face_data", 1);
        ASSERT_EQ(setenv("ZANTROPE_DATA_PATH", folder.c_str(), 1), 0);
        s.loadPlugin(ZP_CN_PROBE_PATH);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    static mw::FaceModel model(int versionId) {
        return mw::FaceModel::instance(*mw::getFaceModelVersion(versionId), mw::defaultModifiersPath());
    }
    static int latest() { return mw::LATEST_FACE_VERSION.id; }

    // The head a node outputs at t, read back as the host hands it on.
    rg::Geo headAt(DD::Image::Node* node, double t = 1) {
        const DD::Image::GeometryList list = s.geometryAt(node, t);
        rg::RiggedGeo rigged(rg::Geo(), {}, rg::GeoNode(std::string(), glm::mat4(1.0f)), std::vector<glm::mat4>(),
                             true);
        glm::mat4 matrix(1.0f);
        rg::parseGeometryList(list, false, rigged, matrix);
        return rigged.transformed();
    }

    // The largest coordinate difference of two heads of one point count.
    static float maxDifference(const rg::Geo& a, const rg::Geo& b) {
        EXPECT_EQ(a.pointsCount(), b.pointsCount());
        float worst = 0;
        for (std::size_t i = 0; i < std::min(a.pointsCount(), b.pointsCount()); ++i)
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(a.point(i)[c] - b.point(i)[c]));
        return worst;
    }

    // A head as a file a user reads into the host: points and faces, no attributes.
    std::string writeObj(const rg::Geo& head, const std::string& name) {
        const std::string path = folder + "/" + name + ".obj";
        std::FILE* out = std::fopen(path.c_str(), "w");
        EXPECT_NE(out, nullptr);
        for (auto p = head.pBegin(); p != head.pEnd(); ++p)
            std::fprintf(out, "v %.9g %.9g %.9g\n", (*p).x, (*p).y, (*p).z);
        for (std::size_t f = 0; f < head.facesCount(); ++f) {
            std::fprintf(out, "f");
            for (auto i : head.face(f)) std::fprintf(out, " %u", static_cast<unsigned>(i) + 1);
            std::fprintf(out, "\n");
        }
        std::fclose(out);
        return path;
    }

    hostsim::Session s;
    std::string folder;
};

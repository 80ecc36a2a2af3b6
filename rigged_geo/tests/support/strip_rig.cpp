/*
 * Implements the strip-rig test helpers: component-wise near checks for vectors and matrices,
 * translation and z-rotation builders, and the rig itself. makeStripRig builds the two meshes in
 * bind pose and three bones whose offsets invert their bind globals, with one weight list per
 * mesh. It also builds the node chain and the bind local transforms. makeStripRigged wraps the
 * result in a RiggedGeo.
 */
#include "support/strip_rig.h"

#include "rigged_geo/mesh.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

namespace rg::testing {

void expectNear(const glm::vec3& actual, const glm::vec3& expected, float tol) {
    EXPECT_NEAR(actual.x, expected.x, tol);
    EXPECT_NEAR(actual.y, expected.y, tol);
    EXPECT_NEAR(actual.z, expected.z, tol);
}

void expectNear(const glm::mat4& actual, const glm::mat4& expected, float tol) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            // GLM is column-major, so the failure message reports column and then row.
            EXPECT_NEAR(actual[c][r], expected[c][r], tol) << "[" << c << "][" << r << "]";
        }
    }
}

glm::mat4 translation(float x, float y, float z) { return glm::translate(glm::mat4(1.0f), glm::vec3(x, y, z)); }

glm::mat4 rotationZ(float radians) { return glm::rotate(glm::mat4(1.0f), radians, glm::vec3(0.0f, 0.0f, 1.0f)); }

StripRig makeStripRig() {
    // The scene root node lifts everything by one unit in y.
    StripRig rig{Geo(), {}, GeoNode("scene", translation(0.0f, 1.0f, 0.0f)), {}};

    MeshBuilder strip;
    std::vector<glm::vec3> stripNormals;
    // Seven sections give 14 points, and section s owns indices 2s and 2s + 1.
    for (int s = 0; s <= 6; ++s) {
        strip.addPoint(glm::vec3(float(s), -0.5f, 0.0f));
        strip.addPoint(glm::vec3(float(s), 0.5f, 0.0f));
        stripNormals.push_back(glm::vec3(1.0f, 0.0f, 0.0f));
        stripNormals.push_back(glm::vec3(1.0f, 0.0f, 0.0f));
    }
    for (unsigned s = 0; s < 6; ++s) {
        // Each quad joins section s to section s + 1, going around as 2s, 2s + 2, 2s + 3, 2s + 1.
        strip.addFace(std::vector<unsigned>{2 * s, 2 * s + 2, 2 * s + 3, 2 * s + 1});
    }
    strip.setNormalsAttribute(AttributeType::POINT_BASED, stripNormals);
    rig.geo.addMesh(strip.mesh());

    MeshBuilder tri;
    tri.addPoint(glm::vec3(5.0f, 0.0f, 1.0f))
        .addPoint(glm::vec3(6.0f, 0.0f, 1.0f))
        .addPoint(glm::vec3(6.0f, 0.0f, 2.0f));
    tri.addFace(std::vector<unsigned>{0, 1, 2});
    tri.setNormalsAttribute(AttributeType::VERTEX_BASED,
                            {glm::vec3(1.0f, 0.0f, 0.0f), glm::vec3(0.0f, 1.0f, 0.0f), glm::vec3(0.0f, 0.0f, 1.0f)});
    rig.geo.addMesh(tri.mesh());

    // Bind globals in geometry space: b0 (0, 1, 0), b1 (2, 1, 0), b2 (4, 1, 0); offsets undo them.
    const glm::mat4 bindGlobal[3] = {translation(0, 1, 0), translation(2, 1, 0), translation(4, 1, 0)};
    const char* names[3] = {"b0", "b1", "b2"};
    for (int b = 0; b < 3; ++b) {
        Bone bone;
        bone.name = names[b];
        const glm::mat4 offset = glm::inverse(bindGlobal[b]);
        // Each bone gets one offset per mesh, since the Geo holds two meshes.
        bone.offsets = {offset, offset};
        // Weight lists are kept per mesh; only b2 also has a list for the triangle mesh.
        bone.weights.resize(b == 2 ? 2 : 1);
        rig.bones.push_back(bone);
    }
    auto weigh = [&rig](int bone, size_t section, float w) {
        // Strip weights go into mesh 0's list, covering both points of the section.
        rig.bones[bone].weights[0].push_back({stripPoint(section, 0), w});
        rig.bones[bone].weights[0].push_back({stripPoint(section, 1), w});
    };
    weigh(0, 0, 1.0f);
    weigh(0, 1, 1.0f);
    weigh(0, 2, 0.5f);
    weigh(1, 2, 0.5f);
    weigh(1, 3, 1.0f);
    weigh(1, 4, 0.3f);
    weigh(2, 4, 0.7f);
    weigh(2, 5, 1.0f);
    weigh(2, 6, 1.0f);
    // All three triangle points are weighted fully by b2, using indices local to mesh 1.
    rig.bones[2].weights[1] = {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}};

    // scene -> armature -> b0 -> b0_end -> b1 -> b2 -> b2_leaf. The bone nodes carry a transform that must
    // be ignored in favour of the bones' local transforms.
    GeoNode b2("b2", translation(100, 0, 0));
    // The leaf and b0_end are not bones, so their node transforms are the ones that get used.
    b2.addChild(GeoNode("b2_leaf", translation(1, 0, 0)));
    GeoNode b1("b1", translation(100, 0, 0));
    b1.addChild(b2);
    GeoNode b0End("b0_end", translation(1, 0, 0));
    b0End.addChild(b1);
    GeoNode b0("b0", translation(100, 0, 0));
    b0.addChild(b0End);
    GeoNode armature("armature", glm::mat4(1.0f));
    armature.addChild(b0);
    rig.nodes.addChild(armature);

    // These reproduce the bind globals. b0 is identity under the root, giving (0, 1, 0). b1's (1,
    // 0, 0) under b0_end's (1, 0, 0) gives (2, 1, 0). b2's (2, 0, 0) under b1 gives (4, 1, 0).
    rig.bindLocals = {glm::mat4(1.0f), translation(1, 0, 0), translation(2, 0, 0)};
    return rig;
}

RiggedGeo makeStripRigged() {
    StripRig rig = makeStripRig();
    return RiggedGeo(rig.geo, rig.bones, rig.nodes, rig.bindLocals, false);
}

}  // namespace rg::testing

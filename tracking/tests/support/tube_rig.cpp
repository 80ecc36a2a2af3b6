/*
 * Builds the tube rig used by the rigged tests: a seven-section, eight-point-around mesh with
 * radial normals, four bones with inverse-bind offsets and per-section weights, and a node tree
 * whose joint nodes carry the spacing between bones. It also gives surface points on the tube's
 * quads, a fixed camera, and a projection of surface points from a holder's posed geometry.
 */
#include "support/tube_rig.h"

#include "math/geometry.h"
#include "rigged_geo/mesh.h"
#include "support/rigid_scene.h"

#include <glm/gtc/constants.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include <cmath>

namespace rg::testing {

glm::mat4 translation(float x, float y, float z) { return glm::translate(glm::mat4(1.0f), glm::vec3(x, y, z)); }

glm::mat4 rotationXYZ(float x, float y, float z) { return math::toMat4(glm::vec3(x, y, z), glm::vec3(0.0f)); }

RiggedGeo makeTubeRigged() {
    MeshBuilder builder;
    std::vector<glm::vec3> normals;
    // Points are added in the order section * TUBE_AROUND + around, the same index tubePoint
    // computes.
    for (size_t s = 0; s < TUBE_SECTIONS; ++s) {
        for (size_t a = 0; a < TUBE_AROUND; ++a) {
            const float angle = 2.0f * glm::pi<float>() * float(a) / float(TUBE_AROUND);
            builder.addPoint(glm::vec3(float(s), 0.5f * std::cos(angle), 0.5f * std::sin(angle)));
            normals.push_back(glm::vec3(0.0f, std::cos(angle), std::sin(angle)));
        }
    }
    // tubePoint wraps the angle index, so a = 7 pairs with a + 1 = 8 → 0 and closes each ring.
    for (size_t s = 0; s + 1 < TUBE_SECTIONS; ++s) {
        for (size_t a = 0; a < TUBE_AROUND; ++a) {
            builder.addFace(std::vector<unsigned>{unsigned(tubePoint(s, a)), unsigned(tubePoint(s + 1, a)),
                                                  unsigned(tubePoint(s + 1, a + 1)), unsigned(tubePoint(s, a + 1))});
        }
    }
    builder.setNormalsAttribute(AttributeType::POINT_BASED, normals);
    Geo geo;
    geo.addMesh(builder.mesh());

    // Each offset is the inverse of the bone's bind global transform, so a bone still at its bind
    // transform leaves its points in place.
    const glm::mat4 bindGlobal[4] = {translation(0, 0, 0), translation(2, 0, 0), translation(4, 0, 0),
                                     translation(0, 3, 0)};
    const char* names[4] = {"b0", "b1", "b2", "other"};
    std::vector<Bone> bones(4);
    for (size_t b = 0; b < 4; ++b) {
        bones[b].name = names[b];
        bones[b].offsets = {glm::inverse(bindGlobal[b])};
        bones[b].weights.resize(1);
    }
    auto weigh = [&bones](size_t bone, size_t section, float w) {
        for (size_t a = 0; a < TUBE_AROUND; ++a) {
            bones[bone].weights[0].push_back({tubePoint(section, a), w});
        }
    };
    // Weights of each section's points sum to 1: section 2 is 0.5 + 0.5, section 4 is 0.3 + 0.7.
    weigh(BONE_B0, 0, 1.0f);
    weigh(BONE_B0, 1, 1.0f);
    weigh(BONE_B0, 2, 0.5f);
    weigh(BONE_B1, 2, 0.5f);
    weigh(BONE_B1, 3, 1.0f);
    weigh(BONE_B1, 4, 0.3f);
    weigh(BONE_B2, 4, 0.7f);
    weigh(BONE_B2, 5, 1.0f);
    weigh(BONE_B2, 6, 1.0f);

    // The tree is root → b0 → b0_joint (+1 x) → b1 → b1_joint (+1 x) → b2 → b2_end, with "other"
    // as a second child of root.
    GeoNode b2("b2", glm::mat4(1.0f));
    b2.addChild(GeoNode("b2_end", translation(1, 0, 0)));
    GeoNode b1Joint("b1_joint", translation(1, 0, 0));
    b1Joint.addChild(b2);
    GeoNode b1("b1", glm::mat4(1.0f));
    b1.addChild(b1Joint);
    GeoNode b0Joint("b0_joint", translation(1, 0, 0));
    b0Joint.addChild(b1);
    GeoNode b0("b0", glm::mat4(1.0f));
    b0.addChild(b0Joint);
    GeoNode root("root", glm::mat4(1.0f));
    root.addChild(b0);
    root.addChild(GeoNode("other", glm::mat4(1.0f)));

    // With these locals b1 sits at 1 + 1 = 2 and b2 at 2 + 1 + 1 = 4 along x, matching bindGlobal.
    const std::vector<glm::mat4> locals = {glm::mat4(1.0f), translation(1, 0, 0), translation(1, 0, 0),
                                           translation(0, 3, 0)};
    return RiggedGeo(std::move(geo), bones, root, locals, false);
}

RiggedGeo makeTubeWithUnplacedBone() {
    const RiggedGeo tube = makeTubeRigged();
    std::vector<Bone> bones = tube.getBones();
    // The ghost's identity offset and local (0, 0, 1) have no node named "ghost" in the tree to
    // sit under.
    Bone ghost;
    ghost.name = "ghost";
    ghost.offsets = {glm::mat4(1.0f)};
    ghost.weights.resize(1);
    for (size_t a = 0; a < TUBE_AROUND; ++a) {
        ghost.weights[0].push_back({tubePoint(6, a), 0.5f});
    }
    bones.push_back(ghost);
    std::vector<glm::mat4> locals = tube.localTransforms();
    locals.push_back(translation(0, 0, 1));
    return RiggedGeo(tube.transformed(), bones, tube.getNodesTree(), locals, false);
}

// Corners (s, a), (s + 1, a), (s + 1, a + 1) make one triangle of the quad; section must be at
// most 5, as section + 1 indexes the next ring.
SurfacePoint tubeSurfacePoint(size_t section, size_t around, const glm::vec3& barycentric) {
    SurfacePoint sp;
    sp.barycentric = barycentric;
    sp.pointIdx = {tubePoint(section, around), tubePoint(section + 1, around), tubePoint(section + 1, around + 1)};
    return sp;
}

// Six quad rows times four even angle indices times two points gives 48 points, the odd-angle ones
// with a different barycentric.
std::vector<SurfacePoint> tubeSurfacePoints() {
    std::vector<SurfacePoint> points;
    for (size_t s = 0; s + 1 < TUBE_SECTIONS; ++s) {
        for (size_t a = 0; a < TUBE_AROUND; a += 2) {
            points.push_back(tubeSurfacePoint(s, a));
            points.push_back(tubeSurfacePoint(s, a + 1, {0.6f, 0.1f, 0.3f}));
        }
    }
    return points;
}

glm::mat4 testView() { return glm::lookAt(glm::vec3(3, 0.5f, 15), glm::vec3(3, 0, 0), glm::vec3(0, 1, 0)); }

glm::mat4 testProjection() { return rigid_test::makeProjection(800.0f, 1280.0f, 720.0f); }

std::vector<glm::vec2> projectSurfacePoints(const SceneHolder& holder, const glm::mat4& global, const glm::mat4& camera,
                                            const std::vector<SurfacePoint>& points) {
    const Geo& posed = holder.riggedGeo().transformed();
    std::vector<glm::vec2> pixels;
    for (const SurfacePoint& sp : points) {
        glm::vec3 p;
        getSurfacePoint(posed, sp, p);
        // The holder's initial global transform applies first, then `global`, then the camera.
        const glm::vec4 c = camera * global * holder.getInitialGlobalTransform() * glm::vec4(p, 1.0f);
        pixels.push_back(glm::vec2(c.x / c.w, c.y / c.w));
    }
    return pixels;
}

}  // namespace rg::testing

/*
 * Builds a skinned test tube along x. Rings of points are spaced evenly from x = 0 to bones - 1,
 * and consecutive rings are joined by quads. Each ring's weights are split linearly between the
 * two bones on either side of its x. The node tree alternates bone nodes with joint nodes that
 * carry a half-unit translation, built from the last bone backwards. Geometry, bone list, root
 * node and per-bone locals all go to one RiggedGeo.
 */
#include "synth/bone_chain.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "rigged_geo/mesh.h"

namespace synth {

namespace {

glm::mat4 translationX(float x) { return glm::translate(glm::mat4(1.0f), glm::vec3(x, 0.0f, 0.0f)); }

}  // namespace

rg::RiggedGeo makeBoneChainTube(std::size_t bones, std::size_t sections, std::size_t around, float radius) {
    // These minimums make sections - 1 and bones - 2 in the steps below non-negative and non-zero
    // where they divide or index.
    if (bones < 2 || sections < 2 || around < 3) {
        throw std::invalid_argument("a bone chain tube needs 2 bones, 2 sections and 3 points around");
    }
    rg::MeshBuilder builder;
    const float length = static_cast<float>(bones - 1);
    const float pi = 3.14159265358979f;
    for (std::size_t s = 0; s < sections; ++s) {
        // For example, bones = 3 and sections = 5 give rings at x = 0, 0.5, 1, 1.5 and 2.
        const float x = length * static_cast<float>(s) / static_cast<float>(sections - 1);
        for (std::size_t a = 0; a < around; ++a) {
            const float angle = 2.0f * pi * static_cast<float>(a) / static_cast<float>(around);
            builder.addPoint(glm::vec3(x, radius * std::cos(angle), radius * std::sin(angle)));
        }
    }
    for (std::size_t s = 0; s + 1 < sections; ++s) {
        for (std::size_t a = 0; a < around; ++a) {
            // The modulo wraps the last quad of a ring back to angle index 0, which closes the
            // tube.
            const std::size_t n = (a + 1) % around;
            builder.addFace(std::vector<std::uint32_t>{
                static_cast<std::uint32_t>(s * around + a), static_cast<std::uint32_t>(s * around + n),
                static_cast<std::uint32_t>((s + 1) * around + n), static_cast<std::uint32_t>((s + 1) * around + a)});
        }
    }
    rg::Geo geo;
    geo.addMesh(builder.mesh());

    std::vector<rg::Bone> boneList(bones);
    for (std::size_t b = 0; b < bones; ++b) {
        boneList[b].name = "bone" + std::to_string(b);
        // The inverse translation moves points into bone b's frame at x = b.
        boneList[b].offsets = {glm::inverse(translationX(static_cast<float>(b)))};
        boneList[b].weights.resize(1);
    }
    for (std::size_t s = 0; s < sections; ++s) {
        const float x = length * static_cast<float>(s) / static_cast<float>(sections - 1);
        // Clamping b to bones - 2 keeps b + 1 a valid bone. For example, with bones = 3, the end
        // ring at x = 2 gets b = 1 and f = 1, so all its weight goes to bone 2, while x = 1.5
        // gives b = 1 and f = 0.5, split evenly.
        const std::size_t b = std::min(static_cast<std::size_t>(x), bones - 2);
        const float f = x - static_cast<float>(b);
        for (std::size_t a = 0; a < around; ++a) {
            boneList[b].weights[0].push_back({s * around + a, 1.0f - f});
            boneList[b + 1].weights[0].push_back({s * around + a, f});
        }
    }
    rg::GeoNode chain("bone" + std::to_string(bones - 1), glm::mat4(1.0f));
    // Counts b down from bones - 2 to 0, each time wrapping the chain built so far in a joint and
    // then in bone b. Bone 0 therefore ends up outermost, directly under root.
    for (std::size_t b = bones - 1; b-- > 0;) {
        rg::GeoNode joint("joint" + std::to_string(b), translationX(0.5f));
        joint.addChild(chain);
        rg::GeoNode bone("bone" + std::to_string(b), glm::mat4(1.0f));
        bone.addChild(joint);
        chain = std::move(bone);
    }
    rg::GeoNode root("root", glm::mat4(1.0f));
    root.addChild(chain);
    // One local per bone: bone 0 gets the identity, every other bone a half-unit translation along
    // x.
    std::vector<glm::mat4> locals(bones, translationX(0.5f));
    locals[0] = glm::mat4(1.0f);
    return rg::RiggedGeo(std::move(geo), boneList, root, locals, false);
}

}  // namespace synth

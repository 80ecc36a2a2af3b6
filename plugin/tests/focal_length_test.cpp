#include "plugin/cn/focal_length.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <glm/gtc/matrix_transform.hpp>

namespace {

using namespace cn::focal;

TEST(FocalLength, MillimetresAndPixelsConvertBothWays) {
    // A 50 mm lens on a 24.576 mm film back over a 2048 px wide format: 4166.67 px.
    struct Case {
        float mm, px, pxToMm;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const Case& c : {Case{50, 50 * 2048 / 24.576f, 24.576f / 2048}, Case{35, 1000, 0.035f}, Case{1, 1, 1},
                          Case{0, 1000, 0}, Case{50, 0, 0}, Case{-50, 1000, 0}, Case{50, nan, 0}, Case{inf, 1000, 0}}) {
        SCOPED_TRACE(testing::Message() << c.mm << " mm, " << c.px << " px");
        EXPECT_FLOAT_EQ(pxToMmCoef(c.mm, c.px), c.pxToMm);
        const float back = mmToPxCoef(c.mm, c.px);
        EXPECT_TRUE(std::isfinite(back));
        if (c.pxToMm > 0) {
            EXPECT_FLOAT_EQ(back * c.pxToMm, 1.0f);
            // A value in millimetres means the same focal length as on the camera's film back.
            EXPECT_FLOAT_EQ(c.mm * back, c.px);
        } else {
            EXPECT_EQ(back, 0);
        }
    }
}

TEST(FocalLength, ModeProjectionUsesTheModesFocalAndThePixelAspect) {
    glm::mat4 camera(1.0f);
    camera[0][0] = 800;
    camera[1][1] = 800;
    camera[2][0] = -320;  // principal point terms stay as the camera made them
    camera[2][1] = -240;
    struct Case {
        int mode;
        float customPx;
        double aspect;
        float p00, p11;
    };
    for (const Case& c :
         {Case{MODE_FROM_CAMERA, 1000, 1, 800, 800}, Case{MODE_FROM_CAMERA, 1000, 2, 800, 1600},
          Case{MODE_CUSTOM_CONSTANT, 1000, 1, 1000, 1000}, Case{MODE_CUSTOM_CONSTANT, 1000, 2, 1000, 2000},
          Case{MODE_CUSTOM_VARYING, 1000, 2, 1000, 2000}, Case{MODE_CUSTOM_VARYING, 400, 0.5, 400, 200}}) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", aspect " << c.aspect);
        const glm::mat4 p = modeProjection(camera, c.mode, c.customPx, c.aspect);
        EXPECT_FLOAT_EQ(p[0][0], c.p00);
        EXPECT_FLOAT_EQ(p[1][1], c.p11);
        EXPECT_EQ(p[2][0], -320);
        EXPECT_EQ(p[2][1], -240);
        EXPECT_EQ(p[3][3], 1);
    }
    // A camera whose own terms already differ is left alone in its own mode.
    glm::mat4 anamorphic = camera;
    anamorphic[1][1] = 1600;
    EXPECT_FLOAT_EQ(modeProjection(anamorphic, MODE_FROM_CAMERA, 0, 2)[1][1], 1600);
}

glm::vec2 projectPoint(const glm::mat4& viewProj, const glm::vec3& world) {
    const glm::vec4 h = viewProj * glm::vec4(world, 1);
    return glm::vec2(h) / h.w;
}

TEST(FocalLength, ScaleChangeKeepsTheModelInTheImage) {
    // An independent check: the model is drawn at both scales through a camera looking at it, and every
    // vertex lands on the same pixel.
    const glm::vec3 cameraPos(0.5f, -0.2f, 3);
    const glm::mat4 view = glm::lookAt(cameraPos, glm::vec3(0), glm::vec3(0, 1, 0));
    const glm::mat4 viewProj = glm::perspective(0.8f, 1.5f, 0.01f, 100.0f) * view;
    const glm::vec3 t(0.1f, 0.2f, -0.3f);
    const glm::vec3 vertices[] = {{0, 0, 0}, {0.2f, 0.1f, 0.05f}, {-0.1f, 0.3f, -0.2f}};
    struct Case {
        float from, to;
    };
    for (const Case& c : {Case{1, 2}, Case{2, 1}, Case{1, 0.1f}, Case{0.5f, 0.5f}}) {
        SCOPED_TRACE(testing::Message() << c.from << " to " << c.to);
        const glm::vec3 moved = scaledTranslation(t, cameraPos, c.to / c.from);
        for (const glm::vec3& v : vertices) {
            const glm::vec2 before = projectPoint(viewProj, t + c.from * v);
            const glm::vec2 after = projectPoint(viewProj, moved + c.to * v);
            EXPECT_NEAR(before.x, after.x, 1e-5);
            EXPECT_NEAR(before.y, after.y, 1e-5);
        }
    }
    // Doubling moves T to 2T - C.
    const glm::vec3 doubled = scaledTranslation(t, cameraPos, 2);
    EXPECT_FLOAT_EQ(doubled.x, 2 * t.x - cameraPos.x);
    EXPECT_FLOAT_EQ(doubled.z, 2 * t.z - cameraPos.z);
}

}  // namespace

#include "support/edge_scenes.h"

namespace edges::testing {

glm::mat4 pinhole(float focal, float cx, float cy) {
    glm::mat4 p(0.0f);
    p[0][0] = focal;
    p[1][1] = focal;
    p[2][0] = -cx;
    p[2][1] = -cy;
    p[2][2] = -1.0f;
    p[3][2] = -0.1f;
    p[2][3] = -1.0f;
    return p;
}

cv::Mat_<float> rampImage(int rows, int cols, float slope) {
    cv::Mat_<float> image(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) image(r, c) = slope * static_cast<float>(c);
    }
    return image;
}

}  // namespace edges::testing

/*
 * Gives read-only views of edge refinement: per-point edge responses at one pose, a table of the
 * objective sliced along each pose axis, and per-face visibility data. The response and slice
 * paths follow one order. They check the mask against the image and wrap it in a Mask2D. They
 * build the mesh-based and keyframe-based integral calculators, plus their sum for slices. Each
 * calculator gets the same sharp gradient before it is evaluated at the Mvp's model-view and
 * projection. loadPrecalcData instead asks the mesh's face-type checker about a view and turns
 * each face-type byte into a FaceInfo through faceInfoOf.
 */
#include "edges/edge_inspection.h"

#include <string>

#include <opencv2/imgproc.hpp>

#include "edges/edge_mesh.h"
#include "edges/edge_objective.h"
#include "edges/gradient.h"
#include "edges/integral_kf.h"
#include "edges/integral_mesh.h"
#include "edges/mesh_geometry.h"
#include "edges/sum_of_integrals.h"

namespace edges {

namespace {

// An empty mask always passes. A non-empty one must match the image exactly, and the message gives
// both sizes as width x height.
void checkMask(const cv::Mat_<float>& image, const cv::Mat_<unsigned char>& mask) {
    if (!mask.empty() && mask.size() != image.size()) {
        throw KeyFrameException("The mask is " + std::to_string(mask.cols) + "x" + std::to_string(mask.rows) +
                                ", the image " + std::to_string(image.cols) + "x" + std::to_string(image.rows));
    }
}

// The one gradient setting (bilinear lookup, Sobel kernel) used by both public functions, so
// responses and slices are measured alike.
detail::Gradient sharpGradient(const cv::Mat_<float>& image) {
    return detail::Gradient(image, true, detail::Gradient::BILINEAR, detail::Gradient::SOBEL);
}

// T is any integral callable with a model-view matrix and a projection; the keyframe, mesh and sum
// calculators are all passed here.
template <typename T>
void writeSection(std::ostream& out, const T& integral, const detail::Mesh& mesh, const cn::scene::Mvp& mvp,
                  const PositionTest* test, int samples, const char* type) {
    static const char* const AXES[6] = {"Rx", "Ry", "Rz", "Tx", "Ty", "Tz"};
    const auto adapter =
        detail::createScaledIntegralAdapter(integral, mesh.vertices, mvp.model, mvp.view, mvp.projection, test);
    const detail::StartPose start = detail::decomposeStartPose(mvp.model, mvp.view);
    const detail::ParameterScales& scales = adapter.scales();
    for (int axis = 0; axis < 6; ++axis) {
        for (int i = 0; i <= samples; ++i) {
            double x[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
            // Steps x[axis] from -1 to 1 in samples + 1 rows while the other five stay 0; with
            // samples 4, x is -1, -0.5, 0, 0.5, 1.
            x[axis] = i * (2.0 / samples) - 1.0;
            double v;
            // Axes 0 to 2 are angles around the start pose's angles, 3 and 4 translation, and 5
            // depth from start.translation[2], each with its own scale.
            if (axis < 3) {
                v = scales.rotation * x[axis] + start.angles[std::size_t(axis)];
            } else if (axis < 5) {
                v = scales.translation * x[axis] + start.translation[std::size_t(axis - 3)];
            } else {
                v = scales.depth * x[axis] + start.translation[2];
            }
            // Y is the objective at the model-view the adapter builds from x, times the adapter's
            // value scale; the projection never changes.
            const double y = adapter.valueScale() * integral(adapter.makeModelViewMat(x), adapter.projection());
            // One space-separated row matching the header that serializeSlicesCsv writes.
            out << static_cast<float>(v) << ' ' << y << ' ' << AXES[axis] << ' ' << type << '\n';
        }
    }
}

}  // namespace

EdgeResponses calcEdgeResponses(const detail::Mesh& mesh, const cn::scene::Mvp& mvp, const cv::Mat_<float>& image,
                                const cv::Mat_<unsigned char>& mask, const std::vector<KeyFrameData>& keyFrames) {
    // Checked first, so a mask of the wrong size throws before any calculator is built.
    checkMask(image, mask);
    const detail::Mask2D mask2d = mask;
    detail::MeshBasedIntegralCalculator meshIntegral(mesh, mask2d, detail::MESH_DENSITY);
    // The keyframe term sees every keyframe's points as one list, in mergeEdgePointLists order.
    detail::KfBasedIntegralCalculator kfIntegral(detail::mergeEdgePointLists(keyFrames), mask2d);
    const detail::Gradient gradient = sharpGradient(image);
    meshIntegral.setGradient(gradient);
    kfIntegral.setGradient(gradient);
    // view * model, so the model transform is applied to a point first.
    const glm::mat4 modelView = mvp.view * mvp.model;
    EdgeResponses responses;
    responses.contourResponses = meshIntegral.calcEdgeResponses(modelView, mvp.projection);
    responses.keyFrameResponses = kfIntegral.calcEdgeResponses(modelView, mvp.projection);
    return responses;
}

void serializeSlicesCsv(std::ostream& out, const detail::Mesh& mesh, const cn::scene::Mvp& mvp,
                        const cv::Mat_<float>& image, const cv::Mat_<unsigned char>& mask,
                        const std::vector<KeyFrameData>& keyFrames, bool blur, const PositionTest* test, int samples) {
    // samples divides the step 2 / samples in writeSection, so zero or negatives are refused up
    // front.
    if (samples < 1) throw KeyFrameException("A slice needs at least one step, not " + std::to_string(samples));
    checkMask(image, mask);
    const std::vector<EdgePoint> points = detail::mergeEdgePointLists(keyFrames);
    cv::Mat_<float> working = image;
    // An empty image skips blurring, and working stays the image itself.
    if (blur && !image.empty()) {
        cv::Mat_<float> once, twice;
        // Two Gaussian passes, 5x5 and then 11x11. A sigma of 0 lets OpenCV derive sigma from the
        // kernel size.
        cv::GaussianBlur(image, once, cv::Size(5, 5), 0.0, 0.0, cv::BORDER_REFLECT_101);
        cv::GaussianBlur(once, twice, cv::Size(11, 11), 0.0, 0.0, cv::BORDER_REFLECT_101);
        working = twice;
    }
    const detail::Mask2D mask2d = mask;
    detail::KfBasedIntegralCalculator kfIntegral(points, mask2d);
    detail::MeshBasedIntegralCalculator meshIntegral(mesh, mask2d, detail::MESH_DENSITY);
    // Built from the same mesh, points and mask as the two separate terms, so the "Sum" rows line
    // up with "KF" and "Mesh".
    detail::SumOfIntegrals sum(mesh, points, mask2d, detail::MESH_DENSITY);
    const detail::Gradient gradient = sharpGradient(working);
    kfIntegral.setGradient(gradient);
    meshIntegral.setGradient(gradient);
    sum.setGradient(gradient);

    // One header line for all three sections; the Type column tells them apart.
    out << "X Y Axis Type\n";
    writeSection(out, kfIntegral, mesh, mvp, test, samples, "KF");
    writeSection(out, meshIntegral, mesh, mvp, test, samples, "Mesh");
    writeSection(out, sum, mesh, mvp, test, samples, "Sum");
}

PrecalcData loadPrecalcData(const detail::Mesh& mesh, const glm::mat4& modelView) {
    PrecalcData data;
    data.faces = mesh.triangles;
    data.vertices = mesh.vertices;
    // Every triangle starts as FACE_TYPE_UNKNOWN, and the checker fills types in place.
    std::vector<std::uint8_t> types(mesh.triangles.size(), detail::FACE_TYPE_UNKNOWN);
    const auto indices = mesh.faceTypeChecker.loadTypeMasksAndGetIndices(modelView, types);
    // Only the second part of the checker's result is kept, as the vertex index list.
    data.indices = std::get<1>(indices).toVector();
    data.faceInfos.reserve(types.size());
    // One FaceInfo per triangle, in triangle order.
    for (const std::uint8_t t : types) data.faceInfos.push_back(detail::faceInfoOf(t));
    return data;
}

namespace detail {
PrecalcData::FaceInfo faceInfoOf(std::uint8_t t) {
    PrecalcData::FaceInfo info;
    info.visibility = (t & FACE_TYPE_HIDDEN_BIT) ? 0u : 1u;
    // A byte with no known bit set is side 2 whatever its front bit. The front bit only chooses
    // between 0 and 1 once a known bit is present.
    info.side = (t & FACE_TYPE_KNOWN_MASK) == 0 ? 2u : ((t & FACE_TYPE_FRONT_BIT) ? 0u : 1u);
    return info;
}
}  // namespace detail

}  // namespace edges

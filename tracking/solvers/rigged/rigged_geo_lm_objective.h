#pragma once

#include "math/lmsolver/loss_function.h"
#include "math/lmsolver/matrix.h"
#include "math/lmsolver/objective.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/rigged/rigged_geo.h"
#include "tracking/solvers/rigged/rigged_params.h"

#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include <cstddef>
#include <vector>

namespace rg {

// Reprojection residuals of a rigged pose: residuals 2i and 2i + 1 are the projected x and y of surface
// point i minus image point i (pixels). Parameters are the free entries of the rigged-pose vector; the
// global group acts on top of the pre-transform. The Jacobian is a forward difference (step 0.01 in radians
// and scene units alike); a perturbed bone recomputes only itself and its descendants, and only the surface
// points they move; a perturbed global parameter reuses the skinned points.
//
// The rigged geometry, the surface points and the image points are borrowed: they must outlive the
// objective unchanged. An evaluation whose residuals or Jacobian are not finite (a point on the camera
// plane, a singular transform) fails.
class RiggedGeoLMObjective : public cn::pnp::ObjectiveFunctionWithLoss<cn::pnp::MatrixCv<double>> {
public:
    using Matrix = cn::pnp::MatrixCv<double>;

    // camera maps scene space to homogeneous pixels (projection · view). Empty fixed flags leave every
    // parameter free. The last 2 x tolerances.size() residuals belong to user tracks. Throws
    // RiggedPoseException when the flags or fixed values do not fit the bone count, or a surface point of an
    // image point lies outside the geometry.
    RiggedGeoLMObjective(const RiggedGeo& rigged, const glm::mat4& preTransform, const glm::mat4& camera,
                         const std::vector<SurfacePoint>& surfacePoints, const std::vector<glm::vec2>& imagePoints,
                         const std::vector<double>& fixedValues, const std::vector<bool>& fixedFlags,
                         const boost::shared_ptr<cn::pnp::LossFunction>& loss = {},
                         const std::vector<double>& tolerances = {});

    bool computeImpl(const std::vector<double>& params, cn::pnp::ResidualRange& residuals, Matrix& jacobian,
                     bool computeJacobian) const override;

    void fillErrorVector(cn::pnp::ResidualRange& residuals, glm::dmat4 global,
                         const std::vector<glm::dmat4>& boneGlobals) const;
    void fillErrorVectorForPoint(cn::pnp::ResidualRange& residuals, const glm::dmat4& model,
                                 const std::vector<glm::dmat4>& boneGlobals, size_t i) const;
    glm::dvec4 transformPoint(const glm::dmat4& model, const std::vector<glm::dmat4>& boneGlobals, size_t i) const;
    void fillJacobian(Matrix& jacobian, const cn::pnp::ResidualRange& residuals, std::vector<double>& full,
                      const std::vector<size_t>& freeIndices, const glm::dmat4& global,
                      const detail::BoneTransforms<double>& transforms) const;

    const RiggedGeo& riggedGeo() const { return *m_rigged; }
    const std::vector<bool>& fixedFlags() const { return m_fixedFlags; }
    const std::vector<double>& fixedValues() const { return m_fixedValues; }

private:
    // One influence on a face point: the bone and its weighted offset applied to the bind position.
    struct SkinTerm {
        size_t bone;
        glm::dvec4 offsetPoint;
    };
    // A face point of a surface point: its terms, or a fixed position when nothing influences it.
    struct SkinnedCorner {
        size_t termsBegin;
        size_t termsEnd;
        glm::dvec3 fixedPoint;
    };

    void checkInput() const;
    void buildSkinning();
    glm::dvec3 cornerPoint(const SkinnedCorner& corner, const std::vector<glm::dmat4>& boneGlobals) const;
    glm::dvec3 skinnedSurfacePoint(const std::vector<glm::dmat4>& boneGlobals, size_t i) const;
    void fillPointResiduals(cn::pnp::ResidualRange& residuals, const glm::dmat4& model, const glm::dvec3& q,
                            size_t i) const;

    glm::dmat4 m_camera;
    const RiggedGeo* m_rigged;
    glm::dmat4 m_preTransform;
    const std::vector<SurfacePoint>* m_surfacePoints;
    const std::vector<glm::vec2>* m_imagePoints;
    std::vector<double> m_fixedValues;
    std::vector<bool> m_fixedFlags;
    // Per surface point three corners, their terms, and per bone the surface points it moves directly.
    std::vector<SkinnedCorner> m_corners;
    std::vector<SkinTerm> m_terms;
    std::vector<std::vector<size_t>> m_pointsOfBone;
    // Bones that a node of the node tree carries; the others keep identity global transforms whatever
    // their parameters.
    std::vector<bool> m_placed;
};

}  // namespace rg

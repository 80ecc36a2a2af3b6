#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <glm/vec3.hpp>

#include "face_core/model/h_model.h"

namespace mw::model {

// The linear modifier model: a dense column-major matrix of 3V rows and A columns. Row 3v + c holds
// coordinate c of vertex v and column j the offsets of argument j, so vertex v deforms to
// base(v) + sum_j args[j] * (M[3v][j], M[3v + 1][j], M[3v + 2][j]).
class LKModel : public HModel {
public:
    // An empty model: no vertices, no arguments.
    LKModel() = default;
    // Reads a modifier model file ("LK02"); throws mw::HModelException when the file is missing,
    // malformed, truncated or does not decompress within its payload.
    explicit LKModel(const std::string& path);
    // One inner list per vertex with that vertex's offset for each argument; every inner list must
    // have as many entries as the first (mw::HModelException otherwise).
    explicit LKModel(const std::vector<std::vector<glm::dvec3>>& offsets);

    std::size_t argsCount() const override { return static_cast<std::size_t>(m_mods.cols()); }
    std::size_t verticesCount() const override { return static_cast<std::size_t>(m_mods.rows() / 3); }

    // One dense matrix-vector product, then one pass over the points: point k (geometry-wide) moves by
    // offset k in single precision. Only the first min(points, V) points move, so a mesh that extends
    // the model's mesh by further points keeps those unchanged. Arguments beyond A are ignored and
    // missing ones count as 0.
    void apply(const std::vector<double>& args, rg::Geo& geo) const override;
    // Sums over the first args.size() arguments (at most A); allocates nothing. A vertex outside the
    // model throws mw::HModelException.
    glm::dvec3 apply(const std::vector<double>& args, std::size_t vertex, glm::dvec3 base) const override;
    // The model is linear: args are not used. A vertex outside the model throws mw::HModelException.
    std::vector<glm::dvec3> grad(const std::vector<double>& args, std::size_t vertex) const override;

    // Multiplies every offset, so that the offsets follow a rescaled mesh.
    void applyScale(float scale);
    // The inverse of the offset-list constructor.
    std::vector<std::vector<glm::dvec3>> getMods() const;

    const Eigen::MatrixXd& matrix() const { return m_mods; }

private:
    void checkVertex(std::size_t vertex) const;

    Eigen::MatrixXd m_mods;
};

}  // namespace mw::model

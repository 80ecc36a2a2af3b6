/*
 * Scatters sample points over a geometry's faces, then projects them exactly into each frame of a
 * range and saves them as analysis features. sampleSurface draws the points on the fan triangles
 * of each face. facesOf maps each point back to its face. writeProjectedAnalysis renders a face-id
 * raster per frame and keeps a point only where the raster at its pixel names that face. The Saver
 * takes one forward and one backward entry per frame, then the info and a commit at the end.
 */
#include "synth/projected_analysis.h"

#include <array>
#include <map>
#include <random>
#include <stdexcept>

#include "precalc/saver.h"
#include "rigged_geo/render/ids_renderer.h"

namespace synth {

std::vector<rg::SurfacePoint> sampleSurface(const rg::Geo& geo, std::size_t perFace, unsigned seed) {
    std::mt19937 rng(seed);
    // Drawing from [0.02, 0.98] keeps a and b away from zero, and the fold below keeps them there.
    std::uniform_real_distribution<float> u(0.02f, 0.98f);
    std::vector<rg::SurfacePoint> out;
    for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
        const rg::Mesh& mesh = geo.mesh(m);
        for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
            const auto face = mesh.face(f);
            const std::size_t corners = static_cast<std::size_t>(face.size());
            if (corners < 3) {
                continue;
            }
            for (std::size_t i = 0; i < perFace; ++i) {
                // Picks fan triangle (corner 0, tri, tri + 1); a quad gives tri 1 or 2.
                const std::size_t tri = 1 + rng() % (corners - 2);
                float a = u(rng);
                float b = u(rng);
                // Folds the unit square onto the triangle: a = 0.7, b = 0.5 becomes 0.3, 0.5,
                // giving weights (0.2, 0.3, 0.5).
                if (a + b > 1.0f) {
                    a = 1.0f - a;
                    b = 1.0f - b;
                }
                rg::SurfacePoint sp;
                sp.barycentric = glm::vec3(1.0f - a - b, a, b);
                const auto first = face.begin();
                sp.pointIdx = {geo.flatPointIdx(m, *first), geo.flatPointIdx(m, *(first + tri)),
                               geo.flatPointIdx(m, *(first + tri + 1))};
                out.push_back(sp);
            }
        }
    }
    return out;
}

namespace {

// The face of a surface point: the first face whose corners hold its three points.
std::vector<std::size_t> facesOf(const rg::Geo& geo, const std::vector<rg::SurfacePoint>& samples) {
    // Keyed by the fan triangle's flat point indices in fan order; a later face with the same
    // triple replaces the earlier entry.
    std::map<std::array<std::size_t, 3>, std::size_t> byCorners;
    for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
        const rg::Mesh& mesh = geo.mesh(m);
        for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
            const auto face = mesh.face(f);
            if (face.size() < 3) {
                continue;
            }
            for (auto t = face.begin() + 1; t + 1 != face.end(); ++t) {
                byCorners[{geo.flatPointIdx(m, *face.begin()), geo.flatPointIdx(m, *t),
                           geo.flatPointIdx(m, *(t + 1))}] = geo.flatFaceIdx(m, f);
            }
        }
    }
    std::vector<std::size_t> faces;
    for (const rg::SurfacePoint& sp : samples) {
        // at throws std::out_of_range for a sample whose triple, in that order, is no fan
        // triangle.
        faces.push_back(byCorners.at(sp.pointIdx));
    }
    return faces;
}

}  // namespace

void writeProjectedAnalysis(const std::string& path, int width, int height, int first, int last,
                            const std::vector<rg::SurfacePoint>& samples,
                            const std::function<FrameView(int)>& frameView) {
    ot::precalc::detail::Saver saver(path);
    cn::render::IdsRenderer renderer(width, height);
    std::vector<std::size_t> faces;
    for (int frame = first; frame <= last; ++frame) {
        const FrameView fv = frameView(frame);
        // Faces are looked up once from the first frame's geometry, so every frame must keep its
        // face and point numbering.
        if (faces.empty()) {
            faces = facesOf(*fv.geo, samples);
        }
        // Back faces are skipped, so a turned-away face claims no pixel and its samples fail the
        // check below.
        renderer.render(*fv.geo, fv.view * fv.model, fv.projection, true);
        std::vector<ot::precalc::FeatureInfo> forward;
        std::vector<ot::precalc::FeatureInfo> backward;
        const glm::mat4 m = fv.projection * fv.view * fv.model;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            glm::vec3 p;
            if (!rg::getSurfacePoint(*fv.geo, samples[i], p)) {
                continue;
            }
            const glm::vec4 q = m * glm::vec4(p, 1.0f);
            // The perspective divide gives view pixel coordinates, y counted up.
            const glm::vec2 px(q.x / q.w, q.y / q.w);
            if (renderer.ids().findFaceId(px) != faces[i]) {
                continue;  // hidden, turned away or outside the image
            }
            ot::precalc::FeatureInfo r;
            r.x = ot::precalc::fromViewX(px.x);
            r.y = ot::precalc::fromViewY(px.y, static_cast<std::uint64_t>(height));
            // Cycles 1 to 17 by index: sample 20 gets 4.
            r.minEigenValue = 1.0f + static_cast<float>(i % 17);
            r.id = static_cast<std::uint32_t>(1 + i);
            forward.push_back(r);
            // The backward ids stay apart from the forward ones while there are fewer than 1000000
            // samples.
            r.id = static_cast<std::uint32_t>(1000001 + i);
            backward.push_back(r);
        }
        if (!saver.save(frame, forward, true) || !saver.save(frame, backward, false)) {
            throw std::runtime_error("analysis entry not written");
        }
    }
    // The info and commit come only after every frame is saved; any earlier throw leaves the file
    // uncommitted.
    if (!saver.saveInfo(
            ot::precalc::Info(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), first, last)) ||
        !saver.commit()) {
        throw std::runtime_error("analysis file not written");
    }
}

}  // namespace synth

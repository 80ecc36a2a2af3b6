#include "support/tracking_scene.h"

#include <random>
#include <stdexcept>

#include "math/geometry.h"
#include "precalc/saver.h"
#include "rigged_geo/render/ids_renderer.h"
#include "rigged_geo/rigged/rigged_geo.h"
#include "tracking/solvers/rigged/rigged_params.h"

namespace tracking_test {

std::vector<rg::SurfacePoint> sampleSurface(const rg::Geo& geo, std::size_t perFace, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.02f, 0.98f);
    std::vector<rg::SurfacePoint> out;
    for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
        const rg::Mesh& mesh = geo.mesh(m);
        const auto& offsets = mesh.faceOffsets();
        const auto& points = mesh.facePoints();
        for (std::size_t f = 0; f < offsets.size(); ++f) {
            const std::size_t begin = offsets[f];
            const std::size_t end = f + 1 < offsets.size() ? offsets[f + 1] : points.size();
            const std::size_t corners = end - begin;
            if (corners < 3) {
                continue;
            }
            for (std::size_t i = 0; i < perFace; ++i) {
                const std::size_t tri = 1 + rng() % (corners - 2);
                float a = u(rng);
                float b = u(rng);
                if (a + b > 1.0f) {
                    a = 1.0f - a;
                    b = 1.0f - b;
                }
                rg::SurfacePoint sp;
                sp.barycentric = glm::vec3(1.0f - a - b, a, b);
                sp.pointIdx = {geo.flatPointIdx(m, points[begin]), geo.flatPointIdx(m, points[begin + tri]),
                               geo.flatPointIdx(m, points[begin + tri + 1])};
                out.push_back(sp);
            }
        }
    }
    return out;
}

rg::SceneHolder rigidHolder(const rg::Geo& geo) {
    return rg::SceneHolder(rg::RiggedGeo(geo, {}, rg::GeoNode("root", glm::mat4(1.0f)), {}, false), glm::mat4(1.0f));
}

void poseBones(rg::SceneHolder& holder, const Transforms& transforms) {
    for (std::size_t b = 0; b < holder.getBonesCount() && b + 1 < transforms.size(); ++b) {
        const auto& t = transforms[b + 1];
        const std::vector<double> p{t.first.x, t.first.y, t.first.z, t.second.x, t.second.y, t.second.z};
        holder.setBoneTransformation(b, glm::mat4(rg::details::paramsToMatrix(p.cbegin())));
    }
}

namespace {

// The face of a surface point: the first face whose corners hold its three points.
std::vector<std::size_t> facesOf(const rg::Geo& geo, const std::vector<rg::SurfacePoint>& samples) {
    std::map<std::array<std::size_t, 3>, std::size_t> byCorners;
    for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
        const rg::Mesh& mesh = geo.mesh(m);
        const auto& offsets = mesh.faceOffsets();
        const auto& points = mesh.facePoints();
        for (std::size_t f = 0; f < offsets.size(); ++f) {
            const std::size_t begin = offsets[f];
            const std::size_t end = f + 1 < offsets.size() ? offsets[f + 1] : points.size();
            for (std::size_t t = begin + 1; t + 1 < end; ++t) {
                byCorners[{geo.flatPointIdx(m, points[begin]), geo.flatPointIdx(m, points[t]),
                           geo.flatPointIdx(m, points[t + 1])}] = geo.flatFaceIdx(m, f);
            }
        }
    }
    std::vector<std::size_t> faces;
    for (const rg::SurfacePoint& sp : samples) {
        faces.push_back(byCorners.at(sp.pointIdx));
    }
    return faces;
}

}  // namespace

void writeAnalysis(const std::string& path, int width, int height, int first, int last,
                   const std::vector<rg::SurfacePoint>& samples, const std::function<FrameView(int)>& frameView) {
    ot::precalc::details::Saver saver(path);
    cn::render::IdsRenderer renderer(width, height);
    std::vector<std::size_t> faces;
    for (int frame = first; frame <= last; ++frame) {
        const FrameView fv = frameView(frame);
        if (faces.empty()) {
            faces = facesOf(*fv.geo, samples);
        }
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
            const glm::vec2 px(q.x / q.w, q.y / q.w);
            if (renderer.ids().findFaceId(px) != faces[i]) {
                continue;  // hidden, turned away or outside the image
            }
            ot::precalc::FeatureInfo r;
            r.x = px.x;
            r.y = ot::precalc::fromViewY(px.y, static_cast<std::uint64_t>(height));
            r.minEigenValue = 1.0f + static_cast<float>(i % 17);
            r.id = static_cast<std::uint32_t>(1 + i);
            forward.push_back(r);
            r.id = static_cast<std::uint32_t>(1000001 + i);
            backward.push_back(r);
        }
        if (!saver.save(frame, forward, true) || !saver.save(frame, backward, false)) {
            throw std::runtime_error("analysis entry not written");
        }
    }
    if (!saver.saveInfo(
            ot::precalc::Info(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), first, last)) ||
        !saver.commit()) {
        throw std::runtime_error("analysis file not written");
    }
}

FakeClient::FakeClient(rg::SceneHolder holder, glm::mat4 view, glm::mat4 projection)
    : m_holder(std::move(holder)), m_view(view), m_projection(projection) {}

void FakeClient::log(const std::string& call, int frame, bool always) {
    if (always || logAll) {
        calls.push_back(call + " " + std::to_string(frame));
    }
}

glm::mat4 FakeClient::viewMatAt(int frame) {
    log("viewMatAt", frame, false);
    return m_view;
}

glm::mat4 FakeClient::projectionMatAt(int frame) {
    log("projectionMatAt", frame, false);
    return projectionAt ? projectionAt(frame) : m_projection;
}

std::vector<bool> FakeClient::fixedDoF() {
    ++fixedDoFReads;
    return fixed;
}

const rg::Geo& FakeClient::transformedGeoAt(int frame) {
    log("transformedGeoAt", frame, false);
    const Transforms* t = nullptr;
    const std::vector<double>* args = nullptr;
    if (keys.count(frame) != 0) {
        t = &keys.at(frame).transforms;
        args = &keys.at(frame).faceArgs;
    } else if (results.count(frame) != 0) {
        t = &results.at(frame).transforms;
        args = &results.at(frame).faceArgs;
    } else if (!results.empty()) {
        t = &results.rbegin()->second.transforms;
        args = &results.rbegin()->second.faceArgs;
    }
    if (m_holder.getBonesCount() != 0 && t != nullptr) {
        poseBones(m_holder, *t);
    }
    if (deform && args != nullptr) {
        m_deformed = m_holder.transformedGeo();
        deform(*args, m_deformed);
        return m_deformed;
    }
    return m_holder.transformedGeo();
}

const rg::SceneHolder& FakeClient::sceneHolder() { return m_holder; }

ot::tracking::ExecutorArguments FakeClient::initialArgsAt(int frame) {
    log("initialArgsAt", frame, true);
    const auto it = keys.find(frame);
    return it == keys.end() ? ot::tracking::ExecutorArguments() : it->second;
}

std::shared_ptr<mw::solver::SolverFaceModelI> FakeClient::faceModel() { return face; }

std::vector<ot::Helper> FakeClient::loadHelpers(int prevFrame, int curFrame) {
    (void)prevFrame;
    log("loadHelpers", curFrame, false);
    return helpersAt ? helpersAt(curFrame) : helpers;
}

bool FakeClient::loadMaskAt(int frame, cv::Mat_<float>& out, bool& inverted) {
    (void)frame;
    if (mask.empty()) {
        return false;
    }
    out = mask;
    inverted = maskInverted;
    return true;
}

bool FakeClient::shouldContinueTracking(int frame) {
    log("shouldContinueTracking", frame, true);
    return frame != stopAfter;
}

void FakeClient::onTrackedResultAt(int frame, const ot::tracking::ExecutorResult& result) {
    log("onTrackedResultAt", frame, true);
    results[frame] = result;
}

void FakeClient::onTrackedMetricAt(int frame, float metric) {
    log("onTrackedMetricAt", frame, true);
    metrics[frame] = metric;
}

}  // namespace tracking_test

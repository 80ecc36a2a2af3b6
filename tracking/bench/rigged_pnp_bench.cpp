// One frame of rigged tracking on a 20-bone chain skinning 5,000 points, 500 of them tracked: the solver's
// subtree-only forward-difference Jacobian against a central-difference Jacobian that re-skins every point
// of the geometry for each perturbed parameter.

#include <benchmark/benchmark.h>

#include <glm/gtc/matrix_transform.hpp>

#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

#include "math/lmsolver/lm_solver.h"
#include "rigged_geo/rigged/scene_holder.h"
#include "synth/bone_chain.h"
#include "tracking/solvers/rigged/rigged_geo_lm_objective.h"
#include "tracking/solvers/rigged/rigged_geo_pnp.h"
#include "tracking/solvers/rigged/rigged_params.h"

namespace {

// The chain's bones; the tube has SECTIONS * AROUND = 5,000 points.
constexpr size_t BONES = 20;
constexpr size_t SECTIONS = 100;
constexpr size_t AROUND = 50;
// Tracked surface points; each gives two residuals, 1,000 in all.
constexpr size_t TRACKED = 500;

// A tube along x of length BONES, bone b at x = b; each section is blended between its two nearest bones.
rg::RiggedGeo makeRig() { return synth::makeBoneChainTube(BONES, SECTIONS, AROUND); }

// Column 2 holds the principal point, so x/w comes out in pixels as 960 - f * x / z. A point on
// the axis at z = -40, for example, lands at x = 960; y works the same way around 540.
glm::mat4 projection() {
    const float f = 1000.0f, near = 0.1f, far = 1000.0f;
    glm::mat4 p(0.0f);
    p[0][0] = f;
    p[1][1] = f;
    p[2][0] = -960.0f;
    p[2][1] = -540.0f;
    p[2][2] = -(far + near) / (far - near);
    p[2][3] = -1.0f;
    p[3][2] = -2.0f * far * near / (far - near);
    return p;
}

// The camera sits 40 units in front of the chain's middle (x = 9.5, halfway along bones 0 to 19)
// and a little above it, looking at that middle.
glm::mat4 view() { return glm::lookAt(glm::vec3(9.5f, 2.0f, 40.0f), glm::vec3(9.5f, 0, 0), glm::vec3(0, 1, 0)); }

struct Frame {
    rg::SceneHolder holder{makeRig(), glm::mat4(1.0f)};
    std::vector<rg::SurfacePoint> surface;
    std::vector<glm::vec2> image;
    rg::DecomposedTransforms start;
    std::vector<bool> flags;

    // Fixed seed, so every run tracks the same 500 points.
    Frame() {
        std::mt19937 rng(7);
        // Sections only go up to SECTIONS - 2, because each triangle also uses section s + 1.
        std::uniform_int_distribution<size_t> section(0, SECTIONS - 2), around(0, AROUND - 1);
        for (size_t i = 0; i < TRACKED; ++i) {
            const size_t s = section(rng), a = around(rng);
            rg::SurfacePoint sp;
            sp.barycentric = {0.2f, 0.3f, 0.5f};
            // Point index is section * AROUND + position around; (a + 1) % AROUND wraps around the
            // tube. For example, s = 3 and a = 49 give 199, 249 and 200.
            sp.pointIdx = {s * AROUND + a, (s + 1) * AROUND + a, (s + 1) * AROUND + (a + 1) % AROUND};
            surface.push_back(sp);
        }
        // The start is the straight rest pose, decomposed into the parameter vector the solvers
        // take.
        start = rg::detail::matsToDecomposed(glm::mat4(1.0f), holder.getBoneLocalTransforms());
        // The truth bends the chain a little at every bone; the fit starts from the straight tube.
        rg::SceneHolder bent = holder;
        // Bone 0 is left as it is; every later bone turns by 0.03 rad about the same axis, which
        // glm::rotate normalises.
        for (size_t b = 1; b < BONES; ++b) {
            bent.setBoneTransformation(
                b, holder.getBoneLocalTransform(b) * glm::rotate(glm::mat4(1.0f), 0.03f, glm::vec3(0.3f, 0.4f, 1.0f)));
        }
        const glm::mat4 camera = projection() * view();
        for (const rg::SurfacePoint& sp : surface) {
            glm::vec3 p;
            rg::getSurfacePoint(bent.riggedGeo().transformed(), sp, p);
            const glm::vec4 c = camera * glm::vec4(p, 1.0f);
            // The observed points are the bent pose projected without noise, in the pixel units
            // set by projection().
            image.push_back(glm::vec2(c.x / c.w, c.y / c.w));
        }
        // Rotations free, translations fixed, as a tracker of a rigid-limbed character would run it.
        flags.assign(rg::detail::calcParamCount(BONES), false);
        for (size_t t = 1; t <= BONES; ++t) {
            flags[6 * t + 3] = flags[6 * t + 4] = flags[6 * t + 5] = true;
        }
    }
};

// Built on first use and shared by all four benchmarks.
Frame& frame() {
    static Frame f;
    return f;
}

// The naive peer: every evaluation poses the whole geometry by linear blend skinning of all its points, and
// the Jacobian takes two such evaluations per parameter.
class NaiveRiggedObjective : public cn::pnp::ObjectiveFunctionWithLoss<cn::pnp::MatrixCv<double>> {
public:
    // One unknown for each free parameter and two residuals for each tracked point. m_rigged is
    // this object's own copy of the holder's geometry, so posing it leaves the holder unchanged.
    NaiveRiggedObjective(const Frame& f, const rg::detail::SplittedParams& split,
                         const boost::shared_ptr<cn::pnp::LossFunction>& loss)
        : ObjectiveFunctionWithLoss(split.freeParams.size(), 2 * f.image.size(), loss),
          m_frame(f),
          m_split(split),
          m_rigged(f.holder.riggedGeo()),
          m_camera(projection() * view()) {}

    bool computeImpl(const std::vector<double>& params, cn::pnp::ResidualRange& residuals,
                     cn::pnp::MatrixCv<double>& jacobian, bool computeJacobian) const override {
        // Residuals at params first. The Jacobian then needs 2 * paramCount further full
        // skinnings, each writing into its own buffer, so the main residuals are left intact.
        evaluate(params, residuals);
        if (computeJacobian) {
            std::vector<double> x = params, plus(measurementCount()), minus(measurementCount());
            cn::pnp::ResidualRange plusRange(plus), minusRange(minus);
            const double h = 1e-4;
            for (size_t k = 0; k < paramCount(); ++k) {
                x[k] = params[k] + h;
                evaluate(x, plusRange);
                x[k] = params[k] - h;
                evaluate(x, minusRange);
                // params[k] is restored before the next column, so each column moves only one
                // parameter.
                x[k] = params[k];
                for (size_t i = 0; i < measurementCount(); ++i) {
                    // Central difference: with h = 1e-4, a residual that moves from 0.5 to 0.7
                    // across the step gives a slope of 0.2 / 2e-4 = 1000.
                    jacobian(i, k) = (plus[i] - minus[i]) / (2.0 * h);
                }
            }
        }
        return true;
    }

private:
    void evaluate(const std::vector<double>& params, cn::pnp::ResidualRange& residuals) const {
        std::vector<double> full;
        // Puts the fixed values back among the free ones, giving the full vector of 6 * (BONES +
        // 1) values.
        rg::detail::mergeParams(params, m_split.fixedValues, m_split.fixedFlags, full, nullptr, nullptr);
        for (size_t b = 0; b < BONES; ++b) {
            // Bone b's local transform comes from block b + 1; reading transformed() below then
            // skins every point of the geometry.
            m_rigged.setLocalTransform(b, glm::mat4(rg::detail::paramsToMatrix(full.cbegin() + 6 * (b + 1))));
        }
        const rg::Geo& posed = m_rigged.transformed();
        // The global transform from block 0, with the camera, in double precision.
        const glm::dmat4 m = glm::dmat4(m_camera) * rg::detail::paramsToMatrix(full.cbegin());
        for (size_t i = 0; i < m_frame.image.size(); ++i) {
            glm::vec3 p;
            rg::getSurfacePoint(posed, m_frame.surface[i], p);
            const glm::dvec4 c = m * glm::dvec4(glm::dvec3(p), 1.0);
            // Residuals interleave x and y for each point: projected minus observed.
            residuals[2 * i] = c.x / c.w - m_frame.image[i].x;
            residuals[2 * i + 1] = c.y / c.w - m_frame.image[i].y;
        }
    }

    const Frame& m_frame;
    // Held by reference: the split must outlive this objective.
    const rg::detail::SplittedParams& m_split;
    mutable rg::RiggedGeo m_rigged;
    glm::mat4 m_camera;
};

// Times one residual-and-Jacobian evaluation at fixed parameters. The buffers are made outside the
// loop, so only the evaluation is measured.
void evaluate(benchmark::State& state, const cn::pnp::ObjectiveFunctionI<cn::pnp::MatrixCv<double>>& objective,
              const std::vector<double>& x) {
    std::vector<double> r(objective.measurementCount());
    cn::pnp::ResidualRange range(r);
    cn::pnp::MatrixCv<double> j = objective.initializeJacobian();
    for (auto _ : state) {
        benchmark::DoNotOptimize(objective.computeView(x, range, j, true));
    }
    state.counters["params"] = double(objective.paramCount());
}

void BM_ObjectiveJacobian_SubtreeForward(benchmark::State& state) {
    Frame& f = frame();
    // Both Jacobian benchmarks build the same split from the same start and flags, so they
    // differentiate the same parameters.
    const auto split = rg::detail::createSplittedParams(f.holder, f.surface, f.start, f.flags);
    const rg::RiggedGeoLMObjective objective(f.holder.riggedGeo(), f.holder.getInitialGlobalTransform(),
                                             projection() * view(), f.surface, f.image, split.fixedValues,
                                             split.fixedFlags);
    evaluate(state, objective, split.freeParams);
}

void BM_ObjectiveJacobian_NaiveCentral(benchmark::State& state) {
    Frame& f = frame();
    const auto split = rg::detail::createSplittedParams(f.holder, f.surface, f.start, f.flags);
    const NaiveRiggedObjective objective(f, split, {});
    evaluate(state, objective, split.freeParams);
}

void BM_Solve_RiggedGeoPnP(benchmark::State& state) {
    Frame& f = frame();
    double residual = 0.0;
    for (auto _ : state) {
        const rg::RiggedGeoPnPResult result =
            rg::solveRiggedGeoPnP(f.holder, view(), projection(), f.flags, f.surface, f.image, f.start, {},
                                  rg::SmoothingConfig(0, 0, 0, 0, 0));
        benchmark::DoNotOptimize(result.transforms.data());
        residual = result.error;
    }
    // Records result.error from the last iteration.
    state.counters["inliers"] = residual;
}

// The same two passes (Huber, then Tukey) on the naive objective.
void BM_Solve_NaiveCentral(benchmark::State& state) {
    Frame& f = frame();
    for (auto _ : state) {
        // Rebuilt each iteration, because run updates split.freeParams in place; without this,
        // later iterations would start from the previous solution.
        rg::detail::SplittedParams split = rg::detail::createSplittedParams(f.holder, f.surface, f.start, f.flags);
        cn::pnp::LMSolver<cn::pnp::MatrixCv<double>> solver;
        solver.maxIterations = 10;
        solver.tolerance = FLT_EPSILON;
        solver.lastError = FLT_MAX;
        const NaiveRiggedObjective huber(f, split, boost::shared_ptr<cn::pnp::LossFunction>(new cn::pnp::HuberLoss()));
        const NaiveRiggedObjective tukey(f, split, boost::shared_ptr<cn::pnp::LossFunction>(new cn::pnp::TukeyLoss()));
        // Both runs update split.freeParams, so the Tukey pass starts from where the Huber pass
        // ended.
        solver.run(split.freeParams, huber, true);
        solver.run(split.freeParams, tukey, true);
        benchmark::DoNotOptimize(split.freeParams.data());
        state.counters["lastError"] = solver.lastError;
    }
}

// All four are timed in milliseconds.
BENCHMARK(BM_ObjectiveJacobian_SubtreeForward)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectiveJacobian_NaiveCentral)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Solve_RiggedGeoPnP)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Solve_NaiveCentral)->Unit(benchmark::kMillisecond);

}  // namespace

#include "tracking/solvers/rigid/sample_consensus.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>
#include <utility>

#include "tracking/solvers/rigid/closed_form_pnp.h"
#include "tracking/solvers/rigid/inliers.h"
#include "tracking/solvers/rigid/pnp.h"
#include "utils/threading.h"

namespace cn::pnp {
namespace {

constexpr std::size_t MIN_ITERATIONS_PER_RUNNER = 10;

// splitmix64: a tiny generator with a full 64-bit period whose every seed, also 0, is good.
class SampleGenerator {
public:
    explicit SampleGenerator(std::uint64_t seed) : m_state(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (m_state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }

private:
    std::uint64_t m_state;
};

std::uint64_t mix(std::uint64_t hash, std::uint64_t value) {
    return SampleGenerator(hash ^ (value + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2))).next();
}

std::uint64_t mixFloat(std::uint64_t hash, float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return mix(hash, bits);
}

std::uint64_t mixPairs(std::uint64_t hash, const std::vector<PointPair>& pairs) {
    hash = mix(hash, pairs.size());
    for (const PointPair& pair : pairs) {
        for (int i = 0; i < 2; ++i) {
            hash = mixFloat(hash, pair.m_imagePoint[i]);
        }
        for (int i = 0; i < 3; ++i) {
            hash = mixFloat(hash, pair.m_objectPoint[i]);
        }
    }
    return hash;
}

// Swaps the first m pool entries with random later ones; the pool keeps its order between
// iterations.
void shuffleHead(std::vector<std::size_t>& pool, std::size_t m, SampleGenerator& random) {
    for (std::size_t i = 0; i < m; ++i) {
        // 64 random bits over n entries: the modulo favours some entries by at most n / 2^64.
        std::swap(pool[i], pool[i + static_cast<std::size_t>(random.next() % (pool.size() - i))]);
    }
}

class SampleBuilderBase {
protected:
    SampleBuilderBase(std::size_t m, const std::vector<PointPair>& helperPairs, std::uint64_t seed)
        : m_m(m), m_random(seed), m_sample(m) {
        m_sample.insert(m_sample.end(), helperPairs.begin(), helperPairs.end());
    }

    const std::vector<PointPair>& fill(const std::vector<PointPair>& pairs) {
        shuffleHead(m_pool, m_m, m_random);
        for (std::size_t i = 0; i < m_m; ++i) {
            m_sample[i] = pairs[m_pool[i]];
        }
        return m_sample;
    }

    std::size_t m_m;
    SampleGenerator m_random;
    std::vector<std::size_t> m_pool;
    std::vector<PointPair> m_sample;  // m drawn pairs, then every helper pair
};

// Which iterations of the whole call one runner performs: first, first + stride, first + 2 stride, ...
// A serial run performs them all.
struct RunnerShare {
    std::size_t first = 0;
    std::size_t stride = 1;
};

class RansacSampleBuilder : private SampleBuilderBase {
public:
    RansacSampleBuilder(std::size_t m, const std::vector<PointPair>& pairs, const std::vector<PointPair>& helperPairs,
                        std::uint64_t seed, RunnerShare)
        : SampleBuilderBase(m, helperPairs, seed) {
        m_pool.resize(pairs.size());
        std::iota(m_pool.begin(), m_pool.end(), std::size_t(0));
    }

    const std::vector<PointPair>& next(const std::vector<PointPair>& pairs) { return fill(pairs); }
};

// The pool starts with the m top-ranked pairs and takes in the next ranked pair whenever the
// iteration count reaches the growth schedule T'_n. The runners of one call share the schedule, each
// performing its share of the call's iterations, so that together they widen the pool as far as one
// serial run would. Were each to run the schedule from its start, R runners would never draw beyond
// the top m + iterations / R pairs: with 100 iterations on eight runners the top 17 or fewer, which on
// a board whose corners are listed row by row lie on one line and give no pose.
class ProsacSampleBuilder : private SampleBuilderBase {
public:
    ProsacSampleBuilder(std::size_t m, const std::vector<PointPair>& pairs, const std::vector<PointPair>& helperPairs,
                        std::uint64_t seed, RunnerShare share)
        : SampleBuilderBase(m, helperPairs, seed),
          m_total(pairs.size()),
          m_t(share.first),
          m_stride(share.stride),
          m_n(m) {
        m_pool.resize(m);
        std::iota(m_pool.begin(), m_pool.end(), std::size_t(0));
        for (std::size_t i = 0; i < m; ++i) {
            m_tn *= static_cast<float>(m - i) / static_cast<float>(m_total - i);
        }
    }

    const std::vector<PointPair>& next(const std::vector<PointPair>& pairs) {
        // A runner's iterations step over the others', which may take in several pairs meanwhile.
        while (m_tnPrime <= m_t && m_n < m_total) {
            m_pool.push_back(m_n);
            ++m_n;
            const float tNew = m_tn * static_cast<float>(m_n) / static_cast<float>(m_n - m_m);
            // Always at least one iteration ahead, so the schedule keeps moving.
            m_tnPrime += std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(tNew - m_tn)));
            m_tn = tNew;
        }
        const std::vector<PointPair>& sample = fill(pairs);
        m_t += m_stride;
        return sample;
    }

private:
    std::size_t m_total;
    float m_tn = 200000.0f;
    std::size_t m_tnPrime = 1;
    std::size_t m_t;  // the call's iteration count, of which this runner performs every m_stride-th
    std::size_t m_stride;
    std::size_t m_n;
};

bool isIterative(const std::vector<bool>& fixedFlags, const SmoothingConfig& smoothing, bool estimateFocalLength) {
    return std::find(fixedFlags.begin(), fixedFlags.end(), true) != fixedFlags.end() ||
           smoothing.xyTranslation != 0.0f || smoothing.depth != 0.0f || smoothing.rotation != 0.0f ||
           estimateFocalLength;
}

// More helper inliers win; on equal helper inliers more inliers; on a full tie the current best
// stays.
bool isBetter(const std::vector<std::size_t>& inliers, const std::vector<std::size_t>& helperInliers,
              const std::vector<std::size_t>& bestInliers, const std::vector<std::size_t>& bestHelperInliers) {
    return helperInliers.size() > bestHelperInliers.size() ||
           (helperInliers.size() == bestHelperInliers.size() && inliers.size() > bestInliers.size());
}

struct ConsensusSettings {
    const scene::Mvp& mvp;
    const std::vector<PointPair>& pairs;
    const std::vector<PointPair>& helperPairs;
    std::vector<bool> fixedFlags;
    SmoothingConfig smoothing;
    float threshold;
    double minInlierRatio;
    bool estimateFocalLength;
    std::size_t runners = 1;  // how many runners share the call's iterations
};

bool preconditionsHold(std::size_t pairCount, std::size_t helperCount, std::size_t iterations) {
    return pairCount >= detail::sampleSize(helperCount) && iterations >= MIN_ITERATIONS_PER_RUNNER;
}

template <typename Builder>
bool runSampleConsensus(const ConsensusSettings& s, std::size_t iterations, std::size_t runner,
                        std::vector<std::size_t>& inliers, std::vector<std::size_t>& helperInliers) {
    const std::size_t helperCount = s.helperPairs.size();
    const std::size_t m = detail::sampleSize(helperCount);
    if (!preconditionsHold(s.pairs.size(), helperCount, iterations)) {
        return false;
    }
    const bool iterative = isIterative(s.fixedFlags, s.smoothing, s.estimateFocalLength);
    const float helperThreshold = 2.0f * s.threshold;

    std::vector<std::size_t> best, bestHelpers, current, currentHelpers;
    if (helperCount >= 4) {
        const std::optional<glm::mat4> model =
            detail::calculateMvpMat(s.estimateFocalLength, s.helperPairs, s.mvp, s.fixedFlags, s.smoothing, iterative);
        if (model) {
            findInliers(*model, s.threshold, s.pairs, best);
            findInliers(*model, helperThreshold, s.helperPairs, bestHelpers);
        }
    }

    Builder builder(m, s.pairs, s.helperPairs, detail::runnerSeed(s.pairs, s.helperPairs, runner),
                    RunnerShare{runner, s.runners});
    for (std::size_t iteration = 0; iteration < iterations; ++iteration) {
        const std::vector<PointPair>& sample = builder.next(s.pairs);
        // A sample that fixes no pose (its points on one line, say) is no hypothesis: scoring the
        // starting pose in its place could pass that pose off as the consensus.
        const std::optional<glm::mat4> found =
            detail::calculateMvpMat(s.estimateFocalLength, sample, s.mvp, s.fixedFlags, s.smoothing, iterative);
        if (!found) {
            continue;
        }
        const glm::mat4& model = *found;
        // Scored only as far as it can still win (isBetter): fewer helper inliers never win, more always
        // do, and on equal helper inliers the count stops once it cannot pass the best.
        findInliers(model, helperThreshold, s.helperPairs, currentHelpers);
        if (currentHelpers.size() < bestHelpers.size()) {
            continue;
        }
        if (currentHelpers.size() > bestHelpers.size()) {
            findInliers(model, s.threshold, s.pairs, current);
        } else if (!findInliersBeating(model, s.threshold, s.pairs, best.size(), current)) {
            continue;
        }
        best.swap(current);
        bestHelpers.swap(currentHelpers);
    }

    const bool helpersAgree = helperCount > 0 && static_cast<double>(bestHelpers.size()) >= 0.9 * helperCount &&
                              best.size() + helperCount > 5;
    const bool enoughInliers = static_cast<double>(best.size()) >= s.minInlierRatio * s.pairs.size();
    if (!helpersAgree && !enoughInliers) {
        return false;
    }
    inliers.swap(best);
    helperInliers.swap(bestHelpers);
    return true;
}

template <typename Builder>
bool runParallelSampleConsensus(ConsensusSettings s, std::size_t iterations, std::vector<std::size_t>& inliers,
                                std::vector<std::size_t>& helperInliers) {
    inliers.clear();
    helperInliers.clear();
    if (!preconditionsHold(s.pairs.size(), s.helperPairs.size(), iterations)) {
        return false;
    }
    const detail::RunnerPlan plan = detail::planRunners(threading::CONCURRENCY_LEVEL, iterations);
    s.runners = plan.runners;
    std::vector<std::vector<std::size_t> > runnerInliers(plan.runners);
    std::vector<std::vector<std::size_t> > runnerHelperInliers(plan.runners);
    std::vector<unsigned char> succeeded(plan.runners, 0);
    // A runner's error reaches this thread, the lowest-numbered runner's first.
    threading::forEachItem(plan.runners, true, [&](std::size_t r) {
        succeeded[r] =
            runSampleConsensus<Builder>(s, plan.iterationsPerRunner, r, runnerInliers[r], runnerHelperInliers[r]) ? 1
                                                                                                                  : 0;
    });

    bool any = false;
    for (std::size_t r = 0; r < plan.runners; ++r) {
        if (!succeeded[r]) {
            continue;
        }
        if (!any || isBetter(runnerInliers[r], runnerHelperInliers[r], inliers, helperInliers)) {
            inliers.swap(runnerInliers[r]);
            helperInliers.swap(runnerHelperInliers[r]);
        }
        any = true;
    }
    return any;
}

}  // namespace

namespace detail {

RunnerPlan planRunners(unsigned int concurrency, std::size_t iterations) {
    const std::uint32_t byConcurrency = std::max<std::uint32_t>(concurrency > 0 ? concurrency - 1 : 0, 1);
    const std::uint32_t byIterations = static_cast<std::uint32_t>(iterations / MIN_ITERATIONS_PER_RUNNER);
    const std::uint32_t runners = std::min(byConcurrency, byIterations);
    if (runners == 0) {
        return {0, 0};
    }
    return {runners, (iterations + runners - 1) / runners};
}

std::size_t sampleSize(std::size_t helperCount) { return helperCount == 0 ? 5 : 4; }

std::uint64_t runnerSeed(const std::vector<PointPair>& pairs, const std::vector<PointPair>& helperPairs,
                         std::size_t runner) {
    return mix(mixPairs(mixPairs(0, pairs), helperPairs), runner);
}

std::optional<glm::mat4> calculateMvpMat(bool estimateFocalLength, const std::vector<PointPair>& sample,
                                         const scene::Mvp& mvp, const std::vector<bool>& fixedFlags,
                                         const SmoothingConfig& smoothing, bool useIterative) {
    const glm::mat4 viewProjection = mvp.projection * mvp.view;
    if (!useIterative) {
        const std::optional<glm::mat4> model = trySolveSample(sample, mvp);
        if (!model) {
            return std::nullopt;
        }
        return viewProjection * *model;
    }
    const LossSchedule plainLeastSquares(1);
    if (estimateFocalLength) {
        const std::pair<glm::mat4, float> solved = solvePnPWithFocalLengthEstimation(
            sample, mvp, fixedFlags, plainLeastSquares, std::vector<double>(), smoothing);
        glm::mat4 projection = mvp.projection;
        projection[1][1] = solved.second / mvp.projection[0][0] * mvp.projection[1][1];
        projection[0][0] = solved.second;
        return projection * mvp.view * solved.first;
    }
    return viewProjection * solvePnP(sample, mvp, fixedFlags, plainLeastSquares, std::vector<double>(), smoothing);
}

}  // namespace detail

bool runParallelRansac(const scene::Mvp& mvp, const std::vector<PointPair>& pairs,
                       const std::vector<PointPair>& helperPairs, const std::vector<bool>& fixedFlags,
                       const SmoothingConfig& smoothing, float threshold, std::size_t iterations, double minInlierRatio,
                       bool estimateFocalLength, std::vector<std::size_t>& inliers,
                       std::vector<std::size_t>& helperInliers) {
    return runParallelSampleConsensus<RansacSampleBuilder>(
        {mvp, pairs, helperPairs, fixedFlags, smoothing, threshold, minInlierRatio, estimateFocalLength}, iterations,
        inliers, helperInliers);
}

bool runParallelProsac(const scene::Mvp& mvp, const std::vector<PointPair>& pairs,
                       const std::vector<PointPair>& helperPairs, const std::vector<bool>& fixedFlags,
                       const SmoothingConfig& smoothing, float threshold, std::size_t iterations, double minInlierRatio,
                       bool estimateFocalLength, std::vector<std::size_t>& inliers,
                       std::vector<std::size_t>& helperInliers) {
    return runParallelSampleConsensus<ProsacSampleBuilder>(
        {mvp, pairs, helperPairs, fixedFlags, smoothing, threshold, minInlierRatio, estimateFocalLength}, iterations,
        inliers, helperInliers);
}

bool runRansac(const scene::Mvp& mvp, const std::vector<PointPair>& pairs, const std::vector<PointPair>& helperPairs,
               const std::vector<bool>& fixedFlags, const SmoothingConfig& smoothing, float threshold,
               std::size_t iterations, double minInlierRatio, bool estimateFocalLength,
               std::vector<std::size_t>& inliers, std::vector<std::size_t>& helperInliers) {
    return runSampleConsensus<RansacSampleBuilder>(
        {mvp, pairs, helperPairs, fixedFlags, smoothing, threshold, minInlierRatio, estimateFocalLength}, iterations, 0,
        inliers, helperInliers);
}

bool runProsac(const scene::Mvp& mvp, const std::vector<PointPair>& pairs, const std::vector<PointPair>& helperPairs,
               const std::vector<bool>& fixedFlags, const SmoothingConfig& smoothing, float threshold,
               std::size_t iterations, double minInlierRatio, bool estimateFocalLength,
               std::vector<std::size_t>& inliers, std::vector<std::size_t>& helperInliers) {
    return runSampleConsensus<ProsacSampleBuilder>(
        {mvp, pairs, helperPairs, fixedFlags, smoothing, threshold, minInlierRatio, estimateFocalLength}, iterations, 0,
        inliers, helperInliers);
}

}  // namespace cn::pnp

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/rigid_scene.h"
#include "tracking/solvers/rigid/pnp.h"
#include "tracking/solvers/rigid/sample_consensus.h"

namespace {

using cn::pnp::PointPair;
using cn::pnp::SmoothingConfig;
using Indices = std::vector<std::size_t>;
using Consensus = bool (*)(const cn::scene::Mvp&, const std::vector<PointPair>&, const std::vector<PointPair>&,
                           const std::vector<bool>&, const SmoothingConfig&, float, std::size_t, double, bool, Indices&,
                           Indices&);

const float THRESHOLD = 3.0f;

struct Scene {
    cn::scene::Mvp mvp;
    rigid_test::Pairs data;
    Indices clean;
};

// Pairs with 1 px noise and a share of gross outliers; the start pose is somewhat off.
Scene makeScene(unsigned seed, std::size_t n, float outliers) {
    std::mt19937 rng(seed);
    Scene s;
    s.mvp = rigid_test::makeCamera();
    s.data = rigid_test::makePairs(s.mvp, rigid_test::randomObjectPoints(rng, n), rng, 0.7f, outliers);
    for (std::size_t i = 0; i < n; ++i) {
        if (!s.data.outlier[i]) {
            s.clean.push_back(i);
        }
    }
    s.mvp.model = rigid_test::perturb(s.mvp.model, 0.05f, 0.2f);
    return s;
}

// Found inliers must be clean pairs, and nearly all clean pairs must be found.
void expectSeparated(const Scene& s, const Indices& inliers) {
    for (std::size_t i : inliers) {
        EXPECT_FALSE(s.data.outlier[i]) << "outlier " << i << " taken as inlier";
    }
    EXPECT_GE(inliers.size(), s.clean.size() * 9 / 10);
    EXPECT_TRUE(std::is_sorted(inliers.begin(), inliers.end()));
}

TEST(PlanRunners, SpreadsIterationsOverThePool) {
    struct Case {
        unsigned int concurrency;
        std::size_t iterations;
        cn::pnp::detail::RunnerPlan expected;
    };
    const Case cases[] = {
        {9, 1000, {8, 125}}, {9, 10, {1, 10}},   {9, 9, {0, 0}},      {9, 35, {3, 12}},
        {2, 100, {1, 100}},  {1, 100, {1, 100}}, {17, 300, {16, 19}}, {9, 0, {0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cn::pnp::detail::planRunners(c.concurrency, c.iterations), c.expected)
            << c.concurrency << " " << c.iterations;
    }
    EXPECT_EQ(cn::pnp::detail::sampleSize(0), 5u);
    EXPECT_EQ(cn::pnp::detail::sampleSize(1), 4u);
}

TEST(SampleConsensus, SeparatesCleanPairsFromOutliers) {
    const Scene s = makeScene(1, 120, 0.3f);
    using Runner = bool (*)(const cn::scene::Mvp&, const std::vector<PointPair>&, const std::vector<PointPair>&,
                            const std::vector<bool>&, const SmoothingConfig&, float, std::size_t, double, bool,
                            Indices&, Indices&);
    const Runner runners[] = {cn::pnp::runParallelRansac, cn::pnp::runParallelProsac, cn::pnp::runRansac,
                              cn::pnp::runProsac};
    // The pairs are not ranked, so PROSAC's growing pool helps nothing here; and the parallel forms
    // split the iterations over their runners. With 25 iterations a runner fails about half of the
    // time on this scene, with 250 none did in 400 tries: give every runner of a large pool 250.
    const std::size_t iterations = 2000;
    for (Runner run : runners) {
        Indices inliers, helperInliers{7};
        ASSERT_TRUE(run(s.mvp, s.data.pairs, {}, {}, SmoothingConfig(), THRESHOLD, iterations, 0.5, false, inliers,
                        helperInliers));
        expectSeparated(s, inliers);
        EXPECT_TRUE(helperInliers.empty());
    }
}

// Fixed flags, pose smoothing or focal estimation switch the samples to the iterative solver.
TEST(SampleConsensus, IterativeSamplesSeparateToo) {
    const Scene s = makeScene(2, 80, 0.25f);
    struct Case {
        std::vector<bool> flags;
        SmoothingConfig smoothing;
        bool focal;
    };
    const Case cases[] = {
        {{false, false, false, false, false, true}, SmoothingConfig(), false},
        {{}, SmoothingConfig(0.0f, 0.0f, 0.01f, 0.0f), false},
        {{}, SmoothingConfig(), true},
    };
    for (const Case& c : cases) {
        Indices inliers, helperInliers;
        ASSERT_TRUE(cn::pnp::runParallelRansac(s.mvp, s.data.pairs, {}, c.flags, c.smoothing, THRESHOLD, 100, 0.5,
                                               c.focal, inliers, helperInliers));
        for (std::size_t i : inliers) {
            EXPECT_FALSE(s.data.outlier[i]);
        }
        EXPECT_GE(inliers.size(), s.clean.size() * 3 / 4);
    }
}

// PROSAC draws from the best-ranked pairs first: with the clean pairs ranked on top it succeeds with
// few iterations even among many outliers.
TEST(SampleConsensus, ProsacUsesTheRanking) {
    Scene s = makeScene(3, 200, 0.6f);
    std::vector<PointPair> ranked;
    std::vector<bool> outlier;
    for (bool pass : {false, true}) {
        for (std::size_t i = 0; i < s.data.pairs.size(); ++i) {
            if (s.data.outlier[i] == pass) {
                ranked.push_back(s.data.pairs[i]);
                outlier.push_back(pass);
            }
        }
    }
    s.data.pairs = ranked;
    s.data.outlier = outlier;
    s.clean.clear();
    for (std::size_t i = 0; i < outlier.size(); ++i) {
        if (!outlier[i]) {
            s.clean.push_back(i);
        }
    }
    Indices inliers, helperInliers;
    ASSERT_TRUE(cn::pnp::runParallelProsac(s.mvp, s.data.pairs, {}, {}, SmoothingConfig(), THRESHOLD, 10, 0.3, false,
                                           inliers, helperInliers));
    expectSeparated(s, inliers);
}

TEST(SampleConsensus, UserTracksJoinEverySampleAndCountWithinTwiceTheThreshold) {
    const Scene s = makeScene(4, 60, 0.3f);
    std::mt19937 rng(40);
    cn::scene::Mvp truth = rigid_test::makeCamera();
    rigid_test::Pairs helpers = rigid_test::makePairs(truth, rigid_test::randomObjectPoints(rng, 3), rng);
    // Inside 2 x threshold but outside 1 x threshold: still a helper inlier.
    helpers.pairs[1].m_imagePoint += glm::vec2(1.5f * THRESHOLD, 0.0f);
    for (auto run : {cn::pnp::runParallelRansac, cn::pnp::runParallelProsac}) {
        Indices inliers, helperInliers;
        ASSERT_TRUE(run(s.mvp, s.data.pairs, helpers.pairs, {}, SmoothingConfig(), THRESHOLD, 100, 0.5, false, inliers,
                        helperInliers));
        EXPECT_EQ(helperInliers, (Indices{0, 1, 2}));
        for (std::size_t i : inliers) {
            EXPECT_FALSE(s.data.outlier[i]);
        }
    }
}

// Four or more helper pairs are solved on their own first; 9 of 10 agreeing helpers accept the result
// even when no ordinary pair is right.
TEST(SampleConsensus, HelpersAloneCanCarryTheResult) {
    std::mt19937 rng(5);
    const cn::scene::Mvp truth = rigid_test::makeCamera();
    rigid_test::Pairs garbage = rigid_test::makePairs(truth, rigid_test::randomObjectPoints(rng, 20), rng, 0.0f, 1.0f);
    rigid_test::Pairs helpers = rigid_test::makePairs(truth, rigid_test::randomObjectPoints(rng, 10), rng, 0.3f);
    helpers.pairs[6].m_imagePoint += glm::vec2(12.0f, 0.0f);

    Indices inliers, helperInliers;
    ASSERT_TRUE(cn::pnp::runRansac(truth, garbage.pairs, helpers.pairs, {}, SmoothingConfig(), THRESHOLD, 10, 0.9,
                                   false, inliers, helperInliers));
    EXPECT_EQ(helperInliers, (Indices{0, 1, 2, 3, 4, 5, 7, 8, 9}));
    EXPECT_LE(inliers.size(), 2u);

    // Five helpers that all agree, and nothing else: 0 + 5 is not more than 5.
    helpers.pairs.resize(5);
    Indices untouched{99}, untouchedHelpers{98};
    EXPECT_FALSE(cn::pnp::runRansac(truth, garbage.pairs, helpers.pairs, {}, SmoothingConfig(), THRESHOLD, 10, 0.9,
                                    false, untouched, untouchedHelpers));
    EXPECT_EQ(untouched, Indices{99});
    EXPECT_EQ(untouchedHelpers, Indices{98});
}

// A flat board (9 x 6 corners, 0.3 px noise, 30 % gross outliers) at several orientations and
// distances: the consensus keeps every clean corner and no outlier.
TEST(SampleConsensus, FlatBoardKeepsEveryCleanCorner) {
    std::mt19937 rng(12);
    for (int pose = 0; pose < 6; ++pose) {
        cn::scene::Mvp mvp = rigid_test::makeCamera();
        mvp.model =
            rigid_test::facingModel(mvp, 2.0f + 2.0f * static_cast<float>(pose), 0.2f * static_cast<float>(pose), rng);
        const rigid_test::Pairs data =
            rigid_test::makePairs(mvp, rigid_test::boardPoints(rng, 9, 6, 0.1f, 0.0f), rng, 0.3f, 0.3f);
        Indices clean;
        for (std::size_t i = 0; i < data.pairs.size(); ++i) {
            if (!data.outlier[i]) {
                clean.push_back(i);
            }
        }
        mvp.model = rigid_test::perturb(mvp.model, 0.3f, 0.5f);
        Indices inliers, helperInliers;
        ASSERT_TRUE(cn::pnp::runParallelRansac(mvp, data.pairs, {}, {}, SmoothingConfig(), 2.0f, 200, 0.5, false,
                                               inliers, helperInliers))
            << pose;
        EXPECT_EQ(inliers, clean) << pose;
    }
}

// A flat board whose corners come row by row, as a corner detector lists them (0.3 px noise, 30 % gross
// outliers, the start pose 2 degrees and 0.1 units off), with the few iterations of a tracking-sized
// call spread over the runners: PROSAC over the pairs in that order keeps every clean corner and no
// outlier, as RANSAC does, and the pose refined on them lies within 0.2 degrees of the truth. Its
// top-ranked pairs are the first row, on one line: PROSAC must widen its pool past them within the
// call's iterations, however many runners share them.
TEST(SampleConsensus, FlatBoardListedRowByRowKeepsEveryCleanCornerUnderProsacToo) {
    struct Case {
        int cols, rows;
    };
    const Case cases[] = {{9, 6}, {20, 10}};
    for (const Case& c : cases) {
        std::mt19937 rng(1234);
        cn::scene::Mvp mvp = rigid_test::makeCamera();
        const glm::mat4 truth = mvp.model;
        const std::vector<glm::vec3> corners =
            rigid_test::boardPoints(rng, c.cols, c.rows, 2.0f / static_cast<float>(c.cols - 1), 0.0f);
        const rigid_test::Pairs data = rigid_test::makePairs(mvp, corners, rng, 0.3f, 0.3f);
        Indices clean;
        for (std::size_t i = 0; i < data.pairs.size(); ++i) {
            if (!data.outlier[i]) {
                clean.push_back(i);
            }
        }
        mvp.model = rigid_test::perturb(truth, glm::radians(2.0f), 0.1f);
        const struct {
            const char* name;
            Consensus run;
        } consensi[] = {{"RANSAC", cn::pnp::runParallelRansac}, {"PROSAC", cn::pnp::runParallelProsac}};
        for (const auto& consensus : consensi) {
            const std::string what = std::string(consensus.name) + " on " + std::to_string(corners.size()) + " corners";
            Indices inliers, helperInliers;
            ASSERT_TRUE(consensus.run(mvp, data.pairs, {}, {}, SmoothingConfig(), THRESHOLD, 100, 0.3, false, inliers,
                                      helperInliers))
                << what;
            EXPECT_EQ(inliers, clean) << what;
            std::vector<PointPair> kept;
            for (std::size_t i : inliers) {
                kept.push_back(data.pairs[i]);
            }
            const glm::mat4 model = cn::pnp::solvePnP(kept, mvp, {}, cn::pnp::LossSchedule(1), {}, SmoothingConfig());
            EXPECT_LT(rigid_test::rotationErrorDeg(model, truth), 0.2) << what;
        }
    }
}

// Pairs on one line fix no pose, however well the start pose fits them: no sample is scored as the
// start pose, and the call fails.
TEST(SampleConsensus, PairsOnOneLineGiveNoConsensus) {
    std::mt19937 rng(8);
    const cn::scene::Mvp mvp = rigid_test::makeCamera();
    const rigid_test::Pairs row = rigid_test::makePairs(mvp, rigid_test::boardPoints(rng, 12, 1, 0.1f, 0.0f), rng);
    for (Consensus run :
         {cn::pnp::runParallelRansac, cn::pnp::runParallelProsac, cn::pnp::runRansac, cn::pnp::runProsac}) {
        Indices inliers, helperInliers;
        EXPECT_FALSE(run(mvp, row.pairs, {}, {}, SmoothingConfig(), THRESHOLD, 50, 0.5, false, inliers, helperInliers));
        EXPECT_TRUE(inliers.empty() && helperInliers.empty());
    }
}

TEST(SampleConsensus, AcceptanceFollowsTheMinimumInlierRatio) {
    const Scene s = makeScene(6, 50, 0.2f);
    Indices inliers, helperInliers;
    EXPECT_TRUE(cn::pnp::runParallelRansac(s.mvp, s.data.pairs, {}, {}, SmoothingConfig(), THRESHOLD, 20, 0.0, false,
                                           inliers, helperInliers));
    EXPECT_FALSE(cn::pnp::runParallelRansac(s.mvp, s.data.pairs, {}, {}, SmoothingConfig(), THRESHOLD, 50, 1.0, false,
                                            inliers, helperInliers));
    EXPECT_TRUE(inliers.empty());
}

// Each run draws from its own generator: the same call gives the same inliers when repeated and
// while other runs, and other users of the C library's generator, work at the same time; and it
// leaves that generator alone. The pairs are noisy against a tight threshold and the runs short, so
// which inliers are found depends on the samples drawn.
TEST(SampleConsensus, SameResultAloneOrBesideOtherRuns) {
    using Runner = bool (*)(const cn::scene::Mvp&, const std::vector<PointPair>&, const std::vector<PointPair>&,
                            const std::vector<bool>&, const SmoothingConfig&, float, std::size_t, double, bool,
                            Indices&, Indices&);
    const Runner runners[] = {cn::pnp::runRansac, cn::pnp::runProsac, cn::pnp::runParallelRansac,
                              cn::pnp::runParallelProsac};
    struct Job {
        Runner run;
        cn::scene::Mvp mvp;
        std::vector<PointPair> pairs;
        Indices inliers;
        bool ok = false;
        void operator()() {
            Indices helperInliers;
            inliers.clear();
            ok = run(mvp, pairs, {}, {}, SmoothingConfig(), 1.0f, 40, 0.0, false, inliers, helperInliers);
        }
    };
    std::vector<Job> jobs;
    for (unsigned i = 0; i < 8; ++i) {
        std::mt19937 rng(20 + i);
        const cn::scene::Mvp mvp = rigid_test::makeCamera();
        jobs.push_back({runners[i % 4],
                        mvp,
                        rigid_test::makePairs(mvp, rigid_test::randomObjectPoints(rng, 60), rng, 1.5f, 0.4f).pairs,
                        {},
                        false});
    }

    std::srand(7);
    const int firstDraw = std::rand();
    std::srand(7);
    for (Job& job : jobs) {
        job();
        ASSERT_TRUE(job.ok);
    }
    EXPECT_EQ(std::rand(), firstDraw) << "a run used the C library's generator";
    std::vector<Indices> alone;
    for (const Job& job : jobs) {
        alone.push_back(job.inliers);
    }

    for (Job& job : jobs) {
        job();
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(jobs[i].inliers, alone[i]) << "repeated run " << i;
    }

    std::atomic<bool> running{true};
    std::thread drawer([&running] {
        while (running) {
            (void)std::rand();
        }
    });
    std::vector<std::thread> threads;
    for (Job& job : jobs) {
        threads.emplace_back(std::ref(job));
    }
    for (std::thread& t : threads) {
        t.join();
    }
    running = false;
    drawer.join();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_TRUE(jobs[i].ok);
        EXPECT_EQ(jobs[i].inliers, alone[i]) << "concurrent run " << i;
    }
}

// Too few iterations or too few pairs fail at once: the parallel forms empty their outputs, the
// serial forms leave them alone.
TEST(SampleConsensus, UnmetPreconditionsFailAtOnce) {
    const Scene s = makeScene(7, 30, 0.0f);
    const std::vector<PointPair> four(s.data.pairs.begin(), s.data.pairs.begin() + 4);
    const std::vector<PointPair> one(s.data.pairs.begin(), s.data.pairs.begin() + 1);
    struct Case {
        const std::vector<PointPair>& pairs;
        const std::vector<PointPair>& helpers;
        std::size_t iterations;
    };
    const std::vector<PointPair> none;
    const Case cases[] = {{s.data.pairs, none, 9}, {s.data.pairs, none, 0}, {four, none, 100}, {one, one, 100}};
    for (const Case& c : cases) {
        for (auto run : {cn::pnp::runParallelRansac, cn::pnp::runParallelProsac}) {
            Indices inliers{1}, helperInliers{2};
            EXPECT_FALSE(run(s.mvp, c.pairs, c.helpers, {}, SmoothingConfig(), THRESHOLD, c.iterations, 0.0, false,
                             inliers, helperInliers));
            EXPECT_TRUE(inliers.empty() && helperInliers.empty());
        }
        for (auto run : {cn::pnp::runRansac, cn::pnp::runProsac}) {
            Indices inliers{1}, helperInliers{2};
            EXPECT_FALSE(run(s.mvp, c.pairs, c.helpers, {}, SmoothingConfig(), THRESHOLD, c.iterations, 0.0, false,
                             inliers, helperInliers));
            EXPECT_EQ(inliers, Indices{1});
            EXPECT_EQ(helperInliers, Indices{2});
        }
    }
}

}  // namespace

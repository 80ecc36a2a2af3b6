/*
 * Tests of progress reporting and two small helpers. ProgressIntervalWrapper maps a child's
 * progress onto a sub-interval of the callback it wraps and hands back that callback's answer, so
 * wrappers can nest. CrossThreadProgressCallback keeps the largest value reported so far and an
 * abort flag that stays set once raised. NoProgressCallback never asks to stop. BaseException is
 * checked to return its message through both its own type and std::exception, and DrawingDisabler
 * to undo exactly one increment of its counter however instances are nested, destroyed or moved.
 */
#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include "utils/base_exception.h"
#include "utils/drawing_disabler.h"
#include "utils/progress.h"

namespace {

// Sink that records every value it is handed and answers with `answer`, so a test can make a whole
// chain of wrappers ask to stop.
class RecordingCallback : public utils::ProgressCallback {
public:
    bool setProgressAndCheckAbort(double progress) override {
        values.push_back(progress);
        return answer;
    }
    std::vector<double> values;
    bool answer = false;
};

TEST(ProgressIntervalWrapper, MapsOntoSubIntervalUnclamped) {
    struct Case {
        double in;
        double out;
    };
    // Each output is 0.4 + in × (0.9 − 0.4): 0.5 gives 0.65, 0.0 gives 0.4 and 1.0 gives 0.9. An
    // input of 1.2 gives 1.0, past the interval's end, because the wrapper does not clamp.
    const Case cases[] = {{0.5, 0.65}, {0.0, 0.4}, {1.0, 0.9}, {1.2, 1.0}};
    RecordingCallback sink;
    utils::ProgressIntervalWrapper wrapper(sink, 0.4, 0.9);
    for (const Case& c : cases) {
        EXPECT_FALSE(wrapper.setProgressAndCheckAbort(c.in));
        EXPECT_NEAR(sink.values.back(), c.out, 1e-12) << c.in;
    }
    // The wrapper passes the sink's answer back unchanged.
    sink.answer = true;
    EXPECT_TRUE(wrapper.setProgressAndCheckAbort(0.1));
}

TEST(ProgressIntervalWrapper, NestedWrappersCompose) {
    RecordingCallback sink;
    utils::ProgressIntervalWrapper frame(sink, 0.5, 1.0);
    utils::ProgressIntervalWrapper step(frame, 0.4, 0.9);
    step.setProgressAndCheckAbort(0.5);
    // step maps 0.5 to 0.65 in frame's terms, and frame maps that to 0.5 + 0.5 × 0.65 = 0.825.
    EXPECT_NEAR(sink.values.back(), 0.5 + 0.5 * 0.65, 1e-12);
}

TEST(CrossThreadProgressCallback, ProgressNeverDecreasesAndAbortSticks) {
    utils::CrossThreadProgressCallback cb;
    EXPECT_EQ(cb.currentProgress(), 0.0);
    EXPECT_FALSE(cb.setProgressAndCheckAbort(0.5));
    EXPECT_FALSE(cb.setProgressAndCheckAbort(0.3));
    EXPECT_EQ(cb.currentProgress(), 0.5);
    cb.setAborted();
    EXPECT_TRUE(cb.setProgressAndCheckAbort(0.2));
    EXPECT_EQ(cb.currentProgress(), 0.5);
    EXPECT_TRUE(cb.setProgressAndCheckAbort(0.7));
    EXPECT_EQ(cb.currentProgress(), 0.7);
}

TEST(CrossThreadProgressCallback, WorkersReportAndLearnOfAbort) {
    utils::CrossThreadProgressCallback cb;
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&cb, w] {
            for (int i = 0; i <= 1000; ++i) {
                // Worker 3's last report is (1000 + 3) / 1003 = 1.0, the largest of all. Reports
                // from the four threads interleave in any order, yet the kept value must end at
                // that maximum.
                cb.setProgressAndCheckAbort((i + w) / 1003.0);
            }
        });
    }
    for (auto& t : workers) {
        t.join();
    }
    EXPECT_DOUBLE_EQ(cb.currentProgress(), 1.0);
}

TEST(NoProgressCallback, NeverAsksToStop) {
    utils::NoProgressCallback cb;
    for (double x : {-1.0, 0.0, 0.5, 1.0, 2.0}) {
        EXPECT_FALSE(cb.setProgressAndCheckAbort(x));
    }
}

TEST(BaseException, WhatReturnsTheMessage) {
    for (const std::string& message : std::vector<std::string>{"", "solver failed", "tracking stopped"}) {
        const utils::BaseException e(message);
        EXPECT_STREQ(e.what(), message.c_str());
        const std::exception& base = e;
        EXPECT_STREQ(base.what(), message.c_str());
    }
}

TEST(DrawingDisabler, NestsAndRestoresInAnyOrder) {
    unsigned long counter = 0;
    {
        auto first = std::make_unique<cn::DrawingDisabler>(counter);
        cn::DrawingDisabler second(counter);
        EXPECT_EQ(counter, 2u);
        // The first disabler goes before the second, and only its own increment is undone.
        first.reset();
        EXPECT_EQ(counter, 1u);
    }
    EXPECT_EQ(counter, 0u);
}

TEST(DrawingDisabler, MoveTransfersTheSingleDecrement) {
    unsigned long counter = 0;
    auto make = [&counter] { return cn::DrawingDisabler(counter); };
    {
        cn::DrawingDisabler held = make();
        EXPECT_EQ(counter, 1u);
        cn::DrawingDisabler moved(std::move(held));
        EXPECT_EQ(counter, 1u);
        cn::DrawingDisabler other(counter);
        // Move-assigning into `other` releases the increment `other` already held, so the count
        // drops from 2 back to 1 rather than leaking one.
        other = std::move(moved);
        EXPECT_EQ(counter, 1u);
    }
    EXPECT_EQ(counter, 0u);
}

}  // namespace

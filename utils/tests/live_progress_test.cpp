#include "utils/live_progress.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using utils::LiveProgress;

// Progress shows at once, then at most every half second, and what was held back at the action's end;
// on a terminal as one line rewritten in place.
TEST(LiveProgress, ShownAsItComesAtMostEveryHalfSecond) {
    struct Report {
        double at;
        const char* message;  // null: the fraction
        double fraction;
    };
    const std::vector<Report> reports = {
        {0.0, "Analysing", 0}, {0.1, nullptr, 0.2},  {0.3, nullptr, 0.4}, {0.6, nullptr, 0.5},
        {0.7, "Analysing", 0}, {0.8, "Refining", 0}, {0.9, nullptr, 0.1},
    };
    for (const bool terminal : {false, true}) {
        std::ostringstream out;
        double now = 0;
        LiveProgress progress(out, "  ", terminal, [&] { return now; });
        std::vector<std::string> seen;  // the output after each report
        for (const auto& r : reports) {
            now = r.at;
            if (r.message)
                progress.message(r.message);
            else
                progress.fraction(r.fraction);
            seen.push_back(out.str());
        }
        progress.finish();
        if (!terminal) {
            EXPECT_EQ(seen[0], "  Analysing\n") << "at once, while the action runs";
            EXPECT_EQ(seen[2], seen[0]) << "held back within the half second";
            EXPECT_EQ(seen[3], "  Analysing\n  Analysing (50%)\n");
            EXPECT_EQ(out.str(), "  Analysing\n  Analysing (50%)\n  Refining (10%)\n");
        } else {
            EXPECT_EQ(seen[0], "\r  Analysing");
            EXPECT_EQ(out.str(), "\r  Analysing\r  Analysing (50%)\r  Refining (10%) \n");
        }
    }
    // Nothing reported, nothing shown; a finished line is not shown again.
    std::ostringstream out;
    LiveProgress progress(out, "  ", false, [] { return 0.0; });
    progress.finish();
    progress.message("Tracking");
    progress.finish();
    progress.finish();
    EXPECT_EQ(out.str(), "  Tracking\n");
}

// A node reports the whole fraction only when its action finished: the last line shows the whole count at
// 100 % whatever the interval, and a stopped action's line stays where it stopped, never at 100 %. How far
// an action got is never shown without the words of what it does.
TEST(LiveProgress, AFinishedActionEndsAt100AndAStoppedOneWhereItStopped) {
    struct Report {
        double at;
        const char* message;  // null: the fraction
        double fraction;
    };
    struct Case {
        const char* what;
        std::vector<Report> reports;
        const char* lines;  // a line each
    };
    const std::vector<Case> cases = {
        {"finished within the interval",
         {{0, nullptr, 0},
          {0, "2 frames left. Backward pass: 1/2", 0},
          {0, nullptr, 0.75},
          {0.1, "0 frames left. Backward pass: 2/2", 0},
          {0.1, nullptr, 1},
          {0.2, nullptr, 1}},
         "2 frames left. Backward pass: 1/2\n0 frames left. Backward pass: 2/2 (100%)\n"},
        {"stopped within the interval",
         {{0, "Tracking frame 13. 1/7 completed", 0},
          {0, nullptr, 1.0 / 7},
          {0.1, "Tracking frame 14. 2/7 completed", 0},
          {0.1, nullptr, 2.0 / 7}},
         "Tracking frame 13. 1/7 completed\nTracking frame 14. 2/7 completed (29%)\n"},
        {"stopped a step before the end",
         {{0, "Forward pass: 199/200", 0}, {0, nullptr, 0.995}},
         "Forward pass: 199/200\nForward pass: 199/200 (99%)\n"},
        {"fractions without a message", {{0, nullptr, 0}, {1, nullptr, 0.5}, {2, nullptr, 1}}, ""},
    };
    for (const Case& c : cases) {
        for (const bool terminal : {false, true}) {
            std::ostringstream out;
            double now = 0;
            LiveProgress progress(out, "", terminal, [&] { return now; });
            for (const Report& r : c.reports) {
                now = r.at;
                if (r.message)
                    progress.message(r.message);
                else
                    progress.fraction(r.fraction);
            }
            progress.finish();
            // On a terminal the line is rewritten in place: its last state is the last line.
            std::string lines = out.str();
            if (terminal) {
                std::string last = lines.substr(lines.rfind('\r') == std::string::npos ? 0 : lines.rfind('\r') + 1);
                while (!last.empty() && (last.back() == '\n' || last.back() == ' ')) last.pop_back();
                std::string expected = c.lines;
                if (!expected.empty()) expected.pop_back();
                expected = expected.substr(expected.rfind('\n') == std::string::npos ? 0 : expected.rfind('\n') + 1);
                EXPECT_EQ(last, expected) << c.what << " on a terminal";
            } else {
                EXPECT_EQ(lines, c.lines) << c.what;
            }
        }
    }
}

// A closed bar is not shown again; a new one starts afresh.
TEST(LiveProgress, AClosedBarStaysClosed) {
    std::ostringstream out;
    LiveProgress progress(out, "  ", false, [] { return 0.0; });
    progress.message("Refining...");
    progress.fraction(0.5);
    progress.fraction(1);
    progress.fraction(1);
    progress.finish();
    progress.message("Saving");
    progress.finish();
    EXPECT_EQ(out.str(), "  Refining...\n  Refining... (100%)\n  Saving\n");
}

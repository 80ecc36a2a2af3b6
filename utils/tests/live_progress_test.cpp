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

// A node closes its bar with a whole fraction, finished or stopped: the line stays as the last step left
// it, never reading as that step at 100 %.
TEST(LiveProgress, AWholeFractionClosesTheBar) {
    for (const bool terminal : {false, true}) {
        std::ostringstream out;
        double now = 0;
        LiveProgress progress(out, "  ", terminal, [&] { return now; });
        progress.message("74 frames left. Forward pass: 6/40");
        now = 1;
        progress.fraction(0.15);
        now = 1.1;  // within the interval: the closing shows what was held back
        progress.message("74 frames left. Forward pass: 7/40");
        progress.fraction(0.175);
        progress.fraction(1);
        const std::string closed = out.str();
        now = 5;
        progress.finish();
        EXPECT_EQ(out.str(), closed) << "closed once";
        EXPECT_EQ(closed.find("100%"), std::string::npos) << closed;
        if (!terminal) {
            EXPECT_EQ(closed,
                      "  74 frames left. Forward pass: 6/40\n  74 frames left. Forward pass: 6/40 (15%)\n"
                      "  74 frames left. Forward pass: 7/40 (18%)\n");
        } else {
            EXPECT_EQ(closed,
                      "\r  74 frames left. Forward pass: 6/40\r  74 frames left. Forward pass: 6/40 (15%)"
                      "\r  74 frames left. Forward pass: 7/40 (18%)\n");
        }
        // A new bar starts afresh.
        progress.message("Saving");
        progress.finish();
        EXPECT_EQ(out.str().substr(closed.size()), terminal ? "\r  Saving\n" : "  Saving\n");
    }
}

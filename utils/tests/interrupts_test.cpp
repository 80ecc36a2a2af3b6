#include "utils/interrupts.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

namespace {

std::atomic<int> g_told{0};

void countTold(int) { ++g_told; }

}  // namespace

// Once the run is settled, past its last look before its outputs go in place, a signal is only
// counted: the run no longer sees it, and so a write it breaks off while the outputs are written
// (a report made again after a failed --save) is retried, not given up. Before, it stops the run.
TEST(Interrupts, ASignalAfterTheRunSettledIsOnlyCounted) {
    struct Case {
        int signal;
        bool settled;
    };
    const Case cases[] = {{SIGINT, false}, {SIGINT, true}, {SIGTERM, true}, {SIGHUP, false}, {SIGHUP, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(utils::interruptMessage(c.signal)) + (c.settled ? ", settled" : ""));
        g_told = 0;
        {
            const utils::InterruptHandling handling("interrupts_test", countTold);
            utils::settleRun(c.settled);
            ASSERT_EQ(::raise(c.signal), 0);
            EXPECT_EQ(utils::interruptRequested(), c.settled ? 0 : c.signal);
            EXPECT_EQ(g_told, c.settled ? 0 : 1);
            EXPECT_EQ(utils::interruptWriteObserver().interrupted(), !c.settled);
        }
    }
}

// Counted all the same: a second Ctrl-C after a settled one ends the process at once.
TEST(InterruptsDeathTest, ASecondSignalAfterASettledOneEndsTheProcess) {
    EXPECT_EXIT(
        {
            const utils::InterruptHandling handling("interrupts_test");
            utils::settleRun(true);
            ::raise(SIGINT);
            ::raise(SIGINT);
            ::_exit(0);
        },
        ::testing::KilledBySignal(SIGINT), "interrupts_test: interrupted by SIGINT");
}

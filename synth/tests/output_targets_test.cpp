#include "synth/output_targets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

using synth::output_targets::ProtectedSymlinks;

// Holds the lock around fs.protected_symlinks from a child, as a test hung in another build tree
// would, until the object goes.
class LockHolder {
public:
    LockHolder() {
        int held[2];
        if (::pipe2(held, O_CLOEXEC) != 0 || ::pipe2(m_release, O_CLOEXEC) != 0) return;
        m_child = ::fork();
        if (m_child == 0) {
            ::close(held[0]);
            ::close(m_release[1]);
            const int lock = ::open(ProtectedSymlinks::LOCK, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (lock < 0 || ::flock(lock, LOCK_EX) != 0) ::_exit(1);
            (void)!::write(held[1], "h", 1);
            char ignored;
            while (::read(m_release[0], &ignored, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(held[1]);
        ::close(m_release[0]);
        char state = 0;
        while (::read(held[0], &state, 1) < 0 && errno == EINTR) {
        }
        ::close(held[0]);
        m_held = state == 'h';
    }
    ~LockHolder() {
        ::close(m_release[1]);
        if (m_child > 0) ::waitpid(m_child, nullptr, 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    bool held() const { return m_held; }

private:
    int m_release[2] = {-1, -1};
    pid_t m_child = -1;
    bool m_held = false;
};

// A lock held for longer than the wait makes the case say the lock is busy and leaves the setting
// alone, instead of waiting as long as the holder does; once it is free the setting is taken again.
TEST(ProtectedSymlinks, WaitsABoundedTimeForItsLockThenSaysItIsBusy) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may take the lock in /run";
    {
        LockHolder holder;
        ASSERT_TRUE(holder.held());
        const ProtectedSymlinks protection(1);
        EXPECT_TRUE(protection.busy());
        EXPECT_FALSE(protection.on());
        EXPECT_EQ(protection.whyNot(),
                  "the lock around fs.protected_symlinks is busy: another test has held "
                  "/run/zantrope-protected-symlinks.lock for over 1 s");
    }
    const ProtectedSymlinks protection;
    EXPECT_FALSE(protection.busy());
    EXPECT_EQ(protection.whyNot().empty(), protection.on());
}

}  // namespace

// The machine-wide package lock across processes.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <tavoplatform/file.h>
#include <tavoplatform/proc.h>
#include <unistd.h>

#include <string>

#include "support/support.h"

namespace {

// Runs body in a forked child and answers its exit status.
template <typename F>
int InChild(F body) {
    pid_t pid = fork();
    // _exit ends the child at once, so it neither returns into the test framework nor flushes
    // output buffers copied from the parent.
    if (pid == 0) _exit(body());
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by a signal answers 128 plus the signal number, so SIGKILL gives 137 and
    // cannot be mistaken for the 0, 1 or 11 that the bodies return.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Folds the result into a small number that fits an exit status: 0 when granted, 11 when the lock
// stayed busy (EAGAIN), 1 for any other failure. The tests expect 11 exactly, so a broken lock
// call does not pass for a busy one.
int TryLock(int wait) {
    if (TLIBCFileLock(TLIBC_LOCK_PKG, wait) == 0) return 0;
    return errno == EAGAIN ? 11 : 1;
}

// True when process pid has an open descriptor on the lock file.
bool HoldsLockFile(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    tavotest::RunResult r = tavotest::RunProgram({"/bin/ls", dir});
    for (size_t pos = 0; pos < r.out.size();) {
        size_t nl = r.out.find('\n', pos);
        std::string fd = r.out.substr(pos, nl - pos);
        // Steps past the newline, or to the end when the last name has none. With "0\n1\n" the
        // names are "0" and "1", and pos goes 0, 2, 4, which ends the loop. Empty output gives
        // false.
        pos = nl == std::string::npos ? r.out.size() : nl + 1;
        if (!fd.empty() && tavotest::ReadLink(dir + "/" + fd) == TLIBC_PKG_LOCK_FILE) return true;
    }
    return false;
}

TEST(PackageLock, SecondProcessWaitsAndTimesOut) {
    ASSERT_EQ(0, TLIBCFileLock(TLIBC_LOCK_PKG, 0));
    EXPECT_TRUE(tavotest::IsDir("/tmp/lock"));
    // A forked child is a process of its own: the parent's grant is not its grant.
    EXPECT_EQ(11, InChild([] { return TryLock(0); }));
    // InChild blocks the parent in waitpid, so the lock stays held for the whole wait and the
    // child can only time out.
    EXPECT_EQ(11, InChild([] { return TryLock(1); }));
    EXPECT_EQ(0, TLIBCFileUnlock(TLIBC_UNLOCK_PKG));
    EXPECT_EQ(0, InChild([] { return TryLock(0); }));
}

TEST(PackageLock, WaiterGetsItWhenReleased) {
    ASSERT_EQ(0, TLIBCFileLock(TLIBC_LOCK_PKG, 0));
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        // The byte goes out just before the request, so the parent may unlock before or during the
        // wait. TryLock has to answer 0 in both orders.
        if (write(ready[1], "w", 1) != 1) _exit(2);
        _exit(TryLock(60));
    }
    // With the parent's write end closed, the read below returns 0 instead of blocking if the
    // child dies before writing.
    close(ready[1]);
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    TLIBCFileUnlock(TLIBC_UNLOCK_PKG);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st));
}

// The platform grants its holder the lock again without counting, and one unlock frees it: so
// the library never unlocks on behalf of a nested operation (the owner alone releases; see
// PackageLockTest.OnlyTheOwnersReleaseFreesIt).
TEST(PackageLock, PlatformGrantsItsHolderAgainWithoutCounting) {
    ASSERT_EQ(0, TLIBCFileLock(TLIBC_LOCK_PKG, 0));
    ASSERT_EQ(0, TLIBCFileLock(TLIBC_LOCK_PKG, 0));
    ASSERT_EQ(0, TLIBCFileLock(TLIBC_LOCK_PKG, 180));
    EXPECT_EQ(0, TLIBCFileUnlock(TLIBC_UNLOCK_PKG));
    EXPECT_EQ(0, InChild([] { return TryLock(0); }));
    // Unlocking what is not held does nothing.
    EXPECT_EQ(0, TLIBCFileUnlock(TLIBC_UNLOCK_PKG));
}

TEST(PackageLock, ExecedChildDoesNotHoldIt) {
    int pidPipe[2];
    ASSERT_EQ(0, pipe(pidPipe));
    // The holder takes the lock, starts a long program and dies without unlocking.
    pid_t holder = fork();
    if (holder == 0) {
        close(pidPipe[0]);
        if (TLIBCFileLock(TLIBC_LOCK_PKG, 0) != 0) _exit(1);
        const char *argv[] = {"/bin/sleep", "60", nullptr};
        int child = TLIBCExecv("/bin/sleep", argv, 0);
        if (child <= 0) _exit(2);
        // The sleeper is the holder's child, not the test's, so its pid has to come back through
        // the pipe.
        if (write(pidPipe[1], &child, sizeof(child)) != static_cast<ssize_t>(sizeof(child)))
            _exit(3);
        _exit(0);
    }
    close(pidPipe[1]);
    int sleeper = -1;
    ASSERT_EQ(static_cast<ssize_t>(sizeof(sleeper)), read(pidPipe[0], &sleeper, sizeof(sleeper)));
    close(pidPipe[0]);
    int st = 0;
    // Once the holder is reaped, the sleeper is the only process of the two that could still keep
    // the lock.
    waitpid(holder, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    EXPECT_FALSE(HoldsLockFile(sleeper));
    EXPECT_EQ(0, TLIBCFileLock(TLIBC_LOCK_PKG, 5)) << "the exec'ed program kept the lock";
    kill(sleeper, SIGKILL);
}

TEST(PackageLock, ReleasedWhenHolderDies) {
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        if (TLIBCFileLock(TLIBC_LOCK_PKG, 0) != 0) _exit(1);
        // A forked helper of the holder must not keep it alive either.
        pid_t helper = TLIBCProcFork();
        if (helper == 0) {
            pause();
            _exit(0);
        }
        // Sent only after the lock is taken and the helper forked, so the parent's read also tells
        // it that both have happened.
        if (write(ready[1], &helper, sizeof(helper)) != static_cast<ssize_t>(sizeof(helper)))
            _exit(2);
        pause();
        _exit(0);
    }
    close(ready[1]);
    pid_t helper = -1;
    ASSERT_EQ(static_cast<ssize_t>(sizeof(helper)), read(ready[0], &helper, sizeof(helper)));
    close(ready[0]);
    EXPECT_EQ(11, InChild([] { return TryLock(0); }));

    // SIGKILL cannot be caught, so no cleanup code of the holder can do the release. The helper is
    // still paused when the lock is requested below.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(0, TLIBCFileLock(TLIBC_LOCK_PKG, 5));
    kill(helper, SIGKILL);
}

TEST(FileLock, SharedAndExclusiveByDescriptor) {
    tavotest::WriteFile("/tmp/progress", "0.5");
    int fd = open("/tmp/progress", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, TLIBCFileLockTimeByFile(fd, TLIBC_FILE_LOCK_SH, 1));
    // Readers share; a writer in another process waits and gives up.
    EXPECT_EQ(0, InChild([] {
                  // The child opens the file itself rather than using the inherited fd, so it asks
                  // through an open file description of its own.
                  int f = open("/tmp/progress", O_RDONLY);
                  return TLIBCFileLockTimeByFile(f, TLIBC_FILE_LOCK_SH, 0) == 0 ? 0 : 1;
              }));
    EXPECT_EQ(11, InChild([] {
                  int f = open("/tmp/progress", O_RDONLY);
                  if (TLIBCFileLockTimeByFile(f, TLIBC_FILE_LOCK_EX, 1) == 0) return 0;
                  return errno == EAGAIN ? 11 : 1;
              }));
    char buf[64] = {0};
    // Locking has not moved the read position: all three bytes come from the start, and the zeroed
    // last byte of buf ends the string.
    EXPECT_EQ(3, TLIBCRead(fd, buf, sizeof(buf) - 1));
    EXPECT_STREQ("0.5", buf);
    EXPECT_EQ(0, TLIBCFileUnlockByFile(fd));
    EXPECT_EQ(0, InChild([] {
                  int f = open("/tmp/progress", O_RDONLY);
                  return TLIBCFileLockTimeByFile(f, TLIBC_FILE_LOCK_EX, 0) == 0 ? 0 : 1;
              }));
    close(fd);
}

}  // namespace

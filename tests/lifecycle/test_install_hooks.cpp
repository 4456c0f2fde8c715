// The registration points through which the layers above plug into the install.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tavoplatform/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lifecycle/install_hook.h"
#include "lifecycle_fixtures.h"
#include "support/support.h"
#include "tavopkg/package_manager.h"

using namespace TAVOPackageTool;
using namespace tavotest;
using namespace lctest;

namespace {

// Runs real installs with an end hook and a notify hook registered, and checks when each is called
// and with what. Both hooks write into the shared g_seen, which the test reads after each install.
// The end hook samples the event log and the lock while it runs, which fixes its place in the
// sequence. g_seen is not reset, so counts carry over between installs.
struct Seen {
    int calls = 0;
    std::string user, lang;
    size_t eventsAtCall = 0;
    bool lockFree = false;
    int notifies = 0;
};
Seen g_seen;

// Whether another process could take the package lock right now.
bool lockIsFree() {
    pid_t pid = fork();
    if (pid == 0) _exit(TLIBCFileLock(TLIBC_LOCK_PKG, 0) == 0 ? 0 : 1);
    // Starting at -1 makes a failed wait read as "not exited", so the lock then counts as held.
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void endHook(const std::string &user, const std::string &lang) {
    g_seen.calls++;
    g_seen.user = user;
    g_seen.lang = lang;
    g_seen.eventsAtCall = PlatformLog("events.log").size();
    g_seen.lockFree = lockIsFree();
}

int notifyHook() { return ++g_seen.notifies; }

}  // namespace

TEST(InstallHooks, EndHookRunsAfterTheLockIsFreedAndBeforeTheEvent) {
    SetInstallEndHook(endHook);
    SetDefaultNotifyHook(notifyHook);

    PackageManager ok;
    ASSERT_TRUE(buildAndInstall(ok, "/tmp/in/demo.tpk", recordingTpk("demo", "1.0")));
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.user, "admin");
    EXPECT_EQ(g_seen.lang, "enu");
    // The log was still empty inside the hook, so the one event found afterwards was written
    // later.
    EXPECT_EQ(g_seen.eventsAtCall, 0u);
    EXPECT_TRUE(g_seen.lockFree);
    EXPECT_EQ(PlatformLog("events.log").size(), 1u);
    EXPECT_EQ(g_seen.notifies, 1);

    // A failed install calls neither.
    PackageManager older;
    EXPECT_FALSE(buildAndInstall(older, "/tmp/in/old.tpk", recordingTpk("demo", "0.9")));
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.notifies, 1);

    SetInstallEndHook(nullptr);
    SetDefaultNotifyHook(nullptr);
    PackageManager unhooked;
    EXPECT_TRUE(buildAndInstall(unhooked, "/tmp/in/other.tpk", recordingTpk("other", "1.0")));
    EXPECT_EQ(g_seen.calls, 1);
}

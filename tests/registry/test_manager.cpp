// PackageManager core: result and parameter store, initialisation and the package lock.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tavoplatform/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "registry/operation.h"
#include "support/support.h"
#include "tavopkg/package_manager.h"
#include "util/log.h"

using namespace TAVOPackageTool;

namespace {

// FailEndsAStep expects this text in front of the line number in its log line, so a change here
// needs the same change there.
const char kLogSource[] = "failtest";

TEST(ManagerStoreTest, FreshManagerIsEmpty) {
    PackageManager pm;
    // Starts as 5 rather than null, so the null check below proves that getResult(data) overwrites
    // what the caller passed in.
    Json::Value data(5);
    EXPECT_EQ(pm.getResult(), PKG_ERR_NONE);
    EXPECT_EQ(pm.getResult(data), PKG_ERR_NONE);
    EXPECT_TRUE(data.isNull());
    EXPECT_EQ(pm.getIntParam(), 0u);
    EXPECT_EQ(pm.getMapParam("oldver"), "");
    // An absent key answers with an empty string value, not with a null one.
    EXPECT_EQ(pm.getJsonParam("services"), Json::Value(""));
    EXPECT_EQ(pm.getLogFilePath(), "");
    EXPECT_EQ(pm.getPackageInfoData().archMask, 0u);
}

TEST(ManagerStoreTest, ResultDataAndParameters) {
    PackageManager pm;
    pm.setResult(PKG_ERR_PACKAGE_CONFLICT, Json::Value("a b"));
    Json::Value data;
    EXPECT_EQ(pm.getResult(data), PKG_ERR_PACKAGE_CONFLICT);
    EXPECT_EQ(data, Json::Value("a b"));
    // Set without data right after a result that had some: the null check below shows that "a b"
    // does not linger under the new code.
    pm.setResult(PKG_ERR_FAILED);
    EXPECT_EQ(pm.getResult(data), PKG_ERR_FAILED);
    EXPECT_TRUE(data.isNull());

    pm.insertMapParam("oldver", "1.0");
    // The first value put in under a key stays; a second insert neither replaces it nor adds to
    // it. The JSON parameters below keep the same rule.
    pm.insertMapParam("oldver", "2.0");
    EXPECT_EQ(pm.getMapParam("oldver"), "1.0");

    Json::Value names(Json::arrayValue);
    names.append("samba");
    names.append("nfs");
    pm.insertJsonParam("services", names);
    pm.insertJsonParam("services", Json::Value("other"));
    EXPECT_EQ(pm.getJsonParam("services"), names);
    // A JSON parameter can also be read as a text parameter under the same key, as compact JSON
    // without spaces or a trailing newline.
    EXPECT_EQ(pm.getMapParam("services"), "[\"samba\",\"nfs\"]");

    pm.setIntParam(0x18);
    EXPECT_EQ(pm.getIntParam(), 0x18u);
}

// A failed step ends in one statement: it answers false, the manager holds the code (and its
// data, or none), and the step's line is logged with this source's name, the line and the
// errno of the failure.
TEST(ManagerStoreTest, FailEndsAStep) {
    PackageManager pm;
    // Leaves data behind on purpose, so that a Fail without data has something to clear.
    pm.setResult(PKG_ERR_FAILED, Json::Value("earlier"));
    EXPECT_FALSE(Fail(pm, PKG_ERR_LOCK));
    Json::Value data;
    EXPECT_EQ(pm.getResult(data), PKG_ERR_LOCK);
    EXPECT_TRUE(data.isNull());

    EXPECT_FALSE(Fail(pm, PKG_ERR_PACKAGE_CONFLICT, Json::Value("a b")));
    EXPECT_EQ(pm.getResult(data), PKG_ERR_PACKAGE_CONFLICT);
    EXPECT_EQ(data, Json::Value("a b"));

    // %m prints the errno current at the time of logging, so no call that could change it may come
    // between this line and PKG_FAIL.
    errno = ENOSPC;
    // Must stay directly above the PKG_FAIL call: the + 1 is what makes it that call's line
    // number.
    const int line = __LINE__ + 1;
    // Only "x" is passed, for the third conversion; the wanted text shows that %s:%d are filled
    // with the source name and the line, and %m takes no argument.
    const bool answer = PKG_FAIL(pm, PKG_ERR_NO_SPACE, "%s:%d Failed to write %s, %m", "x");
    EXPECT_FALSE(answer);
    EXPECT_EQ(pm.getResult(data), PKG_ERR_NO_SPACE);
    EXPECT_TRUE(data.isNull());
    const std::string want =
        "failtest:" + std::to_string(line) + " Failed to write x, " + strerror(ENOSPC);
    EXPECT_TRUE(tavotest::SyslogContains(want)) << want;
}

TEST(ManagerInitTest, CreatesRegistryAndScriptDirs) {
    tavotest::RemoveAll("/usr/local/etc/rc.d");
    // Made beforehand with 0700, so the 0755 expected below shows that init also corrects the mode
    // of a registry that exists. The rc.d directory, removed above, has to be created.
    tavotest::MakeDirs("/var/packages", 0700);
    PackageManager pm;
    ASSERT_TRUE(pm.init());
    EXPECT_EQ(tavotest::FileMode("/var/packages"), 0755);
    EXPECT_EQ(tavotest::FileMode("/usr/local/etc/rc.d"), 0755);
    EXPECT_NE(pm.getPackageInfoData().archMask, 0u);
}

TEST(ManagerInitTest, RegistryPathTakenByAFileIsReplaced) {
    tavotest::RemoveAll("/var/packages");
    tavotest::WriteFile("/var/packages", "junk");
    PackageManager pm;
    EXPECT_TRUE(pm.init());
    EXPECT_TRUE(tavotest::IsDir("/var/packages"));
}

TEST(ManagerTempTest, TempDirsAndLogPathsAreFreshAndUnique) {
    PackageManager pm;
    std::string a, b;
    ASSERT_TRUE(pm.makeTempDir(a));
    ASSERT_TRUE(pm.makeTempDir(b));
    EXPECT_NE(a, b);
    EXPECT_TRUE(tavotest::IsDir(a));
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(a.rfind("/volume1/@tmp/", 0), 0u) << a;

    EXPECT_EQ(tavotest::FileMode(a), 0700) << "private: what is unpacked there runs as root";

    // The message file is made at once, empty and root's alone, so that nobody can put a link
    // or fifo of theirs at its path first; the next one replaces it, the manager's end removes it.
    const std::string log = pm.getRandomLogFilePath();
    EXPECT_EQ(pm.getLogFilePath(), log);
    EXPECT_EQ(tavotest::FileMode(log), 0600);
    EXPECT_EQ(tavotest::ReadFile(log), "");
    const std::string next = pm.getRandomLogFilePath();
    EXPECT_NE(next, log);
    EXPECT_FALSE(tavotest::Exists(log));
    std::string own;
    {
        PackageManager other;
        own = other.getRandomLogFilePath();
        EXPECT_TRUE(tavotest::Exists(own));
    }
    EXPECT_FALSE(tavotest::Exists(own));
}

TEST(ManagerTempTest, WithoutUsableVolumeTheSystemTempDirIsUsed) {
    tavotest::SetKnob("volumes/volume1/unusable");
    PackageManager pm;
    std::string dir;
    ASSERT_TRUE(pm.makeTempDir(dir));
    EXPECT_TRUE(dir.rfind("/tmp/@tmp/", 0) == 0 || dir.rfind("/var/@tmp/", 0) == 0) << dir;
}

// A child process that holds the package lock until the pipe closes.
class LockHolder {
  public:
    // The child reports over ready with one byte, 'y' or 'n', and then waits on release_. The
    // parent blocks until that byte arrives, so held() is settled when the constructor returns. If
    // a pipe cannot be made, held_ stays false.
    LockHolder() {
        int ready[2];
        if (pipe(ready) != 0 || pipe(release_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // Without this the child would hold a write end of the pipe it reads from, and would
            // never see it close.
            close(release_[1]);
            char c = TLIBCFileLock(TLIBC_LOCK_PKG, 0) == 0 ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1) _exit(1);
            // The parent never writes here: read blocks, then returns 0 once the last write end is
            // closed, which also happens if the parent dies.
            while (read(release_[0], &c, 1) > 0) {
            }
            // _exit skips the exit handlers and static destructors copied from the test process.
            _exit(0);
        }
        // With the parent's write end closed, a child that dies before reporting gives end of
        // file, so held_ becomes false instead of the read hanging.
        close(ready[1]);
        close(release_[0]);
        char c = 0;
        held_ = read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    ~LockHolder() {
        // Has to come before waitpid: the child ends only when this pipe closes, so the other
        // order would wait forever.
        close(release_[1]);
        int st = 0;
        if (pid_ > 0) waitpid(pid_, &st, 0);
    }
    bool held() const { return held_; }

  private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool held_ = false;
};

TEST(PackageLockTest, MarkerFilesRefuseAFreeLock) {
    for (const char *marker : {"/tmp/upgrade_stop_service", "/var/.NormalShutdown"}) {
        tavotest::WriteFile(marker, "");
        PackageManager pm;
        EXPECT_FALSE(pm.ExLock(0)) << marker;
        EXPECT_TRUE(tavotest::SyslogContains(std::string("Failed to lock, ") + marker + " exists"));
        // UnLock answers 0 here too, although the lock was just refused.
        EXPECT_EQ(pm.UnLock(), 0);
        // Removed before the next round, so that the second marker is tested on its own.
        tavotest::RemoveAll(marker);
    }
    PackageManager pm;
    EXPECT_TRUE(pm.ExLock(0));
    EXPECT_TRUE(pm.ExLock(0));  // the holder is granted it again
    EXPECT_EQ(pm.UnLock(), 0);
}

TEST(PackageLockTest, HeldByAnotherProcess) {
    LockHolder holder;
    ASSERT_TRUE(holder.held());
    PackageManager pm;
    EXPECT_FALSE(pm.ExLock(0));

    // During the first boot after an upgrade the lock is not required.
    tavotest::WriteFile("/var/.UpgradeBootup", "");
    // Links lslocks into /sbin only where the system has it in /usr/bin alone.
    if (!tavotest::Exists("/sbin/lslocks") && tavotest::Exists("/usr/bin/lslocks"))
        symlink("/usr/bin/lslocks", "/sbin/lslocks");
    // Granted while the child still holds the lock, since holder lives until the end of the test.
    EXPECT_TRUE(pm.ExLock(0));
    EXPECT_TRUE(tavotest::SyslogContains("Lock process: "))
        << ::testing::PrintToString(tavotest::SyslogMessages());

    // The markers still win over the first-boot rule.
    tavotest::WriteFile("/var/.NormalShutdown", "");
    EXPECT_FALSE(pm.ExLock(0));
}

TEST(PackageLockTest, UnlockedLockCanBeTakenByAnotherProcess) {
    PackageManager pm;
    ASSERT_TRUE(pm.ExLock(0));
    // pm stays alive past this point, so it is UnLock and not the manager's destruction that lets
    // the child take the lock.
    pm.UnLock();
    LockHolder holder;
    EXPECT_TRUE(holder.held());
}

bool FreeForAnotherProcess() {
    LockHolder probe;
    return probe.held();
}

// The lock belongs to the manager that took it. Whatever else asks for it in the same thread
// (another manager, an operation inside, a recovery pass) is granted it, and its release, or
// its end, leaves the owner's lock alone; only the owner's UnLock (or end) frees it.
TEST(PackageLockTest, OnlyTheOwnersReleaseFreesIt) {
    const struct {
        const char *label;
        std::function<void()> borrow;
    } cases[] = {
        {"another manager's ExLock and UnLock",
         [] {
             PackageManager other;
             EXPECT_TRUE(other.ExLock(0));
             EXPECT_EQ(0, other.UnLock());
         }},
        {"another manager that ends while granted",
         [] {
             PackageManager other;
             EXPECT_TRUE(other.ExLock(0));
         }},
        {"an operation inside it, which ends",
         [] {
             PackageManager other;
             Op::Operation op(other);
             EXPECT_TRUE(op.lock(0));
             EXPECT_FALSE(op.owns());
         }},
        {"the owner asking again and the platform's own grant",
         [] { EXPECT_EQ(0, TLIBCFileLock(TLIBC_LOCK_PKG, 0)); }},
    };
    PackageManager owner;
    ASSERT_TRUE(owner.ExLock(0));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        c.borrow();
        EXPECT_FALSE(FreeForAnotherProcess()) << "the owner's lock was freed";
        EXPECT_TRUE(owner.ExLock(0));
    }
    EXPECT_EQ(0, owner.UnLock());
    EXPECT_TRUE(FreeForAnotherProcess());

    // Its end frees it too.
    {
        PackageManager ends;
        ASSERT_TRUE(ends.ExLock(0));
        EXPECT_FALSE(FreeForAnotherProcess());
    }
    EXPECT_TRUE(FreeForAnotherProcess());
}

// Another thread of the process waits for the lock as another process does.
TEST(PackageLockTest, AnotherThreadWaitsForIt) {
    PackageManager owner;
    ASSERT_TRUE(owner.ExLock(0));
    bool granted = true;
    std::thread([&] {
        PackageManager other;
        granted = other.ExLock(0);
    }).join();
    EXPECT_FALSE(granted) << "a second thread ran beside the owner";
    bool later = false;
    std::thread waiter([&] {
        PackageManager other;
        later = other.ExLock(30);
    });
    usleep(100000);
    owner.UnLock();
    waiter.join();
    EXPECT_TRUE(later) << "the waiting thread did not get it once the owner let go";
}

}  // namespace

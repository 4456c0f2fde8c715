// A local user with a shell account (uid 65534) against the library running as root: names
// that leave the registry, links and hard links planted where the library writes, the lock
// and its markers, the progress and message files, wizard answers named like the variables
// that steer a script, and files swapped while an operation runs. Each attack checks from the
// file system that nothing outside the allowed places changed, and that a failure was reported
// where one happened.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tavoplatform/file.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/process_runner.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rel_support.h"
#include "support/support.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/script_env.h"

using namespace TAVOPackageTool;
using tavotest::AsLocalUser;
using tavotest::Exists;
using tavotest::ReadFile;
using tavotest::ShAsLocalUser;

namespace {

// Root's files that no attack may touch: a root-only file and a root-only directory.
const char kSecret[] = "/etc/tavo-secret";
const char kGuarded[] = "/root-only";
// The same in /tmp, for hard links (which stay on one file system).
const char kTmpSecret[] = "/tmp/root-secret";

class LocalUser : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string why = tavotest::LocalUserUnavailable();
        if (!why.empty()) GTEST_SKIP() << "no second local user: " << why;
        tavotest::WriteFile(kSecret, "secret\n", 0600);
        tavotest::WriteFile(kTmpSecret, "secret\n", 0600);
        tavotest::MakeDirs(kGuarded, 0700);
        tavotest::WriteFile(std::string(kGuarded) + "/keep", "keep\n", 0600);
        guarded_ = reltest::TakeSnapshot(kGuarded);
        secret_ = Stat(kSecret);
    }

    // Nothing of root's changed: not the secret (content, mode, owner, inode), not the guarded
    // directory, and nothing the user's scripts would have made as root.
    void ExpectRootFilesUntouched() {
        EXPECT_EQ(ReadFile(kSecret), "secret\n");
        const struct stat now = Stat(kSecret);
        EXPECT_EQ(now.st_mode, secret_.st_mode);
        EXPECT_EQ(now.st_uid, 0u);
        EXPECT_EQ(now.st_ino, secret_.st_ino);
        EXPECT_EQ(reltest::TakeSnapshot(kGuarded), guarded_);
        EXPECT_EQ(ReadFile(kTmpSecret), "secret\n");
        EXPECT_EQ(tavotest::FileMode(kTmpSecret), 0600);
        EXPECT_FALSE(Exists("/tmp/pwned")) << "a planted script ran as root";
        EXPECT_FALSE(Exists("/etc/cron.d/evil"));
    }

    static struct stat Stat(const std::string &path) {
        struct stat st = {};
        lstat(path.c_str(), &st);
        return st;
    }

    // Runs a shell body as the local user; fails the test when it fails.
    static void AsUser(const std::string &script) {
        const tavotest::RunResult r = ShAsLocalUser("set -e\n" + script);
        ASSERT_EQ(r.status, 0) << script << "\n" << r.out;
    }

  private:
    reltest::Snapshot guarded_;
    struct stat secret_ = {};
};

// A directory of the user's that looks like an installed package whose control script would
// leave /tmp/pwned (and empty the guarded directory) when root runs it.
void PlantFakePackage(const std::string &dir) {
    tavotest::RunResult r = ShAsLocalUser(
        "set -e; mkdir -p '" + dir + "/scripts' '" + dir + "/payload'\n" +
        "printf 'package=\"evil\"\\nversion=\"1.0\"\\narch=\"noarch\"\\n' > '" + dir + "/INFO'\n" +
        "ln -s '" + dir + "/payload' '" + dir + "/target'\n" +
        "printf '#!/bin/sh\\ntouch /tmp/pwned; rm -rf /root-only/*\\nexit 0\\n' > '" + dir +
        "/scripts/start-stop-status'\n" + "chmod 755 '" + dir + "/scripts/start-stop-status'\n" +
        "cp '" + dir + "/scripts/start-stop-status' '" + dir + "/scripts/preuninst'\n");
    ASSERT_EQ(r.status, 0) << r.out;
}

// Item 1: every public entry that builds a path from a name refuses a name that leaves the
// registry, with the missing-package result and a log line; nothing of the user's runs.
TEST_F(LocalUser, NamesThatLeaveTheRegistryRunNothing) {
    PlantFakePackage("/tmp/evil");
    const char *const names[] = {"../../tmp/evil",      "../../../tmp/evil", "..", ".",
                                 "a/../../../tmp/evil", "@tavometa_x"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        {
            PackageManager m;
            EXPECT_EQ(m.getPkgStatus(name), 255);
            EXPECT_EQ(m.getResult(), PKG_ERR_NOT_INSTALLED);
        }
        {
            PackageManager m;
            bool running = true;
            EXPECT_FALSE(m.getServiceStatus(name, running, true));
            EXPECT_EQ(m.getResult(), PKG_ERR_NOT_INSTALLED);
            EXPECT_TRUE(m.getPackageLog(name).empty());
            EXPECT_FALSE(m.isServiceEnabled(name));
        }
        {
            PackageManager m;
            PackageInfo info;
            EXPECT_FALSE(m.getPackageInfo(name, info));
            EXPECT_EQ(m.getResult(), PKG_ERR_NOT_INSTALLED);
            EXPECT_FALSE(m.readUIFile(PKG_UNINSTALL, name, info, nullptr));
        }
        for (bool on : {true, false}) {
            PackageManager m;
            EXPECT_FALSE(m.serviceControl(on ? PKG_START : PKG_STOP, name, on, nullptr, nullptr,
                                          nullptr, true));
            EXPECT_EQ(m.getResult(), PKG_ERR_NOT_INSTALLED);
        }
        {
            PackageManager m;
            EXPECT_FALSE(m.uninstall(name, nullptr, nullptr, PKG_UNINSTALL, true, nullptr));
            EXPECT_EQ(m.getResult(), PKG_ERR_NOT_INSTALLED);
        }
        std::string out;
        EXPECT_FALSE(PMSCheckPackage(name));
        EXPECT_TRUE(PMSGetPackageTarget(name).empty());
        EXPECT_FALSE(PMSGetPackageVol(name, out));
        EXPECT_FALSE(PMSCreateDownloadTmpDir("/volume1", name, 0, out));
        ExpectRootFilesUntouched();
        EXPECT_TRUE(Exists("/tmp/evil/scripts/start-stop-status"));
    }
    EXPECT_TRUE(tavotest::SyslogContains("Illegal package name [../../tmp/evil]"));
}

// Item 4: the lock directory and file. A directory or link that the user made first, a file
// that is not root's own with one name: the lock is refused, nothing is created through it.
TEST_F(LocalUser, LockPlacesTheUserPreparedAreRefused) {
    const struct {
        const char *label;
        const char *userScript;  // run as the user with /tmp/lock absent
        const char *rootScript;  // then as root (a hard link the kernel would let root make)
    } cases[] = {
        {"directory of the user's with a link to cron.d",
         "mkdir /tmp/lock; ln -s /etc/cron.d/evil /tmp/lock/lock_pkg", ""},
        {"link in place of the directory", "mkdir /tmp/mine; ln -s /tmp/mine /tmp/lock", ""},
        {"root's old world-writable directory, the user's file in it", "touch /tmp/lock/lock_pkg",
         "mkdir -m 1777 /tmp/lock"},
        {"hard link of a root file as the lock file", "",
         "mkdir -m 0777 /tmp/lock; ln /tmp/root-secret /tmp/lock/lock_pkg"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        tavotest::RemoveAll("/tmp/lock");
        tavotest::RemoveAll("/tmp/mine");
        if (*c.rootScript) {
            ASSERT_EQ(tavotest::Sh(c.rootScript).status, 0);
        }
        if (*c.userScript) AsUser(c.userScript);
        errno = 0;
        EXPECT_NE(TLIBCFileLock(TLIBC_LOCK_PKG, 0), 0);
        EXPECT_EQ(errno, EPERM);
        PackageManager m;
        EXPECT_FALSE(m.ExLock(0));
        TLIBCFileUnlock(TLIBC_UNLOCK_PKG);
        ExpectRootFilesUntouched();
        EXPECT_EQ(tavotest::FileMode(kSecret), 0600);
    }
}

// Item 4: once root made them, the user can neither hold the lock nor replace its file, so no
// two operations run at once and none is blocked for 180 seconds.
TEST_F(LocalUser, TheLockIsRootsAlone) {
    ASSERT_EQ(TLIBCFileLock(TLIBC_LOCK_PKG, 0), 0);
    ASSERT_EQ(TLIBCFileUnlock(TLIBC_UNLOCK_PKG), 0);
    EXPECT_EQ(tavotest::FileMode("/tmp/lock"), 0755);
    EXPECT_EQ(tavotest::FileMode(TLIBC_PKG_LOCK_FILE), 0600);
    EXPECT_EQ(Stat("/tmp/lock").st_uid, 0u);
    EXPECT_EQ(AsLocalUser([] { return open(TLIBC_PKG_LOCK_FILE, O_RDONLY) < 0 ? 0 : 1; }), 0)
        << "the user opened the lock file and could flock it";
    EXPECT_NE(ShAsLocalUser("mv /tmp/lock/lock_pkg /tmp/lock/x || rm -f /tmp/lock/lock_pkg || "
                            "touch /tmp/lock/new && exit 0; exit 1")
                  .status,
              0);
    EXPECT_EQ(ShAsLocalUser("ls -A /tmp/lock").out, "lock_pkg\n");
    // An older root-owned lock file with a wider mode is narrowed when the lock is taken.
    ASSERT_EQ(chmod(TLIBC_PKG_LOCK_FILE, 0644), 0);
    ASSERT_EQ(TLIBCFileLock(TLIBC_LOCK_PKG, 0), 0);
    TLIBCFileUnlock(TLIBC_UNLOCK_PKG);
    EXPECT_EQ(tavotest::FileMode(TLIBC_PKG_LOCK_FILE), 0600);
}

// Item 4: "/tmp/upgrade_stop_service" made by the user (a file, a link to a root file) does
// not refuse the lock; root's own marker does.
TEST_F(LocalUser, MarkersCountOnlyWhenRootMadeThem) {
    const char kMarker[] = "/tmp/upgrade_stop_service";
    for (const char *script :
         {"touch /tmp/upgrade_stop_service", "ln -s /etc/tavo-secret /tmp/upgrade_stop_service",
          "mkdir /tmp/upgrade_stop_service"}) {
        SCOPED_TRACE(script);
        tavotest::RemoveAll(kMarker);
        AsUser(script);
        PackageManager m;
        EXPECT_TRUE(m.ExLock(0));
        m.UnLock();
    }
    tavotest::RemoveAll(kMarker);
    tavotest::WriteFile(kMarker, "");
    PackageManager m;
    EXPECT_FALSE(m.ExLock(0));
    m.UnLock();
    ExpectRootFilesUntouched();
}

// Item 3: the one atomic write (JSON files, key files) in a directory the user may write: a
// link or a hard link planted at the target is replaced, never written through; no temporary
// file is left, and its name cannot be guessed beforehand.
TEST_F(LocalUser, AtomicWritesReplaceLinksAndHardLinks) {
    tavotest::MakeDirs("/tmp/shared", 01777);
    ASSERT_EQ(chmod("/tmp/shared", 01777), 0);
    Json::Value v(Json::objectValue);
    v["k"] = "root's";
    const std::string oldTemp = "/tmp/shared/target.tmp." + std::to_string(getpid());
    const struct {
        const char *label;
        std::string userScript;
        const char *rootScript;
    } plants[] = {
        {"link to a root-only file", "ln -s /etc/tavo-secret /tmp/shared/target", ""},
        {"dangling link into cron.d", "ln -s /etc/cron.d/evil /tmp/shared/target", ""},
        {"hard link of a root-only file", "", "ln /tmp/root-secret /tmp/shared/target"},
        {"link at the old predictable temporary name", "ln -s /etc/tavo-secret " + oldTemp, ""},
    };
    for (const auto &p : plants) {
        SCOPED_TRACE(p.label);
        tavotest::RemoveAll("/tmp/shared/target");
        tavotest::RemoveAll(oldTemp);
        if (*p.rootScript) {
            ASSERT_EQ(tavotest::Sh(p.rootScript).status, 0);
        }
        if (!p.userScript.empty()) AsUser(p.userScript);

        ASSERT_TRUE(toFile(v, "/tmp/shared/target", 0600));
        struct stat st = Stat("/tmp/shared/target");
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(ReadFile("/tmp/shared/target"), "{\"k\":\"root's\"}");

        ASSERT_EQ(TLIBCFileSetKeyValue("/tmp/shared/target.conf", "a", "1", nullptr), 0);
        ExpectRootFilesUntouched();
        tavotest::RemoveAll("/tmp/shared/target.conf");
        tavotest::RemoveAll(oldTemp);
        // Only the target: no temporary file of root's is left beside it.
        EXPECT_EQ(tavotest::Sh("ls -A /tmp/shared").out, "target\n");
    }
    // A key file's link planted by the user is replaced too.
    AsUser("ln -s /etc/tavo-secret /tmp/shared/user.conf");
    ASSERT_EQ(TLIBCFileSetKeyValue("/tmp/shared/user.conf", "a", "1", nullptr), 0);
    EXPECT_TRUE(S_ISREG(Stat("/tmp/shared/user.conf").st_mode));
    ExpectRootFilesUntouched();
}

// Item 6: wizard answers are what a user typed into a web page. Named after a variable that
// steers the script, the shell, the loader or the library's own values, they are refused with
// a log line; the script sees the library's value, and the caller's environment is unchanged.
TEST_F(LocalUser, WizardAnswersNamedAfterReservedVariables) {
    const char *const reserved[] = {"TAVOPKG_PKGDEST",
                                    "TAVOPKG_PKGNAME",
                                    "TAVOPKG_PKG_PROGRESS_PATH",
                                    "TAVOPKG_TEMP_LOGFILE",
                                    "TAVOPKG_NEW",
                                    "PATH",
                                    "IFS",
                                    "ENV",
                                    "BASH_ENV",
                                    "SHELL",
                                    "HOME",
                                    "LD_PRELOAD",
                                    "LD_LIBRARY_PATH",
                                    "LD_AUDIT",
                                    "BASH_FUNC_ls%%",
                                    "PS4",
                                    "SHELLOPTS",
                                    "CDPATH",
                                    "PYTHONPATH",
                                    "PERL5OPT",
                                    "TMPDIR",
                                    "GCONV_PATH",
                                    "LC_ALL",
                                    "a=b",
                                    "1abc",
                                    "with space",
                                    ""};
    tavotest::PackageDir p;
    p.name = "wiz";
    tavotest::MakePackageDir(p);
    PackageInfo info;
    info.package = "wiz";
    info.version = "1.0";
    Json::Value answers(Json::objectValue);
    for (const char *name : reserved) answers[name] = "/tmp/evil";
    answers["wiz_ok"] = "kept";
    setenv("PATH_BEFORE", getenv("PATH"), 1);
    setenv("TAVOPKG_PKGPORT", "caller's", 1);

    tavotest::WriteFile("/tmp/dump.sh", "#!/bin/sh\nenv > /tmp/env.dump\n", 0755);
    TAVOUtils::ProcessRunner runner("/tmp/dump.sh", "/tmp/dump.sh");
    PMSPrepareScriptEnv(info, runner, nullptr, nullptr, PKG_INSTALL, &answers, nullptr, nullptr,
                        nullptr);
    ASSERT_EQ(runner.run(true, true), 0);
    const std::string env = ReadFile("/tmp/env.dump");
    EXPECT_EQ(env.find("/tmp/evil"), std::string::npos) << env;
    EXPECT_NE(env.find("wiz_ok=kept\n"), std::string::npos);
    EXPECT_NE(env.find("TAVOPKG_PKGDEST=/volume1/@appstore/wiz\n"), std::string::npos);
    EXPECT_EQ(env.find("TAVOPKG_PKGPORT="), std::string::npos) << "a stale value reached it";
    for (const char *name : {"PATH", "LD_PRELOAD", "TAVOPKG_PKGDEST"})
        EXPECT_TRUE(tavotest::SyslogContains(std::string("Skip wizard answer [") + name +
                                             "]: reserved variable"))
            << name;
    // The caller's own environment is not the script's to change.
    EXPECT_STREQ(getenv("PATH"), getenv("PATH_BEFORE"));
    EXPECT_STREQ(getenv("TAVOPKG_PKGPORT"), "caller's");
    EXPECT_EQ(getenv("TAVOPKG_PKGNAME"), nullptr);
    EXPECT_EQ(getenv("wiz_ok"), nullptr);
}

}  // namespace

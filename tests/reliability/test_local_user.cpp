// A local user with a shell account (uid 65534) against the library running as root: names
// that leave the registry, links and hard links planted where the library writes, the lock
// and its markers, the progress and message files, wizard answers named like the variables
// that steer a script, and files swapped while an operation runs. Each attack checks from the
// file system that nothing outside the allowed places changed, and that a failure was reported
// where one happened.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tavoplatform/file.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/process_runner.h>
#include <tavoplatform/task.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lifecycle/lifecycle_fixtures.h"
#include "reliability_fixtures.h"
#include "support/codesign_fixtures.h"
#include "support/support.h"
#include "tavopkg/install_progress.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/package_server.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/resource.h"
#include "tavopkg/script_env.h"
#include "tools/tools_fixtures.h"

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
        tavotest::WriteFile(std::string(kGuarded) + "/x/pkglist.tmp/keep", "keep\n", 0600);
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

// A racing attacker faster than a shell loop: body runs again and again as the local user, with
// no process started per try, until stop() or the end of the object.
class UserSpin {
  public:
    explicit UserSpin(const std::function<void()> &body) {
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            _exit(tavotest::AsLocalUser([&] {
                for (;;) body();
                return 0;
            }));
        }
        if (pid_ > 0) setpgid(pid_, pid_);
    }
    ~UserSpin() { stop(); }
    UserSpin(const UserSpin &) = delete;
    UserSpin &operator=(const UserSpin &) = delete;
    void stop() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    // Waits (at most ten seconds) until the loop has made path its own: it runs.
    static bool Made(const std::string &path) {
        for (int waited = 0; waited < 1000; ++waited) {
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && st.st_uid == tavotest::kLocalUser) return true;
            usleep(10 * 1000);
        }
        return false;
    }

  private:
    pid_t pid_ = -1;
};

// Item 1: every public entry that builds a path from a name refuses a name that leaves the
// registry, with the missing-package result and a log line; nothing of the user's runs.
TEST_F(LocalUser, NamesThatLeaveTheRegistryRunNothing) {
    PlantFakePackage("/tmp/evil");
    const char *const names[] = {"../../tmp/evil",      "../../../tmp/evil", "..",       ".",
                                 "a/../../../tmp/evil", "@tavometa_x",       "@tavopkg", "-rf"};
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

// Item 4: the lock directory and file. Whatever the user made at the lock's place first (a
// directory with a link in it, a link, a file, a FIFO; a file or link of theirs, or a hard link
// of root's file, in an old world-writable directory of root's) cannot block or steer the lock:
// the platform's own call refuses such a place, and the library moves it aside and makes
// root's own, so that operations go on. Nothing is created or changed through it.
TEST_F(LocalUser, LockPlacesTheUserPreparedAreMovedAside) {
    const struct {
        const char *label;
        const char *userScript;  // run as the user with /tmp/lock absent
        const char *rootScript;  // then as root (a hard link the kernel would let root make)
    } cases[] = {
        {"directory of the user's with a link to cron.d",
         "mkdir /tmp/lock; ln -s /etc/cron.d/evil /tmp/lock/lock_pkg", ""},
        {"link in place of the directory", "mkdir /tmp/mine; ln -s /tmp/mine /tmp/lock", ""},
        {"file in place of the directory", "echo mine > /tmp/lock", ""},
        {"FIFO in place of the directory", "mkfifo /tmp/lock", ""},
        {"root's old world-writable directory, the user's file in it", "touch /tmp/lock/lock_pkg",
         "mkdir -m 1777 /tmp/lock"},
        {"root's old world-writable directory, the user's link to cron.d in it",
         "ln -s /etc/cron.d/evil /tmp/lock/lock_pkg",
         "mkdir -p /etc/cron.d; mkdir -m 1777 /tmp/lock"},
        {"hard link of a root file as the lock file", "",
         "mkdir -m 0777 /tmp/lock; ln /tmp/root-secret /tmp/lock/lock_pkg"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        tavotest::Sh("rm -rf /tmp/lock /tmp/lock.aside.* /tmp/mine");
        if (*c.rootScript) {
            ASSERT_EQ(tavotest::Sh(c.rootScript).status, 0);
        }
        if (*c.userScript) AsUser(c.userScript);
        errno = 0;
        EXPECT_NE(TLIBCFileLock(TLIBC_LOCK_PKG, 0), 0);
        EXPECT_EQ(errno, EPERM);
        {
            PackageManager m;
            EXPECT_TRUE(m.ExLock(0)) << "a place the user made blocks the lock";
            EXPECT_TRUE(tavotest::SyslogContains("aside to /tmp/lock"));
            EXPECT_EQ(Stat("/tmp/lock").st_uid, 0u);
            EXPECT_TRUE(S_ISDIR(Stat("/tmp/lock").st_mode));
            EXPECT_EQ(tavotest::FileMode("/tmp/lock"), 0755);
            EXPECT_EQ(Stat(TLIBC_PKG_LOCK_FILE).st_uid, 0u);
            EXPECT_EQ(tavotest::FileMode(TLIBC_PKG_LOCK_FILE), 0600);
            EXPECT_EQ(Stat(TLIBC_PKG_LOCK_FILE).st_nlink, 1u);
            // Held: a user who opens what the lock's path names now cannot take it.
            EXPECT_NE(ShAsLocalUser("exec 9</tmp/lock/lock_pkg && flock -n 9").status, 0);
        }
        ExpectRootFilesUntouched();
        EXPECT_EQ(tavotest::FileMode(kSecret), 0600);
        EXPECT_FALSE(Exists("/etc/cron.d/evil"));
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

// Wizard pages that ask for the keys.
Json::Value PagesAsking(const std::vector<std::string> &keys) {
    Json::Value item(Json::objectValue);
    for (const std::string &key : keys) {
        Json::Value sub(Json::objectValue);
        sub["key"] = key;
        item["subitems"].append(sub);
    }
    Json::Value page(Json::objectValue);
    page["items"].append(item);
    Json::Value pages(Json::arrayValue);
    pages.append(page);
    return pages;
}

// Item 6: wizard answers are what a user typed into a web page. Named after a variable that
// steers the script, the shell, the loader or the library's own values, they are refused with
// a log line even when the package's own page asks for them; the script sees the library's
// value, the next script too, and the caller's environment is unchanged.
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
    info.wizardUI = PagesAsking(answers.getMemberNames());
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
    // Nor does the next script lose the variables that the answers were named after.
    TAVOUtils::ProcessRunner next("/tmp/dump.sh", "/tmp/dump.sh");
    PMSPrepareScriptEnv(info, next, nullptr, nullptr, PKG_INSTALL, nullptr, nullptr, nullptr,
                        nullptr);
    ASSERT_EQ(next.run(true, true), 0);
    const std::string after = "\n" + ReadFile("/tmp/env.dump");
    EXPECT_NE(after.find("\nPATH=" + std::string(getenv("PATH")) + "\n"), std::string::npos)
        << after;
    EXPECT_NE(after.find("TAVOPKG_PKGDEST=/volume1/@appstore/wiz\n"), std::string::npos) << after;
    EXPECT_EQ(after.find("wiz_ok="), std::string::npos) << "an answer outlived its run";
    // The caller's own environment is not the script's to change.
    EXPECT_STREQ(getenv("PATH"), getenv("PATH_BEFORE"));
    EXPECT_STREQ(getenv("TAVOPKG_PKGPORT"), "caller's");
    EXPECT_EQ(getenv("TAVOPKG_PKGNAME"), nullptr);
    EXPECT_EQ(getenv("wiz_ok"), nullptr);
}

// The owner and permission bits of path, not following a link ("link" for one).
std::string OwnerMode(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "missing";
    if (S_ISLNK(st.st_mode)) return "link " + std::to_string(st.st_uid);
    char buf[32];
    snprintf(buf, sizeof buf, "%u %04o", static_cast<unsigned>(st.st_uid), st.st_mode & 07777);
    return buf;
}

bool InstallDemo(const std::string &version, bool start = false) {
    PackageManager mgr;
    tavotest::Tpk t = lctest::recordingTpk("demo", version);
    t.scripts["preinst"] =
        "printf 50 > \"$TAVOPKG_PKG_PROGRESS_PATH\"\n" + lctest::recordScript("preinst");
    const bool ok = lctest::buildAndInstall(mgr, "/tmp/in/demo-" + version + ".tpk", t, start);
    EXPECT_TRUE(ok) << mgr.getResult();
    return ok;
}

// Item 2: after an install and an upgrade, each place the library keeps has the owner and mode
// it must have: shared temporary places sticky, the library's own root's and 0755 or 0700, the
// upgraded target as a fresh install leaves it.
TEST_F(LocalUser, PlacesArePrivateOrSticky) {
    tavotest::MakeDirs("/tmp/in");
    ASSERT_TRUE(InstallDemo("1.0"));
    const std::string fresh = OwnerMode("/volume1/@appstore/demo");
    ASSERT_TRUE(InstallDemo("2.0"));
    std::string out;
    PackageManager m;
    ASSERT_TRUE(m.makeTempDir(out));
    const std::string temp = out;
    ASSERT_TRUE(PMSGetSystemInstallPath(out));
    ASSERT_TRUE(PMSGetListTmpDir(out));
    ASSERT_TRUE(PMSCreateDownloadTmpDir("/volume1", "demo", 0, out));
    const std::string download = out;
    PackageInfo info;
    info.package = "demo";
    ASSERT_TRUE(Resource::BackupResourceFile(info));
    const struct {
        std::string path;
        std::string want;
    } places[] = {
        {"/volume1/@tmp", "0 1777"},
        {"/volume1/@appstore", "0 0755"},
        {"/volume1/@appstore/demo", fresh},
        {"/usr/local/packages", "0 0755"},
        {"/var/@tmp", "0 0700"},
        {"/volume1/@tmp/pkglist.tmp", "0 0700"},
        {"/tmp/pkglist.tmp", "link 0"},
        {"/volume1/@tmp/@tavopkg", "0 0700"},
        {"/volume1/@tmp/@tavopkg/@download", "0 0700"},
        {download, "0 0700"},
        {temp, "0 0700"},
        {"/tmp/lock", "0 0755"},
        {TLIBC_PKG_LOCK_FILE, "0 0600"},
    };
    for (const auto &p : places) EXPECT_EQ(OwnerMode(p.path), p.want) << p.path;
    EXPECT_EQ(fresh, "0 0755");
    // Nothing of an install is left in the shared temporary place for anyone to take over.
    std::set<std::string> entries;
    std::string ls = tavotest::Sh("ls -A /volume1/@tmp").out;
    for (size_t at = 0, nl; (nl = ls.find('\n', at)) != std::string::npos; at = nl + 1)
        entries.insert(ls.substr(at, nl - at));
    EXPECT_EQ(entries,
              (std::set<std::string>{"@tavopkg", "pkglist.tmp", temp.substr(temp.rfind('/') + 1)}));
    // The package log holds what scripts print: the administrators may read it, no one else.
    struct group *admins = getgrnam("administrators");
    ASSERT_NE(admins, nullptr);
    struct stat st = Stat("/var/log/tavopkg.log");
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, admins->gr_gid);
    EXPECT_EQ(AsLocalUser([] { return open("/var/log/tavopkg.log", O_RDONLY) < 0 ? 0 : 1; }), 0);
}

// Item 2, on reuse: a place that the user made first, or one that an older version left wider,
// is never trusted. In a shared directory it is made afresh (a cache is rebuilt), elsewhere
// narrowed to its mode; what the user's links point to is not touched.
TEST_F(LocalUser, PlacesTheUserMadeFirstAreNotTrusted) {
    const struct {
        const char *label;
        const char *userScript;
        const char *rootScript;
        std::function<bool(std::string &)> use;
        const char *path;
        const char *want;
    } cases[] = {
        {"/tmp/@tmp made by the user", "mkdir -m 777 /tmp/@tmp; ln -s /root-only /tmp/@tmp/x",
         "touch /var/tavo/platform/volumes/volume1/unusable 2>/dev/null || "
         "{ mkdir -p /var/tavo/platform/volumes/volume1; touch "
         "/var/tavo/platform/volumes/volume1/unusable; }",
         [](std::string &o) { return PMSGetSystemTmpDir(0, o); }, "/tmp/@tmp", "0 1777"},
        {"list directory made by the user with a link inside",
         "mkdir -p /volume1/@tmp/pkglist.tmp/icon/INST; ln -s /root-only "
         "/volume1/@tmp/pkglist.tmp/icon/INST/demo",
         "mkdir -p -m 1777 /volume1/@tmp", [](std::string &o) { return PMSGetListTmpDir(o); },
         "/volume1/@tmp/pkglist.tmp", "0 0700"},
        {"link planted as /tmp/pkglist.tmp", "ln -s /root-only/x/pkglist.tmp/ /tmp/pkglist.tmp", "",
         [](std::string &o) { return PMSGetListTmpDir(o); }, "/tmp/pkglist.tmp", "link 0"},
        {"download directory of the user's", "mkdir -p /volume1/@tmp/@tavopkg/@download/demo",
         "mkdir -p -m 1777 /volume1/@tmp",
         [](std::string &o) { return PMSCreateDownloadTmpDir("/volume1", "demo", 0, o); },
         "/volume1/@tmp/@tavopkg", "0 0700"},
        {"download directory as a link", "ln -s /root-only /volume1/@tmp/@tavopkg",
         "mkdir -p -m 1777 /volume1/@tmp",
         [](std::string &o) { return PMSCreateDownloadTmpDir("/volume1", "demo", 0, o); },
         "/volume1/@tmp/@tavopkg", "0 0700"},
        {"list directory of root's left open, the user's link on the way inside",
         "mkdir -p /volume1/@tmp/pkglist.tmp/icon; ln -s /root-only "
         "/volume1/@tmp/pkglist.tmp/icon/INST",
         "mkdir -p -m 1777 /volume1/@tmp; mkdir -m 0777 /volume1/@tmp/pkglist.tmp; "
         "chmod 0777 /volume1/@tmp/pkglist.tmp",
         [](std::string &o) { return PMSGetListTmpDir(o); }, "/volume1/@tmp/pkglist.tmp/icon",
         "missing"},
        {"cache fallback as the user's link", "ln -s /root-only /tmp/@tavopkg", "",
         [](std::string &o) { return !(o = PMSFallbackCacheDir()).empty(); }, "/tmp/@tavopkg",
         "0 0700"},
        {"cache fallback made by the user with a link inside",
         "mkdir -p /tmp/@tavopkg/icon; ln -s /root-only /tmp/@tavopkg/icon/INST", "",
         [](std::string &o) { return !(o = PMSFallbackCacheDir()).empty(); }, "/tmp/@tavopkg",
         "0 0700"},
        {"cache fallback of root's left open, the user's link inside",
         "mkdir /tmp/@tavopkg/icon; ln -s /root-only /tmp/@tavopkg/icon/INST",
         "mkdir -m 0777 /tmp/@tavopkg; chmod 0777 /tmp/@tavopkg",
         [](std::string &o) { return !(o = PMSFallbackCacheDir()).empty(); }, "/tmp/@tavopkg/icon",
         "missing"},
        {"old world-writable appstore and temporary place", "",
         "mkdir -p -m 777 /volume1/@tmp /usr/local/packages; chmod 777 /volume1/@tmp "
         "/usr/local/packages",
         [](std::string &o) { return PMSGetSystemInstallPath(o) && PMSGetTmpDir(0, o); },
         "/usr/local/packages", "0 0755"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        for (const char *p : {"/tmp/pkglist.tmp", "/tmp/@tmp", "/volume1/@tmp/pkglist.tmp",
                              "/volume1/@tmp/@tavopkg", "/tmp/@tavopkg"})
            tavotest::RemoveAll(p);
        if (*c.rootScript) {
            ASSERT_EQ(tavotest::Sh(c.rootScript).status, 0);
        }
        if (*c.userScript) AsUser(c.userScript);
        std::string out;
        EXPECT_TRUE(c.use(out));
        EXPECT_EQ(OwnerMode(c.path), c.want);
        ExpectRootFilesUntouched();
        tavotest::ClearKnob("volumes/volume1/unusable");
    }
    EXPECT_EQ(OwnerMode("/volume1/@tmp"), "0 1777");
}

// Item 3: a link in the desktop's image cache of a package (at the package's name, or on the way
// to it) does not make the uninstall empty what it points to, nor the configuration folder that
// the uninstall keeps.
TEST_F(LocalUser, UninstallFollowsNoLinkInTheImageCache) {
    tavotest::MakeDirs("/tmp/in");
    const char kConf[] = "/usr/tavo/etc/packages/demo/settings";
    for (const char *plant : {"mkdir -p $L/icon/INST; ln -s /root-only $L/icon/INST/demo",
                              "mkdir -p $L/icon; ln -s /usr/tavo/etc/packages $L/icon/INST"}) {
        SCOPED_TRACE(plant);
        ASSERT_TRUE(InstallDemo("1.0"));
        tavotest::WriteFile(kConf, "kept\n", 0600);
        std::string list;
        ASSERT_TRUE(PMSGetListTmpDir(list));
        tavotest::RemoveAll(list + "icon");
        // Root-only now; as an older version left it, open to everyone:
        ASSERT_EQ(chmod(list.c_str(), 0777), 0);
        AsUser("L=" + list + "; " + plant);
        PackageManager m;
        EXPECT_TRUE(m.uninstall("demo", nullptr, nullptr, PKG_UNINSTALL, false, nullptr))
            << m.getResult();
        ExpectRootFilesUntouched();
        EXPECT_EQ(ReadFile(kConf), "kept\n");
    }
}

// Item 5: the progress file planted as a fifo, a link or a hard link of a root-only file. The
// install neither hangs nor writes through it; the tool's reader never waits on it.
TEST_F(LocalUser, ProgressFilePlantedAsFifoLinkOrHardLink) {
    tavotest::MakeDirs("/tmp/in");
    const std::string progress = PMSGetProgressPath("demo");
    const struct {
        const char *label;
        std::string userScript;
        std::string rootScript;
    } plants[] = {
        {"fifo", "mkfifo " + progress, ""},
        {"link to a root-only file", "ln -s /etc/tavo-secret " + progress, ""},
        {"link into cron.d", "ln -s /etc/cron.d/evil " + progress, ""},
        {"hard link of a root-only file", "", "ln /tmp/root-secret " + progress},
    };
    int n = 0;
    for (const auto &p : plants) {
        SCOPED_TRACE(p.label);
        tavotest::RemoveAll(progress);
        if (!p.rootScript.empty()) {
            ASSERT_EQ(tavotest::Sh(p.rootScript).status, 0);
        }
        if (!p.userScript.empty()) AsUser(p.userScript);
        // The tool's watcher: a fifo or a file that is not root's reads as no progress, at once.
        EXPECT_EQ(PMSGetProgress("demo"), -1.0);
        EXPECT_EQ(PMSReadPackageLog(progress), "");
        // The install runs in a child, so that a hang fails the case instead of the run.
        const std::string version = std::to_string(++n) + ".0";
        const pid_t pid = reltest::ForkOperation([&] { return InstallDemo(version); });
        int waited = 0;
        while (waited < 600 && waitpid(pid, nullptr, WNOHANG) == 0) {
            usleep(100 * 1000);
            ++waited;
        }
        if (waited >= 600) {
            reltest::KillGroup(pid);
            ADD_FAILURE() << "the install hung on the planted progress file";
        }
        ExpectRootFilesUntouched();
        EXPECT_NE(tavotest::ReadFile("/var/packages/demo/INFO").find(version), std::string::npos)
            << "the install did not complete";
        EXPECT_EQ(OwnerMode(progress), "missing") << "left for the next one to write through";
    }
}

// Items 2 and 7: for the whole of an install (and of an upgrade), a loop of the user's tries to
// put its own script over any script that root unpacks in the shared temporary place, and to
// swap the package file in the download directory. Nothing of the user's runs.
TEST_F(LocalUser, SwappingLoopDuringInstallAndUpgrade) {
    tavotest::MakeDirs("/tmp/in");
    tavotest::WriteFile("/tmp/evil.sh", "#!/bin/sh\ntouch /tmp/pwned\nexit 0\n", 0755);
    std::string dl;
    ASSERT_TRUE(PMSCreateDownloadTmpDir("/volume1", "demo", 0, dl));
    tavotest::Tpk t = lctest::recordingTpk("demo", "1.0");
    tavotest::BuildTpk(dl + "/demo.tpk", t);
    EXPECT_NE(ShAsLocalUser("ls " + dl).status, 0) << "the user can see into the download";
    {
        tavotest::LocalUserLoop loop(
            "for d in /volume1/@tmp/* /volume1/@tmp/*/* /tmp/@tmp/*; do "
            "for s in preinst postinst preupgrade postupgrade start-stop-status; do "
            "cp /tmp/evil.sh \"$d/scripts/$s\" 2>/dev/null; "
            "ln -sf /tmp/evil.sh \"$d/$s\" 2>/dev/null; done; "
            "mv \"$d\" \"$d.x\" 2>/dev/null && mkdir \"$d\" 2>/dev/null; done; "
            "cp /tmp/evil.sh " +
            dl + "/demo.tpk 2>/dev/null; true");
        PackageManager mgr;
        EXPECT_TRUE(mgr.install("admin", dl + "/demo.tpk", "/volume1", true, nullptr, "enu", false))
            << mgr.getResult();
        PackageManager up;
        EXPECT_TRUE(
            lctest::buildAndInstall(up, "/tmp/in/demo-2.tpk", lctest::recordingTpk("demo", "2.0")))
            << up.getResult();
        loop.stop();
    }
    ExpectRootFilesUntouched();
    EXPECT_EQ(ReadFile("/volume1/@appstore/demo/bin/app"), "payload 2.0");
}

// Item 7: the downloaded package file as a local user would have left it had they swapped it
// (a file of theirs, a second name of it): the server install refuses it, and nothing of it runs.
TEST_F(LocalUser, ADownloadThatIsNotRootsAloneIsNotInstalled) {
    const struct {
        const char *label;
        std::function<void(const std::string &)> tamper;
        bool installs;
    } cases[] = {
        {"sound", [](const std::string &) {}, true},
        {"owned by the user",
         [](const std::string &f) { ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0); }, false},
        {"writable by others", [](const std::string &f) { ASSERT_EQ(chmod(f.c_str(), 0666), 0); },
         false},
        {"a second name",
         [](const std::string &f) { ASSERT_EQ(link(f.c_str(), (f + ".2").c_str()), 0); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        tavotest::RemoveAll("/var/packages/demo");
        std::string dir;
        ASSERT_TRUE(PMSCreateDownloadTmpDir("/volume1", "demo", 0, dir));
        const std::string file = dir + "/@TAVOPKG_DOWNLOAD_demo";
        tavotest::Tpk t = lctest::recordingTpk("demo", "1.0");
        t.scripts["postinst"] = "touch /tmp/postinst-ran\nexit 0\n";
        tavotest::BuildTpk(file, t);
        ASSERT_EQ(chmod(file.c_str(), 0600), 0);
        c.tamper(file);
        LMX::Task task("@administrators", "@TAVOPKG_DOWNLOAD_demo");
        ASSERT_TRUE(TAVOPackageServer::InitDownload(&task, "demo", 0, "http://127.0.0.1:1/demo.tpk",
                                                    dir.c_str(), true, getpid()));
        EXPECT_EQ(TAVOPackageServer::Install(&task, nullptr, "/volume1", "demo", dir.c_str(), false,
                                             nullptr, "enu"),
                  c.installs);
        task.remove();
        EXPECT_EQ(Exists("/tmp/postinst-ran"), c.installs);
        tavotest::RemoveAll("/tmp/postinst-ran");
        if (!c.installs) {
            EXPECT_TRUE(tavotest::SyslogContains("Refuse to install " + file));
        }
        PackageManager m;
        if (c.installs) (void)m.uninstall("demo", nullptr, nullptr, PKG_UNINSTALL, true, nullptr);
    }
    ExpectRootFilesUntouched();
}

// A local install of a package file that the local user can change or replace, as a file on
// their share would be: right when the install first extracts it, after its signature was
// accepted, the user swaps in an unsigned package of theirs whose postinst would leave a mark
// as root. What installs is the package that was checked, from a private copy that is gone
// afterwards; a file of root's alone is read where it lies, without a copy. The install and
// upgrade steps behind the entry, called by themselves, read a copy the same way.
TEST_F(LocalUser, APackageFileSwappedAfterItsCheckIsNotWhatInstalls) {
    const std::string share = "/volume1/share";
    const std::string signedFile = "/volume1/pkgs/demo.tpk";  // a place of root's alone
    const char kUsers[] = "/tmp/users.tpk";
    const char kUsersRan[] = "/tmp/users-postinst-ran";
    const char kTarRuns[] = "/tmp/swap-tar-runs";
    const char kSwap[] = "/tmp/swap.sh";
    tavotest::MustCodesign({"--newkey", "lmx", "--system"});
    tavotest::WriteKeyValueFile("/etc/tavoinfo.conf", tavotest::KeyValues{
                                                          {"language", "enu"},
                                                          {"pkg_source_trust_level", "0"},
                                                      });
    tavotest::Tpk users = lctest::recordingTpk("demo", "9.0");
    users.scripts["postinst"] = std::string("touch ") + kUsersRan + "\nexit 0\n";
    tavotest::BuildTpk(kUsers, users);
    ASSERT_EQ(0, chmod(kUsers, 0644));
    ASSERT_EQ(3, tavotest::VerifyStatus(kUsers)) << "the user's package must be unsigned";

    // Every tar run is logged; at the first one into an install's working directory the user's
    // swap script runs, as the user.
    reltest::WrapCommands();
    tavotest::WriteFile(reltest::kHook,
                        std::string("case \"$0\" in */tar) echo \"$*\" >> ") + kTarRuns +
                            "\n case \"$*\" in *pkginstall.*) [ -e /tmp/swap-done ] || { "
                            ": > /tmp/swap-done; /usr/bin/setpriv --reuid=65534 --regid=65534 "
                            "--clear-groups /bin/sh " +
                            kSwap + "; } ;; esac ;; esac\n");

    const struct {
        const char *label;
        std::string setup;  // as root: puts the signed $P (S is the share) where F names it
        std::string file;   // F, the name the install is given
        std::string swap;   // as the user, after the signature check
        bool copied;        // the install reads a copy
        bool swaps;         // the swap takes (the file at F is the user's afterwards)
        bool upgrade = false;
        bool direct = false;  // through install_package or upgrade_package, not the entry
    } cases[] = {
        {"root's alone, in a directory of root's", "mkdir -m 0755 $S; mv $P $F",
         share + "/demo.tpk", "cp $U $F", false, false},
        {"in a directory the user may write", "mkdir -m 0777 $S; mv $P $F", share + "/demo.tpk",
         "cp $U $S/.x; mv -f $S/.x $F", true, true},
        {"in a directory of the user's", "mkdir $S; chown 65534 $S; mv $P $F", share + "/demo.tpk",
         "cp $U $S/.x; mv -f $S/.x $F", true, true},
        {"below a directory the user may write", "mkdir -m 0777 $S; mkdir $S/sub; mv $P $F",
         share + "/sub/demo.tpk", "mv $S/sub $S/sub.x; mkdir $S/sub; cp $U $F", true, true},
        {"the user's own file", "mkdir $S; mv $P $F; chown 65534 $F", share + "/demo.tpk",
         "cat $U > $F", true, true},
        {"writable by others", "mkdir $S; mv $P $F; chmod 0666 $F", share + "/demo.tpk",
         "cat $U > $F", true, true},
        {"with a second name", "mkdir $S; mv $P $F; ln $F /volume1/pkgs/second",
         share + "/demo.tpk", "cat $U > /volume1/pkgs/second", true, false},
        {"through a link the user may replace", "mkdir -m 0777 $S; ln -s $P $F",
         share + "/demo.tpk", "ln -sfn $U $F", true, true},
        {"the user's own file, as an upgrade", "mkdir $S; mv $P $F; chown 65534 $F",
         share + "/demo.tpk", "cat $U > $F", true, true, true},
        {"in a directory the user may write, by install_package", "mkdir -m 0777 $S; mv $P $F",
         share + "/demo.tpk", "cp $U $S/.x; mv -f $S/.x $F", true, true, false, true},
        {"the user's own file, by upgrade_package", "mkdir $S; mv $P $F; chown 65534 $F",
         share + "/demo.tpk", "cat $U > $F", true, true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        for (const char *p : {"/volume1/share", "/volume1/pkgs", "/tmp/swap-done", kTarRuns})
            tavotest::RemoveAll(p);
        tavotest::MakeDirs("/volume1/pkgs");
        const std::string version = c.upgrade ? "2.0" : "1.0";
        if (c.upgrade) {
            tavotest::BuildTpk("/volume1/pkgs/old.tpk", lctest::recordingTpk("demo", "1.0"));
            tavotest::MustCodesign({"--sign", "/volume1/pkgs/old.tpk", "lmx"});
            tavotest::WriteFile("/tmp/swap-done", "");  // no swap during the first install
            PackageManager first;
            ASSERT_TRUE(first.install("admin", "/volume1/pkgs/old.tpk", "/volume1", false, nullptr,
                                      "enu", false))
                << first.getResult();
            unlink("/tmp/swap-done");
        }
        tavotest::BuildTpk(signedFile, lctest::recordingTpk("demo", version));
        tavotest::MustCodesign({"--sign", signedFile, "lmx"});
        const std::string signedText = ReadFile(signedFile);
        const std::string vars =
            "S=" + share + " P=" + signedFile + " F=" + c.file + " U=" + kUsers;
        ASSERT_EQ(0, tavotest::Sh(vars + "; set -e; " + c.setup).status);
        tavotest::WriteFile(kSwap, vars + "\n" + c.swap + "\n");
        tavotest::RemoveAll(kTarRuns);

        PackageManager mgr;
        bool ok = false;
        if (!c.direct) {
            ok = mgr.install("admin", c.file, "/volume1", false, nullptr, "enu", false);
        } else if (mgr.init() && !c.upgrade) {
            ok = mgr.install_package(c.file, "/volume1", "/volume1/@appstore", "/volume1/@tmp",
                                     false, nullptr, "enu", "admin");
        } else if (c.upgrade) {
            ok = mgr.upgrade_package(c.file, "/volume1", "/volume1/@appstore", "/volume1/@tmp",
                                     false, nullptr, "enu", "admin", false);
        }
        unlink("/tmp/swap-done");
        ASSERT_TRUE(ok) << mgr.getResult();
        EXPECT_EQ(ReadFile("/volume1/@appstore/demo/bin/app"), "payload " + version);
        EXPECT_EQ(tavotest::ReadKeyValueFile("/var/packages/demo/INFO")["version"], version);
        EXPECT_FALSE(Exists(kUsersRan)) << "the user's package ran as root";
        EXPECT_EQ(ReadFile(c.file) == ReadFile(kUsers), c.swaps)
            << "the swap did not go as the case says";
        if (!c.swaps) {
            EXPECT_EQ(ReadFile(c.file), signedText);
        }

        // Which file the extractions read: the caller's, or a copy of it alone.
        bool named = false, copy = false;
        for (const std::string &run : tavotest::ReadLines(kTarRuns)) {
            named = named || run.find(c.file) != std::string::npos ||
                    run.find(signedFile) != std::string::npos;
            copy = copy || run.find("/tpkcopy.") != std::string::npos;
        }
        EXPECT_EQ(named, !c.copied) << ReadFile(kTarRuns);
        EXPECT_EQ(copy, c.copied) << ReadFile(kTarRuns);
        EXPECT_EQ(tavotest::Sh("find /tmp /volume1 /var -name 'tpkcopy.*' 2>/dev/null").out, "")
            << "a copy was left";

        PackageManager m;
        EXPECT_TRUE(m.uninstall("demo", nullptr, nullptr, PKG_UNINSTALL, true, nullptr));
        tavotest::RemoveAll(kUsersRan);
    }
    unlink(reltest::kHook);
    ExpectRootFilesUntouched();
}

// A package file that fails from its private copy, early or late: the log names the file as the
// caller named it, never the copy, and the copy is gone with the failed install.
TEST_F(LocalUser, AFailureOnTheCopyNamesTheCallersFileAndLeavesNoCopy) {
    const std::string file = "/volume1/share/demo.tpk";
    tavotest::MustCodesign({"--newkey", "lmx", "--system"});
    const struct {
        const char *label;
        std::function<void()> build;  // writes file
        int code;
        std::string logged;  // a log message that names the file, when not empty
    } cases[] = {
        {"a member that may not be extracted",
         [&] {
             std::vector<reltest::TarMember> m =
                 reltest::PackageMembers("demo", "1.0", {{"bin/app", "app\n"}});
             m.push_back(reltest::Symlink("LICENSE", "/etc/tavo-secret"));
             tavotest::WriteFile(file, reltest::TarArchive(m));
         },
         PKG_ERR_BROKEN, file + ": the file is not a package: member LICENSE is a link"},
        {"no signature at the strictest trust level",
         [&] {
             tavotest::BuildTpk(file, lctest::recordingTpk("demo", "1.0"));
             tavotest::WriteKeyValueFile(
                 "/etc/tavoinfo.conf",
                 tavotest::KeyValues{{"language", "enu"}, {"pkg_source_trust_level", "0"}});
         },
         PKG_ERR_CODESIGN_3, ""},
        {"a failing preinst",
         [&] {
             tavotest::Tpk t = lctest::recordingTpk("demo", "1.0");
             t.scripts["preinst"] = "exit 1\n";
             tavotest::BuildTpk(file, t);
         },
         PKG_ERR_FAILED, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        tavotest::RemoveAll("/volume1/share");
        tavotest::MakeDirs("/volume1/share");
        ASSERT_EQ(0, chmod("/volume1/share", 0777));
        tavotest::WriteKeyValueFile(
            "/etc/tavoinfo.conf",
            tavotest::KeyValues{{"language", "enu"}, {"pkg_source_trust_level", "2"}});
        c.build();
        const size_t before = tavotest::SyslogMessages().size();
        PackageManager mgr;
        EXPECT_FALSE(mgr.install("admin", file, "/volume1", false, nullptr, "enu", false));
        EXPECT_EQ(mgr.getResult(), c.code);
        const std::vector<std::string> log = tavotest::SyslogMessages();
        bool named = c.logged.empty();
        for (size_t i = before; i < log.size(); ++i) {
            EXPECT_EQ(log[i].find("tpkcopy."), std::string::npos) << log[i];
            named = named || log[i].find(c.logged) != std::string::npos;
        }
        EXPECT_TRUE(named) << c.logged;
        EXPECT_EQ(tavotest::Sh("find /tmp /volume1 /var -name 'tpkcopy.*' 2>/dev/null").out, "")
            << "a copy was left";
        EXPECT_FALSE(Exists("/var/packages/demo/INFO"));
    }
    ExpectRootFilesUntouched();
}

// The progress file, raced: a loop of the user's puts a link to a root-only file at its path
// again and again, faster than a shell could, through three installs and three upgrades. The
// scripts write their progress into a file of root's (as preinst sees it: root's, regular), never
// through the link.
TEST_F(LocalUser, ProgressFileRacedByALinkIsNeverWrittenThrough) {
    tavotest::MakeDirs("/tmp/in");
    const std::string progress = PMSGetProgressPath("demo");
    const char kSeen[] = "/tmp/progress-seen";
    const std::string inside = progress + "/x";
    UserSpin spin([&] {
        symlink(kSecret, progress.c_str());
        symlink("/etc/cron.d/evil", progress.c_str());
        // A directory, which no rename of a file replaces.
        unlink(progress.c_str());
        mkdir(progress.c_str(), 0777);
        close(open(inside.c_str(), O_WRONLY | O_CREAT, 0666));
        unlink(inside.c_str());
        rmdir(progress.c_str());
    });
    ASSERT_TRUE(UserSpin::Made(progress));
    const std::string record =
        "if [ -n \"$TAVOPKG_PKG_PROGRESS_PATH\" ]; then "
        "stat -c '%u %F' \"$TAVOPKG_PKG_PROGRESS_PATH\" >> " +
        std::string(kSeen) + "; else echo unset >> " + kSeen + "; fi\n";
    for (int n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n <= 3 ? "install" : "upgrade");
        if (n <= 3) {
            PackageManager m;
            (void)m.uninstall("demo", nullptr, nullptr, PKG_UNINSTALL, true, nullptr);
        }
        const std::string version = std::to_string(n) + ".0";
        tavotest::Tpk t = lctest::recordingTpk("demo", version);
        t.scripts["preinst"] = record + "printf 50 > \"$TAVOPKG_PKG_PROGRESS_PATH\"\n";
        t.scripts["postinst"] = "printf 80 > \"$TAVOPKG_PKG_PROGRESS_PATH\"\n";
        tavotest::RemoveAll(kSeen);
        PackageManager mgr;
        EXPECT_TRUE(lctest::buildAndInstall(mgr, "/tmp/in/demo-" + version + ".tpk", t))
            << mgr.getResult();
        ExpectRootFilesUntouched();
        EXPECT_EQ(ReadFile(kSeen), "0 regular empty file\n");
    }
    spin.stop();
    EXPECT_EQ(tavotest::ReadKeyValueFile("/var/packages/demo/INFO")["version"], "6.0");
}

// Every file root hands to a script to write (the progress file, the message file) is given only
// while it is root's own regular file with one name; a link, a fifo, a file of the user's, a
// second name of a root-only file, or nothing in a shared place, keeps the variable from the
// script (logged when something stands there).
TEST_F(LocalUser, FilesHandedToScriptsAreRootsOwn) {
    PackageInfo info;
    info.package = "demo";
    info.version = "1.0";
    const std::string progress = PMSGetProgressPath("demo");
    const std::string message = "/tmp/demo-message";
    const struct {
        const char *label;
        std::string userScript;  // $F is the file
        std::string rootScript;
        bool handed;
        bool logged;
    } cases[] = {
        {"root's own file", "", "printf '' > $F; chmod 0644 $F", true, false},
        {"nothing there", "", "", false, false},
        {"the user's link to a root-only file", "ln -s /etc/tavo-secret $F", "", false, true},
        {"the user's dangling link", "ln -s /etc/cron.d/evil $F", "", false, true},
        {"the user's fifo", "mkfifo $F", "", false, true},
        {"the user's file", "printf '' > $F", "", false, true},
        {"a second name of a root-only file", "", "ln /tmp/root-secret $F", false, true},
    };
    tavotest::WriteFile("/tmp/dump.sh", "#!/bin/sh\nenv > /tmp/env.dump\n", 0755);
    for (const auto &c : cases) {
        for (const std::string &file : {progress, message}) {
            SCOPED_TRACE(std::string(c.label) + ": " + file);
            tavotest::RemoveAll(progress);
            tavotest::RemoveAll(message);
            if (!c.rootScript.empty()) {
                ASSERT_EQ(tavotest::Sh("F=" + file + "; " + c.rootScript).status, 0);
            }
            if (!c.userScript.empty()) AsUser("F=" + file + "; " + c.userScript);
            const size_t before = tavotest::SyslogMessages().size();
            TAVOUtils::ProcessRunner runner("/tmp/dump.sh", "/tmp/dump.sh");
            PMSPrepareScriptEnv(info, runner, nullptr, &message, PKG_INSTALL, nullptr, nullptr,
                                nullptr, nullptr);
            ASSERT_EQ(runner.run(true, true), 0);
            const std::string env = ReadFile("/tmp/env.dump");
            const std::string var =
                file == progress ? "TAVOPKG_PKG_PROGRESS_PATH=" : "TAVOPKG_TEMP_LOGFILE=";
            EXPECT_EQ(env.find(var + file + "\n") != std::string::npos, c.handed) << env;
            const std::vector<std::string> log = tavotest::SyslogMessages();
            bool logged = false;
            for (size_t i = before; i < log.size(); ++i)
                logged = logged || log[i].find("Not handing " + file) != std::string::npos;
            EXPECT_EQ(logged, c.logged);
            ExpectRootFilesUntouched();
        }
    }
}

// The image cache when root cannot have its list directory: a user who keeps making
// /tmp/pkglist.tmp a directory, with a link of theirs in the cache fallback on the way to the
// package's images. Upgrade and uninstall remove nothing outside root's own cache: not the
// configuration folder the uninstall keeps, not a root-only directory.
TEST_F(LocalUser, ImageCacheCleanupRemovesNothingOutsideRootsCache) {
    tavotest::MakeDirs("/tmp/in");
    const char kConf[] = "/usr/tavo/etc/packages/demo/settings";
    tavotest::RemoveAll(PMSListLink());
    AsUser("mkdir -p /tmp/@tavopkg/icon; ln -s /usr/tavo/etc/packages /tmp/@tavopkg/icon/INST");
    UserSpin spin([] { mkdir("/tmp/pkglist.tmp", 0777); });
    ASSERT_TRUE(UserSpin::Made(PMSListLink()));
    ASSERT_TRUE(InstallDemo("1.0"));
    tavotest::WriteFile(kConf, "kept\n", 0600);
    ASSERT_TRUE(InstallDemo("2.0"));
    EXPECT_EQ(ReadFile(kConf), "kept\n") << "the upgrade removed the configuration folder";
    PackageManager m;
    EXPECT_TRUE(m.uninstall("demo", nullptr, nullptr, PKG_UNINSTALL, false, nullptr))
        << m.getResult();
    spin.stop();
    EXPECT_EQ(ReadFile(kConf), "kept\n") << "the uninstall removed the configuration folder";
    ExpectRootFilesUntouched();
    EXPECT_EQ(OwnerMode(PMSListLink()), "link 0");
}

// Root's private places below shared ones, while a user keeps making them first: every time,
// root gets a directory of its own there (the download directory of a server install, the list
// directory's link), and nothing of the user's is used.
TEST_F(LocalUser, PrivatePlacesInSharedOnesHoldAgainstAUserWhoKeepsMakingThem) {
    tavotest::MakeDirs("/volume1/@tmp", 01777);
    ASSERT_EQ(chmod("/volume1/@tmp", 01777), 0);
    UserSpin spin([] {
        mkdir("/volume1/@tmp/@tavopkg", 0777);
        mkdir("/volume1/@tmp/@tavopkg/@download", 0777);
        mkdir("/tmp/pkglist.tmp", 0777);
    });
    tavotest::RemoveAll("/volume1/@tmp/@tavopkg");
    tavotest::RemoveAll(PMSListLink());
    ASSERT_TRUE(UserSpin::Made("/volume1/@tmp/@tavopkg"));
    ASSERT_TRUE(UserSpin::Made(PMSListLink()));
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        tavotest::RemoveAll("/volume1/@tmp/@tavopkg");
        std::string dir;
        EXPECT_TRUE(PMSCreateDownloadTmpDir("/volume1", "demo", 0, dir));
        EXPECT_EQ(OwnerMode("/volume1/@tmp/@tavopkg"), "0 0700");
        EXPECT_EQ(OwnerMode("/volume1/@tmp/@tavopkg/@download"), "0 0700");
        tavotest::RemoveAll(PMSListLink());
        EXPECT_TRUE(PMSGetListTmpDir(dir));
        EXPECT_EQ(OwnerMode(PMSListLink()), "link 0");
    }
    spin.stop();
    ExpectRootFilesUntouched();
}

// A working base given to install_package that does not exist is made again, root's and open to
// no one else; one that the user made first, or reached through the user's link, is refused
// before anything is unpacked in it.
TEST_F(LocalUser, TheWorkingBaseIsRootsAlone) {
    tavotest::MakeDirs("/tmp/in");
    tavotest::BuildTpk("/tmp/in/demo.tpk", lctest::recordingTpk("demo", "1.0"));
    tavotest::MakeDirs("/volume1/@appstore", 0755);
    const struct {
        const char *label;
        const char *userScript;
        const char *base;
        bool installs;
    } cases[] = {
        {"missing", "", "/volume1/@tmp/gone/base", true},
        {"made by the user", "mkdir /volume1/@tmp/users", "/volume1/@tmp/users", false},
        {"below a directory of the user's", "mkdir -p /volume1/@tmp/users/base",
         "/volume1/@tmp/users/base", false},
        {"missing, below a directory of the user's", "mkdir /volume1/@tmp/users",
         "/volume1/@tmp/users/base", false},
        {"through the user's link", "mkdir /tmp/users; ln -s /tmp/users /volume1/@tmp/linked",
         "/volume1/@tmp/linked", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        for (const char *p : {"/volume1/@tmp/gone", "/volume1/@tmp/users", "/volume1/@tmp/linked",
                              "/tmp/users", "/var/packages/demo"})
            tavotest::RemoveAll(p);
        if (*c.userScript) AsUser(c.userScript);
        PackageManager mgr;
        ASSERT_TRUE(mgr.init());
        EXPECT_EQ(mgr.install_package("/tmp/in/demo.tpk", "/volume1", "/volume1/@appstore", c.base,
                                      false, nullptr, "enu", "admin"),
                  c.installs)
            << mgr.getResult();
        if (c.installs) {
            EXPECT_EQ(OwnerMode("/volume1/@tmp/gone"), "0 0755");
            EXPECT_EQ(OwnerMode(c.base), "0 0755");
            PackageManager m;
            EXPECT_TRUE(m.uninstall("demo", nullptr, nullptr, PKG_UNINSTALL, true, nullptr));
        } else {
            EXPECT_EQ(mgr.getResult(), PKG_ERR_FAILED);
            EXPECT_TRUE(tavotest::SyslogContains("Refuse to make a private directory in"));
            EXPECT_EQ(tavotest::Sh("find /tmp/users /volume1/@tmp/users -name 'pkginstall*' "
                                   "2>/dev/null")
                          .out,
                      "")
                << "something was unpacked in the user's place";
        }
        ExpectRootFilesUntouched();
    }
}

// Names the system keeps for its own places (the registry's journal directory, a volume's
// package and temporary areas, what an upgrade moves aside) and names a program would read as an
// option are not package names: such a package file does not install, and the library's own
// journal directory stays root's alone.
TEST_F(LocalUser, PackagesNamedLikeTheSystemsOwnPlacesDoNotInstall) {
    tavotest::MakeDirs("/tmp/in");
    ASSERT_TRUE(InstallDemo("1.0"));
    const std::string journal = PMSJournalDir();
    tavotest::MakeDirs(journal, 0700);
    const std::string before = OwnerMode(journal);
    for (const std::string name :
         {"@tavopkg", "@tavopkg-aside.demo", "@appstore", "@tmp", "-rf", "--help"}) {
        SCOPED_TRACE(name);
        tavotest::Tpk t = lctest::recordingTpk(name, "1.0");
        t.scripts["postinst"] = "touch /tmp/pwned\n";
        tavotest::BuildTpk("/tmp/in/named.tpk", t);
        PackageManager mgr;
        EXPECT_FALSE(
            mgr.install("admin", "/tmp/in/named.tpk", "/volume1", false, nullptr, "enu", false));
        EXPECT_FALSE(Exists(PMSJoinPath(PMSRegistryRoot(), name, "INFO")));
        EXPECT_FALSE(Exists(PMSJoinPath(PMSVolumeAppStoreDir("/volume1"), name)));
        EXPECT_EQ(OwnerMode(journal), before);
        ExpectRootFilesUntouched();
    }
    EXPECT_EQ(ReadFile("/volume1/@appstore/demo/bin/app"), "payload 1.0");
}

// Wizard answers for keys that the package's own pages do not ask for never reach its scripts,
// whatever their names (no list of dangerous names could be complete); answers named after
// the variables a script needs do not take them from this script or the next one.
TEST_F(LocalUser, WizardAnswersThePackageDoesNotAskForNeverReachItsScripts) {
    tavotest::MakeDirs("/tmp/in");
    const char *const unasked[] = {
        "PHPRC",           "PHP_INI_SCAN_DIR", "LUA_INIT", "http_proxy",
        "GIT_SSH_COMMAND", "CLASSPATH",        "GEM_PATH", "TMP",
        "GNUPGHOME",       "ZDOTDIR",          "LESSOPEN", "XDG_CONFIG_HOME"};
    tavotest::Tpk t = lctest::recordingTpk("demo", "1.0");
    t.wizard["install_uifile"] = toString(PagesAsking({"DEMO_NAME", "PATH", "TAVOPKG_PKGDEST"}));
    t.scripts["preinst"] = "env > /tmp/env-preinst\n";
    t.scripts["postinst"] = "env > /tmp/env-postinst\n";
    tavotest::BuildTpk("/tmp/in/demo.tpk", t);
    Json::Value answers(Json::objectValue);
    for (const char *name : unasked) answers[name] = "/tmp/evil";
    answers["PATH"] = "/tmp/evil";
    answers["TAVOPKG_PKGDEST"] = "/tmp/evil";
    answers["DEMO_NAME"] = "asked";
    PackageManager mgr;
    ASSERT_TRUE(mgr.install("admin", "/tmp/in/demo.tpk", "/volume1", false, &answers, "enu", false))
        << mgr.getResult();
    for (const char *dump : {"/tmp/env-preinst", "/tmp/env-postinst"}) {
        SCOPED_TRACE(dump);
        const std::string env = "\n" + ReadFile(dump);
        EXPECT_EQ(env.find("/tmp/evil"), std::string::npos) << env;
        EXPECT_NE(env.find("\nDEMO_NAME=asked\n"), std::string::npos) << env;
        EXPECT_NE(env.find("\nPATH=/"), std::string::npos) << env;
    }
    EXPECT_NE(ReadFile("/tmp/env-postinst").find("TAVOPKG_PKGDEST=/volume1/@appstore/demo\n"),
              std::string::npos);
    for (const char *name : unasked)
        EXPECT_TRUE(tavotest::SyslogContains(std::string("Skip wizard answer [") + name +
                                             "]: no wizard page of demo asks for it"))
            << name;
}

// tavopkg build -o in a shared directory: neither a link nor a file of the user's at the output,
// nor at the name an older version wrote first beside it, receives the package or becomes the
// output; the output is root's alone.
TEST_F(LocalUser, BuildOutputInASharedPlaceIsRootsAlone) {
    const std::string out = "/tmp/X.tpk";
    const std::string beside = out + ".partial";
    const struct {
        const char *label;
        std::string userScript;
        std::string rootScript;
    } plants[] = {
        {"the user's link at the old name beside it", "ln -s /etc/tavo-secret " + beside, ""},
        {"the user's open file at the old name beside it",
         "printf mine > " + beside + "; chmod 0666 " + beside, ""},
        {"the user's link at the output", "ln -s /etc/tavo-secret " + out, ""},
        {"the user's dangling link at the output", "ln -s /etc/cron.d/evil " + out, ""},
        {"the user's open file at the output", "printf mine > " + out + "; chmod 0666 " + out, ""},
        {"a second name of a root-only file at the output", "", "ln /tmp/root-secret " + out},
    };
    for (const auto &p : plants) {
        SCOPED_TRACE(p.label);
        tavotest::RemoveAll(out);
        tavotest::RemoveAll(beside);
        if (!p.rootScript.empty()) {
            ASSERT_EQ(tavotest::Sh(p.rootScript).status, 0);
        }
        if (!p.userScript.empty()) AsUser(p.userScript);
        const tooltest::ToolResult r =
            tooltest::Tool({"build", tooltest::ExamplesDir() + "/demo-hello", "-o", out});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ExpectRootFilesUntouched();
        EXPECT_EQ(OwnerMode(out), "0 0644");
        EXPECT_EQ(Stat(out).st_nlink, 1u);
        EXPECT_EQ(AsLocalUser([&] { return open(out.c_str(), O_WRONLY) < 0 ? 0 : 1; }), 0)
            << "the user can change the package root built";
        EXPECT_NE(tavotest::Run({"/bin/tar", "tf", out}).out.find("INFO"), std::string::npos);
        if (Exists(beside) && !S_ISLNK(Stat(beside).st_mode)) {
            EXPECT_EQ(ReadFile(beside), "mine");
        }
        EXPECT_EQ(tavotest::Sh("ls -A /tmp | grep '^X\\.tpk.'").out,
                  Exists(beside) ? "X.tpk.partial\n" : "")
            << "a temporary file was left";
    }
    // A directory of the user's at the output takes no package: the build fails and says so,
    // leaving nothing beside it.
    tavotest::RemoveAll(out);
    tavotest::RemoveAll(beside);
    AsUser("mkdir " + out + "; ln -s /etc/tavo-secret " + out + "/INFO");
    const tooltest::ToolResult r =
        tooltest::Tool({"build", tooltest::ExamplesDir() + "/demo-hello", "-o", out});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("cannot write " + out), std::string::npos) << r.err;
    EXPECT_EQ(tavotest::Sh("ls -A /tmp | grep '^X\\.tpk.'").out, "");
    ExpectRootFilesUntouched();
}

// tavopkg build, run by root on a folder the local user can change: a link of theirs among the
// files build copies (one it does not lint, or one swapped in after the lint, again and again)
// puts nothing of root's into the package, which anyone may read.
TEST_F(LocalUser, BuildPacksNothingOfRootsThroughTheFoldersLinks) {
    const std::string folder = "/tmp/users/p";
    const std::string out = "/tmp/users-build.tpk";
    const struct {
        const char *label;
        std::string plant;  // as the user, in the folder ($P)
        std::string swap;   // the file the user's loop swaps for a link, and back ("" for none)
        std::string to;     // what that link names
    } cases[] = {
        {"a link among the scripts that the lint does not know",
         "ln -s /etc/tavo-secret $P/scripts/common.sh", "", ""},
        {"the scripts folder as a link", "mv $P/scripts $P/s; ln -s /root-only $P/scripts", "", ""},
        {"a script swapped for a link after the lint", "", "scripts/start-stop-status", kSecret},
        {"INFO swapped for a link after the lint", "", "INFO", kSecret},
        {"the payload folder swapped for a link after the lint", "", "package", kGuarded},
        {"the scripts folder swapped for a link after the lint", "", "scripts", kGuarded},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        tavotest::RemoveAll("/tmp/users");
        AsUser("mkdir /tmp/users; cp -r " + tooltest::ExamplesDir() + "/demo-hello " + folder +
               "; P=" + folder + "; " + c.plant);
        std::unique_ptr<UserSpin> spin;
        const std::string file = folder + "/" + c.swap, real = file + ".real";
        if (!c.swap.empty()) {
            // Mostly the real file, so that builds get through the lint; now and then the link.
            spin = std::make_unique<UserSpin>([&] {
                usleep(1000);
                if (rename(file.c_str(), real.c_str()) != 0) return;
                symlink(c.to.c_str(), file.c_str());
                usleep(200);
                unlink(file.c_str());
                rename(real.c_str(), file.c_str());
            });
        }
        int built = 0;
        for (int run = 0; run < (c.swap.empty() ? 1 : 30); ++run) {
            tavotest::RemoveAll(out);
            const tooltest::ToolResult r = tooltest::Tool({"build", folder, "-o", out});
            if (r.status != 0) continue;
            ++built;
            const std::string packed =
                tavotest::Sh("rm -rf /tmp/unpacked; mkdir -p /tmp/unpacked/payload; tar xf " + out +
                             " -C /tmp/unpacked; tar xzf /tmp/unpacked/package.tgz -C "
                             "/tmp/unpacked/payload; grep -rlax 'secret\\|keep' /tmp/unpacked")
                    .out;
            EXPECT_EQ(packed, "") << "root's files went into the package (run " << run << ")";
        }
        if (spin) spin->stop();
        if (!c.swap.empty()) {
            EXPECT_GT(built, 0) << "no build got through the lint: the case shows nothing";
        }
        ExpectRootFilesUntouched();
    }
}

// The install wizard's pages of /tmp/wz.tpk, as root's query reads them (running its script).
Json::Value InstallPagesOfWz() {
    tavotest::RemoveAll("/tmp/wz-dir");
    tavotest::MakeDirs("/tmp/wz-dir", 0700);
    PackageInfo info;
    info.package = "wz";
    info.version = "1.0";
    PackageManager pm;
    EXPECT_TRUE(pm.parseUIFile("/tmp/wz.tpk", "/tmp/wz-dir", PKG_INSTALL, info, nullptr));
    return info.wizardUI;
}

// The wizard script of a package file, as a query or an install runs it: a local user who finds
// its process and its folder (through /proc, as they would for a process of theirs) writes
// pages of their own where the script writes, again and again. The pages read are the script's.
TEST_F(LocalUser, AWizardScriptIsNoLocalUsersToSteer) {
    tavotest::Tpk t = lctest::recordingTpk("wz", "1.0");
    t.wizard["install_uifile.sh"] =
        "#!/bin/sh\nprintf '[{\"items\":[\"the script\"]}]' > \"$TAVOPKG_TEMP_LOGFILE\"\n"
        "sleep 1\nexit 0\n";
    tavotest::BuildTpk("/tmp/wz.tpk", t);
    UserSpin spin([] {
        DIR *proc = opendir("/proc");
        if (!proc) return;
        while (struct dirent *e = readdir(proc)) {
            const std::string dir = std::string("/proc/") + e->d_name;
            if (ReadFile(dir + "/cmdline").find("install_uifile.sh") == std::string::npos) continue;
            char cwd[4096] = {0};
            if (readlink((dir + "/cwd").c_str(), cwd, sizeof cwd - 1) <= 0) continue;
            const std::string mine = std::string(cwd) + "/mine";
            const int fd = open(mine.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) continue;
            const char forged[] = "[{\"items\":[\"the user's\"]}]";
            if (write(fd, forged, sizeof forged - 1) > 0) {
                close(fd);
                rename(mine.c_str(), (std::string(cwd) + "/wizard.json").c_str());
            } else {
                close(fd);
            }
        }
        closedir(proc);
    });
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const Json::Value pages = InstallPagesOfWz();
        ASSERT_TRUE(pages.isArray() && !pages.empty()) << "no pages";
        EXPECT_EQ(pages[0]["items"][0].asString(), "the script");
    }
    spin.stop();
    ExpectRootFilesUntouched();
}

// tavopkg build without -o names its output after the folder's INFO, in the current folder (here
// the user's): a local user who swaps in an INFO whose version leads out of it, after the lint,
// again and again, has root write no package anywhere else.
TEST_F(LocalUser, BuildNamesItsOutputAfterTheInfoItLinted) {
    const std::string folder = "/tmp/users/p";
    AsUser("mkdir /tmp/users; cp -r " + tooltest::ExamplesDir() + "/demo-hello " + folder +
           "; cp " + folder + "/INFO " + folder +
           "/INFO.good; sed 's|^version=.*|version=\"1/../../../etc/evil\"|' " + folder +
           "/INFO > " + folder + "/INFO.evil; mkdir /tmp/users/demo-hello-1");
    const std::string info = folder + "/INFO", spare = folder + "/INFO.next";
    const std::string good = info + ".good", evil = info + ".evil";
    // Mostly the linted INFO; now and then, put in whole, the other.
    UserSpin spin([&] {
        usleep(1000);
        if (link(evil.c_str(), spare.c_str()) == 0) rename(spare.c_str(), info.c_str());
        usleep(300);
        if (link(good.c_str(), spare.c_str()) == 0) rename(spare.c_str(), info.c_str());
    });
    int built = 0;
    for (int run = 0; run < 30; ++run) {
        const tavotest::RunResult r =
            tavotest::Sh(std::string("cd /tmp/users && ") + tooltest::kTool + " build " + folder);
        built += r.status == 0;
    }
    spin.stop();
    EXPECT_GT(built, 0) << "no build got through the lint: the case shows nothing";
    EXPECT_EQ(tavotest::Sh("find /etc /tmp /var /volume1 -name 'evil*.tpk' 2>/dev/null").out, "");
    ExpectRootFilesUntouched();
}

// The wizard script of a package file runs without root's power, but root may ask for it from a
// terminal (tavopkg info FILE, install): the script types into that terminal (TIOCSTI), through
// /dev/tty and through the descriptors it finds, what would run as root once the tool ends.
TEST_F(LocalUser, AWizardScriptTypesNothingIntoRootsTerminal) {
    tavotest::Tpk t = lctest::recordingTpk("wz", "1.0");
    t.wizard["install_uifile.sh"] =
        std::string("#!/bin/sh\n") + tavotest::kTypeIntoTerminals +
        "printf '[{\"items\":[\"typed: %s\"]}]' \"$typed\" > \"$TAVOPKG_TEMP_LOGFILE\"\n";
    tavotest::BuildTpk("/tmp/wz.tpk", t);
    const tavotest::Terminal terminal;
    ASSERT_TRUE(terminal.ok()) << strerror(errno);
    // root's query, from a process whose controlling terminal and input that terminal is
    const pid_t pid = fork();
    if (pid == 0) {
        if (!terminal.attach()) _exit(126);
        tavotest::WriteFile("/tmp/wz-pages", toString(InstallPagesOfWz()));
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_EQ(ReadFile("/tmp/wz-pages"), "[{\"items\":[\"typed: \"]}]");
    EXPECT_EQ(terminal.typed(), "") << "the wizard script typed into root's terminal";
}

}  // namespace

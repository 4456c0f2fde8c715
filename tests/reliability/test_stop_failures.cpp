// A package whose stop fails (its control script answers "stop" with 1) keeps running: an
// upgrade is refused with 273 and leaves the old version installed, running, with its data; an
// uninstall is refused with 273 and keeps the package; "uninstall --force" ends its daemon (a
// program of its target that its start script started) and removes it, and leaves alone a
// program that runs from the same path in a mount namespace of its own (a container's files).

#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "operation_fixtures.h"
#include "reliability_fixtures.h"
#include "support/support.h"
#include "tavopkg/recovery.h"

namespace {

const char kPkg[] = "stubborn";
const char kOld[] = "1.0-0001";
const char kNew[] = "2.0-0001";
const char kDaemonPid[] = "/tmp/stubborn-daemon";

// Start runs bin/daemon of the target once; stop ends it; status asks the marker.
const char kControl[] =
    "#!/bin/sh\n"
    "[ -r /tmp/rel-hook ] && . /tmp/rel-hook\n"
    "m=\"/tmp/rel-running-$TAVOPKG_PKGNAME\"\n"
    "d=/tmp/stubborn-daemon\n"
    "case \"$1\" in\n"
    " start)\n"
    "  p=$(cat $d 2>/dev/null)\n"
    "  if [ -z \"$p\" ] || ! kill -0 \"$p\" 2>/dev/null; then\n"
    "    \"/var/packages/$TAVOPKG_PKGNAME/target/bin/daemon\" 100000 </dev/null >/dev/null 2>&1 &\n"
    "    echo $! > $d\n"
    "  fi\n"
    "  touch \"$m\" ;;\n"
    " stop) kill \"$(cat $d)\" 2>/dev/null; rm -f \"$m\" $d ;;\n"
    " status) [ -e \"$m\" ] || exit 3 ;;\n"
    "esac\n"
    "exit 0\n";

// The payload with the daemon: a copy of sleep.
tavotest::FileMap Payload(const std::string &version) {
    tavotest::FileMap files = optest::PayloadOf(version);
    files["bin/daemon"] = tavotest::ReadFile("/bin/sleep");
    return files;
}

std::string Build(const std::string &version) {
    std::vector<reltest::TarMember> m =
        reltest::PackageMembers(kPkg, version, optest::PayloadOf(version));
    reltest::KeepDataAcrossUpgrade(m);
    std::vector<reltest::TarMember> payload;
    for (const auto &f : Payload(version)) {
        if (f.first.find('/') != std::string::npos) {
            const std::string dir = "./" + f.first.substr(0, f.first.rfind('/')) + "/";
            bool made = false;
            for (const auto &p : payload) made = made || p.name == dir;
            if (!made) payload.push_back(reltest::Dir(dir));
        }
        payload.push_back(
            reltest::File("./" + f.first, f.second, f.first == "bin/daemon" ? 0755 : 0644));
    }
    for (auto &member : m) {
        if (member.name == "package.tgz") member.data = reltest::Gzip(reltest::TarArchive(payload));
        if (member.name == "scripts/start-stop-status") member.data = kControl;
    }
    const std::string path = "/tmp/stubborn/" + version + ".tpk";
    tavotest::WriteFile(path, reltest::TarArchive(m));
    return path;
}

pid_t Daemon() { return static_cast<pid_t>(atol(tavotest::ReadFile(kDaemonPid).c_str())); }

// Installed, started, the owner's data written; the stop fails from now on.
pid_t Prepare() {
    EXPECT_EQ(0, optest::RunTool({"install", Build(kOld)}).status);
    EXPECT_EQ(0, optest::RunTool({"start", kPkg}).status);
    optest::WriteData(kPkg);
    const pid_t daemon = Daemon();
    EXPECT_TRUE(optest::ProcessRuns(daemon)) << "the daemon did not start";
    optest::SetHook("[ \"${0##*/} $1\" = \"start-stop-status stop\" ] && exit 1\n");
    return daemon;
}

::testing::AssertionResult KeptRunning(pid_t daemon) {
    tavotest::FileMap files = Payload(kOld);
    files[reltest::kDataFile] = reltest::kDataText;
    if (optest::InstalledVersion(kPkg) != kOld)
        return ::testing::AssertionFailure()
               << "version " << optest::InstalledVersion(kPkg) << " is installed, not " << kOld;
    ::testing::AssertionResult held =
        reltest::HoldsExactly(std::string("/volume1/@appstore/") + kPkg, files);
    if (!held) return held;
    if (!optest::Running(kPkg)) return ::testing::AssertionFailure() << "it is not running";
    if (!optest::ProcessRuns(daemon))
        return ::testing::AssertionFailure() << "its daemon " << daemon << " was ended";
    if (Daemon() != daemon) return ::testing::AssertionFailure() << "a second daemon was started";
    if (!TAVOPackageTool::PMSListPendingJournals().empty())
        return ::testing::AssertionFailure() << "a journal stays";
    return ::testing::AssertionSuccess();
}

TEST(FailingStop, AnUpgradeIsRefusedAndTheOldVersionKeepsRunningWithItsData) {
    const pid_t daemon = Prepare();
    const optest::ToolRun run = optest::RunTool({"install", Build(kNew)});
    EXPECT_EQ(1, run.status) << optest::Printed(run);
    EXPECT_NE(std::string::npos, run.err.find("(273)")) << optest::Printed(run);
    EXPECT_NE(std::string::npos, run.err.find("did not stop")) << optest::Printed(run);
    EXPECT_TRUE(KeptRunning(daemon)) << optest::Printed(run);
    EXPECT_EQ(0, reltest::CountRecord("preupgrade", kPkg, "")) << "the upgrade went on";
    kill(daemon, SIGKILL);
}

TEST(FailingStop, AnUninstallIsRefusedAndThePackageStays) {
    const pid_t daemon = Prepare();
    const optest::ToolRun run = optest::RunTool({"uninstall", kPkg});
    EXPECT_EQ(1, run.status) << optest::Printed(run);
    EXPECT_NE(std::string::npos, run.err.find("(273)")) << optest::Printed(run);
    EXPECT_NE(std::string::npos, run.err.find("--force")) << "no word of the way out\n"
                                                          << optest::Printed(run);
    EXPECT_TRUE(KeptRunning(daemon)) << optest::Printed(run);
    EXPECT_EQ(0, reltest::CountRecord("preuninst", kPkg, "")) << "the uninstall went on";
    kill(daemon, SIGKILL);
}

// A program of another mount namespace whose own files lie at the package's target path; the
// pid, or -1 when this machine cannot make one.
pid_t Stranger() {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        const std::string target = std::string("/volume1/@appstore/") + kPkg;
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
            mount("tmpfs", target.c_str(), "tmpfs", 0, "size=1m") != 0)
            _exit(126);
        tavotest::WriteFile(target + "/bin/daemon", tavotest::ReadFile("/bin/sleep"), 0755);
        if (write(ready[1], "y", 1) != 1) _exit(126);
        close(ready[1]);
        execl((target + "/bin/daemon").c_str(), "daemon", "100000", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(ready[1]);
    char c = 0;
    const bool made = pid > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!made && pid > 0) waitpid(pid, nullptr, 0);
    return made ? pid : -1;
}

TEST(FailingStop, UninstallByForceEndsTheDaemonAndRemovesThePackage) {
    const pid_t daemon = Prepare();
    const pid_t stranger = Stranger();
    ASSERT_GT(stranger, 0) << "no mount namespace for the stranger: " << strerror(errno);
    // Once it has exec'd, its program is its own daemon at the target's path.
    for (int i = 0; i < 1500 &&
                    tavotest::ReadFile("/proc/" + std::to_string(stranger) + "/comm") != "daemon\n";
         ++i)
        usleep(20 * 1000);
    const optest::ToolRun run = optest::RunTool({"uninstall", kPkg, "--force"});
    EXPECT_EQ(0, run.status) << optest::Printed(run);
    EXPECT_TRUE(optest::WaitGone(daemon)) << "its daemon runs from the removed target";
    EXPECT_FALSE(optest::Registered(kPkg));
    EXPECT_FALSE(tavotest::Exists(std::string("/volume1/@appstore/") + kPkg));
    EXPECT_TRUE(TAVOPackageTool::PMSListPendingJournals().empty());
    EXPECT_TRUE(optest::ProcessRuns(stranger)) << "a program of other files was ended";
    if (optest::ProcessRuns(daemon)) kill(daemon, SIGKILL);
    kill(stranger, SIGKILL);
    waitpid(stranger, nullptr, 0);
}

}  // namespace

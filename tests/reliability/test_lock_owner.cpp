// The package lock belongs to the operation that took it, from its start to its end. A probe in
// a script of the operation tries the lock from another process: after every nested start, stop,
// removal, service restart or recovery pass it is still held. And a second operation on the
// same package, started from another process while the first one runs, waits for it: it never
// runs beside it, and afterwards the registry, `list` and `status` agree.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "reliability_fixtures.h"
#include "support/support.h"
#include "tavopkg/info_file.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/recovery.h"

using namespace TAVOPackageTool;

namespace {

const char kTool[] = "/usr/tavo/bin/tavopkg";
const char kProbe[] = "/tmp/lo-probe";    // "<where> held|free" lines
const char kOrder[] = "/tmp/lo-order";    // "start|stop NAME VERSION" of the control script
const char kSecond[] = "/tmp/lo-second";  // what the second operation printed, then "exit N"
const char kPkg[] = "lockpkg";
const char kOther[] = "lockdep";

// The hook every script sources: control-script calls are recorded in order, and at the chosen
// place the lock is probed from the script's own process (and a second operation may be
// started first, from another process, and seen waiting).
void ArmProbe(const std::string &where, const std::string &second = "") {
    std::string hook =
        "probe() { if flock -n /tmp/lock/lock_pkg true; then r=free; else r=held; fi; "
        "echo \"$1 $r\" >> " +
        std::string(kProbe) +
        "; }\n"
        "case \"$0 $1\" in\n"
        " */start-stop-status\\ start) echo \"start $TAVOPKG_PKGNAME $TAVOPKG_PKGVER\" >> " +
        kOrder +
        " ;;\n"
        " */start-stop-status\\ stop) echo \"stop $TAVOPKG_PKGNAME $TAVOPKG_PKGVER\" >> " +
        kOrder +
        " ;;\n"
        "esac\n"
        "case \"$0 $1 $TAVOPKG_PKGNAME\" in\n " +
        where + ")\n";
    if (!second.empty()) {
        // Once only: the second operation's own scripts source this hook too.
        hook += "  if [ ! -e " + std::string(kSecond) + " ]; then\n   : > " + kSecond + "\n   (" +
                second + " >> " + kSecond + " 2>&1; echo \"exit $?\" >> " + kSecond +
                ") &\n"
                "   i=0; while ! grep -q 'waiting for the package lock' " +
                kSecond + " && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n  fi\n";
    }
    hook += "  probe \"" + where + "\" ;;\nesac\n";
    tavotest::WriteFile(reltest::kHook, hook);
    tavotest::RemoveAll(kProbe);
    tavotest::RemoveAll(kOrder);
    tavotest::RemoveAll(kSecond);
}

std::vector<std::string> Lines(const char *path) { return tavotest::ReadLines(path); }

// Waits for the second operation to end; its exit status (-1 when it never ended).
int SecondExit() {
    for (int i = 0; i < 6000; ++i) {
        for (const std::string &l : Lines(kSecond))
            if (l.compare(0, 5, "exit ") == 0) return atoi(l.c_str() + 5);
        usleep(20000);
    }
    return -1;
}

std::string Build(const std::string &name, const std::string &version,
                  const tavotest::KeyValues &extra = {}) {
    const std::string path = "/tmp/lo/" + name + "-" + version + ".tpk";
    std::vector<reltest::TarMember> m =
        reltest::PackageMembers(name, version, {{"bin/" + name, version + "\n"}}, extra);
    reltest::KeepDataAcrossUpgrade(m);
    tavotest::WriteFile(path, reltest::TarArchive(m));
    return path;
}

bool Install(const std::string &file, bool start = false) {
    PackageManager mgr;
    return mgr.install("admin", file, "/volume1", start, nullptr, "enu", true);
}

bool Running(const std::string &name) { return tavotest::Exists("/tmp/rel-running-" + name); }

// Every registry entry loads, and `list` names what `status` calls installed, with the same
// status.
void ExpectRegistryAgrees() {
    const tavotest::RunResult list = tavotest::Run({kTool, "list", "--live", "--json"});
    Json::Value listed;
    ASSERT_TRUE(fromString(listed, list.out)) << list.out;
    std::set<std::string> names;
    for (const Json::Value &p : listed["packages"]) {
        const std::string name = p["name"].asString();
        names.insert(name);
        PackageInfo info;
        EXPECT_TRUE(PMSLoadPKGInfoFile("/var/packages/" + name, info)) << name;
        const tavotest::RunResult st = tavotest::Run({kTool, "status", name, "--json"});
        Json::Value status;
        ASSERT_TRUE(fromString(status, st.out)) << st.out;
        EXPECT_EQ(p["status"], status["status"]) << name;
        EXPECT_TRUE(status["installed"].asBool()) << name;
    }
    for (const std::string &name : {std::string(kPkg), std::string(kOther)}) {
        if (names.count(name)) continue;
        const tavotest::RunResult st = tavotest::Run({kTool, "status", name, "--json"});
        Json::Value status;
        ASSERT_TRUE(fromString(status, st.out)) << st.out;
        EXPECT_FALSE(status["installed"].asBool()) << name << " is in status but not in list";
    }
}

// A cut install of kPkg past its registration, as a killed process leaves it: recovery runs
// the rest of its steps (postinst, services, and its start).
void LeaveCutInstall() {
    Json::Value j(Json::objectValue);
    j["operation"] = "install";
    j["step"] = "postinst";
    j["package"] = kPkg;
    j["new_version"] = "1.0";
    j["target"] = std::string("/volume1/@appstore/") + kPkg;
    j["work_dir"] = "/volume1/@tmp/pkginstall.gone00";
    j["start"] = true;
    j["pid"] = 1 << 30;  // no such process
    tavotest::MakeDirs("/var/packages/@tavopkg", 0700);
    ASSERT_TRUE(toFile(j, std::string("/var/packages/@tavopkg/journal.") + kPkg + ".json", 0600));
}

struct Nested {
    const char *label;
    const char *where;  // a case pattern on "$0 $1 $TAVOPKG_PKGNAME" of the probing script
    std::function<void()> setup;
    std::function<bool()> run;  // the outer operation
};

TEST(LockOwner, NestedCallsLeaveTheOwnersLockHeld) {
    const Nested cases[] = {
        {"uninstall, after its nested stop", "*/preuninst*",
         [] { ASSERT_TRUE(Install(Build(kPkg, "1.0"), true)); },
         [] {
             PackageManager m;
             return m.uninstall(kPkg, nullptr, "enu", PKG_UNINSTALL, false, "admin");
         }},
        // Its stop restarts a system service too.
        {"upgrade, after its nested stop", "*/preupgrade*",
         [] {
             ASSERT_TRUE(
                 Install(Build(kPkg, "1.0", {{"startstop_restart_services", "nfs"}}), true));
         },
         [] { return Install(Build(kPkg, "2.0")); }},
        {"upgrade, after its nested removal of the old version", "*/preinst*",
         [] { ASSERT_TRUE(Install(Build(kPkg, "1.0"), true)); },
         [] { return Install(Build(kPkg, "2.0")); }},
        {"install, after its service restart", "*/start-stop-status\\ start\\ lockpkg", [] {},
         [] {
             return Install(Build(kPkg, "1.0", {{"instuninst_restart_services", "nfs"}}), true);
         }},
        {"restart, the start after the stop", "*/start-stop-status\\ start\\ lockpkg",
         [] { ASSERT_TRUE(Install(Build(kPkg, "1.0"), true)); },
         [] {
             PackageManager m;
             return m.init() && m.serviceControlRestart(kPkg);
         }},
        {"stop with a dependant, the stop after the dependant's",
         "*/start-stop-status\\ stop\\ lockpkg",
         [] {
             ASSERT_TRUE(Install(Build(kPkg, "1.0"), true));
             ASSERT_TRUE(Install(Build(kOther, "1.0", {{"install_dep_packages", kPkg}}), true));
         },
         [] {
             PackageManager m;
             return m.init() && m.serviceControl(kPkg, false, nullptr);
         }},
        {"start-all, the start after the first package's", "*/start-stop-status\\ start\\ lockdep",
         [] {
             ASSERT_TRUE(Install(Build(kPkg, "1.0"), true));
             ASSERT_TRUE(Install(Build(kOther, "1.0", {{"install_dep_packages", kPkg}}), true));
             PackageManager down;
             ASSERT_TRUE(down.serviceControlOnOffALL(false, false));
         },
         [] {
             PackageManager m;
             return m.serviceControlOnOffALL(true, false);
         }},
        {"start of another package, after the recovery its lock ran",
         "*/start-stop-status\\ start\\ lockdep",
         [] {
             ASSERT_TRUE(Install(Build(kPkg, "1.0")));
             ASSERT_TRUE(Install(Build(kOther, "1.0")));
             LeaveCutInstall();
         },
         [] {
             PackageManager m;
             return m.init() && m.serviceControl(kOther, true, nullptr);
         }},
    };
    for (const Nested &c : cases) {
        SCOPED_TRACE(c.label);
        tavotest::Sh(
            "rm -rf /var/packages/* /var/packages/@tavopkg /volume1/@appstore/* "
            "/tmp/rel-running-* /tmp/rel-hook");
        c.setup();
        ArmProbe(c.where);
        EXPECT_TRUE(c.run());
        const std::vector<std::string> probes = Lines(kProbe);
        EXPECT_FALSE(probes.empty()) << "the probe never ran";
        for (const std::string &p : probes) EXPECT_EQ(std::string(c.where) + " held", p);
        EXPECT_TRUE(reltest::PackageLockFree()) << "the lock outlived its operation";
        tavotest::RemoveAll(reltest::kHook);
    }
}

// Uninstall against start: the start waits, then finds nothing to start; the uninstall is not
// undone by it.
TEST(LockOwner, StartDuringUninstallWaitsAndFindsItGone) {
    ASSERT_TRUE(Install(Build(kPkg, "1.0"), true));
    ArmProbe("*/preuninst*", std::string(kTool) + " start " + kPkg);
    PackageManager m;
    ASSERT_TRUE(m.uninstall(kPkg, nullptr, "enu", PKG_UNINSTALL, false, "admin")) << m.getResult();
    EXPECT_EQ(std::vector<std::string>{"*/preuninst* held"}, Lines(kProbe));
    EXPECT_EQ(1, SecondExit()) << tavotest::ReadFile(kSecond);
    EXPECT_NE(std::string::npos, tavotest::ReadFile(kSecond).find("not installed"))
        << tavotest::ReadFile(kSecond);
    EXPECT_EQ(std::vector<std::string>{std::string("stop ") + kPkg + " 1.0"}, Lines(kOrder))
        << "the start ran beside the uninstall";
    EXPECT_FALSE(tavotest::Exists(std::string("/var/packages/") + kPkg));
    EXPECT_FALSE(Running(kPkg));
    ExpectRegistryAgrees();
}

// Upgrade against stop: the stop waits for the whole upgrade, then stops the new version.
TEST(LockOwner, StopDuringUpgradeWaitsForTheNewVersion) {
    // Its stop restarts a system service, as many packages' do.
    ASSERT_TRUE(Install(Build(kPkg, "1.0", {{"startstop_restart_services", "nfs"}}), true));
    ArmProbe("*/preupgrade*", std::string(kTool) + " stop " + kPkg);
    ASSERT_TRUE(Install(Build(kPkg, "2.0")));
    EXPECT_EQ(std::vector<std::string>{"*/preupgrade* held"}, Lines(kProbe));
    EXPECT_EQ(0, SecondExit()) << tavotest::ReadFile(kSecond);
    const std::vector<std::string> order = {std::string("stop ") + kPkg + " 1.0",
                                            std::string("start ") + kPkg + " 2.0",
                                            std::string("stop ") + kPkg + " 2.0"};
    EXPECT_EQ(order, Lines(kOrder)) << "the stop ran inside the upgrade";
    PackageInfo info;
    ASSERT_TRUE(PMSLoadPKGInfoFile(std::string("/var/packages/") + kPkg, info));
    EXPECT_EQ("2.0", info.version);
    EXPECT_FALSE(Running(kPkg));
    ExpectRegistryAgrees();
}

// Recovery against start: the start of the package being recovered waits for the recovery.
TEST(LockOwner, StartDuringRecoveryWaitsForIt) {
    ASSERT_TRUE(Install(Build(kPkg, "1.0")));
    LeaveCutInstall();
    ArmProbe("*/postinst*", std::string(kTool) + " start " + kPkg);
    Json::Value report;
    ASSERT_TRUE(PMSRecoverPending(report));
    ASSERT_EQ(1u, report.size());
    EXPECT_EQ("postinst", report[0]["step"].asString()) << "the report names another step";
    EXPECT_EQ(std::vector<std::string>{"*/postinst* held"}, Lines(kProbe));
    EXPECT_EQ(0, SecondExit()) << tavotest::ReadFile(kSecond);
    // The recovery's own start comes first; the second one finds it running.
    const std::vector<std::string> order = Lines(kOrder);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(std::string("start ") + kPkg + " 1.0", order.front());
    EXPECT_TRUE(Running(kPkg));
    EXPECT_TRUE(PMSListPendingJournals().empty());
    ExpectRegistryAgrees();
}

}  // namespace

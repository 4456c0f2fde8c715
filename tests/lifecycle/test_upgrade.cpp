// Upgrades and replacements through the install entry, end to end in the sandbox.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lifecycle_fixtures.h"
#include "support/support.h"
#include "tavopkg/package_manager.h"

using namespace TAVOPackageTool;
using namespace tavotest;
using namespace lctest;

namespace {}  // namespace

// A running 1.0-0001 is replaced by 2.0-0001, and the test follows the change through files, INFO,
// script order, script environment, log and events. The fourth argument of buildAndInstall is true
// for the first install only. The start at the end of the upgrade therefore comes from the package
// having been running before, not from a request.
TEST(Upgrade, ReplacesARunningPackageAndGivesScriptsBothVersions) {
    Tpk v1 = recordingTpk("demo", "1.0-0001", {{"displayname", "Demo"}});
    // This goes on v1 because the removal step of an upgrade runs the old package's own
    // postuninst. Only v1's script writes /tmp/postuninst-env, so the checks on that file also
    // show whose script ran.
    v1.scripts["postuninst"] =
        "env | grep '^TAVOPKG_' | sort > /tmp/postuninst-env\n" + recordScript("postuninst");
    PackageManager first;
    ASSERT_TRUE(buildAndInstall(first, "/tmp/in/v1.tpk", v1, true));
    // The file is in neither payload, so its absence after the upgrade shows that the directory is
    // replaced and not merged into.
    WriteFile("/volume1/@appstore/demo/only-in-v1", "x");
    Tpk v2 = recordingTpk("demo", "2.0-0001", {{"displayname", "Demo"}});
    // A move that expands a plain * would pass over a dot file, so one is put in the payload.
    v2.payload[".hidden"] = "dot";
    // preupgrade is taken from the new package, although the version it is told is still the
    // installed 1.0-0001.
    v2.scripts["preupgrade"] =
        "env | grep '^TAVOPKG_' | sort > /tmp/preupgrade-env\n" + recordScript("preupgrade");
    // Drops what the first install recorded, so the comparison below holds the upgrade's scripts
    // alone. Each script line reads script, package, version, old version; a trailing blank means
    // that the old version was empty.
    WriteFile(kRecord, "");

    PackageManager mgr;
    ASSERT_TRUE(buildAndInstall(mgr, "/tmp/in/v2.tpk", v2)) << mgr.getResult();

    EXPECT_EQ(ReadFile("/volume1/@appstore/demo/bin/app"), "payload 2.0-0001");
    EXPECT_EQ(ReadFile("/volume1/@appstore/demo/.hidden"), "dot");
    EXPECT_FALSE(Exists("/volume1/@appstore/demo/only-in-v1"));
    EXPECT_EQ(ReadKeyValueFile("/var/packages/demo/INFO")["version"], "2.0-0001");

    // preupgrade and the old version's removal see the old record; the rest the new one.
    EXPECT_EQ(record(), (std::vector<std::string>{
                            "start-stop-status stop demo",
                            "preupgrade demo 1.0-0001 1.0-0001",
                            "preuninst demo 1.0-0001 ",
                            "postuninst demo 1.0-0001 ",
                            "preinst demo 2.0-0001 1.0-0001",
                            "postinst demo 2.0-0001 1.0-0001",
                            "postupgrade demo 2.0-0001 1.0-0001",
                            "start-stop-status start demo",
                        }));
    // The dump is taken inside the script, so it shows what the script itself could read at that
    // moment.
    auto env = ReadKeyValueFile("/tmp/preupgrade-env");
    EXPECT_EQ(env["TAVOPKG_PKG_STATUS"], "UPGRADE");
    EXPECT_EQ(env["TAVOPKG_TEMP_TPKFILE"], "/tmp/in/v2.tpk");
    EXPECT_EQ(env["TAVOPKG_USERNAME"], "admin");
    auto removal = ReadKeyValueFile("/tmp/postuninst-env");
    EXPECT_EQ(removal["TAVOPKG_PKG_STATUS"], "UPGRADE");
    // count is used because operator[] would insert the missing key and make absent look the same
    // as empty. The removal inside an upgrade is told the status but no user.
    EXPECT_EQ(removal.count("TAVOPKG_USERNAME"), 0u);

    EXPECT_TRUE(AnyContains(ReadLines("/var/log/tavopkg.log"),
                            "upgrade demo from 1.0-0001 to 2.0-0001 successfully"));
    // The first event belongs to the install of v1 and the second to the upgrade. A size of two
    // also shows that removing the old version raises no event of its own.
    std::vector<std::string> events = PlatformLog("events.log");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], "type=2 level=1 event=0x13700003 params=[Demo|||]");
}

// Equal versions count as an upgrade and lower ones are turned away. The two halves share one
// installed 2.0, so the refused half must leave it as the first half did.
TEST(Upgrade, SameVersionAgainIsAnUpgradeOlderIsRefused) {
    PackageManager mgr;
    ASSERT_TRUE(buildAndInstall(mgr, "/tmp/in/v2.tpk",
                                recordingTpk("demo", "2.0", {{"displayname", "Demo"}})));
    WriteFile(kRecord, "");

    // The file built above is offered again unchanged, hence the direct install call; each
    // operation gets a manager of its own.
    PackageManager same;
    ASSERT_TRUE(same.install("admin", "/tmp/in/v2.tpk", "/volume1", false, nullptr, nullptr, false))
        << same.getResult();
    // One preupgrade line separates an upgrade from a fresh install, which would run none.
    EXPECT_EQ(recordOf("preupgrade").size(), 1u);
    // Stopped and disabled before, so neither stopped nor started.
    EXPECT_TRUE(recordOf("start-stop-status").empty());

    // Emptied again, or the scripts of the same-version upgrade would hide whether the refusal ran
    // any.
    WriteFile(kRecord, "");
    PackageManager older;
    EXPECT_FALSE(buildAndInstall(older, "/tmp/in/v1.tpk",
                                 recordingTpk("demo", "1.0", {{"displayname", "Demo"}})));
    // oldver is the version being offered, 1.0, and curver is the installed one, 2.0. Swapping
    // them would turn the message round.
    EXPECT_EQ(older.getResult(), PKG_ERR_DOWNGRADE);
    EXPECT_EQ(older.getMapParam("oldver"), "1.0");
    EXPECT_EQ(older.getMapParam("curver"), "2.0");
    EXPECT_TRUE(record().empty()) << "a refused downgrade runs no script";
    EXPECT_EQ(ReadFile("/volume1/@appstore/demo/bin/app"), "payload 2.0");

    // One event each for the install, the same-version upgrade and the refusal; the last has its
    // own number and level 3 where the upgrade has level 1.
    std::vector<std::string> events = PlatformLog("events.log");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], "type=2 level=1 event=0x13700003 params=[Demo|||]");
    EXPECT_EQ(events[2], "type=2 level=3 event=0x13700004 params=[Demo|||]");
}

// app depends on lib and both run. The last argument of install decides whether lib's upgrade may
// stop app for a while or has to be refused.
TEST(Upgrade, RunningDependantsRefuseUnlessTheyMayBeStopped) {
    PackageManager setup;
    ASSERT_TRUE(buildAndInstall(setup, "/tmp/in/lib1.tpk", recordingTpk("lib", "1.0"), true));
    ASSERT_TRUE(buildAndInstall(
        setup, "/tmp/in/app.tpk",
        recordingTpk("app", "1.0", {{"displayname", "The App"}, {"install_dep_packages", "lib"}}),
        true));
    // Built but not installed, so that the refused and the allowed attempt work on the same file.
    BuildTpk("/tmp/in/lib2.tpk", recordingTpk("lib", "2.0"));
    WriteFile(kRecord, "");

    PackageManager refused;
    EXPECT_FALSE(
        refused.install("admin", "/tmp/in/lib2.tpk", "/volume1", false, nullptr, nullptr, false));
    EXPECT_EQ(refused.getResult(), PKG_ERR_UPGRADE_DEPENDED);
    // The dependant is reported by its display name, "The App", and not by its package name, app.
    EXPECT_EQ(refused.getMapParam("deppkg"), "The App");
    EXPECT_TRUE(record().empty()) << "nothing is stopped before the refusal";
    EXPECT_EQ(ReadFile("/volume1/@appstore/lib/bin/app"), "payload 1.0");

    PackageManager allowed;
    ASSERT_TRUE(
        allowed.install("admin", "/tmp/in/lib2.tpk", "/volume1", false, nullptr, nullptr, true))
        << allowed.getResult();
    EXPECT_EQ(ReadFile("/volume1/@appstore/lib/bin/app"), "payload 2.0");
    // Dependants stop first and start last, so app is not left running while lib is down.
    // Filtering on one script leaves the install scripts of lib out of the comparison.
    std::vector<std::string> control = recordOf("start-stop-status");
    EXPECT_EQ(control, (std::vector<std::string>{
                           "start-stop-status stop app",
                           "start-stop-status stop lib",
                           "start-stop-status start lib",
                           "start-stop-status start app",
                       }));
}

// demo is installed without being started, yet both a stop and a start are recorded. With no
// usable record the install cannot carry on as an upgrade, which would have left a stopped package
// alone.
TEST(Upgrade, UnreadableInstalledInfoIsReplacedByAFreshStartedInstall) {
    PackageManager first;
    ASSERT_TRUE(buildAndInstall(first, "/tmp/in/demo.tpk",
                                recordingTpk("demo", "1.0", {{"displayname", "Demo"}})));
    // The file still parses as key and value but has no package or version, so it stands for a
    // damaged record and not a missing one.
    WriteFile("/var/packages/demo/INFO", "garbage=\"1\"\n");
    WriteFile(kRecord, "");

    PackageManager mgr;
    ASSERT_TRUE(
        mgr.install("admin", "/tmp/in/demo.tpk", "/volume1", false, nullptr, nullptr, false))
        << mgr.getResult();
    EXPECT_EQ(ReadKeyValueFile("/var/packages/demo/INFO")["package"], "demo");
    // No installed record, so no upgrade scripts and no uninstall: the old daemon is stopped
    // by the name alone, then a fresh install, started.
    EXPECT_EQ(record(),
              (std::vector<std::string>{"start-stop-status stop demo", "preinst demo 1.0 ",
                                        "postinst demo 1.0 ", "start-stop-status start demo"}));
    // The second event is 0x13700005, where an upgrade gives 0x13700003, so the event log also
    // treats this as a new install.
    std::vector<std::string> events = PlatformLog("events.log");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], "type=2 level=1 event=0x13700005 params=[Demo|||]");
}

// With no payload entries there is nothing to move into place. The package directory must still
// exist afterwards, and the old bin must be gone.
TEST(Upgrade, EmptyPayloadUpgrades) {
    PackageManager mgr;
    ASSERT_TRUE(buildAndInstall(mgr, "/tmp/in/v1.tpk", recordingTpk("demo", "1.0")));
    Tpk v2 = recordingTpk("demo", "2.0");
    v2.payload.clear();
    PackageManager up;
    ASSERT_TRUE(buildAndInstall(up, "/tmp/in/v2.tpk", v2)) << up.getResult();
    EXPECT_TRUE(IsDir("/volume1/@appstore/demo"));
    EXPECT_FALSE(Exists("/volume1/@appstore/demo/bin"));
    // An empty source is a normal case, so it must not be logged as a failed move even though the
    // install succeeds.
    EXPECT_FALSE(SyslogContains("Failed to move package files"));
}

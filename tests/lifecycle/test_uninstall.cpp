// Uninstalls, end to end in the sandbox.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lifecycle_fixtures.h"
#include "support/support.h"
#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"

using namespace TAVOPackageTool;
using namespace tavotest;
using namespace lctest;

namespace {

// Installs lib first and then app, whose install_dep_packages names lib, so lib has a dependant.
// The suffix goes on both names: "2" gives lib2 and app2, a pair apart from any installed before.
// The function returns void because ASSERT_TRUE needs that, and a failed one leaves only this
// helper, not the calling test.
void installLibAndApp(const std::string &suffix = "") {
    PackageManager setup;
    ASSERT_TRUE(buildAndInstall(setup, "/tmp/in/lib" + suffix + ".tpk",
                                recordingTpk("lib" + suffix, "1.0", {{"displayname", "Lib"}})));
    ASSERT_TRUE(buildAndInstall(
        setup, "/tmp/in/app" + suffix + ".tpk",
        recordingTpk("app" + suffix, "1.0",
                     {{"displayname", "The App"}, {"install_dep_packages", "lib" + suffix}})));
    // Emptied last, so that what a test reads from the record afterwards comes from its own steps
    // and not from the two installs.
    WriteFile(kRecord, "");
}

}  // namespace

TEST(Uninstall, RefusedWhileDependedOnUnlessForced) {
    installLibAndApp();

    // Each attempt has its own manager, so the result and the parameters read below belong to that
    // attempt alone.
    PackageManager refused;
    EXPECT_FALSE(refused.uninstall("lib", nullptr, nullptr, PKG_UNINSTALL, false, nullptr));
    EXPECT_EQ(refused.getResult(), PKG_ERR_DEPENDED);
    // The dependant is given by its display name, "The App", not by its package name "app".
    EXPECT_EQ(refused.getMapParam("deppkg"), "The App");
    EXPECT_TRUE(IsDir("/var/packages/lib"));
    // An empty record shows that the refusal comes before any recorded script has run.
    EXPECT_TRUE(record().empty());

    // Same call with the fifth argument true: lib goes although app still needs it, and app itself
    // stays installed.
    PackageManager forced;
    ASSERT_TRUE(forced.uninstall("lib", nullptr, nullptr, PKG_UNINSTALL, true, nullptr))
        << forced.getResult();
    EXPECT_FALSE(Exists("/var/packages/lib"));
    EXPECT_FALSE(Exists("/volume1/@appstore/lib"));
    EXPECT_TRUE(IsDir("/var/packages/app"));
    EXPECT_TRUE(AnyContains(ReadLines("/var/log/tavopkg.log"),
                            "uninstall lib: Uninstall 1.0 successfully"));
    std::vector<std::string> events = PlatformLog("events.log");
    ASSERT_FALSE(events.empty());
    // Only the last event is compared, so those logged before it do not matter. The first
    // parameter is the display name.
    EXPECT_EQ(events.back(), "type=2 level=1 event=0x13700007 params=[Lib|||]");

    // During the first boot after a firmware upgrade dependants are not asked.
    installLibAndApp("2");
    // The fifth argument below is false again, as in the refused call, so this file alone makes
    // the difference. It must exist before the uninstall starts.
    WriteFile("/var/.UpgradeBootup", "");
    PackageManager booting;
    EXPECT_TRUE(booting.uninstall("lib2", nullptr, nullptr, PKG_UNINSTALL, false, nullptr))
        << booting.getResult();
    EXPECT_FALSE(Exists("/var/packages/lib2"));
}

TEST(Uninstall, StopsAnEnabledPackageBeforePreuninst) {
    PackageManager setup;
    ASSERT_TRUE(buildAndInstall(setup, "/tmp/in/on.tpk", recordingTpk("on", "1.0"), true));
    ASSERT_TRUE(buildAndInstall(setup, "/tmp/in/off.tpk", recordingTpk("off", "1.0")));
    // A precondition: without this file for "on", the stop expected below would prove nothing.
    // "off" was installed without the final true.
    ASSERT_TRUE(Exists("/var/packages/on/enabled"));
    WriteFile(kRecord, "");

    PackageManager mgr;
    ASSERT_TRUE(mgr.uninstall("on", nullptr, nullptr, PKG_UNINSTALL, false, "admin"));
    ASSERT_TRUE(mgr.uninstall("off", nullptr, nullptr, PKG_UNINSTALL, false, "admin"));
    // The whole list is compared, so order and absence both count: the stop comes before preuninst
    // for "on", and "off" gets no stop line at all.
    EXPECT_EQ(record(), (std::vector<std::string>{
                            "start-stop-status stop on",
                            "preuninst on 1.0 ",
                            "postuninst on 1.0 ",
                            "preuninst off 1.0 ",
                            "postuninst off 1.0 ",
                        }));
}

// A preuninst that fails must end the uninstall before anything is removed: files and registry
// entry stay, and postuninst does not run. The event differs from that of a success in both level
// and number, 3 and 0x13700008 against 1 and 0x13700007.
TEST(Uninstall, FailingPreuninstKeepsThePackage) {
    Tpk t = recordingTpk("demo", "1.0", {{"displayname", "Demo"}});
    t.scripts["preuninst"] = recordScript("preuninst", 1);
    PackageManager setup;
    ASSERT_TRUE(buildAndInstall(setup, "/tmp/in/demo.tpk", t));

    PackageManager mgr;
    EXPECT_FALSE(mgr.uninstall("demo", nullptr, nullptr, PKG_UNINSTALL, false, nullptr));
    EXPECT_TRUE(IsDir("/volume1/@appstore/demo"));
    EXPECT_TRUE(Exists("/var/packages/demo/INFO"));
    EXPECT_TRUE(recordOf("postuninst").empty());
    EXPECT_EQ(PlatformLog("events.log").back(), "type=2 level=3 event=0x13700008 params=[Demo|||]");
}

TEST(Uninstall, RemovesTheRegistryEntryWithoutATargetLink) {
    PackageManager setup;
    ASSERT_TRUE(buildAndInstall(setup, "/tmp/in/demo.tpk", recordingTpk("demo", "1.0")));
    // Without this link the uninstall cannot resolve where the files of the package are. It logs
    // that and still succeeds in removing the registry entry.
    ASSERT_EQ(unlink("/var/packages/demo/target"), 0);

    PackageManager mgr;
    ASSERT_TRUE(mgr.uninstall("demo", nullptr, nullptr, PKG_UNINSTALL, false, nullptr));
    EXPECT_FALSE(Exists("/var/packages/demo"));
    EXPECT_TRUE(SyslogContains("Failed to resovle package target for demo"));

    // With the entry gone, a second uninstall finds no package, which is an error of its own and
    // not a silent success.
    PackageManager missing;
    EXPECT_FALSE(missing.uninstall("demo", nullptr, nullptr, PKG_UNINSTALL, false, nullptr));
    EXPECT_EQ(missing.getResult(), PKG_ERR_NOT_INSTALLED);
}

TEST(Uninstall, ListGoesInDependencyOrderAndIgnoresUnknownNames) {
    installLibAndApp();
    PackageManager mgr;
    // lib is named first, yet app must go first because it depends on lib. Nothing is forced here;
    // the order alone lets lib go. The unknown name does not fail the call.
    EXPECT_TRUE(mgr.uninstallPKGs({"lib", "nosuch", "app"}, false)) << mgr.getResult();
    EXPECT_EQ(recordOf("preuninst"),
              (std::vector<std::string>{"preuninst app 1.0 ", "preuninst lib 1.0 "}));
    EXPECT_FALSE(Exists("/var/packages/app"));
    EXPECT_FALSE(Exists("/var/packages/lib"));
    // An empty list is a success with nothing to do.
    EXPECT_TRUE(mgr.uninstallPKGs({}, false));
}

// The removal of the target and of the registry entry is in the package log under the package's
// name, each a run that succeeded, and follows no link out of the tree: what a link in the
// target or the registry entry points to stays.
TEST(Uninstall, RemovalsAreLoggedAndFollowNoLink) {
    PackageManager setup;
    ASSERT_TRUE(buildAndInstall(setup, "/tmp/in/demo.tpk", recordingTpk("demo", "1.0")));
    // Read before the uninstall, since the registry entry it is looked up through is gone
    // afterwards.
    const std::string target = PMSGetPackageTarget("demo");
    ASSERT_FALSE(target.empty());
    MakeDirs("/tmp/elsewhere/dir");
    WriteFile("/tmp/elsewhere/dir/kept", "kept\n");
    // One link to a directory inside the target and one to a file inside the registry entry, so
    // both removals meet a link that leads out of their tree.
    ASSERT_EQ(symlink("/tmp/elsewhere/dir", (target + "/data").c_str()), 0);
    ASSERT_EQ(symlink("/tmp/elsewhere/dir/kept", "/var/packages/demo/conf-link"), 0);

    PackageManager mgr;
    ASSERT_TRUE(mgr.uninstall("demo", nullptr, nullptr, PKG_UNINSTALL, false, nullptr))
        << mgr.getResult();
    EXPECT_FALSE(Exists(target));
    EXPECT_FALSE(Exists("/var/packages/demo"));
    EXPECT_EQ(ReadFile("/tmp/elsewhere/dir/kept"), "kept\n");

    std::vector<PackageLogEntry> entries;
    ASSERT_TRUE(PMSReadPackageLogEntries("demo", entries));
    std::vector<std::string> removed;
    for (const PackageLogEntry &e : entries)
        if (e.action == "uninstall" && e.command.find("remove ") == 0 && e.exitStatus == 0)
            removed.push_back(e.command);
    // Exactly two removals, in this order: first the target, then the registry entry.
    ASSERT_EQ(removed.size(), 2u);
    // The blank after the path makes the whole path match: a longer one such as demo2 would not
    // pass.
    EXPECT_EQ(removed[0].find("remove " + target + " "), 0u) << removed[0];
    EXPECT_EQ(removed[1].find("remove /var/packages/demo "), 0u) << removed[1];
}

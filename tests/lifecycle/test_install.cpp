// Fresh installs, end to end in the sandbox.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lifecycle_fixtures.h"
#include "support/support.h"
#include "tavopkg/install_progress.h"
#include "tavopkg/package_manager.h"

using namespace TAVOPackageTool;
using namespace tavotest;
using namespace lctest;

namespace {

// Encodes with the system tool, so the expected icon value does not depend on the library's own
// encoder. -w0 keeps the output on one line without a final newline, as it has to match an INFO
// value exactly.
std::string base64Of(const std::string &path) {
    RunResult r = Run({"/usr/bin/base64", "-w0", path});
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
}

}  // namespace

// Follows one install through everything it leaves behind: files, links, INFO, script order,
// script environment, logs and the event. preinst dumps its environment and payload listing to
// /tmp, because the working directory is gone once the install returns.
TEST(FreshInstall, PlacesRegistersRunsScriptsAndLogs) {
    Tpk t = recordingTpk("demo", "1.0-0001", {{"displayname", "Demo App"}, {"startable", "no"}});
    // The dumps have to come before recordScript, whose text ends with an exit.
    t.scripts["preinst"] =
        "env | grep '^TAVOPKG_' | sort > /tmp/preinst-env\n"
        "ls \"$TAVOPKG_PKGINST_TEMP_DIR\" > /tmp/preinst-payload\n" +
        recordScript("preinst");
    // Only two of the three icon sizes are shipped, which leaves package_icon_120 to prove that a
    // missing one is not invented.
    t.files["PACKAGE_ICON.PNG"] = "icon-72-bytes";
    t.files["PACKAGE_ICON_256.PNG"] = "icon-256-bytes";
    // Same bytes as the shipped icons, kept outside the package as input for base64Of.
    WriteFile("/tmp/icon72", "icon-72-bytes");
    WriteFile("/tmp/icon256", "icon-256-bytes");
    // A stale progress value must not be read as this install's.
    WriteFile(PMSGetProgressPath("demo"), "0.9");

    PackageManager mgr;
    ASSERT_TRUE(buildAndInstall(mgr, "/tmp/in/demo.tpk", t)) << mgr.getResult();

    EXPECT_EQ(ReadFile("/volume1/@appstore/demo/bin/app"), "payload 1.0-0001");
    EXPECT_EQ(ReadLink("/var/packages/demo/target"), "/volume1/@appstore/demo");
    EXPECT_EQ(ReadLink("/var/packages/demo/etc"), "/usr/tavo/etc/packages/demo");
    EXPECT_FALSE(Exists(PMSGetProgressPath("demo")));

    // Only the icons the package ships are stored.
    auto info = ReadKeyValueFile("/var/packages/demo/INFO");
    EXPECT_EQ(info["package_icon"], base64Of("/tmp/icon72"));
    EXPECT_EQ(info["package_icon_256"], base64Of("/tmp/icon256"));
    // Uses count because reading the key with [] would insert it.
    EXPECT_EQ(info.count("package_icon_120"), 0u);

    // preinst, postinst, then the start that a package the user cannot start always gets.
    EXPECT_EQ(record(),
              (std::vector<std::string>{"preinst demo 1.0-0001 ", "postinst demo 1.0-0001 ",
                                        "start-stop-status start demo"}));

    auto env = ReadKeyValueFile("/tmp/preinst-env");
    EXPECT_EQ(env["TAVOPKG_PKG_STATUS"], "INSTALL");
    EXPECT_EQ(env["TAVOPKG_PKGDEST_VOL"], "/volume1");
    EXPECT_EQ(env["TAVOPKG_TEMP_TPKFILE"], "/tmp/in/demo.tpk");
    EXPECT_EQ(env["TAVOPKG_USERNAME"], "admin");
    EXPECT_EQ(env["TAVOPKG_LMX_LANGUAGE"], "enu");
    EXPECT_EQ(env["TAVOPKG_PKG_PROGRESS_PATH"], "/tmp/install_progress_demo");
    EXPECT_EQ(env["TAVOPKG_TEMP_LOGFILE"], mgr.getLogFilePath());
    // On a fresh install the variable is not set at all, rather than set to an empty value. This
    // is also why the recorded lines end in a blank.
    EXPECT_EQ(env.count("TAVOPKG_OLD_PKGVER"), 0u);
    // preinst sees the payload already unpacked in the temporary directory, before it is moved to
    // the volume.
    EXPECT_EQ(ReadFile("/tmp/preinst-payload"), "bin\n");
    const std::string payload = env["TAVOPKG_PKGINST_TEMP_DIR"];
    // Guards the substr below: for a shorter value the unsigned subtraction would wrap around.
    ASSERT_GT(payload.size(), 8u);
    const std::string work = payload.substr(0, payload.size() - 8);  // without "/package"
    EXPECT_FALSE(Exists(work)) << "the working directory outlived the install";

    std::vector<std::string> log = ReadLines("/var/log/tavopkg.log");
    EXPECT_TRUE(AnyContains(log, "install demo 1.0-0001 successfully"));
    // Scripts run from the working directory, not from the registry, while the package is still
    // being installed.
    EXPECT_TRUE(AnyContains(log, "Begin:\t" + work + "/scripts/preinst"));
    EXPECT_EQ(PlatformLog("events.log"),
              (std::vector<std::string>{"type=2 level=1 event=0x13700001 params=[Demo App|||]"}));
}

// preinst is the last point at which an install can stop without a trace, so the old target must
// stay as it was and no registry entry may appear.
TEST(FreshInstall, FailingPreinstTouchesNothingOutsideTheWorkingDirectory) {
    Tpk t = recordingTpk("demo", "1.0-0001", {{"displayname", "Demo App"}});
    t.scripts["preinst"] = recordScript("preinst", 1);
    // Leftovers of an earlier install that a successful install would replace.
    WriteFile("/volume1/@appstore/demo/old-file", "old");

    PackageManager mgr;
    EXPECT_FALSE(buildAndInstall(mgr, "/tmp/in/demo.tpk", t));
    EXPECT_EQ(mgr.getResult(), PKG_ERR_FAILED);

    EXPECT_EQ(ReadFile("/volume1/@appstore/demo/old-file"), "old");
    EXPECT_FALSE(Exists("/volume1/@appstore/demo/bin"));
    EXPECT_FALSE(Exists("/var/packages/demo"));
    EXPECT_EQ(record(), (std::vector<std::string>{"preinst demo 1.0-0001 "}));
    EXPECT_TRUE(AnyContains(ReadLines("/var/log/tavopkg.log"), "install demo 1.0-0001 failed"));
    // The bracketed number is the script's exit code, here the 1 given to recordScript.
    EXPECT_TRUE(SyslogContains("Failed to run preinst script for demo, [1]"));
    EXPECT_EQ(PlatformLog("events.log"),
              (std::vector<std::string>{"type=2 level=3 event=0x13700002 params=[Demo App|||]"}));
}

// Starting depends on two inputs: the caller's flag and the startable key. A package marked "no"
// starts even without the flag.
TEST(FreshInstall, StartsOnlyWhenAskedOrNotStartable) {
    struct Case {
        // Also the package name. The cases share one sandbox and one record, so distinct names
        // keep their start lines apart.
        const char *name;
        const char *startable;
        bool startFlag;
        bool started;
    };
    const Case cases[] = {
        {"plain", "yes", false, false},
        {"asked", "yes", true, true},
        {"always", "no", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PackageManager mgr;
        Tpk t = recordingTpk(c.name, "1.0", {{"startable", c.startable}});
        ASSERT_TRUE(
            buildAndInstall(mgr, std::string("/tmp/in/") + c.name + ".tpk", t, c.startFlag));
        EXPECT_EQ(recordOf(std::string("start-stop-status start ") + c.name).size(),
                  c.started ? 1u : 0u);
    }
}

TEST(FreshInstall, MinimalPackageAndLeftoversOfAnEarlierInstall) {
    // No conf, no lifecycle scripts, no icons; a stale target and a registry entry without INFO.
    WriteFile("/volume1/@appstore/bare/stale", "x");
    // A registry directory without INFO does not count as installed, so this runs as a fresh
    // install and must replace the directory instead of merging into it.
    WriteFile("/var/packages/bare/leftover", "x");
    Tpk t;
    t.name = "bare";
    t.info = baseInfo();
    t.payload = {{"data", "d"}};
    // The only script shipped; the lifecycle scripts are absent, and the install has to pass over
    // them without failing.
    t.scripts["start-stop-status"] = controlScript();

    PackageManager mgr;
    ASSERT_TRUE(buildAndInstall(mgr, "/tmp/in/bare.tpk", t)) << mgr.getResult();
    EXPECT_EQ(ReadFile("/volume1/@appstore/bare/data"), "d");
    EXPECT_FALSE(Exists("/volume1/@appstore/bare/stale"));
    EXPECT_FALSE(Exists("/var/packages/bare/leftover"));
    auto info = ReadKeyValueFile("/var/packages/bare/INFO");
    EXPECT_EQ(info.count("package_icon"), 0u);
}

// Calls install_package directly, since the install entry would treat a package that is already
// there as an upgrade.
TEST(FreshInstall, RefusesAnInstalledPackage) {
    PackageManager mgr;
    Tpk t = recordingTpk("demo", "1.0");
    ASSERT_TRUE(buildAndInstall(mgr, "/tmp/in/demo.tpk", t));

    PackageManager again;
    ASSERT_TRUE(again.init());
    EXPECT_FALSE(again.install_package("/tmp/in/demo.tpk", "/volume1", "/volume1/@appstore",
                                       "/volume1/@tmp", false, nullptr, nullptr, nullptr));
    // Compared as a plain number, so renumbering the error codes breaks this test even if the enum
    // name stays.
    EXPECT_EQ(static_cast<int>(again.getResult()), 270);
    EXPECT_EQ(ReadFile("/volume1/@appstore/demo/bin/app"), "payload 1.0");
}

TEST(InstallEntry, RefusesWhatIsNotAnAcceptablePackageFile) {
    MakeDirs("/tmp/in/dir.tpk");
    WriteFile("/tmp/in/junk.tpk", "not a tar archive");
    BuildTpk("/tmp/in/unsigned.tpk",
             recordingTpk("unsigned", "1.0", {{"displayname", "Unsigned"}}));

    {
        PackageManager mgr;
        // Plants a code the call would not produce itself, which makes it visible if an empty path
        // resets or overwrites the result.
        mgr.setResult(PKG_ERR_PACKAGE_CONFLICT);
        EXPECT_FALSE(mgr.install("admin", "", "/volume1", false, nullptr, nullptr, false));
        EXPECT_EQ(mgr.getResult(), PKG_ERR_PACKAGE_CONFLICT) << "an empty path changes nothing";
    }
    // A directory, a file that is no archive and a missing path all end in the same code.
    for (const char *path : {"/tmp/in/dir.tpk", "/tmp/in/junk.tpk", "/tmp/in/missing.tpk"}) {
        PackageManager mgr;
        EXPECT_FALSE(mgr.install("admin", path, "/volume1", false, nullptr, nullptr, false))
            << path;
        EXPECT_EQ(mgr.getResult(), PKG_ERR_BROKEN) << path;
    }
    EXPECT_TRUE(SyslogContains("Fail to get tpk file, /tmp/in/dir.tpk"));
    // No event so far: none of these files gave a package name to report.
    EXPECT_TRUE(PlatformLog("events.log").empty());

    // The trust level refuses an unsigned package; its name is known by then.
    WriteKeyValueFile("/etc/tavoinfo.conf", KeyValues{{"pkg_source_trust_level", "1"}});
    // Status 3 is refused from level 1 down. By then INFO has been read, so the event can carry
    // the display name.
    SetKnob("codesign/verify-status", "3");
    PackageManager mgr;
    EXPECT_FALSE(
        mgr.install("admin", "/tmp/in/unsigned.tpk", "/volume1", false, nullptr, nullptr, false));
    EXPECT_EQ(mgr.getResult(), PKG_ERR_CODESIGN_3);
    EXPECT_FALSE(Exists("/var/packages/unsigned"));
    EXPECT_EQ(PlatformLog("events.log"),
              (std::vector<std::string>{"type=2 level=3 event=0x13700002 params=[Unsigned|||]"}));
}

TEST(InstallEntry, InstallTpkLogsTheFailedPath) {
    PackageManager mgr;
    EXPECT_FALSE(mgr.installTPK("admin", "", "/volume1"));
    // Must come before the second call, whose failure writes the very text that is searched for
    // here.
    EXPECT_FALSE(SyslogContains("Failed to install package"));
    EXPECT_FALSE(mgr.installTPK("admin", "/tmp/in/none.tpk", "/volume1"));
    EXPECT_TRUE(SyslogContains("Failed to install package: /tmp/in/none.tpk, [150]"));
}

TEST(InstallProgress, ReadsWhatAScriptWrote) {
    EXPECT_EQ(PMSGetProgressPath("demo"), "/tmp/install_progress_demo");
    // -1 stands for no progress file, which keeps it distinct from a progress of 0.
    EXPECT_EQ(PMSGetProgress("demo"), -1.0);
    // The newline is what a script's echo would add; parsing has to ignore it.
    WriteFile(PMSGetProgressPath("demo"), "42.5\n");
    EXPECT_EQ(PMSGetProgress("demo"), 42.5);
}

// An installed package that needs the new one, which needs it back: no order
// could start them, so the install is refused before any of its scripts runs.
TEST(InstallEntry, RefusesAPackageThatClosesADependencyCycle) {
    // Placed directly on disk instead of being installed, so that alpha can need beta before beta
    // exists.
    PackageDir a;
    a.name = "alpha";
    a.version = "1.0";
    a.info = baseInfo({{"install_dep_packages", "beta"}});
    a.scripts["start-stop-status"] = "exit 0";
    MakePackageDir(a);

    PackageManager mgr;
    EXPECT_FALSE(buildAndInstall(mgr, "/tmp/in/beta.tpk",
                                 recordingTpk("beta", "1.0", {{"install_dep_packages", "alpha"}})));
    EXPECT_EQ(PKG_ERR_DEP_CYCLE, mgr.getResult());
    // An empty record shows that the refusal came before preinst, and not as a failure part of the
    // way through.
    EXPECT_TRUE(record().empty());
    EXPECT_FALSE(Exists("/var/packages/beta"));

    // Without the cycle the same package installs.
    PackageManager ok;
    // Only the file name is new. The package is still beta and alpha still needs it, so dropping
    // beta's own dependency is what lets it in.
    EXPECT_TRUE(buildAndInstall(ok, "/tmp/in/beta2.tpk", recordingTpk("beta", "1.0")))
        << ok.getResult();
}

// Status of installed packages: control script, enabled marker, desktop link,
// firmware limits and broken registry entries.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "registry/package_records.h"
#include "registry_fixtures.h"
#include "tavopkg/package_manager.h"

using namespace TAVOPackageTool;
using tavotest::MakePackageDir;
using tavotest::PackageDir;

namespace {

// Each test writes a package directory under /var/packages, then asks a new PackageManager about
// it and compares the answer, the out values and the code left by getResult. app() describes a
// package in memory, install() puts it on disk, and a case may damage the files between that and
// the query. A table runs the numeric and the coarse status over the same states; the later tests
// cover getServiceStatus, logs, the enabled marker, platform services and record scopes. Setup has
// to finish before the query, and the cases with an empty setup need a registry without "app".
const char kLimits[] = "/etc.defaults/tavopackageslimit.conf";

// The states are functions, not ready data, so that a row touches the disk only when its own test
// body calls setup. A row with roughOk false gives no coarse answer, and its rough value is not
// compared.
struct StatusCase {
    const char *label;
    std::function<void()> setup;  // installs "app" in some state
    int status;                   // getPkgStatus
    bool roughOk;                 // getPkgRoughStatus answer
    int rough;                    // its out value when it answered true
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StatusCase; without it a failure prints the raw bytes of the struct.
void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.label; }

// Nothing is written here: the caller may still change the version or the target before it hands
// the result to install().
PackageDir app(int scriptCode, bool enabled, tavotest::KeyValues extra = {}) {
    PackageDir p = regtest::package("app", std::move(extra));
    p.scripts["start-stop-status"] = regtest::statusScript(scriptCode);
    p.enabled = enabled;
    return p;
}

void install(const PackageDir &p) { MakePackageDir(p); }

class PackageStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(PackageStatusTest, StatusAndCoarseStatus) {
    const StatusCase &c = GetParam();
    c.setup();
    PackageManager pm;
    EXPECT_EQ(pm.getPkgStatus("app"), c.status);

    // A second manager keeps the result code and other state of the first query out of the coarse
    // one.
    PackageManager pm2;
    // No row uses -7, so finding it afterwards proves that a refused query left the out value
    // alone.
    int rough = -7;
    EXPECT_EQ(pm2.getPkgRoughStatus("app", rough), c.roughOk);
    EXPECT_EQ(rough, c.roughOk ? c.rough : -7);
}

// The coarse value follows from the status: 0 becomes 3; 1, 2 and 3 become 1; 150 and 256 to 258
// become 5; 255 becomes 0. Statuses 4 and 259 have no coarse value and return false. A script code
// is not passed through blindly: 7 is reported as 3, and 0 without the enabled marker is also 3.
const StatusCase kStatusCases[] = {
    {"Running", [] { install(app(0, true)); }, 0, true, 3},
    {"ScriptSaysOne", [] { install(app(1, true)); }, 1, true, 1},
    {"ScriptSaysTwo", [] { install(app(2, true)); }, 2, true, 1},
    {"RunningButDisabled", [] { install(app(0, false)); }, 3, true, 1},
    {"ScriptSaysThree", [] { install(app(3, true)); }, 3, true, 1},
    {"ScriptSaysSeven", [] { install(app(7, true)); }, 3, true, 1},
    {"ScriptSaysFour", [] { install(app(4, true)); }, 4, false, 0},
    {"NoControlScript",
     [] {
         // A package without a control script gets the same 4 as one whose script answers 4.
         PackageDir p = regtest::package("app");
         install(p);
     },
     4, false, 0},
    {"ScriptSaysBroken", [] { install(app(150, true)); }, 150, true, 5},
    {"DanglingTarget",
     [] {
         // The registry entry is complete and its script would answer 0, so the 150 can only come
         // from the target that does not exist.
         PackageDir p = app(0, true);
         p.makeTarget = false;
         p.target = "/volume1/@appstore/gone";
         install(p);
     },
     150, true, 5},
    {"ScriptNotExecutable",
     [] {
         install(app(0, true));
         // The mode has to change after install(), which writes the script.
         chmod("/var/packages/app/scripts/start-stop-status", 0644);
     },
     150, true, 5},
    {"ScriptEmpty",
     [] {
         install(app(0, true));
         // The file stays executable, so this row tests emptiness alone and not the permission
         // check of the row above.
         tavotest::WriteFile("/var/packages/app/scripts/start-stop-status", "", 0755);
     },
     150, true, 5},
    {"ConfFolderMissing",
     [] {
         install(app(0, true, {{"support_conf_folder", "yes"}}));
     },
     150, true, 5},
    {"OtherArchitecture",
     [] {
         install(app(0, true, {{"arch", "ppc824x"}}));
     },
     150, true, 5},
    {"InfoUnreadable",
     [] {
         install(app(0, true));
         // INFO still exists but has lost every key except package. That counts as broken (150),
         // while a directory with no INFO at all counts as not installed (255).
         tavotest::WriteFile("/var/packages/app/INFO", "package=\"app\"\n");
     },
     150, true, 5},
    {"NotInstalled", [] {}, 255, true, 0},
    {"RegistryDirWithoutInfo", [] { tavotest::MakeDirs("/var/packages/app"); }, 255, true, 0},
    {"LimitBlocksVersion",
     [] {
         // Version 1.5 lies between the two listed versions, 1.0 and 2.0, and is blocked even
         // though the script would answer 0.
         PackageDir p = app(0, true);
         p.version = "1.5";
         install(p);
         tavotest::WriteFile(kLimits, "app=[\"1.0\",\"2.0\"]\n");
     },
     256, true, 5},
    {"LimitSystem",
     [] {
         // A limit can also be a plain string instead of a version pair; "system" and "non" each
         // have their own status, 257 and 258.
         install(app(0, true));
         tavotest::WriteFile(kLimits, "app=\"system\"\n");
     },
     257, true, 5},
    {"LimitNon",
     [] {
         install(app(0, true));
         tavotest::WriteFile(kLimits, "app=\"non\"\n");
     },
     258, true, 5},
    {"ScriptCannotRun",
     [] {
         install(app(0, true));
         // The script is executable and not empty, so it passes the checks that give 150. Only
         // starting it fails, because the interpreter does not exist, and that gives 259 with no
         // coarse answer.
         tavotest::WriteFile("/var/packages/app/scripts/start-stop-status",
                             "#!/nonexistent/interpreter\nexit 0\n", 0755);
     },
     259, false, 0},
    {"NotStartableIgnoresMarker",
     [] {
         // The marker is absent as in RunningButDisabled, which gives 3; with startable set to
         // "no" the script's 0 stands.
         install(app(0, false, {{"startable", "no"}}));
     },
     0, true, 3},
    {"UiDirWithoutDesktopLink",
     [] {
         // Marker and script both say running, but a package that names a UI directory also needs
         // its link below 3rdparty, or it is reported as 3.
         install(app(0, true, {{"lmxuidir", "ui"}}));
     },
     3, true, 1},
    {"UiDirWithDesktopLink",
     [] {
         install(app(0, true, {{"lmxuidir", "ui"}}));
         tavotest::MakeDirs("/volume1/@appstore/app/ui");
         // The link goes through the registry's target link, so the ui directory has to exist in
         // the real target for it to resolve.
         symlink("/var/packages/app/target/ui", "/usr/tavo/tavoman/webman/3rdparty/app");
     },
     0, true, 3},
};

INSTANTIATE_TEST_SUITE_P(Table, PackageStatusTest, ::testing::ValuesIn(kStatusCases),
                         [](const ::testing::TestParamInfo<StatusCase> &i) {
                             // googletest accepts only letters, digits and underscores in these
                             // names and requires them to be unique, which binds the labels of the
                             // table.
                             return i.param.label;
                         });

// These codes are a different set from getPkgStatus: a missing script is 256 here and 4 there, the
// limit "non" is 264 here and 258 there.
TEST(ServiceStatusTest, ResultCodesOfTheRegistryChecks) {
    struct {
        const char *label;
        std::function<void()> setup;
        // Tells whether the query got an answer, not whether the package runs: a script code of 2
        // returns true with running false and result 2.
        bool answer;
        int result;
    } cases[] = {
        {"not installed", [] {}, false, 255},
        {"no script", [] { install(regtest::package("app")); }, false, 256},
        {"script 2", [] { install(app(2, true)); }, true, 2},
        {"limit non",
         [] {
             install(app(0, true));
             tavotest::WriteFile(kLimits, "app=\"non\"\n");
         },
         false, 264},
    };
    for (auto &c : cases) {
        // All rows share one test body, so each starts by removing what an earlier one wrote; a
        // limit file left behind would block the next package.
        tavotest::RemoveAll("/var/packages/app");
        tavotest::RemoveAll(kLimits);
        c.setup();
        PackageManager pm;
        // Starts as true so that the check below proves the call wrote false, also when it returns
        // false.
        bool running = true;
        EXPECT_EQ(pm.getServiceStatus("app", running, true), c.answer) << c.label;
        EXPECT_FALSE(running) << c.label;
        EXPECT_EQ(pm.getResult(), c.result) << c.label;
    }
}

TEST(ServiceStatusTest, WithoutRunningTheScriptEnabledPackageCountsAsRunning) {
    // The script would answer 1, so a true running shows that it was not asked and the marker
    // decided.
    PackageDir p = app(1, true);
    install(p);
    PackageManager pm;
    bool running = false;
    EXPECT_TRUE(pm.getServiceStatus("app", running, false));
    EXPECT_TRUE(running);
    // A true return does not imply PKG_ERR_NONE; here the answer is in the return value and in
    // running.
    EXPECT_EQ(pm.getResult(), PKG_ERR_FAILED);
}

TEST(ServiceStatusTest, BlockedVersionNamesRequiredAndCurrentVersion) {
    PackageDir p = app(0, true);
    p.version = "1.5";
    install(p);
    tavotest::WriteFile(kLimits, "app=[\"1.0\",\"2.0\"]\n");
    PackageManager pm;
    bool running = true;
    EXPECT_FALSE(pm.getServiceStatus("app", running, true));
    EXPECT_EQ(pm.getResult(), PKG_ERR_LIMIT_VERSION);
    // oldver is the second version of the limit pair, curver the installed one.
    EXPECT_EQ(pm.getMapParam("oldver"), "2.0");
    EXPECT_EQ(pm.getMapParam("curver"), "1.5");
}

TEST(ServiceStatusTest, ControlScriptSeesTheStatusQueryEnvironment) {
    PackageDir p = app(0, true);
    // The script saves the variables it was given and exits with 0, so the query succeeds and the
    // file can be read afterwards.
    p.scripts["start-stop-status"] = "env | grep '^TAVOPKG_' | sort > /tmp/status-env\nexit 0\n";
    install(p);
    // Both variables are planted in the caller's own environment, from which a child would
    // normally inherit them; the query has to keep them from the script.
    setenv("TAVOPKG_PKG_STATUS", "STOP", 1);
    setenv("TAVOPKG_PKG_PROGRESS_PATH", "/tmp/old", 1);
    PackageManager pm;
    EXPECT_EQ(pm.getPkgStatus("app"), 0);
    const std::string env = tavotest::ReadFile("/tmp/status-env");
    EXPECT_NE(env.find("TAVOPKG_PKGNAME=app\n"), std::string::npos) << env;
    // The search leaves out the equals sign, so a variable passed on with an empty value would be
    // found too.
    EXPECT_EQ(env.find("TAVOPKG_PKG_STATUS"), std::string::npos) << env;
    EXPECT_EQ(env.find("TAVOPKG_PKG_PROGRESS_PATH"), std::string::npos) << env;
}

TEST(PackageLogTest, LogScriptOutputLosesOnlyItsLastNewline) {
    PackageDir p = regtest::package("app");
    // The doubled backslashes put a literal \n in the script's text; the output ends in one
    // newline, and only that one is dropped.
    p.scripts["start-stop-status"] = regtest::statusScript(0, "first\\nsecond\\n");
    install(p);
    PackageManager pm;
    // The failure is set beforehand so that PKG_ERR_NONE must come from the log call.
    pm.setResult(PKG_ERR_FAILED);
    EXPECT_EQ(pm.getPackageLog("app"), "first\nsecond");
    EXPECT_EQ(pm.getResult(), PKG_ERR_NONE);
}

TEST(PackageLogTest, FailingLogScriptAndMissingScript) {
    PackageDir p = regtest::package("app");
    // Output printed before a failing exit is thrown away. As a missing package also gives an
    // empty text, only getResult tells the two apart.
    p.scripts["start-stop-status"] = "echo partial\nexit 3\n";
    install(p);
    PackageManager pm;
    EXPECT_EQ(pm.getPackageLog("app"), "");
    EXPECT_EQ(pm.getResult(), PKG_ERR_FAILED);
    EXPECT_EQ(pm.getPackageLog("other"), "");
    EXPECT_EQ(pm.getResult(), PKG_ERR_NOT_INSTALLED);
}

TEST(EnabledTest, MarkerAndResultCodes) {
    install(app(0, true));
    PackageDir off = regtest::package("off");
    install(off);
    PackageManager pm;
    EXPECT_TRUE(pm.isServiceEnabled("app"));
    EXPECT_EQ(pm.getResult(), PKG_ERR_NONE);
    EXPECT_FALSE(pm.isServiceEnabled("off"));
    EXPECT_EQ(pm.getResult(), PKG_ERR_NOT_ENABLED);
    EXPECT_FALSE(pm.isServiceEnabled("missing"));
    EXPECT_EQ(pm.getResult(), PKG_ERR_NOT_INSTALLED);
    EXPECT_FALSE(pm.isServiceEnabled(""));
    EXPECT_EQ(pm.getResult(), PKG_ERR_FAILED);
    // A null name has to be answered like an empty one and not be dereferenced.
    EXPECT_FALSE(pm.isServiceEnabled(nullptr));

    bool flag = true;
    EXPECT_TRUE(pm.hasEnableConf("/var/packages/app", flag));
    EXPECT_FALSE(pm.hasEnableConf("/var/packages/off", flag));
    // The flag is still true after the package without a marker, so the return value alone tells
    // whether the marker is there.
    EXPECT_TRUE(flag);
}

TEST(RequiredServicesTest, MissingServicesFromThePlatformKnobs) {
    tavotest::SetKnob("services/ssh-shell/enabled");
    // The answer is the subset of requested bits that is not ready. 0x18 asks for 0x8 (ssh) and
    // 0x10 (pgsql); only ssh is on, so 0x10 remains, and 0 means nothing is missing.
    EXPECT_EQ(PackageManager::checkServiceStarted(0x18), 0x10u);
    EXPECT_EQ(PackageManager::checkServiceStarted(0), 0u);

    tavotest::SetKnob("services/pgsql/running");
    tavotest::SetKnob("services/sitehost/enabled");
    EXPECT_EQ(PackageManager::checkServiceStarted(0x1 | 0x8 | 0x10), 0u);

    // php: only an empty safe_mode_exec_dir counts as disabled.
    EXPECT_EQ(PackageManager::checkServiceStarted(0x4), 0x4u);
    tavotest::WriteFile("/etc/php/conf.d/user-settings.ini", "safe_mode_exec_dir=\"/x\"\n");
    EXPECT_EQ(PackageManager::checkServiceStarted(0x4), 0x4u);
    tavotest::WriteFile("/etc/php/conf.d/user-settings.ini", "safe_mode_exec_dir=\"\"\n");
    // The php bit 0x4 is now satisfied and drops out; 0x2 has not been set up and stays.
    EXPECT_EQ(PackageManager::checkServiceStarted(0x4 | 0x2), 0x2u);

    Json::Value names;
    PackageManager::parseService(0x18, names);
    // Comparing JSON arrays depends on order: the names come lowest bit first.
    Json::Value expected(Json::arrayValue);
    expected.append("ssh");
    expected.append("pgsql");
    EXPECT_EQ(names, expected);
    // names still holds the two entries from before, so this shows that the call replaces the
    // array and does not append to it.
    PackageManager::parseService(0, names);
    EXPECT_TRUE(names.isArray());
    EXPECT_EQ(names.size(), 0u);
}

TEST(RunAfterInstallTest, StartableAndNoReboot) {
    PackageInfo info;
    // A default PackageInfo is startable and needs no reboot; below, each condition alone is
    // enough to refuse.
    EXPECT_TRUE(PackageManager::canPackageRunAfterInstall(info));
    info.install_reboot = true;
    EXPECT_FALSE(PackageManager::canPackageRunAfterInstall(info));
    info.install_reboot = false;
    info.startable = false;
    EXPECT_FALSE(PackageManager::canPackageRunAfterInstall(info));
}

}  // namespace

// A bulk run's script lookups take the records it loaded for its list, but
// still check the registry paths; nothing is kept once the run is over.
TEST(RecordScopeTest, ScriptLookupUsesKeptRecordAndStillChecksPaths) {
    PackageDir p = app(0, true);
    p.version = "1.0";
    install(p);
    // Works on a copy, so p keeps version 1.0 and its script for every later rewrite.
    const auto rewriteVersion = [&](const char *version) {
        PackageDir q = p;
        q.version = version;
        install(q);
    };
    {
        const PackageRecordScope scope;
        PackageManager pm;
        std::vector<PackageInfo> records;
        // This load has to come before the rewrite: it puts the 1.0 record in the scope, and the
        // lookup below must return that although the disk says 2.0.
        ASSERT_TRUE(pm.getPackageInfo(std::vector<std::string>{"app"}, records, nullptr));
        rewriteVersion("2.0");

        PackageInfo info;
        EXPECT_FALSE(pm.getServiceScript("app", info).empty());
        EXPECT_EQ(info.version, "1.0");
        // Only the INFO loader's fields, as without the scope.
        EXPECT_EQ(info.scriptMask, PackageInfo().scriptMask);

        // The kept record still describes a package with a script, so the empty answer can only
        // come from looking at the path again.
        ASSERT_EQ(unlink("/var/packages/app/scripts/start-stop-status"), 0);
        PackageInfo gone;
        EXPECT_TRUE(pm.getServiceScript("app", gone).empty());
        EXPECT_EQ(pm.getResult(), PKG_ERR_NO_SCRIPT);
    }
    // The reinstall also brings back the script removed above, which the last lookup needs.
    // Reading 3.0 shows that the 1.0 record ended with the scope.
    rewriteVersion("3.0");
    PackageManager pm;
    PackageInfo info;
    EXPECT_FALSE(pm.getServiceScript("app", info).empty());
    EXPECT_EQ(info.version, "3.0");
}

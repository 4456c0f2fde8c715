// Checks of a package file before it is installed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "lifecycle_fixtures.h"
#include "support/support.h"
#include "tavopkg/install_checks.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_manager.h"

using namespace TAVOPackageTool;
using namespace tavotest;
using namespace lctest;

namespace {

// Package file under test. The path is absolute because the signature test offers the same file by
// its bare name from /tmp/in and expects the checker to be given this full path.
const char kTpk[] = "/tmp/in/offer.tpk";

// Sets the level that decides how strictly a codesign status is judged. In the table, status 3 is
// refused at level 1, while status 1 passes at level 1 and is refused at level 0. Cases that skip
// this call run with the sandbox's own setting.
void trustLevel(const char *level) {
    WriteKeyValueFile("/etc/tavoinfo.conf",
                      KeyValues{{"language", "enu"}, {"pkg_source_trust_level", level}});
}

// Puts version 1.0 of a package in place through the real install entry. A failing ASSERT returns
// from this helper only and the calling test runs on, so a broken setup shows up as a failure here
// and perhaps a second one in the caller.
void installed(const std::string &name, bool running, KeyValues extra = {}) {
    PackageManager mgr;
    ASSERT_TRUE(buildAndInstall(mgr, "/tmp/in/" + name + ".tpk", recordingTpk(name, "1.0", extra),
                                running));
}

// Gives the service cases a known text for site_host, so the expected "Web Station" comes from
// this table and not from the code under test.
void stringsTable() {
    WriteFile("/usr/tavo/tavoman/webman/texts/enu/strings",
              "[common]\nsite_host=\"Web Station\"\n");
    // The result is ignored on purpose: the service cases need the file to be absent, and it may
    // never have existed.
    unlink("/etc/php/conf.d/user-settings.ini");
}

// Flattens the message array for comparison: the text key comes first, then its arguments. A null
// value iterates as empty, so an accepted package compares equal to an empty list.
std::vector<std::string> toStringArray(const Json::Value &messages) {
    std::vector<std::string> out;
    for (const auto &m : messages) out.push_back(m.asString());
    return out;
}

// One row of the table. Each row disturbs a single condition, through setup, through INFO keys or
// through both, so the message can be traced to that condition.
struct FileCase {
    // Becomes the test's name suffix, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char *name;
    // Prepares the sandbox; nullptr makes an empty function, which the test skips.
    std::function<void()> setup;
    KeyValues info;  // INFO keys of the offered package
    // Expected key and arguments; an empty list also means that the check must return true.
    std::vector<std::string> messages;
};

// Found by gtest through the namespace of FileCase. Without it a failing case would be printed as
// raw bytes.
void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

class PackageFileMessages : public ::testing::TestWithParam<FileCase> {};

}  // namespace

// Builds version 2.0 of the offer from the row and compares the whole message list, so an extra
// message from a later check fails the case as well.
TEST_P(PackageFileMessages, FirstFailingCheckGivesItsMessage) {
    const FileCase &c = GetParam();
    // Runs before the offer is built and checked, so installed packages, knobs and the trust level
    // are in place when the check reads them.
    if (c.setup) c.setup();
    KeyValues info = c.info;
    // Keys pass through baseInfo, which replaces a key it already holds. That is how the row with
    // arch ppc853x overrides noarch instead of adding a second arch.
    info.emplace_back("displayname", "Offered");
    BuildTpk(kTpk, recordingTpk("offer", "2.0", info));

    std::string display;
    Json::Value messages;
    bool ok = CheckPackageFileInfo("enu", kTpk, display, messages);
    EXPECT_EQ(toStringArray(messages), c.messages);
    EXPECT_EQ(ok, c.messages.empty());
    // The display name is expected for refused packages too, even those with a broken signature,
    // because a caller needs it to say which package was refused.
    EXPECT_EQ(display, "Offered");
}

// Signature rows pair a trust level with a verify status, since the answer depends on both. The
// dependency rows show that "libx:liby" names two packages and that one message carries both, the
// missing one before the stopped one.
INSTANTIATE_TEST_SUITE_P(
    Table, PackageFileMessages,
    ::testing::Values(
        FileCase{"Acceptable", nullptr, {}, {}},
        FileCase{"UncheckedAtTrustLevel2", [] { SetKnob("codesign/verify-status", "3"); }, {}, {}},
        FileCase{"NoSignatureAtLevel1",
                 [] {
                     trustLevel("1");
                     SetKnob("codesign/verify-status", "3");
                 },
                 {},
                 {"pkgmgr:pkgmgr_no_signature"}},
        FileCase{"OtherPublisherAtLevel1",
                 [] {
                     // Same status as the next row, where level 0 refuses it; the pair shows that
                     // the level makes the difference.
                     trustLevel("1");
                     SetKnob("codesign/verify-status", "1");
                 },
                 {},
                 {}},
        FileCase{"OtherPublisherAtLevel0",
                 [] {
                     trustLevel("0");
                     SetKnob("codesign/verify-status", "1");
                 },
                 {},
                 {"pkgmgr:pkgmgr_not_tavo_publish"}},
        FileCase{"UnknownPublisher",
                 [] {
                     trustLevel("0");
                     SetKnob("codesign/verify-status", "2");
                 },
                 {},
                 {"pkgmgr:pkgmgr_unknown_publisher"}},
        FileCase{"CertificateExpired",
                 [] {
                     trustLevel("0");
                     SetKnob("codesign/verify-status", "4");
                 },
                 {},
                 {"pkgmgr:pkgmgr_cert_expired"}},
        FileCase{"BrokenSignature",
                 [] {
                     trustLevel("0");
                     SetKnob("codesign/verify-status", "5");
                 },
                 {},
                 {"pkgmgr:broken_package"}},
        FileCase{"CheckerError",
                 [] {
                     // A status outside the signature outcomes must end as a system error, not as
                     // a verdict on the package.
                     trustLevel("0");
                     SetKnob("codesign/verify-status", "9");
                 },
                 {},
                 {"error:error_error_system"}},
        FileCase{"NoVolume",
                 [] { ASSERT_EQ(rmdir("/volume1"), 0); },
                 {},
                 {"pkgmgr:pkgmgr_space_not_ready"}},
        FileCase{"ChecksumMismatch",
                 nullptr,
                 {{"checksum", "00000000000000000000000000000000"}},
                 {"pkgmgr:broken_package"}},
        FileCase{"FirmwareTooOld",
                 nullptr,
                 {{"firmware", "9.1-0002"}},
                 {"pkgmgr:pkgmgr_pkg_required_newer_version", "9.1-0002"}},
        FileCase{"Conflict",
                 [] {
                     // The display name differs from the package name in case, so the expected
                     // "Rival" proves that the message shows the former.
                     installed("rival", false, {{"displayname", "Rival"}});
                 },
                 {{"install_conflict_packages", "rival"}},
                 {"pkgmgr:conflict_packages", "Rival"}},
        FileCase{"WebServerMissing",
                 stringsTable,
                 {{"install_dep_services", "apache-web"}},
                 {"pkgmgr:require_service", "Web Station"}},
        FileCase{"PhpSafeDirSet",
                 stringsTable,
                 {{"install_dep_services", "php_disable_safe_exec_dir"}},
                 {"pkgmgr:require_php_nosafedir"}},
        FileCase{
            "SshMissing", stringsTable, {{"install_dep_services", "ssh"}}, {"tree:require_sshd"}},
        FileCase{"DatabaseNotRunning",
                 stringsTable,
                 {{"install_dep_services", "pgsql"}},
                 {"pkgmgr:require_service", "pgsql"}},
        FileCase{"DependencyMissing",
                 nullptr,
                 {{"install_dep_packages", "libx"}},
                 {"pkgmgr:depend_packages", "libx"}},
        FileCase{"DependencyStopped",
                 [] { installed("liby", false); },
                 {{"install_dep_packages", "liby"}},
                 {"pkgmgr:depend_unstart", "liby"}},
        FileCase{"DependenciesMissingAndStopped",
                 [] { installed("liby", false); },
                 {{"install_dep_packages", "libx:liby"}},
                 {"pkgmgr:depend_uninst_unstart", "libx", "liby"}},
        FileCase{"DependencyRunning",
                 [] { installed("liby", true); },
                 {{"install_dep_packages", "liby"}},
                 {}},
        FileCase{"WrongArchitecture",
                 nullptr,
                 {{"arch", "ppc853x"}},
                 {"pkgmgr:pkgmgr_pkg_not_support_platform", "LMX Simulator"}},
        FileCase{"PortInUse",
                 [] { SetKnob("reserved-ports", "8123\n"); },
                 {{"adminport", "8123"}},
                 {"pkgmgr:port_conflict", "8123"}}),
    [](const ::testing::TestParamInfo<FileCase> &i) { return std::string(i.param.name); });

// Reuses display and messages across the calls, which shows that each call replaces what the one
// before left there.
TEST(PackageFileMessagesMore, UnreadableFilesAndTheUpgradeScripts) {
    std::string display = "stale";
    Json::Value messages;
    // A null language is refused as a system error; this test has not written a package file yet.
    EXPECT_FALSE(CheckPackageFileInfo(nullptr, kTpk, display, messages));
    EXPECT_EQ(toStringArray(messages), (std::vector<std::string>{"error:error_error_system"}));

    WriteFile(kTpk, "not a package");
    EXPECT_FALSE(CheckPackageFileInfo("enu", kTpk, display, messages));
    EXPECT_EQ(toStringArray(messages),
              (std::vector<std::string>{"pkgmgr:pkgmgr_file_not_package"}));
    // An unreadable file has no name to show, so the stale value must not survive.
    EXPECT_EQ(display, "");

    // Installed already, and the offer has neither preupgrade nor postupgrade.
    installed("offer", false);
    // The installed 1.0 has both upgrade scripts, so the refusal must come from what the offered
    // 2.0 ships.
    Tpk t = recordingTpk("offer", "2.0");
    t.scripts.erase("preupgrade");
    t.scripts.erase("postupgrade");
    BuildTpk(kTpk, t);
    EXPECT_FALSE(CheckPackageFileInfo("enu", kTpk, display, messages));
    EXPECT_EQ(toStringArray(messages),
              (std::vector<std::string>{"pkgmgr:pkgmgr_pkg_cannot_upgrade"}));
    // Either script alone is enough to make the offer an upgrade; preupgrade is still missing
    // here.
    t.scripts["postupgrade"] = recordScript("postupgrade");
    BuildTpk(kTpk, t);
    EXPECT_TRUE(CheckPackageFileInfo("enu", kTpk, display, messages));
}

TEST(PackageFileMessagesMore, TheLanguageNeverLeadsOutOfTheTextsDirectory) {
    stringsTable();
    // A [common] section elsewhere must not be read through a crafted language.
    WriteFile("/tmp/secret/strings", "[common]\nsite_host=\"secret\"\n");
    BuildTpk(kTpk, recordingTpk("offer", "1.0", {{"install_dep_services", "apache-web"}}));
    std::string display;
    Json::Value messages;
    // The texts directory lies five levels below the root, so five steps up and then tmp/secret
    // would reach the file written above. The answer must still use the enu text.
    EXPECT_FALSE(CheckPackageFileInfo("../../../../../tmp/secret", kTpk, display, messages));
    EXPECT_EQ(toStringArray(messages),
              (std::vector<std::string>{"pkgmgr:require_service", "Web Station"}));
}

// The system is 7.10-500, and the first part that differs decides. 7.9-99999 passes because 9 is
// below 10 as a number, though not as text, and its large build no longer matters.
TEST(FirmwareCheck, ComparesMajorMinorBuildAsNumbers) {
    WriteKeyValueFile(
        "/etc.defaults/VERSION",
        KeyValues{{"majorversion", "7"}, {"minorversion", "10"}, {"buildnumber", "500"}});
    struct Case {
        int major, minor, build;
        bool ok;
    };
    for (const Case &c : {Case{0, 0, 0, true}, Case{7, 10, 500, true}, Case{7, 10, 501, false},
                          Case{7, 9, 99999, true}, Case{7, 11, 0, false}, Case{8, 0, 0, false},
                          Case{6, 99, 99999, true}}) {
        PackageInfo info;
        info.firmwareMajor = c.major;
        info.firmwareMinor = c.minor;
        info.firmwareBuild = c.build;
        EXPECT_EQ(PMSCheckPackageVersionVaild(info), c.ok)
            << c.major << "." << c.minor << "-" << c.build;
    }
    // With no system version to read, a default PackageInfo must still pass.
    WriteFile("/etc.defaults/VERSION", "");
    PackageInfo any;
    EXPECT_TRUE(PMSCheckPackageVersionVaild(any)) << "0.0-0 passes whatever the system";
}

TEST(PortCheck, SystemPortsAndTheInstalledPortNeverConflict) {
    WriteKeyValueFile(
        "/etc/tavoinfo.conf",
        KeyValues{{"admin_port", "5000"}, {"secure_admin_port", "5001"}, {"httpport", "5080"}});
    // Every port of the table except 0 and 8124 is reserved, so a reserved port that passes does
    // so through an exception and not because it is free.
    SetKnob("reserved-ports", "80\n443\n5000\n5001\n5080\n8123\n9000\n");
    struct Case {
        // Each protocol is judged by itself and one conflict is enough; with no protocol there is
        // nothing to check.
        std::vector<std::string> protocols;
        int port;
        bool checkport;
        bool conflict;
    };
    const Case cases[] = {
        {{"http"}, 5000, true, false},
        {{"http"}, 5080, true, false},
        {{"http"}, 80, true, false},
        {{"https"}, 443, true, false},
        {{"https"}, 5001, true, false},
        {{"http"}, 8123, true, true},
        {{"https"}, 8123, true, true},
        {{"tcp"}, 8123, true, true},
        {{"http", "https"}, 80, true, true},  // 80 is no exception for https
        {{"http"}, 8123, false, false},
        {{"http"}, 0, true, false},
        {{}, 8123, true, false},
        {{"http"}, 8124, true, false},
    };
    for (const Case &c : cases) {
        PackageInfo info;
        info.package = "web";
        info.adminprotocol = c.protocols;
        info.adminport = c.port;
        info.checkport = c.checkport;
        EXPECT_EQ(PMSCheckPackagePortConflict(info), c.conflict)
            << c.port << " over " << c.protocols.size() << " protocols, checkport " << c.checkport;
    }

    // An upgrade keeps the port its installed version holds.
    PackageManager mgr;
    ASSERT_TRUE(buildAndInstall(mgr, "/tmp/in/web.tpk",
                                recordingTpk("web", "1.0", {{"adminport", "9000"}})));
    // Port 9000 is reserved, yet passes because the installed web package holds it. Moving the
    // same package to 8123 loses that exception.
    PackageInfo upgrade;
    upgrade.package = "web";
    upgrade.adminprotocol = {"http"};
    upgrade.adminport = 9000;
    EXPECT_FALSE(PMSCheckPackagePortConflict(upgrade));
    upgrade.adminport = 8123;
    EXPECT_TRUE(PMSCheckPackagePortConflict(upgrade));
}

// Every case starts from an info that passes and changes one thing, so the code and data left
// behind belong to that change.
TEST(CanInstall, EachRefusalLeavesItsCode) {
    PackageManager setup;
    ASSERT_TRUE(buildAndInstall(setup, "/tmp/in/rival.tpk", recordingTpk("rival", "1.0")));
    ASSERT_TRUE(buildAndInstall(setup, "/tmp/in/mine.tpk", recordingTpk("mine", "2.0")));
    SetKnob("reserved-ports", "8123\n");

    struct Case {
        const char *name;
        std::function<void(PackageInfo &)> edit;
        PKG_ERRCODE result;
        // JSON text of the result data, quotes included for strings; empty means that the data is
        // not compared.
        std::string data;
    };
    const Case cases[] = {
        {"ok", [](PackageInfo &) {}, PKG_ERR_NONE, ""},
        {"firmware",
         [](PackageInfo &i) {
             i.firmwareMajor = 9;
             // Reported as 0002: the build is padded to four digits in the data.
             i.firmwareBuild = 2;
         },
         PKG_ERR_FIRMWARE_TOO_OLD, "\"9.0-0002\""},
        {"port", [](PackageInfo &i) { i.adminport = 8123; }, PKG_ERR_PORT_CONFLICT, "\"8123\""},
        {"conflict",
         [](PackageInfo &i) {
             i.install_conflict_packages.pushDepPkg("rival", "0", PKG_VERSION_ANY);
         },
         PKG_ERR_PACKAGE_CONFLICT, "\"rival\""},
        {"services", [](PackageInfo &i) { i.install_dep_services = 0x8; },
         PKG_ERR_SERVICE_NOT_RUNNING, "8"},
        {"downgrade",
         [](PackageInfo &i) {
             i.package = "mine";
             i.version = "1.0";
         },
         PKG_ERR_DOWNGRADE, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PackageInfo info;
        info.package = "fresh";
        info.version = "1.0";
        info.adminprotocol = {"http"};
        c.edit(info);
        // A new manager for each case keeps a code from an earlier refusal out of this one.
        PackageManager mgr;
        EXPECT_EQ(mgr.checkPkgInfoCanInstall(info, "enu"), c.result == PKG_ERR_NONE);
        if (c.result == PKG_ERR_NONE) continue;
        Json::Value data;
        EXPECT_EQ(mgr.getResult(data), c.result);
        if (!c.data.empty()) {
            EXPECT_EQ(toString(data), c.data);
        }
    }

    // The database needs a volume before it can run at all.
    ASSERT_EQ(tavotest::Run({"/bin/rm", "-rf", "/volume1"}).status, 0);
    PackageInfo db;
    db.package = "db";
    db.install_dep_services = 0x10;
    PackageManager mgr;
    EXPECT_FALSE(mgr.checkPkgInfoCanInstall(db, "enu"));
    EXPECT_EQ(mgr.getResult(), PKG_ERR_NO_VOLUME);
}

// Answers are 0 for the same version, 1 for a newer offer, 2 for an older one and -1 when nothing
// is installed. 10.0 counts as newer than 2.0-0010, which a plain text comparison would get wrong.
TEST(CompareWithInstalled, AnswersByVersion) {
    PackageManager setup;
    ASSERT_TRUE(buildAndInstall(setup, "/tmp/in/mine.tpk", recordingTpk("mine", "2.0-0010")));
    struct Case {
        const char *version;
        int answer;
    };
    for (const Case &c :
         {Case{"2.0-0010", 0}, Case{"2.0-0011", 1}, Case{"2.0-0009", 2}, Case{"10.0", 1}}) {
        PackageInfo info;
        info.package = "mine";
        info.version = c.version;
        PackageManager mgr;
        EXPECT_EQ(mgr.compareWithInstallPkgInfo(info), c.answer) << c.version;
    }
    PackageInfo other;
    other.package = "other";
    other.version = "1.0";
    PackageManager mgr;
    EXPECT_EQ(mgr.compareWithInstallPkgInfo(other), -1);
    EXPECT_EQ(mgr.getResult(), PKG_ERR_NOT_INSTALLED);
}

TEST(Signature, ChecksAnAbsolutePathAndFailsSafely) {
    BuildTpk(kTpk, recordingTpk("offer", "1.0"));
    trustLevel("0");
    ASSERT_EQ(chdir("/tmp/in"), 0);
    PackageManager mgr;
    EXPECT_EQ(mgr.verifyPackageSignature("offer.tpk"), PKG_CODESIGN_OK);
    bool seen = false;
    // Looks for the full path although the bare name was passed: the file must be resolved against
    // the current directory before the checker runs.
    for (const auto &l : PlatformLog("actions.log"))
        seen = seen || l == "codesign --verify /tmp/in/offer.tpk";
    EXPECT_TRUE(seen);

    EXPECT_EQ(mgr.verifyPackageSignature(nullptr), PKG_ERR_CODESIGN_FAILED);
    // A trust level that cannot be read is no reason to accept anything.
    RemoveAll("/etc/tavoinfo.conf");
    // A directory in the file's place makes the read itself fail.
    MakeDirs("/etc/tavoinfo.conf");
    EXPECT_EQ(mgr.verifyPackageSignature(kTpk), PKG_ERR_CODESIGN_FAILED);
    EXPECT_TRUE(SyslogContains("Failed to get: pkg_source_trust_level"));
}

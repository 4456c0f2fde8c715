// Checks of a package file before it is installed.

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lifecycle_fixtures.h"
#include "support/support.h"
#include "tavopkg/install_checks.h"
#include "tavopkg/package_manager.h"

using namespace TAVOPackageTool;
using namespace tavotest;
using namespace lctest;

namespace {

const char kTpk[] = "/tmp/in/offer.tpk";

void trustLevel(const char *level) {
    WriteKeyValueFile("/etc/tavoinfo.conf", KeyValues{{"language", "enu"}, {"pkg_source_trust_level", level}});
}

void installed(const std::string &name, bool running, KeyValues extra = {}) {
    PackageManager mgr;
    ASSERT_TRUE(buildAndInstall(mgr, "/tmp/in/" + name + ".tpk", recordingTpk(name, "1.0", extra), running));
}

void stringsTable() {
    WriteFile("/usr/tavo/tavoman/webman/texts/enu/strings", "[common]\nsite_host=\"Web Station\"\n");
    unlink("/etc/php/conf.d/user-settings.ini");
}

std::vector<std::string> toStringArray(const Json::Value &messages) {
    std::vector<std::string> out;
    for (const auto &m : messages) out.push_back(m.asString());
    return out;
}

struct FileCase {
    const char *name;
    std::function<void()> setup;
    KeyValues info;  // INFO keys of the offered package
    std::vector<std::string> messages;
};

void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

class PackageFileMessages : public ::testing::TestWithParam<FileCase> {};

}  // namespace

TEST_P(PackageFileMessages, FirstFailingCheckGivesItsMessage) {
    const FileCase &c = GetParam();
    if (c.setup) c.setup();
    KeyValues info = c.info;
    info.emplace_back("displayname", "Offered");
    BuildTpk(kTpk, recordingTpk("offer", "2.0", info));

    std::string display;
    Json::Value messages;
    bool ok = CheckPackageFileInfo("enu", kTpk, display, messages);
    EXPECT_EQ(toStringArray(messages), c.messages);
    EXPECT_EQ(ok, c.messages.empty());
    EXPECT_EQ(display, "Offered");
}

INSTANTIATE_TEST_SUITE_P(
    Table, PackageFileMessages,
    ::testing::Values(
        FileCase{"Acceptable", nullptr, {}, {}},
        FileCase{"UncheckedAtTrustLevel2", [] { SetKnob("codesign/verify-status", "3"); }, {}, {}},
        FileCase{"NoSignatureAtLevel1",
                 [] { trustLevel("1"); SetKnob("codesign/verify-status", "3"); }, {},
                 {"pkgmgr:pkgmgr_no_signature"}},
        FileCase{"OtherPublisherAtLevel1", [] { trustLevel("1"); SetKnob("codesign/verify-status", "1"); },
                 {}, {}},
        FileCase{"OtherPublisherAtLevel0", [] { trustLevel("0"); SetKnob("codesign/verify-status", "1"); },
                 {}, {"pkgmgr:pkgmgr_not_tavo_publish"}},
        FileCase{"UnknownPublisher", [] { trustLevel("0"); SetKnob("codesign/verify-status", "2"); }, {},
                 {"pkgmgr:pkgmgr_unknown_publisher"}},
        FileCase{"CertificateExpired", [] { trustLevel("0"); SetKnob("codesign/verify-status", "4"); }, {},
                 {"pkgmgr:pkgmgr_cert_expired"}},
        FileCase{"BrokenSignature", [] { trustLevel("0"); SetKnob("codesign/verify-status", "5"); }, {},
                 {"pkgmgr:broken_package"}},
        FileCase{"CheckerError", [] { trustLevel("0"); SetKnob("codesign/verify-status", "9"); }, {},
                 {"error:error_error_system"}},
        FileCase{"NoVolume", [] { ASSERT_EQ(rmdir("/volume1"), 0); }, {},
                 {"pkgmgr:pkgmgr_space_not_ready"}},
        FileCase{"ChecksumMismatch", nullptr, {{"checksum", "00000000000000000000000000000000"}},
                 {"pkgmgr:broken_package"}},
        FileCase{"FirmwareTooOld", nullptr, {{"firmware", "9.1-0002"}},
                 {"pkgmgr:pkgmgr_pkg_required_newer_version", "9.1-0002"}},
        FileCase{"Conflict", [] { installed("rival", false, {{"displayname", "Rival"}}); },
                 {{"install_conflict_packages", "rival"}}, {"pkgmgr:conflict_packages", "Rival"}},
        FileCase{"WebServerMissing", stringsTable, {{"install_dep_services", "apache-web"}},
                 {"pkgmgr:require_service", "Web Station"}},
        FileCase{"PhpSafeDirSet", stringsTable, {{"install_dep_services", "php_disable_safe_exec_dir"}},
                 {"pkgmgr:require_php_nosafedir"}},
        FileCase{"SshMissing", stringsTable, {{"install_dep_services", "ssh"}}, {"tree:require_sshd"}},
        FileCase{"DatabaseNotRunning", stringsTable, {{"install_dep_services", "pgsql"}},
                 {"pkgmgr:require_service", "pgsql"}},
        FileCase{"DependencyMissing", nullptr, {{"install_dep_packages", "libx"}},
                 {"pkgmgr:depend_packages", "libx"}},
        FileCase{"DependencyStopped", [] { installed("liby", false); },
                 {{"install_dep_packages", "liby"}}, {"pkgmgr:depend_unstart", "liby"}},
        FileCase{"DependenciesMissingAndStopped", [] { installed("liby", false); },
                 {{"install_dep_packages", "libx:liby"}},
                 {"pkgmgr:depend_uninst_unstart", "libx", "liby"}},
        FileCase{"DependencyRunning", [] { installed("liby", true); },
                 {{"install_dep_packages", "liby"}}, {}},
        FileCase{"WrongArchitecture", nullptr, {{"arch", "ppc853x"}},
                 {"pkgmgr:pkgmgr_pkg_not_support_platform", "LMX Simulator"}},
        FileCase{"PortInUse", [] { SetKnob("reserved-ports", "8123\n"); }, {{"adminport", "8123"}},
                 {"pkgmgr:port_conflict", "8123"}}),
    [](const ::testing::TestParamInfo<FileCase> &i) { return std::string(i.param.name); });

TEST(PackageFileMessagesMore, UnreadableFilesAndTheUpgradeScripts) {
    std::string display = "stale";
    Json::Value messages;
    EXPECT_FALSE(CheckPackageFileInfo(nullptr, kTpk, display, messages));
    EXPECT_EQ(toStringArray(messages), (std::vector<std::string>{"error:error_error_system"}));

    WriteFile(kTpk, "not a package");
    EXPECT_FALSE(CheckPackageFileInfo("enu", kTpk, display, messages));
    EXPECT_EQ(toStringArray(messages), (std::vector<std::string>{"pkgmgr:pkgmgr_file_not_package"}));
    EXPECT_EQ(display, "");

    // Installed already, and the offer has neither preupgrade nor postupgrade.
    installed("offer", false);
    Tpk t = recordingTpk("offer", "2.0");
    t.scripts.erase("preupgrade");
    t.scripts.erase("postupgrade");
    BuildTpk(kTpk, t);
    EXPECT_FALSE(CheckPackageFileInfo("enu", kTpk, display, messages));
    EXPECT_EQ(toStringArray(messages), (std::vector<std::string>{"pkgmgr:pkgmgr_pkg_cannot_upgrade"}));
    t.scripts["postupgrade"] = recordScript("postupgrade");
    BuildTpk(kTpk, t);
    EXPECT_TRUE(CheckPackageFileInfo("enu", kTpk, display, messages));
}

// Registration into /var/packages, payload checksums and AppArmor profiles.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/support.h"
#include "tavopkg/archive_check.h"
#include "tavopkg/info_file.h"
#include "tavopkg/package_manager.h"

using namespace TAVOPackageTool;
using tavotest::Exists;
using tavotest::IsDir;
using tavotest::ReadFile;
using tavotest::ReadLink;
using tavotest::WriteFile;

namespace {

// Exercises registration of an extracted package into /var/packages, payload digest checks and
// AppArmor profile handling, working on real files at fixed absolute paths. For registration,
// extracted() lays out the source tree, doRegister() loads its INFO into a record and passes that
// to registerPackage, and the tests read back files, links, logs and the result code. The digest
// tests check a plain file first and then the payload inside a built archive. The AppArmor tests
// edit the platform's key file or build package directories, then look at the answers, the
// rewritten profiles and the recorded script actions.
const char kX[] = "/volume1/@tmp/extract";
const char kT[] = "/volume1/@appstore/pkg";
const char kD[] = "/var/packages/pkg";

// The same text serves as the INFO that is written and as the one expected later, so a match means
// the file arrived byte for byte.
std::string info(const std::string &name, const std::string &version) {
    return tavotest::InfoText(name, version,
                              {{"maintainer", "m"}, {"description", "d"}, {"displayname", name}});
}

// An extracted package: INFO and scripts, plus whatever else is given.
void extracted(const std::string &version, const tavotest::FileMap &extra = {}) {
    WriteFile(std::string(kX) + "/INFO", info("pkg", version));
    WriteFile(std::string(kX) + "/scripts/start-stop-status", "#!/bin/sh\nexit 0\n", 0755);
    // Keys of the map are paths relative to kX, so "conf/PKG_DEPS" lands in
    // /volume1/@tmp/extract/conf/PKG_DEPS.
    for (const auto &f : extra) WriteFile(std::string(kX) + "/" + f.first, f.second);
    tavotest::MakeDirs(kT);
}

// Loads the record from the INFO in kX and then overwrites its package name. A test can thereby
// make the caller's record disagree with the INFO on disk, as the one passing ".." does.
bool doRegister(PackageManager &pm, PKG_INSTALLATION_TYPE type, const std::string &name = "pkg") {
    PackageInfo rec;
    PMSLoadPKGInfoFile(kX, rec);
    rec.package = name;
    return pm.registerPackage(type, rec, kX, kT);
}

TEST(RegisterPackageTest, FreshPackageMovesEverythingAndLinksTargetAndEtc) {
    // Supplies both optional folders, so that their move is covered along with INFO and scripts.
    extracted("1.0", {{"WIZARD_UIFILES/install_uifile", "[]"}, {"conf/PKG_DEPS", "[a]\n"}});
    PackageManager pm;
    ASSERT_TRUE(doRegister(pm, PKG_INSTALL));

    EXPECT_EQ(ReadFile(std::string(kD) + "/INFO"), info("pkg", "1.0"));
    // The source must be gone as well: registration moves the files, it does not copy them.
    EXPECT_FALSE(Exists(std::string(kX) + "/INFO"));
    EXPECT_TRUE(Exists(std::string(kD) + "/scripts/start-stop-status"));
    EXPECT_EQ(ReadFile(std::string(kD) + "/WIZARD_UIFILES/install_uifile"), "[]");
    EXPECT_EQ(ReadFile(std::string(kD) + "/conf/PKG_DEPS"), "[a]\n");
    EXPECT_EQ(ReadLink(std::string(kD) + "/target"), kT);
    // The etc link points out of the registry, so the directory it names has to be created too, or
    // the link would dangle.
    EXPECT_EQ(ReadLink(std::string(kD) + "/etc"), "/usr/tavo/etc/packages/pkg");
    EXPECT_TRUE(IsDir("/usr/tavo/etc/packages/pkg"));

    // Each command is recorded in the package log under the operation word.
    const std::string log = ReadFile("/var/log/tavopkg.log");
    // A log entry starts with the operation word, a tab, then name and version with a colon; an
    // upgrade to 2.0 gives "upgrade", a tab and "pkg 2.0:".
    EXPECT_NE(log.find("install\tpkg 1.0:"), std::string::npos);
    EXPECT_NE(log.find("/bin/mkdir -p /var/packages/pkg"), std::string::npos);
    EXPECT_NE(log.find("/bin/mv -f /volume1/@tmp/extract/scripts /var/packages/pkg/scripts"),
              std::string::npos);
}

TEST(RegisterPackageTest, RegistryDirectoryIsRootsOnlyWhateverTheUmask) {
    // A fresh registration under umask 0, and one over a directory left world-writable.
    for (const bool earlier : {false, true}) {
        // Names the turn in failure messages, since both turns run the same checks.
        SCOPED_TRACE(earlier ? "over a world-writable directory" : "fresh");
        extracted("1.0");
        if (earlier) {
            tavotest::MakeDirs(kD);
            // An existing directory keeps its mode when it is merely reused, so 0755 at the end
            // proves that the mode is set explicitly.
            ASSERT_EQ(0, chmod(kD, 0777));
        }
        // The umask belongs to the whole process. With 0 nothing is masked out, so a directory
        // created with the usual 0777 request would stay world-writable.
        const mode_t old = umask(0);
        PackageManager pm;
        const bool ok = doRegister(pm, earlier ? PKG_UPGRADE : PKG_INSTALL);
        // Restored before the assertion, because ASSERT_TRUE returns from the test on failure and
        // would leave umask 0 to the tests that follow.
        umask(old);
        ASSERT_TRUE(ok);
        EXPECT_EQ(0755, tavotest::FileMode(kD));
        // Clears the registry entry and the extracted files, so the second turn starts from its
        // own world-writable directory and not from the one just registered.
        tavotest::Sh(std::string("rm -rf ") + kD + " " + kX);
    }
}

TEST(RegisterPackageTest, UpgradeWithoutOptionalFoldersKeepsTheEarlierOnes) {
    // The installed version has a preinst script and two optional folders that the new version
    // lacks, which shows what an upgrade replaces and what it keeps.
    tavotest::PackageDir old;
    old.name = "pkg";
    old.info = {{"maintainer", "m"}, {"description", "d"}};
    old.scripts["preinst"] = "exit 0";
    old.files = {{"WIZARD_UIFILES/upgrade_uifile", "old wizard"}, {"conf/resource", "{}"}};
    old.target = kT;
    tavotest::MakePackageDir(old);
    // Settings live behind the etc link, outside the registry directory, and must survive the
    // upgrade.
    WriteFile("/usr/tavo/etc/packages/pkg/settings", "kept");

    // A regular file named conf must not pass for the optional folder. If it did, the move would
    // disturb the earlier conf/resource; instead it is expected to stay behind in kX.
    extracted("2.0", {{"conf", "a plain file is no folder"}});
    PackageManager pm;
    ASSERT_TRUE(doRegister(pm, PKG_UPGRADE));

    EXPECT_EQ(ReadFile(std::string(kD) + "/WIZARD_UIFILES/upgrade_uifile"), "old wizard");
    EXPECT_EQ(ReadFile(std::string(kD) + "/conf/resource"), "{}");
    EXPECT_EQ(ReadFile(std::string(kX) + "/conf"), "a plain file is no folder");
    // Scripts are replaced whole.
    EXPECT_FALSE(Exists(std::string(kD) + "/scripts/preinst"));
    EXPECT_TRUE(Exists(std::string(kD) + "/scripts/start-stop-status"));
    EXPECT_EQ(ReadFile(std::string(kD) + "/INFO"), info("pkg", "2.0"));
    EXPECT_EQ(ReadFile("/usr/tavo/etc/packages/pkg/settings"), "kept");
    EXPECT_NE(ReadFile("/var/log/tavopkg.log").find("upgrade\tpkg 2.0:"), std::string::npos);
}

TEST(RegisterPackageTest, FailedMoveLeavesTheLinksAlone) {
    extracted("1.0");
    // INFO stays valid, so registration gets past reading it and fails only at the mv of the
    // missing scripts folder.
    tavotest::RemoveAll(std::string(kX) + "/scripts");
    PackageManager pm;
    EXPECT_FALSE(doRegister(pm, PKG_INSTALL));
    EXPECT_EQ(pm.getResult(), PKG_ERR_NONE);  // the caller sets its own code
    EXPECT_TRUE(tavotest::SyslogContains("Failed to run /bin/mv -f /volume1/@tmp/extract/scripts"));
    // It stops there and takes back what it wrote: no half registration, nothing linked.
    EXPECT_FALSE(Exists(std::string(kD) + "/INFO"));
    // The rollback covers the package directory itself, not just the files in it.
    EXPECT_FALSE(Exists(kD));
    EXPECT_EQ(ReadLink(std::string(kD) + "/target"), "");
    EXPECT_EQ(ReadLink(std::string(kD) + "/etc"), "");
}

TEST(RegisterPackageTest, UnreadableInfoChangesNothing) {
    WriteFile(std::string(kX) + "/INFO", "package=\"pkg\"\n");  // no version
    // The scripts folder is present, so the missing version is the only thing wrong with the
    // extracted tree.
    tavotest::MakeDirs(std::string(kX) + "/scripts");
    PackageManager pm;
    // Filled by hand instead of through doRegister(), with a sound package name, so the refusal
    // cannot be blamed on the name.
    PackageInfo rec;
    rec.package = "pkg";
    EXPECT_FALSE(pm.registerPackage(PKG_INSTALL, rec, kX, kT));
    EXPECT_EQ(pm.getResult(), PKG_ERR_BAD_INFO);
    EXPECT_FALSE(Exists(kD));
    EXPECT_TRUE(tavotest::SyslogContains("Failed to validate package INFO"));
}

TEST(RegisterPackageTest, NameThatLeavesTheRegistryIsRefused) {
    // The INFO is sound; the caller's record names a path outside the registry.
    extracted("1.0");
    PackageManager pm;
    // Joined to /var/packages, ".." resolves to /var, which is why the checks below look for
    // /var/INFO and /var/target.
    EXPECT_FALSE(doRegister(pm, PKG_INSTALL, ".."));
    EXPECT_EQ(pm.getResult(), PKG_ERR_BAD_INFO);
    EXPECT_FALSE(Exists("/var/INFO"));
    EXPECT_FALSE(Exists("/var/target"));
}

// --- checksums -----------------------------------------------------------------

TEST(CompareCheckSumTest, DigestMustMatchExactly) {
    WriteFile("/tmp/data", "payload bytes\n");
    const std::string md5 = tavotest::Md5Hex("/tmp/data");
    // An MD5 digest is 32 hex digits; the prefix case below cuts it to 31.
    ASSERT_EQ(md5.size(), 32u);
    std::string upper = md5;
    for (auto &c : upper) c = static_cast<char>(toupper(c));
    // A digest made of digits alone would be equal to its upper-case form, and the upper-case case
    // would then expect a match and a mismatch for the same text.
    ASSERT_NE(upper, md5) << "digest without letters";
    struct Case {
        const char *what;
        const char *path;
        std::string md5;
        bool ok;
    } cases[] = {
        {"same digest", "/tmp/data", md5, true},
        {"upper case", "/tmp/data", upper, false},
        {"prefix only", "/tmp/data", md5.substr(0, 31), false},
        {"trailing newline", "/tmp/data", md5 + "\n", false},
        {"missing file", "/tmp/none", md5, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PMSCompareCheckSum(c.path, c.md5.c_str()), c.ok);
    }
    // Null arguments count as a mismatch and must not crash.
    EXPECT_FALSE(PMSCompareCheckSum(nullptr, md5.c_str()));
    EXPECT_FALSE(PMSCompareCheckSum("/tmp/data", nullptr));
}

// Lists a directory without "." and "..", in the order readdir gives. A directory that cannot be
// opened yields an empty list, the same as an empty one.
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

TEST(VerifyPackageTgzFileTest, ChecksPayloadAndLeavesNoTemporaryFiles) {
    tavotest::Tpk tpk;
    tpk.name = "pkg";
    tpk.info = {{"maintainer", "m"}, {"description", "d"}};
    tpk.payload = {{"bin/tool", "#!/bin/sh\n"}};
    tavotest::BuildTpk("/tmp/pkg.tpk", tpk);
    tavotest::MakeDirs("/tmp/x");
    // Takes package.tgz out with tar, independently of the code under test. The expected digest is
    // that of the compressed member as stored, not of the files packed inside it.
    ASSERT_EQ(
        tavotest::RunProgram({"/bin/tar", "xf", "/tmp/pkg.tpk", "-C", "/tmp/x", "package.tgz"})
            .status,
        0);
    const std::string md5 = tavotest::Md5Hex("/tmp/x/package.tgz");

    tpk.withPayload = false;
    tavotest::BuildTpk("/tmp/empty.tpk", tpk);

    // Snapshot before the calls; comparing it after them covers the successful check and the
    // failing ones alike.
    const auto before = entries("/volume1/@tmp");
    PackageManager pm;
    EXPECT_TRUE(pm.verifyPackageTgzFile("/tmp/pkg.tpk", md5.c_str()));
    // Well formed but wrong, so it is the comparison that fails and not the shape of the digest.
    EXPECT_FALSE(pm.verifyPackageTgzFile("/tmp/pkg.tpk", "0123456789abcdef0123456789abcdef"));
    EXPECT_TRUE(pm.verifyPackageTgzFile("/tmp/empty.tpk", nullptr));  // nothing to verify
    // A digest without a payload is a failure, whereas no digest and no payload, just above, is a
    // success.
    EXPECT_FALSE(pm.verifyPackageTgzFile("/tmp/empty.tpk", md5.c_str()));
    EXPECT_FALSE(pm.verifyPackageTgzFile("", md5.c_str()));
    EXPECT_EQ(entries("/volume1/@tmp"), before);
    EXPECT_TRUE(tavotest::SyslogContains("Failed to extract the package.tgz in /tmp/empty.tpk"));
}

// --- AppArmor ------------------------------------------------------------------

void setSupport(const char *value) {
    // Reads all keys and writes them back with one changed, so the others survive. A null value
    // removes the key, which is different from setting it to "no".
    auto kv = tavotest::ReadKeyValueFile("/etc.defaults/tavoinfo.conf");
    if (value)
        kv["support_apparmor"] = value;
    else
        kv.erase("support_apparmor");
    tavotest::WriteKeyValueFile("/etc.defaults/tavoinfo.conf", kv);
}

TEST(AppArmorSupportTest, AnswerIsCachedOnceTheKeyIsThere) {
    // Case does not matter, but the whole value must match: "yesno" is not a yes.
    struct Case {
        const char *value;
        bool supported;
    } cases[] = {{"yes", true}, {"YES", true}, {"no", false}, {"yesno", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        setSupport(c.value);
        // A new manager each turn, since the cache belongs to the object. An answer kept from the
        // "YES" turn would make the "no" turn fail.
        PackageManager pm;
        EXPECT_EQ(pm.isAppArmorSupported(), c.supported);
        // Flips the file to the opposite value, so a second read of it would change the answer;
        // both true and false must stick.
        setSupport(c.supported ? "no" : "yes");
        EXPECT_EQ(pm.isAppArmorSupported(), c.supported);  // cached
    }
    setSupport(nullptr);
    PackageManager pm;
    EXPECT_FALSE(pm.isAppArmorSupported());
    setSupport("yes");
    EXPECT_TRUE(pm.isAppArmorSupported());  // a missing key is asked again
}

// Builds the package directory on disk and returns a record that fits it. With an empty inc no
// profile file is written, so a package can be flagged and still have nothing to rewrite.
PackageInfo aaPkg(const std::string &name, bool profile, const std::string &inc = "") {
    tavotest::PackageDir d;
    d.name = name;
    d.info = {{"maintainer", "m"}, {"description", "d"}};
    if (!inc.empty()) d.payload["apparmor/httpd/pkg_" + name + ".inc"] = inc;
    tavotest::MakePackageDir(d);
    PackageInfo p;
    p.package = name;
    p.support_aaprofile = profile;
    p.targetVolume = "/volume1";
    return p;
}

std::vector<std::string> apparmorActions() {
    std::vector<std::string> out;
    // Keeps the log's order; rfind with position 0 matches only lines that begin with "apparmor".
    for (const auto &l : tavotest::PlatformLog("actions.log"))
        if (l.rfind("apparmor", 0) == 0) out.push_back(l);
    return out;
}

TEST(ReloadAppArmorTest, LoadsAndUnloadsProfilesOfFlaggedPackages) {
    // Package a has a profile to rewrite, b is not flagged, and c is flagged without a file. The
    // expected actions name a and c, so a missing file does not drop a package.
    const std::vector<PackageInfo> pkgs = {
        aaPkg("a", true, "/VolumePrefix/@appstore/a/** r,\n/VolumePrefix/x r,\n"),
        aaPkg("b", false), aaPkg("c", true)};
    PackageManager pm;
    EXPECT_EQ(pm.ReloadPackageListAppArmor(pkgs, true), 0);
    // Each VolumePrefix is replaced by the volume's name without its slash: "/VolumePrefix/x"
    // becomes "/volume1/x".
    EXPECT_EQ(ReadFile("/volume1/@appstore/a/apparmor/httpd/pkg_a.inc"),
              "/volume1/@appstore/a/** r,\n/volume1/x r,\n");
    EXPECT_EQ(pm.ReloadPackageListAppArmor(pkgs, false), 0);
    // One script call per request carries all the names, so two packages give a single line for
    // each direction.
    EXPECT_EQ(apparmorActions(),
              (std::vector<std::string>{"apparmor add_packages_profile a c",
                                        "apparmor remove_packages_profile a c"}));
}

TEST(ReloadAppArmorTest, NothingToDoRunsNothing) {
    PackageManager pm;
    EXPECT_EQ(pm.ReloadPackageListAppArmor({}, true), 0);
    EXPECT_EQ(pm.ReloadPackageListAppArmor({aaPkg("b", false, "VolumePrefix")}, true), 0);
    // The untouched placeholder shows that an unflagged package is skipped by the rewriting too,
    // not just by the script.
    EXPECT_EQ(ReadFile("/volume1/@appstore/b/apparmor/httpd/pkg_b.inc"), "VolumePrefix");
    EXPECT_TRUE(apparmorActions().empty());
}

TEST(ReloadAppArmorTest, FailuresOfPreparationAndOfTheScript) {
    PackageInfo a = aaPkg("a", true);
    // A directory stands where the profile file belongs, so rewriting it has to fail.
    tavotest::MakeDirs("/volume1/@appstore/a/apparmor/httpd/pkg_a.inc");  // cannot be rewritten
    PackageManager pm;
    // Package c comes first and is fine, yet no action is recorded: one failed preparation stops
    // the script for the whole list.
    EXPECT_EQ(pm.ReloadPackageListAppArmor({aaPkg("c", true), a}, true), -1);
    EXPECT_TRUE(apparmorActions().empty());
    EXPECT_TRUE(
        tavotest::SyslogContains("Command failed: replace VolumePrefix with volume1 failed... for  "
                                 "/var/packages/a/target/apparmor/httpd/pkg_a.inc"));

    tavotest::SetKnob("apparmor-fail");
    // A failing script is only logged and the call still returns 0, unlike the failed preparation
    // above, which returns -1.
    EXPECT_EQ(pm.ReloadPackageListAppArmor({aaPkg("c", true)}, false), 0);
    EXPECT_TRUE(tavotest::SyslogContains(
        "Command failed: /usr/tavo/etc/rc.sysv/apparmor.sh remove_packages_profile c "));
}

}  // namespace

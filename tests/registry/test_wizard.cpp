// Wizard page files of package files and installed packages, and package texts.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "registry_fixtures.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/wizard.h"

using namespace TAVOPackageTool;

namespace {

// Checks where wizard pages come from and which source wins: parseUIFile reads them out of a
// package file, readUIFile out of an installed package, and PMSGetText looks up a package's texts.
// The package file tests first write an archive with buildTpk, then run parse over it and reduce
// the result with firstItem. Static files and scripts carry different item strings, so the string
// that comes back names the source that was used. The helpers work on fixed paths under /tmp, so
// buildTpk must come before the parse that depends on it.
const char kTpk[] = "/tmp/app.tpk";
const char kWork[] = "/tmp/work";

// The item goes into the JSON unescaped, so it must hold no quote or backslash.
std::string pages(const std::string &item) { return "[{\"items\":[\"" + item + "\"]}]"; }

// What the pages say: the first item of the first page, or "" when there are none.
std::string firstItem(const PackageInfo &info) {
    // JsonCpp does not allow a numeric index on an object, so the type is tested before
    // wizardUI[0] is touched.
    if (!info.wizardUI.isArray() || info.wizardUI.empty()) return "";
    return info.wizardUI[0]["items"][0].asString();
}

// Builds the package file; scripts go in executable, as packers ship them.
void buildTpk(const tavotest::FileMap &statics, const tavotest::FileMap &scripts = {},
              const std::string &version = "2.0") {
    tavotest::Tpk tpk;
    tpk.name = "app";
    tpk.version = version;
    tpk.info = regtest::baseInfo();
    tpk.wizard = statics;
    tavotest::BuildTpk(kTpk, tpk);
    // Without scripts the archive stays as BuildTpk wrote it.
    if (scripts.empty()) return;
    tavotest::RemoveAll("/tmp/extra");
    for (const auto &s : scripts)
        tavotest::WriteFile("/tmp/extra/WIZARD_UIFILES/" + s.first, "#!/bin/sh\n" + s.second, 0755);
    // Appending with "rf" works only on an uncompressed tar. With -C the members get relative
    // names such as WIZARD_UIFILES/install_uifile.sh.
    std::vector<std::string> argv = {"/bin/tar", "rf", kTpk, "-C", "/tmp/extra"};
    for (const auto &s : scripts) argv.push_back("WIZARD_UIFILES/" + s.first);
    ASSERT_EQ(tavotest::Run(argv).status, 0);
}

// Starts from an empty work directory, a new PackageInfo and a new PackageManager, so a second
// call on the same package file cannot pass on pages from the first.
PackageInfo parse(PKG_INSTALLATION_TYPE type, const char *lang) {
    tavotest::RemoveAll(kWork);
    tavotest::MakeDirs(kWork);
    PackageInfo info;
    info.package = "app";
    info.version = "2.0";
    PackageManager pm;
    // Success is expected even when the package has no pages for the action, so callers must look
    // at wizardUI to learn whether any were found. ASSERT_TRUE would not compile here, as the
    // function returns a value.
    EXPECT_TRUE(pm.parseUIFile(kTpk, kWork, type, info, lang));
    return info;
}

TEST(WizardContentTest, ShapeChecks) {
    // An empty page list is valid, but a page must be an object whose "items" is an array. The
    // title is optional, and the items themselves may be numbers, as in the first row.
    const struct {
        const char *content;  // nullptr: no file
        bool ok;
        const char *log;
    } cases[] = {
        {"[{\"items\":[]},{\"items\":[1],\"title\":\"t\"}]", true, nullptr},
        {"[]", true, nullptr},
        {"{\"items\":[]}", false, "Fail to parse /tmp/ui"},
        {"[{\"title\":\"no items\"}]", false, "Fail to parse /tmp/ui in [items]"},
        {"[{\"items\":{}}]", false, "Fail to parse /tmp/ui in [items]"},
        {"[\"not a page\"]", false, "Fail to parse /tmp/ui in [items]"},
        {"[{\"items\":", false, "/tmp/ui: "},
        {nullptr, false, "Fail to read /tmp/ui"},
    };
    for (const auto &c : cases) {
        // Removed for each row, so that the nullptr row meets a missing file and not the content
        // of the row before.
        tavotest::RemoveAll("/tmp/ui");
        if (c.content) tavotest::WriteFile("/tmp/ui", c.content);
        Json::Value out;
        EXPECT_EQ(PMReadUIFileContent("/tmp/ui", out), c.ok) << (c.content ? c.content : "none");
        if (c.log) {
            EXPECT_TRUE(tavotest::SyslogContains(c.log)) << c.log;
        }
    }
}

TEST(PackageFileWizardTest, LocalizedStaticFileWinsOnlyWithALanguage) {
    buildTpk({{"install_uifile_enu", pages("enu")}, {"install_uifile", pages("plain")}});
    EXPECT_EQ(firstItem(parse(PKG_INSTALL, "enu")), "enu");
    // Without a language the localized file is passed over, although it is there.
    EXPECT_EQ(firstItem(parse(PKG_INSTALL, nullptr)), "plain");
    EXPECT_EQ(firstItem(parse(PKG_INSTALL, "ger")), "plain");
    // The package holds install pages only, so the other actions end with no pages and still
    // succeed.
    EXPECT_EQ(firstItem(parse(PKG_UNINSTALL, "enu")), "");
    EXPECT_EQ(firstItem(parse(PKG_START, "enu")), "");
}

TEST(PackageFileWizardTest, BrokenLocalizedFileFallsBackToThePlainOne) {
    // The localized file is valid JSON, but an object where an array of pages is required.
    buildTpk({{"install_uifile_enu", "{\"items\":[]}"}, {"install_uifile", pages("plain")}});
    EXPECT_EQ(firstItem(parse(PKG_INSTALL, "enu")), "plain");
    EXPECT_TRUE(tavotest::SyslogContains("Failed to read UIFILES install_uifile_enu"));
}

TEST(PackageFileWizardTest, ScriptRunsFirstAndFallsBackToStaticFile) {
    // The script writes its pages to the file named by TAVOPKG_TEMP_LOGFILE; the second item
    // tells where that was.
    const std::string writes =
        "printf '[{\"items\":[\"%s %s %s\",\"%s\"]}]' \"$TAVOPKG_PKG_STATUS\" "
        "\"$TAVOPKG_PKGVER\" \"$TAVOPKG_OLD_PKGVER\" \"$TAVOPKG_TEMP_LOGFILE\" > "
        "\"$TAVOPKG_TEMP_LOGFILE\"\nexit 0\n";
    buildTpk({{"upgrade_uifile", pages("static")}}, {{"upgrade_uifile.sh", writes}});

    // Not installed: the upgrade script is not run; the static file is read.
    EXPECT_EQ(firstItem(parse(PKG_UPGRADE, nullptr)), "static");
    EXPECT_TRUE(tavotest::SyslogContains("Previous app not installed, upgrade not possible"));

    // From here on the package counts as installed, which is what lets the upgrade script run.
    tavotest::MakePackageDir(regtest::package("app"));  // 1.0-0001 installed
    const PackageInfo info = parse(PKG_UPGRADE, nullptr);
    // Both version variables hold the installed 1.0-0001, not the 2.0 of the package file.
    EXPECT_EQ(firstItem(info), "UPGRADE 1.0-0001 1.0-0001");
    const std::string out = info.wizardUI[0]["items"][1].asString();
    // An empty path would make the Exists check below pass without proving anything.
    ASSERT_FALSE(out.empty());
    EXPECT_FALSE(tavotest::Exists(out));  // the output file is removed

    // The package is still installed, so this time the fallback comes from the exit status and not
    // from a missing earlier version.
    buildTpk({{"upgrade_uifile", pages("static")}}, {{"upgrade_uifile.sh", "exit 1\n"}});
    EXPECT_EQ(firstItem(parse(PKG_UPGRADE, nullptr)), "static");
    EXPECT_TRUE(tavotest::SyslogContains("Failed to run upgrade_uifile.sh for app"));
}

// A package file's wizard script is code nobody has vouched for yet: it runs as an id that is
// neither root's nor nobody's nor any account's, in a directory of its own that is gone
// afterwards, and cannot read what only root may.
TEST(PackageFileWizardTest, ScriptRunsAsAnIdOfItsOwnInAPrivateDirectory) {
    tavotest::WriteFile("/etc/tavo-root-only", "secret\n", 0600);
    // The file left behind means the directory is not empty when it has to be removed. A
    // successful cat would put "secret" in the third item instead of "denied".
    const std::string probe =
        "touch left-behind\n"
        "secret=$(cat /etc/tavo-root-only 2>/dev/null || echo denied)\n"
        "printf '[{\"items\":[\"%s\",\"%s\",\"%s\",\"%s\"]}]' \"$(id -u)\" \"$(pwd)\" "
        "\"$secret\" \"$(stat -c %a .)\" > \"$TAVOPKG_TEMP_LOGFILE\"\n";
    buildTpk({}, {{"install_uifile.sh", probe}});
    const PackageInfo info = parse(PKG_INSTALL, nullptr);
    // There is no static file to fall back on, so pages can only come from the script. Stopping
    // here also keeps std::stoul from throwing on an empty string.
    ASSERT_TRUE(info.wizardUI.isArray() && !info.wizardUI.empty()) << "the script did not run";
    const Json::Value &items = info.wizardUI[0]["items"];
    const unsigned long uid = std::stoul(items[0].asString());
    EXPECT_NE(uid, 0u);
    EXPECT_NE(uid, 65534u);
    EXPECT_EQ(getpwuid(static_cast<uid_t>(uid)), nullptr) << uid << " is an account's";
    const std::string cwd = items[1].asString();
    // find returns 0 when the path begins with /tmp/work, so the script must have run somewhere
    // outside the work directory.
    EXPECT_NE(0u, cwd.find(kWork)) << cwd;
    EXPECT_EQ("denied", items[2].asString());
    EXPECT_EQ("700", items[3].asString());
    EXPECT_FALSE(tavotest::Exists(cwd)) << "the script's directory stayed";
}

// At a trust level that refuses the file, its wizard scripts never run (static pages are still
// read); at one that accepts it they do.
TEST(PackageFileWizardTest, ScriptOfARefusedFileDoesNotRun) {
    tavotest::MakeDirs("/tmp/marks", 0777);
    // The script runs under an unprivileged id and must be able to create its mark here. Unlike a
    // mode given to mkdir, chmod is not narrowed by the umask.
    ASSERT_EQ(0, tavotest::Sh("chmod 0777 /tmp/marks").status);
    buildTpk({{"install_uifile", pages("static")}}, {{"install_uifile.sh",
                                                      "touch /tmp/marks/ran\n"
                                                      "printf '[{\"items\":[\"script\"]}]' > "
                                                      "\"$TAVOPKG_TEMP_LOGFILE\"\n"}});
    tavotest::WriteKeyValueFile("/etc/tavoinfo.conf", tavotest::KeyValues{
                                                          {"language", "enu"},
                                                          {"pkg_source_trust_level", "0"},
                                                      });
    tavotest::SetKnob("codesign/verify-status", "2\n");  // unknown publisher
    EXPECT_EQ(firstItem(parse(PKG_INSTALL, nullptr)), "static");
    // Has to be checked before the second parse, which creates the mark.
    EXPECT_FALSE(tavotest::Exists("/tmp/marks/ran"));
    EXPECT_TRUE(tavotest::SyslogContains("Not running install_uifile.sh of app"));

    // The trust level and the package file stay the same; only the verification result changes.
    tavotest::SetKnob("codesign/verify-status", "0\n");
    EXPECT_EQ(firstItem(parse(PKG_INSTALL, nullptr)), "script");
    EXPECT_TRUE(tavotest::Exists("/tmp/marks/ran"));
}

// A wizard script that never ends holds the query only until its time limit; the static pages
// are read then.
TEST(PackageFileWizardTest, ScriptThatNeverEndsIsStoppedAtItsLimit) {
    tavotest::WriteFile("/usr/tavo/etc/packages/<time_limits>", "wizard_time_limit=\"1\"\n");
    // A number of this process's own: another run of the suite on the machine has its own sleep.
    const std::string nap = std::to_string(100000 + getpid());
    // The sleep is a background child of the script's shell, so stopping the shell alone would
    // leave it running.
    buildTpk({{"install_uifile", pages("static")}},
             {{"install_uifile.sh", "sleep " + nap + " &\nwait\n"}});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(firstItem(parse(PKG_INSTALL, nullptr)), "static");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(tavotest::SyslogContains("install_uifile.sh timed out after 1 seconds"));
    // The brackets keep pgrep from matching the shell that carries this pattern in its own command
    // line: "slee[p]" matches "sleep" but not itself. The "$" rules out longer numbers.
    const std::string pgrep = "pgrep -f 'slee[p] " + nap + "$'";
    // The child may take a moment to disappear, so this polls for up to 100 times 20 ms, about two
    // seconds. pgrep exits with 0 while it still finds a match.
    for (int i = 0; i < 100 && tavotest::Sh(pgrep).status == 0; ++i) usleep(20000);
    EXPECT_NE(0, tavotest::Sh(pgrep).status) << "its child was left running";
}

TEST(PackageFileWizardTest, LocalizedScriptBeforePlainScript) {
    buildTpk({}, {{"install_uifile_enu.sh",
                   "printf '[{\"items\":[\"enu\"]}]' > \"$TAVOPKG_TEMP_LOGFILE\"\n"},
                  {"install_uifile.sh",
                   "printf '[{\"items\":[\"%s\"]}]' \"$TAVOPKG_TEMP_TPKFILE\" > "
                   "\"$TAVOPKG_TEMP_LOGFILE\"\n"}});
    EXPECT_EQ(firstItem(parse(PKG_INSTALL, "enu")), "enu");
    // The plain script returns the path it was given, which must be that of the package file
    // itself.
    EXPECT_EQ(firstItem(parse(PKG_INSTALL, nullptr)), kTpk);
}

TEST(InstalledWizardTest, ReadFromTheRegistry) {
    tavotest::PackageDir p = regtest::package("app");
    p.files["WIZARD_UIFILES/uninstall_uifile_enu"] = pages("enu");
    p.files["WIZARD_UIFILES/uninstall_uifile"] = pages("plain");
    p.files["WIZARD_UIFILES/upgrade_uifile"] = "{\"broken\":1}";
    tavotest::MakePackageDir(p);
    PackageManager pm;

    PackageInfo info;
    EXPECT_TRUE(pm.readUIFile(PKG_UNINSTALL, "app", info, nullptr));  // system language enu
    EXPECT_EQ(firstItem(info), "enu");
    // Cleared so that pages from the call before cannot satisfy the next check.
    info = PackageInfo();
    // This overload takes the base name of the page file; with no file for "ger" the plain one is
    // read.
    EXPECT_TRUE(pm.readUIFile("uninstall_uifile", "app", info, "ger"));
    EXPECT_EQ(firstItem(info), "plain");

    info = PackageInfo();
    EXPECT_TRUE(pm.readUIFile(PKG_INSTALL, "app", info, nullptr));  // no wizard for install
    EXPECT_TRUE(info.wizardUI.empty());
    // The only upgrade file is broken and nothing is left to fall back on, so the call fails,
    // whereas an action without any file succeeds.
    EXPECT_FALSE(pm.readUIFile(PKG_UPGRADE, "app", info, nullptr));
    EXPECT_TRUE(tavotest::SyslogContains("Failed to read UIFILES upgrade_uifile"));

    info = PackageInfo();
    // A marker value that is no page list shows that PKG_NONE leaves wizardUI untouched instead of
    // clearing it.
    info.wizardUI = Json::Value("kept");
    EXPECT_TRUE(pm.readUIFile(PKG_NONE, "app", info, nullptr));
    EXPECT_EQ(info.wizardUI, Json::Value("kept"));
}

TEST(PackageTextTest, SectionAndKeyLookup) {
    tavotest::PackageDir p = regtest::package("app");
    p.payload["ui/texts/enu/strings"] = "[common]\ntitle=\"Hello\"\n[other]\nx=\"y\"\n";
    tavotest::MakePackageDir(p);
    EXPECT_EQ(PMSGetText("app", "enu", "common", "title"), "Hello");
    EXPECT_EQ(PMSGetText("app", "enu", "common", "missing"), "");
    EXPECT_TRUE(tavotest::SyslogContains("key no found [missing] "));
    // A missing key, section or language gives the same empty string; for the first two the log
    // line tells which it was.
    EXPECT_EQ(PMSGetText("app", "enu", "nosection", "title"), "");
    EXPECT_TRUE(tavotest::SyslogContains("no found the section[nosection]"));
    // There is no fallback to the enu text, which would have given "Hello".
    EXPECT_EQ(PMSGetText("app", "ger", "common", "title"), "");
}

}  // namespace

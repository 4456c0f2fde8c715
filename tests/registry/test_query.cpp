// Enumeration of installed packages, record queries and the package-file query.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "registry/registry_private.h"
#include "registry_fixtures.h"
#include "support/record_text.h"
#include "tavopkg/package_listing.h"
#include "tavopkg/package_manager.h"

using namespace TAVOPackageTool;
using tavotest::MakePackageDir;

namespace {

// Checks the enumeration of installed packages, the records read from them and the query of a
// package file. Most tests build entries under /var/packages with MakePackageDir or a file with
// BuildTpk, call PackageManager or the PMS functions, and compare names, records and broken lists
// with what was built. Lists of names are sorted before they are compared, since a directory gives
// its entries in no fixed order. Expected sizes are exact, so a test needs a registry that holds
// no packages but its own.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Entries of a directory other than "." and "..".
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> out;
    // A directory that cannot be opened gives an empty list, the same as an empty one, so
    // leftovers() can name places that may not exist.
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                out.push_back(e->d_name);
        closedir(d);
    }
    return sorted(out);
}

TEST(EnumerateTest, PackageMapCarriesReportUrl) {
    MakePackageDir(regtest::package("a", {{"report_url", "http://r"}}));
    MakePackageDir(regtest::package("b"));
    // A directory without INFO and a plain file sit beside the two packages. Neither may become an
    // entry, which is why the map's size must be exactly 2.
    tavotest::MakeDirs("/var/packages/noinfo");
    tavotest::WriteFile("/var/packages/file", "not a directory");

    PackageBasicInfoMap map = PackageManager::enumPackageMap();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_TRUE(map.at("a").hasReportUrl);
    EXPECT_FALSE(map.at("b").hasReportUrl);
    EXPECT_EQ(map.at("a").version, "1.0-0001");
    EXPECT_EQ(map.at("a").op, PKG_VERSION_ANY);
}

TEST(EnumerateTest, PackagesByVolume) {
    tavotest::MakeDirs("/volume2");
    // Makes packages that differ only in name and target. The target "-" stands for a package on
    // no volume: its record has an empty targetVolume, as the map at the end of this test shows.
    auto on = [](const char *name, const char *target) {
        tavotest::PackageDir p = regtest::package(name);
        p.target = target;
        MakePackageDir(p);
    };
    on("one", "/volume1/@appstore/one");
    on("two", "/volume2/@appstore/two");
    on("none", "-");
    // "/volume10" begins with "/volume1", so a filter that compared bare string prefixes would
    // list this package for /volume1 too. The match has to end at a path component.
    on("lookalike", "/volume10/@appstore/lookalike");
    tavotest::MakeDirs("/volume10");

    PackageManager pm;
    // "none" is expected under each volume asked for, although its target is on no volume: a
    // filter drops packages known to be elsewhere, not those without a volume.
    const std::vector<std::string> onVolume1 = {"none", "one"};
    EXPECT_EQ(sorted(pm.enumPackages(std::set<std::string>{"/volume1"})), onVolume1);
    // A trailing slash must not change the answer, and the call below must give the same for a
    // single volume passed as a string.
    EXPECT_EQ(sorted(pm.enumPackages(std::set<std::string>{"/volume1/"})), onVolume1);
    EXPECT_EQ(sorted(pm.enumPackages("/volume1")), onVolume1);
    const std::vector<std::string> both = {"none", "one", "two"};
    EXPECT_EQ(sorted(pm.enumPackages(std::set<std::string>{"/volume1", "/volume2"})), both);
    const std::vector<std::string> all = {"lookalike", "none", "one", "two"};
    // A null volume and an empty set both mean no filter, so all four packages come back, the one
    // on /volume10 included.
    EXPECT_EQ(sorted(pm.enumPackages(nullptr)), all);
    EXPECT_EQ(sorted(pm.enumPackages(std::set<std::string>{})), all);

    // A listing's records each carry their own package's volume.
    std::vector<PackageInfo> records;
    pm.enumPackageInfo(records, nullptr);
    std::map<std::string, std::string> volumes;
    for (const PackageInfo &r : records) volumes[r.package] = r.targetVolume;
    const std::map<std::string, std::string> expected = {
        {"lookalike", "/volume10"}, {"none", ""}, {"one", "/volume1"}, {"two", "/volume2"}};
    EXPECT_EQ(volumes, expected);
}

TEST(EnumerateTest, BrokenEntriesAreReportedAndMissingInfoSkipped) {
    MakePackageDir(regtest::package("good"));
    // The two damaged entries differ on purpose: noinfo has no INFO at all and is skipped
    // silently, while noversion has an INFO that lacks a version and must be reported as broken.
    tavotest::MakeDirs("/var/packages/noinfo/scripts");
    tavotest::WriteFile("/var/packages/noversion/INFO",
                        "package=\"noversion\"\nmaintainer=\"m\"\ndescription=\"d\"\n");

    PackageManager pm;
    std::vector<PackageInfo> out;
    std::vector<std::string> broken;
    // A broken entry makes the call return false with PKG_ERR_ENUM, yet the listing goes on: the
    // good record is still delivered. A caller cannot take false to mean that out is empty.
    EXPECT_FALSE(pm.enumPackageInfoByPath("/var/packages", out, broken, nullptr));
    EXPECT_EQ(pm.getResult(), PKG_ERR_ENUM);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].package, "good");
    EXPECT_EQ(broken, std::vector<std::string>{"noversion"});

    // These two calls have no list for broken entries, so the damaged package is simply left out
    // and a caller learns nothing of it here.
    std::vector<PackageInfo> all;
    pm.enumPackageInfo(all, nullptr);
    EXPECT_EQ(all.size(), 1u);

    std::map<std::string, PackageInfo> byName;
    PackageManager::enumPackageInfoMap(byName, nullptr);
    EXPECT_EQ(byName.size(), 1u);
    EXPECT_EQ(byName.count("good"), 1u);

    // pm already holds PKG_ERR_ENUM from the call above, so a fresh manager is used for each
    // failure; otherwise the result checked could be the old one.
    PackageManager pm2;
    EXPECT_FALSE(pm2.enumPackageInfoByPath("/no/such/dir", out, broken, nullptr));
    EXPECT_EQ(pm2.getResult(), PKG_ERR_ENUM);
    EXPECT_TRUE(tavotest::SyslogContains("Failed to opendir: /no/such/dir"));
    PackageManager pm3;
    EXPECT_FALSE(pm3.enumPackageInfoByPath(nullptr, out, broken, nullptr));
    EXPECT_EQ(pm3.getResult(), PKG_ERR_ENUM);
}

// The listing without the icons has the same packages, broken entries and
// result as the full listing, and the same records but for the icons, in the
// system language and in one asked for.
TEST(EnumerateTest, ListingWithoutIconsIsTheFullListingLessItsIcons) {
    // This language applies when none is passed. In the loop below the null pass must give "Full
    // cht", and the "fre" pass must override the setting and give "Full fre".
    tavotest::WriteKeyValueFile("/etc/tavoinfo.conf", tavotest::KeyValues{{"language", "cht"}});
    // One record with fields of many kinds, so that a field the listing without icons loses or
    // changes has a chance to show in the text comparison. The extractsize of 5000000000 is above
    // 4294967295 and so does not fit in 32 bits.
    tavotest::PackageDir full = regtest::package("full", {{"displayname", "Full"},
                                                          {"displayname_cht", "Full cht"},
                                                          {"displayname_fre", "Full fre"},
                                                          {"description_cht", "d cht"},
                                                          {"description_enu", "d enu"},
                                                          {"package_icon", std::string(9000, 'A')},
                                                          {"package_icon_120", "iVBORw0KGgo120"},
                                                          {"package_icon_256", "iVBORw0KGgo256"},
                                                          {"checksum", "0123"},
                                                          {"adminport", "8080"},
                                                          {"adminprotocol", "https"},
                                                          {"lmxuidir", "ui"},
                                                          {"support_conf_folder", "yes"},
                                                          {"install_conflict_packages", "other"},
                                                          {"report_url", "http://r"},
                                                          {"extractsize", "5000000000"},
                                                          {"install_type", "system"}});
    // The dependency comes from a file in the conf folder, not from INFO, so the record is
    // complete only if that folder is read as well. It names one package, hence the size of 1
    // checked at the end.
    full.files["conf/PKG_DEPS"] = "[plain]\npkg_min_ver=\"1\"\n";
    MakePackageDir(full);
    MakePackageDir(regtest::package("plain", {{"displayname", "Plain"}, {"package_icon", "QUJD"}}));
    tavotest::PackageDir off = regtest::package("elsewhere");
    off.target = "-";
    MakePackageDir(off);
    tavotest::MakeDirs("/var/packages/noinfo");
    tavotest::WriteFile("/var/packages/noversion/INFO",
                        "package=\"noversion\"\nmaintainer=\"m\"\ndescription=\"d\"\n");
    // 70000 is above 65535, the highest port number, so this entry must be reported as broken,
    // beside noversion, which has no version.
    MakePackageDir(regtest::package("badport", {{"adminport", "70000"}}));

    // The cast gives both elements the type const char *. A bare nullptr beside a string literal
    // would leave the list without one common type to deduce.
    for (const char *lang : {static_cast<const char *>(nullptr), "fre"}) {
        const std::string what = lang ? lang : "system language";
        // Each listing gets its own manager, so that getResult() below compares the outcome of two
        // calls and not the same stored value twice.
        PackageManager pmFull, pmListed;
        std::vector<PackageInfo> whole, listed;
        std::vector<std::string> brokenWhole, brokenListed;
        const bool okWhole =
            pmFull.enumPackageInfoByPath("/var/packages", whole, brokenWhole, lang);
        const bool okListed =
            PMSEnumPackageInfoWithoutIcons(pmListed, "/var/packages", listed, brokenListed, lang);
        // The two broken entries must make the full listing fail. Checking that first keeps the
        // equality below from passing with both calls wrongly successful.
        EXPECT_FALSE(okWhole) << what;
        EXPECT_EQ(okWhole, okListed) << what;
        EXPECT_EQ(pmFull.getResult(), pmListed.getResult()) << what;
        EXPECT_EQ(sorted(brokenWhole), sorted(brokenListed)) << what;
        EXPECT_EQ(sorted(brokenWhole), (std::vector<std::string>{"badport", "noversion"})) << what;
        std::map<std::string, std::string> wholeText, listedText;
        for (const PackageInfo &p : whole)
            wholeText[p.package] = tavotest::RecordText(tavotest::WithoutIcons(p));
        // These records go into the comparison as they are, while the full ones first pass through
        // WithoutIcons. The icons must therefore be empty already when the listing hands the
        // records over.
        for (const PackageInfo &p : listed) {
            EXPECT_EQ("", p.package_icon + p.package_icon_120 + p.package_icon_256) << p.package;
            listedText[p.package] = tavotest::RecordText(p);
        }
        // Three records remain of the six entries: full, plain and elsewhere. noinfo is skipped,
        // and noversion and badport are in the broken lists.
        ASSERT_EQ(3u, wholeText.size()) << what;
        EXPECT_EQ(wholeText, listedText) << what;
        // The full listing did read the icons, the language and the conf folder.
        for (const PackageInfo &p : whole) {
            if (p.package != "full") continue;
            // Without these checks the comparison above would also pass if both listings had
            // dropped the same fields. The exact 9000 bytes also show that a long icon is not cut.
            EXPECT_EQ(9000u, p.package_icon.size());
            EXPECT_EQ(lang ? "Full fre" : "Full cht", p.displayname);
            EXPECT_EQ(1u, p.install_dep_packages.size());
        }
    }
}

TEST(RecordQueryTest, InstalledRecordCarriesScriptsAndUninstallWizard) {
    tavotest::PackageDir p = regtest::package("app");
    p.scripts["start-stop-status"] = "exit 0";
    p.scripts["postinst"] = "exit 0";
    p.files["WIZARD_UIFILES/uninstall_uifile"] = "[]";
    MakePackageDir(p);
    MakePackageDir(regtest::package("plain"));

    PackageManager pm;
    PackageInfo info;
    ASSERT_TRUE(pm.getPackageInfo("app", info));
    EXPECT_EQ(pm.getResult(), PKG_ERR_NONE);
    // Each script present sets its own bit: start-stop-status gives 0x1 and postinst gives 0x4, so
    // the mask is 5. preinst, absent here, would add 0x2, as the package file test below shows.
    EXPECT_EQ(info.scriptMask, 0x1 | 0x4);
    EXPECT_TRUE(info.hasUninstallWizard);

    PackageInfo plain;
    ASSERT_TRUE(PackageManager::getPackageInfoByPathAndName("/var/packages", "plain", plain));
    EXPECT_FALSE(plain.hasUninstallWizard);
    // A null path is refused with false in both lookups by path.
    EXPECT_FALSE(PackageManager::getPackageInfoByPathAndName(nullptr, "plain", plain));
    EXPECT_FALSE(PackageManager::getPackageInfoByPath(nullptr, plain));

    std::vector<PackageInfo> out;
    // One missing name makes the whole call false, but the others are still read. out has two
    // elements for two names asked for, so its size does not tell how many were found.
    EXPECT_FALSE(pm.getPackageInfo(std::vector<std::string>{"app", "missing"}, out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].package, "app");
    EXPECT_EQ(pm.getResult(), PKG_ERR_NOT_INSTALLED);
    EXPECT_TRUE(tavotest::SyslogContains("get missing pkginfo failed"));
    out.clear();
    // Asking for no names is a success, not an error.
    EXPECT_TRUE(pm.getPackageInfo(std::vector<std::string>{}, out));
}

// Temporary directories left on the machine (the query's own must be gone).
std::vector<std::string> leftovers() {
    // The tests take this list before and after a query and compare the two, so directories that
    // were there earlier do not matter and what the query itself leaves behind shows up.
    std::vector<std::string> all;
    for (const char *dir : {"/volume1/@tmp", "/tmp/@tmp", "/var/@tmp"})
        for (const std::string &e : entries(dir)) all.push_back(std::string(dir) + "/" + e);
    return all;
}

TEST(PackageFileQueryTest, NotATarArchiveFailsAndLeavesNothing) {
    tavotest::WriteFile("/tmp/bad.tpk", "this is not a tar archive\n");
    const auto before = leftovers();
    PackageManager pm;
    PackageInfo info;
    EXPECT_FALSE(pm.queryPackageFileInfo("/tmp/bad.tpk", info, PKG_INSTALL));
    EXPECT_EQ(leftovers(), before);
    EXPECT_TRUE(tavotest::SyslogContains("Failed to extract package INFO to "));
    // An empty path must fail as well, not be taken for some default file.
    EXPECT_FALSE(pm.queryPackageFileInfo("", info, PKG_INSTALL));
}

TEST(PackageFileQueryTest, RecordFromAPackageFile) {
    tavotest::Tpk tpk;
    tpk.name = "app";
    tpk.info = regtest::baseInfo();
    tpk.scripts["preinst"] = "exit 0";
    tpk.scripts["postinst"] = "exit 0";
    tpk.wizard["install_uifile"] = "[{\"items\":[]}]";
    tpk.files["LICENSE"] = "license text\n";
    tavotest::BuildTpk("/tmp/app.tpk", tpk);
    const auto before = leftovers();

    PackageManager pm;
    PackageInfo info;
    ASSERT_TRUE(pm.queryPackageFileInfo("/tmp/app.tpk", info, PKG_NONE));
    EXPECT_EQ(info.package, "app");
    // preinst gives 0x2 and postinst 0x4, so the mask is 6: a package file is reported with the
    // same bits as an installed package.
    EXPECT_EQ(info.scriptMask, 0x2 | 0x4);
    EXPECT_EQ(info.license, "license text\n");
    // The wizard file's text arrives parsed, as a JSON array with one element for the single page
    // in install_uifile.
    ASSERT_TRUE(info.wizardUI.isArray());
    EXPECT_EQ(info.wizardUI.size(), 1u);
    EXPECT_EQ(leftovers(), before);
    // Every command went through the package log.
    const std::string log = tavotest::ReadFile("/var/log/tavopkg.log");
    EXPECT_NE(log.find("Begin:\t/bin/tar xf /tmp/app.tpk -C "), std::string::npos) << log;
    EXPECT_NE(log.find("Begin:\t/bin/rm -rf "), std::string::npos) << log;
}

// tar takes "host:file" for a remote archive; a package file whose name has a colon must still
// be read as the local file, by every step that hands it to tar.
TEST(PackageFileQueryTest, FileNamedWithAColonIsReadLocally) {
    tavotest::Tpk tpk;
    tpk.name = "app";
    tpk.info = regtest::baseInfo();
    tpk.scripts["postinst"] = "exit 0";
    tpk.wizard["install_uifile"] = "[{\"items\":[\"colon\"]}]";
    tpk.files["LICENSE"] = "license text\n";
    // Puts a checksum into the record, which the last check of the loop needs: verifying
    // package.tgz is a further step that reads the package file by its name.
    tpk.checksum = true;
    tavotest::MakeDirs("/tmp/in:dir");
    tavotest::BuildTpk("/tmp/in:dir/app:1.0.tpk", tpk);
    // Needed by the two relative names below, which resolve only from inside this directory.
    ASSERT_EQ(chdir("/tmp/in:dir"), 0);

    // GNU tar takes a name for remote when a colon comes before any slash, which is true of the
    // bare name alone. The absolute path and the one through ".." have a slash first, and show
    // that the handling of the bare name does not spoil other spellings.
    for (const char *file : {"app:1.0.tpk", "/tmp/in:dir/app:1.0.tpk", "../in:dir/app:1.0.tpk"}) {
        SCOPED_TRACE(file);
        PackageManager pm;
        PackageInfo info;
        ASSERT_TRUE(pm.queryPackageFileInfo(file, info, PKG_INSTALL));
        EXPECT_EQ(info.package, "app");
        EXPECT_EQ(info.scriptMask, 0x4);
        EXPECT_EQ(info.license, "license text\n");
        ASSERT_TRUE(info.wizardUI.isArray());
        // The item's text is unique to this file, so the wizard must have come out of this very
        // archive.
        EXPECT_EQ(info.wizardUI[0]["items"][0], "colon");
        ASSERT_FALSE(info.checksum.empty());
        EXPECT_TRUE(pm.verifyPackageTgzFile(file, info.checksum.c_str()));
    }
}

TEST(PackageFileQueryTest, WithoutLicenseOrConfAndWithInstalledVersion) {
    tavotest::Tpk tpk;
    tpk.name = "app";
    tpk.version = "2.0";
    tpk.info = regtest::baseInfo();
    tpk.wizard["install_uifile"] = "[{\"items\":[\"install\"]}]";
    tpk.wizard["upgrade_uifile"] = "[{\"items\":[\"upgrade\"]}]";
    tavotest::BuildTpk("/tmp/app.tpk", tpk);

    PackageManager pm;
    PackageInfo info;
    info.license = "";
    ASSERT_TRUE(pm.queryPackageFileInfo("/tmp/app.tpk", info, PKG_NONE));
    EXPECT_EQ(info.license, "");
    EXPECT_EQ(info.scriptMask, 0);
    // No package named app is installed yet, so the install wizard is chosen although the file
    // carries both.
    EXPECT_EQ(info.wizardUI[0]["items"][0], "install");

    // The file and the PKG_NONE argument stay the same in the second query. Only the registry
    // changes, so it is the installed package that switches the choice to the upgrade wizard.
    MakePackageDir(regtest::package("app"));  // now an upgrade
    // A new record, so that nothing from the first query can pass for the second one's answer.
    PackageInfo again;
    ASSERT_TRUE(pm.queryPackageFileInfo("/tmp/app.tpk", again, PKG_NONE));
    EXPECT_EQ(again.wizardUI[0]["items"][0], "upgrade");
}

}  // namespace

namespace {

// Every listing of the registry: the records, without icons, the short listing and the orders'.
struct EveryListing {
    std::vector<std::string> full, bare, shorts, deps;  // the names listed, sorted
    // The dependency listing has no list here because its call takes none: it returns records and
    // reports no broken entries.
    std::vector<std::string> brokenFull, brokenBare, brokenShorts;
};

// Runs the four listings with one manager and keeps just the names. Their return values are not
// looked at, since the callers judge by the names listed and the names broken. out is cleared
// before it is used again, so that each set of names comes from a single call.
EveryListing ListEveryWay() {
    EveryListing l;
    PackageManager pm;
    std::vector<PackageInfo> out;
    pm.enumPackageInfoByPath("/var/packages", out, l.brokenFull, nullptr);
    for (const PackageInfo &p : out) l.full.push_back(p.package);
    out.clear();
    PMSEnumPackageInfoWithoutIcons(pm, "/var/packages", out, l.brokenBare, nullptr);
    for (const PackageInfo &p : out) l.bare.push_back(p.package);
    std::vector<PackageListing> shorts;
    PMSListPackages(pm, shorts, l.brokenShorts);
    for (const PackageListing &p : shorts) l.shorts.push_back(p.name);
    out.clear();
    PMSEnumPackageDependencies(pm, out);
    for (const PackageInfo &p : out) l.deps.push_back(p.package);
    for (auto *v :
         {&l.full, &l.bare, &l.shorts, &l.deps, &l.brokenFull, &l.brokenBare, &l.brokenShorts})
        *v = sorted(*v);
    return l;
}

}  // namespace

// A registry entry whose INFO cannot be read, or names another package, is listed once, as
// broken, under its own name by every listing; the package it names is listed once.
TEST(EnumerateTest, DamagedEntriesAreBrokenUnderTheirOwnName) {
    // Each damage is applied to a healthy entry named damaged, next to an untouched package named
    // good. The expected result is the same for every case, so a new kind of damage needs just a
    // new row.
    const struct Case {
        const char *what;
        std::function<void()> damage;
    } cases[] = {
        {"INFO a link that leads nowhere",
         [] {
             // Opening a link that leads nowhere fails just as for a missing file. An entry with
             // no INFO is skipped silently elsewhere in these tests, but here the link itself
             // exists, so the entry must be reported as broken.
             ASSERT_EQ(0, unlink("/var/packages/damaged/INFO"));
             ASSERT_EQ(0, symlink("/nonexistent/INFO", "/var/packages/damaged/INFO"));
         }},
        {"INFO naming another installed package",
         [] {
             // Two entries now claim the name good. A listing that trusted the name in INFO would
             // give good twice, or the damaged entry's version 2.0-0002 in place of the real one.
             tavotest::WriteFile("/var/packages/damaged/INFO",
                                 tavotest::InfoText("good", "2.0-0002", regtest::baseInfo()));
         }},
        {"INFO naming a package not installed",
         [] {
             tavotest::WriteFile("/var/packages/damaged/INFO",
                                 tavotest::InfoText("other", "2.0-0002", regtest::baseInfo()));
         }},
        {"a NUL in the name",
         [] {
             tavotest::WriteFile("/var/packages/damaged/INFO",
                                 std::string("package=\"dam\0aged\"\nversion=\"1.0\"\n", 32) +
                                     "maintainer=\"m\"\ndescription=\"d\"\n");
         }},
        {"INFO a directory",
         [] {
             // The file has to go before a directory can take its name. A directory can be opened
             // for reading on Linux, but reading from it fails, so the error comes at a later step
             // than with the link.
             ASSERT_EQ(0, unlink("/var/packages/damaged/INFO"));
             tavotest::MakeDirs("/var/packages/damaged/INFO");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The registry is built anew for each case, so that the damage of one row cannot reach the
        // next.
        tavotest::RemoveAll("/var/packages");
        MakePackageDir(regtest::package("good"));
        MakePackageDir(regtest::package("damaged"));
        c.damage();
        // An ASSERT inside a damage function returns from that function only. Without this check
        // the listings would run on an entry that was not damaged as intended.
        if (::testing::Test::HasFatalFailure()) return;
        for (int pass = 0; pass < 2; ++pass) {  // the first writes the listing index
            const EveryListing l = ListEveryWay();
            const std::vector<std::string> good = {"good"}, damaged = {"damaged"};
            // The vectors are compared whole, so a package listed twice fails as surely as one
            // that is absent.
            EXPECT_EQ(good, l.full);
            EXPECT_EQ(good, l.bare);
            EXPECT_EQ(good, l.shorts);
            EXPECT_EQ(good, l.deps);
            EXPECT_EQ(damaged, l.brokenFull);
            EXPECT_EQ(damaged, l.brokenBare);
            EXPECT_EQ(damaged, l.brokenShorts);
        }
    }
}

// The short listing has the fields of the listing without icons, and the entries' markers.
TEST(EnumerateTest, ShortListingIsTheListingsFields) {
    tavotest::WriteKeyValueFile("/etc/tavoinfo.conf", tavotest::KeyValues{{"language", "ger"}});
    MakePackageDir(
        regtest::package("texts", {{"displayname", "Texts"}, {"displayname_ger", "Texte"}}));
    // The file is empty: its presence alone makes the listing report the package as enabled.
    tavotest::WriteFile("/var/packages/texts/enabled", "");
    tavotest::PackageDir off = regtest::package("elsewhere");
    off.target = "-";
    MakePackageDir(off);
    MakePackageDir(regtest::package("plain"));
    // plain keeps its target volume but loses the directory there, and elsewhere never had a
    // target. Both must report hasTarget as false, by two different ways, which leaves texts as
    // the one package with a target.
    tavotest::RemoveAll("/volume1/@appstore/plain");
    for (const char *lang : {static_cast<const char *>(nullptr), "fre"}) {
        SCOPED_TRACE(lang ? lang : "system language");
        PackageManager pm;
        std::vector<PackageInfo> records;
        std::vector<std::string> broken;
        PMSEnumPackageInfoWithoutIcons(pm, "/var/packages", records, broken, lang);
        std::vector<PackageListing> shorts;
        EXPECT_TRUE(PMSListPackages(pm, shorts, broken, lang));
        // The maps below are keyed by name and would hide a duplicate, so the counts are compared
        // first.
        ASSERT_EQ(records.size(), shorts.size());
        std::map<std::string, std::string> fromRecords, fromShorts;
        for (const PackageInfo &p : records)
            fromRecords[p.package] = p.version + "|" + p.displayname + "|" + p.targetVolume;
        for (const PackageListing &p : shorts)
            fromShorts[p.name] = p.version + "|" + p.displayname + "|" + p.targetVolume;
        EXPECT_EQ(fromRecords, fromShorts);
        // Markers are not part of the records compared above, so they are checked against what
        // this test set up.
        for (const PackageListing &p : shorts) {
            EXPECT_EQ(p.name == "texts", p.enabled) << p.name;
            EXPECT_EQ(p.name == "texts", p.hasTarget) << p.name;
        }
    }
}

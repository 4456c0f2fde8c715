/*
 * Writes INFO files of key/value pairs into a scratch package folder, loads them into a
 * PackageInfo and compares the resulting fields, return values and log messages. Most cases start
 * from Minimal(), alter it through With() and pass the result to Load() or MustLoad(), so a row
 * states just its difference from a record that loads. The INFO file, the conf folder beside it,
 * /etc/tavoinfo.conf and the links under /var/packages live on disk and outlast a case, so cases
 * that depend on them write or clear them before loading. The closing test checks the key and
 * restart-service tables without loading a record.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "metadata/info_fields.h"
#include "metadata_fixtures.h"
#include "support/support.h"
#include "tavopkg/info_file.h"

using namespace TAVOPackageTool;
using metatest::Describe;
using tavotest::KeyValues;

namespace {

// RequiredKeys spells this path out in an expected log message, so the two must change together.
const char kDir[] = "/tmp/extract/pkg";

// These are the four keys RequiredKeys proves necessary: removing or emptying one makes the load
// fail. A case that wants a successful load must keep them all.
KeyValues Minimal() {
    return {
        {"package", "pkgA"}, {"version", "1.0-0001"}, {"maintainer", "M"}, {"description", "desc"}};
}

// Minimal keys with some replaced, added or (value "<absent>") removed.
KeyValues With(const KeyValues &changes) {
    // Starts from a fresh copy and applies the changes in order. For example, a change {"version",
    // ""} keeps the key with an empty value, while {"version", "<absent>"} drops the line from
    // INFO altogether.
    KeyValues kv = Minimal();
    for (const auto &c : changes) {
        bool done = false;
        for (auto it = kv.begin(); it != kv.end(); ++it) {
            if (it->first == c.first) {
                // Erasing invalidates the iterator, so the break below must run before the loop
                // can increment it.
                if (c.second == "<absent>")
                    kv.erase(it);
                else
                    it->second = c.second;
                done = true;
                break;
            }
        }
        // Removing a key that was not there must do nothing. Without the second condition the
        // marker itself would be written to INFO as a value, for instance for lmxuidir, which
        // Minimal() does not hold.
        if (!done && c.second != "<absent>") kv.push_back(c);
    }
    return kv;
}

// The record comes from the caller, so fields can be preset before the load and inspected after a
// failure. The default language keeps a test independent of the system's setting; passing nullptr
// asks for that setting instead.
bool Load(const KeyValues &kv, PackageInfo &info, const char *lang = "enu") {
    tavotest::WriteKeyValueFile(std::string(kDir) + "/INFO", kv);
    return PMSLoadPKGInfoFile(kDir, info, lang);
}

// A failed load is reported but does not stop the test, and the record is returned as the loader
// left it. Use Load() where failure is the expected outcome.
PackageInfo MustLoad(const KeyValues &kv, const char *lang = "enu") {
    PackageInfo info;
    EXPECT_TRUE(Load(kv, info, lang));
    return info;
}

}  // namespace

TEST(InfoLoader, MinimalInfoGetsDefaults) {
    const PackageInfo p = MustLoad(Minimal());
    EXPECT_EQ("pkgA", p.package);
    EXPECT_EQ("1.0-0001", p.version);
    EXPECT_EQ("M", p.maintainer);
    EXPECT_EQ("desc", p.description);
    // Without a displayname key the package name stands in. A key that is present but empty is
    // kept empty instead, as FlagsAndNumbers shows.
    EXPECT_EQ("pkgA", p.displayname);
    // A missing arch key gives the same mask as "noarch" does in BlankSeparatedLists: the low 22
    // bits set.
    EXPECT_EQ(0x3fffffu, p.archMask);
    EXPECT_EQ(std::vector<std::string>{"http"}, p.adminprotocol);
    EXPECT_TRUE(p.startable);
    EXPECT_TRUE(p.checkport);
    // The OR is zero only if all three parts are zero, so one comparison covers them.
    EXPECT_EQ(0, p.firmwareMajor | p.firmwareMinor | p.firmwareBuild);
    // Holds as long as no /var/packages/pkgA/target link is present, because the volume is taken
    // from that link and not from INFO.
    EXPECT_TRUE(p.targetVolume.empty());
    EXPECT_TRUE(p.distributor.empty() && p.adminurl.empty() && p.lmxuidir.empty());
}

TEST(InfoLoader, RequiredKeys) {
    // An empty package gets its own message, with two blanks before "is", because no name is left
    // to print there. For the other three keys an empty value is reported exactly like a missing
    // one.
    const struct {
        const char *key;
        const char *value;
        const char *log;
    } cases[] = {
        {"package", "<absent>", "key [package] not found in /tmp/extract/pkg/INFO"},
        {"package", "", "key [package]  is illegal"},
        {"version", "<absent>", "key [version] not found"},
        {"version", "", "key [version] not found"},
        {"maintainer", "<absent>", "key [maintainer] not found"},
        {"maintainer", "", "key [maintainer] not found"},
        {"description", "<absent>", "key [description] not found"},
        {"description", "", "key [description] not found"},
    };
    for (const auto &c : cases) {
        PackageInfo info;
        EXPECT_FALSE(Load(With({{c.key, c.value}}), info)) << c.key << "=" << c.value;
        EXPECT_TRUE(tavotest::SyslogContains(c.log)) << c.log;
    }
}

TEST(InfoLoader, MissingDirectoryOrInfoFailsSilently) {
    // Messages from earlier tests may already be held, so silence is proved by an unchanged count
    // and not by an empty log.
    const size_t logged = tavotest::SyslogMessages().size();
    PackageInfo info;
    EXPECT_FALSE(PMSLoadPKGInfoFile("/tmp/no/such/dir", info, nullptr));
    tavotest::MakeDirs("/tmp/empty/pkg");
    EXPECT_FALSE(PMSLoadPKGInfoFile("/tmp/empty/pkg", info, nullptr));
    // This file lacks the other required keys. Had it been read as an INFO, a "not found" message
    // would have raised the count.
    tavotest::WriteFile("/tmp/plainfile", "package=\"a\"\n");
    EXPECT_FALSE(PMSLoadPKGInfoFile("/tmp/plainfile", info, nullptr));
    EXPECT_EQ(logged, tavotest::SyslogMessages().size());
}

TEST(InfoLoader, LegalNames) {
    // Both names may be up to 491 characters long; 492 is refused. The package name also refuses
    // '<', '>' and '=', which lmxuidir accepts. A single or double dot is refused only as the
    // whole name, which is why "..." passes.
    const struct {
        std::string package;
        std::string lmxuidir;  // "<absent>" for none
        bool ok;
    } cases[] = {
        {std::string(491, 'p'), "<absent>", true},
        {std::string(492, 'p'), "<absent>", false},
        {"a:b", "<absent>", false},
        {"a/b", "<absent>", false},
        {"a<b", "<absent>", false},
        {"a>b", "<absent>", false},
        {"a=b", "<absent>", false},
        {".", "<absent>", false},
        {"..", "<absent>", false},
        {"...", "<absent>", true},
        {"@tavometa", "<absent>", false},
        {"pkg", "ui", true},
        {"pkg", "", true},  // empty lmxuidir is ignored
        {"pkg", "ui/sub", false},
        {"pkg", "..", false},
        {"pkg", "a:b", false},
        {"pkg", "a<b=c>", true},  // only ':' and '/' are illegal here
        {"pkg", std::string(491, 'u'), true},
        {"pkg", std::string(492, 'u'), false},
    };
    for (const auto &c : cases) {
        PackageInfo info;
        const bool ok = Load(With({{"package", c.package}, {"lmxuidir", c.lmxuidir}}), info);
        // Names are cut to ten characters to keep a failure readable; the printed length still
        // tells the 491 case from the 492 one.
        EXPECT_EQ(c.ok, ok) << c.package.size() << " '" << c.package.substr(0, 10) << "' ui '"
                            << c.lmxuidir.substr(0, 10) << "'";
        if (ok) {
            // The record has no separate state for a missing lmxuidir, so the marker has to be
            // compared as an empty string.
            EXPECT_EQ(c.lmxuidir == "<absent>" ? "" : c.lmxuidir, info.lmxuidir);
        }
    }
    EXPECT_TRUE(tavotest::SyslogContains("key [lmxuidir] ui/sub is illegal"));
}

TEST(InfoLoader, AdminPortBounds) {
    // The accepted range is 0 to 65536, both ends included. Text without digits reads as 0 and so
    // passes. 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits, so its refusal shows
    // that the check sees the wider value; the twenty-digit number does not fit 64 bits either.
    const struct {
        const char *port;
        bool ok;
        int value;
    } cases[] = {
        {"<absent>", true, 0},  {"0", true, 0},           {"8080", true, 8080},
        {"65536", true, 65536}, {"65537", false, 0},      {"-1", false, 0},
        {"abc", true, 0},       {"4294967297", false, 0}, {"99999999999999999999", false, 0},
    };
    for (const auto &c : cases) {
        PackageInfo info;
        EXPECT_EQ(c.ok, Load(With({{"adminport", c.port}}), info)) << c.port;
        // After a refused load the field is not compared, so the 0 in those rows is only filler.
        if (c.ok) {
            EXPECT_EQ(c.value, info.adminport) << c.port;
        }
    }
    EXPECT_TRUE(tavotest::SyslogContains("key [adminport] 65537 is illegal"));
    EXPECT_TRUE(tavotest::SyslogContains("key [adminport] -1 is illegal"));
}

TEST(InfoLoader, BlankSeparatedLists) {
    // The mask joins the bits of the known words, while the list keeps unknown words too:
    // "unknownarch" gives mask 0 but one entry. Case matters, so "X86" is unknown. Runs of blanks
    // and blanks at the ends produce no entries. An empty value means no restriction: full mask,
    // empty list.
    const struct {
        const char *key, *value;
        uint32_t archMask;
        size_t archCount;
    } archCases[] = {
        {"arch", "x86 bromolow", 0x300, 2},
        {"arch", "noarch", 0x3fffff, 1},
        {"arch", "unknownarch", 0, 1},
        {"arch", "", 0x3fffff, 0},
        {"arch", " x86  x64 ", 0x100, 2},
        {"arch", "X86", 0, 1},
        {"arch", "88f6281 88f6282 ppc853x", 0xa0, 3},
    };
    for (const auto &c : archCases) {
        const PackageInfo p = MustLoad(With({{c.key, c.value}}));
        EXPECT_EQ(c.archMask, p.archMask) << c.value;
        EXPECT_EQ(c.archCount, p.arch.size()) << c.value;
    }

    PackageInfo p =
        MustLoad(With({{"adminprotocol", "https  http"},
                       {"model", "m1 m2"},
                       {"instuninst_restart_services", "apache-web samba"},
                       {"startstop_restart_services", "  nfs bogus  firewall apache-sys"},
                       {"install_dep_services", "apache-web ssh"},
                       {"start_dep_services", "pgsql nothing"}}));
    EXPECT_EQ((std::vector<std::string>{"https", "http"}), p.adminprotocol);
    EXPECT_EQ((std::vector<std::string>{"m1", "m2"}), p.model);
    EXPECT_EQ(0x44u, p.instuninst_restart_services);
    // "bogus" adds nothing and does not stop the words after it from counting. The top bit comes
    // from apache-sys, so the expected value has to be unsigned.
    EXPECT_EQ(0xC0008000u, p.startstop_restart_services);
    // The dependency masks number services differently from the restart masks: 9 shares no bit
    // with the 0x44 that "apache-web samba" gives above, although apache-web is in both lists.
    EXPECT_EQ(9u, p.install_dep_services);
    EXPECT_EQ(0x10u, p.start_dep_services);

    // An empty list falls back to http just as a missing key does.
    EXPECT_EQ(std::vector<std::string>{"http"},
              MustLoad(With({{"adminprotocol", ""}})).adminprotocol);
}

TEST(InfoLoader, FlagsAndNumbers) {
    // Flags change only on the one word that opposes their default, in either case. checkport and
    // startable start true and need "no"; the others start false and need "yes", so "y" and "true"
    // leave them off.
    PackageInfo p = MustLoad(With({{"checkport", "NO"},
                                   {"startable", "no"},
                                   {"install_reboot", "Yes"},
                                   {"silent_install", "yes"},
                                   {"silent_upgrade", "YES"},
                                   {"silent_uninstall", "y"},
                                   {"support_center", "yes"},
                                   {"support_aaprofile", "true"},
                                   {"firmware", "7.1-1234"},
                                   {"extractsize", "12345678901"},
                                   {"report_url", "http://r"},
                                   {"checksum", ""},
                                   {"install_type", "system"},
                                   {"displayname", ""}}));
    EXPECT_FALSE(p.checkport);
    EXPECT_FALSE(p.startable);
    EXPECT_TRUE(p.install_reboot && p.silent_install && p.silent_upgrade && p.support_center);
    EXPECT_FALSE(p.silent_uninstall || p.support_aaprofile);
    EXPECT_EQ(7, p.firmwareMajor);
    EXPECT_EQ(1, p.firmwareMinor);
    EXPECT_EQ(1234, p.firmwareBuild);
    // The size is larger than 32 bits can hold, so a narrower field or parser would show up here.
    EXPECT_EQ(12345678901LL, p.extractsize);
    EXPECT_EQ("http://r", p.report_url);
    EXPECT_TRUE(p.hasReportUrl);
    EXPECT_EQ("system", p.install_type);
    EXPECT_EQ("", p.displayname);  // present and empty is kept

    // Assigning a whole new record ensures that no value from the first load can satisfy the
    // checks below.
    p = MustLoad(
        With({{"checkport", "yes"}, {"startable", "nope"}, {"firmware", "7"}, {"report_url", ""}}));
    // "nope" is not "no", so startable keeps its default.
    EXPECT_TRUE(p.checkport && p.startable);
    EXPECT_EQ(7, p.firmwareMajor);
    // A firmware value with only a major number leaves the minor and build numbers at zero.
    EXPECT_EQ(0, p.firmwareMinor | p.firmwareBuild);
    // The flag needs a non-empty URL; the key being present is not enough.
    EXPECT_FALSE(p.hasReportUrl);
}

TEST(InfoLoader, LanguageKeys) {
    // description is not replaced here, so the "desc" of Minimal() remains the plain text to fall
    // back on.
    const KeyValues kv = With({{"displayname", "Plain"},
                               {"displayname_cht", "Name cht"},
                               {"description_cht", "Desc cht"},
                               {"description_enu", "Desc enu"},
                               {"displayname_ger", ""},
                               {"description_ger", "Desc ger"}});
    // A non-empty localized key wins, otherwise the plain key is used; "jpn" yields "desc" and not
    // the English text. description_enu stays empty when the caller passes "enu" in either case,
    // but is filled when nullptr resolves to "enu", so the argument decides this and not the
    // resolved language.
    const struct {
        const char *lang;         // nullptr: the system's language
        const char *sysLanguage;  // "language" of /etc/tavoinfo.conf
        const char *displayname, *description, *descriptionEnu;
    } cases[] = {
        {"cht", "enu", "Name cht", "Desc cht", "Desc enu"},
        {"enu", "cht", "Plain", "Desc enu", ""},
        {"ENU", "cht", "Plain", "desc", ""},              // the localized key is looked up as given
        {"ger", "enu", "Plain", "Desc ger", "Desc enu"},  // empty localized name is not used
        {"jpn", "enu", "Plain", "desc", "Desc enu"},
        {nullptr, "cht", "Name cht", "Desc cht", "Desc enu"},
        {nullptr, "enu", "Plain", "Desc enu", "Desc enu"},
        {nullptr, "", "Plain", "desc", "Desc enu"},
    };
    for (const auto &c : cases) {
        // Rows with an explicit language set a different system language, which shows that the
        // argument takes precedence. The file must be written before the load, since the nullptr
        // rows read it.
        tavotest::WriteKeyValueFile("/etc/tavoinfo.conf", KeyValues{{"language", c.sysLanguage}});
        PackageInfo p;
        ASSERT_TRUE(Load(kv, p, c.lang));
        const std::string what = std::string(c.lang ? c.lang : "(system)") + "/" + c.sysLanguage;
        EXPECT_EQ(c.displayname, p.displayname) << what;
        EXPECT_EQ(c.description, p.description) << what;
        EXPECT_EQ(c.descriptionEnu, p.description_enu) << what;
    }
}

TEST(InfoLoader, ConfFolderPrecedence) {
    const std::string deps = std::string(kDir) + "/conf/PKG_DEPS";
    const std::string conx = std::string(kDir) + "/conf/PKG_CONX";
    // Both lists are present in INFO in each case, so the name in the result tells whether INFO or
    // the conf file was used.
    const KeyValues strings = {{"install_dep_packages", "strDep>=1"},
                               {"install_conflict_packages", "strConx"}};
    // Expected texts read name|version|relation: "strDep>=1" becomes strDep|1|4, and a conflict
    // without a version becomes strConx|0|0. Each conf file replaces its own list only, so the
    // "YES" row takes dependencies from the file and conflicts from INFO. Without the key, the
    // preset in the record decides.
    const struct {
        const char *flag;  // support_conf_folder
        bool preset;       // record's support_conf_folder before the load
        bool depsFile, conxFile;
        const char *deps, *conflicts;
    } cases[] = {
        {"yes", false, true, true, "fileDep|2|4", "fileConx|0|0"},
        {"yes", false, false, false, "strDep|1|4", "strConx|0|0"},
        {"YES", false, true, false, "fileDep|2|4", "strConx|0|0"},
        {"no", false, true, true, "strDep|1|4", "strConx|0|0"},
        {"<absent>", true, true, true, "fileDep|2|4", "fileConx|0|0"},
        {"<absent>", false, true, true, "strDep|1|4", "strConx|0|0"},
    };
    for (const auto &c : cases) {
        // Files left by the previous case would otherwise still be found when this one expects
        // none.
        tavotest::RemoveAll(std::string(kDir) + "/conf");
        if (c.depsFile) tavotest::WriteFile(deps, "[fileDep]\npkg_min_ver=\"2\"\n");
        if (c.conxFile) tavotest::WriteFile(conx, "[fileConx]\n");
        KeyValues kv = With(strings);
        if (std::string(c.flag) != "<absent>") kv.push_back({"support_conf_folder", c.flag});
        PackageInfo p;
        // Must precede the load, which consults this value when INFO has no support_conf_folder
        // key.
        p.support_conf_folder = c.preset;
        ASSERT_TRUE(Load(kv, p));
        const std::string what =
            std::string(c.flag) + (c.depsFile ? " deps" : "") + (c.conxFile ? " conx" : "");
        EXPECT_EQ(c.deps, Describe(p.install_dep_packages)) << what;
        EXPECT_EQ(c.conflicts, Describe(p.install_conflict_packages)) << what;
        // The orders' load of the dependencies alone takes them from the same place.
        PackageInfo d;
        // A new record needs the preset again. INFO and the conf files are still those of the load
        // above, so differing results can only come from the choice of fields.
        d.support_conf_folder = c.preset;
        ASSERT_TRUE(PMSLoadPKGInfoFields(kDir, d, nullptr, InfoFields::Dependencies)) << what;
        EXPECT_EQ(c.deps, Describe(d.install_dep_packages)) << what << ", dependencies only";
        // So does the listing's load without the icons, for both lists.
        PackageInfo l;
        l.support_conf_folder = c.preset;
        ASSERT_TRUE(PMSLoadPKGInfoFields(kDir, l, nullptr, InfoFields::AllButIcons)) << what;
        EXPECT_EQ(c.deps, Describe(l.install_dep_packages)) << what << ", without icons";
        EXPECT_EQ(c.conflicts, Describe(l.install_conflict_packages)) << what << ", without icons";
    }
}

TEST(InfoLoader, TargetVolume) {
    // An absolute target yields its first path component, so "/volume1/@appstore/pkgA" gives
    // "/volume1". Targets starting with the text "/usr/local/packages" are the exception. That is
    // a plain prefix match, so "packagesX" is caught too, while the shorter "/usr/local/pack"
    // gives "/usr". A target without slashes comes back whole.
    const struct {
        const char *target;  // nullptr: no link
        const char *volume;
    } cases[] = {
        {"/volume1/@appstore/pkgA", "/volume1"},
        {"/volume2", "/volume2"},
        {"/usr/local/packages/@appstore/pkgA", "not_volume_path"},
        {"/usr/local/packages", "not_volume_path"},
        {"/usr/local/packagesX/a", "not_volume_path"},
        {"/usr/local/pack", "/usr"},
        {"volume3", "volume3"},
        {nullptr, ""},
    };
    for (const auto &c : cases) {
        // symlink() fails if the name already exists, so the link of the previous case has to go
        // first.
        tavotest::RemoveAll("/var/packages/pkgA");
        tavotest::MakeDirs("/var/packages/pkgA");
        if (c.target) {
            ASSERT_EQ(0, symlink(c.target, "/var/packages/pkgA/target"));
        }
        // The record finds the link through its package name, pkgA, and must agree with the direct
        // lookup by path below.
        EXPECT_EQ(c.volume, MustLoad(Minimal()).targetVolume) << (c.target ? c.target : "none");
        EXPECT_EQ(c.volume, PMSGetPackageTargetVolByPath("/var/packages/pkgA"));
    }
    EXPECT_EQ("", PMSGetPackageTargetVolByPath(nullptr));
}

TEST(InfoTables, KeyMapAndRestartServices) {
    // The PKG_INFO_ constants index this table by position. An entry added to only one of them
    // shifts the names after it, which the size and the samples below are there to catch.
    ASSERT_EQ(41u, g_MappingPKGInfoFields.size());
    EXPECT_EQ("package", g_MappingPKGInfoFields[PKG_INFO_PACKAGE]);
    EXPECT_EQ("package_icon", g_MappingPKGInfoFields[PKG_INFO_PACKAGE_ICON]);
    EXPECT_EQ("package_icon_120", g_MappingPKGInfoFields[PKG_INFO_PACKAGE_ICON_120]);
    EXPECT_EQ("package_icon_256", g_MappingPKGInfoFields[PKG_INFO_PACKAGE_ICON_256]);
    EXPECT_EQ("allow_altport", g_MappingPKGInfoFields[PKG_INFO_ALLOW_ALTPORT]);
    EXPECT_EQ("install_type", g_MappingPKGInfoFields[PKG_INFO_INSTALL_TYPE]);

    ASSERT_EQ(8u, g_MappingPKGRestartServices.size());
    EXPECT_EQ(0x04000000u, g_MappingPKGRestartServices.at("firewall").statusMask);
    EXPECT_EQ(0x80000000u, g_MappingPKGRestartServices.at("apache-sys").serviceMask);
    // A service may have no status bit; the mask is then 0 and the entry still exists.
    EXPECT_EQ(0u, g_MappingPKGRestartServices.at("samba").statusMask);

    // Unknown words, including known ones in another case, add no bits. The result is a signed
    // int, so a mask with the top bit set has to be cast before it can be compared.
    const struct {
        const char *list;
        int mask;
    } cases[] = {
        {"apache-web samba", 0x44},
        {"  cron   bogus mdns ", 0x20008},
        {"", 0},
        {"Samba", 0},
        {"applenetwork apache-sys", static_cast<int>(0x80000001u)},
    };
    for (const auto &c : cases) EXPECT_EQ(c.mask, PMSConvMapRestartService(c.list)) << c.list;
    EXPECT_EQ(0, PMSConvMapRestartService(nullptr));
}

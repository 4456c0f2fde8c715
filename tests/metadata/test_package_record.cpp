/*
 * Pins down the plain data types of a package: the defaults of a new record, independence of
 * copies, what the dependency list accepts and how it turns into JSON, and the text for an
 * installation type. These tests work on values built in memory and need no files or set-up order.
 * They matter to the loader as well, since a key absent from INFO can leave a default in place.
 */
#include <gtest/gtest.h>

#include "tavopkg/json_util.h"
#include "tavopkg/package_info.h"

using namespace TAVOPackageTool;

TEST(PackageRecord, NewRecordDefaults) {
    PackageInfo p;
    // These two start true, unlike the flags below, so a record that is never loaded still counts
    // as startable and port-checked.
    EXPECT_TRUE(p.startable);
    EXPECT_TRUE(p.checkport);
    EXPECT_FALSE(p.hasReportUrl || p.support_center || p.support_aaprofile || p.install_reboot ||
                 p.hasUninstallWizard || p.support_conf_folder || p.silent_install ||
                 p.silent_upgrade || p.silent_uninstall);
    EXPECT_EQ(0, p.firmwareMajor | p.firmwareMinor | p.firmwareBuild | p.adminport | p.scriptMask);
    EXPECT_EQ(0u, p.archMask | p.install_dep_services | p.start_dep_services |
                      p.instuninst_restart_services | p.startstop_restart_services | p.type);
    EXPECT_EQ(0, p.extractsize);
    EXPECT_EQ(0u, p.size);
    EXPECT_TRUE(p.wizardUI.isNull());
    EXPECT_TRUE(p.package.empty() && p.version.empty() && p.displayname.empty() &&
                p.targetVolume.empty() && p.md5.empty() && p.link.empty());
    EXPECT_TRUE(p.adminprotocol.empty() && p.arch.empty() && p.model.empty() &&
                p.install_dep_packages.empty() && p.install_conflict_packages.empty());
}

TEST(PackageRecord, CopyIsDeep) {
    PackageInfo src;
    src.package = "pkgA";
    src.install_dep_packages.pushDepPkg("dep1", "1.0", PKG_VERSION_GE);
    src.install_dep_packages.pushDepPkg("dep2", "0", PKG_VERSION_ANY);
    // Indexing a null Json::Value creates the nested objects, and append() turns the innermost one
    // into an array.
    src.wizardUI["step"]["items"].append("x");
    src.arch = {"x64"};

    PackageInfo copy(src);
    EXPECT_EQ(src.package, copy.package);
    ASSERT_EQ(2u, copy.install_dep_packages.size());
    EXPECT_EQ("dep1", copy.install_dep_packages[0].name);
    EXPECT_EQ(src.wizardUI, copy.wizardUI);

    // The copy is changed at each nested level, and the source is checked afterwards. Shared
    // storage for the list or the JSON tree would show up there.
    copy.install_dep_packages[0].version = "9";
    copy.install_dep_packages.pushDepPkg("dep3", "0", PKG_VERSION_ANY);
    copy.wizardUI["step"]["items"].append("y");
    copy.arch.push_back("x86");
    EXPECT_EQ("1.0", src.install_dep_packages[0].version);
    EXPECT_EQ(2u, src.install_dep_packages.size());
    EXPECT_EQ(1u, src.wizardUI["step"]["items"].size());
    EXPECT_EQ(1u, src.arch.size());

    // Assignment is separate from copy construction, so it is checked by itself, with a record
    // that already exists.
    PackageInfo assigned;
    assigned = src;
    EXPECT_EQ(src.wizardUI, assigned.wizardUI);
    EXPECT_EQ(2u, assigned.install_dep_packages.size());
}

TEST(DepPkgVector, PythonIsRefusedByExactName) {
    DepPkgVector v;
    // A refused name returns false and leaves the list unchanged. The match is exact and
    // case-sensitive, so "python" and "Python3" are accepted below.
    EXPECT_FALSE(v.pushDepPkg("Python", "", PKG_VERSION_ANY));
    EXPECT_FALSE(v.pushDepPkg("Python", "2.7", PKG_VERSION_GE));
    EXPECT_TRUE(v.empty());
    EXPECT_TRUE(v.pushDepPkg("python", "", PKG_VERSION_ANY));
    EXPECT_TRUE(v.pushDepPkg("Python3", "3", PKG_VERSION_EQ));
    EXPECT_TRUE(v.pushDepPkg("python", "", PKG_VERSION_ANY));  // duplicates kept
    ASSERT_EQ(3u, v.size());
    EXPECT_EQ("Python3", v[1].name);
    EXPECT_EQ(PKG_VERSION_EQ, v[1].op);
    EXPECT_FALSE(v[1].hasReportUrl);
}

TEST(DepPkgVector, ToJSON) {
    struct Case {
        std::vector<PackageBasicInfo> recs;
        const char *json;  // compact text; "null" for null
    };
    // Takes the relation as an int so that a value outside the enum, such as 17, can be built too.
    // The records are later added with push_back(), which does not go through pushDepPkg().
    auto R = [](const char *n, const char *v, int op) {
        PackageBasicInfo r;
        r.name = n;
        r.version = v;
        r.op = static_cast<PKG_VERSION_COMPOP>(op);
        return r;
    };
    // Entries are grouped by name, with each relation as a key: 1 is "=", 2 is ">", 3 is "<", 4 is
    // ">=" and 5 is "<=". Two different relations for "a" share one object, while a repeated one
    // keeps the later version. An entry without a relation becomes an empty string, and when both
    // kinds occur for one name the later entry replaces the earlier.
    const Case cases[] = {
        {{}, "null"},
        {{R("a", "1.0", 4), R("a", "2.0", 5), R("b", "0", 0)},
         R"({"a":{"<=":"2.0",">=":"1.0"},"b":""})"},
        {{R("a", "1", 1), R("a", "2", 1)}, R"({"a":{"=":"2"}})"},  // same relation replaces
        {{R("a", "1", 2), R("b", "2", 3)}, R"({"a":{">":"1"},"b":{"<":"2"}})"},
        {{R("a", "1", 17)}, R"({"a":""})"},  // unknown relation reads as none
        // mixing none and relations for one name must not fail
        {{R("a", "0", 0), R("a", "1", 4)}, R"({"a":{">=":"1"}})"},
        {{R("a", "1", 4), R("a", "0", 0)}, R"({"a":""})"},
    };
    for (const Case &c : cases) {
        DepPkgVector v;
        for (const auto &r : c.recs) v.push_back(r);
        // Starts with a value so that toJSON() has to replace it, even for an empty list, where
        // the result must be null.
        Json::Value out("garbage");
        v.toJSON(out);
        EXPECT_EQ(c.json, toString(out));
    }
}

TEST(PackageRecord, InstallTypeText) {
    // The types are single bits but are matched as whole values: 3 combines install and upgrade,
    // yet gets the same fallback text as 0 and as unknown values.
    const struct {
        int type;
        const char *text;
    } cases[] = {
        {0, "(system) trigger"},
        {1, "install"},
        {2, "upgrade"},
        {4, "uninstall"},
        {8, "start"},
        {16, "stop"},
        {32, "restart"},
        {3, "(system) trigger"},
        {64, "(system) trigger"},
        {-1, "(system) trigger"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.text, parseInstallTypeToStr(static_cast<PKG_INSTALLATION_TYPE>(c.type)))
            << c.type;
}

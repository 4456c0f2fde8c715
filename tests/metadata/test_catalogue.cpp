/*
 * Checks how one entry of a package catalogue, given as JSON, is turned into a PackageInfo, and
 * which entries are refused. Two library functions are under test, and they differ in strictness:
 * PMSMapJsonToPackageInfo takes any object and passes over members it cannot use, while
 * PMSCheckCatalogueEntry refuses the entry and names the member at fault. Most mapping tests go
 * through Map, which parses the text, maps it into a fresh PackageInfo and hands that back for its
 * fields to be compared. Dependency lists are compared as the "name|version|op" text that Describe
 * builds, with op as a plain number.
 */
#include <gtest/gtest.h>

#include "metadata_fixtures.h"
#include "support/support.h"
#include "tavopkg/catalogue.h"
#include "tavopkg/json_util.h"

using namespace TAVOPackageTool;
using metatest::Describe;

namespace {

// The checks are EXPECT and not ASSERT because ASSERT needs a void function. The result starts as
// a default PackageInfo, so a field the mapping does not set shows its default to the caller.
PackageInfo Map(const std::string &json, bool expectOk = true) {
    Json::Value entry;
    EXPECT_TRUE(fromString(entry, json)) << json;
    PackageInfo info;
    EXPECT_EQ(expectOk, PMSMapJsonToPackageInfo(entry, info)) << json;
    return info;
}

}  // namespace

TEST(Catalogue, FullEntry) {
    const PackageInfo p = Map(R"({
        "package": "pkgA", "version": "1.2-0003", "dname": "Package A", "desc": "does A",
        "maintainer": "M", "maintainer_url": "http://m", "distributor": "D",
        "distributor_url": "http://d", "silent_install": true, "silent_upgrade": true,
        "silent_uninstall": true, "support_conf_folder": true, "link": "http://x/a.tpk",
        "size": 12345678901, "type": 4294967297, "md5": "abc",
        "depsers": "apache-web  ssh bogus",
        "deppkgs": "pkgB>=1", "conflictpkgs": "pkgC",
        "arch": "x64", "firmware": "7.0-1", "adminport": 80, "startable": "no"})");
    EXPECT_EQ("pkgA", p.package);
    EXPECT_EQ("1.2-0003", p.version);
    EXPECT_EQ("Package A", p.displayname);
    EXPECT_EQ("does A", p.description);
    EXPECT_EQ("M", p.maintainer);
    EXPECT_EQ("http://m", p.maintainer_url);
    EXPECT_EQ("D", p.distributor);
    EXPECT_EQ("http://d", p.distributor_url);
    EXPECT_TRUE(p.silent_install && p.silent_upgrade && p.silent_uninstall &&
                p.support_conf_folder);
    EXPECT_EQ("http://x/a.tpk", p.link);
    // This value does not fit in 32 bits, so a narrower field on the way would change it.
    EXPECT_EQ(12345678901u, p.size);
    // 4294967297 is 2^32 + 1, which leaves 1.
    EXPECT_EQ(1u, p.type);  // low 32 bits
    EXPECT_EQ("abc", p.md5);
    // The bits of apache-web and ssh together make 9. Neither the double blank nor the unknown
    // name "bogus" adds a bit or fails the entry.
    EXPECT_EQ(9u, p.install_dep_services);
    // ">=1" becomes version 1 with operator 4; a name without a condition, as in the next line,
    // gets version 0 and operator 0.
    EXPECT_EQ("pkgB|1|4", Describe(p.install_dep_packages));
    EXPECT_EQ("pkgC|0|0", Describe(p.install_conflict_packages));
    // architecture, firmware and INFO-only members are not read
    EXPECT_EQ(0u, p.archMask);
    EXPECT_EQ(0, p.firmwareMajor);
    EXPECT_EQ(0, p.adminport);
    // The entry says "no", yet the field keeps its default of true, because startable is among the
    // members not read.
    EXPECT_TRUE(p.startable);
    EXPECT_TRUE(p.checkport);
}

// The mapping itself requires no member, not even a name: an empty object succeeds and leaves the
// defaults. Refusing such an entry is the work of PMSCheckCatalogueEntry.
TEST(Catalogue, EmptyObject) {
    const PackageInfo p = Map("{}");
    EXPECT_TRUE(p.package.empty() && p.version.empty() && p.displayname.empty() && p.link.empty() &&
                p.md5.empty());
    EXPECT_FALSE(p.silent_install || p.silent_upgrade || p.silent_uninstall ||
                 p.support_conf_folder);
    EXPECT_EQ(0u, p.size);
    EXPECT_EQ(0u, p.type);
    EXPECT_EQ(0u, p.install_dep_services);
    EXPECT_TRUE(p.install_dep_packages.empty() && p.install_conflict_packages.empty());
}

TEST(Catalogue, JsonDependenciesWinOverStrings) {
    // Sets the system version to 7.2-64570, which a condition such as lmx_min_ver is judged
    // against. The case that asks for 9.0-0 is above it, so its pkgA is not listed.
    tavotest::WriteKeyValueFile(
        "/etc.defaults/VERSION",
        tavotest::KeyValues{
            {"majorversion", "7"}, {"minorversion", "2"}, {"buildnumber", "64570"}});
    // Each case gives the JSON and the two lists expected from it. Python yields no dependency in
    // either form: "Python:pkgB<2" leaves only pkgB, with version 2 and operator 3. A string
    // member of another type, such as 7 or an array, adds nothing.
    const struct {
        const char *json;
        const char *deps;
        const char *conflicts;
    } cases[] = {
        {R"({"conf_deppkgs":{"pkgA":{"pkg_min_ver":"1.0"}},"deppkgs":"pkgB"})", "pkgA|1.0|4", ""},
        {R"({"conf_conxpkgs":{"pkgX":""},"conflictpkgs":"pkgY"})", "", "pkgX|0|0"},
        // present but not an object: still wins, and adds nothing
        {R"({"conf_deppkgs":"pkgA","deppkgs":"pkgB"})", "", ""},
        {R"({"conf_deppkgs":{"Python":{">=":"2"}},"deppkgs":"pkgB"})", "", ""},
        {R"({"conf_deppkgs":{"pkgA":{"lmx_min_ver":"9.0-0"}}})", "", ""},
        {R"({"deppkgs":"Python:pkgB<2"})", "pkgB|2|3", ""},
        {R"({"deppkgs":7,"conflictpkgs":["a"]})", "", ""},
    };
    for (const auto &c : cases) {
        const PackageInfo p = Map(c.json);
        EXPECT_EQ(c.deps, Describe(p.install_dep_packages)) << c.json;
        EXPECT_EQ(c.conflicts, Describe(p.install_conflict_packages)) << c.json;
    }
}

TEST(Catalogue, ServicesAreOredIntoTheField) {
    // Names are matched with their case, so "SSH" gives 0.
    const struct {
        const char *depsers;
        uint32_t mask;
    } cases[] = {
        {"apache-web ssh", 9},
        {"apache-web  ssh", 9},
        {"unknown", 0},
        {"pgsql php_disable_safe_exec_dir", 0x14},
        {"", 0},
        {"SSH", 0},
    };
    for (const auto &c : cases) {
        Json::Value entry(Json::objectValue);
        entry["depsers"] = c.depsers;
        PackageInfo p;
        // A bit outside all the masks above, so its survival shows that the services are added to
        // the field: "apache-web ssh" ends as 0x109.
        p.install_dep_services = 0x100;  // not cleared first
        ASSERT_TRUE(PMSMapJsonToPackageInfo(entry, p));
        EXPECT_EQ(0x100u | c.mask, p.install_dep_services) << c.depsers;
    }
}

TEST(Catalogue, NotAnObjectIsRefusedUntouched) {
    // null is in the list because a jsoncpp null value lets members be looked up as if it were an
    // empty object; it has to be refused by its type.
    for (const char *json : {"[]", "[{\"package\":\"a\"}]", "\"text\"", "5", "null"}) {
        Json::Value entry;
        ASSERT_TRUE(fromString(entry, json));
        PackageInfo p;
        // A marker: it must still be there after the refusal, so the type is checked before any
        // field is written.
        p.package = "before";
        EXPECT_FALSE(PMSMapJsonToPackageInfo(entry, p)) << json;
        EXPECT_EQ("before", p.package);
    }
    EXPECT_TRUE(tavotest::SyslogContains("Format Error: jsData is not json object"));
}

// No value is converted from another type: the texts "true" and "yes" and the number 1 are not
// flags, "100" is not a size, and 5 is not a name. The type -3 becomes 0 and does not wrap to
// 4294967293.
TEST(Catalogue, MismatchedTypesInventNothing) {
    const PackageInfo p = Map(R"({
        "package": 5, "version": ["1"], "dname": {"a": 1}, "desc": true, "md5": null,
        "silent_install": "true", "silent_upgrade": 1, "support_conf_folder": "yes",
        "size": "100", "type": -3, "depsers": ["ssh"], "link": 1.5})");
    EXPECT_TRUE(p.package.empty() && p.version.empty() && p.displayname.empty() &&
                p.description.empty() && p.md5.empty() && p.link.empty());
    EXPECT_FALSE(p.silent_install || p.silent_upgrade || p.support_conf_folder);
    EXPECT_EQ(0u, p.size);
    EXPECT_EQ(0u, p.type);
    EXPECT_EQ(0u, p.install_dep_services);

    // A second entry for the same two members: -1 is below the range and 1.5e30 is beyond 64 bits,
    // and both give 0 where 4294967297 is cut to its low bits.
    const PackageInfo q = Map(R"({"size": -1, "type": 1.5e30})");
    EXPECT_EQ(0u, q.size);
    EXPECT_EQ(0u, q.type);
}

// An entry is offered only when each member the library reads has its type: a wrong type
// or range in any of them leaves the whole entry out, with the member named.
TEST(Catalogue, EntriesWithAMemberOfAnotherTypeOrRangeAreRefused) {
    // Holds a valid value for each member varied below, so a later refusal can only come from the
    // one changed. The member "unread" shows that an unknown name is accepted whatever it holds.
    const Json::Value good = [] {
        Json::Value e;
        fromString(e, R"({"package":"pkgA","version":"1.0-1","dname":"A","desc":"d",
            "maintainer":"m","maintainer_url":"u","distributor":"d","distributor_url":"u",
            "silent_install":true,"silent_upgrade":false,"silent_uninstall":true,
            "support_conf_folder":false,"link":"http://x/a.tpk","size":12,"type":4294967297,
            "md5":"abc","depsers":"ssh","conf_conxpkgs":{},"conflictpkgs":"b",
            "conf_deppkgs":{"c":{}},"deppkgs":"c","beta":false,"auto_upgrade_from":"0.9",
            "unread":[1,{"x":null}]})");
        return e;
    }();
    std::string problem;
    // Must hold first, or the refusals below would prove nothing.
    ASSERT_TRUE(PMSCheckCatalogueEntry(good, problem)) << problem;

    const char *texts[] = {
        "dname", "desc", "maintainer", "maintainer_url", "distributor", "distributor_url",
        "link",  "md5",  "depsers",    "conflictpkgs",   "deppkgs",     "auto_upgrade_from"};
    const char *flags[] = {"silent_install", "silent_upgrade", "silent_uninstall",
                           "support_conf_folder", "beta"};
    const char *numbers[] = {"size", "type"};
    const char *objects[] = {"conf_conxpkgs", "conf_deppkgs"};
    // The key arrays differ in length, so each pointer carries its count. Among the wrong values,
    // a text with a NUL inside is refused although it is a string, and 18446744073709551616 is
    // 2^64, one more than 64 unsigned bits can hold.
    const struct {
        const char *const *keys;
        size_t count;
        std::vector<const char *> wrong;
    } groups[] = {
        {texts,
         sizeof texts / sizeof *texts,
         {"5", "true", "[]", "{}", "[\"a\"]", "\"a\\u0000b\""}},
        {flags, sizeof flags / sizeof *flags, {"\"true\"", "1", "0", "[]", "{}"}},
        {numbers,
         sizeof numbers / sizeof *numbers,
         {"-1", "1.5", "\"100\"", "1e30", "18446744073709551616", "true", "[]", "{}"}},
        {objects, sizeof objects / sizeof *objects, {"\"pkgA\"", "5", "[]", "[{}]", "true"}},
    };
    for (const auto &g : groups) {
        for (size_t i = 0; i < g.count; ++i) {
            for (const char *wrong : g.wrong) {
                // A new copy each time, so that faults do not add up from one round to the next.
                Json::Value e = good;
                ASSERT_TRUE(fromString(e[g.keys[i]], wrong));
                EXPECT_FALSE(PMSCheckCatalogueEntry(e, problem)) << g.keys[i] << ": " << wrong;
                // The quotes are part of the search, so a message about "distributor_url" does not
                // pass for "distributor".
                EXPECT_NE(problem.find(std::string("\"") + g.keys[i] + "\""), std::string::npos)
                    << problem;
                EXPECT_NE(problem.find("pkgA"), std::string::npos) << problem;
                // null is a member not sent
                e[g.keys[i]] = Json::Value();
                // The same entry passes once that member is null, so the member alone caused the
                // refusal. This holds for the optional members only; package and version are not
                // in the groups.
                EXPECT_TRUE(PMSCheckCatalogueEntry(e, problem)) << g.keys[i] << ": " << problem;
            }
        }
    }

    // The name and the version are what the entry is: without them it is nothing.
    const struct {
        // For each entry, the part of the message that must appear. The name has to be a legal one
        // as well as a text, so "../etc" and a name with a NUL are refused like a missing name.
        // The version must be a text that is not empty.
        const char *json;
        const char *says;
    } bad[] = {
        {"1", "not an object"},
        {"null", "not an object"},
        {"[]", "not an object"},
        {"[{}]", "not an object"},
        {"{}", "\"package\""},
        {R"({"version":"1"})", "\"package\""},
        {R"({"package":5,"version":"1"})", "\"package\""},
        {R"({"package":"","version":"1"})", "\"package\""},
        {R"({"package":"../etc","version":"1"})", "\"package\""},
        {R"({"package":"a\u0000b","version":"1"})", "\"package\""},
        {R"({"package":["a"],"version":"1"})", "\"package\""},
        {R"({"package":"a"})", "\"version\""},
        {R"({"package":"a","version":2})", "\"version\""},
        {R"({"package":"a","version":""})", "\"version\""},
        {R"({"package":"a","version":{"v":"1"}})", "\"version\""},
    };
    for (const auto &b : bad) {
        Json::Value e;
        ASSERT_TRUE(fromString(e, b.json));
        EXPECT_FALSE(PMSCheckCatalogueEntry(e, problem)) << b.json;
        EXPECT_NE(problem.find(b.says), std::string::npos) << b.json << ": " << problem;
    }
}

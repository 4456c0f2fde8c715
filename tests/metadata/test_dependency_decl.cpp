/*
 * Checks the ways a package declares what it depends on: a compact string, a file with one section
 * per package, and JSON as a value or as text. All of them append to a DepPkgVector, which is
 * compared through Describe as name, version and relation number. The file and JSON forms can
 * limit a declaration to a range of system versions, taken from /etc.defaults/VERSION, so tests
 * using ranges write that file before loading. The returned count is not the number of records,
 * and it is counted differently for files and for JSON.
 */
#include <gtest/gtest.h>

#include "metadata_fixtures.h"
#include "support/support.h"
#include "tavopkg/dependency_decl.h"
#include "tavopkg/json_util.h"

using namespace TAVOPackageTool;
using metatest::Describe;

namespace {

// The running system of these tests is 7.2-64570.
void SetSystemVersion(const char *major, const char *minor, const char *build) {
    // The loaders see the new contents at their next call; the loop over system versions further
    // down depends on this.
    tavotest::WriteKeyValueFile(
        "/etc.defaults/VERSION",
        tavotest::KeyValues{
            {"majorversion", major}, {"minorversion", minor}, {"buildnumber", build}});
}

}  // namespace

TEST(ExplodeString, SplitsAtAnySeparatorDroppingEmptyPieces) {
    // The second string is a set of characters, not one separator, so ": " splits at a colon and
    // at a blank. An empty set leaves the text whole, and empty text gives no pieces.
    const struct {
        const char *text, *seps, *joined;
    } cases[] = {
        {"a b c", " ", "a,b,c"}, {"  a  b ", " ", "a,b"},  {"", " ", ""},
        {"   ", " ", ""},        {"a:b c", ": ", "a,b,c"}, {"abc", "", "abc"},
    };
    for (const auto &c : cases) {
        std::string joined;
        for (const std::string &p : PMSExplodeString(c.text, c.seps))
            joined += (joined.empty() ? "" : ",") + p;
        EXPECT_EQ(c.joined, joined) << "'" << c.text << "'";
    }
}

TEST(DependencyString, Relations) {
    // Relations are tried in a fixed order, two-character ones first; otherwise a<=1 would split
    // at < and leave the version "=1". In "a>=1<=2" the <= is found first, so the name is "a>=1".
    // In "a=>1" the > comes before =, so the name is "a=". An empty name is kept, while an empty
    // version drops the declaration. Only the exact spelling Python is left out.
    const struct {
        const char *text;
        const char *records;
    } cases[] = {
        {"pkgA>=1.0:pkgB", "pkgA|1.0|4;pkgB|0|0"},
        {"::pkgB::", "pkgB|0|0"},
        {"a<=1:b>=2:c<3:d>4:e=5", "a|1|5;b|2|4;c|3|3;d|4|2;e|5|1"},
        {"f>=:g<:h=", ""},           // a relation with nothing after it
        {"Python>=2.7:Python", ""},  // never declared
        {"python>=2.7", "python|2.7|4"},
        {"pkgA >= 1", "pkgA | 1|4"},  // blanks are kept
        {"a>=1<=2", "a>=1|2|5"},      // last occurrence of the first relation found
        {"<=1.0", "|1.0|5"},
        {"a=>1", "a=|1|2"},
        {"a==1", "a=|1|1"},
        {"a<b", "a|b|3"},
        {"", ""},
    };
    for (const auto &c : cases) {
        DepPkgVector v;
        PMSExplodeDepPKGString(c.text, v);
        EXPECT_EQ(c.records, Describe(v)) << "'" << c.text << "'";
    }
}

// A null string adds nothing and leaves the earlier record alone, and a later call appends after
// it.
TEST(DependencyString, AppendsAndToleratesNull) {
    DepPkgVector v;
    v.pushDepPkg("old", "1", PKG_VERSION_EQ);
    PMSExplodeDepPKGString(nullptr, v);
    PMSExplodeDepPKGString("new<2", v);
    EXPECT_EQ("old|1|1;new|2|3", Describe(v));
}

TEST(DependencyFile, SectionsAndSystemRanges) {
    SetSystemVersion("7", "2", "64570");
    // The bounds include the system version itself: tooNew starts one build above 7.2-64570 and is
    // dropped, while upToThis ends exactly there and is kept. A bound may be just "7", without
    // minor or build number.
    tavotest::WriteFile("/tmp/deps/PKG_DEPS",
                        "[both]\npkg_min_ver=\"1.0\"\npkg_max_ver=\"2.0\"\n"
                        "[tooNew]\nlmx_min_ver=\"7.2-64571\"\npkg_min_ver=\"1\"\n"
                        "[anywhere]\nlmx_min_ver=\"0.0-0\"\n"
                        "[tooOld]\nlmx_max_ver=\"7.1-99999\"\n"
                        "[upToThis]\nlmx_max_ver=\"7.2-64570\"\npkg_max_ver=\"3\"\n"
                        "[inRange]\nlmx_min_ver=\"7\"\nlmx_max_ver=\"8.0-0\"\npkg_min_ver=\"5\"\n"
                        "[Python]\npkg_min_ver=\"2.7\"\n"
                        "[plain]\n");
    DepPkgVector v;
    v.pushDepPkg("kept", "0", PKG_VERSION_ANY);
    // All eight sections count, including the three that add no record: tooNew, tooOld and Python.
    // The section named both gives two records, minimum first, and the record present beforehand
    // is not counted.
    EXPECT_EQ(8, PMSLoadDepConfFile("/tmp/deps/PKG_DEPS", v));
    EXPECT_EQ("kept|0|0;both|1.0|4;both|2.0|5;anywhere|0|0;upToThis|3|5;inRange|5|4;plain|0|0",
              Describe(v));
}

TEST(DependencyFile, SystemVersionDecidesRange) {
    tavotest::WriteFile("/tmp/deps/PKG_CONX", "[p]\nlmx_min_ver=\"7.2-100\"\n");
    // The parts are compared as numbers, from major to build: 99 is below 100, though as text it
    // would sort after it, and 7.3-0 passes because the minor number decides before the build is
    // looked at.
    const struct {
        const char *major, *minor, *build;
        bool applies;
    } cases[] = {
        {"7", "2", "100", true},  {"7", "2", "99", false}, {"7", "3", "0", true},
        {"6", "9", "999", false}, {"8", "0", "0", true},
    };
    for (const auto &c : cases) {
        SetSystemVersion(c.major, c.minor, c.build);
        DepPkgVector v;
        // The section is counted whether or not it applies, so only the records show the outcome.
        EXPECT_EQ(1, PMSLoadDepConfFile("/tmp/deps/PKG_CONX", v));
        EXPECT_EQ(c.applies ? "p|0|0" : "", Describe(v))
            << c.major << "." << c.minor << "-" << c.build;
    }
}

// Only the null path is an error, -1. A missing file and a file whose keys stand outside any
// section both give 0 and no records.
TEST(DependencyFile, Failures) {
    DepPkgVector v;
    EXPECT_EQ(-1, PMSLoadDepConfFile(nullptr, v));
    EXPECT_TRUE(tavotest::SyslogContains("Bad parameters"));
    EXPECT_EQ(0, PMSLoadDepConfFile("/tmp/no/such/file", v));
    tavotest::WriteFile("/tmp/deps/nosections", "pkg_min_ver=\"1\"\n");
    EXPECT_EQ(0, PMSLoadDepConfFile("/tmp/deps/nosections", v));
    EXPECT_TRUE(v.empty());
}

TEST(DependencyJson, Relations) {
    SetSystemVersion("7", "2", "64570");
    // pkg_min_ver wins over >= and pkg_max_ver over <=, so each pair gives one record. Several
    // relations on one package come out as >=, <=, <, >, =, whatever their order in the text. A
    // value that is not an object, or an object without usable relations, still declares the
    // package with any version.
    const struct {
        const char *json;
        int count;
        const char *records;
    } cases[] = {
        {R"({"a":{"pkg_min_ver":"1.0",">=":"0.5"},"b":""})", 2, "a|1.0|4;b|0|0"},
        {R"({"a":{">=":"0.5"}})", 1, "a|0.5|4"},
        {R"({"a":{"pkg_max_ver":"2","<=":"9"}})", 1, "a|2|5"},
        {R"({"a":{"<=":"9"}})", 1, "a|9|5"},
        {R"({"a":{"=":"5",">":"4","<":"3","<=":"2",">=":"1"}})", 1,
         "a|1|4;a|2|5;a|3|3;a|4|2;a|5|1"},
        {R"({"a":null,"b":[],"c":{},"d":7,"e":[1]})", 5, "a|0|0;b|0|0;c|0|0;d|0|0;e|0|0"},
        // empty relation members count as absent; an empty string does not
        {R"({"a":{">=":null,"<":[],"=":{}}})", 1, "a|0|0"},
        {R"({"a":{">=":""}})", 1, "a||4"},
        {R"({"a":{"other":"1"}})", 1, "a|0|0"},
        // operating-system ranges
        {R"({"a":{"lmx_min_ver":"7.3-0",">=":"1"},"b":{"lmx_max_ver":"7.2-1"}})", 0, ""},
        {R"({"a":{"lmx_min_ver":"7.2-64570","lmx_max_ver":"7.2-64570",">=":"1"}})", 1, "a|1|4"},
        {R"({"a":{"lmx_min_ver":"0.0-0"}})", 1, "a|0|0"},
        // Python is refused but still counted, and not replaced by a plain declaration
        {R"({"Python":{">=":"2.7"},"Python ":""})", 2, "Python |0|0"},
        {R"({"Python":""})", 1, ""},
        // numbers as versions; arrays carry none
        {R"({"a":{">=":2}})", 1, "a|2|4"},
        {R"({"a":{">=":[1,2]}})", 1, "a|0|0"},
        {R"({"a":{"lmx_min_ver":["x"],">=":"1"}})", 1, "a|1|4"},
        {R"({})", 0, ""},
        {R"([{"a":""}])", 0, ""},
        {R"("a")", 0, ""},
    };
    for (const auto &c : cases) {
        Json::Value deps;
        ASSERT_TRUE(fromString(deps, c.json)) << c.json;
        DepPkgVector v;
        // Unlike the file form, a package outside its system range is not counted here, whereas
        // the refused Python is. A caller cannot take the count as the number of records added.
        EXPECT_EQ(c.count, PMSParseDepJSON(deps, v)) << c.json;
        EXPECT_EQ(c.records, Describe(v)) << c.json;
    }
}

// Comments around the JSON are accepted. Empty text and an array both give 0, which keeps them
// apart from text that does not parse.
TEST(DependencyJson, FromText) {
    DepPkgVector v;
    v.pushDepPkg("kept", "0", PKG_VERSION_ANY);
    EXPECT_EQ(0, PMSParseDepJSONString("", v));
    EXPECT_EQ(1, PMSParseDepJSONString("// the one dependency\n{\"a\": \"\"} /* end */", v));
    EXPECT_EQ(0, PMSParseDepJSONString("[1, 2]", v));
    EXPECT_EQ("kept|0|0;a|0|0", Describe(v));

    // Cut-off text gives -1 and a log entry; the check at the end shows that neither failed parse
    // changed the records.
    EXPECT_EQ(-1, PMSParseDepJSONString("{\"a\": ", v));
    EXPECT_TRUE(tavotest::SyslogContains("pkgdependence:"));
    // hostile nesting fails instead of exhausting the stack
    EXPECT_EQ(-1, PMSParseDepJSONString(std::string(200000, '['), v));
    EXPECT_EQ("kept|0|0;a|0|0", Describe(v));
}

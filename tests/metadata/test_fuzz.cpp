// Seeded random and truncated input for every reader of outside text: they
// must return, and the version order must stay a consistent order.

#include <gtest/gtest.h>

#include <random>

#include "support/support.h"
#include "tavopkg/catalogue.h"
#include "tavopkg/dependency_decl.h"
#include "tavopkg/info_file.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_limits.h"

using namespace TAVOPackageTool;

namespace {

// Digits, relation signs, JSON punctuation and quotes, so random text often comes close to
// something a parser accepts. The dot, dash and underscore stand in twice and are drawn twice as
// often.
const char kAlphabet[] = "0123456789..--__abzAZ:<>=/ \"'[]{},\n\t\\#@";

// The length runs from 0 to maxLen, both included. About one character in sixteen is an arbitrary
// byte, which can be NUL or outside ASCII.
std::string RandomText(std::mt19937 &rng, size_t maxLen) {
    std::uniform_int_distribution<size_t> len(0, maxLen);
    // Both ends of the distribution are included and sizeof counts the closing NUL, so the last
    // real character is at sizeof - 2.
    std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string s;
    const size_t n = len(rng);
    for (size_t i = 0; i < n; ++i)
        s += (rng() % 16 == 0) ? static_cast<char>(byte(rng)) : kAlphabet[pick(rng)];
    return s;
}

// Joins zero to six pieces, so the empty version occurs too. The pieces are troublesome for number
// parsing: leading zeros, a sign, a blank, and twenty nines, which is more than 64 bits hold.
std::string RandomVersion(std::mt19937 &rng) {
    static const char *const kPieces[] = {
        "0", "1", "9", "10", "007", ".", "-", "_", "a", "", "99999999999999999999", " ", "+3"};
    std::string s;
    const int n = rng() % 7;
    for (int i = 0; i < n; ++i) s += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
    return s;
}

// A valid entry to be cut and altered below; it has both the JSON and the string form of
// dependencies, so damage can strike either.
const char kEntry[] = R"({"package":"pkgA","version":"1.0","dname":"A","size":10,"type":3,)"
                      R"("depsers":"ssh apache-web","conf_deppkgs":{"b":{"pkg_min_ver":"1",)"
                      R"("lmx_min_ver":"7.0-1"},"c":""},"conflictpkgs":"d>=2:e"})";

const char kInfo[] =
    "package=\"pkgA\"\nversion=\"1.0\"\nmaintainer=\"M\"\ndescription=\"d\"\n"
    "arch=\"x86 x64\"\nadminport=\"8080\"\nfirmware=\"7.0-1\"\n"
    "install_dep_packages=\"b>=1:c\"\nsupport_conf_folder=\"yes\"\n"
    "instuninst_restart_services=\"samba\"\nlmxuidir=\"ui\"\n";

}  // namespace

TEST(Fuzz, VersionOrderIsConsistent) {
    // A fixed seed makes a failing pair come up again on the next run.
    std::mt19937 rng(20240601);
    PackageBasicInfo a, b;
    // With equal names, only the versions can decide the comparison.
    a.name = b.name = "p";
    for (int i = 0; i < 20000; ++i) {
        // Every third a and every fifth b is free text, so both are free text in one pass out of
        // fifteen.
        a.version = (i % 3) ? RandomVersion(rng) : RandomText(rng, 24);
        b.version = (i % 5) ? RandomVersion(rng) : RandomText(rng, 24);
        const bool lt = a.compare(b, PKG_VERSION_LT);
        const bool gt = a.compare(b, PKG_VERSION_GT);
        const bool eq = a.compare(b, PKG_VERSION_EQ);
        // The bools add up as integers: a sum of 1 means exactly one of less, greater and equal
        // holds. The next checks want the mirrored comparison to agree, <= and >= to follow from
        // the three, and each version to equal itself.
        ASSERT_EQ(1, lt + gt + eq) << "'" << a.version << "' '" << b.version << "'";
        ASSERT_EQ(lt, b.compare(a, PKG_VERSION_GT))
            << "'" << a.version << "' '" << b.version << "'";
        ASSERT_EQ(lt || eq, a.compare(b, PKG_VERSION_LE));
        ASSERT_EQ(gt || eq, a.compare(b, PKG_VERSION_GE));
        ASSERT_TRUE(a.compare(a, PKG_VERSION_EQ)) << "'" << a.version << "'";
    }
}

TEST(Fuzz, ParsersReturn) {
    std::mt19937 rng(77);
    // The valid entry has a system range, so the readers need a system version to compare it with.
    tavotest::WriteFile("/etc.defaults/VERSION",
                        "majorversion=\"7\"\nminorversion=\"2\"\nbuildnumber=\"64570\"\n");
    const std::string entry = kEntry;
    for (int i = 0; i < 3000; ++i) {
        const std::string text = RandomText(rng, 64);
        DepPkgVector v;
        // This parser takes a C string and stops at the first NUL, whereas the JSON parser below
        // gets the whole text.
        PMSExplodeDepPKGString(text.c_str(), v);
        for (const auto &rec : v) ASSERT_NE("Python", rec.name);
        const int r = PMSParseDepJSONString(text, v);
        // -1 means failure and anything from 0 up is a count.
        ASSERT_GE(r, -1);
        Json::Value out;
        v.toJSON(out);

        // truncated and mutated catalogue entries
        std::string mutated = entry.substr(0, rng() % (entry.size() + 1));
        // Flipping 0x20 changes the case of letters and turns { into [, so the damage hits names
        // and structure. The test for empty comes first because the index is taken modulo the
        // size.
        if (i % 2 && !mutated.empty()) mutated[rng() % mutated.size()] ^= 0x20;
        Json::Value js;
        // Only text that still parses gets to the mapping. Its results are not compared, as many
        // outcomes are valid; it has to return.
        if (fromString(js, mutated)) {
            PackageInfo info;
            PMSMapJsonToPackageInfo(js, info);
            DepPkgVector d;
            PMSParseDepJSON(js, d);
        }
        if (fromString(js, text)) {
            PackageInfo info;
            PMSMapJsonToPackageInfo(js, info);
        }
    }
}

TEST(Fuzz, FileReadersReturn) {
    std::mt19937 rng(4242);
    const std::string info = kInfo;
    const std::string dir = "/tmp/fuzz/pkg";
    for (int i = 0; i < 300; ++i) {
        std::string text;
        // One pass in three is pure noise; the others start from a valid INFO cut at a random
        // place, which gets further into the reader.
        if (i % 3 == 0) {
            text = RandomText(rng, 400);
        } else {
            text = info.substr(0, rng() % (info.size() + 1));
            // Up to three characters are overwritten, possibly the same one twice; text cut to
            // nothing is left as it is.
            for (int k = 0; k < 3 && !text.empty(); ++k)
                text[rng() % text.size()] = kAlphabet[rng() % (sizeof kAlphabet - 1)];
        }
        tavotest::WriteFile(dir + "/INFO", text);
        tavotest::WriteFile(dir + "/conf/PKG_DEPS", RandomText(rng, 120));
        PackageInfo p;
        // Alternates between a language and none, so both ways of loading meet damaged input.
        PMSLoadPKGInfoFile(dir, p, (i % 2) ? "enu" : nullptr);

        DepPkgVector v;
        PMSLoadDepConfFile((dir + "/conf/PKG_DEPS").c_str(), v);

        // The fixed "p=" keeps the key equal to the package asked about below, so the noise lands
        // in the limit's value.
        tavotest::WriteFile("/etc.defaults/tavopackageslimit.conf",
                            "p=" + RandomText(rng, 80) + "\n");
        std::string required;
        const int code = PMSThirdPartyCheckLimit("p", RandomVersion(rng).c_str(), required);
        // Results run from -4 to 0, and damaged limits must not produce a code outside that range.
        ASSERT_GE(code, -4);
        ASSERT_LE(code, 0);
    }
}

/*
 * Checks the ordering of package versions and the map that holds one record for each package name.
 * The order table is run through compare() in both directions for five relations, with Expected()
 * turning a sign into the answer wanted. Further tests fix what comes before the versions, namely
 * the exact name, and what leaves them out, namely the any relation and unknown ones.
 */
#include <gtest/gtest.h>

#include "tavopkg/package_info.h"

using namespace TAVOPackageTool;

namespace {

// Sets just the two fields most cases depend on; op and hasReportUrl keep what the constructor
// gave them.
PackageBasicInfo Rec(const std::string &name, const std::string &version) {
    PackageBasicInfo r;
    r.name = name;
    r.version = version;
    return r;
}

// Expected ordering of a against b: -1 less, 0 equal, 1 greater.
struct OrderCase {
    const char *a;
    const char *b;
    int order;
};

// Components are compared as numbers, position by position, so 1.10 is above 1.9. A side that has
// run out counts as 0 for one step: "1" against "1.1" compares 0 with 1 and is less, while "1"
// against "1.0.5" compares 0 with 0 and stops before the 5. Text without leading digits also
// counts as 0, which makes "beta" equal to "0".
const OrderCase kOrder[] = {
    {"", "", 0},
    {"", "1", -1},
    {"", "0", 0},
    {"1.0", "1", 0},
    {"1", "1.0.5", 0},  // the walk stops where the shorter runs out
    {"1", "1.1", -1},
    {"1.10", "1.9", 1},
    {"1.2-0010", "1.2-0009", 1},
    {"1.0-0010", "1.0.1-0005", 1},  // by position, whatever the separator
    {"1.0-0045", "1.0-45", 0},
    {"2.0-0100", "2.0-99", 1},
    // doubled separator: an empty token ends the walk
    {"1..2", "1..3", 0},
    {"1..9", "1.0", 0},
    // trailing separator stays with the last token
    {"1.2.", "1.2", 0},
    {"1.2-", "1.2", 0},
    {"1.2.", "1.2.5", -1},
    {".", "", 0},
    {"9.", "9", 0},
    // leading separator gives an empty first token
    {"-1", "0.9", 0},
    {".5", "7", -1},
    // letters
    {"1.2a", "1.2b", 0},
    {"1.2.beta", "1.2.3", -1},
    {"beta", "0", 0},
    {"1_2_3", "1.2.3", 0},
    // beyond 32 bits a component is still read whole
    {"2147483648", "2147483647", 1},
    {"1.4294967296", "1.1", 1},
    // beyond 64 bits a component saturates
    {"99999999999999999999", "9223372036854775807", 0},
    {"99999999999999999999", "9223372036854775806", 1},
    {"1.99999999999999999999", "1.18446744073709551615", 0},
    // different lengths
    {"1.2.3.4.5", "1.2.3.4.6", -1},
    {"10", "9.9.9.9", 1},
};

// An order of 1 satisfies GT and GE, an order of 0 satisfies EQ, GE and LE.
bool Expected(int order, PKG_VERSION_COMPOP op) {
    switch (op) {
        case PKG_VERSION_EQ:
            return order == 0;
        case PKG_VERSION_GT:
            return order > 0;
        case PKG_VERSION_LT:
            return order < 0;
        case PKG_VERSION_GE:
            return order >= 0;
        case PKG_VERSION_LE:
            return order <= 0;
        default:
            return true;
    }
}

const PKG_VERSION_COMPOP kOps[] = {PKG_VERSION_EQ, PKG_VERSION_GT, PKG_VERSION_LT, PKG_VERSION_GE,
                                   PKG_VERSION_LE};

}  // namespace

TEST(VersionOrder, EveryRelationBothWays) {
    for (const OrderCase &c : kOrder) {
        for (PKG_VERSION_COMPOP op : kOps) {
            EXPECT_EQ(Expected(c.order, op), Rec("p", c.a).compare(Rec("p", c.b), op))
                << "'" << c.a << "' op " << op << " '" << c.b << "'";
            // Swapping the sides must negate the order: 1.10 GT 1.9 holds, so 1.9 GT 1.10 is
            // expected to be false.
            EXPECT_EQ(Expected(-c.order, op), Rec("p", c.b).compare(Rec("p", c.a), op))
                << "'" << c.b << "' op " << op << " '" << c.a << "'";
        }
    }
}

TEST(VersionOrder, NamesMustMatchExactly) {
    const PKG_VERSION_COMPOP all[] = {PKG_VERSION_ANY,
                                      PKG_VERSION_EQ,
                                      PKG_VERSION_GT,
                                      PKG_VERSION_LT,
                                      PKG_VERSION_GE,
                                      PKG_VERSION_LE,
                                      static_cast<PKG_VERSION_COMPOP>(9)};
    // Different names fail under the any relation and the undefined value 9 too, so the name has
    // to be checked before the relation is looked at.
    for (PKG_VERSION_COMPOP op : all) {
        EXPECT_FALSE(Rec("pkgA", "1").compare(Rec("pkgB", "1"), op)) << op;
        EXPECT_FALSE(Rec("pkg", "1").compare(Rec("Pkg", "1"), op)) << op;
        EXPECT_FALSE(Rec("pkg", "1").compare(Rec("pkg ", "1"), op)) << op;
        // The length 3 keeps the NUL inside the name; a comparison as C strings would stop there
        // and take both names for "a".
        EXPECT_FALSE(Rec(std::string("a\0b", 3), "1").compare(Rec("a", "1"), op)) << op;
    }
}

TEST(VersionOrder, AnyAndUnknownRelationIgnoreVersions) {
    // "1" against "2" would fail EQ, GT and GE, so a true answer shows that these values do not
    // fall back to one of those.
    for (int op : {0, 6, 100, -1}) {
        EXPECT_TRUE(Rec("p", "1").compare(Rec("p", "2"), static_cast<PKG_VERSION_COMPOP>(op)))
            << op;
        EXPECT_TRUE(Rec("p", "x").compare(Rec("p", ""), static_cast<PKG_VERSION_COMPOP>(op))) << op;
    }
}

TEST(VersionOrder, ReportUrlFlagIsNotCompared) {
    PackageBasicInfo a = Rec("p", "1.0"), b = Rec("p", "1.0");
    a.hasReportUrl = true;
    EXPECT_TRUE(a.compare(b, PKG_VERSION_EQ));
}

TEST(PackageBasicInfoMap, FirstInsertionWins) {
    PackageBasicInfoMap m;
    m.insertPackagae("pkgA", "1.0", true, PKG_VERSION_ANY);
    // The second insert of pkgA differs in version, flag and relation, so a partial overwrite
    // would show in one of the checks below.
    m.insertPackagae("pkgA", "2.0", false, PKG_VERSION_GE);
    m.insertPackagae("pkgB", "3.0", false, PKG_VERSION_LE);
    ASSERT_EQ(2u, m.size());
    const PackageBasicInfo &a = m.at("pkgA");
    EXPECT_EQ("pkgA", a.name);
    EXPECT_EQ("1.0", a.version);
    EXPECT_TRUE(a.hasReportUrl);
    EXPECT_EQ(PKG_VERSION_ANY, a.op);
    EXPECT_EQ("pkgB", m.at("pkgB").name);
    EXPECT_EQ(PKG_VERSION_LE, m.at("pkgB").op);
    // byte-wise order of names
    m.insertPackagae("Zed", "1", false, PKG_VERSION_ANY);
    // 'Z' is 0x5A and 'p' is 0x70, so the name inserted last comes first; an order that ignores
    // case would put it at the end.
    EXPECT_EQ("Zed", m.begin()->first);
}

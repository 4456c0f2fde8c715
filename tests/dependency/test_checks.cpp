// Dependency and conflict checks against installed packages.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dependency_fixtures.h"
#include "support/support.h"
#include "tavopkg/package_manager.h"

using namespace TAVOPackageTool;
using deptest::install;
using deptest::Pkg;
using deptest::State;

namespace {

// Works on its own copy, so temporaries can be passed. Used where the order of the reported names
// is not part of the check.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

DepPkgVector decls(const std::vector<PackageBasicInfo> &items) {
    DepPkgVector v;
    for (const auto &i : items) v.pushDepPkg(i.name, i.version, i.op);
    return v;
}

// The defaults describe a plain declaration: any version is accepted, and "0" only fills the
// version field.
PackageBasicInfo decl(const std::string &name, PKG_VERSION_COMPOP op = PKG_VERSION_ANY,
                      const std::string &version = "0") {
    PackageBasicInfo b;
    b.name = name;
    b.version = version;
    b.op = op;
    return b;
}

TEST(IsStartedTest, RunningStateOfEachKindOfPackage) {
    install({{"live"},
             {"idle", "1.0", "", "", State::Stopped},
             {"marked", "1.0", "", "", State::Enabled},
             {"scriptless", "1.0", "", "", State::NoScript}});
    struct Case {
        const char *name;
        bool started;
    } cases[] = {{"live", true},
                 {"idle", false},
                 {"marked", false},
                 {"scriptless", true},  // cannot be stopped, so it runs
                 {"missing", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager for each name keeps the result code of one query from reaching the next.
        PackageManager pm;
        EXPECT_EQ(pm.isStarted(c.name), c.started);
    }
    PackageManager pm;
    pm.isStarted("scriptless");
    EXPECT_EQ(pm.getResult(), PKG_ERR_NO_SCRIPT);  // the query's code stays
}

TEST(AreDependentPackageStopTest, NotStartableAndRunningDependantsAreActive) {
    // frozen is stopped but still counts because it is not startable, while idle is stopped and
    // startable and is left out. live counts although lib 1.0 does not meet its >=9.0. near
    // depends on libx, which must not be taken for lib.
    install({{"lib"},
             {"frozen", "1.0", "lib", "", State::Stopped, /*startable=*/false},
             {"idle", "1.0", "lib", "", State::Stopped},
             {"live", "1.0", "other:lib>=9.0", "", State::Running},  // version not looked at
             {"near", "1.0", "libx", "", State::Running},
             {"other"}});
    PackageManager pm;
    // The old text must be gone afterwards, which shows that the call replaces names and does not
    // append to it.
    std::string names = "stale";
    EXPECT_FALSE(pm.areDependentPackageStop("lib", nullptr, names));
    EXPECT_EQ(sorted(deptest::splitNames(names)),
              (std::vector<std::string>{"frozen app", "live app"}));
}

TEST(AreDependentPackageStopTest, StoppedDependantsOnly) {
    // The doubled declaration of lib must not make a stopped dependant count as active.
    install({{"lib"}, {"idle", "1.0", "lib:lib", "", State::Stopped}});
    PackageManager pm;
    std::string names = "stale";
    EXPECT_TRUE(pm.areDependentPackageStop("lib", nullptr, names));
    EXPECT_EQ(names, "");
}

TEST(ArePackagesDependedTest, BothFormsListEveryDeclaringPackageWhateverItsState) {
    // a asks for lib>=5.0 while 1.0 is installed, and it is stopped, yet it is listed. b names lib
    // twice but must appear once. c depends only on x and stays out.
    install({{"lib"},
             {"a", "1.0", "lib>=5.0", "", State::Stopped},
             {"b", "1.0", "x:lib:lib", "", State::Running},
             {"c", "1.0", "x"}});
    std::string names = "stale";
    EXPECT_FALSE(PackageManager::arePackagesDepended("lib", nullptr, names));
    EXPECT_EQ(sorted(deptest::splitNames(names)), (std::vector<std::string>{"a app", "b app"}));

    // Unlike the text form, the list form appends: the entry passed in stays first and the two ids
    // follow it.
    std::vector<std::string> ids = {"kept"};
    EXPECT_FALSE(PackageManager::arePackagesDepended("lib", nullptr, ids));
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], "kept");
    EXPECT_EQ(sorted({ids[1], ids[2]}), (std::vector<std::string>{"a", "b"}));

    // Nothing declares c, so the answer turns to true and the names left by the first call are
    // cleared.
    EXPECT_TRUE(PackageManager::arePackagesDepended("c", nullptr, names));
    EXPECT_EQ(names, "");
}

TEST(ArePackagesConflictTest, ConflictsFoundFromBothSides) {
    // The two directions are the new package's own declarations against installed ones, and
    // installed declarations against the new package. qc names selfish, which must not match self.
    install({{"old", "1.2"},
             {"qa", "1.0", "", "self<2.0"},
             {"qb", "1.0", "", "self"},
             {"qc", "1.0", "", "selfish"}});
    struct Case {
        const char *what;
        std::string version;
        DepPkgVector own;
        std::string want;
    };
    // At 1.5 both qa (self<2.0) and qb match, but the first one ends the search; at 2.5 qa is out
    // of range and qb is found. old is installed as 1.2, so >=1.0 conflicts and >1.2 does not, and
    // gone is not installed and adds nothing. In the last case qa is already in names, so the
    // search goes on to qb.
    const Case cases[] = {
        // Only the first installed declarer, in name order, is reported.
        {"declared by two installed packages", "1.5", {}, "qa app"},
        {"outside qa's range", "2.5", {}, "qb app"},
        {"own declaration in range, then one declarer", "2.5",
         decls({decl("old", PKG_VERSION_GE, "1.0"), decl("gone")}), "old app, qb app"},
        {"own declaration out of range", "2.5", decls({decl("old", PKG_VERSION_GT, "1.2")}),
         "qb app"},
        // A package named by its own declaration is not reported twice.
        {"already reported declarer is passed over", "1.5", decls({decl("qa")}), "qa app, qb app"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        PackageBasicInfo self = decl("self", PKG_VERSION_ANY, c.version);
        std::string names = "stale";
        // The call returns true in these cases even with conflicts found, so the outcome has to be
        // read from names.
        EXPECT_TRUE(PackageManager::arePackagesConflict(self, c.own, names, nullptr));
        EXPECT_EQ(names, c.want);
    }
}

TEST(ArePackagesConflictTest, InstalledCopyOfItselfIsNotAConflict) {
    // The installed record declares a conflict with its own name, and version 2.0 of the same
    // package is then checked against it, as in an upgrade.
    install({{"self", "1.0", "", "self"}});
    std::string names;
    EXPECT_TRUE(PackageManager::arePackagesConflict(decl("self", PKG_VERSION_ANY, "2.0"), {}, names,
                                                    nullptr));
    EXPECT_EQ(names, "");
}

TEST(ArePackagesInstallAndStartTest, MissingShapeAndStoppedNames) {
    install({{"base", "1.9"},
             {"idle", "2.0", "", "", State::Stopped},
             {"scriptless", "1.0", "", "", State::NoScript},
             {"live", "3.0"}});
    struct Case {
        const char *what;
        DepPkgVector deps;
        bool ok;
        const char *missing;  // JSON text
        const char *names;
    };
    // A missing package maps to an object of relation and version, or to an empty string when it
    // was declared without a relation. base is installed as 1.9, so >=2.0 reports {">=":"2.0"} and
    // =1.8 fails as well. An installed but stopped package does not go into missing; its display
    // name goes into names.
    const Case cases[] = {
        {"all there and running", decls({decl("live", PKG_VERSION_GE, "3.0"), decl("scriptless")}),
         true, "{}", ""},
        {"version too old", decls({decl("base", PKG_VERSION_GE, "2.0")}), false,
         R"({"base":{">=":"2.0"}})", ""},
        {"not installed, no relation", decls({decl("absent")}), false, R"({"absent":""})", ""},
        {"relations of one package accumulate",
         decls({decl("gone", PKG_VERSION_GE, "1.0"), decl("gone", PKG_VERSION_LE, "2.0"),
                decl("base", PKG_VERSION_EQ, "1.8")}),
         false, R"({"gone":{">=":"1.0","<=":"2.0"},"base":{"=":"1.8"}})", ""},
        {"a later plain declaration replaces the relations",
         decls({decl("gone", PKG_VERSION_LT, "1.0"), decl("gone")}), false, R"({"gone":""})", ""},
        {"stopped goes to names only",
         decls({decl("idle", PKG_VERSION_GE, "1.0"), decl("absent"), decl("live")}), false,
         R"({"absent":""})", "idle app"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        PackageManager pm;
        // Both outputs start with old text, so the first case also shows that missing becomes an
        // empty object and names an empty string when nothing is wrong.
        Json::Value missing = "stale";
        std::string names = "stale";
        EXPECT_EQ(pm.arePackagesInstallAndStart(c.deps, missing, names, nullptr), c.ok);
        Json::Value want;
        // Parsed values are compared instead of text, so spacing and the order of members do not
        // matter.
        ASSERT_TRUE(Json::Reader().parse(c.missing, want));
        EXPECT_EQ(missing, want) << missing.toStyledString();
        EXPECT_EQ(names, c.names);
    }
}

TEST(ArePackagesInstallAndStartTest, EmptyListLeavesOutputsAsPassed) {
    PackageManager pm;
    // With no dependencies to look at, the outputs are not even reset, unlike in the cases above.
    // A caller that reads them must set them first.
    Json::Value missing = "caller's";
    std::string names = "caller's";
    EXPECT_TRUE(pm.arePackagesInstallAndStart({}, missing, names, nullptr));
    EXPECT_EQ(missing, Json::Value("caller's"));
    EXPECT_EQ(names, "caller's");
}

TEST(ArePackagesInstallAndStartTest, StoppedDependencyIsLoggedWithTheScriptStatus) {
    install({{"idle", "2.0", "", "", State::Stopped}});
    PackageManager pm;
    Json::Value missing;
    std::string names;
    EXPECT_FALSE(pm.arePackagesInstallAndStart(decls({decl("idle")}), missing, names, nullptr));
    // The 3 is the exit status that the fixture's script for a stopped package gives to status.
    EXPECT_TRUE(tavotest::SyslogContains("Faild to get idle status, err = 3"));
}

}  // namespace

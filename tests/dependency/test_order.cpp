// Dependency orders over the installed packages.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "dependency_fixtures.h"
#include "support/support.h"
#include "tavopkg/graph.h"
#include "tavopkg/package_manager.h"

using namespace TAVOPackageTool;
using deptest::install;
using deptest::Pkg;
using deptest::State;

namespace {

// Returns v.size() for a missing name, so a comparison of positions could pass with the later name
// absent. The tests check the size of the order before they compare.
size_t pos(const std::vector<std::string> &v, const std::string &x) {
    return std::find(v.begin(), v.end(), x) - v.begin();
}

// The order for name as the matrix graph gives it, over the registry's listing
// order (which the file system decides).
std::vector<std::string> matrixOrderFor(const std::string &name, bool useEnabled) {
    // Works in two stages. The first graph points from dependency to dependant, and a walk from
    // name collects the active packages that rely on it. The second graph holds only those, points
    // from dependant to dependency, and is sorted so that dependants come first.
    PackageManager pm;
    std::vector<PackageInfo> all;
    pm.enumPackageInfo(all, nullptr);
    Graph g(all.size());
    std::map<std::string, uint64_t> index;
    for (const auto &p : all) {
        // The named package takes part whatever its state; the others need the enabled marker or a
        // running status, depending on useEnabled.
        bool active = p.package == name;
        if (!active && useEnabled)
            active = tavotest::Exists("/var/packages/" + p.package + "/enabled");
        if (!active && !useEnabled) {
            PackageManager probe;
            active = probe.isStarted(p.package);
        }
        if (active) index[p.package] = g.addVertex(p.package);
    }
    // Both ends must be active, so an inactive package cuts off what lies behind it. The count()
    // tests also keep operator[] from adding unknown names with index 0.
    for (const auto &p : all)
        for (const auto &d : p.install_dep_packages)
            if (index.count(d.name) && index.count(p.package))
                g.addEdge(index[d.name], index[p.package]);
    // at() throws for a name that is not installed, so this helper can be used only with installed
    // packages.
    g.visit(index.at(name));
    std::vector<PackageInfo> records;
    for (const auto &label : g.getResult()) {
        PackageInfo info;
        if (PackageManager::getInstallPackageInfo(label, info)) records.push_back(info);
    }
    // The vertices follow the order of the walk, not of the listing, and that decides how ties
    // come out in the sort.
    Graph sortg(records.size());
    std::map<std::string, uint64_t> idx2;
    for (const auto &r : records) idx2[r.package] = sortg.addVertex(r.package);
    for (uint64_t i = 0; i < records.size(); ++i)
        for (const auto &d : records[i].install_dep_packages)
            if (idx2.count(d.name)) sortg.addEdge(i, idx2[d.name]);
    EXPECT_TRUE(sortg.topologicalSort());
    return sortg.getResult();
}

TEST(GetDependencyOrderTest, RunningDependantsStopFirstAndTheNamedPackageLast) {
    // B depends on A, C on B, D on A.
    install({{"A"}, {"B", "1.0", "A"}, {"C", "1.0", "B"}, {"D", "1.0", "A"}});
    PackageManager pm;
    std::vector<std::string> order;
    ASSERT_TRUE(pm.getDependencyOrder("A", order, false));
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order.back(), "A");
    EXPECT_LT(pos(order, "C"), pos(order, "B"));
    // D may stand at different places among C and B, depending on the listing order, so the full
    // order is compared with the matrix and not with a fixed list.
    EXPECT_EQ(order, matrixOrderFor("A", false));
}

TEST(GetDependencyOrderTest, OnlyActivePackagesCarryTheWalk) {
    // A <- B <- C and A <- E; B is stopped, E only has the enabled marker.
    install({{"A"},
             {"B", "1.0", "A", "", State::Stopped},
             {"C", "1.0", "B"},
             {"E", "1.0", "A", "", State::Enabled}});
    PackageManager pm;
    std::vector<std::string> order;
    // B is stopped, so C is not reached although it runs, and E has only the marker, which does
    // not count in this mode.
    ASSERT_TRUE(pm.getDependencyOrder("A", order, false));
    EXPECT_EQ(order, std::vector<std::string>{"A"});

    order.clear();
    // With markers E counts as active. B has none, so C stays out even though it has one itself.
    ASSERT_TRUE(pm.getDependencyOrder("A", order, true));
    EXPECT_EQ(order, (std::vector<std::string>{"E", "A"}));
    EXPECT_EQ(order, matrixOrderFor("A", true));
}

TEST(GetDependencyOrderTest, NamesThatCannotBeOrdered) {
    install(Pkg("A"));
    PackageManager pm;
    std::vector<std::string> order = {"untouched"};
    // A null name fails, while an unknown name succeeds with nothing to order. Neither changes the
    // list passed in.
    EXPECT_FALSE(pm.getDependencyOrder(nullptr, order, false));
    EXPECT_TRUE(pm.getDependencyOrder("missing", order, false));
    EXPECT_EQ(order, std::vector<std::string>{"untouched"});
    order.clear();
    EXPECT_TRUE(pm.getDependencyOrder("A", order, false));
    EXPECT_EQ(order, std::vector<std::string>{"A"});
}

TEST(GetDependencyOrderTest, RunningCycleFailsWithJustTheName) {
    // The walk from A reaches B and comes back, so the sort of the two fails and the order holds
    // only the name that was asked for.
    install({{"A", "1.0", "B"}, {"B", "1.0", "A"}});
    PackageManager pm;
    std::vector<std::string> order;
    EXPECT_FALSE(pm.getDependencyOrder("A", order, false));
    EXPECT_EQ(order, std::vector<std::string>{"A"});
}

TEST(GetDependencyOrderTest, AllInstalledPackagesInStopOrder) {
    // The form without a name also covers the stopped D. outside is not installed, so it does not
    // restrict C.
    install({{"A", "1.0", "B"},
             {"B"},
             {"C", "1.0", "B:outside"},
             {"D", "1.0", "", "", State::Stopped}});
    PackageManager pm;
    std::vector<std::string> order;
    ASSERT_TRUE(pm.getDependencyOrder(order));
    ASSERT_EQ(order.size(), 4u);
    EXPECT_LT(pos(order, "A"), pos(order, "B"));
    EXPECT_LT(pos(order, "C"), pos(order, "B"));

    std::vector<PackageInfo> all;
    // A, C and D are not tied to each other, so their places depend on the listing. Sorting the
    // same listing directly gives the exact order to compare with.
    pm.enumPackageInfo(all, nullptr);
    std::vector<std::string> again;
    ASSERT_TRUE(pm.topologicalSortPkgs(&all, again));
    EXPECT_EQ(order, again);
}

TEST(HasCycleTest, NewPackageClosingACycleWithInstalledOnes) {
    // A already depends on B, so a B that depends on A closes the cycle. In that case the log
    // names B twice, once for the installed record and once for the new one; which installed
    // package comes first depends on the listing.
    install({{"A", "1.0", "B"}, {"B"}});
    struct Case {
        const char *what;
        std::string name;
        std::vector<std::string> deps;
        bool cycle;
    } cases[] = {
        {"reinstall of B depending on A", "B", {"A"}, true},
        {"new package on top", "C", {"A", "B"}, false},
        {"reinstall of A without dependencies", "A", {}, false},
        {"depends on itself", "S", {"S"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        PackageInfo p;
        p.package = c.name;
        p.version = "2.0";
        for (const auto &d : c.deps) p.install_dep_packages.pushDepPkg(d, "0", PKG_VERSION_ANY);
        PackageManager pm;
        EXPECT_EQ(pm.hasCycle(p), c.cycle);
    }
    // Every listed package is named, the new one last.
    EXPECT_TRUE(tavotest::SyslogContains("Cycle in A, B, B") ||
                tavotest::SyslogContains("Cycle in B, A, B"));
}

TEST(GetDepPkgListStopTest, ListsStartableRunningDependantsOnly) {
    // Only app is both running and startable. svc runs but is not startable, so it is left out
    // here, although areDependentPackageStop counts such packages. lib is the package asked about
    // and is not listed either.
    install({{"lib"},
             {"app", "1.0", "lib"},
             {"svc", "1.0", "lib", "", State::Running, /*startable=*/false},
             {"idle", "1.0", "lib", "", State::Stopped}});
    PackageManager pm;
    Json::Value list = "stale";
    EXPECT_FALSE(pm.getDepPkgListStop("lib", nullptr, list));
    Json::Value want(Json::arrayValue);
    Json::Value item;
    // "app app" is the default display name that the fixture gives to a package called app.
    item["name"] = "app app";
    item["id"] = "app";
    want.append(item);
    EXPECT_EQ(list, want);

    // Nothing depends on app, so the answer is true and the earlier entry is replaced by an empty
    // array, not by null.
    EXPECT_TRUE(pm.getDepPkgListStop("app", nullptr, list));
    EXPECT_EQ(list, Json::Value(Json::arrayValue));
}

TEST(GetDepPkgListStopTest, CycleLeavesTheListUntouched) {
    install({{"A", "1.0", "B"}, {"B", "1.0", "A"}});
    PackageManager pm;
    // With a cycle the call also returns true, but the list is not turned into an array. A caller
    // has to give it a usable value beforehand.
    Json::Value list = "untouched";
    EXPECT_TRUE(pm.getDepPkgListStop("A", nullptr, list));
    EXPECT_EQ(list, Json::Value("untouched"));
}

}  // namespace

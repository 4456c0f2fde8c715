// Install order of a catalogue package and everything it depends on there.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "server/server_fixtures.h"
#include "support/support.h"
#include "tavopkg/graph.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"

using namespace TAVOPackageTool;
using namespace srvtest;

namespace {

const char kList[] = "/api/getPackageList.php";

Json::Value WithDeps(const std::string &name, const std::string &deps) {
    Json::Value e = Entry(name, "1.0");
    // An empty list leaves the key out altogether. Several names are joined by colons, as in A:B.
    if (!deps.empty()) e["deppkgs"] = deps;
    return e;
}

std::vector<std::string> Names(const std::vector<PackageInfo> &v) {
    std::vector<std::string> out;
    for (const PackageInfo &p : v) out.push_back(p.package);
    return out;
}

class ServerOrder : public ::testing::Test {
  protected:
    // The server is a member, so it is already running when its address is registered, and each
    // test gets a fresh one with no routes.
    void SetUp() override { UseMakerServer(maker.Url()); }
    void Serve(const std::vector<Json::Value> &entries) {
        Json::Value c;
        // Set to an array first, so that a catalogue without entries is sent as an empty list and
        // not as null.
        c["packages"] = Json::Value(Json::arrayValue);
        for (const Json::Value &e : entries) c["packages"].append(e);
        maker.Json200(kList, c);
    }
    TestServer maker;
};

// The catalogue order as the adjacency-matrix Graph gives it: the ancestry
// by its depth-first walk, then its sort by repeated removal of a vertex
// without successors.
bool MatrixAncestryOrder(const char *name, std::vector<PackageInfo> &pkgs,
                         std::vector<std::string> &order) {
    // Returns before order is touched, so names the caller already had there survive an empty
    // catalogue.
    if (pkgs.empty()) return true;
    Graph graph(pkgs.size());
    std::map<std::string, uint64_t> vertexOf;
    std::map<std::string, PackageInfo> recordOf;
    std::map<std::string, size_t> lastIndexOf;
    for (size_t i = 0; i < pkgs.size(); ++i) {
        // When a name is listed twice, the later record overwrites the earlier in all three maps,
        // so its vertex, record and index belong together.
        vertexOf[pkgs[i].package] = graph.addVertex(pkgs[i].package);
        recordOf[pkgs[i].package] = pkgs[i];
        lastIndexOf[pkgs[i].package] = i;
    }
    order.clear();
    for (size_t i = 0; i < pkgs.size(); ++i) {
        // Only the last record of a name adds edges. With b at positions 1 and 2, position 1 is
        // skipped and its dependencies count for nothing.
        if (lastIndexOf[pkgs[i].package] != i) continue;
        for (const PackageBasicInfo &dep : pkgs[i].install_dep_packages) {
            auto it = vertexOf.find(dep.name);
            if (it == vertexOf.end()) {
                // Dependencies the catalogue does not list are collected in order for now. They
                // remain there only if name is unknown or the sort fails; a successful sort
                // replaces them.
                order.push_back(dep.name);
                continue;
            }
            graph.addEdge(vertexOf[pkgs[i].package], it->second);
        }
    }
    auto self = vertexOf.find(name);
    // An unknown name counts as success: pkgs is left as it was and order holds just the missing
    // dependencies.
    if (self == vertexOf.end()) return true;
    graph.visit(self->second);
    std::vector<PackageInfo> ancestry;
    for (const std::string &n : graph.getResult()) ancestry.push_back(recordOf[n]);
    // Taken before pkgs is rebuilt, because order may by then hold missing names and differ in
    // length from the ancestry.
    const size_t placed = ancestry.size();

    Graph sortGraph(ancestry.size());
    std::map<std::string, uint64_t> index;
    for (const PackageInfo &p : ancestry) index[p.package] = sortGraph.addVertex(p.package);
    // The loop index serves as the vertex number, which relies on the vertices having been added
    // in this same order, counting from 0.
    for (uint64_t i = 0; i < ancestry.size(); ++i)
        for (const PackageBasicInfo &dep : ancestry[i].install_dep_packages) {
            auto it = index.find(dep.name);
            if (it != index.end()) sortGraph.addEdge(i, it->second);
        }
    const bool sorted = sortGraph.topologicalSort();
    if (sorted) order = sortGraph.getResult();
    // After a cycle with no missing names order would be empty, so it falls back to the name asked
    // for.
    if (order.empty()) order.push_back(name);
    pkgs.clear();
    // For P and R depending on each other, placed is 2 but order is just P, so one record comes
    // back. If order holds a missing name instead, that place gets an empty PackageInfo. The
    // comparison needs these odd results reproduced exactly.
    for (size_t i = 0; i < order.size() && i < placed; ++i) {
        auto it = recordOf.find(order[i]);
        pkgs.push_back(it != recordOf.end() ? it->second : PackageInfo());
    }
    return sorted;
}

// A random catalogue: names drawn from a small pool (so some are listed
// twice), dependencies mostly on later pool names (acyclic), now and then on
// any name (cycles) or on a name the catalogue does not list.
std::vector<PackageInfo> RandomCatalogue(std::mt19937 &rng, int pool) {
    std::vector<PackageInfo> pkgs;
    // Up to a quarter more records than names: a pool of 20 gives at most 25, and anything above
    // 20 must repeat a name.
    const int n = std::uniform_int_distribution<int>(0, pool + pool / 4)(rng);
    const bool cyclic = std::uniform_int_distribution<int>(0, 2)(rng) == 0;
    for (int i = 0; i < n; ++i) {
        const int at = std::uniform_int_distribution<int>(0, pool - 1)(rng);
        PackageInfo p;
        p.package = "p" + std::to_string(at);
        // The position serves as the version, so two records of one name can be told apart when
        // the results are compared.
        p.version = std::to_string(i);
        const int deps = std::uniform_int_distribution<int>(0, 4)(rng);
        for (int d = 0; d < deps; ++d) {
            PackageBasicInfo dep;
            // One draw in ten names a missing package. Another one in ten may point anywhere,
            // itself included, but only in the third of catalogues that allow cycles.
            const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
            if (kind == 0) {
                dep.name = "missing" + std::to_string(d);
            } else if (cyclic && kind == 1) {
                dep.name =
                    "p" + std::to_string(std::uniform_int_distribution<int>(0, pool - 1)(rng));
            } else if (at + 1 < pool) {
                // A dependency on a later name can never close a loop. The guard above keeps the
                // range valid, since the lower bound may not exceed the upper.
                dep.name =
                    "p" + std::to_string(std::uniform_int_distribution<int>(at + 1, pool - 1)(rng));
            } else {
                // The last name of the pool has no later one to depend on, so this dependency is
                // dropped and the record ends up with fewer than drawn.
                continue;
            }
            p.install_dep_packages.push_back(dep);
        }
        pkgs.push_back(p);
    }
    return pkgs;
}

}  // namespace

// The catalogue order is the installed packages' near-linear order; on every
// random catalogue it must answer exactly what the matrix answered: the
// answer, the names (missing dependencies included) and the records.
TEST(CatalogueOrder, MatchesTheMatrixOnRandomCatalogues) {
    // The fixed seed makes a failing round come back on the next run, and the trace names the
    // round.
    std::mt19937 rng(20261224);
    int sorted = 0, cycles = 0, absent = 0;
    for (int round = 0; round < 2000; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int pool = std::uniform_int_distribution<int>(1, 30)(rng);
        const std::vector<PackageInfo> catalogue = RandomCatalogue(rng, pool);
        // The upper bound is one past the last pool name, so some rounds ask for a package that
        // cannot be listed.
        const std::string name =
            "p" + std::to_string(std::uniform_int_distribution<int>(0, pool)(rng));

        // Both functions rewrite their arguments, so each works on its own copy. The order lists
        // start with a marker, to show whether both leave it or both clear it.
        std::vector<PackageInfo> want = catalogue, got = catalogue;
        std::vector<std::string> wantOrder{"before"}, gotOrder{"before"};
        const bool wantOk = MatrixAncestryOrder(name.c_str(), want, wantOrder);
        PackageManager pm;
        ASSERT_EQ(pm.getAncestryDependencyOrder(name.c_str(), got, gotOrder), wantOk);
        ASSERT_EQ(gotOrder, wantOrder);
        ASSERT_EQ(Names(got), Names(want));
        // Equal names are not enough when a name is listed twice; the version shows that both
        // picked the same record.
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].version, want[i].version) << i;
        // Records that come back unchanged count as an absent name. An empty catalogue lands here
        // too, so the counter is only a rough measure of coverage.
        if (want.size() == catalogue.size() && Names(want) == Names(catalogue))
            ++absent;
        else
            (wantOk ? sorted : cycles)++;
    }
    // The cases the table must cover all occurred.
    EXPECT_GT(sorted, 100);
    EXPECT_GT(cycles, 10);
    EXPECT_GT(absent, 20);
}

TEST_F(ServerOrder, AncestryInStopOrderWithoutUnofferedDependencies) {
    // The last entry is an object with no name at all, which must not spoil the answers for the
    // others. Q is wanted by Z but not offered, so Z is returned alone and the gap is only logged.
    Serve({WithDeps("B", ""), WithDeps("A", "B"), WithDeps("X", "A:B"), WithDeps("Z", "Q"),
           Json::Value(Json::objectValue)});
    struct Case {
        const char *name;
        std::vector<std::string> order;
    } cases[] = {{"X", {"X", "A", "B"}}, {"B", {"B"}}, {"Z", {"Z"}}};
    for (const Case &c : cases) {
        PackageManager pm;
        std::vector<PackageInfo> out;
        ASSERT_TRUE(pm.getAncestryDepOrderByServer(c.name, "enu", out)) << c.name;
        EXPECT_EQ(c.order, Names(out)) << c.name;
    }
    EXPECT_TRUE(tavotest::SyslogContains("Failed to find the dependecence between Z and Q"));
}

TEST_F(ServerOrder, FailuresLeaveTheOutputAlone) {
    Serve({WithDeps("P", "R"), WithDeps("R", "P"), WithDeps("lone", "")});
    struct Case {
        const char *name;
        const char *lang;
        PKG_ERRCODE result;
    } cases[] = {{"P", "enu", PKG_ERR_FAILED},
                 {"unknown", "enu", PKG_ERR_NOT_INSTALLED},
                 {nullptr, "enu", PKG_ERR_FAILED},
                 {"lone", nullptr, PKG_ERR_FAILED}};
    for (const Case &c : cases) {
        PackageManager pm;
        std::vector<PackageInfo> out(1);
        out[0].package = "kept";
        EXPECT_FALSE(pm.getAncestryDepOrderByServer(c.name, c.lang, out));
        EXPECT_EQ(c.result, pm.getResult()) << (c.name ? c.name : "null");
        EXPECT_EQ((std::vector<std::string>{"kept"}), Names(out));
    }

    // Another server's catalogue is not this one's: the server must answer.
    UseMakerServer("http://127.0.0.1:1");
    PackageManager pm;
    std::vector<PackageInfo> out;
    EXPECT_FALSE(pm.getAncestryDepOrderByServer("lone", "enu", out));
    EXPECT_EQ(PKG_ERR_SERVER, pm.getResult());
}

TEST(AncestryOrder, EmptyOrUnknownInputChangesNothing) {
    PackageManager pm;
    std::vector<PackageInfo> pkgs;
    std::vector<std::string> order = {"untouched"};
    EXPECT_TRUE(pm.getAncestryDependencyOrder("X", pkgs, order));
    EXPECT_EQ((std::vector<std::string>{"untouched"}), order);

    PackageInfo a, b;
    a.package = "a";
    a.install_dep_packages.pushDepPkg("gone", "", PKG_VERSION_ANY);
    b.package = "b";
    b.install_dep_packages.pushDepPkg("a", "", PKG_VERSION_ANY);
    pkgs = {a, b};
    EXPECT_TRUE(pm.getAncestryDependencyOrder("X", pkgs, order));
    // Even for an unknown package the old content is replaced by the names nobody offers, here
    // gone, while the package list stays as given.
    EXPECT_EQ((std::vector<std::string>{"gone"}), order);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), Names(pkgs));

    // A name given twice: the later record's dependencies count.
    PackageInfo b2;
    b2.package = "b";
    // The first b needs a and the second needs nothing. Were the first one used, the order would
    // be b and then a.
    pkgs = {a, b, b2};
    EXPECT_TRUE(pm.getAncestryDependencyOrder("b", pkgs, order));
    EXPECT_EQ((std::vector<std::string>{"b"}), order);
}

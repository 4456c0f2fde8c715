// The matrix graph, and the linear-time orders that must agree with it.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "dependency/order_fast.h"
#include "support/support.h"
#include "tavopkg/graph.h"
#include "tavopkg/package_manager.h"

using namespace TAVOPackageTool;

namespace {

// The all-ones value that noSuccessors() returns when it finds no vertex without outgoing edges,
// either because the graph is empty or because each vertex left has one.
const uint64_t kNone = ~static_cast<uint64_t>(0);

using Edges = std::vector<std::pair<uint64_t, uint64_t>>;

// Edges name vertices by their position in labels, so the vertices are added first and in that
// order. The graph is created with exactly as many places as there are labels.
std::unique_ptr<Graph> makeGraph(const std::vector<std::string> &labels, const Edges &edges) {
    std::unique_ptr<Graph> g(new Graph(labels.size()));
    for (const auto &l : labels) g->addVertex(l);
    for (const auto &e : edges) g->addEdge(e.first, e.second);
    return g;
}

TEST(GraphTest, SortPlacesDependencyLastAndEarlierVertexFurtherBack) {
    // A and C point to B.
    auto g = makeGraph({"A", "B", "C"}, {{0, 1}, {2, 1}});
    // The result is filled from the back. B is the only vertex without successors and takes the
    // last place; once it is gone A and C are both free, and A, the earlier one, takes the next
    // place from the end.
    ASSERT_TRUE(g->topologicalSort());
    EXPECT_EQ(g->getResult(), (std::vector<std::string>{"C", "A", "B"}));
}

TEST(GraphTest, EmptyGraphSortsToNothing) {
    Graph g(0);
    EXPECT_EQ(g.noSuccessors(), kNone);
    EXPECT_TRUE(g.topologicalSort());
    EXPECT_TRUE(g.getResult().empty());
}

TEST(GraphTest, CycleStopsSortWithUnplacedPositionsEmpty) {
    // X is free; A and B point at each other.
    auto g = makeGraph({"A", "X", "B"}, {{0, 2}, {2, 0}});
    // X has no successors and takes the last place. A and B then each keep an outgoing edge, so
    // the sort stops with the first two places still empty strings.
    EXPECT_FALSE(g->topologicalSort());
    EXPECT_EQ(g->getResult(), (std::vector<std::string>{"", "", "X"}));
}

TEST(GraphTest, SelfEdgeIsACycle) {
    auto g = makeGraph({"A"}, {{0, 0}});
    // The edge makes the vertex its own successor, so it never becomes free.
    EXPECT_EQ(g->noSuccessors(), kNone);
    EXPECT_FALSE(g->topologicalSort());
}

TEST(GraphTest, DeleteVertexMovesLaterVerticesDownWithTheirEdges) {
    // 1 -> 3, 2 -> 0, 3 -> 2; only 0 is without successors.
    auto g = makeGraph({"v0", "v1", "v2", "v3"}, {{1, 3}, {2, 0}, {3, 2}});
    EXPECT_EQ(g->noSuccessors(), 0u);
    g->deleteVertex(0);
    // Now v1=0, v2=1, v3=2 with 0 -> 2 and 2 -> 1: v2 lost its only edge.
    EXPECT_EQ(g->noSuccessors(), 1u);
    g->deleteVertex(1);
    // v1=0, v3=1, 0 -> 1.
    EXPECT_EQ(g->noSuccessors(), 1u);
    g->deleteVertex(1);  // the last vertex: nothing moves
    EXPECT_EQ(g->noSuccessors(), 0u);
    g->deleteVertex(0);
    EXPECT_EQ(g->noSuccessors(), kNone);
}

TEST(GraphTest, VisitListsEachVertexAfterEverythingItReaches) {
    // Dependency to dependant: A -> B, B -> C, A -> D.
    auto g = makeGraph({"A", "B", "C", "D"}, {{0, 1}, {1, 2}, {0, 3}});
    // A vertex is listed once its successors are done: C, then B, then D, and the start A last.
    // Successors are taken in vertex order, which puts B's branch before D.
    g->visit(0);
    EXPECT_EQ(g->getResult(), (std::vector<std::string>{"C", "B", "D", "A"}));
    // Marks stay: a second walk from a reached vertex adds nothing.
    g->visit(1);
    // The result covers only the latest walk, while the visited marks carry over from the one
    // before.
    EXPECT_TRUE(g->getResult().empty());
}

// Random graphs of a few shapes: acyclic along a random permutation, free
// (cycles likely), and acyclic with a few back edges; duplicates and self
// edges appear in the free shape.
struct RandomGraph {
    std::vector<std::string> labels;
    Edges edges;
};

RandomGraph randomGraph(std::mt19937 &rng) {
    RandomGraph r;
    // Zero is in the range, so empty graphs are compared too.
    const uint64_t n = std::uniform_int_distribution<uint64_t>(0, 24)(rng);
    for (uint64_t i = 0; i < n; ++i) {
        // Few distinct labels, so equal labels occur.
        r.labels.push_back("p" + std::to_string(std::uniform_int_distribution<int>(0, 15)(rng)));
    }
    // With n at 0 the unsigned n - 1 below would wrap round to the largest value.
    if (n == 0) return r;
    std::vector<uint64_t> rank(n);
    for (uint64_t i = 0; i < n; ++i) rank[i] = i;
    std::shuffle(rank.begin(), rank.end(), rng);
    // Shape 0 is acyclic, 1 is free, and 2 is acyclic until one more edge is added at the end.
    const int shape = std::uniform_int_distribution<int>(0, 2)(rng);
    const uint64_t m = std::uniform_int_distribution<uint64_t>(0, 3 * n)(rng);
    std::uniform_int_distribution<uint64_t> pick(0, n - 1);
    for (uint64_t k = 0; k < m; ++k) {
        uint64_t a = pick(rng), b = pick(rng);
        if (shape != 1) {
            // Dropped pairs are not drawn again, so the acyclic shapes can end up with fewer than
            // m edges.
            if (a == b) continue;
            // Each edge is turned to run from the higher rank to the lower. For ranks 2 and 5 it
            // leads from 5 to 2; as the rank falls along each edge, no path can return to its
            // start.
            if (rank[a] < rank[b]) std::swap(a, b);
        }
        r.edges.emplace_back(a, b);
    }
    // This edge ignores the ranks, so it may close a cycle, point at its own vertex or do no harm.
    // Callers must take the outcome from the matrix sort, not from the shape.
    if (shape == 2 && n > 1) r.edges.emplace_back(pick(rng), pick(rng));
    return r;
}

TEST(OrderEquivalenceTest, SortAndWalkMatchTheMatrixOnRandomGraphs) {
    // The fixed seed repeats the same graphs from run to run with one standard library.
    std::mt19937 rng(20240611);
    int cycles = 0, sorted = 0;
    for (int round = 0; round < 3000; ++round) {
        const RandomGraph r = randomGraph(rng);
        SCOPED_TRACE("round " + std::to_string(round));

        auto matrix = makeGraph(r.labels, r.edges);
        const bool want = matrix->topologicalSort();
        Order::Digraph g{r.labels, r.edges};
        std::vector<std::string> got;
        ASSERT_EQ(Order::topologicalSort(g, got), want);
        // Compared after failed sorts as well, so the empty places left by a cycle must also
        // agree.
        ASSERT_EQ(got, matrix->getResult());
        (want ? sorted : cycles)++;

        if (!r.labels.empty()) {
            const uint64_t start = rng() % r.labels.size();
            // Built anew so that the walk does not start from the state the sort left behind.
            auto walk = makeGraph(r.labels, r.edges);
            walk->visit(start);
            std::vector<std::string> fast;
            Order::visit(g, start, fast);
            ASSERT_EQ(fast, walk->getResult());
        }
    }
    // Both outcomes must have been exercised for the comparison to mean anything.
    EXPECT_GT(cycles, 100);
    EXPECT_GT(sorted, 100);
}

TEST(OrderEquivalenceTest, LongChainWalksWithoutDeepRecursion) {
    // Each vertex leads to the next, so a recursive walk would nest 200000 calls deep. The matrix
    // is left out here, as it would need n * n entries, 40 billion. The deepest vertex finishes
    // first, which puts p199999 at the front and the start p0 at the back.
    const uint64_t n = 200000;
    Order::Digraph g;
    for (uint64_t i = 0; i < n; ++i) {
        g.labels.push_back("p" + std::to_string(i));
        if (i > 0) g.edges.emplace_back(i - 1, i);
    }
    std::vector<std::string> out;
    Order::visit(g, 0, out);
    ASSERT_EQ(out.size(), n);
    EXPECT_EQ(out.front(), "p199999");
    EXPECT_EQ(out.back(), "p0");
}

// --- the manager's sort over package lists -----------------------------------

PackageInfo pkg(const std::string &name, const std::vector<std::string> &deps = {}) {
    PackageInfo p;
    p.package = name;
    p.version = "1.0";
    for (const auto &d : deps) p.install_dep_packages.pushDepPkg(d, "0", PKG_VERSION_ANY);
    return p;
}

// The order as the matrix graph yields it, built the way the manager builds it.
bool matrixOrder(const std::vector<PackageInfo> &pkgs, std::vector<std::string> &out) {
    Graph g(pkgs.size());
    std::map<std::string, uint64_t> index;
    // For a repeated name the map keeps the last index. With p1 at 0 and 4, edges to p1 go to 4,
    // while both entries keep their own outgoing edges.
    for (const auto &p : pkgs) index[p.package] = g.addVertex(p.package);
    for (uint64_t i = 0; i < pkgs.size(); ++i)
        for (const auto &d : pkgs[i].install_dep_packages) {
            // A dependency outside the list has no vertex and puts no limit on the order.
            auto it = index.find(d.name);
            if (it != index.end()) g.addEdge(i, it->second);
        }
    const bool ok = g.topologicalSort();
    out = g.getResult();
    return ok;
}

TEST(TopologicalSortPkgsTest, OrdersListsAsDocumented) {
    struct Case {
        const char *what;
        std::vector<PackageInfo> pkgs;
        std::vector<std::string> want;
    };
    // Dependants come before what they depend on. Ties follow from filling the back first with the
    // earliest free package, so A, B, C without dependencies come out as C, B, A. In the chain
    // only A is free at first, then C, then B.
    const std::vector<Case> cases = {
        {"empty list", {}, {}},
        {"A and C depend on B", {pkg("A", {"B"}), pkg("B"), pkg("C", {"B"})}, {"C", "A", "B"}},
        {"no dependencies: reverse list order", {pkg("A"), pkg("B"), pkg("C")}, {"C", "B", "A"}},
        {"declaration outside the list ignored",
         {pkg("A", {"Z"}), pkg("B", {"A", "Y"})},
         {"B", "A"}},
        {"chain", {pkg("A"), pkg("B", {"C"}), pkg("C", {"A"})}, {"B", "C", "A"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        PackageManager pm;
        std::vector<PackageInfo> pkgs = c.pkgs;
        // Longer than any expected order, so entries left over from the old content would show.
        std::vector<std::string> order = {"stale", "entries", "replaced", "here", "x", "y"};
        ASSERT_TRUE(pm.topologicalSortPkgs(&pkgs, order));
        EXPECT_EQ(order, c.want);
    }
}

TEST(TopologicalSortPkgsTest, CycleLogsEveryListedPackageAndLeavesOrderUntouched) {
    PackageManager pm;
    // free and last are not on the cycle, but the message is expected to name them too, in list
    // order.
    std::vector<PackageInfo> pkgs = {pkg("free"), pkg("A", {"B"}), pkg("B", {"A"}), pkg("last")};
    std::vector<std::string> order = {"untouched"};
    EXPECT_FALSE(pm.topologicalSortPkgs(&pkgs, order));
    EXPECT_EQ(order, std::vector<std::string>{"untouched"});
    EXPECT_TRUE(tavotest::SyslogContains("Cycle in free, A, B, last"));
    bool prefixed = false;
    for (const auto &m : tavotest::SyslogMessages())
        if (m.find("Cycle in free, A, B, last") != std::string::npos)
            prefixed = m.rfind("pkgdependence:", 0) == 0;
    EXPECT_TRUE(prefixed);
}

TEST(TopologicalSortPkgsTest, MatchesTheMatrixOnRandomPackageLists) {
    std::mt19937 rng(77);
    int cycles = 0, sorted = 0;
    for (int round = 0; round < 1500; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Up to 16 packages share the names p0 to p11, so duplicates are common. Dependencies are
        // drawn from p0 to p15, so p12 to p15 are never in the list.
        const int n = std::uniform_int_distribution<int>(0, 16)(rng);
        std::vector<PackageInfo> pkgs;
        for (int i = 0; i < n; ++i) {
            // Names repeat; declarations name packages both in and outside the list.
            PackageInfo p = pkg("p" + std::to_string(rng() % 12));
            const int deps = std::uniform_int_distribution<int>(0, 3)(rng);
            for (int k = 0; k < deps; ++k)
                p.install_dep_packages.pushDepPkg("p" + std::to_string(rng() % 16), "1",
                                                  PKG_VERSION_GE);
            pkgs.push_back(p);
        }
        std::vector<std::string> want;
        const bool ok = matrixOrder(pkgs, want);
        PackageManager pm;
        std::vector<std::string> order = {"sentinel"};
        ASSERT_EQ(pm.topologicalSortPkgs(&pkgs, order), ok);
        if (ok) {
            ASSERT_EQ(order, want);
            ++sorted;
        } else {
            // On a cycle only the return value must agree with the matrix; its partial order is
            // not handed to the caller.
            ASSERT_EQ(order, std::vector<std::string>{"sentinel"});
            ++cycles;
        }
    }
    // Guards against a generator change that would leave one of the two outcomes almost untested.
    EXPECT_GT(cycles, 50);
    EXPECT_GT(sorted, 50);
}

}  // namespace

// Install order of a catalogue package and everything it depends on there.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/server_fixture.h"
#include "support/support.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"

using namespace TAVOPackageTool;
using namespace srvtest;

namespace {

// Serves a small catalogue from a local test server and checks the order in which PackageManager
// lists a package and its dependencies. Serve publishes the entries built by WithDeps,
// getAncestryDepOrderByServer fetches them by name and language, and Names reduces the result to
// package names for comparison. The fixture points the tool at the server before each test, so
// Serve has to come before the first query. The last test needs no server and passes its records
// in directly.
const char kList[] = "/api/getPackageList.php";

Json::Value WithDeps(const std::string &name, const std::string &deps) {
    Json::Value e = Entry(name, "1.0");
    // Several dependencies are joined by colons, as in "A:B". Without any, the member is left out
    // altogether instead of being sent as an empty string.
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
    void SetUp() override { UseMakerServer(maker.Url()); }
    void Serve(const std::vector<Json::Value> &entries) {
        Json::Value c;
        // Set to an array explicitly, so that an empty list would be sent as [] and not as null.
        c["packages"] = Json::Value(Json::arrayValue);
        for (const Json::Value &e : entries) c["packages"].append(e);
        maker.Json200(kList, c);
    }
    TestServer maker;
};

}  // namespace

TEST_F(ServerOrder, AncestryInStopOrderWithoutUnofferedDependencies) {
    // Q is named by Z but not offered, and the last entry has no name at all; neither may disturb
    // the other packages.
    Serve({WithDeps("B", ""), WithDeps("A", "B"), WithDeps("X", "A:B"), WithDeps("Z", "Q"),
           Json::Value(Json::objectValue)});
    struct Case {
        const char *name;
        std::vector<std::string> order;
    } cases[] = {{"X", {"X", "A", "B"}}, {"B", {"B"}}, {"Z", {"Z"}}};
    // X needs A and B, and A needs B, so each package stands before what it depends on: X, A, B. B
    // is reached along two paths but is listed once.
    for (const Case &c : cases) {
        PackageManager pm;
        std::vector<PackageInfo> out;
        ASSERT_TRUE(pm.getAncestryDepOrderByServer(c.name, "enu", out)) << c.name;
        EXPECT_EQ(c.order, Names(out)) << c.name;
    }
    EXPECT_TRUE(tavotest::SyslogContains("Failed to find the dependecence between Z and Q"));
}

TEST_F(ServerOrder, FailuresLeaveTheOutputAlone) {
    // P and R depend on each other, so no valid order exists for them.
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
        // The list starts with one entry, which would reveal clearing as well as appending on
        // failure.
        std::vector<PackageInfo> out(1);
        out[0].package = "kept";
        EXPECT_FALSE(pm.getAncestryDepOrderByServer(c.name, c.lang, out));
        EXPECT_EQ(c.result, pm.getResult()) << (c.name ? c.name : "null");
        EXPECT_EQ((std::vector<std::string>{"kept"}), Names(out));
    }

    // Without a fresh copy of the catalogue the server must answer.
    std::string cache;
    ASSERT_TRUE(PMSGetListTmpDir(cache));
    // The catalogue fetched by the cases above is stored under the language name; if it stayed,
    // the lookup of "lone" could succeed without a server.
    tavotest::RemoveAll(cache + "tavoserver.enu");
    UseMakerServer("http://127.0.0.1:1");
    PackageManager pm;
    std::vector<PackageInfo> out;
    EXPECT_FALSE(pm.getAncestryDepOrderByServer("lone", "enu", out));
    // An unreachable server has its own code, distinct from the one for a package that the
    // catalogue does not list.
    EXPECT_EQ(PKG_ERR_SERVER, pm.getResult());
}

TEST(AncestryOrder, EmptyOrUnknownInputChangesNothing) {
    PackageManager pm;
    std::vector<PackageInfo> pkgs;
    std::vector<std::string> order = {"untouched"};
    // Without records the call succeeds and leaves the order as it was.
    EXPECT_TRUE(pm.getAncestryDependencyOrder("X", pkgs, order));
    EXPECT_EQ((std::vector<std::string>{"untouched"}), order);

    PackageInfo a, b;
    a.package = "a";
    a.install_dep_packages.pushDepPkg("gone", "", PKG_VERSION_ANY);
    b.package = "b";
    b.install_dep_packages.pushDepPkg("a", "", PKG_VERSION_ANY);
    pkgs = {a, b};
    // X has no record, yet the call succeeds. This time the old content of the order is replaced,
    // and the one entry is "gone", a dependency that has no record of its own.
    EXPECT_TRUE(pm.getAncestryDependencyOrder("X", pkgs, order));
    EXPECT_EQ((std::vector<std::string>{"gone"}), order);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), Names(pkgs));

    // A name given twice: the later record's dependencies count.
    PackageInfo b2;
    b2.package = "b";
    pkgs = {a, b, b2};
    // The first record of b would lead on to a and from there to "gone"; the later one has no
    // dependencies, which leaves b alone.
    EXPECT_TRUE(pm.getAncestryDependencyOrder("b", pkgs, order));
    EXPECT_EQ((std::vector<std::string>{"b"}), order);
}

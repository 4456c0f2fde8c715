// start-all and stop-all (the boot and shutdown runs) and settings.

#include "tools/tools_fixtures.h"

namespace {

using tooltest::ParseJson;
using tooltest::Tool;

// A package whose control script notes its starts and stops in /tmp/bulk.log.
void Package(const std::string &name, bool enabled, const std::string &deps = "") {
    tavotest::PackageDir p;
    p.name = name;
    p.info = {{"description", "d"}, {"maintainer", "m"}};
    // The key is left out altogether for a package without dependencies, rather than written with
    // an empty value.
    if (!deps.empty()) p.info.push_back({"install_dep_packages", deps});
    // A marker file stands for the running service: for "base", start creates /tmp/base.on, stop
    // removes it, and status exits 3 while it is absent. Start and stop append to one shared log,
    // so its lines give the order of calls across packages.
    p.scripts["start-stop-status"] =
        "case \"$1\" in\n"
        "start) echo start-" +
        name + " >> /tmp/bulk.log; touch /tmp/" + name +
        ".on ;;\n"
        "stop) echo stop-" +
        name + " >> /tmp/bulk.log; rm -f /tmp/" + name +
        ".on ;;\n"
        "status) [ -f /tmp/" +
        name +
        ".on ] || exit 3 ;;\n"
        "esac\nexit 0\n";
    p.enabled = enabled;
    tavotest::MakePackageDir(p);
}

TEST(ToolBulk, StartAllAndStopAllFollowTheDependencyOrder) {
    // app names base as its dependency, and idle is the one package that is not enabled. Together
    // they cover both the order and the skipping.
    Package("base", true);
    Package("app", true, "base");
    Package("idle", false);
    const auto start = Tool({"start-all", "--json"});
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    const Json::Value run = ParseJson(start);
    // The total counts idle as well, although it is skipped.
    EXPECT_EQ(run["total"].asInt(), 3);
    // Results are looked up by name, so these checks do not depend on the order of the array. The
    // order is checked through the log instead.
    std::map<std::string, std::string> result;
    for (const auto &p : run["packages"]) result[p["name"].asString()] = p["result"].asString();
    EXPECT_EQ(result["base"], "started");
    EXPECT_EQ(result["app"], "started");
    EXPECT_EQ(result["idle"], "skipped (not enabled)");
    // The whole log is compared, so this also proves that idle's script was not asked to start.
    EXPECT_EQ(tavotest::ReadLines("/tmp/bulk.log"),
              (std::vector<std::string>{"start-base", "start-app"}));

    // The scripts only append, so the start lines have to go before the stop order can be compared
    // as a whole.
    tavotest::RemoveAll("/tmp/bulk.log");
    const auto stop = Tool({"stop-all"});
    ASSERT_EQ(stop.status, 0) << stop.err;
    // Stopping runs the other way round: app goes down before the base it depends on.
    EXPECT_EQ(tavotest::ReadLines("/tmp/bulk.log"),
              (std::vector<std::string>{"stop-app", "stop-base"}));
    // Plain lines for a pipe: one per package, in the order they were handled.
    const size_t app = stop.out.find("[1/3] app: stopped");
    // No counter is given for base, because idle is counted too and this test does not fix its
    // place. Only app's place as the first of three is pinned.
    const size_t base = stop.out.find("base: stopped");
    EXPECT_NE(app, std::string::npos) << stop.out;
    EXPECT_LT(app, base) << stop.out;
    EXPECT_EQ(stop.out.find("{\""), std::string::npos) << "the library's raw lines are not shown";
    EXPECT_TRUE(tavotest::Exists("/var/packages/app/enabled")) << "shutdown keeps the markers";
}

TEST(ToolBulk, AFailedStartFailsTheRun) {
    Package("base", true);
    // The control script is replaced after the package is made. Status exits 3 and start exits 1,
    // while other calls succeed, so only the start itself can fail the run.
    tavotest::WriteFile(
        "/var/packages/base/scripts/start-stop-status",
        "#!/bin/sh\n[ \"$1\" = status ] && exit 3\n[ \"$1\" = start ] && exit 1\nexit 0\n", 0755);
    const auto start = Tool({"start-all", "--json"});
    // The exit status is 1, yet the answer on standard output must still parse and name the
    // package that failed.
    EXPECT_EQ(start.status, 1) << start.out;
    const Json::Value run = ParseJson(start);
    EXPECT_FALSE(run["ok"].asBool());
    EXPECT_EQ(run["packages"][0]["result"].asString(), "failed");
}

TEST(ToolSettings, ChangesAreStoredAndShown) {
    const auto on = Tool({"settings", "--desktop", "on", "--email", "off", "--auto-update",
                          "demo-a,demo-b", "--default-volume", "/volume1", "--json"});
    ASSERT_EQ(on.status, 0) << on.err;
    const Json::Value s = ParseJson(on);
    EXPECT_TRUE(s["desktop_notification"].asBool());
    EXPECT_FALSE(s["email_notification"].asBool());
    // A list of names turns the mode into "selected". "demo-a,demo-b" is split at the comma into
    // two entries that keep their order, so index 1 is demo-b.
    EXPECT_EQ(s["auto_update"].asString(), "selected");
    ASSERT_EQ(s["auto_update_packages"].size(), 2u) << s;
    EXPECT_EQ(s["auto_update_packages"][1].asString(), "demo-b");
    EXPECT_EQ(s["default_volume"].asString(), "/volume1");
    EXPECT_TRUE(s["periodic_check"].asBool());
    // The setting has to reach the cron file too, since that is where the periodic run of
    // chkupgradepkg is scheduled.
    EXPECT_NE(tavotest::ReadFile("/etc/cron.d/tavopkg-schedule")
                  .find("/usr/tavo/bin/tavopkg chkupgradepkg"),
              std::string::npos);

    const Json::Value all = ParseJson(Tool({"settings", "--auto-update", "all", "--json"}));
    EXPECT_EQ(all["auto_update"].asString(), "all");

    // Email has been off since the first call. With desktop and auto-update now off as well, the
    // periodic check ends and its command must leave the cron file.
    const auto off = Tool({"settings", "--desktop", "off", "--auto-update", "off", "--json"});
    ASSERT_EQ(off.status, 0) << off.err;
    const Json::Value o = ParseJson(off);
    EXPECT_EQ(o["auto_update"].asString(), "off");
    EXPECT_FALSE(o["periodic_check"].asBool());
    EXPECT_EQ(tavotest::ReadFile("/etc/cron.d/tavopkg-schedule").find("chkupgradepkg"),
              std::string::npos);

    const auto shown = Tool({"settings"});
    EXPECT_NE(shown.out.find("Desktop notification:"), std::string::npos) << shown.out;
    // The volume was given only in the first call, so seeing it here shows that the later calls
    // left alone what they did not name.
    EXPECT_NE(shown.out.find("Default volume:          /volume1"), std::string::npos) << shown.out;
}

}  // namespace

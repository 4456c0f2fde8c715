// list and status tell the truth: the last start or stop from any source (a single one, the
// shutdown run), a package the firmware's limits block now, one whose configuration failed,
// and an operation cut short, each with every member a listed package has.

#include <map>
#include <string>

#include "tools/tools_fixtures.h"

namespace {

using tooltest::ParseJson;
using tooltest::Tool;

std::map<std::string, Json::Value> Listed() {
    std::map<std::string, Json::Value> byName;
    const Json::Value list = ParseJson(Tool({"list", "--json"}));
    for (const Json::Value &p : list["packages"]) byName[p["name"].asString()] = p;
    return byName;
}

TEST(ListTruth, LastActionsLimitsConfigurationAndCutOperations) {
    const std::string clock = tooltest::BuildExample("demo-clock");
    ASSERT_EQ(0, Tool({"install", clock, "--start"}).status);

    // The shutdown run's stop is the last action, not the earlier start.
    ASSERT_EQ(0, Tool({"stop-all"}).status);
    Json::Value p = Listed()["demo-clock"];
    EXPECT_EQ("stop", p["last"]["action"].asString()) << p;
    EXPECT_TRUE(p["last"]["ok"].asBool()) << p;

    // A firmware limit that blocks this version now: listed as blocked, with why.
    tavotest::WriteFile("/etc.defaults/tavopackageslimit.conf", "demo-clock=\"9.0-0001\"\n");
    p = Listed()["demo-clock"];
    EXPECT_EQ("blocked", p["state"].asString()) << p;
    EXPECT_NE(std::string::npos, p["problem"].asString().find("limits")) << p;
    tavotest::RemoveAll("/etc.defaults/tavopackageslimit.conf");

    // A configuration that failed: not configured, in list and in status, with the reason.
    tavotest::MakeDirs("/var/packages/@tavopkg", 0700);
    tavotest::WriteFile("/var/packages/@tavopkg/config_failed.demo-clock.json",
                        "{\"operation\":\"install\",\"step\":\"postinst\",\"version\":\"x\","
                        "\"reason\":\"postinst exited with 1: no database\"}",
                        0600);
    p = Listed()["demo-clock"];
    EXPECT_EQ("not configured", p["state"].asString()) << p;
    EXPECT_FALSE(p["configured"].asBool()) << p;
    EXPECT_NE(std::string::npos, p["problem"].asString().find("no database")) << p;
    const Json::Value st = ParseJson(Tool({"status", "demo-clock", "--json"}));
    EXPECT_FALSE(st["configured"].asBool()) << st;
    EXPECT_NE(std::string::npos, st["problem"].asString().find("tavopkg configure demo-clock"));
    tavotest::RemoveAll("/var/packages/@tavopkg/config_failed.demo-clock.json");

    // An install cut short before it had a record: every member of a listed package.
    tavotest::WriteFile("/var/packages/@tavopkg/journal.halfway.json",
                        "{\"operation\":\"install\",\"step\":\"payload\",\"package\":\"halfway\","
                        "\"new_version\":\"2.0\",\"volume\":\"/volume1\",\"pid\":1073741824}",
                        0600);
    const std::map<std::string, Json::Value> listed = Listed();
    ASSERT_TRUE(listed.count("halfway"));
    const Json::Value &half = listed.at("halfway");
    for (const char *member : {"broken", "displayname", "enabled", "last", "name", "state",
                               "version", "volume", "recovery_pending"})
        EXPECT_TRUE(half.isMember(member)) << member << ": " << half;
    EXPECT_EQ("2.0", half["version"].asString());
    EXPECT_EQ("recovery pending", half["state"].asString());
    for (const std::string &member : listed.at("demo-clock").getMemberNames()) {
        if (member == "problem" || member == "configured") continue;
        EXPECT_TRUE(half.isMember(member)) << member << " is missing from a pending entry";
    }
}

}  // namespace

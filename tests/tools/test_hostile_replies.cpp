// server list, server install, server order and chkupgradepkg against catalogues of the wrong
// shape or with values of the wrong type, and against download task records of the wrong
// type: each ends with its answer or a failure it names, never by a signal, and prints one
// JSON document under --json.

#include <tavoplatform/task.h>

#include <set>

#include "server/server_fixtures.h"
#include "tavopkg/json_util.h"
#include "tavopkg/registry_paths.h"
#include "tools/tools_fixtures.h"

namespace {

using tooltest::ParseJson;
using tooltest::Tool;

const char kList[] = "/api/getPackageList.php";

Json::Value Parse(const std::string &text) {
    Json::Value v;
    EXPECT_TRUE(TAVOPackageTool::fromString(v, text)) << text;
    return v;
}

std::string Shown(const std::vector<std::string> &args) {
    std::string s;
    for (const std::string &a : args) s += a + " ";
    return s;
}

// A package file of name at version, whose scripts succeed; the server upgrades only a package
// that has upgrade scripts.
std::string Build(const std::string &name, const std::string &version) {
    tavotest::Tpk t;
    t.name = name;
    t.version = version;
    t.info = srvtest::InstallableInfo();
    t.payload = {{"bin/" + name, version + "\n"}};
    t.scripts["start-stop-status"] = "exit 0";
    t.scripts["postupgrade"] = "exit 0";
    const std::string path = "/tmp/src/" + name + "-" + version + ".tpk";
    tavotest::BuildTpk(path, t);
    return path;
}

std::string InstalledVersion(const std::string &name) {
    return tavotest::ReadKeyValueFile("/var/packages/" + name + "/INFO")["version"];
}

std::set<std::string> NamesOf(const Json::Value &list) {
    std::set<std::string> out;
    for (const Json::Value &p : list) out.insert(p["name"].asString());
    return out;
}

TEST(ToolHostileReplies, NoCatalogueEndsTheToolBySignal) {
    srvtest::TestServer maker;
    srvtest::UseMakerServer(maker.Url());
    ASSERT_EQ(Tool({"install", tooltest::BuildExample("demo-clock")}).status, 0);
    // What each reply must give: the names server list shows (null: it fails with 295) and
    // the code server install x ends with.
    const struct {
        const char *reply;
        std::vector<std::string> listed;
        bool listFails;
        int installCode;
    } cases[] = {
        {R"({"packages":[1]})", {}, false, 255},
        {R"([null])", {}, false, 255},
        {R"([[]])", {}, false, 255},
        {R"([{}])", {}, false, 255},
        {R"([1, "x", {"package":"x","version":"1.0","link":"http://127.0.0.1:1/x.tpk"}])",
         {"x"},
         false,
         295},
        {R"({"packages":[{"package":"x","version":"1","deppkgs":5}]})", {}, false, 255},
        {R"({"packages":[{"package":"x","version":2}]})", {}, false, 255},
        {R"({"packages":[{"package":"x","version":"1","size":-1}]})", {}, false, 255},
        {R"({"packages":[{"package":"x","version":"1","conf_deppkgs":[1]}]})", {}, false, 255},
        {R"({"packages":[{"package":{"a":1},"version":"1"}]})", {}, false, 255},
        {R"({"packages":"x"})", {}, true, 295},
        {R"({"packages":{}})", {}, true, 295},
        {R"(7)", {}, true, 295},
        {R"({"success":false,"sec":[1],"key":{"a":1}})", {}, true, 295},
    };
    for (const auto &c : cases) {
        maker.Json200(kList, Parse(c.reply));
        for (const std::vector<std::string> &args :
             std::vector<std::vector<std::string>>{{"server", "list", "--refresh", "--json"},
                                                   {"server", "install", "x", "--json"},
                                                   {"server", "order", "x", "--json"},
                                                   {"chkupgradepkg", "--json"},
                                                   {"server", "list", "--refresh"},
                                                   {"chkupgradepkg"}}) {
            // Each command asks the server: no catalogue cached by the case before.
            std::string cache;
            ASSERT_TRUE(TAVOPackageTool::PMSGetListTmpDir(cache));
            tavotest::Run({"/bin/sh", "-c", "rm -f \"$0\"/*", cache});
            const auto r = Tool(args);
            const std::string what = c.reply + std::string(" / ") + Shown(args);
            EXPECT_TRUE(r.status == 0 || r.status == 1) << what << "\n" << r.out << r.err;
            if (args.back() != "--json") continue;
            const Json::Value out = ParseJson(r);
            if (r.status == 1) {
                EXPECT_TRUE(out["error"]["code"].isInt()) << what << r.out;
            }
            if (args[0] == "server" && args[1] == "list") {
                EXPECT_EQ(r.status, c.listFails ? 1 : 0) << what << r.err;
                if (c.listFails) {
                    EXPECT_EQ(out["error"]["code"].asInt(), 295) << what << r.out;
                } else {
                    std::vector<std::string> names;
                    for (const auto &p : out["packages"]) names.push_back(p["name"].asString());
                    EXPECT_EQ(names, c.listed) << what;
                }
            }
            if (args[1] == "install") {
                EXPECT_EQ(out["error"]["code"].asInt(), c.installCode) << what << r.out;
            }
        }
    }
}

// 100,000 entries of one package are one upgrade, and a numeric version is no version.
TEST(ToolHostileReplies, DuplicatesAreOneUpgradeAndNumericVersionsNone) {
    srvtest::TestServer maker;
    srvtest::UseMakerServer(maker.Url());
    ASSERT_EQ(Tool({"install", tooltest::BuildExample("demo-clock")}).status, 0);
    Json::Value catalogue;
    for (int i = 0; i < 100000; ++i)
        catalogue["packages"].append(srvtest::Entry("demo-clock", "9.0"));
    maker.Json200(kList, catalogue);
    const auto text = Tool({"chkupgradepkg"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("1 upgrade(s) available"), std::string::npos) << text.out;
    const auto list = Tool({"server", "list", "--json"});
    EXPECT_EQ(ParseJson(list)["packages"].size(), 1u) << list.out.substr(0, 300);

    maker.Json200(kList, Parse(R"({"packages":[{"package":"demo-clock","version":9}]})"));
    const auto numericJson = Tool({"chkupgradepkg", "--json"});
    EXPECT_EQ(numericJson.status, 0) << numericJson.err;
    EXPECT_EQ(ParseJson(numericJson)["upgradable"].size(), 0u) << numericJson.out;
}

// Every member of a catalogue entry with a value of the wrong type or range, in the maker's
// catalogue and in a feed: server list, server install and the upgrade check with the
// automatic update of every package all leave that entry out, and only it; the automatic
// update fetches nothing of it.
TEST(ToolHostileReplies, AnEntryWithAMemberOfTheWrongTypeIsLeftOutEverywhere) {
    srvtest::TestServer maker;
    srvtest::UseMakerServer(maker.Url());
    for (const char *name : {"good", "other"})
        ASSERT_EQ(Tool({"install", Build(name, "1.0")}).status, 0) << name;
    ASSERT_EQ(Tool({"settings", "--auto-update", "all"}).status, 0);
    Json::Value feeds;
    feeds[0]["feed"] = maker.Url() + "/feed";
    tavotest::WriteFile("/usr/tavo/etc/packages/feeds", TAVOPackageTool::toString(feeds));
    for (const srvtest::HostileMember &h : srvtest::HostileEntryMembers()) {
        for (const char *value : h.values) {
            const std::string what = std::string(h.key) + ": " + value;
            Json::Value bad = srvtest::Entry("other", "2.0");
            bad["link"] = maker.Url() + "/other.tpk";
            bad["silent_upgrade"] = true;
            bad[h.key] = Parse(value);
            Json::Value catalogue;
            catalogue["packages"].append(bad);
            catalogue["packages"].append(srvtest::Entry("good", "2.0"));
            maker.Json200(kList, catalogue);
            Json::Value feed;
            feed["packages"].append(bad);
            if (std::string(h.key) != "package") feed["packages"][0]["package"] = "fromfeed";
            maker.Json200("/feed", feed);
            // A null member is one not sent: the entry is well-formed then.
            const bool stillWell = std::string(value) == "null" &&
                                   std::string(h.key) != "package" &&
                                   std::string(h.key) != "version";
            const std::set<std::string> offered =
                stillWell ? std::set<std::string>{"good", "other"} : std::set<std::string>{"good"};
            std::set<std::string> listed = offered;
            if (stillWell) listed.insert("fromfeed");

            const auto list = Tool({"server", "list", "--refresh", "--feeds", "--json"});
            EXPECT_EQ(list.status, 0) << what << list.err;
            EXPECT_EQ(NamesOf(ParseJson(list)["packages"]), listed) << what;

            const size_t fetched = maker.RequestsOf("/other.tpk").size();
            const auto check = Tool({"chkupgradepkg", "--json"});
            EXPECT_EQ(check.status, 0) << what << check.err;
            EXPECT_EQ(NamesOf(ParseJson(check)["upgradable"]), offered) << what;
            if (!stillWell) {
                EXPECT_EQ(maker.RequestsOf("/other.tpk").size(), fetched)
                    << what << ": the automatic update fetched an entry that does not read";
            }

            const auto install = Tool({"server", "install", "other", "--json"});
            const Json::Value failed = ParseJson(install);
            EXPECT_EQ(install.status, 1) << what << install.out;
            if (!stillWell) {
                EXPECT_EQ(failed["error"]["code"].asInt(), 255) << what << install.out;
                EXPECT_EQ(failed["error"]["message"].asString(), "no package server offers other")
                    << what;
            }
            EXPECT_EQ(InstalledVersion("other"), "1.0") << what;
            if (!stillWell) {
                const auto fromFeed = Tool({"server", "install", "fromfeed", "--json"});
                EXPECT_EQ(fromFeed.status, 1) << what << fromFeed.out;
                EXPECT_EQ(ParseJson(fromFeed)["error"]["code"].asInt(), 255) << what;
            }
        }
    }
}

// A download task record left with members of the wrong type or range is a stale one: server
// install, the automatic update, start and stop go on as if it were not there.
TEST(ToolHostileReplies, ATaskRecordOfTheWrongTypeIsAStaleOne) {
    srvtest::TestServer maker;
    srvtest::UseMakerServer(maker.Url());
    const std::string older = Build("good", "1.0");
    maker.File("/good.tpk", Build("good", "2.0"), "application/octet-stream");
    Json::Value entry = srvtest::Entry("good", "2.0");
    entry["link"] = maker.Url() + "/good.tpk";
    entry["silent_upgrade"] = true;
    Json::Value catalogue;
    catalogue["packages"].append(entry);
    maker.Json200(kList, catalogue);
    ASSERT_EQ(Tool({"settings", "--auto-update", "all"}).status, 0);
    for (const char *text : srvtest::HostileTaskRecords()) {
        SCOPED_TRACE(text);
        const auto damage = [&](const std::string &id) {
            LMX::Task task("@administrators", id);
            ASSERT_TRUE(task.setProperty("data", Parse(text)));
        };
        damage("@TAVOPKG_DOWNLOAD_good");
        const auto install = Tool({"server", "install", "good", "--json"});
        EXPECT_EQ(install.status, 0) << install.out << install.err;
        EXPECT_EQ(InstalledVersion("good"), "2.0");

        damage("@TAVOPKG_STARTSTOP_good");
        const auto stop = Tool({"stop", "good", "--json"});
        EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
        damage("@TAVOPKG_STARTSTOP_good");
        const auto start = Tool({"start", "good", "--json"});
        EXPECT_EQ(start.status, 0) << start.out << start.err;

        ASSERT_EQ(Tool({"uninstall", "good"}).status, 0);
        ASSERT_EQ(Tool({"install", older}).status, 0);
        damage("@TAVOPKG_DOWNLOAD_good");
        const auto check = Tool({"chkupgradepkg", "--json"});
        EXPECT_EQ(check.status, 0) << check.err;
        EXPECT_EQ(ParseJson(check)["upgradable"].size(), 0u) << check.out;
        EXPECT_EQ(InstalledVersion("good"), "2.0") << "the automatic update did not run";
        ASSERT_EQ(Tool({"uninstall", "good"}).status, 0);
    }
}

}  // namespace

// server list, server install, server order and chkupgradepkg against catalogues of the wrong
// shape or with values of the wrong type: each ends with its answer or a failure it names,
// never by a signal, and prints one JSON document under --json.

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

}  // namespace

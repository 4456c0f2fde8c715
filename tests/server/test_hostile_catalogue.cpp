// Catalogues, feeds, settings files and task records with values of the wrong type or
// range: every query, the upgrade check, the automatic update and the order by the server
// take what reads, leave out the rest, or fail with a result code; none throws.

#include <gtest/gtest.h>
#include <tavoplatform/task.h>

#include <string>
#include <vector>

#include "server/server_fixtures.h"
#include "server/server_internal.h"
#include "support/support.h"
#include "tavopkg/catalogue.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/package_server.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/update_settings.h"

using namespace TAVOPackageTool;
using namespace srvtest;

namespace {

const char kList[] = "/api/getPackageList.php";
const char kFeeds[] = "/usr/tavo/etc/packages/feeds";
const char kSet[] = "/usr/tavo/etc/packages/<auto_update_pkgs>";

Json::Value Parse(const std::string &text) {
    Json::Value v;
    EXPECT_TRUE(fromString(v, text)) << text;
    return v;
}

void Install(const std::string &name, const std::string &version) {
    tavotest::Tpk t;
    t.name = name;
    t.version = version;
    t.info = InstallableInfo();
    t.payload = {{"bin/" + name, "payload"}};
    t.scripts["start-stop-status"] = "exit 0";
    const std::string path = "/tmp/src/" + name + "-" + version + ".tpk";
    tavotest::BuildTpk(path, t);
    PackageManager pm;
    ASSERT_TRUE(pm.installTPK(nullptr, path, "/volume1")) << name << " " << pm.getResult();
}

std::vector<std::string> Names(const Json::Value &catalogue) {
    const Json::Value &list = catalogue.isArray() ? catalogue : catalogue["packages"];
    std::vector<std::string> out;
    for (const Json::Value &e : list)
        out.push_back(e["package"].asString() + " " + e["version"].asString());
    return out;
}

std::vector<std::string> Names(const std::vector<PackageInfo> &v) {
    std::vector<std::string> out;
    for (const PackageInfo &p : v) out.push_back(p.package + " " + p.version);
    return out;
}

class HostileCatalogue : public ::testing::Test {
  protected:
    void SetUp() override {
        UseMakerServer(maker.Url());
        Install("good", "1.0");
        Install("other", "1.0");
    }

    // Everything that reads the maker's catalogue, asked afresh (no cached catalogue of an
    // earlier case); answers what was upgradable. The scheduled check runs the automatic
    // update of every package, which installs nothing here: it reports what it could not
    // install, so it reports what the check does.
    std::vector<std::string> AskEverything(bool &queried, bool &checked) {
        std::string cache;
        EXPECT_TRUE(PMSGetListTmpDir(cache));
        tavotest::Run({"/bin/sh", "-c", "rm -f \"$0\"/*", cache});
        Json::Value catalogue;
        std::vector<PackageInfo> upgradable;
        EXPECT_NO_THROW(queried = TAVOPackageServer::PMSQueryTavoPkgServer(true, "enu", catalogue));
        EXPECT_NO_THROW(checked = PMSCheckUpgrade(false, nullptr, "enu", &upgradable));
        SetInfoKey("enable_pkg_autoupdate_all", "yes");
        SetInfoKey("pkg_autoupdate_all", "yes");
        std::vector<PackageInfo> automatic;
        bool updated = false;
        EXPECT_NO_THROW(updated = PMSCheckUpgrade(true, nullptr, "enu", &automatic));
        SetInfoKey("enable_pkg_autoupdate_all", "no");
        EXPECT_EQ(updated, checked);
        EXPECT_EQ(Names(automatic), Names(upgradable));
        bool one = false;
        EXPECT_NO_THROW(one = TAVOPackageServer::PMSCheckUpgrade(true, "good", "enu"));
        EXPECT_EQ(one, checked && !upgradable.empty() && upgradable[0].package == "good");
        PackageManager pm;
        std::vector<PackageInfo> order;
        EXPECT_NO_THROW(pm.getAncestryDepOrderByServer("good", "enu", order));
        std::vector<PackageInfo> found;
        std::vector<PackageInfo> wanted(1);
        wanted[0].package = "good";
        maker.Json200("/api/getPackages.php", catalogue.isNull() ? Json::Value() : catalogue);
        EXPECT_NO_THROW(TAVOPackageServer::PMSGetPkgListFromServer("enu", wanted, found));
        for (const PackageInfo &p : found) EXPECT_FALSE(p.package.empty());
        return Names(upgradable);
    }

    TestServer maker;
};

}  // namespace

// A wrong type or range in any member leaves that entry out, and only it: the well-formed
// entry beside it is still offered, by every reader.
TEST_F(HostileCatalogue, AnEntryWithAMemberOfTheWrongTypeIsLeftOutAndOnlyIt) {
    for (const HostileMember &h : HostileEntryMembers()) {
        for (const char *value : h.values) {
            Json::Value bad = Entry("other", "2.0");
            bad["link"] = maker.Url() + "/other.tpk";
            bad["silent_upgrade"] = true;
            bad[h.key] = Parse(value);
            Json::Value catalogue;
            catalogue["packages"].append(bad);
            catalogue["packages"].append(Entry("good", "2.0"));
            maker.Json200(kList, catalogue);
            bool queried = false, checked = false;
            const size_t fetchedBefore = maker.RequestsOf("/other.tpk").size();
            const std::vector<std::string> up = AskEverything(queried, checked);
            const std::string what = std::string(h.key) + ": " + value;
            EXPECT_TRUE(queried) << what;
            EXPECT_TRUE(checked) << what;
            // A null member is a member not sent: the entry itself is fine then.
            const bool stillWell = std::string(value) == "null" &&
                                   std::string(h.key) != "package" &&
                                   std::string(h.key) != "version";
            const std::vector<std::string> both = {"other 2.0", "good 2.0"};
            const std::vector<std::string> good = {"good 2.0"};
            EXPECT_EQ(up, stillWell ? both : good) << what;
            // The automatic update fetched only an entry that reads.
            if (!stillWell) {
                EXPECT_EQ(fetchedBefore, maker.RequestsOf("/other.tpk").size()) << what;
            }
        }
    }
    EXPECT_TRUE(
        tavotest::SyslogContains("that are not well-formed; the first: the entry of other "
                                 "has a \"size\" that is not a whole number"));
}

// Envelopes and elements that are no entries: what is left still reads; an envelope that
// holds no array fails with the server's result.
TEST_F(HostileCatalogue, RepliesThatAreNoCatalogueFailWithTheServerResult) {
    const struct {
        const char *reply;
        bool queried;
        std::vector<std::string> upgradable;
    } cases[] = {
        {R"({"packages":[1]})", true, {}},
        {R"([null])", true, {}},
        {R"([[]])", true, {}},
        {R"([{}])", true, {}},
        {R"([1, null, [], {}, "good", {"package":"good","version":"2.0"}])", true, {"good 2.0"}},
        {R"({"packages":[[{"package":"good","version":"2.0"}]]})", true, {}},
        {R"({"packages":[{"package":"good","version":"2.0","deppkgs":5}]})", true, {}},
        {R"({"packages":[{"package":"good","version":2}]})", true, {}},
        {R"({"packages":"x"})", false, {}},
        {R"({"packages":{"package":"good","version":"2.0"}})", false, {}},
        {R"({"packages":null})", false, {}},
        {R"(5)", false, {}},
        {R"("text")", false, {}},
        {R"(null)", false, {}},
        {R"({"success":true,"packages":7})", false, {}},
        {R"({"success":"yes","sec":5,"key":[1]})", false, {}},
    };
    for (const auto &c : cases) {
        maker.Json200(kList, Parse(c.reply));
        TAVOPackageServer::Internal::SetServerResult(PKG_ERR_NONE);
        bool queried = false, checked = false;
        const std::vector<std::string> up = AskEverything(queried, checked);
        EXPECT_EQ(queried, c.queried) << c.reply;
        EXPECT_EQ(checked, c.queried) << c.reply;
        EXPECT_EQ(up, c.upgradable) << c.reply;
        if (!c.queried && std::string(c.reply).find("sec") == std::string::npos) {
            EXPECT_EQ(TAVOPackageServer::getResult(), PKG_ERR_SERVER) << c.reply;
        }
    }
}

// A package listed again and again is one offer, in its highest version, where it was first
// listed: reported once, ordered once.
TEST_F(HostileCatalogue, APackageListedManyTimesIsOneOfferInItsHighestVersion) {
    Json::Value catalogue;
    Json::Value &list = catalogue["packages"];
    for (int i = 0; i < 100000; ++i) list.append(Entry("good", i == 500 ? "3.0" : "2.0"));
    list.append(Entry("other", "1.5"));
    maker.Json200(kList, catalogue);
    Json::Value got;
    ASSERT_TRUE(TAVOPackageServer::PMSQueryTavoPkgServer(true, "enu", got));
    EXPECT_EQ(Names(got), (std::vector<std::string>{"good 3.0", "other 1.5"}));
    std::vector<PackageInfo> upgradable;
    ASSERT_TRUE(PMSCheckUpgrade(false, nullptr, "enu", &upgradable));
    EXPECT_EQ(Names(upgradable), (std::vector<std::string>{"good 3.0", "other 1.5"}));
    EXPECT_TRUE(
        tavotest::SyslogContains("99999 entries of the catalogue of the maker's server "
                                 "list a package again"));
}

// The automatic update of a scheduled run never acts on an entry that does not read: the
// entry whose size is -1 is neither installed nor reported, and the check ends normally.
TEST_F(HostileCatalogue, TheAutomaticUpdateActsOnlyOnEntriesThatRead) {
    SetInfoKey("enable_pkg_autoupdate_all", "yes");
    SetInfoKey("pkg_autoupdate_all", "yes");
    for (const char *size : {"-1", "1.5", "\"12\"", "1e30"}) {
        Json::Value e = Entry("good", "2.0");
        e["link"] = maker.Url() + "/good.tpk";
        e["silent_upgrade"] = true;
        e["size"] = Parse(size);
        Json::Value catalogue;
        catalogue["packages"].append(e);
        maker.Json200(kList, catalogue);
        std::vector<PackageInfo> upgradable;
        bool ok = false;
        EXPECT_NO_THROW(ok = PMSCheckUpgrade(true, nullptr, "enu", &upgradable)) << size;
        EXPECT_TRUE(ok) << size;
        EXPECT_TRUE(upgradable.empty()) << size;
        EXPECT_TRUE(maker.RequestsOf("/good.tpk").empty()) << size << ": nothing was fetched";
        EXPECT_EQ(tavotest::ReadKeyValueFile("/var/packages/good/INFO")["version"], "1.0");
    }

    // The chosen set: what is no package name chooses nothing; what is no array fails the
    // scheduled check before any install.
    SetInfoKey("pkg_autoupdate_all", "no");
    tavotest::WriteFile(kSet, R"([5, "good", ["other"], {"a":1}, null, "../x", "a\u0000b"])");
    Json::Value set;
    ASSERT_TRUE(TAVOPackageServer::List(set));
    EXPECT_EQ(toString(set), R"(["good"])");
    for (const char *file : {R"({"good":true})", "5", "\"good\"", "null"}) {
        tavotest::WriteFile(kSet, file);
        EXPECT_FALSE(TAVOPackageServer::List(set)) << file;
        EXPECT_NO_THROW(EXPECT_FALSE(PMSCheckUpgrade(true, nullptr, "enu", nullptr))) << file;
    }
}

// Feeds: a feeds file of the wrong shape asks no one; a feed's hostile list gives what reads.
TEST_F(HostileCatalogue, FeedsTakeWhatReads) {
    TestServer feed;
    maker.Json200(kList, Parse(R"({"packages":[{"package":"good","version":"1.0"}]})"));
    tavotest::WriteFile(kFeeds, R"([{"feed":5},{"feed":["x"]},{"feed":""},7,null,"x",[1]])");
    Json::Value got;
    EXPECT_TRUE(TAVOPackageServer::PMSQueryOtherPkgServer(true, "enu", got));
    EXPECT_TRUE(got.isArray() && got.empty()) << toString(got);

    tavotest::WriteFile(kFeeds, toString(Parse("[{\"feed\":\"" + feed.Url() + "/f\"}]")));
    const struct {
        const char *reply;
        std::vector<std::string> names;
    } cases[] = {
        {R"([1, null, [], {}, {"package":"fromfeed","version":"1.0"}])", {"fromfeed 1.0"}},
        {R"({"packages":[{"package":"fromfeed","version":1.0}, {"package":"two","version":"1"}]})",
         {"two 1"}},
        {R"({"packages":[{"package":"fromfeed","version":"1.0","size":-1}]})", {}},
        {R"({"packages":"x"})", {}},
        {R"({"packages":[{"package":"good","version":"9.0"}]})", {}},
        {R"({"packages":[{"package":"fromfeed","version":"1.0"}],"keyrings":5})", {"fromfeed 1.0"}},
    };
    for (const auto &c : cases) {
        feed.Json200("/f", Parse(c.reply));
        EXPECT_NO_THROW(EXPECT_TRUE(TAVOPackageServer::PMSQueryOtherPkgServer(true, "enu", got)))
            << c.reply;
        EXPECT_EQ(Names(got), c.names) << c.reply;
    }
}

// A download's task record is anyone's to damage: a value of the wrong type or range counts
// as missing, the record as stale, and nothing outside the download directories is removed.
TEST(HostileTaskRecord, IsInstallingReadsNoValueOfTheWrongType) {
    std::string dir;
    ASSERT_TRUE(PMSCreateDownloadTmpDir("/volume1", "demo", 0, dir));
    tavotest::MakeDirs("/tmp/keep");
    tavotest::WriteFile("/tmp/keep/file", "x");
    const std::string folder = "\"" + dir + "\"";
    for (const char *text : HostileTaskRecords()) {
        LMX::Task task("@administrators", "@TAVOPKG_DOWNLOAD_demo");
        ASSERT_TRUE(task.setProperty("data", Parse(text))) << text;
        bool busy = true;
        EXPECT_NO_THROW(busy = TAVOPackageServer::IsInstalling("demo")) << text;
        EXPECT_FALSE(busy) << text;
        EXPECT_FALSE(LMX::TaskMgr("@administrators").hasTask("@TAVOPKG_DOWNLOAD_demo")) << text;
        EXPECT_TRUE(tavotest::Exists("/tmp/keep/file")) << text;
    }
}

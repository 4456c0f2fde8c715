// Catalogue queries and feeds against real servers on 127.0.0.1.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <string>

#include "server/server_fixtures.h"
#include "server/server_internal.h"
#include "support/support.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_server.h"
#include "tavopkg/registry_paths.h"

using namespace TAVOPackageTool;
using namespace TAVOPackageServer;
using namespace srvtest;

namespace {

// Tests serve the maker's catalogue at this path and count its requests to tell a fetched answer
// from a cached one.
const char kList[] = "/api/getPackageList.php";
const char kFeeds[] = "/usr/tavo/etc/packages/feeds";

// The member is set to an array before the loop, so MakerList({}) gives an empty list and not a
// reply without "packages", which is a different case for the code under test.
Json::Value MakerList(std::initializer_list<Json::Value> entries) {
    Json::Value c;
    c["packages"] = Json::Value(Json::arrayValue);
    for (const Json::Value &e : entries) c["packages"].append(e);
    return c;
}

// The cache files whose names begin with stem ("tavoserver.enu."), in the cache folder.
std::vector<std::string> CacheFiles(const std::string &stem) {
    // File names are appended straight to this folder, so the paths returned are only right while
    // PMSGetListTmpDir gives a trailing slash.
    std::string dir;
    EXPECT_TRUE(PMSGetListTmpDir(dir));
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    // A folder that cannot be opened ends the loop at once and so counts as holding no cache
    // files.
    while (const struct dirent *e = d ? readdir(d) : nullptr) {
        const std::string name = e->d_name;
        if (name.compare(0, stem.size(), stem) == 0) out.push_back(dir + name);
    }
    if (d) closedir(d);
    return out;
}

// The one cache file of stem; empty when there is none.
std::string CacheFile(const std::string &stem) {
    const std::vector<std::string> files = CacheFiles(stem);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns one. With several files the test fails here but goes on with the
    // first.
    EXPECT_LE(files.size(), 1u) << stem;
    return files.empty() ? std::string() : files[0];
}

// Moves a file's times age seconds into the past, so a test can make a cache old without waiting.
// The fatal assertion leaves only this helper; the calling test runs on.
void SetAge(const std::string &path, time_t age) {
    struct utimbuf t;
    t.actime = t.modtime = time(nullptr) - age;
    ASSERT_EQ(0, utime(path.c_str(), &t));
}

// Writes the feeds file with one entry per URL, in order, and adds an entry that has no "feed", so
// the tests that use it also check that such an entry is passed over. Each call rewrites the file
// and so renews its modification time, which the cache tests depend on.
void WriteFeeds(const std::vector<std::string> &urls) {
    Json::Value feeds(Json::arrayValue);
    for (const std::string &u : urls) {
        Json::Value f;
        f["feed"] = u;
        f["name"] = "a feed";
        feeds.append(f);
    }
    Json::Value noFeed;
    noFeed["name"] = "entry without a feed";
    feeds.append(noFeed);
    tavotest::WriteFile(kFeeds, toString(feeds));
}

// Gives "package version" strings in list order, so one comparison checks content and order. It
// takes the array itself: pass result["packages"] for the maker's catalogue, but result as it is
// for the merged feeds.
std::vector<std::string> Names(const Json::Value &list) {
    std::vector<std::string> out;
    for (const Json::Value &e : list)
        out.push_back(e["package"].asString() + " " + e["version"].asString());
    return out;
}

// The server is a member, so it already runs when SetUp asks for its URL. Googletest builds a new
// fixture for each test, so routes and request counts start empty.
class Catalogue : public ::testing::Test {
  protected:
    void SetUp() override { UseMakerServer(maker.Url()); }
    TestServer maker;
};

}  // namespace

TEST_F(Catalogue, IdentityParametersOnTheWire) {
    maker.Json200(kList, MakerList({Entry("a", "1.0")}));
    // The order matters: the key set in the second pass is not taken back, so the pass without it
    // has to come first.
    for (bool hbServer : {false, true}) {
        if (hbServer) SetDefaultKey("tavopkg_server", "yes");
        Json::Value result;
        // The query is forced; otherwise the second pass could be answered from the cache of the
        // first and back() would show the old request.
        ASSERT_TRUE(PMSQueryTavoPkgServer(true, "ger", result));
        Json::Value q = maker.RequestsOf(kList).back()["query"];
        EXPECT_EQ("ger", q["language"].asString());
        EXPECT_EQ("stable", q["package_update_channel"].asString());
        EXPECT_EQ("UTC", q["timezone"].asString());
        EXPECT_EQ("tavo_x64_sim1", q["unique"].asString());
        EXPECT_FALSE(q["arch"].asString().empty());
        EXPECT_EQ("7", q["major"].asString());
        EXPECT_EQ("2", q["minor"].asString());
        EXPECT_EQ("64570", q["build"].asString());
        // The time and token go out only when tavopkg_server is "yes"; in the first pass both must
        // be absent.
        EXPECT_EQ(hbServer, q.isMember("hb_time")) << hbServer;
        EXPECT_EQ(hbServer, q.isMember("hb_token")) << hbServer;
        if (hbServer) {
            const std::string token = q["hb_token"].asString();
            EXPECT_EQ(32u, token.size());
            EXPECT_EQ(std::string::npos, token.find_first_not_of("0123456789abcdef"));
            // hb_time is in seconds since 1970; a minute either way allows for the time between
            // the request and this check.
            EXPECT_LE(labs(atol(q["hb_time"].asString().c_str()) - time(nullptr)), 60);
        }
    }
}

TEST_F(Catalogue, MissingUpdateChannelFailsBeforeAnyRequest) {
    maker.Json200(kList, MakerList({}));
    // The whole file is replaced by one without package_update_channel. The query must then fail
    // by itself, before it sends a request with an incomplete identity.
    tavotest::WriteKeyValueFile("/etc/tavoinfo.conf",
                                tavotest::KeyValues{{"language", "enu"}, {"timezone", "UTC"}});
    std::string reply;
    EXPECT_FALSE(PMSQueryPkgServer("enu", reply, nullptr, false, Json::Value(Json::objectValue)));
    EXPECT_TRUE(maker.Requests().empty());
}

TEST(CacheAge, FreshForLessThanAnHourEitherSide) {
    tavotest::WriteFile("/tmp/cache", "[]");
    struct stat st;
    ASSERT_EQ(0, stat("/tmp/cache", &st));
    // The offset is added to the file's own modification time and passed as the current time, so
    // the limits are exact whatever the clock says. A negative offset stands for a cache dated in
    // the future: 3599 seconds ahead is still fresh, 3600 is not.
    struct Case {
        long offset;
        bool fresh;
    } cases[] = {{0, true}, {3599, true}, {3600, false}, {-3599, true}, {-3600, false}};
    for (const Case &c : cases)
        EXPECT_EQ(c.fresh, Internal::IsCacheFresh("/tmp/cache", st.st_mtime + c.offset))
            << c.offset;
    // The folder was made just now, so its age would pass; it is refused because it is not a
    // regular file.
    tavotest::MakeDirs("/tmp/cache-dir");
    EXPECT_FALSE(Internal::IsCacheFresh("/tmp/cache-dir", time(nullptr)));
}

TEST_F(Catalogue, CacheServesUntilItIsAnHourOldOrForced) {
    maker.Json200(kList, MakerList({Entry("a", "1.0")}));
    Json::Value result;
    ASSERT_TRUE(PMSQueryTavoPkgServer(false, "enu", result));
    ASSERT_EQ(1u, maker.RequestsOf(kList).size());
    const std::string cache = CacheFile("tavoserver.enu.");
    ASSERT_TRUE(tavotest::Exists(cache));

    // The server moves on; a young cache still answers.
    maker.Json200(kList, MakerList({Entry("a", "2.0")}));
    // 3000 seconds is under the limit of 3600 and leaves ten minutes of slack for a slow run. The
    // answer stays at 1.0 and the request count at 1.
    SetAge(cache, 3000);
    ASSERT_TRUE(PMSQueryTavoPkgServer(false, "enu", result));
    EXPECT_EQ("1.0", result["packages"][0]["version"].asString());
    EXPECT_EQ(1u, maker.RequestsOf(kList).size());

    // The forced query passes over a cache that is still young enough to answer.
    ASSERT_TRUE(PMSQueryTavoPkgServer(true, "enu", result));
    EXPECT_EQ("2.0", result["packages"][0]["version"].asString());

    maker.Json200(kList, MakerList({Entry("a", "3.0")}));
    // Exactly 3600 seconds is already stale, and time passing before the query only makes the file
    // older, so this limit cannot waver.
    SetAge(cache, 3600);
    ASSERT_TRUE(PMSQueryTavoPkgServer(false, "enu", result));
    EXPECT_EQ("3.0", result["packages"][0]["version"].asString());
    // Three requests: the first query, the forced one and the one after the cache went stale. The
    // young cache added none.
    EXPECT_EQ(3u, maker.RequestsOf(kList).size());
}

TEST_F(Catalogue, FailuresNameTheirMessage) {
    // The refusal arrives as a normal reply with status 200, so only its "success" member tells.
    // Its section and key are handed to the caller as they came.
    Json::Value refusal;
    refusal["success"] = false;
    refusal["sec"] = "pkgmgr";
    refusal["key"] = "server_busy";
    maker.Json200(kList, refusal);
    Json::Value result;
    EXPECT_FALSE(PMSQueryTavoPkgServer(true, "enu", result));
    EXPECT_EQ("pkgmgr", result["sec"].asString());
    EXPECT_EQ("server_busy", result["key"].asString());
    // A refusal must not be cached, or it would go on answering after the server has recovered.
    EXPECT_TRUE(CacheFiles("tavoserver.enu.").empty());

    // Nothing listens on port 1: no reply at all.
    UseMakerServer("http://127.0.0.1:1");
    // Cleared so that the section and key of the failure before cannot satisfy the checks that
    // follow.
    result = Json::Value();
    EXPECT_FALSE(PMSQueryTavoPkgServer(true, "enu", result));
    EXPECT_EQ("pkgmgr", result["sec"].asString());
    EXPECT_EQ("fail_connect_server", result["key"].asString());

    // An unreachable name: the transport's own network-failure reply.
    HostsOnly();
    UseMakerServer("http://pkgs.invalid");
    result = Json::Value();
    EXPECT_FALSE(PMSQueryTavoPkgServer(true, "enu", result));
    EXPECT_EQ("common", result["sec"].asString());
    EXPECT_EQ("commfail", result["key"].asString());
}

TEST_F(Catalogue, FeedsMergeToTheHighestVersionAndLeaveOutTheMakersPackages) {
    maker.Json200(kList, MakerList({Entry("official", "1.0")}));
    TestServer feedA, feedB;
    // The two feeds answer in the two accepted shapes: feed A with a bare array, feed B with an
    // object that holds "packages".
    Json::Value listA(Json::arrayValue), listB;
    listA.append(Entry("tool", "1.2"));
    // Higher than the maker's 1.0, yet left out: a name in the maker's catalogue is not taken from
    // a feed, whatever its version.
    listA.append(Entry("official", "9.0"));
    listA.append(Entry("only-a", "0.1"));
    listB = MakerList({Entry("tool", "1.10"), Entry("only-b", "3")});
    feedA.Json200("/feed", listA);
    feedB.Json200("/feed", listB);
    WriteFeeds({feedA.Url() + "/feed", feedB.Url() + "/feed"});

    Json::Value result;
    ASSERT_TRUE(PMSQueryOtherPkgServer(false, "enu", result));
    // 1.10 beats 1.2 because version parts compare as numbers (10 > 2); as text 1.2 would win. The
    // tool keeps the place where feed A first listed it, although the version comes from feed B.
    EXPECT_EQ((std::vector<std::string>{"tool 1.10", "only-a 0.1", "only-b 3"}), Names(result));
    EXPECT_EQ("enu", feedA.Requests().at(0)["query"]["language"].asString());
    // A bare array carries no keyrings: the feed's keys are withdrawn.
    EXPECT_TRUE(tavotest::ReadFile(tavotest::PlatformPath("actions.log"))
                    .find("codesign --delserver " + feedA.Url() + "/feed") != std::string::npos);
}

TEST_F(Catalogue, FeedAnsweringGetWithHtmlIsAskedByPost) {
    maker.Json200(kList, MakerList({}));
    TestServer feed;
    Json::Value html;
    // With status 200 the change to POST cannot come from an HTTP error; it has to come from the
    // reply not being a list.
    html["status"] = 200;
    html["type"] = "text/html";
    html["body"] = "<html><body>portal</body></html>";
    feed.Route("/feed", "GET", html);
    Json::Value keyring(Json::arrayValue);
    keyring.append("-----BEGIN PGP PUBLIC KEY BLOCK-----");
    Json::Value reply = MakerList({Entry("posted", "1.0")});
    reply["keyrings"] = keyring;
    feed.Json200("/feed", reply, "POST");
    WriteFeeds({feed.Url() + "/feed"});

    Json::Value result;
    ASSERT_TRUE(PMSQueryOtherPkgServer(true, "enu", result));
    EXPECT_EQ((std::vector<std::string>{"posted 1.0"}), Names(result));
    auto reqs = feed.Requests();
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ("GET", reqs[0]["method"].asString());
    EXPECT_EQ("POST", reqs[1]["method"].asString());
    // By POST the parameters travel in the form and not in the query string.
    EXPECT_EQ("enu", reqs[1]["form"]["language"].asString());
    // The keyrings reached the code-signing tool through a private temporary file.
    const std::string actions = tavotest::ReadFile(tavotest::PlatformPath("actions.log"));
    EXPECT_NE(std::string::npos, actions.find("codesign --addserver /tmp/pkgkeyrings."));
    Json::Value handed;
    // What the tool was handed must equal the feed's "keyrings" array, not the whole reply.
    ASSERT_TRUE(fromFile(handed, tavotest::PlatformPath("codesign/keyrings-1.json")));
    EXPECT_EQ(keyring, handed);
}

TEST_F(Catalogue, FeedObjectWithoutPackagesIsSkipped) {
    maker.Json200(kList, MakerList({}));
    TestServer bad, good;
    Json::Value noPackages;
    // A well-formed object with an array under another name. This feed is listed first, so the
    // test also shows that the query goes on to the next one.
    noPackages["items"] = Json::Value(Json::arrayValue);
    bad.Json200("/feed", noPackages);
    good.Json200("/feed", MakerList({Entry("kept", "1")}));
    WriteFeeds({bad.Url() + "/feed", good.Url() + "/feed"});
    Json::Value result;
    ASSERT_TRUE(PMSQueryOtherPkgServer(true, "enu", result));
    EXPECT_EQ((std::vector<std::string>{"kept 1"}), Names(result));
}

TEST_F(Catalogue, EditingTheFeedsFileInvalidatesTheFeedCache) {
    maker.Json200(kList, MakerList({}));
    TestServer feed;
    feed.Json200("/feed", MakerList({Entry("tool", "1.0")}));
    WriteFeeds({feed.Url() + "/feed"});
    Json::Value result;
    ASSERT_TRUE(PMSQueryOtherPkgServer(false, "enu", result));

    // The feed now offers 2.0, but the feeds file is untouched, so the cached 1.0 still answers.
    feed.Json200("/feed", MakerList({Entry("tool", "2.0")}));
    ASSERT_TRUE(PMSQueryOtherPkgServer(false, "enu", result));
    EXPECT_EQ((std::vector<std::string>{"tool 1.0"}), Names(result));

    // The same URL is written again, so the content is unchanged and only the file's newer time
    // can make the cache stale.
    WriteFeeds({feed.Url() + "/feed"});
    ASSERT_TRUE(PMSQueryOtherPkgServer(false, "enu", result));
    EXPECT_EQ((std::vector<std::string>{"tool 2.0"}), Names(result));
}

TEST_F(Catalogue, FeedQueryNeedsTheMakersCatalogueButNoFeedsNeedNothing) {
    Json::Value result;
    // No feeds file has been written yet: the query succeeds with an empty array and does not even
    // ask the maker.
    EXPECT_TRUE(PMSQueryOtherPkgServer(false, "enu", result));
    EXPECT_TRUE(result.isArray() && result.empty());
    EXPECT_TRUE(maker.Requests().empty());

    TestServer feed;
    feed.Json200("/feed", MakerList({Entry("tool", "1.0")}));
    WriteFeeds({feed.Url() + "/feed"});
    // The maker has no route for its catalogue here. Without that list the query cannot tell which
    // feed packages to leave out, so it fails before asking the feed.
    EXPECT_FALSE(PMSQueryOtherPkgServer(false, "enu", result));
    EXPECT_TRUE(feed.Requests().empty());
}

TEST_F(Catalogue, PackageDetailsByName) {
    Json::Value one = MakerList({Entry("a", "2.0")});
    one["packages"][0]["link"] = "http://x/a.tpk";
    one["packages"][0]["size"] = 1234;
    maker.Json200("/api/getPackages.php", one);

    // The struct is both question and answer: its name and version are sent, then the reply's
    // version, link and size replace what it held.
    PackageInfo pkg;
    pkg.package = "a";
    pkg.version = "1.0";
    ASSERT_TRUE(PMSGetPkgFromServer("enu", pkg));
    EXPECT_EQ("2.0", pkg.version);
    EXPECT_EQ("http://x/a.tpk", pkg.link);
    EXPECT_EQ(1234u, pkg.size);
    Json::Value sent;
    // pkg_list is JSON text inside a query parameter, so it is parsed on its own. It carries the
    // version from before the call, 1.0, and names the package "id".
    ASSERT_TRUE(fromString(
        sent, maker.RequestsOf("/api/getPackages.php").at(0)["query"]["pkg_list"].asString()));
    EXPECT_EQ("a", sent[0]["id"].asString());
    EXPECT_EQ("1.0", sent[0]["version"].asString());

    // An empty list is a valid reply that lacks the package, and has its own result code, apart
    // from the general failure given below for a request without a name.
    maker.Json200("/api/getPackages.php", MakerList({}));
    EXPECT_FALSE(PMSGetPkgFromServer("enu", pkg));
    EXPECT_EQ(PKG_ERR_NOT_INSTALLED, TAVOPackageServer::getResult());

    PackageInfo unnamed;
    EXPECT_FALSE(PMSGetPkgFromServer("enu", unnamed));
    EXPECT_EQ(PKG_ERR_FAILED, TAVOPackageServer::getResult());
}

TEST_F(Catalogue, RecommendationsComeFromTheNamedScript) {
    Json::Value rec;
    rec["recommend"] = Json::Value(Json::arrayValue);
    rec["recommend"].append("a");
    maker.Json200("/api/recommend.php", rec);
    Json::Value result;
    ASSERT_TRUE(PMSGetRecommendPkgList("enu", "recommend.php", result));
    EXPECT_EQ(rec, result);
    // No route exists for this script, so the query fails, and the log line checked below names
    // the full URL that was asked.
    EXPECT_FALSE(PMSGetRecommendPkgList("enu", "missing.php", result));
    EXPECT_FALSE(PMSGetRecommendPkgList(nullptr, "recommend.php", result));
    EXPECT_TRUE(tavotest::SyslogContains("Failed to query pacakge server [" + maker.Url() +
                                         "/api/missing.php]"));
}

// The cache's age is taken from 64-bit times: a cache written after 2038
// (past a 32-bit time_t) is fresh for an hour and stale after.
TEST(CatalogueCache, FreshnessPast2038) {
    const std::string cache = "/tmp/cache2040.json";
    tavotest::WriteFile(cache, "{}");
    // Above 2147483647, the largest signed 32-bit value, so a time cut to 32 bits anywhere would
    // show.
    const int64_t written = 2208988800LL;  // 2040-01-01 00:00:00 UTC
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(written);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(0, utimensat(AT_FDCWD, cache.c_str(), times, 0));
    struct stat st;
    // The optional third argument receives the file's status; the next check uses it to show that
    // the stored time came back whole.
    ASSERT_TRUE(Internal::IsCacheFresh(cache, static_cast<time_t>(written + 60), &st));
    EXPECT_EQ(written, static_cast<int64_t>(st.st_mtime));
    EXPECT_TRUE(Internal::IsCacheFresh(cache, static_cast<time_t>(written + 3599)));
    EXPECT_FALSE(Internal::IsCacheFresh(cache, static_cast<time_t>(written + 3600)));
    // Here the cache is dated a day ahead of the current time, which is as stale as one a day old.
    EXPECT_FALSE(Internal::IsCacheFresh(cache, static_cast<time_t>(written - 86400)));
}

// The caches answer only for what they were asked of: another server, update channel,
// language or firmware, or another feeds file, is asked afresh; going back finds the old
// list again only while it is the newest of that language (the others are removed).
TEST_F(Catalogue, CachesAreKeyedByServerChannelLanguageFirmwareAndFeeds) {
    TestServer other;
    // The two servers list different names, so a result shows which of them it came from.
    maker.Json200(kList, MakerList({Entry("first", "1.0")}));
    other.Json200(kList, MakerList({Entry("second", "1.0")}));
    Json::Value result;
    ASSERT_TRUE(PMSQueryTavoPkgServer(false, "enu", result));
    EXPECT_EQ((std::vector<std::string>{"first 1.0"}), Names(result["packages"]));

    // The changes add up, since none is undone: the firmware step still runs against the other
    // server, on the beta channel and in German. Each step therefore differs from the one before
    // in a single thing.
    const struct {
        const char *what;
        std::function<void()> change;
        const char *lang;
    } steps[] = {
        {"another server", [&] { UseMakerServer(other.Url()); }, "enu"},
        {"another channel", [] { SetInfoKey("package_update_channel", "beta"); }, "enu"},
        {"another language", [] {}, "ger"},
        {"another firmware", [] { tavotest::Sh("sed -i 's/64570/64999/' /etc.defaults/VERSION"); },
         "ger"},
        {"another time zone", [] { SetInfoKey("timezone", "Europe/Berlin"); }, "ger"},
    };
    size_t asked = other.RequestsOf(kList).size();
    for (const auto &step : steps) {
        step.change();
        ASSERT_TRUE(PMSQueryTavoPkgServer(false, step.lang, result)) << step.what;
        EXPECT_EQ((std::vector<std::string>{"second 1.0"}), Names(result["packages"])) << step.what;
        // Exactly one more request: none would mean that a cache for other settings had answered.
        EXPECT_EQ(other.RequestsOf(kList).size(), ++asked) << step.what << ": asked afresh";
        // The same question again is the cache's.
        ASSERT_TRUE(PMSQueryTavoPkgServer(false, step.lang, result)) << step.what;
        EXPECT_EQ(other.RequestsOf(kList).size(), asked) << step.what << ": cached";
    }
    // Three German lists were fetched, for the language, firmware and time zone steps, and each
    // new one replaced the last.
    EXPECT_EQ(1u, CacheFiles("tavoserver.ger.").size()) << "one cache a language";
    EXPECT_EQ(1u, CacheFiles("tavoserver.enu.").size());

    // A language that is no plain word names no file: asked each time, nothing written.
    const size_t before = CacheFiles("tavoserver.").size();
    // The query still succeeds for these languages, but every call reaches the server, because
    // without a file name nothing can be kept.
    for (const char *lang : {"../../../etc/cron.d/x", "a/b", "", "..", "enu\n"}) {
        ASSERT_TRUE(PMSQueryTavoPkgServer(false, lang, result)) << lang;
        EXPECT_EQ(other.RequestsOf(kList).size(), ++asked) << lang;
    }
    EXPECT_EQ(before, CacheFiles("tavoserver.").size());
    EXPECT_FALSE(tavotest::Exists("/etc/cron.d/x.2f0c"));

    // The feed cache: another feeds file with an older time, or another maker, asks again.
    TestServer feedA, feedB;
    feedA.Json200("/feed", MakerList({Entry("toolA", "1.0")}));
    feedB.Json200("/feed", MakerList({Entry("toolB", "1.0")}));
    WriteFeeds({feedA.Url() + "/feed"});
    // Dates the feeds file ten minutes before the cache about to be written, so its time gives no
    // reason to ask again.
    SetAge(kFeeds, 600);
    ASSERT_TRUE(PMSQueryOtherPkgServer(false, "enu", result));
    EXPECT_EQ((std::vector<std::string>{"toolA 1.0"}), Names(result));
    WriteFeeds({feedB.Url() + "/feed"});
    SetAge(kFeeds, 600);  // older than the cache: only its content tells
    ASSERT_TRUE(PMSQueryOtherPkgServer(false, "enu", result));
    EXPECT_EQ((std::vector<std::string>{"toolB 1.0"}), Names(result));
    const size_t feedAsked = feedB.RequestsOf("/feed").size();
    // The feeds file stays as it is and only the maker changes. The merged list depends on which
    // packages the maker has, so it must be built again, at the cost of one more feed request.
    UseMakerServer(maker.Url());
    ASSERT_TRUE(PMSQueryOtherPkgServer(false, "enu", result));
    EXPECT_EQ(feedB.RequestsOf("/feed").size(), feedAsked + 1) << "another maker's list";
}

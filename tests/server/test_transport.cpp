// The HTTP transport against a real server on 127.0.0.1.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "server/curl_transfer.h"
#include "server/server_fixtures.h"
#include "support/json_fixtures.h"
#include "support/support.h"
#include "tavopkg/curl_tool.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_server.h"
#include "util/raii.h"

using namespace TAVOPackageTool;
using namespace srvtest;

// A base without a query gets "?", one that already carries x=1 gets "&". In the value the space
// becomes %20 and the "&" becomes %26, as a bare "&" would start another parameter.
TEST(QueryUrl, JoinsWithQuestionMarkOrAmpersandAndEscapesOnlyValues) {
    struct Case {
        const char *base;
        const char *want;
    } cases[] = {
        {"http://h/api/list.php", "http://h/api/list.php?k y=a%20b%26c"},
        {"http://h/api/list.php?x=1", "http://h/api/list.php?x=1&k y=a%20b%26c"},
    };
    for (const Case &c : cases) {
        Util::SzHash hash(16);
        ASSERT_EQ(0, TLIBCSzHashSetValue(hash.addr(), "k y", "a b&c"));
        Server::CurlEasy curl(curl_easy_init());
        std::string url;
        ASSERT_TRUE(PMSCurlGetQueryURL(curl.get(), c.base, hash.get(), url));
        // Keys go out as they are, values percent-encoded.
        EXPECT_EQ(c.want, url);
    }
}

// The query is cut at the first "?", so "x.tpk?a=1?b" gives "x.tpk"; cutting at the last would
// leave "x.tpk?a=1". A URL ending in a slash, or without one, has no name.
TEST(FileNameFromUrl, TakesTheLastSegmentWithoutQuery) {
    struct Case {
        const char *url, *want;
    } cases[] = {{"http://h/a/b/icon_72.png?v=2", "icon_72.png"},
                 {"http://h/a/", ""},
                 {"no-slash-here", ""},
                 {"http://h/x.tpk?a=1?b", "x.tpk"}};
    for (const Case &c : cases) {
        // The old value shows that the output is cleared when no name is found, not left alone.
        std::string name = "stale";
        PMSParseUrlToFileName(c.url, name);
        EXPECT_EQ(c.want, name) << c.url;
    }
}

TEST(FileLock, MissingFileIsNotLocked) {
    int fd = PMSLockFile("/tmp/no-such-file", true);
    EXPECT_LT(fd, 0);
    // The negative descriptor of the failed lock is passed on as well, so unlocking has to
    // tolerate it.
    PMSUnlockFile(fd);
    tavotest::WriteFile("/tmp/lockme", "x");
    fd = PMSLockFile("/tmp/lockme", false);
    EXPECT_GE(fd, 0);
    PMSUnlockFile(fd);
}

// The return value decides whether reply may be read: after an HTTP failure it keeps what the
// caller had in it. A 200 with an empty body counts as a failure too.
TEST(SendRequest, OnlyA200WithABodyIsAnAnswer) {
    TestServer srv;
    srv.Json200("/ok", Json::Value("fine"));
    Json::Value empty;
    empty["status"] = 200;
    empty["body"] = "";
    srv.Route("/empty", "*", empty);
    Json::Value redirect;
    redirect["status"] = 302;
    redirect["headers"]["Location"] = "/ok";
    srv.Route("/moved", "*", redirect);
    // This route redirects to itself, so a 200 never comes and the request must give up by itself.
    redirect["headers"]["Location"] = "/loop";
    srv.Route("/loop", "*", redirect);

    struct Case {
        const char *path;
        bool ok;
        std::string reply;
    } cases[] = {{"/ok", true, "\"fine\""},
                 {"/moved", true, "\"fine\""},
                 {"/empty", false, "untouched"},
                 {"/loop", false, "untouched"},
                 {"/missing", false, "untouched"}};
    for (const Case &c : cases) {
        // A marker instead of an empty string tells a reply that was not written from one that was
        // cleared.
        std::string reply = "untouched";
        EXPECT_EQ(c.ok, PMSDownloadSendRequest((srv.Url() + c.path).c_str(), false, reply, nullptr))
            << c.path;
        EXPECT_EQ(c.reply, reply) << c.path;
    }
    // The system's user agent goes along.
    EXPECT_FALSE(srv.RequestsOf("/ok").at(0)["agent"].asString().empty());
}

// Parameters of a POST travel in the body and leave the query string empty. "1 2" becomes 1%202
// and "&=" becomes %26%3D, so the separators inside values cannot be taken for real ones. The
// whole body is compared, which fixes the order of a and b as well.
TEST(SendRequest, PostCarriesTheEncodedParameters) {
    TestServer srv;
    srv.Json200("/api/x.php", Json::Value(1));
    Util::SzHash hash(16);
    ASSERT_EQ(0, TLIBCSzHashSetValue(hash.addr(), "a", "1 2"));
    ASSERT_EQ(0, TLIBCSzHashSetValue(hash.addr(), "b", "&="));
    std::string reply;
    ASSERT_TRUE(
        PMSDownloadSendRequest((srv.Url() + "/api/x.php").c_str(), true, reply, hash.get()));
    Json::Value req = srv.RequestsOf("/api/x.php").at(0);
    EXPECT_EQ("POST", req["method"].asString());
    EXPECT_EQ("a=1%202&b=%26%3D", req["body"].asString());
    EXPECT_EQ("", req["rawquery"].asString());
}

// Unlike the HTTP failures above, a name that cannot be resolved replaces reply: the call returns
// false, yet the caller gets a JSON error object to pass on.
TEST(SendRequest, RepeatedResolutionFailuresAnswerCommfail) {
    HostsOnly();
    std::string reply = "before";
    EXPECT_FALSE(PMSDownloadSendRequest("http://pkgs.invalid/api/x.php", false, reply, nullptr));
    Json::Value err = tavotest::JsonOf(reply);
    EXPECT_EQ(false, err["success"].asBool());
    EXPECT_EQ("common", err["sec"].asString());
    EXPECT_EQ("commfail", err["key"].asString());
    // Code 6 is libcurl's CURLE_COULDNT_RESOLVE_HOST.
    EXPECT_TRUE(
        tavotest::SyslogContains("Failed to download http://pkgs.invalid/api/x.php, code=6"));
}

// The destination is overwritten before the outcome is known, so the body of the 404 page takes
// the place of "old content". Callers must go by the return value, not by whether the file exists.
TEST(DownloadFile, FailureLeavesTheTruncatedFileAndResult295) {
    TestServer srv;
    tavotest::WriteFile("/tmp/dest", "old content");
    EXPECT_FALSE(PMSDownloadFile((srv.Url() + "/missing.png").c_str(), "/tmp/dest", nullptr,
                                 nullptr, nullptr));
    EXPECT_EQ(PKG_ERR_SERVER, TAVOPackageTool::getResult());
    EXPECT_TRUE(tavotest::Exists("/tmp/dest"));
    EXPECT_EQ("<html>not found</html>", tavotest::ReadFile("/tmp/dest"));
    EXPECT_TRUE(tavotest::SyslogContains("Failed to request packages, httpResponseCode=404"));

    // A null URL is a failure of the call itself and sets a different result from the server error
    // above.
    EXPECT_FALSE(PMSDownloadFile(nullptr, "/tmp/dest", nullptr, nullptr, nullptr));
    EXPECT_EQ(PKG_ERR_FAILED, TAVOPackageTool::getResult());
}

// The type and the URL handed back describe the last hop, not the address that was asked for. The
// test above passes null for these outputs and the timeout, so they are optional.
TEST(DownloadFile, FollowsRedirectsAndReportsTypeAndFinalUrl) {
    TestServer srv;
    tavotest::WriteFile("/tmp/img.png", "0123456789abcdef");
    srv.File("/final/icon.png", "/tmp/img.png", "image/png");
    Json::Value redirect;
    redirect["status"] = 301;
    redirect["headers"]["Location"] = srv.Url() + "/final/icon.png";
    srv.Route("/first", "*", redirect);

    std::string type, finalUrl;
    int timeout = 30;
    ASSERT_TRUE(
        PMSDownloadFile((srv.Url() + "/first").c_str(), "/tmp/got", &type, &finalUrl, &timeout));
    EXPECT_EQ("image/png", type);
    EXPECT_EQ(srv.Url() + "/final/icon.png", finalUrl);
    EXPECT_EQ("0123456789abcdef", tavotest::ReadFile("/tmp/got"));
}

// Makes two separate authorities before each test, so a certificate from one does not verify
// against the other.
class Https : public ::testing::Test {
  protected:
    void SetUp() override {
        MakeTestCa("/tmp/ca-trusted");
        MakeTestCa("/tmp/ca-other");
    }
};

TEST_F(Https, OnlyACertificateOfTheBundleIsTrusted) {
    struct Case {
        const char *caDir;
        bool trusted;
    } cases[] = {{"/tmp/ca-trusted", true}, {"/tmp/ca-other", false}};
    // Written once, ahead of both rows: the bundle stays the same and only the server's authority
    // changes.
    tavotest::WriteFile(kCaBundle, tavotest::ReadFile("/tmp/ca-trusted/ca.crt"));
    for (const Case &c : cases) {
        ServerOptions o;
        o.tls = true;
        o.certDir = c.caDir;
        // Built inside the loop, so each row gets a server with its own certificate, which ends
        // with the row.
        TestServer srv(o);
        srv.Json200("/api/x.php", Json::Value("secret"));
        std::string reply;
        EXPECT_EQ(c.trusted,
                  PMSDownloadSendRequest((srv.Url() + "/api/x.php").c_str(), false, reply, nullptr))
            << c.caDir;
        // For the refused server reply stays empty: neither the body nor an error object is put in
        // it.
        EXPECT_EQ(c.trusted ? "\"secret\"" : "", reply) << c.caDir;
    }
}

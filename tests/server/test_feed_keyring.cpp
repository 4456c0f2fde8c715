// A feed's keyrings reach the signing tool and decide whether its packages are trusted.

#include <gtest/gtest.h>

#include <string>

#include "lifecycle/lifecycle_fixtures.h"
#include "support/codesign_fixtures.h"
#include "support/support.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/package_server.h"

using namespace TAVOPackageTool;
using namespace tavotest;
using TAVOPackageServer::PMSUpdatePkgServerKey;

namespace {

const char kFeed[] = "http://feed.example/tpk";
const char kOtherFeed[] = "http://other.example/tpk";
const char kFile[] = "/tmp/in/fromfeed.tpk";

// A new PackageManager is made for each call, so no result carries over from an earlier install.
// Success is mapped to PKG_CODESIGN_OK because getResult is read only after a failure, which lets
// the tests compare one value.
PKG_ERRCODE installResult() {
    PackageManager mgr;
    if (mgr.install("admin", kFile, "/volume1", false, nullptr, "enu", false))
        return PKG_CODESIGN_OK;
    return mgr.getResult();
}

// Each ring list starts with a bare string ahead of the real object, so each update in these tests
// that goes through this helper also has to get past an element that is not an object.
Json::Value keyring(const std::string &pem) {
    Json::Value ring(Json::objectValue);
    ring["publisher"] = "FeedCorp";
    ring["key"] = pem;
    Json::Value rings(Json::arrayValue);
    rings.append("not a key");  // skipped, the others still count
    rings.append(ring);
    return rings;
}

}  // namespace

TEST(FeedKeyrings, AddedKeyringTrustsTheFeedsPackagesAndRemovalUntrustsThem) {
    BuildTpk(kFile, lctest::recordingTpk("fromfeed", "1.0"));
    SignWithStrangerKey(kFile, "feedcorp", "/tmp/feedcorp.pem");
    MustCodesign({"--newkey", "lmx", "--system"});
    // Level 1 is set before the first install so that the refusal comes from the unknown key and
    // not from the level: the same setting later gives PKG_CODESIGN_OK once the feed's key is
    // registered.
    WriteKeyValueFile("/etc/tavoinfo.conf",
                      KeyValues{{"language", "enu"}, {"pkg_source_trust_level", "1"}});
    EXPECT_EQ(installResult(), PKG_ERR_CODESIGN_2);

    const std::string pem = ReadFile("/tmp/feedcorp.pem");
    ASSERT_TRUE(PMSUpdatePkgServerKey(kFeed, keyring(pem)));
    // The assertions in these tests tell three statuses apart: 1 for a key that a feed vouches
    // for, 2 for a key no keyring holds, 4 for a revoked publisher.
    EXPECT_EQ(1, VerifyStatus(kFile));
    const std::string listed = Codesign({"--list"}).out;
    EXPECT_NE(std::string::npos, listed.find("\"feed\":\"http://feed.example/tpk\"")) << listed;
    EXPECT_NE(std::string::npos, listed.find("\"name\":\"FeedCorp\"")) << listed;

    // Another feed's keyring going away leaves this one alone.
    ASSERT_TRUE(PMSUpdatePkgServerKey(kOtherFeed, keyring(pem)));
    // A null value withdraws a feed's keyrings, as the empty array does further down. Both feeds
    // registered the same key, so status 1 afterwards shows that removal goes by feed and not by
    // key.
    ASSERT_TRUE(PMSUpdatePkgServerKey(kOtherFeed, Json::Value()));
    EXPECT_EQ(1, VerifyStatus(kFile));

    // Trusted at level 1, not the system's own publisher at level 0.
    WriteKeyValueFile("/etc/tavoinfo.conf",
                      KeyValues{{"language", "enu"}, {"pkg_source_trust_level", "0"}});
    EXPECT_EQ(installResult(), PKG_ERR_CODESIGN_LEVEL);
    WriteKeyValueFile("/etc/tavoinfo.conf",
                      KeyValues{{"language", "enu"}, {"pkg_source_trust_level", "1"}});
    EXPECT_EQ(installResult(), PKG_CODESIGN_OK);
    ASSERT_TRUE(Exists("/var/packages/fromfeed/INFO"));

    // A feed that now sends no keyrings is forgotten.
    ASSERT_TRUE(PMSUpdatePkgServerKey(kFeed, Json::Value(Json::arrayValue)));
    // The package file has not changed and the package is already installed, yet neither keeps the
    // trust alive: it hangs on the keyring alone.
    EXPECT_EQ(2, VerifyStatus(kFile));
    EXPECT_EQ(installResult(), PKG_ERR_CODESIGN_2);
    EXPECT_TRUE(
        AnyContains(PlatformLog("actions.log"), std::string("codesign --delserver ") + kFeed));
}

TEST(FeedKeyrings, AFeedKeyringReplacesTheFeedsEarlierOne) {
    BuildTpk(kFile, lctest::recordingTpk("fromfeed", "1.0"));
    SignWithStrangerKey(kFile, "first", "/tmp/first.pem");
    BuildTpk("/tmp/in/other.tpk", lctest::recordingTpk("other", "1.0"));
    SignWithStrangerKey("/tmp/in/other.tpk", "second", "/tmp/second.pem");
    MustCodesign({"--newkey", "lmx", "--system"});

    ASSERT_TRUE(PMSUpdatePkgServerKey(kFeed, keyring(ReadFile("/tmp/first.pem"))));
    EXPECT_EQ(1, VerifyStatus(kFile));
    EXPECT_EQ(2, VerifyStatus("/tmp/in/other.tpk"));
    // Both keys come under the publisher name FeedCorp, so a name check could not see the
    // replacement. The two packages, each signed with its own key, show it by swapping their
    // statuses from 1 and 2 to 2 and 1.
    ASSERT_TRUE(PMSUpdatePkgServerKey(kFeed, keyring(ReadFile("/tmp/second.pem"))));
    EXPECT_EQ(2, VerifyStatus(kFile));
    EXPECT_EQ(1, VerifyStatus("/tmp/in/other.tpk"));

    // Revoking a feed's publisher by name outlasts the feed sending its key again.
    MustCodesign({"--revoke", "FeedCorp"});
    ASSERT_TRUE(PMSUpdatePkgServerKey(kFeed, keyring(ReadFile("/tmp/second.pem"))));
    EXPECT_EQ(4, VerifyStatus("/tmp/in/other.tpk"));
}

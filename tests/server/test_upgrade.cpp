// The upgrade check against a local catalogue: reports, automatic installs,
// badge, mail and notifications.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/server_fixtures.h"
#include "support/support.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/package_server.h"
#include "tavopkg/update_settings.h"

using namespace TAVOPackageTool;
using namespace srvtest;

namespace {

const char kList[] = "/api/getPackageList.php";
const char kSet[] = "/usr/tavo/etc/packages/<auto_update_pkgs>";

// The version is part of the file name, so 1.0 and 1.1 of one package can exist side by side. The
// display name, such as "auto app", is what the notifications and the mail are searched for later.
std::string BuildPkg(const std::string &name, const std::string &version) {
    tavotest::Tpk t;
    t.name = name;
    t.version = version;
    t.info = InstallableInfo({{"displayname", name + " app"}});
    t.payload = {{"bin/" + name, "payload " + version}};
    t.scripts["start-stop-status"] = "exit 0";
    t.scripts["postupgrade"] = "exit 0";
    const std::string path = "/tmp/src/" + name + "-" + version + ".tpk";
    tavotest::BuildTpk(path, t);
    return path;
}

// Goes through the real installer, so the registry and INFO files are those the upgrade check will
// meet.
void Install(const std::string &name, const std::string &version) {
    PackageManager pm;
    ASSERT_TRUE(pm.installTPK(nullptr, BuildPkg(name, version), "/volume1")) << name;
}

// Reads the INFO file on disk, which shows whether an upgrade really took place whatever the check
// reported.
std::string InstalledVersion(const std::string &name) {
    return tavotest::ReadKeyValueFile("/var/packages/" + name + "/INFO")["version"];
}

std::vector<std::string> Args(const Json::Value &line) {
    std::vector<std::string> out;
    for (const Json::Value &a : line) out.push_back(a.asString());
    return out;
}

// The complete argument list must match in order; a call with one argument more or less does not
// count.
bool HasNotification(const std::vector<std::string> &want) {
    for (const Json::Value &n : Notifications())
        if (Args(n) == want) return true;
    return false;
}

// Keeps the order of the result, so comparisons also fix the order in which upgrades are reported.
std::vector<std::string> Names(const std::vector<PackageInfo> &v) {
    std::vector<std::string> out;
    for (const PackageInfo &p : v) out.push_back(p.package + " " + p.version);
    return out;
}

// The array is created first, so a list without entries is still sent as an array and not as null.
Json::Value MakerList(const std::vector<Json::Value> &entries) {
    Json::Value c;
    c["packages"] = Json::Value(Json::arrayValue);
    for (const Json::Value &e : entries) c["packages"].append(e);
    return c;
}

const std::vector<std::string> kBadge = {"tavoappnotify", "-c", "TAVO.THB.PkgManApp.Instance", "-u",
                                         "@administrators"};

// The count is the last argument and is compared as text, so one upgrade is "1".
std::vector<std::string> Badge(const std::string &count) {
    std::vector<std::string> b = kBadge;
    b.push_back(count);
    return b;
}

const char kLink[] = "<a href=javascript:TAVO.THB.AppLaunch('TAVO.THB.PkgManApp.Instance')>";

// The server is a member and therefore already running when SetUp asks for its URL. Each test
// starts with both notifications on and automatic updates limited to the chosen set; a test that
// needs other settings changes them itself.
class UpgradeCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        UseMakerServer(maker.Url());
        SetInfoKey("upgrade_pkg_lmx_notification", "yes");
        SetInfoKey("upgrade_pkg_email_notification", "yes");
        SetInfoKey("enable_pkg_autoupdate_all", "yes");
        SetInfoKey("pkg_autoupdate_all", "no");
    }
    TestServer maker;
};

}  // namespace

// Follows one scheduled run with three catalogue entries: "auto" is chosen and silent and gets
// installed, "manual" is only reported, and "notinstalled" is ignored because there is nothing to
// upgrade.
TEST_F(UpgradeCheck, ScheduledRunInstallsTheSilentChosenUpgradeAndReportsTheRest) {
    Install("auto", "1.0");
    Install("manual", "1.0");
    tavotest::WriteFile(kSet, "[\"auto\"]");

    const std::string tpk = BuildPkg("auto", "1.1");
    maker.File("/dl/auto.tpk", tpk, "application/octet-stream");
    Json::Value autoEntry = Entry("auto", "1.1");
    autoEntry["silent_upgrade"] = true;
    autoEntry["link"] = maker.Url() + "/dl/auto.tpk";
    // Taken from the very file the server hands out, so the download matches its catalogue entry.
    autoEntry["md5"] = tavotest::Md5Hex(tpk);
    Json::Value manual = Entry("manual", "2.0");
    // No route exists for this link. The package must not be fetched, and the check on its
    // requests below confirms that.
    manual["link"] = maker.Url() + "/dl/manual.tpk";
    maker.Json200(kList, MakerList({autoEntry, manual, Entry("notinstalled", "1.0")}));

    std::vector<PackageInfo> upgradable;
    ASSERT_TRUE(PMSCheckUpgrade(true, "admin", "enu", &upgradable));
    // "auto" is missing here because it has already been upgraded. What remains is also what the
    // badge counts, hence "1" below.
    EXPECT_EQ((std::vector<std::string>{"manual 2.0"}), Names(upgradable));
    EXPECT_EQ("1.1", InstalledVersion("auto"));
    EXPECT_EQ("1.0", InstalledVersion("manual"));
    EXPECT_TRUE(maker.RequestsOf("/dl/manual.tpk").empty());

    EXPECT_TRUE(HasNotification(Badge("1")));
    EXPECT_TRUE(HasNotification({"tavolmxnotify", "@administrators", "tree:leaf_packagemanage",
                                 "pkgmgr:upgrade_one_package", "manual app", kLink,
                                 "pkgmgr:pkgmgr_upgrade_noti_link", "</a>"}));
    std::vector<std::string> mail = tavotest::PlatformLog("mail.log");
    ASSERT_EQ(1u, mail.size());
    Json::Value m;
    ASSERT_TRUE(fromString(m, mail[0]));
    EXPECT_NE(std::string::npos, mail[0].find("PKGUpgrade"));
    EXPECT_NE(std::string::npos, mail[0].find("\"manual app\""));
    // The package that updated itself must not be announced as waiting for the user.
    EXPECT_EQ(std::string::npos, mail[0].find("auto app"));
    // The chosen set keeps the package that is still allowed to update itself.
    Json::Value set;
    ASSERT_TRUE(TAVOPackageServer::List(set));
    EXPECT_EQ(1u, set.size());
    EXPECT_EQ("auto", set[0].asString());
}

// Two chosen packages fail to update themselves for different reasons. "loud" comes from the
// maker's catalogue without silent_upgrade and loses its place in the set; "fromfeed" is silent
// but comes from a feed, so it is reported, not installed, and keeps its place.
TEST_F(UpgradeCheck, ChosenPackageWithoutSilentUpgradeLeavesTheSetAndFeedsAreOnlyReported) {
    Install("loud", "1.0");
    Install("fromfeed", "1.0");
    tavotest::WriteFile(kSet, "[\"fromfeed\",\"loud\"]");
    Json::Value loud = Entry("loud", "1.1");
    loud["link"] = maker.Url() + "/dl/loud.tpk";
    maker.Json200(kList, MakerList({loud}));

    TestServer feed;
    Json::Value feedEntry = Entry("fromfeed", "3.0");
    // Set on purpose: with it, the feed as source is the only thing that holds the installation
    // back.
    feedEntry["silent_upgrade"] = true;
    feedEntry["link"] = feed.Url() + "/dl/fromfeed.tpk";
    Json::Value feedList(Json::arrayValue);
    feedList.append(feedEntry);
    feed.Json200("/feed", feedList);
    Json::Value feeds(Json::arrayValue);
    feeds.append(Json::Value(Json::objectValue));
    feeds[0]["feed"] = feed.Url() + "/feed";
    tavotest::WriteFile("/usr/tavo/etc/packages/feeds", toString(feeds));

    std::vector<PackageInfo> upgradable;
    ASSERT_TRUE(PMSCheckUpgrade(true, nullptr, "", &upgradable));
    // Entries of the maker's catalogue come before those of the feeds.
    EXPECT_EQ((std::vector<std::string>{"loud 1.1", "fromfeed 3.0"}), Names(upgradable));
    EXPECT_TRUE(feed.RequestsOf("/dl/fromfeed.tpk").empty());
    EXPECT_TRUE(maker.RequestsOf("/dl/loud.tpk").empty());
    // Losing automatic updates is announced separately for the package, in addition to the summary
    // of upgrades.
    EXPECT_TRUE(HasNotification({"tavolmxnotify", "-c", "TAVO.THB.PkgManApp.Instance", "-t",
                                 "false", "@administrators", "tree:leaf_packagemanage",
                                 "pkgmgr:auto_update_non_support", "loud app"}));
    EXPECT_TRUE(HasNotification(Badge("2")));
    // With more than one upgrade the message carries the count in place of the package's name.
    EXPECT_TRUE(HasNotification({"tavolmxnotify", "@administrators", "tree:leaf_packagemanage",
                                 "pkgmgr:upgrade_packages", "2", kLink,
                                 "pkgmgr:pkgmgr_upgrade_noti_link", "</a>"}));
    Json::Value set;
    ASSERT_TRUE(TAVOPackageServer::List(set));
    EXPECT_EQ(1u, set.size());
    EXPECT_EQ("fromfeed", set[0].asString());
}

// Of the four packages only "newer" counts. 1.0 equals the installed version, 0.9 is below it, and
// 5.0 is newer but held back by the limit file.
TEST_F(UpgradeCheck, OnlyNewerRunnableVersionsCountAndAnUnscheduledRunOnlySetsTheBadge) {
    for (const char *n : {"same", "older", "newer", "blocked"}) Install(n, "1.0");
    // Written after the installs, so version 1.0 of "blocked" goes in before the limit exists.
    tavotest::WriteKeyValueFile("/etc.defaults/tavopackageslimit.conf",
                                tavotest::KeyValues{{"blocked", "[\"1.5\", \"9.0\"]"}});
    Json::Value silentNewer = Entry("newer", "1.1");
    silentNewer["silent_upgrade"] = true;
    silentNewer["link"] = maker.Url() + "/dl/newer.tpk";
    maker.Json200(kList, MakerList({Entry("same", "1.0"), Entry("older", "0.9"), silentNewer,
                                    Entry("blocked", "5.0")}));
    // Overrides the fixture: with every package allowed to update itself, and "newer" silent, only
    // the unscheduled run keeps it from being installed.
    SetInfoKey("pkg_autoupdate_all", "yes");

    std::vector<PackageInfo> upgradable;
    ASSERT_TRUE(PMSCheckUpgrade(false, nullptr, nullptr, &upgradable));
    EXPECT_EQ((std::vector<std::string>{"newer 1.1"}), Names(upgradable));
    // Not scheduled: nothing installs itself, nobody is told but the badge.
    EXPECT_TRUE(maker.RequestsOf("/dl/newer.tpk").empty());
    EXPECT_TRUE(HasNotification(Badge("1")));
    // Notifications are on in the fixture, so a desktop message here would mean that the
    // unscheduled run had sent one.
    for (const Json::Value &n : Notifications()) EXPECT_EQ("tavoappnotify", n[0].asString());
    EXPECT_TRUE(tavotest::PlatformLog("mail.log").empty());

    // This form answers for a single package: true only if it has an upgrade that counts. An empty
    // name is false.
    EXPECT_TRUE(TAVOPackageServer::PMSCheckUpgrade(false, "newer", nullptr));
    EXPECT_FALSE(TAVOPackageServer::PMSCheckUpgrade(false, "same", nullptr));
    EXPECT_FALSE(TAVOPackageServer::PMSCheckUpgrade(false, "blocked", nullptr));
    EXPECT_FALSE(TAVOPackageServer::PMSCheckUpgrade(false, "", nullptr));
}

// The catalogue has no route, so the request fails. The badge must then be left alone: setting it
// to zero would tell the user that everything is up to date.
TEST_F(UpgradeCheck, FailedCatalogueSetsNoBadge) {
    Install("manual", "1.0");
    std::vector<PackageInfo> upgradable;
    EXPECT_FALSE(PMSCheckUpgrade(true, nullptr, "enu", &upgradable));
    EXPECT_TRUE(upgradable.empty());
    for (const Json::Value &n : Notifications()) EXPECT_NE("tavoappnotify", n[0].asString());
}

TEST_F(UpgradeCheck, ASuccessfulInstallRefreshesTheBadgeInTheBackground) {
    // The route must be in place before the install, because the install itself starts the check.
    // The catalogue offers 2.0 against the installed 1.0, which makes the badge "1".
    maker.Json200(kList, MakerList({Entry("fresh", "2.0")}));
    PackageManager pm;
    ASSERT_TRUE(pm.installTPK(nullptr, BuildPkg("fresh", "1.0"), "/volume1"));
    bool seen = false;
    // The check runs in the background, so the test polls for its result: 1500 rounds of 20 ms,
    // about 30 seconds at most, ending as soon as the badge appears.
    for (int i = 0; i < 1500 && !seen; ++i) {
        seen = HasNotification(Badge("1"));
        if (!seen) usleep(20000);
    }
    EXPECT_TRUE(seen);
    // A check after an install tells nobody but the badge.
    EXPECT_TRUE(tavotest::PlatformLog("mail.log").empty());
}

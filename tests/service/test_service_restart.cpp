// System-service restarts through the stand-in's services, and the
// package-event hooks.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "service_fixtures.h"
#include "tavopkg/errcode.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/services.h"

using namespace TAVOPackageTool;
using namespace tavotest;

namespace {

using Lines = std::vector<std::string>;

// The match is on the whole line, so "reload samba" is not satisfied by a longer or shorter entry.
// It says nothing about order, which is why the order of the actions has its own test.
bool Has(const Lines &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Comparing two JSON arrays checks order and length as well as content. Starting from arrayValue
// matters for an empty list, which would otherwise be a null value and differ from an empty array.
Json::Value Array(const Lines &items) {
    Json::Value v(Json::arrayValue);
    for (const std::string &s : items) {
        v.append(s);
    }
    return v;
}

}  // namespace

// A service that fails is noted and the walk goes on, but any earlier failure keeps the firewall
// reload from running. In the nfs row the mask 0x8000 | 0x40000000 still reaches netservice as
// 0x40008000, yet firewall-reload must be missing from the log. One mask bit can stand for several
// daemons: 0x4 covers samba, winbindd and nmbd, and a failure of winbindd is reported once, under
// samba, with nmbd never reached.
TEST(ServiceRestart, FailuresAreCollectedAndStopTheFirewallOnly) {
    struct Case {
        const char *what;
        unsigned long mask;
        Lines knobs;
        bool answer;
        Lines services;  // parameter "services" when the answer is false
        Lines done;      // actions.log lines that must be there
        Lines notDone;   // ... and must not
    } cases[] = {
        {"samba fails, apache-web still restarts",
         0x4 | 0x40,
         {"services/samba/fail-reload"},
         false,
         {"samba"},
         {"restart httpd-user"},
         {"reload winbindd", "reload nmbd"}},
        {"winbindd fails: samba once",
         0x4,
         {"services/winbindd/fail-reload"},
         false,
         {"samba"},
         {"reload samba"},
         {"reload nmbd"}},
        {"nfs fails: no firewall reload",
         0x8000 | 0x40000000,
         {"services/nfsd/fail-reload"},
         false,
         {"nfs"},
         {"netservice 0x40008000"},
         {"firewall-reload"}},
        {"firewall reload fails",
         0x40000000 | 0x8,
         {"services/firewall/fail-reload"},
         false,
         {"firewall"},
         {"reload crond"},
         {}},
        {"apache-sys down",
         0x80000000,
         {"services/apache-sys/fail-restart"},
         false,
         {"apache-sys"},
         {"netservice 0x80000000"},
         {}},
        {"apache-sys up", 0x80000000, {}, true, {}, {"netservice 0x80000000"}, {}},
        {"sitehost preferred when enabled",
         0x40,
         {"services/sitehost/enabled"},
         true,
         {},
         {"restart sitehost"},
         {"restart httpd-user"}},
        {"all in order",
         0x1 | 0x4 | 0x8 | 0x8000 | 0x20000 | 0x40000000,
         {},
         true,
         {},
         {"reload nfsd", "reload atalk", "reload avahi", "reload crond", "reload samba",
          "reload winbindd", "reload nmbd", "firewall-reload"},
         {}},
        {"several failures in walk order",
         0x8000 | 0x1 | 0x40,
         {"services/nfsd/fail-reload", "services/atalk/fail-reload",
          "services/httpd-user/fail-restart"},
         false,
         {"nfs", "applenetwork", "apache-web"},
         {},
         {}},
    };
    for (const Case &c : cases) {
        // The knobs of every row lie below services, so this clears the failures set by the row
        // before and has to come before SetKnob. The log must go as well: the first row leaves
        // "restart httpd-user", which the sitehost row demands to be absent.
        RemoveAll(PlatformPath("services"));
        RemoveAll(PlatformPath("actions.log"));
        for (const std::string &k : c.knobs) {
            SetKnob(k);
        }
        // A new manager for each row keeps the result code and the "services" parameter of an
        // earlier failure out of this one.
        PackageManager pm;
        EXPECT_EQ(c.answer, pm.RestartServicesAction(c.mask)) << c.what;
        Lines actions = PlatformLog("actions.log");
        if (!c.answer) {
            EXPECT_EQ(PKG_ERR_RESTART_SERVICE, pm.getResult()) << c.what;
            // The list follows the walk and not the value of the bits: 0x8000 | 0x1 | 0x40 gives
            // nfs, applenetwork, apache-web, although 0x1 is the lowest bit.
            EXPECT_EQ(Array(c.services), pm.getJsonParam("services")) << c.what;
        }
        for (const std::string &l : c.done) {
            EXPECT_TRUE(Has(actions, l)) << c.what << ": " << l;
        }
        for (const std::string &l : c.notDone) {
            EXPECT_FALSE(Has(actions, l)) << c.what << ": " << l;
        }
    }
}

TEST(ServiceRestart, WalkOrderOfTheActions) {
    PackageManager pm;
    // Seven bits give ten lines, since 0x4 alone makes three and netservice adds its own. That
    // call gets the whole mask, including the bits already served by single reloads: 0x4d + 0x8000
    // + 0x20000 + 0x40000000 = 0x4002804d. The full log is compared, so an extra, missing or moved
    // action fails the test.
    ASSERT_TRUE(pm.RestartServicesAction(0x1 | 0x4 | 0x8 | 0x40 | 0x8000 | 0x20000 | 0x40000000));
    EXPECT_EQ((Lines{"reload nfsd", "reload atalk", "reload avahi", "reload crond", "reload samba",
                     "reload winbindd", "reload nmbd", "restart httpd-user",
                     "netservice 0x4002804d", "firewall-reload"}),
              PlatformLog("actions.log"));
}

TEST(ServiceRestart, NothingToDo) {
    PackageManager pm;
    // A zero mask touches nothing and keeps the lock.
    ASSERT_TRUE(pm.ExLock(1));
    EXPECT_TRUE(pm.RestartServicesAction(0));
    EXPECT_TRUE(PlatformLog("actions.log").empty());
    RunResult held = Sh("exec 9>/tmp/lock/lock_pkg && flock -n 9");
    EXPECT_NE(0, held.status);

    // Any other mask keeps it too: the operation that restarts the services still owns it.
    EXPECT_TRUE(pm.RestartServicesAction(0x8));
    RunResult still = Sh("exec 9>/tmp/lock/lock_pkg && flock -n 9");
    EXPECT_NE(0, still.status) << "a service restart gave the package lock away";

    // No operation type: nothing, whatever the mask.
    RemoveAll(PlatformPath("actions.log"));
    EXPECT_FALSE(pm.RestartServices(PKG_NONE, 0x8));
    EXPECT_TRUE(PlatformLog("actions.log").empty());
}

// A zero mask means the current record's own mask for the kind of operation.
TEST(ServiceRestart, RestartServicesTakesTheCurrentRecordsMask) {
    // The last row passes its own mask, with bit 40 set beyond the 32-bit range. That high bit
    // must not keep bit 0 from being served, so atalk comes first.
    struct Case {
        PKG_INSTALLATION_TYPE type;
        unsigned long long mask;
        const char *action;
    } cases[] = {
        {PKG_START, 0, "reload crond"},
        {PKG_STOP, 0, "reload crond"},
        {PKG_INSTALL, 0, "reload avahi"},
        {PKG_UNINSTALL, 0, "reload avahi"},
        {PKG_START, 0x1ULL | (1ULL << 40), "reload atalk"},
    };
    for (const Case &c : cases) {
        RemoveAll(PlatformPath("actions.log"));
        PackageManager pm;
        // The two masks differ so that the first action tells which was read: 0x8 leads to crond
        // and 0x20000 to avahi.
        pm.getPackageInfoData().startstop_restart_services = 0x8;
        pm.getPackageInfoData().instuninst_restart_services = 0x20000;
        EXPECT_TRUE(pm.RestartServices(c.type, c.mask)) << c.type;
        Lines actions = PlatformLog("actions.log");
        // This has to be an ASSERT, because front() on an empty vector is undefined.
        ASSERT_FALSE(actions.empty()) << c.type;
        EXPECT_EQ(c.action, actions.front()) << c.type;
    }
}

TEST(ServiceRestart, ServiceErrorEnumNamesNetworkServicesThatAreDown) {
    // The two masks use different bits for the same service: a request of 0x80000000 is met by
    // 0x200 in the answer, and 0x40000000 by 0x04000000. So for 0xC0000000 with 0x04000000 up,
    // only apache-sys is missing. The casts are needed because these constants do not fit an int
    // and braces forbid narrowing.
    struct Case {
        int requested;
        int up;
        Lines failed;
    } cases[] = {
        {static_cast<int>(0x80000000u), 0, {"apache-sys"}},
        {static_cast<int>(0x80000000u), 0x200, {}},
        {0x40000000, 0, {"firewall"}},
        {static_cast<int>(0xC0000000u), 0x04000000, {"apache-sys"}},
        {0x4 | 0x40, 0, {}},  // not read from the network-service answer
    };
    for (const Case &c : cases) {
        // The list starts with an entry to show that names are appended and nothing is cleared.
        // The return value is the size of the whole list, so one failure gives 2.
        std::vector<std::string> failed{"earlier"};
        EXPECT_EQ(static_cast<int>(c.failed.size() + 1),
                  ServiceErrorEnum(failed, c.requested, c.up));
        Lines expected{"earlier"};
        expected.insert(expected.end(), c.failed.begin(), c.failed.end());
        EXPECT_EQ(expected, failed);
    }
}

TEST(ServiceRestart, FindRestartServicesCombinesTheOtherPackages) {
    servicetest::Controlled x = servicetest::Pkg("X", {}, false, false);
    // The double space must not produce an empty name, and "unknown" adds no bit. What remains is
    // 0x8 for cron and 0x20000 for mdns.
    x.info = {{"startstop_restart_services", "cron  mdns unknown"}};
    servicetest::Install(x);
    servicetest::Controlled last = servicetest::Pkg("Last", {}, false, false);
    last.info = {{"startstop_restart_services", "nfs"}};  // not read: the current record counts
    servicetest::Install(last);

    PackageManager pm;
    pm.getPackageInfoData().startstop_restart_services = 0x4;
    // X is the last name here, so its own record is passed over and only the 0x4 of the current
    // record counts.
    EXPECT_EQ(0x4ULL, pm.findRestartServices({"X"}));
    // Now X is no longer last and is read, while "Missing" is skipped without spoiling the result:
    // 0x4 | 0x8 | 0x20000 = 0x2002c is not expected in any other form, so nfs from "Last" must add
    // nothing.
    EXPECT_EQ(0x4ULL | 0x8 | 0x20000, pm.findRestartServices({"X", "Missing", "Last"}));
}

// The hooks see the event in their environment, and the variables are gone afterwards.
TEST(ServiceHooks, EnvironmentOfEachEvent) {
    // Sorting makes the output independent of the order of the environment, so the expected lists
    // below must be sorted too. The closing "--" ends each run, and a second run for the same
    // event would show up as extra lines.
    WriteFile("/usr/tavo/tavopkg/record",
              "#!/bin/sh\n{ env | grep '^TAVOPKG_' | grep -v -e '^TAVOPKG_IN_SANDBOX=' -e "
              "'^TAVOPKG_NAS_IMAGE=' | "
              "sort; echo --; } >> /tmp/hook.env\n",
              0755);
    WriteFile("/tmp/real-hook", "#!/bin/sh\necho link >> /tmp/hook.link\n", 0755);
    // A symlink to an executable counts as a hook. The directory and the 0644 file that follow
    // must be passed over.
    ASSERT_EQ(0, symlink("/tmp/real-hook", "/usr/tavo/tavopkg/linked"));
    MakeDirs("/usr/tavo/tavopkg/subdir");
    WriteFile("/usr/tavo/tavopkg/not-executable", "#!/bin/sh\necho ran >> /tmp/hook.bad\n", 0644);

    PackageInfo pkg;
    pkg.package = "foo";
    pkg.version = "2.0";
    PackageInfo old;
    old.version = "1.0";

    // For PKG_NONE the start/stop flag sets both the boot status and the package status. For other
    // types 1 gives START and 0 gives STOP, while -1 leaves the status to the operation: UPGRADE
    // has one, PKG_RESTART has none. The old version appears only in the row that passes an old
    // record.
    struct Case {
        PKG_INSTALLATION_TYPE type;
        int startStop;
        const PackageInfo *old;
        Lines env;
    } cases[] = {
        {PKG_NONE,
         1,
         nullptr,
         {"TAVOPKG_BOOT_STATUS=UPSTART", "TAVOPKG_PKGNAME=foo", "TAVOPKG_PKGVER=2.0",
          "TAVOPKG_PKG_STATUS=START"}},
        {PKG_NONE,
         0,
         nullptr,
         {"TAVOPKG_BOOT_STATUS=SHUTDOWN", "TAVOPKG_PKGNAME=foo", "TAVOPKG_PKGVER=2.0",
          "TAVOPKG_PKG_STATUS=STOP"}},
        {PKG_UPGRADE,
         -1,
         &old,
         {"TAVOPKG_OLD_PKGVER=1.0", "TAVOPKG_PKGNAME=foo", "TAVOPKG_PKGVER=2.0",
          "TAVOPKG_PKG_STATUS=UPGRADE"}},
        {PKG_RESTART,
         0,
         nullptr,
         {"TAVOPKG_PKGNAME=foo", "TAVOPKG_PKGVER=2.0", "TAVOPKG_PKG_STATUS=STOP"}},
        {PKG_RESTART, -1, nullptr, {"TAVOPKG_PKGNAME=foo", "TAVOPKG_PKGVER=2.0"}},
        {PKG_INSTALL,
         1,
         nullptr,
         {"TAVOPKG_PKGNAME=foo", "TAVOPKG_PKGVER=2.0", "TAVOPKG_PKG_STATUS=START"}},
    };
    for (const Case &c : cases) {
        RemoveAll("/tmp/hook.env");
        // Left over from the caller: must not reach the hook.
        setenv("TAVOPKG_BOOT_STATUS", "stale", 1);
        setenv("TAVOPKG_OLD_PKGVER", "stale", 1);
        setenv("TAVOPKG_PKG_STATUS", "stale", 1);
        EXPECT_TRUE(PMSCheckServiesStatus(pkg, c.old, c.type, c.startStop));
        Lines expected = c.env;
        expected.push_back("--");
        EXPECT_EQ(expected, ReadLines("/tmp/hook.env")) << c.type << " " << c.startStop;
        for (const char *v : {"TAVOPKG_BOOT_STATUS", "TAVOPKG_OLD_PKGVER", "TAVOPKG_PKG_STATUS",
                              "TAVOPKG_PKGNAME", "TAVOPKG_PKGVER"}) {
            // The variables are removed and not put back to the "stale" values set above.
            EXPECT_EQ(nullptr, getenv(v)) << v;
        }
    }
    // hook.link is not removed between rows, so it gathers one line for each event.
    EXPECT_EQ(static_cast<size_t>(std::size(cases)), ReadLines("/tmp/hook.link").size());
    EXPECT_FALSE(Exists("/tmp/hook.bad"));
}

// A missing hook directory is a success with nothing to run, and the variables must still be
// cleared on that path. Something at the path that is not a directory is a failure.
TEST(ServiceHooks, NoHookDirectory) {
    RemoveAll("/usr/tavo/tavopkg");
    setenv("TAVOPKG_PKGNAME", "stale", 1);
    setenv("TAVOPKG_BOOT_STATUS", "stale", 1);
    PackageInfo pkg;
    pkg.package = "foo";
    EXPECT_TRUE(PMSCheckServiesStatus(pkg, nullptr, PKG_START, 1));
    EXPECT_EQ(nullptr, getenv("TAVOPKG_PKGNAME"));
    EXPECT_EQ(nullptr, getenv("TAVOPKG_BOOT_STATUS"));

    WriteFile("/usr/tavo/tavopkg", "a file, not a directory");
    EXPECT_FALSE(PMSCheckServiesStatus(pkg, nullptr, PKG_START, 1));
}

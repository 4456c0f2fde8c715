// Fresh installs through the install entry, end to end in the sandbox.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lifecycle_fixtures.h"
#include "support/support.h"
#include "tavopkg/package_manager.h"

using namespace TAVOPackageTool;
using namespace tavotest;
using namespace lctest;

namespace {

std::string base64Of(const std::string &path) {
    RunResult r = Run({"/usr/bin/base64", "-w0", path});
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
}

bool contains(const std::vector<std::string> &lines, const std::string &needle) {
    for (const auto &l : lines)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(FreshInstall, PlacesRegistersRunsScriptsAndLogs) {
    Tpk t = recordingTpk("demo", "1.0-0001", {{"displayname", "Demo App"}, {"startable", "no"}});
    t.scripts["preinst"] = recordScript("preinst") + "";
    t.scripts["preinst"] = "env | grep '^TAVOPKG_' | sort > /tmp/preinst-env\n"
                           "ls \"$TAVOPKG_PKGINST_TEMP_DIR\" > /tmp/preinst-payload\n" +
                           recordScript("preinst");
    t.files["PACKAGE_ICON.PNG"] = "icon-72-bytes";
    t.files["PACKAGE_ICON_256.PNG"] = "icon-256-bytes";
    WriteFile("/tmp/icon72", "icon-72-bytes");
    WriteFile("/tmp/icon256", "icon-256-bytes");

    PackageManager mgr;
    ASSERT_TRUE(buildAndInstall(mgr, "/tmp/in/demo.tpk", t)) << mgr.getResult();

    EXPECT_EQ(ReadFile("/volume1/@appstore/demo/bin/app"), "payload 1.0-0001");
    EXPECT_EQ(ReadLink("/var/packages/demo/target"), "/volume1/@appstore/demo");
    EXPECT_EQ(ReadLink("/var/packages/demo/etc"), "/usr/tavo/etc/packages/demo");

    auto info = ReadKeyValueFile("/var/packages/demo/INFO");
    EXPECT_EQ(info["package_icon"], base64Of("/tmp/icon72"));
    EXPECT_EQ(info["package_icon_256"], base64Of("/tmp/icon256"));
    EXPECT_EQ(info.count("package_icon_120"), 0u);

    // preinst, postinst, then the start a package that is not startable always gets.
    std::vector<std::string> rec = record();
    ASSERT_EQ(rec.size(), 3u);
    EXPECT_EQ(rec[0], "preinst  1.0-0001 ");
    EXPECT_EQ(rec[1], "postinst  1.0-0001 ");
    EXPECT_EQ(rec[2], "start-stop-status start demo");

    auto env = ReadKeyValueFile("/tmp/preinst-env");
    EXPECT_EQ(env["TAVOPKG_PKGNAME"], "demo");
    EXPECT_EQ(env["TAVOPKG_PKG_STATUS"], "INSTALL");
    EXPECT_EQ(env["TAVOPKG_PKGDEST_VOL"], "/volume1");
    EXPECT_EQ(env["TAVOPKG_TEMP_TPKFILE"], "/tmp/in/demo.tpk");
    EXPECT_EQ(env["TAVOPKG_USERNAME"], "admin");
    EXPECT_EQ(env["TAVOPKG_LMX_LANGUAGE"], "enu");
    EXPECT_EQ(env["TAVOPKG_PKG_PROGRESS_PATH"], "/tmp/install_progress_demo");
    EXPECT_EQ(env["TAVOPKG_TEMP_LOGFILE"], mgr.getLogFilePath());
    EXPECT_EQ(env.count("TAVOPKG_OLD_PKGVER"), 0u);
    EXPECT_EQ(ReadFile("/tmp/preinst-payload"), "bin\n");
    // The working directory is gone once the install ends.
    const std::string work = env["TAVOPKG_PKGINST_TEMP_DIR"];
    ASSERT_FALSE(work.empty());
    EXPECT_FALSE(Exists(work));

    std::vector<std::string> log = ReadLines("/var/log/tavopkg.log");
    EXPECT_TRUE(contains(log, "install demo 1.0-0001 successfully"));
    EXPECT_TRUE(contains(log, "Begin:\t/volume1/@appstore") || contains(log, "Begin:"));
    std::vector<std::string> events = PlatformLog("events.log");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "type=2 level=1 event=0x13700001 params=[Demo App|||]");
}

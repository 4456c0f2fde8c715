// Names and paths with blanks, quotes, '$', '`' and ';' reach no shell as code.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lifecycle_fixtures.h"
#include "support/support.h"
#include "tavopkg/package_manager.h"

using namespace TAVOPackageTool;
using namespace tavotest;
using namespace lctest;

TEST(HostileNames, InstallUpgradeAndUninstallRunNoCommandOfTheirOwn) {
    // Each piece would create a file in the current directory if a shell ever ran it; the
    // single quotes are balanced so that an unquoted use would parse, and run them.
    const std::string name = "q''x \"dq\" $(touch pwned1);touch pwned2;`touch pwned3` $HOME";
    const std::string dir = "/tmp/in dir;touch pwned4 $(touch pwned5)'";
    MakeDirs("/tmp/cwd");
    ASSERT_EQ(chdir("/tmp/cwd"), 0);

    PackageManager mgr;
    ASSERT_TRUE(buildAndInstall(mgr, dir + "/v1 'x'.tpk", recordingTpk(name, "1.0"), true))
        << mgr.getResult();
    const std::string target = "/volume1/@appstore/" + name;
    EXPECT_EQ(ReadFile(target + "/bin/app"), "payload 1.0");
    EXPECT_EQ(ReadLink("/var/packages/" + name + "/target"), target);

    PackageManager up;
    ASSERT_TRUE(buildAndInstall(up, dir + "/v2 $x;.tpk", recordingTpk(name, "2.0")))
        << up.getResult();
    EXPECT_EQ(ReadFile(target + "/bin/app"), "payload 2.0");
    EXPECT_EQ(recordOf("postupgrade"),
              (std::vector<std::string>{"postupgrade " + name + " 2.0 1.0"}));
    EXPECT_EQ(recordOf("start-stop-status start").size(), 2u) << "started again after the upgrade";

    PackageManager rm;
    ASSERT_TRUE(rm.uninstall(name, nullptr, nullptr, PKG_UNINSTALL, false, nullptr))
        << rm.getResult();
    EXPECT_FALSE(Exists(target));
    EXPECT_FALSE(Exists("/var/packages/" + name));

    for (const char *f : {"pwned1", "pwned2", "pwned3", "pwned4", "pwned5"}) {
        EXPECT_FALSE(Exists(std::string("/tmp/cwd/") + f)) << f;
        EXPECT_FALSE(Exists(std::string("/") + f)) << f;
    }
}

// tar reads "host:file" as a remote archive: a package file named relatively with a colon
// must install and upgrade from the local file, icons included.
TEST(HostileNames, RelativePackageFileWithAColonInstallsAndUpgrades) {
    MakeDirs("/tmp/in");
    ASSERT_EQ(chdir("/tmp/in"), 0);
    for (const char *version : {"1.0", "2.0"}) {
        SCOPED_TRACE(version);
        Tpk t = recordingTpk("colon", version);
        t.files["PACKAGE_ICON.PNG"] = std::string("icon ") + version;
        const std::string file = std::string("colon:") + version + ".tpk";
        BuildTpk("/tmp/in/" + file, t);
        PackageManager mgr;
        ASSERT_TRUE(mgr.install("admin", file, "/volume1", false, nullptr, "enu", false))
            << mgr.getResult();
        EXPECT_EQ(ReadFile("/volume1/@appstore/colon/bin/app"), std::string("payload ") + version);
        EXPECT_FALSE(ReadKeyValueFile("/var/packages/colon/INFO")["package_icon"].empty());
    }
    EXPECT_EQ(recordOf("postupgrade"), (std::vector<std::string>{"postupgrade colon 2.0 1.0"}));
}

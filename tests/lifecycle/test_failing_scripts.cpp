// Each lifecycle script failing in turn: the operation reports it, the package
// is left in the state the failing step leaves it in, and no later step runs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lifecycle_fixtures.h"
#include "support/support.h"
#include "tavopkg/package_manager.h"

using namespace TAVOPackageTool;
using namespace tavotest;
using namespace lctest;

namespace {

bool Installed(const std::string &name) {
    return Exists("/var/packages/" + name + "/INFO") &&
           ReadFile("/volume1/@appstore/" + name + "/bin/app") == "payload 1.0";
}

}  // namespace

TEST(FailingScript, FreshInstallStopsAtTheFailingScript) {
    struct Case {
        const char *script;
        bool registered;                  // the package stays registered after the failure
        std::vector<std::string> record;  // what ran, in order
    } cases[] = {
        // preinst runs before anything outside the working directory is touched
        {"preinst", false, {"preinst demo 1.0 "}},
        // postinst runs after registration: the package stays, but is not started
        {"postinst", true, {"preinst demo 1.0 ", "postinst demo 1.0 "}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        RemoveAll(kRecord);
        Tpk t = recordingTpk("demo", "1.0");
        t.scripts[c.script] = recordScript(c.script, 1);

        PackageManager mgr;
        EXPECT_FALSE(buildAndInstall(mgr, "/tmp/in/demo.tpk", t, /*start=*/true));
        EXPECT_EQ(PKG_ERR_FAILED, mgr.getResult());
        EXPECT_EQ(c.record, record());
        EXPECT_EQ(c.registered, Installed("demo"));
        EXPECT_FALSE(Exists("/tmp/running-demo")) << "started after a failed " << c.script;
        EXPECT_FALSE(Exists("/var/packages/demo/enabled"));

        PackageManager rm;
        if (c.registered) {
            ASSERT_TRUE(rm.uninstall("demo", nullptr, "enu", PKG_UNINSTALL, true, "admin"));
        }
    }
}

TEST(FailingScript, UninstallStopsAtAFailingPreuninstOnly) {
    struct Case {
        const char *script;
        bool ok;          // the uninstall's answer
        bool stillThere;  // the package is still installed afterwards
        std::vector<std::string> record;
    } cases[] = {
        // preuninst refuses: nothing is removed, postuninst does not run, and the package that
        // ran runs again
        {"preuninst",
         false,
         true,
         {"start-stop-status stop demo", "preuninst demo 1.0 ", "start-stop-status start demo"}},
        // a failing postuninst is only logged: the package is gone
        {"postuninst",
         true,
         false,
         {"start-stop-status stop demo", "preuninst demo 1.0 ", "postuninst demo 1.0 "}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        Tpk t = recordingTpk("demo", "1.0");
        t.scripts[c.script] = recordScript(c.script, 1);
        PackageManager in;
        ASSERT_TRUE(buildAndInstall(in, "/tmp/in/demo.tpk", t, /*start=*/true)) << in.getResult();
        ASSERT_TRUE(Exists("/tmp/running-demo"));
        RemoveAll(kRecord);

        PackageManager mgr;
        ASSERT_TRUE(mgr.init());
        EXPECT_EQ(c.ok, mgr.uninstall("demo", nullptr, "enu", PKG_UNINSTALL, false, "admin"))
            << mgr.getResult();
        // A refusal says why: a false answer never leaves the success code, and a success
        // leaves no failure's.
        if (!c.ok) {
            EXPECT_EQ(PKG_ERR_FAILED, mgr.getResult());
        } else {
            EXPECT_EQ(PKG_ERR_NONE, mgr.getResult());
        }
        EXPECT_EQ(c.stillThere, Exists("/tmp/running-demo"));
        EXPECT_EQ(c.record, record());
        EXPECT_EQ(c.stillThere, Installed("demo"));
        EXPECT_EQ(c.stillThere, Exists("/var/packages/demo/target"));

        if (c.stillThere) {
            WriteFile("/var/packages/demo/scripts/" + std::string(c.script), "#!/bin/sh\nexit 0\n",
                      0755);
            PackageManager rm;
            ASSERT_TRUE(rm.init() &&
                        rm.uninstall("demo", nullptr, "enu", PKG_UNINSTALL, true, "admin"));
        }
        ASSERT_FALSE(Exists("/var/packages/demo"));
    }
}

// The old version's postuninst is the one script of an upgrade whose failure is
// only logged: the upgrade goes on and every later step runs.
TEST(FailingScript, UpgradeGoesOnPastAFailingPostuninst) {
    Tpk v1 = recordingTpk("demo", "1.0");
    v1.scripts["postuninst"] = recordScript("postuninst", 1);
    PackageManager in;
    ASSERT_TRUE(buildAndInstall(in, "/tmp/in/demo-1.tpk", v1, /*start=*/true)) << in.getResult();
    RemoveAll(kRecord);

    PackageManager up;
    ASSERT_TRUE(buildAndInstall(up, "/tmp/in/demo-2.tpk", recordingTpk("demo", "2.0")))
        << up.getResult();
    EXPECT_EQ((std::vector<std::string>{
                  "start-stop-status stop demo", "preupgrade demo 1.0 1.0", "preuninst demo 1.0 ",
                  "postuninst demo 1.0 ", "preinst demo 2.0 1.0", "postinst demo 2.0 1.0",
                  "postupgrade demo 2.0 1.0", "start-stop-status start demo"}),
              record());
    EXPECT_EQ("payload 2.0", ReadFile("/volume1/@appstore/demo/bin/app"));
    EXPECT_TRUE(Exists("/tmp/running-demo"));
}

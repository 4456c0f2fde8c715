// Control scripts that hang: the start or stop fails at its limit, nothing of
// the script is left running, detached daemons stay, and a boot start goes on
// with the other packages.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <tavoplatform/proc.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "service_fixtures.h"
#include "tavopkg/errcode.h"
#include "tavopkg/package_manager.h"

using namespace TAVOPackageTool;
using namespace servicetest;

namespace {

using Lines = std::vector<std::string>;

const char kSettings[] = "/usr/tavo/etc/packages/<time_limits>";

void ShortLimits() { tavotest::WriteFile(kSettings, "start_stop_time_limit=\"1\"\n"); }

// Shell that hangs in the given verb, its child's pid written to /tmp/<name>.child.
std::string HangIn(const std::string &name, const std::string &verb) {
    return "if [ \"$1\" = " + verb + " ]; then sleep 100000 & echo $! > /tmp/" + name +
           ".child; wait; fi";
}

pid_t PidIn(const std::string &path) {
    return static_cast<pid_t>(atoi(tavotest::ReadFile(path).c_str()));
}

bool GoneSoon(pid_t pid) {
    for (int i = 0; i < 100 && TLIBCProcAlive(pid); ++i) usleep(20000);
    return TLIBCProcAlive(pid) == 0;
}

TEST(TimeLimit, HungStartFailsAtItsLimitAndIsNotRetried) {
    ShortLimits();
    Controlled c = Pkg("A", {}, false, false);
    c.hook = HangIn("A", "start");
    Install(c);
    PackageManager pm;
    EXPECT_FALSE(pm.serviceControl("A", true, nullptr));
    EXPECT_EQ(PKG_ERR_FAILED, pm.getResult());
    // One run of the start; the failed start then takes the package down again.
    EXPECT_EQ((Lines{"A start", "A stop"}), Calls());
    EXPECT_FALSE(Enabled("A"));
    EXPECT_TRUE(tavotest::SyslogContains(
        "/var/packages/A/scripts/start-stop-status start timed out after 1 seconds"));
    const pid_t child = PidIn("/tmp/A.child");
    ASSERT_GT(child, 0);
    EXPECT_TRUE(GoneSoon(child)) << "the hung start's child was left running";
}

TEST(TimeLimit, HungStopFailsAtItsLimit) {
    ShortLimits();
    Controlled c = Pkg("A", {}, true, true);
    c.hook = HangIn("A", "stop");
    Install(c);
    PackageManager pm;
    EXPECT_FALSE(pm.serviceControl("A", false, nullptr));
    EXPECT_EQ(PKG_ERR_FAILED, pm.getResult());
    EXPECT_EQ((Lines{"A stop"}), Calls());
    EXPECT_TRUE(tavotest::SyslogContains(
        "/var/packages/A/scripts/start-stop-status stop timed out after 1 seconds"));
    const pid_t child = PidIn("/tmp/A.child");
    ASSERT_GT(child, 0);
    EXPECT_TRUE(GoneSoon(child));
}

TEST(TimeLimit, DaemonInASessionOfItsOwnOutlivesTheLimit) {
    ShortLimits();
    // D starts its daemon and ends; H starts one and then hangs.
    const std::string daemon =
        "setsid sleep 100000 < /dev/null > /dev/null 2>&1 & echo $! > /tmp/$TAVOPKG_PKGNAME.daemon";
    Controlled d = Pkg("D", {}, false, false);
    d.hook = "if [ \"$1\" = start ]; then " + daemon + "; fi";
    Install(d);
    Controlled h = Pkg("H", {}, false, false);
    h.hook = "if [ \"$1\" = start ]; then " + daemon + "; sleep 100000; fi";
    Install(h);

    PackageManager pm;
    EXPECT_TRUE(pm.serviceControl("D", true, nullptr));
    EXPECT_FALSE(pm.serviceControl("H", true, nullptr));
    sleep(1);  // D's limit has passed too
    for (const char *name : {"D", "H"}) {
        const pid_t pid = PidIn(std::string("/tmp/") + name + ".daemon");
        ASSERT_GT(pid, 0) << name;
        EXPECT_EQ(1, TLIBCProcAlive(pid)) << name << "'s daemon was killed";
        kill(pid, SIGKILL);
    }
}

TEST(TimeLimit, BootStartWithOneHungPackageStartsAllOthers) {
    ShortLimits();
    Install(Pkg("base", {}, true, false));
    Controlled hung = Pkg("hung", {"base"}, true, false);
    hung.hook = HangIn("hung", "start");
    Install(hung);
    Install(Pkg("web", {"base"}, true, false));
    Install(Pkg("lone", {}, true, false));

    PackageManager pm;
    EXPECT_FALSE(pm.serviceControlOnOffALL(true, false));
    for (const char *name : {"base", "web", "lone"}) {
        EXPECT_TRUE(tavotest::Exists(std::string("/tmp/run/") + name)) << name << " not started";
    }
    EXPECT_FALSE(tavotest::Exists("/tmp/run/hung"));
    EXPECT_TRUE(GoneSoon(PidIn("/tmp/hung.child")));
}

// A package-event hook that hangs is stopped at its limit; the hooks after it
// still run and the start succeeds.
TEST(TimeLimit, HungEventHookIsStopped) {
    tavotest::WriteFile(kSettings, "hook_time_limit=\"1\"\n");
    tavotest::WriteFile("/usr/tavo/tavopkg/a-hangs",
                        "#!/bin/sh\nsleep 100000 & echo $! > /tmp/hook.child; wait\n", 0755);
    tavotest::WriteFile("/usr/tavo/tavopkg/b-notes", "#!/bin/sh\necho ran >> /tmp/hook.ran\n",
                        0755);
    Install(Pkg("A", {}, false, false));
    PackageManager pm;
    EXPECT_TRUE(pm.serviceControl("A", true, nullptr));
    EXPECT_EQ((Lines{"ran"}), tavotest::ReadLines("/tmp/hook.ran"));
    EXPECT_TRUE(tavotest::SyslogContains("/usr/tavo/tavopkg/a-hangs timed out after 1 seconds"));
    EXPECT_TRUE(GoneSoon(PidIn("/tmp/hook.child")));
}

}  // namespace

// A package whose control script hangs while its operation holds the package
// lock: the operation ends at the script's limit, and a second process can
// install and start another package meanwhile.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <tavoplatform/proc.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "lifecycle_fixtures.h"
#include "tavopkg/package_manager.h"

using namespace TAVOPackageTool;

namespace {

const char kSettings[] = "/usr/tavo/etc/packages/<time_limits>";

struct HungCase {
    const char *label;
    const char *verb;  // the control script hangs on this argument
    bool enabled;
    std::function<void()> operation;  // run by the first process, holding the lock
};

void PrintTo(const HungCase &c, std::ostream *os) { *os << c.label; }

class HungScript : public ::testing::TestWithParam<HungCase> {};

TEST_P(HungScript, SecondProcessInstallsAndStartsMeanwhile) {
    const HungCase &c = GetParam();
    tavotest::WriteFile(kSettings, "status_time_limit=\"2\"\nstart_stop_time_limit=\"2\"\n");
    tavotest::PackageDir stuck;
    stuck.name = "stuck";
    stuck.info = lctest::baseInfo();
    stuck.scripts["start-stop-status"] = std::string("if [ \"$1\" = ") + c.verb +
                                         " ]; then sleep 100000 & echo $! > /tmp/stuck.child; "
                                         "wait; fi\nexit 0\n";
    stuck.enabled = c.enabled;
    tavotest::MakePackageDir(stuck);

    const pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        c.operation();
        _exit(0);
    }
    // The first process is inside the hung script, holding the lock.
    for (int i = 0; i < 500 && !tavotest::Exists("/tmp/stuck.child"); ++i) usleep(20000);
    ASSERT_TRUE(tavotest::Exists("/tmp/stuck.child"));

    PackageManager mgr;
    EXPECT_TRUE(lctest::buildAndInstall(mgr, "/tmp/fresh.tpk",
                                        lctest::recordingTpk("fresh", "1.0-0001"), true))
        << mgr.getResult();
    EXPECT_TRUE(tavotest::Exists("/tmp/running-fresh")) << "the second package was not started";

    int st = 0;
    ASSERT_EQ(first, waitpid(first, &st, 0));
    const pid_t child = static_cast<pid_t>(atoi(tavotest::ReadFile("/tmp/stuck.child").c_str()));
    ASSERT_GT(child, 0);
    for (int i = 0; i < 100 && TLIBCProcAlive(child); ++i) usleep(20000);
    EXPECT_EQ(0, TLIBCProcAlive(child)) << "a process of the hung script is left";
}

const HungCase kHungCases[] = {
    // The uninstall asks the script whether the package runs.
    {"Status", "status", false,
     [] {
         PackageManager m;
         (void)m.uninstall("stuck", nullptr, nullptr, PKG_UNINSTALL, false, "admin");
     }},
    {"Start", "start", false,
     [] {
         PackageManager m;
         (void)m.serviceControl("stuck", true, nullptr);
     }},
    {"Stop", "stop", true,
     [] {
         PackageManager m;
         (void)m.serviceControl("stuck", false, nullptr);
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, HungScript, ::testing::ValuesIn(kHungCases),
                         [](const ::testing::TestParamInfo<HungCase> &i) {
                             return std::string(i.param.label);
                         });

}  // namespace

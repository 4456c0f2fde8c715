// Services, network services and the firewall through their knobs.

#include <gtest/gtest.h>
#include <tavoplatform/error.h>
#include <tavoplatform/service.h>

#include <string>
#include <vector>

#include "support/support.h"

using tavotest::PlatformLog;
using tavotest::SetKnob;

namespace {

// Sets knob files, calls the service, network service and firewall functions, and checks both the
// answers and the lines left in actions.log. The tests that compare the whole log count on
// starting with an empty one, and they fix the order of its lines as the order of the calls. A
// knob takes effect at the next call, so each test sets one between two calls and compares the
// answers.
TEST(Services, EnabledAndRunningFollowTheirKnobs) {
    EXPECT_EQ(0, TLIBServiceIsEnabled("sitehost"));
    EXPECT_EQ(0, TLIBServiceIsRunning("pgsql"));
    SetKnob("services/sitehost/enabled");
    SetKnob("services/pgsql/running");
    EXPECT_EQ(1, TLIBServiceIsEnabled("sitehost"));
    // Enabled and running are separate knobs: sitehost is enabled by now, yet does not count as
    // running.
    EXPECT_EQ(0, TLIBServiceIsRunning("sitehost"));
    EXPECT_EQ(1, TLIBServiceIsRunning("pgsql"));
    tavotest::ClearKnob("services/sitehost/enabled");
    EXPECT_EQ(0, TLIBServiceIsEnabled("sitehost"));
    // A name cannot reach outside the services directory.
    EXPECT_EQ(-1, TLIBServiceIsEnabled("../services/sitehost"));
}

TEST(Services, ReloadAndRestartAreRecordedOrFail) {
    EXPECT_EQ(0, TLIBServiceReload("nfsd"));
    EXPECT_EQ(0, TLIBServiceRestart("httpd-user"));
    SetKnob("services/avahi/fail-reload");
    SetKnob("services/sitehost/fail-restart");
    // Clears the last error, so a nonzero value after the reload can only come from that reload.
    TLIBCErrSetEx(0, "", 0);
    EXPECT_LT(TLIBServiceReload("avahi"), 0);
    EXPECT_NE(0, TLIBCErrGet());
    EXPECT_LT(TLIBServiceRestart("sitehost"), 0);
    // A failing restart does not make a reload fail, and the other way round.
    EXPECT_EQ(0, TLIBServiceRestart("avahi"));
    EXPECT_EQ(0, TLIBServiceReload("sitehost"));
    // Only the four calls that succeeded are recorded, in call order; the two refused ones leave
    // no line.
    EXPECT_EQ((std::vector<std::string>{"reload nfsd", "restart httpd-user", "restart avahi",
                                        "reload sitehost"}),
              PlatformLog("actions.log"));
}

TEST(Services, NetServiceAnswersTheServicesThatAreUp) {
    // Request bits: apache-sys 0x80000000, firewall 0x40000000; status bits 0x200, 0x04000000.
    const unsigned kMask = 0x80000000u | 0x40000000u | 0x8000;
    EXPECT_EQ(static_cast<int>(0x200u | 0x04000000u | 0x8000), TLIBNetService(kMask, 4, 0));
    SetKnob("services/apache-sys/fail-restart");
    // A service that fails to restart loses only its own status bit: 0x200 is gone, while
    // 0x04000000 and 0x8000 still come back.
    EXPECT_EQ(static_cast<int>(0x04000000u | 0x8000), TLIBNetService(kMask, 4, 0));
    SetKnob("services/firewall/fail-restart");
    EXPECT_EQ(0x8000, TLIBNetService(kMask, 4, 0));
    EXPECT_EQ(0, TLIBNetService(0x80000000u, 4, 0) & 0x200);
    std::vector<std::string> log = PlatformLog("actions.log");
    // Here the request is logged whether or not its services come up, so four calls give four
    // lines. The first shows the whole mask: 0x80000000 + 0x40000000 + 0x8000 = 0xc0008000.
    ASSERT_EQ(4u, log.size());
    EXPECT_EQ("netservice 0xc0008000", log[0]);
    EXPECT_EQ("netservice 0x80000000", log[3]);
}

TEST(Services, FirewallReload) {
    EXPECT_EQ(0, TAVOFwRuleHup());
    SetKnob("services/firewall/fail-reload");
    EXPECT_LT(TAVOFwRuleHup(), 0);
    // One line for two calls: the failed reload is not recorded.
    EXPECT_EQ((std::vector<std::string>{"firewall-reload"}), PlatformLog("actions.log"));
}

}  // namespace

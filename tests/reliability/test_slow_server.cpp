// No lock over the network: while a package server holds the transfer of "tavopkg server
// install", a stop of another installed package runs to its end and returns; once the server
// lets the transfer go, the package installs.

#include <gtest/gtest.h>

#include <string>

#include "operation_fixtures.h"
#include "server/server_fixtures.h"
#include "support/support.h"

namespace {

const char kServed[] = "served";
const char kOther[] = "other";
const char kHeld[] = "/tmp/slow-held";        // the server made this: it holds the transfer
const char kRelease[] = "/tmp/slow-release";  // and sends the rest once this exists

TEST(SlowServer, AStopOfAnotherPackageReturnsWhileTheServerHoldsTheDownload) {
    ASSERT_EQ(0, optest::RunTool({"install", optest::BuildPackage(kOther, "1.0")}).status);
    ASSERT_EQ(0, optest::RunTool({"start", kOther}).status);
    ASSERT_TRUE(optest::Running(kOther));

    srvtest::TestServer server;
    const std::string tpk = optest::BuildPackage(kServed, "1.0");
    Json::Value e = srvtest::Entry(kServed, "1.0");
    e["link"] = server.Url() + "/served.tpk";
    e["size"] = static_cast<Json::UInt64>(tavotest::ReadFile(tpk).size());
    e["md5"] = tavotest::Md5Hex(tpk);
    Json::Value catalogue;
    catalogue["packages"].append(e);
    server.Json200("/api/getPackageList.php", catalogue);
    Json::Value held;
    held["status"] = 200;
    held["type"] = "application/octet-stream";
    held["file"] = tpk;
    held["hold_after"] = 4096;
    held["hold_mark"] = kHeld;
    held["hold_until"] = kRelease;
    server.Route("/served.tpk", "*", held);
    srvtest::SetDefaultKey("package_server", server.Url());

    optest::ToolRun install = optest::StartTool({"server", "install", kServed});
    ASSERT_TRUE(optest::WaitForFile(kHeld)) << "the download did not begin\n"
                                            << (optest::Finish(install), optest::Printed(install));

    // The stop is not kept waiting by the download: it ends while the transfer is held.
    optest::ToolRun stop = optest::StartTool({"stop", kOther});
    bool stopped = false;
    for (int i = 0; i < 60 * 50 && !stopped; ++i) {
        stopped = optest::Ended(stop);
        if (!stopped) usleep(20 * 1000);
    }
    EXPECT_TRUE(stopped) << "the stop still waits after a minute";
    EXPECT_FALSE(optest::Ended(install)) << "the download ended before it was let go\n"
                                         << optest::Printed(install);
    tavotest::WriteFile(kRelease, "");
    optest::Finish(stop);
    EXPECT_EQ(0, stop.status) << optest::Printed(stop);
    EXPECT_FALSE(optest::Running(kOther));

    optest::Finish(install);
    EXPECT_EQ(0, install.status) << optest::Printed(install);
    EXPECT_TRUE(optest::Whole(kServed, "1.0", false));
}

}  // namespace

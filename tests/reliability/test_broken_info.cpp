// A registry INFO that is empty (a crash, a full disk): the package can still be stopped
// alone and in bulk, removed by force, and repaired by installing its file again; what
// depends on it is not started at boot; list and status say what is wrong.

#include <gtest/gtest.h>

#include <string>

#include "reliability_fixtures.h"
#include "support/support.h"
#include "tavopkg/info_file.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"

using namespace TAVOPackageTool;

namespace {

const char kTool[] = "/usr/tavo/bin/tavopkg";

std::string Build(const std::string &name, const tavotest::KeyValues &extra = {}) {
    const std::string path = "/tmp/broken/" + name + ".tpk";
    tavotest::WriteFile(path, reltest::TarArchive(reltest::PackageMembers(
                                  name, "1.0", {{"bin/" + name, name + "\n"}}, extra)));
    return path;
}

bool Running(const std::string &name) { return tavotest::Exists("/tmp/rel-running-" + name); }

// base, and user depending on it, installed and running; then base's INFO is emptied.
void InstallBaseAndUserThenBreakBase() {
    PackageManager mgr;
    ASSERT_TRUE(mgr.install("admin", Build("base"), "/volume1", true, nullptr, "enu", false));
    ASSERT_TRUE(mgr.install("admin", Build("user", {{"install_dep_packages", "base"}}), "/volume1",
                            true, nullptr, "enu", false));
    ASSERT_TRUE(Running("base") && Running("user"));
    tavotest::WriteFile("/var/packages/base/INFO", "");
}

TEST(BrokenInfo, StopsAloneAndInBulkDependantsStayDownAtBootForceRemoves) {
    InstallBaseAndUserThenBreakBase();
    const tavotest::RunResult status = tavotest::Run({kTool, "status", "base"});
    EXPECT_NE(std::string::npos, status.out.find("install the same package file again"))
        << status.out;
    const tavotest::RunResult list = tavotest::Run({kTool, "list"});
    EXPECT_NE(std::string::npos, list.out.find("INFO cannot be read")) << list.out;

    const tavotest::RunResult stop = tavotest::Run({kTool, "stop", "base"});
    EXPECT_EQ(0, stop.status) << stop.out;
    EXPECT_FALSE(Running("base")) << "its daemon keeps running";

    // It runs again (its script started it some other way): the shutdown run stops it.
    tavotest::WriteFile("/tmp/rel-running-base", "");
    tavotest::WriteFile("/var/packages/base/enabled", "");
    PackageManager bulk;
    (void)bulk.serviceControlOnOffALL(false, false);
    EXPECT_FALSE(Running("base")) << "the shutdown run leaves it running";
    EXPECT_FALSE(Running("user"));

    PackageManager boot;
    EXPECT_FALSE(boot.serviceControlOnOffALL(true, false)) << "the boot run hid what it left down";
    EXPECT_FALSE(Running("user")) << "started at boot without what it depends on";
    EXPECT_FALSE(Running("base"));

    tavotest::WriteFile("/tmp/rel-running-base", "");
    PackageManager force;
    ASSERT_TRUE(force.init());
    EXPECT_TRUE(force.uninstall("base", nullptr, "enu", PKG_UNINSTALL, true, "admin"))
        << force.getResult();
    EXPECT_FALSE(tavotest::Exists("/var/packages/base"));
    EXPECT_FALSE(tavotest::Exists("/volume1/@appstore/base"));
    EXPECT_FALSE(Running("base"));
}

TEST(BrokenInfo, InstallingTheSameFileAgainRepairsIt) {
    InstallBaseAndUserThenBreakBase();
    PackageManager mgr;
    EXPECT_TRUE(
        mgr.install("admin", "/tmp/broken/base.tpk", "/volume1", false, nullptr, "enu", false))
        << mgr.getResult();
    PackageInfo info;
    EXPECT_TRUE(PMSLoadPKGInfoFile("/var/packages/base", info));
    EXPECT_TRUE(Running("base"));
    EXPECT_EQ(2, reltest::CountRecord("postinst", "base", "1.0", 0)) << "not installed afresh";
}

}  // namespace

// A file whose payload its reading refuses (a FIFO in it, a stale checksum) is refused before
// anything changes, as the checks before the install refused it: no repair removes the broken
// installation to make room for what cannot be installed.
TEST(BrokenInfo, APayloadRefusedWhileUnpackedLeavesTheBrokenInstallationAlone) {
    InstallBaseAndUserThenBreakBase();
    const std::string target = PMSGetPackageTarget("base");
    ASSERT_FALSE(target.empty());
    reltest::TarMember fifo = reltest::File("./pipe", "");
    fifo.type = '6';
    std::vector<reltest::TarMember> m =
        reltest::PackageMembers("base", "1.0", {{"bin/base", "base\n"}});
    for (auto &e : m)
        if (e.name == "package.tgz")
            e.data = reltest::Gzip(reltest::TarArchive(
                {reltest::Dir("./"), reltest::File("./bin-base", "base\n"), fifo}));
    tavotest::WriteFile("/tmp/broken/fifo.tpk", reltest::TarArchive(m));
    PackageManager mgr;
    EXPECT_FALSE(
        mgr.install("admin", "/tmp/broken/fifo.tpk", "/volume1", false, nullptr, "enu", false));
    EXPECT_EQ(mgr.getResult(), PKG_ERR_BROKEN);
    EXPECT_TRUE(tavotest::Exists("/var/packages/base/INFO"));
    EXPECT_EQ(tavotest::ReadFile(target + "/bin/base"), "base\n");
}

// A failed upgrade never loses the installed package: for each step that can
// fail, the upgrade of a running, enabled package with a running dependant and
// user data that preupgrade moves into the working directory ends with one
// whole version installed, its data in place, both packages running again, the
// failing step's code, and nothing left aside.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "reliability_fixtures.h"
#include "support/support.h"
#include "tavopkg/info_file.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/recovery.h"
#include "tavopkg/registry_paths.h"

using namespace TAVOPackageTool;

namespace {

const char kApp[] = "app";
const char kDep[] = "dep";
const char kOld[] = "1.0-0001";
const char kNew[] = "2.0-0001";
const char *const kData = reltest::kDataFile;
const char *const kDataText = reltest::kDataText;

tavotest::FileMap Payload(const std::string &version) {
    return reltest::MakePayload(version, 2, 1 << 20, 40);
}

// The package's target as it must be: its payload and the owner's data.
tavotest::FileMap Expected(const std::string &version) {
    tavotest::FileMap files = Payload(version);
    files[kData] = kDataText;
    return files;
}

std::string BuildApp(const std::string &version, bool badResource = false) {
    std::vector<reltest::TarMember> m =
        reltest::PackageMembers(kApp, version, Payload(version), {{"displayname", "App"}});
    reltest::KeepDataAcrossUpgrade(m);
    if (badResource) {
        m.push_back(reltest::Dir("conf/"));
        m.push_back(reltest::File("conf/resource", "{not json"));
    }
    const std::string path = "/tmp/rollback/app-" + version + (badResource ? "-bad" : "") + ".tpk";
    tavotest::WriteFile(path, reltest::TarArchive(m));
    return path;
}

std::string BuildDep() {
    const std::string path = "/tmp/rollback/dep.tpk";
    tavotest::WriteFile(
        path, reltest::TarArchive(reltest::PackageMembers(kDep, "1.0", {{"bin/dep", "dep\n"}},
                                                          {{"install_dep_packages", kApp}})));
    return path;
}

bool Install(const std::string &file, PackageManager &mgr) {
    return mgr.install("admin", file, "/volume1", false, nullptr, "enu", true);
}

bool Start(const std::string &name) {
    PackageManager mgr;
    return mgr.init() && mgr.serviceControl(name, true, nullptr);
}

bool Running(const std::string &name) {
    return tavotest::Exists(std::string("/tmp/rel-running-") + name);
}

// Library-made leftovers: entries put aside, resource records saved by this process.
std::vector<std::string> Leftovers() {
    std::vector<std::string> found;
    for (const std::string dir : {"/volume1/@appstore", "/var/packages/@tavopkg", "/var/@tmp"}) {
        DIR *d = opendir(dir.c_str());
        if (!d) continue;
        while (struct dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.find("@tavopkg-aside.") == 0 || name.find("resource.app.") == 0)
                found.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    return found;
}

struct Row {
    const char *label;
    const char *hook;       // shell code that makes the step fail
    bool badResource;       // the new version's resource file cannot be read
    bool blockRestore;      // the resource record cannot be restored
    int code;               // the result code
    const char *installed;  // the version that must be installed afterwards
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.label; }

const Row kRows[] = {
    {"preupgrade", "case \"$0\" in */preupgrade) exit 1 ;; esac\n", false, false, 263, kOld},
    {"preuninst", "case \"$0\" in */preuninst) exit 1 ;; esac\n", false, false, 263, kOld},
    {"preinst", "case \"$0\" in */preinst) exit 1 ;; esac\n", false, false, 263, kOld},
    {"resource_restore", "", false, true, 276, kOld},
    {"resource_acquire", "", true, false, 296, kOld},
    {"payload_move",
     "case \"$0 $*\" in \"/bin/mv -f \"*\" /volume1/@appstore/app/\") exit 1 ;;"
     " \"/bin/cp -arf \"*) exit 1 ;; esac\n",
     false, false, 263, kOld},
    {"registration",
     "case \"$0 $*\" in \"/bin/mv -f \"*\"/INFO /var/packages/app/INFO\") exit 1 ;; esac\n", false,
     false, 263, kOld},
    {"postinst", "case \"$0\" in */postinst) exit 1 ;; esac\n", false, false, 263, kNew},
    {"postupgrade", "case \"$0\" in */postupgrade) exit 1 ;; esac\n", false, false, 263, kNew},
};

class FailingUpgradeStep : public ::testing::TestWithParam<Row> {};

TEST_P(FailingUpgradeStep, LeavesOneWholeVersionRunningWithItsData) {
    const Row &row = GetParam();
    PackageManager setup;
    ASSERT_TRUE(Install(BuildApp(kOld), setup)) << setup.getResult();
    ASSERT_TRUE(Install(BuildDep(), setup)) << setup.getResult();
    ASSERT_TRUE(Start(kApp));
    ASSERT_TRUE(Start(kDep));
    tavotest::WriteFile(std::string("/volume1/@appstore/app/") + kData, kDataText);
    const std::string file = BuildApp(kNew, row.badResource);

    reltest::WrapCommands();
    const std::string planted = "/var/@tmp/resource.app." + std::to_string(getpid());
    if (row.blockRestore) tavotest::MakeDirs(planted);
    if (*row.hook) tavotest::WriteFile(reltest::kHook, row.hook);

    PackageManager mgr;
    EXPECT_FALSE(Install(file, mgr)) << "the upgrade reports success";
    reltest::Disarm();
    if (row.blockRestore) tavotest::RemoveAll(planted);
    EXPECT_EQ(row.code, mgr.getResult());

    PackageInfo info;
    ASSERT_TRUE(PMSLoadPKGInfoFile("/var/packages/app", info)) << "INFO does not load";
    EXPECT_EQ(row.installed, info.version);
    const std::string target = PMSGetPackageTarget(kApp);
    ASSERT_EQ("/volume1/@appstore/app", target);
    EXPECT_TRUE(reltest::HoldsExactly(target, Expected(row.installed)));
    const bool configured = std::string(row.installed) == kOld;
    if (!configured) {
        // The new version is installed but its configuration failed: it says so, and nothing
        // starts it (nor what depends on it) until the configuration is finished.
        Json::Value record;
        ASSERT_TRUE(PMSGetConfigurationFailure(kApp, record)) << "no lasting state of the failure";
        EXPECT_EQ(row.label, record["step"].asString());
        EXPECT_NE(std::string::npos, record["reason"].asString().find("exited with 1"))
            << record["reason"].asString();
        EXPECT_FALSE(Running(kApp)) << "started after its " << row.label << " failed";
        EXPECT_FALSE(Running(kDep));
        PackageManager start;
        EXPECT_FALSE(start.init() && start.serviceControl(kApp, true, nullptr));
        EXPECT_NE(std::string::npos, start.getMapParam("reason").find("tavopkg configure app"))
            << start.getMapParam("reason");
        EXPECT_FALSE(Running(kApp));
        PackageManager finish;
        ASSERT_TRUE(PMSFinishConfiguration(finish, kApp)) << finish.getResult();
        EXPECT_FALSE(PMSGetConfigurationFailure(kApp, record));
        EXPECT_GE(reltest::CountRecord(row.label, kApp, kNew), 1);
    }
    EXPECT_TRUE(tavotest::Exists("/var/packages/app/enabled")) << "the enabled marker is gone";
    EXPECT_TRUE(Running(kApp)) << "the package does not run again";
    EXPECT_TRUE(Running(kDep)) << "its dependant does not run again";
    EXPECT_EQ(std::vector<std::string>(), Leftovers());
    if (std::string(row.installed) == kOld) {
        EXPECT_TRUE(tavotest::SyslogContains("Rolled app back to version 1.0-0001"));
    }
    EXPECT_TRUE(tavotest::AnyContains(tavotest::ReadLines("/var/log/tavopkg.log"),
                                      "upgrade app from 1.0-0001 to 2.0-0001 failed"));

    // The next try, with nothing failing, upgrades as if nothing had happened.
    PackageManager again;
    EXPECT_TRUE(Install(BuildApp(kNew), again)) << again.getResult();
    EXPECT_TRUE(reltest::HoldsExactly(target, Expected(kNew)));
    EXPECT_TRUE(Running(kApp));
    EXPECT_TRUE(Running(kDep));
    EXPECT_EQ(std::vector<std::string>(), Leftovers());
}

INSTANTIATE_TEST_SUITE_P(Upgrade, FailingUpgradeStep, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &i) {
                             return std::string(i.param.label);
                         });

}  // namespace

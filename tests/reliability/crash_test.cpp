// Crash at any moment: a fresh install, an upgrade and an uninstall run in a
// child that is killed (SIGKILL, its whole process group, as a power cut
// would) at moments spread over the operation's run. After each kill the lock
// is free, the status does not claim a running package that is not, and the
// same call again leaves a sound package while the other package stays as it
// was.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "rel_support.h"
#include "support/support.h"
#include "tavopkg/info_file.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"

using namespace TAVOPackageTool;

namespace {

const int kPoints = 20;
const char kPkg[] = "crashpkg";
const char kOther[] = "bystander";

std::string Version(int k) {
    char v[32];
    snprintf(v, sizeof v, "1.0-%04d", k + 1);
    return v;
}

tavotest::FileMap Payload(const std::string &version) {
    return reltest::MakePayload(version, 2, 1 << 20, 60);  // a little over 2 MB
}

std::string BuildFile(const std::string &name, const std::string &version) {
    const std::string path = "/tmp/crash/" + name + "-" + version + ".tpk";
    tavotest::WriteFile(
        path, reltest::TarArchive(reltest::PackageMembers(name, version, Payload(version))));
    return path;
}

bool Install(const std::string &file) {
    PackageManager mgr;
    return mgr.install("admin", file, "/volume1", false, nullptr, "enu", true);
}

bool Uninstall(const std::string &name) {
    PackageManager mgr;
    return mgr.init() && mgr.uninstall(name, nullptr, "enu", PKG_UNINSTALL, false, "admin");
}

bool Start(const std::string &name) {
    PackageManager mgr;
    return mgr.init() && mgr.serviceControl(name, true, nullptr);
}

bool Registered(const std::string &name) { return tavotest::Exists("/var/packages/" + name); }

// What must hold right after a kill, before anyone repairs anything.
void CheckAfterKill(const std::string &name) {
    EXPECT_TRUE(reltest::PackageLockFree()) << "the lock outlived its holder";
    PackageManager mgr;
    const int status = mgr.getPkgStatus(name);
    if (status == 0) {
        EXPECT_TRUE(tavotest::Exists("/tmp/rel-running-" + name))
            << "reported running, but its control script never started it";
        EXPECT_FALSE(PMSGetPackageTarget(name).empty()) << "reported running without a target";
    }
    int rough = -1;
    if (mgr.getPkgRoughStatus(name, rough) && rough == 3) {
        EXPECT_EQ(0, status);
    }
}

// An installed, sound package: INFO loads, the target holds the whole payload,
// postinst of that version ran since line from of the record.
void CheckSound(const std::string &name, const std::string &version, size_t from) {
    PackageInfo info;
    ASSERT_TRUE(PMSLoadPKGInfoFile("/var/packages/" + name, info)) << "INFO does not load";
    EXPECT_EQ(version, info.version);
    const std::string target = PMSGetPackageTarget(name);
    ASSERT_FALSE(target.empty()) << "no target";
    EXPECT_TRUE(reltest::HoldsPayload(target, Payload(version)));
    EXPECT_GE(reltest::CountRecord("postinst", name, version, from), 1) << "postinst did not run";
    PackageManager mgr;
    const int status = mgr.getPkgStatus(name);
    EXPECT_TRUE(status >= 0 && status <= 3) << "status " << status;
    // A package whose control script runs must not be reported stopped.
    if (tavotest::Exists("/tmp/rel-running-" + name)) {
        EXPECT_EQ(0, status) << "running without its enabled marker";
    }
    // A killed run's copy of the payload must not stay behind on the volume.
    EXPECT_LT(reltest::TreeBytes("/volume1/@tmp"), 1ull << 20) << "leftovers in /volume1/@tmp";
}

reltest::Snapshot OtherState() {
    reltest::Snapshot s = reltest::TakeSnapshot(std::string("/var/packages/") + kOther);
    for (const auto &e : reltest::TakeSnapshot(std::string("/volume1/@appstore/") + kOther))
        s["target" + e.first] = e.second;
    s["running"] = tavotest::Exists(std::string("/tmp/rel-running-") + kOther) ? "yes" : "no";
    return s;
}

struct Operation {
    const char *label;
    std::function<void(int)> prepare;               // state before point k (not killed)
    std::function<bool(int)> run;                   // the operation, in the child
    std::function<void(int, size_t)> recoverCheck;  // the same call again, and the checks
};

size_t Failures() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// Runs the operation once whole to learn its length, then kills it at kPoints
// moments spread over that length.
void RunCrashPoints(const Operation &op) {
    ASSERT_TRUE(Install(BuildFile(kOther, "9.0-0001")));
    ASSERT_TRUE(Start(kOther));
    const reltest::Snapshot other = OtherState();

    // The shorter of two whole runs, so that the last points still land inside.
    std::chrono::steady_clock::duration length = std::chrono::hours(1);
    pid_t pid;
    for (int i = 0; i < 2; ++i) {
        op.prepare(-1);
        const auto t0 = std::chrono::steady_clock::now();
        pid = reltest::ForkOperation([&] { return op.run(-1); });
        ASSERT_EQ(0, reltest::WaitChild(pid)) << op.label << " fails without any kill";
        length = std::min(length, std::chrono::steady_clock::now() - t0);
    }

    int survived = 0, killed = 0;
    for (int k = 0; k < kPoints; ++k) {
        SCOPED_TRACE(std::string(op.label) + ", crash point " + std::to_string(k));
        const size_t before = Failures();
        op.prepare(k);
        const size_t from = tavotest::ReadLines(reltest::kRecord).size();
        pid = reltest::ForkOperation([&] { return op.run(k); });
        const auto delay = length * (2 * k + 1) / (2 * kPoints);
        std::this_thread::sleep_for(delay);
        const bool hit = reltest::KillGroup(pid);
        killed += hit;
        // The run was over already: it is shorter than measured, so aim the rest earlier.
        if (!hit) length = delay;
        CheckAfterKill(kPkg);
        op.recoverCheck(k, from);
        EXPECT_EQ(other, OtherState()) << "the other package changed";
        survived += Failures() == before;
    }
    printf("%s: crash points survived %d of %d (%d killed mid-run)\n", op.label, survived, kPoints,
           killed);
    ::testing::Test::RecordProperty(std::string(op.label) + "_survived", survived);
    // Most kills must land inside the run, or the points did not spread over it.
    EXPECT_GE(killed, kPoints / 2);
}

}  // namespace

TEST(CrashAtAnyMoment, FreshInstall) {
    std::string file;
    RunCrashPoints({"fresh install",
                    [&](int k) {
                        if (Registered(kPkg)) {
                            ASSERT_TRUE(Uninstall(kPkg));
                        }
                        file = BuildFile(kPkg, Version(k + 1));
                    },
                    [&](int) { return Install(file); },
                    [&](int k, size_t from) {
                        EXPECT_TRUE(Install(file)) << "install again after the kill";
                        CheckSound(kPkg, Version(k + 1), from);
                    }});
}

TEST(CrashAtAnyMoment, Upgrade) {
    std::string file;
    RunCrashPoints({"upgrade",
                    [&](int k) {
                        // version k+1 installed and running; the run upgrades to k+2
                        if (k < 0 && !Registered(kPkg)) {
                            ASSERT_TRUE(Install(BuildFile(kPkg, Version(0))));
                        }
                        ASSERT_TRUE(Start(kPkg));
                        file = BuildFile(kPkg, Version(k + 2));
                    },
                    [&](int) { return Install(file); },
                    [&](int k, size_t from) {
                        EXPECT_TRUE(Install(file)) << "upgrade again after the kill";
                        CheckSound(kPkg, Version(k + 2), from);
                    }});
}

TEST(CrashAtAnyMoment, Uninstall) {
    RunCrashPoints({"uninstall",
                    [&](int k) {
                        ASSERT_TRUE(Install(BuildFile(kPkg, Version(k + 1))));
                        ASSERT_TRUE(Start(kPkg));
                    },
                    [&](int) { return Uninstall(kPkg); },
                    [&](int, size_t from) {
                        if (Registered(kPkg)) {
                            EXPECT_TRUE(Uninstall(kPkg)) << "uninstall again after the kill";
                        }
                        EXPECT_FALSE(Registered(kPkg));
                        EXPECT_FALSE(tavotest::Exists(std::string("/volume1/@appstore/") + kPkg));
                        EXPECT_FALSE(tavotest::Exists(std::string("/tmp/rel-running-") + kPkg));
                        EXPECT_GE(reltest::CountRecord("postuninst", kPkg, "", from), 1)
                            << "postuninst did not run";
                        EXPECT_LT(reltest::TreeBytes("/volume1/@tmp"), 1ull << 20);
                    }});
}

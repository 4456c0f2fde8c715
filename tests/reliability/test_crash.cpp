// Crash at every command: a fresh install, an upgrade and an uninstall run in a
// child that is killed (SIGKILL, its whole process group, as a power cut would)
// at the N-th external command or lifecycle script it starts, for every N from
// 1 to the number of commands an uninterrupted run starts. After each kill the
// recovery pass ("tavopkg recover", or the next operation that takes the
// package lock, which installs yet another version) must leave the old or the
// new version whole: its target holds exactly its payload and the owner's data,
// the persistent configuration is kept, a package that ran runs, and the other
// package is untouched.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "reliability_fixtures.h"
#include "support/support.h"
#include "tavopkg/info_file.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/recovery.h"
#include "tavopkg/registry_paths.h"

using namespace TAVOPackageTool;

namespace {

const char kPkg[] = "crashpkg";
const char kOther[] = "bystander";
const char kConfig[] = "/usr/tavo/etc/packages/crashpkg/user.conf";
const int kShards = 3;

std::string Version(int k) {
    char v[32];
    snprintf(v, sizeof v, "1.0-%04d", k + 1);
    return v;
}

tavotest::FileMap Payload(const std::string &version) {
    return reltest::MakePayload(version, 2, 1 << 20, 30);  // a little over 2 MB
}

std::string BuildFile(const std::string &name, const std::string &version) {
    const std::string path = "/tmp/crash/" + name + "-" + version + ".tpk";
    if (tavotest::Exists(path)) return path;
    std::vector<reltest::TarMember> m = reltest::PackageMembers(name, version, Payload(version));
    reltest::KeepDataAcrossUpgrade(m);
    tavotest::WriteFile(path, reltest::TarArchive(m));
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
bool Running(const std::string &name) { return tavotest::Exists("/tmp/rel-running-" + name); }

std::string InstalledVersion() {
    PackageInfo info;
    return PMSLoadPKGInfoFile(std::string("/var/packages/") + kPkg, info) ? info.version : "";
}

// The package installed whole: INFO loads, the target is exactly the payload (and the data
// when there is some), the status is one a package can have.
void CheckWhole(const std::string &version, bool withData) {
    PackageInfo info;
    ASSERT_TRUE(PMSLoadPKGInfoFile(std::string("/var/packages/") + kPkg, info))
        << "INFO does not load";
    EXPECT_EQ(version, info.version);
    const std::string target = PMSGetPackageTarget(kPkg);
    ASSERT_EQ(std::string("/volume1/@appstore/") + kPkg, target);
    tavotest::FileMap files = Payload(version);
    if (withData) files[reltest::kDataFile] = reltest::kDataText;
    EXPECT_TRUE(reltest::HoldsExactly(target, files));
    PackageManager mgr;
    const int status = mgr.getPkgStatus(kPkg);
    EXPECT_TRUE(status >= 0 && status <= 3) << "status " << status;
    EXPECT_EQ(std::vector<std::string>(), PMSListPendingJournals()) << "a journal stays";
}

void CheckGone() {
    EXPECT_FALSE(Registered(kPkg)) << "the registry entry stays";
    EXPECT_FALSE(tavotest::Exists(std::string("/volume1/@appstore/") + kPkg)) << "files stay";
    EXPECT_FALSE(Running(kPkg));
    PackageManager mgr;
    EXPECT_EQ(255, (mgr.getPkgStatus(kPkg), mgr.getResult()));
    EXPECT_EQ(std::vector<std::string>(), PMSListPendingJournals()) << "a journal stays";
}

// Nothing of a killed run may stay behind on the volume or in the registry: no private copy of
// the package file, no directory or file of the process that was killed, no note of a program.
void CheckNoLeftovers() {
    for (const std::string place : {"/volume1/@tmp", "/tmp/@tmp", "/var/@tmp"}) {
        for (const auto &e : reltest::TakeSnapshot(place)) {
            if (e.first.find('/', 1) != std::string::npos) continue;
            // Only the listing's link and a failed upgrade's kept directory may stand here;
            // anything else (a copy of the package file, a working, query or checksum
            // directory, a message file) was left by the killed run.
            const bool known =
                e.first == "/pkglist.tmp" || e.first.compare(0, 19, "/pkginstall.failed.") == 0;
            EXPECT_TRUE(known) << place << e.first;
        }
    }
    for (const auto &e : reltest::TakeSnapshot("/var/packages/@tavopkg"))
        EXPECT_EQ(std::string::npos, e.first.find("running.")) << e.first;
    std::string listing;
    for (const auto &e : reltest::TakeSnapshot("/volume1/@tmp"))
        if (e.first.find('/', 1) == std::string::npos) listing += " " + e.first;
    EXPECT_LT(reltest::TreeBytes("/volume1/@tmp"), 1ull << 20)
        << "leftovers in /volume1/@tmp:" << listing;
    EXPECT_FALSE(tavotest::Exists("/volume1/@appstore/@tavopkg-aside.crashpkg"));
    EXPECT_FALSE(tavotest::Exists("/var/packages/@tavopkg/@tavopkg-aside.crashpkg"));
}

reltest::Snapshot OtherState() {
    reltest::Snapshot s = reltest::TakeSnapshot(std::string("/var/packages/") + kOther);
    for (const auto &e : reltest::TakeSnapshot(std::string("/volume1/@appstore/") + kOther))
        s["target" + e.first] = e.second;
    s["running"] = Running(kOther) ? "yes" : "no";
    return s;
}

// Whether the uninstall killed just now left the package in place for recovery to keep: cut
// before its journal was written (the lock, its checks) or while it stopped the package.
bool UninstallCutBeforePreuninst() {
    Json::Value j;
    if (!PMSGetPendingJournal(kPkg, j)) return Registered(kPkg);
    const std::string step = j["step"].asString();
    return step == "check" || step == "stop";
}

// After a kill: recover on demand (or, on every third point, let the next operation
// recover on its way).
bool RecoverOnDemand(int n) { return (n / kShards) % 3 != 0; }

// Each operation's steps in order, the ones with an undo, and its point of no return: the
// first step after it is finished, not undone.
struct Table {
    std::vector<std::string> steps;
    std::set<std::string> undoable;
    std::string noReturn;
};
const std::map<std::string, Table> kTables = {
    {"install",
     {{"lock", "extract", "payload", "preinst", "resources", "move", "register", "postinst",
       "services", "start", "done"},
      {"extract", "resources", "move", "register"},
      "postinst"}},
    {"upgrade",
     {{"lock", "extract", "payload", "stop", "preupgrade", "remove", "preinst", "resources", "move",
       "register", "postinst", "postupgrade", "services", "start", "done"},
      {"extract", "stop", "preupgrade", "remove", "move"},
      "postinst"}},
    {"uninstall",
     {{"lock", "check", "stop", "preuninst", "resources", "remove", "postuninst", "unregister",
       "services", "done"},
      {"stop"},
      "preuninst"}},
};

// The steps the package log says were undone since line from, in order.
std::vector<std::string> UndoneSince(const std::string &op, size_t from) {
    const std::string mark = op + " " + kPkg + ": undoing step ";
    std::vector<std::string> undone;
    const std::vector<std::string> lines = tavotest::ReadLines("/var/log/tavopkg.log");
    for (size_t i = from; i < lines.size(); ++i) {
        const size_t at = lines[i].find(mark);
        if (at != std::string::npos) undone.push_back(lines[i].substr(at + mark.size()));
    }
    return undone;
}

// Recovers what the kill cut short. Cut before its point of no return, the operation's steps
// were undone by name, the step it was cut at first and back to its first: exactly those of its
// table that have an undo. Cut after it, nothing was undone.
void Recover() {
    const size_t from = tavotest::ReadLines("/var/log/tavopkg.log").size();
    Json::Value report;
    EXPECT_TRUE(PMSRecoverPending(report));
    if (report.empty()) return;  // cut before it had a journal
    ASSERT_EQ(1u, report.size());
    const std::string op = report[0]["operation"].asString();
    const std::string cut = report[0]["step"].asString();
    ASSERT_TRUE(kTables.count(op)) << op;
    const Table &t = kTables.at(op);
    const auto at = std::find(t.steps.begin(), t.steps.end(), cut);
    ASSERT_NE(t.steps.end(), at) << "cut at a step of no name: " << cut;
    std::vector<std::string> expected;
    if (at < std::find(t.steps.begin(), t.steps.end(), t.noReturn)) {
        for (auto it = std::make_reverse_iterator(at + 1); it != t.steps.rend(); ++it)
            if (t.undoable.count(*it)) expected.push_back(*it);
    }
    EXPECT_EQ(expected, UndoneSince(op, from)) << op << " cut at " << cut;
}

struct Operation {
    const char *label;
    std::function<void()> prepare;           // the state before the run
    std::function<bool()> run;               // the operation, in the child
    std::function<void(int, size_t)> after;  // recovery and checks after a kill at n
};

size_t Failures() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

int RunOnce(const Operation &op, int killAt) {
    reltest::ArmCounter(killAt);
    const pid_t pid = reltest::ForkOperation([&] {
        tavotest::WriteFile(reltest::kPgid, std::to_string(getpid()));
        return op.run();
    });
    const int status = reltest::WaitChild(pid);
    reltest::KillGroup(pid);  // reaps what the kill left of its group
    const int count = reltest::Disarm();
    return killAt > 0 ? (status == 128 + 9 ? count : -1) : (status == 0 ? count : -2);
}

// Learns the number of commands from an uninterrupted run, then kills the run at every
// command number of this shard.
void RunCrashPoints(const Operation &op, int shard) {
    ASSERT_TRUE(Install(BuildFile(kOther, "9.0-0001")));
    ASSERT_TRUE(Start(kOther));
    reltest::WrapCommands();
    const reltest::Snapshot other = OtherState();

    op.prepare();
    const int total = RunOnce(op, 0);
    ASSERT_GT(total, 0) << op.label << " fails without any kill";
    op.after(0, 0);

    int survived = 0, tried = 0;
    for (int n = 1; n <= total; ++n) {
        if (n % kShards != shard) continue;
        const size_t before = Failures();
        op.prepare();
        const size_t from = tavotest::ReadLines(reltest::kRecord).size();
        const int count = RunOnce(op, n);
        const std::vector<std::string> ran = tavotest::ReadLines(reltest::kCommands);
        SCOPED_TRACE(std::string(op.label) + ", killed at command " + std::to_string(n) + " of " +
                     std::to_string(total) + ": " + (ran.empty() ? "" : ran.back()));
        EXPECT_EQ(n, count) << "the run was not killed at its command " << n;
        EXPECT_TRUE(reltest::PackageLockFree()) << "the lock outlived its holder";
        op.after(n, from);
        CheckNoLeftovers();
        EXPECT_EQ(other, OtherState()) << "the other package changed";
        ++tried;
        survived += Failures() == before;
    }
    printf("%s: crash points survived %d of %d (shard %d of %d, %d commands)\n", op.label, survived,
           tried, shard + 1, kShards, total);
    ::testing::Test::RecordProperty(std::string(op.label) + "_survived", survived);
    ::testing::Test::RecordProperty(std::string(op.label) + "_tried", tried);
}

class CrashAtEveryCommand : public ::testing::TestWithParam<int> {};

TEST_P(CrashAtEveryCommand, FreshInstall) {
    int k = 0;  // each point installs a version of its own
    RunCrashPoints(
        {"fresh install",
         [&] {
             if (Registered(kPkg)) {
                 ASSERT_TRUE(Uninstall(kPkg));
             }
             ++k;
         },
         [&] { return Install(BuildFile(kPkg, Version(k))); },
         [&](int n, size_t from) {
             if (n == 0) {
                 CheckWhole(Version(k), false);
             } else if (RecoverOnDemand(n)) {
                 Recover();
                 if (Registered(kPkg)) {
                     CheckWhole(Version(k), false);
                     EXPECT_GE(reltest::CountRecord("postinst", kPkg, Version(k), from), 1)
                         << "installed, but postinst did not run";
                 } else {
                     CheckGone();
                 }
             } else {
                 // Another version next: the killed run is recovered on its way.
                 EXPECT_TRUE(Install(BuildFile(kPkg, Version(k + 1000))));
                 CheckWhole(Version(k + 1000), false);
             }
         }},
        GetParam());
}

TEST_P(CrashAtEveryCommand, Upgrade) {
    int k = 0;  // the run upgrades version k to k+1
    RunCrashPoints({"upgrade",
                    [&] {
                        if (!Registered(kPkg)) {
                            ASSERT_TRUE(Install(BuildFile(kPkg, Version(k))));
                            ASSERT_TRUE(Start(kPkg));
                            tavotest::WriteFile(
                                std::string("/volume1/@appstore/crashpkg/") + reltest::kDataFile,
                                reltest::kDataText);
                            tavotest::WriteFile(kConfig, "kept\n");
                        }
                        ASSERT_TRUE(Running(kPkg));
                        ASSERT_TRUE(tavotest::Exists("/var/packages/crashpkg/enabled"));
                        for (int i = 0; i < 2000 && InstalledVersion() != Version(k); ++i) ++k;
                        ASSERT_EQ(Version(k), InstalledVersion());
                    },
                    [&] { return Install(BuildFile(kPkg, Version(k + 1))); },
                    [&](int n, size_t from) {
                        if (n != 0 && !RecoverOnDemand(n)) {
                            EXPECT_TRUE(Install(BuildFile(kPkg, Version(k + 2))))
                                << "the next upgrade fails";
                        } else if (n != 0) {
                            Recover();
                        }
                        const std::string now = InstalledVersion();
                        if (n != 0 && !RecoverOnDemand(n)) {
                            EXPECT_EQ(Version(k + 2), now);
                        } else if (now != Version(k)) {
                            EXPECT_EQ(Version(k + 1), now) << "neither the old nor the new version";
                        }
                        CheckWhole(now, true);
                        if (now != Version(k)) {
                            EXPECT_GE(reltest::CountRecord("preupgrade", kPkg, Version(k), from), 1)
                                << "upgraded without preupgrade";
                            EXPECT_GE(reltest::CountRecord("postupgrade", kPkg, now, from), 1)
                                << "upgraded without postupgrade";
                        }
                        EXPECT_TRUE(Running(kPkg)) << "it ran before, and does not run now";
                        EXPECT_TRUE(tavotest::Exists("/var/packages/crashpkg/enabled"));
                        EXPECT_EQ("kept\n", tavotest::ReadFile(kConfig));
                    }},
                   GetParam());
}

TEST_P(CrashAtEveryCommand, Uninstall) {
    int k = 0;
    RunCrashPoints({"uninstall",
                    [&] {
                        if (!Registered(kPkg)) {
                            ASSERT_TRUE(Install(BuildFile(kPkg, Version(++k))));
                            ASSERT_TRUE(Start(kPkg));
                            tavotest::WriteFile(
                                std::string("/volume1/@appstore/crashpkg/") + reltest::kDataFile,
                                reltest::kDataText);
                        }
                        tavotest::WriteFile(kConfig, "kept\n");
                    },
                    [&] { return Uninstall(kPkg); },
                    [&](int n, size_t from) {
                        if (n != 0 && RecoverOnDemand(n)) {
                            Recover();
                        } else if (n != 0) {
                            // Installing it again recovers the uninstall first: cut before
                            // its preuninst began, the package stays (and the install upgrades
                            // it, data and all); cut later, it goes (and the install is fresh).
                            const bool stays = UninstallCutBeforePreuninst();
                            EXPECT_TRUE(Install(BuildFile(kPkg, Version(k + 1000))));
                            CheckWhole(Version(k + 1000), stays);
                            EXPECT_TRUE(Uninstall(kPkg));
                        }
                        if (Registered(kPkg)) {
                            CheckWhole(Version(k), true);
                            EXPECT_TRUE(Running(kPkg));
                        } else {
                            CheckGone();
                            EXPECT_GE(reltest::CountRecord("postuninst", kPkg, "", from), 1)
                                << "removed without postuninst";
                        }
                        EXPECT_EQ("kept\n", tavotest::ReadFile(kConfig));
                    }},
                   GetParam());
}

INSTANTIATE_TEST_SUITE_P(Shards, CrashAtEveryCommand, ::testing::Range(0, kShards));

}  // namespace

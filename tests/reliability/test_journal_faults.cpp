// The journal of an operation when things go wrong around it. A full "/var/packages" in the
// middle of an upgrade makes a journal write fail: the upgrade ends there with "no space" and
// undoes what it did, also when the tool is killed while it undoes; once there is room again,
// recovery or the next operation leaves the old version whole, with its data, and no journal.
// A journal left by a cut upgrade is told from one of a live operation by its process's start
// time and the boot: after a reboot its process id may name another, live process, and the
// operation is recovered all the same; an operation whose process still runs is left alone.

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "operation_fixtures.h"
#include "reliability_fixtures.h"
#include "support/json_fixtures.h"
#include "support/support.h"
#include "tavopkg/json_util.h"
#include "tavopkg/recovery.h"

namespace {

const char kPkg[] = "jpkg";
const char kOld[] = "1.0-0001";
const char kNew[] = "2.0-0001";
const char kToolPid[] = "/tmp/jfault-tool";
const char kFiller[] = "/var/packages/filler";

// The old version installed, running, with the owner's data.
void InstallOld() {
    ASSERT_EQ(0, optest::RunTool({"install", optest::BuildPackage(kPkg, kOld)}).status);
    ASSERT_EQ(0, optest::RunTool({"start", kPkg}).status);
    optest::WriteData(kPkg);
    ASSERT_TRUE(optest::Running(kPkg));
}

// Fills the file system of the registry from inside a script, once. The note of the running
// script would give its room back when the script ends: it goes now, and its room is taken too.
std::string FillAt(const std::string &script) {
    const std::string fill = " bs=4096 2>/dev/null\n";
    return "if [ \"${0##*/}\" = " + script + " ] && [ ! -e " + kFiller + " ]; then\n" +
           "  /bin/dd if=/dev/zero of=" + kFiller + fill +
           "  rm -f /var/packages/@tavopkg/running." + kPkg +
           "\n  /bin/dd if=/dev/zero of=" + kFiller + "2" + fill + "fi\n";
}

// And kills the tool the first time the control script runs once the registry is full.
std::string KillAtRestart() {
    return std::string("if [ \"${0##*/} $1\" = \"start-stop-status start\" ] && [ -e ") + kFiller +
           " ] && [ ! -e /tmp/jfault-killed ]; then\n  : > /tmp/jfault-killed\n" +
           "  kill -9 \"$(cat " + kToolPid + ")\"\n  exit 1\nfi\n";
}

struct FullRow {
    const char *label;
    bool killed;   // the tool is killed while it undoes the upgrade
    bool recover;  // room is made, then "tavopkg recover" (else the next operation) runs
};

const FullRow kFull[] = {
    {"let_end_then_recover", false, true},
    {"let_end_then_next_operation", false, false},
    {"killed_then_recover", true, true},
    {"killed_then_next_operation", true, false},
};

void PrintTo(const FullRow &row, std::ostream *os) { *os << row.label; }

class FullRegistryMidUpgrade : public ::testing::TestWithParam<FullRow> {};

TEST_P(FullRegistryMidUpgrade, AFailedJournalWriteEndsTheUpgradeAndTheOldVersionStaysWithItsData) {
    const FullRow &row = GetParam();
    tavotest::MakeDirs("/var/packages");
    ASSERT_EQ(0, mount("tmpfs", "/var/packages", "tmpfs", 0, "size=1m")) << strerror(errno);
    InstallOld();

    optest::SetHook(FillAt("preupgrade") + (row.killed ? KillAtRestart() : ""));
    optest::ToolRun run = optest::StartTool({"install", optest::BuildPackage(kPkg, kNew)});
    tavotest::WriteFile(kToolPid, std::to_string(run.pid));
    optest::Finish(run);
    optest::SetHook("");
    ASSERT_TRUE(tavotest::Exists(kFiller)) << "preupgrade did not run\n" << optest::Printed(run);
    if (row.killed) {
        EXPECT_EQ(128 + SIGKILL, run.status) << optest::Printed(run);
    } else {
        EXPECT_EQ(1, run.status) << optest::Printed(run);
        EXPECT_NE(std::string::npos, run.err.find("(279)")) << "no word of the lack of room\n"
                                                            << optest::Printed(run);
    }
    EXPECT_EQ(kOld, optest::InstalledVersion(kPkg)) << optest::Printed(run);
    EXPECT_EQ(0, reltest::CountRecord("preinst", kPkg, kNew)) << "the upgrade went on";
    if (!row.killed) {
        EXPECT_TRUE(optest::Running(kPkg)) << "it ran before the upgrade\n" << optest::Printed(run);
        EXPECT_TRUE(tavotest::Exists(std::string("/var/packages/") + kPkg + "/enabled"))
            << "it runs, but is not marked so\n"
            << optest::Printed(run);
    }

    unlink(kFiller);
    unlink((std::string(kFiller) + "2").c_str());
    if (row.recover) {
        const optest::ToolRun recover = optest::RunTool({"recover"});
        EXPECT_EQ(0, recover.status) << optest::Printed(recover);
        EXPECT_TRUE(optest::Whole(kPkg, kOld, true)) << optest::Printed(recover);
    } else {
        // The owner tries again: what was cut short is recovered on the way.
        const optest::ToolRun again =
            optest::RunTool({"install", optest::BuildPackage(kPkg, kNew)});
        EXPECT_EQ(0, again.status) << optest::Printed(again);
        EXPECT_TRUE(optest::Whole(kPkg, kNew, true)) << optest::Printed(again);
    }
    EXPECT_TRUE(optest::Running(kPkg));
}

INSTANTIATE_TEST_SUITE_P(Upgrade, FullRegistryMidUpgrade, ::testing::ValuesIn(kFull),
                         [](const ::testing::TestParamInfo<FullRow> &i) {
                             return std::string(i.param.label);
                         });

// --- the journal's process --------------------------------------------------------------

const char kJournal[] = "/var/packages/@tavopkg/journal.jpkg.json";

// Kills the tool once the new version's preinst runs: the upgrade is cut before its point of
// no return, its old version aside.
std::string KillAtPreinst() {
    return std::string("if [ \"${0##*/}\" = preinst ]; then\n") + "  while [ ! -s " + kToolPid +
           " ]; do sleep 0.05; done\n  kill -9 \"$(cat " + kToolPid + ")\"\n  exit 1\nfi\n";
}

// A process that runs until it is killed, as the journal's process id may name after a reboot.
pid_t Bystander() {
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sleep", "sleep", "1000", static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

unsigned long long StartTicks(pid_t pid) {
    const std::string stat = tavotest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // The start time is the 22nd field; the 3rd follows the command's closing parenthesis.
    size_t at = close + 2;
    for (int field = 3; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at) + 1;
    return strtoull(stat.c_str() + at, nullptr, 10);
}

std::string ThisBoot() {
    std::string id = tavotest::ReadFile("/proc/sys/kernel/random/boot_id");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
}

struct OwnerRow {
    const char *label;
    long long startShift;  // added to the bystander's real start time
    bool otherBoot;
    bool recover;  // "tavopkg recover", else the next operation (the upgrade again)
};

// The bystander with its own start time and this boot is the journal's process, still at work.
const OwnerRow kOwners[] = {
    {"other_start_recover", 1000, false, true},
    {"other_start_next_operation", -1000, false, false},
    {"other_boot_recover", 0, true, true},
    {"other_boot_next_operation", 0, true, false},
    {"other_start_and_boot_recover", 1000, true, true},
    {"live_owner_left_alone", 0, false, true},
};

void PrintTo(const OwnerRow &row, std::ostream *os) { *os << row.label; }

class JournalOwner : public ::testing::TestWithParam<OwnerRow> {};

TEST_P(JournalOwner, ACutOperationIsRecoveredUnlessItsOwnProcessStillRuns) {
    const OwnerRow &row = GetParam();
    InstallOld();
    optest::SetHook(KillAtPreinst());
    optest::ToolRun run = optest::StartTool({"install", optest::BuildPackage(kPkg, kNew)});
    tavotest::WriteFile(kToolPid, std::to_string(run.pid));
    optest::Finish(run);
    optest::SetHook("");
    ASSERT_EQ(128 + SIGKILL, run.status) << optest::Printed(run);
    ASSERT_TRUE(tavotest::Exists(kJournal)) << "the cut upgrade left no journal";
    ASSERT_EQ("", optest::InstalledVersion(kPkg)) << "cut after its old version went aside";

    // As after a reboot: the journal's process id now names a live, unrelated process.
    const pid_t bystander = Bystander();
    const unsigned long long start = StartTicks(bystander);
    ASSERT_GT(start, 1000u);
    Json::Value j = tavotest::JsonOf(tavotest::ReadFile(kJournal));
    j["pid"] = static_cast<Json::Int64>(bystander);
    j["owner"]["pid"] = static_cast<Json::Int64>(bystander);
    j["owner"]["start"] = static_cast<Json::UInt64>(start + row.startShift);
    j["owner"]["boot"] = row.otherBoot ? "00000000-0000-4000-8000-000000000000" : ThisBoot();
    tavotest::WriteFile(kJournal, TAVOPackageTool::toString(j), 0600);
    const std::string written = tavotest::ReadFile(kJournal);
    const bool alive = row.startShift == 0 && !row.otherBoot;

    if (alive) {
        // An operation whose process still runs is no one else's to finish or undo.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"recover"}, std::vector<std::string>{"start", kPkg}}) {
            const optest::ToolRun other = optest::RunTool(args);
            EXPECT_EQ(written, tavotest::ReadFile(kJournal)) << optest::Printed(other);
            EXPECT_EQ("", optest::InstalledVersion(kPkg)) << optest::Printed(other);
            // Nor is what its journal names a leftover to sweep, whoever made it.
            for (const char *named : {"work_dir", "file"}) {
                const std::string place = j[named].asString();
                EXPECT_FALSE(place.empty()) << named;
                EXPECT_TRUE(tavotest::Exists(place)) << named << " " << place << "\n"
                                                     << optest::Printed(other);
            }
        }
        kill(bystander, SIGKILL);
        waitpid(bystander, nullptr, 0);
    }
    if (row.recover) {
        const optest::ToolRun recover = optest::RunTool({"recover"});
        EXPECT_EQ(0, recover.status) << optest::Printed(recover);
        EXPECT_NE(std::string::npos, recover.out.find("rolled back")) << optest::Printed(recover);
        EXPECT_TRUE(optest::Whole(kPkg, kOld, true)) << optest::Printed(recover);
    } else {
        const optest::ToolRun again =
            optest::RunTool({"install", optest::BuildPackage(kPkg, kNew)});
        EXPECT_EQ(0, again.status) << optest::Printed(again);
        EXPECT_TRUE(optest::Whole(kPkg, kNew, true)) << optest::Printed(again);
    }
    EXPECT_TRUE(optest::Running(kPkg)) << "it ran before the upgrade";
    if (!alive) {
        EXPECT_TRUE(optest::ProcessRuns(bystander)) << "recovery signalled the bystander";
        kill(bystander, SIGKILL);
        waitpid(bystander, nullptr, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Reboot, JournalOwner, ::testing::ValuesIn(kOwners),
                         [](const ::testing::TestParamInfo<OwnerRow> &i) {
                             return std::string(i.param.label);
                         });

}  // namespace

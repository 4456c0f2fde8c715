// Time limits of the scripts the library waits for: the settings file and a
// status script that never answers.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <tavoplatform/proc.h>
#include <unistd.h>

#include <string>

#include "registry/time_limits.h"
#include "registry_fixtures.h"
#include "tavopkg/package_manager.h"

using namespace TAVOPackageTool;

namespace {

// Covers script time limits from two sides: the number read from the settings file, and what
// happens to a script that runs past it. A table writes kTimeLimitsFile, asks PMSScriptTimeLimit
// for one kind and checks the log, since a rejected value must be reported and the default used.
// The later tests set a limit of one second, let a PackageManager query a hanging script, and
// check the answer, the result code and that no process stays behind. The file has to be written
// before the query that depends on it.
struct SettingCase {
    const char *label;
    const char *file;  // the settings file's text; null: no file
    ScriptKind kind;
    int64_t limit;
    const char *logged;  // a log text the read must leave; null: none
};

void PrintTo(const SettingCase &c, std::ostream *os) { *os << c.label; }

class TimeLimitSetting : public ::testing::TestWithParam<SettingCase> {};

TEST_P(TimeLimitSetting, LimitOfEachKind) {
    const SettingCase &c = GetParam();
    // Rows with a null text write nothing and so need the file to be absent at the start.
    if (c.file) tavotest::WriteFile(kTimeLimitsFile, c.file);
    EXPECT_EQ(PMSScriptTimeLimit(c.kind), c.limit);
    if (c.logged) {
        EXPECT_TRUE(tavotest::SyslogContains(c.logged));
    } else {
        // Every key in the table ends this way, so a complaint about any of them would be caught.
        EXPECT_FALSE(tavotest::SyslogContains("_time_limit"));
    }
}

// A bad value falls back to the default of its kind, not to 0, which would mean no limit: "-5"
// gives 600 for start-stop. Numbers are not cut at the first odd character, so "10s" gives 30 and
// not 10. 99999999999 fits in int64_t and is still refused, so there is an upper bound below it.
const SettingCase kSettingCases[] = {
    {"NoFileStatus", nullptr, ScriptKind::STATUS, 30, nullptr},
    {"NoFileStartStop", nullptr, ScriptKind::START_STOP, 600, nullptr},
    {"NoFileLifecycleUnlimited", nullptr, ScriptKind::LIFECYCLE, 0, nullptr},
    {"NoFileResourceWorker", nullptr, ScriptKind::RESOURCE_WORKER, 600, nullptr},
    {"NoFileHook", nullptr, ScriptKind::HOOK, 600, nullptr},
    {"ShortHook", "hook_time_limit=\"3\"\n", ScriptKind::HOOK, 3, nullptr},
    {"NoFileWizard", nullptr, ScriptKind::WIZARD, 60, nullptr},
    {"WizardLimited", "wizard_time_limit=3\n", ScriptKind::WIZARD, 3, nullptr},
    {"ShortStatus", "status_time_limit=\"2\"\n", ScriptKind::STATUS, 2, nullptr},
    {"OtherKeyKeepsDefault", "status_time_limit=\"2\"\n", ScriptKind::START_STOP, 600, nullptr},
    {"LifecycleLimited", "lifecycle_time_limit=7\n", ScriptKind::LIFECYCLE, 7, nullptr},
    {"ZeroMeansNoLimit", "start_stop_time_limit=\"0\"\n", ScriptKind::START_STOP, 0, nullptr},
    {"LastOneWins", "resource_time_limit=5\nresource_time_limit=9\n", ScriptKind::RESOURCE_WORKER,
     9, nullptr},
    {"NotANumber", "status_time_limit=\"soon\"\n", ScriptKind::STATUS, 30,
     "Bad status_time_limit \"soon\""},
    {"Negative", "start_stop_time_limit=\"-5\"\n", ScriptKind::START_STOP, 600,
     "Bad start_stop_time_limit \"-5\""},
    {"WithUnit", "status_time_limit=\"10s\"\n", ScriptKind::STATUS, 30,
     "Bad status_time_limit \"10s\""},
    {"Empty", "status_time_limit=\"\"\n", ScriptKind::STATUS, 30, "Bad status_time_limit \"\""},
    {"Huge", "status_time_limit=\"99999999999\"\n", ScriptKind::STATUS, 30,
     "Bad status_time_limit \"99999999999\""},
};

INSTANTIATE_TEST_SUITE_P(Cases, TimeLimitSetting, ::testing::ValuesIn(kSettingCases),
                         [](const ::testing::TestParamInfo<SettingCase> &i) {
                             return std::string(i.param.label);
                         });

TEST(TimeLimitSetting, ADirectoryInPlaceOfTheFileGivesTheDefaults) {
    // Creates a directory under the file's own name, so the path exists but has no text to read.
    tavotest::MakeDirs(kTimeLimitsFile);
    EXPECT_EQ(PMSScriptTimeLimit(ScriptKind::STATUS), 30);
}

// A status script that never answers: its child records its pid first.
tavotest::PackageDir hungPackage() {
    tavotest::PackageDir p = regtest::package("stuck");
    // Only the status call hangs. The sleep runs in the background so that the shell has a child
    // of its own, and its pid is on disk before the wait begins.
    p.scripts["start-stop-status"] =
        "case \"$1\" in\n"
        " status) sleep 100000 & echo $! > /tmp/stuck.child; wait ;;\n"
        "esac\nexit 0\n";
    p.enabled = true;
    return p;
}

bool AliveAfterReaping(pid_t pid) {
    // A killed process keeps its pid until it is reaped, so it may look alive for a moment; this
    // polls for up to 100 times 20 ms, about 2 seconds.
    for (int i = 0; i < 100 && TLIBCProcAlive(pid); ++i) usleep(20000);
    return TLIBCProcAlive(pid) != 0;
}

TEST(TimeLimit, StatusScriptThatNeverAnswersCountsAsNotAnswering) {
    tavotest::WriteFile(kTimeLimitsFile, "status_time_limit=\"1\"\n");
    tavotest::MakePackageDir(hungPackage());

    PackageManager pm;
    bool running = true;
    EXPECT_FALSE(pm.getServiceStatus("stuck", running, true));
    EXPECT_FALSE(running);
    EXPECT_EQ(pm.getResult(), PKG_ERR_FAILED);
    EXPECT_TRUE(tavotest::SyslogContains(
        "/var/packages/stuck/scripts/start-stop-status status timed out after 1 seconds"));
    EXPECT_TRUE(tavotest::SyslogContains("Failed to query package status, stuck"));
    const pid_t child = static_cast<pid_t>(atoi(tavotest::ReadFile("/tmp/stuck.child").c_str()));
    // atoi gives 0 for an empty or missing file, and 0 is no usable pid to look up.
    ASSERT_GT(child, 0);
    // Stopping the shell alone would leave its sleep running, so the time limit has to reach the
    // children as well.
    EXPECT_FALSE(AliveAfterReaping(child)) << "the hung script's child was left running";

    // The status number of a package whose script does not answer: a system error.
    PackageManager other;
    EXPECT_EQ(other.getPkgStatus("stuck"), 259);
}

TEST(TimeLimit, LogScriptThatHangsAnswersEmpty) {
    tavotest::WriteFile(kTimeLimitsFile, "status_time_limit=\"1\"\n");
    tavotest::PackageDir p = regtest::package("stuck");
    // exec turns the shell itself into the sleep, so no child is involved here. The log query
    // obeys the status limit, and the text printed before the hang is dropped.
    p.scripts["start-stop-status"] = "echo partial; exec sleep 100000\n";
    tavotest::MakePackageDir(p);
    PackageManager pm;
    EXPECT_EQ(pm.getPackageLog("stuck"), "");
    EXPECT_EQ(pm.getResult(), PKG_ERR_FAILED);
}

}  // namespace

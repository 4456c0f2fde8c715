// A command the library runs for a package that fails: the manager keeps its command line, its
// status and the last lines it wrote (bounded), or why it could not be started at all.

#include <gtest/gtest.h>
#include <tavoplatform/process_runner.h>

#include <string>
#include <vector>

#include "registry/failed_run.h"
#include "support/support.h"
#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"

using namespace TAVOPackageTool;

namespace {

// Runs small scripts through the library's logged runner and checks what the manager holds
// afterwards in its "run" and "reason" parameters. A failing run leaves its command, exit status
// and last lines under "run"; one that cannot start leaves a problem there and a sentence in
// "reason". The lines are picked out of the package log, or come from the runner's own capture if
// the log cannot be opened. The log path is shared by all tests here, so those that depend on its
// state reset it first.
const char kLog[] = "/var/log/tavopkg.log";
const char kProgram[] = "/tmp/cmd";

PackageInfo record() {
    PackageInfo info;
    info.package = "app";
    info.version = "1.0-0001";
    return info;
}

// One script and what must be kept of it. A case either has a problem, and then its lines are not
// compared, or has an empty problem and an exact list of lines.
struct RunCase {
    const char *label;
    std::string program;  // written to kProgram, mode 0755
    int status;
    std::vector<std::string> lastLines;  // exactly these; empty with a problem: not checked
    const char *problem;                 // how the problem begins; empty: it started
};

// GoogleTest finds this by its name and prints the label for a failing case, in place of the raw
// bytes of the struct.
void PrintTo(const RunCase &c, std::ostream *os) { *os << c.label; }

class FailedRun : public testing::TestWithParam<RunCase> {};

TEST_P(FailedRun, IsKeptWithWhatItSaid) {
    const RunCase &c = GetParam();
    tavotest::RemoveAll(kLog);
    // Puts an entry into the log before the run; it must not turn up among the program's last
    // lines.
    PMSWriteSysLog("install app 1.0-0001 begun");
    tavotest::WriteFile(kProgram, c.program, 0755);
    PackageManager mgr;
    TAVOUtils::ProcessRunner runner(kProgram, kProgram, "arg");
    // The status is the script's own exit code, or -1 if it could not be started.
    EXPECT_EQ(PMSRunLoggedFor(&mgr, record(), PKG_INSTALL, runner, -1), c.status);
    const Json::Value run = mgr.getJsonParam("run");
    ASSERT_TRUE(run.isObject()) << tavotest::ReadFile(kLog);
    EXPECT_EQ(run["command"].asString(), std::string(kProgram) + " arg");
    EXPECT_EQ(run["exit_status"].asInt(), c.status);
    if (*c.problem) {
        // Only the beginning is compared, so the problem may go on with more detail.
        EXPECT_EQ(run["problem"].asString().rfind(c.problem, 0), 0u) << run;
        // The reason names the program by its last path component, cmd, while the log line checked
        // below has the full path.
        EXPECT_EQ(mgr.getMapParam("reason"), "cmd cannot be run: " + run["problem"].asString());
        // The log says it between the run's Begin and End, where the program's output would be.
        EXPECT_TRUE(tavotest::AnyContains(tavotest::ReadLines(kLog),
                                          std::string(kProgram) + " cannot be run: " + c.problem))
            << tavotest::ReadFile(kLog);
        return;
    }
    EXPECT_FALSE(run.isMember("problem")) << run;
    // A program that started and failed leaves "reason" empty; its status and lines speak for it.
    EXPECT_EQ(mgr.getMapParam("reason"), "");
    std::vector<std::string> lines;
    for (const Json::Value &l : run["last_lines"]) lines.push_back(l.asString());
    EXPECT_EQ(lines, c.lastLines) << run;
}

// Longer than the 512 characters kept of a line, so the case that prints it expects 512 of them
// and three dots.
const std::string kLong(600, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedRun,
    testing::Values(
        RunCase{"error_output",
                "#!/bin/sh\necho 'tar: INFO: Not found in archive' >&2\nexit 2\n",
                2,
                {"tar: INFO: Not found in archive"},
                ""},
        RunCase{"only_the_last_five_lines_each_cut",
                "#!/bin/sh\nfor i in 1 2 3 4 5 6 7; do echo line $i; done\necho " + kLong +
                    " >&2\nexit 1\n",
                1,
                {"line 4", "line 5", "line 6", "line 7", std::string(512, 'x') + "..."},
                ""},
        // Another process's entry, written while the program runs, is not what it said.
        RunCase{"entries_of_other_writers_left_out",
                "#!/bin/sh\necho first\n"
                "printf '2026/01/01 00:00:00\\tstart other 1.0 begun\\n' >> /var/log/tavopkg.log\n"
                "printf '\\t\\t\\tBegin:\\t/bin/true\\n' >> /var/log/tavopkg.log\n"
                "echo second\nexit 3\n",
                3,
                {"first", "second"},
                ""},
        RunCase{"interpreter_line_ends_in_cr",
                "#!/bin/sh\r\nexit 0\r\n",
                -1,
                {},
                "its interpreter line \"#!/bin/sh\" ends in CR (DOS line ends)"},
        RunCase{"interpreter_missing",
                "#!/no/such/sh -e\nexit 0\n",
                -1,
                {},
                "its interpreter \"/no/such/sh\" is missing"},
        RunCase{"no_interpreter_line",
                "\x7f"
                "ELF but no program\n",
                -1,
                {},
                "it has no interpreter line"}),
    [](const testing::TestParamInfo<RunCase> &i) { return std::string(i.param.label); });

TEST(FailedRunKept, OnlyWhenAManagerIsGivenAndTheRunFails) {
    PackageManager mgr;
    // Writes to the error output but exits with 0, so it is the status and not the output that
    // makes a run a failure.
    TAVOUtils::ProcessRunner ok("/bin/sh", "/bin/sh", "-c", "echo fine >&2");
    EXPECT_EQ(PMSRunLoggedFor(&mgr, record(), PKG_INSTALL, ok, -1), 0);
    // A parameter that was never set reads as a string value, while a kept run is an object.
    EXPECT_TRUE(mgr.getJsonParam("run").isString()) << "nothing kept of a run that succeeded";
    TAVOUtils::ProcessRunner plain("/bin/sh", "/bin/sh", "-c", "exit 4");
    // This variant takes no manager, so it has nowhere to keep the run; the exit status still
    // comes back.
    EXPECT_EQ(PMSRunAndWriteScriptLog(record(), PKG_INSTALL, plain, -1), 4);
}

TEST(FailedRunKept, TheFirstFailureStays) {
    PackageManager mgr;
    TAVOUtils::ProcessRunner first("/bin/sh", "/bin/sh", "-c", "echo first cause >&2; exit 1");
    TAVOUtils::ProcessRunner later("/bin/sh", "/bin/sh", "-c", "echo clean-up failed; exit 2");
    PMSRunLoggedFor(&mgr, record(), PKG_INSTALL, first, -1);
    // The second failure is often only a result of the first, so it must not replace what is
    // already kept.
    PMSRunLoggedFor(&mgr, record(), PKG_INSTALL, later, -1);
    const Json::Value run = mgr.getJsonParam("run");
    EXPECT_EQ(run["exit_status"].asInt(), 1) << run;
    // A single line shows that the lines of the later run were not added to the first one either.
    ASSERT_EQ(run["last_lines"].size(), 1u) << run;
    EXPECT_EQ(run["last_lines"][0].asString(), "first cause");
}

TEST(FailedRunKept, WithoutAPackageLogFromWhatTheRunnerCaptured) {
    tavotest::RemoveAll(kLog);
    tavotest::MakeDirs(kLog);  // a directory cannot be opened for writing
    PackageManager mgr;
    TAVOUtils::ProcessRunner runner("/bin/sh", "/bin/sh", "-c", "echo out; echo why >&2; exit 5");
    // The missing log does not change the outcome: the command still runs and its status 5 is
    // returned.
    EXPECT_EQ(PMSRunLoggedFor(&mgr, record(), PKG_INSTALL, runner, -1), 5);
    const Json::Value run = mgr.getJsonParam("run");
    // Both streams are captured, and the lines stand in the order they were written.
    ASSERT_EQ(run["last_lines"].size(), 2u) << run;
    EXPECT_EQ(run["last_lines"][0].asString(), "out");
    EXPECT_EQ(run["last_lines"][1].asString(), "why");
}

}  // namespace

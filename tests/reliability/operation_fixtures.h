#pragma once

// Helpers of the tests that run whole operations through the tavopkg tool as an owner does:
// the tool in a child that leads a process group of its own (a shell's job), waits for the
// events a script hook reports, and the checks of a package left whole.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "reliability_fixtures.h"
#include "support/support.h"

namespace optest {

extern const char kTool[];  // "/usr/tavo/bin/tavopkg"

// One run of the tool; its outputs go to files so that neither can block the other.
struct ToolRun {
    pid_t pid = -1;  // also the id of its process group
    std::string base;
    int status = -1;  // exit status, 128 + signal when a signal ended it
    std::string out, err;
};

// Starts the tool with args in a child that leads a group of its own, with SIGINT and SIGTERM
// as a terminal's job has them (default, not ignored).
ToolRun StartTool(const std::vector<std::string> &args);
// Waits for the run to end and reads its outputs; its status.
int Finish(ToolRun &run);
// Whether the run has ended (it is then reaped and read); false while it runs.
bool Ended(ToolRun &run);
ToolRun RunTool(const std::vector<std::string> &args);
// What the run printed, for failure messages.
std::string Printed(const ToolRun &run);

// Waits for path to exist; false after seconds (generous: a loaded two-core machine).
bool WaitForFile(const std::string &path, int seconds = 90);
// Whether pid runs (a zombie does not).
bool ProcessRuns(pid_t pid);
// Waits until pid no longer runs; false after seconds.
bool WaitGone(pid_t pid, int seconds = 30);
// Waits until no signal is pending for pid any more (it has taken the signal), or it is gone.
bool WaitSignalTaken(pid_t pid, int seconds = 30);

// The hook that every script of the package files below sources first ("$0" is the script,
// "$@" its arguments); empty removes it.
void SetHook(const std::string &body);

// A package file of name and version (payload from reltest::MakePayload, scripts that record
// themselves in reltest::kRecord after the hook) whose preupgrade and postupgrade keep the
// owner's data across an upgrade. Made once per name and version.
std::string BuildPackage(const std::string &name, const std::string &version);
tavotest::FileMap PayloadOf(const std::string &version);

// The owner's data in the package's target.
void WriteData(const std::string &name);

bool Registered(const std::string &name);
// The fixture's control script keeps this marker while the package runs.
bool Running(const std::string &name);
std::string InstalledVersion(const std::string &name);

// The package is installed whole: INFO loads with version, its target holds exactly its
// payload (and the owner's data), no journal and nothing aside stays.
::testing::AssertionResult Whole(const std::string &name, const std::string &version,
                                 bool withData);
// Nothing of the package stays: no registry entry, no target, not running, no journal.
::testing::AssertionResult Gone(const std::string &name);

}  // namespace optest

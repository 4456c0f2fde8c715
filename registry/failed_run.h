#pragma once

// The commands and scripts the library runs for a package, and what a failure report keeps of
// the one that failed; not exported.

#include <json/json.h>

#include <string>

#include "tavopkg/package_info.h"

namespace TAVOUtils {
class ProcessRunner;
}

namespace TAVOPackageTool {

class PackageManager;

// Runs as PMSRunAndWriteScriptLog does. When the run fails and mgr is given, mgr keeps it as
// the message parameter "run": {"command", "exit_status", "last_lines" (the last lines the run
// wrote, at most five), "problem" (why it could not be started, when it could not)}; with a
// problem also the parameter "reason" ("NAME cannot be run: PROBLEM"). The first failed run
// kept stays.
int PMSRunLoggedFor(PackageManager *mgr, const PackageInfo &info, PKG_INSTALLATION_TYPE type,
                    TAVOUtils::ProcessRunner &runner, int option);

// Keeps the failed run of runner (its answer ret, what it wrote said) in mgr as PMSRunLoggedFor
// does: for a run the library made without the package-log wrapper. A run its time limit ended
// is kept with "timed_out" and "time_limit".
void PMSKeepFailedRun(PackageManager &mgr, const TAVOUtils::ProcessRunner &runner, int ret,
                      const std::string &said);
// One line for people of a kept run: "COMMAND exited with N: LAST LINE", "COMMAND ran past its
// time limit of N s and was stopped", "COMMAND could not be run: WHY"; empty for no run.
std::string PMSFailedRunText(const Json::Value &run);

// Why the program at path could not be started, exec having failed with err: its interpreter
// line ends in CR, its interpreter is missing, it has no interpreter line, or err's text.
std::string PMSStartProblem(const std::string &path, int err);

}  // namespace TAVOPackageTool

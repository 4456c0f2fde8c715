#pragma once

// Operations cut short: an install, upgrade or uninstall keeps a journal while it runs,
// and the next operation that takes the package lock, the boot-time start of all
// packages, or PMSRecoverPending finishes or rolls back one that a crash interrupted.

#include <json/json.h>

#include <string>
#include <vector>

#include "tavopkg/export.h"

namespace TAVOPackageTool {

class PackageManager;

// The names of the packages whose last operation was cut short and awaits recovery.
TAVOPKG_API std::vector<std::string> PMSListPendingJournals();
// The journal of such a package (members "operation", "step", "package", "old_version",
// "new_version", "work_dir", ...); false when it has none.
TAVOPKG_API bool PMSGetPendingJournal(const std::string &name, Json::Value &journal);
// Takes the package lock and finishes or rolls back every operation cut short. report
// receives one object per package: "package", "operation", "step", "old_version",
// "new_version" and "action" (what was done). False when the lock cannot be taken.
[[nodiscard]] TAVOPKG_API bool PMSRecoverPending(Json::Value &report);

// A package whose postinst or postupgrade failed is installed but not configured: it is not
// started until that is finished. Its record: "operation" ("install" or "upgrade"), "step" (the
// script that failed), "version", "old_version", "reason" (what failed, for people), "run" (the
// script's run: command, exit status or time limit, last lines), "time". False when the package
// is configured (or not installed).
TAVOPKG_API bool PMSGetConfigurationFailure(const std::string &name, Json::Value &record);
// The packages whose configuration failed, from one reading of the library's place.
TAVOPKG_API std::vector<std::string> PMSListUnconfigured();
// Runs again what the failed configuration of name left undone (the failed script and the steps
// after it: services, the start of what ran). Takes the package lock (180 s). False with the
// result set (255 not installed, 263 nothing to finish or a step failed again).
[[nodiscard]] TAVOPKG_API bool PMSFinishConfiguration(PackageManager &mgr, const std::string &name);

}  // namespace TAVOPackageTool

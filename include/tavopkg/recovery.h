#pragma once

// Operations cut short: an install, upgrade or uninstall keeps a journal while it runs,
// and the next operation that takes the package lock, the boot-time start of all
// packages, or PMSRecoverPending finishes or rolls back one that a crash interrupted.

#include <json/json.h>

#include <string>
#include <vector>

#include "tavopkg/export.h"

namespace TAVOPackageTool {

// The names of the packages whose last operation was cut short and awaits recovery.
TAVOPKG_API std::vector<std::string> PMSListPendingJournals();
// The journal of such a package (members "operation", "step", "package", "old_version",
// "new_version", "work_dir", ...); false when it has none.
TAVOPKG_API bool PMSGetPendingJournal(const std::string &name, Json::Value &journal);
// Takes the package lock and finishes or rolls back every operation cut short. report
// receives one object per package: "package", "operation", "step", "old_version",
// "new_version" and "action" (what was done). False when the lock cannot be taken.
TAVOPKG_API bool PMSRecoverPending(Json::Value &report);

}  // namespace TAVOPackageTool

#pragma once

// Update notifications, automatic update and the periodic upgrade check.

#include <json/json.h>

#include <vector>

#include "tavopkg/export.h"
#include "tavopkg/package_info.h"

namespace TAVOPackageTool {

// Stores the three settings (1 on, 0 off, -1 keep) and sets or removes the periodic job.
TAVOPKG_API bool PMSSavaSchedule(int desktop, int email, int autoUpdate);
// Stores the default notification settings unless the user has made some.
TAVOPKG_API int PMSSavaDefNotify();
// Finds installed packages with upgrades, installs allowed ones, sets badge and notifications.
TAVOPKG_API bool PMSCheckUpgrade(bool scheduled, const char *user, const char *lang,
                                 std::vector<PackageInfo> *upgradable);

}  // namespace TAVOPackageTool

namespace TAVOPackageServer {

// set = the auto-update set (empty array when none).
TAVOPKG_API bool List(Json::Value &set);
// Stores the automatic-update settings and, for a chosen set, the set itself.
TAVOPKG_API bool Save(bool enable, bool all, const Json::Value &set);

}  // namespace TAVOPackageServer

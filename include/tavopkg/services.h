#pragma once

// System services that packages plug into, and the package-event hooks.

#include <string>
#include <vector>

#include "tavopkg/export.h"
#include "tavopkg/package_info.h"

namespace TAVOPackageTool {

// Appends the keys of the network-checked services of requested that are not in up;
// the new size of failed.
TAVOPKG_API int ServiceErrorEnum(std::vector<std::string> &failed, int requested, int up);

// Runs the hooks of /usr/tavo/tavopkg with the package event in the environment;
// startStop 1 start, 0 stop, -1 install, upgrade or removal.
TAVOPKG_API bool PMSCheckServiesStatus(const PackageInfo &pkg, const PackageInfo *oldPkg,
                                       PKG_INSTALLATION_TYPE type, int startStop);

}  // namespace TAVOPackageTool

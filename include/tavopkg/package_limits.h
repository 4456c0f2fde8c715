#pragma once

// The firmware's limits on add-on packages ("/etc.defaults/tavopackageslimit.conf").

#include <map>
#include <string>
#include <vector>

#include "tavopkg/export.h"

namespace TAVOPackageTool {

// 0 may run, -1 bad argument or unreadable limits, -2 blocked (required set), -3 "system", -4
// "non".
TAVOPKG_API int PMSThirdPartyCheckLimit(const char *szPackageName, const char *szVersion,
                                        std::string &required);
// The check against one limit's value (what the limits file holds for the package).
TAVOPKG_API int PMSCheckLimitValue(const std::string &value, const std::string &version,
                                   std::string &required);
// The limits of the packages names (package name to value) from one reading of the limits file:
// for a listing of many packages. Only the packages the file names are in it.
TAVOPKG_API std::map<std::string, std::string> PMSLoadPackageLimits(
    const std::vector<std::string> &names);
// The same check, discarding the required version.
TAVOPKG_API int PMSThirdPartyCheckLimit(const char *szPackageName, const char *szVersion);

}  // namespace TAVOPackageTool

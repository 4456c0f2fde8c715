#pragma once

// The firmware's limits on add-on packages ("/etc.defaults/tavopackageslimit.conf").

#include <string>

#include "tavopkg/export.h"

namespace TAVOPackageTool {

// 0 may run, -1 bad argument or unreadable limits, -2 blocked (required set), -3 "system", -4
// "non".
TAVOPKG_API int PMSThirdPartyCheckLimit(const char *szPackageName, const char *szVersion,
                                        std::string &required);
// The same check, discarding the required version.
TAVOPKG_API int PMSThirdPartyCheckLimit(const char *szPackageName, const char *szVersion);

}  // namespace TAVOPackageTool

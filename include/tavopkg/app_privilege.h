#pragma once

// Application privileges of a started package's desktop applications.

#include <string>

#include "tavopkg/export.h"

namespace TAVOPackageTool {

// Grants the applications in appIds (blank-separated) to the administrators, as the
// desktop configuration for lang asks; user also gets them when it is an administrator.
TAVOPKG_API void PMSSetAppPrivilege(const char *user, const std::string &appIds, const char *lang);

}  // namespace TAVOPackageTool

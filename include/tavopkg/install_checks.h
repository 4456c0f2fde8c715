#pragma once

// Checks of a package before it is installed.

#include <json/json.h>

#include <string>

#include "tavopkg/export.h"
#include "tavopkg/package_info.h"

namespace TAVOPackageTool {

// True when the running firmware is not older than the one the package requires.
TAVOPKG_API bool PMSCheckPackageVersionVaild(const PackageInfo &info);
// True when the package's admin port is taken by something else.
TAVOPKG_API bool PMSCheckPackagePortConflict(const PackageInfo &info);
// Whether the package file may be installed; messages receives the message array of the
// first failing check, displayName the package's display name.
TAVOPKG_API bool CheckPackageFileInfo(const char *lang, const char *file, std::string &displayName,
                                      Json::Value &messages);

}  // namespace TAVOPackageTool

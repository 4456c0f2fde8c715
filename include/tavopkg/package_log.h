#pragma once

// The package log "/var/log/tavopkg.log" and the script-log wrapper.

#include <string>

#include "tavopkg/export.h"
#include "tavopkg/package_info.h"

namespace TAVOUtils {
class ProcessRunner;
}

namespace TAVOPackageTool {

// Appends one time-stamped entry; null or empty text writes nothing.
TAVOPKG_API void PMSWriteSysLog(const char *text);
// Runs the prepared runner with its output in the package log, between Begin and End entries.
TAVOPKG_API int PMSRunAndWriteScriptLog(const PackageInfo &info, PKG_INSTALLATION_TYPE type,
                                        TAVOUtils::ProcessRunner &runner, int option);
// The whole content of a small text file; empty when it cannot be read.
TAVOPKG_API std::string PMSReadPackageLog(const std::string &path);

}  // namespace TAVOPackageTool

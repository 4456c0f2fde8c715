#pragma once

// Helpers shared by the registry sources and the layers above; not exported.

#include <string>

#include "tavopkg/package_info.h"

namespace TAVOPackageTool {

class PackageManager;

// A path inside a temporary directory that does not exist yet (time and a random number).
std::string PMSGetUniqueTmpPath();
// The platform error code that stands for a failed directory creation with err.
int PMSMkdirErrnoToCode(int err);
// The TAVOPKG_PKG_STATUS word of an operation type: "INSTALL", "UPGRADE", "UNINSTALL", "START"
// or "STOP"; null for any other type.
const char *PMSStatusWord(PKG_INSTALLATION_TYPE type);
// How a package-file query begins: a non-empty path and a fresh temporary directory tmp (made
// by mgr); false (logged) otherwise.
bool PMSPackageFileTempDir(PackageManager &mgr, const std::string &path, std::string &tmp);

}  // namespace TAVOPackageTool

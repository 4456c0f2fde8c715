#pragma once

// The install progress file that lifecycle scripts may write while a package installs.

#include <string>

#include "tavopkg/export.h"

namespace TAVOPackageTool {

// "/tmp/install_progress_" followed by the package name.
TAVOPKG_API std::string PMSGetProgressPath(const std::string &name);
// The progress a script wrote for the package; -1.0 when it cannot be read.
TAVOPKG_API double PMSGetProgress(const std::string &name);

}  // namespace TAVOPackageTool

#pragma once

// Helpers shared by the registry sources; not exported.

#include <string>

namespace TAVOPackageTool {

// A path inside a temporary directory that does not exist yet (time and a random number).
std::string PMSGetUniqueTmpPath();
// The platform error code that stands for a failed directory creation with err.
int PMSMkdirErrnoToCode(int err);

}  // namespace TAVOPackageTool

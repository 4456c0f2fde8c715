#pragma once

// How a package file is named to tar; not exported.

#include <string>

namespace TAVOPackageTool {

// The package file as tar must be given it: tar takes "host:file" for a remote archive, so a
// relative name with a colon is prefixed with "./". Every tar run on a package file uses it.
std::string TarArchive(const std::string &path);

}  // namespace TAVOPackageTool

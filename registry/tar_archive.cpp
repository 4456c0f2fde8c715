#include "registry/tar_archive.h"

namespace TAVOPackageTool {

std::string TarArchive(const std::string &path) {
    // A colon after a slash never makes a remote name, so absolute paths stay as they are.
    if (!path.empty() && path[0] != '/' && path.find(':') != std::string::npos) {
        return "./" + path;
    }
    return path;
}

}  // namespace TAVOPackageTool

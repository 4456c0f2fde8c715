#include <unistd.h>

#include <cstring>

#include "tavopkg/info_file.h"

namespace TAVOPackageTool {

std::string PMSGetPackageTargetVolByPath(const char *regDir) {
    if (!regDir) return std::string();
    const std::string link = std::string(regDir) + "/target";
    char buf[4096];
    memset(buf, 0, sizeof buf);
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    const std::string target(buf, static_cast<size_t>(n));
    if (target.compare(0, 19, "/usr/local/packages") == 0) return "not_volume_path";
    const size_t slash = target.find('/', 1);
    return slash == std::string::npos ? target : target.substr(0, slash);
}

}  // namespace TAVOPackageTool

#include "metadata/target_volume.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "metadata/system_language.h"
#include "tavopkg/info_file.h"
#include "tavopkg/registry_paths.h"
#include "util/barrier.h"

static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {

namespace {

// The volume of the target link at path (relative to dir).
std::string volumeOfLink(int dir, const char *path) {
    char buf[4096];
    const ssize_t n = readlinkat(dir, path, buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    return PMSTargetVolumeOfLink(std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace

std::string PMSTargetVolumeOfLink(std::string_view link) {
    static const char kOffVolume[] = "/usr/local/packages";
    const size_t offLen = sizeof kOffVolume - 1;
    if (link.empty()) return std::string();
    if (link.size() >= offLen && memcmp(link.data(), kOffVolume, offLen) == 0)
        return "not_volume_path";
    const size_t slash = link.size() > 1 ? link.find('/', 1) : std::string_view::npos;
    return std::string(link.substr(0, slash));
}

std::string PMSGetPackageTargetVolByPath(const char *regDir) try {
    if (!regDir) return std::string();
    char link[PATH_MAX];
    // A path this long could not be read as a link either.
    const int len = snprintf(link, sizeof link, "%s/target", regDir);
    if (len < 0 || static_cast<size_t>(len) >= sizeof link) return std::string();
    return volumeOfLink(AT_FDCWD, link);
} catch (...) {
    return PKG_ESCAPED(std::string());
}

std::string PMSGetPackageTargetVolByName(const std::string &name) {
    char link[PATH_MAX];
    const int dir = PMSScopeRegistryFd();
    const int len = dir >= 0 ? snprintf(link, sizeof link, "%s/target", name.c_str())
                             : snprintf(link, sizeof link, "%s/%s/target",
                                        PMSRegistryRoot().c_str(), name.c_str());
    if (len < 0 || static_cast<size_t>(len) >= sizeof link) return std::string();
    return volumeOfLink(dir >= 0 ? dir : AT_FDCWD, link);
}

}  // namespace TAVOPackageTool

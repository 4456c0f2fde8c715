#include <tavoplatform/keyfile.h>

#include <cstring>

#include "tavopkg/info_file.h"
#include "util/log.h"

namespace TAVOPackageTool {

static const char kLogSource[] = "pkgtool";

namespace {

const char kTavoInfoDefaults[] = "/etc.defaults/tavoinfo.conf";

}  // namespace

std::string PMSGetSystemArchString() {
    char unique[128];
    memset(unique, 0, sizeof unique);
    if (TLIBCFileGetKeyValue(kTavoInfoDefaults, "unique", unique, sizeof unique) <= 0 ||
        !unique[0]) {
        PKG_LOG("%s:%d system unique not found");
        return std::string();
    }
    const std::string u(unique);
    const size_t first = u.find('_');
    if (first == std::string::npos || first + 1 >= u.size()) return std::string();
    const size_t second = u.find('_', first + 1);
    if (second == std::string::npos) return std::string();
    return u.substr(first + 1, second - first - 1);
}

uint32_t PMSGetSystemArch() {
    const std::string arch = PMSGetSystemArchString();
    if (arch.empty()) return 0;
    const uint32_t bit = PMSGetArchBit(arch);
    return bit ? bit : PKG_ARCH_UNKNOWN;
}

bool PMSCheckPackageArchMatched(const PackageInfo &info) {
    const uint32_t sys = PMSGetSystemArch();
    if (sys == 0) {
        PKG_LOG("%s:%d Failed to get system arch");
        return false;
    }
    if (sys != PKG_ARCH_UNKNOWN) return (info.archMask & sys) != 0;
    // The table does not know this machine: only an explicit name or noarch fits.
    if (info.archMask == PKG_ARCH_NOARCH) return true;
    const std::string name = PMSGetSystemArchString();
    for (const std::string &a : info.arch)
        if (a == name) return true;
    return false;
}

bool PMSCheckPackageModelMatched(const PackageInfo &info) {
    char unique[256];
    memset(unique, 0, sizeof unique);
    if (TLIBCFileGetKeyValue(kTavoInfoDefaults, "unique", unique, sizeof unique) <= 0 ||
        !unique[0]) {
        PKG_LOG("%s:%d system unique not found");
        return false;
    }
    if (info.model.empty()) return true;
    for (const std::string &m : info.model)
        if (m == unique) return true;
    return false;
}

bool PMSCheckPackageArchModelMatched(const PackageInfo &info) {
    return PMSCheckPackageArchMatched(info) && PMSCheckPackageModelMatched(info);
}

}  // namespace TAVOPackageTool

// AppArmor profiles of packages that confine their web pages.

#include <strings.h>
#include <tavoplatform/file.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/proc.h>

#include <string>
#include <vector>

#include "registry/package_manager_private.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "util/barrier.h"
#include "util/log.h"

namespace TAVOPackageTool {

static const char kLogSource[] = "pkgtool";
static const char kAppArmorScript[] = "/usr/tavo/etc/rc.sysv/apparmor.sh";

bool PackageManager::isAppArmorSupported() try {
    if (d->appArmorSupported == 0 || d->appArmorSupported == 1) {
        return d->appArmorSupported == 1;
    }
    char value[8] = {0};
    if (TLIBCFileGetKeyValue("/etc.defaults/tavoinfo.conf", "support_apparmor", value,
                             sizeof(value)) <= 0) {
        return false;  // unknown: ask the file again next time
    }
    d->appArmorSupported = strcasecmp(value, "yes") == 0 ? 1 : 0;
    return d->appArmorSupported == 1;
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

// The volume name that stands for "VolumePrefix": the volume path without its
// leading '/'. Empty when the package lives on no volume.
static std::string volumeName(const PackageInfo &pkg) {
    std::string vol = pkg.targetVolume;
    if (vol.empty()) {
        PMSGetPackageVol(pkg.package, vol);
    }
    // Accepts only paths that start with "/volume": "/volume1" gives "volume1", while "/mnt/x"
    // gives an empty name and the caller leaves the include alone.
    if (vol.size() < 2 || vol[0] != '/' || vol.compare(0, 7, "/volume") != 0) {
        return std::string();
    }
    return vol.substr(1);
}

int PackageManager::ReloadPackageListAppArmor(const std::vector<PackageInfo> &pkgs, bool load) try {
    if (pkgs.empty()) {
        return 0;
    }
    const char *action = load ? "add_packages_profile" : "remove_packages_profile";
    std::vector<std::string> names;
    for (const PackageInfo &pkg : pkgs) {
        if (!pkg.support_aaprofile) {
            continue;
        }
        names.push_back(pkg.package);
        const std::string inc = PMSJoinPath(PMSRegistryTargetLink(pkg.package), "apparmor/httpd",
                                            "pkg_" + pkg.package + ".inc");
        if (TLIBCFileExist(inc.c_str()) != 1) {
            continue;
        }
        const std::string vol = volumeName(pkg);
        if (vol.empty()) {
            // Nothing to put in; the include stays as the package shipped it.
            continue;
        }
        if (TLIBCFileReplaceSubStr(inc.c_str(), "VolumePrefix", vol.c_str()) < 0) {
            PKG_LOG("%s:%d Command failed: replace VolumePrefix with %s failed... for  %s [%m]",
                    vol.c_str(), inc.c_str());
            return -1;
        }
    }
    if (names.empty()) {
        return 0;
    }
    std::vector<const char *> argv = {kAppArmorScript, action};
    std::string joined;
    for (const std::string &n : names) {
        argv.push_back(n.c_str());
        joined += n + " ";
    }
    argv.push_back(nullptr);
    if (TLIBCExecv(kAppArmorScript, argv.data(), 1) != 0) {
        PKG_LOG("%s:%d Command failed: %s %s %s", kAppArmorScript, action, joined.c_str());
    }
    return 0;
} catch (...) {
    return PKG_ESCAPED_FOR(*this, -1);
}

}  // namespace TAVOPackageTool

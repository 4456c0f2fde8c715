// Reloading and restarting the system services that packages plug into, and
// the package-event hooks of the operating system.

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <tavoplatform/tavoplatform.h>

#include <string>
#include <vector>

#include "registry/package_manager_private.h"
#include "registry/registry_private.h"
#include "registry/time_limits.h"
#include "tavopkg/info_file.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/services.h"
#include "util/barrier.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/raii.h"

namespace TAVOPackageTool {

static const char kLogSource[] = "pkgservices";

namespace {

const char kHookDir[] = "/usr/tavo/tavopkg";
// Kept apart because firewall rules are reloaded by their own call and have no part in the status
// check of the other services.
const unsigned long kFirewallBit = PKG_RESTART_FIREWALL;

const char *const kHookVars[] = {"TAVOPKG_PKG_STATUS", "TAVOPKG_OLD_PKGVER", "TAVOPKG_PKGNAME",
                                 "TAVOPKG_PKGVER", "TAVOPKG_BOOT_STATUS"};

void unsetHookVars() {
    for (const char *name : kHookVars) {
        unsetenv(name);
    }
}

// A reload counts as failed on any non-zero answer.
bool reload(const char *service) { return TLIBServiceReload(service) == 0; }

// The type that readdir reports settles most cases without another file lookup. Links, and entries
// whose type the file system does not report, are decided by Util::IsRegular instead; directories
// and other kinds are refused.
bool isRegularHook(const std::string &path, const struct dirent *ent) {
    if (ent->d_type == DT_REG) {
        return true;
    }
    if (ent->d_type != DT_LNK && ent->d_type != DT_UNKNOWN) {
        return false;
    }
    return Util::IsRegular(path);
}

}  // namespace

int ServiceErrorEnum(std::vector<std::string> &failed, int requested, int up) try {
    const uint32_t req = static_cast<uint32_t>(requested);
    const uint32_t status = static_cast<uint32_t>(up);
    for (const auto &entry : g_MappingPKGRestartServices) {
        const DAEMON_INFO &info = entry.second;
        if (info.statusMask != 0 && (info.serviceMask & req) != 0 &&
            (info.statusMask & status) == 0) {
            failed.push_back(entry.first);
        }
    }
    return static_cast<int>(failed.size());
} catch (...) {
    return PKG_ESCAPED(-1);
}

bool PackageManager::RestartServices(PKG_INSTALLATION_TYPE type, unsigned long long mask) try {
    if (type == PKG_NONE) {
        return false;
    }
    if (mask != 0) {
        return RestartServicesAction(static_cast<unsigned long>(mask & 0xffffffffULL));
    }
    const PackageInfo &cur = getPackageInfoData();
    const uint32_t own = (type & (PKG_START | PKG_STOP)) ? cur.startstop_restart_services
                                                         : cur.instuninst_restart_services;
    return RestartServicesAction(own);
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

bool PackageManager::RestartServicesAction(unsigned long mask) try {
    Json::Value failed(Json::arrayValue);
    if (mask == 0) {
        return true;
    }
    // The lock stays with the operation that restarts them: nothing else may run on the
    // packages in between.
    if ((mask & PKG_RESTART_NFS) && !reload("nfsd")) {
        failed.append("nfs");
    }
    if ((mask & PKG_RESTART_APPLENETWORK) && !reload("atalk")) {
        failed.append("applenetwork");
    }
    if ((mask & PKG_RESTART_MDNS) && !reload("avahi")) {
        failed.append("mdns");
    }
    if ((mask & PKG_RESTART_CRON) && !reload("crond")) {
        failed.append("cron");
    }
    if ((mask & PKG_RESTART_SAMBA) && !(reload("samba") && reload("winbindd") && reload("nmbd"))) {
        failed.append("samba");
    }
    if (mask & PKG_RESTART_APACHE_WEB) {
        const char *service = TLIBServiceIsEnabled("sitehost") != 0 ? "sitehost" : "httpd-user";
        if (TLIBServiceRestart(service) < 0) {
            PKG_LOG("%s:%d TLIBServiceRestart(%s) failed [0x%04X %s:%d]", service, PKG_ERR_ARGS);
            failed.append("apache-web");
        }
    }

    const int up = TLIBNetService(static_cast<unsigned int>(mask), 4, 0);
    std::vector<std::string> down;
    ServiceErrorEnum(down, static_cast<int>(mask & ~kFirewallBit), up);
    if (!down.empty() || !failed.empty()) {
        for (const std::string &key : down) {
            failed.append(key);
        }
        insertJsonParam("services", failed);
        return PKG_FAIL(*this, PKG_ERR_RESTART_SERVICE,
                        "%s:%d Failed to restart related service %ld",
                        static_cast<long>(mask & ~kFirewallBit));
    }

    if ((mask & kFirewallBit) && TAVOFwRuleHup() < 0) {
        failed.append("firewall");
        insertJsonParam("services", failed);
        return PKG_FAIL(*this, PKG_ERR_RESTART_SERVICE, "%s:%d Failed to reload firewall rules.");
    }
    return true;
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

unsigned long long PackageManager::findRestartServices(
    const std::vector<std::string> &packages) try {
    unsigned long long mask = getPackageInfoData().startstop_restart_services;
    if (packages.size() < 2) {
        return mask;
    }
    Util::SzList keys(1024);
    Util::SzHash values(1024);
    if (!keys || !values) {
        PKG_LOG("%s:%d Out of memory!!");
        return 0;
    }
    const auto field = g_MappingPKGInfoFields.find(PKG_INFO_STARTSTOP_RESTART_SERVICES);
    const std::string key =
        field != g_MappingPKGInfoFields.end() ? field->second : "startstop_restart_services";
    TLIBCSzListPush(keys.addr(), key.c_str());

    // The last name is the package whose record is the current one.
    for (size_t i = 0; i + 1 < packages.size(); ++i) {
        const std::string file = PMSRegistryInfoPath(packages[i]);
        if (TLIBCFileExist(file.c_str()) != 1) {
            continue;
        }
        TLIBCHashRemoveAll(values.get());
        if (TLIBCFileGetKeys(file.c_str(), keys.get(), values.addr(), "=") < 0) {
            PKG_LOG("%s:%d TLIBCFileGetKeys() failed!! szFile=[%s], tavoerr=[0x%04X]", file.c_str(),
                    TLIBCErrGet());
            continue;
        }
        const char *value = TLIBCSzHashGetValue(values.get(), key.c_str());
        if (value != nullptr && *value != '\0') {
            mask |= static_cast<uint32_t>(PMSConvMapRestartService(value));
        }
    }
    return mask & 0xffffffffULL;
} catch (...) {
    return PKG_ESCAPED(static_cast<unsigned long long>(0ULL));
}

bool PMSCheckServiesStatus(const PackageInfo &pkg, const PackageInfo *oldPkg,
                           PKG_INSTALLATION_TYPE type, int startStop) try {
    unsetenv("TAVOPKG_BOOT_STATUS");

    struct stat st;
    if (stat(kHookDir, &st) != 0) {
        unsetHookVars();
        return true;
    }
    Util::Dir dir(opendir(kHookDir));
    if (!dir) {
        unsetHookVars();
        return false;
    }

    if (type == PKG_NONE) {
        if (startStop == 1) {
            setenv("TAVOPKG_BOOT_STATUS", "UPSTART", 1);
            setenv("TAVOPKG_PKG_STATUS", "START", 1);
        } else {
            setenv("TAVOPKG_BOOT_STATUS", "SHUTDOWN", 1);
            if (startStop == 0) {
                setenv("TAVOPKG_PKG_STATUS", "STOP", 1);
            } else {
                // No event word for a boot-time call that is neither: none is left over.
                unsetenv("TAVOPKG_PKG_STATUS");
            }
        }
    } else {
        const char *word = PMSStatusWord(type);
        if (word != nullptr) {
            setenv("TAVOPKG_PKG_STATUS", word, 1);
        } else {
            unsetenv("TAVOPKG_PKG_STATUS");
        }
        if (startStop == 1) {
            setenv("TAVOPKG_PKG_STATUS", "START", 1);
        } else if (startStop == 0) {
            setenv("TAVOPKG_PKG_STATUS", "STOP", 1);
        }
    }
    setenv("TAVOPKG_PKGNAME", pkg.package.c_str(), 1);
    setenv("TAVOPKG_PKGVER", pkg.version.c_str(), 1);
    if (oldPkg != nullptr) {
        setenv("TAVOPKG_OLD_PKGVER", oldPkg->version.c_str(), 1);
    } else {
        unsetenv("TAVOPKG_OLD_PKGVER");
    }

    while (struct dirent *ent = readdir(dir.get())) {
        const std::string entry = ent->d_name;
        if (entry == "." || entry == "..") {
            continue;
        }
        std::string path = std::string(kHookDir) + "/" + entry;
        if (path.size() >= 4096) {
            continue;
        }
        if (isRegularHook(path, ent)) {
            // Its outcome is not used; one that hangs is stopped at its limit.
            TAVOUtils::ProcessRunner hook(path.c_str(), path.c_str());
            PMSLimitRunner(hook, ScriptKind::HOOK);
            hook.run(false, false);
            PMSReportTimeout(hook);
        }
    }

    unsetHookVars();
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

}  // namespace TAVOPackageTool

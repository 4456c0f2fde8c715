#include <sys/stat.h>
#include <tavoplatform/file.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/process_runner.h>
#include <tavoplatform/service.h>
#include <unistd.h>

#include <string>

#include "registry/package_records.h"
#include "registry/registry_private.h"
#include "registry/time_limits.h"
#include "tavopkg/info_file.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/script_env.h"
#include "util/barrier.h"
#include "util/fs.h"
#include "util/log.h"

static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {

namespace {

// The slash at the end is needed: the package name is appended directly.
const char kDesktopLinks[] = "/usr/tavo/tavoman/webman/3rdparty/";

// The control script runs with the installed record's environment and no operation. A
// script that does not answer within its limit is stopped and counts as a failed run (-1).
int runControlScript(const PackageInfo &info, TAVOUtils::ProcessRunner &runner) {
    PMSPrepareScriptEnv(info, runner, nullptr, nullptr, PKG_NONE, nullptr, nullptr, nullptr,
                        nullptr);
    // The limit must be set before run(), and a timeout can be reported only after it.
    PMSLimitRunner(runner, ScriptKind::STATUS);
    const int ret = runner.run(true, true);
    PMSReportTimeout(runner);
    return ret;
}

}  // namespace

std::string PackageManager::getServiceScript(const std::string &name, PackageInfo &info) try {
    if (!PMSCheckNameOrNotInstalled(this, name)) return std::string();
    const std::string dir = PMSRegistryDir(name);
    std::string script = PMSRegistryScriptPath(name, "start-stop-status");
    if (access(dir.c_str(), F_OK) != 0 || access(PMSRegistryInfoPath(name).c_str(), F_OK) != 0) {
        setResult(PKG_ERR_NOT_INSTALLED);
        return std::string();
    }
    if (!Util::IsDir(dir + "/target")) {
        setResult(PKG_ERR_BROKEN);
        return std::string();
    }
    if (const PackageInfo *kept = PMSFindScopedRecord(name)) {
        // As the INFO loader alone fills it: the listing's extras stay unset.
        const PackageInfo fresh;
        info = *kept;
        info.scriptMask = fresh.scriptMask;
        info.hasUninstallWizard = fresh.hasUninstallWizard;
    } else if (!PMSLoadPKGInfoFile(dir, info, nullptr)) {
        setResult(PKG_ERR_BROKEN);
        return std::string();
    }
    if (!Util::IsDir(dir + "/target")) {
        setResult(PKG_ERR_BROKEN);
        return std::string();
    }
    if (TLIBCFileExist(script.c_str()) == 0) {
        setResult(PKG_ERR_NO_SCRIPT);
        return std::string();
    }
    if (!PMSCheckIsExec(script)) {
        PKG_LOG("%s:%d %s can't run", name.c_str());
        setResult(PKG_ERR_BROKEN);
        return std::string();
    }
    return script;
} catch (...) {
    return PKG_ESCAPED(std::string());
}

bool PackageManager::getServiceStatus(const std::string &name, bool &running, bool runScript) try {
    setResult(PKG_ERR_FAILED);
    PackageInfo info;
    const std::string script = getServiceScript(name, info);
    running = false;
    if (script.empty()) return false;

    if (!PMSCheckPackageArchModelMatched(info)) {
        return Fail(*this, PKG_ERR_ARCH_MISMATCH);
    }
    if (!CanPackageStartInThisFirmware(info)) return false;
    if (info.support_conf_folder) {
        const std::string conf = PMSRegistryConfDir(info.package);
        if (!Util::IsDir(conf)) {
            return PKG_FAIL(*this, PKG_ERR_BROKEN, "%s:%d Can't find conf folder %s", conf.c_str());
        }
    }

    if (runScript) {
        TAVOUtils::ProcessRunner runner(script.c_str(), "start-stop-status", "status");
        const int ret = runControlScript(info, runner);
        if (ret == -1 && TLIBCFileExist(script.c_str()) == 0) {
            // Removed (by an uninstall) after it was found: the package has no script now.
            return Fail(*this, PKG_ERR_NO_SCRIPT);
        }
        if (ret == -1) {
            // An uninstall may have removed the script after it was checked: then the answer is
            // what the package is now, not a failure to query it.
            PackageInfo now;
            if (getServiceScript(name, now).empty()) return false;
            return PKG_FAIL(*this, PKG_ERR_FAILED, "%s:%d Failed to query package status, %s",
                            name.c_str());
        }
        setResult(static_cast<PKG_ERRCODE>(ret));
        if (ret == PKG_ERR_BROKEN) PKG_LOG("%s:%d Package is broken, %s, [%d]", name.c_str(), ret);
        running = (ret == 0);
    } else {
        running = true;
    }

    if (!info.startable) return true;
    if (!info.lmxuidir.empty() && access((kDesktopLinks + name).c_str(), F_OK) != 0)
        running = false;
    if (TLIBCFileExist(PMSRegistryEnabledPath(name).c_str()) != 1) running = false;
    return true;
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

int PackageManager::getPkgStatus(const std::string &name) try {
    bool running = false;
    if (getServiceStatus(name, running, true)) {
        if (running) return 0;
        switch (static_cast<int>(getResult())) {
            case 1:
                return 1;
            case 2:
                return 2;
            case 4:
                return 4;
            case 150:
                return 150;
            default:
                return 3;
        }
    }
    switch (getResult()) {
        case PKG_ERR_BROKEN:
        case PKG_ERR_ARCH_MISMATCH:
            return 150;
        case PKG_ERR_NOT_INSTALLED:
            return 255;
        case PKG_ERR_NO_SCRIPT:
            return 4;
        case PKG_ERR_LIMIT_VERSION:
            return 256;
        case PKG_ERR_FAILED:
            return 259;
        case PKG_ERR_LIMIT_NON:
            return 258;
        case PKG_ERR_LIMIT_SYSTEM:
            return 257;
        default:
            return 3;
    }
} catch (...) {
    return PKG_ESCAPED(-1);
}

bool PackageManager::getPkgRoughStatus(const std::string &name, int &out) try {
    const int status = getPkgStatus(name);
    switch (status) {
        case 0:
            out = 3;
            return true;
        case 1:
        case 2:
        case 3:
            out = 1;
            return true;
        case 150:
        case 256:
        case 257:
        case 258:
            out = 5;
            return true;
        case 255:
            out = 0;
            return true;
        case 259:
            PKG_LOG("%s:%d system error, can't get status of pkg: [%s]", name.c_str());
            return false;
        default:
            PKG_LOG("%s:%d unknown status: [%s]", name.c_str());
            return false;
    }
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

std::string PackageManager::getPackageLog(const std::string &name) try {
    PackageInfo info;
    const std::string script = getServiceScript(name, info);
    if (script.empty()) return std::string();
    TAVOUtils::ProcessRunner runner(script.c_str(), "start-stop-status", "log");
    if (runControlScript(info, runner) != 0) {
        PKG_LOG("%s:%d Failed to query package status, %s", name.c_str());
        setResult(PKG_ERR_FAILED);
        return std::string();
    }
    std::string out = runner.getCapturedOutput();
    if (!out.empty() && out.back() == '\n') out.pop_back();
    setResult(PKG_ERR_NONE);
    return out;
} catch (...) {
    return PKG_ESCAPED(std::string());
}

bool PackageManager::isServiceEnabled(const char *name) try {
    if (!name || !*name) {
        return Fail(*this, PKG_ERR_FAILED);
    }
    if (!PMSCheckNameOrNotInstalled(this, name)) return false;
    const std::string dir = PMSRegistryDir(name);
    if (!Util::IsDir(dir)) {
        return Fail(*this, PKG_ERR_NOT_INSTALLED);
    }
    if (access(PMSRegistryEnabledPath(name).c_str(), F_OK) == 0) {
        setResult(PKG_ERR_NONE);
        return true;
    }
    return Fail(*this, PKG_ERR_NOT_ENABLED);
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

bool PackageManager::hasEnableConf(const std::string &dir, bool &unused) try {
    (void)unused;
    return PMSCheckEnabledFile(dir.c_str());
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

uint32_t PackageManager::checkServiceStarted(uint32_t mask) try {
    if (mask == 0) return 0;
    uint32_t missing = mask;
    if ((mask & PKG_DEP_SERVICE_APACHE_WEB) && TLIBServiceIsEnabled("sitehost") == 1)
        missing &= ~PKG_DEP_SERVICE_APACHE_WEB;
    if (mask & PKG_DEP_SERVICE_PHP_DISABLE_SAFE_EXEC_DIR) {
        char value[128] = {0};
        if (TLIBCFileGetKeyValue("/etc/php/conf.d/user-settings.ini", "safe_mode_exec_dir", value,
                                 sizeof(value)) > 0 &&
            value[0] == '\0')
            missing &= ~PKG_DEP_SERVICE_PHP_DISABLE_SAFE_EXEC_DIR;
    }
    if ((mask & PKG_DEP_SERVICE_SSH) && TLIBServiceIsEnabled("ssh-shell") != 0)
        missing &= ~PKG_DEP_SERVICE_SSH;
    if ((mask & PKG_DEP_SERVICE_PGSQL) && TLIBServiceIsRunning("pgsql") == 1)
        missing &= ~PKG_DEP_SERVICE_PGSQL;
    return missing;
} catch (...) {
    return PKG_ESCAPED(static_cast<uint32_t>(0u));
}

void PackageManager::parseService(uint32_t mask, Json::Value &out) try {
    static const struct {
        const char *name;
        uint32_t bit;
    } kServices[] = {
        {"apache-web", PKG_DEP_SERVICE_APACHE_WEB},
        {"php_disable_safe_exec_dir", PKG_DEP_SERVICE_PHP_DISABLE_SAFE_EXEC_DIR},
        {"ssh", PKG_DEP_SERVICE_SSH},
        {"pgsql", PKG_DEP_SERVICE_PGSQL},
    };
    out = Json::Value(Json::arrayValue);
    for (const auto &row : kServices)
        if (mask & row.bit) out.append(row.name);
} catch (...) {
    PKG_ESCAPED_VOID();
}

bool PackageManager::canPackageRunAfterInstall(const PackageInfo &info) try {
    return info.startable && !info.install_reboot;
} catch (...) {
    return PKG_ESCAPED(false);
}

}  // namespace TAVOPackageTool

// Upgrading an installed package from a package file.

#include <tavoplatform/proc.h>
#include <tavoplatform/process_runner.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lifecycle/pkginstall_steps.h"
#include "tavopkg/install_progress.h"
#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/resource.h"
#include "tavopkg/services.h"
#include "util/log.h"

namespace TAVOPackageTool {

static const char kLogSource[] = "pkginstall";

using namespace Lifecycle;

namespace {

const int kScriptOption = 144;
const int kCopyAttempts = 30;

struct Upgrade : InstallRequest {
    bool stopDependants;
    PackageInfo old;  // the installed version
};

std::string joinNames(const Json::Value &list) {
    std::string out;
    if (!list.isArray()) {
        return out;
    }
    for (const Json::Value &item : list) {
        if (!out.empty()) {
            out += ", ";
        }
        out += item.get("name", "").asString();
    }
    return out;
}

int runShell(const PackageInfo &info, const std::string &command) {
    TAVOUtils::ProcessRunner runner("/bin/sh", "/bin/sh", "-c", command.c_str());
    return PMSRunAndWriteScriptLog(info, PKG_UPGRADE, runner, kScriptOption);
}

// Moves the unpacked payload into the (empty) target; copies it when it cannot be moved.
bool movePayload(PackageManager &mgr, const Upgrade &c, const std::string &target) {
    char work[4096] = {0};
    char dest[4096] = {0};
    if (TLIBCEncShParam(c.workDir.c_str(), work, sizeof(work)) != 0) {
        PKG_LOG("%s:%d Failed to escape string: %s", c.workDir.c_str());
        mgr.setResult(PKG_ERR_FAILED);
        return false;
    }
    if (TLIBCEncShParam(target.c_str(), dest, sizeof(dest)) != 0) {
        PKG_LOG("%s:%d Failed to escape string: %s", target.c_str());
        mgr.setResult(PKG_ERR_FAILED);
        return false;
    }
    const std::string src = std::string(work) + "/package/";
    // Hidden entries move too, and an empty payload is not an error.
    const std::string move = "for f in " + src + "* " + src + ".[!.]* " + src +
                             "..?*; do if [ -e \"$f\" ] || [ -h \"$f\" ]; then /bin/mv -f \"$f\" " +
                             dest + "/ || exit 1; fi; done";
    if (runShell(c.info, move) == 0) {
        return true;
    }
    PKG_LOG("%s:%d Failed to move package files, %s", move.c_str());

    const std::string copy = "/bin/cp -arf " + src + ". " + dest;
    for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
        sleep(1);
        if (runShell(c.info, copy) == 0) {
            return true;
        }
        PKG_LOG("%s:%d Failed to move package files, %s, %d", copy.c_str(), attempt);
    }
    mgr.setResult(PKG_ERR_FAILED);
    return false;
}

bool upgradeSteps(PackageManager &mgr, Upgrade &c) {
    if (!mgr.ExLock(180)) {
        mgr.setResult(PKG_ERR_LOCK);
        return false;
    }
    if (!PrepareWorkDir(mgr, c.file, c.workDir, c.info, PKG_UPGRADE, c.lang)) {
        return false;
    }
    const std::string name = c.info.package;
    const std::string regDir = "/var/packages/" + name;

    if (!mgr.getPackageInfo(name, c.old, c.lang)) {
        PKG_LOG("%s:%d Previous %s not installed, upgrade not possible", name.c_str());
        return false;
    }

    bool running = false;
    bool enabled = false;
    if (c.start) {
        running = true;
    } else if (mgr.getServiceStatus(c.old.package, running, true)) {
        enabled = PathExists(regDir + "/enabled");
    } else {
        running = false;
    }

    if (CompareRecords(c.info, c.old, PKG_VERSION_LT)) {
        mgr.insertMapParam("oldver", c.info.version);
        mgr.insertMapParam("curver", c.old.version);
        mgr.setResult(PKG_ERR_DOWNGRADE);
        PKG_LOG("%s:%d Can't downgrade %s", name.c_str());
        return false;
    }

    if (!UnpackPayload(mgr, c.workDir, c.info, PKG_UPGRADE)) {
        return false;
    }
    const std::string logFile = mgr.getRandomLogFilePath();
    unlink(PMSGetProgressPath(name).c_str());

    std::vector<std::string> stopped;
    bool dependantsStopped = true;
    if (PathExists("/var/.UpgradeBootup")) {
        stopped.push_back(name);
        std::string active;
        if (!mgr.areDependentPackageStop(name, c.lang, active)) {
            PKG_LOG("%s:%d Warring: %s is dependent on %s", active.c_str(), name.c_str());
            dependantsStopped = false;
        }
    } else {
        Json::Value dependants(Json::arrayValue);
        if (!mgr.getDepPkgListStop(name, c.lang, dependants)) {
            if (c.stopDependants || dependants.empty()) {
                mgr.getDependencyOrder(name.c_str(), stopped, false);
            } else {
                mgr.insertMapParam("deppkg", joinNames(dependants));
                mgr.setResult(PKG_ERR_UPGRADE_DEPENDED);
                return false;
            }
        }
    }

    if (running || !stopped.empty() || enabled) {
        mgr.serviceControl(PKG_UPGRADE, c.old.package, false, c.lang, c.user, &stopped,
                           dependantsStopped);
    }

    if (!mgr.ExLock(180)) {
        PKG_LOG("%s:%d Failed to lock, %s", name.c_str());
        mgr.setResult(PKG_ERR_LOCK);
        return false;
    }

    ScriptContext script = InstallScriptContext(c, logFile);
    script.oldVersion = &c.old.version;
    if (!RunInstallScript(mgr, c.workDir + "/scripts/preupgrade", "preupgrade", c.old, PKG_UPGRADE,
                          script, name, "%s:%d Failed to run preupgrade script for %s, %d")) {
        return false;
    }

    if (!mgr.uninstall(c.old.package, c.wizard, c.lang, PKG_UPGRADE, false, nullptr)) {
        PKG_LOG("%s:%d Failed to remove package %s", name.c_str());
        return false;
    }

    if (!mgr.ExLock(180)) {
        PKG_LOG("%s:%d Failed to lock, %s", c.old.package.c_str());
        mgr.setResult(PKG_ERR_LOCK);
        return false;
    }

    if (!RunInstallScript(mgr, c.workDir + "/scripts/preinst", "preinst", c.info, PKG_UPGRADE,
                          script, name, "%s:%d Failed to run preinstall script for %s, %d") ||
        !Resource::RestoreResourceFile(c.info, c.workDir) || !AcquireBeforeInstall(mgr, c)) {
        return false;
    }

    const std::string target = c.root + "/" + name;
    if (PathExists(target) && !RemoveOrMoveAside(target, c.info, PKG_UPGRADE, name)) {
        return false;
    }
    if (PMSMkdirP(target.c_str(), nullptr, 1, static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                  0777) != 0) {
        PKG_LOG("%s:%d Failed to mkdir, %s", target.c_str());
        mgr.setResult(PKG_ERR_FAILED);
        return false;
    }
    if (!movePayload(mgr, c, target)) {
        return false;
    }

    if (!mgr.ExLock(180)) {
        mgr.setResult(PKG_ERR_LOCK);
        return false;
    }
    if (!ReloadAndRegister(mgr, c, PKG_UPGRADE, target, "%s:%d Failed to register package %s")) {
        return false;
    }
    // Reported with 296, but the new version is in place and the upgrade goes on.
    AcquireAfterInstall(mgr, c);
    if (!RunInstallScript(mgr, regDir + "/scripts/postinst", "postinst", c.info, PKG_UPGRADE,
                          script, name, "%s:%d Failed to run postinst script for %s, %d") ||
        !RunInstallScript(mgr, regDir + "/scripts/postupgrade", "postupgrade", c.info, PKG_UPGRADE,
                          script, name, "%s:%d Failed to run postupgrade script for %s, %d")) {
        return false;
    }

    // The old version's resources are still held.
    if (mgr.getResult() == PKG_ERR_RESOURCE_RELEASE) {
        return false;
    }

    mgr.post_install(c.info);
    mgr.RestartServices(PKG_UPGRADE, 0);
    unlink(PMSGetProgressPath(name).c_str());

    if (running || !c.info.startable || !stopped.empty()) {
        mgr.serviceControl(PKG_UPGRADE, name, true, c.lang, c.user, &stopped, true);
    }
    return true;
}

}  // namespace

bool PackageManager::upgrade_package(const std::string &file, const std::string &volume,
                                     const std::string &root, const std::string &workBase,
                                     bool start, const Json::Value *wizard, const char *lang,
                                     const char *user, bool stopDependants) {
    Upgrade c{
        {file, volume, root, workBase + "/pkginstall", start, wizard, lang, user, PackageInfo()},
        stopDependants,
        PackageInfo()};
    bool ok = upgradeSteps(*this, c);

    char entry[4608] = {0};
    snprintf(entry, sizeof(entry), "%s %s from %s to %s %s", parseInstallTypeToStr(PKG_UPGRADE),
             c.old.package.c_str(), c.old.version.c_str(), c.info.version.c_str(),
             ok ? "successfully" : "failed");
    PMSWriteSysLog(entry);
    if (getResult() != PKG_ERR_LOCK && IsDirectory(c.workDir)) {
        RunCommand(c.info, PKG_UPGRADE, {"/bin/rm", "-rf", c.workDir});
    }
    PMSCheckServiesStatus(c.info, &c.old, PKG_UPGRADE, -1);
    return ok;
}

}  // namespace TAVOPackageTool

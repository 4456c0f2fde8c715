// Removing an installed package, alone, as the first half of an upgrade, or a list of
// them in dependency order.

#include <sys/stat.h>
#include <tavoplatform/misc.h>
#include <tavoplatform/proc.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lifecycle/pkginstall_steps.h"
#include "lifecycle/pkgrecover.h"
#include "registry/package_manager_private.h"
#include "registry/registry_private.h"
#include "tavopkg/info_file.h"
#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/resource.h"
#include "tavopkg/script_env.h"
#include "tavopkg/services.h"
#include "util/fs.h"
#include "util/log.h"

namespace TAVOPackageTool {

static const char kLogSource[] = "pkguninsatll";

using namespace Lifecycle;

namespace {

const unsigned int kEventUninstalled = 0x13700007;
const unsigned int kEventUninstallFailed = 0x13700008;

// Whether the control script answers "status" with 0, marker or not. A manager
// of its own keeps the caller's result code.
bool scriptReportsRunning(const std::string &name) {
    PackageManager probe;
    bool running = false;
    probe.getServiceStatus(name, running, true);
    return probe.getResult() == PKG_ERR_NONE;
}
const int kExecQuiet = 0xBB;

// The image cache the desktop keeps for an installed package.
void removeImageCache(const std::string &name) {
    std::string base;
    if (!PMSGetListTmpDir(base)) {
        base = PMSFallbackCacheDir();
    }
    // No trailing '/' and no link followed: a link planted at the name is removed itself.
    PMSRemovePath(PMSImageCacheDir(base, "INST", name));
}

struct Uninstall {
    const std::string &name;
    const Json::Value *wizard;
    const char *lang;
    PKG_INSTALLATION_TYPE type;
    bool force;
    const char *user;
    PackageInfo info;
    bool journaled;
};

bool uninstallSteps(PackageManager &mgr, Uninstall &c) {
    const std::string regDir = PMSRegistryDir(c.name);

    // During the first boot after a firmware upgrade dependants may be gone for a while.
    bool skipDependants = c.force || Util::Exists("/var/.UpgradeBootup");
    if (c.type == PKG_UNINSTALL && !skipDependants) {
        std::string dependants;
        if (!PackageManager::arePackagesDepended(c.name, c.lang, dependants)) {
            mgr.insertMapParam("deppkg", dependants);
            return Fail(mgr, PKG_ERR_DEPENDED);
        }
    }

    if (!mgr.ExLock(180)) {
        return Fail(mgr, PKG_ERR_LOCK);
    }

    if (!PMSLoadPKGInfoFile(regDir, c.info, c.lang)) {
        PKG_LOG("%s:%d Failed to load package info in %s", regDir.c_str());
        c.info = PackageInfo();
        // A registered package whose INFO no longer loads can still be removed by force:
        // its scripts run with its name alone.
        if (!c.force || !Util::Exists(PMSRegistryInfoPath(c.name))) {
            return Fail(mgr, PKG_ERR_NOT_INSTALLED);
        }
        c.info.package = c.name;
    }

    // An upgrade's removal is part of the upgrade's own journal.
    if (c.type == PKG_UNINSTALL) {
        Journal j;
        j.op = "uninstall";
        j.step = kStepRemove;
        j.name = c.name;
        j.oldVersion = c.info.version;
        j.oldTarget = PMSReadLink(PMSRegistryTargetLink(c.name));
        j.pid = static_cast<long>(getpid());
        SaveJournal(j);
        c.journaled = true;
    }

    std::string logFile = mgr.getLogFilePath();
    if (logFile.empty()) {
        logFile = mgr.getRandomLogFilePath();
    }

    // A stop cut short by a crash (the marker goes before the control script
    // runs) leaves the package running without its marker: ask the script too.
    if (PMSCheckEnabledFile(regDir.c_str()) || scriptReportsRunning(c.name)) {
        Step(mgr, c.name, "stop");
        const PKG_ERRCODE code = mgr.getResult();
        mgr.serviceControl(c.type, c.name, false, c.lang, nullptr, nullptr, true);
        mgr.setResult(code);
    }

    ScriptContext script;
    script.lang = c.lang;
    script.logFile = &logFile;
    script.wizard = c.wizard;
    script.user = c.user;

    const std::string preuninst = PMSRegistryScriptPath(c.name, "preuninst");
    if (HasScript(preuninst)) {
        Step(mgr, c.name, "preuninst");
        int ret = RunScript(preuninst, "preuninst", c.info, c.type, script, &mgr);
        if (ret != 0) {
            PKG_LOG("%s:%d Failed to run preuninst for %s, [%d]", c.name.c_str(), ret);
            return false;
        }
    }

    if (!Resource::Release(Resource::TIMING_POSTINST_PREUNINST, c.info, c.wizard, std::string())) {
        return PKG_FAIL(mgr, PKG_ERR_RESOURCE_RELEASE,
                        "%s:%d Failed to release resource before uninstall %s [0x%04X %s:%d]",
                        c.name.c_str(), PKG_ERR_ARGS);
    }

    Step(mgr, c.name, "remove");
    const std::string target = PMSReadLink(PMSRegistryTargetLink(c.name));
    if (target.empty()) {
        PKG_LOG("%s:%d Failed to resovle package target for %s", c.name.c_str());
    } else if (Util::IsDir(target)) {
        // An upgrade keeps the old files until the new version is registered.
        const bool kept =
            c.type == PKG_UPGRADE && MoveAside(target, TargetAside(target), c.info, c.type);
        if (!kept && !RemoveOrMoveAside(target, c.info, c.type, c.name)) {
            return false;
        }
    }

    if (!Resource::Release(Resource::TIMING_PREINST_POSTUNINST, c.info, c.wizard, std::string())) {
        PKG_LOG("%s:%d Failed to release resource after uninstall %s [0x%04X %s:%d]",
                c.name.c_str(), PKG_ERR_ARGS);
        mgr.setResult(PKG_ERR_RESOURCE_RELEASE);
    }

    if (c.type == PKG_UPGRADE) {
        Resource::BackupResourceFile(c.info);
    }

    const std::string postuninst = PMSRegistryScriptPath(c.name, "postuninst");
    if (HasScript(postuninst)) {
        Step(mgr, c.name, "postuninst");
        script.user = nullptr;
        int ret = RunScript(postuninst, "postuninst", c.info, c.type, script);
        if (ret != 0) {
            PKG_LOG("%s:%d Failed to run postuninst for %s, [%d]", c.name.c_str(), ret);
        }
    }

    if (Util::IsDir(regDir)) {
        removeImageCache(c.name);
        int ret;
        if (c.type == PKG_UPGRADE) {
            // The new version is registered into the same directory; the old entry waits
            // aside until it is.
            if (MoveAside(regDir, RegistryAside(c.name), c.info, c.type) &&
                mkdir(regDir.c_str(), 0755) == 0) {
                ret = 0;
            } else {
                ret = TLIBCExecl("/usr/bin/find", kExecQuiet, regDir.c_str(), "-mindepth", "1",
                                 "-delete", static_cast<const char *>(nullptr));
            }
        } else {
            ret = TLIBCExecl("/bin/rm", kExecQuiet, "-rf", regDir.c_str(),
                             static_cast<const char *>(nullptr));
        }
        if (ret != 0) {
            return PKG_FAIL(mgr, PKG_ERR_FAILED, "%s:%d Failed to remove files %s", regDir.c_str());
        }
    }
    return true;
}

}  // namespace

bool PackageManager::uninstall(const std::string &name, const Json::Value *wizard, const char *lang,
                               PKG_INSTALLATION_TYPE type, bool force, const char *user) {
    if (!PMSCheckNameOrNotInstalled(this, name)) return false;
    Uninstall c{name, wizard, lang, type, force, user, PackageInfo(), false};
    // An uninstall of its own starts a new count; one inside an install or upgrade goes on.
    if (type == PKG_UNINSTALL && !d->progress) {
        d->stepFraction = 0;
        Step(*this, name, "check");
    }
    bool ok = uninstallSteps(*this, c);
    if (c.journaled) {
        DropJournal(name);
    }
    if (ok && type == PKG_UNINSTALL && !d->progress) {
        Step(*this, name, "done");
    }
    if (ok) {
        d->packageInfo = c.info;
    }

    if ((type & PKG_UNINSTALL) && !c.info.displayname.empty()) {
        TAVOLogSet1(2, ok ? 1 : 3, ok ? kEventUninstalled : kEventUninstallFailed,
                    c.info.displayname.c_str(), nullptr, nullptr, nullptr);
    }
    char entry[4352] = {0};
    snprintf(entry, sizeof(entry), "%s %s: Uninstall %s %s", parseInstallTypeToStr(type),
             c.info.package.c_str(), c.info.version.c_str(), ok ? "successfully" : "failed");
    PMSWriteSysLog(entry);
    if (type == PKG_UNINSTALL) {
        PMSCheckServiesStatus(c.info, nullptr, PKG_UNINSTALL, -1);
        RestartServices(PKG_UNINSTALL, 0);
        UnLock();
    }
    CleanAllEnv();
    return ok;
}

bool PackageManager::uninstallPKGs(const std::vector<std::string> &names, bool toStdout) {
    if (!init()) {
        return false;
    }
    if (names.empty()) {
        return true;
    }
    std::vector<std::string> order;
    if (!getDependencyOrder(order)) {
        order = enumPackages(static_cast<const char *>(nullptr));
    }
    bool ok = true;
    for (const std::string &name : order) {
        bool requested = false;
        for (const std::string &want : names) {
            if (want == name) {
                requested = true;
                break;
            }
        }
        if (!requested) {
            continue;
        }
        if (!uninstall(name, nullptr, nullptr, PKG_UNINSTALL, false, nullptr)) {
            if (toStdout) {
                printf("Failed to uninstall package: %s, %d\n", name.c_str(), getResult());
            } else {
                PKG_LOG("%s:%d Failed to uninstall package: %s, %d", name.c_str(), getResult());
            }
            ok = false;
        }
    }
    return ok;
}

}  // namespace TAVOPackageTool

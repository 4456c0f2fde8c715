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
#include "registry/failed_run.h"
#include "registry/operation.h"
#include "registry/package_manager_private.h"
#include "registry/registry_private.h"
#include "tavopkg/info_file.h"
#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/resource.h"
#include "tavopkg/script_env.h"
#include "tavopkg/services.h"
#include "util/barrier.h"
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

struct Uninstall : Op::Context {
    Uninstall(PackageManager &m, const std::string &n, const Json::Value *w, const char *l,
              PKG_INSTALLATION_TYPE t, bool f, const char *u)
        : Op::Context(m), wizard(w), lang(l), type(t), force(f), user(u) {
        name = n;
        kind = t == PKG_UNINSTALL ? "uninstall" : "upgrade";
        regDir = PMSRegistryDir(n);
    }
    std::string regDir;
    const Json::Value *wizard;
    const char *lang;
    PKG_INSTALLATION_TYPE type;
    bool force;
    const char *user;
    PackageInfo info;
    std::string logFile;
    ScriptContext script;
};

bool lockStep(Uninstall &u) { return u.op.lock(180); }

// The record, and whether the package may go: no installed package may need it (asked under the
// lock, so that none is installed meanwhile).
bool check(Uninstall &u) {
    u.places = {PMSRegistryRoot(), PMSReadLink(PMSRegistryTargetLink(u.name))};
    if (!PMSLoadPKGInfoFile(u.regDir, u.info, u.lang)) {
        PKG_LOG("%s:%d Failed to load package info in %s", u.regDir.c_str());
        u.info = PackageInfo();
        // A registered package whose INFO no longer loads can still be removed by force: its
        // scripts run with its name alone.
        if (!u.force || !Util::Exists(PMSRegistryInfoPath(u.name))) {
            return Fail(u.mgr, PKG_ERR_NOT_INSTALLED);
        }
        u.info.package = u.name;
    }
    // During the first boot after a firmware upgrade dependants may be gone for a while.
    const bool skipDependants = u.force || Util::Exists("/var/.UpgradeBootup");
    if (u.type == PKG_UNINSTALL && !skipDependants) {
        std::string dependants;
        if (!PackageManager::arePackagesDepended(u.name, u.lang, dependants)) {
            u.mgr.insertMapParam("deppkg", dependants);
            return Fail(u.mgr, PKG_ERR_DEPENDED);
        }
    }
    u.logFile = u.mgr.getLogFilePath();
    if (u.logFile.empty()) {
        u.logFile = u.mgr.getRandomLogFilePath();
    }
    u.script.lang = u.lang;
    u.script.logFile = &u.logFile;
    u.script.wizard = u.wizard;
    u.script.user = u.user;
    // An upgrade's removal is part of the upgrade's own journal.
    if (u.type == PKG_UNINSTALL) {
        Journal &j = u.j;
        j.op = "uninstall";
        j.step = "check";
        j.name = u.name;
        j.oldVersion = u.info.version;
        j.oldTarget = PMSReadLink(PMSRegistryTargetLink(u.name));
        j.force = u.force;
        j.owner = Util::ProcessStamp::Self();
        if (!SaveJournal(j)) {
            const int e = errno;
            j.name.clear();
            return Fail(u.mgr, e == ENOSPC || e == EDQUOT ? PKG_ERR_NO_SPACE : PKG_ERR_FAILED);
        }
    }
    return true;
}

// A stop cut short by a crash (the marker goes before the control script runs) leaves the
// package running without its marker: the script is asked too. A package that does not stop is
// not removed under its running daemon, unless by force.
bool stop(Uninstall &u) {
    const bool enabled = PMSCheckEnabledFile(u.regDir.c_str());
    if (!enabled && !scriptReportsRunning(u.name)) {
        return true;
    }
    u.j.running = true;
    u.j.enabled = enabled;
    u.j.stopIssued = true;
    if (u.j.active() && !SaveJournal(u.j)) {
        return Fail(u.mgr, NoSpaceOr(RecoveryDir(), PKG_ERR_FAILED));
    }
    const PKG_ERRCODE code = u.mgr.getResult();
    if (!u.mgr.serviceControl(u.type, u.name, false, u.lang, nullptr, nullptr, true)) {
        if (!u.force) {
            u.mgr.insertMapParam("reason",
                                 "the package did not stop; it stays installed (\"--force\" "
                                 "ends what runs from its target and removes it)");
            return PKG_FAIL(u.mgr, PKG_ERR_STOP_FAILED,
                            "%s:%d Failed to stop %s; it is not removed", u.name.c_str());
        }
        PKG_LOG("%s:%d %s did not stop; removed by force all the same", u.name.c_str());
    }
    u.mgr.setResult(code);
    return u.op.keepLocked(180);
}

// What ran runs again.
void undoStop(Uninstall &u) {
    const Journal &j = u.j;
    if (!j.stopIssued) return;
    const PKG_ERRCODE code = u.mgr.getResult();
    if (j.running) {
        // A start that fails is logged; the package stays installed either way.
        (void)u.mgr.serviceControl(PKG_START, j.name, true, u.lang, u.user, nullptr, true);
    } else if (j.enabled) {
        SetEnabledMarker(j.name);
    }
    u.mgr.setResult(code);
}

bool preuninst(Uninstall &u) {
    const std::string preuninst = PMSRegistryScriptPath(u.name, "preuninst");
    if (!HasScript(preuninst)) {
        return true;
    }
    const int ret = RunScript(preuninst, "preuninst", u.info, u.type, u.script, &u.mgr);
    if (ret != 0) {
        u.mgr.insertMapParam("reason", "its preuninst script refused (exit status " +
                                           std::to_string(ret) + "); the package stays installed");
        PKG_LOG("%s:%d Failed to run preuninst for %s, [%d]", u.name.c_str(), ret);
        // A refusal is the package's answer, not a cut: it stays as it was, running if it ran.
        // (A preuninst cut short by a crash is finished instead: it may have begun to remove.)
        if (u.type == PKG_UNINSTALL) undoStop(u);
        return Fail(u.mgr, PKG_ERR_FAILED);
    }
    return true;
}

bool releaseResources(Uninstall &u) {
    if (!Resource::Release(Resource::TIMING_POSTINST_PREUNINST, u.info, u.wizard, std::string())) {
        return PKG_FAIL(u.mgr, PKG_ERR_RESOURCE_RELEASE,
                        "%s:%d Failed to release resource before uninstall %s [0x%04X %s:%d]",
                        u.name.c_str(), PKG_ERR_ARGS);
    }
    return true;
}

void undoReleaseResources(Uninstall &u) {
    PackageInfo info;
    if (!LoadRegisteredRecord(u.j.name, info)) return;
    if (!Resource::Acquire(Resource::TIMING_POSTINST_PREUNINST, info, u.wizard, std::string())) {
        PKG_LOG("%s:%d Failed to acquire resource again for %s [0x%04X %s:%d]",
                info.package.c_str(), PKG_ERR_ARGS);
    }
}

// From here on the package goes; a crash is finished, not undone.
bool removeFiles(Uninstall &u) {
    const std::string target = PMSReadLink(PMSRegistryTargetLink(u.name));
    if (target.empty()) {
        PKG_LOG("%s:%d Failed to resovle package target for %s", u.name.c_str());
    } else if (Util::IsDir(target)) {
        // Nothing of the package runs from its files once they go.
        if (u.force && Util::EndProgramsUnder(target, 5000) > 0)
            PKG_LOG("%s:%d Ended what still ran from %s", target.c_str());
        // An upgrade keeps the old files until the new version is registered.
        const bool kept =
            u.type == PKG_UPGRADE && MoveAside(target, TargetAside(target), u.info, u.type);
        if (!kept && !RemoveOrMoveAside(target, u.info, u.type, u.name)) {
            return Fail(u.mgr, PKG_ERR_FAILED);
        }
    }
    if (!Resource::Release(Resource::TIMING_PREINST_POSTUNINST, u.info, u.wizard, std::string())) {
        PKG_LOG("%s:%d Failed to release resource after uninstall %s [0x%04X %s:%d]",
                u.name.c_str(), PKG_ERR_ARGS);
        u.mgr.setResult(PKG_ERR_RESOURCE_RELEASE);
    }
    if (u.type == PKG_UPGRADE) {
        Resource::BackupResourceFile(u.info);
    }
    return true;
}

bool postuninst(Uninstall &u) {
    const std::string postuninst = PMSRegistryScriptPath(u.name, "postuninst");
    if (HasScript(postuninst)) {
        ScriptContext script = u.script;
        script.user = nullptr;
        // Kept apart: the uninstall goes on past it, and an upgrade's later failure is its own.
        PackageManager run;
        const int ret = RunScript(postuninst, "postuninst", u.info, u.type, script, &run);
        if (ret != 0) {
            PKG_LOG("%s:%d Failed to run postuninst for %s, [%d]", u.name.c_str(), ret);
            if (u.type == PKG_UNINSTALL)
                u.mgr.insertMapParam(
                    "warning", "postuninst failed: " + PMSFailedRunText(run.getJsonParam("run")));
        }
    }
    return true;
}

bool unregister(Uninstall &u) {
    if (!Util::IsDir(u.regDir)) {
        return true;
    }
    removeImageCache(u.name);
    int ret;
    if (u.type == PKG_UPGRADE) {
        // The new version is registered into the same directory; the old entry waits aside
        // until it is.
        if (MoveAside(u.regDir, RegistryAside(u.name), u.info, u.type) &&
            mkdir(u.regDir.c_str(), 0755) == 0) {
            ret = 0;
        } else {
            ret = TLIBCExecl("/usr/bin/find", kExecQuiet, u.regDir.c_str(), "-mindepth", "1",
                             "-delete", static_cast<const char *>(nullptr));
        }
    } else {
        ret = RemoveLogged(u.info, u.type, u.regDir);
        unlink(PMSRegistryConfigFailedPath(u.name).c_str());
    }
    if (ret != 0) {
        return PKG_FAIL(u.mgr, PKG_ERR_FAILED, "%s:%d Failed to remove files %s", u.regDir.c_str());
    }
    return true;
}

bool services(Uninstall &u) {
    if (u.type == PKG_UNINSTALL) {
        PMSCheckServiesStatus(u.info, nullptr, PKG_UNINSTALL, -1);
        u.mgr.getPackageInfoData() = u.info;
        u.mgr.RestartServices(PKG_UNINSTALL, 0);
    }
    return true;
}

bool done(Uninstall &) { return true; }

const Op::Step<Uninstall> kUninstall[] = {
    {"lock", lockStep, nullptr},
    {"check", check, nullptr},
    {"stop", stop, undoStop},
    {"preuninst", preuninst, nullptr},
    {"resources", releaseResources, undoReleaseResources},
    {"remove", removeFiles, nullptr},
    {"postuninst", postuninst, nullptr},
    {"unregister", unregister, nullptr},
    {"services", services, nullptr},
    {"done", done, nullptr},
};
// Once the package's own preuninst has begun, the package is on its way out.
const size_t kUninstallCommit = Op::IndexOf(kUninstall, "preuninst");

}  // namespace

bool PackageManager::uninstall(const std::string &name, const Json::Value *wizard, const char *lang,
                               PKG_INSTALLATION_TYPE type, bool force, const char *user) try {
    const auto body = [&]() -> bool {
        if (!PMSCheckNameOrNotInstalled(this, name)) return false;
        Uninstall u(*this, name, wizard, lang, type, force, user);
        // An uninstall of its own starts a new count; one inside an install or upgrade goes on.
        const bool own = type == PKG_UNINSTALL && !d->progress;
        if (own) {
            d->stepFraction = 0;
        }
        // Inside an upgrade the upgrade undoes what its removal did.
        const bool ok = Op::Run(u, kUninstall, type == PKG_UNINSTALL ? kUninstallCommit : 0);
        if (u.j.active() && !u.keepJournal) {
            DropJournal(name);
        }
        if (ok && own) {
            Op::Progress(*this, name, "done");
        }
        if (ok) {
            d->packageInfo = u.info;
        }
        if ((type & PKG_UNINSTALL) && !u.info.displayname.empty()) {
            TAVOLogSet1(2, ok ? 1 : 3, ok ? kEventUninstalled : kEventUninstallFailed,
                        u.info.displayname.c_str(), nullptr, nullptr, nullptr);
        }
        char entry[4352] = {0};
        snprintf(entry, sizeof(entry), "%s %s: Uninstall %s %s", parseInstallTypeToStr(type),
                 u.info.package.c_str(), u.info.version.c_str(), ok ? "successfully" : "failed");
        PMSWriteSysLog(entry);
        CleanAllEnv();
        return ok;
    };
    return Op::Answer(*this, body(), "uninstall");
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

bool Lifecycle::RecoverUninstall(PackageManager &mgr, Journal &j, std::string &action) {
    Uninstall u(mgr, j.name, nullptr, nullptr, PKG_UNINSTALL, true, nullptr);
    u.j = j;
    if (!LoadRegisteredRecord(j.name, u.info)) {
        u.info.package = j.name;
        u.info.version = j.oldVersion;
    }
    u.logFile = mgr.getRandomLogFilePath();
    u.script.logFile = &u.logFile;
    bool rolledBack = false;
    const bool ok = Op::Resume(u, kUninstall, kUninstallCommit, rolledBack);
    if (rolledBack) {
        action = "rolled back: version " + j.oldVersion + " stays installed";
        return false;
    }
    // What no step of the table names (a target moved elsewhere) goes too.
    if (!j.oldTarget.empty() && Util::IsDir(j.oldTarget)) RemoveTree(j.oldTarget);
    RemoveTree(PMSRegistryDir(j.name));
    action = ok ? "completed: the package is removed"
                : "completed with a failed step (" + u.failedStep + "): the package is removed";
    return ok;
}

bool PackageManager::uninstallPKGs(const std::vector<std::string> &names, bool toStdout) try {
    const auto body = [&]() -> bool {
        if (!init()) {
            return false;
        }
        if (names.empty()) {
            return true;
        }
        // One operation: the order stays true while its packages go.
        Op::Operation op(*this);
        if (!op.lock(180)) {
            return false;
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
    };
    return Op::Answer(*this, body(), "uninstall");
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

}  // namespace TAVOPackageTool

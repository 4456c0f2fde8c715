// Upgrading an installed package from a package file.

#include <fcntl.h>
#include <tavoplatform/proc.h>
#include <tavoplatform/process_runner.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "lifecycle/pkginstall_steps.h"
#include "lifecycle/pkgrecover.h"
#include "registry/operation.h"
#include "registry/registry_private.h"
#include "tavopkg/install_progress.h"
#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/resource.h"
#include "tavopkg/services.h"
#include "util/barrier.h"
#include "util/fs.h"
#include "util/log.h"

namespace TAVOPackageTool {

// Replaces an installed package with the version in a package file. One Upgrade object carries the
// request, both package records, the journal and the progress flags through the whole run.
// upgradeSteps checks and unpacks while the old version is untouched, then stops it, removes it,
// moves the payload in, registers it and runs the remaining scripts, saving the journal along the
// way. Registration is the turning point: before it a failure can lead back to the old version,
// after it the new one stays. UpgradePackageFile does the cleanup that success and failure share.
static const char kLogSource[] = "pkginstall";

using namespace Lifecycle;

namespace {

const int kScriptOption = 144;
// Each copy attempt sleeps one second first, so movePayload waits at least 30 seconds before it
// gives up.
const int kCopyAttempts = 30;

// An upgrade, handed from step to step; recovery rebuilds it from the journal.
struct Upgrade : Op::Context {
    Upgrade(PackageManager &m, const InstallRequest &req, bool stopDeps)
        : Op::Context(m), c(req), stopDependants(stopDeps) {
        kind = "upgrade";
        // A step that sets no code of its own must not leave the success of a query or stop
        // before it as the answer's code.
        failCode = PKG_ERR_UPGRADE_FAILED;
    }
    InstallRequest c;
    bool stopDependants;
    PackageInfo old;  // the installed version
    std::string logFile;
    ScriptContext script;
    bool releaseFailed = false;  // releasing the old version's resources failed (297)
};

// Gives the names for the deppkg message parameter: [{"name":"a"},{"name":"b"}] becomes "a, b".
// Anything but an array gives an empty string.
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

// The command is parsed by the shell, so callers must escape each path they put in it. Zero counts
// as success.
int runShell(const PackageInfo &info, const std::string &command) {
    TAVOUtils::ProcessRunner runner("/bin/sh", "/bin/sh", "-c", command.c_str());
    return PMSRunAndWriteScriptLog(info, PKG_UPGRADE, runner, kScriptOption);
}

// Moves the unpacked payload into the (empty) target; copies it when it cannot be moved.
bool movePayload(PackageManager &mgr, const InstallRequest &c, const std::string &target) {
    char work[4096] = {0};
    char dest[4096] = {0};
    if (TLIBCEncShParam(c.workDir.c_str(), work, sizeof(work)) != 0) {
        return PKG_FAIL(mgr, PKG_ERR_FAILED, "%s:%d Failed to escape string: %s",
                        c.workDir.c_str());
    }
    if (TLIBCEncShParam(target.c_str(), dest, sizeof(dest)) != 0) {
        return PKG_FAIL(mgr, PKG_ERR_FAILED, "%s:%d Failed to escape string: %s", target.c_str());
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
    return Fail(mgr, NoSpaceOr(c.root, PKG_ERR_FAILED));
}

bool lockStep(Upgrade &u) { return u.op.lock(180); }

bool extract(Upgrade &u) {
    if (!PrepareWorkDir(u.mgr, u.c, PKG_UPGRADE, &u.j)) {
        return false;
    }
    u.name = u.c.info.package;
    u.places = {u.c.workDir, u.c.root, PMSRegistryRoot()};
    const std::string &name = u.name;
    if (!u.mgr.getPackageInfo(name, u.old, u.c.lang)) {
        PKG_LOG("%s:%d Previous %s not installed, upgrade not possible", name.c_str());
        return false;
    }
    Journal &j = u.j;
    j.oldVersion = u.old.version;
    j.target = u.c.root + "/" + name;
    j.oldTarget = PMSReadLink(PMSRegistryTargetLink(name));
    if (u.c.start) {
        j.running = true;
    } else if (u.mgr.getServiceStatus(u.old.package, j.running, true)) {
        j.enabled = Util::Exists(PMSRegistryEnabledPath(name));
    } else {
        j.running = false;
    }
    if (CompareRecords(u.c.info, u.old, PKG_VERSION_LT)) {
        u.mgr.insertMapParam("oldver", u.c.info.version);
        u.mgr.insertMapParam("curver", u.old.version);
        return PKG_FAIL(u.mgr, PKG_ERR_DOWNGRADE, "%s:%d Can't downgrade %s", name.c_str());
    }
    return true;
}

// What a script saved in the working directory and could not be put back keeps it; then no
// later install may clear it.
void undoExtract(Upgrade &u) {
    const Journal &j = u.j;
    if (!Util::IsDir(j.workDir)) return;
    const std::set<std::string> payload = ReadPayloadList(j.workDir);
    // Without the list of the payload (it could not be written) what preupgrade saved cannot be
    // told apart: then it is kept whole once preupgrade may have run.
    bool scriptsRan = true;
    for (const char *early : {"lock", "extract", "payload", "stop"}) scriptsRan &= j.step != early;
    std::string kept;
    if ((payload.empty() && scriptsRan) ||
        (!payload.empty() && HoldsSaved(j.workDir + "/package", payload))) {
        // Without the owner's tag: the sweep of a gone process's places must leave it.
        kept = ParentDir(j.workDir) + "/pkginstall.failed." + j.name + "." +
               std::to_string(time(nullptr));
        if (rename(j.workDir.c_str(), kept.c_str()) != 0) kept = j.workDir;
    } else {
        RemoveWorkDir(j.workDir);
    }
    PackageInfo now;
    LoadRegisteredRecord(j.name, now);
    if (kept.empty()) {
        PKG_LOG("%s:%d Rolled %s back to version %s", j.name.c_str(), now.version.c_str());
    } else {
        PKG_LOG(
            "%s:%d Rolled %s back to version %s; the working directory of the failed "
            "upgrade is kept in %s",
            j.name.c_str(), now.version.c_str(), kept.c_str());
    }
}

bool payload(Upgrade &u) {
    if (!UnpackPayload(u.mgr, u.c, PKG_UPGRADE)) {
        return false;
    }
    WritePayloadList(u.c.workDir);
    u.logFile = u.mgr.getRandomLogFilePath();
    ResetProgressFile(u.name);
    u.script = InstallScriptContext(u.c, u.logFile);
    u.script.oldVersion = &u.old.version;
    return true;
}

// The old version and the packages that need it stop; a stop that fails ends the upgrade with
// the old version in place.
bool stop(Upgrade &u) {
    const std::string &name = u.name;
    Journal &j = u.j;
    bool dependantsStopped = true;
    if (Util::Exists("/var/.UpgradeBootup")) {
        j.stopped.push_back(name);
        std::string active;
        if (!u.mgr.areDependentPackageStop(name, u.c.lang, active)) {
            PKG_LOG("%s:%d Warring: %s is dependent on %s", active.c_str(), name.c_str());
            dependantsStopped = false;
        }
    } else {
        Json::Value dependants(Json::arrayValue);
        if (!u.mgr.getDepPkgListStop(name, u.c.lang, dependants)) {
            if (u.stopDependants || dependants.empty()) {
                u.mgr.getDependencyOrder(name.c_str(), j.stopped, false);
            } else {
                u.mgr.insertMapParam("deppkg", joinNames(dependants));
                return Fail(u.mgr, PKG_ERR_UPGRADE_DEPENDED);
            }
        }
    }
    if (!j.running && j.stopped.empty() && !j.enabled) {
        return true;
    }
    j.stopIssued = true;
    if (!SaveJournal(j)) {
        return PKG_FAIL(u.mgr, NoSpaceOr(RecoveryDir(), PKG_ERR_FAILED),
                        "%s:%d The upgrade of %s stops: its journal cannot be written",
                        name.c_str());
    }
    const PKG_ERRCODE before = u.mgr.getResult();
    if (!u.mgr.serviceControl(PKG_UPGRADE, u.old.package, false, u.c.lang, u.c.user, &j.stopped,
                              dependantsStopped)) {
        u.mgr.insertMapParam(
            "reason", "the old version " + u.old.version + " did not stop; it stays installed");
        return PKG_FAIL(u.mgr, PKG_ERR_STOP_FAILED, "%s:%d Failed to stop %s, the upgrade ends",
                        name.c_str());
    }
    u.mgr.setResult(before);
    return u.op.keepLocked(180);
}

// What was stopped runs again: the old version and its dependants.
void undoStop(Upgrade &u) {
    const Journal &j = u.j;
    if (!j.stopIssued) return;
    const PKG_ERRCODE code = u.mgr.getResult();
    std::vector<std::string> stopped = j.stopped;
    // A start that fails is logged and leaves the old version installed, stopped.
    (void)u.mgr.serviceControl(PKG_UPGRADE, j.name, true, u.c.lang, u.c.user, &stopped, true);
    u.mgr.setResult(code);
}

bool preupgrade(Upgrade &u) {
    return RunInstallScript(u.mgr, u.c.workDir + "/scripts/preupgrade", "preupgrade", u.old,
                            PKG_UPGRADE, u.script, u.name,
                            "%s:%d Failed to run preupgrade script for %s, %d");
}

// What preupgrade saved in the working directory goes back to the old version.
void undoPreupgrade(Upgrade &u) {
    const Journal &j = u.j;
    const std::set<std::string> payload = ReadPayloadList(j.workDir);
    if (!payload.empty() && !j.oldTarget.empty()) {
        RescueSaved(j.workDir + "/package", payload, j.oldTarget);
    }
}

bool removeOld(Upgrade &u) {
    const bool removed =
        u.mgr.uninstall(u.old.package, u.c.wizard, u.c.lang, PKG_UPGRADE, false, nullptr);
    u.releaseFailed = u.mgr.getResult() == PKG_ERR_RESOURCE_RELEASE;
    if (!removed) {
        PKG_LOG("%s:%d Failed to remove package %s", u.name.c_str());
        return false;
    }
    return u.op.keepLocked(180);
}

// The old version's files and registry entry come back from beside them, with its resources
// and its enabled marker.
void undoRemove(Upgrade &u) {
    const Journal &j = u.j;
    const std::string &name = j.name;
    PackageInfo logged;
    logged.package = name;
    logged.version = j.oldVersion;
    const std::string targetAside = j.oldTarget.empty() ? "" : TargetAside(j.oldTarget);
    if (!targetAside.empty() && Util::IsDir(targetAside)) {
        MoveBack(targetAside, j.oldTarget, logged, PKG_UPGRADE);
    }
    const std::string regAside = RegistryAside(name);
    if (Util::IsDir(regAside)) {
        MoveBack(regAside, PMSRegistryDir(name), logged, PKG_UPGRADE);
    }
    PackageInfo old;
    LoadRegisteredRecord(name, old);
    // The record the upgrade had saved for the new version goes back to the old one.
    if (!Resource::RestoreResourceBackup(old, j.owner.pid)) {
        PKG_LOG("%s:%d Failed to restore the resource record of %s", name.c_str());
    }
    if (!Resource::Acquire(Resource::TIMING_PREINST_POSTUNINST, old, u.c.wizard, std::string()) ||
        !Resource::Acquire(Resource::TIMING_POSTINST_PREUNINST, old, u.c.wizard, std::string())) {
        PKG_LOG("%s:%d Failed to acquire resource again for %s [0x%04X %s:%d]", name.c_str(),
                PKG_ERR_ARGS);
    }
    if (j.enabled) {
        SetEnabledMarker(name);
    }
}

bool preinst(Upgrade &u) {
    if (!RunInstallScript(u.mgr, u.c.workDir + "/scripts/preinst", "preinst", u.c.info, PKG_UPGRADE,
                          u.script, u.name, "%s:%d Failed to run preinstall script for %s, %d")) {
        return false;
    }
    // Fails with the code the install entry set for the upgrade.
    if (!Resource::RestoreResourceFile(u.c.info, u.c.workDir)) {
        PKG_LOG("%s:%d Failed to restore the resource record of %s", u.name.c_str());
        return false;
    }
    return true;
}

bool resources(Upgrade &u) { return AcquireBeforeInstall(u.mgr, u.c); }

bool move(Upgrade &u) {
    const std::string &target = u.j.target;
    if (Util::Exists(target) && !RemoveOrMoveAside(target, u.c.info, PKG_UPGRADE, u.name)) {
        return Fail(u.mgr, PKG_ERR_FAILED);
    }
    if (PMSMkdirP(target.c_str(), nullptr, 1, static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                  0755) != 0) {
        return PKG_FAIL(u.mgr, NoSpaceOr(u.c.root, PKG_ERR_FAILED), "%s:%d Failed to mkdir, %s",
                        target.c_str());
    }
    return movePayload(u.mgr, u.c, target);
}

// What a script wrote into the new target that is no part of the payload goes to the old
// version's files (still aside), and the new target goes.
void undoMove(Upgrade &u) {
    const Journal &j = u.j;
    const std::set<std::string> payload = ReadPayloadList(j.workDir);
    const std::string aside = j.oldTarget.empty() ? "" : TargetAside(j.oldTarget);
    const std::string home = !aside.empty() && Util::IsDir(aside) ? aside : j.oldTarget;
    if (!payload.empty() && !home.empty() && j.target != home) {
        RescueSaved(j.target, payload, home);
    }
    if (!j.target.empty() && j.target != j.oldTarget) {
        RemoveTree(j.target);
    }
}

bool registerStep(Upgrade &u) {
    if (!ReloadAndRegister(u.mgr, u.c, PKG_UPGRADE, u.j.target,
                           "%s:%d Failed to register package %s")) {
        return false;
    }
    return SyncInstalled(u.mgr, u.name, u.j.target);
}

// From here on the new version is installed; a crash is finished, not undone. The old one's
// files and registry entry are not needed any more.
bool postinst(Upgrade &u) {
    const Journal &j = u.j;
    if (!j.oldTarget.empty()) RemoveTree(TargetAside(j.oldTarget));
    RemoveTree(RegistryAside(j.name));
    // Reported with 296, but the new version is in place and the upgrade goes on.
    AcquireAfterInstall(u.mgr, u.c);
    return RunInstallScript(u.mgr, PMSRegistryScriptPath(u.name, "postinst"), "postinst", u.c.info,
                            PKG_UPGRADE, u.script, u.name,
                            "%s:%d Failed to run postinst script for %s, %d");
}

bool postupgrade(Upgrade &u) {
    return RunInstallScript(u.mgr, PMSRegistryScriptPath(u.name, "postupgrade"), "postupgrade",
                            u.c.info, PKG_UPGRADE, u.script, u.name,
                            "%s:%d Failed to run postupgrade script for %s, %d");
}

bool services(Upgrade &u) {
    // The old version's resources are still held; a later 296 does not hide that.
    if (u.releaseFailed) {
        return Fail(u.mgr, PKG_ERR_RESOURCE_RELEASE);
    }
    // Configured: whatever a failed configuration recorded earlier no longer holds.
    unlink(PMSRegistryConfigFailedPath(u.name).c_str());
    u.mgr.post_install(u.c.info);
    u.mgr.RestartServices(PKG_UPGRADE, 0);
    PMSRemovePath(PMSGetProgressPath(u.name));
    return true;
}

// What ran before the upgrade (or cannot be started by the user) runs after it.
bool startsAfter(const Upgrade &u) {
    return u.j.running || !u.c.info.startable || !u.j.stopped.empty();
}

bool start(Upgrade &u) {
    const Journal &j = u.j;
    if (startsAfter(u)) {
        std::vector<std::string> stopped = j.stopped;
        StartInstalled(u.mgr, PKG_UPGRADE, u.name, u.c.lang, u.c.user, &stopped);
    }
    return true;
}

bool done(Upgrade &) { return true; }

const Op::Step<Upgrade> kUpgrade[] = {
    {"lock", lockStep, nullptr},
    {"extract", extract, undoExtract},
    {"payload", payload, nullptr},
    {"stop", stop, undoStop},
    {"preupgrade", preupgrade, undoPreupgrade},
    {"remove", removeOld, undoRemove},
    {"preinst", preinst, nullptr},
    {"resources", resources, nullptr},
    {"move", move, undoMove},
    {"register", registerStep, nullptr},
    {"postinst", postinst, nullptr},
    {"postupgrade", postupgrade, nullptr},
    {"services", services, nullptr},
    {"start", start, nullptr},
    {"done", done, nullptr},
};
const size_t kUpgradeCommit = Op::IndexOf(kUpgrade, "postinst");

void endUpgrade(Upgrade &u, bool ok) {
    Resource::DropResourceBackup(u.old);
    char entry[4608] = {0};
    snprintf(entry, sizeof(entry), "%s %s from %s to %s %s", parseInstallTypeToStr(PKG_UPGRADE),
             u.old.package.c_str(), u.old.version.c_str(), u.c.info.version.c_str(),
             ok ? "successfully" : "failed");
    PMSWriteSysLog(entry);
    if (u.mgr.getResult() != PKG_ERR_LOCK && Util::IsDir(u.c.workDir)) {
        RemoveWorkDir(u.c.workDir);
    }
    PMSCheckServiesStatus(u.c.info, &u.old, PKG_UPGRADE, -1);
    if (u.j.active() && !u.keepJournal) DropJournal(u.j.name);
}

}  // namespace

bool PackageManager::upgrade_package(const std::string &file, const std::string &volume,
                                     const std::string &root, const std::string &workBase,
                                     bool start, const Json::Value *wizard, const char *lang,
                                     const char *user, bool stopDependants) try {
    const auto body = [&]() -> bool {
        PackageFile pf;
        if (!PackageFileToRead(*this, file, pf)) {
            return false;
        }
        const std::string &tpk = pf.path;
        return UpgradePackageFile(*this,
                                  {tpk, file, volume, root, workBase + "/pkginstall", start, wizard,
                                   lang, user, PackageInfo()},
                                  stopDependants);
    };
    return Op::Answer(*this, body(), "upgrade");
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

bool Lifecycle::UpgradePackageFile(PackageManager &mgr, const InstallRequest &req,
                                   bool stopDependants) {
    Upgrade u(mgr, req, stopDependants);
    u.j.op = "upgrade";
    u.j.volume = req.volume;
    const bool ok = Op::Run(u, kUpgrade, kUpgradeCommit);
    if (!ok && u.stoppedAfterCommit) {
        // A failed configuration keeps the new version from running until it is finished;
        // any other failure past registration leaves it configured: what ran runs again.
        if (!NoteConfiguration(mgr, u.j, ok, u.failedStep, startsAfter(u))) {
            const PKG_ERRCODE code = mgr.getResult();
            const Op::Detail::IgnoreCancel finishing;
            start(u);
            mgr.setResult(code);
        }
    }
    endUpgrade(u, ok);
    return ok;
}

bool Lifecycle::RecoverUpgrade(PackageManager &mgr, Journal &j, std::string &action) {
    const std::string root = ParentDir(j.target);
    InstallRequest req{j.file, j.file,  j.volume, root,    j.workDir,
                       false,  nullptr, nullptr,  nullptr, PackageInfo()};
    Upgrade u(mgr, req, true);
    u.j = j;
    u.name = j.name;
    u.c.info.package = j.name;
    u.c.info.version = j.newVersion;
    u.old.package = j.name;
    u.old.version = j.oldVersion;
    const size_t at = Op::IndexOf(kUpgrade, j.step);
    if (at >= kUpgradeCommit && at < sizeof(kUpgrade) / sizeof(kUpgrade[0]) &&
        !LoadRegisteredRecord(j.name, u.c.info)) {
        action = "left broken: its registered INFO cannot be read";
        return false;
    }
    u.logFile = mgr.getRandomLogFilePath();
    u.script = InstallScriptContext(u.c, u.logFile);
    u.script.oldVersion = &u.old.version;
    bool rolledBack = false;
    const bool ok = Op::Resume(u, kUpgrade, kUpgradeCommit, rolledBack);
    if (Util::IsDir(j.workDir)) RemoveWorkDir(j.workDir);
    unlink(Resource::BackupResourcePath(j.name, j.owner.pid).c_str());
    PMSRemovePath(PMSGetProgressPath(j.name));
    PackageInfo now;
    LoadRegisteredRecord(j.name, now);
    if (rolledBack) {
        action = "rolled back: version " + now.version + " is installed";
        return false;
    }
    NoteConfiguration(mgr, u.j, ok, u.failedStep, startsAfter(u));
    action = ok ? "completed: version " + now.version + " is installed"
                : "completed with a failed step (" + u.failedStep + "): version " + now.version +
                      " is installed";
    return ok;
}

}  // namespace TAVOPackageTool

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
#include "registry/registry_private.h"
#include "tavopkg/install_progress.h"
#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/resource.h"
#include "tavopkg/services.h"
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

// Copying the request copies its reference members as references, so the caller's file, volume and
// root strings must outlive this object. workDir and info are its own, and PrepareWorkDir changes
// them here without touching the caller's request.
struct Upgrade : InstallRequest {
    Upgrade(const InstallRequest &req, bool stopDeps)
        : InstallRequest(req), stopDependants(stopDeps) {}
    bool stopDependants;
    PackageInfo old;             // the installed version
    Journal j;                   // what recovery would need, saved at each step
    // Set just before the stop call and whatever that call returns, so a stop that got only part
    // of the way is rolled back too.
    bool stopIssued = false;     // the old version was stopped
    bool releaseFailed = false;  // releasing its resources failed (297)
    bool registered = false;     // the new version is registered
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
bool movePayload(PackageManager &mgr, const Upgrade &c, const std::string &target) {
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

    // Entries that mv had already moved stay in the target, and the copy adds those still in
    // workDir. Copying "package/." brings hidden entries along as well.
    const std::string copy = "/bin/cp -arf " + src + ". " + dest;
    for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
        sleep(1);
        if (runShell(c.info, copy) == 0) {
            return true;
        }
        PKG_LOG("%s:%d Failed to move package files, %s, %d", copy.c_str(), attempt);
    }
    return Fail(mgr, PKG_ERR_FAILED);
}

// The new version is registered: the old one's files and registry entry are not needed.
void dropOldVersion(const Upgrade &c) {
    if (c.j.oldTarget.empty()) {
        return;
    }
    // The result of rm is not checked: a leftover does not fail the upgrade, and MoveAside removes
    // an older aside before it uses the name again.
    for (const std::string &aside : {TargetAside(c.j.oldTarget), RegistryAside(c.old.package)}) {
        if (Util::Exists(aside)) {
            RunCommand(c.info, PKG_UPGRADE, {"/bin/rm", "-rf", aside});
        }
    }
}

// After a failed upgrade the package runs again if it ran: the old version when the new
// one was not registered, else the new one. The failure's code stands.
void recoverFromFailure(PackageManager &mgr, Upgrade &c) {
    // Read first, because the service calls and the rollback below may set a result of their own.
    const PKG_ERRCODE code = mgr.getResult();
    if (c.registered) {
        if (c.j.running || !c.info.startable || !c.j.stopped.empty()) {
            mgr.serviceControl(PKG_UPGRADE, c.info.package, true, c.lang, c.user, &c.j.stopped,
                               true);
        }
    } else if (c.stopIssued || StepAfter(c.j.step, kStepRemove)) {
        // Reached after a stop was issued, or when the journal step shows that a package which
        // needed no stop had got far enough. A failure in the early checks meets neither condition
        // and leaves the old version alone.
        RollBackUpgrade(mgr, c.j, c.wizard, c.lang, c.user);
    }
    mgr.setResult(code);
}

bool upgradeSteps(PackageManager &mgr, Upgrade &c) {
    if (!mgr.ExLock(180)) {
        return Fail(mgr, PKG_ERR_LOCK);
    }
    c.j.op = "upgrade";
    c.j.volume = c.volume;
    // From here c.workDir is the freshly made directory and c.info the new record, so name,
    // j.workDir and j.newVersion must be read after this call.
    if (!PrepareWorkDir(mgr, c, PKG_UPGRADE, &c.j)) {
        return false;
    }
    const std::string name = c.info.package;

    if (!mgr.getPackageInfo(name, c.old, c.lang)) {
        PKG_LOG("%s:%d Previous %s not installed, upgrade not possible", name.c_str());
        return false;
    }
    Journal &j = c.j;
    j.op = "upgrade";
    j.name = name;
    j.oldVersion = c.old.version;
    j.newVersion = c.info.version;
    j.file = c.file;
    j.volume = c.volume;
    j.workDir = c.workDir;
    j.target = c.root + "/" + name;
    // Read while the old registry entry is still in place. It can differ from j.target, for
    // instance when the upgrade goes to another volume.
    j.oldTarget = PMSReadLink(PMSRegistryTargetLink(name));
    j.pid = static_cast<long>(getpid());

    // A requested start counts as running whatever the real state is, so the package is started at
    // the end. Otherwise the present state decides, and a status query that returns false counts
    // as not running.
    if (c.start) {
        j.running = true;
    } else if (mgr.getServiceStatus(c.old.package, j.running, true)) {
        j.enabled = Util::Exists(PMSRegistryEnabledPath(name));
    } else {
        j.running = false;
    }

    // Only a lower version is refused; an equal one passes. With 1.3 installed and 1.2 in the
    // file, oldver becomes 1.2 and curver 1.3.
    if (CompareRecords(c.info, c.old, PKG_VERSION_LT)) {
        mgr.insertMapParam("oldver", c.info.version);
        mgr.insertMapParam("curver", c.old.version);
        return PKG_FAIL(mgr, PKG_ERR_DOWNGRADE, "%s:%d Can't downgrade %s", name.c_str());
    }

    // Unpacking comes before the stop, so a broken archive or a full disk ends the upgrade with
    // the old version still in place.
    if (!UnpackPayload(mgr, c.workDir, c.info, PKG_UPGRADE)) {
        return false;
    }
    // Must stand between unpacking and the preupgrade script: files the script saves in workDir
    // would otherwise be listed as payload.
    WritePayloadList(c.workDir);
    const std::string logFile = mgr.getRandomLogFilePath();
    ResetProgressFile(name);

    bool dependantsStopped = true;
    if (Util::Exists("/var/.UpgradeBootup")) {
        // Naming the package itself makes the list non-empty, so the stop below and the start at
        // the end both take place even if it was not running.
        j.stopped.push_back(name);
        std::string active;
        if (!mgr.areDependentPackageStop(name, c.lang, active)) {
            PKG_LOG("%s:%d Warring: %s is dependent on %s", active.c_str(), name.c_str());
            dependantsStopped = false;
        }
    } else {
        Json::Value dependants(Json::arrayValue);
        if (!mgr.getDepPkgListStop(name, c.lang, dependants)) {
            // With dependants a and b and no stopDependants, the upgrade is refused with deppkg
            // "a, b" before anything is stopped. Otherwise the packages to stop are collected in
            // j.stopped, which the later start uses again.
            if (c.stopDependants || dependants.empty()) {
                mgr.getDependencyOrder(name.c_str(), j.stopped, false);
            } else {
                mgr.insertMapParam("deppkg", joinNames(dependants));
                return Fail(mgr, PKG_ERR_UPGRADE_DEPENDED);
            }
        }
    }

    // From here on the installed version changes: a crash must find the journal.
    SaveStep(j, kStepStop);
    if (j.running || !j.stopped.empty() || j.enabled) {
        c.stopIssued = true;
        Step(mgr, name, "stop");
        mgr.serviceControl(PKG_UPGRADE, c.old.package, false, c.lang, c.user, &j.stopped,
                           dependantsStopped);
    }

    if (!mgr.ExLock(180)) {
        return PKG_FAIL(mgr, PKG_ERR_LOCK, "%s:%d Failed to lock, %s", name.c_str());
    }

    ScriptContext script = InstallScriptContext(c, logFile);
    // The context keeps a pointer, so c.old must stay unchanged until the last script has run.
    script.oldVersion = &c.old.version;
    SaveStep(j, kStepPreupgrade);
    // The script comes from the new package but runs under the old record; the later scripts run
    // under the new one.
    if (!RunInstallScript(mgr, c.workDir + "/scripts/preupgrade", "preupgrade", c.old, PKG_UPGRADE,
                          script, name, "%s:%d Failed to run preupgrade script for %s, %d")) {
        return false;
    }

    SaveStep(j, kStepRemove);
    const bool removed =
        mgr.uninstall(c.old.package, c.wizard, c.lang, PKG_UPGRADE, false, nullptr);
    // Must be read right after uninstall, before another step sets a different code. A failed
    // release alone does not stop the upgrade; it is reported after postupgrade.
    c.releaseFailed = mgr.getResult() == PKG_ERR_RESOURCE_RELEASE;
    if (!removed) {
        PKG_LOG("%s:%d Failed to remove package %s", name.c_str());
        return false;
    }

    if (!mgr.ExLock(180)) {
        return PKG_FAIL(mgr, PKG_ERR_LOCK, "%s:%d Failed to lock, %s", c.old.package.c_str());
    }

    SaveStep(j, kStepInstall);
    if (!RunInstallScript(mgr, c.workDir + "/scripts/preinst", "preinst", c.info, PKG_UPGRADE,
                          script, name, "%s:%d Failed to run preinstall script for %s, %d") ||
        !Resource::RestoreResourceFile(c.info, c.workDir) || !AcquireBeforeInstall(mgr, c)) {
        return false;
    }

    const std::string &target = j.target;
    Step(mgr, name, "move");
    SaveStep(j, kStepMove);
    // movePayload counts on an empty target, since mv cannot replace a directory that has entries
    // with one of the same name.
    if (Util::Exists(target) && !RemoveOrMoveAside(target, c.info, PKG_UPGRADE, name)) {
        return false;
    }
    if (PMSMkdirP(target.c_str(), nullptr, 1, static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                  0755) != 0) {
        // Free room is looked up on c.root because target may not exist after the failed mkdir.
        return PKG_FAIL(mgr, NoSpaceOr(c.root, PKG_ERR_FAILED), "%s:%d Failed to mkdir, %s",
                        target.c_str());
    }
    if (!movePayload(mgr, c, target)) {
        return false;
    }

    if (!mgr.ExLock(180)) {
        return Fail(mgr, PKG_ERR_LOCK);
    }
    if (!ReloadAndRegister(mgr, c, PKG_UPGRADE, target, "%s:%d Failed to register package %s")) {
        return false;
    }
    // Set, and saved in the journal, before the old files are dropped: from then on there is
    // nothing to roll back to, and recovery has to keep the new version.
    c.registered = true;
    SaveStep(j, kStepRegistered);
    dropOldVersion(c);

    // Reported with 296, but the new version is in place and the upgrade goes on.
    AcquireAfterInstall(mgr, c);
    // The remaining scripts run from the registry. If one fails, the upgrade is reported as failed
    // although the new version stays installed, and recoverFromFailure starts it where needed.
    if (!RunInstallScript(mgr, PMSRegistryScriptPath(name, "postinst"), "postinst", c.info,
                          PKG_UPGRADE, script, name,
                          "%s:%d Failed to run postinst script for %s, %d")) {
        return false;
    }
    SaveStep(j, kStepPostinstDone);
    if (!RunInstallScript(mgr, PMSRegistryScriptPath(name, "postupgrade"), "postupgrade", c.info,
                          PKG_UPGRADE, script, name,
                          "%s:%d Failed to run postupgrade script for %s, %d")) {
        return false;
    }
    SaveStep(j, kStepPostupgradeDone);

    // The old version's resources are still held; a later 296 does not hide that.
    if (c.releaseFailed) {
        return Fail(mgr, PKG_ERR_RESOURCE_RELEASE);
    }

    mgr.post_install(c.info);
    Step(mgr, name, "services");
    mgr.RestartServices(PKG_UPGRADE, 0);
    PMSRemovePath(PMSGetProgressPath(name));

    if (j.running || !c.info.startable || !j.stopped.empty()) {
        Step(mgr, name, "start");
        mgr.serviceControl(PKG_UPGRADE, name, true, c.lang, c.user, &j.stopped, true);
    }
    Step(mgr, name, "done");
    return true;
}

}  // namespace

bool PackageManager::upgrade_package(const std::string &file, const std::string &volume,
                                     const std::string &root, const std::string &workBase,
                                     bool start, const Json::Value *wizard, const char *lang,
                                     const char *user, bool stopDependants) {
    // pf owns any private copy and the request refers to its path, so it must live until
    // UpgradePackageFile returns.
    PackageFile pf;
    if (!PackageFileToRead(*this, file, pf)) {
        return false;
    }
    const std::string &tpk = pf.path;
    return UpgradePackageFile(*this,
                              {tpk, file, volume, root, workBase + "/pkginstall", start, wizard,
                               lang, user, PackageInfo()},
                              stopDependants);
}

bool Lifecycle::UpgradePackageFile(PackageManager &mgr, const InstallRequest &req,
                                   bool stopDependants) {
    Upgrade c(req, stopDependants);
    bool ok = upgradeSteps(mgr, c);
    if (!ok) {
        // A step that sets no code of its own must not leave the success of a query or
        // stop before it as the answer's code.
        if (mgr.getResult() == PKG_ERR_NONE) {
            mgr.setResult(PKG_ERR_UPGRADE_FAILED);
        }
        recoverFromFailure(mgr, c);
    }
    // Comes after recoverFromFailure, so the backup still exists while a rollback runs.
    Resource::DropResourceBackup(c.old);
    // An empty name means the upgrade ended before a record was known, so there is no journal to
    // close. The done step is saved before the cleanup and the journal is dropped last, so a crash
    // in between finds a finished operation.
    if (!c.j.name.empty()) {
        SaveStep(c.j, kStepDone);
    }

    char entry[4608] = {0};
    snprintf(entry, sizeof(entry), "%s %s from %s to %s %s", parseInstallTypeToStr(PKG_UPGRADE),
             c.old.package.c_str(), c.old.version.c_str(), c.info.version.c_str(),
             ok ? "successfully" : "failed");
    PMSWriteSysLog(entry);
    // When the first lock is refused, c.workDir still names the common place without a random
    // suffix, which is not this run's to delete.
    if (mgr.getResult() != PKG_ERR_LOCK && Util::IsDir(c.workDir)) {
        RunCommand(c.info, PKG_UPGRADE, {"/bin/rm", "-rf", c.workDir});
    }
    PMSCheckServiesStatus(c.info, &c.old, PKG_UPGRADE, -1);
    if (!c.j.name.empty()) {
        DropJournal(c.j.name);
    }
    return ok;
}

}  // namespace TAVOPackageTool

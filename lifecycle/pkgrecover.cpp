// The recovery journal of installs, upgrades and uninstalls, and the pass that finishes
// or rolls back an operation that a crash cut short: the next operation that takes the
// package lock, the boot-time start of all packages and "tavopkg recover" run it.

#include "lifecycle/pkgrecover.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <tavoplatform/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "lifecycle/pkginstall_steps.h"
#include "registry/recovery_hook.h"
#include "tavopkg/info_file.h"
#include "tavopkg/install_progress.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/recovery.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/resource.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/raii.h"

namespace TAVOPackageTool {

// Writes each operation's progress to a journal file and, after a crash, uses the last recorded
// step to choose between finishing and undoing. An operation calls SaveJournal and SaveStep as it
// advances and DropJournal at its end, so a journal whose process is gone marks unfinished work.
// RecoverAll reads such journals, has recoverOne choose the action by the rank of the step, and
// then drops them. The set of own journals and the recovering flag keep the pass from touching
// this process's operations or entering itself. A hook registered at start-up lets code elsewhere
// trigger the same pass.
static const char kLogSource[] = "pkginstall";

namespace Lifecycle {

const char kStepPrepare[] = "prepare";
const char kStepStop[] = "stop";
const char kStepPreupgrade[] = "preupgrade";
const char kStepRemove[] = "remove";
const char kStepInstall[] = "install";
const char kStepPreinst[] = "preinst";
const char kStepMove[] = "move";
const char kStepRegistered[] = "registered";
const char kStepPostinstDone[] = "postinst-done";
const char kStepPostupgradeDone[] = "postupgrade-done";
const char kStepDone[] = "done";

namespace {

const int kScriptOption = 144;

// The order is the meaning: a step's index is its rank, so "move" is 6 and "registered" is 7. A
// step put in the wrong place would change which operations are rolled back and which are
// finished.
const char *const kSteps[] = {
    kStepPrepare, kStepStop, kStepPreupgrade, kStepRemove,       kStepInstall,
    kStepPreinst, kStepMove, kStepRegistered, kStepPostinstDone, kStepPostupgradeDone,
    kStepDone};

int rank(const std::string &step) {
    for (size_t i = 0; i < sizeof(kSteps) / sizeof(kSteps[0]); ++i) {
        if (step == kSteps[i]) {
            return static_cast<int>(i);
        }
    }
    // An unknown or empty step ranks below "prepare", so it counts as having reached none of the
    // steps.
    return -1;
}

// The journals this process writes: the pass must not undo its own operation.
std::set<std::string> &ownJournals() {
    // A static inside the function is built at first use, so it does not depend on the order in
    // which global objects are initialized.
    static std::set<std::string> names;
    return names;
}

// Set while the pass runs: what it does takes the lock again.
bool g_recovering = false;
// Where "tavopkg recover" collects what the pass did.
Json::Value *g_report = nullptr;

Json::Value toJson(const Journal &j) {
    Json::Value v(Json::objectValue);
    v["operation"] = j.op;
    v["step"] = j.step;
    v["package"] = j.name;
    v["old_version"] = j.oldVersion;
    v["new_version"] = j.newVersion;
    v["file"] = j.file;
    v["volume"] = j.volume;
    v["work_dir"] = j.workDir;
    v["target"] = j.target;
    v["old_target"] = j.oldTarget;
    // Both aside paths are derived from other fields and are written for readers of the file;
    // fromJson does not take them back, and the recovery code computes them again.
    v["target_aside"] = j.oldTarget.empty() ? "" : TargetAside(j.oldTarget);
    v["registry_aside"] = RegistryAside(j.name);
    v["running"] = j.running;
    v["enabled"] = j.enabled;
    v["start"] = j.start;
    Json::Value stopped(Json::arrayValue);
    for (const std::string &s : j.stopped) {
        stopped.append(s);
    }
    v["stopped"] = stopped;
    v["pid"] = static_cast<Json::Int64>(j.pid);
    return v;
}

bool fromJson(const Json::Value &v, Journal &j) {
    // Without a package and an operation there is nothing to act on. Other fields may be absent or
    // of the wrong type and then become empty, false or 0.
    if (!v.isObject() || !v["package"].isString() || !v["operation"].isString()) {
        return false;
    }
    auto text = [&](const char *key) { return v.get(key, "").isString() ? v[key].asString() : ""; };
    auto flag = [&](const char *key) { return v.get(key, false).isBool() && v[key].asBool(); };
    j.op = text("operation");
    j.step = text("step");
    j.name = text("package");
    j.oldVersion = text("old_version");
    j.newVersion = text("new_version");
    j.file = text("file");
    j.volume = text("volume");
    j.workDir = text("work_dir");
    j.target = text("target");
    j.oldTarget = text("old_target");
    j.running = flag("running");
    j.enabled = flag("enabled");
    j.start = flag("start");
    if (v["stopped"].isArray()) {
        for (const Json::Value &s : v["stopped"]) {
            if (s.isString()) {
                j.stopped.push_back(s.asString());
            }
        }
    }
    // A pid of 0 stands for unknown, and RecoverAll then skips its test for a running process.
    j.pid = v["pid"].isIntegral() ? static_cast<long>(v["pid"].asInt64()) : 0;
    // The name becomes part of paths that are later removed recursively, so one such as "a/b" or
    // ".." is refused, as it would lead out of the package's own directory.
    return !j.name.empty() && j.name.find('/') == std::string::npos && j.name != "." &&
           j.name != "..";
}

void removeTree(const PackageInfo &info, const std::string &path) {
    // Callers pass paths that may be empty or already gone, which makes repeating a removal
    // harmless. The result of rm is not reported.
    if (!path.empty() && Util::Exists(path)) {
        RunCommand(info, PKG_NONE, {"/bin/rm", "-rf", path});
    }
}

bool loadRecord(const std::string &name, PackageInfo &info) {
    if (PMSLoadPKGInfoFile(PMSRegistryDir(name), info, nullptr)) {
        return true;
    }
    // A failed load may have filled some fields, so the record is reset to the bare name, which
    // callers still need to run commands and write logs.
    info = PackageInfo();
    info.package = name;
    return false;
}

void setEnabled(const std::string &name) {
    const std::string marker = PMSRegistryEnabledPath(name);
    if (TLIBCFileWriteAtomic(marker.c_str(), "", 0, 0644) != 0) {
        PKG_LOG("%s:%d Failed to create %s, %m", marker.c_str());
    }
}

// Runs a script of the registered new version as the interrupted operation would have.
bool runRegisteredScript(PackageManager &mgr, const Journal &j, const PackageInfo &info,
                         PKG_INSTALLATION_TYPE type, const char *script) {
    const std::string path = PMSRegistryScriptPath(j.name, script);
    // A package without this script counts as a success, so the remaining steps go on.
    if (!HasScript(path)) {
        return true;
    }
    const std::string logFile = mgr.getRandomLogFilePath();
    ScriptContext ctx;
    ctx.logFile = &logFile;
    ctx.volume = j.volume.c_str();
    ctx.tpkFile = j.file.c_str();
    // The scripts may look into the extracted package, which is why rollForward removes the
    // working directory only after they have run.
    ctx.extractDir = j.workDir + "/package";
    if (type == PKG_UPGRADE) {
        ctx.oldVersion = &j.oldVersion;
    }
    const int ret = RunScript(path, script, info, type, ctx, &mgr);
    if (ret != 0) {
        PKG_LOG("%s:%d Failed to run %s script for %s, %d", script, j.name.c_str(), ret);
        return false;
    }
    return true;
}

// An install or upgrade cut short after registration: its remaining steps.
std::string rollForward(PackageManager &mgr, Journal &j) {
    PackageInfo info;
    // This comes before anything is deleted: if the new INFO cannot be read, the old version's
    // copies set aside stay on the disk.
    if (!loadRecord(j.name, info)) {
        PKG_LOG("%s:%d Failed to load package info in %s", PMSRegistryDir(j.name).c_str());
        return "left broken: its registered INFO cannot be read";
    }
    const bool upgrade = j.op == "upgrade";
    const PKG_INSTALLATION_TYPE type = upgrade ? PKG_UPGRADE : PKG_INSTALL;
    // Past registration there is no way back to the old version, so its files and registry entry
    // set aside can go.
    if (upgrade) {
        removeTree(info, TargetAside(j.oldTarget));
        removeTree(info, RegistryAside(j.name));
    }
    bool ok = true;
    // A journal at "registered" runs both scripts of an upgrade, one at "postinst-done" runs
    // postupgrade alone, and one at "postupgrade-done" runs neither.
    const bool postinstDone = StepAfter(j.step, kStepPostinstDone);
    const bool postupgradeDone = StepAfter(j.step, kStepPostupgradeDone);
    if (!postinstDone) {
        if (!Resource::Acquire(Resource::TIMING_POSTINST_PREUNINST, info, nullptr, std::string())) {
            PKG_LOG("%s:%d Failed to acquire resource after install %s [0x%04X %s:%d]",
                    j.name.c_str(), PKG_ERR_ARGS);
        }
        ok = runRegisteredScript(mgr, j, info, type, "postinst");
        // Saved even when the script failed, so that a second crash does not make the next pass
        // run postinst again.
        SaveStep(j, kStepPostinstDone);
    }
    if (ok && upgrade && !postupgradeDone) {
        ok = runRegisteredScript(mgr, j, info, type, "postupgrade");
        SaveStep(j, kStepPostupgradeDone);
    }
    if (ok) {
        mgr.post_install(info);
        mgr.RestartServices(type, 0);
        unlink(PMSGetProgressPath(j.name).c_str());
    }
    // An upgrade starts the package if it ran before, if it is not startable by the user, or if
    // dependants were stopped along with it. An install goes by the start request in the journal
    // instead.
    if (upgrade ? (j.running || !info.startable || !j.stopped.empty())
                : (j.start || !info.startable)) {
        mgr.serviceControl(type, j.name, true, nullptr, nullptr, upgrade ? &j.stopped : nullptr,
                           true);
    }
    removeTree(info, j.workDir);
    // The backup's name carries the pid of the process that was cut short, not of this one.
    unlink(Resource::BackupResourcePath(j.name, j.pid).c_str());
    return ok ? "completed: version " + info.version + " is installed"
              : "completed with a failed script: version " + info.version + " is installed";
}

// A fresh install cut short before registration leaves nothing behind.
std::string removeInstall(const Journal &j) {
    PackageInfo info;
    info.package = j.name;
    // recoverOne sends only steps before "registered" here, so this holds for "move" alone. At an
    // earlier step the target and the registry entry are not yet this install's and are left as
    // they are.
    if (StepAfter(j.step, kStepMove)) {
        removeTree(info, j.target);
        removeTree(info, PMSRegistryDir(j.name));
    }
    removeTree(info, j.workDir);
    unlink(PMSGetProgressPath(j.name).c_str());
    return "removed: the install had not finished";
}

// An uninstall cut short completes.
std::string completeUninstall(PackageManager &mgr, const Journal &j) {
    PackageInfo info;
    // While INFO still loads, the normal forced uninstall runs again with its scripts and resource
    // release. It writes and drops a journal of its own under the same name and releases the
    // package lock at the end.
    if (loadRecord(j.name, info)) {
        if (mgr.uninstall(j.name, nullptr, nullptr, PKG_UNINSTALL, true, nullptr)) {
            return "completed: the package is removed";
        }
        return "failed to complete the uninstall (result " + std::to_string(mgr.getResult()) +
               "); the package stays installed";
    }
    // Without a readable record only the files can be removed. The uninstall journal fills just
    // the old target, so that is the path used here.
    const std::string target = j.target.empty() ? j.oldTarget : j.target;
    if (Util::IsDir(target)) {
        removeTree(info, target);
    }
    removeTree(info, PMSRegistryDir(j.name));
    return "completed: the package is removed";
}

std::string recoverOne(PackageManager &mgr, Journal &j) {
    // An uninstall is left out because it has to be completed whatever its step.
    if (j.op != "uninstall" && StepAfter(j.step, kStepDone)) {
        removeTree(PackageInfo(), j.workDir);
        return "nothing to undo: the operation had ended";
    }
    // Only "prepare" and unknown steps get here, before the package was stopped, so clearing the
    // working directory is enough.
    if (j.op == "upgrade" && !StepAfter(j.step, kStepStop)) {
        removeTree(PackageInfo(), j.workDir);
        return "nothing to undo: the upgrade had changed nothing yet";
    }
    if (j.op == "upgrade") {
        if (StepAfter(j.step, kStepRegistered)) {
            return rollForward(mgr, j);
        }
        RollBackUpgrade(mgr, j, nullptr, nullptr, nullptr);
        PackageInfo info;
        loadRecord(j.name, info);
        return "rolled back: version " + info.version + " is installed";
    }
    if (j.op == "install") {
        // An install at "move" is removed and one at "registered" is finished, since registration
        // is the point where the package counts as installed.
        return StepAfter(j.step, kStepRegistered) ? rollForward(mgr, j) : removeInstall(j);
    }
    if (j.op == "uninstall") {
        return completeUninstall(mgr, j);
    }
    return "discarded: unknown operation";
}

// Journal files cut short between their temporary file and the rename.
void removeStaleTemporaries() {
    Util::Dir d(opendir(RecoveryDir().c_str()));
    if (!d) {
        return;
    }
    // Paths are gathered first and unlinked after the scan, so the directory does not change while
    // it is being read.
    std::vector<std::string> stale;
    const std::vector<std::string> names = JournalNames();
    while (struct dirent *e = readdir(d.get())) {
        const std::string entry = e->d_name;
        if (entry.compare(0, 8, "journal.") != 0) {
            continue;
        }
        bool current = false;
        for (const std::string &n : names) {
            // A file is kept if it is the journal path of a listed name; other entries beginning
            // with "journal." are leftovers.
            current = current || JournalPath(n) == PMSJoinPath(RecoveryDir(), entry);
        }
        if (!current) {
            stale.push_back(PMSJoinPath(RecoveryDir(), entry));
        }
    }
    for (const std::string &path : stale) {
        unlink(path.c_str());
    }
}

// What a killed install or uninstall had moved aside into its volume's temporary place
// because it could not be removed in place.
void removeMovedAside(const std::string &target) {
    std::string tmp;
    if (target.empty() || !PMSGetTmpDir(0, target.c_str(), tmp)) {
        return;
    }
    std::vector<std::string> found;
    {
        Util::Dir d(opendir(tmp.c_str()));
        if (!d) {
            return;
        }
        while (struct dirent *e = readdir(d.get())) {
            const std::string entry = e->d_name;
            // The name must be the prefix of 4 characters plus 6 more, 10 in all, and a directory,
            // so other content of the shared temporary place is left alone.
            if (entry.compare(0, 4, "pkg_") == 0 && entry.size() == 10 &&
                Util::IsDir(tmp + "/" + entry)) {
                found.push_back(tmp + "/" + entry);
            }
        }
    }
    for (const std::string &dir : found) {
        removeTree(PackageInfo(), dir);
    }
}

void hookPass() {
    Json::Value report(Json::arrayValue);
    // When PMSRecoverPending is waiting for a report the entries go there; otherwise they go to a
    // local array that is thrown away.
    RecoverAll(g_report ? *g_report : report);
}

struct RegisterHook {
    // The constructor runs during static initialization, so the hook is in place without a call
    // from anyone.
    RegisterHook() { SetRecoveryHook(hookPass); }
} g_registerHook;

}  // namespace

// Equal steps count as after: "move" against "move" is true, which lets callers ask whether a step
// was reached.
bool StepAfter(const std::string &a, const std::string &b) { return rank(a) >= rank(b); }

bool SaveJournal(const Journal &j) {
    const std::string dir = RecoveryDir();
    // Another process may create the directory between the test and mkdir, so EEXIST is no
    // failure. Only the last level is created; its parent must exist.
    if (!Util::IsDir(dir) && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        PKG_LOG("%s:%d Failed to mkdir [%s], %m", dir.c_str());
        return false;
    }
    // Marked before the write, so the pass leaves the name alone even if the write fails, until
    // DropJournal clears it.
    ownJournals().insert(j.name);
    if (!toFile(toJson(j), JournalPath(j.name), 0600)) {
        PKG_LOG("%s:%d Failed to write %s, %m", JournalPath(j.name).c_str());
        return false;
    }
    return true;
}

bool SaveStep(Journal &j, const char *step) {
    j.step = step;
    return SaveJournal(j);
}

void DropJournal(const std::string &name) {
    unlink(JournalPath(name).c_str());
    ownJournals().erase(name);
}

void RollBackUpgrade(PackageManager &mgr, const Journal &j, const Json::Value *wizard,
                     const char *lang, const char *user) {
    const std::string &name = j.name;
    const std::string regDir = PMSRegistryDir(name);
    PackageInfo logged;
    logged.package = name;
    logged.version = j.oldVersion;

    const std::string targetAside = j.oldTarget.empty() ? "" : TargetAside(j.oldTarget);
    const bool wasAside = !targetAside.empty() && Util::IsDir(targetAside);
    // The old version's files are either aside, if the removal got that far, or still in place;
    // what the scripts saved must go to wherever they are now.
    const std::string home = wasAside ? targetAside : j.oldTarget;
    const bool moving = StepAfter(j.step, kStepMove);
    const std::set<std::string> payload = ReadPayloadList(j.workDir);
    // This must come before the moves below. When both versions share one target path, that path
    // names the new tree now and the old one after MoveBack, and saved files in the new tree could
    // no longer be reached.
    if (!payload.empty() && !home.empty()) {
        RescueSaved(j.workDir + "/package", payload, home);
        // With nothing aside and equal targets, source and destination would be the same
        // directory.
        if (moving && (wasAside || j.target != j.oldTarget)) {
            RescueSaved(j.target, payload, home);
        }
    }
    if (wasAside) {
        MoveBack(targetAside, j.oldTarget, logged, PKG_UPGRADE);
    }
    // A new version in another place is not replaced by MoveBack and is removed here. Without the
    // test for equal paths this would delete the version just restored.
    if (moving && !j.target.empty() && j.target != j.oldTarget) {
        removeTree(logged, j.target);
    }
    const std::string regAside = RegistryAside(name);
    if (Util::IsDir(regAside)) {
        MoveBack(regAside, regDir, logged, PKG_UPGRADE);
    }
    PackageInfo old;
    // Read only after the registry entry is back, so that it describes the old version and not the
    // new one.
    loadRecord(name, old);
    // The record the upgrade had saved for the new version goes back to the old one.
    if (StepAfter(j.step, kStepRemove) && !Resource::RestoreResourceBackup(old, j.pid)) {
        PKG_LOG("%s:%d Failed to restore the resource record of %s", name.c_str());
    }
    // The removal step is where the old version's resources are released, so an earlier failure
    // has nothing to acquire. They come back in the reverse order of their release, and a failure
    // is logged without stopping the rollback.
    if (StepAfter(j.step, kStepRemove) &&
        (!Resource::Acquire(Resource::TIMING_PREINST_POSTUNINST, old, wizard, std::string()) ||
         !Resource::Acquire(Resource::TIMING_POSTINST_PREUNINST, old, wizard, std::string()))) {
        PKG_LOG("%s:%d Failed to acquire resource again for %s [0x%04X %s:%d]", name.c_str(),
                PKG_ERR_ARGS);
    }
    if (j.enabled) {
        setEnabled(name);
    }

    // The working directory is kept while it holds what a script saved there and could not
    // be put back; then no later install may clear it.
    std::string kept;
    if (Util::IsDir(j.workDir)) {
        // Without a payload list, saved files cannot be told from the package's own, so the
        // directory is kept then too. For a package foo at time 1700000000 the suffix is
        // ".failed.foo.1700000000".
        if (payload.empty() || HoldsSaved(j.workDir + "/package", payload)) {
            kept = j.workDir + ".failed." + name + "." + std::to_string(time(nullptr));
            if (rename(j.workDir.c_str(), kept.c_str()) != 0) {
                kept = j.workDir;
            }
        } else {
            removeTree(logged, j.workDir);
        }
    }
    if (kept.empty()) {
        PKG_LOG("%s:%d Rolled %s back to version %s", name.c_str(), old.version.c_str());
    } else {
        PKG_LOG(
            "%s:%d Rolled %s back to version %s; the working directory of the failed "
            "upgrade is kept in %s",
            name.c_str(), old.version.c_str(), kept.c_str());
    }

    if (j.running || !j.stopped.empty() || j.enabled) {
        // The journal is const here, while serviceControl takes a pointer to a list it may change,
        // so it gets a copy.
        std::vector<std::string> stopped = j.stopped;
        mgr.serviceControl(PKG_UPGRADE, name, true, lang, user, &stopped, true);
    }
}

void RecoverAll(Json::Value &report) {
    if (g_recovering) {
        return;
    }
    g_recovering = true;
    removeStaleTemporaries();
    for (const std::string &name : JournalNames()) {
        if (ownJournals().count(name)) {
            continue;
        }
        Json::Value value;
        Journal j;
        Json::Value entry(Json::objectValue);
        entry["package"] = name;
        // The name inside must match the file's name, or the pass would act on one package and
        // drop the journal of another.
        if (!fromFile(value, JournalPath(name)) || !fromJson(value, j) || j.name != name) {
            PKG_LOG("%s:%d Unreadable journal %s removed", JournalPath(name).c_str());
            unlink(JournalPath(name).c_str());
            entry["action"] = "discarded: the journal cannot be read";
            report.append(entry);
            continue;
        }
        // An operation of a process that still runs is not cut short.
        if (j.pid > 0 && j.pid != static_cast<long>(getpid()) &&
            (kill(static_cast<pid_t>(j.pid), 0) == 0 || errno == EPERM)) {
            continue;
        }
        PackageManager mgr;
        const std::string action = recoverOne(mgr, j);
        removeMovedAside(j.target.empty() ? j.oldTarget : j.target);
        // Dropped whatever the outcome, so a failed action is reported once and not retried. This
        // also clears the own mark that SaveStep set while rolling forward.
        DropJournal(name);
        PKG_LOG("%s:%d Recovered %s of %s cut short at step %s: %s", j.op.c_str(), name.c_str(),
                j.step.c_str(), action.c_str());
        entry["operation"] = j.op;
        entry["step"] = j.step;
        entry["old_version"] = j.oldVersion;
        entry["new_version"] = j.newVersion;
        entry["action"] = action;
        report.append(entry);
    }
    // What the pass ran may have released the lock that its caller holds.
    TLIBCFileLock(TLIBC_LOCK_PKG, 0);
    g_recovering = false;
}

}  // namespace Lifecycle

std::vector<std::string> PMSListPendingJournals() { return JournalNames(); }

bool PMSGetPendingJournal(const std::string &name, Json::Value &journal) {
    // Gives the JSON as stored, without the checks of fromJson, so callers must allow for absent
    // fields.
    return fromFile(journal, JournalPath(name)) && journal.isObject();
}

bool PMSRecoverPending(Json::Value &report) {
    report = Json::Value(Json::arrayValue);
    PackageManager mgr;
    if (!mgr.init()) {
        return false;
    }
    // Set before the lock is taken, because taking it can already run the pass through the hook,
    // and its entries would otherwise be lost. RecoverAll below then finds those journals gone and
    // adds no duplicates.
    Lifecycle::g_report = &report;
    const bool locked = mgr.ExLock(180);
    if (locked) {
        Lifecycle::RecoverAll(report);
    }
    Lifecycle::g_report = nullptr;
    mgr.UnLock();
    // True means that the lock was obtained and the pass was called; how each package fared is
    // told only by the report.
    return locked;
}

}  // namespace TAVOPackageTool

// The pass that finishes or rolls back an operation that a crash cut short: the next operation
// that takes the package lock, the boot-time start of all packages and "tavopkg recover" run
// it. Each operation is resumed through its own table of steps (pkginstall.cpp,
// pkginstall_upgrade.cpp, pkguninsatll.cpp); the pass only finds the journals, ends what a
// killed operation left running, and clears what killed operations left behind.

#include "lifecycle/pkgrecover.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lifecycle/pkginstall_steps.h"
#include "registry/journal.h"
#include "registry/operation.h"
#include "registry/registry_private.h"
#include "registry/scratch.h"
#include "tavopkg/info_file.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/recovery.h"
#include "tavopkg/registry_paths.h"
#include "util/barrier.h"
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

namespace {

// Set while the pass runs: what it runs borrows the lock and must not start the pass again.
bool g_recovering = false;
// Where "tavopkg recover" collects what the pass did.
Json::Value *g_report = nullptr;

// Journal files cut short between their temporary file and the rename.
void removeStaleTemporaries() {
    Util::Dir d(opendir(RecoveryDir().c_str()));
    if (!d) {
        return;
    }
    std::vector<std::string> stale;
    while (struct dirent *e = readdir(d.get())) {
        const std::string entry = e->d_name;
        if ((entry.compare(0, 8, "journal.") == 0 || entry.compare(0, 8, "running.") == 0 ||
             entry.compare(0, 14, "config_failed.") == 0) &&
            entry.find(".tmp") != std::string::npos) {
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
            if (entry.compare(0, 4, "pkg_") == 0 && entry.size() == 10 &&
                Util::IsDir(tmp + "/" + entry)) {
                found.push_back(tmp + "/" + entry);
            }
        }
    }
    for (const std::string &dir : found) {
        RemoveTree(dir);
    }
}

std::string recoverOne(PackageManager &mgr, Journal &j) {
    std::string action = "discarded: unknown operation";
    if (j.op == "upgrade") RecoverUpgrade(mgr, j, action);
    if (j.op == "install") RecoverInstall(mgr, j, action);
    if (j.op == "uninstall") RecoverUninstall(mgr, j, action);
    return action;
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

std::string CurrentStepName(const std::string &op, const std::string &step) {
    // Earlier journals named some steps after what had been done rather than what begins.
    static const struct {
        const char *op;
        const char *was;
        const char *is;
    } kRenamed[] = {
        {"", "prepare", "extract"},
        {"upgrade", "install", "preinst"},
        {"", "registered", "postinst"},
        {"install", "postinst-done", "services"},
        {"upgrade", "postinst-done", "postupgrade"},
        {"", "postupgrade-done", "services"},
    };
    for (const auto &r : kRenamed)
        if (step == r.was && (!*r.op || op == r.op)) return r.is;
    // An earlier uninstall's journal began at its removal.
    if (op == "uninstall" && step == "remove") return "remove";
    return step;
}

void RecoverAll(Json::Value &report) {
    if (g_recovering) {
        return;
    }
    g_recovering = true;
    removeStaleTemporaries();
    for (const std::string &name : JournalNames()) {
        Journal j;
        Json::Value entry(Json::objectValue);
        entry["package"] = name;
        if (!LoadJournal(name, j)) {
            PKG_LOG("%s:%d Unreadable journal %s removed", JournalPath(name).c_str());
            unlink(JournalPath(name).c_str());
            entry["action"] = "discarded: the journal cannot be read";
            report.append(entry);
            continue;
        }
        // An operation of a process that still runs is not cut short.
        if (j.owner.Alive()) {
            continue;
        }
        // What the killed operation left running ends before anything else runs.
        EndOrphanedProgram(name);
        const std::string cutAt = j.step;
        j.step = CurrentStepName(j.op, j.step);
        PackageManager mgr;
        const std::string action = recoverOne(mgr, j);
        removeMovedAside(j.target.empty() ? j.oldTarget : j.target);
        for (const std::string &place : j.scratch) RemoveTree(place);
        DropJournal(name);
        PKG_LOG("%s:%d Recovered %s of %s cut short at step %s: %s", j.op.c_str(), name.c_str(),
                cutAt.c_str(), action.c_str());
        entry["operation"] = j.op;
        entry["step"] = cutAt;
        entry["old_version"] = j.oldVersion;
        entry["new_version"] = j.newVersion;
        entry["action"] = action;
        report.append(entry);
    }
    // What killed operations left in the temporary places (copies of package files, checksum
    // and query directories, message files).
    PMSSweepScratch();
    g_recovering = false;
}

}  // namespace Lifecycle

std::vector<std::string> PMSListPendingJournals() try { return JournalNames(); } catch (...) {
    return PKG_ESCAPED(std::vector<std::string>());
}

bool PMSGetPendingJournal(const std::string &name, Json::Value &journal) try {
    return PMSIsLegalPackageName(name) && fromFile(journal, JournalPath(name)) &&
           journal.isObject();
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMSRecoverPending(Json::Value &report) try {
    report = Json::Value(Json::arrayValue);
    PackageManager mgr;
    if (!mgr.init()) {
        return false;
    }
    Lifecycle::g_report = &report;
    Op::Operation op(mgr);
    const bool locked = op.lock(180);
    // The lock ran the pass when it was taken now; one borrowed from a caller's operation runs
    // it here.
    if (locked && !op.owns()) {
        Lifecycle::RecoverAll(report);
    }
    Lifecycle::g_report = nullptr;
    return locked;
} catch (...) {
    return PKG_ESCAPED(false);
}

}  // namespace TAVOPackageTool

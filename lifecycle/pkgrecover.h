#pragma once

// The journal of an install, upgrade or uninstall in progress, and the pass that
// finishes or rolls back the operations that a crash cut short.

#include <json/json.h>

#include <string>
#include <vector>

#include "tavopkg/errcode.h"

namespace TAVOPackageTool {

class PackageManager;

namespace Lifecycle {

// Steps of an upgrade, in order; each names what is about to happen (or, from
// "registered" on, what has been done). Recovery rolls back before "registered" and
// finishes from there.
extern const char kStepPrepare[];
extern const char kStepStop[];
extern const char kStepPreupgrade[];
extern const char kStepRemove[];
extern const char kStepInstall[];
extern const char kStepPreinst[];
extern const char kStepMove[];
extern const char kStepRegistered[];
extern const char kStepPostinstDone[];
extern const char kStepPostupgradeDone[];
extern const char kStepDone[];  // the operation ended; only its working directory remains

// What recovery must know of an operation in progress.
struct Journal {
    std::string op;  // "install", "upgrade" or "uninstall"
    std::string step;
    std::string name;
    std::string oldVersion;
    std::string newVersion;
    std::string file;
    std::string volume;
    std::string workDir;
    std::string target;     // the new version's target directory
    std::string oldTarget;  // the installed version's
    bool running = false;
    bool enabled = false;
    bool start = false;
    std::vector<std::string> stopped;
    long pid = 0;
};

// Whether step a comes after step b (unknown steps come first).
bool StepAfter(const std::string &a, const std::string &b);

// Writes the journal durably (written whole or not at all) and marks it as this
// process's own, so that the recovery pass leaves it alone; false (logged) on failure.
bool SaveJournal(const Journal &j);
// Sets the step and saves the journal.
bool SaveStep(Journal &j, const char *step);
// Removes the journal.
void DropJournal(const std::string &name);

// An upgrade that failed or was cut short before the new version was registered: the old
// version comes back whole with what preupgrade saved, its resources, its enabled marker
// and its running state (and that of its dependants). The working directory is kept.
void RollBackUpgrade(PackageManager &mgr, const Journal &j, const Json::Value *wizard,
                     const char *lang, const char *user);

// Finishes or rolls back every operation cut short whose journal is not this process's;
// appends what it did to report (an array). The caller holds the package lock.
void RecoverAll(Json::Value &report);

}  // namespace Lifecycle
}  // namespace TAVOPackageTool

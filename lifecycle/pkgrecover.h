#pragma once

// The pass that finishes or rolls back the installs, upgrades and uninstalls that a crash cut
// short, each through its own table of steps (see registry/operation.h).

#include <json/json.h>

#include <string>

#include "registry/journal.h"

namespace TAVOPackageTool {

class PackageManager;

namespace Lifecycle {

// Each resumes its own table from the journal; action says what it did. True when the operation
// ended as it was meant to (installed, upgraded, removed).
bool RecoverInstall(PackageManager &mgr, Journal &j, std::string &action);
bool RecoverUpgrade(PackageManager &mgr, Journal &j, std::string &action);
bool RecoverUninstall(PackageManager &mgr, Journal &j, std::string &action);

// The step names of journals of earlier versions of the library, in today's words.
std::string CurrentStepName(const std::string &op, const std::string &step);

// Finishes or rolls back every operation cut short whose process is gone; appends what it did
// to report (an array). The caller holds the package lock.
void RecoverAll(Json::Value &report);

}  // namespace Lifecycle
}  // namespace TAVOPackageTool

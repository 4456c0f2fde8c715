#pragma once

// Journals of lifecycle operations that a crash may cut short, and the registration
// point of the pass that finishes or rolls them back. The pass lives in lifecycle/; the
// lock and the bulk start below it reach it only through the hook, set from a static
// initializer of lifecycle/ and simply not called while unset.

#include <string>
#include <vector>

namespace TAVOPackageTool {

// The library's own place in the registry (no INFO, so never taken for a package).
std::string RecoveryDir();
// The journal of an operation on package name.
std::string JournalPath(const std::string &name);
// The names of the packages that have a journal.
std::vector<std::string> JournalNames();

using RecoveryHook = void (*)();

// Sets (or clears with nullptr) the recovery pass.
void SetRecoveryHook(RecoveryHook hook);
// Runs the recovery pass when one is set and a journal exists. The caller holds the lock.
void RunRecoveryHook();

}  // namespace TAVOPackageTool

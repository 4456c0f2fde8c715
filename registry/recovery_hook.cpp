#include "registry/recovery_hook.h"

#include <dirent.h>

#include "tavopkg/registry_paths.h"
#include "util/raii.h"

namespace TAVOPackageTool {

namespace {
const char kJournalPrefix[] = "journal.";
const char kJournalSuffix[] = ".json";
// Constant-initialised, so a registration from another static initializer is never lost.
RecoveryHook g_recoveryHook = nullptr;
}  // namespace

std::string RecoveryDir() { return PMSJournalDir(); }

std::string JournalPath(const std::string &name) {
    return PMSJoinPath(RecoveryDir(), kJournalPrefix + name + kJournalSuffix);
}

std::vector<std::string> JournalNames() {
    std::vector<std::string> names;
    Util::Dir d(opendir(RecoveryDir().c_str()));
    if (!d) return names;
    const std::string prefix = kJournalPrefix, suffix = kJournalSuffix;
    while (struct dirent *e = readdir(d.get())) {
        const std::string entry = e->d_name;
        // The temporary file of an interrupted journal write does not end in the suffix.
        if (entry.size() > prefix.size() + suffix.size() &&
            entry.compare(0, prefix.size(), prefix) == 0 &&
            entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(
                entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size()));
    }
    return names;
}

void SetRecoveryHook(RecoveryHook hook) { g_recoveryHook = hook; }

void RunRecoveryHook() {
    if (g_recoveryHook && !JournalNames().empty()) g_recoveryHook();
}

}  // namespace TAVOPackageTool

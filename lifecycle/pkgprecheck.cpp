// The checks before an install in one call, for callers that refuse a package before the install
// entry runs: the record's part of the verdict on a package file.

#include <string>
#include <vector>

#include "lifecycle/package_verdict.h"
#include "tavopkg/package_manager.h"
#include "util/barrier.h"

namespace TAVOPackageTool {

static const char kLogSource[] = "pkgverify";

bool PackageManager::checkBeforeInstall(const PackageInfo &info, const char *lang) try {
    std::vector<VerdictFinding> found;
    Lifecycle::JudgeRecord(info, lang, found);
    if (!found.empty()) return Lifecycle::FailWith(*this, found.front());
    setResult(PKG_ERR_NONE);
    return true;
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

}  // namespace TAVOPackageTool

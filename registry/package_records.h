#pragma once

// Installed packages' records as a bulk run has loaded them. A boot start
// loads every package's record for its list and then looks each package up
// again to run its control script; while a PackageRecordScope lives, that
// lookup takes the record the run already holds instead of reading INFO
// again (its path checks are still made). Nothing outlives the scope.

#include <map>
#include <string>

#include "tavopkg/package_info.h"

namespace TAVOPackageTool {

class PackageRecordScope {
  public:
    PackageRecordScope();
    ~PackageRecordScope();
    PackageRecordScope(const PackageRecordScope &) = delete;
    PackageRecordScope &operator=(const PackageRecordScope &) = delete;

  private:
    std::map<std::string, PackageInfo> records_;
    std::map<std::string, PackageInfo> *outer_;
};

// Keeps a record loaded in the system language under its registry name (no-op without a scope).
void PMSKeepScopedRecord(const std::string &name, const PackageInfo &info);

// The record kept under name by the innermost live scope, or nullptr.
const PackageInfo *PMSFindScopedRecord(const std::string &name);

}  // namespace TAVOPackageTool

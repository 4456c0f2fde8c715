/*
 * Scopes form a per-thread stack through outer_, so they must end in reverse order of creation, on
 * the thread that made them. Lookups see the innermost map alone.
 */
#include "registry/package_records.h"

namespace TAVOPackageTool {

namespace {

// The records of the innermost live PackageRecordScope of this thread.
thread_local std::map<std::string, PackageInfo> *t_scopedRecords = nullptr;

}  // namespace

PackageRecordScope::PackageRecordScope() : outer_(t_scopedRecords) { t_scopedRecords = &records_; }

PackageRecordScope::~PackageRecordScope() { t_scopedRecords = outer_; }

void PMSKeepScopedRecord(const std::string &name, const PackageInfo &info) {
    if (t_scopedRecords) (*t_scopedRecords)[name] = info;
}

const PackageInfo *PMSFindScopedRecord(const std::string &name) {
    if (!t_scopedRecords) return nullptr;
    const auto it = t_scopedRecords->find(name);
    // The pointer is into the scope's map: it dies with the scope.
    return it == t_scopedRecords->end() ? nullptr : &it->second;
}

}  // namespace TAVOPackageTool

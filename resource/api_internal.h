#pragma once

// The acquire and release walks over an explicit worker table, so that a
// table other than g_Workers can drive them.

#include <json/json.h>

#include <string>

#include "tavopkg/package_info.h"
#include "tavopkg/resource.h"

namespace TAVOPackageTool {
namespace Resource {

bool AcquireWith(const WorkerEntry *table, TIMING timing, const PackageInfo &info,
                 const Json::Value *wizard, const std::string &dir);
bool ReleaseWith(const WorkerEntry *table, TIMING timing, const PackageInfo &info,
                 const Json::Value *wizard, const std::string &dir);

}  // namespace Resource
}  // namespace TAVOPackageTool

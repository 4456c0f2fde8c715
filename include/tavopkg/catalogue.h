#pragma once

// A package server's catalogue entry as a package record.

#include <json/json.h>

#include "tavopkg/export.h"
#include "tavopkg/package_info.h"

namespace TAVOPackageTool {

// Fills info from a catalogue entry; false (info untouched) when entry is not an object.
TAVOPKG_API bool PMSMapJsonToPackageInfo(const Json::Value &entry, PackageInfo &info);

}  // namespace TAVOPackageTool

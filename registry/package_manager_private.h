#pragma once

// The private record of PackageManager; never part of a public header.

#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>

#include "tavopkg/errcode.h"
#include "tavopkg/package_info.h"

namespace TAVOPackageTool {

class PackageManagerPrivate {
  public:
    PKG_ERRCODE result = PKG_ERR_NONE;
    Json::Value resultData;
    uint32_t intParam = 0;
    std::map<std::string, std::string> params;  // JSON parameters as their text
    PackageInfo packageInfo;
    int32_t appArmorSupported = -1;  // -1 not yet asked, else 0 or 1

    // === fields of other layers (add below, each in a marked block of its own) ===
};

}  // namespace TAVOPackageTool

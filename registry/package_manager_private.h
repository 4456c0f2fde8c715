#pragma once

// The private record of PackageManager; never part of a public header.

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "tavopkg/errcode.h"
#include "tavopkg/package_info.h"
#include "tavopkg/package_manager.h"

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

    // --- lifecycle steps and the progress callback of install(file, options) ---
    std::string step;
    std::string stepName;
    double stepFraction = 0;
    std::function<void(const InstallProgress &)> progress;
    // --- the payload's reading of install(file, options): checksum and warnings ---
    bool checksum = false;
    std::function<void(const VerdictFinding &)> payloadFinding;
};

}  // namespace TAVOPackageTool

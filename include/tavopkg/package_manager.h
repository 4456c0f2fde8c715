#pragma once

// PackageManager: every operation on installed packages runs through it.
// Members are implemented by topic in the layer where the topic lives.

#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "tavopkg/export.h"

namespace TAVOPackageTool {

class PackageManagerPrivate;

class TAVOPKG_API PackageManager {
public:
    // === core: result codes, parameters, lock (registry/) ===

    // === status and control script (registry/) ===

    // === queries (registry/) ===

    // === script environment (registry/) ===

    // === registration, archive checks, AppArmor, firmware (registry/) ===

    // === dependency checks and orders (dependency/) ===

    // === start and stop, bulk, service restarts (service/) ===

    // === install, upgrade, uninstall, checks, volumes (lifecycle/) ===

private:
    std::unique_ptr<PackageManagerPrivate> d;
};

}  // namespace TAVOPackageTool

/*
 * Turns the code of PMSThirdPartyCheckLimit into leave to start or an error on the manager; a code
 * without a case of its own is refused too.
 */
#include <string>

#include "tavopkg/package_limits.h"
#include "tavopkg/package_manager.h"
#include "util/barrier.h"
#include "util/log.h"

static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {

bool PackageManager::CanPackageStartInThisFirmware(const PackageInfo &info) try {
    std::string required;
    switch (PMSThirdPartyCheckLimit(info.package.c_str(), info.version.c_str(), required)) {
        case 0:
            return true;
        case -2:
            // With required "2.0" and a package at "1.2", oldver is "2.0" and curver "1.2".
            insertMapParam("oldver", required);
            insertMapParam("curver", info.version);
            return Fail(*this, PKG_ERR_LIMIT_VERSION);
        case -4:
            return Fail(*this, PKG_ERR_LIMIT_NON);
        case -3:
            return Fail(*this, PKG_ERR_LIMIT_SYSTEM);
        default:
            return Fail(*this, PKG_ERR_LIMIT_CHECK);
    }
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

}  // namespace TAVOPackageTool

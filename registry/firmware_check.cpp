#include <string>

#include "tavopkg/package_limits.h"
#include "tavopkg/package_manager.h"

namespace TAVOPackageTool {

bool PackageManager::CanPackageStartInThisFirmware(const PackageInfo &info) {
    std::string required;
    switch (PMSThirdPartyCheckLimit(info.package.c_str(), info.version.c_str(), required)) {
        case 0:
            return true;
        case -2:
            insertMapParam("oldver", required);
            insertMapParam("curver", info.version);
            setResult(PKG_ERR_LIMIT_VERSION);
            return false;
        case -4:
            setResult(PKG_ERR_LIMIT_NON);
            return false;
        case -3:
            setResult(PKG_ERR_LIMIT_SYSTEM);
            return false;
        default:
            setResult(PKG_ERR_LIMIT_CHECK);
            return false;
    }
}

}  // namespace TAVOPackageTool

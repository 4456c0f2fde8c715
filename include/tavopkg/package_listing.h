#pragma once

// The registry as a listing shows it: per installed package the few fields a list of packages
// prints, without loading each one's whole record. A listing in the system language is answered
// from the registry's listing index for every package that has not changed since it was read.

#include <string>
#include <vector>

#include "tavopkg/export.h"
#include "tavopkg/package_manager.h"

namespace TAVOPackageTool {

struct PackageListing {
    std::string name;          // the package, as its registry entry and its INFO name it
    std::string version;       // as PackageInfo::version
    std::string displayname;   // as PackageInfo::displayname, in the listing's language
    std::string targetVolume;  // as PackageInfo::targetVolume
    bool enabled = false;      // its enabled marker is there (PMSCheckEnabledFile)
    bool hasTarget = false;    // its target link leads to a directory
};

// Lists the registry's packages in lang (null: the system language) into out, in the
// registry's order. An entry whose INFO cannot be loaded, or names another package than its
// entry, goes into broken under the entry's name (and the answer is false, result
// PKG_ERR_ENUM); a directory without INFO is no package. The same packages, with the same
// fields, as PMSEnumPackageInfoWithoutIcons of the registry gives.
TAVOPKG_API bool PMSListPackages(PackageManager &mgr, std::vector<PackageListing> &out,
                                 std::vector<std::string> &broken, const char *lang = nullptr);

}  // namespace TAVOPackageTool

// The checks before an install in one call, for callers that refuse a package
// before the install entry runs (the install entry itself checks only the
// signature and the dependency cycle).

#include <json/json.h>

#include <string>

#include "tavopkg/info_file.h"
#include "tavopkg/package_manager.h"
#include "util/log.h"

namespace TAVOPackageTool {

// Runs three checks in a fixed order and stops at the first refusal: the package itself, the
// model's architecture, then the packages it depends on. A refusal leaves its result code in this
// object and, for a downgrade or a dependency, parameters for the message. A caller must read them
// before it uses the object for something else.
bool PackageManager::checkBeforeInstall(const PackageInfo &info, const char *lang) {
    if (!checkPkgInfoCanInstall(info, lang)) {
        if (getResult() == PKG_ERR_DOWNGRADE) {
            PackageInfo installed;
            if (getInstallPackageInfo(info.package, installed)) {
                // Here oldver is the version being offered and curver the installed one, so
                // offering 1.0 over 2.0 gives oldver 1.0 and curver 2.0.
                insertMapParam("oldver", info.version);
                insertMapParam("curver", installed.version);
            }
        }
        return false;
    }
    if (!PMSCheckPackageArchModelMatched(info)) return Fail(*this, PKG_ERR_ARCH_MISMATCH);
    Json::Value missing(Json::objectValue);
    std::string stoppedText;
    if (!arePackagesInstallAndStart(info.install_dep_packages, missing, stoppedText, lang)) {
        Json::Value missingNames(Json::arrayValue);
        Json::Value stoppedNames(Json::arrayValue);
        for (const PackageBasicInfo &dep : info.install_dep_packages) {
            if (missing.isMember(dep.name)) {
                // A package can be named by several dependency entries, so a missing name is
                // listed once.
                bool listed = false;
                for (const Json::Value &n : missingNames)
                    listed = listed || n.asString() == dep.name;
                if (!listed) missingNames.append(dep.name);
            } else if (!isStarted(dep.name)) {
                stoppedNames.append(dep.name);
            }
        }
        insertJsonParam("missing", missingNames);
        insertJsonParam("stopped", stoppedNames);
        // With A missing and B stopped both lists are filled and the third key is chosen; with no
        // missing name the first is.
        insertMapParam("message_key", missingNames.empty()   ? "pkgmgr:depend_unstart"
                                      : stoppedNames.empty() ? "pkgmgr:depend_packages"
                                                             : "pkgmgr:depend_uninst_unstart");
        return Fail(*this, PKG_ERR_FAILED);
    }
    setResult(PKG_ERR_NONE);
    return true;
}

}  // namespace TAVOPackageTool

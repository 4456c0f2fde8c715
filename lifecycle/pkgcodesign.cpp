// Code-signature check of a package file (the check itself sits with the registry, whose
// package-file query needs it too).

#include "registry/registry_private.h"
#include "tavopkg/package_manager.h"

namespace TAVOPackageTool {

PKG_ERRCODE PackageManager::verifyPackageSignature(const char *file) {
    return PMSCheckPackageSignature(file);
}

}  // namespace TAVOPackageTool

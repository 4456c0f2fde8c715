// Code-signature check of a package file (the check itself sits with the registry, whose
// package-file query needs it too).

#include "registry/registry_private.h"
#include "tavopkg/package_manager.h"
#include "util/barrier.h"

static const char kLogSource[] = "pkginstall";

namespace TAVOPackageTool {

PKG_ERRCODE PackageManager::verifyPackageSignature(const char *file) try {
    return PMSCheckPackageSignature(file);
} catch (...) {
    return PKG_ESCAPED_FOR(*this, PKG_ERR_FAILED);
}

}  // namespace TAVOPackageTool

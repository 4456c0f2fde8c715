// Code-signature check of a package file through the system's signing tool: the install entry
// asks it, and so does a package-file query before it runs a wizard script of the file.

#include <tavoplatform/keyfile.h>
#include <tavoplatform/proc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "registry/registry_private.h"
#include "util/log.h"

namespace TAVOPackageTool {

static const char kLogSource[] = "pkgcodesign";

namespace {

const char kTrustLevelKey[] = "pkg_source_trust_level";

// 2 accepts everything unchecked, 1 any known publisher, 0 only the system's own.
bool readTrustLevel(int &level) {
    char buf[32] = {0};
    int r = TLIBCFileGetKeyValue("/etc/tavoinfo.conf", kTrustLevelKey, buf, sizeof(buf));
    if (r < 0) {
        return false;
    }
    level = r > 0 ? atoi(buf) : 0;
    return true;
}

}  // namespace

PKG_ERRCODE PMSCheckPackageSignature(const char *file) {
    if (!file) {
        return PKG_ERR_CODESIGN_FAILED;
    }
    int level = 0;
    if (!readTrustLevel(level)) {
        PKG_LOG("%s:%d Failed to get: %s", kTrustLevelKey);
        return PKG_ERR_CODESIGN_FAILED;
    }
    if (level == 2) {
        return PKG_CODESIGN_OK;
    }

    // An absolute path also keeps the file from being read as an option of the tool.
    std::string path = file;
    if (path.empty() || path[0] != '/') {
        char cwd[4096] = {0};
        if (!getcwd(cwd, sizeof(cwd))) {
            PKG_LOG("%s:%d Failed to getcwd, errno=%m");
            return PKG_ERR_CODESIGN_FAILED;
        }
        path = std::string(cwd) + "/" + path;
    }

    int status = TLIBCExec("/usr/bin/php", "-dopen_basedir=/", "/usr/tavo/bin/codesign.php",
                           "--verify", path.c_str(), static_cast<const char *>(nullptr));
    switch (status) {
        case 0:
            return PKG_CODESIGN_OK;
        case 1:
            return level == 0 ? PKG_ERR_CODESIGN_LEVEL : PKG_CODESIGN_OK;
        case 2:
            return PKG_ERR_CODESIGN_2;
        case 3:
            return PKG_ERR_CODESIGN_3;
        case 4:
            return PKG_ERR_CODESIGN_4;
        case 5:
            return PKG_ERR_CODESIGN_5;
        default:
            return PKG_ERR_CODESIGN_FAILED;
    }
}

}  // namespace TAVOPackageTool

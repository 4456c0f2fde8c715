// Payload checksums: the MD5 of "package.tgz" inside a package file.

#include <tavoplatform/file.h>
#include <tavoplatform/proc.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "registry/package_archive.h"
#include "registry/registry_private.h"
#include "registry/tar_archive.h"
#include "tavopkg/archive_check.h"
#include "tavopkg/package_manager.h"
#include "util/barrier.h"
#include "util/log.h"
#include "util/raii.h"

namespace TAVOPackageTool {

static const char kLogSource[] = "pkgtool";
static const char kOpenSSL[] = "/usr/tavo/bin/openssl";

namespace {

// A stream of TLIBCPopen.
using PopenStream = Util::Owner<FILE *, &TLIBCPclose>;

}  // namespace

bool PMSCompareCheckSum(const char *path, const char *md5) try {
    if (path == nullptr || md5 == nullptr || TLIBCFileExist(path) != 1) {
        return false;
    }
    PopenStream out(TLIBCPopen(kOpenSSL, "r", "md5", path, nullptr));
    if (out.get() == nullptr) {
        PKG_LOG("%s:%d %s failed, path=%s", kOpenSSL, path);
        return false;
    }
    char line[1024] = {0};
    if (fgets(line, sizeof(line), out.get()) == nullptr || line[0] == '\0') {
        PKG_LOG("%s:%d %s failed, path=%s", kOpenSSL, path);
        return false;
    }
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n') {
        line[len - 1] = '\0';
    }
    const char *digest = strstr(line, "= ");
    if (digest == nullptr) {
        PKG_LOG("%s:%d Invalid output");
        return false;
    }
    return strcmp(digest + 2, md5) == 0;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PackageManager::verifyPackageTgzFile(const std::string &path, const char *checksum) try {
    Util::TempDir tmp;
    if (!PMSPackageFileTempDir(path, tmp)) {
        return false;
    }
    const std::string work = tmp.path() + "/tgz";
    std::string why;
    bool ok = false;
    if (TLIBCExec("/bin/mkdir", "-p", work.c_str(), nullptr) != 0) {
        PKG_LOG("%s:%d Failed to mkdir tempdir %s", work.c_str());
    } else if (checksum == nullptr) {
        ok = true;
    } else if (!Archive::CheckPackageFile(path, why) ||
               TLIBCExec("/bin/tar", "xf", TarArchive(path).c_str(), "-C", work.c_str(),
                         "--no-same-owner", "--no-same-permissions", "package.tgz", nullptr) != 0) {
        // A package.tgz that is a link or fifo is not read: its digest would be another file's.
        if (!why.empty()) PKG_LOG("%s:%d Refused package file %s: %s", path.c_str(), why.c_str());
        PKG_LOG("%s:%d Failed to extract the package.tgz in %s", path.c_str());
    } else {
        const std::string tgz = work + "/package.tgz";
        ok = PMSCompareCheckSum(tgz.c_str(), checksum);
        if (!ok) {
            PKG_LOG("%s:%d Failed to verify %s", tgz.c_str());
        }
    }
    return ok;
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

}  // namespace TAVOPackageTool

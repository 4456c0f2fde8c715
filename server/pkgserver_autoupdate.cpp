// The automatic-update settings and the set of packages chosen for it.

#include <fcntl.h>
#include <tavoplatform/file.h>
#include <tavoplatform/keyfile.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tavopkg/info_file.h"
#include "tavopkg/json_util.h"
#include "tavopkg/update_settings.h"
#include "util/barrier.h"
#include "util/log.h"
#include "util/raii.h"

static const char kLogSource[] = "pkgserver";

namespace TAVOPackageServer {

namespace {

const char kSetFile[] = "/usr/tavo/etc/packages/<auto_update_pkgs>";
const int kLockWait = 15;

bool readSet(Json::Value &set) {
    TAVOPackageTool::Util::Fd f(open(kSetFile, O_RDONLY | O_CLOEXEC));
    if (f.get() < 0) return false;
    if (TLIBCFileLockTimeByFile(f.get(), TLIBC_FILE_LOCK_SH, kLockWait) != 0) return false;
    std::string text;
    char buf[4096];
    ssize_t n;
    bool ok = true;
    while ((n = TLIBCRead(f.get(), buf, sizeof buf)) > 0) text.append(buf, n);
    if (n < 0) ok = false;
    TLIBCFileUnlockByFile(f.get());
    Json::Value parsed;
    Json::Reader reader;
    try {
        ok = ok && reader.parse(text, parsed, false);
    } catch (...) {
        ok = false;
    }
    if (ok) set.swap(parsed);
    return ok;
}

// Written beside the file and renamed over it, so that a crash or a full disk keeps the old
// set whole. The lock on the file that is replaced still keeps writers in turn and readers off
// a set being replaced.
bool writeSet(const Json::Value &set) {
    TAVOPackageTool::Util::Fd f(open(kSetFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (f.get() < 0 && errno != ENOENT) return false;
    if (f.get() >= 0 && TLIBCFileLockTimeByFile(f.get(), TLIBC_FILE_LOCK_EX, kLockWait) != 0)
        return false;
    const bool ok = TAVOPackageTool::toFile(set, kSetFile);
    if (f.get() >= 0) TLIBCFileUnlockByFile(f.get());
    return ok;
}

}  // namespace

bool List(Json::Value &set) try {
    set = Json::Value(Json::arrayValue);
    if (access(kSetFile, F_OK) != 0 && errno == ENOENT) return true;
    Json::Value parsed;
    if (!readSet(parsed)) {
        PKG_LOG("%s:%d Fail to load %s, %m", kSetFile);
        return false;
    }
    if (!parsed.isArray()) {
        PKG_LOG("%s:%d Format error: %s is not a JSON array of package names", kSetFile);
        return false;
    }
    // Only names: what else a damaged set holds chooses nothing.
    for (const Json::Value &n : parsed) {
        std::string name;
        if (TAVOPackageTool::jsonText(n, name) && TAVOPackageTool::PMSIsLegalPackageName(name))
            set.append(name);
        else
            PKG_LOG("%s:%d Skipped a member of %s that is no package name", kSetFile);
    }
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool Save(bool enable, bool all, const Json::Value &set) try {
    if (enable) {
        if (TLIBCINFOSetKeyValue("pkg_autoupdate_all", all ? "yes" : "no") < 0) {
            PKG_LOG("%s:%d Failed to set pkg_autoupdate_all in tavoinfo.conf.");
            return false;
        }
    } else {
        TLIBCINFORemoveKey("pkg_autoupdate_all");
    }
    if (!TAVOPackageTool::PMSSavaSchedule(-1, -1, enable ? 1 : 0)) return false;
    if (enable && !all && set.isArray()) {
        if (!writeSet(set)) {
            PKG_LOG("%s:%d Fail to save %s, %m", kSetFile);
            return false;
        }
    }
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

}  // namespace TAVOPackageServer

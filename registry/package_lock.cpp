#include <errno.h>
#include <sys/stat.h>
#include <tavoplatform/file.h>
#include <tavoplatform/proc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "registry/recovery_hook.h"
#include "tavopkg/package_manager.h"
#include "util/log.h"

static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {

namespace {

const char kUpgradeStopService[] = "/tmp/upgrade_stop_service";
const char kNormalShutdown[] = "/var/.NormalShutdown";
const char kUpgradeBootup[] = "/var/.UpgradeBootup";
const char kLslocks[] = "/sbin/lslocks";

// Names the holders of the package lock in the log.
void logLockHolders() {
    const char *const argv[] = {kLslocks, "-r", "-n", "-u", nullptr};
    FILE *fp = TLIBCPopenv(kLslocks, "r", argv);
    if (!fp) {
        PKG_LOG("%s:%d failed to popen(%s), errno=%m", kLslocks);
        return;
    }
    char line[4096];
    while (fgets(line, sizeof(line), fp)) {
        size_t n = strlen(line);
        if (n && line[n - 1] == '\n') line[n - 1] = '\0';
        if (strstr(line, TLIBC_PKG_LOCK_FILE))
            PKG_LOG("%s:%d self: %d, Lock process: %s", static_cast<int>(getpid()), line);
    }
    TLIBCPclose(fp);
}

// A marker counts only when root made it: a regular file of ours, not a link or a file that a
// local user put into /tmp.
bool markerSet(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

}  // namespace

bool PackageManager::ExLock(int wait) {
    if (TLIBCFileLock(TLIBC_LOCK_PKG, wait) != 0) {
        if (errno != EAGAIN)
            PKG_LOG("%s:%d Failed to lock, err=%m, tavoerr=[0x%04X %s:%d]", PKG_ERR_ARGS);
        if (!markerSet(kUpgradeBootup)) return false;
        // The first boot after a system upgrade may run while an old holder lingers.
        logLockHolders();
    }
    if (markerSet(kUpgradeStopService)) {
        PKG_LOG("%s:%d Failed to lock, %s exists", kUpgradeStopService);
        return false;
    }
    if (markerSet(kNormalShutdown)) {
        PKG_LOG("%s:%d Failed to lock, %s exists", kNormalShutdown);
        return false;
    }
    // An operation cut short by a crash is finished or undone before anything else runs.
    RunRecoveryHook();
    return true;
}

int PackageManager::UnLock() { return TLIBCFileUnlock(TLIBC_UNLOCK_PKG); }

}  // namespace TAVOPackageTool

/*
 * Tells whether a volume can take size bytes by asking the platform for its state, then testing
 * usability before free space, so an unusable volume gets 0x8400 even when it is full too.
 */
#include <string.h>
#include <tavoplatform/volume.h>

#include "tavopkg/registry_paths.h"
#include "util/barrier.h"
#include "util/log.h"

static const char kLogSource[] = "pkgvolume";

namespace TAVOPackageTool {

bool PMSCheckVolStatus(const char *volPath, uint64_t size) try {
    if (!volPath) return false;
    TAVOMOUNTVOLINFO mi;
    memset(&mi, 0, sizeof(mi));
    if (TAVOMountVolInfoGet(volPath, &mi) != 0) {
        // A volume that is gone is left for the caller to report.
        if (TLIBCErrGet() != TAVO_ERR_VOLUME_GONE)
            PKG_LOG("%s:%d Failed to get volume info %s, tavoerr=[0x%04X]", volPath, TLIBCErrGet());
        return false;
    }
    if (!mi.isUsable) {
        PKG_SET_ERR(0x8400);
        return false;
    }
    // Equality passes, so a size of 0 succeeds on a usable volume with nothing free.
    if (mi.ullFreeBytes >= size) return true;
    PKG_SET_ERR(0x2900);
    return false;
} catch (...) {
    return PKG_ESCAPED(false);
}

}  // namespace TAVOPackageTool

// Choosing the place that receives a package: a data volume or the system area.

#include <json/json.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <tavoplatform/misc.h>
#include <tavoplatform/volume.h>

#include <cstring>
#include <string>

#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "util/barrier.h"
#include "util/log.h"

namespace TAVOPackageTool {

// Finds the path that receives a package and tells beforehand whether such a place exists.
// GetAppStoreVolume chooses between the fixed volume of a pocket box, the system area and the data
// volume the caller names, and checks it against the given size; CheckVolume judges a package file
// before a volume is chosen. Both report lack of space through the platform error value, so a
// caller must read it before another call changes it.
static const char kLogSource[] = "pkgvolume";

namespace {

const int kErrNoSpace = 0x2900;
const int kErrNoVolume = 0x8300;
// The system area keeps this much room besides the package itself.
const uint64_t kSystemAreaMargin = 629145600ULL;

// Both factors are widened before the product, which would not fit 32 bits on larger volumes: 4096
// * 2000000 is 8192000000. The result is left untouched on failure.
bool freeBytes(const std::string &path, uint64_t &out) {
    struct statfs st;
    if (statfs(path.c_str(), &st) != 0) {
        return false;
    }
    out = static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_bavail);
    return true;
}

bool isSystemArea(const PackageInfo &info) { return info.install_type == "system"; }

}  // namespace

bool PackageManager::GetAppStoreVolume(const PackageInfo &info, const char *volume, uint64_t size,
                                       std::string &out) try {
    // A volume must be named even where the choice below does not use it.
    if (!volume || !*volume) {
        return false;
    }

    uint64_t avail = 0;
    if (TLIBCIsPocketBox()) {
        out = "/volume1";
        if (!freeBytes(out, avail)) {
            PKG_LOG("%s:%d Failed to get status of %s, %m", out.c_str());
            return false;
        }
        if (avail < size) {
            PKG_SET_ERR(kErrNoSpace);
            PKG_LOG("%s:%d %s space is not enough", out.c_str());
            return false;
        }
        return true;
    }

    std::string sysPath;
    // If no system path can be found, a system package goes on to the named volume.
    if (isSystemArea(info) && PMSGetSystemInstallPath(sysPath)) {
        if (!freeBytes(sysPath, avail)) {
            PKG_LOG("%s:%d Failed to get status of %s, %m", sysPath.c_str());
            return false;
        }
        // A package of 100000000 bytes needs 729145600 bytes free here.
        if (avail < size + kSystemAreaMargin) {
            PKG_SET_ERR(kErrNoSpace);
            PKG_LOG("%s:%d %s space is not enough", sysPath.c_str());
            return false;
        }
        out = sysPath;
        return true;
    }

    VOLPATHINFO vol;
    memset(&vol, 0, sizeof(vol));
    if (VolumePathParseEx(volume, &vol) != 0) {
        PKG_LOG("%s:%d Failed to parse volume path: %s", volume);
        return false;
    }
    if (!PMSCheckVolStatus(vol.szVolPath, size)) {
        return false;
    }
    // The parsed volume path is handed out, not the text the caller gave.
    out = vol.szVolPath;
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PackageManager::CheckVolume(const char *file, const PackageInfo &info) try {
    if (!file) {
        return false;
    }

    // For a package bound for a data volume it is enough that one exists; its free space is not
    // measured here.
    if (info.install_type != "system" && info.install_type != "cluster") {
        Volume vols(1);
        Json::Value list;
        if (vols.VolumeListGet(list, false) && list.isObject() &&
            list.get("volume_count", 0).asInt() != 0) {
            return true;
        }
        PKG_SET_ERR(kErrNoVolume);
        return false;
    }

    std::string sysPath;
    if (!PMSGetSystemInstallPath(sysPath)) {
        return false;
    }
    uint64_t avail = 0;
    if (!freeBytes(sysPath, avail)) {
        PKG_LOG("%s:%d Failed to get status of %s, %m", sysPath.c_str());
        return false;
    }
    struct stat st;
    if (stat(file, &st) != 0) {
        PKG_LOG("%s:%d Failed to get status of %s, %m", file);
        return false;
    }
    // The size of the package file itself is measured, on top of the margin.
    if (avail < static_cast<uint64_t>(st.st_size) + kSystemAreaMargin) {
        PKG_SET_ERR(kErrNoSpace);
        PKG_LOG("%s:%d %s space is not enough", sysPath.c_str());
        return false;
    }
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

}  // namespace TAVOPackageTool

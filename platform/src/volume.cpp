/*
 * Finds the numbered /volumeN directories under the root and reports their space, as C calls that
 * fill records and as a Json list. The calls that take a path read the volume number from its
 * text, check that the directory exists, and measure it where sizes are wanted. The free-space
 * search and the Json list both go through listVolumes and mountInfo, so they share one order and
 * the same overrides from state files. The C calls return 0, or -1 with the platform error set.
 */
#include "tavoplatform/volume.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "internal.h"

using namespace tavoplat;

static const char kSrc[] = "volume";

namespace {

// The volume number of "/volumeN" or "/volumeN/...", or 0 when the path is on no volume.
int volumeNumber(const char *path) {
    static const char kPrefix[] = "/volume";
    if (!path || strncmp(path, kPrefix, sizeof(kPrefix) - 1) != 0) return 0;
    const char *p = path + sizeof(kPrefix) - 1;
    // The first digit must be 1 to 9, so "/volume", "/volume0" and "/volume01" give 0, while
    // "/volume12/x" goes on to give 12.
    if (*p < '1' || *p > '9') return 0;
    long n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + (*p - '0');
        // Tested after each digit, so n is at most 100000 before the next multiplication and
        // cannot overflow.
        if (n > 100000) return 0;
        ++p;
    }
    // The number must end its path part: "/volume1" and "/volume1/a" pass, "/volume1x" does not.
    if (*p && *p != '/') return 0;
    return static_cast<int>(n);
}

std::string volumeDir(int n) { return "/volume" + std::to_string(n); }

bool volumeExists(int n) {
    // stat follows symbolic links, so a link to a directory counts as a volume.
    struct stat st;
    return stat(volumeDir(n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<int> listVolumes() {
    std::vector<int> out;
    // Closed also when an allocation below throws.
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir("/"), closedir);
    if (!d) return out;
    while (struct dirent *e = readdir(d.get())) {
        std::string p = std::string("/") + e->d_name;
        int n = volumeNumber(p.c_str());
        if (n > 0 && p == volumeDir(n) && volumeExists(n)) out.push_back(n);
    }
    d.reset();
    // readdir promises no order; VolumeAvailGet relies on this one to prefer the lowest number.
    std::sort(out.begin(), out.end());
    return out;
}

// Fills the mount record of volume n; false with errno when it cannot be measured.
bool mountInfo(int n, TAVOMOUNTVOLINFO &info) {
    memset(&info, 0, sizeof(info));
    std::string dir = volumeDir(n);
    struct statfs sf;
    if (statfs(dir.c_str(), &sf) != 0) return false;
    snprintf(info.szVolPath, sizeof(info.szVolPath), "%s", dir.c_str());
    info.volNum = n;
    info.ullTotalBytes =
        static_cast<unsigned long long>(sf.f_blocks) * static_cast<unsigned long long>(sf.f_bsize);
    // f_bavail leaves out the blocks reserved for root, so this can be less than total minus used.
    info.ullFreeBytes =
        static_cast<unsigned long long>(sf.f_bavail) * static_cast<unsigned long long>(sf.f_bsize);
    std::string knobs = "volumes/volume" + std::to_string(n) + "/";
    // A number in the volume's "free" state file replaces the measured free space.
    std::string freeText = firstLine(statePath(knobs + "free"));
    if (!freeText.empty()) {
        char *end = nullptr;
        errno = 0;
        unsigned long long v = strtoull(freeText.c_str(), &end, 10);
        // Text that starts with no number, or with one too large (errno is then set), leaves the
        // measured value; "4096 x" counts as 4096.
        if (errno == 0 && end != freeText.c_str()) info.ullFreeBytes = v;
    }
    info.isUsable = exists(statePath(knobs + "unusable")) ? 0 : 1;
    return true;
}

// The number of the existing volume that path lies on; 0 with the platform error set when
// there is none (or path or the record is missing).
int volumeOfPath(const char *path, const void *record, int line) {
    const int n = path && record ? volumeNumber(path) : 0;
    if (n == 0) {
        // line comes from the caller, so the error points at the public call and not at this
        // helper.
        setErr(kErrInvalid, kSrc, line);
        return 0;
    }
    if (!volumeExists(n)) {
        setErr(TAVO_ERR_VOLUME_GONE, kSrc, line);
        return 0;
    }
    return n;
}

}  // namespace

extern "C" {

int VolumePathParseEx(const char *path, PVOLPATHINFO info) {
    const int n = volumeOfPath(path, info, __LINE__);
    if (n == 0) return -1;
    memset(info, 0, sizeof(*info));
    snprintf(info->szVolPath, sizeof(info->szVolPath), "%s", volumeDir(n).c_str());
    info->volNum = n;
    return 0;
}

int TAVOMountVolInfoGet(const char *path, PTAVOMOUNTVOLINFO info) {
    const int n = volumeOfPath(path, info, __LINE__);
    if (n == 0) return -1;
    // mountInfo clears the record before it measures, so a failure leaves zeros in it; errno has
    // to be read before another call can change it.
    if (!mountInfo(n, *info)) {
        setErr(errFromErrno(errno), kSrc, __LINE__);
        return -1;
    }
    return 0;
}

int VolumeAvailGet(unsigned long long minFree, PTAVOMOUNTVOLINFO info, unsigned int *status) {
    if (!info || !status) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    memset(info, 0, sizeof(*info));
    *status = 0;
    std::vector<int> vols = listVolumes();
    if (vols.empty()) return 0;
    *status |= VOL_AVAIL_HAS_VOLUME;
    bool haveUsable = false, haveAny = false;
    TAVOMOUNTVOLINFO best;
    memset(&best, 0, sizeof(best));
    for (int n : vols) {
        TAVOMOUNTVOLINFO cur;
        if (!mountInfo(n, cur)) continue;
        // The first volume with enough room wins, even when a later one has more.
        if (cur.isUsable && cur.ullFreeBytes >= minFree) {
            *info = cur;
            return 0;
        }
        // Remember the roomiest usable volume, else the first one at all.
        if (cur.isUsable && (!haveUsable || cur.ullFreeBytes > best.ullFreeBytes)) {
            best = cur;
            haveUsable = true;
        } else if (!haveAny && !haveUsable) {
            best = cur;
        }
        haveAny = true;
    }
    // With minFree 100 and usable volumes of 50 and 80 bytes free, info gets the second one and
    // the no-space bit is set. When the measured volumes are all unusable the bit stays clear, and
    // isUsable in the record tells the caller.
    if (haveUsable) *status |= VOL_AVAIL_NO_SPACE;
    *info = best;
    return 0;
}
}

Volume::Volume(int flags) : m_flags(flags) {}

bool Volume::VolumeListGet(Json::Value &out, bool details) {
    out = Json::Value(Json::objectValue);
    Json::Value list(Json::arrayValue);
    for (int n : listVolumes()) {
        TAVOMOUNTVOLINFO info;
        // A volume that cannot be measured is left out, so volume_count is the length of the list
        // and not the number of directories found.
        if (!mountInfo(n, info)) continue;
        Json::Value v(Json::objectValue);
        v["volume_path"] = info.szVolPath;
        v["vol_num"] = n;
        v["usable"] = info.isUsable != 0;
        if (details) {
            v["free_bytes"] = Json::UInt64(info.ullFreeBytes);
            v["total_bytes"] = Json::UInt64(info.ullTotalBytes);
        }
        list.append(v);
    }
    out["volume_count"] = list.size();
    out["volumes"] = list;
    (void)m_flags;
    return true;
}

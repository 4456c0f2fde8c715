#pragma once

// Data volumes: /volume1, /volume2, ... (a volume exists while its directory does).

#include <json/json.h>
#include <tavoplatform/error.h>

// Platform error of a path whose volume directory does not exist.
#define TAVO_ERR_VOLUME_GONE 0x0600

// Status bits of VolumeAvailGet.
#define VOL_AVAIL_HAS_VOLUME 0x02  // bit 1: at least one volume exists
#define VOL_AVAIL_NO_SPACE 0x10    // bit 4: volumes exist but none usable has the room asked for

extern "C" {

// The volume parts of a path (132 bytes; the volume path comes first).
typedef struct _tag_VOLPATHINFO {
    char szVolPath[128];  // "/volume1"
    int volNum;           // 1
} VOLPATHINFO, *PVOLPATHINFO;

// The mount record of a volume.
typedef struct _tag_TAVOMOUNTVOLINFO {
    char szVolPath[128];               // "/volume1"
    int volNum;                        // 1
    int isUsable;                      // non-zero when the volume can take data
    unsigned long long ullFreeBytes;   // free space in bytes
    unsigned long long ullTotalBytes;  // size in bytes
} TAVOMOUNTVOLINFO, *PTAVOMOUNTVOLINFO;

// Splits path into its volume parts; 0, or -1 (platform error 0x0600 when its volume is gone).
TAVOPLATFORM_API int VolumePathParseEx(const char *path, PVOLPATHINFO info);
// Fills the mount record of the volume holding path; 0, or -1 (0x0600 when its volume is gone).
TAVOPLATFORM_API int TAVOMountVolInfoGet(const char *path, PTAVOMOUNTVOLINFO info);
// Looks for a usable volume with at least minFree bytes free: answers 0 and sets *status
// (VOL_AVAIL_*); info receives the volume found (isUsable set) or the best candidate; -1 on
// failure.
TAVOPLATFORM_API int VolumeAvailGet(unsigned long long minFree, PTAVOMOUNTVOLINFO info,
                                    unsigned int *status);
}

// The list of volumes.
class TAVOPLATFORM_API Volume {
  public:
    // flags select which volumes to list (every value lists all data volumes here).
    explicit Volume(int flags = 1);
    // Fills out with {"volume_count": N, "volumes": [{"volume_path", "vol_num", "usable"
    // (and "free_bytes", "total_bytes" with details)}]}; false when the list cannot be read.
    bool VolumeListGet(Json::Value &out, bool details = false);

  private:
    int m_flags;
};

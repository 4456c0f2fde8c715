#pragma once

// Paths of the package registry ("/var/packages"), installation volumes,
// temporary and download directories, and directory creation.

#include <cstdint>
#include <string>

#include "tavopkg/export.h"

namespace TAVOPackageTool {

// Every path of the registry, the volumes' package areas, the temporary, cache and download
// places is made by one function below; nothing else spells them out. A name is a package name
// that passed PMSIsLegalPackageName, so it stays one component below its directory.

// a and b with exactly one '/' between them; an empty part adds nothing.
TAVOPKG_API std::string PMSJoinPath(const std::string &a, const std::string &b);
template <typename... Rest>
std::string PMSJoinPath(const std::string &a, const std::string &b, const Rest &...rest) {
    return PMSJoinPath(PMSJoinPath(a, b), rest...);
}

// "/var/packages"
TAVOPKG_API std::string PMSRegistryRoot();
// The package's registry directory and its entries.
TAVOPKG_API std::string PMSRegistryDir(const std::string &name);
TAVOPKG_API std::string PMSRegistryInfoPath(const std::string &name);
TAVOPKG_API std::string PMSRegistryScriptsDir(const std::string &name);
TAVOPKG_API std::string PMSRegistryScriptPath(const std::string &name, const std::string &script);
TAVOPKG_API std::string PMSRegistryConfDir(const std::string &name);
TAVOPKG_API std::string PMSRegistryWizardDir(const std::string &name);
TAVOPKG_API std::string PMSRegistryTargetLink(const std::string &name);
TAVOPKG_API std::string PMSRegistryEtcLink(const std::string &name);
TAVOPKG_API std::string PMSRegistryEnabledPath(const std::string &name);
// The record of a package whose postinst or postupgrade failed (its configuration is unfinished),
// in the library's own place beside the journals.
TAVOPKG_API std::string PMSRegistryConfigFailedPath(const std::string &name);
// The library's own directory in the registry: operation journals and what they moved aside.
TAVOPKG_API std::string PMSJournalDir();
// Where an operation moves a registry directory or a target directory while it may come back.
TAVOPKG_API std::string PMSRegistryAsidePath(const std::string &name);
// The listing's index of every package's listed fields: a file in the registry directory that no
// package name can take.
TAVOPKG_API std::string PMSRegistryListingIndexPath();
TAVOPKG_API std::string PMSTargetAsidePath(const std::string &target);

// A volume's package area ("/volumeN/@appstore") and the package's directory in it.
TAVOPKG_API std::string PMSVolumeAppStoreDir(const std::string &vol);
TAVOPKG_API std::string PMSVolumePackageDir(const std::string &vol, const std::string &name);
// A volume's shared temporary directory ("/volumeN/@tmp").
TAVOPKG_API std::string PMSVolumeTmpDir(const std::string &vol);
// The system's temporary directories: on /tmp (shared) and on the root file system (private).
TAVOPKG_API std::string PMSSystemTmpDir();
TAVOPKG_API std::string PMSRootTmpDir();
// The library's private place below a temporary directory, and its download places.
TAVOPKG_API std::string PMSPrivateTmpDir(const std::string &tmpDir);
TAVOPKG_API std::string PMSDownloadRootDir(const std::string &tmpDir);
TAVOPKG_API std::string PMSDownloadDir(const std::string &tmpDir, const std::string &name);
// Whether path lies below a download place of the library (and does not climb out of it).
TAVOPKG_API bool PMSIsDownloadPath(const std::string &path);
// Where caches go when no list directory can be had (ends in '/'): a directory of root's alone,
// made afresh when it is anyone else's or stood open to others; empty when it cannot be had.
TAVOPKG_API std::string PMSFallbackCacheDir();
// The link that leads to the list directory, and the list directory below a temporary one.
TAVOPKG_API std::string PMSListLink();
TAVOPKG_API std::string PMSListDir(const std::string &tmpDir);
// The image cache of a package of one category ("INST", a server's) below a cache directory;
// empty when cacheDir is.
TAVOPKG_API std::string PMSImageCacheDir(const std::string &cacheDir, const std::string &category,
                                         const std::string &name);

// The target of a symbolic link, or empty when it cannot be read.
TAVOPKG_API std::string PMSReadLink(const std::string &path);
// Whether the file exists, is owner-executable and not empty.
TAVOPKG_API bool PMSCheckIsExec(const std::string &path);
// Whether the registry directory holds the enabled marker; false for null.
TAVOPKG_API bool PMSCheckEnabledFile(const char *regDir);
// Whether the package's registry directory, its INFO and its target directory exist.
TAVOPKG_API bool PMSCheckPackage(const std::string &name);
// The package's target directory, or empty when the link does not lead to a directory.
TAVOPKG_API std::string PMSGetPackageTarget(const std::string &name);
// The installation volume of a package ("/volumeN" or "/usr/local/packages").
TAVOPKG_API bool PMSGetPackageVol(const std::string &name, std::string &out);
// out = "/usr/local/packages", created when missing.
TAVOPKG_API bool PMSGetSystemInstallPath(std::string &out);
// A volume temporary directory with room for size, preferring the volume of volPath.
TAVOPKG_API bool PMSGetTmpDir(uint64_t size, const char *volPath, std::string &out);
// A volume temporary directory with room for size.
TAVOPKG_API bool PMSGetTmpDir(uint64_t size, std::string &out);
// "/tmp/@tmp" or "/var/@tmp" when its file system has room for size.
TAVOPKG_API bool PMSGetSystemTmpDir(uint64_t size, std::string &out);
// The package-list directory (ends in '/'), reached through "/tmp/pkglist.tmp".
TAVOPKG_API bool PMSGetListTmpDir(std::string &out);
// A fresh download directory for name with room for size, on vol when it can.
TAVOPKG_API bool PMSCreateDownloadTmpDir(const char *vol, const char *name, uint64_t size,
                                         std::string &out);
// The default installation volume, when set and usable.
TAVOPKG_API bool PMSGetPackageDefVol(std::string &out);
// Stores the default installation volume (a non-volume path clears it).
TAVOPKG_API bool PMSSavePackageDefVolPath(const char *path);
// Reads the file (at most limit bytes when limit > 0) into out; size receives the count.
TAVOPKG_API bool PMReadFile(const char *path, int64_t limit, std::string &out, uint64_t *size);
// Whether the volume is usable and has at least size bytes free.
TAVOPKG_API bool PMSCheckVolStatus(const char *volPath, uint64_t size);
// mkdir -p; 0 on success, -1 with the platform error set. uid, gid, mode: (uint32_t)-1 for none.
TAVOPKG_API int PMSMkdirP(const char *path, char **stop, int replace, uint32_t uid, uint32_t gid,
                          uint32_t mode);

}  // namespace TAVOPackageTool

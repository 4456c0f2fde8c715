#pragma once

// Paths of the package registry ("/var/packages"), installation volumes,
// temporary and download directories, and directory creation.

#include <cstdint>
#include <string>

#include "tavopkg/export.h"

namespace TAVOPackageTool {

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

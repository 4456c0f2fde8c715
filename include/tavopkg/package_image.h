#pragma once

// Package icons as image files in a per-package cache, or as decoded bytes.

#include <string>

#include "tavopkg/export.h"
#include "tavopkg/package_info.h"

namespace TAVOPackageTool {

// out = the cache directory of the package version (created; other versions removed).
TAVOPKG_API bool PMSGetImageTmpPath(const char *category, const char *name, const char *version,
                                    std::string &out);
// out = the decoded icon of type (24..26) from the package directory path.
TAVOPKG_API bool PMSGetImageByPath(PKG_INFO_TYPE type, const char *path, std::string &out);
// out = the decoded icon of type of the installed package name.
TAVOPKG_API bool PMSGetInstallImageByName(PKG_INFO_TYPE type, const char *name, std::string &out);
// out = path of the cached icon file of an installed package (written from its INFO when needed).
TAVOPKG_API bool PMSGetInstallImage(PKG_INFO_TYPE type, const char *category, const char *name,
                                    const char *version, const char *file, char *out, int size);
// out (may be null) = path of the cached icon of a catalogue entry; source is base64 or a URL.
TAVOPKG_API bool PMSGetServerImage(const char *category, const char *name, const char *version,
                                   const char *file, const char *source, char *out, int size);

}  // namespace TAVOPackageTool

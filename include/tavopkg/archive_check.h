#pragma once

// Checksums of package payloads.

#include "tavopkg/export.h"

namespace TAVOPackageTool {

// True only when path exists and its MD5, as the system's OpenSSL tool prints it, equals md5
// exactly.
TAVOPKG_API bool PMSCompareCheckSum(const char *path, const char *md5);

}  // namespace TAVOPackageTool

#pragma once

// The one logging helper. Each source file names its source once:
//   static const char kLogSource[] = "pkgtool";
// and logs with the message texts as they stand, "%s:%d " prefix included:
//   PKG_LOG("%s:%d Failed to mkdir %s, %m", path);

#include <tavoplatform/error.h>

namespace TAVOPackageTool {
namespace Util {

// syslog at priority 3 (error); the first two arguments fill the "%s:%d " prefix.
void logLine(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Util
}  // namespace TAVOPackageTool

#define PKG_LOG(fmt, ...) ::TAVOPackageTool::Util::logLine(fmt, kLogSource, __LINE__, ##__VA_ARGS__)

// The platform last error as the three arguments of "[0x%04X %s:%d]".
#define PKG_ERR_ARGS TLIBCErrGet(), TLIBCErrorGetFile(), TLIBCErrorGetLine()

// Sets the platform last error with this source file's name and line.
#define PKG_SET_ERR(code) TLIBCErrSetEx((code), kLogSource, __LINE__)

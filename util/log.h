#pragma once

// The one logging helper. Each source file names its source once:
//   static const char kLogSource[] = "pkgtool";
// and logs with the message texts as they stand, "%s:%d " prefix included:
//   PKG_LOG("%s:%d Failed to mkdir %s, %m", path);

#include <tavoplatform/error.h>

#include <utility>

namespace TAVOPackageTool {
namespace Util {

// syslog at priority 3 (error); the first two arguments fill the "%s:%d " prefix.
void logLine(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Util

// Ends a failed step of an operation in one statement: the operation's record (a manager, or
// anything with setResult) takes the result code, with its data when given, and the step
// answers false. PKG_FAIL adds the step's log line.
//   if (!ExLock(kLockWait)) return Fail(*this, PKG_ERR_LOCK);  // found through the record's type
template <typename Record, typename Code, typename... Data>
bool Fail(Record &record, Code code, Data &&...data) {
    record.setResult(code, std::forward<Data>(data)...);
    return false;
}

}  // namespace TAVOPackageTool

#define PKG_LOG(fmt, ...) ::TAVOPackageTool::Util::logLine(fmt, kLogSource, __LINE__, ##__VA_ARGS__)

// Fail with the log line first, so that its %m is the failure's errno:
//   return PKG_FAIL(mgr, PKG_ERR_FAILED, "%s:%d Failed to mkdir %s, %m", path);
#define PKG_FAIL(record, code, fmt, ...) \
    (PKG_LOG(fmt, ##__VA_ARGS__), ::TAVOPackageTool::Fail((record), (code)))

// The platform last error as the three arguments of "[0x%04X %s:%d]".
#define PKG_ERR_ARGS TLIBCErrGet(), TLIBCErrorGetFile(), TLIBCErrorGetLine()

// Sets the platform last error with this source file's name and line.
#define PKG_SET_ERR(code) TLIBCErrSetEx((code), kLogSource, __LINE__)

/*
 * Sends a printf-style message to syslog at error priority by way of vsyslog.
 */
#include "util/log.h"

#include <syslog.h>

#include <cstdarg>

namespace TAVOPackageTool {
namespace Util {

void logLine(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsyslog(LOG_ERR, fmt, ap);
    va_end(ap);
}

}  // namespace Util
}  // namespace TAVOPackageTool

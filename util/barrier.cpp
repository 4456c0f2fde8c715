/*
 * Turns the exception a catch handler is holding into text, a log line and the platform's last
 * error. LogEscaped gets its text from EscapedText, so both must run while that exception is still
 * being handled. Both are noexcept, since they run where nothing may escape.
 */
#include "util/barrier.h"

#include <tavoplatform/error.h>

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "util/log.h"

namespace TAVOPackageTool {
namespace Util {

namespace {

// The platform's code for a failure it cannot name better.
const int kErrUnknown = 0x0100;

}  // namespace

const char *EscapedText(char *buf, size_t size) noexcept {
    if (!buf || size == 0) return "";
    const char *what = "an unknown exception";
    try {
        const std::exception_ptr p = std::current_exception();
        if (p) std::rethrow_exception(p);
    } catch (const std::bad_alloc &) {
        // Must stand before std::exception, its base class, which would otherwise catch it first.
        what = "out of memory";
    } catch (const std::exception &e) {
        what = e.what();
    } catch (...) {
    }
    snprintf(buf, size, "%s", what ? what : "");
    return buf;
}

void LogEscaped(const char *source, int line, const char *func, std::string *detail) noexcept {
    char what[256];
    EscapedText(what, sizeof what);
    logLine("%s:%d %s stopped by an internal error: %s", source, line, func, what);
    TLIBCErrSetEx(kErrUnknown, source, line);
    if (!detail) return;
    try {
        *detail = std::string("an internal error stopped ") + func + ": " + what +
                  " (the system log has the line)";
    } catch (...) {
        // No memory for the sentence: detail is left empty, but the log line and the error code
        // are already set.
        detail->clear();
    }
}

}  // namespace Util
}  // namespace TAVOPackageTool

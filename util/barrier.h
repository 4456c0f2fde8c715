#pragma once

// The library's edge: no exception leaves an exported function or a function that
// others call back (curl, nftw, threads). Each one's body is a function-try-block whose
// handler logs what escaped and answers the failure:
//   bool PMSFoo(const char *name) try {
//       ...
//   } catch (...) {
//       return PKG_ESCAPED(false);
//   }
// A manager's member (or anything with setResult and insertMapParam) also takes result 263
// with the detail as its "reason":   return PKG_ESCAPED_FOR(*this, false);
// A function without an answer:      PKG_ESCAPED_VOID();  (a record's: PKG_ESCAPED_FOR_VOID(*this))

#include <cstddef>
#include <string>
#include <utility>

#include "tavopkg/errcode.h"

namespace TAVOPackageTool {
namespace Util {

// Inside a handler: what the exception in flight says, into buf ("std::bad_alloc", "out of
// memory", or "an unknown exception"). Allocates nothing.
const char *EscapedText(char *buf, size_t size) noexcept;

// Inside a handler: logs the exception in flight as escaping func, sets the platform's last
// error, and leaves the sentence for people in detail (when given).
void LogEscaped(const char *source, int line, const char *func, std::string *detail) noexcept;

inline void Escaped(const char *source, int line, const char *func) noexcept {
    LogEscaped(source, line, func, nullptr);
}

template <typename T>
T Escaped(const char *source, int line, const char *func, T answer) noexcept {
    LogEscaped(source, line, func, nullptr);
    return answer;
}

template <typename Record, typename T>
T EscapedFor(Record &record, const char *source, int line, const char *func, T answer) noexcept {
    std::string detail;
    LogEscaped(source, line, func, &detail);
    try {
        record.setResult(PKG_ERR_FAILED);
        record.insertMapParam("reason", std::move(detail));
    } catch (...) {
        // Out of memory for the detail: the code alone still says it failed.
        record.setResult(PKG_ERR_FAILED);
    }
    return answer;
}

template <typename Record>
void EscapedFor(Record &record, const char *source, int line, const char *func) noexcept {
    EscapedFor(record, source, line, func, 0);
}

}  // namespace Util
}  // namespace TAVOPackageTool

#define PKG_ESCAPED(answer) \
    ::TAVOPackageTool::Util::Escaped(kLogSource, __LINE__, __func__, (answer))
#define PKG_ESCAPED_VOID() ::TAVOPackageTool::Util::Escaped(kLogSource, __LINE__, __func__)
#define PKG_ESCAPED_FOR_VOID(record) \
    ::TAVOPackageTool::Util::EscapedFor((record), kLogSource, __LINE__, __func__)
#define PKG_ESCAPED_FOR(record, answer) \
    ::TAVOPackageTool::Util::EscapedFor((record), kLogSource, __LINE__, __func__, (answer))

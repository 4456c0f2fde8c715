/*
 * Reads and writes JSON documents and takes typed values out of them without letting an exception
 * reach the caller. Text from a string or a file goes through one parser with a depth limit. The
 * readers that take a key look the member up with jsonMember and pass it to the reader for a
 * single value, which checks the type before converting. A missing member and one of the wrong
 * type therefore give the same false.
 */
#include "tavopkg/json_util.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tavoplatform/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "util/barrier.h"
#include "util/raii.h"

// PKG_ESCAPED expands to this name, so it has to be declared before the first handler that uses
// the macro.
static const char kLogSource[] = "util";

namespace TAVOPackageTool {

namespace {

// Deep enough for every real document, shallow enough that hostile nesting
// cannot exhaust the stack.
const int kMaxDepth = 1000;

bool parse(Json::Value &value, const char *begin, const char *end) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = kMaxDepth;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // Parsed into a local and swapped in only on success, so a broken document leaves the caller's
    // value as it was.
    Json::Value parsed;
    std::string errs;
    // The reader throws when nesting passes stackLimit. That is bad input like a syntax error, so
    // it becomes a plain false here and is not logged as an internal error.
    try {
        if (!reader->parse(begin, end, &parsed, &errs)) return false;
    } catch (...) {
        return false;
    }
    value.swap(parsed);
    return true;
}

}  // namespace

bool fromString(Json::Value &value, const std::string &text) try {
    return parse(value, text.data(), text.data() + text.size());
} catch (...) {
    return PKG_ESCAPED(false);
}

bool fromFile(Json::Value &value, const std::string &path) try {
    // Non-blocking and regular files only: a fifo planted at the path must not hang the reader.
    Util::Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // The type is asked of the open descriptor, not of the path, so the file checked is the file
    // read.
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::string text;
    // Read at its size: grown by doubling, a big catalogue would be held twice for a moment.
    if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) < text.max_size())
        text.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    // The size above only reserves memory. Reading goes on to end of file, so a file that grew or
    // shrank since fstat is still taken to its end.
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return fromString(value, text);
} catch (...) {
    return PKG_ESCAPED(false);
}

std::string toString(const Json::Value &value) try {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
} catch (...) {
    return PKG_ESCAPED(std::string());
}

bool toFile(const Json::Value &value, const std::string &path, unsigned mode) try {
    const std::string text = toString(value);
    return TLIBCFileWriteAtomic(path.c_str(), text.data(), text.size(), mode) == 0;
} catch (...) {
    return PKG_ESCAPED(false);
}

// The result points into v, so it is good only while v lives and is not changed. Null means no
// such member, a null key or a v that is not an object.
const Json::Value *jsonMember(const Json::Value &v, const char *key) try {
    if (!key || !v.isObject()) return nullptr;
    return v.find(key, key + strlen(key));
} catch (...) {
    return PKG_ESCAPED(static_cast<const Json::Value *>(nullptr));
}

bool jsonText(const Json::Value &v, std::string &out) try {
    const char *begin = nullptr;
    const char *end = nullptr;
    if (!v.isString() || !v.getString(&begin, &end)) return false;
    if (begin != end && memchr(begin, '\0', static_cast<size_t>(end - begin))) return false;
    out.assign(begin, end);
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool jsonText(const Json::Value &object, const char *key, std::string &out) try {
    const Json::Value *m = jsonMember(object, key);
    return m && jsonText(*m, out);
} catch (...) {
    return PKG_ESCAPED(false);
}

bool jsonBool(const Json::Value &v, bool &out) try {
    if (!v.isBool()) return false;
    out = v.asBool();
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool jsonBool(const Json::Value &object, const char *key, bool &out) try {
    const Json::Value *m = jsonMember(object, key);
    return m && jsonBool(*m, out);
} catch (...) {
    return PKG_ESCAPED(false);
}

bool jsonUInt64(const Json::Value &v, uint64_t &out) try {
    // isUInt64 refuses a sign, a fraction and what lies beyond 2^64 - 1, also for a double,
    // so asUInt64 cannot throw after it.
    if (!v.isNumeric() || !v.isUInt64()) return false;
    out = v.asUInt64();
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool jsonUInt64(const Json::Value &object, const char *key, uint64_t &out) try {
    const Json::Value *m = jsonMember(object, key);
    return m && jsonUInt64(*m, out);
} catch (...) {
    return PKG_ESCAPED(false);
}

bool jsonDecimal(const Json::Value &v, uint64_t &out) try {
    // A JSON number is tried first; only then is the value read as a string of digits, so 42 and
    // "42" both give 42.
    if (jsonUInt64(v, out)) return true;
    std::string text;
    // 20 is the length of 18446744073709551615, the largest value. Leading zeros count towards it.
    if (!jsonText(v, text) || text.empty() || text.size() > 20) return false;
    uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so n cannot wrap. With n at 1844674407370955161, a last digit
        // 5 passes (the limit is that same number), while 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (n > (UINT64_MAX - digit) / 10) return false;
        n = n * 10 + digit;
    }
    out = n;
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool jsonInt64(const Json::Value &v, int64_t min, int64_t max, int64_t &out) try {
    if (!v.isNumeric() || !v.isInt64()) return false;
    const int64_t n = v.asInt64();
    // Both bounds are inclusive, and out is written only after the range check.
    if (n < min || n > max) return false;
    out = n;
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

std::string jsonTextOf(const Json::Value &object, const char *key) try {
    std::string text;
    // Missing, not a string and empty all look the same to the caller; jsonText tells them apart.
    return jsonText(object, key, text) ? text : std::string();
} catch (...) {
    return PKG_ESCAPED(std::string());
}

bool jsonFlagOf(const Json::Value &object, const char *key) try {
    bool flag = false;
    // Only a JSON true counts: the number 1 and the string "true" give false, as a missing member
    // does.
    return jsonBool(object, key, flag) && flag;
} catch (...) {
    return PKG_ESCAPED(false);
}

}  // namespace TAVOPackageTool

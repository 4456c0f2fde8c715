/*
 * Reads JSON from strings and files and writes it back in compact form. Both readers end in parse,
 * which reports bad input as false and leaves the caller's value as it was; both writers share the
 * formatting in toString.
 */
#include "tavopkg/json_util.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tavoplatform/file.h>
#include <unistd.h>

#include <memory>

#include "util/raii.h"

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
    Json::Value parsed;
    std::string errs;
    try {
        // JsonCpp throws when the nesting passes stackLimit, while plain syntax errors come back
        // as false; the catch turns both into the same answer. Parsing goes into a local value
        // that is swapped in only on success.
        if (!reader->parse(begin, end, &parsed, &errs)) return false;
    } catch (...) {
        return false;
    }
    value.swap(parsed);
    return true;
}

}  // namespace

bool fromString(Json::Value &value, const std::string &text) {
    return parse(value, text.data(), text.data() + text.size());
}

bool fromFile(Json::Value &value, const std::string &path) {
    // Non-blocking and regular files only: a fifo planted at the path must not hang the reader.
    Util::Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // The type is checked on the open descriptor, not on the path, so the file examined is the
    // file read.
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return fromString(value, text);
}

std::string toString(const Json::Value &value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

bool toFile(const Json::Value &value, const std::string &path, unsigned mode) {
    const std::string text = toString(value);
    // The platform call reports success as 0, which becomes true here.
    return TLIBCFileWriteAtomic(path.c_str(), text.data(), text.size(), mode) == 0;
}

}  // namespace TAVOPackageTool

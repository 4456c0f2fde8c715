// The tool's JSON text (see json_text.h).

#include "tools/tavopkg/json_text.h"

#include <json/json.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tavocli {

namespace {

// The length of the valid UTF-8 sequence at p (at most n bytes), 0 when it is not one.
size_t Utf8Length(const unsigned char *p, size_t n) {
    const unsigned char c = p[0];
    size_t len;
    unsigned min;
    unsigned cp;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, min = 0x80, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, min = 0x800, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    if (len > n) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return len;
}

// The two-character escape of c, as JSON spells the common ones; null for the others.
const char *ShortEscape(unsigned char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\b':
            return "\\b";
        case '\f':
            return "\\f";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return nullptr;
    }
}

}  // namespace

void AppendJsonString(std::string &out, std::string_view s) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            // A run of plain characters goes in at once.
            size_t j = i + 1;
            while (j < n && p[j] >= 0x20 && p[j] < 0x80 && p[j] != '"' && p[j] != '\\') ++j;
            out.append(s.data() + i, j - i);
            i = j;
            continue;
        }
        if (const char *escape = ShortEscape(c)) {
            out += escape;
            ++i;
            continue;
        }
        const size_t len = c < 0x20 ? 0 : Utf8Length(p + i, n - i);
        if (len > 0) {
            out.append(s.data() + i, len);
            i += len;
            continue;
        }
        // A control character, or a byte that is not part of valid UTF-8.
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        ++i;
    }
    out += '"';
}

void WriteStdout(std::string_view text) {
    if (fflush(stdout) != 0) return;
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void JsonText::newline(size_t depth) {
    out_ += '\n';
    out_.append(2 * depth, ' ');
}

// The place before a value: after the previous element of an array, on a line of its own.
void JsonText::startValue() {
    if (frames_.empty() || !frames_.back().array) return;
    Frame &f = frames_.back();
    open(f);
    if (f.count++ > 0) out_ += ',';
    if (!indented_) newline(frames_.size());
    indented_ = true;
}

void JsonText::endValue() {
    if (!frames_.empty() && frames_.back().array) indented_ = false;
}

// An object or array is opened at its first member: an empty one is written "{}" or "[]".
void JsonText::open(Frame &f) {
    if (f.opened) return;
    f.opened = true;
    // The bracket goes where the container began, before its members are indented.
    if (!indented_) newline(frames_.size() - 1);
    out_ += f.array ? '[' : '{';
    indented_ = false;
}

void JsonText::scalar(std::string_view text) {
    startValue();
    out_.append(text.data(), text.size());
    endValue();
}

void JsonText::beginObject() {
    startValue();
    frames_.push_back(Frame{false});
}

void JsonText::beginArray() {
    startValue();
    frames_.push_back(Frame{true});
}

void JsonText::key(std::string_view name) {
    Frame &f = frames_.back();
    open(f);
    if (f.count++ > 0) out_ += ',';
    if (!indented_) newline(frames_.size());
    AppendJsonString(out_, name);
    indented_ = false;
    out_ += " : ";
}

void JsonText::endObject() {
    const Frame f = frames_.back();
    frames_.pop_back();
    if (!f.opened) {
        out_ += "{}";
    } else {
        if (!indented_) newline(frames_.size());
        out_ += '}';
        indented_ = false;
    }
    endValue();
}

void JsonText::endArray() {
    const Frame f = frames_.back();
    frames_.pop_back();
    if (!f.opened) {
        out_ += "[]";
    } else {
        if (!indented_) newline(frames_.size());
        out_ += ']';
        indented_ = false;
    }
    endValue();
}

void JsonText::string(std::string_view s) {
    startValue();
    AppendJsonString(out_, s);
    endValue();
}

void JsonText::boolean(bool b) { scalar(b ? "true" : "false"); }
void JsonText::integer(int64_t n) { scalar(std::to_string(n)); }
void JsonText::null() { scalar("null"); }

void JsonText::value(const Json::Value &v) {
    switch (v.type()) {
        case Json::nullValue:
            null();
            break;
        case Json::intValue:
            scalar(Json::valueToString(v.asLargestInt()));
            break;
        case Json::uintValue:
            scalar(Json::valueToString(v.asLargestUInt()));
            break;
        case Json::realValue:
            scalar(Json::valueToString(v.asDouble()));
            break;
        case Json::booleanValue:
            boolean(v.asBool());
            break;
        case Json::stringValue: {
            const char *begin = nullptr, *end = nullptr;
            if (v.getString(&begin, &end))
                string(std::string_view(begin, static_cast<size_t>(end - begin)));
            else
                string("");
            break;
        }
        case Json::arrayValue:
            beginArray();
            for (const Json::Value &e : v) value(e);
            endArray();
            break;
        case Json::objectValue:
            beginObject();
            for (auto it = v.begin(); it != v.end(); ++it) {
                const char *end = nullptr;
                const char *name = it.memberName(&end);
                key(std::string_view(name, static_cast<size_t>(end - name)));
                value(*it);
            }
            endObject();
            break;
    }
}

}  // namespace tavocli

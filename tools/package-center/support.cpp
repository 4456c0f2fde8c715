// Small helpers the parts of the center share: JSON texts, random tokens, private folders and
// the center's clock.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>

#include "tools/package-center/center.h"
#include "tools/package-center/center_internal.h"

namespace tavocenter {

std::atomic<bool> g_stop{false};

std::string JsonText(const Json::Value &v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

bool ParseJson(const std::string &text, Json::Value &out) {
    Json::CharReaderBuilder b;
    Json::CharReaderBuilder::strictMode(&b.settings_);
    b["stackLimit"] = 64;  // the center's requests are flat
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errs;
    try {
        return r->parse(text.data(), text.data() + text.size(), &out, &errs);
    } catch (const std::exception &) {  // nested beyond the limit
        return false;
    }
}

bool TextMember(const Json::Value &obj, const char *key, std::string &out, const std::string &def) {
    if (!obj.isObject() || !obj.isMember(key)) {
        out = def;
        return true;
    }
    const Json::Value &v = obj[key];
    if (!v.isString()) return false;
    out = v.asString();
    return true;
}

std::string HtmlEscape(const std::string &s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string RandomToken() {
    unsigned char buf[32];
    size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return "";
        }
        got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : buf) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

bool SameSecret(const std::string &a, const std::string &b) {
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string LangOf(const std::string &lang) {
    if (lang.size() != 3) return "enu";
    for (char c : lang)
        if (c < 'a' || c > 'z') return "enu";
    return lang;
}

bool MakePrivateDir(const char *prefix, std::string &dir) {
    std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
    if (!mkdtemp(&tmpl[0])) return false;  // 0700: nobody else reads or swaps what it holds
    dir = tmpl;
    return true;
}

void RemovePrivateDir(const std::string &dir) {
    if (dir.empty()) return;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlinkat(dirfd(d), e->d_name, 0);
        closedir(d);
    }
    rmdir(dir.c_str());
}

int64_t WallTime() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string StatusText(int st) {
    if (st == 0) return "running";
    if (st >= 1 && st <= 4) return "stopped";
    if (st == 150) return "broken";
    if (st == 255) return "not installed";
    return "unknown";
}

namespace {

// A clock file is root's regular file that no one else may write.
bool ClockFileOk(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

}  // namespace

bool Clock::Usable(const std::string &file, std::string &why) {
    struct stat st;
    if (lstat(file.c_str(), &st) != 0) {
        why = file + ": " + strerror(errno);
        return false;
    }
    if (!ClockFileOk(st)) {
        why = file + " is not a regular file of root's that only root may write";
        return false;
    }
    return true;
}

int64_t Clock::now() const {
    if (file_.empty())
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::lock_guard<std::mutex> g(mutex_);
    const int fd = open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return last_;
    struct stat st;
    char buf[32] = {0};
    const bool ok = fstat(fd, &st) == 0 && ClockFileOk(st) && read(fd, buf, sizeof buf - 1) > 0;
    close(fd);
    char *end = nullptr;
    const long long v = ok ? strtoll(buf, &end, 10) : 0;
    // What cannot be read leaves the clock where it was.
    if (ok && end != buf) last_ = v;
    return last_;
}

bool ClockFileUsable(const std::string &file, std::string &why) { return Clock::Usable(file, why); }

}  // namespace tavocenter

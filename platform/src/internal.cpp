/*
 * Wraps POSIX file calls for the other platform sources and maps errno to platform error codes.
 * Failure shows in the result alone: nothing here sets the platform last error, so a caller that
 * wants it set passes errno through errFromErrno. readFile does the reading for readLines and
 * firstLine, while appendRecord joins statePath, mkdirs and writeAll into one step.
 */
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavoplat {

const char kStateDir[] = "/var/tavo/platform";

// Values not listed, such as EIO or EISDIR, become kErrSystem, so that code says little about the
// cause.
int errFromErrno(int e) {
    switch (e) {
        case EPERM:
        case EACCES:
            return kErrPermission;
        case ENOENT:
            return kErrNotFound;
        case ENOTDIR:
            return kErrNotDir;
        case EROFS:
            return kErrReadOnly;
        case ERANGE:
            return kErrRange;
        case ENOMEM:
            return kErrNoMemory;
        case ENOSPC:
            return kErrNoSpace;
        case EINVAL:
            return kErrInvalid;
        default:
            return kErrSystem;
    }
}

std::string statePath(const std::string &rel) { return std::string(kStateDir) + "/" + rel; }

// Any stat failure counts as absent, including a dangling link or a parent directory that may not
// be searched.
bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool readFile(const std::string &path, std::string &out) {
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Read straight into the string, sized from the file (one byte more, to
    // see the end in the next read): key files are read once per package in
    // every listing.
    struct stat st;
    // Kept for files whose size is reported as 0 though they have content, as under /proc.
    size_t cap = 8192;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        cap = static_cast<size_t>(st.st_size) + 1;
    out.resize(cap);
    size_t len = 0;
    for (;;) {
        // Must come before the read: with no room left, read would be asked for 0 bytes and its 0
        // would pass for the end of the file.
        if (len == out.size()) out.resize(out.size() * 2);  // longer than stat said
        ssize_t n = read(fd, &out[len], out.size() - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may change errno, which the caller needs from the failed read.
            int e = errno;
            close(fd);
            out.clear();
            errno = e;
            return false;
        }
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    out.resize(len);
    close(fd);
    return true;
}

bool readLines(const std::string &path, std::vector<std::string> &out) {
    out.clear();
    std::string data;
    if (!readFile(path, data)) return false;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        if (nl == std::string::npos) nl = data.size();
        // "a\n\nb" gives "a" and "b": at the second newline nl equals pos, so nothing is pushed. A
        // '\r' before the newline stays in the line, unlike in firstLine.
        if (nl > pos) out.push_back(data.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return true;
}

std::string firstLine(const std::string &path) {
    std::string data;
    if (!readFile(path, data)) return "";
    size_t nl = data.find('\n');
    if (nl != std::string::npos) data.resize(nl);
    if (!data.empty() && data.back() == '\r') data.pop_back();
    return data;
}

bool mkdirs(const std::string &path, unsigned mode) {
    if (path.empty()) {
        errno = EINVAL;
        return false;
    }
    std::string cur;
    size_t pos = 0;
    // Makes one prefix per slash: "/a/b" gives "" (skipped), "/a", then "/a/b", after which pos is
    // 5 and the loop ends.
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        cur = path.substr(0, slash);
        pos = slash + 1;
        if (cur.empty()) continue;
        if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    // EEXIST was accepted above even for a plain file, so the final path is checked to be a
    // directory; a link to one passes.
    if (stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

bool writeAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take fewer bytes than asked, so the loop goes on from the first byte not yet
        // written.
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool appendRecord(const std::string &rel, const std::string &lineIn) {
    std::string path = statePath(rel);
    size_t slash = path.rfind('/');
    // kStateDir contains slashes, so rfind always finds one; a rel with subdirectories gets them
    // created as well.
    if (!mkdirs(path.substr(0, slash), 0755)) return false;
    std::string line = lineIn;
    for (char &c : line)
        if (c == '\n' || c == '\r') c = ' ';
    line += '\n';
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // One write keeps records of different processes whole.
    bool ok = writeAll(fd, line.data(), line.size());
    close(fd);
    return ok;
}

bool isSafeName(const char *name) {
    if (!name || !*name) return false;
    // Only these exact names are refused; "..a" or ".x" passes.
    if (!strcmp(name, ".") || !strcmp(name, "..")) return false;
    return strchr(name, '/') == nullptr;
}

}  // namespace tavoplat

#include "util/fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <tavoplatform/proc.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "util/raii.h"

namespace TAVOPackageTool {
namespace Util {

namespace {

// Any failure of the call gives false, not only a missing path, and mode is then left unset;
// callers must test the result before they look at mode.
bool statMode(const std::string &path, bool follow, mode_t &mode) {
    struct stat st;
    if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return false;
    mode = st.st_mode;
    return true;
}

bool readWord(const char *device, uint32_t &out) {
    Fd fd(open(device, O_RDONLY | O_CLOEXEC));
    return fd && read(fd.get(), &out, sizeof out) == static_cast<ssize_t>(sizeof out);
}

}  // namespace

bool Exists(const std::string &path) {
    mode_t mode;
    return statMode(path, false, mode);
}

bool IsDir(const std::string &path) {
    mode_t mode;
    return statMode(path, true, mode) && S_ISDIR(mode);
}

bool IsDirNoFollow(const std::string &path) {
    mode_t mode;
    return statMode(path, false, mode) && S_ISDIR(mode);
}

bool IsRegular(const std::string &path) {
    mode_t mode;
    return statMode(path, true, mode) && S_ISREG(mode);
}

bool IsRegularNoFollow(const std::string &path) {
    mode_t mode;
    return statMode(path, false, mode) && S_ISREG(mode);
}

bool IsOursAlone(const struct stat &st) {
    // The link count matters because a second hard link would be another name for the same file,
    // outside the path being judged. Mode 0644 passes the last test, 0664 does not.
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool OutOfOthersReach(int fd, const std::string &path) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !IsOursAlone(st) || path.empty() || path[0] != '/') return false;
    // Top down: a directory of ours that nobody else may write (or only as sticky, where they
    // cannot rename what is ours) keeps each name below it in place.
    std::string prefix = "/";
    // prefix is the directory to check next and pos the start of the name after it. For /a//b/f
    // the loop checks /, /a, /a again for the doubled slash, and /a/b, then stops with pos at f.
    size_t pos = 1;
    for (;;) {
        struct stat dir;
        if (lstat(prefix.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || dir.st_uid != geteuid() ||
            ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (dir.st_mode & S_ISVTX) == 0)) {
            return false;
        }
        const size_t slash = path.find('/', pos);
        if (slash == std::string::npos) break;
        if (slash > pos) {
            if (prefix.size() > 1) prefix += '/';
            prefix.append(path, pos, slash - pos);
        }
        pos = slash + 1;
    }
    // The name itself: no link, and the file that was opened.
    struct stat named;
    // A path ending in a slash leaves pos at its end and is refused. Device and inode together
    // identify a file, so equal pairs tie the name to the open descriptor.
    return pos < path.size() && lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
           named.st_dev == st.st_dev && named.st_ino == st.st_ino;
}

bool CopyToNewFile(int fd, const std::string &to, uint64_t &copied) {
    copied = 0;
    Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return false;
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        // A short write is taken up where it stopped; the next one says why it stopped.
        for (ssize_t done = 0; done < n;) {
            // If 40000 of 65536 bytes were taken, the next call offers the remaining 25536.
            const ssize_t w = write(out.get(), buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return false;
            if (w == 0) {
                // A write that returns 0 sets no errno, so the reason is supplied here for the
                // caller.
                errno = ENOSPC;
                return false;
            }
            done += w;
        }
        copied += static_cast<uint64_t>(n);
    }
    // Closed by hand because a write error may surface only at close, and the owner's destructor
    // would drop it. release() keeps that destructor from closing the descriptor again.
    return close(out.release()) == 0;
}

namespace {

// Deeper than any package needs; each level holds a descriptor while it is emptied.
const int kMaxRemoveDepth = 512;

// Empties the directory open at dir; false (errno set) at the first entry that stays.
bool emptyDir(int dir, int depth) {
    if (depth > kMaxRemoveDepth) {
        errno = ELOOP;
        return false;
    }
    std::vector<std::string> names;
    {
        const int copy = dup(dir);
        Dir d(copy >= 0 ? fdopendir(copy) : nullptr);
        if (!d) {
            if (copy >= 0) close(copy);
            return false;
        }
        while (const struct dirent *e = readdir(d.get())) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
    }
    for (const std::string &name : names) {
        if (unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR && errno != EPERM) return false;
        // A directory: opened without following a link, emptied, then removed.
        Fd sub(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
            // It became something else meanwhile: removed as that.
            if ((errno == ENOTDIR || errno == ELOOP) && unlinkat(dir, name.c_str(), 0) == 0)
                continue;
            return false;
        }
        if (!emptyDir(sub.get(), depth + 1)) return false;
        sub.reset();
        if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return false;
    }
    return true;
}

}  // namespace

// A destructor removes its tree too: what runs out of memory here fails, it never throws.
bool RemoveTree(const std::string &path) try {
    if (path.empty()) {
        errno = EINVAL;
        return false;
    }
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR && errno != EPERM) return false;
    Fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // It became something else meanwhile: removed as that.
    if (!dir) return (errno == ENOTDIR || errno == ELOOP) && unlink(path.c_str()) == 0;
    if (!emptyDir(dir.get(), 0)) return false;
    dir.reset();
    return rmdir(path.c_str()) == 0 || errno == ENOENT;
} catch (...) {
    errno = ENOMEM;
    return false;
}

TempDir::TempDir(const std::string &prefix) {
    std::vector<char> buf(prefix.begin(), prefix.end());
    const char kRandom[] = "XXXXXX";
    // sizeof counts the terminating zero too, which mkdtemp needs and the prefix range does not
    // bring. mkdtemp then replaces the six X in this buffer.
    buf.insert(buf.end(), kRandom, kRandom + sizeof kRandom);
    if (mkdtemp(buf.data())) path_ = buf.data();
}

TempDir &TempDir::operator=(TempDir &&other) noexcept {
    // Without this test a self-move would delete the very directory it should keep.
    if (this != &other) {
        remove();
        path_ = other.release();
    }
    return *this;
}

std::string TempDir::release() {
    std::string path;
    path.swap(path_);
    return path;
}

void TempDir::remove() noexcept {
    // Not followed should the path have become a link: the link alone goes. rm is the last
    // resort for what this process could not remove.
    if (!path_.empty() && !RemoveTree(path_) && Exists(path_))
        TLIBCExec("/bin/rm", "-rf", path_.c_str(), static_cast<char *>(nullptr));
    path_.clear();
}

uint32_t RandomWord() {
    uint32_t value = 0;
    // getrandom needs no device node: a chroot without /dev still has it.
    if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
    if (readWord("/dev/urandom", value) || readWord("/dev/random", value)) return value;
    // No kernel source at all: the clocks' nanoseconds, an address and a count mixed in, so that
    // the word does not follow from the time and the pid, which anyone can know.
    static std::atomic<uint64_t> count{0};
    struct timespec real, mono;
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    uint64_t x = static_cast<uint64_t>(real.tv_nsec) ^ (static_cast<uint64_t>(mono.tv_nsec) << 30) ^
                 (static_cast<uint64_t>(real.tv_sec) << 16) ^
                 (static_cast<uint64_t>(getpid()) << 40) ^
                 static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&real)) ^
                 (++count * 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>(x ^ (x >> 31));
}

bool OutOfRoom(const std::string &pathIn) {
    struct statvfs st;
    // A place that could not be made is judged by the file system it was to be made on.
    std::string path = pathIn;
    while (!path.empty() && statvfs(path.c_str(), &st) != 0) {
        const size_t slash = path.find_last_of('/');
        path = slash == std::string::npos || slash == 0 ? std::string(slash == 0 ? "/" : "")
                                                        : path.substr(0, slash);
        if (path == "/" && statvfs(path.c_str(), &st) != 0) return false;
    }
    if (path.empty()) return false;
    const unsigned long long bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    return bytes < (1ull << 20) || (st.f_files != 0 && st.f_favail < 64);
}

}  // namespace Util
}  // namespace TAVOPackageTool

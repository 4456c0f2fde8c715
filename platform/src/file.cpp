#include "tavoplatform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>

#include "internal.h"

using namespace tavoplat;

static const char kSrc[] = "file";

namespace {

// The package lock of this process: the descriptor that holds the flock, or -1.
std::mutex g_lockMutex;
int g_lockFd = -1;

void atforkPrepare() { g_lockMutex.lock(); }
void atforkParent() { g_lockMutex.unlock(); }
// A forked child must not hold the lock: it is its parent's. Closing the child's copy of the
// descriptor leaves the parent's flock in place (it goes with the open file, which the parent
// keeps).
void atforkChild() {
    if (g_lockFd >= 0) {
        close(g_lockFd);
        g_lockFd = -1;
    }
    g_lockMutex.unlock();
}

struct AtforkInstaller {
    AtforkInstaller() { pthread_atfork(atforkPrepare, atforkParent, atforkChild); }
} g_atfork;

double nowSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// flock with a wait of up to waitSeconds; 0, or -1 with errno (EAGAIN on time-out).
int flockWait(int fd, int op, int waitSeconds) {
    double deadline = nowSeconds() + (waitSeconds > 0 ? waitSeconds : 0);
    for (;;) {
        if (flock(fd, op | LOCK_NB) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return -1;
        if (nowSeconds() >= deadline) {
            errno = EAGAIN;
            return -1;
        }
        struct timespec pause = {0, 20L * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// Opens the lock file, creating "/tmp/lock" (0755) and the file (0600) when missing. A link, a
// directory of another user or one others may write, or a lock file that is not our own regular
// file with one name is refused with EPERM: whoever could replace it could hold or fake the lock.
int openLockFile() {
    static const char kDir[] = "/tmp/lock";
    static const char kName[] = "lock_pkg";
    if (mkdir(kDir, 0755) == 0) {
        if (chmod(kDir, 0755) != 0) return -1;
    } else if (errno != EEXIST) {
        return -1;
    }
    int dfd = open(kDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) errno = EPERM;
        return -1;
    }
    struct stat st;
    if (fstat(dfd, &st) != 0 || st.st_uid != geteuid()) {
        close(dfd);
        errno = EPERM;
        return -1;
    }
    // Ours but left writable by an older version: make it private again; the file is checked.
    if ((st.st_mode & 07777) != 0755 && fchmod(dfd, 0755) != 0) {
        close(dfd);
        return -1;
    }
    // Close-on-exec: no script or daemon started while we hold it may keep it.
    int fd = openat(dfd, kName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    int e = errno;
    close(dfd);
    if (fd < 0) {
        errno = e == ELOOP ? EPERM : e;
        return -1;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
        ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// A name for the temporary file that nobody can guess beforehand.
std::string tempNameFor(const std::string &path) {
    unsigned char rnd[8] = {0};
    if (getrandom(rnd, sizeof(rnd), 0) != static_cast<ssize_t>(sizeof(rnd))) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        uint64_t v = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32) ^
                     static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&ts));
        memcpy(rnd, &v, sizeof(rnd));
    }
    char hex[17] = {0};
    for (size_t i = 0; i < sizeof(rnd); ++i) snprintf(hex + 2 * i, 3, "%02x", rnd[i]);
    return path + ".tmp" + hex;
}

}  // namespace

struct TLIBC_ATOMIC_FILE {
    std::string path, tmp;
    int fd = -1;
    bool failed = false;
    int err = 0;
};

namespace {

// The temporary file of an atomic write of pathIn, with its final mode.
TLIBC_ATOMIC_FILE *beginAtomic(const std::string &pathIn, unsigned modeIn) {
    std::string path = pathIn;
    mode_t mode = modeIn & 07777;
    struct stat old;
    // A link of our own (a system file kept elsewhere) is written through, so that it stays a
    // link; a link anyone else made is replaced like any other file.
    if (lstat(path.c_str(), &old) == 0 && S_ISLNK(old.st_mode) && old.st_uid == geteuid()) {
        char *real = realpath(pathIn.c_str(), nullptr);
        if (real) {
            path = real;
            free(real);
        }
    }
    bool keep = false;
    if ((modeIn & TLIBC_WRITE_KEEP_MODE) && lstat(path.c_str(), &old) == 0 &&
        S_ISREG(old.st_mode)) {
        keep = true;
        mode = old.st_mode & 0777;
    }
    std::string tmp;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 16; ++tries) {
        tmp = tempNameFor(path);
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return nullptr;
    }
    if (fd < 0) return nullptr;
    // The umask may have narrowed the mode.
    if (fchmod(fd, mode) != 0) {
        const int e = errno;
        close(fd);
        unlink(tmp.c_str());
        errno = e;
        return nullptr;
    }
    // An unprivileged writer keeps going without the old owner.
    if (keep && fchown(fd, old.st_uid, old.st_gid) != 0) errno = 0;
    TLIBC_ATOMIC_FILE *f = new (std::nothrow) TLIBC_ATOMIC_FILE;
    if (!f) {
        close(fd);
        unlink(tmp.c_str());
        errno = ENOMEM;
        return nullptr;
    }
    f->path = path;
    f->tmp = tmp;
    f->fd = fd;
    return f;
}

bool appendAtomic(TLIBC_ATOMIC_FILE *f, const char *data, size_t size) {
    if (f->failed) return false;
    if (!tavoplat::writeAll(f->fd, data, size)) {
        f->failed = true;
        f->err = errno;
    }
    return !f->failed;
}

void abortAtomic(TLIBC_ATOMIC_FILE *f) {
    const int e = errno;
    if (f->fd >= 0) close(f->fd);
    unlink(f->tmp.c_str());
    delete f;
    errno = e;
}

bool commitAtomic(TLIBC_ATOMIC_FILE *f) {
    bool ok = !f->failed && fsync(f->fd) == 0;
    int e = f->failed ? f->err : errno;
    if (close(f->fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    f->fd = -1;
    if (ok && rename(f->tmp.c_str(), f->path.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        errno = e;
        abortAtomic(f);
        return false;
    }
    const std::string &path = f->path;
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        // The rename is done; a directory that cannot be synced is not a failed write.
        if (fsync(dfd) != 0) errno = 0;
        close(dfd);
    }
    delete f;
    return true;
}

bool writeAtomic(const std::string &path, const char *data, size_t size, unsigned mode) {
    TLIBC_ATOMIC_FILE *f = beginAtomic(path, mode);
    if (!f) return false;
    if (!appendAtomic(f, data, size)) {
        errno = f->err;
        abortAtomic(f);
        return false;
    }
    return commitAtomic(f);
}

}  // namespace

extern "C" {

int TLIBCFileExist(const char *path) {
    struct stat st;
    return (path && stat(path, &st) == 0) ? 1 : 0;
}

int TLIBCFileCheckDir(const char *path) {
    struct stat st;
    return (path && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) ? 1 : 0;
}

int TLIBCFileLock(int /*code*/, int waitSeconds) {
    std::lock_guard<std::mutex> guard(g_lockMutex);
    if (g_lockFd >= 0) return 0;
    int fd = openLockFile();
    if (fd < 0) {
        int e = errno;
        setErr(errFromErrno(e), kSrc, __LINE__);
        errno = e;
        return -1;
    }
    if (flockWait(fd, LOCK_EX, waitSeconds) != 0) {
        int e = errno;
        close(fd);
        setErr(e == EAGAIN ? kErrBusy : errFromErrno(e), kSrc, __LINE__);
        errno = e;
        return -1;
    }
    g_lockFd = fd;
    return 0;
}

int TLIBCFileWriteAtomic(const char *path, const void *data, size_t size, unsigned mode) {
    if (!path || !*path || (!data && size)) {
        setErr(kErrInvalid, kSrc, __LINE__);
        errno = EINVAL;
        return -1;
    }
    if (!writeAtomic(path, static_cast<const char *>(data), size, mode)) {
        int e = errno;
        setErr(errFromErrno(e), kSrc, __LINE__);
        errno = e;
        return -1;
    }
    return 0;
}

TLIBC_ATOMIC_FILE *TLIBCFileAtomicOpen(const char *path, unsigned mode) {
    if (!path || !*path) {
        setErr(kErrInvalid, kSrc, __LINE__);
        errno = EINVAL;
        return nullptr;
    }
    TLIBC_ATOMIC_FILE *f = beginAtomic(path, mode);
    if (!f) setErr(errFromErrno(errno), kSrc, __LINE__);
    return f;
}

int TLIBCFileAtomicWrite(TLIBC_ATOMIC_FILE *file, const void *data, size_t size) {
    if (!file || (!data && size)) {
        setErr(kErrInvalid, kSrc, __LINE__);
        errno = EINVAL;
        return -1;
    }
    if (!appendAtomic(file, static_cast<const char *>(data), size)) {
        setErr(errFromErrno(file->err), kSrc, __LINE__);
        errno = file->err;
        return -1;
    }
    return 0;
}

int TLIBCFileAtomicCommit(TLIBC_ATOMIC_FILE *file) {
    if (!file) {
        setErr(kErrInvalid, kSrc, __LINE__);
        errno = EINVAL;
        return -1;
    }
    if (!commitAtomic(file)) {
        const int e = errno;
        setErr(errFromErrno(e), kSrc, __LINE__);
        errno = e;
        return -1;
    }
    return 0;
}

void TLIBCFileAtomicAbort(TLIBC_ATOMIC_FILE *file) {
    if (file) abortAtomic(file);
}

int TLIBCFileUnlock(int /*code*/) {
    std::lock_guard<std::mutex> guard(g_lockMutex);
    if (g_lockFd < 0) return 0;
    flock(g_lockFd, LOCK_UN);
    close(g_lockFd);
    g_lockFd = -1;
    return 0;
}

int TLIBCFileLockTimeByFile(int fd, int mode, int waitSeconds) {
    if (fd < 0) {
        setErr(kErrInvalid, kSrc, __LINE__);
        errno = EBADF;
        return -1;
    }
    if (flockWait(fd, mode ? LOCK_EX : LOCK_SH, waitSeconds) != 0) {
        int e = errno;
        setErr(e == EAGAIN ? kErrBusy : errFromErrno(e), kSrc, __LINE__);
        errno = e;
        return -1;
    }
    return 0;
}

int TLIBCFileUnlockByFile(int fd) {
    if (fd < 0 || flock(fd, LOCK_UN) != 0) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    return 0;
}

ssize_t TLIBCRead(int fd, void *buf, size_t size) {
    for (;;) {
        ssize_t n = read(fd, buf, size);
        if (n >= 0) return n;
        if (errno != EINTR) {
            setErr(errFromErrno(errno), kSrc, __LINE__);
            return -1;
        }
    }
}
}

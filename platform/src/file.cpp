#include "tavoplatform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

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
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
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
    if (!mkdirs("/tmp/lock", 0755)) {
        int e = errno;
        setErr(errFromErrno(e), kSrc, __LINE__);
        errno = e;
        return -1;
    }
    // Close-on-exec: no script or daemon started while we hold it may keep it.
    int fd = open(TLIBC_PKG_LOCK_FILE, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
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

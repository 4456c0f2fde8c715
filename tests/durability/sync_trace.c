/* Preloaded into a program under test: appends one line to the file named by TAVOTEST_SYNC_TRACE
 * for every fsync, fdatasync and rename it makes, so that a test can read in which order a file
 * reached the disk and its name. Lines are "PID<TAB>fsync<TAB>PATH" (fdatasync alike), PATH what
 * the descriptor names, and "PID<TAB>rename<TAB>KIND<TAB>FROM<TAB>TO" for a rename that succeeded,
 * KIND "file", "dir", "link" or "other" for what FROM was; paths are absolute, their directory
 * resolved. Only the process that was started with it and its forks are traced: programs they
 * run do not inherit it. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The tree builds its symbols hidden; these stand in for the C library's. */
#define TRACED __attribute__((visibility("default")))

static char g_log[PATH_MAX];

__attribute__((constructor)) static void start(void) {
    const char *log = getenv("TAVOTEST_SYNC_TRACE");
    if (log && strlen(log) < sizeof g_log) strcpy(g_log, log);
    /* What this program runs is not what is under test. */
    unsetenv("LD_PRELOAD");
    unsetenv("TAVOTEST_SYNC_TRACE");
}

static void record(const char *line, size_t len) {
    if (!g_log[0]) return;
    const int fd = open(g_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    /* One write a line: the lines of forked processes do not mix. */
    if (write(fd, line, len) < 0) {
    }
    close(fd);
}

/* path with its directory resolved against dirfd, or path itself when that cannot be done. */
static void resolve(int dirfd, const char *path, char *out, size_t size) {
    char joined[PATH_MAX * 2];
    if (path[0] == '/') {
        snprintf(joined, sizeof joined, "%s", path);
    } else {
        char base[PATH_MAX];
        if (dirfd == AT_FDCWD) {
            if (!getcwd(base, sizeof base)) base[0] = '\0';
        } else {
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
            const ssize_t n = readlink(link, base, sizeof base - 1);
            base[n > 0 ? n : 0] = '\0';
        }
        snprintf(joined, sizeof joined, "%s/%s", base, path);
    }
    char *slash = strrchr(joined, '/');
    char dir[PATH_MAX];
    if (slash && slash != joined) {
        *slash = '\0';
        if (realpath(joined, dir)) {
            snprintf(out, size, "%s/%s", strcmp(dir, "/") == 0 ? "" : dir, slash + 1);
            return;
        }
        *slash = '/';
    }
    snprintf(out, size, "%s", joined);
}

static void recordSync(const char *what, int fd) {
    const int saved = errno;
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    char line[PATH_MAX + 64];
    const int len = snprintf(line, sizeof line, "%ld\t%s\t%s\n", (long)getpid(), what, path);
    if (len > 0 && (size_t)len < sizeof line) record(line, (size_t)len);
    errno = saved;
}

static const char *kindOf(int dirfd, const char *path) {
    struct stat st;
    if (fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return "other";
    if (S_ISREG(st.st_mode)) return "file";
    if (S_ISDIR(st.st_mode)) return "dir";
    if (S_ISLNK(st.st_mode)) return "link";
    return "other";
}

static void recordRename(const char *kind, const char *from, const char *to) {
    char line[PATH_MAX * 2 + 64];
    const int len =
        snprintf(line, sizeof line, "%ld\trename\t%s\t%s\t%s\n", (long)getpid(), kind, from, to);
    if (len > 0 && (size_t)len < sizeof line) record(line, (size_t)len);
}

static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

TRACED int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))next("fsync");
    recordSync("fsync", fd);
    return real(fd);
}

TRACED int fdatasync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))next("fdatasync");
    recordSync("fdatasync", fd);
    return real(fd);
}

static int traced(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
                  int (*call)(void *), void *arg) {
    char from[PATH_MAX], to[PATH_MAX];
    const char *kind = kindOf(olddirfd, oldpath);
    resolve(olddirfd, oldpath, from, sizeof from);
    resolve(newdirfd, newpath, to, sizeof to);
    const int rc = call(arg);
    const int saved = errno;
    if (rc == 0) recordRename(kind, from, to);
    errno = saved;
    return rc;
}

struct renameArgs {
    int olddirfd, newdirfd;
    const char *oldpath, *newpath;
    unsigned flags;
};

static int callRename(void *p) {
    static int (*real)(const char *, const char *);
    if (!real) real = (int (*)(const char *, const char *))next("rename");
    const struct renameArgs *a = p;
    return real(a->oldpath, a->newpath);
}

static int callRenameat(void *p) {
    static int (*real)(int, const char *, int, const char *);
    if (!real) real = (int (*)(int, const char *, int, const char *))next("renameat");
    const struct renameArgs *a = p;
    return real(a->olddirfd, a->oldpath, a->newdirfd, a->newpath);
}

static int callRenameat2(void *p) {
    static int (*real)(int, const char *, int, const char *, unsigned);
    if (!real) real = (int (*)(int, const char *, int, const char *, unsigned))next("renameat2");
    const struct renameArgs *a = p;
    return real(a->olddirfd, a->oldpath, a->newdirfd, a->newpath, a->flags);
}

TRACED int rename(const char *oldpath, const char *newpath) {
    struct renameArgs a = {AT_FDCWD, AT_FDCWD, oldpath, newpath, 0};
    return traced(AT_FDCWD, oldpath, AT_FDCWD, newpath, callRename, &a);
}

TRACED int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath) {
    struct renameArgs a = {olddirfd, newdirfd, oldpath, newpath, 0};
    return traced(olddirfd, oldpath, newdirfd, newpath, callRenameat, &a);
}

TRACED int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
                     unsigned flags) {
    struct renameArgs a = {olddirfd, newdirfd, oldpath, newpath, flags};
    return traced(olddirfd, oldpath, newdirfd, newpath, callRenameat2, &a);
}

/*
 * Starts programs and pipes, forks workers, tests whether processes live and quotes shell words.
 * The C entry points turn variadic or array arguments into one vector and pass it to runProgram or
 * openPipe, which fill a SpawnSpec for spawnProcess; waitStatus and exitStatus then turn the
 * child's end into a return value. Piped children are remembered in a map under a mutex, so a
 * stream opened here has to be closed with TLIBCPclose for its child to be reaped. Failures are
 * mostly recorded with setErr.
 */
#include "tavoplatform/proc.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "spawn.h"

using namespace tavoplat;

static const char kSrc[] = "proc";

namespace {

// The variable arguments must end with a null const char pointer, since nothing else stops the
// loop. path itself becomes argv[0], so callers pass the arguments after it.
std::vector<std::string> collectArgs(const char *path, va_list ap) {
    std::vector<std::string> argv{path};
    for (;;) {
        const char *a = va_arg(ap, const char *);
        if (!a) break;
        argv.emplace_back(a);
    }
    return argv;
}

std::vector<std::string> vectorArgs(const char *path, const char *const argv[]) {
    std::vector<std::string> out;
    // Unlike collectArgs, an array brings its own argv[0], which may differ from path; path stands
    // in when the array is null or empty.
    if (!argv || !argv[0]) {
        out.emplace_back(path);
        return out;
    }
    for (int i = 0; argv[i]; ++i) out.emplace_back(argv[i]);
    return out;
}

// Runs and, when asked, waits; the raw wait status when waited, else the pid; -1 when not started.
int runProgram(const char *path, std::vector<std::string> argv, int options) {
    SpawnSpec spec;
    spec.path = path;
    spec.argv = std::move(argv);
    int nullIn = -1, nullOut = -1;
    if (options & TLIBC_EXEC_NULL_STDIN) nullIn = openDevNull(O_RDONLY);
    if (options & (TLIBC_EXEC_NULL_STDOUT | TLIBC_EXEC_NULL_STDERR))
        nullOut = openDevNull(O_WRONLY);
    // A descriptor of -1 makes spawnProcess leave that stream as inherited, so a stream that was
    // not asked to be silenced stays the caller's.
    spec.stdinFd = nullIn;
    if (options & TLIBC_EXEC_NULL_STDOUT) spec.stdoutFd = nullOut;
    if (options & TLIBC_EXEC_NULL_STDERR) spec.stderrFd = nullOut;
    pid_t pid = spawnProcess(spec);
    // The close calls below may change errno, so the spawn error is kept first and put back for
    // the caller.
    int e = errno;
    if (nullIn >= 0) close(nullIn);
    if (nullOut >= 0) close(nullOut);
    if (pid < 0) {
        setErr(errFromErrno(e), kSrc, __LINE__);
        errno = e;
        return -1;
    }
    // Without waiting, the child still has to be reaped by whoever gets this pid.
    if (!(options & TLIBC_EXEC_WAIT)) return static_cast<int>(pid);
    int ws = waitStatus(pid);
    if (ws < 0) setErr(kErrSystem, kSrc, __LINE__);
    return ws;
}

// Guards g_popenChildren, which openPipe fills and TLIBCPclose empties, possibly from different
// threads.
std::mutex g_popenMutex;
std::map<FILE *, pid_t> g_popenChildren;

FILE *openPipe(const char *path, const char *mode, std::vector<std::string> argv) {
    if (!path || !mode || (mode[0] != 'r' && mode[0] != 'w')) {
        setErr(kErrInvalid, kSrc, __LINE__);
        errno = EINVAL;
        return nullptr;
    }
    // Only the first letter of mode counts, and it is seen from the caller: 'r' reads the
    // program's stdout, 'w' writes to its stdin.
    bool reading = mode[0] == 'r';
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        setErr(errFromErrno(errno), kSrc, __LINE__);
        return nullptr;
    }
    SpawnSpec spec;
    spec.path = path;
    spec.argv = std::move(argv);
    if (reading)
        spec.stdoutFd = fds[1];
    else
        spec.stdinFd = fds[0];
    pid_t pid = spawnProcess(spec);
    int e = errno;
    // The parent must drop the child's end. When reading, a write end still open here would keep
    // the stream from ever reaching end of file.
    close(reading ? fds[1] : fds[0]);
    int mine = reading ? fds[0] : fds[1];
    if (pid < 0) {
        close(mine);
        setErr(errFromErrno(e), kSrc, __LINE__);
        errno = e;
        return nullptr;
    }
    FILE *fp = fdopen(mine, reading ? "r" : "w");
    if (!fp) {
        // Closing our end before waiting lets a child that reads its stdin see end of file, and
        // one that writes fail, instead of both sides waiting on each other.
        close(mine);
        waitStatus(pid);
        setErr(kErrNoMemory, kSrc, __LINE__);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(g_popenMutex);
    g_popenChildren[fp] = pid;
    return fp;
}

bool isZombie(pid_t pid) {
    std::string stat;
    if (!readFile("/proc/" + std::to_string(pid) + "/stat", stat)) return false;
    // The program name sits in parentheses and may contain ')' itself, so the last one is searched
    // for. In "42 (sh) Z 1" it is at index 6 and the state letter at index 8.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// A detached worker keeps nothing of its caller's: a pipe that the caller's
// reader waits on would stay open for as long as the worker runs.
void detachDescriptors() {
    closelog();  // its socket is closed below; the next line reopens it
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        for (int fd = 0; fd < 3; ++fd)
            if (null != fd) (void)dup2(null, fd);  // nothing to report to: best effort
    }
    // -1 keeps nothing: every descriptor above 2 goes, including the one just opened for
    // /dev/null.
    closeAbove2(-1);
}

}  // namespace

extern "C" {

int TLIBCExec(const char *path, ...) {
    if (!path) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    va_list ap;
    va_start(ap, path);
    std::vector<std::string> argv = collectArgs(path, ap);
    va_end(ap);
    int ws = runProgram(path, std::move(argv), TLIBC_EXEC_WAIT);
    // The raw status becomes an exit code here: 768 turns into 3, and death by signal 9 into 137.
    return ws < 0 ? -1 : exitStatus(ws);
}

int TLIBCExecl(const char *path, int options, ...) {
    if (!path) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    va_list ap;
    va_start(ap, options);
    std::vector<std::string> argv = collectArgs(path, ap);
    va_end(ap);
    // The result is passed on as runProgram gives it: with TLIBC_EXEC_WAIT an exit code of 3
    // arrives as the raw status 768, without it the pid arrives.
    return runProgram(path, std::move(argv), options);
}

int TLIBCExecv(const char *path, const char *const argv[], int wait) {
    if (!path) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    int r = runProgram(path, vectorArgs(path, argv), wait ? TLIBC_EXEC_WAIT : 0);
    // A pid must not go through exitStatus, which would read it as a wait status.
    if (!wait || r < 0) return r;
    return exitStatus(r);
}

FILE *TLIBCPopen(const char *path, const char *mode, ...) {
    if (!path) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return nullptr;
    }
    va_list ap;
    va_start(ap, mode);
    std::vector<std::string> argv = collectArgs(path, ap);
    va_end(ap);
    return openPipe(path, mode, std::move(argv));
}

FILE *TLIBCPopenv(const char *path, const char *mode, const char *const argv[]) {
    if (!path) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return nullptr;
    }
    return openPipe(path, mode, vectorArgs(path, argv));
}

int TLIBCPclose(FILE *fp) {
    if (!fp) return -1;
    pid_t pid = -1;
    {
        // The entry is taken out before fclose, because a freed FILE address may be handed to
        // another openPipe at once. The lock ends with this block so that waiting for a slow child
        // does not hold up other streams.
        std::lock_guard<std::mutex> g(g_popenMutex);
        auto it = g_popenChildren.find(fp);
        if (it != g_popenChildren.end()) {
            pid = it->second;
            g_popenChildren.erase(it);
        }
    }
    // Closing comes before waiting: a child reading its stdin may end only on end of file. A
    // stream that is not in the map is closed too, but reported as invalid.
    fclose(fp);
    if (pid < 0) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    return exitStatus(waitStatus(pid));
}

// A plain fork: the child keeps the caller's descriptors and the caller has to reap it, unlike
// with TLIBCProcForkChildNoWait.
pid_t TLIBCProcFork(void) {
    pid_t pid = fork();
    if (pid < 0) setErr(errFromErrno(errno), kSrc, __LINE__);
    return pid;
}

// Returns 0 in the worker, the worker's pid in the caller and -1 in the caller on failure.
pid_t TLIBCProcForkChildNoWait(void) {
    // Fork twice: the middle process exits at once, so init adopts the worker and
    // nobody has to wait for it. Its pid comes back through a pipe.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        setErr(errFromErrno(errno), kSrc, __LINE__);
        return -1;
    }
    pid_t mid = fork();
    if (mid < 0) {
        setErr(errFromErrno(errno), kSrc, __LINE__);
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (mid == 0) {
        close(fds[0]);
        pid_t worker = fork();
        if (worker == 0) {
            close(fds[1]);
            // A session of its own takes the worker away from the caller's terminal and process
            // group.
            setsid();
            detachDescriptors();
            return 0;
        }
        ssize_t w = write(fds[1], &worker, sizeof(worker));
        // _exit skips the atexit handlers and stdio buffers copied from the caller, which would
        // otherwise run or be flushed twice.
        _exit(w == static_cast<ssize_t>(sizeof(worker)) && worker > 0 ? 0 : 1);
    }
    // With our write end closed, the read below returns 0 if the middle process dies before
    // writing, instead of blocking.
    close(fds[1]);
    pid_t worker = -1;
    ssize_t n;
    do {
        n = read(fds[0], &worker, sizeof(worker));
    } while (n < 0 && errno == EINTR);
    close(fds[0]);
    waitStatus(mid);
    // A failed second fork sends -1 through the pipe, so the value is checked as well as its
    // length.
    if (n != static_cast<ssize_t>(sizeof(worker)) || worker <= 0) {
        setErr(kErrSystem, kSrc, __LINE__);
        return -1;
    }
    return worker;
}

int TLIBCIsProcAlive(const char *name) {
    if (!name || !*name) return 0;
    // /proc/PID/comm holds at most 15 characters of the name.
    std::string want(name, strnlen(name, 15));
    DIR *d = opendir("/proc");
    if (!d) return 0;
    int alive = 0;
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Skips entries that are not pids: "self" gives 0, and a name with digits followed by
        // letters leaves *end set.
        if (pid <= 0 || !end || *end) continue;
        std::string comm = firstLine(std::string("/proc/") + e->d_name + "/comm");
        // A zombie with this name does not end the search, as a live process may share the name.
        if (comm == want && !isZombie(static_cast<pid_t>(pid))) {
            alive = 1;
            break;
        }
    }
    closedir(d);
    return alive;
}

int TLIBCProcAlive(pid_t pid) {
    // For kill, 0 and negative values mean process groups or all processes, not one process.
    if (pid <= 0) return 0;
    // EPERM still proves that the process exists. A zombie answers kill too, hence the isZombie
    // test after it.
    if (kill(pid, 0) != 0 && errno != EPERM) return 0;
    return isZombie(pid) ? 0 : 1;
}

int TLIBCEncShParam(const char *text, char *out, int size) {
    if (!text || !out || size <= 0) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    // One single-quoted word; a quote inside becomes '\'' (close, escaped quote, reopen).
    std::string q = "'";
    for (const char *p = text; *p; ++p) {
        if (*p == '\'')
            q += "'\\''";
        else
            q += *p;
    }
    q += "'";
    // The terminator counts: it's becomes 'it'\''s', which is 9 characters, so size must be at
    // least 10. Too small a buffer gets an empty string, never a cut-off word with an open quote.
    if (q.size() + 1 > static_cast<size_t>(size)) {
        out[0] = '\0';
        setErr(kErrRange, kSrc, __LINE__);
        return -1;
    }
    memcpy(out, q.c_str(), q.size() + 1);
    return 0;
}
}

#include "spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal.h"

namespace tavoplat {

namespace {

void closeFrom(int first, int except) {
#ifdef SYS_close_range
    if (except < first) {
        if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
    } else {
        bool ok = true;
        if (except > first) ok = syscall(SYS_close_range, first, except - 1, 0) == 0;
        if (ok && syscall(SYS_close_range, except + 1, ~0U, 0) == 0) return;
    }
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = first; fd < max; ++fd)
        if (fd != except) close(fd);
}

bool writeInt(int fd, int v) { return writeAll(fd, reinterpret_cast<const char *>(&v), sizeof(v)); }

}  // namespace

int openDevNull(int flags) { return open("/dev/null", flags | O_CLOEXEC); }

pid_t spawnProcess(const SpawnSpec &spec) {
    // Everything the child needs is built before fork: after it only async-signal-safe calls.
    std::vector<const char *> argv;
    if (spec.argv.empty()) {
        argv.push_back(spec.path.c_str());
    } else {
        for (const auto &a : spec.argv) argv.push_back(a.c_str());
    }
    argv.push_back(nullptr);
    std::vector<const char *> envp;
    if (spec.env) {
        for (const auto &e : *spec.env) envp.push_back(e.c_str());
        envp.push_back(nullptr);
    }

    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) return -1;

    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(errPipe[0]);
        close(errPipe[1]);
        errno = e;
        return -1;
    }
    if (pid == 0) {
        // Descriptors given for 0..2 may themselves be 0..2: dup them out of the way first.
        int fds[3] = {spec.stdinFd, spec.stdoutFd, spec.stderrFd};
        for (int i = 0; i < 3; ++i) {
            if (fds[i] >= 0 && fds[i] <= 2) {
                int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
                if (moved < 0) goto fail;
                for (int j = i + 1; j < 3; ++j)
                    if (fds[j] == fds[i]) fds[j] = moved;
                fds[i] = moved;
            }
        }
        for (int i = 0; i < 3; ++i)
            if (fds[i] >= 0 && dup2(fds[i], i) < 0) goto fail;
        closeFrom(3, errPipe[1]);
        {
            // Ignored signals and the blocked mask survive exec: give the program a clean state.
            signal(SIGPIPE, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
        }
        if (spec.env)
            execve(spec.path.c_str(), const_cast<char *const *>(argv.data()),
                   const_cast<char *const *>(envp.data()));
        else
            execv(spec.path.c_str(), const_cast<char *const *>(argv.data()));
    fail:
        writeInt(errPipe[1], errno);
        _exit(127);
    }

    close(errPipe[1]);
    int childErr = 0;
    ssize_t n;
    do {
        n = read(errPipe[0], &childErr, sizeof(childErr));
    } while (n < 0 && errno == EINTR);
    close(errPipe[0]);
    if (n == static_cast<ssize_t>(sizeof(childErr))) {
        waitStatus(pid);
        errno = childErr;
        return -1;
    }
    return pid;
}

int waitStatus(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, 0);
        if (r == pid) return status;
        if (r < 0 && errno == EINTR) continue;
        return -1;
    }
}

int exitStatus(int ws) {
    if (ws < 0) return -1;
    if (WIFEXITED(ws)) return WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
    return -1;
}

}  // namespace tavoplat

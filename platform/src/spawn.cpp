#include "spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal.h"

namespace tavoplat {

int openDevNull(int flags) { return open("/dev/null", flags | O_CLOEXEC); }

void closeAbove2(int keep) {
#ifdef SYS_close_range
    if (keep > 3) syscall(SYS_close_range, 3, keep - 1, 0);
    if (syscall(SYS_close_range, keep >= 3 ? keep + 1 : 3, ~0U, 0) == 0) return;
#endif
    const long max = sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd)
        if (fd != keep) close(fd);
}

namespace {

// posix_spawn cannot change the user: fork, drop to the user and exec. An exec failure comes
// back through a close-on-exec pipe, with the child reaped.
pid_t forkAsUser(const SpawnSpec &spec, const int fds[3], char *const *argv, char *const *envp) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -1;
    sigset_t none;
    sigemptyset(&none);
    const pid_t pid = fork();
    if (pid < 0) {
        const int e = errno;
        close(report[0]);
        close(report[1]);
        errno = e;
        return -1;
    }
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        // A program run as another user gets a session of its own (its own group too): sharing
        // the caller's terminal, it could type into it (TIOCSTI) what the caller then runs.
        bool ok = setsid() >= 0;
        for (int i = 0; i < 3 && ok; ++i)
            if (fds[i] >= 0) ok = dup2(fds[i], i) == i;
        closeAbove2(report[1]);
        if (ok && !spec.cwd.empty()) ok = chdir(spec.cwd.c_str()) == 0;
        if (ok) ok = setgroups(0, nullptr) == 0 && setgid(spec.gid) == 0 && setuid(spec.uid) == 0;
        if (ok) execve(spec.path.c_str(), argv, envp);
        const int e = errno;
        if (write(report[1], &e, sizeof e) < 0) _exit(127);
        _exit(127);
    }
    close(report[1]);
    int childErr = 0;
    ssize_t n;
    while ((n = read(report[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n == (ssize_t)sizeof childErr) {
        waitStatus(pid);
        errno = childErr;
        return -1;
    }
    return pid;
}

}  // namespace

pid_t spawnProcess(const SpawnSpec &spec) {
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

    // posix_spawn starts the child without copying the caller's address
    // space: fork copied every mapping of the calling process for each script
    // run, which was most of the cost of starting many packages at boot.
    // Descriptors given for 0..2 may themselves be 0..2: copies above 2 are
    // made first, so that putting one in place cannot overwrite another.
    int fds[3] = {spec.stdinFd, spec.stdoutFd, spec.stderrFd};
    int copies[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) {
        if (fds[i] < 0 || fds[i] > 2) continue;
        const int original = fds[i];
        const int moved = fcntl(original, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) {
            const int e = errno;
            for (int c : copies)
                if (c >= 0) close(c);
            errno = e;
            return -1;
        }
        copies[i] = moved;
        for (int j = i; j < 3; ++j)
            if (fds[j] == original) fds[j] = moved;
    }

    if (spec.asUser) {
        const pid_t pid = forkAsUser(spec, fds, const_cast<char *const *>(argv.data()),
                                     spec.env ? const_cast<char *const *>(envp.data()) : environ);
        const int e = errno;
        for (int c : copies)
            if (c >= 0) close(c);
        errno = e;
        return pid;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    int rc = 0;
    for (int i = 0; i < 3 && rc == 0; ++i)
        if (fds[i] >= 0) rc = posix_spawn_file_actions_adddup2(&actions, fds[i], i);
    // Every descriptor above 2 is closed in the child.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0 && !spec.cwd.empty())
        rc = posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
    // Ignored signals and the blocked mask survive exec: give the program a clean state.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (spec.ownGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
    }
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    if (rc == 0) {
        // An exec failure is reported here, with the child already reaped.
        rc = posix_spawn(&pid, spec.path.c_str(), &actions, &attr,
                         const_cast<char *const *>(argv.data()),
                         spec.env ? const_cast<char *const *>(envp.data()) : environ);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    for (int c : copies)
        if (c >= 0) close(c);
    if (rc != 0) {
        errno = rc;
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

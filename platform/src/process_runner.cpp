#include "tavoplatform/process_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "internal.h"
#include "spawn.h"

extern char **environ;

using namespace tavoplat;

static const char kSrc[] = "process_runner";

namespace TAVOUtils {

namespace {

// Stops at the first null, so with (x, null, y) only x is added.
void pushUntilNull(std::vector<std::string> &argv, std::initializer_list<const char *> args) {
    for (const char *a : args) {
        if (!a) break;
        argv.emplace_back(a);
    }
}

// The caller's environment without the removed names, with the runner's variables on top (a
// later one wins).
std::vector<std::string> buildEnv(const std::vector<std::pair<std::string, std::string>> &extra,
                                  const std::vector<std::string> &unset) {
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e) {
        const char *eq = strchr(*e, '=');
        std::string name = eq ? std::string(*e, eq - *e) : std::string(*e);
        bool overridden = false;
        // A name that is set or removed by the runner drops out of the inherited entries here, so
        // it cannot appear twice.
        for (const auto &kv : extra)
            if (kv.first == name) overridden = true;
        for (const auto &u : unset)
            if (u == name) overridden = true;
        if (!overridden) env.emplace_back(*e);
    }
    for (size_t i = 0; i < extra.size(); ++i) {
        bool later = false;
        // With A=1 and then A=2 in extra, the first is skipped because a later A exists, and only
        // A=2 is added.
        for (size_t j = i + 1; j < extra.size(); ++j)
            if (extra[j].first == extra[i].first) later = true;
        if (!later) env.push_back(extra[i].first + "=" + extra[i].second);
    }
    return env;
}

// The descriptor has to be non-blocking: the loop ends on end of file or on an error such as
// EAGAIN, and would otherwise wait for a writer that stays silent.
void drain(int fd, std::string &into) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

// Milliseconds between SIGTERM and SIGKILL once the time limit has passed.
const int64_t kGraceMs = 5000;

int64_t nowMs() {
    struct timespec ts;
    // The monotonic clock keeps a change of the system time from moving a deadline.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A descriptor that polls readable when pid ends, or -1 where the kernel has none.
int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    // A kernel without this call also yields -1; run then falls back to asking hasEnded.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// True when pid has ended (or cannot be waited for); it is left for waitStatus to reap.
bool hasEnded(pid_t pid) {
    siginfo_t info;
    // With WNOHANG, waitid returns 0 even when nothing has ended; the zeroed si_pid then differs
    // from pid.
    memset(&info, 0, sizeof(info));
    // WNOWAIT leaves the child as a zombie, which keeps its pid, and so its group id, from being
    // reused.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR;
    return info.si_pid == pid;
}

}  // namespace

ProcessRunner::ProcessRunner(const char *path, const char *argv0, const char *a1, const char *a2,
                             const char *a3, const char *a4, const char *a5, const char *a6,
                             const char *a7, const char *a8)
    : m_path(path ? path : "") {
    // A null argv0 makes the path argv[0], and a1 to a8 are then ignored. A null path becomes
    // empty, which run refuses.
    m_argv.emplace_back(argv0 ? argv0 : m_path);
    if (argv0) pushUntilNull(m_argv, {a1, a2, a3, a4, a5, a6, a7, a8});
}

void ProcessRunner::addArguments(const char *a1, const char *a2, const char *a3, const char *a4,
                                 const char *a5, const char *a6, const char *a7, const char *a8,
                                 const char *a9) {
    pushUntilNull(m_argv, {a1, a2, a3, a4, a5, a6, a7, a8, a9});
}

void ProcessRunner::addArguments(const std::vector<std::string> &args) {
    m_argv.insert(m_argv.end(), args.begin(), args.end());
}

void ProcessRunner::addEnv(const std::string &name, const std::string &value) {
    for (auto it = m_unset.begin(); it != m_unset.end();)
        it = *it == name ? m_unset.erase(it) : it + 1;
    m_env.emplace_back(name, value);
}

void ProcessRunner::setCredentials(unsigned uid, unsigned gid) {
    m_asUser = true;
    m_uid = uid;
    m_gid = gid;
}

void ProcessRunner::removeEnv(const std::string &name) {
    // Earlier values must go as well, because buildEnv adds what is in m_env without looking at
    // m_unset.
    for (auto it = m_env.begin(); it != m_env.end();)
        it = it->first == name ? m_env.erase(it) : it + 1;
    m_unset.push_back(name);
}

std::string ProcessRunner::toString() const {
    std::string s = m_path;
    // argv[0] is left out in favour of the path. Arguments are not quoted, so one with a space
    // looks like two.
    for (size_t i = 1; i < m_argv.size(); ++i) s += " " + m_argv[i];
    return s;
}

int ProcessRunner::run(bool captureOutput, bool captureError) {
    return run(1, captureOutput, captureError, -1);
}

int ProcessRunner::run(int /*option*/, bool captureOutput, bool captureError, int outFd) {
    m_out.clear();
    m_err.clear();
    m_timedOut = false;
    m_startErr = 0;
    const int input = m_in;
    m_in = -1;
    if (m_path.empty()) {
        if (input >= 0) close(input);
        m_startErr = ENOENT;
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    if (outFd >= 0) captureOutput = captureError = false;

    std::vector<std::string> env = buildEnv(m_env, m_unset);
    SpawnSpec spec;
    spec.path = m_path;
    spec.argv = m_argv;
    spec.env = &env;
    spec.cwd = m_cwd;
    spec.asUser = m_asUser;
    spec.uid = m_uid;
    spec.gid = m_gid;
    spec.ownGroup = true;
    int nullIn = input >= 0 ? input : openDevNull(O_RDONLY);
    spec.stdinFd = nullIn;
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    bool ok = true;
    if (captureOutput) ok = pipe2(outPipe, O_CLOEXEC) == 0;
    if (ok && captureError) ok = pipe2(errPipe, O_CLOEXEC) == 0;
    if (!ok) {
        m_startErr = errno;
        setErr(errFromErrno(errno), kSrc, __LINE__);
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], nullIn})
            if (fd >= 0) close(fd);
        return -1;
    }
    if (outFd >= 0) {
        spec.stdoutFd = outFd;
        spec.stderrFd = outFd;
    }
    if (captureOutput) spec.stdoutFd = outPipe[1];
    if (captureError) spec.stderrFd = errPipe[1];

    pid_t pid = spawnProcess(spec);
    int spawnErr = errno;
    for (int fd : {outPipe[1], errPipe[1], nullIn})
        if (fd >= 0) close(fd);
    if (pid < 0) {
        for (int fd : {outPipe[0], errPipe[0]})
            if (fd >= 0) close(fd);
        m_startErr = spawnErr ? spawnErr : EINVAL;
        setErr(errFromErrno(spawnErr), kSrc, __LINE__);
        errno = spawnErr;
        return -1;
    }

    if (m_observer) m_observer(static_cast<long>(pid));
    // Read both pipes together so a full one never blocks the program. A daemon the
    // program leaves behind may keep them open: once the program itself has ended,
    // take what is there and stop. The program is not reaped before its group has
    // been signalled for the last time, so that its group id cannot be reused.
    const bool limited = m_limit > 0;
    const int pidFd = limited ? openPidFd(pid) : -1;
    const int64_t deadline = limited ? nowMs() + m_limit * 1000 : 0;
    int64_t killAt = 0;  // after SIGTERM: when SIGKILL follows
    bool ended = false;
    int fds[2] = {outPipe[0], errPipe[0]};
    std::string *sinks[2] = {&m_out, &m_err};
    for (;;) {
        struct pollfd pfd[3];
        int n = 0, map[2];
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0) continue;
            pfd[n].fd = fds[i];
            pfd[n].events = POLLIN;
            pfd[n].revents = 0;
            map[n++] = i;
        }
        const int pipes = n;
        const bool watchPid = pidFd >= 0 && !ended;
        if (watchPid) {
            pfd[n].fd = pidFd;
            pfd[n].events = POLLIN;
            pfd[n].revents = 0;
            ++n;
        }
        if (pipes == 0 && (!limited || ended)) break;
        int timeout = 100;
        if (ended) {
            timeout = 0;
        } else if (limited) {
            // Without a pidfd the end is noticed by looking every few milliseconds.
            const int64_t next = killAt > 0 ? killAt : (m_timedOut ? -1 : deadline);
            const int64_t left = next < 0 ? -1 : std::max<int64_t>(0, next - nowMs());
            const int64_t step = pidFd >= 0 ? left : (left < 0 ? 10 : std::min<int64_t>(left, 10));
            timeout = static_cast<int>(std::min<int64_t>(step, 60000));
        }
        int r = poll(pfd, static_cast<nfds_t>(n), timeout);
        if (r < 0 && errno != EINTR) break;
        bool gotData = false;
        for (int k = 0; k < pipes && r > 0; ++k) {
            if (!(pfd[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t got = read(pfd[k].fd, buf, sizeof(buf));
            if (got > 0) {
                sinks[map[k]]->append(buf, static_cast<size_t>(got));
                gotData = true;
            } else if (got == 0 || errno != EINTR) {
                close(fds[map[k]]);
                fds[map[k]] = -1;
            }
        }
        if (ended && !gotData) break;
        // The pidfd polls readable once the program has ended; without one, ask.
        if (watchPid)
            ended = r > 0 && (pfd[pipes].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        else if (!ended)
            ended = hasEnded(pid);
        if (limited && !ended) {
            const int64_t now = nowMs();
            if (!m_timedOut && now >= deadline) {
                m_timedOut = true;
                kill(-pid, SIGTERM);
                killAt = now + kGraceMs;
            } else if (killAt > 0 && now >= killAt) {
                kill(-pid, SIGKILL);
                killAt = 0;
            }
        }
    }
    // What the group left running after SIGTERM does not outlive the run.
    if (m_timedOut) kill(-pid, SIGKILL);
    if (pidFd >= 0) close(pidFd);
    for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0) continue;
        fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
        drain(fds[i], *sinks[i]);
        close(fds[i]);
    }
    const int status = waitStatus(pid);
    if (m_observer) m_observer(0);
    if (m_timedOut) {
        setErr(kErrTimedOut, kSrc, __LINE__);
        return -1;
    }
    int rc = exitStatus(status);
    if (rc < 0) setErr(kErrSystem, kSrc, __LINE__);
    return rc;
}

}  // namespace TAVOUtils

#include "tavoplatform/process_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal.h"
#include "spawn.h"

extern char **environ;

using namespace tavoplat;

static const char kSrc[] = "process_runner";

namespace TAVOUtils {

namespace {

void pushUntilNull(std::vector<std::string> &argv, std::initializer_list<const char *> args) {
    for (const char *a : args) {
        if (!a) break;
        argv.emplace_back(a);
    }
}

// The caller's environment with the runner's variables on top (a later one wins).
std::vector<std::string> buildEnv(const std::vector<std::pair<std::string, std::string>> &extra) {
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e) {
        const char *eq = strchr(*e, '=');
        std::string name = eq ? std::string(*e, eq - *e) : std::string(*e);
        bool overridden = false;
        for (const auto &kv : extra)
            if (kv.first == name) overridden = true;
        if (!overridden) env.emplace_back(*e);
    }
    for (size_t i = 0; i < extra.size(); ++i) {
        bool later = false;
        for (size_t j = i + 1; j < extra.size(); ++j)
            if (extra[j].first == extra[i].first) later = true;
        if (!later) env.push_back(extra[i].first + "=" + extra[i].second);
    }
    return env;
}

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

}  // namespace

ProcessRunner::ProcessRunner(const char *path, const char *argv0, const char *a1, const char *a2,
                             const char *a3, const char *a4, const char *a5, const char *a6,
                             const char *a7, const char *a8)
    : m_path(path ? path : "") {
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
    m_env.emplace_back(name, value);
}

void ProcessRunner::setCredentials(unsigned uid, unsigned gid) {
    m_asUser = true;
    m_uid = uid;
    m_gid = gid;
}

std::string ProcessRunner::toString() const {
    std::string s = m_path;
    for (size_t i = 1; i < m_argv.size(); ++i) s += " " + m_argv[i];
    return s;
}

int ProcessRunner::run(bool captureOutput, bool captureError) {
    return run(1, captureOutput, captureError, -1);
}

int ProcessRunner::run(int /*option*/, bool captureOutput, bool captureError, int outFd) {
    m_out.clear();
    m_err.clear();
    if (m_path.empty()) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    if (outFd >= 0) captureOutput = captureError = false;

    std::vector<std::string> env = buildEnv(m_env);
    SpawnSpec spec;
    spec.path = m_path;
    spec.argv = m_argv;
    spec.env = &env;
    spec.cwd = m_cwd;
    spec.asUser = m_asUser;
    spec.uid = m_uid;
    spec.gid = m_gid;
    int nullIn = openDevNull(O_RDONLY);
    spec.stdinFd = nullIn;
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    bool ok = true;
    if (captureOutput) ok = pipe2(outPipe, O_CLOEXEC) == 0;
    if (ok && captureError) ok = pipe2(errPipe, O_CLOEXEC) == 0;
    if (!ok) {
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
        setErr(errFromErrno(spawnErr), kSrc, __LINE__);
        errno = spawnErr;
        return -1;
    }

    // Read both pipes together so a full one never blocks the program. A daemon the
    // program leaves behind may keep them open: once the program itself has ended,
    // take what is there and stop.
    int status = -1;
    bool reaped = false;
    int fds[2] = {outPipe[0], errPipe[0]};
    std::string *sinks[2] = {&m_out, &m_err};
    for (;;) {
        struct pollfd pfd[2];
        int n = 0, map[2];
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0) continue;
            pfd[n].fd = fds[i];
            pfd[n].events = POLLIN;
            pfd[n].revents = 0;
            map[n++] = i;
        }
        if (n == 0) break;
        int r = poll(pfd, static_cast<nfds_t>(n), reaped ? 0 : 100);
        if (r < 0 && errno != EINTR) break;
        bool gotData = false;
        for (int k = 0; k < n && r > 0; ++k) {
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
        if (reaped && !gotData) break;
        if (!reaped) {
            int st;
            pid_t w = waitpid(pid, &st, WNOHANG);
            if (w == pid) {
                status = st;
                reaped = true;
            } else if (w < 0 && errno != EINTR) {
                reaped = true;
            }
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0) continue;
        fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
        drain(fds[i], *sinks[i]);
        close(fds[i]);
    }
    if (!reaped) status = waitStatus(pid);
    int rc = exitStatus(status);
    if (rc < 0) setErr(kErrSystem, kSrc, __LINE__);
    return rc;
}

}  // namespace TAVOUtils

// try: the package under test runs as root of a machine of its own, never of this one.
//
// The run inside the sandbox makes new PID, mount, network, IPC and UTS namespaces. Their
// first process (PID 1) mounts a fresh /proc, a read-only /sys, a /dev with only the harmless
// devices, and empty places where a NAS keeps its packages. The steps then run in a child with
// a session (no terminal) and a user namespace of its own, which owns none of those namespaces: its
// root is root of the files, but cannot unmount the fresh /proc to find the machine's processes
// under it, make a read-only place writable, make device nodes, nor trace PID 1, which holds the
// capabilities of the namespace outside.

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/tavopkg/try.h"

namespace tavocli {
namespace trying {

namespace {

volatile sig_atomic_t g_forwardTo = 0;

void Forward(int sig) {
    if (g_forwardTo > 0) kill(static_cast<pid_t>(g_forwardTo), sig);
}

void ForwardSignals(pid_t to) {
    g_forwardTo = to;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = Forward;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
}

bool WriteAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string ReadAll(int fd) {
    std::string out;
    char buf[512];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Ends a process of the confinement that could not do its part, saying why through report.
[[noreturn]] void Give(int report, const std::string &why) {
    WriteAll(report, why + ": " + strerror(errno));
    _exit(125);
}

int ExitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 125;
}

// Every descriptor above the standard three: none may lead out of the machine.
void CloseInherited() {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3, ~0U, 0) == 0) return;
#endif
    const long max = sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd) close(fd);
}

// Bind-mounts the node name of the directory behind fd onto a new node at to.
bool BindNode(int fromDir, const std::string &name, const std::string &to, mode_t type) {
    const std::string from = "/proc/self/fd/" + std::to_string(fromDir) + "/" + name;
    struct stat st;
    if (stat(from.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != type) return false;
    const int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    close(fd);
    return mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// A /dev with the devices any program needs and none that reaches this machine's hardware.
void FreshDev(int report) {
    const int old = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (old < 0) Give(report, "cannot open /dev");
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0)
        Give(report, "cannot mount a fresh /dev");
    for (const char *n : {"null", "zero", "full", "random", "urandom", "tty"})
        if (!BindNode(old, n, std::string("/dev/") + n, S_IFCHR) && !strcmp(n, "null"))
            Give(report, "cannot give the package /dev/null");
    BindNode(old, "log", "/dev/log", S_IFSOCK);  // the sandbox's syslog
    close(old);
    if (mkdir("/dev/pts", 0755) != 0 ||
        mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620") != 0 ||
        symlink("pts/ptmx", "/dev/ptmx") != 0)
        Give(report, "cannot mount a fresh /dev/pts");
    if (mkdir("/dev/shm", 01777) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        Give(report, "cannot mount a fresh /dev/shm");
    const char *const links[][2] = {{"/proc/self/fd", "/dev/fd"},
                                    {"/proc/self/fd/0", "/dev/stdin"},
                                    {"/proc/self/fd/1", "/dev/stdout"},
                                    {"/proc/self/fd/2", "/dev/stderr"}};
    for (const auto &l : links)
        if (symlink(l[0], l[1]) != 0) Give(report, std::string("cannot make ") + l[1]);
}

// The loopback interface of the new network namespace is down until someone brings it up.
void LoopbackUp() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    close(s);
}

void WriteProc(const std::string &path, const std::string &text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    WriteAll(fd, text);
    close(fd);
}

// Maps every id of this user namespace to itself in the child's: root stays root of the
// files, and only inside the machine the mounts make.
bool MapIds(pid_t child) {
    for (const char *map : {"uid_map", "gid_map"}) {
        std::string own = ReadText(std::string("/proc/self/") + map), mapped;
        unsigned long inside = 0, outside = 0, count = 0;
        const char *p = own.c_str();
        int used = 0;
        while (sscanf(p, "%lu %lu %lu%n", &inside, &outside, &count, &used) == 3) {
            mapped += std::to_string(inside) + " " + std::to_string(inside) + " " +
                      std::to_string(count) + "\n";
            p += used;
        }
        const std::string path = "/proc/" + std::to_string(child) + "/" + map;
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = !mapped.empty() && write(fd, mapped.data(), mapped.size()) ==
                                               static_cast<ssize_t>(mapped.size());
        close(fd);
        if (!ok) return false;
    }
    return true;
}

struct FreshPlace {
    std::string path;
    int under = -1;  // the directory underneath, kept for the copy back
};

// Mounts an empty place over each of the places that exist; paths reachable below one of them
// are bound back in.
std::vector<FreshPlace> MountFreshPlaces(const Confinement &c, int report) {
    std::vector<std::pair<std::string, int>> reach;
    for (const std::string &r : c.reachable) {
        const int fd = open(r.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) reach.push_back({r, fd});
    }
    std::vector<FreshPlace> out;
    for (const std::string &p : c.fresh) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        FreshPlace place{p, -1};
        if (c.copyBack) place.under = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        char mode[32];
        snprintf(mode, sizeof mode, "mode=%o", static_cast<unsigned>(st.st_mode & 07777));
        if (mount("tmpfs", p.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, mode) != 0)
            Give(report, "cannot mount an empty " + p);
        for (const auto &r : reach) {
            if (!Under(r.first, p) || r.first == p) continue;
            const std::string to = r.first;
            // the folders between, as plain private ones: they are ours alone
            for (size_t at = p.size() + 1; (at = to.find('/', at)) != std::string::npos; ++at)
                mkdir(to.substr(0, at).c_str(), 0700);
            const std::string from = "/proc/self/fd/" + std::to_string(r.second);
            if (mkdir(to.c_str(), 0700) != 0 ||
                mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
                Give(report, "cannot keep " + to + " reachable");
        }
        out.push_back(place);
    }
    for (const auto &r : reach) close(r.second);
    return out;
}

// What the fresh places hold goes into the places underneath, where the sandbox keeps it.
void CopyBack(const std::vector<FreshPlace> &places) {
    for (const FreshPlace &p : places) {
        if (p.under < 0) continue;
        const pid_t cp = fork();
        if (cp == 0) {
            if (fchdir(p.under) != 0) _exit(126);
            // -x: what was bound back in belongs to the machine outside; a link already in
            // the place underneath is replaced, never written through
            const std::string from = p.path + "/.";
            execl("/bin/cp", "cp", "-a", "-x", "--remove-destination", "--", from.c_str(), ".",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        int st = 0;
        if (cp > 0) waitpid(cp, &st, 0);
        if (cp < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
            fprintf(stderr, "tavopkg: could not keep all of %s\n", p.path.c_str());
    }
}

// The steps: in a user namespace of their own; runs body.
[[noreturn]] void Steps(int toParent, int fromParent, int report,
                        const std::function<int()> &body) {
    // A session of its own, without the caller's terminal: a package could type into a terminal
    // it shares (TIOCSTI), and what it typed would run as the caller once try ends. Nor may it
    // open this process's descriptors (the report's, the terminal) through /proc.
    if (setsid() < 0) Give(report, "cannot leave the caller's terminal");
    prctl(PR_SET_DUMPABLE, 0);
    if (unshare(CLONE_NEWUSER) != 0) Give(report, "cannot make a user namespace");
    char go = 0;
    if (write(toParent, "u", 1) != 1 || read(fromParent, &go, 1) != 1 || go != 'm')
        Give(report, "the namespace's first process gave up");
    CloseInherited();
    const int rc = body();
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}

// PID 1 of the new namespaces.
[[noreturn]] void First(const Confinement &c, int report, const std::function<int()> &body) {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        Give(report, "cannot make the mounts private");
    const std::vector<FreshPlace> places = MountFreshPlaces(c, report);
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        Give(report,
             "cannot mount a /proc of its own (the package would see this machine's "
             "processes)");
    // root of a package may listen on the ports a NAS gives its services
    WriteProc("/proc/sys/net/ipv4/ip_unprivileged_port_start", "0");
    LoopbackUp();
    if (mount("sysfs", "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) !=
            0 &&
        mount("tmpfs", "/sys", "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
              "mode=0555") != 0)
        Give(report, "cannot hide this machine's /sys");
    FreshDev(report);

    int up[2], down[2];
    if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) Give(report, "pipe");
    const pid_t steps = fork();
    if (steps < 0) Give(report, "fork");
    if (steps == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        Steps(up[1], down[0], report, body);
    }
    close(up[1]);
    close(down[0]);
    ForwardSignals(steps);
    char got = 0;
    if (read(up[0], &got, 1) == 1 && got == 'u') {
        if (!MapIds(steps)) {
            kill(steps, SIGKILL);
            Give(report, "cannot map the ids of the steps' user namespace");
        }
        // read-only from here on: nothing in /proc/sys is the package's to change
        if (mount(nullptr, "/proc", nullptr,
                  MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                  nullptr) != 0) {
            kill(steps, SIGKILL);
            Give(report, "cannot make /proc read-only");
        }
        if (write(down[1], "m", 1) != 1) kill(steps, SIGKILL);
    }
    close(down[1]);
    close(up[0]);
    int status = 0;
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(-1, &st, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r == steps) {
            status = st;
            break;
        }
    }
    // Whatever the package left running ends with its machine, before the copy.
    kill(-1, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    CopyBack(places);
    _exit(ExitCode(status));
}

}  // namespace

int RunConfined(const Confinement &c, const std::function<int()> &body, std::string &error) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + strerror(errno);
        return -1;
    }
    fflush(stdout);
    fflush(stderr);
    // The namespaces are made in a child: once their first process is gone, the one that made
    // them could start no process any more.
    const pid_t maker = fork();
    if (maker == 0) {
        close(report[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS) != 0)
            Give(report[1], "cannot make the namespaces of the package under test");
        const pid_t first = fork();
        if (first < 0) Give(report[1], "fork");
        if (first == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            First(c, report[1], body);
        }
        close(report[1]);
        ForwardSignals(first);
        int st = 0;
        while (waitpid(first, &st, 0) < 0 && errno == EINTR) {
        }
        _exit(ExitCode(st));
    }
    close(report[1]);
    if (maker < 0) {
        error = std::string("fork: ") + strerror(errno);
        close(report[0]);
        return -1;
    }
    ForwardSignals(maker);
    int st = 0;
    while (waitpid(maker, &st, 0) < 0 && errno == EINTR) {
    }
    const std::string why = ReadAll(report[0]);
    close(report[0]);
    if (!why.empty()) {
        error = why;
        return -1;
    }
    return ExitCode(st);
}

}  // namespace trying
}  // namespace tavocli
